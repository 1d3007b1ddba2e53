// The IP gateway end to end: hostA - gwC =tunnel= gwS - hostB, one network
// namespace per host, veth pairs between them, an arkemd-standin daemon
// per gateway with a profile of the test, router mode on both sides, TLS
// through the provider stand-in with the test PKI. Every namespace and
// daemon is the test's own and goes at its end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "gw_daemon.h"
#include "qm_socket.h"

using namespace gwdaemon;

namespace {

constexpr uint16_t kPort = 9699;

// The Internet checksum of n bytes at p.
uint16_t E2eChecksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A 20-byte IPv4 header of an ICMP packet of len bytes from src to dst.
void E2eIcmpHeader(uint8_t* h, size_t len, const char* src, const char* dst, bool df) {
    h[0] = 0x45;
    h[2] = static_cast<uint8_t>(len >> 8);
    h[3] = static_cast<uint8_t>(len);
    h[6] = df ? 0x40 : 0;
    h[8] = 64;
    h[9] = 1;
    inet_pton(AF_INET, src, h + 12);
    inet_pton(AF_INET, dst, h + 16);
    const uint16_t c = E2eChecksum(h, 20);
    h[10] = static_cast<uint8_t>(c >> 8);
    h[11] = static_cast<uint8_t>(c);
}

// "Fragmentation needed" from src to the host at to, with mtu, about an
// echo reply that host sent from its address from to the address about:
// what a hop of that MTU on the way answers.
std::vector<uint8_t> E2eFragNeededAboutEchoReply(const char* src, const char* to, const char* from,
                                                 const char* about, uint16_t mtu) {
    std::vector<uint8_t> p(20 + 8 + 28, 0);
    E2eIcmpHeader(p.data(), p.size(), src, to, false);
    uint8_t* icmp = p.data() + 20;
    icmp[0] = 3;
    icmp[1] = 4;
    icmp[6] = static_cast<uint8_t>(mtu >> 8);
    icmp[7] = static_cast<uint8_t>(mtu);
    E2eIcmpHeader(icmp + 8, 1400, from, about, true);
    // The quoted echo reply's own header: type 0, an identifier and a number.
    icmp[8 + 20 + 5] = 1;
    icmp[8 + 20 + 7] = 1;
    const uint16_t c = E2eChecksum(icmp, p.size() - 20);
    icmp[2] = static_cast<uint8_t>(c >> 8);
    icmp[3] = static_cast<uint8_t>(c);
    return p;
}

class GwEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ARKEM_REQUIRE_ROOT();
        for (const char* tool : {"iperf3", "ping", "iptables"})
            if (TestNetns::Sh(std::string("command -v ") + tool) != 0) GTEST_SKIP() << tool << " is not installed";
        a = std::make_unique<TestNetns>("hA");
        c = std::make_unique<TestNetns>("gC");
        s = std::make_unique<TestNetns>("gS");
        b = std::make_unique<TestNetns>("hB");
        ASSERT_TRUE(a->Ok() && c->Ok() && s->Ok() && b->Ok());
        // Every command below names a namespace of this test.
        const std::string host = TestNetns::Link("/proc/self/ns/net");
        ASSERT_FALSE(host.empty());
        for (const TestNetns* ns : {a.get(), c.get(), s.get(), b.get()}) {
            const std::string inside = ns->Out("readlink /proc/self/ns/net");
            ASSERT_FALSE(inside.empty());
            ASSERT_NE(inside, host + "\n") << "refusing to run in the namespace the test was started in";
        }
        ASSERT_EQ(a->Ip("link add va type veth peer name vc netns " + c->Name()), 0);
        ASSERT_EQ(c->Ip("link add vcs type veth peer name vsc netns " + s->Name()), 0);
        ASSERT_EQ(s->Ip("link add vs type veth peer name vb netns " + b->Name()), 0);
        struct Addr {
            const TestNetns* ns;
            const char* dev;
            const char* addr;
        };
        for (const Addr& x : std::vector<Addr>{{a.get(), "va", "192.0.2.10/24"},
                                               {c.get(), "vc", "192.0.2.1/24"},
                                               {c.get(), "vcs", "198.18.0.1/30"},
                                               {s.get(), "vsc", "198.18.0.2/30"},
                                               {s.get(), "vs", "198.51.100.1/24"},
                                               {b.get(), "vb", "198.51.100.10/24"}}) {
            ASSERT_EQ(x.ns->Ip(std::string("addr add ") + x.addr + " dev " + x.dev), 0);
            ASSERT_EQ(x.ns->Ip(std::string("link set ") + x.dev + " up"), 0);
        }
        ASSERT_EQ(a->Ip("route add default via 192.0.2.1"), 0);
        ASSERT_EQ(b->Ip("route add default via 198.51.100.1"), 0);

