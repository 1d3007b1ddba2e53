// The framed exchange over plain TCP: round trips of several sizes, the exact
// bytes on the wire, the limit checks made before any answer, refusals and
// broken peers, and a message received in bounded pieces within a deadline.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "net_test_util.h"
#include "qm_krsec.h"
#include "qm_socket.h"
#include "wait_until.h"

using namespace nettest;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
}

std::vector<uint8_t> Code(uint64_t c) {
    std::vector<uint8_t> v(8);
    for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(c >> (8 * i));
    return v;
}

using testwait::Since;

struct Pair {
    Pair() {
        auto p = TcpPair();
        c = p.first;
        a = p.second;
    }
    ~Pair() {
        if (c >= 0) close(c);
        if (a >= 0) close(a);
    }
    int c = -1;
    int a = -1;
};

}  // namespace

TEST(FramedPlain, PayloadsOfSeveralSizesBothWays) {
    Pair p;
    QmSocket left, right;
    left.SetInputTimeout(2);
    right.SetInputTimeout(2);
    for (size_t n : {size_t{0}, size_t{1}, size_t{17408}, size_t{5} << 20}) {
        for (int dir = 0; dir < 2; ++dir) {
            QmSocket& tx = dir ? right : left;
            QmSocket& rx = dir ? left : right;
            int tx_fd = dir ? p.a : p.c;
            int rx_fd = dir ? p.c : p.a;
            std::vector<uint8_t> out = Pattern(n, static_cast<uint8_t>(dir + 1));
            auto sent = std::async(std::launch::async, [&] { return tx.SendData(tx_fd, out); });
            std::vector<uint8_t> in{9, 9};
            auto t0 = Clock::now();
            EXPECT_TRUE(rx.RecvData(rx_fd, in, 0, n == 0 ? 10 : n));
            EXPECT_TRUE(sent.get());
            EXPECT_EQ(in, out) << n;
            // An empty payload is not waited for.
            if (n == 0) {
                EXPECT_LT(Since(t0), 1.0);
            }
        }
    }
}

TEST(FramedPlain, ExactWireBytes) {
    Pair p;
    QmSocket tx;
    std::vector<uint8_t> abc{'a', 'b', 'c'};
    auto sent = std::async(std::launch::async, [&] {
        bool ok = tx.SendData(p.c, abc);
        shutdown(p.c, SHUT_WR);
        return ok;
    });
    std::vector<uint8_t> got = ReadBytes(p.a, 8);
    EXPECT_EQ(got, Code(3));
    WriteBytes(p.a, Code(0).data(), 8);
    EXPECT_EQ(ReadBytes(p.a, 3), abc);
    WriteBytes(p.a, Code(0).data(), 8);
    EXPECT_TRUE(sent.get());
    EXPECT_TRUE(ReadBytes(p.a, 1).empty());  // 19 bytes in all, nothing more

    // The receiving side answers exactly 16 bytes.
    Pair q;
    QmSocket rx;
    auto recv = std::async(std::launch::async, [&] {
        std::vector<uint8_t> in;
        rx.RecvData(q.a, in, 3, 0);
        return in;
    });
    WriteBytes(q.c, Code(3).data(), 8);
    EXPECT_EQ(ReadBytes(q.c, 8), Code(0));
    WriteBytes(q.c, abc.data(), 3);
    EXPECT_EQ(ReadBytes(q.c, 8), Code(0));
    EXPECT_EQ(recv.get(), abc);
    shutdown(q.a, SHUT_WR);
    EXPECT_TRUE(ReadBytes(q.c, 1).empty());
}

