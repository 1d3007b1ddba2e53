// The worker pool: slots taken, swept and reused, a thread that cannot be
// started, and the accept loop (STOP under a flood of connections, accept
// failures that do not end it). The workers are relay workers with TLS off
// in front of an echo server.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "relay_test_util.h"

using namespace relaytest;
using svctest::ReadText;

namespace {

// The client relay's worker, as its accept loop starts it.
QmPoolWorker RelayClientWorker(QmTlsRelays& a) { return QmTlsRelaysTestSeam::ClientWorker(a); }
// The relay's pool, below its door.
QmWorkerPool& Pool(QmTlsRelays& a) { return QmTlsRelaysTestSeam::Pool(a); }

struct PoolFixture : ::testing::Test {
    void SetUp() override {
        logs = MakeTempDir("logs");
        LogFileGlobal.SetLogFile((logs + "/main.log").c_str());
        LogFileGlobal.SetLogFileInput((logs + "/report.log").c_str());
        PlainClientRelay(r, echo.port());
    }
    void TearDown() override {
        ArkemFailThreadStarts(0);
        LogFileGlobal.SetLogFileInput("");
        LogFileGlobal.SetLogFile("");
    }
    // The listener as the relay sets it up, for tests that drive the pool by hand.
    uint16_t Listen() {
        QmTlsRelays& a = r.relays;
        Pool(a).m_server_socket.TurnOffTls();
        Pool(a).m_server_socket.Init();
        Pool(a).m_server_socket.BindAndListen("127.0.0.1", 0);
        Pool(a).m_server_socket.SetInputTimeout(1);
        return LocalPort(Pool(a).m_server_socket.GetSendSock());
    }
    // One client connection, accepted by the listener (not yet handed on).
    int Arrive(uint16_t port) {
        int fd = DialRelay(port);
        EXPECT_TRUE(Pool(r.relays).m_server_socket.RecvAccept());
        return fd;
    }
    static bool WaitStoped(QmThread* t) {
        return testwait::Until([t] { return t->GetStoped(); });
    }
    static void Echo(int fd, const std::string& text) {
        SendAllBytes(fd, text.data(), text.size());
        std::vector<uint8_t> back = ReadBytes(fd, text.size(), 5);
        EXPECT_EQ(std::string(back.begin(), back.end()), text);
    }
    EchoServer echo;
    RelayService r;
    std::string logs;
};

}  // namespace

TEST_F(PoolFixture, SlotsAreTakenSweptAndReused) {
    QmTlsRelays& a = r.relays;
    // Sweep, stop and free on an empty pool do nothing.
    Pool(a).Sweep();
    Pool(a).Stop();
    Pool(a).Free();
    EXPECT_TRUE(Pool(a).m_threads.empty());

    size_t threads_before = Threads();
    uint16_t port = Listen();
    int c1 = Arrive(port);
    Pool(a).Start(RelayClientWorker(a));
    EXPECT_EQ(Pool(a).m_server_socket.GetRecvSock(), -1);  // the worker's alone
    int c2 = Arrive(port);
    Pool(a).Start(RelayClientWorker(a));
    ASSERT_EQ(Pool(a).m_threads.size(), 2u);
    Echo(c1, "first worker");
    Echo(c2, "second");

    close(c1);
    ASSERT_TRUE(WaitStoped(Pool(a).m_threads[0]));
    // A finished worker keeps its record until the sweep.
    EXPECT_TRUE(Pool(a).m_threads[0]->m_thread.joinable());
    EXPECT_EQ(Pool(a).m_threads[0]->m_send_bytes, 12u);
    Pool(a).Sweep();
    QmThread* swept = Pool(a).m_threads[0];
    EXPECT_FALSE(swept->m_thread.joinable());
    EXPECT_EQ(swept->m_id, 0u);
    EXPECT_EQ(swept->m_send_bytes, 0u);
    EXPECT_EQ(swept->m_recv_bytes, 0u);
    EXPECT_FALSE(swept->GetStoped());
    EXPECT_FALSE(swept->GetStarted());
    EXPECT_FALSE(swept->GetSignalStop());
    EXPECT_TRUE(Pool(a).m_threads[1]->m_thread.joinable());  // still running

    int c3 = Arrive(port);
    Pool(a).Start(RelayClientWorker(a));
    EXPECT_EQ(Pool(a).m_threads.size(), 2u);
    EXPECT_EQ(Pool(a).m_threads[0], swept);  // slot 0 again, same record
    Echo(c3, "abc");
    close(c3);
    ASSERT_TRUE(WaitStoped(Pool(a).m_threads[0]));
    std::string report = ReadText(logs + "/report.log");
    EXPECT_NE(report.find("Остановлен поток: TLS клиента\nНомер: 0\nИдентификатор: "), std::string::npos);
    // The third connection's stop record counts its own bytes only.
    size_t last = report.rfind("Остановлен поток: TLS клиента\nНомер: 0");
    EXPECT_NE(report.find("Количество отправленных байт: 3\nКоличество принятых байт: 3", last), std::string::npos)
        << report.substr(last);

    // Stop and free with the second worker blocked in its wait.
    auto t0 = Clock::now();
    Pool(a).Stop();
    Pool(a).Free();
    EXPECT_LT(Since(t0), 2.5);
    EXPECT_TRUE(Pool(a).m_threads.empty());
    EXPECT_TRUE(ClosedByPeer(c2, 2));
    close(c2);
    testwait::Until([&] { return Threads() <= threads_before; });
    EXPECT_EQ(Threads(), threads_before);
}