        Keys();
        client = std::make_unique<Gateway>(*c, "gwc", ClientProfile());
        server = std::make_unique<Gateway>(*s, "gws", ServerProfile());
    }
    void TearDown() override {
        client.reset();
        server.reset();
        if (b) TestNetns::Sh("ip netns pids " + b->Name() + " | xargs -r kill");
    }

    static void Keys() { (void)TestPki(); }

    QmProfile ClientProfile() {
        QmProfile p = MakeProfile("gwc_" + std::to_string(getpid()));
        QmConfig& k = p.profile_config;
        k.timeout_inactivity = 2;
        k.recv_timeout = 1;
        k.send_timeout = 2;
        k.gw_client_radio = true;
        k.gw_client_send_ip = "198.18.0.2";
        k.gw_client_send_port = kPort;
        k.gw_client_tls_server = "localhost";
        k.is_crypto_init = true;
        k.crypto_psp = TestPki() + "/client";
        k.gw_client_dev = TunRouter("vc", "tgc", "192.0.2.0/24", "192.0.2.254/24");
        return p;
    }
    QmProfile ServerProfile() {
        QmProfile p = MakeProfile("gws_" + std::to_string(getpid()));
        QmConfig& k = p.profile_config;
        k.timeout_inactivity = 2;
        k.recv_timeout = 1;
        k.send_timeout = 2;
        k.gw_server_radio = true;
        k.gw_server_recv_ip = "198.18.0.2";
        k.gw_server_recv_port = kPort;
        k.is_crypto_init = true;
        k.crypto_psp = TestPki() + "/server";
        QmAdmit admit;
        admit.subject = Subject("client");
        k.gw_admit = {admit};
        k.gw_server_dev = TunRouter("vs", "tgs", "198.51.100.0/24", "198.51.100.254/24");
        return p;
    }

    int InA(const std::string& cmd) { return TestNetns::Sh("ip netns exec " + a->Name() + " " + cmd); }
    bool PingWorks(double seconds) {
        return WaitUntil([&] { return InA("ping -c 1 -W 1 198.51.100.10") == 0; }, seconds);
    }
    // A TCP handshake from hostA with a listener on hostB, tried until one
    // passes the tunnel.
    bool TcpWorks(double seconds) {
        TestNetns::Sh("ip netns exec " + b->Name() +
                      " sh -c 'socat -u TCP-LISTEN:5301,reuseaddr,fork OPEN:/dev/null >/dev/null 2>&1 &'");
        return WaitUntil(
            [&] { return InA("socat -u OPEN:/dev/null TCP:198.51.100.10:5301,connect-timeout=2") == 0; }, seconds);
    }
    bool Iperf(const char* extra) {
        TestNetns::Sh("ip netns exec " + b->Name() + " iperf3 -s -1 -D");
        // iperf3 -D returns before its server listens.
        WaitUntil([&] { return TestNetns::Sh("ip netns exec " + b->Name() + " ss -Hltn 'sport = :5201' | grep -q .") == 0; }, 30);
        return InA(std::string("iperf3 -c 198.51.100.10 -t 3 ") + extra) == 0;
    }
    // hostA sends bytes zeros to hostB over TCP (on port): whether hostB
    // got them all within seconds.
    bool TcpBulk(uint16_t port, size_t bytes, int seconds) {
        const std::string count = MakeTempDir("tcpbulk") + "/count";
        const std::string listen = "socat -u TCP-LISTEN:" + std::to_string(port) + ",reuseaddr STDOUT";
        TestNetns::Sh("ip netns exec " + b->Name() + " sh -c '" + listen + " | wc -c >" + count + " &'");
        WaitUntil([&] { return b->Out("ss -Hltn 'sport = :" + std::to_string(port) + "'") != ""; }, 30);
        InA("timeout " + std::to_string(seconds) + " sh -c 'head -c " + std::to_string(bytes) +
            " /dev/zero | socat -u STDIN TCP:198.51.100.10:" + std::to_string(port) + "'");
        return WaitUntil([&] { return ReadText(count) == std::to_string(bytes) + "\n"; }, 2);
    }
    // hostA sends count datagrams of size bytes to hostB over UDP, one every
    // 10 ms, as an application does that leaves the path to its host's
    // kernel: the whole datagrams hostB received.
    int UdpDatagrams(int count, size_t size) {
        int rx = -1, tx = -1;
        b->Run([&] {
            rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(5310);
            inet_pton(AF_INET, "198.51.100.10", &at.sin_addr);
            if (bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) rx = -1;
        });
        a->Run([&] { tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        int whole = 0;
        if (rx >= 0 && tx >= 0) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(5310);
            inet_pton(AF_INET, "198.51.100.10", &to.sin_addr);
            const std::vector<uint8_t> datagram(size, 0x5A);
            std::vector<uint8_t> in(65536);
            // Taken as they come, so that hostB's socket never overflows.
            auto take = [&](int ms) {
                pollfd p{rx, POLLIN, 0};
                while (poll(&p, 1, ms) == 1)
                    if (recv(rx, in.data(), in.size(), 0) == static_cast<ssize_t>(size)) ++whole;
            };
            for (int i = 0; i < count; ++i) {
                sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                take(10);
            }
            take(500);
        }
        if (rx >= 0) close(rx);
        if (tx >= 0) close(tx);
        return whole;
    }
    // The host state a gateway leaves behind after its stop.
    void ExpectHostRestored(const TestNetns& ns, const char* tun) {
        EXPECT_EQ(ns.Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n") << ns.Name();
        EXPECT_EQ(ns.Out("sysctl -n net.ipv4.ip_forward"), "0\n") << ns.Name();
        EXPECT_EQ(ns.Out(std::string("ip -o link show ") + tun), "") << ns.Name();
    }

    std::unique_ptr<TestNetns> a, c, s, b;
    std::unique_ptr<Gateway> client, server;
};

}  // namespace

