// The connection helpers of the gateway workers: a worker's start, the
// client side of a connection, codes and XML texts in clear and through TLS
// (provider stand-in, test PKI), the check of an expected code and the
// judgement of an exchange's end.

#include <future>

#include "gw_test_util.h"

using namespace gwtest;
using namespace svctest;

namespace {

// A gateway client's worker connected to a server end of the test's own:
// the worker side goes through both forms of InitParamThread.
struct Link {
    explicit Link(bool tls, const char* server_keys = "server") : tls(tls) {
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 2;
        s.cfg.tls_turn_off = !tls;
        s.cfg.log_catalog = s.dir;
        if (tls) LoadKeys(s.rig.m_krsec, "client");
        Keys(server_keys).CopyKrsec(server_krsec);
        if (!tls) server.TurnOffTls();
        server.SetInputTimeout(2);
        err = Caller();
        InitParamThread(s.rig.m_ctx, err, conn, t, "Шлюза клиента", "debug_gw_send_socket.log");
    }
    // Connects the worker; the server end accepts and runs its handshake.
    void Connect() {
        auto srv = std::async(std::launch::async, [&] {
            try {
                if (l.Accept(server)) server.TlsServerAuth(&server_sig, server_krsec, false);
            } catch (...) {
            }
        });
        try {
            InitParamThread(s.rig.m_ctx, err, conn, t, "127.0.0.1", "", l.port, "localhost");
        } catch (...) {
            conn.m_socket.Clear();  // the server end sees the hang-up
            srv.get();
            throw;
        }
        srv.get();
    }
    int wsock() const { return conn.m_socket.GetSendSock(); }
    int ssock() const { return server.GetRecvSock(); }
    void ServerSend(std::vector<uint8_t> bytes) { server.TlsConnSend(ssock(), server_krsec, bytes); }
    std::vector<uint8_t> ServerRecv(uint64_t n) {
        std::vector<uint8_t> in;
        server.TlsConnRecv(ssock(), &server_sig, server_krsec, n, in, false);
        return in;
    }

