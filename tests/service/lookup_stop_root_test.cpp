// The service's name look-ups behind a name server that never answers (it
// would hold each look-up for its own seconds x attempts): a single-file
// send to a host name, and the TLS client relay that names its server and
// resolves it at its start. STOP ends either within a second, as it ends
// their other waits; without STOP a send's look-up ends at its bound.

#include <gtest/gtest.h>
#include <netdb.h>

#include "deaf_resolver.h"
#include "relay_test_util.h"
#include "transfer_util.h"

using nettest::CatchErr;
using relaytest::Clock;
using relaytest::Since;

TEST(LookupStop, ASendToAHostNameEndsAtItsBoundOrAtStop) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    struct Case {
        const char* name;
        uint32_t output_timeout;
        bool stop;
        double within;  // seconds from the query (or STOP) to the end
    };
    for (const Case& c : {Case{"send_timeout", 2, false, 4.0}, Case{"STOP", 600, true, 2.5}}) {
        SCOPED_TRACE(c.name);
        DeafResolver::Drain();
        svctest::Sender snd(false, 9, "named.bin", 1);
        svctest::WriteBin(snd.folder + "/named.bin", svctest::Pattern(1024, 3));
        snd.send.ip.clear();
        snd.send.domen = DeafResolver::kName;
        snd.sock.SetOutputTimeout(c.output_timeout);
        auto tx = std::async(std::launch::async, [&] {
            bool sent = false;
            QmErr err = CatchErr([&] { sent = snd.Run(); });
            return std::make_pair(sent, err);
        });
        ASSERT_TRUE(DeafResolver::QueryArrived(30)) << "the send never asked the name server";
        const auto t0 = Clock::now();
        if (c.stop) svctest::WriteWord(snd.s.input, "STOP");
        const bool ended = tx.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        const double held = Since(t0);
        ASSERT_TRUE(ended) << "the send was still waiting for its look-up";
        const auto [sent, err] = tx.get();
        EXPECT_LT(held, c.within) << "the look-up waited for the resolver";
        EXPECT_FALSE(sent);
        if (c.stop) {
            EXPECT_EQ(err.mess_1, "<no error>") << err.GetString();
            EXPECT_EQ(snd.s.rig.m_ctx.StopWord(), QmStopWord::kStop);
        } else {
            EXPECT_EQ(err.mess_1, "Ошибка получения IP адресов из доменного имени");
            EXPECT_EQ(err.func_2, "getaddrinfo");
            EXPECT_EQ(err.err_code, EAI_AGAIN);
        }
    }
}

TEST(LookupStop, StopEndsTheClientRelayWhileItResolvesItsServer) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    relaytest::RelayService r;
    QmConfig& c = r.s.cfg;
    c.tls_turn_off = true;
    c.send_timeout = 600;
    c.client_recv_ip = "127.0.0.1";
    c.client_recv_port = relaytest::ClosedPort();
    c.client_send_domen = DeafResolver::kName;
    c.client_send_port = 9;
    r.Start(false);
    ASSERT_TRUE(DeafResolver::QueryArrived(30)) << "the relay never asked the name server";
    const double held = r.Stop();
    EXPECT_LT(held, 2.5) << "STOP went unseen while the relay resolved its server";
    EXPECT_FALSE(r.failed) << r.error.GetString();
    EXPECT_FALSE(relaytest::IsListening(c.client_recv_port));
}