TEST(FramedPlain, LengthRefusedBeforeAnyAnswer) {
    struct Case {
        uint64_t announced, only_equal, less_then;
        const char* func_2;
    } cases[] = {
        {100, 0, 10, "( recv_byte > less_then )"},
        {UINT64_MAX, 0, 2048, "( recv_byte > less_then )"},
        {7, 8, 0, "( recv_byte != only_equal )"},
    };
    for (const auto& c : cases) {
        Pair p;
        QmSocket rx;
        rx.SetInputTimeout(2);
        WriteBytes(p.c, Code(c.announced).data(), 8);
        std::vector<uint8_t> in{1};
        QmErr e = CatchErr([&] { rx.RecvData(p.a, in, c.only_equal, c.less_then); });
        EXPECT_EQ(e.mess_1, "Ошибка получения данных из сетевого соединения");
        EXPECT_EQ(e.func_1, "RecvData");
        EXPECT_EQ(e.func_2, c.func_2);
        EXPECT_TRUE(in.empty());
        shutdown(p.a, SHUT_WR);
        EXPECT_TRUE(ReadBytes(p.c, 1).empty());  // not even the first code
    }
    Pair p;
    QmSocket rx;
    std::vector<uint8_t> in;
    auto t0 = Clock::now();
    QmErr e = CatchErr([&] { rx.RecvData(p.a, in, 4, 4); });
    EXPECT_EQ(e.mess_2, "Нельзя задавать два параметра одновременно");
    EXPECT_LT(Since(t0), 1.0);
}

TEST(FramedPlain, NonZeroCodesAndBrokenPeers) {
    {
        Pair p;
        QmSocket tx;
        std::vector<uint8_t> out{1, 2};
        WriteBytes(p.a, Code(5).data(), 8);
        QmErr e = CatchErr([&] { tx.SendData(p.c, out); });
        EXPECT_EQ(e.mess_2, "Первый код возврата не равен нулю");
        EXPECT_EQ(e.func_2, "RecvCode 1");
        EXPECT_EQ(e.num_2_param, 5);
    }
    {
        Pair p;
        QmSocket tx;
        std::vector<uint8_t> out{1, 2};
        std::vector<uint8_t> reply = Code(0);
        std::vector<uint8_t> second = Code(1);
        reply.insert(reply.end(), second.begin(), second.end());
        WriteBytes(p.a, reply.data(), reply.size());
        QmErr e = CatchErr([&] { tx.SendData(p.c, out); });
        EXPECT_EQ(e.mess_2, "Второй код возврата не равен нулю");
        EXPECT_EQ(e.func_2, "RecvCode 2");
    }
    {
        // The peer closes in the middle of the payload.
        Pair p;
        QmSocket rx;
        rx.SetInputTimeout(2);
        WriteBytes(p.c, Code(10).data(), 8);
        WriteBytes(p.c, "12345", 5);
        shutdown(p.c, SHUT_WR);
        std::vector<uint8_t> in;
        QmErr e = CatchErr([&] { rx.RecvData(p.a, in, 0, 0); });
        EXPECT_EQ(e.mess_2, "Требуемое количество данных не было получено");
        EXPECT_TRUE(in.empty());
    }
    {
        // The peer resets while the length is awaited: a short code.
        Pair p;
        QmSocket rx;
        rx.SetInputTimeout(2);
        WriteBytes(p.c, "123", 3);
        ASSERT_TRUE(WaitReadable(p.a, 3));
        ResetClose(p.c);
        p.c = -1;
        std::vector<uint8_t> in;
        QmErr e = CatchErr([&] { rx.RecvData(p.a, in); });
        EXPECT_EQ(e.func_1, "RecvCode");
        EXPECT_EQ(e.mess_2, "Ошибка количества полученных байт");
    }
    {
        QmSocket tx;
        tx.Init();
        tx.Connect("127.0.0.1", ClosedPort());
        std::vector<uint8_t> out{1};
        EXPECT_FALSE(tx.SendData(tx.m_sock, out));
        EXPECT_EQ(tx.m_con_err, ECONNREFUSED);
    }
}