TEST_F(PoolFixture, ThreadThatCannotStartLeavesRecordFreeAndDescriptorWithListener) {
    QmTlsRelays& a = r.relays;
    uint16_t port = Listen();
    int c = Arrive(port);
    int accepted = Pool(a).m_server_socket.GetRecvSock();
    ArkemFailThreadStarts(1);
    try {
        Pool(a).Start(RelayClientWorker(a));
        ADD_FAILURE() << "the start did not fail";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Исключение библиотеки STD");
        EXPECT_EQ(e.func_1, "QmWorkerPool::Start");
        EXPECT_FALSE(e.err_description.empty());
    }
    ASSERT_EQ(Pool(a).m_threads.size(), 1u);
    EXPECT_FALSE(Pool(a).m_threads[0]->m_thread.joinable());
    EXPECT_FALSE(Pool(a).m_threads[0]->GetStoped());
    EXPECT_EQ(Pool(a).m_server_socket.GetRecvSock(), accepted);
    // The next start takes the same free record and the same connection.
    Pool(a).Start(RelayClientWorker(a));
    EXPECT_EQ(Pool(a).m_threads.size(), 1u);
    Echo(c, "still served");
    close(c);
    Pool(a).Stop();
    Pool(a).Free();
}

TEST_F(PoolFixture, StopIsSeenUnderAFloodOfConnections) {
    r.Start(false);
    uint16_t port = r.s.cfg.client_recv_port;
    ASSERT_TRUE(WaitListening(port));
    std::atomic<bool> flooding{true};
    std::atomic<int> made{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 4; ++i) {
        flood.emplace_back([&] {
            while (flooding) {
                int fd = DialRelay(port);
                if (fd >= 0) {
                    ++made;
                    close(fd);
                }
            }
        });
    }
    EXPECT_TRUE(testwait::Until([&] { return made.load() > 20; })) << made.load() << " connections made";
    double took = r.Stop();
    flooding = false;
    for (auto& t : flood) t.join();
    EXPECT_GT(made.load(), 20);
    EXPECT_LT(took, 3.5);  // one input timeout (1 s) and the workers' ends
    EXPECT_FALSE(r.failed) << r.error.GetString();
    EXPECT_TRUE(Pool(r.relays).m_threads.empty());
}

namespace {
std::atomic<int> g_second_pauses{0};
int CountSecondPauses(uint64_t micro) {
    if (micro == 1000 * 1000) ++g_second_pauses;
    return usleep(static_cast<useconds_t>(micro));
}
}  // namespace

