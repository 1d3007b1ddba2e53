// The host network commands of the IP gateway on a recording runner (no
// root, nothing runs): the words of each command, the checks of every value
// before the first command, the clean-up after a failing step and the
// errors that carry the command.

#include <fstream>
#include <thread>

#include "gw_test_util.h"
#include "ipgw/gw_host_parts.h"

using namespace gwtest;
using namespace svctest;

namespace {

using Lines = std::vector<std::string>;

// A peer's device message that the local side must refuse (refusal: a part
// of the reason) or accept (refusal empty), on a host with what host holds.
struct TakeOver {
    const char* name;
    QmDev local, remote;
    const char* refusal;
};

// Each case gets a Recorder of its own, filled with the host view, so commands of one case cannot
// be taken for those of the next. The GwSide is shared, and a case that opens gws0 must therefore
// also close it.
void ExpectRefusedBeforeAnyCommand(GwSide& s, const GwHostView& host, std::vector<TakeOver>& cases) {
    for (TakeOver& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.host = host;
        QmErr err = Caller();
        QmErr e = nettest::CatchErr([&] { s.host.DevTunOpen(err, c.local, c.remote); });
        if (c.refusal[0] == '\0') {
            EXPECT_EQ(e.mess_1, "<no error>") << e.GetString();
            EXPECT_FALSE(r.calls.empty());
            // The cases use the same device name, and an open claims it. Without this close the
            // next accepted case would be refused because the device is in use.
            s.host.DevTunClose(err, c.local, c.remote);
            continue;
        }
        // Only a part of the reason is compared, so a case can name the check that must fire
        // without spelling out the whole message.
        EXPECT_NE(e.mess_2.find(c.refusal), std::string::npos) << e.GetString();
        // The first message still is the one the caller put in: the refusal adds its reason in
        // mess_2 and leaves the caller's context alone.
        EXPECT_EQ(e.mess_1, Caller().mess_1);
        // The streamed r.Lines()[0] is evaluated only when the expectation fails, that is when at
        // least one call exists, so an empty list is not indexed.
        EXPECT_TRUE(r.calls.empty()) << r.Lines()[0];
    }
}

}  // namespace

TEST(GwCommands, OpenAndCloseCommandsPerMode) {
    struct Case {
        const char* name;
        QmDev local, remote;
        // Compared as whole lists, so order counts too: the address goes on before the link is up
        // and routes follow it. Close drops the FORWARD rules before the device. Routes have no
        // delete command, since the kernel removes them together with their device.
        Lines open, close;
    } cases[] = {
        {"router to router", Router("eth1", "gwc0", {}), Router("eth9", "gws0", {"10.8.0.1/24", "10.8.1.1/24"}),
         {"ip link delete gws0", "ip tuntap add dev gws0 mode tun", "ip link set dev gws0 alias arkemd-gw",
          "ip address add 10.8.0.1/24 dev gws0",
          "ip address add 10.8.1.1/24 dev gws0", "ip link set gws0 up",
          "iptables -w 1 -A FORWARD -i eth1 -o gws0 -j ACCEPT", "iptables -w 1 -A FORWARD -i gws0 -o eth1 -j ACCEPT"},
         {"iptables -w 1 -D FORWARD -i eth1 -o gws0 -j ACCEPT", "iptables -w 1 -D FORWARD -i gws0 -o eth1 -j ACCEPT",
          "ip link delete gws0"}},
        {"local to local", Local("gwc0", "10.1.1.1", "10.1.1.0/24"), Local("gws0", "10.1.2.1", "10.1.2.3/24"),
         {"ip link delete gws0", "ip tuntap add dev gws0 mode tun", "ip link set dev gws0 alias arkemd-gw",
          "ip address add 10.1.1.1 dev gws0",
          "ip link set gws0 up", "ip route add 10.1.2.0/24 dev gws0"},
         {"ip link delete gws0"}},
        {"router to local", Router("eth1", "gwc0", {}), Local("gws0", "10.1.2.1", "10.1.2.3/24"),
         {"ip link delete gws0", "ip tuntap add dev gws0 mode tun", "ip link set dev gws0 alias arkemd-gw",
          "ip address add 10.1.2.3/24 dev gws0",
          "ip link set gws0 up", "iptables -w 1 -A FORWARD -i eth1 -o gws0 -j ACCEPT",
          "iptables -w 1 -A FORWARD -i gws0 -o eth1 -j ACCEPT"},
         {"iptables -w 1 -D FORWARD -i eth1 -o gws0 -j ACCEPT", "iptables -w 1 -D FORWARD -i gws0 -o eth1 -j ACCEPT",
          "ip link delete gws0"}},
        {"local to router", Local("gwc0", "10.1.1.1", ""), Router("eth9", "gws0", {"10.8.0.1/24", "10.9.0.7/16"}),
         {"ip link delete gws0", "ip tuntap add dev gws0 mode tun", "ip link set dev gws0 alias arkemd-gw",
          "ip address add 10.1.1.1 dev gws0",
          "ip link set gws0 up", "ip route add 10.8.0.0/24 dev gws0", "ip route add 10.9.0.0/16 dev gws0"},
         {"ip link delete gws0"}},
    };
    GwSide s;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The open has a Recorder in an inner scope, so the list compared after the close
            // starts empty and holds the commands of the close alone.
            Recorder r;
            QmErr err = Caller();
            s.host.DevTunOpen(err, c.local, c.remote);
            EXPECT_EQ(r.Lines(), c.open);
        }
        Recorder r;
        QmErr err = Caller();
        s.host.DevTunClose(err, c.local, c.remote);
        EXPECT_EQ(r.Lines(), c.close);
    }
    // Both flags on the local side: router addresses, local routes, router rules.
    QmDev both = Router("eth1", "gwc0", {});
    both.is_local = true;
    QmDev remote = Router("eth9", "gws0", {"10.8.0.1/24"});
    Recorder r;
    QmErr err = Caller();
    s.host.DevTunOpen(err, both, remote);
    EXPECT_EQ(r.Lines(), (Lines{"ip link delete gws0", "ip tuntap add dev gws0 mode tun",
                                "ip link set dev gws0 alias arkemd-gw", "ip address add 10.8.0.1/24 dev gws0", "ip link set gws0 up",
                                "ip route add 10.8.0.0/24 dev gws0", "iptables -w 1 -A FORWARD -i eth1 -o gws0 -j ACCEPT",
                                "iptables -w 1 -A FORWARD -i gws0 -o eth1 -j ACCEPT"}));
    // Gives gws0 back. Claims on device names are not kept in the GwSide, so one left here could
    // reach into a later test.
    s.host.DevTunClose(err, both, remote);
}

