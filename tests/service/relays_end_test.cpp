// How relayed sessions end and how the relays bear load, with outside TLS
// peers: every byte sent before a close_notify reaches the other side and is
// counted; a session the relay ends closes in order at its TLS peer; a
// two-way transfer through both relays never stalls; a flood of raw
// connections is capped and leaves no thread or descriptor behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include "core/pool.h"
#include "movable_clock.h"
#include "relay_test_util.h"
#include "transfer_util.h"

using namespace relaytest;
using svctest::ReadText;

namespace {

constexpr size_t kMiB = 1 << 20;

// A plain target that counts what each connection brought until its close,
// and may answer each connection with a text and close at once.
class CountingServer {
public:
    explicit CountingServer(std::string answer = "") : answer_(std::move(answer)) {
        lfd_ = Listener(port_);
        acceptor_ = std::thread([this] { Loop(); });
    }
    ~CountingServer() {
        done_ = true;
        acceptor_.join();
        for (auto& t : workers_) t.join();
        close(lfd_);
    }
    uint16_t port() const { return port_; }
    std::vector<size_t> Counts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }
    size_t Ended() { return Counts().size(); }

private:
    void Loop() {
        while (!done_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            workers_.emplace_back([this, c] { Count(c); });
        }
    }
    void Count(int c) {
        size_t total = 0;
        if (!answer_.empty()) {
            SendAllBytes(c, answer_.data(), answer_.size());
        } else {
            std::vector<uint8_t> buf(65536);
            while (!done_) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                ssize_t r = recv(c, buf.data(), buf.size(), 0);
                if (r <= 0) break;
                total += static_cast<size_t>(r);
            }
        }
        close(c);
        std::lock_guard<std::mutex> lock(mutex_);
        counts_.push_back(total);
    }
    std::string answer_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread acceptor_;
    std::list<std::thread> workers_;
    std::mutex mutex_;
    std::vector<size_t> counts_;
};

