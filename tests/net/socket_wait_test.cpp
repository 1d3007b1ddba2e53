// Connection limits and the stop-aware waits: the limit clocks on a moved
// clock, then the waits in real time with a 1-second step.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "net_test_util.h"
#include "qm_socket.h"
#include "wait_until.h"

using namespace nettest;
using Clock = std::chrono::steady_clock;

namespace {

time_t g_now = 1000000;
time_t FakeNow() { return g_now; }

struct FakeClock {
    FakeClock() { QmSetClock(FakeNow); }
    ~FakeClock() { QmSetClock(nullptr); }
};

using testwait::Since;

// Writes one byte every period until stopped.
class Ticker {
public:
    Ticker(int fd, std::chrono::milliseconds period) : m_thread([this, fd, period] {
        while (!m_stop) {
            WriteBytes(fd, "t", 1);
            std::this_thread::sleep_for(period);
        }
    }) {}
    ~Ticker() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void Drain(int fd) {
    uint8_t buf[256];
    (void)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
}

}  // namespace

TEST(SocketLimits, ClockStartsOnFirstTestAndFiresStrictlyAfterTheLimit) {
    FakeClock fake;
    struct Case {
        void (QmSocket::*set)(int64_t);
        void (QmSocket::*test)();
        int64_t QmSocket::*clock;
        int32_t code;
    } cases[] = {
        {&QmSocket::SetLimitAuth, &QmSocket::TestLimitAuth, &QmSocket::m_begin_time_for_auth, 5},
        {&QmSocket::SetLimitInactive, &QmSocket::TestLimitInactive, &QmSocket::m_begin_time_for_inactive, 6},
        {&QmSocket::SetResetTimeout, &QmSocket::TestResetTimeout, &QmSocket::m_begin_time_for_reset, 7},
    };
    for (const auto& c : cases) {
        QmSocket s;
        g_now = 1000000;
        (s.*c.test)();  // limit 0: nothing, not even the clock
        EXPECT_EQ(s.*c.clock, 0);
        (s.*c.set)(10);
        (s.*c.test)();
        EXPECT_EQ(s.*c.clock, 1000000);
        g_now += 10;
        (s.*c.test)();  // equal to the limit passes
        g_now += 1;
        EXPECT_EQ(CatchExit([&] { (s.*c.test)(); }), c.code);
        EXPECT_EQ(s.*c.clock, 0);  // a fired limit leaves its clock stopped
        (s.*c.test)();             // and the next test begins a new period
        EXPECT_EQ(s.*c.clock, g_now);
    }
    // Hours and minutes of a profile as seconds, beyond 32 bits.
    QmSocket s;
    s.SetResetTimeout(int64_t{1000000} * 3600);
    s.TestResetTimeout();
    g_now += int64_t{999999} * 3600;
    s.TestResetTimeout();
    EXPECT_EQ(s.m_reset_timeout, int64_t{3600000000});
}

TEST(SocketWait, HandshakeLimitEndsASilentWaitWithCode5) {
    auto [c, a] = TcpPair();
    QmSocket s;
    s.SetInputTimeout(1);
    s.SetLimitAuth(1);
    QmSignal sig;
    auto t0 = Clock::now();
    EXPECT_EQ(CatchExit([&] { s.RecvPollWait(a, &sig, false, true); }), QMSK_EXIT_LIMIT_AUTH);
    EXPECT_LT(Since(t0), 3.0);
    // The first test only starts the clock, in whole seconds: the limit
    // ends the wait once a whole second past it has begun, so no sooner
    // than one second after the start, however late in its second the wait
    // began.
    EXPECT_GE(Since(t0), 0.99);
    EXPECT_EQ(s.m_begin_time_for_auth, 0);
    close(c);
    close(a);
}

TEST(SocketWait, StopRequestWinsOverWaitingInputAndEndsAWaitWithinOneStep) {
    auto [c, a] = TcpPair();
    auto [c2, a2] = TcpPair();
    WriteBytes(c, "x", 1);
    WriteBytes(c2, "y", 1);
    QmSocket s;
    s.SetInputTimeout(1);
    QmSignal sig;
    sig.SetSignalExit(true);
    bool f1 = false, f2 = false;
    EXPECT_EQ(CatchExit([&] { s.RecvPollWait(a, &sig, false, false); }), QMSK_EXIT_SIGNAL);
    EXPECT_EQ(CatchExit([&] { s.RecvPollWait2(a, a2, &sig, f1, f2, true, true); }), QMSK_EXIT_SIGNAL);
    sig.SetSignalExit(false);
    EXPECT_TRUE(s.RecvPollWait(a, &sig, false, false));
    Drain(a);
    Drain(a2);

    // Set while waiting on a silent connection: the wait ends after the step.
    // The pause lets the wait begin before the signal comes.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sig.SetSignalExit(true);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(CatchExit([&] { s.RecvPollWait2(a, a2, &sig, f1, f2, false, false); }), QMSK_EXIT_SIGNAL);
    EXPECT_LT(Since(t0), 2.5);
    stopper.join();
    for (int fd : {c, a, c2, a2}) close(fd);
}

TEST(SocketWait, ExitIfTimeoutReturnsFalseAfterOneEmptyStep) {
    auto [c, a] = TcpPair();
    QmSocket s;
    s.SetInputTimeout(1);
    QmSignal sig;
    auto t0 = Clock::now();
    EXPECT_FALSE(s.RecvPollWait(a, &sig, true, false));
    EXPECT_GE(Since(t0), 0.9);
    EXPECT_LT(Since(t0), 2.0);
    close(c);
    close(a);
}

TEST(SocketWait, HangUpGivesCode1) {
    QmSignal sig;
    {
        auto [c, a] = TcpPair();
        QmSocket s;
        s.SetInputTimeout(1);
        ResetClose(c);
        EXPECT_EQ(CatchExit([&] { s.RecvPollWait(a, &sig, false, false); }), QMSK_EXIT_CLOSE_CONNECT);
        close(a);
    }
    {
        // Hang-up on one side while the other has input.
        auto [c1, a1] = TcpPair();
        auto [c2, a2] = TcpPair();
        QmSocket s;
        s.SetInputTimeout(1);
        s.SetLimitInactive(100);
        WriteBytes(c2, "z", 1);
        ResetClose(c1);
        bool f1 = false, f2 = false;
        EXPECT_EQ(CatchExit([&] { s.RecvPollWait2(a1, a2, &sig, f1, f2, true, false); }), QMSK_EXIT_CLOSE_CONNECT);
        EXPECT_EQ(s.m_begin_time_for_inactive, 0);
        for (int fd : {a1, c2, a2}) close(fd);
    }
}

TEST(SocketWait, OneWayTrafficNeverTripsTheIdleLimitButSilenceDoes) {
    auto [c1, a1] = TcpPair();
    auto [c2, a2] = TcpPair();
    QmSocket s;
    s.SetInputTimeout(1);
    s.SetLimitInactive(1);
    QmSignal sig;
    bool f1 = false, f2 = false;
    {
        Ticker ticker(c2, std::chrono::milliseconds(200));
        auto t0 = Clock::now();
        while (Since(t0) < 3.5) {
            s.RecvPollWait2(a1, a2, &sig, f1, f2, true, false);
            EXPECT_TRUE(f2);
            EXPECT_FALSE(f1);
            Drain(a2);
        }
    }
    Drain(a2);
    auto t0 = Clock::now();
    EXPECT_EQ(CatchExit([&] {
                  for (;;) {
                      s.RecvPollWait2(a1, a2, &sig, f1, f2, true, false);
                      Drain(a2);
                  }
              }),
              QMSK_EXIT_LIMIT_INACTIVE);
    EXPECT_LT(Since(t0), 4.0);
    EXPECT_EQ(s.m_begin_time_for_inactive, 0);
    for (int fd : {c1, a1, c2, a2}) close(fd);
}

TEST(SocketWait, AgeLimitFiresUnderSteadyTraffic) {
    auto [c1, a1] = TcpPair();
    auto [c2, a2] = TcpPair();
    QmSocket s;
    s.SetInputTimeout(1);
    s.SetLimitInactive(1);
    s.SetResetTimeout(1);
    QmSignal sig;
    bool f1 = false, f2 = false;
    Ticker t1(c1, std::chrono::milliseconds(100));
    Ticker t2(c2, std::chrono::milliseconds(150));
    auto t0 = Clock::now();
    EXPECT_EQ(CatchExit([&] {
                  for (;;) {
                      s.RecvPollWait2(a1, a2, &sig, f1, f2, true, true);
                      if (f1) Drain(a1);
                      if (f2) Drain(a2);
                  }
              }),
              QMSK_EXIT_RESET_TIMEOUT);
    EXPECT_LT(Since(t0), 3.0);
    EXPECT_EQ(s.m_begin_time_for_reset, 0);
    t1.Stop();
    t2.Stop();
    for (int fd : {c1, a1, c2, a2}) close(fd);
}

// The wait of an established session for the peer's next message: input
// in time ends each wait and begins a new idle period, so steady traffic
// never trips the limit; silence does, and a stop request ends it too.
TEST(SocketWait, AnIdleWaitEndsWithInputOrAtTheIdleLimit) {
    auto [c, a] = TcpPair();
    QmSocket s;
    s.SetInputTimeout(1);
    s.SetLimitInactive(1);
    QmSignal sig;
    {
        Ticker ticker(c, std::chrono::milliseconds(200));
        auto t0 = Clock::now();
        while (Since(t0) < 3.5) {
            s.RecvIdleWait(a, &sig);
            EXPECT_EQ(s.m_begin_time_for_inactive, 0);
            Drain(a);
        }
    }
    Drain(a);
    auto t0 = Clock::now();
    EXPECT_EQ(CatchExit([&] { s.RecvIdleWait(a, &sig); }), QMSK_EXIT_LIMIT_INACTIVE);
    // The first empty step starts the clock; past it by a whole second.
    EXPECT_LT(Since(t0), 4.5);
    sig.SetSignalExit(true);
    EXPECT_EQ(CatchExit([&] { s.RecvIdleWait(a, &sig); }), QMSK_EXIT_SIGNAL);
    close(c);
    close(a);
}

// Whatever a wait of a socket does (a send to a peer that never reads, a
// receive while bytes keep coming, a wait on a silent peer), the socket's
// stop request ends it within a second, however long the wait's own bound.
TEST(SocketWait, TheStopSignalOfASocketEndsEveryKindOfWaitWithinASecond) {
    enum Kind { kSendToADeafPeer, kReceiveAStream, kWaitOnASilentPeer };
    for (Kind kind : {kSendToADeafPeer, kReceiveAStream, kWaitOnASilentPeer}) {
        SCOPED_TRACE(kind);
        auto [c, a] = TcpPair();
        QmSocket s;
        s.SetInputTimeout(600);
        s.SetOutputTimeout(600);
        QmSignal sig;
        s.SetStopSignal(&sig);
        std::unique_ptr<Ticker> ticker;
        if (kind == kReceiveAStream) ticker = std::make_unique<Ticker>(c, std::chrono::milliseconds(20));
        // The block is made before the clock starts: the bound is the
        // wait's, not the time a busy machine takes to fault in 64 MiB.
        std::vector<uint8_t> block;
        if (kind == kSendToADeafPeer) block.assign(64 << 20, 1);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sig.SetSignalExit(true);
        });
        const auto t0 = Clock::now();
        auto wait = std::async(std::launch::async, [&] {
            return CatchExit([&] {
                try {
                    if (kind == kSendToADeafPeer) {
                        s.SendAll(a, block);
                    } else {
                        uint8_t buf[64];
                        while (s.RecvStep(a, buf, sizeof(buf)) != 0) {
                        }
                    }
                } catch (const QmErr&) {
                }
            });
        });
        // A wait still held long after is a failure; the peer's reset frees it.
        if (wait.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            if (ticker) ticker->Stop();
            ResetClose(c);
            c = -1;
        }
        EXPECT_EQ(wait.get(), QMSK_EXIT_SIGNAL);
        EXPECT_LT(Since(t0), 2.5);
        stopper.join();
        if (ticker) ticker->Stop();
        if (c >= 0) close(c);
        close(a);
    }
}