// Each bad value is tried in the places it can arrive at, and one Recorder spans the tries, so a
// single check at the end shows that none of them ran a command.
TEST(GwCommands, HostileValuesRunNothing) {
    GwSide s;
    const std::string long_name(70000, 'n');
    // The first name has 16 characters, one more than Linux allows for an interface. The others
    // are an empty name, shell syntax, a leading dash that a tool would read as an option, path
    // parts, a line break and a name of 70000 characters.
    const char* bad_names[] = {"abcdefghijklmnop", "", "a b", "x;id", "-x", "$(id)", "a/b", ".", "tun\n0",
                               long_name.c_str()};
    for (const char* name : bad_names) {
        // Cut to 20 characters so that the long name does not flood the output of a failing test.
        SCOPED_TRACE(std::string(name).substr(0, 20));
        Recorder r;
        QmDev local = Router("eth1", "gwc0", {});
        QmDev remote = Router("eth9", name, {"10.8.0.1/24"});
        QmErr err = Caller();
        QmErr e = nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote); });
        EXPECT_EQ(e.mess_2, "Недопустимое имя сетевого интерфейса");
        // Named as it came, escaped; a peer's name made long, cut short.
        if (std::strlen(name) < 64) {
            // A name with a control character, such as the line break in "tun\n0", must come back
            // escaped, so that it cannot start a new line where the error is printed.
            EXPECT_EQ(e.ext_2_param, qm_escape_control(name));
        } else {
            // Of the 70000 characters 64 are kept and three dots added, so the size of an error
            // does not follow the size of what a peer sends.
            EXPECT_EQ(e.ext_2_param, std::string(64, 'n') + "...");
        }
        EXPECT_EQ(e.mess_1, Caller().mess_1);
        // The local interior interface is checked as well.
        QmDev bad_local = Router(name, "gwc0", {});
        QmDev good_remote = Router("eth9", "gws0", {"10.8.0.1/24"});
        e = nettest::CatchErr([&] { s.host.DevTunOpen(err, bad_local, good_remote); });
        EXPECT_EQ(e.mess_2, "Недопустимое имя сетевого интерфейса");
        // Covers both opens above, the one with the bad remote name and the one with the bad local
        // interface.
        EXPECT_TRUE(r.calls.empty());
    }
    const char* bad_addresses[] = {"300.1.1.1/24", "10.0.0.1/33", "127.0.0.1/8", "0.0.0.0/0",  "10.1.2.3/4",
                                   "224.0.0.1/24", "10.0.0.1;id", "$(id)",        "10.01.0.1/24", "-1.0.0.1",
                                   " 10.0.0.1/24", "10.0.0.1/",   "10.0.0/24",    ""};
    for (const char* a : bad_addresses) {
        SCOPED_TRACE(a);
        Recorder r;
        QmErr err = Caller();
        // In router mode the address goes on the device, in local mode it
        // becomes a route; the second entry is bad, the first good.
        QmDev router = Router("eth1", "gwc0", {});
        QmDev local = Local("gwc0", "10.1.1.1", "");
        QmDev remote = Router("eth9", "gws0", {"10.8.0.1/24", a});
        // The four opens below pair both local modes with both remote modes. Only the presence of
        // a reason is asked for, as the bad values do not all fail for the same one.
        EXPECT_FALSE(nettest::CatchErr([&] { s.host.DevTunOpen(err, router, remote); }).mess_2.empty());
        EXPECT_FALSE(nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote); }).mess_2.empty());
        QmDev remote_local = Local("gws0", "10.1.2.1", a);
        EXPECT_FALSE(nettest::CatchErr([&] { s.host.DevTunOpen(err, router, remote_local); }).mess_2.empty());
        EXPECT_FALSE(nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote_local); }).mess_2.empty());
        EXPECT_TRUE(r.calls.empty());
    }
    // A peer in local mode whose address carries no prefix gives no route.
    Recorder r;
    QmErr err = Caller();
    QmDev local = Local("gwc0", "10.1.1.1", "");
    QmDev remote = Local("gws0", "10.1.2.1", "10.1.2.3");
    EXPECT_FALSE(nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote); }).mess_2.empty());
    // Neither mode, on either side.
    QmDev none = Local("gwc0", "10.1.1.1", "");
    // Local() set only the local flag, so clearing it leaves a device with no mode at all.
    none.is_local = false;
    // The same device is given once as the local and once as the remote side. The two messages
    // differ, which tells the reader of the error whose configuration lacks the mode.
    QmErr e = nettest::CatchErr([&] { s.host.DevTunOpen(err, none, remote); });
    EXPECT_EQ(e.mess_2, "Ошибка локальной конфигурации. Не установлен режим маршрутизатора или локальный режим");
    e = nettest::CatchErr([&] { s.host.DevTunOpen(err, local, none); });
    EXPECT_EQ(e.mess_2, "Ошибка полученной конфигурации. Не установлен режим маршрутизатора или локальный режим");
    EXPECT_TRUE(r.calls.empty());
}

