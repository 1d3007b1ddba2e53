// A name look-up behind a name server that never answers: it ends at the
// connect's own bound (the output timeout) with the look-up's error, and STOP
// ends it within a second, however long the resolver itself would wait, and
// however often signals cut its wait short. Look-ups given up on leave
// nothing behind: no thread, no process, nothing that holds up the next.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "deaf_resolver.h"
#include "net_test_util.h"
#include "qm_socket.h"
#include "test_files.h"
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

namespace {

// The processes whose parent is this program, and the live ones (zombies
// hold nothing) that still ask for name: what a look-up may have left.
struct LookupLeftovers {
    std::vector<std::string> children;
    std::vector<std::string> askers;
};

LookupLeftovers LeftoversNow(const std::string& name) {
    LookupLeftovers left;
    const std::string self = std::to_string(getpid());
    DIR* d = opendir("/proc");
    if (d == nullptr) return left;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        // "pid (comm) state ppid ...": comm may hold blanks, the last ')' ends it.
        const std::string stat = testfiles::ReadText(dir + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) left.children.push_back(stat.substr(0, close + 1));
        const std::string cmdline = testfiles::ReadText(dir + "/cmdline");
        if (state != "Z" && cmdline.find(name) != std::string::npos) left.askers.push_back(stat.substr(0, close + 1));
    }
    closedir(d);
    return left;
}

// The minor page faults of the children this program has waited for: every
// process started and reaped adds to them.
long ChildFaultsNow() {
    struct rusage u {};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_minflt;
}

}  // namespace

// A look-up given up on holds nothing past its bound: many at once behind a
// name server that never answers each end at their bound, and when the last
// has returned no thread, no child and no process asking for the name is
// left, and the next look-up is answered at once.
TEST(NameLookup, GivenUpLookupsLeaveNothingBehind) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    const size_t before = testfiles::Threads();
    constexpr size_t kLookups = 36;
    std::vector<QmErr> errs(kLookups);
    std::vector<double> held(kLookups);
    {
        std::vector<std::thread> lookers;
        for (size_t i = 0; i < kLookups; ++i) {
            lookers.emplace_back([&errs, &held, i] {
                QmSocket s;
                s.SetOutputTimeout(1);
                std::vector<std::string> ips;
                const auto t0 = Clock::now();
                errs[i] = CatchErr([&] { s.GetIps(DeafResolver::kName, ips); });
                held[i] = Since(t0);
            });
        }
        for (std::thread& t : lookers) t.join();
    }
    LookupLeftovers left = LeftoversNow(DeafResolver::kName);
    EXPECT_TRUE(left.children.empty()) << left.children.size() << " children, the first " << left.children.front();
    // A client killed with its group may take a moment to die; the
    // resolver's own wait would hold it for kResolverSeconds.
    EXPECT_TRUE(Until([&] { return (left = LeftoversNow(DeafResolver::kName)).askers.empty(); }, 2.0))
        << left.askers.size() << " still asking, the first " << left.askers.front();
    // Their bound and the starts of 36 processes at once, far from the
    // resolver's own wait.
    const double longest = *std::max_element(held.begin(), held.end());
    EXPECT_LT(longest, DeafResolver::kResolverSeconds / 2) << "a look-up waited for the resolver, not for its bound";
    size_t given_up = 0;
    for (const QmErr& e : errs) given_up += e.func_2 == "getaddrinfo" && e.err_code == EAI_AGAIN;
    EXPECT_EQ(given_up, kLookups);
    // A thread just joined may linger in the list for a moment.
    EXPECT_TRUE(Until([&] { return testfiles::Threads() <= before; }, 5))
        << testfiles::Threads() << " threads, " << before << " before the look-ups";

    QmSocket s;
    s.SetOutputTimeout(5);
    std::vector<std::string> ips;
    const auto t1 = Clock::now();
    s.GetIps("localhost", ips);
    EXPECT_LT(Since(t1), 2.0);
    ASSERT_FALSE(ips.empty());
    EXPECT_EQ(ips.front(), "127.0.0.1");
}

// A name reaches the resolver's client only as a plain host name: anything
// that could read as an option or as more than one word, or is longer than
// a name can be, is refused before any process starts. The name the files
// know shows that a look-up that does start one is seen.
TEST(NameLookup, OnlyAPlainHostNameStartsALookup) {
    struct NameCase {
        std::string name;
        bool refused;
    };
    const std::vector<NameCase> cases = {
        {"-s", true},          {"--help", true},        {"-", true},           {"a b", true},
        {"x;y", true},         {"$(id)", true},         {"a\nb", true},       {std::string(300, 'a'), true},
        {std::string(254, 'a'), true}, {"ho\xc3\xa9st", true}, {"localhost", false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        QmSocket s;
        s.SetOutputTimeout(5);
        std::vector<std::string> ips;
        const long faults = ChildFaultsNow();
        if (!c.refused) {
            s.GetIps(c.name, ips);
            EXPECT_GT(ChildFaultsNow(), faults) << "the probe saw no process of the look-up";
            EXPECT_FALSE(ips.empty());
            continue;
        }
        const QmErr e = CatchErr([&] { s.GetIps(c.name, ips); });
        EXPECT_EQ(ChildFaultsNow(), faults) << "a process started for a refused name";
        EXPECT_EQ(e.mess_1, "Ошибка получения IP адресов из доменного имени");
        EXPECT_EQ(e.func_2, "IsLookupName");
        EXPECT_EQ(e.opt_param, c.name);
        EXPECT_TRUE(ips.empty());
    }
}

// The IPv4 addresses a name has are found as the C library's look-up of a
// stream socket found them, whatever other addresses the host has: a name of
// the hosts file with "_" in it, on a host with IPv4 beside loopback and on
// one whose only address beside loopback is IPv6 (where the resolver's
// client answers with the IPv4 address mapped into IPv6).
TEST(NameLookup, AHostsFileNameGivesItsIPv4AddressWhateverTheHostsOtherAddresses) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    testfiles::WriteText("/etc/hosts", "127.0.0.1 localhost\n10.1.2.3 Alias-Host alias_under\n");
    struct HostCase {
        const char* what;
        const char* before;  // ip commands run first
        const char* after;   // and undone after
    };
    const HostCase cases[] = {
        {"IPv4 beside loopback", "true", "true"},
        {"IPv6 alone beside loopback",
         "ip addr del 192.0.2.1/32 dev lo && ip -6 addr add 2001:db8::5/64 dev lo nodad",
         "ip -6 addr del 2001:db8::5/64 dev lo; ip addr add 192.0.2.1/32 dev lo"},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(c.before), 0);
        for (const char* name : {"alias_under", "Alias-Host"}) {
            QmSocket s;
            s.SetOutputTimeout(5);
            std::vector<std::string> ips;
            const QmErr e = CatchErr([&] { s.GetIps(name, ips); });
            EXPECT_EQ(e.mess_2, "") << name;
            EXPECT_EQ(ips, std::vector<std::string>{"10.1.2.3"}) << name;
        }
        std::system(c.after);
    }
    testfiles::WriteText("/etc/hosts", "127.0.0.1 localhost\n");
}
