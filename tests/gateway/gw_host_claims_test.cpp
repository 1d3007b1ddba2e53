// What a gateway process that is gone left on its host (its TUN devices and
// FORWARD rules), as the host-wide registry keeps it for the next side of
// its namespace: records of another namespace, of a namespace that is gone
// and of an older registry, and the state a live side holds; processes
// killed while they write a record or while a side is at its step; what an
// end could not hand on (the lock kept, a write failed) until a hold that
// succeeds; and a side's wait for the registry's lock, which STOP ends.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "gw_test_util.h"
#include "wait_until.h"

using namespace gwtest;
using namespace svctest;

namespace {

using Rules = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// The registry of a test of its own: what it plants never reaches another.
struct OwnRegistry {
    OwnRegistry() : dir(MakeTempDir("gwleft")) { SetGwClaimDir(dir); }
    ~OwnRegistry() { SetGwClaimDir(MakeTempDir("gwclaims")); }
    // The file of a process whose lock is free: one that is gone.
    void Dead(const char* pid, const std::string& text) {
        // As a process writes it: nobody else may write it.
        WriteText(dir + "/claim." + pid, text);
        chmod((dir + "/claim." + pid).c_str(), 0600);
    }
    // The file of a live process: this test holds its lock.
    void Live(const char* pid, const std::string& text) {
        Dead(pid, text);
        live = open((dir + "/claim." + pid).c_str(), O_RDONLY | O_CLOEXEC);
        flock(live, LOCK_EX);
    }
    void EndLive() { close(live); }
    std::string dir;
    int live = -1;
};

std::string Join(const Names& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// The temporary names in dir: ".<record>.<tail>.tmp".
Names TempNames(const std::string& dir) {
    Names out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 5 && n[0] == '.' && n.compare(n.size() - 4, 4, ".tmp") == 0) out.push_back(n);
    }
    closedir(d);
    return out;
}

