#pragma once
// Helpers of the relay and pool tests: echo targets (in a thread, or in a
// child process that a test can kill), outside programs run as children,
// a loaded crypto binding per key folder, an in-process TLS client, and a
// relay service run on a thread of its own until STOP.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "arkem_paths.h"
#include "listening.h"
#include "relay/tls_relays.h"
#include "room_seams.h"
#include "net_test_util.h"
#include "qm_krsec.h"
#include "service_test_util.h"
#include "test_pki.h"
#include "wait_until.h"
#include "test_files.h"

namespace relaytest {

using Clock = std::chrono::steady_clock;
using testwait::Since;

using nettest::LocalPort;
using nettest::Listener;

// A port on 127.0.0.1 that was free a moment ago.
using nettest::ClosedPort;

// A plain connection to 127.0.0.1:port, -1 when refused.
inline int DialRelay(uint16_t port) { return nettest::Dial(port, 2); }

using testnet::IsListening;
using testnet::WaitListening;

inline bool SendAllBytes(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads until n bytes, the peer's close or the time-out; returns what came.
inline std::vector<uint8_t> ReadBytes(int fd, size_t n, double seconds = 10) {
    std::vector<uint8_t> got;
    auto t0 = Clock::now();
    uint8_t buf[65536];
    while (got.size() < n && Since(t0) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// True when the peer closed (or reset) the connection within the time.
inline bool ClosedByPeer(int fd, double seconds = 10) {
    auto t0 = Clock::now();
    uint8_t buf[4096];
    while (Since(t0) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) return true;
    }
    return false;
}

// A plain TCP echo server in threads of the test, one per connection; it
// counts the connections it accepted and may stop reading on request.
class EchoServer {
public:
    EchoServer() {
        lfd_ = Listener(port_);
        acceptor_ = std::thread([this] { Loop(); });
    }
    ~EchoServer() {
        done_ = true;
        acceptor_.join();
        for (auto& t : workers_) t.join();
        close(lfd_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    std::atomic<bool> stop_reading{false};

private:
    void Loop() {
        while (!done_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++accepted_;
            workers_.emplace_back([this, c] { Echo(c); });
        }
    }
    void Echo(int c) {
        std::vector<uint8_t> buf(65536);
        while (!done_) {
            if (stop_reading) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t r = recv(c, buf.data(), buf.size(), 0);
            if (r <= 0) break;
            if (!SendAllBytes(c, buf.data(), static_cast<size_t>(r))) break;
        }
        close(c);
    }
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::list<std::thread> workers_;
};

// A child process started with /bin/sh -c; its output goes to a file.
// Killed (SIGTERM, then SIGKILL) and reaped at the end.
class Child {
public:
    Child(const std::string& command, const std::string& out_file) {
        pid_ = fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execl("/bin/sh", "sh", "-c", ("exec " + command + " >'" + out_file + "' 2>&1").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Child() { Kill(SIGTERM); }
    void Kill(int sig) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        auto t0 = Clock::now();
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Since(t0) > 3) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// An echo server in a child process of its own (so a test can kill -9 it).
inline pid_t ForkEchoProcess(uint16_t& port) {
    int lfd = Listener(port);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            int c = accept(lfd, nullptr, nullptr);
            if (c < 0) continue;
            char buf[4096];
            for (;;) {
                ssize_t r = read(c, buf, sizeof(buf));
                if (r <= 0) break;
                if (write(c, buf, static_cast<size_t>(r)) != r) break;
            }
            close(c);
        }
    }
    close(lfd);
    return pid;
}

// One loaded and initialised crypto binding per key folder.
inline void LoadKrsec(QmKrsec& krsec, const std::string& folder) {
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    std::string psp = folder, lsp, ldap, extra;
    krsec.InitLib();
    krsec.InitConnect(0, psp, lsp, ldap, extra);
    krsec.Initialize();
}

// An outside TLS client in the test process: its own binding and socket.
struct TlsClient {
    explicit TlsClient(QmKrsec& owner) { owner.CopyKrsec(krsec); }
    // Connects and shakes hands; false when the handshake could not start.
    bool Open(uint16_t port, bool tls12 = false) {
        sock.SetInputTimeout(1);
        sock.SetOutputTimeout(5);
        sock.Init();
        sock.Connect("127.0.0.1", port);
        return sock.TlsClientAuth(&sig, krsec, "localhost", tls12);
    }
    void Send(const std::vector<uint8_t>& data) {
        std::vector<uint8_t> copy = data;
        sock.TlsConnSend(sock.GetSendSock(), krsec, copy);
    }
    // Receives exactly n bytes; a QmExit code (the relay closed) is returned as -code.
    int Recv(size_t n, std::vector<uint8_t>& out) {
        try {
            sock.TlsConnRecv(sock.GetSendSock(), &sig, krsec, n, out, false);
            return 0;
        } catch (const QmExit& e) {
            return -e.GetCode();
        }
    }
    QmSocket sock;
    QmKrsec krsec;
    QmSignal sig;
};

// A relay profile on a service object, run on a thread until STOP.
struct RelayService {
    RelayService() {
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 1;
        s.cfg.limit_auth = 5;
        s.cfg.is_crypto_init = true;
        s.cfg.use_tls_1_2 = false;
    }
    ~RelayService() { Stop(); }
    void Start(bool server) {
        running = std::thread([this, server] {
            try {
                if (server)
                    QmTlsRelaysTestSeam::RunTlsServer(relays);
                else
                    QmTlsRelaysTestSeam::RunTlsClient(relays);
            } catch (const QmErr& e) {
                std::lock_guard<std::mutex> lock(mutex);
                error = e;
                failed = true;
            }
        });
    }
    // Writes STOP and waits for the relay to return; seconds it took.
    double Stop() {
        if (!running.joinable()) return 0;
        auto t0 = Clock::now();
        svctest::WriteWord(s.input, "STOP");
        running.join();
        return Since(t0);
    }
    svctest::Rig s;
    QmTlsRelays relays{s.rig.m_ctx};
    std::thread running;
    std::mutex mutex;
    QmErr error;
    bool failed = false;
};

// The TLS client relay with TLS off in front of a plain target: the pool
// tests' workers.
inline void PlainClientRelay(RelayService& r, uint16_t target) {
    QmConfig& c = r.s.cfg;
    c.tls_turn_off = true;
    c.client_recv_ip = "127.0.0.1";
    c.client_recv_port = ClosedPort();
    c.client_send_ip = "127.0.0.1";
    c.client_send_port = target;
}

using testfiles::CountEntries;
using testfiles::OpenFds;
using testfiles::Threads;

// A plain target that runs a script on each connection it accepts, in a
// thread of its own; the connection is closed when the script returns. Its
// listen backlog may be set (0: one connection nobody accepts fills the
// queue, and the next SYN waits for its retry), and its accepting may wait
// for Start.
class ScriptedTarget {
public:
    explicit ScriptedTarget(std::function<void(int)> script, int backlog = -1, bool start = true)
        : script_(std::move(script)) {
        if (backlog < 0) {
            lfd_ = Listener(port_);
        } else {
            lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(lfd_, backlog) == 0)
                port_ = nettest::LocalPort(lfd_);
        }
        if (start) Start();
    }
    ~ScriptedTarget() {
        done_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : workers_) t.join();
        close(lfd_);
    }
    void Start() {
        acceptor_ = std::thread([this] {
            while (!done_) {
                pollfd p{lfd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ++accepted;
                workers_.emplace_back([this, c] {
                    script_(c);
                    close(c);
                });
            }
        });
    }
    // Takes one queued connection and closes it.
    void DropOne() { close(accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC)); }
    uint16_t port() const { return port_; }
    std::atomic<int> accepted{0};

private:
    std::function<void(int)> script_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread acceptor_;
    std::list<std::thread> workers_;
};

// Reads until the peer's end (or a reset, or the deadline), pausing between
// reads of at most `piece` bytes; what came.
inline std::vector<uint8_t> ReadUntilEnd(int fd, double seconds = 15, size_t piece = 65536, int pause_ms = 0) {
    std::vector<uint8_t> got, buf(piece);
    auto t0 = Clock::now();
    while (Since(t0) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + r);
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return got;
}

// The relay's own descriptor on the other end of fd's connection.
inline int RelaysEnd(int fd) {
    sockaddr_in mine{}, theirs{};
    socklen_t l1 = sizeof(mine), l2 = sizeof(theirs);
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &l1);
    getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &l2);
    DIR* d = opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = readdir(d)) {
        const int other = atoi(e->d_name);
        sockaddr_in a{}, b{};
        socklen_t la = sizeof(a), lb = sizeof(b);
        if (other <= 2 || other == fd || getsockname(other, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
            getpeername(other, reinterpret_cast<sockaddr*>(&b), &lb) != 0 || a.sin_family != AF_INET)
            continue;
        if (a.sin_port == theirs.sin_port && b.sin_port == mine.sin_port) found = other;
    }
    closedir(d);
    return found;
}

inline size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A relay test with logs of its own and the test keys: the relays set up in
// front of a target, alone or as a pair.
struct RelayLogFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(TestPki().empty());
        pki = TestPki();
        logs = MakeTempDir("logs");
        LogFileGlobal.SetLogFile((logs + "/main.log").c_str());
        LogFileGlobal.SetLogFileInput((logs + "/report.log").c_str());
    }
    void TearDown() override {
        LogFileGlobal.SetLogFileInput("");
        LogFileGlobal.SetLogFile("");
    }
    std::string MainLog() { return svctest::ReadText(logs + "/main.log"); }
    std::string Report() { return svctest::ReadText(logs + "/report.log"); }
    size_t StopRecordsSince(size_t mark) { return Occurrences(Report().substr(mark), "Остановлен поток"); }
    void ServerRelay(RelayService& r, uint16_t target) {
        LoadKrsec(r.s.rig.m_krsec, pki + "/server");
        r.s.cfg.server_recv_ip = "127.0.0.1";
        r.s.cfg.server_recv_port = ClosedPort();
        r.s.cfg.server_send_ip = "127.0.0.1";
        r.s.cfg.server_send_port = target;
    }
    void ClientRelay(RelayService& r, uint16_t remote) {
        LoadKrsec(r.s.rig.m_krsec, pki + "/client");
        r.s.cfg.client_recv_ip = "127.0.0.1";
        r.s.cfg.client_recv_port = ClosedPort();
        r.s.cfg.client_send_ip = "127.0.0.1";
        r.s.cfg.client_send_port = remote;
        r.s.cfg.client_tls_server = "localhost";
    }
    // The client relay and the server relay in front of target, started;
    // the client relay's port.
    uint16_t Pair(RelayService& server, RelayService& client, uint16_t target, bool tls) {
        ServerRelay(server, target);
        ClientRelay(client, server.s.cfg.server_recv_port);
        server.s.cfg.tls_turn_off = client.s.cfg.tls_turn_off = !tls;
        server.Start(true);
        client.Start(false);
        EXPECT_TRUE(WaitListening(server.s.cfg.server_recv_port));
        EXPECT_TRUE(WaitListening(client.s.cfg.client_recv_port));
        return client.s.cfg.client_recv_port;
    }
    std::string pki, logs;
};

inline uint32_t AdmitKey(const std::string& subject) { return LogFileGlobal.MakeCrc32Lower(subject); }

}  // namespace relaytest
