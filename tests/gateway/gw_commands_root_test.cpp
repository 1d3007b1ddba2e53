// The host network commands for real, each test inside a network namespace
// of its own (asserted before anything runs): TUN devices with addresses,
// routes and FORWARD rules, leftovers, interfaces that are not ours, the
// forwarding switch, a ping routed into the TUN device reaching the far
// end of the relay, and STOP while a side's start waits for a lock.

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "gw_test_util.h"
#include "wait_until.h"
#include "netns.h"

using namespace gwtest;
using namespace svctest;

namespace {

// The host's own namespace is never touched: every body runs on a thread
// that entered the test's namespace, and says so first.
#define IN_OWN_NETNS()                                                                                 \
    do {                                                                                               \
        std::string self = TestNetns::Link("/proc/thread-self/ns/net");                                \
        ASSERT_FALSE(self.empty());                                                                    \
        ASSERT_NE(self, TestNetns::Link("/proc/1/ns/net")) << "refusing to run in the host namespace"; \
    } while (0)

struct RootFixture : ::testing::Test {
    void SetUp() override {
        ARKEM_REQUIRE_ROOT();
        ns = std::make_unique<TestNetns>("gwcmd");
        ASSERT_TRUE(ns->Ok()) << "ip netns add failed";
        log = s.dir + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
    }
    void TearDown() override { LogFileGlobal.SetLogFile(""); }
    std::string Out(const std::string& cmd) { return ns->Out(cmd); }

    std::unique_ptr<TestNetns> ns;
    GwSide s;
    std::string log;
};

}  // namespace

TEST_F(RootFixture, DeviceAddressesRoutesAndRulesComeAndGo) {
    ASSERT_EQ(ns->Ip("link add gwin0 type veth peer name gwin0p"), 0);
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        QmErr err = Caller();
        // Router to router: two addresses, two rules, no route of our own.
        QmDev local = Router("gwin0", "gwc0", {});
        QmDev remote = Router("eth9", "gwt0", {"10.8.0.1/24", "10.8.1.1/24"});
        s.host.DevTunOpen(err, local, remote);
        std::string addr = Out("ip -j -4 addr show dev gwt0");
        EXPECT_NE(addr.find("\"local\":\"10.8.0.1\",\"prefixlen\":24"), std::string::npos) << addr;
        EXPECT_NE(addr.find("\"local\":\"10.8.1.1\",\"prefixlen\":24"), std::string::npos) << addr;
        EXPECT_NE(addr.find("\"UP\""), std::string::npos) << addr;
        EXPECT_EQ(Out("iptables -S FORWARD"),
                  "-P FORWARD ACCEPT\n-A FORWARD -i gwin0 -o gwt0 -j ACCEPT\n-A FORWARD -i gwt0 -o gwin0 -j ACCEPT\n");
        EXPECT_EQ(Out("ip route show proto static"), "");
        s.host.DevTunClose(err, local, remote);
        EXPECT_EQ(Out("ip -j addr show dev gwt0 2>/dev/null"), "");
        EXPECT_EQ(Out("iptables -S FORWARD"), "-P FORWARD ACCEPT\n");

        // Local to local: our address and a route to the peer's network.
        QmDev llocal = Local("gwc1", "10.1.1.1", "");
        QmDev lremote = Local("gwt1", "10.1.2.1", "10.1.2.3/24");
        s.host.DevTunOpen(err, llocal, lremote);
        addr = Out("ip -j -4 addr show dev gwt1");
        EXPECT_NE(addr.find("\"local\":\"10.1.1.1\",\"prefixlen\":32"), std::string::npos) << addr;
        EXPECT_EQ(Out("ip route show dev gwt1"), "10.1.2.0/24 scope link linkdown \n");
        EXPECT_EQ(Out("iptables -S FORWARD"), "-P FORWARD ACCEPT\n");
        s.host.DevTunClose(err, llocal, lremote);
        EXPECT_EQ(Out("ip route show"), "");
        EXPECT_EQ(Out("ip -o link show dev gwt1 2>/dev/null"), "");
    }));
}