// Whether another process of the host, configured for remote's device,
// gets it: a child stands for that process. It first lets go of the
// descriptor of this process's own file that it inherited (its own file has
// another name), so that it reads this process's claims as any other
// process would. Its answer is its exit code.
bool AnotherProcessTakes(QmDev local, QmDev remote) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        QmErr err = Caller();
        const QmErr e = nettest::CatchErr([&] {
            {
                GwHostLock host(err);
                host.WriteOwn("");
            }
            QmGwHost other;
            other.DevTunOpen(err, local, remote);
        });
        _exit(e.mess_2.empty() ? 0 : 1);
    }
    int status = 0;
    if (!testwait::Until([&] { return waitpid(child, &status, WNOHANG) == child; }, 30)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(GwLeftovers, EachNamespaceGetsWhatWasLeftInIt) {
    const std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    if (cookie.empty()) GTEST_SKIP() << "the kernel tells no cookie of a network namespace";
    // The namespace that had this one's key before: gone.
    const std::string gone = cookie + "0";
    OwnRegistry reg;
    reg.Dead("424241", GwDeviceRecord(ns, cookie, "tpa") + GwAcceptRecord(ns, cookie, "eth1", "tpa") +
                           GwAcceptRecord(ns, cookie, "tpa", "eth1") + ns + " tpa 10.9.0.0/24\n" +
                           GwForwardRecord(ns) + GwDeviceRecord("7", "8", "tpc") +
                           GwAcceptRecord("7", "8", "eth1", "tpc") + GwDeviceRecord(ns, gone, "tpd") +
                           GwAcceptRecord(ns, gone, "eth1", "tpd"));
    // An older registry's record: a device and its network, no cookie.
    reg.Dead("424242", ns + " tpb -\n" + ns + " tpb 10.9.1.0/24\n");
    reg.Live("424243", GwDeviceRecord(ns, cookie, "tpe") + GwAcceptRecord(ns, cookie, "eth1", "tpe"));
    QmErr err = Caller();
    {
        GwHostLock host(err);
        const GwLeftovers other = host.Leftovers("7", "8");
        EXPECT_EQ(other.devices, Names{"tpc"});
        EXPECT_EQ(other.rules, (Rules{{"eth1", "tpc"}}));
        const GwLeftovers ours = host.Leftovers(ns, cookie);
        EXPECT_EQ(ours.devices, (Names{"tpa", "tpb"}));
        EXPECT_EQ(ours.rules, (Rules{{"eth1", "tpa"}, {"tpa", "eth1"}}));
        // The dead files told it and went; what it left is still recorded.
        EXPECT_FALSE(Exists(reg.dir + "/claim.424241"));
        EXPECT_FALSE(Exists(reg.dir + "/claim.424242"));
        EXPECT_TRUE(Exists(reg.dir + "/claim.424243"));
        EXPECT_EQ(host.Leftovers(ns, cookie).devices, ours.devices);
        // What the namespace that is gone left went with it.
        EXPECT_EQ(ReadText(reg.dir + "/leftovers").find("tpd"), std::string::npos);
        host.DropLeftovers(ns, cookie, GwLeftovers{{"tpa", "tpb"}, {{"tpa", "eth1"}}});
        EXPECT_EQ(host.Leftovers(ns, cookie).rules, (Rules{{"eth1", "tpa"}}));
        EXPECT_TRUE(host.Leftovers(ns, cookie).devices.empty());
        EXPECT_EQ(host.Leftovers("7", "8").devices, Names{"tpc"});
        // A live process's claims are none of it.
        EXPECT_EQ(host.Others(ns).size(), 1u);
    }
    reg.EndLive();
    GwHostLock host(err);
    const GwLeftovers ended = host.Leftovers(ns, cookie);
    EXPECT_EQ(ended.devices, Names{"tpe"});
    EXPECT_EQ(ended.rules, (Rules{{"eth1", "tpa"}, {"eth1", "tpe"}}));
}

// A side that takes the host lock first removes the rules that a process
// which is gone added, before its own commands; a rule that names a device
// that a live process holds stays, and goes once that process is gone too.
TEST(GwLeftovers, ASideRemovesTheRulesOfTheDeadBeforeItsOwn) {
    const std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    OwnRegistry reg;
    reg.Dead("424241", GwDeviceRecord(ns, cookie, "tpa") + GwAcceptRecord(ns, cookie, "eth1", "tpa") +
                           GwAcceptRecord(ns, cookie, "tpa", "eth1") + GwAcceptRecord(ns, cookie, "eth1", "tpe") +
                           GwAcceptRecord("7", "8", "eth1", "tpc"));
    reg.Live("424243", GwDeviceRecord(ns, cookie, "tpe"));
    // A router-mode side's connection opens and closes its peer's device.
    QmGwHost side;
    QmDev local = Router("eth1", "gwc0", {}), remote = Router("eth9", "gws0", {"10.8.0.1/24"});
    Recorder r;
    QmErr err = Caller();
    side.DevTunOpen(err, local, remote);
    const Names opened = r.Lines();
    ASSERT_GE(opened.size(), 3u);
    EXPECT_EQ(Names(opened.begin(), opened.begin() + 3),
              (Names{"iptables -w 1 -D FORWARD -i eth1 -o tpa -j ACCEPT",
                     "iptables -w 1 -D FORWARD -i tpa -o eth1 -j ACCEPT", "ip link delete gws0"}));
    // The open recorded its device and both its rules.
    const std::string own = ReadText(reg.dir + "/claim." + std::to_string(getpid()));
    for (const std::string& line : {GwDeviceRecord(ns, cookie, "gws0"), GwAcceptRecord(ns, cookie, "eth1", "gws0"),
                                    GwAcceptRecord(ns, cookie, "gws0", "eth1")})
        EXPECT_NE(own.find(line), std::string::npos) << line << own;
    reg.EndLive();
    side.DevTunClose(err, local, remote);
    const Names all = r.Lines();
    EXPECT_EQ(Names(all.begin() + static_cast<long>(opened.size()), all.end()),
              (Names{"iptables -w 1 -D FORWARD -i eth1 -o gws0 -j ACCEPT",
                     "iptables -w 1 -D FORWARD -i gws0 -o eth1 -j ACCEPT", "ip link delete gws0",
                     "iptables -w 1 -D FORWARD -i eth1 -o tpe -j ACCEPT"}));
}

// A process killed while it rewrites a record (its own claims, the list of
// leftovers) leaves the record as it was: the new text is written beside it
// and takes its place whole.
TEST(GwRegistry, ARewriteCutShortLeavesTheRecordWhole) {
    const std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    OwnRegistry reg;
    const std::string own = reg.dir + "/claim." + std::to_string(getpid());
    QmErr err = Caller();
    GwHostLock host(err);
    const std::string first = GwDeviceRecord(ns, cookie, "tpa") + GwAcceptRecord(ns, cookie, "eth1", "tpa");
    host.WriteOwn(first);
    host.AddLeftovers(ns, cookie, GwLeftovers{{"tpb"}, {{"eth1", "tpb"}}});
    const std::string left = ReadText(reg.dir + "/leftovers");
    struct Killed {};
    SetGwRegistryWriteHook([](const std::string&) { throw Killed{}; });
    EXPECT_THROW(host.WriteOwn(GwDeviceRecord(ns, cookie, "tpc")), Killed);
    EXPECT_THROW(host.DropLeftovers(ns, cookie, GwLeftovers{{"tpb"}, {}}), Killed);
    SetGwRegistryWriteHook(nullptr);
    EXPECT_EQ(ReadText(own), first);
    EXPECT_EQ(ReadText(reg.dir + "/leftovers"), left);
    // The process still holds its record, and the next rewrite goes through.
    EXPECT_TRUE(host.Others(ns).empty());
    host.WriteOwn(GwDeviceRecord(ns, cookie, "tpc"));
    EXPECT_EQ(ReadText(own), GwDeviceRecord(ns, cookie, "tpc"));
    int fd = open(own.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the record must stay locked by its process";
    close(fd);
    host.WriteOwn("");
}

// A device or rule that its connection's end could not undo stays recorded
// for the next side of its namespace, whatever the step that failed.
TEST(GwRegistry, WhatAConnectionsEndCouldNotUndoStaysRecorded) {
    const std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    struct Case {
        const char* failing;
        Names devices;
        Rules rules;
    };
    const Case cases[] = {
        {"iptables -w 1 -D FORWARD -i eth1 -o gws0 -j ACCEPT", {}, {{"eth1", "gws0"}}},
        {"iptables -w 1 -D FORWARD -i gws0 -o eth1 -j ACCEPT", {}, {{"gws0", "eth1"}}},
        {"ip link delete gws0", {"gws0"}, {}},
    };
    for (const Case& c : cases) {
        OwnRegistry reg;
        QmGwHost side;
        QmDev local = Router("eth1", "gwc0", {}), remote = Router("eth9", "gws0", {"10.8.0.1/24"});
        Recorder r;
        QmErr err = Caller();
        side.DevTunOpen(err, local, remote);
        // The failing command fails every time it runs.
        const std::string failing = c.failing;
        SetGwCommandRunner([failing](const std::vector<std::string>& argv) {
            std::string line;
            for (const auto& w : argv) line += (line.empty() ? "" : " ") + w;
            return line.rfind(failing, 0) == 0 ? 1 : 0;
        });
        EXPECT_ANY_THROW(side.DevTunClose(err, local, remote)) << c.failing;
        GwHostLock host(err);
        const GwLeftovers left = host.Leftovers(ns, cookie);
        EXPECT_EQ(left.devices, c.devices) << c.failing;
        EXPECT_EQ(left.rules, c.rules) << c.failing;
    }
}

// What an end could not hand to the list of leftovers (its device and a
// FORWARD rule it failed to remove), because another process kept the host
// lock past the end's bound or a write of the registry failed, is handed on
// at the next hold of the lock that succeeds: the side that holds it then
// removes the rule, and the process's own claims (it still holds another
// device) no longer name the device, so another process gets it. A write
// that fails on the way keeps the records for the hold after it.
TEST(GwLeftovers, WhatAnEndCouldNotHandOnGoesAtTheNextHold) {
    const std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    const std::string rule = "iptables -w 1 -D FORWARD -i eth1 -o gws0 -j ACCEPT";
    struct Case {
        const char* name;
        bool lock_kept;     // another process keeps the host lock through the end
        const char* fails;  // the record whose write fails once: at the end, or at the next hold once the lock was kept
    };
    const Case cases[] = {
        {"lock kept", true, ""},
        {"lock kept, the next hold fails to write the leftovers", true, "leftovers"},
        {"lock kept, the next hold fails to write its own claims", true, "claim"},
        {"the end fails to write the leftovers", false, "leftovers"},
    };
    SetGwCleanUpBound(1);
    struct Restore {
        ~Restore() {
            SetGwRegistryWriteHook(nullptr);
            SetGwCleanUpBound(0);
        }
    } restore;
    for (const Case& c : cases) {
        OwnRegistry reg;
        const std::string own_name = "claim." + std::to_string(getpid());
        const std::string fail_name = std::string(c.fails) == "claim" ? own_name : c.fails;
        bool armed = false;
        SetGwRegistryWriteHook([&](const std::string& name) {
            if (!armed || name != fail_name) return;
            armed = false;
            QmErr e = Caller();
            e.mess_2 = "a write that fails";
            throw e;
        });
        Recorder r;
        // The removal of the first device and of one of its rules fails
        // while failing holds.
        std::atomic<bool> failing{false};
        SetGwCommandRunner([&](const std::vector<std::string>& argv) {
            std::string line;
            for (const auto& w : argv) line += (line.empty() ? "" : " ") + w;
            std::lock_guard<std::mutex> lock(r.m);
            r.calls.push_back(argv);
            return failing && (line == rule || line == "ip link delete gws0") ? 1 : 0;
        });
        QmGwHost side;
        QmDev local = Router("eth1", "gwc0", {});
        QmDev first = Router("eth9", "gws0", {"10.8.0.1/24"}), second = Router("eth9", "gws1", {"10.8.1.1/24"});
        QmDev held = Router("eth9", "gws2", {"10.8.2.1/24"});
        QmErr err = Caller();
        side.DevTunOpen(err, local, held);
        side.DevTunOpen(err, local, first);
        failing = true;
        int kept = -1;
        if (c.lock_kept) {
            kept = open((reg.dir + "/lock").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_EQ(flock(kept, LOCK_EX), 0) << c.name;
        }
        armed = !c.lock_kept && *c.fails != '\0';
        nettest::CatchErr([&] { side.DevTunClose(err, local, first); });
        failing = false;
        if (kept >= 0) close(kept);
        const size_t tried = CountOf(Join(r.Lines()), rule + "\n");
        // The holds that follow: a connection opens its device and closes it.
        armed = c.lock_kept && *c.fails != '\0';
        EXPECT_EQ(nettest::CatchErr([&] { side.DevTunOpen(err, local, second); }).mess_2, "") << c.name;
        armed = false;
        nettest::CatchErr([&] { side.DevTunClose(err, local, second); });
        EXPECT_GT(CountOf(Join(r.Lines()), rule + "\n"), tried) << c.name << "\n" << Join(r.Lines());
        const std::string own = ReadText(reg.dir + "/" + own_name);
        EXPECT_NE(own.find("gws2"), std::string::npos) << c.name << "\n" << own;
        EXPECT_EQ(own.find("gws0"), std::string::npos) << c.name << "\n" << own;
        EXPECT_EQ(ReadText(reg.dir + "/leftovers").find("gws0"), std::string::npos) << c.name;
        EXPECT_TRUE(AnotherProcessTakes(local, first)) << c.name;
        side.DevTunClose(err, local, held);
    }
}

// A process found alive at one look of a side's step and killed before the
// next leaves its rules for a side to remove, wherever the kill falls: at
// each rewrite of the registry in turn, through the opening and closing of
// two devices, until a round in which the kill never came.
TEST(GwLeftovers, AProcessKilledDuringASideStepLeavesNothingForGood) {
    const std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    const std::string rule = "iptables -w 1 -D FORWARD -i eth1 -o tpb -j ACCEPT";
    bool killed = true;
    for (int at = 1; killed && at < 100; ++at) {
        OwnRegistry reg;
        reg.Dead("424241", GwDeviceRecord(ns, cookie, "tpa") + GwAcceptRecord(ns, cookie, "eth1", "tpa"));
        reg.Live("424243", GwDeviceRecord(ns, cookie, "tpb") + GwAcceptRecord(ns, cookie, "eth1", "tpb"));
        Recorder r;
        int writes = 0;
        killed = false;
        SetGwRegistryWriteHook([&](const std::string&) {
            if (++writes != at) return;
            reg.EndLive();
            killed = true;
        });
        QmGwHost side;
        QmDev local = Router("eth1", "gwc0", {});
        QmErr err = Caller();
        for (const char* device : {"gws0", "gws1"}) {
            QmDev remote = Router("eth9", device, {"10.8.0.1/24"});
            side.DevTunOpen(err, local, remote);
            side.DevTunClose(err, local, remote);
        }
        SetGwRegistryWriteHook(nullptr);
        if (!killed) reg.EndLive();
        // One more side step after the kill, whenever it came.
        QmDev remote = Router("eth9", "gws2", {"10.8.0.1/24"});
        side.DevTunOpen(err, local, remote);
        side.DevTunClose(err, local, remote);
        EXPECT_EQ(CountOf(Join(r.Lines()), rule + "\n"), 1u) << "killed at write " << at << "\n" << Join(r.Lines());
        EXPECT_EQ(ReadText(reg.dir + "/leftovers").find("tpb"), std::string::npos) << "killed at write " << at;
        EXPECT_FALSE(Exists(reg.dir + "/claim.424243")) << "killed at write " << at;
    }
    EXPECT_FALSE(killed) << "every round had a kill: the table of kill points is too short";
}

// A writer killed (SIGKILL) between the making of its record's new text
// and its rename leaves that text under a temporary name; the next side
// that looks at the registry removes it, whichever record it was writing.
TEST(GwRegistry, AKilledWritersTemporaryFileGoesAtTheNextLook) {
    const std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    const std::function<void(GwHostLock&)> writers[] = {
        [&](GwHostLock& host) { host.WriteOwn(GwDeviceRecord(ns, cookie, "tpk")); },
        [&](GwHostLock& host) { host.AddLeftovers(ns, cookie, GwLeftovers{{"tpk"}, {}}); },
    };
    for (const auto& write : writers) {
        OwnRegistry reg;
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The writer stands still once its new text is written, until
            // the kill.
            SetGwRegistryWriteHook([&](const std::string&) {
                (void)!::write(ready[1], "w", 1);
                for (;;) pause();
            });
            QmErr err = Caller();
            GwHostLock host(err);
            write(host);
            _exit(1);
        }
        close(ready[1]);
        char byte = 0;
        const bool stood = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(stood) << "the writer never reached its pause";
        ASSERT_EQ(TempNames(reg.dir).size(), 1u);
        QmErr err = Caller();
        GwHostLock host(err);
        EXPECT_TRUE(host.Others(ns).empty());
        EXPECT_TRUE(TempNames(reg.dir).empty());
    }
}

// A side's wait for the host lock, held by another process or by another
// thread of its own, ends at STOP while the lock is still held; an end's
// clean-up (no look at STOP) waits on until the holder lets go.
TEST(GwRegistry, AWaitForTheHostLockEndsAtStop) {
    for (const bool other_process : {true, false}) {
        OwnRegistry reg;
        std::promise<void> holding, release;
        std::thread holder([&] {
            QmErr err = Caller();
            // Another process: a descriptor of its own on the lock file.
            QmFd fd;
            std::unique_ptr<GwHostLock> own;
            if (other_process) {
                fd.Reset(open((reg.dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                flock(fd.Get(), LOCK_EX);
            } else {
                own = std::make_unique<GwHostLock>(err);
            }
            holding.set_value();
            release.get_future().wait();
        });
        holding.get_future().wait();
        std::atomic<bool> stop{false};
        auto side = std::async(std::launch::async, [&] {
            QmErr err = Caller();
            return nettest::CatchErr([&] { GwHostLock host(err, [&] { return stop.load(); }); });
        });
        auto cleanup = std::async(std::launch::async, [&] {
            QmErr err = Caller();
            return nettest::CatchErr([&] { GwHostLock host(err); });
        });
        // While the lock is held, both wait (the pause is what is tested).
        EXPECT_EQ(side.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << other_process;
        stop = true;
        const bool ended = side.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_EQ(cleanup.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << other_process;
        release.set_value();
        holder.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(side.get().func_2, "IsSignal") << other_process;
        EXPECT_EQ(cleanup.get().mess_1, "<no error>") << other_process;
    }
}
