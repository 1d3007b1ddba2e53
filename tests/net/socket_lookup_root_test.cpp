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
// hold nothing) of its own network namespace (other test programs ask for
// the same name in theirs) that still ask for name: what a look-up may have
// left.
struct LookupLeftovers {
    std::vector<std::string> children;
    std::vector<std::string> askers;
};

std::string NetNamespaceOf(const std::string& dir) {
    char link[64] = {0};
    const ssize_t n = readlink((dir + "/ns/net").c_str(), link, sizeof(link) - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

LookupLeftovers LeftoversNow(const std::string& name) {
    LookupLeftovers left;
    const std::string self = std::to_string(getpid());
    const std::string own_net = NetNamespaceOf("/proc/self");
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
        if (state != "Z" && cmdline.find(name) != std::string::npos && NetNamespaceOf(dir) == own_net)
            left.askers.push_back(stat.substr(0, close + 1));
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
    // The look-ups share one run of the resolver's client, which sees that
    // nobody waits for it any more within a second; a client killed with
    // its group may take a moment to die. The resolver's own wait would
    // hold it for kResolverSeconds.
    LookupLeftovers left;
    EXPECT_TRUE(Until([&] { return (left = LeftoversNow(DeafResolver::kName)).children.empty(); }, 2.0))
        << left.children.size() << " children, the first " << left.children.front();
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

namespace {

// The most processes of look-ups of a name seen at once while it runs: live
// resolver clients asking for the name, and children of this program. The
// pause between samples is the sampling of a peak.
class LookupPeak {
public:
    explicit LookupPeak(std::string name) : m_name(std::move(name)), m_thread([this] { Run(); }) {}
    ~LookupPeak() { Stop(); }
    void Stop() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
    }
    size_t askers = 0;
    size_t children = 0;

private:
    void Run() {
        while (!m_done) {
            const LookupLeftovers now = LeftoversNow(m_name);
            askers = std::max(askers, now.askers.size());
            children = std::max(children, now.children.size());
            // A sample every 20 ms: the peak is what is asserted.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string m_name;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// One caller of a look-up on a thread of its own: how it ended and when.
struct LookupCaller {
    QmSignal stop;
    std::vector<std::string> ips;
    int32_t code = 0;  // the QmExit's, when it ended on one
    QmErr err;
    Clock::time_point started;
    Clock::time_point ended;
    std::atomic<bool> done{false};

    void Look(const std::string& name, uint32_t bound) {
        QmSocket s;
        s.SetOutputTimeout(bound);
        s.SetStopSignal(&stop);
        started = Clock::now();
        try {
            s.GetIps(name, ips);
        } catch (const QmExit& e) {
            code = e.GetCode();
        } catch (const QmErr& e) {
            err = e;
        }
        ended = Clock::now();
        done = true;
    }
    double Held() const { return std::chrono::duration<double>(ended - started).count(); }
};

}  // namespace

// Many callers of one name at once behind a name server that never answers
// (a flood of connections into a relay whose onward name is slow): one
// process of the resolver's client serves them all, never two at a time;
// each caller's STOP is seen within a second and each caller's bound holds;
// once the last has gone the client is gone within a second or two.
TEST(NameLookup, ConcurrentCallersOfANameShareOneResolverProcess) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    constexpr size_t kCallers = 64;
    constexpr uint32_t kBound = 3;
    // Even callers wait until STOP, odd ones until their bound.
    const auto stopped = [](size_t i) { return i % 2 == 0; };
    std::vector<LookupCaller> callers(kCallers);
    std::vector<std::thread> threads;
    LookupPeak peak(DeafResolver::kName);
    for (size_t i = 0; i < kCallers; ++i)
        threads.emplace_back([&, i] { callers[i].Look(DeafResolver::kName, stopped(i) ? 600 : kBound); });
    const bool asked = DeafResolver::QueryArrived(30);
    const auto stop_at = Clock::now();
    for (size_t i = 0; i < kCallers; i += 2) callers[i].stop.SetSignalExit(true);
    for (std::thread& t : threads) t.join();
    LookupLeftovers left;
    const bool gone = Until([&] {
        left = LeftoversNow(DeafResolver::kName);
        return left.askers.empty() && left.children.empty();
    }, 2.5);
    peak.Stop();
    ASSERT_TRUE(asked) << "the look-ups never asked the name server";
    EXPECT_EQ(peak.askers, 1u) << "resolver clients asking for the name at once";
    EXPECT_LE(peak.children, 1u) << "processes started at once for one name";
    EXPECT_TRUE(gone) << left.askers.size() << " still asking, " << left.children.size() << " children";
    for (size_t i = 0; i < kCallers; ++i) {
        SCOPED_TRACE("caller " + std::to_string(i));
        const LookupCaller& c = callers[i];
        EXPECT_TRUE(c.ips.empty());
        if (stopped(i)) {
            EXPECT_EQ(c.code, QMSK_EXIT_SIGNAL) << c.err.mess_2;
            EXPECT_LT(std::chrono::duration<double>(c.ended - stop_at).count(), 2.0) << "STOP went unseen";
            continue;
        }
        EXPECT_EQ(c.err.func_2, "getaddrinfo");
        EXPECT_EQ(c.err.err_code, EAI_AGAIN);
        EXPECT_GE(c.Held(), kBound - 0.5);
        EXPECT_LT(c.Held(), kBound + 1.5) << "the look-up waited past its bound";
    }
}

// Callers of a name that is found, all at once, get the same addresses:
// the shared answer reaches every one of them whole.
TEST(NameLookup, ConcurrentCallersOfAKnownNameAllGetItsAddresses) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    testfiles::WriteText("/etc/hosts", "127.0.0.1 localhost\n10.1.2.3 shared-host\n10.1.2.4 shared-host\n");
    struct KnownCase {
        const char* name;
        std::vector<std::string> ips;  // in any order
    };
    const KnownCase cases[] = {{"localhost", {"127.0.0.1"}}, {"shared-host", {"10.1.2.3", "10.1.2.4"}}};
    for (const KnownCase& k : cases) {
        SCOPED_TRACE(k.name);
        constexpr size_t kCallers = 32;
        std::vector<LookupCaller> callers(kCallers);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < kCallers; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                callers[i].Look(k.name, 10);
            });
        go = true;
        for (std::thread& t : threads) t.join();
        std::vector<std::string> first = callers[0].ips;
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, k.ips);
        for (const LookupCaller& c : callers) {
            EXPECT_EQ(c.err.mess_2, "");
            EXPECT_EQ(c.code, 0);
            EXPECT_EQ(c.ips, callers[0].ips);
        }
    }
    testfiles::WriteText("/etc/hosts", "127.0.0.1 localhost\n");
}