// Fails the open at each of its seven commands in turn, then the close at each of its three, and
// compares what was run up to the failure and what the clean-up ran after it. The clean-up must
// undo what was done, and no rule that was not yet added.
TEST(GwCommands, AFailingStepLeavesTheCleanUp) {
    GwSide s;
    Lines open = {"ip link delete gws0",
                  "ip tuntap add dev gws0 mode tun",
                  "ip link set dev gws0 alias arkemd-gw",
                  "ip address add 10.8.0.1/24 dev gws0",
                  "ip link set gws0 up",
                  "iptables -w 1 -A FORWARD -i eth1 -o gws0 -j ACCEPT",
                  "iptables -w 1 -A FORWARD -i gws0 -o eth1 -j ACCEPT"};
    struct Case {
        // Counted from 1 over the commands of the Recorder, so step n is element n - 1 of its
        // lines.
        int fail_at;
        // Up to the failing command this equals the open list; the rest is the clean-up. At step 6
        // the first rule was refused, so only the device is deleted. At step 7 the first rule
        // stands and is deleted after the device, while the second was not added and gets no
        // delete.
        Lines expected;
        // The label that names the failing command in func_2; nullptr marks the case in which the
        // open must succeed.
        const char* label;
    } cases[] = {
        // The leftover delete is ignored; the create fails with nothing to undo.
        {1, open, nullptr},
        {2, {open[0], open[1]}, "IP_TUNTAP_ADD_DEV"},
        // The mark of ours comes first once the device exists.
        {3, {open[0], open[1], open[2], "ip link delete gws0"}, "IP_LINK_SET_DEV_ALIAS"},
        {4, {open[0], open[1], open[2], open[3], "ip link delete gws0"}, "IP_ADDRESS_ADD_IP_DEV"},
        {5, {open[0], open[1], open[2], open[3], open[4], "ip link delete gws0"}, "IP_LINK_SET_DEV_UP"},
        {6, {open[0], open[1], open[2], open[3], open[4], open[5], "ip link delete gws0"},
         "IPTABLES_ADD_FORWARD_DEV_ACCEPT"},
        {7,
         {open[0], open[1], open[2], open[3], open[4], open[5], open[6], "ip link delete gws0",
          "iptables -w 1 -D FORWARD -i eth1 -o gws0 -j ACCEPT"},
         "IPTABLES_ADD_FORWARD_DEV_ACCEPT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_at);
        Recorder r;
        r.fail_at = c.fail_at;
        // Must not be 4: iptables gives that code while its lock is held, and steps 6 and 7 would
        // then be tried again instead of failing. The same 2 is expected back in err_code.
        r.fail_code = 2;
        QmDev local = Router("eth1", "gwc0", {});
        QmDev remote = Router("eth9", "gws0", {"10.8.0.1/24"});
        QmErr err = Caller();
        QmErr e = nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote); });
        EXPECT_EQ(r.Lines(), c.expected);
        if (c.label == nullptr) {
            EXPECT_EQ(e.mess_1, "<no error>");
            // This open succeeded and holds gws0; without the close the following cases would be
            // refused at the claim.
            s.host.DevTunClose(err, local, remote);
            continue;
        }
        EXPECT_EQ(e.mess_1, Caller().mess_1);
        EXPECT_EQ(e.func_2, std::string("RunExtenProgAndWaitExitCode(") + c.label + ")");
        // Taken by its index and not as the last line, because the clean-up commands are recorded
        // after the one that failed.
        EXPECT_EQ(e.ext_param, r.Lines()[c.fail_at - 1]);
        EXPECT_EQ(e.err_code, 2);
    }
    // Close: a failing rule delete still removes the device and the other rule.
    Lines close = {"iptables -w 1 -D FORWARD -i eth1 -o gws0 -j ACCEPT",
                   "iptables -w 1 -D FORWARD -i gws0 -o eth1 -j ACCEPT", "ip link delete gws0"};
    struct CloseCase {
        int fail_at;
        // The first commands are the plain close up to the failure, then the clean-up runs: the
        // device, then the rules whose removal is not yet known to have worked. With a failure at
        // 1 both rules are deleted in the clean-up, at 2 only the second, as the first is already
        // gone. With a failure at 3 both rules are gone and the device delete alone is repeated.
        Lines expected;
    } close_cases[] = {
        {1, {close[0], "ip link delete gws0", close[0], close[1]}},
        {2, {close[0], close[1], "ip link delete gws0", close[1]}},
        {3, {close[0], close[1], close[2], "ip link delete gws0"}},
    };
    for (const CloseCase& c : close_cases) {
        SCOPED_TRACE(c.fail_at);
        Recorder r;
        r.fail_at = c.fail_at;
        QmDev local = Router("eth1", "gwc0", {});
        QmDev remote = Router("eth9", "gws0", {"10.8.0.1/24"});
        QmErr err = Caller();
        // There is no open before it: the close runs its commands from the two device messages,
        // whether or not this process has opened the device.
        QmErr e = nettest::CatchErr([&] { s.host.DevTunClose(err, local, remote); });
        // The clean-up does not hide the failure; the caller still gets an error.
        EXPECT_FALSE(e.mess_2.empty());
        EXPECT_EQ(r.Lines(), c.expected);
    }
}

