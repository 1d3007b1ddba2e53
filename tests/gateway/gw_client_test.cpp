// The IP gateway client against a server that takes the connection and never
// answers: STOP still ends the client, within the 8-second look of its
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
        Service s;
        s.cfg.tls_turn_off = !tls;
        s.cfg.is_crypto_init = tls;
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 1;
        s.cfg.timeout_inactivity = 60;
        s.cfg.log_catalog = s.dir;
        s.cfg.gw_client_send_ip = "127.0.0.1";
        s.cfg.gw_client_tls_server = "localhost";
        s.cfg.gw_client_dev = Local("tunh0", "10.9.0.1", "10.9.0.2/30");
        if (tls) Keys("client").CopyKrsec(s.svc.m_krsec);
        std::string log = s.dir + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
        Listener hung;
        s.cfg.gw_client_send_port = hung.port;
        QmSocket held;
        QmKrsec server_krsec;
        QmSignal server_sig;
        if (tls) Keys("server").CopyKrsec(server_krsec); else held.TurnOffTls();
        QmSetSleep(FastSleep);
        auto run = std::async(std::launch::async, [&] { s.svc.RunGwTlsClient(); });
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
        // 8000 pauses of 0.1 ms (each a little longer), then one input timeout
        // of the worker; without the look for STOP it would never end.
        EXPECT_LT(took, 4.0);
        EXPECT_TRUE(s.svc.m_thread_1.GetStoped());
        EXPECT_FALSE(s.svc.m_thread_2.m_thread.joinable());  // never started
        EXPECT_EQ(ReadText(log).find("____ERROR____"), std::string::npos) << ReadText(log);
    }
}