// A peer that reads a little now and then, each time in time for the
// output timeout, holds a send no longer than its floor: the floor of the
// socket where one runs (of a file sent: counting bytes sent), else the
// send's own, with the handshake limit as the grace.
TEST(SocketWait, AReaderThatTricklesEndsASendAtItsFloor) {
    for (bool socket_floor : {false, true}) {
        SCOPED_TRACE(socket_floor ? "the floor of the file" : "the send's own floor");
        auto [c, a] = TcpPair();
        // Small buffers both ways: what the connection holds counts for
        // little against the floor.
        int small = 4096;
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        QmSocket s;
        s.SetOutputTimeout(600);
        s.SetLimitAuth(1);
        std::atomic<bool> done{false};
        std::thread reader([&, fd = c] {
            char buf[512];
            while (!done) {
                (void)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        std::unique_ptr<QmRateFloor> floor;
        if (socket_floor) floor = std::make_unique<QmRateFloor>(s, 1, true);
        const std::vector<uint8_t> block(64 << 20, 1);
        const auto t0 = Clock::now();
        EXPECT_EQ(CatchExit([&] { s.SendAll(a, block); }), QMSK_EXIT_LIMIT_AUTH);
        // A second of grace and one for each 64 KiB that went, past by a
        // whole second on a clock of seconds, and load.
        EXPECT_LT(Since(t0), 8.0);
        done = true;
        reader.join();
        close(c);
        close(a);
    }
}
