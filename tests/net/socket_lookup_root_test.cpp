// A name look-up behind a name server that never answers: it ends at the
// connect's own bound (the output timeout) with the look-up's error, and STOP
// ends it within a second, however long the resolver itself would wait. Look-
// ups given up on leave nothing that harms the next one or the program's end
// (the program ends while the resolver still waits on them).

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <future>
#include <thread>

#include "deaf_resolver.h"
#include "net_test_util.h"
#include "qm_socket.h"
#include "wait_until.h"

using namespace nettest;
using Clock = std::chrono::steady_clock;

namespace {

using testwait::Since;

}  // namespace

TEST(NameLookup, EndsAtTheOutputTimeoutWithTheLookupsError) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    QmSocket s;
    s.SetOutputTimeout(2);
    std::vector<std::string> ips;
    const auto t0 = Clock::now();
    const QmErr e = CatchErr([&] { s.GetIps(DeafResolver::kName, ips); });
    const double took = Since(t0);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 4.5) << "the look-up waited for the resolver, not for its bound";
    EXPECT_EQ(e.mess_1, "Ошибка получения IP адресов из доменного имени");
    EXPECT_EQ(e.func_1, "QmSocket::GetIps");
    EXPECT_EQ(e.opt_param, DeafResolver::kName);
    EXPECT_EQ(e.mess_2, "Ошибка функции получения списка IP адресов");
    EXPECT_EQ(e.func_2, "getaddrinfo");
    EXPECT_EQ(e.err_code, EAI_AGAIN);
    EXPECT_EQ(e.err_description, gai_strerror(EAI_AGAIN));
    EXPECT_TRUE(ips.empty());
}

TEST(NameLookup, StopEndsALookupWithinASecond) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    QmSocket s;
    s.SetOutputTimeout(600);
    QmSignal stop;
    s.SetStopSignal(&stop);
    std::vector<std::string> ips;
    auto lookup = std::async(std::launch::async, [&] { return CatchExit([&] { s.GetIps(DeafResolver::kName, ips); }); });
    ASSERT_TRUE(DeafResolver::QueryArrived(30)) << "the look-up never asked the name server";
    const auto t0 = Clock::now();
    stop.SetSignalExit(true);
    const bool ended = lookup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const double held = Since(t0);
    ASSERT_TRUE(ended) << "the look-up was still waiting";
    EXPECT_EQ(lookup.get(), QMSK_EXIT_SIGNAL);
    EXPECT_LT(held, 2.5) << "STOP went unseen while the resolver waited";
    EXPECT_TRUE(ips.empty());
}

// Look-ups given up on while the resolver still works on them hold up no
// later one: a name the files know is answered at once.
TEST(NameLookup, LookupsGivenUpOnLeaveTheNextOneWhole) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    for (int i = 0; i < 3; ++i) {
        QmSocket s;
        s.SetOutputTimeout(1);
        std::vector<std::string> ips;
        EXPECT_EQ(CatchErr([&] { s.GetIps(DeafResolver::kName, ips); }).err_code, EAI_AGAIN);
    }
    QmSocket s;
    s.SetOutputTimeout(5);
    std::vector<std::string> ips;
    const auto t0 = Clock::now();
    s.GetIps("localhost", ips);
    EXPECT_LT(Since(t0), 2.0);
    ASSERT_FALSE(ips.empty());
    EXPECT_EQ(ips.front(), "127.0.0.1");
}