TEST_F(GwEndToEnd, TrafficFlowsBothWaysAndStopRestoresTheHosts) {
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(PingWorks(30)) << client->Log() << server->Log();
    EXPECT_EQ(InA("ping -c 3 -i 0.2 -W 1 198.51.100.10"), 0);
    EXPECT_TRUE(Iperf(""));
    EXPECT_TRUE(Iperf("-R"));

    // A source outside the client's list is dropped before the tunnel: hostB
    // never sees it.
    ASSERT_EQ(b->Out("iptables -w -A INPUT -s 203.0.113.5 -j ACCEPT && echo ok"), "ok\n");
    ASSERT_EQ(a->Ip("addr add 203.0.113.5/32 dev va"), 0);
    InA("ping -c 2 -W 1 -I 203.0.113.5 198.51.100.10");
    EXPECT_EQ(b->Out("iptables -w -L INPUT -v -n -x | awk '/203.0.113.5/ {print $1}'"), "0\n");

    // The server dies without its clean-up; started again, it first removes
    // what it left (the device and its rules), and the client comes back
    // within its pass pause to a device made anew.
    server->Kill();
    EXPECT_NE(s->Out("ip -o link show tgc"), "");
    ASSERT_TRUE(server->Start());
    EXPECT_TRUE(PingWorks(2 + 2 + 15)) << server->Log();
    EXPECT_NE(server->Log().find("Удалено оставленное завершившимися процессами шлюзов"), std::string::npos);
    EXPECT_EQ(server->Log().find("Создаваемый виртуальный интерфейс уже существует"), std::string::npos);

    const double stop_s = server->Stop();
    const double stop_c = client->Stop();
    EXPECT_LT(stop_c, 8 + 2 * 1 + 2);
    EXPECT_LT(stop_s, 8 + 2 * 1 + 2);
    for (Gateway* g : {client.get(), server.get()}) {
        // The killed server wrote no stop records: its last run counts.
        const std::string all = g->Report();
        const std::string report = all.substr(all.rfind("Выполнено условие запуска"));
        EXPECT_EQ(CountOf(report, "Запущен поток:"), CountOf(report, "Остановлен поток:")) << report;
    }
    ExpectHostRestored(*c, "tgs");
    ExpectHostRestored(*s, "tgc");
}