    bool tls;
    GwSide s;
    QmThreadConn conn;
    QmThread* t = &QmIpGatewaySeam::SendRecord(s.ipgw);
    QmErr err;
    Listener l;
    QmSocket server;
    QmKrsec server_krsec;
    QmSignal server_sig;
};

class BothModes : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST(ConnHelpers, StartFormPreparesTheWorker) {
    GwSide s;
    s.cfg.recv_timeout = 3;
    s.cfg.limit_inactive = 2;
    s.cfg.reset_timeout = 1;
    s.cfg.tls_turn_off = true;
    s.cfg.debug_log = true;
    s.cfg.log_catalog = s.dir;
    std::string report = s.dir + "/arkemd_report.log";
    LogFileGlobal.SetLogFileInput(report.c_str());
    QmThreadConn conn;
    QmErr err = Caller();
    InitParamThread(s.rig.m_ctx, err, conn, &QmIpGatewaySeam::SendRecord(s.ipgw), "Шлюза клиента", "debug_gw_send_socket.log");
    LogFileGlobal.SetLogFileInput("");
    EXPECT_NE(QmIpGatewaySeam::SendRecord(s.ipgw).m_id, 0u);
    std::string text = ReadText(report);
    EXPECT_NE(text.find("Запущен поток: Шлюза клиента\nИдентификатор: " + std::to_string(QmIpGatewaySeam::SendRecord(s.ipgw).m_id)),
              std::string::npos)
        << text;
    EXPECT_EQ(err.num_3_param, static_cast<int64_t>(QmIpGatewaySeam::SendRecord(s.ipgw).m_id));
    EXPECT_EQ(err.mess_1, Caller().mess_1);
    EXPECT_TRUE(conn.m_socket.IsTurnOffTls());
    EXPECT_EQ(conn.m_socket.m_input_timeout, 3u);
    EXPECT_EQ(conn.m_socket.m_limit_inactive, 120);
    EXPECT_EQ(conn.m_socket.m_reset_timeout, 3600);
    EXPECT_TRUE(conn.m_socket.GetDebugLog());
    EXPECT_EQ(conn.m_socket.GetDebugLogFile(), s.dir + "/debug_gw_send_socket.log");
}

TEST_P(BothModes, CodesAndXmlTravelAndAreCounted) {
    Link k(GetParam());
    k.Connect();

    // A code is 8 bytes, least significant first.
    SendThruTlsCode(k.conn, k.t, k.wsock(), 0x0807060504030201ULL);
    EXPECT_EQ(k.ServerRecv(8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    k.ServerSend({0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(RecvThruTlsCode(k.conn, k.t, k.wsock()), 0x123456789ABCDEF0ULL);

    // An XML text goes without a NUL and comes with one that is not counted.
    std::string xml = "<?xml version=\"1.0\"?><gwc mark=\"ARKMDGWC\"/>";
    SendThruTlsXml(k.conn, k.t, k.wsock(), xml);
    std::vector<uint8_t> got = k.ServerRecv(xml.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), xml);
    std::vector<uint8_t> reply(1000);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>('a' + i % 26);
    k.ServerSend(reply);
    std::vector<uint8_t> in;
    RecvThruTlsXml(k.conn, k.t, k.wsock(), reply.size(), in);
    ASSERT_EQ(in.size(), reply.size() + 1);
    EXPECT_EQ(in.back(), 0);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), in.begin()));

    EXPECT_EQ(k.t->m_send_bytes, 8 + xml.size());
    EXPECT_EQ(k.t->m_recv_bytes, 8 + reply.size());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BothModes, ::testing::Values(false, true));

TEST(ConnHelpers, ExpectedCodeAndItsRefusals) {
    Link k(false);
    k.Connect();
    struct Case {
        uint64_t received, expected;
        const char* reason;
    } cases[] = {
        {2, 1, "Неправильный логин"},
        {3, 1, "Неправильный пароль"},
        {4, 1, "Неправильная очередь"},
        {5, 1, "Неправильный тип"},
        {6, 1, "Не задан логин"},
        {7, 1, "Не задан пароль"},
        {8, 1, "Неправильное имя владельца сертификата"},
        {9, 0, "Логин заблокирован на сервере"},
        {0, 1, "Некорректный код подтверждения получения данных"},
        {1, 0, "Некорректный код подтверждения получения данных"},
        {10, 1, "Некорректный код подтверждения получения данных"},
        {1, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        std::vector<uint8_t> code(8, 0);
        code[0] = static_cast<uint8_t>(c.received);
        k.ServerSend(code);
        QmErr err = Caller();
        QmErr e = nettest::CatchErr([&] { RecvThruTlsCodeTest(err, k.conn, k.t, k.wsock(), c.expected); });
        if (c.reason == nullptr) {
            EXPECT_EQ(e.mess_1, "<no error>");
            EXPECT_TRUE(err.mess_2.empty());  // a match leaves the record alone
            continue;
        }
        EXPECT_EQ(e.mess_1, Caller().mess_1);
        EXPECT_EQ(e.func_1, Caller().func_1);
        EXPECT_EQ(e.mess_2, c.reason);
        EXPECT_EQ(e.func_2, "(code != test_code)");
        EXPECT_EQ(e.num_param, static_cast<int64_t>(c.received));
        EXPECT_EQ(e.num_2_param, static_cast<int64_t>(c.expected));
    }
}

TEST(ConnHelpers, ThrowStopIsTheStopEnd) {
    GwSide s;
    EXPECT_EQ(nettest::CatchExit([&] { ThrowStop(); }), QMSK_EXIT_SIGNAL);
    QmErr err = Caller();
    TestExitCode(err, QmExit(QMSK_EXIT_SIGNAL));  // an end, not an error
}

TEST(ConnHelpers, PeerSizesAreCheckedBeforeAnythingIsRead) {
    Link k(false);
    k.Connect();
    for (uint64_t size : {uint64_t{0}, uint64_t{64 * 1024 + 1}, uint64_t{1} << 40}) {
        std::vector<uint8_t> in;
        QmErr e = nettest::CatchErr([&] { RecvThruTlsXml(k.conn, k.t, k.wsock(), size, in); });
        EXPECT_EQ(e.func_2, "(size == 0 || size > 65536)") << size;
        EXPECT_EQ(e.num_param, static_cast<int64_t>(size));
        EXPECT_TRUE(in.empty());
    }
    // More bytes than one receive asks for: each receive takes its own, the
    // rest waits on the socket record for the next one.
    std::vector<uint8_t> twenty(20, 'x');
    for (size_t i = 10; i < 20; ++i) twenty[i] = 'y';
    k.ServerSend(twenty);
    std::vector<uint8_t> in;
    RecvThruTlsXml(k.conn, k.t, k.wsock(), 10, in);
    EXPECT_EQ(std::string(in.begin(), in.end()), std::string(10, 'x') + '\0');
    EXPECT_TRUE(k.conn.m_socket.HasRecvRest(k.wsock()));
    RecvThruTlsXml(k.conn, k.t, k.wsock(), 10, in);
    EXPECT_EQ(std::string(in.begin(), in.end()), std::string(10, 'y') + '\0');
    EXPECT_EQ(k.t->m_recv_bytes, 20u);
    k.ServerSend({1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0});
    EXPECT_EQ(RecvThruTlsCode(k.conn, k.t, k.wsock()), 1u);
    EXPECT_EQ(k.t->m_recv_bytes, 28u);
    EXPECT_TRUE(k.conn.m_socket.HasRecvRest(k.wsock()));
}

TEST(ConnHelpers, StopEndsAWaitingExchange) {
    Link k(true);
    k.Connect();
    // The pause lets the exchange begin its wait before the stop comes.
    auto stopper = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        k.t->SetSignalStop(true);
    });
    EXPECT_EQ(nettest::CatchExit([&] { RecvThruTlsCode(k.conn, k.t, k.wsock()); }), QMSK_EXIT_SIGNAL);
    stopper.get();
}