// A caller that joins a look-up already under way with a bound longer than
// the one it joined keeps its own bound: when the first caller gives up,
// it still gets the answer that comes later, or its own time-out, never the
// first caller's.
TEST(NameLookup, ALateCallerKeepsItsOwnBound) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    constexpr uint32_t kFirstBound = 1;
    constexpr uint32_t kLateBound = 5;
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered once the first has gone" : "never answered");
        LookupCaller first, late;
        std::thread first_thread([&] { first.Look(DeafResolver::kName, kFirstBound); });
        const bool asked = DeafResolver::QueryArrived(30);
        std::thread late_thread([&] { late.Look(DeafResolver::kName, kLateBound); });
        first_thread.join();
        std::atomic<bool> late_done{false};
        std::thread server;
        if (answered) {
            server = std::thread([&] { DeafResolver::AnswerUntil(late_done, "10.9.8.7"); });
        }
        late_thread.join();
        late_done = true;
        if (server.joinable()) server.join();
        ASSERT_TRUE(asked) << "the look-up never asked the name server";
        EXPECT_EQ(first.err.err_code, EAI_AGAIN) << first.err.mess_2;
        EXPECT_LT(first.Held(), kFirstBound + 1.5);
        if (answered) {
            EXPECT_EQ(late.err.mess_2, "");
            EXPECT_EQ(late.ips, std::vector<std::string>{"10.9.8.7"});
            continue;
        }
        EXPECT_EQ(late.err.err_code, EAI_AGAIN) << late.err.mess_2;
        EXPECT_GE(late.Held(), kLateBound - 0.5) << "the late caller failed before its own bound";
        EXPECT_LT(late.Held(), kLateBound + 1.5);
        EXPECT_TRUE(late.ips.empty());
    }
}