TEST_F(RootFixture, LeftoversAndInterfacesThatAreNotOurs) {
    // A leftover of ours carries our alias; gwt4 is another program's.
    ASSERT_EQ(ns->Ip("tuntap add dev gwt2 mode tun"), 0);
    ASSERT_EQ(ns->Ip("link set dev gwt2 alias arkemd-gw"), 0);
    ASSERT_EQ(ns->Ip("tuntap add dev gwt4 mode tun"), 0);
    ASSERT_EQ(ns->Ip("link add gwt3 type veth peer name gwt3p"), 0);
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        QmErr err = Caller();
        // A leftover TUN device that is down is replaced, with a record.
        QmDev local = Local("gwc0", "10.1.1.1", "");
        QmDev remote = Local("gwt2", "10.1.2.1", "10.1.2.3/24");
        s.host.DevTunOpen(err, local, remote);
        std::string text = ReadText(log);
        EXPECT_NE(text.find("Создаваемый виртуальный интерфейс уже существует. Будет выполена его перезапись без "
                            "остановки работы программы"),
                  std::string::npos);
        EXPECT_NE(text.find("gwt2"), std::string::npos);
        EXPECT_NE(Out("ip -j -4 addr show dev gwt2").find("10.1.1.1"), std::string::npos);
        s.host.DevTunClose(err, local, remote);

        // An idle TUN device that this system did not make: refused, left as it was.
        std::string foreign = Out("ip -d link show dev gwt4");
        QmDev other = Local("gwt4", "10.1.2.1", "10.1.2.3/24");
        QmErr f = nettest::CatchErr([&] { s.host.DevTunOpen(err, local, other); });
        EXPECT_EQ(f.mess_2, "Устройство создано не этой программой");
        EXPECT_EQ(Out("ip -d link show dev gwt4"), foreign);

        // A veth of that name, down: refused, and left as it was.
        std::string before = Out("ip -d link show dev gwt3");
        QmDev veth = Local("gwt3", "10.1.2.1", "10.1.2.3/24");
        QmErr e = nettest::CatchErr([&] { s.host.DevTunOpen(err, local, veth); });
        EXPECT_EQ(e.mess_2, "Устройство не является виртуальным");
        EXPECT_EQ(e.str_param, "link_kind = veth");
        EXPECT_EQ(Out("ip -d link show dev gwt3"), before);

        // The loopback interface, and a running one.
        QmDev lo = Local("lo", "10.1.2.1", "10.1.2.3/24");
        e = nettest::CatchErr([&] { s.host.DevTunOpen(err, local, lo); });
        EXPECT_EQ(e.mess_2, "Устройство не является виртуальным");
        EXPECT_EQ(e.func_2, "(is_loopback || is_running)");
        EXPECT_EQ(e.str_param, "is_loopback = true");
        EXPECT_EQ(Out("ip -o link show dev lo").find("UP") != std::string::npos, true);
    }));
}

