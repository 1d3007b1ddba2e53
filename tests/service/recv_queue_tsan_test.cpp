// The single-file receiver under threads: a connection's wait before its
// admission (TLS handshake, header) is spent in a worker of the listener,
// never on the thread that receives files, and admitted senders wait their
// turn in the order they were admitted. Meant for the ThreadSanitizer build;
// it runs in every build.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "transfer_util.h"

using namespace svctest;

namespace {

// A plain sender played by hand as far as its header: the header sent whole
// and its first code read; its second code, the receiver's answer to the
// header, is left to the test. The connection, or -1.
int HeaderSent(uint16_t port, const std::string& name, uint64_t size) {
    const int fd = nettest::Dial(port);
    if (fd < 0) return -1;
    const std::vector<uint8_t> header = HeaderRecord(name, size, 1);
    const std::vector<uint8_t> len = Code(header.size());
    nettest::WriteBytes(fd, len.data(), len.size());
    uint64_t first = 1;
    if (!ReadCode(fd, first) || first != 0) {
        close(fd);
        return -1;
    }
    nettest::WriteBytes(fd, header.data(), header.size());
    return fd;
}

// The answer to a header played by hand: 0 when it passed, -1 when the
// receiver closed the connection without one.
int64_t HeaderAnswer(int fd) {
    uint64_t code = 1;
    return ReadCode(fd, code) ? static_cast<int64_t>(code) : -1;
}

// A receiving service on a loopback port of the kernel's choice whose run
// loop's passes run on a thread of their own, as the service's main thread
// runs them, until STOP.
struct RunningReceiver {
    RunningReceiver(bool tls, int32_t grace) {
        ReceiveOnLoopback(s);
        s.cfg.limit_auth = grace;
        s.cfg.timeout_inactivity = 0;
        if (tls) BindServerKeys(s);
        s.svc.m_transfer.Listen();
        port = ListenPort(s);
        main = std::thread([this] {
            while (s.svc.m_ctx.StopWord() == QmStopWord::kNone) {
                s.svc.RunPass();
                const QmRecvFile& file = s.svc.m_transfer.Received();
                if (!file.m_complete) continue;
                std::lock_guard<std::mutex> lock(mutex);
                names.push_back(file.m_name);
            }
        });
    }
    // The files received so far, in their order.
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
    size_t Waiting() { return QmFileTransferTestSeam::Waiting(s.svc.m_transfer); }
    // A sender played by hand whose header is answered at once and who then
    // says nothing: it holds the receiver for the grace. Its connection, or
    // -1.
    int Holder() {
        const int fd = HeaderSent(port, "h.bin", 10);
        if (fd >= 0 && HeaderAnswer(fd) == 0) return fd;
        if (fd >= 0) close(fd);
        return -1;
    }
    // A sender of an empty file played by hand as far as its header, once it
    // waits for its turn at place. Its connection, or -1.
    int Queued(const std::string& name, size_t place) {
        const int fd = HeaderSent(port, name, 0);
        if (fd >= 0 && testwait::Until([&] { return Waiting() == place; })) return fd;
        if (fd >= 0) close(fd);
        return -1;
    }
    ~RunningReceiver() {
        Stop();
        LogFileGlobal.SetLogFile("");
    }
    // STOP, as a user writes it; the run's end closes the listener.
    void Stop() {
        if (!main.joinable()) return;
        WriteWord(s.input, "STOP");
        main.join();
        s.svc.m_transfer.EndListen();
    }
    Service s;
    uint16_t port = 0;
    std::mutex mutex;
    std::vector<std::string> names;
    std::thread main;
};

using testfiles::Threads;

// Connections that say nothing, each opened again as soon as the receiver
// cuts it.
struct SilentConnections {
    SilentConnections(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            peers.emplace_back([this, port] {
                while (on) {
                    const int fd = nettest::Dial(port);
                    if (fd < 0) continue;
                    ++opened;
                    // Nothing is sent; the receiver's close is what ends it.
                    pollfd p{fd, POLLIN, 0};
                    while (on && poll(&p, 1, 50) == 0) {
                    }
                    if (on) ++cut;
                    close(fd);
                }
            });
        }
    }
    ~SilentConnections() {
        on = false;
        for (std::thread& t : peers) t.join();
    }
    std::atomic<bool> on{true};
    std::atomic<int> opened{0};
    std::atomic<int> cut{0};
    std::vector<std::thread> peers;
};

}  // namespace