// A name reaches the resolver's client as one argument, whatever it holds:
// only what could read as an option (a leading '-'), what an argument cannot
// carry whole (a NUL) or a record would show as something else (control
// characters), and what is longer than a name can be are refused, before any
// process starts. Any other name is looked up as it is: names the hosts file
// knows with a shell's characters in them give their address (nothing read
// them as a shell would), a name the resolver cannot find fails as the
// resolver does, and an IPv6 address gives no IPv4 address, ::1 among them:
// an empty list, the entries the list held before kept (written out, it is
// an address the look-up needs nobody to answer; with a zone the client
// answers it as it wrote it, "fe80::1%1"), but for an IPv4 address mapped
// into IPv6, written out, which gives that IPv4 address.
TEST(NameLookup, OnlyANameThatCouldReadAsAnOptionOrIsNoNameIsRefused) {
    ARKEM_REQUIRE_DEAF_RESOLVER();
    testfiles::WriteText("/etc/hosts", "127.0.0.1 localhost\n10.1.2.3 x;y $(id) a*b\n");
    // An IPv6 address beside loopback: without one the client looks up no
    // IPv6 address at all.
    ASSERT_EQ(std::system("ip -6 addr add 2001:db8::7/64 dev lo nodad"), 0);
    enum Outcome { kRefused, kWrittenOut, kFound, kNotFound };
    struct NameCase {
        std::string name;
        Outcome outcome;
        std::vector<std::string> ips;  // after the entry held before
    };
    const std::vector<NameCase> cases = {
        {"-s", kRefused, {}},
        {"--help", kRefused, {}},
        {"-", kRefused, {}},
        {"-x.example", kRefused, {}},
        {"a\nb", kRefused, {}},
        {"a\tb", kRefused, {}},
        {"a\x7f" "b", kRefused, {}},
        {std::string("localhost\0-s", 12), kRefused, {}},
        {std::string(254, 'a'), kRefused, {}},
        {std::string(300, 'a'), kRefused, {}},
        {"localhost", kFound, {"127.0.0.1"}},
        {"x;y", kFound, {"10.1.2.3"}},
        {"$(id)", kFound, {"10.1.2.3"}},
        {"a*b", kFound, {"10.1.2.3"}},
        {"::1", kWrittenOut, {}},
        {"2001:db8::5", kWrittenOut, {}},
        {"::ffff:10.1.2.3", kWrittenOut, {"10.1.2.3"}},
        {"::FFFF:127.0.0.1", kWrittenOut, {"127.0.0.1"}},
        {"::ffff:0a01:0203", kWrittenOut, {"10.1.2.3"}},
        {"fe80::1%lo", kFound, {}},
        {"a b", kNotFound, {}},
        {"ho\xc3\xa9st", kNotFound, {}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name.substr(0, 40)));
        QmSocket s;
        // A name that only DNS could find waits for the deaf name server
        // until this bound.
        s.SetOutputTimeout(c.outcome == kNotFound ? 1 : 5);
        std::vector<std::string> ips = {"kept"};
        const long faults = ChildFaultsNow();
        const QmErr e = CatchErr([&] { s.GetIps(c.name, ips); });
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.ips.begin(), c.ips.end());
        EXPECT_EQ(ips, expected);
        if (c.outcome == kWrittenOut) {
            EXPECT_EQ(e.mess_1, "<no error>") << e.GetString();
            continue;
        }
        if (c.outcome == kRefused) {
            EXPECT_EQ(ChildFaultsNow(), faults) << "a process started for a refused name";
            EXPECT_EQ(e.mess_1, "Ошибка получения IP адресов из доменного имени");
            EXPECT_EQ(e.func_2, "IsLookupName");
            EXPECT_EQ(e.opt_param, qm_peer_shown(c.name));
            continue;
        }
        // A process given up on is reaped just after its caller returns.
        EXPECT_TRUE(Until([&] { return ChildFaultsNow() > faults; })) << "the probe saw no process of the look-up";
        if (c.outcome == kFound) {
            EXPECT_EQ(e.mess_1, "<no error>") << e.GetString();
        } else {
            EXPECT_EQ(e.mess_1, "Ошибка получения IP адресов из доменного имени");
            EXPECT_EQ(e.func_2, "getaddrinfo") << e.GetString();
        }
    }
    std::system("ip -6 addr del 2001:db8::7/64 dev lo");
    testfiles::WriteText("/etc/hosts", "127.0.0.1 localhost\n");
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
