// What a reader behind the relay pair sees at the end of its stream: a
// clean end only where the writer at the far end ended its stream in order,
// and a reset for every other end, whether bytes waited at the relays at
// that moment or not: STOP of either relay at a quiet moment, the idle
// limit, a reader that takes nothing for send_timeout, a reset of the
// writer, a TCP end forged between the relays without the TLS close
// notification (at a record's edge and inside one), and either relay
// killed outright. The relay that ends a session says why in its record.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "daemon_util.h"
#include "movable_clock.h"
#include "relay_test_util.h"

using namespace relaytest;
using svctest::ReadText;

namespace cleanend {

constexpr size_t kPiece = 64 * 1024;

uint8_t StreamByte(size_t i) { return static_cast<uint8_t>((i * 151 + 7) ^ (i >> 10)); }

// Whether got is the beginning of a writer's stream.
bool BeginsTheStream(const std::vector<uint8_t>& got) {
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != StreamByte(i)) return false;
    }
    return true;
}

// The words a writer of the test takes.
enum Word : int {
    kNothing,
    kMore,   // another piece
    kFlood,  // pieces until the connection takes nothing for half a second
    kEnd,    // its own end in order (a half-close)
    kReset,  // a reset
};

// One side of a relayed connection that the test drives: it writes a piece
// of its stream at once and then what the test says, its side held open
// between words, reading and dropping whatever comes, until released.
class Writer {
public:
    void Run(int fd) {
        size_t at = 0;
        Write(fd, at, kPiece);
        while (!release) {
            const int w = word.exchange(kNothing);
            if (w == kMore) Write(fd, at, kPiece);
            if (w == kFlood) Flood(fd, at);
            if (w == kEnd) shutdown(fd, SHUT_WR);
            if (w == kReset) {
                // A connect to no address resets the connection at once; the
                // descriptor stays for its owner to close.
                sockaddr none{};
                none.sa_family = AF_UNSPEC;
                connect(fd, &none, sizeof(none));
                return;
            }
            pollfd p{fd, POLLIN, 0};
            uint8_t drop[4096];
            if (poll(&p, 1, 10) > 0 && recv(fd, drop, sizeof(drop), MSG_DONTWAIT) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Says w and waits until the writer has taken it.
    void Say(Word w) {
        word = w;
        testwait::Until([&] { return word.load() == kNothing; }, 30, 2);
    }
    std::atomic<int> word{kNothing};
    std::atomic<size_t> written{0};
    std::atomic<bool> release{false};

private:
    void Write(int fd, size_t& at, size_t n) {
        std::vector<uint8_t> piece(n);
        for (size_t i = 0; i < n; ++i) piece[i] = StreamByte(at + i);
        if (SendAllBytes(fd, piece.data(), n)) at += n;
        written = at;
    }
    void Flood(int fd, size_t& at) {
        std::vector<uint8_t> piece(kPiece);
        auto last = Clock::now();
        size_t off = kPiece;
        while (Since(last) < 0.5 && !release) {
            if (off == kPiece) {
                for (size_t i = 0; i < kPiece; ++i) piece[i] = StreamByte(at + i);
                off = 0;
            }
            const ssize_t w = send(fd, piece.data() + off, kPiece - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) {
                off += static_cast<size_t>(w);
                at += static_cast<size_t>(w);
                written = at;
                last = Clock::now();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
};

// How a read of a connection to its end went: the bytes, then "eof",
// "reset" or "open" (nothing ended by the deadline).
struct ReadEnd {
    std::vector<uint8_t> got;
    std::string end = "open";
};

// Reads fd until its end; what came is added to r, and its count to count
// where given.
void ReadOn(int fd, ReadEnd& r, double seconds, std::atomic<size_t>* count = nullptr) {
    std::vector<uint8_t> buf(65536);
    auto t0 = Clock::now();
    while (Since(t0) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            r.got.insert(r.got.end(), buf.begin(), buf.begin() + n);
            if (count != nullptr) *count = r.got.size();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        r.end = n == 0 ? "eof" : errno == ECONNRESET ? "reset" : "errno " + std::to_string(errno);
        return;
    }
}

// A reader on a thread of its own: what it has read so far, and how its
// read ended once done.
struct Reader {
    void Run(int fd) {
        ReadOn(fd, result, 60, &count);
        done = true;
    }
    ReadEnd result;
    std::atomic<size_t> count{0};
    std::atomic<bool> done{false};
};

// A connection to 127.0.0.1:port that keeps a small receive window, so that
// what it does not read waits at the relays.
int DialSmallWindow(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP hop between the client relay and the server relay that passes
// their bytes both ways unchanged, and on the test's word ends the stream
// toward the client relay with a TCP end of its own (what anyone on the
// path can send), after `pass` more bytes of what the server relay sends.
class Hop {
public:
    explicit Hop(uint16_t to) : to_(to) {
        lfd_ = Listener(port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Hop() {
        done_ = true;
        thread_.join();
        for (int fd : {lfd_, near_, far_})
            if (fd >= 0) close(fd);
    }
    uint16_t port() const { return port_; }
    // The end toward the client relay, once `pass` more bytes went to it.
    void ForgeEnd(size_t pass) {
        pass_ = pass;
        forge_ = true;
    }
    bool Forged() const { return forged_; }

private:
    void Run() {
        while (!done_ && near_ < 0) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) near_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (near_ < 0) return;
        far_ = nettest::Dial(to_, 5);
        if (far_ < 0) return;
        std::vector<uint8_t> buf(16384);
        bool up_open = true;
        while (!done_) {
            if (forge_ && pass_ == 0 && !forged_) {
                shutdown(near_, SHUT_WR);
                forged_ = true;
            }
            pollfd p[2] = {{near_, static_cast<short>(up_open ? POLLIN : 0), 0},
                           {far_, static_cast<short>(forged_ ? 0 : POLLIN), 0}};
            if (poll(p, 2, 10) <= 0) continue;
            if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && up_open) {
                const ssize_t n = recv(near_, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) {
                    SendAllBytes(far_, buf.data(), static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    up_open = false;
                    shutdown(far_, SHUT_WR);
                }
            }
            if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !forged_) {
                const size_t want = forge_ ? std::min(buf.size(), pass_.load()) : buf.size();
                const ssize_t n = recv(far_, buf.data(), want, MSG_DONTWAIT);
                if (n > 0) {
                    SendAllBytes(near_, buf.data(), static_cast<size_t>(n));
                    if (forge_) pass_ -= static_cast<size_t>(n);
                }
            }
        }
    }
    uint16_t to_;
    uint16_t port_ = 0;
    int lfd_ = -1, near_ = -1, far_ = -1;
    std::atomic<bool> done_{false}, forge_{false}, forged_{false};
    std::atomic<size_t> pass_{0};
    std::thread thread_;
};

// Everything after `mark` in text.
std::string From(const std::string& text, size_t mark) { return mark < text.size() ? text.substr(mark) : ""; }

struct RelayCleanEnd : RelayLogFixture {};

}  // namespace cleanend

using namespace cleanend;

// A client of the pair reads what a target writes, a piece at a time, both
// sides holding their streams open between pieces; then the stream ends one
// way or another, at a quiet moment (every byte written has been read) or
// with bytes waiting at the relays. The client reads a clean end only where
// the target ended its stream in order and every byte reached it; every
// other end is a reset after a true beginning of the stream. The same for
// the target as the reader of what the client writes. The relay that ended
// the session names the cause in its record.
TEST_F(RelayCleanEnd, AReaderSeesACleanEndOnlyWhereTheWriterEndedItsStream) {
    enum class End {
        kWriterEnds,         // the writer's own half-close
        kWriterEndsThenResets,  // ... and once its reader has read it all, a reset
        kStopClientRelay,    // STOP of the client relay
        kStopServerRelay,    // STOP of the server relay
        kIdleClientRelay,    // the client relay's idle limit
        kIdleServerRelay,    // the server relay's idle limit
        kReaderStalls,       // the writer ends in order, the reader takes nothing past the idle limit and send_timeout
        kWriterResets,       // the writer is reset
        kForgedEnd,          // a TCP end forged between the relays, at a record's edge
        kForgedEndInRecord,  // ... inside a record
    };
    struct Case {
        const char* name;
        End end;
        bool client_reads = true;
        bool tls = true;
        bool waiting = false;  // the reader stops reading first, so bytes wait at the relays
        const char* eof_or_reset = "reset";
        const char* cause = nullptr;  // the cause the ending relay names
        const char* by = nullptr;     // which relay: "TLS клиента" or "TLS сервера"
    };
    const char* kClient = "TLS клиента";
    const char* kServer = "TLS сервера";
    const Case cases[] = {
        {"the target ends its stream", End::kWriterEnds, true, true, false, "eof"},
        {"the client ends its stream", End::kWriterEnds, false, true, false, "eof"},
        {"the target ends its stream, TLS off", End::kWriterEnds, true, false, false, "eof"},
        {"the target ends its stream, then is reset", End::kWriterEndsThenResets, true, true, false, "eof",
         "сброс соединения стороной отправки", kServer},
        {"STOP of the client relay at a quiet moment", End::kStopClientRelay, true, true, false, "reset",
         "команда STOP", kClient},
        {"STOP of the server relay at a quiet moment", End::kStopServerRelay, true, true, false, "reset",
         "команда STOP", kServer},
        {"STOP of the server relay at a quiet moment, TLS off", End::kStopServerRelay, true, false, false, "reset",
         "команда STOP", kServer},
        {"STOP of the client relay at a quiet moment, the target reads", End::kStopClientRelay, false, true, false,
         "reset", "команда STOP", kClient},
        {"STOP of the server relay at a quiet moment, the target reads", End::kStopServerRelay, false, true, false,
         "reset", "команда STOP", kServer},
        {"STOP of the server relay, bytes waiting", End::kStopServerRelay, true, true, true, "reset", "команда STOP",
         kServer},
        {"the client relay's idle limit at a quiet moment", End::kIdleClientRelay, true, true, false, "reset",
         "ограничение неактивности", kClient},
        {"the server relay's idle limit at a quiet moment", End::kIdleServerRelay, true, true, false, "reset",
         "ограничение неактивности", kServer},
        {"the target ends its stream, the client takes nothing past send_timeout", End::kReaderStalls, true, true,
         true, "reset", "ограничение неактивности", kClient},
        {"the target is reset", End::kWriterResets, true, true, false, "reset", "сброс соединения стороной отправки",
         kServer},
        {"the client is reset", End::kWriterResets, false, true, false, "reset",
         "сброс соединения стороной получения", kClient},
        {"a TCP end forged between the relays", End::kForgedEnd, true, true, false, "reset",
         "конец TCP без уведомления о закрытии TLS", kClient},
        {"a TCP end forged between the relays inside a record", End::kForgedEndInRecord, true, true, false, "reset",
         "конец TCP без уведомления о закрытии TLS", kClient},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t mark = Report().size();
        Writer target_side, client_side;
        Writer& writer = k.client_reads ? target_side : client_side;
        Reader target_reader;
        ScriptedTarget target([&](int fd) {
            if (k.client_reads) {
                target_side.Run(fd);
            } else {
                target_reader.Run(fd);
            }
        });
        struct Release {
            Writer& a;
            Writer& b;
            ~Release() { a.release = b.release = true; }
        } release_at_the_end{target_side, client_side};
        const bool forged = k.end == End::kForgedEnd || k.end == End::kForgedEndInRecord;
        RelayService server, client;
        std::unique_ptr<Hop> hop;
        ServerRelay(server, target.port());
        server.s.cfg.tls_turn_off = client.s.cfg.tls_turn_off = !k.tls;
        if (k.end == End::kIdleServerRelay) server.s.cfg.limit_inactive = 1;
        if (k.end == End::kIdleClientRelay || k.end == End::kReaderStalls) client.s.cfg.limit_inactive = 1;
        server.Start(true);
        ASSERT_TRUE(WaitListening(server.s.cfg.server_recv_port));
        if (forged) hop = std::make_unique<Hop>(server.s.cfg.server_recv_port);
        ClientRelay(client, forged ? hop->port() : server.s.cfg.server_recv_port);
        client.s.cfg.tls_turn_off = !k.tls;
        client.Start(false);
        ASSERT_TRUE(WaitListening(client.s.cfg.client_recv_port));
        const int fd = k.waiting ? DialSmallWindow(client.s.cfg.client_recv_port)
                                 : DialRelay(client.s.cfg.client_recv_port);
        ASSERT_GE(fd, 0);
        std::thread client_writes;
        ReadEnd r;
        if (k.client_reads) {
            r.got = ReadBytes(fd, kPiece, 30);
            ASSERT_EQ(r.got.size(), kPiece);
        } else {
            client_writes = std::thread([&] { client_side.Run(fd); });
            EXPECT_TRUE(testwait::Until([&] { return target_reader.count.load() == kPiece; }))
                << target_reader.count.load();
        }
        struct Join {
            std::thread& t;
            Writer& w;
            ~Join() {
                w.release = true;
                if (t.joinable()) t.join();
            }
        } join_at_the_end{client_writes, client_side};
        switch (k.end) {
            case End::kWriterEnds:
            case End::kWriterEndsThenResets:
                writer.Say(kEnd);
                break;
            case End::kStopClientRelay:
                EXPECT_LT(client.Stop(), 4.0);
                break;
            case End::kStopServerRelay:
                if (k.waiting) writer.Say(kFlood);
                EXPECT_LT(server.Stop(), 4.0);
                break;
            case End::kIdleClientRelay:
            case End::kIdleServerRelay:
                EXPECT_TRUE(testclock::EndsOnAMovedClock([&] {
                    return Report().find(std::string("Остановлен поток: ") + k.by, mark) != std::string::npos;
                }));
                break;
            case End::kReaderStalls: {
                // The client relay's kernel buffer toward the client kept
                // small, so that what the client does not take stays in the
                // relay, behind the target's end.
                const int relays_end = RelaysEnd(fd);
                ASSERT_GE(relays_end, 0);
                int small = 4096;
                setsockopt(relays_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
                writer.Say(kMore);
                writer.Say(kEnd);
                EXPECT_TRUE(testclock::EndsOnAMovedClock([&] {
                    return Report().find(std::string("Остановлен поток: ") + k.by, mark) != std::string::npos;
                }));
                break;
            }
            case End::kWriterResets:
                writer.Say(kReset);
                break;
            case End::kForgedEnd:
                hop->ForgeEnd(0);
                break;
            case End::kForgedEndInRecord:
                hop->ForgeEnd(100);
                writer.Say(kMore);
                break;
        }
        if (k.client_reads) {
            ReadOn(fd, r, 30);
        } else {
            EXPECT_TRUE(testwait::Until([&] { return target_reader.done.load(); }, 60));
            r = target_reader.result;
        }
        EXPECT_EQ(r.end, k.eof_or_reset) << r.got.size() << " bytes read of " << writer.written.load() << " written";
        EXPECT_TRUE(BeginsTheStream(r.got));
        if (r.end == "eof") {
            EXPECT_EQ(r.got.size(), writer.written.load());
        }
        if (k.waiting) {
            EXPECT_LT(r.got.size(), writer.written.load());
        }
        if (k.end == End::kWriterEndsThenResets) {
            // The reader's stream was whole; the writer's reset ends the
            // session and says so all the same.
            writer.Say(kReset);
            EXPECT_TRUE(testwait::Until(
                [&] { return Report().find(std::string("Прерван сеанс: ") + k.by, mark) != std::string::npos; }));
        }
        target_side.release = client_side.release = true;
        if (client_writes.joinable()) client_writes.join();
        close(fd);
        EXPECT_LT(client.Stop(), 4.0);
        EXPECT_LT(server.Stop(), 4.0);
        const std::string report = From(Report(), mark);
        if (k.cause == nullptr) {
            EXPECT_EQ(report.find("Прерван сеанс: "), std::string::npos) << report;
            continue;
        }
        const size_t cut = report.find(std::string("Прерван сеанс: ") + k.by + "\n");
        if (cut == std::string::npos) {
            ADD_FAILURE() << "no record of the end by " << k.by << "\n" << report;
            continue;
        }
        EXPECT_NE(report.find(std::string("Причина: ") + k.cause + "\n", cut), std::string::npos) << report;
        if (!k.waiting && k.end != End::kForgedEndInRecord) {
            // Every byte the relay took for a side reached it before its
            // reset: nothing is counted as missed.
            const std::string rec = report.substr(cut, report.find("Остановлен поток", cut) - cut);
            EXPECT_EQ(rec.find("Количество недоставленных байт: "), rec.find("Количество недоставленных байт: 0\n"))
                << rec;
        }
        if (k.end == End::kReaderStalls) {
            // The client, not the idle limit, made its end a cut.
            EXPECT_NE(report.find("Сторона не принимала данные: таймаут отправки данных\n", cut), std::string::npos)
                << report;
        }
    }
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}

namespace cleanend {

// A relay of the pair as a daemon of the real program, with the test keys.
QmProfile RelayProfile(const std::string& id, bool server, uint16_t listen, uint16_t to) {
    QmProfile p = MakeProfile(id);
    QmConfig& c = p.profile_config;
    c.is_crypto_init = true;
    c.crypto_psp = TestPki() + (server ? "/server" : "/client");
    c.limit_auth = 5;
    if (server) {
        c.server_radio = true;
        c.server_recv_ip = "127.0.0.1";
        c.server_recv_port = listen;
        c.server_send_ip = "127.0.0.1";
        c.server_send_port = to;
    } else {
        c.client_radio = true;
        c.client_recv_ip = "127.0.0.1";
        c.client_recv_port = listen;
        c.client_send_ip = "127.0.0.1";
        c.client_send_port = to;
        c.client_tls_server = "localhost";
    }
    return p;
}

}  // namespace cleanend

// Either relay of the pair, each a daemon of its own, killed outright
// (SIGKILL) while a target streams to a client through them, at a quiet
// moment and while bytes flow: the kernel closes the dead process's
// connections, and the client must read a reset, not a clean end that
// would tell it the target finished.
TEST_F(RelayCleanEnd, ARelayKilledOutrightEndsItsReadersStreamByAReset) {
    using daemontest::Daemon;
    using daemontest::FreePort;
    using daemontest::Id;
    for (const bool kill_server : {false, true}) {
        for (const bool flowing : {false, true}) {
            SCOPED_TRACE(std::string(kill_server ? "the server relay" : "the client relay") +
                         (flowing ? " killed while bytes flow" : " killed at a quiet moment"));
            Writer writer;
            ScriptedTarget target([&](int fd) { writer.Run(fd); });
            struct Release {
                Writer& w;
                ~Release() { w.release = true; }
            } release_at_the_end{writer};
            const uint16_t server_port = FreePort(), client_port = FreePort();
            Daemon server("relay_srv", RelayProfile(Id("rsrv"), true, server_port, target.port()));
            Daemon client("relay_cli", RelayProfile(Id("rcli"), false, client_port, server_port));
            ASSERT_EQ(server.Launch(), 0);
            ASSERT_TRUE(server.WaitReady(server_port));
            ASSERT_EQ(client.Launch(), 0);
            ASSERT_TRUE(client.WaitReady(client_port));
            const int fd = DialRelay(client_port);
            ASSERT_GE(fd, 0);
            Reader reader;
            std::thread reading([&] { reader.Run(fd); });
            EXPECT_TRUE(testwait::Until([&] { return reader.count.load() >= kPiece; })) << reader.count.load();
            if (flowing) {
                writer.Say(kFlood);
                EXPECT_TRUE(testwait::Until([&] { return reader.count.load() >= 4 * kPiece; }));
            }
            Daemon& victim = kill_server ? server : client;
            const pid_t pid = victim.Pid();
            ASSERT_GT(pid, 0);
            kill(pid, SIGKILL);
            EXPECT_TRUE(testwait::Until([&] { return reader.done.load(); }, 60));
            writer.release = true;
            reading.join();
            EXPECT_EQ(reader.result.end, "reset")
                << reader.result.got.size() << " bytes read of " << writer.written.load() << " written";
            EXPECT_TRUE(BeginsTheStream(reader.result.got));
            close(fd);
            Daemon& other = kill_server ? client : server;
            const pid_t other_pid = other.Pid();
            other.Stop();
            EXPECT_TRUE(other.WaitEnded(other_pid, 20));
        }
    }
}

namespace cleanend {

// A server that takes connections and never says a word (a TLS server whose
// handshake never comes), until the test ends.
struct SilentServer {
    SilentServer()
        : target([this](int) { testwait::Until([this] { return release.load(); }, 120, 20); }) {}
    ~SilentServer() { release = true; }
    std::atomic<bool> release{false};
    ScriptedTarget target;
};

// The lowest descriptor free now.
int LowestFree() {
    const int fd = dup(0);
    close(fd);
    return fd;
}

}  // namespace cleanend

// A local program's connection to the client relay ends before its bytes are
// ever relayed: its server refuses the connection, a TCP end is forged
// between the relays during the handshake, STOP comes while the server
// holds the handshake, or the relay, at its cap, closes the newcomer. The
// program read nothing, and must read a reset, not a clean end that tells
// it the far side answered nothing and finished.
TEST_F(RelayCleanEnd, ASessionEndedBeforeItIsRelayedEndsByAReset) {
    enum class Before { kRefused, kForgedEnd, kStopInHandshake, kAtTheCap };
    struct Case {
        const char* name;
        Before before;
    } cases[] = {{"the server refuses the connection", Before::kRefused},
                 {"a TCP end forged between the relays during the handshake", Before::kForgedEnd},
                 {"STOP while the server holds the handshake", Before::kStopInHandshake},
                 {"a newcomer closed at the relay's cap", Before::kAtTheCap}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RelayService server, client;
        SilentServer silent;
        std::unique_ptr<Hop> hop;
        uint16_t remote = 0;
        if (k.before == Before::kRefused) {
            remote = ClosedPort();
        } else if (k.before == Before::kForgedEnd) {
            ServerRelay(server, ClosedPort());
            server.Start(true);
            ASSERT_TRUE(WaitListening(server.s.cfg.server_recv_port));
            hop = std::make_unique<Hop>(server.s.cfg.server_recv_port);
            hop->ForgeEnd(0);
            remote = hop->port();
        } else {
            remote = silent.target.port();
        }
        ClientRelay(client, remote);
        client.s.cfg.limit_auth = 30;
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
        struct Limit {
            rlimit& old;
            ~Limit() { setrlimit(RLIMIT_NOFILE, &old); }
        } limit_back{old};
        if (k.before == Before::kAtTheCap) {
            // One relay worker's descriptors past the service's reserve; the
            // test's own need room below that.
            rlimit one = old;
            one.rlim_cur = ARKEM_RESERVED_FDS + 3;
            if (static_cast<rlim_t>(LowestFree()) + 40 > one.rlim_cur) GTEST_SKIP() << "too many descriptors in use";
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &one), 0);
        }
        client.Start(false);
        ASSERT_TRUE(WaitListening(client.s.cfg.client_recv_port));
        int holder = -1;
        if (k.before == Before::kAtTheCap) {
            // The one worker, held in its handshake by the silent server.
            holder = DialRelay(client.s.cfg.client_recv_port);
            ASSERT_GE(holder, 0);
            ASSERT_TRUE(testwait::Until([&] { return silent.target.accepted.load() == 1; }));
        }
        const int fd = DialRelay(client.s.cfg.client_recv_port);
        ASSERT_GE(fd, 0);
        if (k.before == Before::kStopInHandshake) {
            ASSERT_TRUE(testwait::Until([&] { return silent.target.accepted.load() == 1; }));
            EXPECT_LT(client.Stop(), 4.0);
        }
        ReadEnd r;
        ReadOn(fd, r, 30);
        EXPECT_EQ(r.end, "reset") << r.got.size() << " bytes read";
        EXPECT_TRUE(r.got.empty());
        close(fd);
        if (holder >= 0) close(holder);
        setrlimit(RLIMIT_NOFILE, &old);
        silent.release = true;
        EXPECT_LT(client.Stop(), 4.0);
        EXPECT_LT(server.Stop(), 4.0);
    }
}

// The client relay, a daemon, killed outright while its server holds the
// handshake: the local program, which read nothing, reads a reset.
TEST_F(RelayCleanEnd, ARelayKilledInTheHandshakeEndsItsReadersStreamByAReset) {
    using daemontest::Daemon;
    SilentServer silent;
    const uint16_t client_port = daemontest::FreePort();
    Daemon client("relay_cli", RelayProfile(daemontest::Id("rclh"), false, client_port, silent.target.port()));
    ASSERT_EQ(client.Launch(), 0);
    ASSERT_TRUE(client.WaitReady(client_port));
    const int fd = DialRelay(client_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testwait::Until([&] { return silent.target.accepted.load() == 1; }));
    const pid_t pid = client.Pid();
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ReadEnd r;
    ReadOn(fd, r, 30);
    EXPECT_EQ(r.end, "reset") << r.got.size() << " bytes read";
    close(fd);
    silent.release = true;
}
