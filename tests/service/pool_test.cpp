// The worker pool: slots taken, swept and reused, a thread that cannot be
// started, and the accept loop (STOP under a flood of connections, accept
// failures that do not end it). The workers are relay workers with TLS off
// in front of an echo server.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "core/pool.h"
#include "core/worker_kind.h"
#include "qm_file.h"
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

// The descriptor limit as the test found it, put back when the test ends,
// whatever it lowered it to meanwhile.
struct KeptDescriptorLimit {
    KeptDescriptorLimit() { ok = getrlimit(RLIMIT_NOFILE, &old) == 0; }
    ~KeptDescriptorLimit() {
        if (ok) setrlimit(RLIMIT_NOFILE, &old);
    }
    KeptDescriptorLimit(const KeptDescriptorLimit&) = delete;
    KeptDescriptorLimit& operator=(const KeptDescriptorLimit&) = delete;
    rlimit old{};
    bool ok = false;
};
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

// What the service keeps back from its workers holds, beside its own
// descriptors, all those the logs' work in the background may hold: the
// locks of the logs moved aside and the few of a move and a numbering
// under way. Under a limit of both and some descriptors more, the workers
// get those more alone.
TEST(PoolBudget, TheLogsDescriptorsAreKeptBackFromTheWorkers) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct Row {
        rlim_t more;
        size_t relay, file;
    } rows[] = {{12, 4, 1}, {21, 7, 3}, {3, 1, 1}, {1400, 466, 200}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.more);
        rlimit l = old;
        l.rlim_cur = ARKEM_SERVICE_FDS + QM_LOG_DESCRIPTORS + row.more;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
        EXPECT_EQ(ArkemWorkerCap(QmWorkerKind::kRelayClient), row.relay);
        EXPECT_EQ(ArkemWorkerCap(QmWorkerKind::kFileServer), row.file);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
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
        {1024, 306, 184, 131, 460},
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

namespace {

// A TCP port on 127.0.0.1 that never answers: a listener that accepts
// nothing, its one place in the queue taken, so the kernel drops every
// further connection attempt (as an address that drops packets does).
struct SilentTarget {
    SilentTarget() {
        fd = Listener(port);
        listen(fd, 0);
        filler = nettest::Dial(port, 1);
    }
    ~SilentTarget() {
        if (filler >= 0) close(filler);
        close(fd);
    }
    uint16_t port = 0;
    int fd = -1;
    int filler = -1;
};

// A flood from a child process (its descriptors are not the service's):
// connections that each send one byte (or nothing, when not speak) and stay
// open, the oldest closed once `keep` are open, `pause_us` apart, for at
// most `seconds`.
pid_t FloodSpeakers(uint16_t port, size_t keep, int pause_us, int seconds, bool speak = true) {
    // The child of a threaded program allocates nothing: a ring of its own.
    int ring[32];
    keep = std::min(keep, sizeof(ring) / sizeof(ring[0]));
    const pid_t pid = fork();
    if (pid != 0) return pid;
    size_t next = 0;
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (now = start; now.tv_sec - start.tv_sec < seconds; clock_gettime(CLOCK_MONOTONIC, &now)) {
        const int fd = nettest::Dial(port, 1);
        if (fd >= 0) {
            if (next >= keep) close(ring[next % keep]);
            if (speak) (void)send(fd, "x", 1, MSG_NOSIGNAL);
            ring[next++ % keep] = fd;
        }
        // The pause between connections is the flood's rate, a row of the table.
        if (pause_us > 0) usleep(static_cast<useconds_t>(pause_us));
    }
    _exit(0);
}

// The sum of the counts after `label` in every record of the log.
uint64_t SumAfter(const std::string& log, const std::string& label) {
    uint64_t sum = 0;
    for (size_t at = log.find(label); at != std::string::npos; at = log.find(label, at + 1))
        sum += std::strtoull(log.c_str() + at + label.size(), nullptr, 10);
    return sum;
}

const char kRoomEnded[] = "чтобы освободить место: ";

}  // namespace

