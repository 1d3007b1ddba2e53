// QmServiceCtx: the steps that need only the profile's settings, its crypto
// binding and the stop word of the run.
#include "core/service_ctx.h"

#include "core/service_records.h"
#include "qm_info.h"

namespace {


// Throws a copy of err, so the details a caller wants in the record must be set before the call.
// The caller's own err keeps the reason too. A null condition leaves func_2 as the caller had it.
[[noreturn]] void fault(QmErr& err, const char* reason, const char* condition) {
    err.mess_2 = reason;
    if (condition != nullptr) err.func_2 = condition;
    throw QmErr(err);
}

}  // namespace

// Sleeps in slices and calls look after each pause, not before the first: a stop is noticed up to
// one slice late, and with 0 seconds look is not called and the result is false.
bool QmSleepLooking(uint32_t seconds, const std::function<bool()>& look, uint32_t slice) {
    // A zero slice would divide by zero below.
    if (slice == 0) slice = 1;
    // Rounds up without computing seconds + slice - 1, which could wrap in 32 bits. 10 seconds in
    // slices of 4 give 2 + 1 = 3 pauses: 4, 4 and 2.
    const uint32_t slices = seconds / slice + (seconds % slice != 0 ? 1 : 0);
    for (uint32_t i = 0; i < slices; ++i) {
        uint32_t pause = slice;
        if (i + 1 == slices && seconds % slice != 0) pause = seconds % slice;
        // Widened before multiplying: as 32-bit microseconds a pause of 4295 seconds or more would
        // wrap round to a short one.
        QmSleepMicro(static_cast<uint64_t>(pause) * 1000 * 1000);
        if (look()) return true;
    }
    return false;
}

// Once a word is stored, the answer stays true and read_stop_word is not called again from here.
bool QmServiceCtx::StopRequested() const {
    if (m_stop_word.load() != QmStopWord::kNone) return true;
    if (!read_stop_word) return false;
    const QmStopWord word = read_stop_word();
    if (word == QmStopWord::kNone) return false;
    // The first word read is the run's.
    QmStopWord none = QmStopWord::kNone;
    // Replaces kNone and nothing else, so when two threads read different words at once the first
    // stored stays. The outcome is ignored because a stop was requested either way.
    m_stop_word.compare_exchange_strong(none, word);
    return true;
}

bool QmServiceCtx::Sleep(uint32_t seconds, uint32_t slice) const {
    return QmLadder("QmServiceCtx::Sleep",
                    [&] { return QmSleepLooking(seconds, [this] { return StopRequested(); }, slice); });
}

namespace {

// The debug log of the process (a file) and of a socket are set alike.
template <class Log>
void set_debug_log(Log& file, const QmConfig* config, bool debug_log, bool ext_debug_log,
                   const std::string& folder, const std::string& file_name) {
    // With debug_log false the log is left untouched: this does not switch off one that is already
    // on.
    QmLadder("QmSetDebugLog", [&] {
        if (!debug_log) return;
        file.SetDebugLog(true, ext_debug_log);
        std::string path = folder;
        QmFile::DirAddSlash(path);
        path += file_name;
        file.SetDebugLogFile(path.c_str());
        // A socket's debug log rotates over the profile's size limit like
        // every other log, with the version record first.
        if (config != nullptr) {
            file.SetLogMaxSize(config->log_size);
            file.SetProgVersion(std::string("Программа Vaderuv ") + "Версия " + ARKEM_PROG_VERSION);
        }
    });
}

}  // namespace

void QmSetDebugLog(QmFile& file, const QmConfig* config, bool debug_log, bool ext_debug_log,
                   const std::string& folder, const std::string& file_name) {
    set_debug_log(file, config, debug_log, ext_debug_log, folder, file_name);
}

void QmSetDebugLog(QmDebugLog& file, const QmConfig* config, bool debug_log, bool ext_debug_log,
                   const std::string& folder, const std::string& file_name) {
    set_debug_log(file, config, debug_log, ext_debug_log, folder, file_name);
}

