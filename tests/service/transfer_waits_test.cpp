// The single-file transfer against peers that hold it in a send or in the
// middle of a stream: a sender that never reads the receiver's answers, a
// sender that streams a huge block, a receiver that never reads the
// sender's block. Each wait ends at its bound, and STOP ends it within a
// second, whatever the peer does.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <thread>

#include "transfer_util.h"
#include "wait_until.h"

using namespace svctest;
using nettest::CatchErr;
using Clock = std::chrono::steady_clock;

namespace {

using testwait::Since;

// The receiver's pass beside the test's peer: whether a file came in, and
// the error it ended with.
std::future<std::pair<bool, QmErr>> ReceiveBesideWaits(Receiver& r) {
    return std::async(std::launch::async, [&r] {
        bool got = true;
        QmErr err = CatchErr([&] { got = r.Run(); });
        return std::make_pair(got, err);
    });
}

// Whether the pass ended within seconds; a pass still held then is a
// failure, and the peer's connection is reset (which frees a receiver
// blocked in a send).
template <class Reset>
bool EndsWithin(std::future<std::pair<bool, QmErr>>& rx, double seconds, Reset reset) {
    if (rx.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready) return true;
    reset();
    rx.wait();
    return false;
}

std::vector<uint8_t> Framed(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> wire = Code(payload.size());
    wire.insert(wire.end(), payload.begin(), payload.end());
    return wire;
}

// A plain sender past its header that sends 1 KiB blocks with right CRC
// records as fast as the receiver takes them and never reads an answer;
// its receive buffer is the smallest the kernel gives, so the receiver's
// answers soon have nowhere to go.
class DeafSender {
public:
    explicit DeafSender(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        const std::vector<uint8_t> block = Pattern(1024, 9);
        m_head = Framed(HeaderRecord("deaf.bin", 1ULL << 40, 1));
        m_block = Framed(block);
        const std::vector<uint8_t> crc = Framed(CrcRecord(QmFile::MakeCrc32Ext(block)));
        m_block.insert(m_block.end(), crc.begin(), crc.end());
    }
    ~DeafSender() { Reset(); }
    // Sends on a thread of its own until stopped or the receiver goes.
    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    // Whether the receiver has stopped taking bytes: nothing went for a
    // second while its answers wait unread here.
    bool Stalled() const { return m_stalled.load(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Stops and resets the connection: a receiver blocked in a send to it
    // is freed.
    void Reset() {
        Stop();
        if (m_fd >= 0) nettest::ResetClose(m_fd);
        m_fd = -1;
    }

private:
    void Run() {
        const std::vector<uint8_t>* piece = &m_head;
        size_t off = 0;
        while (!m_stop) {
            ssize_t n = send(m_fd, piece->data() + off, piece->size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<size_t>(n);
                if (off == piece->size()) {
                    piece = &m_block;
                    off = 0;
                }
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) == 0) {
                int unread = 0;
                if (ioctl(m_fd, FIONREAD, &unread) == 0 && unread > 0) m_stalled = true;
            }
        }
    }

    int m_fd = -1;
    std::vector<uint8_t> m_head, m_block;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stalled{false};
    std::thread m_thread;
};

class WaitsBothWays : public ::testing::TestWithParam<bool> {};

}  // namespace

// A sender that never reads the receiver's answers fills the receiver's
// send queue: the receiver's send then waits at most send_timeout, and STOP
// ends it within a second; nothing is left, and the next sender is served.
TEST(TransferWaits, ASenderThatNeverReadsEndsAtTheSendBoundOrAtStop) {
    struct Case {
        const char* name;
        uint32_t send_timeout;
        bool stop;
        double bound;  // from the stall to the end of the pass
    };
    for (const Case& c : {Case{"send_timeout", 2, false, 2 + 4.0}, Case{"STOP", 600, true, 2.5}}) {
        SCOPED_TRACE(c.name);
        Receiver r(false);
        r.s.cfg.limit_auth = 3600;  // neither the records' deadline nor the floor ends it
        r.listener.SetOutputTimeout(c.send_timeout);
        // The connections it takes send into a small queue.
        int small = 4096;
        setsockopt(r.listener.m_sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        auto rx = ReceiveBesideWaits(r);
        DeafSender deaf(r.port);
        deaf.Start();
        const bool stalled = testwait::Until([&] {
            return deaf.Stalled() || rx.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        if (!stalled || !deaf.Stalled()) {
            deaf.Reset();
            FAIL() << "the receiver ended before its answers filled its queue";
        }
        const auto t0 = Clock::now();
        if (c.stop) WriteWord(r.s.input, "STOP");
        const bool ended = EndsWithin(rx, c.bound + 20, [&] { deaf.Reset(); });
        const double held = Since(t0);
        EXPECT_TRUE(ended) << "the receiver was still blocked in its send";
        EXPECT_LT(held, c.bound);
        const auto [got, err] = rx.get();
        EXPECT_FALSE(got);
        EXPECT_EQ(err.mess_1, "<no error>") << err.GetString();
        EXPECT_EQ(r.s.rig.m_ctx.StopWord(), c.stop ? QmStopWord::kStop : QmStopWord::kNone);
        EXPECT_TRUE(Listing(r.folder).empty());
        deaf.Stop();
        if (c.stop) continue;
        Sender snd(false, r.port, "next.bin", 4);
        const std::vector<uint8_t> data = Pattern(10000, 3);
        WriteBin(snd.folder + "/next.bin", data);
        auto next = ReceiveBesideWaits(r);
        EXPECT_TRUE(snd.Run());
        EXPECT_TRUE(next.get().first);
        EXPECT_TRUE(ReadBin(r.folder + "/next.bin") == data);
    }
}

// A sender past its header streams a block of 256 MiB of a 64 GiB file at
// about a megabyte a second: every step of the receiver brings bytes, and
// STOP still ends the pass within a second or so, leaving nothing behind.
TEST_P(WaitsBothWays, StopEndsAReceiverWhileASenderStreams) {
    const bool tls = GetParam();
    Receiver r(tls);
    r.s.cfg.limit_auth = 3600;
    auto rx = ReceiveBesideWaits(r);
    ScriptedPeer peer(tls, r.port);
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(peer.Message(HeaderRecord("huge.bin", 64ULL << 30, 256 * 1024)));
    ASSERT_EQ(peer.Length(256ULL << 20), 0u);
    const std::vector<uint8_t> chunk = Pattern(64 * 1024, 2);
    const auto start = Clock::now();
    Clock::time_point t0{};
    bool stopped = false;
    while (rx.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && Since(start) < 20) {
        if (!stopped && Since(start) > 1) {
            WriteWord(r.s.input, "STOP");
            t0 = Clock::now();
            stopped = true;
        }
        try {
            peer.Send(chunk);
        } catch (...) {
            break;
        }
    }
    ASSERT_TRUE(stopped);
    const bool ended = EndsWithin(rx, 5, [&] { peer.Close(); });
    const double held = Since(t0);
    EXPECT_TRUE(ended);
    EXPECT_LT(held, 2.5) << "STOP went unseen while the bytes kept coming";
    const auto [got, err] = rx.get();
    EXPECT_FALSE(got);
    EXPECT_EQ(err.mess_1, "<no error>") << err.GetString();
    EXPECT_EQ(r.s.rig.m_ctx.StopWord(), QmStopWord::kStop);
    EXPECT_TRUE(Listing(r.folder).empty());
    peer.Close();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WaitsBothWays, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A receiver that takes the header and the length of a large block, then
// reads nothing more: the sender's send of the block waits at most
// send_timeout, and STOP ends it within a second.
TEST(TransferWaits, StopEndsASenderWhoseReceiverNeverReads) {
    uint16_t port = 0;
    int lfd = nettest::Listener(port);
    int small = 4096;
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    Sender snd(false, port, "big.bin", 16 * 1024);  // one block of 16 MiB
    snd.sock.SetOutputTimeout(600);
    snd.s.cfg.limit_auth = 3600;
    WriteBin(snd.folder + "/big.bin", Pattern(16 << 20, 8));
    auto tx = std::async(std::launch::async, [&] {
        bool sent = true;
        QmErr err = CatchErr([&] { sent = snd.Run(); });
        return std::make_pair(sent, err);
    });
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t len = 0;
    ASSERT_TRUE(ReadCode(fd, len));
    std::vector<uint8_t> zero = Code(0);
    nettest::WriteBytes(fd, zero.data(), zero.size());
    ASSERT_EQ(nettest::ReadBytes(fd, len).size(), len);
    nettest::WriteBytes(fd, zero.data(), zero.size());
    ASSERT_TRUE(ReadCode(fd, len));  // the block's length
    ASSERT_EQ(len, 16u << 20);
    nettest::WriteBytes(fd, zero.data(), zero.size());
    // The sender fills what the connection holds and waits for room.
    int queued = 0;
    ASSERT_TRUE(testwait::Until([&] {
        int now = 0;
        if (ioctl(fd, FIONREAD, &now) != 0) return false;
        const bool still = now == queued && now > 0;
        queued = now;
        return still;
    }, testwait::kDeadline, 500));
    const auto t0 = Clock::now();
    WriteWord(snd.s.input, "STOP");
    const bool ended = tx.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const double held = Since(t0);
    if (!ended) {
        nettest::ResetClose(fd);
        fd = -1;
    }
    const auto [sent, err] = tx.get();
    EXPECT_TRUE(ended) << "the sender was still blocked in its send";
    EXPECT_LT(held, 2.5);
    EXPECT_FALSE(sent);
    EXPECT_EQ(err.mess_1, "<no error>") << err.GetString();
    EXPECT_EQ(snd.s.rig.m_ctx.StopWord(), QmStopWord::kStop);
    if (fd >= 0) close(fd);
    close(lfd);
}