TEST_F(GwEndToEnd, ProtocolSelectionDropsIcmpOnly) {
    QmConfig& k = client->profile.profile_config;
    k.gw_client_dev.ip_all = false;
    k.gw_client_dev.ip_select = true;
    k.gw_client_dev.ip_icmp = false;
    k.debug_log = true;
    k.ext_debug_log = true;
    client->Write();
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(client->Start());
    // TCP through the tunnel tells that it is up. The client's device is
    // there a few host commands before its address and route: until then
    // the client's host answers that the network is unreachable, which
    // ends a connect at once.
    ASSERT_TRUE(TcpWorks(30)) << client->Log() << server->Log();
    EXPECT_TRUE(Iperf(""));
    EXPECT_NE(InA("ping -c 3 -i 0.2 -W 1 198.51.100.10"), 0);
    const std::string debug = ReadText(client->paths.debug);
    EXPECT_NE(debug.find("ClientCallback:IsIp.m_prot: 1\n"), std::string::npos);
    server->Stop();
    client->Stop();
}

// The client vanishes without a FIN (its connections' traffic dropped in
// its namespace, then the process killed -9): the server, with no idle
// limit, still holds its device when the client comes back. The client's
// new connection takes the device over and the tunnel is up again within
// seconds.
TEST_F(GwEndToEnd, AVanishedClientGetsItsDeviceBack) {
    ASSERT_EQ(server->profile.profile_config.limit_inactive, 0u);
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(PingWorks(30)) << client->Log() << server->Log();
    // The client's ends of its two connections: from now on nothing of
    // them reaches the server, nor anything of the server the client's
    // kernel (no reset either).
    std::istringstream ends(
        c->Out("ss -Htn state established '( dport = :" + std::to_string(kPort) + " )' | awk '{print $3}'"));
    std::string end;
    int dropped = 0;
    while (std::getline(ends, end)) {
        const std::string port = end.substr(end.rfind(':') + 1);
        // Both rules go into the client's namespace: one shell runs the whole
        // line there (after a bare "&&" the host's own iptables would run).
        ASSERT_EQ(c->Out("sh -c 'iptables -w -A OUTPUT -p tcp --sport " + port +
                         " -j DROP && iptables -w -A INPUT -p tcp --dport " + port + " -j DROP && echo ok'"),
                  "ok\n");
        ++dropped;
    }
    ASSERT_EQ(dropped, 2);
    client->Kill();
    ASSERT_TRUE(client->Start());
    EXPECT_TRUE(PingWorks(2 + 2 + 15)) << client->Log() << server->Log();
    const std::string log = server->Log();
    EXPECT_NE(log.find("Устройство занято прежним соединением того же клиента"), std::string::npos) << log;
    EXPECT_NE(log.find("Прежнее соединение того же клиента завершается"), std::string::npos) << log;
    server->Stop();
    client->Stop();
    ExpectHostRestored(*s, "tgc");
}