// Ignoring a failure covers the exit code of a command that ran. A runner that throws could not
// run the command at all, and that error has to reach the caller.
TEST(GwCommands, RunnerFailuresPassEvenWhenIgnored) {
    GwSide s;
    SetGwCommandRunner([](const std::vector<std::string>&) -> int {
        QmErr e;
        e.mess_1 = "Ошибка запуска внешней программы";
        e.err_code = 255;
        throw e;
    });
    QmErr err = Caller();
    // The last argument asks to ignore a failing delete, as the open does for a leftover device.
    QmErr e = nettest::CatchErr([&] { s.host.IpLinkDeleteDev(err, "gws0", true); });
    // The error arrives as it was thrown: its own mess_1 has not been replaced by that of the
    // caller.
    EXPECT_EQ(e.mess_1, "Ошибка запуска внешней программы");
    EXPECT_EQ(e.err_code, 255);
    SetGwCommandRunner(nullptr);
    // The real runner finds no such tool in the system folders.
    e = nettest::CatchErr([&] { GwRunSystemCommand({"no-such-tool-here", "x"}); });
    EXPECT_EQ(e.mess_2, "Программа не найдена в системных каталогах");
    // A name given as a path gets the same answer as a tool that does not exist: the runner looks
    // up bare names in its folders.
    e = nettest::CatchErr([&] { GwRunSystemCommand({"/bin/true"}); });
    EXPECT_EQ(e.mess_2, "Программа не найдена в системных каталогах");
}

TEST(GwCommands, RealRunnerUsesNoShellAndNoInput) {
    // "sh" is looked up in the system folders; its words reach it unchanged
    // and its input is /dev/null, so "read" gets nothing.
    EXPECT_EQ(GwRunSystemCommand({"sh", "-c", "exit 3"}), 3);
    // With nothing to read x stays empty, so the test gives 0; any input would make it 1. The word
    // after the script becomes $0 of the shell.
    EXPECT_EQ(GwRunSystemCommand({"sh", "-c", "read x; test -z \"$x\"", "$(id)"}), 0);
    // The script compares $0 with the single-quoted text. If another shell stood in between, it
    // would have run $(id) and split the word at the semicolon, and the two would differ.
    EXPECT_EQ(GwRunSystemCommand({"sh", "-c", "test \"$0\" = '$(id);x'", "$(id);x"}), 0);
}

// The host's own view holds every route of the thread's main table, read
// through the walk like any name the service opens.
TEST(GwCommands, TheHostViewHoldsTheRoutesOfTheNamespace) {
    // The entry of the calling thread, since on Linux a thread can be in another network namespace
    // than the rest of its process.
    std::ifstream table("/proc/thread-self/net/route");
    std::string line;
    size_t expected = 0;
    // The first getline takes the heading of the table and throws it away; the loop then counts
    // one route for each further line.
    for (std::getline(table, line); std::getline(table, line);) ++expected;
    // Only the number is compared, so the default route counts as well. The table is read twice
    // and has to stay the same in between.
    EXPECT_EQ(GwReadHostView().routes.size(), expected);
}

TEST(GwCommands, ConvertIpToNetAndItsError) {
    GwSide s;
    QmErr err = Caller();
    // The prefix of 24 keeps the first three octets and clears the last one, 3 to 0.
    EXPECT_EQ(s.host.ConvertIpToNet(err, "10.1.2.3/24"), "10.1.2.0/24");
    EXPECT_EQ(s.host.ConvertIpToNet(err, "10.1.2.3/0"), "0.0.0.0/0");
    QmErr e = nettest::CatchErr([&] { s.host.ConvertIpToNet(err, "10.1.2.3"); });
    EXPECT_EQ(e.mess_2, "Ошибка преобразования адреса (xxx.xxx.xxx.xxx/nn) в сеть (xxx.xxx.xxx.0/nn)");
    EXPECT_EQ(e.func_2, "convert_ip_to_net");
    // The value that could not be converted travels with the error.
    EXPECT_EQ(e.opt_param, "10.1.2.3");
}

TEST(GwCommands, AClaimedDeviceIsNotTouchedByASecondConnection) {
    GwSide s;
    Recorder r;
    QmDev local = Router("eth1", "gwc0", {});
    QmDev remote = Router("eth9", "gws0", {"10.8.0.1/24"});
    QmErr err = Caller();
    s.host.DevTunOpen(err, local, remote);
    // The Recorder keeps counting over the whole test, so the refused open is measured against
    // this number and not against an empty list.
    size_t after_open = r.calls.size();
    // No connection is named on either side, so there is no peer to compare and a take-over is out
    // of the question.
    QmErr e = nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote); });
    EXPECT_EQ(e.mess_2, "Устройство уже используется другим соединением");
    EXPECT_EQ(r.calls.size(), after_open);
    s.host.DevTunClose(err, local, remote);
    // Released by the close: the name can be opened again.
    s.host.DevTunOpen(err, local, remote);
    s.host.DevTunClose(err, local, remote);
    // A failed open releases its claim too.
    r.fail_at = static_cast<int>(r.calls.size()) + 2;
    // The fail_at set above counts from the first command of the test, so two more than the calls
    // so far means the second command of this open, the creation of the device. The first would
    // not do: it is the delete of a leftover, whose failure is ignored.
    EXPECT_FALSE(nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote); }).mess_2.empty());
    // Zero turns the failing off, so the next open passes only if the claim on gws0 is free again.
    r.fail_at = 0;
    s.host.DevTunOpen(err, local, remote);
    s.host.DevTunClose(err, local, remote);
}