TEST(ConnHelpers, ClientFormEnds) {
    {
        // Nobody listens: the exchange ends as the socket layer ends it.
        Link k(true);
        uint16_t port = nettest::ClosedPort();
        QmErr err = Caller();
        EXPECT_EQ(nettest::CatchExit([&] {
                      InitParamThread(k.s.rig.m_ctx, err, k.conn, k.t, "127.0.0.1", "", port, "localhost");
                  }),
                  QMSK_EXIT_WAIT_TIMEOUT);
    }
    {
        // A server with a certificate of another root: an error that names
        // the server dialled.
        Link k(true, "rogue");
        QmErr e = nettest::CatchErr([&] { k.Connect(); });
        EXPECT_EQ(e.mess_1, Caller().mess_1);
        EXPECT_EQ(e.func_1, Caller().func_1);
        EXPECT_EQ(e.mess_2, "Ошибка установки защищенного TLS соединения");
        EXPECT_EQ(e.func_2, "TlsClientAuth");
        EXPECT_EQ(e.opt_param, "127.0.0.1");
        EXPECT_EQ(e.str_param, "localhost");
        EXPECT_EQ(e.uint32_param, k.l.port);
        EXPECT_EQ(e.uint32_2_param, 0u);
        // The handshake's own error goes with it whole, its code beside.
        ASSERT_TRUE(e.nested);
        EXPECT_FALSE(e.nested->mess_1.empty());
        EXPECT_EQ(e.err_code, e.nested->err_code);
        EXPECT_NE(e.err_code, 0);
    }
    {
        // Neither address nor name.
        Link k(true);
        QmErr err = Caller();
        QmErr e = nettest::CatchErr(
            [&] { InitParamThread(k.s.rig.m_ctx, err, k.conn, k.t, "", "", k.l.port, "localhost"); });
        EXPECT_EQ(e.mess_2, "Для работы протокола TLS необходимо в конфигурации задать IP адрес или доменное имя");
        EXPECT_EQ(e.mess_1, Caller().mess_1);
    }
}
