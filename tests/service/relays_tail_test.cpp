// The last bytes of a burst through the relay pair: a direction that stops
// right after a read that filled the relay's buffer, while the other
// direction streams on, delivers its tail at once, not when the other
// direction pauses or a timer of the kernel fires.

#include <gtest/gtest.h>

#include "relay_test_util.h"

using namespace relaytest;

namespace {

constexpr size_t kTailKiB = 1024;

// A plain target that takes whatever comes and counts it, and sends a burst
// of a given size when asked to.
class BurstTarget {
public:
    BurstTarget() {
        lfd_ = Listener(port_);
        worker_ = std::thread([this] { Serve(); });
    }
    ~BurstTarget() {
        done_ = true;
        worker_.join();
        close(lfd_);
    }
    uint16_t port() const { return port_; }
    uint64_t Received() const { return received_.load(); }
    void Send(size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        bursts_.push_back(n);
    }

private:
    void Serve() {
        int c = -1;
        while (!done_ && c < 0) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        std::vector<uint8_t> in(256 * kTailKiB);
        while (!done_ && c >= 0) {
            size_t burst = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!bursts_.empty()) {
                    burst = bursts_.front();
                    bursts_.erase(bursts_.begin());
                }
            }
            // The burst goes in one send, as a server with its answer at hand.
            if (burst > 0 && !SendAllBytes(c, std::vector<uint8_t>(burst, 'b').data(), burst)) break;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            ssize_t r = recv(c, in.data(), in.size(), 0);
            if (r <= 0) break;
            received_ += static_cast<uint64_t>(r);
        }
        if (c >= 0) close(c);
    }
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> received_{0};
    std::mutex mutex_;
    std::vector<size_t> bursts_;
    std::thread worker_;
};

struct RelayTailFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(TestPki().empty());
        logs = MakeTempDir("logs");
        LogFileGlobal.SetLogFile((logs + "/main.log").c_str());
        LogFileGlobal.SetLogFileInput((logs + "/report.log").c_str());
    }
    void TearDown() override {
        LogFileGlobal.SetLogFileInput("");
        LogFileGlobal.SetLogFile("");
    }
    // The client relay in front of the server relay in front of target;
    // true once both listen.
    bool StartPair(RelayService& server, RelayService& client, uint16_t target) {
        LoadKrsec(server.s.rig.m_krsec, TestPki() + "/server");
        server.s.cfg.server_recv_ip = "127.0.0.1";
        server.s.cfg.server_recv_port = ClosedPort();
        server.s.cfg.server_send_ip = "127.0.0.1";
        server.s.cfg.server_send_port = target;
        LoadKrsec(client.s.rig.m_krsec, TestPki() + "/client");
        client.s.cfg.client_recv_ip = "127.0.0.1";
        client.s.cfg.client_recv_port = ClosedPort();
        client.s.cfg.client_send_ip = "127.0.0.1";
        client.s.cfg.client_send_port = server.s.cfg.server_recv_port;
        client.s.cfg.client_tls_server = "localhost";
        server.Start(true);
        client.Start(false);
        return WaitListening(server.s.cfg.server_recv_port) && WaitListening(client.s.cfg.client_recv_port);
    }
    std::string logs;
};

}  // namespace

// The client streams toward the target without a pause, so the pumps of
// both relays always find more to read. Bursts from the target, each sent
// at once and then nothing: sizes that fill the relay's reads exactly
// (multiples of 60 KiB and of 64 KiB) and one that does not. The client
// gets each burst whole while the stream carries on: the stream is counted
// at the target, and however slow the machine, it moves no faster than the
// pump does, so the count stands for the passes the tail took. A tail that
// waited for the stream to pause, or for a timer of the kernel (about
// 200 ms), would let many MiB of the stream through first; one that goes
// at once lets a few reads' worth through.
TEST_F(RelayTailFixture, ABurstEndingOnAFullReadArrivesWhileTheOtherDirectionStreams) {
    BurstTarget target;
    RelayService server, client;
    ASSERT_TRUE(StartPair(server, client, target.port()));
    int fd = DialRelay(client.s.cfg.client_recv_port);
    ASSERT_GE(fd, 0);
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        std::vector<uint8_t> block(64 * kTailKiB, 's');
        while (streaming && SendAllBytes(fd, block.data(), block.size())) {
        }
    });
    // The stream is in full flow before the first burst.
    EXPECT_TRUE(testwait::Until([&] { return target.Received() >= 4 * kTailKiB * kTailKiB; }));
    for (size_t burst : {60 * kTailKiB, 64 * kTailKiB, 120 * kTailKiB, 128 * kTailKiB, 960 * kTailKiB,
                         1024 * kTailKiB, 100 * kTailKiB + 7}) {
        const uint64_t before = target.Received();
        target.Send(burst);
        const std::vector<uint8_t> got = ReadBytes(fd, burst, 30);
        const uint64_t carried = target.Received() - before;
        EXPECT_EQ(got.size(), burst);
        EXPECT_LT(carried, 16 * kTailKiB * kTailKiB) << "a burst of " << burst << " bytes";
    }
    streaming = false;
    shutdown(fd, SHUT_RDWR);
    stream.join();
    close(fd);
    EXPECT_LT(client.Stop(), 4.0);
    EXPECT_LT(server.Stop(), 4.0);
}