// A device held by a live connection goes to a new connection only of the
// same peer: the old one is asked to end and lets it go (here its close
// runs when it is asked), and the record names both connections.
TEST(GwCommands, OnlyTheSamePeerTakesOverItsDevice) {
    struct Case {
        const char* name;
        const char* holder;  // nullptr: a connection that nobody takes over
        const char* newcomer;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"the same owner", "owner CN=a", "owner CN=a", true},
        // Admission takes owners without regard to letter case: so does the
        // takeover.
        {"the same owner in other letter case", "owner CN=Клиент Один,O=Корвет", "owner cn=клиент ОДИН,o=корвет",
         true},
        {"another owner", "owner CN=a", "owner CN=b", false},
        {"another owner that differs in letters, not case", "owner CN=Клиент Один", "owner CN=Клиент Два", false},
        {"an owner with the address of the holder", "address 10.0.0.1", "owner 10.0.0.1", false},
        {"a holder that is nobody's", nullptr, "owner CN=a", false},
        {"a newcomer that is nobody", "owner CN=a", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GwSide s;
        Recorder r;
        const std::string log = s.dir + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
        QmDev local = Router("eth1", "gwc0", {});
        QmDev remote = Router("eth9", "gws0", {"10.8.0.1/24"});
        QmErr err = Caller();
        std::thread old_end;
        int asked = 0;
        // The callback only starts a thread and returns; the close runs there while the second
        // open waits for the device to be let go.
        GwConnRef old_conn{c.holder ? c.holder : "", "поток 1", [&] {
                               ++asked;
                               old_end = std::thread([&] { s.host.DevTunClose(err, local, remote); });
                           }};
        GwConnRef new_conn{c.newcomer ? c.newcomer : "", "поток 2", [] {}};
        s.host.DevTunOpen(err, local, remote, {}, c.holder ? &old_conn : nullptr);
        // A copy for the second open, because the close on the other thread works with err at the
        // same time.
        QmErr second = err;
        QmErr e = nettest::CatchErr(
            [&] { s.host.DevTunOpen(second, local, remote, {}, c.newcomer ? &new_conn : nullptr); });
        // The thread was started only if the holder was asked. It has to be joined before the
        // scope ends, since destroying a joinable std::thread ends the process.
        if (old_end.joinable()) old_end.join();
        // Exactly one request on a take-over, and none when the newcomer is refused.
        EXPECT_EQ(asked, c.taken ? 1 : 0);
        const std::string text = ReadText(log);
        if (c.taken) {
            EXPECT_TRUE(e.mess_2.empty()) << e.mess_2;
            EXPECT_NE(text.find("поток 1"), std::string::npos) << text;
            EXPECT_NE(text.find("поток 2"), std::string::npos) << text;
        } else {
            EXPECT_EQ(e.mess_2, "Устройство уже используется другим соединением");
            EXPECT_EQ(text.find("Устройство занято прежним соединением"), std::string::npos) << text;
        }
        // One call serves both outcomes: the device is held by the newcomer after a take-over and
        // by the first connection otherwise, under the same name.
        s.host.DevTunClose(err, local, remote);
        LogFileGlobal.SetLogFile("");
    }
}

// What stands under the name a peer gives is checked before the name is
// claimed, also while a connection of the same peer holds it: a name that is
// no TUN device of ours is refused before the connection is admitted, and
// the holder is neither asked to end nor named in a record of a take-over.
TEST(GwCommands, ANameRefusedForWhatStandsUnderItTakesNoConnectionOver) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held by the same peer" : "held by nobody");
        GwSide s;
        Recorder r;
        const std::string log = s.dir + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
        QmDev local = Router("eth1", "gwc0", {});
        // "lo" is a well-formed name of an interface that exists on the host, so it passes the
        // check of names and fails on what kind of device it is.
        QmDev remote = Router("eth9", "lo", {"10.8.0.1/24"});
        QmErr err = Caller();
        std::thread old_end;
        int asked = 0, admitted = 0;
        GwConnRef old_conn{"address 10.0.0.1", "поток 1", [&] {
                               ++asked;
                               old_end = std::thread([] { gw_host::TunClaim::Release("lo"); });
                           }};
        // Claimed directly, because DevTunOpen would itself refuse "lo". If the claim failed, the
        // held case would check nothing, so the test stops here.
        if (held) ASSERT_EQ(gw_host::TunClaim::Take(err, "lo", &old_conn), gw_host::TunClaim::kTaken);
        // The same peer as the holder, so who is asking would not prevent a take-over; only the
        // check of the device can.
        GwConnRef new_conn{"address 10.0.0.1", "поток 2", [] {}};
        new_conn.age = 1;
        const QmErr e = nettest::CatchErr(
            [&] { s.host.DevTunOpen(err, local, remote, {}, &new_conn, [&] { ++admitted; }); });
        if (old_end.joinable()) old_end.join();
        EXPECT_EQ(e.mess_2, "Устройство не является виртуальным") << e.GetString();
        // The last argument of DevTunOpen is called when the connection is admitted, and the
        // refusal must come before that.
        EXPECT_EQ(admitted, 0);
        EXPECT_EQ(asked, 0);
        // Not even the delete of a leftover may run, which is the first command of an open and
        // would here be aimed at "lo".
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(ReadText(log).find("Устройство занято прежним соединением"), std::string::npos) << ReadText(log);
        // If the holder was asked after all, its thread has already released the name, and a
        // second release must not follow.
        if (held && asked == 0) gw_host::TunClaim::Release("lo");
        LogFileGlobal.SetLogFile("");
    }
}

