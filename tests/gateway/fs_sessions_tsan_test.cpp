// The file server's connections by login and direction: one holder per key
// at any time, a newcomer stops the holder and takes over once it has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "arkem.h"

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
                    sessions.Take(key, &t);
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
