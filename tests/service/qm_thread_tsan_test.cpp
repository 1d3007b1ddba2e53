// The worker record: a new record, the numeric thread id, the flags and
// stop request shared by a worker and the main thread, and the end at once
// of a worker's connection (run under TSan).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "core/qm_thread.h"
#include "wait_until.h"

TEST(QmThread, NewRecordIsEmpty) {
    QmThread t;
    EXPECT_FALSE(t.m_thread.joinable());
    EXPECT_EQ(t.m_id, 0u);
    EXPECT_EQ(t.m_recv_bytes, 0u);
    EXPECT_EQ(t.m_send_bytes, 0u);
    EXPECT_FALSE(t.GetStoped());
    EXPECT_FALSE(t.GetStarted());
    EXPECT_FALSE(t.GetSignalStop());
}

TEST(QmThread, ThreadIdToNumberIsTheDecimalTextOfTheId) {
    uint64_t seen = 0;
    std::string text;
    std::thread worker([&] {
        seen = QmThread::ThreadIdToNumber(std::this_thread::get_id());
        std::ostringstream s;
        s << std::this_thread::get_id();
        text = s.str();
    });
    worker.join();
    EXPECT_NE(seen, 0u);
    EXPECT_EQ(std::to_string(seen), text);
    // A record without a thread has no number.
    EXPECT_THROW(QmThread::ThreadIdToNumber(std::thread::id()), std::invalid_argument);
}

TEST(QmThread, WorkerAndMainThreadShareFlagsThroughTheAccessors) {
    QmThread t;
    t.m_thread = std::thread([&t] {
        t.m_id = QmThread::ThreadIdToNumber(std::this_thread::get_id());
        t.SetStarted(true);
        // At least one round before the stop request is read: the main
        // thread may ask for the stop before this thread first runs.
        do {
            t.m_send_bytes += 1;
            std::this_thread::yield();
        } while (!t.GetSignalStop());
        t.SetStoped(true);
    });
    while (!t.GetStarted()) std::this_thread::yield();
    EXPECT_FALSE(t.GetStoped());
    t.SetSignalStop(true);
    while (!t.GetStoped()) std::this_thread::yield();
    t.m_thread.join();
    // Counters and id are read only after the join.
    EXPECT_NE(t.m_id, 0u);
    EXPECT_GT(t.m_send_bytes, 0u);
}

namespace {

// A loopback connection: both ends, the accepting one never read.
struct Loopback {
    Loopback() {
        const int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(lst, 1);
        getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
        mine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(mine, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        theirs = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
        close(lst);
    }
    ~Loopback() {
        close(mine);
        close(theirs);
    }
    int mine = -1, theirs = -1;
};

}  // namespace

// A worker blocked in a send its peer never takes is ended at once: its
// connection is shut down under it, and its send fails now. A connection
// the worker took back is left alone by a later end.
TEST(QmThread, EndAtOnceUnblocksASendAndSparesAConnectionTakenBack) {
    Loopback c;
    ASSERT_GE(c.theirs, 0);
    // Should the end not reach it, the send still gives up in the end.
    timeval limit{30, 0};
    setsockopt(c.mine, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    QmThread t;
    t.SetEndSocket(c.mine);
    std::atomic<int> error{0};
    std::atomic<bool> sent{false};
    t.m_thread = std::thread([&] {
        std::vector<char> block(1 << 20);
        for (;;) {
            if (send(c.mine, block.data(), block.size(), MSG_NOSIGNAL) < 0) {
                error = errno;
                return;
            }
            sent = true;
        }
    });
    ASSERT_TRUE(testwait::Until([&] { return sent.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    t.EndAtOnce();
    t.m_thread.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    EXPECT_EQ(error.load(), EPIPE);
    EXPECT_TRUE(t.GetEndedAtOnce());
    EXPECT_TRUE(t.GetSignalStop());

    Loopback d;
    t.SetEndSocket(d.mine);
    t.SetEndSocket(-1);
    t.EndAtOnce();
    EXPECT_EQ(send(d.mine, "x", 1, MSG_NOSIGNAL), 1);
    char x = 0;
    EXPECT_EQ(recv(d.theirs, &x, 1, 0), 1);
    // A record made free ends nothing of its next worker.
    t.Reset();
    EXPECT_FALSE(t.GetEndedAtOnce());
}