// A shell command whose standard input the test holds open; its exit status
// is waited for with a deadline.
class Command {
public:
    explicit Command(const std::string& command) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        input_ = in[1];
    }
    ~Command() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code, or -1 when it is still running at the deadline.
    int Wait(double seconds) {
        auto t0 = Clock::now();
        while (Since(t0) < seconds) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

struct RelayEndFixture : RelayLogFixture {
    void SetUp() override {
        RelayLogFixture::SetUp();
        payload = logs + "/payload.bin";
        std::vector<uint8_t> data(kMiB);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
        std::ofstream(payload, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    std::string ClientKeys() {
        return " -cert " + pki + "/client/cert.pem -key " + pki + "/client/key.pem -CAfile " + pki + "/ca.pem";
    }
    std::string ServerKeys() {
        return " -cert " + pki + "/server/cert.pem -key " + pki + "/server/key.pem -CAfile " + pki + "/ca.pem";
    }
    std::string payload;
};

}  // namespace

// openssl s_client sends 1 MiB and ends with close_notify as soon as its
// input ends: the target behind the server relay gets all of it, every time,
// and the stop record counts it.
TEST_F(RelayEndFixture, ClientCloseNotifyAfterOneMebibyteLosesNothing) {
    CountingServer target;
    RelayService r;
    ServerRelay(r, target.port());
    r.Start(true);
    ASSERT_TRUE(WaitListening(r.s.cfg.server_recv_port));
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        std::string out = logs + "/s_client." + std::to_string(i);
        int rc = RunShell("timeout 30 openssl s_client -quiet -nocommands -no_ign_eof -connect 127.0.0.1:" +
                          std::to_string(r.s.cfg.server_recv_port) + ClientKeys() + " -verify_return_error <'" +
                          payload + "' >'" + out + "' 2>&1");
        EXPECT_EQ(rc, 0) << ReadText(out);
        for (int k = 0; k < 1500 && target.Ended() < static_cast<size_t>(i + 1); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<size_t> counts = target.Counts();
    ASSERT_EQ(counts.size(), static_cast<size_t>(rounds));
    for (size_t n : counts) EXPECT_EQ(n, kMiB);
    for (int k = 0; k < 500 && Occurrences(Report(), "Остановлен поток") < static_cast<size_t>(rounds); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Occurrences(Report(), "Количество принятых байт: 1048576\n"), static_cast<size_t>(rounds)) << Report();
    EXPECT_LT(r.Stop(), 4.0);
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}

// socat as the TLS server sends 1 MiB and ends with close_notify: the local
// program behind the client relay gets all of it, every time.
TEST_F(RelayEndFixture, ServerCloseNotifyAfterOneMebibyteLosesNothing) {
    uint16_t remote = ClosedPort();
    std::string out = logs + "/socat.out";
    // -U: from the second address (the file, opened for each connection) to the first.
    Child server("socat -U OPENSSL-LISTEN:" + std::to_string(remote) + ",reuseaddr,fork,cert=" + pki +
                     "/server/cert.pem,key=" + pki + "/server/key.pem,cafile=" + pki + "/ca.pem,verify=1 OPEN:'" +
                     payload + "'",
                 out);
    ASSERT_TRUE(WaitListening(remote));
    RelayService r;
    ClientRelay(r, remote);
    r.Start(false);
    ASSERT_TRUE(WaitListening(r.s.cfg.client_recv_port));
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        int fd = DialRelay(r.s.cfg.client_recv_port);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> got = ReadBytes(fd, kMiB + 1, 30);
        EXPECT_EQ(got.size(), kMiB) << "round " << i << "\n" << ReadText(out);
        close(fd);
    }
    for (int k = 0; k < 500 && Occurrences(Report(), "Остановлен поток") < static_cast<size_t>(rounds); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Occurrences(Report(), "Количество принятых байт: 1048576\n"), static_cast<size_t>(rounds)) << Report();
    EXPECT_LT(r.Stop(), 4.0);
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}

// A session that the relay ends (its plain side closed) closes in order at
// the TLS peer: s_client behind the server relay exits 0 without an
// "unexpected eof", and s_server in front of the client relay reads the
// notice (DONE) instead of an error.
TEST_F(RelayEndFixture, RelayEndsSessionsWithCloseNotify) {
    {
        CountingServer target("bye\n");
        RelayService r;
        ServerRelay(r, target.port());
        r.Start(true);
        ASSERT_TRUE(WaitListening(r.s.cfg.server_recv_port));
        std::string out = logs + "/s_client.out";
        // The client's input stays open: only the relay can end the session.
        Command client("exec openssl s_client -quiet -nocommands -no_ign_eof -connect 127.0.0.1:" +
                       std::to_string(r.s.cfg.server_recv_port) + ClientKeys() + " -verify_return_error >'" + out +
                       "' 2>&1");
        int rc = client.Wait(30);
        EXPECT_EQ(rc, 0) << ReadText(out);
        EXPECT_NE(ReadText(out).find("bye"), std::string::npos) << ReadText(out);
        EXPECT_EQ(ReadText(out).find("unexpected eof"), std::string::npos) << ReadText(out);
        EXPECT_LT(r.Stop(), 4.0);
    }
    {
        uint16_t remote = ClosedPort();
        std::string out = logs + "/s_server.out";
        Child server("openssl s_server -accept 127.0.0.1:" + std::to_string(remote) + ServerKeys() + " -Verify 1", out);
        ASSERT_TRUE(WaitListening(remote));
        RelayService r;
        ClientRelay(r, remote);
        r.Start(false);
        ASSERT_TRUE(WaitListening(r.s.cfg.client_recv_port));
        int fd = DialRelay(r.s.cfg.client_recv_port);
        ASSERT_GE(fd, 0);
        std::string line = "hello\n";
        SendAllBytes(fd, line.data(), line.size());
        for (int k = 0; k < 500 && ReadText(out).find("hello") == std::string::npos; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(fd);
        for (int k = 0; k < 500 && ReadText(out).find("DONE") == std::string::npos; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(ReadText(out).find("DONE"), std::string::npos) << ReadText(out);
        EXPECT_EQ(ReadText(out).find("unexpected eof"), std::string::npos) << ReadText(out);
        EXPECT_LT(r.Stop(), 4.0);
    }
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}

// 64 MiB each way at once through the client relay and the server relay to
// an echo target: neither worker waits on the other, so it completes.
TEST_F(RelayEndFixture, TwoWayTransferThroughThePairCompletes) {
    EchoServer target;
    RelayService server;
    ServerRelay(server, target.port());
    RelayService client;
    ClientRelay(client, server.s.cfg.server_recv_port);
    server.Start(true);
    client.Start(false);
    ASSERT_TRUE(WaitListening(server.s.cfg.server_recv_port));
    ASSERT_TRUE(WaitListening(client.s.cfg.client_recv_port));
    const size_t total = 64 * kMiB;
    int fd = DialRelay(client.s.cfg.client_recv_port);
    ASSERT_GE(fd, 0);
    std::atomic<bool> sent_all{false};
    std::thread writer([&] {
        std::vector<uint8_t> block(256 * 1024);
        size_t done = 0;
        while (done < total) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>((done + i) * 7 + 3);
            if (!SendAllBytes(fd, block.data(), block.size())) return;
            done += block.size();
        }
        sent_all = true;
    });
    size_t got = 0;
    bool same = true;
    auto t0 = Clock::now();
    std::vector<uint8_t> buf(256 * 1024);
    while (got < total && Since(t0) < 120) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r && same; ++i) same = buf[i] == static_cast<uint8_t>((got + i) * 7 + 3);
        got += static_cast<size_t>(r);
    }
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    EXPECT_TRUE(sent_all.load());
    EXPECT_EQ(got, total) << "after " << Since(t0) << " s";
    EXPECT_TRUE(same);
    EXPECT_LT(client.Stop(), 4.0);
    EXPECT_LT(server.Stop(), 4.0);
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}

// More raw connections than a listener runs workers for, on a relay that
// requires a client certificate: the workers stay at the cap, the rest are
// closed at accept with at most one record a second; the workers hold their
// silent connections until the grace of a handshake, then close every one
// of them; STOP still works, and afterwards threads and descriptors are
// back where they were. A failed handshake's record names the peer and the
// listener. The cap is made small through the descriptor limit it follows
// (the relay runs in this process, under this process's limit), the flood
// as large again.
TEST_F(RelayEndFixture, RawConnectionFloodIsCappedAndLeavesNothingBehind) {
    const size_t cap = 32;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit l;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &l); }
    } restore{saved};
    // The limit holds the relay's budget for the cap and the test's own
    // descriptors beside it: the flood's client ends, the target's, the logs.
    rlimit lim = saved;
    lim.rlim_cur = static_cast<rlim_t>(ARKEM_RESERVED_FDS + 3 * cap);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_EQ(ArkemWorkerCap(QmWorkerKind::kRelayServer), cap);
    CountingServer target;
    RelayService r;
    ServerRelay(r, target.port());
    r.s.cfg.server_need_cert = true;
    // Silent clients are held until the default grace (a minute), long
    // after the flood is counted.
    r.s.cfg.limit_auth = 0;
    r.Start(true);
    uint16_t port = r.s.cfg.server_recv_port;
    ASSERT_TRUE(WaitListening(port));
    // The baseline once the started relay has settled: two readings 100 ms
    // apart agree.
    size_t fds_before = OpenFds();
    size_t threads_before = Threads();
    for (int k = 0; k < 100; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t fds = OpenFds(), threads = Threads();
        if (fds == fds_before && threads == threads_before) break;
        fds_before = fds;
        threads_before = threads;
    }

    const size_t over = cap;
    const auto flood_start = Clock::now();
    std::vector<int> conns;
    for (size_t i = 0; i < cap + over; ++i) {
        int fd = DialRelay(port);
        ASSERT_GE(fd, 0) << i;
        conns.push_back(fd);
    }
    // Those beyond the cap are closed by the relay; the others stay open.
    size_t closed = 0;
    auto t0 = Clock::now();
    std::vector<bool> gone(conns.size(), false);
    while (closed < over && Since(t0) < 60) {
        for (size_t i = 0; i < conns.size(); ++i) {
            if (gone[i]) continue;
            pollfd p{conns[i], POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                gone[i] = true;
                ++closed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The kernel holds silent connections until their first bytes, hands
    // them over late or drops them at a full queue: a few more than those
    // beyond the cap may be gone.
    EXPECT_GE(closed, over);
    EXPECT_LE(Threads(), threads_before + cap);
    std::string log = MainLog();
    const size_t records = Occurrences(log, "Достигнуто наибольшее число одновременных соединений");
    EXPECT_GE(records, 1u) << log;
    // Each record in a second of its own: a span of t seconds touches t + 2.
    EXPECT_LE(records, static_cast<size_t>(Since(flood_start)) + 2) << log;
    EXPECT_NE(log.find("адрес приема соединений: 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
    // The grace passes (on a clock the test moves): the relay closes every
    // connection its workers held. One the kernel still holds, or dropped,
    // is made to show it by the first byte of a handshake record, which a
    // worker would wait on past it: handed over, or answered with a reset.
    std::vector<bool> nudged(conns.size(), false);
    EXPECT_TRUE(testclock::EndsOnAMovedClock([&] {
        for (size_t i = 0; i < conns.size(); ++i) {
            if (gone[i]) continue;
            if (nettest::PeerClosed(conns[i])) {
                gone[i] = true;
                ++closed;
            } else if (!nudged[i]) {
                nudged[i] = true;
                (void)send(conns[i], "\x16", 1, MSG_NOSIGNAL);
            }
        }
        return closed == conns.size();
    })) << closed;

    for (int fd : conns) close(fd);
    // The relay is back where it was once its workers have ended and their
    // descriptors are closed. A connection it still holds ends at the grace,
    // which passes on the moved clock: among them one the kernel made anew
    // after the relay had reset it. A nudged connection that the relay
    // closes with its byte unread is reset; the client's acknowledgement
    // of the close, already on its way, finds no socket, and while the
    // flood's syncookies are in use the listener takes it for the last step
    // of a handshake: a connection nobody holds, whose worker waits for the
    // handshake until the grace, like any other silent one.
    const auto back_where_it_was = [&] {
        return testclock::EndsOnAMovedClock(
            [&] { return OpenFds() <= fds_before && Threads() <= threads_before; });
    };
    EXPECT_TRUE(back_where_it_was()) << OpenFds() << " descriptors, " << Threads() << " threads";

    // A client that talks nonsense: its failed handshake names both ends.
    // Until the listener has counted its ended workers out, a new connection
    // may still be over the cap and closed at accept without a handshake:
    // the client tries again until one reaches a worker.
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    auto t1 = Clock::now();
    while (MainLog().find("KRSEC_TlsSessionHandshake") == std::string::npos && Since(t1) < 60) {
        int bad = DialRelay(port);
        ASSERT_GE(bad, 0);
        SendAllBytes(bad, junk, sizeof(junk) - 1);
        EXPECT_TRUE(ClosedByPeer(bad, 20));
        close(bad);
        for (int k = 0; k < 100 && MainLog().find("KRSEC_TlsSessionHandshake") == std::string::npos; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    log = MainLog();
    size_t failed = log.find("KRSEC_TlsSessionHandshake");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("Адрес клиента: 127.0.0.1:", failed), std::string::npos) << log;
    EXPECT_NE(log.find("адрес приема соединений: 127.0.0.1:" + std::to_string(port), failed), std::string::npos) << log;

    EXPECT_TRUE(back_where_it_was());
    EXPECT_EQ(OpenFds(), fds_before);
    EXPECT_EQ(Threads(), threads_before);
    EXPECT_LT(r.Stop(), 4.0);
    EXPECT_FALSE(r.failed) << r.error.GetString();
}

namespace {

// Sends in pieces with a pause between them; false when a send failed.
bool SendPaced(int fd, const std::vector<uint8_t>& data, size_t piece, int pause_ms) {
    for (size_t at = 0; at < data.size(); at += piece) {
        if (!SendAllBytes(fd, data.data() + at, std::min(piece, data.size() - at))) return false;
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
}

}  // namespace

// An end is passed on, not taken for the end of the session: through the
// client relay and the server relay, TLS on and off, a client that writes
// its request and shuts its write side gets the whole answer; and a target
// that writes a large answer and shuts its write side first delivers all of
// it to a client that reads slowly while it still sends, and gets all the
// client sent. Each session then ends normally, both relays counting the
// bytes.
TEST_F(RelayEndFixture, AnEndPassedOnLetsTheOtherDirectionFinish) {
    struct Case {
        const char* name;
        bool tls;
        bool client_ends_first;
    };
    const std::vector<uint8_t> request = svctest::Pattern(256 * 1024, 7);
    const std::vector<uint8_t> answer = svctest::Pattern(kMiB, 13);
    for (const Case& c : {Case{"TLS on, the client ends first", true, true},
                          Case{"TLS on, the target ends first", true, false},
                          Case{"TLS off, the client ends first", false, true},
                          Case{"TLS off, the target ends first", false, false}}) {
        SCOPED_TRACE(c.name);
        const size_t report_mark = Report().size();
        std::atomic<size_t> target_got{0};
        ScriptedTarget target([&](int fd) {
            if (c.client_ends_first) {
                target_got = ReadUntilEnd(fd, 30).size();
                SendAllBytes(fd, answer.data(), answer.size());
            } else {
                SendAllBytes(fd, answer.data(), answer.size());
                shutdown(fd, SHUT_WR);
                target_got = ReadUntilEnd(fd, 30).size();
            }
        });
        RelayService server;
        ServerRelay(server, target.port());
        RelayService client;
        ClientRelay(client, server.s.cfg.server_recv_port);
        server.s.cfg.tls_turn_off = client.s.cfg.tls_turn_off = !c.tls;
        server.Start(true);
        client.Start(false);
        ASSERT_TRUE(WaitListening(server.s.cfg.server_recv_port));
        ASSERT_TRUE(WaitListening(client.s.cfg.client_recv_port));
        int fd = DialRelay(client.s.cfg.client_recv_port);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> got;
        if (c.client_ends_first) {
            ASSERT_TRUE(SendAllBytes(fd, request.data(), request.size()));
            shutdown(fd, SHUT_WR);
            got = ReadUntilEnd(fd, 30);
        } else {
            // A slow reader that still sends while the answer comes.
            std::thread writer([&] {
                SendPaced(fd, request, 16 * 1024, 10);
                shutdown(fd, SHUT_WR);
            });
            got = ReadUntilEnd(fd, 30, 32 * 1024, 20);
            writer.join();
        }
        EXPECT_EQ(got.size(), answer.size());
        EXPECT_TRUE(got == answer);
        EXPECT_TRUE(testwait::Until([&] { return target_got.load() == request.size(); })) << target_got.load();
        close(fd);
        EXPECT_TRUE(testwait::Until(
            [&] { return Occurrences(Report().substr(report_mark), "Остановлен поток") >= 2; }));
        const std::string report = Report().substr(report_mark);
        EXPECT_NE(report.find("Количество принятых байт: " + std::to_string(answer.size()) + "\n"), std::string::npos)
            << report;
        EXPECT_NE(report.find("Количество принятых байт: " + std::to_string(request.size()) + "\n"), std::string::npos)
            << report;
        EXPECT_LT(client.Stop(), 4.0);
        EXPECT_LT(server.Stop(), 4.0);
    }
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}

// A client that shuts its write side and then neither reads nor closes,
// in front of a target that never answers: the session is held (the
// other direction may still bring an answer) until the idle limit ends it,
// on a clock the test moves; both connections are then closed.
TEST_F(RelayEndFixture, AHalfClosedSessionThatFallsSilentEndsAtTheIdleLimit) {
    std::atomic<bool> target_saw_end{false};
    std::atomic<bool> release{false};
    ScriptedTarget target([&](int fd) {
        ReadUntilEnd(fd, 30);
        target_saw_end = true;
        // Holds its side open without a word until the test ends.
        testwait::Until([&] { return release.load(); }, 120, 50);
    });
    RelayService server;
    ServerRelay(server, target.port());
    RelayService client;
    ClientRelay(client, server.s.cfg.server_recv_port);
    server.s.cfg.limit_inactive = client.s.cfg.limit_inactive = 1;
    server.Start(true);
    client.Start(false);
    ASSERT_TRUE(WaitListening(server.s.cfg.server_recv_port));
    ASSERT_TRUE(WaitListening(client.s.cfg.client_recv_port));
    int fd = DialRelay(client.s.cfg.client_recv_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAllBytes(fd, "question", 8));
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(testwait::Until([&] { return target_saw_end.load(); }));
    EXPECT_FALSE(ClosedByPeer(fd, 1.5));
    // The clock moves until both relays have ended their sessions: the one
    // whose limit passes first ends its session in order, and the other
    // takes that end for input, which starts its idle count anew.
    EXPECT_TRUE(testclock::EndsOnAMovedClock(
        [&] { return nettest::PeerClosed(fd) && Occurrences(Report(), "Остановлен поток") >= 2; }))
        << Report();
    release = true;
    close(fd);
    EXPECT_LT(client.Stop(), 4.0);
    EXPECT_LT(server.Stop(), 4.0);
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}