// config is read without a null test, so it must be set before the call.
void QmServiceCtx::PrepareSocket(QmSocket& sock, const char* debug_file) const {
    QmLadder("QmServiceCtx::PrepareSocket", [&] {
        QmSetDebugLog(sock, config, config->debug_log, config->ext_debug_log, config->log_catalog,
                      debug_file != nullptr ? debug_file : "");
        if (config->tls_turn_off) sock.TurnOffTls();
        sock.SetInputTimeout(config->recv_timeout);
        sock.SetOutputTimeout(config->send_timeout);
        sock.SetLimitAuth(config->limit_auth);
        // Minutes and hours are kept in 32 bits; as seconds they need 64, or
        // the largest settings would wrap round to a short limit.
        sock.SetLimitInactive(int64_t{config->limit_inactive} * 60);
        // 2,000,000 hours are 7,200,000,000 seconds, above the 32-bit maximum of 4,294,967,295.
        sock.SetResetTimeout(int64_t{config->reset_timeout} * 3600);
    });
}

// The first check that fails throws. The order matters: krsec is touched after the configuration
// is known to load the crypto context.
void QmServiceCtx::TestInitCryptoCtx(QmErr& err, bool need_key) const {
    QmLadder("QmServiceCtx::TestInitCryptoCtx", [&] {
        if (config->tls_turn_off) return;
        if (!config->is_crypto_init) {
            fault(err,
                  "Для работы протокола TLS необходимо в конфигурации включить загрузку криптографического "
                  "контекста",
                  "!m_config->is_crypto_init");
        }
        if (!krsec->IsInitialize()) {
            fault(err, "Не инициализирован криптографический контекст", "!m_krsec.IsInitialize()");
        }
        if (need_key && config->without_key) {
            fault(err,
                  "Для работы протокола TLS в необходимо загружать ключ. Выключите параметр \"Без загрузки "
                  "ключа\" в конфигурации",
                  nullptr);
        }
    });
}

// A given ip wins and is returned as it stands, without a lookup; otherwise the first address
// found for domen is used and the rest are dropped.
std::string QmIpFromIpAndDomen(QmErr& err, QmSocket& sock, const std::string& ip, const std::string& domen) {
    return QmLadder("QmIpFromIpAndDomen", [&]() -> std::string {
        if (!ip.empty()) return ip;
        if (!domen.empty()) {
            std::vector<std::string> ips;
            sock.GetIps(domen, ips);
            if (ips.empty()) {
                // Set before fault, which throws a copy of err.
                err.ext_3_param = qm_peer_shown(domen);
                fault(err, "Не удалось получить IP адрес для доменного имени", "GetIps");
            }
            return ips.front();
        }
        fault(err, "Для работы протокола TLS необходимо в конфигурации задать IP адрес или доменное имя",
              "ip.empty() && domen.empty()");
    });
}

// Returns true when lookups ran to its end. The step hook lets a stop request reach a lookup in
// progress.
bool QmServiceCtx::LookUp(const std::function<void(QmSocket&)>& lookups) const {
    return QmLadder("QmServiceCtx::LookUp", [&] {
        QmSocket resolver;
        resolver.SetOutputTimeout(config->send_timeout);
        resolver.SetStepHook([this](bool) { return StopRequested() ? QMSK_EXIT_SIGNAL : 0; });
        try {
            lookups(resolver);
        } catch (const QmExit&) {
            // Any QmExit, whatever its code, becomes false; the QmErr of a failed lookup goes on
            // to the caller.
            return false;
        }
        return true;
    });
}

// Bad settings throw; false means the lookup was cut short, with port and server name still
// unchecked. The address found is discarded, as the lookup here just proves that there is one.
bool QmServiceCtx::TestConfigTlsClient(QmErr& err, const std::string& ip, const std::string& domen, uint16_t port,
                                       const std::string& tls_server) const {
    return QmLadder("QmServiceCtx::TestConfigTlsClient", [&] {
        if (!LookUp([&](QmSocket& resolver) { QmIpFromIpAndDomen(err, resolver, ip, domen); })) return false;
        if (port == 0) fault(err, "Для работы протокола TLS необходимо в конфигурации задать номер порта", "!port");
        if (!config->tls_turn_off && tls_server.empty()) {
            fault(err, "Для работы протокола TLS необходимо в конфигурации задать имя сервера для TLS",
                  "tls_server.empty()");
        }
        return true;
    });
}