// Two router-mode gateways in the server's namespace share its forwarding:
// the relaying server and a second gateway without peers (another server,
// or a client that reaches no server). Whichever starts second joins
// without emptying the chain, whichever stops first leaves forwarding on
// for the other: the relaying connection keeps its two rules and its
// traffic while it lives, and only the last stop empties the chain and
// switches forwarding off.
TEST_F(GwEndToEnd, RouterGatewaysOfOneNamespaceShareItsForwarding) {
    const char* const kJoined = "IP переадресация уже включена другими шлюзами";
    const char* const kLeft = "IP переадресация остается включенной для других шлюзов";
    struct Case {
        const char* name;
        bool idle_client;       // the second gateway: a client, or a server
        bool idle_first;        // it starts before the relaying server
        bool idle_stops_first;  // it stops before the relaying server
    };
    const std::vector<Case> cases = {
        {"idle server second, second stops first", false, false, true},
        {"idle client first, first stops first", true, true, true},
        {"idle client second, first stops first", true, false, false},
    };
    ASSERT_TRUE(client->Start());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto relay = std::make_unique<Gateway>(*s, "gws", ServerProfile());
        QmProfile p = k.idle_client ? ClientProfile() : ServerProfile();
        p.id = "gwi_" + std::to_string(getpid());
        QmConfig& cfg = p.profile_config;
        if (k.idle_client) {
            // Nobody listens there: its passes fail, its forwarding stays.
            cfg.gw_client_send_ip = "198.18.0.1";
            cfg.gw_client_send_port = kPort + 1;
            cfg.gw_client_dev = TunRouter("vs", "tgj", "198.51.100.0/24", "198.51.100.253/24");
        } else {
            cfg.gw_server_recv_port = kPort + 1;
            cfg.gw_server_dev = TunRouter("vs", "tgi", "198.51.100.0/24", "198.51.100.253/24");
        }
        auto idle = std::make_unique<Gateway>(*s, "gwi", p);
        Gateway& first = k.idle_first ? *idle : *relay;
        Gateway& second = k.idle_first ? *relay : *idle;
        auto relaying = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(InA("ping -c 3 -i 0.2 -W 2 198.51.100.10"), 0) << s->Out("iptables -w -S FORWARD");
            const std::string chain = s->Out("iptables -w -S FORWARD");
            EXPECT_NE(chain.find("-A FORWARD -i vs -o tgc -j ACCEPT\n"), std::string::npos) << chain;
            EXPECT_NE(chain.find("-A FORWARD -i tgc -o vs -j ACCEPT\n"), std::string::npos) << chain;
            EXPECT_EQ(s->Out("sysctl -n net.ipv4.ip_forward"), "1\n");
        };

        ASSERT_TRUE(first.Start());
        ASSERT_TRUE(WaitUntil([&] { return s->Out("sysctl -n net.ipv4.ip_forward") == "1\n"; }, 30)) << first.Log();
        if (&first == relay.get()) {
            ASSERT_TRUE(PingWorks(30)) << relay->Log();
        }
        ASSERT_TRUE(second.Start());
        EXPECT_TRUE(WaitUntil([&] { return second.Log().find(kJoined) != std::string::npos; }, 30)) << second.Log();
        if (&second == relay.get()) {
            ASSERT_TRUE(PingWorks(30)) << relay->Log();
        }
        relaying("both started");

        Gateway& early = k.idle_stops_first ? *idle : *relay;
        Gateway& late = k.idle_stops_first ? *relay : *idle;
        early.Stop();
        EXPECT_NE(early.Log().find(kLeft), std::string::npos) << early.Log();
        if (&late == relay.get())
            relaying("the other stopped");
        else
            EXPECT_EQ(s->Out("sysctl -n net.ipv4.ip_forward"), "1\n");
        late.Stop();
        EXPECT_EQ(late.Log().find(kLeft), std::string::npos) << late.Log();
        ExpectHostRestored(*s, "tgc");
    }
    client->Stop();
}

