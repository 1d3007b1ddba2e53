// How relayed sessions end toward their sides when a side is reset, a
// record fails, or STOP comes while the last flush waits: the sides still
// there read every byte and then a reset (not a clean end); a reset behind
// an end and a full direction still ends the session; a relay that waits on
// a side does not spin; the last wait lasts send_timeout wherever in the
// clock's second it begins; STOP takes nothing from a side that was fine;
// a session that STOP or the idle limit ends while bytes still wait for a
// side ends that side by a reset, one whose sides got everything in order.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "movable_clock.h"
#include "relay_test_util.h"

using namespace relaytest;
using svctest::ReadText;

namespace relayreset {

// How the read of a connection to its end went: the bytes, then "eof",
// "reset" or "open" (nothing ended by the deadline).
struct Ending {
    size_t bytes = 0;
    std::string end = "open";
};

// What came is added to `into` when one is given.
Ending ReadToItsEnd(int fd, double seconds = 15, std::vector<uint8_t>* into = nullptr) {
    Ending e;
    std::vector<uint8_t> buf(65536);
    auto t0 = Clock::now();
    while (Since(t0) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r > 0) {
            e.bytes += static_cast<size_t>(r);
            if (into != nullptr) into->insert(into->end(), buf.begin(), buf.begin() + r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        e.end = r == 0 ? "eof" : (errno == ECONNRESET ? "reset" : "errno " + std::to_string(errno));
        return e;
    }
    return e;
}

int AcceptOne(int lfd) {
    auto t0 = Clock::now();
    while (Since(t0) < 10) {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return c;
    }
    return -1;
}

// A listener on 127.0.0.1 whose accepted connections keep a small receive
// buffer (their window stays small while they do not read).
int SmallListener(uint16_t& port) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 16) != 0) return -1;
    port = nettest::LocalPort(lfd);
    return lfd;
}

