// Supervision of the IP gateway's workers, with stand-in client workers and
// with many pool connections: restarts, the started-or-stopped wait, STOP
// and the joins at the end (meant for the ThreadSanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "gw_test_util.h"
#include "wait_until.h"

using namespace gwtest;
using namespace svctest;

namespace {

std::atomic<int> g_gw_send_starts{0};
std::atomic<int> g_gw_recv_starts{0};

struct Client : SupervisedClient<GwSide> {
    Client(ArkemGwClientWorker send, ArkemGwClientWorker recv)
        : SupervisedClient<GwSide>(send, recv, [](GwSide& s) { QmIpGatewaySeam::RunClient(s.ipgw); }, [](GwSide& s) {
              g_gw_send_starts = 0;
              g_gw_recv_starts = 0;
              s.cfg.gw_client_send_ip = "127.0.0.1";
              s.cfg.gw_client_send_port = 9;
              s.cfg.gw_client_tls_server = "localhost";
              s.cfg.gw_client_dev = Local("tunc0", "10.9.0.1", "10.9.0.2");
          }) {}
};

}  // namespace

TEST(GwSupervision, ASendWorkerThatNeverStartsCannotHoldOffStop) {
    Client c(
        [](QmThread& t) {
            ++g_gw_send_starts;
            WaitForStop(t);
        },
        [](QmThread& t) {
            ++g_gw_recv_starts;
            t.SetStoped(true);
        });
    // STOP comes while the supervision waits for the send worker to start.
    EXPECT_TRUE(testwait::Until([] { return g_gw_send_starts.load() >= 1; })) << "the send worker never ran";
    // Eight seconds of 1-ms polls, ten times faster, plus the join.
    EXPECT_LT(c.Stop(), 10.0);  // ends at all, not how fast: a loaded machine is slow
    EXPECT_EQ(g_gw_send_starts.load(), 1);
    EXPECT_EQ(g_gw_recv_starts.load(), 0);
    EXPECT_FALSE(QmIpGatewaySeam::SendRecord(c.s.ipgw).m_thread.joinable());
}

TEST(GwSupervision, WorkersFailingAtOnceAreRestartedEveryPass) {
    Client c(
        [](QmThread& t) {
            ++g_gw_send_starts;
            t.m_send_bytes = 5;
            t.SetStoped(true);
        },
        [](QmThread& t) {
            ++g_gw_recv_starts;
            t.SetStoped(true);
        });
    // A pass sleeps one second (0.1 s here) before the next one.
    EXPECT_TRUE(testwait::Until([] { return g_gw_send_starts.load() >= 4; }, testwait::kDeadline, 5))
        << g_gw_send_starts.load() << " send starts";
    EXPECT_LT(c.Stop(), 10.0);  // ends at all, not how fast: a loaded machine is slow
    EXPECT_GE(g_gw_recv_starts.load(), 3);
    EXPECT_LE(g_gw_recv_starts.load(), g_gw_send_starts.load());
    EXPECT_TRUE(QmIpGatewaySeam::SendRecord(c.s.ipgw).GetStoped());  // joined, left as the worker left it
}

TEST(GwSupervision, RunningWorkersAreLeftAloneAndStoppedAtTheEnd) {
    Client c(
        [](QmThread& t) {
            ++g_gw_send_starts;
            t.SetStarted(true);
            WaitForStop(t);
        },
        [](QmThread& t) {
            ++g_gw_recv_starts;
            WaitForStop(t);
        });
    EXPECT_TRUE(testwait::Until([] { return g_gw_send_starts.load() >= 1 && g_gw_recv_starts.load() >= 1; }))
        << g_gw_send_starts.load() << " send starts, " << g_gw_recv_starts.load() << " receive starts";
    // Some passes of the supervision (0.1 s each here) go by: the pause is
    // what is tested, running workers are not started again during it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(c.Stop(), 10.0);  // ends at all, not how fast: a loaded machine is slow
    EXPECT_EQ(g_gw_send_starts.load(), 1);
    EXPECT_EQ(g_gw_recv_starts.load(), 1);
}

TEST(GwSupervision, TwentyPoolConnectionsThenStop) {
    GwSide s;
    s.cfg.recv_timeout = 1;
    s.cfg.gw_server_recv_ip = "127.0.0.1";
    s.cfg.gw_server_recv_port = 0;
    s.cfg.gw_server_dev = Local("tuns0", "10.9.0.2", "10.9.0.1");
    // With TLS a connection is admitted once its owner passed (without, only
    // once it carried a packet): each client opens a send connection (its
    // handshake, code 0, the server's length, the confirmation) and then
    // waits for packets.
    s.cfg.is_crypto_init = true;
    QmAdmit admit;
    admit.subject = OwnerOfKeys("client");
    admit.crc = QmFile::MakeCrc32Lower(admit.subject);
    s.cfg.gw_admit = {admit};
    Keys("server").CopyKrsec(s.rig.m_krsec);
    std::string log = s.dir + "/main.log";
    std::string report = s.dir + "/report.log";
    LogFileGlobal.SetLogFile(log.c_str());
    LogFileGlobal.SetLogFileInput(report.c_str());
    // A free port: bind 0 is not the profile's, so take one and let it go.
    uint16_t port = 0;
    {
        Listener l;
        port = l.port;
    }
    s.cfg.gw_server_recv_port = port;
    auto run = std::async(std::launch::async, [&] { QmIpGatewaySeam::RunServer(s.ipgw); });
    auto open_send = [](Peer& p) {
        if (!p.ok) return false;
        try {
            p.Code(0);
            if (p.RecvCode() == 0) return false;
            p.Code(1);
        } catch (const QmErr&) {
            return false;
        } catch (const QmExit&) {
            return false;
        }
        return true;
    };
    // Connections retried until the listener is up.
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < 20; ++i) {
        const bool connected = testwait::Until([&] {
            try {
                auto p = std::make_unique<Peer>(port);
                if (!p->ok) return false;
                clients.push_back(std::move(p));
                return true;
            } catch (const QmErr&) {
                return false;
            }
        });
        EXPECT_TRUE(connected) << "connection " << i << " was refused until the deadline";
        if (!connected) break;
        EXPECT_TRUE(open_send(*clients.back())) << "connection " << i;
    }
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // Every connection has its worker running before STOP is written.
    EXPECT_TRUE(testwait::Until([&] { return count(ReadText(report), "Запущен поток: Шлюза сервера") >= 20; }))
        << count(ReadText(report), "Запущен поток: Шлюза сервера") << " of 20 workers started";
    auto t0 = std::chrono::steady_clock::now();
    WriteWord(s.input, "STOP");
    EXPECT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    run.get();
    // The accept loop looks for STOP within one input timeout; every worker
    // then notices its stop request within one more.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0 + 1.0 + 3.0);  // slack for a loaded machine
    EXPECT_TRUE(QmIpGatewaySeam::Pool(s.ipgw).m_threads.empty());
    clients.clear();
    LogFileGlobal.SetLogFile("");
    LogFileGlobal.SetLogFileInput("");
    std::string records = ReadText(report);
    EXPECT_EQ(count(records, "Запущен поток: Шлюза сервера"), 20u);
    EXPECT_EQ(count(records, "Остановлен поток: Шлюза сервера"), 20u);
    std::string errors = ReadText(log);
    EXPECT_EQ(errors.find("____ERROR____"), std::string::npos) << errors;
}
