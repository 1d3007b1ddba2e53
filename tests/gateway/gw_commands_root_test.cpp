// The host network commands for real, each test inside a network namespace
// of its own (asserted before anything runs): TUN devices with addresses,
// routes and FORWARD rules, leftovers, interfaces that are not ours, the
// forwarding switch, and a ping routed into the TUN device reaching the far
// end of the relay.

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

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

// STOP while another program holds the firewall lock: a router-mode side
// that turns forwarding on answers within a second or two, not when the lock
// is free. This host's iptables (nf_tables) takes no lock, so the calling
// thread gets a mount namespace of its own in which iptables is one that
// waits for a lock of the test's own as "-w" makes the legacy one wait.
TEST_F(RootFixture, StopEndsAWaitForTheFirewallLock) {
    using Clock = std::chrono::steady_clock;
    const std::string dir = s.dir + "/xtables";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::filesystem::copy_file("/usr/sbin/xtables-nft-multi", dir + "/real");
    const std::string lock = dir + "/xtables.lock";
    std::ofstream(dir + "/iptables") << "#!/bin/sh\n"
                                     << "wait=-n\n"
                                     << "if [ \"$1\" = -w ]; then\n"
                                     << "  shift; wait=\n"
                                     << "  case \"$1\" in [0-9]*) wait=\"-w $1\"; shift;; esac\n"
                                     << "fi\n"
                                     << "echo try >> " << dir << "/tries\n"
                                     << "exec /usr/bin/flock -E 4 $wait " << lock << " " << dir << "/real iptables \"$@\"\n";
    ASSERT_EQ(chmod((dir + "/iptables").c_str(), 0755), 0);
    ASSERT_TRUE(ns->Run([&] {
        IN_OWN_NETNS();
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount((dir + "/iptables").c_str(), "/usr/sbin/iptables", nullptr, MS_BIND, nullptr), 0);
        // Another program holds the lock.
        const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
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