TEST(GwCommands, ForwardingCommandsOnTheRecorder) {
    // The read-back of /proc decides; on this host the value is whatever it
    // is, so only the commands before the read-back are compared.
    GwSide s;
    Recorder r;
    QmErr err = Caller();
    // The read-back may or may not throw on a given host; either way the commands recorded so far
    // are what this part looks at.
    try {
        s.host.IpForwardTurn(err, true);
    } catch (const QmErr&) {
    }
    Lines lines = r.Lines();
    // An ASSERT, since the lines below index the list and must not run on a shorter one.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "iptables -w 1 -F FORWARD");
    // The drop policy is set before the kernel switch, so no packet is forwarded in the time
    // between turning forwarding on and adding the first ACCEPT rule.
    EXPECT_EQ(lines[1], "iptables -w 1 -P FORWARD DROP");
    EXPECT_EQ(lines[2], "sysctl -w net.ipv4.ip_forward=1");
    // A failing clear stops before anything else.
    Recorder f;
    f.fail_at = 1;
    // A new error object, since the first call may have ended with an exception.
    QmErr fresh = Caller();
    QmErr e = nettest::CatchErr([&] { s.host.IpForwardTurn(fresh, true); });
    EXPECT_EQ(e.mess_2, "Ошибка функции очистки таблицы переадресации");
    EXPECT_EQ(e.func_2, "RunExtenProgAndWaitExitCode(IPTABLES_FORWARD_CLEAR)");
    EXPECT_EQ(f.Lines(), (Lines{"iptables -w 1 -F FORWARD"}));
}

TEST(GwCommands, PeerAddressesThatTakeOverTheHostRunNothing) {
    GwSide s;
    // Takes the device by value and returns the changed copy, so it can be wrapped around Router()
    // inside the table.
    auto with_internal = [](QmDev d, const char* net) {
        d.list_adrs = {NetEntry(net)};
        return d;
    };
    GwHostView host;
    host.addresses = {{"eth1", Addr("192.0.2.1")}, {"lo", Addr("127.0.0.1")}};
    host.routes = {{"eth1", Addr("192.0.2.0"), 24}, {"eth2", Addr("198.18.0.0"), 30}, {"eth2", 0, 0}};
    std::vector<TakeOver> cases = {
        {"internal host as virtual address", with_internal(Router("eth1", "gwc0", {}), "10.77.0.0/24"),
         Local("gws0", "10.77.0.9", "10.77.0.2/25"), "пересекается с внутренней сетью этой стороны"},
        {"internal network inside a peer network", with_internal(Router("eth1", "gwc0", {}), "10.77.0.0/24"),
         Router("eth9", "gws0", {"10.0.0.1/8"}), "пересекается с внутренней сетью этой стороны"},
        {"address of a local interface", Router("eth1", "gwc0", {}), Router("eth9", "gws0", {"192.0.2.1/32"}),
         "принадлежит сетевому интерфейсу этого узла"},
        {"network holding a local interface", Router("eth1", "gwc0", {}), Router("eth9", "gws0", {"192.0.2.77/24"}),
         "принадлежит сетевому интерфейсу этого узла"},
        {"own tunnel end", Local("gwc0", "10.1.1.1", ""), Local("gws0", "10.1.2.1", "10.1.1.1/32"),
         "совпадает с виртуальным адресом этой стороны"},
        {"half the address space in local mode", Local("gwc0", "10.1.1.1", ""),
         Local("gws0", "10.1.2.1", "128.0.0.1/1"), "Недопустимый IP адрес"},
        {"a route the host has", Local("gwc0", "10.1.1.1", ""), Router("eth9", "gws0", {"198.18.0.2/29"}),
         "пересекается с маршрутом этого узла"},
        {"router mode: a route the host has", Router("eth1", "gwc0", {}), Router("eth9", "gws0", {"198.18.0.5/29"}),
         "пересекается с маршрутом этого узла"},
        {"both ends of one tunnel network", Local("gwc0", "10.77.0.1", "10.77.0.1/30"),
         Local("gws0", "10.77.0.2", "10.77.0.2/30"), ""},
        {"the default route is no conflict", Local("gwc0", "10.1.1.1", ""), Local("gws0", "10.1.2.1", "10.1.2.3/24"),
         ""},
    };
    ExpectRefusedBeforeAnyCommand(s, host, cases);
}