// The TLS client relay in front of a server that never answers, flooded with
// connections that each say one byte under a descriptor limit for a few
// workers: each newcomer that spoke ends the oldest worker still dialling,
// and waits for its place. Sampled all along, the workers never outnumber
// the cap, the ended ones counted until they exit, and the descriptors stay
// within the workers' share: nothing the service opens for itself fails for
// want of one. The room made is told.
TEST_F(PoolFixture, AFloodOfSpeakersNeverRunsMoreWorkersThanTheCap) {
    struct Row {
        size_t cap;
        size_t keep;
        int pause_us;
    } rows[] = {{4, 16, 0}, {8, 24, 20000}};
    const KeptDescriptorLimit kept;
    ASSERT_TRUE(kept.ok);
    const rlimit old = kept.old;
    SilentTarget target;
    ASSERT_GE(target.filler, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cap);
        RelayService relay;
        PlainClientRelay(relay, target.port);
        // With TLS the worker waits for its server before its admission.
        relay.s.cfg.tls_turn_off = false;
        relay.s.cfg.client_tls_server = "localhost";
        LoadKrsec(relay.s.rig.m_krsec, TestPki() + "/client");
        // A dial that is not ended waits longer than the flood lasts.
        relay.s.cfg.send_timeout = 30;
        relay.s.cfg.limit_auth = 30;
        const std::string log = MakeTempDir("flood") + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
        rlimit tight = old;
        tight.rlim_cur = ARKEM_RESERVED_FDS + 3 * row.cap;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        ASSERT_EQ(ArkemWorkerCap(QmWorkerKind::kRelayClient), row.cap);
        relay.Start(false);
        ASSERT_TRUE(WaitListening(relay.s.cfg.client_recv_port));
        const size_t fds_before = OpenFds(), threads_before = Threads();
        const pid_t flood = FloodSpeakers(relay.s.cfg.client_recv_port, row.keep, row.pause_us, 20);
        ASSERT_GT(flood, 0);
        size_t most_fds = 0, most_threads = 0;
        // Until the attacker has had a worker ended for it a few times.
        const auto t0 = Clock::now();
        for (int k = 0; Since(t0) < 15; ++k) {
            most_fds = std::max(most_fds, OpenFds());
            most_threads = std::max(most_threads, Threads());
            if (k % 20 == 0 && SumAfter(ReadText(log), kRoomEnded) >= 3) break;
            // A sample every 5 ms: the peak is what is asserted.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(flood, SIGKILL);
        waitpid(flood, nullptr, 0);
        EXPECT_LT(relay.Stop(), 4.0);
        setrlimit(RLIMIT_NOFILE, &old);
        LogFileGlobal.SetLogFile("");
        EXPECT_FALSE(relay.failed) << relay.error.GetString();
        EXPECT_LE(most_threads, threads_before + row.cap);
        // A worker's share (its connection, its dial, a record on its way
        // to a log), the newcomer, and one of the listener's own records.
        EXPECT_LE(most_fds, fds_before + 3 * row.cap + 2);
        const std::string text = ReadText(log);
        EXPECT_GE(SumAfter(text, kRoomEnded), 3u) << text;
        EXPECT_EQ(text.find("Too many open files"), std::string::npos) << text;
        EXPECT_NE(text.find("; чаще всего с адреса: 127.0.0.1 ("), std::string::npos) << text;
    }
}

