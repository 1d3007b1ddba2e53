// The checks before a TLS connection: crypto settings and context, a TLS
// client side's settings, and the address dialled for an IP or a host name.

#include <gtest/gtest.h>

#include "arkem_paths.h"
#include "service_object.h"
#include "test_pki.h"

using namespace svctest;

namespace {

// Runs the service's TLS precondition checks against tables of settings and compares the error
// each one throws with the exact message expected here. Every check is given an error already
// filled in by Caller and run inside Caught, which turns a throw into a value, so passing and
// failing rows share the same comparisons. The message constants are matched whole, so a reworded
// message in the service must be changed here too.
const char* kNoCryptoInit =
    "Для работы протокола TLS необходимо в конфигурации включить загрузку криптографического контекста";
const char* kNoContext = "Не инициализирован криптографический контекст";
const char* kNeedKey =
    "Для работы протокола TLS в необходимо загружать ключ. Выключите параметр \"Без загрузки ключа\" в конфигурации";
const char* kNoAddress = "Для работы протокола TLS необходимо в конфигурации задать IP адрес или доменное имя";
const char* kNoPort = "Для работы протокола TLS необходимо в конфигурации задать номер порта";
const char* kNoServer = "Для работы протокола TLS необходимо в конфигурации задать имя сервера для TLS";

// Only QmErr is turned into a value; another exception type leaves the helper and fails the test.
template <class F>
QmErr Caught(F&& f) {
    try {
        f();
    } catch (const QmErr& e) {
        return e;
    }
    // No throw gives a default error, whose empty mess_2 and func_2 equal the "" of the rows that
    // must pass.
    return QmErr();
}

// Stands for the operation that needed the check: it fills the first pair of fields, and the check
// adds its reason and condition as the second.
QmErr Caller() {
    QmErr err;
    err.mess_1 = "Ошибка отправки файла";
    err.func_1 = "SendFile";
    return err;
}

}  // namespace

TEST(Preconditions, CryptoSettingsAndContext) {
    Service s;
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    ASSERT_FALSE(TestPki().empty());
    // need_key is an argument of the check, the other flags are service state. without_key fails
    // only together with need_key: the fourth row passes with need_key false, the fifth gives
    // kNeedKey with it true.
    struct Case {
        bool turn_off, init, loaded, without_key, need_key;
        const char* reason;
        const char* condition;
    } cases[] = {
        {true, false, false, true, true, "", ""},
        {false, false, true, false, false, kNoCryptoInit, "!m_config->is_crypto_init"},
        {false, true, false, false, false, kNoContext, "!m_krsec.IsInitialize()"},
        {false, true, true, true, false, "", ""},
        {false, true, true, true, true, kNeedKey, ""},
        {false, true, true, false, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        s.cfg.tls_turn_off = c.turn_off;
        s.cfg.is_crypto_init = c.init;
        s.cfg.without_key = c.without_key;
        // The service is shared by the rows, so the context is loaded or cleared only when its
        // state differs: the second row loads it, the third clears it, the fourth loads it again
        // and the last two reuse it.
        if (c.loaded && !s.svc.m_krsec.IsInitialize()) {
            std::string psp = TestPki() + "/server", lsp, ldap, extra;
            s.svc.m_krsec.InitLib();
            s.svc.m_krsec.InitConnect(0, psp, lsp, ldap, extra);
            s.svc.m_krsec.Initialize();
        } else if (!c.loaded && s.svc.m_krsec.IsInitialize()) {
            s.svc.m_krsec.Clear();
        }
        QmErr err = Caller();
        QmErr got = Caught([&] { s.svc.m_ctx.TestInitCryptoCtx(err, c.need_key); });
        EXPECT_EQ(got.mess_2, c.reason);
        EXPECT_EQ(got.func_2, c.condition);
        // A passing row holds the default error, without the caller's text.
        if (*c.reason != '\0') {
            EXPECT_EQ(got.mess_1, "Ошибка отправки файла");
            EXPECT_EQ(got.func_1, "SendFile");
        }
    }
    // Clear(false) keeps the loaded context, Clear(true) releases it.
    s.svc.Clear(false);
    EXPECT_TRUE(s.svc.m_krsec.IsInitialize());
    s.svc.Clear(true);
    EXPECT_FALSE(s.svc.m_krsec.IsInitialize());
}

TEST(Preconditions, ClientSideSettings) {
    Service s;
    // Each failing row lacks one setting, so the order of the checks is not pinned. With TLS
    // turned off, the missing server name is accepted.
    struct Case {
        bool turn_off;
        const char* ip;
        const char* domen;
        uint16_t port;
        const char* server;
        const char* reason;
    } cases[] = {
        {false, "", "", 443, "srv", kNoAddress},
        {false, "10.0.0.1", "", 0, "srv", kNoPort},
        {false, "10.0.0.1", "", 443, "", kNoServer},
        {true, "10.0.0.1", "", 443, "", ""},
        {false, "", "localhost", 443, "srv", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        s.cfg.tls_turn_off = c.turn_off;
        QmErr err = Caller();
        QmErr got = Caught([&] { s.svc.m_ctx.TestConfigTlsClient(err, c.ip, c.domen, c.port, c.server); });
        EXPECT_EQ(got.mess_2, c.reason);
    }
}

TEST(Preconditions, AddressFromIpOrHostName) {
    Service s;
    QmSocket sock;
    QmErr err = Caller();
    // A configured IP wins and is not looked at.
    EXPECT_EQ(QmIpFromIpAndDomen(err, sock, "not an ip", "localhost"), "not an ip");
    EXPECT_EQ(QmIpFromIpAndDomen(err, sock, "", "localhost"), "127.0.0.1");
    QmErr got = Caught([&] { QmIpFromIpAndDomen(err, sock, "", ""); });
    EXPECT_EQ(got.mess_2, kNoAddress);
    // The condition is compared as text, names included.
    EXPECT_EQ(got.func_2, "ip.empty() && domen.empty()");
    EXPECT_EQ(got.mess_1, "Ошибка отправки файла");
}