// A device made but never marked: its process killed between the two
// steps, or the mark and the clean-up both failing. The next side of the
// namespace removes it (a TUN device without alias that a gone process
// recorded is ours), and the peer's next connection gets its device.
TEST_F(RootFixture, ADeviceLeftUnmarkedIsRemovedByTheNextSide) {
    struct Case {
        const char* name;
        bool killed;
    };
    const Case cases[] = {{"killed after the device was made", true}, {"mark and delete failing", false}};
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        QmDev local = Local("gwc0", "10.1.1.1", "");
        QmDev remote = Local("gwt5", "10.1.2.1", "10.1.2.3/24");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto marking = [](const std::vector<std::string>& argv) {
                return std::find(argv.begin(), argv.end(), "alias") != argv.end();
            };
            if (c.killed) {
                const pid_t killed = fork();
                if (killed == 0) {
                    SetGwCommandRunner([&](const std::vector<std::string>& argv) {
                        if (marking(argv)) _exit(9);
                        return GwRunSystemCommand(argv);
                    });
                    QmErr err = Caller();
                    nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote); });
                    _exit(0);
                }
                int status = 0;
                ASSERT_EQ(waitpid(killed, &status, 0), killed);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
            } else {
                SetGwCommandRunner([&](const std::vector<std::string>& argv) {
                    const bool deleting = argv.size() > 2 && argv[1] == "link" && argv[2] == "delete";
                    return marking(argv) || deleting ? 2 : GwRunSystemCommand(argv);
                });
                QmErr err = Caller();
                nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote); });
                SetGwCommandRunner(nullptr);
            }
            ASSERT_NE(Out("ip -d link show dev gwt5").find("tun"), std::string::npos);
            QmErr err = Caller();
            QmErr e = nettest::CatchErr([&] { s.host.DevTunOpen(err, local, remote); });
            EXPECT_EQ(e.mess_2, "") << e.GetString();
            EXPECT_NE(Out("ip -d link show dev gwt5").find("alias arkemd-gw"), std::string::npos);
            nettest::CatchErr([&] { s.host.DevTunClose(err, local, remote); });
            EXPECT_EQ(Out("ip -o link show dev gwt5 2>/dev/null"), "");
        }
    }));
}

TEST_F(RootFixture, ForwardingSwitchAndChain) {
    for (const char* cmd : {"iptables -w -P FORWARD ACCEPT", "iptables -w -A FORWARD -i lo -j ACCEPT",
                            "iptables -w -A FORWARD -o lo -j ACCEPT", "sysctl -qw net.ipv4.ip_forward=0"})
        ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns->Name() + " " + cmd), 0) << cmd;
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        QmErr err = Caller();
        s.host.IpForwardTurn(err, true);
        EXPECT_EQ(Out("iptables -S FORWARD"), "-P FORWARD DROP\n");
        EXPECT_EQ(Out("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
        EXPECT_TRUE(s.host.GetIpForward(err));
        ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns->Name() + " iptables -w -A FORWARD -i lo -j ACCEPT"), 0);
        s.host.IpForwardTurn(err, false);
        EXPECT_EQ(Out("iptables -S FORWARD"), "-P FORWARD DROP\n");
        EXPECT_EQ(Out("cat /proc/sys/net/ipv4/ip_forward"), "0\n");
        EXPECT_FALSE(s.host.GetIpForward(err));

        // A switch that does not take: the read-back decides, and the
        // tool's exit code travels in the error.
        SetGwCommandRunner([](const std::vector<std::string>& argv) {
            return argv[0] == "sysctl" ? 4 : GwRunSystemCommand(argv);
        });
        QmErr e = nettest::CatchErr([&] { s.host.IpForwardTurn(err, true); });
        SetGwCommandRunner(nullptr);
        EXPECT_EQ(e.mess_1, Caller().mess_1);
        EXPECT_EQ(e.mess_2, "Ошибка установки IP переадресации");
        EXPECT_EQ(e.func_2, "GetIpForward");
        EXPECT_EQ(e.ext_param, "/proc/sys/net/ipv4/ip_forward");
        EXPECT_EQ(e.err_code, 4);
    }));
}