TEST_F(PoolFixture, AcceptOutOfDescriptorsPausesAndTheLoopGoesOn) {
    g_second_pauses = 0;
    QmSetSleep(CountSecondPauses);
    r.Start(false);
    uint16_t port = r.s.cfg.client_recv_port;
    ASSERT_TRUE(WaitListening(port));
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // Every descriptor below the lowest free one is in use: a limit just
    // above it leaves room for the client's socket and none for the accept
    // (nor for the record of it in the main log, which needs one too).
    int lowest_free = dup(0);
    close(lowest_free);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
    setrlimit(RLIMIT_NOFILE, &tight);
    int c1 = DialRelay(port);
    if (c1 < 0) setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_GE(c1, 0);
    // The accept failed for want of a descriptor and the loop paused.
    const bool paused = testwait::Until([] { return g_second_pauses.load() >= 1; });
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(paused) << "no pause after the failed accept";
    // The connection waited in the queue and is served now.
    Echo(c1, "after the shortage");
    close(c1);
    EXPECT_LT(r.Stop(), 4.0);
    QmSetSleep(nullptr);
    EXPECT_FALSE(r.failed) << r.error.GetString();
    EXPECT_GE(g_second_pauses.load(), 1);
}

TEST_F(PoolFixture, TheCapFollowsTheDescriptorLimit) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    auto with_soft = [&](rlim_t soft) {
        rlimit l = old;
        l.rlim_cur = soft;
        return setrlimit(RLIMIT_NOFILE, &l) == 0;
    };
    // A relay worker holds 3 descriptors at most, a gateway worker 5, a file
    // server worker 7, a single-file receiver's worker 2, after the reserve
    // of the service.
    struct Row {
        rlim_t soft;
        size_t relay, gateway, file, receiver;
    } rows[] = {
        {ARKEM_RESERVED_FDS + 12, 4, 2, 1, 6},
        {ARKEM_RESERVED_FDS + 1400, 466, 280, 200, 512},
        {1024, 320, 192, 137, 480},
        {ARKEM_RESERVED_FDS, 1, 1, 1, 1},
        {ARKEM_RESERVED_FDS + 7 * 512, 512, 512, 512, 512},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.soft);
        ASSERT_TRUE(with_soft(row.soft));
        EXPECT_EQ(ArkemWorkerCap(QmWorkerKind::kRelayClient), row.relay);
        EXPECT_EQ(ArkemWorkerCap(QmWorkerKind::kRelayServer), row.relay);
        EXPECT_EQ(ArkemWorkerCap(QmWorkerKind::kGwServer), row.gateway);
        EXPECT_EQ(ArkemWorkerCap(QmWorkerKind::kFileServer), row.file);
        EXPECT_EQ(ArkemWorkerCap(QmWorkerKind::kFileReceiver), row.receiver);
    }
    // A relay under a limit for four workers: four clients are served, the
    // ones after them are closed at accept, and no accept or worker runs out
    // of descriptors.
    int lowest_free = dup(0);
    close(lowest_free);
    const rlim_t soft = ARKEM_RESERVED_FDS + 12;
    if (static_cast<rlim_t>(lowest_free) + 40 > soft) {
        setrlimit(RLIMIT_NOFILE, &old);
        GTEST_SKIP() << lowest_free << " descriptors in use before the test";
    }
    ASSERT_TRUE(with_soft(soft));
    r.Start(false);
    uint16_t port = r.s.cfg.client_recv_port;
    ASSERT_TRUE(WaitListening(port));
    std::vector<int> served, refused;
    for (int i = 0; i < 4; ++i) {
        served.push_back(DialRelay(port));
        Echo(served.back(), "served " + std::to_string(i));
    }
    for (int i = 0; i < 4; ++i) {
        refused.push_back(DialRelay(port));
        EXPECT_TRUE(ClosedByPeer(refused.back())) << i;
    }
    for (int fd : served) Echo(fd, "still served");
    for (int fd : served) close(fd);
    for (int fd : refused) close(fd);
    EXPECT_LT(r.Stop(), 4.0);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(r.failed) << r.error.GetString();
    const std::string log = ReadText(logs + "/main.log");
    EXPECT_NE(log.find("Достигнуто наибольшее число одновременных соединений"), std::string::npos) << log;
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
}