// A connection to 127.0.0.1:port with a small receive buffer.
int DialSmall(uint16_t port) {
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

// Sends into fd without blocking until it takes nothing more for a second.
void FillUp(int fd) {
    std::vector<uint8_t> block(65536, 'f');
    auto last = Clock::now();
    while (Since(last) < 1.0) {
        if (send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            last = Clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// The CPU time of the whole process over seconds of the test sleeping: the
// relays' workers run in it.
double CpuOver(double seconds) {
    auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    };
    const double c0 = cpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return cpu() - c0;
}

int Unread(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

int Unacknowledged(int fd) {
    int n = -1;
    ioctl(fd, SIOCOUTQ, &n);
    return n;
}

struct RelayReset : RelayLogFixture {
    // The client relay alone with TLS off between two plain connections of
    // the test, started; its port.
    uint16_t PlainRelay(RelayService& r, uint16_t target) {
        PlainClientRelay(r, target);
        r.Start(false);
        EXPECT_TRUE(WaitListening(r.s.cfg.client_recv_port));
        return r.s.cfg.client_recv_port;
    }
};

}  // namespace relayreset

using namespace relayreset;

// A client and a target have exchanged a few bytes when one of them is
// reset (SO_LINGER 0), through the client relay alone (TLS off) and through
// the pair (TLS on and off); or the server relay's TLS client sends a
// damaged record. The side still there at the far end reads every byte
// and then a reset: a read that ends with a clean end of the stream tells
// a program that the other side finished, which it did not.
TEST_F(RelayReset, TheSideStillThereLearnsOfAResetNotACleanEnd) {
    enum class Via { kOneRelay, kPairTlsOn, kPairTlsOff, kDamagedRecord };
    struct Case {
        const char* name;
        Via via;
        bool client_resets;
    };
    for (const Case& k : {Case{"one relay, the client reset", Via::kOneRelay, true},
                          Case{"one relay, the target reset", Via::kOneRelay, false},
                          Case{"the pair with TLS on, the client reset", Via::kPairTlsOn, true},
                          Case{"the pair with TLS on, the target reset", Via::kPairTlsOn, false},
                          Case{"the pair with TLS off, the client reset", Via::kPairTlsOff, true},
                          Case{"a damaged record from the server relay's TLS client", Via::kDamagedRecord, true}}) {
        SCOPED_TRACE(k.name);
        uint16_t tport = 0;
        int lfd = Listener(tport);
        RelayService server, client;
        QmKrsec keys;
        std::unique_ptr<TlsClient> tls_client;
        int c = -1;
        if (k.via == Via::kDamagedRecord) {
            ServerRelay(server, tport);
            server.Start(true);
            ASSERT_TRUE(WaitListening(server.s.cfg.server_recv_port));
            LoadKrsec(keys, pki + "/client");
            tls_client = std::make_unique<TlsClient>(keys);
            ASSERT_TRUE(tls_client->Open(server.s.cfg.server_recv_port));
            tls_client->Send({'a', 's', 'k'});
        } else {
            c = DialRelay(k.via == Via::kOneRelay ? PlainRelay(client, tport)
                                                   : Pair(server, client, tport, k.via == Via::kPairTlsOn));
            ASSERT_GE(c, 0);
            ASSERT_TRUE(SendAllBytes(c, "ask", 3));
        }
        int t = AcceptOne(lfd);
        ASSERT_GE(t, 0);
        ASSERT_EQ(ReadBytes(t, 3).size(), 3u);
        int still_there = t;
        if (k.via == Via::kDamagedRecord) {
            std::vector<uint8_t> damaged;
            const std::vector<uint8_t> more = {'m', 'o', 'r', 'e'};
            tls_client->krsec.TlsWrite(more.data(), more.size(),
                                       [&](const uint8_t* r, size_t n) { damaged.assign(r, r + n); });
            ASSERT_GT(damaged.size(), 8u);
            damaged[damaged.size() - 3] ^= 0x55;
            ASSERT_TRUE(SendAllBytes(tls_client->sock.GetSendSock(), damaged.data(), damaged.size()));
        } else if (k.client_resets) {
            nettest::ResetClose(c);
        } else {
            ASSERT_TRUE(SendAllBytes(t, "ans", 3));
            ASSERT_EQ(ReadBytes(c, 3).size(), 3u);
            nettest::ResetClose(t);
            still_there = c;
        }
        const Ending e = ReadToItsEnd(still_there);
        EXPECT_EQ(e.bytes, 0u);
        EXPECT_EQ(e.end, "reset");
        close(still_there);
        close(lfd);
        EXPECT_LT(client.Stop(), 4.0);
        EXPECT_LT(server.Stop(), 4.0);
    }
}

// A side uploads to a side that does not read, so the relay holds what it
// read for the slow side and reads the uploader no more; the uploader is
// reset, and then the slow side ends its stream. The end has nowhere to go,
// the reset is not yet read: the relay waits for the slow side to read, as
// it did before the end, without a busy loop (a worker that spins takes a
// core until the slow side reads or the idle limit, which is none by
// default). The client uploading and the target uploading both.
TEST_F(RelayReset, AnEndTowardAResetSideWaitsWithoutSpinning) {
    for (bool client_uploads : {true, false}) {
        SCOPED_TRACE(client_uploads ? "the client uploads" : "the target uploads");
        uint16_t tport = 0;
        int lfd = Listener(tport);
        RelayService r;
        int c = DialRelay(PlainRelay(r, tport));
        ASSERT_GE(c, 0);
        int t = AcceptOne(lfd);
        ASSERT_GE(t, 0);
        const int uploader = client_uploads ? c : t;
        const int slow = client_uploads ? t : c;
        FillUp(uploader);
        nettest::ResetClose(uploader);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shutdown(slow, SHUT_WR);
        EXPECT_LT(CpuOver(2), 0.5);
        // The slow side reads what the relay took for it, and the session ends.
        const Ending e = ReadToItsEnd(slow);
        EXPECT_GT(e.bytes, 0u);
        EXPECT_NE(e.end, "open");
        close(slow);
        close(lfd);
        EXPECT_LT(r.Stop(), 4.0);
    }
}

// The idle limit ends a session whose target does not read while the
// client, which reads nothing yet either, has been sent a whole answer (the
// target ended its stream) that the relay handed to the client's kernel;
// STOP comes while the relay's last flush still waits on the target. STOP
// waits for nothing, but the client, whose stream was ended in order, must
// still get that answer and an orderly end, as it does when STOP comes
// before the idle limit: not a reset that throws away what the kernel still
// held for it.
TEST_F(RelayReset, StopDuringTheLastFlushStillDeliversToTheOtherSide) {
    for (bool at_last_flush : {false, true}) {
        SCOPED_TRACE(at_last_flush ? "STOP during the last flush" : "STOP while relaying");
        testclock::MovableClock clock;
        uint16_t tport = 0;
        int lfd = SmallListener(tport);
        ASSERT_GE(lfd, 0);
        RelayService r;
        r.s.cfg.send_timeout = 20;
        r.s.cfg.limit_inactive = 1;
        int c = DialSmall(PlainRelay(r, tport));
        ASSERT_GE(c, 0);
        int t = AcceptOne(lfd);
        ASSERT_GE(t, 0);
        const int relay_c = RelaysEnd(c), relay_t = RelaysEnd(t);
        ASSERT_GE(relay_c, 0);
        ASSERT_GE(relay_t, 0);
        // The relay's kernel buffer toward the target kept small, so that
        // what the target does not take stays in the relay.
        int sndbuf = 4096;
        setsockopt(relay_t, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        // The client uploads in pieces until one stays in the relay, every
        // byte of them read by the relay (a close with input unread would
        // reset the client whatever the relay did).
        std::vector<uint8_t> piece(8192, 'u');
        for (int last = Unacknowledged(relay_t), i = 0; i < 100; ++i) {
            ASSERT_TRUE(SendAllBytes(c, piece.data(), piece.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ASSERT_EQ(Unread(relay_c), 0);
            const int now = Unacknowledged(relay_t);
            if (now == last) break;
            last = now;
        }
        // The target's answer, all of it handed to the client's kernel.
        std::vector<uint8_t> answer(64 * 1024, 'a');
        ASSERT_TRUE(SendAllBytes(t, answer.data(), answer.size()));
        shutdown(t, SHUT_WR);
        // (the relay's end behind it counts once it is queued)
        ASSERT_TRUE(testwait::Until(
            [&] { return Unread(c) + Unacknowledged(relay_c) >= static_cast<int>(answer.size()); }, 10));
        if (at_last_flush) {
            // Past the idle limit; the relay's loop sees it within a slice.
            testclock::g_clock_offset += 61;
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
        EXPECT_LT(r.Stop(), 4.0);
        const Ending e = ReadToItsEnd(c);
        EXPECT_EQ(e.bytes, answer.size());
        EXPECT_EQ(e.end, "eof");
        close(c);
        close(t);
        close(lfd);
    }
}

// The target is reset while the client, which reads late, has an answer on
// its way that the relay handed to the client's kernel. The relay waits for
// the client to take it, up to send_timeout (1 s here) without progress,
// before the reset: the client starts reading 0.4 s later and must read it
// all. The wait is the same wherever in the clock's second it begins; here
// it begins just before a second turns.
TEST_F(RelayReset, TheLastWaitLastsSendTimeoutWhereverInTheSecondItBegins) {
    uint16_t tport = 0;
    int lfd = Listener(tport);
    RelayService r;
    ASSERT_EQ(r.s.cfg.send_timeout, 1u);
    int c = DialSmall(PlainRelay(r, tport));
    ASSERT_GE(c, 0);
    int t = AcceptOne(lfd);
    ASSERT_GE(t, 0);
    const int relay_c = RelaysEnd(c);
    ASSERT_GE(relay_c, 0);
    std::vector<uint8_t> answer(96 * 1024, 'a');
    ASSERT_TRUE(SendAllBytes(t, answer.data(), answer.size()));
    ASSERT_TRUE(testwait::Until(
        [&] { return Unread(c) + Unacknowledged(relay_c) == static_cast<int>(answer.size()); }, 10));
    // 0.9 s into a second of the clock.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long to_mark_ns = (900000000L - now.tv_nsec + 1000000000L) % 1000000000L;
    std::this_thread::sleep_for(std::chrono::nanoseconds(to_mark_ns));
    nettest::ResetClose(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const Ending e = ReadToItsEnd(c);
    EXPECT_EQ(e.bytes, answer.size());
    close(c);
    close(lfd);
    EXPECT_LT(r.Stop(), 4.0);
}

// A client uploads to a target that reads late, so the relay reads the
// client no more; the client ends its stream and is then reset (a program
// that shut its write side and was killed), its end and reset waiting
// unread behind its bytes. Once the target has read every byte, the reset
// ends the session (its stop record), as a reset after an end that the
// relay had read does, instead of being taken for a clean end that holds
// the session, its worker and the target's connection until the target
// ends too or the idle limit (none by default).
TEST_F(RelayReset, AnEndThenAResetBehindAFullDirectionEndsTheSession) {
    for (bool tls_pair : {false, true}) {
        SCOPED_TRACE(tls_pair ? "through the pair, TLS on" : "one relay, TLS off");
        const size_t mark = ReadText(logs + "/report.log").size();
        uint16_t tport = 0;
        int lfd = Listener(tport);
        RelayService client, server;
        int c = DialRelay(tls_pair ? Pair(server, client, tport, true) : PlainRelay(client, tport));
        ASSERT_GE(c, 0);
        ASSERT_TRUE(SendAllBytes(c, "x", 1));
        int t = AcceptOne(lfd);
        ASSERT_GE(t, 0);
        ASSERT_EQ(ReadBytes(t, 1).size(), 1u);
        const int relay_c = RelaysEnd(c);
        ASSERT_GE(relay_c, 0);
        // Pieces until the relay leaves the client's bytes unread, each one
        // acknowledged first, so that the end goes out at once behind them.
        std::vector<uint8_t> piece(65536, 'p');
        size_t pushed = 0;
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE(SendAllBytes(c, piece.data(), piece.size()));
            pushed += piece.size();
            ASSERT_TRUE(testwait::Until([&] { return Unacknowledged(c) == 0; }, 10, 1));
            // Unread a moment later: the relay reads the client no more.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (Unread(relay_c) > 0) break;
        }
        shutdown(c, SHUT_WR);
        ASSERT_TRUE(testwait::Until([&] { return Unacknowledged(c) == 0; }, 10, 1));
        nettest::ResetClose(c);
        // The target reads it all and stays, silent, with its side open.
        EXPECT_EQ(ReadBytes(t, pushed, 30).size(), pushed);
        EXPECT_TRUE(testwait::Until(
            [&] {
                return ReadText(logs + "/report.log").find("Остановлен поток: TLS клиента", mark) != std::string::npos;
            },
            10))
            << "no stop record 10 s after the target read what the reset client sent";
        close(t);
        close(lfd);
        EXPECT_LT(client.Stop(), 4.0);
        EXPECT_LT(server.Stop(), 4.0);
    }
}

// The server relay's target refuses the connection while the TLS client's
// first bytes are already there: the target never wrote a byte nor ended a
// stream, so the TLS client learns of it by a reset, not a clean end; the
// session ends with its record of the cause and its stop record and no
// error record, however the refusal and the bytes meet (a send to the
// refused socket before its read sees the refusal is one way; about one
// session in four takes it).
TEST_F(RelayReset, ARefusedTargetEndsTheSessionByAResetWithBytesWaiting) {
    RelayService server;
    ServerRelay(server, ClosedPort());
    server.Start(true);
    ASSERT_TRUE(WaitListening(server.s.cfg.server_recv_port));
    QmKrsec keys;
    LoadKrsec(keys, pki + "/client");
    const size_t sessions = 40;
    for (size_t i = 0; i < sessions; ++i) {
        TlsClient c(keys);
        ASSERT_TRUE(c.Open(server.s.cfg.server_recv_port));
        // The reset may come while the client still sends: its send then
        // takes the connection's error, and a read after it finds only the
        // end. No close notification comes, and the connection is closed
        // (a clean end would leave it waiting for the client's own end).
        try {
            c.Send(std::vector<uint8_t>(i % 2 == 0 ? 20000 : 100, 'q'));
        } catch (const QmExit&) {
        }
        const int sock = c.sock.GetSendSock();
        const Ending e = ReadToItsEnd(sock);
        EXPECT_EQ(e.bytes, 0u) << "session " << i;
        tcp_info info{};
        socklen_t len = sizeof(info);
        ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        EXPECT_TRUE(e.end == "reset" || (e.end == "eof" && info.tcpi_state == TCP_CLOSE))
            << "session " << i << ": " << e.end << ", state " << int(info.tcpi_state);
    }
    const auto stops = [&] {
        const std::string report = ReadText(logs + "/report.log");
        size_t n = 0;
        for (size_t at = report.find("Остановлен поток"); at != std::string::npos;
             at = report.find("Остановлен поток", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(testwait::Until([&] { return stops() >= sessions; }));
    EXPECT_LT(server.Stop(), 4.0);
    EXPECT_EQ(Occurrences(Report(), "Причина: сброс соединения стороной отправки\n"), sessions) << Report();
    const std::string log = ReadText(logs + "/main.log");
    EXPECT_EQ(log.find("____ERROR____"), std::string::npos) << log.substr(0, 800);
}

// The target takes the client's request (or nothing at all) and is reset
// without ever answering, through the pair (TLS on and off) and through the
// server relay alone in front of a TLS client. The target's connection was
// up, so this is a reset of a side, not a connect that failed: the client
// must read a reset, not a clean end (the close notification) that tells
// it the target finished.
TEST_F(RelayReset, ATargetResetBeforeItAnsweredIsStillAReset) {
    enum class Via { kPairTlsOn, kPairTlsOff };
    struct Case {
        const char* name;
        Via via;
        bool asks;
    };
    for (const Case& k : {Case{"the pair with TLS on, after the request", Via::kPairTlsOn, true},
                          Case{"the pair with TLS off, after the request", Via::kPairTlsOff, true},
                          Case{"the pair with TLS on, nothing sent", Via::kPairTlsOn, false}}) {
        SCOPED_TRACE(k.name);
        uint16_t tport = 0;
        int lfd = Listener(tport);
        RelayService server, client;
        int c = DialRelay(Pair(server, client, tport, k.via == Via::kPairTlsOn));
        ASSERT_GE(c, 0);
        if (k.asks) {
            ASSERT_TRUE(SendAllBytes(c, "ask", 3));
        }
        int t = AcceptOne(lfd);
        ASSERT_GE(t, 0);
        if (k.asks) {
            ASSERT_EQ(ReadBytes(t, 3).size(), 3u);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        nettest::ResetClose(t);
        const Ending e = ReadToItsEnd(c);
        EXPECT_EQ(e.bytes, 0u);
        EXPECT_EQ(e.end, "reset");
        close(c);
        close(lfd);
        EXPECT_LT(client.Stop(), 4.0);
        EXPECT_LT(server.Stop(), 4.0);
    }
}

namespace relayreset {

// The byte at offset i of a target's endless answer.
uint8_t AnswerByte(size_t i) { return static_cast<uint8_t>((i * 131 + 29) ^ (i >> 9)); }

// Whether got is the beginning of the answer.
bool BeginsTheAnswer(const std::vector<uint8_t>& got) {
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != AnswerByte(i)) return false;
    }
    return true;
}

// A target's answer: total bytes (none: as many as the connection takes),
// sent as the connection takes them and counted in sent, its side then held
// open until release.
void Answer(int fd, size_t total, std::atomic<size_t>& sent, const std::atomic<bool>& release) {
    std::vector<uint8_t> piece(64 * 1024);
    size_t at = 0;
    while (!release && (total == 0 || at < total)) {
        const size_t n = total == 0 ? piece.size() : std::min(piece.size(), total - at);
        for (size_t i = 0; i < n; ++i) piece[i] = AnswerByte(at + i);
        size_t done = 0;
        while (done < n && !release) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t w = send(fd, piece.data() + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR) return;
            if (w > 0) {
                done += static_cast<size_t>(w);
                sent = at + done;
            }
        }
        at += done;
    }
    testwait::Until([&] { return release.load(); }, 60, 20);
}

// The number in the first row named `row` at or after `from` of text; -1
// without one.
int64_t RowNumber(const std::string& text, const std::string& row, size_t from = 0) {
    const size_t at = text.find(row + ": ", from);
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + row.size() + 2);
}

}  // namespace relayreset

// A client of the pair that took the first 64 KiB of an endless answer and
// then reads no more, its target holding its side open, while the relays hold
// megabytes of it: STOP of the client relay or of the server relay, or the
// idle limit of either (on a clock the test moves), ends the session. The
// client reads what reached it and then a reset, never a clean end that
// would tell it the answer was whole, and the relay that cut the session
// says so in one record (the side, the cause, the bytes left undelivered)
// beside its stop record; the relay at the other end passes the reset on.
// A client that has read the whole answer (1 MiB) before the same end reads
// a reset all the same: its target never ended its stream.
TEST_F(RelayReset, ASessionCutShortEndsTowardItsReaderByAReset) {
    enum class End { kStopClientRelay, kStopServerRelay, kIdleClientRelay, kIdleServerRelay };
    struct Case {
        const char* name;
        End end;
        bool whole;
        bool tls = true;
    };
    const size_t kWhole = 1 << 20;
    for (const Case& k : {Case{"STOP of the client relay, bytes waiting", End::kStopClientRelay, false},
                          Case{"STOP of the server relay, bytes waiting", End::kStopServerRelay, false},
                          Case{"STOP of the server relay, bytes waiting, TLS off", End::kStopServerRelay, false, false},
                          Case{"the client relay's idle limit, bytes waiting", End::kIdleClientRelay, false},
                          Case{"the server relay's idle limit, bytes waiting", End::kIdleServerRelay, false},
                          Case{"STOP of the client relay, all delivered", End::kStopClientRelay, true},
                          Case{"STOP of the server relay, all delivered", End::kStopServerRelay, true},
                          Case{"the client relay's idle limit, all delivered", End::kIdleClientRelay, true},
                          Case{"the server relay's idle limit, all delivered", End::kIdleServerRelay, true}}) {
        SCOPED_TRACE(k.name);
        const size_t mark = Report().size();
        std::atomic<size_t> sent{0};
        std::atomic<bool> release{false};
        ScriptedTarget target([&](int fd) { Answer(fd, k.whole ? kWhole : 0, sent, release); });
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag = true; }
        } release_at_the_end{release};
        RelayService server, client;
        const bool client_cuts = k.end == End::kStopClientRelay || k.end == End::kIdleClientRelay;
        const bool idle = k.end == End::kIdleClientRelay || k.end == End::kIdleServerRelay;
        if (idle) (client_cuts ? client : server).s.cfg.limit_inactive = 1;
        const int fd = DialSmall(Pair(server, client, target.port(), k.tls));
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> got = ReadBytes(fd, k.whole ? kWhole : 64 * 1024, 30);
        if (k.whole) {
            ASSERT_EQ(got.size(), kWhole);
        } else {
            // Until the target can send no more: every relay holds what its
            // next side does not take.
            size_t last = SIZE_MAX;
            ASSERT_TRUE(testwait::Until(
                [&] {
                    const size_t now = sent.load();
                    const bool still = now == last && now > got.size();
                    last = now;
                    return still;
                },
                testwait::kDeadline, 500))
                << sent.load();
        }
        RelayService& cutting = client_cuts ? client : server;
        const std::string relay = client_cuts ? "TLS клиента" : "TLS сервера";
        if (idle) {
            EXPECT_TRUE(testclock::EndsOnAMovedClock(
                [&] { return Report().find("Остановлен поток: " + relay, mark) != std::string::npos; }));
        } else {
            EXPECT_LT(cutting.Stop(), 4.0);
        }
        const Ending e = ReadToItsEnd(fd, 30, &got);
        EXPECT_EQ(e.end, "reset") << got.size() << " bytes of " << sent.load() << " sent";
        EXPECT_TRUE(BeginsTheAnswer(got));
        if (k.whole) {
            EXPECT_EQ(got.size(), kWhole);
        } else {
            EXPECT_LT(got.size(), sent.load());
        }
        close(fd);
        release = true;
        EXPECT_LT(client.Stop(), 4.0);
        EXPECT_LT(server.Stop(), 4.0);
        const std::string report = Report().substr(mark);
        // One record of the cut, by the relay that cut the session, of the
        // side toward the client (the side it received its connection on,
        // for either relay), and then its stop record as ever.
        const size_t cut = report.find("Прерван сеанс: " + relay + "\n");
        if (cut == std::string::npos) {
            ADD_FAILURE() << "no record of the cut\n" << report;
            continue;
        }
        EXPECT_EQ(Occurrences(report, "Прерван сеанс: " + relay + "\n"), 1u) << report;
        EXPECT_NE(report.find("Сторона: получения\n", cut), std::string::npos) << report;
        EXPECT_NE(report.find(std::string("Причина: ") + (idle ? "ограничение неактивности" : "команда STOP") + "\n",
                              cut),
                  std::string::npos)
            << report;
        if (k.whole) {
            EXPECT_EQ(RowNumber(report, "Количество недоставленных байт", cut), 0) << report;
        } else {
            EXPECT_GT(RowNumber(report, "Количество недоставленных байт", cut), 0) << report;
        }
        EXPECT_NE(report.find("Остановлен поток: " + relay, cut), std::string::npos) << report;
    }
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}