// Two router-mode sides of one namespace: the first to join switches
// forwarding on, the second leaves the chain and its rules alone, each side
// holds one share however often it joins or leaves, and the last to leave
// switches it off. A side that finds forwarding off where others hold it
// fails without a share and touches nothing.
TEST_F(RootFixture, SidesOfANamespaceShareItsForwarding) {
    const char* const kJoined = "IP переадресация уже включена другими шлюзами";
    const char* const kLeft = "IP переадресация остается включенной для других шлюзов";
    for (const char* cmd : {"iptables -w -P FORWARD ACCEPT", "sysctl -qw net.ipv4.ip_forward=0"})
        ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns->Name() + " " + cmd), 0) << cmd;
    const std::string rule = "-A FORWARD -i lo -o lo -j ACCEPT\n";
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        QmErr err = Caller();
        QmGwHost one, two;
        one.IpForwardJoin(err);
        EXPECT_EQ(Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n");
        EXPECT_EQ(Out("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
        // A connection of the first side.
        ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns->Name() + " iptables -w -A FORWARD -i lo -o lo -j ACCEPT"), 0);
        two.IpForwardJoin(err);
        two.IpForwardJoin(err);
        EXPECT_EQ(Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n" + rule);
        EXPECT_EQ(CountOf(ReadText(log), kJoined), 1u) << ReadText(log);
        one.IpForwardLeave(err);
        one.IpForwardLeave(err);
        EXPECT_EQ(Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n" + rule);
        EXPECT_EQ(Out("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
        EXPECT_EQ(CountOf(ReadText(log), kLeft), 1u) << ReadText(log);
        two.IpForwardLeave(err);
        EXPECT_EQ(Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n");
        EXPECT_EQ(Out("cat /proc/sys/net/ipv4/ip_forward"), "0\n");

        one.IpForwardJoin(err);
        ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns->Name() + " iptables -w -A FORWARD -i lo -o lo -j ACCEPT"), 0);
        ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns->Name() + " sysctl -qw net.ipv4.ip_forward=0"), 0);
        QmErr fresh = Caller();
        QmErr e = nettest::CatchErr([&] { two.IpForwardJoin(fresh); });
        EXPECT_EQ(e.mess_2, "Ошибка установки IP переадресации");
        EXPECT_EQ(e.func_2, "GetIpForward");
        EXPECT_EQ(Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n" + rule);
        // The failed side holds nothing: the first one's leave is the last.
        two.IpForwardLeave(err);
        EXPECT_EQ(Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n" + rule);
        one.IpForwardLeave(err);
        EXPECT_EQ(Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n");
        EXPECT_EQ(CountOf(ReadText(log), kLeft), 1u) << ReadText(log);
    }));
}

TEST_F(RootFixture, APingRoutedIntoTheTunReachesTheFarEnd) {
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        s.cfg.recv_timeout = 1;
        s.cfg.tls_turn_off = true;
        s.cfg.gw_client_dev = Local("gwc0", "10.9.0.1", "");
        QmDev peer = Local("gwt4", "10.9.1.5", "10.9.1.5/24");
        GwFillIpFromDomen(s.cfg.gw_client_dev);
        GwFillIpFromDomen(peer);
        QmErr err = Caller();
        s.host.DevTunOpen(err, s.cfg.gw_client_dev, peer);

        QmThreadConn conn;
        QmThread* t = &QmIpGatewaySeam::SendRecord(s.ipgw);
        InitParamThread(s.rig.m_ctx, err, conn, t, "Шлюза клиента", "debug_gw_send_socket.log");
        conn.m_socket.OpenTun("gwt4");
        conn.m_socket.SetNonBlock(conn.m_socket.GetTunSock(), true);
        auto [c, far] = nettest::TcpPair();
        ASSERT_GE(c, 0);
        conn.m_socket.SetSendSock(c);
        GwConn gc(conn);
        gc.thread = t;
        gc.peer_dev = &peer;
        auto relay = std::async(std::launch::async, [&] { QmIpGatewaySeam::Relay(s.ipgw, gc); });
        auto ping = std::async(std::launch::async, [&] {
            return TestNetns::Sh("ip netns exec " + ns->Name() + " ping -c 1 -W 1 10.9.1.5");
        });
        // The far end gets the echo request whole: 20 + 8 + 56 bytes.
        std::vector<uint8_t> got = nettest::ReadBytes(far, 84);
        ASSERT_EQ(got.size(), 84u);
        QmIp ip;
        ip.Init(got.data(), got.size());
        ASSERT_TRUE(ip.IsIp());
        ip.Parse(false, true);
        EXPECT_EQ(ip.m_prot, 1);
        EXPECT_EQ(ip.m_src, Addr("10.9.0.1"));
        EXPECT_EQ(ip.m_dst, Addr("10.9.1.5"));
        EXPECT_EQ(got[20], 8);  // echo request
        ping.get();
        close(far);
        relay.get();
        EXPECT_EQ(t->m_send_bytes, 84u);
        s.host.DevTunClose(err, s.cfg.gw_client_dev, peer);
    }));
}

