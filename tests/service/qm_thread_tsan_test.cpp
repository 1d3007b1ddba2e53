// The worker record: a new record, the numeric thread id, and the flags and
// stop request shared by a worker and the main thread (run under TSan).

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/qm_thread.h"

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