// Three silent connections, each opened again the moment the receiver cuts
// it at its grace, keep no honest sender out: it gets in on its first or
// second attempt, though its own wait for the answer to its header (twice
// its receive step, 2 s) is shorter than the receiver's grace (3 s).
TEST(RecvQueue, SilentConnectionsReopenedBackToBackKeepNoSenderOut) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        RunningReceiver r(tls, 3);
        SilentConnections silent(r.port, 3);
        ASSERT_TRUE(testwait::Until([&] { return silent.opened.load() >= 3; }));
        Sender snd(tls, r.port, "f.bin", 4);
        snd.s.cfg.limit_auth = 0;
        const std::vector<uint8_t> data = Pattern(40000, 5);
        WriteBin(snd.folder + "/f.bin", data);
        int attempts = 0;
        bool sent = false;
        while (!sent && attempts < 2) {
            ++attempts;
            try {
                sent = snd.Run();
            } catch (const QmErr& e) {
                ADD_FAILURE() << "attempt " << attempts << ": " << e.GetString();
            }
        }
        EXPECT_TRUE(sent) << "no file after " << attempts << " attempts";
        if (sent) {
            EXPECT_TRUE(testwait::Until([&] { return r.Received().size() == 1; }));
            EXPECT_EQ(ReadBin(r.s.cfg.recv_catalog + "/f.bin"), data);
        }
        // The silent ones are cut at their grace, and come back.
        EXPECT_TRUE(testwait::Until([&] { return silent.cut.load() >= 3; }));
    }
}

// Senders whose headers passed while another sender's file holds the
// receiver wait, unanswered, and are served one at a time in the order of
// their admission once it is done.
TEST(RecvQueue, AdmittedSendersAreServedInTheOrderOfTheirAdmission) {
    RunningReceiver r(false, 3);
    const int holder = r.Holder();
    ASSERT_GE(holder, 0);
    const int first = r.Queued("a.bin", 1);
    ASSERT_GE(first, 0);
    const int second = r.Queued("b.bin", 2);
    ASSERT_GE(second, 0);
    int ready = -1;
    EXPECT_TRUE(ioctl(first, FIONREAD, &ready) == 0 && ready == 0) << "answered before its turn";
    EXPECT_EQ(HeaderAnswer(first), 0);
    EXPECT_EQ(HeaderAnswer(second), 0);
    EXPECT_TRUE(testwait::Until([&] { return r.Received().size() == 2; }));
    EXPECT_EQ(r.Received(), (std::vector<std::string>{"a.bin", "b.bin"}));
    EXPECT_EQ(Listing(r.s.cfg.recv_catalog), (std::vector<std::string>{"a.bin", "b.bin"}));
    for (int fd : {holder, first, second}) close(fd);
}

// STOP while a file is being received, a sender waits for its turn and a
// silent connection holds a worker: the run ends within seconds, every
// connection is closed (the waiting sender's unanswered), nothing is left
// in the receiving folder and no thread outlives the listener.
TEST(RecvQueue, StopEndsTheWorkersAndLetsTheWaitingSendersGo) {
    // The thread checker starts a thread of its own with the first one.
    std::thread([] {}).join();
    const size_t threads_before = Threads();
    {
        RunningReceiver r(false, 30);
        // Its main thread and the listener's.
        const size_t steady = Threads();
        const int holder = r.Holder();
        ASSERT_GE(holder, 0);
        const int waiting = r.Queued("a.bin", 1);
        ASSERT_GE(waiting, 0);
        // The workers of both have ended; a silent connection holds one.
        ASSERT_TRUE(testwait::Until([&] { return Threads() == steady; }));
        const int silent = nettest::Dial(r.port);
        ASSERT_GE(silent, 0);
        ASSERT_TRUE(testwait::Until([&] { return Threads() == steady + 1; }));
        const auto start = std::chrono::steady_clock::now();
        r.Stop();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, 6.0);  // a receive step, an accept wait and a worker's step, with slack
        EXPECT_EQ(HeaderAnswer(waiting), -1);
        for (int fd : {holder, silent}) EXPECT_TRUE(nettest::PeerClosed(fd));
        EXPECT_TRUE(Listing(r.s.cfg.recv_catalog).empty());
        for (int fd : {holder, waiting, silent}) close(fd);
    }
    EXPECT_TRUE(testwait::Until([&] { return Threads() <= threads_before; }));
    EXPECT_EQ(Threads(), threads_before);
}