namespace {

// This host's iptables (nf_tables) takes no lock: in dir, an iptables that
// waits for a lock of the test's own (dir/xtables.lock) as "-w" makes the
// legacy one wait, and notes each try in dir/tries.
void WriteLockingIptables(const std::string& dir) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::filesystem::copy_file("/usr/sbin/xtables-nft-multi", dir + "/real");
    std::ofstream(dir + "/iptables") << "#!/bin/sh\n"
                                     << "wait=-n\n"
                                     << "if [ \"$1\" = -w ]; then\n"
                                     << "  shift; wait=\n"
                                     << "  case \"$1\" in [0-9]*) wait=\"-w $1\"; shift;; esac\n"
                                     << "fi\n"
                                     << "echo try >> " << dir << "/tries\n"
                                     << "exec /usr/bin/flock -E 4 $wait " << dir << "/xtables.lock " << dir
                                     << "/real iptables \"$@\"\n";
    ASSERT_EQ(chmod((dir + "/iptables").c_str(), 0755), 0);
}

// The calling thread (and what it starts) gets a mount namespace of its
// own in which iptables is the one WriteLockingIptables wrote.
void UseLockingIptables(const std::string& dir) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount((dir + "/iptables").c_str(), "/usr/sbin/iptables", nullptr, MS_BIND, nullptr), 0);
}

// Another program's hold of the lock file path.
int HoldLock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// STOP while another program holds the firewall lock: a router-mode side
// that turns forwarding on answers within a second or two, not when the lock
// is free.
TEST_F(RootFixture, StopEndsAWaitForTheFirewallLock) {
    using Clock = std::chrono::steady_clock;
    const std::string dir = s.dir + "/xtables";
    ASSERT_NO_FATAL_FAILURE(WriteLockingIptables(dir));
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        ASSERT_NO_FATAL_FAILURE(UseLockingIptables(dir));
        // Another program holds the lock.
        const int held = HoldLock(dir + "/xtables.lock");
        ASSERT_GE(held, 0);
        std::atomic<bool> stop{false}, done{false};
        SetGwStopLook([&] { return stop.load(); });
        Clock::time_point stopped_at;
        // STOP after a while; the lock is let go only long after, so that a
        // wait that does not see STOP shows as one.
        auto stopper = std::async(std::launch::async, [&] {
            // STOP once a try has met the lock: the wait is under way.
            testwait::Until([&] { return access((dir + "/tries").c_str(), F_OK) == 0; }, 30);
            stopped_at = Clock::now();
            stop = true;
            for (int i = 0; i < 150 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            close(held);
        });
        QmErr err = Caller();
        QmErr e = nettest::CatchErr([&] { s.host.IpForwardJoin(err); });
        const Clock::time_point ended = Clock::now();
        done = true;
        stopper.wait();
        SetGwStopLook(nullptr);
        EXPECT_EQ(e.func_2, "IsSignal") << e.GetString();
        EXPECT_LT(std::chrono::duration<double>(ended - stopped_at).count(), 3.0);
        nettest::CatchErr([&] { s.host.IpForwardLeave(err); });
    }));
}

