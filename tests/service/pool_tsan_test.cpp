// The pool under threads: many short relayed connections at once, swept
// while others start, then STOP with some still open. Meant for the
// ThreadSanitizer build; it runs in every build.

#include <gtest/gtest.h>

#include "relay_test_util.h"

using namespace relaytest;

TEST(PoolThreads, ManyConnectionsSweptWhileOthersRun) {
    std::string logs = MakeTempDir("logs");
    LogFileGlobal.SetLogFile((logs + "/main.log").c_str());
    LogFileGlobal.SetLogFileInput((logs + "/report.log").c_str());
    EchoServer echo;
    RelayService r;
    PlainClientRelay(r, echo.port());
    QmConfig& c = r.s.cfg;
    size_t threads_before = Threads();
    r.Start(false);
    ASSERT_TRUE(WaitListening(c.client_recv_port));

    std::atomic<int> echoed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&, i] {
            for (int k = 0; k < 25; ++k) {
                int fd = DialRelay(c.client_recv_port);
                if (fd < 0) continue;
                std::string text = "client " + std::to_string(i) + " round " + std::to_string(k);
                SendAllBytes(fd, text.data(), text.size());
                std::vector<uint8_t> back = ReadBytes(fd, text.size(), 10);
                if (std::string(back.begin(), back.end()) == text) ++echoed;
                close(fd);
            }
        });
    }
    for (auto& t : clients) t.join();
    // A few left open while STOP arrives.
    std::vector<int> open_fds;
    for (int i = 0; i < 4; ++i) open_fds.push_back(DialRelay(c.client_recv_port));
    // Whether or not their workers have started, STOP ends them all: the
    // pause only lets some of them be running when it comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(r.Stop(), 6.0);  // slack for a loaded machine under the thread checker
    for (int fd : open_fds) close(fd);
    EXPECT_EQ(echoed.load(), 150);
    EXPECT_FALSE(r.failed) << r.error.GetString();
    EXPECT_TRUE(QmTlsRelaysTestSeam::Pool(r.relays).m_threads.empty());
    // The echo server's own threads end a moment after their connections.
    testwait::Until([&] { return Threads() <= threads_before; });
    EXPECT_EQ(Threads(), threads_before);
    LogFileGlobal.SetLogFileInput("");
    LogFileGlobal.SetLogFile("");
}