// Two listeners of one process, of kinds whose workers need 3 and 5
// descriptors, both flooded with speakers under a limit that holds 8 relay
// workers: their workers together never take more descriptors than the
// process has for them, and nothing the service opens for itself fails.
TEST_F(PoolFixture, ListenersOfOneProcessShareOneDescriptorBudget) {
    const KeptDescriptorLimit kept;
    ASSERT_TRUE(kept.ok);
    const rlimit old = kept.old;
    SilentTarget target;
    ASSERT_GE(target.filler, 0);
    const std::string log = MakeTempDir("budget") + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    const QmWorkerKind kinds[] = {QmWorkerKind::kRelayClient, QmWorkerKind::kGwServer};
    const size_t shares[] = {3, 5};
    std::atomic<size_t> live[2] = {0, 0};
    std::atomic<size_t> most_shares{0};
    std::atomic<bool> stop{false};
    RelayService relays[2];
    std::vector<std::thread> loops;
    std::vector<pid_t> floods;
    rlimit tight = old;
    tight.rlim_cur = ARKEM_RESERVED_FDS + 3 * 8;
    const size_t budget = 3 * 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (size_t i = 0; i < 2; ++i) {
        RelayService& relay = relays[i];
        PlainClientRelay(relay, target.port);
        relay.s.cfg.tls_turn_off = false;
        relay.s.cfg.client_tls_server = "localhost";
        LoadKrsec(relay.s.rig.m_krsec, TestPki() + "/client");
        relay.s.cfg.send_timeout = 30;
        relay.s.cfg.limit_auth = 30;
        QmWorkerPool& pool = Pool(relay.relays);
        pool.m_server_socket.TurnOffTls();
        pool.m_server_socket.Init();
        pool.m_server_socket.BindAndListen("127.0.0.1", 0);
        pool.m_server_socket.SetInputTimeout(1);
        const uint16_t port = LocalPort(pool.m_server_socket.GetSendSock());
        // Counted from the worker's first step to its last: what the pool
        // holds for it spans at least that.
        QmPoolWorker inner = RelayClientWorker(relay.relays);
        QmPoolWorker counted = [&, i, inner](int sock, uint64_t slot, QmThread& record) {
            ++live[i];
            const size_t sum = live[0] * shares[0] + live[1] * shares[1];
            for (size_t seen = most_shares; sum > seen && !most_shares.compare_exchange_weak(seen, sum);) {
            }
            inner(sock, slot, record);
            --live[i];
        };
        loops.emplace_back([&pool, &stop, kind = kinds[i], counted] {
            pool.Accept([&stop] { return stop.load(); }, kind, counted, {});
        });
        floods.push_back(FloodSpeakers(port, 16, 0, 20));
        ASSERT_GT(floods.back(), 0);
    }
    size_t most_fds = 0;
    const auto t0 = Clock::now();
    for (int k = 0; Since(t0) < 15 && most_shares <= budget; ++k) {
        most_fds = std::max(most_fds, OpenFds());
        if (k % 20 == 0 && SumAfter(ReadText(log), kRoomEnded) >= 3) break;
        // A sample every 5 ms: the peak is what is asserted.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (pid_t flood : floods) {
        kill(flood, SIGKILL);
        waitpid(flood, nullptr, 0);
    }
    stop = true;
    for (auto& t : loops) t.join();
    setrlimit(RLIMIT_NOFILE, &old);
    LogFileGlobal.SetLogFile("");
    EXPECT_LE(most_shares.load(), budget);
    EXPECT_LT(most_fds, static_cast<size_t>(tight.rlim_cur) - 4);
    EXPECT_EQ(ArkemDescriptorBudgetTaken(), 0u);
    const std::string text = ReadText(log);
    EXPECT_GE(SumAfter(text, kRoomEnded), 3u) << text;
    EXPECT_EQ(text.find("Too many open files"), std::string::npos) << text;
}