TEST(FramedPlain, PiecesAfterLongPausesAndIdleLimitOnASilentPeer) {
    Pair p;
    QmSocket rx;
    rx.SetInputTimeout(1);
    auto recv = std::async(std::launch::async, [&] {
        std::vector<uint8_t> in;
        rx.RecvData(p.a, in);
        return in;
    });
    std::vector<uint8_t> len = Code(4);
    WriteBytes(p.c, len.data(), 3);
    // Pauses longer than the input timeout (1 s) are what is tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    WriteBytes(p.c, len.data() + 3, 5);
    EXPECT_EQ(ReadBytes(p.c, 8), Code(0));
    WriteBytes(p.c, "wx", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    WriteBytes(p.c, "yz", 2);
    EXPECT_EQ(ReadBytes(p.c, 8), Code(0));
    EXPECT_EQ(recv.get(), (std::vector<uint8_t>{'w', 'x', 'y', 'z'}));

    // A peer that goes silent after announcing a length is ended by the idle
    // limit of the socket instead of holding the thread for ever.
    rx.SetLimitInactive(1);
    WriteBytes(p.c, Code(4).data(), 8);
    auto t0 = Clock::now();
    std::vector<uint8_t> in;
    EXPECT_EQ(CatchExit([&] { rx.RecvData(p.a, in); }), QMSK_EXIT_LIMIT_INACTIVE);
    EXPECT_LT(Since(t0), 4.0);
    EXPECT_TRUE(in.empty());
}

// ---- a message received in pieces ---------------------------------------------

namespace {

// What a piece-wise receive handed on: the sizes of its pieces and their bytes.
struct Pieces {
    std::vector<size_t> sizes;
    std::vector<uint8_t> bytes;
    QmSocket::PieceTaker Taker() {
        return [this](const uint8_t* p, size_t n) {
            sizes.push_back(n);
            bytes.insert(bytes.end(), p, p + n);
        };
    }
};

}  // namespace

TEST(FramedPieces, APayloadComesInPiecesOfAtMostTheirLengthAndAHangUpIsAnError) {
    QmKrsec unused;
    QmSignal sig;
    for (size_t n : {size_t{1}, size_t{65536}, (size_t{3} << 20) + 5}) {
        SCOPED_TRACE(n);
        Pair p;
        QmSocket tx, rx;
        rx.SetInputTimeout(2);
        std::vector<uint8_t> out = Pattern(n, 4);
        auto sent = std::async(std::launch::async, [&] { return tx.SendData(p.c, out); });
        Pieces got;
        std::vector<uint8_t> piece;
        rx.RecvDataPieces(unused, &sig, p.a, false, n, 0, piece, 65536, got.Taker());
        rx.SendCode(p.a, 0);  // the second code is the caller's
        EXPECT_TRUE(sent.get());
        EXPECT_TRUE(got.bytes == out);
        EXPECT_EQ(got.sizes.size(), (n + 65535) / 65536);
        EXPECT_LE(*std::max_element(got.sizes.begin(), got.sizes.end()), size_t{65536});
        EXPECT_LE(piece.size(), size_t{65536});
    }
    // The peer closes in the middle of the payload, after a piece went on.
    Pair p;
    QmSocket rx;
    rx.SetInputTimeout(2);
    std::vector<uint8_t> part = Pattern(100, 1);
    WriteBytes(p.c, Code(1000).data(), 8);
    WriteBytes(p.c, part.data(), part.size());
    shutdown(p.c, SHUT_WR);
    Pieces got;
    std::vector<uint8_t> piece;
    QmErr e = CatchErr([&] { rx.RecvDataPieces(unused, &sig, p.a, false, 0, 2000, piece, 64, got.Taker()); });
    EXPECT_EQ(e.mess_1, "Ошибка получения данных из сетевого соединения");
    EXPECT_EQ(e.mess_2, "Требуемое количество данных не было получено");
    EXPECT_EQ(got.bytes, std::vector<uint8_t>(part.begin(), part.begin() + 64));
}

// Bytes that keep coming, one at a time, never restart the receive's
// deadline: it ends at the deadline whatever the idle limit.
TEST(FramedPieces, ATricklingPeerEndsAtTheDeadlineOfTheWholeReceive) {
    QmKrsec unused;
    QmSignal sig;
    Pair p;
    QmSocket rx;
    rx.SetInputTimeout(1);
    rx.SetLimitInactive(30);
    WriteBytes(p.c, Code(4096).data(), 8);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int i = 0; i < 4096 && !done; ++i) {
            if (send(p.c, "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto t0 = Clock::now();
    rx.SetRecvDeadline(QmNow() + 2);
    Pieces got;
    std::vector<uint8_t> piece;
    int32_t code = 0;
    try {
        rx.RecvDataPieces(unused, &sig, p.a, false, 4096, 0, piece, 1024, got.Taker());
    } catch (const QmExit& e) {
        code = e.GetCode();
    }
    done = true;
    trickle.join();
    EXPECT_EQ(code, QMSK_EXIT_LIMIT_AUTH);
    EXPECT_LT(Since(t0), 30.0);  // the trickle alone would take 200 s
    EXPECT_EQ(ReadBytes(p.c, 8), Code(0));  // the length was answered
}

// A framed send awaits each code at most its answer limit from the end of
// what the code answers: a receiver that answers a payload later than that
// ends the send as a silent one does, unless the sender was told that the
// answer covers more (a file the receiver settles first, at the floor
// rate); that word holds for the next send alone.
TEST(FramedPlain, AnAnswerIsAwaitedWithinItsLimitOfTheEndOfWhatItAnswers) {
    Pair p;
    QmSocket tx;
    tx.SetInputTimeout(1);
    tx.SetAnswerLimit(1);
    const std::vector<uint8_t> payload = Pattern(10, 2);
    // The receiver answers the length at once and the payload 3.5 s after
    // it came; the sender's result.
    auto late_answer = [&] {
        std::thread rx([&] {
            ReadBytes(p.a, 8);
            WriteBytes(p.a, Code(0).data(), 8);
            ReadBytes(p.a, payload.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            WriteBytes(p.a, Code(0).data(), 8);
        });
        std::vector<uint8_t> data = payload;
        const int32_t code = CatchExit([&] { EXPECT_TRUE(tx.SendData(p.c, data)); });
        rx.join();
        return code;
    };
    tx.SetNextAnswerCovers(8 * QMSK_FLOOR_RATE);
    EXPECT_EQ(late_answer(), 0);
    EXPECT_EQ(late_answer(), QMSK_EXIT_LIMIT_AUTH);
    EXPECT_EQ(tx.GetRecvDeadline(), 0);
}

// The rate floor counts every message since its start: small messages, each
// quick, end it once the grace is over; a peer above the rate keeps going
// long past the grace.
TEST(FramedPlain, TheRateFloorCountsEveryMessageSinceItsStart) {
    // A plain receive that finds the connection closed before a length fails.
    constexpr int32_t kClosed = -1;
    struct Case {
        const char* what;
        size_t payload;
        int pause_ms;
        int32_t end;  // the receive's end code, kClosed for the sender's close
    } cases[] = {
        {"1 KiB every 100 ms", 1024, 100, QMSK_EXIT_LIMIT_AUTH},
        {"32 KiB every 100 ms", 32 * 1024, 100, kClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        QmSocket rx;
        rx.SetInputTimeout(1);
        std::atomic<bool> done{false};
        // Four seconds of messages, then the sender closes.
        std::thread sender([&] {
            const std::vector<uint8_t> payload(c.payload, 'x');
            const auto t0 = Clock::now();
            while (!done && Since(t0) < 4.0) {
                WriteBytes(p.c, Code(payload.size()).data(), 8);
                if (ReadBytes(p.c, 8).size() != 8) break;
                WriteBytes(p.c, payload.data(), payload.size());
                if (ReadBytes(p.c, 8).size() != 8) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));  // the peer's pace
            }
            shutdown(p.c, SHUT_WR);
        });
        const auto t0 = Clock::now();
        int32_t code = 0;
        size_t messages = 0;
        {
            QmRateFloor floor(rx, 1);
            try {
                for (;;) {
                    std::vector<uint8_t> in;
                    rx.RecvData(p.a, in);
                    ++messages;
                }
            } catch (const QmExit& e) {
                code = e.GetCode();
            } catch (const QmErr&) {
                code = kClosed;
            }
        }
        // The receiver's end is the connection's: a sender waiting for a
        // code hears of it.
        done = true;
        shutdown(p.a, SHUT_RDWR);
        sender.join();
        EXPECT_EQ(code, c.end) << messages << " messages in " << Since(t0) << " s";
        EXPECT_GT(messages, 5u);
        if (c.end == QMSK_EXIT_LIMIT_AUTH) {
            // The grace, a whole second past it, a step to see it.
            EXPECT_LT(Since(t0), 3.9);
        }
    }
}

// ---- what a connection's steps learn of it ------------------------------------

namespace {

// Plays the receiver of one framed message of n bytes on the raw end fd.
void AnswerOneMessage(int fd, size_t n) {
    ReadBytes(fd, 8);
    WriteBytes(fd, Code(0).data(), 8);
    ReadBytes(fd, n);
    WriteBytes(fd, Code(0).data(), 8);
}

}  // namespace

// A connection remembers that it is ready after its first message, so later
// ones do not ask the kernel again; a reset between messages must still end
// the next one as before (false, the socket's error), never as a failed send.
TEST(FramedSteps, AResetBetweenMessagesEndsTheNextWithTheSocketsError) {
    uint16_t port = 0;
    int lfd = Listener(port);
    QmSocket tx;
    tx.Init();
    tx.Connect("127.0.0.1", port);
    int a = accept(lfd, nullptr, nullptr);
    ASSERT_GE(a, 0);
    std::vector<uint8_t> out = Pattern(1000, 3);
    auto peer = std::async(std::launch::async, [&] { AnswerOneMessage(a, out.size()); });
    ASSERT_TRUE(tx.SendData(tx.m_sock, out));
    peer.get();
    ResetClose(a);
    ASSERT_TRUE(testwait::Until([&] {
        pollfd p{tx.m_sock, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }));
    EXPECT_FALSE(tx.SendData(tx.m_sock, out));
    EXPECT_EQ(tx.m_con_err, ECONNRESET);
    close(lfd);
}

// A receiving connection waits in steps of its input timeout through the
// socket's own receive timeout. Handed a new connection under the number of
// the last one, the object must set that timeout again: a silent peer must
// not hold the receive past a stop request.
TEST(FramedSteps, ANewConnectionUnderAnOldNumberStillEndsOnStopWithinAStep) {
    QmSocket rx;
    rx.SetInputTimeout(1);
    std::atomic<bool> stop{false};
    rx.SetStepHook([&](bool empty) { return empty && stop.load() ? QMSK_EXIT_SIGNAL : 0; });
    Pair first;
    rx.SetRecvSock(first.a);
    auto sent = std::async(std::launch::async, [&] {
        WriteBytes(first.c, Code(2).data(), 8);
        ReadBytes(first.c, 8);
        WriteBytes(first.c, "ab", 2);
        ReadBytes(first.c, 8);
    });
    std::vector<uint8_t> in;
    ASSERT_TRUE(rx.RecvData(rx.GetRecvSock(), in));
    sent.get();
    EXPECT_EQ(in, (std::vector<uint8_t>{'a', 'b'}));

    // The new connection takes the old number in one step (dup2 closes the
    // old one), as the kernel hands out a freed number again.
    const int number = first.a;
    rx.SetRecvSock(-1);
    Pair second;
    ASSERT_EQ(dup2(second.a, number), number);
    first.a = -1;
    close(second.a);
    second.a = number;
    rx.SetRecvSock(number);
    // Should the receive block for ever, the peer's end is shut after a
    // generous time, so the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread guard([&] {
        testwait::Until([&] { return done.load(); }, 60.0);
        if (!done.load()) shutdown(second.c, SHUT_WR);
    });
    stop = true;
    auto t0 = Clock::now();
    int32_t code = 0;
    QmErr e = CatchErr([&] { code = CatchExit([&] { rx.RecvData(rx.GetRecvSock(), in); }); });
    EXPECT_EQ(code, QMSK_EXIT_SIGNAL) << e.mess_2;
    EXPECT_LT(Since(t0), 10.0);
    done = true;
    guard.join();
    rx.SetRecvSock(-1);
}
