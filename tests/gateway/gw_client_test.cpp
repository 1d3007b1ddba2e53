// The IP gateway client against a server that takes the connection and never
// answers: STOP still ends the client, within the look of a second of its
// started-or-stopped wait and one input timeout of the send worker.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "gw_test_util.h"

using namespace gwtest;
using namespace svctest;

TEST(GwClient, AServerThatNeverAnswersCannotHoldOffStop) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        GwSide s;
        s.cfg.tls_turn_off = !tls;
        s.cfg.is_crypto_init = tls;
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 1;
        s.cfg.timeout_inactivity = 60;
        s.cfg.log_catalog = s.dir;
        s.cfg.gw_client_send_ip = "127.0.0.1";
        s.cfg.gw_client_tls_server = "localhost";
        s.cfg.gw_client_dev = Local("tunh0", "10.9.0.1", "10.9.0.2/30");
        if (tls) Keys("client").CopyKrsec(s.rig.m_krsec);
        std::string log = s.dir + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
        Listener hung;
        s.cfg.gw_client_send_port = hung.port;
        QmSocket held;
        QmKrsec server_krsec;
        QmSignal server_sig;
        if (tls) Keys("server").CopyKrsec(server_krsec); else held.TurnOffTls();
        QmSetSleep(FastSleep);
        auto run = std::async(std::launch::async, [&] { QmIpGatewaySeam::RunClient(s.ipgw); });
        // The server takes the connection (and its handshake), then stays silent.
        ASSERT_TRUE(hung.Accept(held));
        held.SetInputTimeout(1);
        held.TlsServerAuth(&server_sig, server_krsec, false);
        // STOP comes while the client waits on the silent server (or a
        // moment before: the bound below holds either way).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto t0 = std::chrono::steady_clock::now();
        WriteWord(s.input, "STOP");
        ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        run.get();
        QmSetSleep(nullptr);
        LogFileGlobal.SetLogFile("");
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // 1000 pauses of 0.1 ms (each a little longer), then a second of the
        // worker; without the look for STOP it would never end.
        EXPECT_LT(took, 4.0);
        EXPECT_TRUE(QmIpGatewaySeam::SendRecord(s.ipgw).GetStoped());
        EXPECT_FALSE(QmIpGatewaySeam::RecvRecord(s.ipgw).m_thread.joinable());  // never started
        EXPECT_EQ(ReadText(log).find("____ERROR____"), std::string::npos) << ReadText(log);
    }
}

// The client's send worker takes the server's device message: what the
// server announces is checked before the host changes anything.
TEST(GwClient, AnnouncementsThatTakeOverTheHostRunNothing) {
    struct Case {
        const char* name;
        std::vector<QmListAdrs> announced;
        const char* refusal;  // empty: accepted, the device is made
    } cases[] = {
        {"everything", {NetEntry("0.0.0.0/0")}, "Недопустимый IP адрес полученной конфигурации"},
        {"the client's internal network", {NetEntry("192.0.2.0/25")}, "пересекается с внутренней сетью этой стороны"},
        {"a network holding the client's virtual address", {NetEntry("10.66.0.0/16")},
         "совпадает с виртуальным адресом этой стороны"},
        {"the server's own networks", {NetEntry("198.51.100.0/24"), IpEntry("203.0.113.9")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GwSide s;
        s.cfg.tls_turn_off = true;
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 1;
        s.cfg.log_catalog = s.dir;
        s.cfg.gw_client_send_ip = "127.0.0.1";
        s.cfg.gw_client_dev = Router("eth1", "gwc0", {"10.66.0.1/30"});
        s.cfg.gw_client_dev.list_adrs = {NetEntry("192.0.2.0/24")};
        GwFillIpFromDomen(s.cfg.gw_client_dev);
        const std::string log = s.dir + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
        Recorder r;
        // An accepted announcement gets as far as making the device, which
        // fails here: nothing of the host is touched.
        r.fail_at = 2;
        Listener l;
        s.cfg.gw_client_send_port = l.port;
        std::thread worker([&] { QmIpGatewaySeam::ClientSendWorker(s.ipgw); });
        // The server's end of a send connection, in clear.
        QmSocket server;
        server.TurnOffTls();
        server.SetInputTimeout(1);
        QmSignal sig;
        QmKrsec none;
        auto code = [&](uint64_t v) {
            std::vector<uint8_t> b(8);
            for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
            server.TlsConnSend(server.GetRecvSock(), none, b);
        };
        auto recv = [&](uint64_t n) {
            std::vector<uint8_t> in;
            server.TlsConnRecv(server.GetRecvSock(), &sig, none, n, in, false);
            return in;
        };
        try {
            ASSERT_TRUE(l.Accept(server));
            EXPECT_EQ(recv(8), std::vector<uint8_t>(8, 0));
            QmDev own = Router("eth9", "gws0", {"10.66.0.2/30"});
            own.list_adrs = c.announced;
            std::string text;
            write_gw_client(own, text);
            code(text.size());
            EXPECT_EQ(recv(8)[0], 1);
            std::vector<uint8_t> bytes(text.begin(), text.end());
            server.TlsConnSend(server.GetRecvSock(), none, bytes);
        } catch (...) {
            ADD_FAILURE() << "the exchange broke off";
        }
        worker.join();
        LogFileGlobal.SetLogFile("");
        EXPECT_TRUE(QmIpGatewaySeam::SendRecord(s.ipgw).GetStoped());
        if (c.refusal[0] == '\0') {
            EXPECT_EQ(r.Lines().size(), 2u);
            EXPECT_NE(ReadText(log).find("IP_TUNTAP_ADD_DEV"), std::string::npos) << ReadText(log);
            continue;
        }
        EXPECT_TRUE(r.calls.empty()) << r.Lines()[0];
        EXPECT_NE(ReadText(log).find(c.refusal), std::string::npos) << ReadText(log);
    }
}
