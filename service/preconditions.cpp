// Arkem: the checks made before a TLS connection is opened or a configured
// peer is dialled. Each completes the caller's error record, which carries
// the caller's headline and name, and throws a copy of it.
#include "arkem.h"

namespace {

[[noreturn]] void fault(QmErr& err, const char* reason, const char* condition) {
    err.mess_2 = reason;
    if (condition != nullptr) err.func_2 = condition;
    throw QmErr(err);
}

}  // namespace

void Arkem::TestInitCryptoCtx(QmErr& err, bool need_key) {
    QmLadder("Arkem::TestInitCryptoCtx", [&] {
        if (m_config->tls_turn_off) return;
        if (!m_config->is_crypto_init) {
            fault(err,
                  "Для работы протокола TLS необходимо в конфигурации включить загрузку криптографического "
                  "контекста",
                  "!m_config->is_crypto_init");
        }
        if (!m_krsec.IsInitialize()) {
            fault(err, "Не инициализирован криптографический контекст", "!m_krsec.IsInitialize()");
        }
        if (need_key && m_config->without_key) {
            fault(err,
                  "Для работы протокола TLS в необходимо загружать ключ. Выключите параметр \"Без загрузки "
                  "ключа\" в конфигурации",
                  nullptr);
        }
    });
}

std::string Arkem::GetIpFromIpAndDomen(QmErr& err, QmSocket& sock, const std::string& ip, const std::string& domen) {
    return QmLadder("Arkem::GetIpFromIpAndDomen", [&]() -> std::string {
        if (!ip.empty()) return ip;
        if (!domen.empty()) {
            std::vector<std::string> ips;
            sock.GetIps(domen, ips);
            if (ips.empty()) {
                err.ext_3_param = domen;
                fault(err, "Не удалось получить IP адрес для доменного имени", "GetIps");
            }
            return ips.front();
        }
        fault(err, "Для работы протокола TLS необходимо в конфигурации задать IP адрес или доменное имя",
              "ip.empty() && domen.empty()");
    });
}

void Arkem::TestConfigTlsClient(QmErr& err, const std::string& ip, const std::string& domen, uint16_t port,
                                const std::string& tls_server) {
    QmLadder("Arkem::TestConfigTlsClient", [&] {
        {
            QmSocket probe;
            GetIpFromIpAndDomen(err, probe, ip, domen);
        }
        if (port == 0) fault(err, "Для работы протокола TLS необходимо в конфигурации задать номер порта", "!port");
        if (!m_config->tls_turn_off && tls_server.empty()) {
            fault(err, "Для работы протокола TLS необходимо в конфигурации задать имя сервера для TLS",
                  "tls_server.empty()");
        }
    });
}
