// A name look-up behind a name server that never answers: it ends at the
// connect's own bound (the output timeout) with the look-up's error, and STOP
// ends it within a second, however long the resolver itself would wait, and
// however often signals cut its wait short. Look-ups given up on leave
// nothing that harms the next one or the program's end (the program ends
// while the resolver still waits on them), and hold no more helper threads
// than the cap of look-ups at once.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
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
using testwait::Until;

// A handled signal that cuts waits short: installed without SA_RESTART,
// counted so that a test knows its storm reached the looking thread.
std::atomic<int> g_lookup_signals{0};
void CountLookupSignal(int) { g_lookup_signals.fetch_add(1, std::memory_order_relaxed); }

// Sends SIGUSR1 to one thread per_second times a second until stopped.
class SignalStorm {
public:
    SignalStorm(pthread_t target, int per_second) : m_target(target), m_per_second(per_second) {
        if (per_second > 0) m_thread = std::thread([this] { Run(); });
    }
    ~SignalStorm() { Stop(); }
    void Stop() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Run() {
        // The pause between signals is the storm's rate, the behaviour under test.
        const auto pause = std::chrono::microseconds(1000000 / m_per_second);
        while (!m_done) {
            pthread_kill(m_target, SIGUSR1);
            std::this_thread::sleep_for(pause);
        }
    }
    pthread_t m_target;
    int m_per_second;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// The threads of this process.
size_t ThreadsNow() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct StormCase {
    const char* name;
    int per_second;
    bool stop;  // ended by STOP once the query is out; else by the look-up's bound
};

void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }

class LookupUnderSignals : public ::testing::TestWithParam<StormCase> {};

}  // namespace

// A look-up ends at its bound, and on STOP within a second, whatever signals
// the looking thread receives meanwhile: a signal cuts a slice short, and
// the slice counts all the same.
TEST_P(LookupUnderSignals, EndsAtItsBoundAndOnStop) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    const StormCase& c = GetParam();
    struct sigaction sa {};
    sa.sa_handler = CountLookupSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    constexpr uint32_t kBound = 2;
    QmSocket s;
    s.SetOutputTimeout(c.stop ? 600 : kBound);
    QmSignal stop;
    s.SetStopSignal(&stop);
    std::vector<std::string> ips;
    std::atomic<bool> ended{false};
    int32_t code = 0;
    QmErr err;
    g_lookup_signals = 0;
    auto t0 = Clock::now();
    std::thread looker([&] {
        try {
            s.GetIps(DeafResolver::kName, ips);
        } catch (const QmExit& e) {
            code = e.GetCode();
        } catch (const QmErr& e) {
            err = e;
        }
        ended = true;
    });
    SignalStorm storm(looker.native_handle(), c.per_second);
    // Signals the looking thread has taken before the look-up may end.
    const int storm_felt = std::min(c.per_second, 50);
    bool asked = true;
    if (c.stop) {
        asked = DeafResolver::QueryArrived(30);
        Until([&] { return g_lookup_signals.load() >= storm_felt; });
        t0 = Clock::now();
        stop.SetSignalExit(true);
    }
    const bool done = Until([&] { return ended.load(); });
    const double held = Since(t0);
    storm.Stop();
    looker.join();
    ASSERT_TRUE(asked) << "the look-up never asked the name server";
    ASSERT_TRUE(done) << "the look-up was still waiting";
    EXPECT_GE(g_lookup_signals.load(), storm_felt) << "the storm never reached the looking thread";
    EXPECT_TRUE(ips.empty());
    if (c.stop) {
        EXPECT_EQ(code, QMSK_EXIT_SIGNAL);
        EXPECT_LT(held, 2.5) << "STOP went unseen while signals came";
        return;
    }
    EXPECT_EQ(err.err_code, EAI_AGAIN) << err.mess_2;
    EXPECT_GE(held, kBound - 0.5);
    EXPECT_LT(held, kBound + 1.5) << "the look-up waited past its bound";
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LookupUnderSignals,
    ::testing::Values(StormCase{"BoundNoSignals", 0, false}, StormCase{"BoundOneASecond", 1, false},
                      StormCase{"Bound100ASecond", 100, false}, StormCase{"Bound1000ASecond", 1000, false},
                      StormCase{"StopNoSignals", 0, true}, StormCase{"StopOneASecond", 1, true},
                      StormCase{"Stop100ASecond", 100, true}, StormCase{"Stop1000ASecond", 1000, true}),
    [](const ::testing::TestParamInfo<StormCase>& i) { return std::string(i.param.name); });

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

// Look-ups given up on keep their helper threads until the resolver gives
// up; at most QMSK_LOOKUP_HELPERS are held at once, however many callers
// try together: beyond them a look-up is refused at once, and once the
// resolver is done every helper is gone.
TEST(NameLookup, GivenUpLookupsHoldNoMoreHelpersThanTheCap) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    const size_t before = ThreadsNow();
    constexpr size_t kBeyond = 4;
    std::vector<QmErr> errs(QMSK_LOOKUP_HELPERS + kBeyond);
    {
        std::vector<std::thread> lookers;
        for (QmErr& e : errs) {
            lookers.emplace_back([&e] {
                QmSocket s;
                s.SetOutputTimeout(1);
                std::vector<std::string> ips;
                e = CatchErr([&] { s.GetIps(DeafResolver::kName, ips); });
            });
        }
        for (std::thread& t : lookers) t.join();
    }
    size_t given_up = 0;
    size_t refused = 0;
    for (const QmErr& e : errs) {
        given_up += e.func_2 == "getaddrinfo" && e.err_code == EAI_AGAIN;
        refused += e.mess_2 == "Слишком много незавершённых поисков IP адресов";
    }
    EXPECT_EQ(given_up, QMSK_LOOKUP_HELPERS);
    EXPECT_EQ(refused, kBeyond);
    EXPECT_LE(ThreadsNow(), before + QMSK_LOOKUP_HELPERS);

    // While they are held even a name the files know is refused.
    QmSocket s;
    s.SetOutputTimeout(5);
    std::vector<std::string> ips;
    const QmErr e = CatchErr([&] { s.GetIps("localhost", ips); });
    EXPECT_EQ(e.mess_1, "Ошибка получения IP адресов из доменного имени");
    EXPECT_EQ(e.mess_2, "Слишком много незавершённых поисков IP адресов");
    EXPECT_TRUE(ips.empty());

    EXPECT_TRUE(Until([&] { return ThreadsNow() <= before; }))
        << ThreadsNow() << " threads, " << before << " before the look-ups";
    s.GetIps("localhost", ips);
    ASSERT_FALSE(ips.empty());
    EXPECT_EQ(ips.front(), "127.0.0.1");
}