TEST(GwCommands, AnnouncedNetworksThatTakeOverTheHostRunNothing) {
    GwSide s;
    // The peer's internal list (router mode): the sources it may send from.
    auto announcing = [](QmDev d, std::vector<QmListAdrs> list) {
        d.list_adrs = std::move(list);
        return d;
    };
    QmDev own_router = Router("eth1", "gwc0", {"10.66.0.1/30"});
    // The network behind this side, which a peer must not announce as its own.
    own_router.list_adrs = {NetEntry("192.0.2.0/24")};
    const QmDev own_local = Local("gwc0", "10.77.0.1", "10.77.0.1/30");
    const QmDev peer_router = Router("eth9", "gws0", {"10.66.0.2/30"});
    GwHostView host;
    host.addresses = {{"eth1", Addr("192.0.2.1")}, {"veth0", Addr("203.0.113.1")}, {"lo", Addr("127.0.0.1")}};
    host.routes = {{"eth1", Addr("192.0.2.0"), 24}, {"eth2", Addr("198.18.0.0"), 30}, {"eth2", 0, 0}};
    std::vector<TakeOver> cases = {
        {"everything", own_router, announcing(peer_router, {NetEntry("0.0.0.0/0")}), "Недопустимый IP адрес"},
        {"loopback", own_router, announcing(peer_router, {NetEntry("127.0.0.0/8")}), "Недопустимый IP адрес"},
        {"a network holding loopback", own_router, announcing(peer_router, {NetEntry("96.0.0.0/3")}),
         "Недопустимый IP адрес"},
        {"multicast", own_router, announcing(peer_router, {NetEntry("224.0.0.0/4")}), "Недопустимый IP адрес"},
        {"limited broadcast", own_router, announcing(peer_router, {IpEntry("255.255.255.255")}),
         "Недопустимый IP адрес"},
        {"not an address", own_router, announcing(peer_router, {NetEntry("10.0.0.0/33")}), "Недопустимый IP адрес"},
        {"address of the veth", own_router, announcing(peer_router, {IpEntry("203.0.113.1")}),
         "принадлежит сетевому интерфейсу этого узла"},
        {"network holding the veth", own_router, announcing(peer_router, {NetEntry("203.0.113.0/24")}),
         "принадлежит сетевому интерфейсу этого узла"},
        {"inside the own internal network", own_router, announcing(peer_router, {NetEntry("192.0.2.128/25")}),
         "пересекается с внутренней сетью этой стороны"},
        {"own virtual address", own_router, announcing(peer_router, {IpEntry("10.66.0.1")}),
         "совпадает с виртуальным адресом этой стороны"},
        {"network holding the own virtual address", own_router, announcing(peer_router, {NetEntry("10.66.0.0/16")}),
         "совпадает с виртуальным адресом этой стороны"},
        {"the second entry is the bad one", own_router,
         announcing(peer_router, {NetEntry("198.51.100.0/24"), NetEntry("10.66.0.0/16")}),
         "совпадает с виртуальным адресом этой стороны"},
        {"local mode: a route the host has", own_local, announcing(peer_router, {NetEntry("198.18.0.0/24")}),
         "пересекается с маршрутом этого узла"},
        {"local mode: the peer's end is our own", own_local, Local("gws0", "10.77.0.1", "10.77.0.2/30"),
         "совпадает с виртуальным адресом этой стороны"},
        {"local mode: the peer's end is a local interface", own_local, Local("gws0", "192.0.2.1", "10.77.0.2/30"),
         "принадлежит сетевому интерфейсу этого узла"},
        {"router mode: a route the host has", own_router, announcing(peer_router, {NetEntry("198.18.0.0/24")}),
         "пересекается с маршрутом этого узла"},
        {"networks of the peer's own", own_router,
         announcing(peer_router, {NetEntry("198.51.100.0/24"), IpEntry("198.51.101.7"), DomenEntry("unresolved")}),
         ""},
        {"local mode: both ends of one tunnel network", own_local, Local("gws0", "10.77.0.2", "10.77.0.2/30"), ""},
    };
    ExpectRefusedBeforeAnyCommand(s, host, cases);
}

