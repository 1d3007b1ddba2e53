// The single-file receiver under threads: a connection's wait before its
// admission (TLS handshake, header) is spent in a worker of the listener,
// never on the thread that receives files, and admitted senders wait their
// turn in the order they were admitted. Meant for the ThreadSanitizer build;
// it runs in every build.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "transfer_util.h"

using namespace svctest;

namespace {

// A plain sender played by hand as far as its header: the header sent whole
// and its first code read; its second code, the receiver's answer to the
// header, is left to the test. rtt_ms: its link's round trip, which passes
// between the receiver's first code and the header's arrival. The
// connection, or -1.
int HeaderSent(uint16_t port, const std::string& name, uint64_t size, int32_t buf_kib = 1, int rtt_ms = 0) {
    const int fd = nettest::Dial(port);
    if (fd < 0) return -1;
    const std::vector<uint8_t> header = HeaderRecord(name, size, buf_kib);
    const std::vector<uint8_t> len = Code(header.size());
    nettest::WriteBytes(fd, len.data(), len.size());
    uint64_t first = 1;
    if (!ReadCode(fd, first) || first != 0) {
        close(fd);
        return -1;
    }
    // The link's delay is what the caller plays.
    if (rtt_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rtt_ms));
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
    // busy: the passes wait until the test lets them run, as while the main
    // thread runs the profile's actions or serves another listener.
    RunningReceiver(bool tls, int32_t grace, bool busy_at_start = false) : busy(busy_at_start) {
        ReceiveOnLoopback(s);
        s.cfg.limit_auth = grace;
        s.cfg.timeout_inactivity = 0;
        if (tls) BindServerKeys(s);
        s.svc.m_transfer.Listen();
        port = ListenPort(s);
        main = std::thread([this] {
            while (s.svc.m_ctx.StopWord() == QmStopWord::kNone) {
                if (busy) {
                    // The main thread elsewhere is the behaviour under test.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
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
    // A sender of a file of size bytes (one block below a KiB) played by hand
    // as far as its header, once it waits for its turn at place. Its
    // connection, or -1.
    int Queued(const std::string& name, size_t place, uint64_t size = 0) {
        const int fd = HeaderSent(port, name, size);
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
        // The passes read STOP; a busy main thread comes back to them.
        busy = false;
        WriteWord(s.input, "STOP");
        main.join();
        s.svc.m_transfer.EndListen();
    }
    Service s;
    uint16_t port = 0;
    std::atomic<bool> busy;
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
// their admission once it is done: the holder keeps them past the
// receiver's own answer limit, and with no newcomer at the cap their turns
// are still theirs (their senders may wait longer by their own profile).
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

// A sender that sent its whole file behind its header and shut its sending
// half while it waited has not gone: in clear its bytes wait in the
// kernel, through TLS the session may have read them ahead with the header.
// Its turn takes them.
TEST(RecvQueue, ASenderThatSentItsWholeFileBeforeItsEndKeepsItsTurn) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "in clear");
        RunningReceiver r(tls, 30, true);
        svctest::ScriptedPeer peer(tls, r.port);
        ASSERT_GE(peer.fd, 0);
        const std::vector<uint8_t> block = Pattern(5, 9);
        const std::vector<uint8_t> header = HeaderRecord("w.bin", block.size(), 1);
        ASSERT_EQ(peer.Length(header.size()), 0u);
        std::vector<uint8_t> wire = header;
        for (const std::vector<uint8_t>& payload : {block, CrcRecord(QmFile::MakeCrc32Ext(block))}) {
            const std::vector<uint8_t> len = Code(payload.size());
            wire.insert(wire.end(), len.begin(), len.end());
            wire.insert(wire.end(), payload.begin(), payload.end());
        }
        peer.Send(wire);
        ASSERT_EQ(shutdown(peer.fd, SHUT_WR), 0);
        ASSERT_TRUE(testwait::Until([&] { return r.Waiting() == 1; }));
        r.busy = false;
        EXPECT_TRUE(testwait::Until([&] { return r.Received().size() == 1; }));
        EXPECT_EQ(ReadBin(r.s.cfg.recv_catalog + "/w.bin"), block);
    }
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

namespace {

// How a flood's connection holds a place of the receiver.
enum class Hold { kQueueAndHangUp, kQueueAndStay, kOneByte, kSilent, kLengthAndStall, kTrickle };

// The pace of a trickling connection of the flood: a byte of its length
// code and then of its header every so many milliseconds.
constexpr long kTrickleMs = 50;

// One connection of the flood: a sender that queues (its header sent whole,
// its answer left unread) and hangs up or stays, or one that sends a byte,
// or none, and stalls, or one that sends its length code whole, reads the
// receiver's first code and stalls, or one that trickles (its first byte
// here, the rest at kTrickleMs from the flood's loop, all but the header's
// last: a header sent whole would queue it). Its descriptor while it holds on, else -1. Raw calls
// only: it runs in the flood's child.
int FloodPeer(uint16_t port, Hold hold, const std::vector<uint8_t>& length, const std::vector<uint8_t>& header,
              bool& placed) {
    const int fd = nettest::Dial(port, 1);
    placed = fd >= 0;
    if (fd < 0 || hold == Hold::kSilent) return fd;
    if (hold == Hold::kOneByte || hold == Hold::kTrickle) {
        (void)send(fd, hold == Hold::kTrickle ? static_cast<const void*>(length.data()) : "x", 1, MSG_NOSIGNAL);
        return fd;
    }
    uint8_t first[8];
    if (hold == Hold::kLengthAndStall) {
        pollfd p{fd, POLLIN, 0};
        if (send(fd, length.data(), length.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(length.size()) &&
            poll(&p, 1, 1000) == 1 && recv(fd, first, sizeof(first), MSG_WAITALL) == 8)
            return fd;
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLIN, 0};
    const bool queued = send(fd, length.data(), length.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(length.size()) &&
                        poll(&p, 1, 1000) == 1 && recv(fd, first, sizeof(first), MSG_WAITALL) == 8 &&
                        send(fd, header.data(), header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(header.size());
    placed = queued;
    if (queued && hold == Hold::kQueueAndStay) return fd;
    // A little while for its worker to queue it: a hang-up that comes with
    // the header ends it in its worker.
    if (queued) (void)poll(&p, 1, 100);
    close(fd);
    return -1;
}

// The flood from a child process (its descriptors are not the service's):
// `slots` connections held as `hold` says, each opened again as soon as the
// receiver cuts it when reopen (else only until it was placed once), for at
// most a minute; with every_ms, one connection opened every so many
// milliseconds instead, into a slot the receiver has cut, each a newcomer
// that holds on. It counts the
// connections it placed (opened, or queued by their header) where the test
// sees them.
struct FloodReceiver {
    FloodReceiver(uint16_t port, Hold hold, size_t slots, bool reopen, long every_ms = 0) {
        void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        placed = new (shared) std::atomic<int>(0);
        // The child of a threaded program allocates nothing.
        const std::vector<uint8_t> header = HeaderRecord("flood.bin", 5, 1);
        const std::vector<uint8_t> length = Code(header.size());
        pid = fork();
        if (pid == 0) Run(port, hold, std::min<size_t>(slots, kSlots), reopen, every_ms, length, header);
    }
    ~FloodReceiver() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (placed != nullptr) munmap(placed, sizeof(std::atomic<int>));
    }
    FloodReceiver(const FloodReceiver&) = delete;
    FloodReceiver& operator=(const FloodReceiver&) = delete;

    static constexpr size_t kSlots = 16;
    [[noreturn]] void Run(uint16_t port, Hold hold, size_t slots, bool reopen, long every_ms,
                          const std::vector<uint8_t>& length, const std::vector<uint8_t>& header) {
        int fds[kSlots];
        bool placed_once[kSlots] = {};
        // A trickler's bytes sent, and when its last one went.
        size_t trickled[kSlots] = {};
        timespec trickled_at[kSlots] = {};
        std::fill(fds, fds + kSlots, -1);
        timespec start{}, now{}, opened{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (now = start; now.tv_sec - start.tv_sec < 60; clock_gettime(CLOCK_MONOTONIC, &now)) {
            pollfd held[kSlots];
            size_t at[kSlots];
            size_t n = 0;
            const long since_ms = (now.tv_sec - opened.tv_sec) * 1000 + (now.tv_nsec - opened.tv_nsec) / 1000000;
            bool due = every_ms > 0 && since_ms >= every_ms;
            for (size_t i = 0; i < slots; ++i) {
                if (fds[i] < 0 && (every_ms > 0 ? due : reopen || !placed_once[i])) {
                    due = false;
                    opened = now;
                    bool got = false;
                    fds[i] = FloodPeer(port, hold, length, header, got);
                    placed_once[i] = placed_once[i] || got;
                    if (got) placed->fetch_add(1);
                    trickled[i] = 1;
                    trickled_at[i] = now;
                }
                const long trickled_ms = (now.tv_sec - trickled_at[i].tv_sec) * 1000 +
                                         (now.tv_nsec - trickled_at[i].tv_nsec) / 1000000;
                if (hold == Hold::kTrickle && fds[i] >= 0 && trickled_ms >= kTrickleMs &&
                    trickled[i] + 1 < length.size() + header.size()) {
                    const size_t k = trickled[i]++;
                    const uint8_t next = k < length.size() ? length[k] : header[k - length.size()];
                    (void)send(fds[i], &next, 1, MSG_NOSIGNAL);
                    trickled_at[i] = now;
                }
                if (fds[i] >= 0) {
                    held[n] = pollfd{fds[i], POLLIN, 0};
                    at[n++] = i;
                }
            }
            if (poll(held, n, 20) <= 0) continue;
            for (size_t k = 0; k < n; ++k) {
                if (held[k].revents == 0) continue;
                char drain[64];
                const ssize_t got = recv(held[k].fd, drain, sizeof(drain), MSG_DONTWAIT);
                if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
                close(held[k].fd);
                fds[at[k]] = -1;
            }
        }
        _exit(0);
    }

    pid_t pid = -1;
    std::atomic<int>* placed = nullptr;
};

// The cap the flood tests lower the receiver's to.
constexpr size_t kFloodCap = 4;

struct FloodRow {
    const char* what;
    Hold hold;
    // Connections beyond the cap: those that find it full come back at
    // once, so every place freed is contested.
    size_t over_cap;
    bool reopen;
    // What the honest sender waits for: the connections the flood placed,
    // and the senders queued (all of them there before it comes).
    int placed;
    size_t queued;
    // ... and the places they held at once (workers and queued senders).
    size_t held;
    // The receiver's grace, which is also the answer limit its queued
    // senders are held to.
    int32_t grace;
};

void PrintTo(const FloodRow& row, std::ostream* os) { *os << row.what; }

// The soft descriptor limit lowered so that the receiver's cap is cap
// (kFloodCap unless told), put back when it goes; busy says why not when the
// process already holds too many descriptors for it.
struct FloodCapLimit {
    explicit FloodCapLimit(size_t cap = kFloodCap) {
        if (getrlimit(RLIMIT_NOFILE, &old) != 0) return;
        const int lowest_free = dup(0);
        close(lowest_free);
        const rlim_t soft = ARKEM_RESERVED_FDS + 2 * cap;
        if (static_cast<rlim_t>(lowest_free) + 40 > soft) {
            busy = std::to_string(lowest_free) + " descriptors in use";
            return;
        }
        rlimit tight = old;
        tight.rlim_cur = soft;
        lowered = setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~FloodCapLimit() {
        if (lowered) setrlimit(RLIMIT_NOFILE, &old);
    }
    FloodCapLimit(const FloodCapLimit&) = delete;
    FloodCapLimit& operator=(const FloodCapLimit&) = delete;
    rlimit old{};
    bool lowered = false;
    std::string busy;
};

struct RecvQueueFlood : ::testing::TestWithParam<FloodRow> {};

}  // namespace

// The receiver's main thread is busy elsewhere while a flood holds every
// place under a lowered cap: queued senders that hang up, queued senders
// that stay past the answer limit, connections that send one byte and
// stall, silent ones. An honest sender that comes during the flood gets a
// place (the gone and the overdue are dropped, a staller gives way to it),
// and its file arrives once the main thread is back. Sampled all along, the
// workers and the queued senders never outnumber the cap.
TEST_P(RecvQueueFlood, AnHonestSenderGetsThroughAFullQueue) {
    const FloodRow row = GetParam();
    constexpr size_t kCap = kFloodCap;
    FloodCapLimit limit;
    if (!limit.busy.empty()) GTEST_SKIP() << limit.busy;
    ASSERT_TRUE(limit.lowered);
    ASSERT_EQ(ArkemWorkerCap(QmWorkerKind::kFileReceiver), kCap);
    RunningReceiver r(false, row.grace, true);
    // Its main thread and the listener's.
    const size_t steady = Threads();
    size_t most = 0;
    const auto held = [&] {
        const size_t threads = Threads();
        return (threads > steady ? threads - steady : 0) + r.Waiting();
    };
    // A worker that has ended may still be counted for a moment on a busy
    // machine, beside the one that took its place: a count past the cap is
    // taken only where it still stands through the next 20 ms, as workers
    // holding more connections than the cap would.
    auto sample = [&] {
        size_t now = held();
        if (now > kCap + 1) {
            testwait::Until(
                [&] {
                    now = std::min(now, held());
                    return now <= kCap + 1;
                },
                0.02, 2);
        }
        most = std::max(most, now);
    };
    FloodReceiver flood(r.port, row.hold, kCap + row.over_cap, row.reopen);
    ASSERT_GT(flood.pid, 0);
    ASSERT_TRUE(testwait::Until([&] {
        sample();
        return flood.placed->load() >= row.placed && r.Waiting() >= row.queued && most >= row.held;
    })) << "the flood never came: " << flood.placed->load() << " placed, " << r.Waiting() << " queued, " << most
        << " held";
    // The honest sender tries again whenever it is closed at the cap, ended
    // to make room or let go unanswered, until its file is in; the main
    // thread is back once it had a place.
    const std::vector<uint8_t> block = Pattern(5, 3);
    const auto t0 = std::chrono::steady_clock::now();
    bool sent = false;
    int places = 0;
    while (!sent && testwait::Since(t0) < 30) {
        int honest = -1;
        if (!testwait::Until(
                [&] {
                    sample();
                    honest = HeaderSent(r.port, "f.bin", block.size());
                    return honest >= 0;
                },
                30 - testwait::Since(t0)))
            break;
        ++places;
        timeval limit{30, 0};
        setsockopt(honest, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        // Its worker queues it as soon as its header passed, unless a
        // newcomer ended it first; once the main thread is back, its turn
        // may have come already (a look that takes nothing).
        testwait::Until([&] {
            sample();
            char next = 0;
            const ssize_t got = recv(honest, &next, 1, MSG_PEEK | MSG_DONTWAIT);
            return r.Waiting() > 0 || got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        });
        r.busy = false;
        sent = HeaderAnswer(honest) == 0 && Frame(honest, block) == 0 &&
               Frame(honest, CrcRecord(QmFile::MakeCrc32Ext(block))) == 0;
        close(honest);
    }
    EXPECT_TRUE(sent) << "places had: " << places;
    if (sent) {
        EXPECT_TRUE(testwait::Until([&] {
            sample();
            const std::vector<std::string> got = r.Received();
            return std::find(got.begin(), got.end(), "f.bin") != got.end();
        }));
        EXPECT_EQ(ReadBin(r.s.cfg.recv_catalog + "/f.bin"), block);
    }
    // A worker that has just queued its sender is counted twice for an
    // instant.
    EXPECT_LE(most, kCap + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, RecvQueueFlood,
    ::testing::Values(FloodRow{"queue and hang up", Hold::kQueueAndHangUp, 2, true, kFloodCap, 0, 0, 30},
                      // Dropped once overdue; one that came back would be a
                      // new sender, and one whose turn came holds the turn
                      // for the grace, which the turn's own limit bounds.
                      // Each of them queued (placed), not all at one time: on
                      // a busy machine the first is overdue before the last
                      // has queued.
                      FloodRow{"queue and stay past the answer limit", Hold::kQueueAndStay, 0, false, kFloodCap, 0, 0, 2},
                      FloodRow{"one byte and stall", Hold::kOneByte, 2, true, kFloodCap + 2, 0, kFloodCap, 30},
                      FloodRow{"silent", Hold::kSilent, 2, true, kFloodCap + 2, 0, kFloodCap, 30},
                      // Each answer, and the connection's first second, keep
                      // a peer at its part that long: these hold their
                      // places that long and no longer.
                      FloodRow{"length code, its answer read, then a stall", Hold::kLengthAndStall, 2, true,
                               kFloodCap + 2, 0, kFloodCap, 30},
                      FloodRow{"a byte every 50 ms", Hold::kTrickle, 2, true, kFloodCap + 2, 0, kFloodCap, 30}));

// Senders queued one right after another fill every place of the cap (the
// worker that has just queued one holds none of its own any more); at the
// cap a newcomer takes the place of the oldest sender queued past the
// receiver's own answer limit, and of that one only: the others keep their
// turns, as their senders may wait longer by their own profiles.
TEST(RecvQueue, ANewcomerAtTheCapTakesTheOldestOverdueSendersPlaceOnly) {
    constexpr size_t kCap = kFloodCap;
    FloodCapLimit limit;
    if (!limit.busy.empty()) GTEST_SKIP() << limit.busy;
    ASSERT_TRUE(limit.lowered);
    ASSERT_EQ(ArkemWorkerCap(QmWorkerKind::kFileReceiver), kCap);
    RunningReceiver r(false, 1, true);
    std::vector<int> queued;
    for (size_t i = 0; i < kCap; ++i) {
        queued.push_back(r.Queued("q" + std::to_string(i) + ".bin", i + 1));
        ASSERT_GE(queued.back(), 0) << i;
    }
    // The receiver's answer limit (its grace, a second) passes by more than
    // a second: the pause is the behaviour under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const int newcomer = HeaderSent(r.port, "n.bin", 0);
    ASSERT_GE(newcomer, 0);
    const auto ended = [](int fd) {
        char c = 0;
        return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(testwait::Until([&] { return ended(queued[0]) && r.Waiting() == kCap; })) << r.Waiting();
    for (size_t i = 1; i < kCap; ++i) EXPECT_FALSE(ended(queued[i])) << i;
    for (int fd : queued) close(fd);
    close(newcomer);
}

namespace {

// A sender whose large file holds the receiver's turn, played by hand on a
// thread of its own: its header answered as its turn begins, its blocks
// come a few at a time, each far ahead of the receiver's rate floor and of
// its limit between records, until it is told to hurry; the rest then come
// at once and its file is whole.
struct TurnHolder {
    static constexpr int32_t kBlockKib = 32;
    static constexpr size_t kBlocks = 200;
    explicit TurnHolder(uint16_t port) {
        const std::vector<uint8_t> block = Pattern(kBlockKib * 1024, 7);
        fd = HeaderSent(port, "big.bin", block.size() * kBlocks, kBlockKib);
        if (fd < 0) return;
        timeval limit{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        thread = std::thread([this, block] {
            const std::vector<uint8_t> crc = CrcRecord(QmFile::MakeCrc32Ext(block));
            bool ok = HeaderAnswer(fd) == 0;
            answered = ok;
            for (size_t i = 0; ok && i < kBlocks; ++i) {
                ok = Frame(fd, block) == 0 && Frame(fd, crc) == 0;
                // The pace is what holds the turn: a block every 100 ms,
                // until it is told to hurry.
                std::unique_lock<std::mutex> lock(pace);
                told.wait_for(lock, std::chrono::milliseconds(100), [this] { return hurry.load(); });
            }
            sent = ok;
            done = true;
        });
    }
    ~TurnHolder() {
        Hurry();
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
    TurnHolder(const TurnHolder&) = delete;
    TurnHolder& operator=(const TurnHolder&) = delete;
    void Hurry() {
        {
            std::lock_guard<std::mutex> lock(pace);
            hurry = true;
        }
        told.notify_all();
    }
    int fd = -1;
    std::atomic<bool> answered{false};
    std::atomic<bool> hurry{false};
    std::mutex pace;
    std::condition_variable told;
    std::atomic<bool> done{false};
    std::atomic<bool> sent{false};
    std::thread thread;
};

// The cap the attacks on a held turn lower the receiver's to: the turn, the
// honest senders queued behind it and what the attacker holds beside them.
constexpr size_t kTurnCap = 8;

struct TurnAttackRow {
    const char* what;
    // Senders queued behind the turn, their headers passed.
    size_t honest;
    // Places taken by connections that sent one byte and stall, each opened
    // again as soon as the receiver cuts it ...
    size_t stallers;
    // ... and by senders that queued and then hung up.
    size_t hung_up;
    // The honest senders that lose their places, oldest first.
    size_t lost;
};

void PrintTo(const TurnAttackRow& row, std::ostream* os) { *os << row.what; }

struct RecvTurnAttack : ::testing::TestWithParam<TurnAttackRow> {};

}  // namespace

// A large file holds the receiver's turn past its own answer limit while
// senders whose headers passed wait behind it, and the rest of the places
// under a lowered cap are filled; then a connection that sends one byte and
// stalls comes every 100 ms for as long as it takes every queued sender to
// be overdue by that limit. A newcomer takes the place of a connection still
// awaiting its admission before that of a sender whose header passed, after
// a sender that hung up, and that of the oldest overdue sender only when
// nothing else holds a place: the honest senders keep their turns and get
// their files. Sampled all along, the connections held (the workers, the
// queued senders and the one whose turn it is) never outnumber the cap.
TEST_P(RecvTurnAttack, HonestSendersKeepTheirTurns) {
    const TurnAttackRow row = GetParam();
    constexpr size_t kCap = kTurnCap;
    constexpr int32_t kGrace = 1;
    ASSERT_EQ(1 + row.honest + row.stallers + row.hung_up, kCap);
    FloodCapLimit limit(kCap);
    if (!limit.busy.empty()) GTEST_SKIP() << limit.busy;
    ASSERT_TRUE(limit.lowered);
    ASSERT_EQ(ArkemWorkerCap(QmWorkerKind::kFileReceiver), kCap);
    RunningReceiver r(false, kGrace);
    // The receiver's main thread and the listener's, and the holder's.
    const size_t steady = Threads() + 1;
    TurnHolder holder(r.port);
    ASSERT_GE(holder.fd, 0);
    ASSERT_TRUE(testwait::Until([&] { return holder.answered && Threads() == steady; }));
    const std::vector<uint8_t> block = Pattern(5, 3);
    std::vector<int> honest;
    for (size_t i = 0; i < row.honest; ++i) {
        honest.push_back(r.Queued("h" + std::to_string(i) + ".bin", i + 1, block.size()));
        ASSERT_GE(honest.back(), 0) << i;
        timeval wait{60, 0};
        setsockopt(honest.back(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    const auto queued = std::chrono::steady_clock::now();
    const auto ended = [](int fd) {
        char c = 0;
        return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    };
    // A worker's thread is still listed an instant after its place went to
    // the next one: a reading over the cap counts once a second one, a
    // moment later, agrees.
    const auto held = [&] {
        const size_t waiting = r.Waiting();
        const size_t threads = Threads();
        return (threads > steady ? threads - steady : 0) + waiting + (holder.done ? 0 : 1);
    };
    size_t most = 0;
    const auto sample = [&] {
        size_t now = held();
        if (now > kCap) {
            testwait::Until([&] {
                now = std::min(now, held());
                return now <= kCap;
            }, 0.02, 1);
        }
        most = std::max(most, now);
    };
    {
        FloodReceiver stallers(r.port, Hold::kOneByte, row.stallers, true);
        FloodReceiver hung_up(r.port, Hold::kQueueAndHangUp, row.hung_up, false);
        ASSERT_TRUE(testwait::Until([&] {
            sample();
            return Threads() >= steady + row.stallers && hung_up.placed->load() >= static_cast<int>(row.hung_up);
        })) << "the places were never filled";
        FloodReceiver newcomers(r.port, Hold::kOneByte, FloodReceiver::kSlots, false, 100);
        // Every queued sender overdue by the receiver's answer limit (a
        // deadline in whole seconds ends a second past), with a second to
        // spare; and the oldest let go where one is to be.
        EXPECT_TRUE(testwait::Until([&] {
            sample();
            return testwait::Since(queued) > kGrace + 2.0 && (row.lost == 0 || ended(honest[0]));
        })) << "the oldest sender kept its place";
        EXPECT_TRUE(testwait::Until([&] {
            sample();
            return r.Waiting() == row.honest - row.lost;
        })) << r.Waiting() << " wait for their turns";
        EXPECT_GT(newcomers.placed->load(), static_cast<int>(kCap)) << "the newcomers never came";
    }
    // The attack is over: the turn's sender finishes, and then each queued
    // one in its turn.
    holder.Hurry();
    EXPECT_TRUE(testwait::Until([&] { return holder.done.load(); }));
    EXPECT_TRUE(holder.sent);
    std::vector<std::string> expected{"big.bin"};
    const std::vector<uint8_t> crc = CrcRecord(QmFile::MakeCrc32Ext(block));
    for (size_t i = 0; i < honest.size(); ++i) {
        const bool got = HeaderAnswer(honest[i]) == 0 && Frame(honest[i], block) == 0 && Frame(honest[i], crc) == 0;
        EXPECT_EQ(got, i >= row.lost) << "sender " << i;
        if (i >= row.lost) expected.push_back("h" + std::to_string(i) + ".bin");
        close(honest[i]);
    }
    EXPECT_TRUE(testwait::Until([&] { return r.Received() == expected; })) << r.Received().size() << " received";
    for (size_t i = row.lost; i < honest.size(); ++i)
        EXPECT_EQ(ReadBin(r.s.cfg.recv_catalog + "/h" + std::to_string(i) + ".bin"), block) << i;
    EXPECT_LE(most, kCap);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RecvTurnAttack,
    ::testing::Values(TurnAttackRow{"one byte and stall", 3, 4, 0, 0},
                      // Gone, they give their places first, the stallers'
                      // after.
                      TurnAttackRow{"queued and hung up beside stallers", 3, 2, 2, 0},
                      // With nothing else to give way, the oldest overdue
                      // sender's place goes to the first newcomer, which then
                      // awaits its admission and gives way to the next.
                      TurnAttackRow{"overdue senders alone", 7, 0, 0, 1}));

// Senders that send a whole valid header and then nothing fill every place
// under a lowered cap and keep coming, while the receiver's main thread is
// busy elsewhere: with TLS off the header is all a sender shows, so the
// queue holds stallers and honest senders alike, and a newcomer takes the
// place of the oldest one overdue by the receiver's answer limit. Honest
// senders on a link of 50 ms come meanwhile, four at a time, until 24 of
// them were let go (a race of a moment, such as a newcomer that comes while
// a worker makes its answer, shows only now and then): each one only once
// it was overdue, never while its header was on its way, and those that
// sent theirs earlier first. A sender closed at the cap ends before the
// receiver's first code, with its length code unread, and tries again; one
// let go while its header is on its way has had that code: it ends right
// after its header, or is reset with its header unread, which is the fault
// this test is named after.
TEST(RecvQueue, AmongHeaderStallersNoHonestSenderGoesBeforeItIsOverdue) {
    constexpr size_t kCap = kFloodCap;
    constexpr int32_t kGrace = 1;
    constexpr int kLetGo = 24;
    FloodCapLimit limit(kCap);
    if (!limit.busy.empty()) GTEST_SKIP() << limit.busy;
    ASSERT_TRUE(limit.lowered);
    ASSERT_EQ(ArkemWorkerCap(QmWorkerKind::kFileReceiver), kCap);
    RunningReceiver r(false, kGrace, true);
    FloodReceiver stallers(r.port, Hold::kQueueAndStay, kCap, false, 100);
    ASSERT_TRUE(testwait::Until([&] { return r.Waiting() == kCap; })) << r.Waiting() << " queued";
    // Each honest sender let go: seconds from the start to its header and to
    // its end.
    struct Gone {
        double sent, ended;
    };
    std::mutex mutex;
    std::vector<Gone> gone;
    // Those reset after the receiver's first code: let go with their headers
    // unread.
    std::vector<Gone> reset;
    const auto let_go = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return gone.size() + reset.size();
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> honest;
    for (int i = 0; i < 4; ++i) {
        honest.emplace_back([&] {
            while (let_go() < kLetGo && testwait::Since(t0) < 90) {
                const double dialed = testwait::Since(t0);
                const int fd = HeaderSent(r.port, "h.bin", 5, 1, 50);
                if (fd < 0) {
                    // No first code: closed at the cap with its length code
                    // unread, or ended before its first answer. It tries
                    // again.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const double sent = testwait::Since(t0);
                timeval wait{30, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
                // The main thread stays away: no answer ever comes.
                errno = 0;
                EXPECT_EQ(HeaderAnswer(fd), -1);
                const int err = errno;
                const double ended = testwait::Since(t0);
                close(fd);
                // A reset after the first code finds the header unread: its
                // worker was ended while the header was on its way. Only a
                // sender whose header left past the receiver's own limit
                // from its connection (a busy machine's pause) may be
                // ended so by its own worker, by a reset or by a close that
                // came before its header; it proves nothing here and tries
                // again.
                if (sent - dialed >= kGrace - 0.05) continue;
                std::lock_guard<std::mutex> lock(mutex);
                (err == ECONNRESET ? reset : gone).push_back({sent, ended});
            }
        });
    }
    for (std::thread& t : honest) t.join();
    for (const Gone& g : reset)
        ADD_FAILURE() << "let go with its header unread: sent at " << g.sent << " s, reset at " << g.ended << " s";
    ASSERT_GE(gone.size() + reset.size(), static_cast<size_t>(kLetGo));
    for (const Gone& g : gone) {
        // Overdue once the limit has passed since its header (a deadline in
        // whole seconds: a tick of the coarse clock aside).
        EXPECT_GE(g.ended - g.sent, kGrace - 0.05) << "sent at " << g.sent << " s";
        // The one whose header came clearly earlier went no later.
        for (const Gone& other : gone) {
            if (g.sent + 0.05 < other.sent) {
                EXPECT_LE(g.ended, other.ended + 0.01) << g.sent << " " << other.sent;
            }
        }
    }
}

// A sender on a slow link (a round trip of 50 ms): its header, after the
// receiver's first code, comes in two parts 600 ms apart (a lost segment
// sent again), well within the receiver's grace. Meanwhile connections that send one byte and stall
// fill the other places under a lowered cap, and one more comes. The sender
// whose header is on its way keeps its place: a staller gives way to the
// newcomer, and the sender's file arrives.
TEST(RecvQueue, ASenderWhoseHeaderComesInTwoPartsKeepsItsPlace) {
    constexpr size_t kCap = kFloodCap;
    constexpr int32_t kGrace = 3;
    FloodCapLimit limit(kCap);
    if (!limit.busy.empty()) GTEST_SKIP() << limit.busy;
    ASSERT_TRUE(limit.lowered);
    ASSERT_EQ(ArkemWorkerCap(QmWorkerKind::kFileReceiver), kCap);
    RunningReceiver r(false, kGrace);
    const size_t steady = Threads();
    const int fd = nettest::Dial(r.port);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> block = Pattern(5, 3);
    const std::vector<uint8_t> header = HeaderRecord("split.bin", block.size(), 1);
    const std::vector<uint8_t> len = Code(header.size());
    nettest::WriteBytes(fd, len.data(), len.size());
    uint64_t first = 1;
    ASSERT_TRUE(ReadCode(fd, first));
    ASSERT_EQ(first, 0u);
    const size_t half = header.size() / 2;
    // The link's round trip, as HeaderSent plays it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    nettest::WriteBytes(fd, header.data(), half);
    const auto t0 = std::chrono::steady_clock::now();
    // The other places, taken by stallers younger than the sender.
    std::vector<int> stallers;
    for (size_t i = 1; i < kCap; ++i) {
        stallers.push_back(nettest::Dial(r.port));
        ASSERT_GE(stallers.back(), 0);
        (void)send(stallers.back(), "x", 1, MSG_NOSIGNAL);
    }
    ASSERT_TRUE(testwait::Until([&] { return Threads() >= steady + kCap; })) << Threads() - steady;
    // Past the moment its first part counts as bytes that came just now
    // (the first part's age is the case under test).
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(200));
    const int newcomer = nettest::Dial(r.port);
    ASSERT_GE(newcomer, 0);
    (void)send(newcomer, "x", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(600));
    char c = 0;
    const bool cut = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    EXPECT_FALSE(cut) << "the sender whose header was on its way lost its place";
    nettest::WriteBytes(fd, header.data() + half, header.size() - half);
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const std::vector<uint8_t> crc = CrcRecord(QmFile::MakeCrc32Ext(block));
    EXPECT_TRUE(HeaderAnswer(fd) == 0 && Frame(fd, block) == 0 && Frame(fd, crc) == 0);
    EXPECT_TRUE(testwait::Until([&] { return r.Received() == std::vector<std::string>{"split.bin"}; }));
    close(fd);
    close(newcomer);
    for (int s : stallers) close(s);
}
