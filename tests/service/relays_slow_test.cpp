// A thousand connections through the TLS server relay, half of them broken
// off in the middle of the handshake: afterwards the process holds as many
// descriptors and threads as before.

#include <gtest/gtest.h>

#include "relay_test_util.h"

using namespace relaytest;

TEST(RelaySoak, ThousandConnectionsHalfBrokenLeaveNothingBehind) {
    ASSERT_FALSE(TestPki().empty());
    std::string logs = MakeTempDir("logs");
    LogFileGlobal.SetLogFile((logs + "/main.log").c_str());
    LogFileGlobal.SetLogFileInput((logs + "/report.log").c_str());
    QmKrsec client_owner;
    LoadKrsec(client_owner, TestPki() + "/client");
    EchoServer target;
    RelayService r;
    LoadKrsec(r.s.rig.m_krsec, TestPki() + "/server");
    QmConfig& c = r.s.cfg;
    c.server_recv_ip = "127.0.0.1";
    c.server_recv_port = ClosedPort();
    c.server_send_ip = "127.0.0.1";
    c.server_send_port = target.port();
    c.server_need_cert = true;
    r.Start(true);
    ASSERT_TRUE(WaitListening(c.server_recv_port));
    // The counts are taken once the started service has settled: the same
    // in two looks a fifth of a second apart.
    size_t fds_before = OpenFds();
    size_t threads_before = Threads();
    testwait::Until([&] {
        const size_t fds = OpenFds(), threads = Threads();
        const bool same = fds == fds_before && threads == threads_before;
        fds_before = fds;
        threads_before = threads;
        return same;
    }, testwait::kDeadline, 200);

    std::atomic<int> echoed{0}, broken{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&, i] {
            for (int k = 0; k < 125; ++k) {
                if ((i + k) % 2 == 0) {
                    // A client that starts a handshake and goes away in it.
                    int fd = DialRelay(c.server_recv_port);
                    if (fd < 0) continue;
                    uint8_t hello_start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
                    SendAllBytes(fd, hello_start, sizeof(hello_start));
                    if (k % 4 == 0) {
                        linger l{1, 0};  // some with a reset
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                    }
                    close(fd);
                    ++broken;
                    continue;
                }
                TlsClient client(client_owner);
                try {
                    if (!client.Open(c.server_recv_port)) continue;
                    std::vector<uint8_t> text(1024, static_cast<uint8_t>('a' + k % 26)), back;
                    client.Send(text);
                    if (client.Recv(text.size(), back) == 0 && back == text) ++echoed;
                } catch (...) {
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(broken.load(), 500);
    EXPECT_EQ(echoed.load(), 500);

    // Ended workers are swept before the next accept wait (1 s).
    testwait::Until([&] { return OpenFds() <= fds_before && Threads() <= threads_before; });
    EXPECT_EQ(OpenFds(), fds_before);
    EXPECT_EQ(Threads(), threads_before);
    EXPECT_LT(r.Stop(), 4.0);
    EXPECT_FALSE(r.failed) << r.error.GetString();
    LogFileGlobal.SetLogFileInput("");
    LogFileGlobal.SetLogFile("");
}