// A hop of MTU 1400 on the far side, between the server's gateway and
// hostB, whose own link takes 1500 bytes (so TCP's handshake tells hostA
// nothing of the hop): on the gateway host's own link (its raw socket finds
// the packet too big) or on its route to hostB (its kernel answers, from
// its tunnel address). Either way hostA learns the path's MTU as over plain
// routing: a ping that may not be fragmented is told it, TCP and UDP of
// full-sized packets get through. A packet the client's filter refuses is
// counted in its stop record.
TEST_F(GwEndToEnd, PathMtuDiscoveryWorksThroughASmallerFarHop) {
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(PingWorks(30)) << client->Log() << server->Log();
    struct Case {
        const char* name;
        const char* hop;
        const char* undo;
    };
    const std::vector<Case> cases = {
        {"the far gateway's link", "link set vs mtu 1400", "link set vs mtu 1500"},
        {"the far gateway's route", "route replace 198.51.100.0/24 dev vs src 198.51.100.1 mtu 1400",
         "route replace 198.51.100.0/24 dev vs src 198.51.100.1"},
    };
    uint16_t port = 5302;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(s->Ip(k.hop), 0);
        // hostA starts knowing nothing of the path.
        ASSERT_EQ(a->Ip("route flush cache"), 0);
        const std::string ping = a->Out("sh -c 'ping -M do -s 1472 -c 1 -W 2 198.51.100.10 2>&1'");
        EXPECT_TRUE(std::regex_search(ping, std::regex("mtu ?= ?1400"))) << ping;
        ASSERT_EQ(a->Ip("route flush cache"), 0);
        EXPECT_TRUE(TcpBulk(port++, 8 << 20, 10));
        ASSERT_EQ(a->Ip("route flush cache"), 0);
        EXPECT_GE(UdpDatagrams(100, 1472), 95);
        ASSERT_EQ(s->Ip(k.undo), 0);
    }

    ASSERT_EQ(a->Ip("addr add 203.0.113.5/32 dev va"), 0);
    InA("ping -c 2 -W 1 -I 203.0.113.5 198.51.100.10");
    server->Stop();
    client->Stop();
    const std::string report = client->Report();
    const std::regex row("Количество отброшенных пакетов: ([0-9]+)");
    uint64_t most = 0;
    for (std::sregex_iterator i(report.begin(), report.end(), row), end; i != end; ++i)
        most = std::max<uint64_t>(most, std::stoull((*i)[1].str()));
    EXPECT_GE(most, 2u) << report;
}

// The far gateway's host knows a path MTU of 552 toward hostA, the least
// the kernel keeps (one "fragmentation needed" about a packet it sent there
// taught it, from any host that reaches it): its "fragmentation needed" for
// a packet of hostA too big for its own 1400-byte link, 576 bytes long,
// leaves it in two fragments toward hostA. hostA still learns the path's MTU
// as over plain routing, and its TCP to hostB does not stall.
TEST_F(GwEndToEnd, PathMtuDiscoveryWorksWhenTheFarHostKnowsASmallPathBack) {
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(PingWorks(30)) << client->Log() << server->Log();
    ASSERT_EQ(s->Ip("link set vs mtu 1400"), 0);
    // hostB tells the far host that its echo replies to hostA, sent from its
    // tunnel address, met a hop of 552 bytes.
    const std::vector<uint8_t> told =
        E2eFragNeededAboutEchoReply("198.51.100.10", "198.51.100.1", "192.0.2.254", "192.0.2.10", 552);
    ssize_t sent = -1;
    b->Run([&] {
        const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, "198.51.100.1", &to.sin_addr);
        sent = sendto(raw, told.data(), told.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        close(raw);
    });
    ASSERT_EQ(sent, static_cast<ssize_t>(told.size()));
    ASSERT_TRUE(WaitUntil([&] { return s->Out("ip route get 192.0.2.10").find("mtu 552") != std::string::npos; }, 5))
        << s->Out("ip route get 192.0.2.10");

    ASSERT_EQ(a->Ip("route flush cache"), 0);
    const std::string ping = a->Out("sh -c 'ping -M do -s 1472 -c 1 -W 2 198.51.100.10 2>&1'");
    EXPECT_TRUE(std::regex_search(ping, std::regex("mtu ?= ?1400"))) << ping;
    ASSERT_EQ(a->Ip("route flush cache"), 0);
    EXPECT_TRUE(TcpBulk(5320, 8 << 20, 10));
    server->Stop();
    client->Stop();
}