// Two peers of one side, each on a device of its own: the second may not
// announce anything that overlaps what the first one's device carries (its
// tunnel network, the network behind it, in either mode), and is refused
// before any command; once the first device is closed it is accepted.
// Networks that only touch stay apart.
TEST(GwCommands, APeerCannotTakeTheNetworksOfAnotherLiveDevice) {
    GwSide s;
    auto behind = [](QmDev d, std::vector<QmListAdrs> list) {
        d.list_adrs = std::move(list);
        return d;
    };
    const QmDev own_router = Router("eth1", "gwc0", {"10.66.0.1/30"});
    const QmDev own_local = Local("gwc0", "10.66.0.1", "10.66.0.1/30");
    const QmDev x = behind(Router("eth9", "gwsx", {"10.66.1.2/30"}), {NetEntry("10.88.1.0/24")});
    const QmDev x_local = Local("gwsx", "10.88.1.2", "10.88.1.2/24");
    // The second peer on its own device, so a refusal cannot come from the device name being in
    // use.
    auto y = [&](const char* tunnel, std::vector<QmListAdrs> list) {
        return behind(Router("eth9", "gwsy", {tunnel}), std::move(list));
    };
    struct Case {
        const char* name;
        QmDev local, first, second;
        bool refused;
    } cases[] = {
        {"router: a half of its network", own_router, x, y("10.66.2.2/30", {NetEntry("10.88.1.0/25")}), true},
        {"router: its network itself", own_router, x, y("10.66.2.2/30", {NetEntry("10.88.1.0/24")}), true},
        {"router: a network holding it", own_router, x, y("10.66.2.2/30", {NetEntry("10.88.0.0/16")}), true},
        {"router: one address of it", own_router, x, y("10.66.2.2/30", {IpEntry("10.88.1.7")}), true},
        {"router: a tunnel address inside it", own_router, x, y("10.88.1.200/25", {}), true},
        {"router: its tunnel network", own_router, x, y("10.66.1.1/30", {NetEntry("10.88.2.0/24")}), true},
        {"local: a half of its network", own_local, x, y("10.66.2.2/30", {NetEntry("10.88.1.0/25")}), true},
        {"local: its network itself", own_local, x, y("10.66.2.2/30", {NetEntry("10.88.1.0/24")}), true},
        {"local: a peer in local mode routed into it", own_local, x_local,
         Local("gwsy", "10.88.1.130", "10.88.1.130/25"), true},
        {"router: the next network", own_router, x, y("10.66.2.2/30", {NetEntry("10.88.2.0/24")}), false},
        {"local: the next network", own_local, x, y("10.66.2.2/30", {NetEntry("10.88.2.0/24")}), false},
        {"router: two halves", own_router, behind(Router("eth9", "gwsx", {"10.66.1.2/30"}), {NetEntry("10.88.1.0/25")}),
         y("10.66.2.2/30", {NetEntry("10.88.1.128/25")}), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        QmErr err = Caller();
        s.host.DevTunOpen(err, c.local, c.first);
        const size_t after_first = r.calls.size();
        QmErr e = nettest::CatchErr([&] { s.host.DevTunOpen(err, c.local, c.second); });
        if (!c.refused) {
            EXPECT_EQ(e.mess_1, "<no error>") << e.GetString();
            // Both devices are closed, so the next case finds neither the names nor the networks
            // taken.
            s.host.DevTunClose(err, c.local, c.second);
            s.host.DevTunClose(err, c.local, c.first);
            continue;
        }
        EXPECT_EQ(e.mess_2, "Сеть полученной конфигурации пересекается с сетью другого соединения шлюза")
            << e.GetString();
        // rfind with position 0 matches only at the start: the parameter begins with the name of
        // the device that holds the network.
        EXPECT_EQ(e.str_param.rfind("gwsx ", 0), 0u) << e.str_param;
        EXPECT_EQ(r.calls.size(), after_first);
        // The first peer's networks go with its device.
        s.host.DevTunClose(err, c.local, c.first);
        // The same message that was refused a moment ago, with only the first device gone.
        e = nettest::CatchErr([&] { s.host.DevTunOpen(err, c.local, c.second); });
        EXPECT_EQ(e.mess_1, "<no error>") << e.GetString();
        s.host.DevTunClose(err, c.local, c.second);
    }
    // A failed open leaves no claim behind.
    Recorder r;
    QmErr err = Caller();
    QmDev local = own_router;
    QmDev first = x;
    // The second command creates the device, so the open fails after its name and networks were
    // claimed.
    r.fail_at = 2;
    EXPECT_FALSE(nettest::CatchErr([&] { s.host.DevTunOpen(err, local, first); }).mess_2.empty());
    r.fail_at = 0;
    // On another device but with the network the failed open had asked for, so this passes only if
    // the networks were released and not just the name.
    QmDev second = y("10.66.2.2/30", {NetEntry("10.88.1.0/24")});
    s.host.DevTunOpen(err, local, second);
    s.host.DevTunClose(err, local, second);
}

// iptables waits for the firewall lock a second at a time: a lock another
// program holds (exit code 4) is tried again, and STOP ends the wait between
// tries, ignored command or not.
TEST(GwCommands, TheFirewallLockIsWaitedForInTriesThatSeeStop) {
    GwSide s;
    QmErr err = Caller();
    // Guards lines and busy, which the runner and the stop look both may touch. Each holds it only
    // for its own call, as a std::mutex must not be locked twice by one thread.
    std::mutex m;
    Lines lines;
    int busy = 2;
    SetGwCommandRunner([&](const std::vector<std::string>& argv) {
        std::lock_guard<std::mutex> lock(m);
        std::string line;
        for (const auto& w : argv) line += (line.empty() ? "" : " ") + w;
        lines.push_back(line);
        // With busy at 2 the first two runs give 4 and the third gives 0, which makes the three
        // equal lines expected below.
        return busy-- > 0 ? 4 : 0;
    });
    s.host.IptablesForwardClear(err);
    EXPECT_EQ(lines, Lines(3, "iptables -w 1 -F FORWARD"));
    lines.clear();
    // Far more busy answers than the tries that follow, so only the stop look can end the wait.
    busy = 1000;
    // Turns true once two tries are recorded. The clear at the start of each round sets it back to
    // false, so each round has two tries and then stops.
    SetGwStopLook([&] {
        std::lock_guard<std::mutex> lock(m);
        return lines.size() >= 2;
    });
    // Ignoring applies to the result of the command; a stop must come through as an error in
    // either case.
    for (bool ignore : {false, true}) {
        lines.clear();
        QmErr e = nettest::CatchErr([&] { s.host.IptablesDelForwardDevAccept(err, "eth1", "gws0", ignore); });
        EXPECT_EQ(e.func_2, "IsSignal") << e.GetString();
        EXPECT_EQ(lines.size(), 2u);
    }
    // The runner and the stop look refer to local variables of this test, so both have to be taken
    // out before it returns.
    SetGwStopLook(nullptr);
    SetGwCommandRunner(nullptr);
}