// The TLS server relay at its cap, flooded with connections that say
// nothing, at a high rate, or that each say one byte and stay: honest
// clients still get their handshake done, one after another.
TEST_F(PoolFixture, HonestClientsAreServedDuringAFlood) {
    struct Row {
        const char* name;
        bool speak;
        int pause_us;
    } rows[] = {{"silent, 5000 a second", false, 200}, {"speaking", true, 0}};
    const KeptDescriptorLimit kept;
    ASSERT_TRUE(kept.ok);
    const rlimit old = kept.old;
    QmKrsec client_keys;
    LoadKrsec(client_keys, TestPki() + "/client");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RelayService relay;
        LoadKrsec(relay.s.rig.m_krsec, TestPki() + "/server");
        QmConfig& c = relay.s.cfg;
        c.server_recv_ip = "127.0.0.1";
        c.server_recv_port = ClosedPort();
        c.server_send_ip = "127.0.0.1";
        c.server_send_port = echo.port();
        c.limit_auth = 30;
        rlimit tight = old;
        tight.rlim_cur = ARKEM_RESERVED_FDS + 3 * 16;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        relay.Start(true);
        ASSERT_TRUE(WaitListening(c.server_recv_port));
        const size_t threads_before = Threads();
        const pid_t flood = FloodSpeakers(c.server_recv_port, 32, row.pause_us, 60, row.speak);
        ASSERT_GT(flood, 0);
        // The flood has filled the workers before the first honest client.
        testwait::Until([&] { return Threads() >= threads_before + 16; });
        int done = 0;
        for (int i = 0; i < 10; ++i) {
            TlsClient client(client_keys);
            client.sock.SetInputTimeout(5);
            client.sock.SetOutputTimeout(5);
            try {
                client.sock.Init();
                client.sock.Connect("127.0.0.1", c.server_recv_port);
                if (client.sock.TlsClientAuth(&client.sig, client.krsec, "localhost", false)) ++done;
            } catch (const QmErr&) {
            } catch (const QmExit&) {
            }
        }
        kill(flood, SIGKILL);
        waitpid(flood, nullptr, 0);
        EXPECT_LT(relay.Stop(), 4.0);
        setrlimit(RLIMIT_NOFILE, &old);
        EXPECT_FALSE(relay.failed) << relay.error.GetString();
        EXPECT_GE(done, 8);
    }
}