// STOP while a router-mode side starts and another program holds a lock its
// start needs: the firewall lock, or the host lock of the gateways'
// registry (a side of another process at its work). Server and client, TLS
// on and off: the start reads the stop itself and answers within a couple of
// seconds, having switched nothing on.
TEST_F(RootFixture, StopEndsEveryLockWaitOfARouterSidesStart) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* held;
        bool server, tls;
    };
    const Case cases[] = {
        {"firewall", true, false}, {"firewall", true, true}, {"firewall", false, false}, {"firewall", false, true},
        {"host", true, false},     {"host", true, true},     {"host", false, false},     {"host", false, true},
    };
    const std::string dir = s.dir + "/xtables", registry = MakeTempDir("gwstop");
    ASSERT_NO_FATAL_FAILURE(WriteLockingIptables(dir));
    ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns->Name() + " sysctl -qw net.ipv4.ip_forward=0"), 0);
    // The host lock of a registry of the test's own.
    SetGwClaimDir(registry);
    struct OwnRegistry {
        ~OwnRegistry() { SetGwClaimDir(MakeTempDir("gwclaims")); }
    } own_registry;
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        ASSERT_NO_FATAL_FAILURE(UseLockingIptables(dir));
        for (const Case& c : cases) {
            const std::string name = std::string(c.held) + (c.server ? " server" : " client") +
                                     (c.tls ? ", TLS on" : ", TLS off");
            const bool firewall = std::string(c.held) == "firewall";
            unlink((dir + "/tries").c_str());
            GwSide side;
            side.cfg.tls_turn_off = !c.tls;
            side.cfg.is_crypto_init = c.tls;
            side.cfg.recv_timeout = 1;
            side.cfg.send_timeout = 1;
            if (c.server) {
                if (c.tls) Keys("server").CopyKrsec(side.rig.m_krsec);
                Listener probe;
                side.cfg.gw_server_recv_ip = "127.0.0.1";
                side.cfg.gw_server_recv_port = probe.port;
                side.cfg.gw_server_dev = Router("lo", "gws0", {"10.8.0.1/24"});
            } else {
                if (c.tls) Keys("client").CopyKrsec(side.rig.m_krsec);
                Listener probe;
                side.cfg.gw_client_send_ip = "127.0.0.1";
                side.cfg.gw_client_send_port = probe.port;
                side.cfg.gw_client_tls_server = "localhost";
                side.cfg.gw_client_dev = Router("lo", "gwc0", {"10.8.0.2/24"});
            }
            const std::string log = side.dir + "/main.log", report = side.dir + "/report.log";
            LogFileGlobal.SetLogFile(log.c_str());
            LogFileGlobal.SetLogFileInput(report.c_str());
            int held = HoldLock(firewall ? dir + "/xtables.lock" : registry + "/lock");
            ASSERT_GE(held, 0) << name;
            // The start's error, if any.
            auto run = std::async(std::launch::async, [&] {
                return nettest::CatchErr([&] {
                    if (c.server)
                        side.ipgw.RunServer();
                    else
                        side.ipgw.RunClient();
                });
            });
            // STOP once the start waits: a try of iptables met the lock, or
            // its start record is out (no step before the host lock looks
            // at STOP: the lock's wait is the one that must see it).
            EXPECT_TRUE(testwait::Until([&] {
                return firewall ? access((dir + "/tries").c_str(), F_OK) == 0
                                : ReadText(report).find("Шлюза") != std::string::npos;
            })) << name << "\n" << ReadText(log);
            const Clock::time_point stopped_at = Clock::now();
            WriteWord(side.input, "STOP");
            // A start that does not see STOP ends only once the lock is let go.
            const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            const double took = testwait::Since(stopped_at);
            close(held);
            const QmErr e = run.get();
            LogFileGlobal.SetLogFile("");
            LogFileGlobal.SetLogFileInput("");
            EXPECT_TRUE(ended) << name;
            EXPECT_LT(took, 3.0) << name;
            EXPECT_EQ(e.func_2, "IsSignal") << name << "\n" << e.GetString();
            if (ended) {
                EXPECT_EQ(Out("cat /proc/sys/net/ipv4/ip_forward"), "0\n") << name;
            }
        }
    }));
}