// A burst of datagrams too big for the far gateway's link (1500 bytes on a
// hop of 1400) that may not be fragmented, among datagrams that fit, both
// sent as a host sends them that ignores what it learns of the path
// (IP_PMTUDISC_PROBE): the fitting ones all arrive, none of the big ones
// does, and the "fragmentation needed" that hostA is told stay within the
// far side's bucket (its burst, then 1,000 a second); every big one is
// counted among the far side's drops.
TEST_F(GwEndToEnd, ABurstOfTooBigPacketsPassesTheOthersAndItsAnswersStayWithinTheBucket) {
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(PingWorks(30)) << client->Log() << server->Log();
    ASSERT_EQ(s->Ip("link set vs mtu 1400"), 0);
    int rx_fit = -1, rx_big = -1, tx = -1, icmp = -1;
    auto bound_udp = [](uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int room = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, "198.51.100.10", &at.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0) return fd;
        close(fd);
        return -1;
    };
    b->Run([&] {
        rx_fit = bound_udp(5311);
        rx_big = bound_udp(5312);
    });
    a->Run([&] {
        tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int probe = IP_PMTUDISC_PROBE;
        if (setsockopt(tx, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe)) != 0) {
            close(tx);
            tx = -1;
        }
        icmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        const int room = 8 << 20;
        setsockopt(icmp, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
    });
    ASSERT_GE(rx_fit, 0);
    ASSERT_GE(rx_big, 0);
    ASSERT_GE(tx, 0);
    ASSERT_GE(icmp, 0);

    int fits = 0, bigs = 0, answers = 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point last_answer = start;
    std::vector<uint8_t> in(65536);
    auto drain = [&](int ms) {
        pollfd p[3] = {{rx_fit, POLLIN, 0}, {rx_big, POLLIN, 0}, {icmp, POLLIN, 0}};
        while (poll(p, 3, ms) > 0) {
            if (p[0].revents & POLLIN) fits += recv(rx_fit, in.data(), in.size(), MSG_DONTWAIT) > 0 ? 1 : 0;
            if (p[1].revents & POLLIN) bigs += recv(rx_big, in.data(), in.size(), MSG_DONTWAIT) > 0 ? 1 : 0;
            if (p[2].revents & POLLIN) {
                const ssize_t n = recv(icmp, in.data(), in.size(), MSG_DONTWAIT);
                // A "fragmentation needed" about a datagram to port 5312.
                if (n >= 20 + 8 + 28 && in[20] == 3 && in[21] == 4 && in[20 + 8 + 22] == 5312 >> 8 &&
                    in[20 + 8 + 23] == (5312 & 0xFF)) {
                    ++answers;
                    last_answer = Clock::now();
                }
            }
        }
    };
    auto send_to = [&](uint16_t port, size_t size) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "198.51.100.10", &to.sin_addr);
        const std::vector<uint8_t> datagram(size, 0x5A);
        sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    // 8,000 big ones and 1,000 that fit, over a second or a few.
    constexpr int kRounds = 1000, kBigEach = 8;
    for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kBigEach; ++k) send_to(5312, 1472);
        send_to(5311, 1000);
        drain(1);
    }
    drain(1500);
    const double seconds = std::chrono::duration<double>(last_answer - start).count();
    close(rx_fit);
    close(rx_big);
    close(tx);
    close(icmp);

    EXPECT_EQ(fits, kRounds) << "datagrams that fit were lost beside the big ones";
    EXPECT_EQ(bigs, 0);
    EXPECT_GE(answers, 1) << "no \"fragmentation needed\" at all";
    EXPECT_LE(answers, QmMtuBook::kAnswerBurst + 1000 * seconds + 1)
        << answers << " answers in " << seconds << " s: more than the bucket gives";
    server->Stop();
    client->Stop();
    const std::string report = server->Report();
    const std::regex row("Количество отброшенных пакетов: ([0-9]+)");
    uint64_t most = 0;
    for (std::sregex_iterator i(report.begin(), report.end(), row), end; i != end; ++i)
        most = std::max<uint64_t>(most, std::stoull((*i)[1].str()));
    EXPECT_GE(most, static_cast<uint64_t>(kRounds * kBigEach)) << report;
}