// A peer that resets its connection before the listener takes it has no
// address left to ask for: its refusal names the one the accept returned,
// whether it is closed at the cap or refused by its worker (a server it
// cannot reach).
TEST_F(PoolFixture, ARefusalNamesAPeerThatResetBeforeItsAccept) {
    QmTlsRelays& a = r.relays;
    // With TLS the worker waits for its server before its admission.
    r.s.cfg.tls_turn_off = false;
    r.s.cfg.client_tls_server = "localhost";
    r.s.cfg.client_send_port = ClosedPort();
    LoadKrsec(r.s.rig.m_krsec, TestPki() + "/client");
    const uint16_t port = Listen();
    struct Row {
        const char* name;
        bool at_cap;
    } rows[] = {{"closed at the cap", true}, {"refused by its worker", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t from = ReadText(logs + "/main.log").size();
        int fd = DialRelay(port);
        ASSERT_GE(fd, 0);
        const std::string peer = "Адрес клиента: 127.0.0.1:" + std::to_string(LocalPort(fd)) + ";";
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(fd);
        const auto t0 = Clock::now();
        auto named = [&] {
            const std::string log = ReadText(logs + "/main.log");
            return log.size() > from && log.find(peer, from) != std::string::npos;
        };
        std::function<size_t()> held;
        if (row.at_cap) held = [] { return ARKEM_MAX_WORKERS; };
        Pool(a).Accept([&] { return named() || Since(t0) > 10; }, QmWorkerKind::kRelayClient,
                       RelayClientWorker(a), held);
        EXPECT_TRUE(named()) << ReadText(logs + "/main.log").substr(from);
    }
}

namespace {

// The places of a pool worker of a server that reads its peer at once and
// answers its first message only once it is whole (its last byte '!'), as a
// TLS server answers a whole ClientHello or the receiver a whole length code:
// when each worker started, by its peer's port.
struct FirstAnswerServer {
    QmPoolWorker Worker() {
        return [this](int sock, uint64_t, QmThread& record) {
            sockaddr_in peer{};
            socklen_t len = sizeof(peer);
            getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len);
            {
                std::lock_guard<std::mutex> lock(mutex);
                started[ntohs(peer.sin_port)] = Clock::now();
            }
            record.SetEndSocket(sock);
            bool answered = false;
            while (!record.GetSignalStop()) {
                pollfd p{sock, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                // The answer goes before the message's end is taken in: a
                // look at the connection finds its end unread or answered.
                char buf[256];
                const ssize_t got = recv(sock, buf, sizeof(buf), MSG_PEEK);
                if (got <= 0) break;
                if (!answered && std::memchr(buf, '!', static_cast<size_t>(got)) != nullptr) {
                    answered = true;
                    (void)send(sock, "A", 1, MSG_NOSIGNAL);
                }
                if (recv(sock, buf, static_cast<size_t>(got), 0) <= 0) break;
            }
            record.SetEndSocket(-1);
            close(sock);
            record.SetStoped(true);
        };
    }
    // When the worker of the connection from that port started, if it did.
    std::optional<Clock::time_point> Started(uint16_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = started.find(port);
        if (it == started.end()) return std::nullopt;
        return it->second;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return started.size();
    }
    std::mutex mutex;
    std::map<uint16_t, Clock::time_point> started;
};

// A connection to the port that has sent its first byte, each of its bytes
// sent at once (no Nagle's wait for the last one's acknowledgement).
int DialSpeaking(uint16_t port, char first) {
    const int fd = DialRelay(port);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    (void)send(fd, &first, 1, MSG_NOSIGNAL);
    return fd;
}

}  // namespace

// Every place under the cap but those the owner holds is taken by a
// connection that trickles a byte every 5 ms, so each has always just been
// read and not answered yet. The attacker ends their messages in turn, one
// every 7 ms, each after a pause shorter than the first answer's wait (no
// byte of it on its way meanwhile), from just after its first newcomer comes:
// a pool that waited for each of them in turn would wait for every one of
// those answers, a second and more. Newcomers come every 50 ms, and STOP
// a quarter second in. Each newcomer waits for first answers once, at most
// ARKEM_FIRST_ANSWER_MS in all: each is settled (given a place or closed)
// within 100 ms of its first byte (the one wait and a busy machine's slack;
// a wait for each trickler in turn took 0.15 s and more), and STOP ends the
// loop and its workers within a second.
TEST_F(PoolFixture, TricklersAtTheCapCostANewcomerOneFirstAnswerWait) {
    constexpr size_t kTricklers = 150;
    constexpr auto kSpacing = std::chrono::milliseconds(7);
    // No byte of a trickler for this long before its message's end: the
    // wait for its answer starts once the one before was answered.
    constexpr auto kQuiet = std::chrono::microseconds(7500);
    constexpr auto kEvery = std::chrono::milliseconds(50);
    constexpr auto kStopAt = std::chrono::milliseconds(250);
    QmWorkerPool& pool = Pool(r.relays);
    const uint16_t port = Listen();
    // The kernel hands a connection over with its first byte, as the server
    // relay's listener does.
    pool.AwaitFirstBytes();
    const size_t cap = ArkemWorkerCap(QmWorkerKind::kRelayServer);
    if (cap <= kTricklers + 20) GTEST_SKIP() << "a cap of " << cap << " under the descriptor limit";
    ASSERT_EQ(ArkemDescriptorBudgetTaken(), 0u);
    FirstAnswerServer server;
    std::vector<int> tricklers;
    std::atomic<Clock::rep> t0_ticks{0};
    const auto end_of = [&](size_t i) {
        return Clock::time_point(Clock::duration(t0_ticks.load())) + kSpacing + i * kSpacing;
    };
    std::mutex mutex;
    std::vector<double> settled;
    // The loop, the trickle, the messages' ends and the newcomers run on
    // threads of their own, all of them ended and joined however the test
    // ends.
    struct Run {
        std::atomic<bool> stop{false};
        std::atomic<bool> on{true};
        std::atomic<bool> done{false};
        Clock::time_point ended{};
        std::thread loop, trickle, ends, newcomers;
        std::vector<int> fds;
        ~Run() {
            stop = true;
            on = false;
            for (std::thread* t : {&trickle, &ends, &newcomers, &loop})
                if (t->joinable()) t->join();
            for (int fd : fds) close(fd);
        }
    } run;
    run.loop = std::thread([&] {
        pool.Accept([&] { return run.stop.load(); }, QmWorkerKind::kRelayServer, server.Worker(),
                    [&] { return cap - kTricklers; });
        run.ended = Clock::now();
        run.done = true;
    });
    for (size_t i = 0; i < kTricklers; ++i) {
        const int fd = DialSpeaking(port, '.');
        ASSERT_GE(fd, 0) << i;
        tricklers.push_back(fd);
        run.fds.push_back(fd);
        // One at a time: their ages are in the order of their messages' ends.
        ASSERT_TRUE(testwait::Until([&] { return server.Count() == i + 1; })) << i;
    }
    // A byte on each every 5 ms, the connections taken in turns over those
    // 5 ms rather than all at once, until the pause before its end.
    run.trickle = std::thread([&] {
        constexpr size_t kTurns = 10;
        const Clock::time_point start = Clock::now();
        for (size_t turn = 0; run.on; ++turn) {
            std::this_thread::sleep_until(start + turn * std::chrono::microseconds(5000 / kTurns));
            const Clock::time_point now = Clock::now();
            for (size_t i = turn % kTurns; i < tricklers.size(); i += kTurns) {
                if (t0_ticks.load() != 0 && now >= end_of(i) - kQuiet) continue;
                (void)send(tricklers[i], ".", 1, MSG_NOSIGNAL);
            }
        }
    });
    // Every one of them has had its bytes for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Clock::time_point t0 = Clock::now();
    t0_ticks = t0.time_since_epoch().count();
    run.ends = std::thread([&] {
        for (size_t i = 0; i < tricklers.size() && run.on; ++i) {
            std::this_thread::sleep_until(end_of(i));
            (void)send(tricklers[i], "!", 1, MSG_NOSIGNAL);
        }
    });
    // Newcomers one after another, each once the one before was settled and
    // its time has come, until the loop ends; those before STOP are timed
    // from their first byte until their worker started or they were closed.
    run.newcomers = std::thread([&] {
        for (size_t k = 0; run.on && !run.done; ++k) {
            std::this_thread::sleep_until(t0 + k * kEvery);
            const Clock::time_point sent = Clock::now();
            const int fd = DialSpeaking(port, 'n');
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                run.fds.push_back(fd);
            }
            const uint16_t local = LocalPort(fd);
            std::optional<Clock::time_point> at;
            while (!at && run.on && !run.done) {
                at = server.Started(local);
                pollfd p{fd, POLLIN | POLLRDHUP, 0};
                if (!at && poll(&p, 1, 1) > 0) at = Clock::now();
            }
            if (!at || sent >= t0 + kStopAt) continue;
            std::lock_guard<std::mutex> lock(mutex);
            settled.push_back(std::chrono::duration<double>(*at - sent).count());
        }
    });
    std::this_thread::sleep_until(t0 + kStopAt);
    const Clock::time_point stopped = Clock::now();
    run.stop = true;
    ASSERT_TRUE(testwait::Until([&] { return run.done.load(); }, 10));
    run.loop.join();
    const double stop_took = std::chrono::duration<double>(run.ended - stopped).count();
    EXPECT_LT(stop_took, 1.0) << "STOP ended the loop after " << stop_took << " s";
    run.on = false;
    run.newcomers.join();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(settled.size(), 1u);
    for (size_t k = 0; k < settled.size(); ++k)
        EXPECT_LT(settled[k], 0.1) << "newcomer " << k << " was settled after " << settled[k] << " s";
    EXPECT_TRUE(pool.m_threads.empty());
    EXPECT_EQ(ArkemDescriptorBudgetTaken(), 0u);
}

