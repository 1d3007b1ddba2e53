// The file server's connections by login and direction: one holder per key
// at any time, a newcomer stops the holder and takes over once it has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "arkem.h"
#include "wait_until.h"

TEST(FsSessions, OneHolderPerKeyAndNewcomersTakeOver) {
    QmFsSessions sessions;
    std::atomic<int> inside{0}, most{0}, taken{0}, other_key{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
        workers.emplace_back([&, w] {
            QmThread t;
            const std::string key = w == 5 ? "bob\nSEND" : "alice\nSEND";
            for (int i = 0; i < 30; ++i) {
                t.SetSignalStop(false);
                try {
                    if (!sessions.Take(key, &t)) continue;
                } catch (const QmExit& e) {
                    EXPECT_EQ(e.GetCode(), QMSK_EXIT_SIGNAL);
                    continue;
                }
                if (w == 5) {
                    ++other_key;
                } else {
                    int n = ++inside;
                    int m = most.load();
                    while (n > m && !most.compare_exchange_weak(m, n)) {
                    }
                    ++taken;
                }
                // A holder works until a newcomer asks it to stop.
                auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
                while (!t.GetSignalStop() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
                if (w != 5) --inside;
                sessions.Release(key, &t);
            }
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(taken.load(), 0);
    // Another login is never held up by this one.
    EXPECT_EQ(other_key.load(), 30);
}

// Two newer connections of a login come at once while a third holds it: the
// holder is ended at once (its connection shut down, not only asked to
// stop), and of the two exactly the newer holds the login, whichever asks
// first; the older gives way, at once or once the newer asks it to end.
TEST(FsSessions, TheNewestOfTwoNewcomersHoldsAndTheHolderEndsAtOnce) {
    QmFsSessions sessions;
    const std::string key = "alice\nRECV";
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        QmThread holder, older, newer;
        holder.m_age = 1;
        older.m_age = 2;
        newer.m_age = 3;
        ASSERT_TRUE(sessions.Take(key, &holder));
        std::atomic<bool> go{false}, over{false};
        // -1: still asking; 0: gave way at once; 1: held the login.
        std::atomic<int> older_took{-1}, newer_took{-1};
        std::atomic<bool> holder_done{false};
        // A holder works until it is asked to stop, then lets go.
        auto work = [&](QmThread& t) {
            while (!t.GetSignalStop() && !over) std::this_thread::yield();
            sessions.Release(key, &t);
        };
        auto contend = [&](QmThread& t, std::atomic<int>& took) {
            return std::thread([&] {
                while (!go) std::this_thread::yield();
                const bool mine = sessions.Take(key, &t);
                took = mine ? 1 : 0;
                if (mine) work(t);
            });
        };
        std::thread h([&] {
            work(holder);
            holder_done = true;
        });
        std::thread a = round % 2 == 0 ? contend(older, older_took) : contend(newer, newer_took);
        std::thread b = round % 2 == 0 ? contend(newer, newer_took) : contend(older, older_took);
        go = true;
        const bool settled = testwait::Until([&] {
            return holder_done && newer_took == 1 && (older_took == 0 || (older_took == 1 && older.GetSignalStop()));
        });
        over = true;
        for (std::thread* t : {&h, &a, &b}) t->join();
        ASSERT_TRUE(settled) << older_took << newer_took;
        EXPECT_TRUE(holder.GetEndedAtOnce());
        EXPECT_FALSE(newer.GetSignalStop());
        if (older_took == 1) {
            EXPECT_TRUE(older.GetEndedAtOnce());
        }
        if (HasFailure()) break;
    }
}
