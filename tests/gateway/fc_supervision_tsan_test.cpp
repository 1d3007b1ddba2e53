// Supervision of the file client's workers with stand-in workers and faster
// pauses: a refused send worker still lets the receive worker start, ended
// workers come back one pause later, running ones are left alone, and STOP
// joins both (meant for the ThreadSanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "gw_test_util.h"
#include "room_seams.h"
#include "wait_until.h"

using namespace gwtest;
using namespace svctest;

namespace {

std::atomic<int> g_send_starts{0};
std::atomic<int> g_recv_starts{0};

// The file client's supervision, without its start record.
void RunFileClient(FgSide& s) { QmFileGatewayTestSeam::RunClient(s.fgw); }

struct FileClient : SupervisedClient<FgSide> {
    FileClient(ArkemGwClientWorker send, ArkemGwClientWorker recv)
        : SupervisedClient<FgSide>(send, recv, RunFileClient, [](FgSide& s) {
              g_send_starts = 0;
              g_recv_starts = 0;
              s.cfg.fc_ip = "127.0.0.1";
              s.cfg.fc_port = 9;
              s.cfg.fc_tls_server = "localhost";
              s.cfg.login = "alice";
              QmQueue q;
              q.id_queue = "Q1";
              q.in_dir = s.dir;
              q.out_dir = s.dir;
              s.cfg.fc_queue.push_back(q);
          }) {}
};

}  // namespace

TEST(FcSupervision, ARefusedSendWorkerStillLetsTheReceiveWorkerStart) {
    FileClient c(
        [](QmThread& t) {
            ++g_send_starts;  // refused: ends without being admitted
            t.SetStoped(true);
        },
        [](QmThread& t) {
            ++g_recv_starts;
            t.SetStoped(true);
        });
    // One pass per second (0.1 s here): both come back in every pass.
    EXPECT_TRUE(testwait::Until([] { return g_send_starts.load() >= 3; }, testwait::kDeadline, 5))
        << g_send_starts.load() << " send starts";
    const auto t0 = std::chrono::steady_clock::now();
    const int at = g_send_starts.load();
    EXPECT_TRUE(testwait::Until([&] { return g_send_starts.load() >= at + 1; }, testwait::kDeadline, 1));
    const double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(c.Stop(), 10.0);  // ends at all, not how fast: a loaded machine is slow
    EXPECT_GE(g_recv_starts.load(), 2);
    EXPECT_LE(g_recv_starts.load(), g_send_starts.load());
    // One pass later (0.1 s here), with room for a loaded machine; a pass
    // that took the unscaled second of a real pause would show 1 s or more.
    EXPECT_LT(gap, 0.9);
}

TEST(FcSupervision, RunningWorkersAreLeftAloneAndBothAreJoinedAtStop) {
    FileClient c(
        [](QmThread& t) {
            ++g_send_starts;
            t.SetStarted(true);
            WaitForStop(t);
        },
        [](QmThread& t) {
            ++g_recv_starts;
            WaitForStop(t);
        });
    EXPECT_TRUE(testwait::Until([] { return g_send_starts.load() >= 1 && g_recv_starts.load() >= 1; }))
        << g_send_starts.load() << " send starts, " << g_recv_starts.load() << " receive starts";
    // Some passes of the supervision (0.1 s each here) go by: the pause is
    // what is tested, running workers are not started again during it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(c.Stop(), 10.0);  // ends at all, not how fast: a loaded machine is slow
    EXPECT_EQ(g_send_starts.load(), 1);
    EXPECT_EQ(g_recv_starts.load(), 1);
    EXPECT_FALSE(QmFileGatewayTestSeam::ClientSendWorker(c.s.fgw).m_thread.joinable());
    EXPECT_FALSE(QmFileGatewayTestSeam::ClientRecvWorker(c.s.fgw).m_thread.joinable());
}

TEST(FcSupervision, ASendWorkerHangingInItsConnectCannotHoldOffStop) {
    FileClient c([](QmThread& t) {
            ++g_send_starts;
            WaitForStop(t);
        },
        [](QmThread& t) {
            ++g_recv_starts;
            t.SetStoped(true);
        });
    // STOP comes while the supervision waits for the send worker to start.
    EXPECT_TRUE(testwait::Until([] { return g_send_starts.load() >= 1; })) << "the send worker never ran";
    EXPECT_LT(c.Stop(), 10.0);  // ends at all, not how fast: a loaded machine is slow
    EXPECT_EQ(g_recv_starts.load(), 0);
}