namespace {
// A pool loop at its cap: the owner holds every place but `places`, taken
// by tricklers (a byte every 5 ms and never a whole message, so each worker
// has always just read its peer and not answered), or left to the test.
// Its stop asks for STOP at once after a look that found none, once armed.
struct TricklerBed {
    explicit TricklerBed(PoolFixture& f) : fixture(f) {}
    ~TricklerBed() {
        stop = true;
        on = false;
        for (std::thread* t : {&trickle, &loop})
            if (t->joinable()) t->join();
        for (int fd : fds) close(fd);
    }
    bool Begin(size_t places, bool trickling = true) {
        const size_t cap = ArkemWorkerCap(QmWorkerKind::kRelayServer);
        port = fixture.Listen();
        Pool(fixture.r.relays).AwaitFirstBytes();
        loop = std::thread([this, cap, places] {
            Pool(fixture.r.relays)
                .Accept(
                    [this] {
                        if (stop) return true;
                        if (armed.exchange(false)) {
                            asked = Clock::now();
                            stop = true;
                        }
                        return false;
                    },
                    QmWorkerKind::kRelayServer, server.Worker(), [cap, places] { return cap - places; });
            ended = Clock::now();
            done = true;
        });
        for (size_t i = 0; trickling && i < places; ++i) {
            const int fd = DialSpeaking(port, '.');
            if (fd < 0) return false;
            tricklers.push_back(fd);
            fds.push_back(fd);
            if (!testwait::Until([&] { return server.Count() == i + 1; })) return false;
        }
        trickle = std::thread([this] {
            for (; on; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
                for (int fd : tricklers) (void)send(fd, ".", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        return true;
    }
    // Seconds from sent until the worker of the connection on fd started or
    // it was closed; a minute when neither came within 5 s.
    double Settled(int fd, Clock::time_point sent) {
        const uint16_t local = LocalPort(fd);
        while (Clock::now() < sent + std::chrono::seconds(5)) {
            if (auto at = server.Started(local)) return std::chrono::duration<double>(*at - sent).count();
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (poll(&p, 1, 1) > 0) return std::chrono::duration<double>(Clock::now() - sent).count();
        }
        return 60;
    }
    PoolFixture& fixture;
    FirstAnswerServer server;
    uint16_t port = 0;
    std::vector<int> tricklers, fds;
    std::atomic<bool> stop{false}, on{true}, done{false}, armed{false};
    Clock::time_point asked{}, ended{};
    std::thread loop, trickle;
};
}  // namespace

TEST_F(PoolFixture, StopAfterALookThatFoundNoneEndsTheLoopSoon) {
    for (size_t places : {size_t{0}, size_t{200}}) {
        if (ArkemWorkerCap(QmWorkerKind::kRelayServer) <= places + 20) continue;
        TricklerBed bed(*this);
        ASSERT_TRUE(bed.Begin(places)) << places;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bed.armed = true;
        ASSERT_TRUE(testwait::Until([&] { return bed.done.load(); }, 10)) << places;
        const double took = std::chrono::duration<double>(bed.ended - bed.asked).count();
        // A look every 250 ms, and the workers' stop: well under a second.
        EXPECT_LT(took, 0.8) << places << " workers: STOP ended the loop after " << took << " s";
    }
}

// Newcomers queued at once before an honest one, each of them a place's
// ending at the cap: the honest one still waits about one first-answer wait
// from its coming, as the others spent theirs in the queue.
TEST_F(PoolFixture, ABurstOfNewcomersCostsTheNextOneFirstAnswerWait) {
    constexpr size_t kPlaces = 200;
    if (ArkemWorkerCap(QmWorkerKind::kRelayServer) <= kPlaces + 20) GTEST_SKIP();
    TricklerBed bed(*this);
    ASSERT_TRUE(bed.Begin(kPlaces));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t burst : {size_t{0}, size_t{20}, size_t{50}}) {
        std::vector<int> queued;
        for (size_t i = 0; i < burst; ++i) {
            const int fd = DialSpeaking(bed.port, 'x');
            ASSERT_GE(fd, 0);
            queued.push_back(fd);
            bed.fds.push_back(fd);
        }
        const Clock::time_point sent = Clock::now();
        const int honest = DialSpeaking(bed.port, 'h');
        ASSERT_GE(honest, 0);
        bed.fds.push_back(honest);
        const double took = bed.Settled(honest, sent);
        // A wait for each queued one took 1.1 s behind 50; one wait and a busy
        // machine's slack stay well below.
        EXPECT_LT(took, 0.8) << "behind " << burst << " newcomers, settled after " << took << " s";
        for (int fd : queued) (void)bed.Settled(fd, Clock::now());
    }
}

// At the cap a sender on a slow link (its first message in parts 8 ms
// apart, answered once whole) and a younger staller await admission, with
// or without an older trickler answered just before the newcomer's wait
// runs out: the staller gives way, the slow sender is answered.
TEST_F(PoolFixture, ASlowLinkSenderKeepsItsPlaceBeforeAStaller) {
    struct Case {
        bool trickler;
        int whole_ms;
    };
    for (const Case c : {Case{true, 30}, Case{false, 30}, Case{false, 15}}) {
        const size_t places = c.trickler ? 3 : 2;
        if (ArkemWorkerCap(QmWorkerKind::kRelayServer) <= places) continue;
        TricklerBed bed(*this);
        ASSERT_TRUE(bed.Begin(places, false));
        std::vector<int> peers;  // trickler (when there), slow sender, staller, in that order
        for (size_t i = 0; i < places; ++i) {
            peers.push_back(DialSpeaking(bed.port, '.'));
            ASSERT_GE(peers.back(), 0);
            bed.fds.push_back(peers.back());
            ASSERT_TRUE(testwait::Until([&] { return bed.server.Count() == i + 1; }));
        }
        const int slow = peers[places - 2], staller = peers[places - 1];
        const Clock::time_point t0 = Clock::now() + std::chrono::milliseconds(100);
        std::thread parts([&] {
            Clock::time_point next_slow = Clock::now(), next_trickle = Clock::now();
            for (bool trickling = c.trickler;; std::this_thread::sleep_for(std::chrono::microseconds(200))) {
                const Clock::time_point now = Clock::now();
                if (trickling && now >= t0 + std::chrono::milliseconds(18)) {
                    (void)send(peers[0], "!", 1, MSG_NOSIGNAL);
                    trickling = false;
                } else if (trickling && now >= next_trickle && now < t0 + std::chrono::milliseconds(12)) {
                    (void)send(peers[0], ".", 1, MSG_NOSIGNAL);
                    next_trickle = now + std::chrono::milliseconds(5);
                }
                if (now >= t0 + std::chrono::milliseconds(c.whole_ms)) {
                    (void)send(slow, "!", 1, MSG_NOSIGNAL);
                    return;
                }
                if (now >= next_slow) {
                    (void)send(slow, ".", 1, MSG_NOSIGNAL);
                    next_slow = now + std::chrono::milliseconds(8);
                }
            }
        });
        std::this_thread::sleep_until(t0);
        bed.fds.push_back(DialSpeaking(bed.port, 'n'));
        parts.join();
        char answer = 0;
        pollfd p{slow, POLLIN, 0};
        EXPECT_TRUE(poll(&p, 1, 2000) > 0 && recv(slow, &answer, 1, 0) == 1 && answer == 'A')
            << "trickler " << c.trickler << ", whole at " << c.whole_ms << " ms: the slow sender was ended";
        pollfd q{staller, POLLIN | POLLRDHUP, 0};
        EXPECT_GT(poll(&q, 1, 2000), 0) << "trickler " << c.trickler << ": the staller kept its place";
    }
}