// Another process keeps the host lock and never lets go (stopped, say)
// while a router-mode side ends, its device and rules not undone: the end
// is over within its bound, leaving them recorded, and once the holder is
// gone the next side of the namespace undoes them.
TEST_F(RootFixture, AnEndIsNotHeldUpByAHostLockThatIsNeverLetGo) {
    const std::string registry = MakeTempDir("gwstuck");
    SetGwClaimDir(registry);
    SetGwCleanUpBound(2);
    struct Restore {
        ~Restore() {
            SetGwCleanUpBound(0);
            SetGwClaimDir(MakeTempDir("gwclaims"));
        }
    } restore;
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        QmDev local = Router("lo", "gwc0", {});
        QmDev remote = Router("eth9", "gwt6", {"10.8.0.1/24"});
        int go[2], ready[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t side = fork();
        if (side == 0) {
            QmErr err = Caller();
            char c = 0;
            const QmErr opened = nettest::CatchErr([&] {
                s.host.IpForwardJoin(err);
                s.host.DevTunOpen(err, local, remote);
            });
            if (write(ready[1], "r", 1) != 1 || !opened.mess_2.empty() || read(go[0], &c, 1) != 1) _exit(2);
            // Its device and rules stay: their removal fails.
            SetGwCommandRunner([](const std::vector<std::string>& argv) {
                const bool removal = std::find(argv.begin(), argv.end(), "delete") != argv.end() ||
                                     std::find(argv.begin(), argv.end(), "-D") != argv.end();
                return removal ? 2 : GwRunSystemCommand(argv);
            });
            nettest::CatchErr([&] { s.host.DevTunClose(err, local, remote); });
            nettest::CatchErr([&] { s.host.IpForwardLeave(err); });
            _exit(0);
        }
        ASSERT_GT(side, 0);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        int held = HoldLock(registry + "/lock");
        ASSERT_GE(held, 0);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        int status = 0;
        const bool ended = testwait::Until([&] { return waitpid(side, &status, WNOHANG) == side; }, 20);
        close(held);
        if (!ended) waitpid(side, &status, 0);
        for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = ReadText(log);
        EXPECT_NE(text.find("Блокировка общего списка сетей шлюзов узла не получена"), std::string::npos) << text;
        ASSERT_NE(Out("ip -o link show dev gwt6 2>/dev/null"), "");

        // The next side finds them left by a process that is gone.
        QmErr err = Caller();
        QmDev other = Local("gwt7", "10.1.2.1", "10.1.2.3/24");
        QmDev mine = Local("gwc1", "10.1.1.1", "");
        EXPECT_EQ(nettest::CatchErr([&] { s.host.DevTunOpen(err, mine, other); }).mess_2, "");
        EXPECT_EQ(Out("ip -o link show dev gwt6 2>/dev/null"), "");
        EXPECT_EQ(Out("iptables -S FORWARD"), "-P FORWARD DROP\n");
        nettest::CatchErr([&] { s.host.DevTunClose(err, mine, other); });
    }));
}

// Leftover rules at STOP while another program keeps the firewall lock: the
// first try that meets the lock ends the undoing, and every rule not deleted
// stays on the list for the next side.
TEST_F(RootFixture, UndoingLeftoversStopsAtTheFirstBusyFirewallLock) {
    const std::string registry = MakeTempDir("gwbusy");
    SetGwClaimDir(registry);
    struct Restore {
        ~Restore() {
            SetGwCommandRunner(nullptr);
            SetGwStopLook(nullptr);
            SetGwClaimDir(MakeTempDir("gwclaims"));
        }
    } restore;
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        QmErr err = Caller();
        s.host.IpForwardJoin(err);
        const std::string ns_key = GwNetnsKey(), cookie = GwNetnsCookie();
        std::string left;
        for (const char* in : {"gwa1", "gwa2", "gwa3"}) left += GwAcceptRecord(ns_key, cookie, in, "gwb1");
        const std::string list = registry + "/leftovers";
        {
            std::ofstream out(list);
            out << left;
        }
        ASSERT_EQ(chmod(list.c_str(), 0600), 0);
        std::atomic<int> deletes{0};
        SetGwCommandRunner([&](const std::vector<std::string>& argv) {
            if (std::find(argv.begin(), argv.end(), "-D") == argv.end()) return GwRunSystemCommand(argv);
            ++deletes;
            return 4;
        });
        SetGwStopLook([] { return true; });
        nettest::CatchErr([&] { s.host.IpForwardLeave(err); });
        EXPECT_EQ(deletes.load(), 1);
        EXPECT_EQ(ReadText(list), left);
    }));
}
