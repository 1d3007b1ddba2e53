// Gateway claims across the service processes of one host: two gateway
// daemons (both servers, or both clients) in one network namespace of the
// test, TLS off, with peers the test plays over plain TCP. What one
// process's peer claims (a network, a virtual address, a device) no peer of
// the other process may take, and a claim goes with a process killed -9, what
// it set up on the host with the next start of a gateway there.
// A server also gives nothing host-side to a peer that never confirms. A
// peer's own connections (TLS off: the same address) take its device and
// its injection over from each other: the newest wins, at once.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/pool.h"
#include "gw_daemon.h"
#include "gw_test_util.h"
#include "ipgw/ip_gateway.h"
#include "qm_krsec.h"
#include "qm_messages.h"
#include "qm_socket.h"
#include "wait_until.h"

using namespace gwdaemon;

namespace {

const char* const kOverlap = "Сеть полученной конфигурации пересекается с сетью другого соединения шлюза";
const char* const kDeviceHeld = "Устройство уже используется другим соединением";

// A code of the exchange on the wire: 8 bytes, least significant first.
std::string CodeText(uint64_t code) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<char>(code >> (8 * i));
    return b;
}

// A plain TCP connection made inside a namespace; usable from any thread.
struct Plain {
    Plain() = default;
    Plain(Plain&& o) noexcept : fd(o.fd) { o.fd = -1; }
    ~Plain() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool Connect(const TestNetns& ns, uint16_t port) {
        ns.Run([&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(fd);
                fd = -1;
            }
        });
        return fd >= 0;
    }
    bool Send(const std::string& bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool SendCode(uint64_t code) { return Send(CodeText(code)); }
    // n bytes within seconds, or false.
    bool Recv(size_t n, std::string& out, double seconds = 10) {
        out.clear();
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (out.size() < n && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buf, static_cast<size_t>(got));
        }
        return out.size() == n;
    }
    // Whether the server closed the connection within seconds.
    bool Closed(double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) return true;
        }
        return false;
    }
    bool RecvCode(uint64_t& code, double seconds = 10) {
        std::string b;
        if (!Recv(8, b, seconds)) return false;
        code = 0;
        for (int i = 7; i >= 0; --i) code = (code << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
        return true;
    }
    int fd = -1;
};

// The device message of a peer in router mode: its device, one virtual
// address and one network behind it.
std::string Announce(const char* device, const char* virt, const char* net) {
    QmDev d = TunRouter("eth0", device, net, virt);
    std::string text;
    write_gw_client(d, text);
    return text;
}

// A client of a gateway server with its device message: the receive
// connection of the exchange (code L, confirmation, message).
bool Offer(Plain& p, const TestNetns& ns, uint16_t port, const std::string& message) {
    uint64_t code = 0;
    return p.Connect(ns, port) && p.SendCode(message.size()) && p.RecvCode(code) && code == 1 && p.Send(message);
}

// A fake gateway server for a client daemon: every connection gets the
// message (send connection) or has the client's message read (receive
// connection), then stays open until the end.
struct FakeServer {
    FakeServer(const TestNetns& ns, std::string message) : message(std::move(message)) {
        ns.Run([&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(a);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                return;
            port = ntohs(a.sin_port);
        });
        serve = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                Plain c;
                c.fd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c.fd < 0) continue;
                uint64_t code = 0, ack = 0;
                std::string in;
                if (!c.RecvCode(code, 5)) continue;
                if (code == 0) {
                    if (!c.SendCode(this->message.size()) || !c.RecvCode(ack, 5) || !c.Send(this->message)) continue;
                } else if (code < 65536) {
                    if (!c.SendCode(1) || !c.Recv(code, in, 5)) continue;
                }
                held.push_back(std::move(c));
            }
        });
    }
    ~FakeServer() {
        stop = true;
        serve.join();
        close(fd);
    }
    std::string message;
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::vector<Plain> held;
    std::thread serve;
};

class GwHost : public ::testing::Test {
protected:
    void SetUp() override {
        ARKEM_REQUIRE_ROOT();
        ns = std::make_unique<TestNetns>("gH");
        ASSERT_TRUE(ns->Ok());
        const std::string host = TestNetns::Link("/proc/self/ns/net");
        const std::string inside = ns->Out("readlink /proc/self/ns/net");
        ASSERT_FALSE(inside.empty());
        ASSERT_NE(inside, host + "\n") << "refusing to run in the namespace the test was started in";
        // The internal network of every gateway of the test.
        ASSERT_EQ(ns->Ip("link add gwint0 type veth peer name gwint1"), 0);
        ASSERT_EQ(ns->Ip("address add 192.0.2.1/24 dev gwint0"), 0);
        ASSERT_EQ(ns->Ip("link set gwint0 up"), 0);
        ASSERT_EQ(ns->Ip("link set gwint1 up"), 0);
        (void)TestPki();
    }
    void TearDown() override { daemons.clear(); }

    static uint16_t FreePort() {
        static uint16_t next = static_cast<uint16_t>(20000 + getpid() % 20000);
        return ++next;
    }
    QmProfile Base(const std::string& tag) {
        QmProfile p = MakeProfile(tag + "_" + std::to_string(getpid()));
        QmConfig& k = p.profile_config;
        k.recv_timeout = 1;
        k.send_timeout = 2;
        k.timeout_inactivity = 1;
        k.tls_turn_off = true;
        k.is_crypto_init = true;
        return p;
    }
    Gateway& Server(const std::string& tag, uint16_t port, const char* own_device) {
        QmProfile p = Base(tag);
        QmConfig& k = p.profile_config;
        k.gw_server_radio = true;
        k.gw_server_recv_ip = "127.0.0.1";
        k.gw_server_recv_port = port;
        k.crypto_psp = TestPki() + "/server";
        k.gw_server_dev = TunRouter("gwint0", own_device, "192.0.2.0/24", "10.99.0.1/32");
        daemons.push_back(std::make_unique<Gateway>(*ns, tag, p));
        return *daemons.back();
    }
    Gateway& Client(const std::string& tag, uint16_t port, const char* own_device) {
        QmProfile p = Base(tag);
        QmConfig& k = p.profile_config;
        k.gw_client_radio = true;
        k.gw_client_send_ip = "127.0.0.1";
        k.gw_client_send_port = port;
        k.gw_client_tls_server = "localhost";
        k.crypto_psp = TestPki() + "/client";
        k.gw_client_dev = TunRouter("gwint0", own_device, "192.0.2.0/24", "10.98.0.1/32");
        daemons.push_back(std::make_unique<Gateway>(*ns, tag, p));
        return *daemons.back();
    }
    bool Listens(uint16_t port) {
        return WaitUntil([&] { return ns->Out("ss -Hltn 'sport = :" + std::to_string(port) + "'") != ""; }, 30);
    }
    bool HasDevice(const std::string& device) { return ns->Out("ip -o link show " + device) != ""; }

    std::unique_ptr<TestNetns> ns;
    std::vector<std::unique_ptr<Gateway>> daemons;
};

}  // namespace

// Each case: what the first process's peer holds, what the second process's
// peer announces next, and the refusal that the second process records.
TEST_F(GwHost, APeerOfAnotherProcessCannotTakeWhatAPeerHolds) {
    struct Case {
        const char* name;
        bool server;  // both gateways servers, or both clients
        const char* first[3];   // device, virtual address, network behind it
        const char* second[3];
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"server: a network inside the other's", true, {"tpx", "10.77.1.2/32", "10.107.0.0/24"},
         {"tpy", "10.77.2.2/32", "10.107.0.0/25"}, kOverlap},
        {"server: a virtual address in the other's network", true, {"tpx", "10.77.1.2/32", "10.107.0.0/24"},
         {"tpy", "10.107.0.9/32", "10.108.0.0/24"}, kOverlap},
        {"server: the other's device", true, {"tpx", "10.77.1.2/32", "10.107.0.0/24"},
         {"tpx", "10.77.2.2/32", "10.109.0.0/24"}, kDeviceHeld},
        {"client: a network inside the other's", false, {"tgx", "10.88.1.1/32", "10.88.70.0/24"},
         {"tgy", "10.88.2.1/32", "10.88.70.128/25"}, kOverlap},
        {"client: a network around the other's", false, {"tgx", "10.88.1.1/32", "10.88.70.0/24"},
         {"tgy", "10.88.2.1/32", "10.88.64.0/20"}, kOverlap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = Announce(c.first[0], c.first[1], c.first[2]);
        const std::string second = Announce(c.second[0], c.second[1], c.second[2]);
        std::unique_ptr<FakeServer> f1, f2;
        Plain x, y;
        Gateway* one = nullptr;
        Gateway* two = nullptr;
        if (c.server) {
            const uint16_t p1 = FreePort(), p2 = FreePort();
            one = &Server("gwa", p1, "tsa");
            two = &Server("gwb", p2, "tsb");
            ASSERT_TRUE(one->Start() && two->Start());
            ASSERT_TRUE(Listens(p1) && Listens(p2));
            ASSERT_TRUE(Offer(x, *ns, p1, first));
            ASSERT_TRUE(WaitUntil([&] { return HasDevice(c.first[0]); }, 30)) << one->Log();
            ASSERT_TRUE(Offer(y, *ns, p2, second));
        } else {
            f1 = std::make_unique<FakeServer>(*ns, first);
            f2 = std::make_unique<FakeServer>(*ns, second);
            ASSERT_NE(f1->port, 0);
            one = &Client("gwa", f1->port, "tca");
            ASSERT_TRUE(one->Start());
            ASSERT_TRUE(WaitUntil([&] { return HasDevice(c.first[0]); }, 30)) << one->Log();
            two = &Client("gwb", f2->port, "tcb");
            ASSERT_TRUE(two->Start());
        }
        EXPECT_TRUE(WaitUntil([&] { return two->Log().find(c.refusal) != std::string::npos; }, 20)) << two->Log();
        if (std::string(c.first[0]) != c.second[0]) {
            EXPECT_FALSE(HasDevice(c.second[0]));
        }
        // The first peer's device is still its own.
        EXPECT_TRUE(HasDevice(c.first[0]));
        EXPECT_EQ(one->Log().find("Создаваемый виртуальный интерфейс уже существует"), std::string::npos);
        EXPECT_EQ(two->Log().find("Создаваемый виртуальный интерфейс уже существует"), std::string::npos);
        two->Stop();
        one->Stop();
        daemons.clear();
        ns->Ip("link delete " + std::string(c.first[0]));
        ns->Ip("link delete " + std::string(c.second[0]));
    }
}

// The claim dies with its process, even one killed without its clean-up.
TEST_F(GwHost, AClaimGoesWithAProcessKilledHard) {
    const uint16_t p1 = FreePort(), p2 = FreePort();
    Gateway& one = Server("gwa", p1, "tsa");
    Gateway& two = Server("gwb", p2, "tsb");
    ASSERT_TRUE(one.Start() && two.Start());
    ASSERT_TRUE(Listens(p1) && Listens(p2));
    Plain x, y, z;
    ASSERT_TRUE(Offer(x, *ns, p1, Announce("tpx", "10.77.1.2/32", "10.107.0.0/24")));
    ASSERT_TRUE(WaitUntil([&] { return HasDevice("tpx"); }, 30)) << one.Log();
    ASSERT_TRUE(Offer(y, *ns, p2, Announce("tpy", "10.77.2.2/32", "10.107.0.0/25")));
    ASSERT_TRUE(WaitUntil([&] { return two.Log().find(kOverlap) != std::string::npos; }, 20)) << two.Log();
    one.Kill();
    ASSERT_TRUE(Offer(z, *ns, p2, Announce("tpy", "10.77.2.2/32", "10.107.0.0/25")));
    EXPECT_TRUE(WaitUntil([&] { return HasDevice("tpy"); }, 20)) << two.Log();
    EXPECT_EQ(CountOf(two.Log(), kOverlap), 1u);
    two.Stop();
    ns->Ip("link delete tpx");
}

// Two peers announce overlapping networks to two processes at the same
// instant: one of them gets its device, the other is refused, round after
// round. The peers have no credentials (TLS off): their refusals go through
// each listener's one record a second, those left out counted.
TEST_F(GwHost, TwoProcessesRacingForOneNetworkLetOnlyOneWin) {
    const uint16_t p1 = FreePort(), p2 = FreePort();
    Gateway& one = Server("gwa", p1, "tsa");
    Gateway& two = Server("gwb", p2, "tsb");
    ASSERT_TRUE(one.Start() && two.Start());
    ASSERT_TRUE(Listens(p1) && Listens(p2));
    const std::string mx = Announce("tpx", "10.77.1.2/32", "10.107.0.0/24");
    const std::string my = Announce("tpy", "10.77.2.2/32", "10.107.0.128/25");
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        Plain x, y;
        uint64_t code = 0;
        ASSERT_TRUE(x.Connect(*ns, p1) && x.SendCode(mx.size()) && x.RecvCode(code));
        ASSERT_TRUE(y.Connect(*ns, p2) && y.SendCode(my.size()) && y.RecvCode(code));
        std::thread tx([&] { x.Send(mx); });
        y.Send(my);
        tx.join();
        // The refused one's server closes its connection; the other keeps
        // its connection and gets its device.
        bool x_closed = false, y_closed = false;
        ASSERT_TRUE(WaitUntil([&] {
            x_closed = x_closed || x.Closed(0.1);
            y_closed = y_closed || y.Closed(0.1);
            return (x_closed || y_closed) && (HasDevice("tpx") || HasDevice("tpy"));
        }, 20)) << one.Log() << two.Log();
        EXPECT_NE(x_closed, y_closed);
        EXPECT_NE(HasDevice("tpx"), HasDevice("tpy"));
        EXPECT_EQ(HasDevice("tpx"), !x_closed);
        x.Close();
        y.Close();
        // Both connections gone, both devices go with them.
        ASSERT_TRUE(WaitUntil([&] { return !HasDevice("tpx") && !HasDevice("tpy"); }, 20));
    }
    one.Stop();
    two.Stop();
    // Every refusal is on record: written, or counted in the record after
    // it (at the stop, the last one left out with the count of the rest).
    uint64_t refusals = 0;
    for (const std::string& log : {one.Log(), two.Log()}) {
        refusals += CountOf(log, kOverlap);
        const std::string left = "пропущено записей об отказах: ";
        for (size_t at = log.find(left); at != std::string::npos; at = log.find(left, at + 1))
            refusals += std::strtoull(log.c_str() + at + left.size(), nullptr, 10);
    }
    EXPECT_EQ(refusals, 8u) << one.Log() << two.Log();
}

namespace {

// The descriptors of a process that are raw sockets of its namespace.
size_t RawSockets(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::set<std::string> raw;
    std::ifstream in(base + "/net/raw");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string f;
        for (int i = 0; i < 10 && (w >> f); ++i) {
        }
        if (!f.empty()) raw.insert(f);
    }
    size_t n = 0;
    DIR* d = opendir((base + "/fd").c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        char target[128] = {0};
        if (readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof(target) - 1) <= 0) continue;
        std::string t = target;
        if (t.rfind("socket:[", 0) == 0 && raw.count(t.substr(8, t.size() - 9)) != 0) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

// With TLS off, peers that read the server's device message and never
// confirm it get no raw socket, and past the handshake limit the server is
// back where it was: threads and raw sockets.
TEST_F(GwHost, UnconfirmedPeersCostNothingPastTheLimit) {
    const uint16_t port = FreePort();
    Gateway& gw = Server("gwa", port, "tsa");
    gw.profile.profile_config.limit_auth = 2;
    gw.Write();
    ASSERT_TRUE(gw.Start());
    ASSERT_TRUE(Listens(port));
    const pid_t pid = gw.Pid();
    ASSERT_TRUE(WaitUntil([&] { return ProcessThreads(pid) > 0; }, 10));
    const size_t threads = ProcessThreads(pid), raws = RawSockets(pid);
    std::vector<Plain> peers(32);
    for (Plain& p : peers) {
        uint64_t len = 0;
        ASSERT_TRUE(p.Connect(*ns, port) && p.SendCode(0) && p.RecvCode(len));
    }
    // Every one of them has been answered: nothing host-side for them yet.
    EXPECT_EQ(RawSockets(pid), raws);
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads(pid) == threads && RawSockets(pid) == raws; }, 2 + 2 + 10))
        << ProcessThreads(pid) << " threads, " << RawSockets(pid) << " raw sockets";
    gw.Stop();
}

// Two router-mode servers of one namespace, and one of them killed -9: the
// killed one's registry file stays behind, but its lock can be taken, so it
// holds no share of the forwarding any more. The survivor's stop is the
// last one: it empties the chain and switches forwarding off.
TEST_F(GwHost, AGatewayKilledHardNoLongerHoldsTheForwarding) {
    struct Case {
        const char* name;
        bool kill_first;  // the one that started first, or the one that joined it
    };
    const std::vector<Case> cases = {{"the one that joined is killed", false}, {"the first one is killed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ns->Out("sh -c 'sysctl -qw net.ipv4.ip_forward=0 && iptables -w -P FORWARD ACCEPT && echo ok'"),
                  "ok\n");
        const uint16_t p1 = FreePort(), p2 = FreePort();
        Gateway& one = Server("gwa", p1, "tsa");
        Gateway& two = Server("gwb", p2, "tsb");
        ASSERT_TRUE(one.Start());
        ASSERT_TRUE(WaitUntil([&] { return ns->Out("sysctl -n net.ipv4.ip_forward") == "1\n"; }, 30)) << one.Log();
        ASSERT_TRUE(two.Start());
        ASSERT_TRUE(WaitUntil([&] { return two.Log().find("IP переадресация уже включена") != std::string::npos; }, 30))
            << two.Log();
        Gateway& killed = c.kill_first ? one : two;
        Gateway& survivor = c.kill_first ? two : one;
        const std::string stale = std::string(ARKEM_GW_CLAIM_DIR) + "/claim." + std::to_string(killed.Pid());
        killed.Kill();
        // Its file stays until a gateway looks into the registry: the
        // survivor's stop, unless a gateway of another test looks first
        // (the survivor's judgement is the same then).
        EXPECT_EQ(ns->Out("sysctl -n net.ipv4.ip_forward"), "1\n");
        survivor.Stop();
        EXPECT_EQ(survivor.Log().find("IP переадресация остается включенной"), std::string::npos) << survivor.Log();
        EXPECT_EQ(ns->Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n");
        EXPECT_EQ(ns->Out("sysctl -n net.ipv4.ip_forward"), "0\n");
        EXPECT_FALSE(Exists(stale)) << stale;
        daemons.clear();
    }
}

namespace {

// The rules of the namespace's FORWARD chain that name device, as
// iptables -S prints them.
std::vector<std::string> RulesOf(const TestNetns& ns, const std::string& device) {
    std::istringstream chain(ns.Out("iptables -w -S FORWARD"));
    std::vector<std::string> out;
    for (std::string line; std::getline(chain, line);)
        if ((line + " ").find(" " + device + " ") != std::string::npos) out.push_back(line);
    return out;
}

std::vector<std::string> OwnRules(const std::string& device) {
    return {"-A FORWARD -i gwint0 -o " + device + " -j ACCEPT", "-A FORWARD -i " + device + " -o gwint0 -j ACCEPT"};
}

}  // namespace

// A router-mode server killed -9 beside another live router-mode server of
// its namespace, which keeps forwarding on (so nothing empties the chain),
// then started again: what the dead one left (the devices of its two peers
// with their routes and FORWARD rules) goes before it adds anything, the
// live one's device and rules stay, and the peer that comes back finds a
// device with exactly its own two rules.
TEST_F(GwHost, ARouterGatewayStartedAgainFindsOnlyItsOwnRules) {
    const uint16_t p1 = FreePort(), p2 = FreePort();
    Gateway& live = Server("gwb", p2, "tsb");
    Gateway& killed = Server("gwa", p1, "tsa");
    ASSERT_TRUE(live.Start() && Listens(p2));
    ASSERT_TRUE(killed.Start() && Listens(p1));
    const std::string back = Announce("tpx", "10.77.1.2/24", "10.107.0.0/24");
    Plain x, y, z;
    ASSERT_TRUE(Offer(y, *ns, p2, Announce("tpy", "10.77.2.2/24", "10.108.0.0/24")));
    ASSERT_TRUE(Offer(x, *ns, p1, back));
    ASSERT_TRUE(Offer(z, *ns, p1, Announce("tpz", "10.77.3.2/24", "10.109.0.0/24")));
    for (const char* device : {"tpx", "tpy", "tpz"})
        ASSERT_TRUE(WaitUntil([&] { return RulesOf(*ns, device) == OwnRules(device); }, 30))
            << device << killed.Log() << live.Log();
    killed.Kill();
    x.Close();
    z.Close();
    // What the kill leaves: the devices stay (made persistent), and with
    // them their routes; the rules name devices, not their instances.
    ASSERT_TRUE(HasDevice("tpz"));
    ASSERT_NE(ns->Out("ip route show dev tpz"), "");
    ASSERT_EQ(RulesOf(*ns, "tpz").size(), 2u);

    ASSERT_TRUE(killed.Start() && Listens(p1));
    // What the registry still holds tells why, should the device stay.
    EXPECT_TRUE(WaitUntil([&] { return !HasDevice("tpz"); }, 30))
        << killed.Log() << ns->Out("ip -d link show tpz") << "leftovers:\n"
        << ReadText(std::string(ARKEM_GW_CLAIM_DIR) + "/leftovers");
    Plain again;
    ASSERT_TRUE(Offer(again, *ns, p1, back));
    // The device is running once the server holds it, its rules made.
    ASSERT_TRUE(WaitUntil([&] { return ns->Out("ip -o link show tpx").find("LOWER_UP") != std::string::npos; }, 30))
        << killed.Log();
    EXPECT_EQ(RulesOf(*ns, "tpx"), OwnRules("tpx")) << ns->Out("iptables -w -S FORWARD");
    EXPECT_TRUE(RulesOf(*ns, "tpz").empty()) << ns->Out("iptables -w -S FORWARD");
    EXPECT_EQ(ns->Out("ip route").find("tpz"), std::string::npos) << ns->Out("ip route");
    EXPECT_EQ(RulesOf(*ns, "tpy"), OwnRules("tpy")) << ns->Out("iptables -w -S FORWARD");
    EXPECT_TRUE(HasDevice("tpy"));
    again.Close();
    y.Close();
    killed.Stop();
    live.Stop();
    for (const char* device : {"tpx", "tpy", "tpz"}) ns->Ip(std::string("link delete ") + device);
}

namespace {

// pid has the host lock's file open: a gateway opens it only to take the
// lock (trying again, a look at STOP between tries) and closes it as it lets
// go, so while another holds the lock it is waiting for it.
bool WaitsOnTheHostLock(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) return false;
    bool open = false;
    while (dirent* e = readdir(d)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == std::string(ARKEM_GW_CLAIM_DIR) + "/lock")
            open = true;
    }
    closedir(d);
    return open;
}

// The commands of this program's gateway run for real, but its first
// emptying of the chain (right after its decision) waits until released.
struct HeldFirst {
    HeldFirst() {
        SetGwCommandRunner([this](const std::vector<std::string>& argv) {
            std::string line;
            for (const std::string& w : argv) line += (line.empty() ? "" : " ") + w;
            if (line == "iptables -w 1 -F FORWARD") {
                std::unique_lock<std::mutex> lock(m);
                if (flushes++ == 0) {
                    held = true;
                    cv.notify_all();
                    cv.wait(lock, [this] { return released; });
                }
            }
            const int code = GwRunSystemCommand(argv);
            if (line == "sysctl -w net.ipv4.ip_forward=1") {
                // A connection of this gateway, made as soon as it has
                // started, unless one of the other came first.
                std::lock_guard<std::mutex> lock(m);
                if (rule.empty()) {
                    rule = "-A FORWARD -i gwint0 -o tfa -j ACCEPT";
                    GwRunSystemCommand({"iptables", "-w", "-A", "FORWARD", "-i", "gwint0", "-o", "tfa", "-j", "ACCEPT"});
                }
            }
            return code;
        });
    }
    ~HeldFirst() {
        Release();
        SetGwCommandRunner(nullptr);
    }
    bool Held() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [this] { return held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool held = false, released = false;
    int flushes = 0;
    std::string rule;
};

}  // namespace

namespace {

// The "client" key folder of the test PKI, loaded once for the program;
// every connection works on a copy of its own.
QmKrsec& ClientKeys() {
    static QmKrsec* keys = [] {
        QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
        auto* k = new QmKrsec;
        std::string folder = TestPki() + "/client", lsp, ldap, extra;
        k->InitLib();
        k->InitConnect(0, folder, lsp, ldap, extra);
        k->Initialize();
        return k;
    }();
    return *keys;
}

// A TLS client of a gateway server.
struct TlsPeer {
    // Connects and makes the handshake from the calling thread, which is
    // inside the namespace.
    bool Connect(uint16_t port) {
        try {
            ClientKeys().CopyKrsec(krsec);
            sock.SetInputTimeout(1);
            sock.Init();
            sock.Connect("127.0.0.1", port);
            ok = sock.TlsClientAuth(&sig, krsec, "localhost", false);
        } catch (const QmErr&) {
        } catch (const QmExit&) {
        }
        return ok;
    }
    void Send(const std::string& bytes) {
        std::vector<uint8_t> b(bytes.begin(), bytes.end());
        sock.TlsConnSend(sock.GetSendSock(), krsec, b);
    }
    void SendCode(uint64_t code) { Send(CodeText(code)); }
    uint64_t RecvCode() {
        std::vector<uint8_t> b;
        sock.TlsConnRecv(sock.GetSendSock(), &sig, krsec, 8, b, false);
        uint64_t code = 0;
        for (int i = 7; i >= 0 && b.size() == 8; --i) code = (code << 8) | b[static_cast<size_t>(i)];
        return code;
    }
    QmSocket sock;
    QmKrsec krsec;
    QmSignal sig;
    bool ok = false;
};

}  // namespace

// Two router-mode gateways of one namespace start at once: this program's
// server is held between its decision (it is the first) and its commands,
// while a daemon starts beside it. The daemon must wait on the host lock
// for the first's decision and commands, then join without emptying the
// chain: the chain is emptied once, and the rule of a connection made as
// soon as either of them had started survives the other's start.
TEST_F(GwHost, TwoRouterGatewaysStartingAtOnceEmptyTheChainOnce) {
    ASSERT_EQ(ns->Out("sh -c 'sysctl -qw net.ipv4.ip_forward=0 && iptables -w -P FORWARD ACCEPT && echo ok'"), "ok\n");
    // This program's gateway and the daemon share the host's registry.
    SetGwClaimDir("");
    svctest::GwSide one;
    one.cfg.tls_turn_off = true;
    one.cfg.recv_timeout = 1;
    one.cfg.gw_server_recv_ip = "127.0.0.1";
    one.cfg.gw_server_recv_port = FreePort();
    one.cfg.gw_server_dev = TunRouter("gwint0", "tfa", "192.0.2.0/24", "10.99.0.1/32");
    const std::string log = one.dir + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    HeldFirst hold;
    // Its run ends at STOP, also when the test gives up early.
    struct Run {
        ~Run() {
            hold.Release();
            svctest::WriteWord(one.input, "STOP");
            if (thread.joinable()) thread.join();
            LogFileGlobal.SetLogFile("");
        }
        HeldFirst& hold;
        svctest::GwSide& one;
        std::thread thread;
    } run{hold, one, std::thread([&] { ns->Run([&] { QmIpGatewaySeam::RunServer(one.ipgw); }); })};
    ASSERT_TRUE(hold.Held()) << svctest::ReadText(log);

    const uint16_t port = FreePort();
    Gateway& two = Server("gwb", port, "tsb");
    ASSERT_TRUE(two.Start());
    const pid_t pid = two.Pid();
    // The daemon either waits on the host lock, or has switched forwarding
    // on by itself (nothing else has touched it yet).
    ASSERT_TRUE(WaitUntil([&] {
        return WaitsOnTheHostLock(pid) || ns->Out("sysctl -n net.ipv4.ip_forward") == "1\n";
    }, 30)) << two.Log();
    const bool waited = WaitsOnTheHostLock(pid) && ns->Out("sysctl -n net.ipv4.ip_forward") == "0\n";
    EXPECT_TRUE(waited) << "the daemon decided while the first gateway was between its decision and its commands";
    if (!waited) {
        // A connection of the daemon, made once it had started.
        std::lock_guard<std::mutex> lock(hold.m);
        hold.rule = "-A FORWARD -i gwint0 -o tsb -j ACCEPT";
        EXPECT_EQ(ns->Out("iptables -w -A FORWARD -i gwint0 -o tsb -j ACCEPT && echo ok"), "ok\n");
    }
    hold.Release();
    EXPECT_TRUE(WaitUntil([&] { return two.Log().find("IP переадресация уже включена") != std::string::npos; }, 30))
        << two.Log();
    std::string rule;
    {
        std::lock_guard<std::mutex> lock(hold.m);
        rule = hold.rule;
        EXPECT_EQ(hold.flushes, 1);
    }
    ASSERT_FALSE(rule.empty());
    EXPECT_NE(ns->Out("iptables -w -S FORWARD").find(rule + "\n"), std::string::npos) << ns->Out("iptables -w -S FORWARD");
    EXPECT_EQ(ns->Out("sysctl -n net.ipv4.ip_forward"), "1\n");

    // The daemon leaves first: forwarding stays with this program's gateway,
    // whose stop is the last.
    two.Stop();
    EXPECT_EQ(ns->Out("sysctl -n net.ipv4.ip_forward"), "1\n");
    svctest::WriteWord(one.input, "STOP");
    run.thread.join();
    EXPECT_EQ(ns->Out("iptables -w -S FORWARD"), "-P FORWARD DROP\n");
    EXPECT_EQ(ns->Out("sysctl -n net.ipv4.ip_forward"), "0\n");
}

// As many connections as a listener runs workers for, each silent once it
// is open: with TLS off from the accept, with TLS on once the handshake of
// an admitted owner is done. Past the handshake limit every one of them has
// been ended, the server is back to its threads and serves an honest peer.
// The cap is made small through the descriptor limit it follows (the
// daemon starts under a hard limit of the test's and raises its soft limit
// to it; the test's own process reckons the cap of that limit): the same
// check as at the cap of 512, without 512 handshakes.
TEST_F(GwHost, SilentConnectionsCostNothingPastTheLimit) {
    const size_t cap = 32;
    const rlim_t nofile = static_cast<rlim_t>(ARKEM_RESERVED_FDS + 5 * cap);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const uint16_t port = FreePort();
        Gateway& gw = Server("gwa", port, "tsa");
        QmConfig& k = gw.profile.profile_config;
        k.limit_auth = 2;
        if (tls) {
            (void)ClientKeys();
            k.tls_turn_off = false;
            QmAdmit admit;
            admit.subject = Subject("client");
            k.gw_admit = {admit};
        }
        gw.Write();
        {
            // The cap of that limit, reckoned in the test's process.
            rlimit saved{};
            ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
            rlimit soft{nofile, saved.rlim_max};
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &soft), 0);
            EXPECT_EQ(ArkemWorkerCap(QmWorkerKind::kGwServer), cap);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        }
        gw.launcher = "prlimit --nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile) + " ";
        ASSERT_TRUE(gw.Start());
        ASSERT_TRUE(Listens(port));
        const pid_t pid = gw.Pid();
        // The daemon's cap follows the limit it runs under: its soft and
        // hard descriptor limits are the test's.
        {
            const std::string limits = ReadText("/proc/" + std::to_string(pid) + "/limits");
            const size_t at = limits.find("Max open files");
            ASSERT_NE(at, std::string::npos) << limits;
            std::istringstream row(limits.substr(at + strlen("Max open files")));
            std::string soft, hard;
            row >> soft >> hard;
            EXPECT_EQ(soft, std::to_string(nofile)) << limits;
            EXPECT_EQ(hard, std::to_string(nofile)) << limits;
        }
        ASSERT_TRUE(WaitUntil([&] { return ProcessThreads(pid) > 0; }, 10));
        // The baseline once the started server has settled: two readings
        // 100 ms apart agree.
        size_t threads = ProcessThreads(pid);
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (ProcessThreads(pid) == threads) break;
            threads = ProcessThreads(pid);
        }
        std::vector<Plain> plain(tls ? 0 : cap);
        std::vector<std::unique_ptr<TlsPeer>> secure(tls ? cap : 0);
        const auto t0 = Clock::now();
        for (Plain& p : plain) ASSERT_TRUE(p.Connect(*ns, port));
        // The handshakes in a few threads at once, as many peers would make them.
        std::atomic<size_t> failed{0};
        std::vector<std::thread> openers;
        for (size_t w = 0; w < 4; ++w) {
            openers.emplace_back([&, w] {
                ns->Run([&] {
                    for (size_t i = w; i < secure.size(); i += 4) {
                        secure[i] = std::make_unique<TlsPeer>();
                        if (!secure[i]->Connect(port)) ++failed;
                    }
                });
            });
        }
        for (std::thread& o : openers) o.join();
        ASSERT_EQ(failed.load(), 0u);
        const double opened = std::chrono::duration<double>(Clock::now() - t0).count();
        std::cout << cap << " silent connections opened in " << opened << " s\n";
        // The handshake limit (on a clock of whole seconds), one receive step
        // to see it, and a loaded machine's time to end the workers.
        EXPECT_TRUE(WaitUntil([&] { return ProcessThreads(pid) <= threads; }, k.limit_auth + 1 + k.recv_timeout + 30))
            << ProcessThreads(pid) << " threads, " << threads << " before";
        const std::string message = Announce("tpx", "10.77.1.2/32", "10.107.0.0/24");
        if (tls) {
            TlsPeer honest;
            ns->Run([&] { honest.Connect(port); });
            EXPECT_TRUE(honest.ok);
            try {
                if (honest.ok) {
                    honest.SendCode(message.size());
                    EXPECT_EQ(honest.RecvCode(), 1u);
                    honest.Send(message);
                }
            } catch (const QmExit& e) {
                ADD_FAILURE() << "the honest peer's connection ended: " << e.GetCode();
            }
            EXPECT_TRUE(honest.ok && WaitUntil([&] { return HasDevice("tpx"); }, 30)) << gw.Log();
        } else {
            Plain honest;
            EXPECT_TRUE(Offer(honest, *ns, port, message) && WaitUntil([&] { return HasDevice("tpx"); }, 30))
                << gw.Log();
        }
        gw.Stop();
        daemons.clear();
        ns->Ip("link delete tpx");
    }
}

namespace {

// Whether something the server sent has arrived at p.
bool Arrived(const Plain& p) {
    char buf[65536];
    return recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0;
}

// The local port of p: the server's end of it has that as its peer's port.
uint16_t LocalPort(const Plain& p) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(p.fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Whether the server's end of p holds so much unsent data that a send on it
// waits until p reads: the socket takes more only once two thirds of its
// send buffer are free again (ss: skmem w of tb).
bool SendStalled(const TestNetns& ns, const Plain& p) {
    const std::string out =
        ns.Out("ss -Htnm state established '( dport = :" + std::to_string(LocalPort(p)) + " )'");
    const size_t tb = out.find(",tb"), w = out.find(",w");
    if (tb == std::string::npos || w == std::string::npos) return false;
    const long buffer = std::atol(out.c_str() + tb + 3), queued = std::atol(out.c_str() + w + 2);
    return buffer > 0 && queued * 3 >= buffer * 2;
}

// UDP datagrams from the server's own internal network (192.0.2.1) to an
// address behind a peer's device: the server relays them to that peer.
struct Datagrams {
    explicit Datagrams(const TestNetns& ns) {
        ns.Run([&] {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = inet_addr("192.0.2.1");
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        });
    }
    ~Datagrams() {
        StopFlood();
        close(fd);
    }
    void Send(const char* to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9);
        a.sin_addr.s_addr = inet_addr(to);
        static const char payload[1200] = {0};
        sendto(fd, payload, sizeof(payload), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // As many as the host takes, until StopFlood.
    void Flood(const char* to) {
        flood = std::thread([this, to] {
            while (!stop) {
                for (int i = 0; i < 64; ++i) Send(to);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void StopFlood() {
        stop = true;
        if (flood.joinable()) flood.join();
    }
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread flood;
};

const char* const kPeerDevice = "tpx";
const char* const kBehindPeer = "10.77.1.9";

std::string PeerMessage() { return Announce(kPeerDevice, "10.77.1.2/24", "10.77.1.0/24"); }

using testwait::Since;

}  // namespace

// A peer that comes back every 100 ms for 15 s, never closing what it
// leaves behind: within 2 s of its last connection's admission (TLS off:
// ARKEM_GW_CLEAR_TURN_MS after its message, and as long again at most after
// the one admitted before it) the device is up and its
// packets reach that connection, and none of its own connections was taken
// for another peer's.
TEST_F(GwHost, AFlappingPeerGetsItsDeviceOnItsLastConnection) {
    const uint16_t port = FreePort();
    Gateway& gw = Server("gwa", port, "tsa");
    ASSERT_TRUE(gw.Start());
    ASSERT_TRUE(Listens(port));
    const std::string message = PeerMessage();
    std::vector<Plain> conns;
    Clock::time_point last;
    for (const auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until;) {
        conns.emplace_back();
        ASSERT_TRUE(Offer(conns.back(), *ns, port, message)) << conns.size();
        last = Clock::now();
        // The peer's rhythm is what is under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Datagrams to_peer(*ns);
    const bool passing = WaitUntil(
        [&] {
            to_peer.Send(kBehindPeer);
            return Arrived(conns.back());
        },
        30);
    const double took = Since(last);
    const std::string log = gw.Log();
    EXPECT_TRUE(passing) << log;
    EXPECT_LT(took, 2 * ARKEM_GW_CLEAR_TURN_MS / 1000.0 + 2.0) << conns.size() << " connections";
    EXPECT_EQ(log.find(kDeviceHeld), std::string::npos) << log;
    conns.clear();
    gw.Stop();
}

// The old connection's peer reads nothing and the server's send to it
// waits (send_timeout 30 s): a new connection of the peer still has the
// device within a second or two, and the old one ends without an error.
TEST_F(GwHost, ATakeOverDoesNotWaitForABlockedSend) {
    const uint16_t port = FreePort();
    Gateway& gw = Server("gwa", port, "tsa");
    gw.profile.profile_config.send_timeout = 30;
    gw.Write();
    ASSERT_TRUE(gw.Start());
    ASSERT_TRUE(Listens(port));
    const std::string message = PeerMessage();
    Plain old_conn, new_conn;
    ASSERT_TRUE(Offer(old_conn, *ns, port, message));
    ASSERT_TRUE(WaitUntil([&] { return HasDevice(kPeerDevice); }, 30)) << gw.Log();
    {
        Datagrams to_peer(*ns);
        to_peer.Flood(kBehindPeer);
        ASSERT_TRUE(WaitUntil([&] { return SendStalled(*ns, old_conn); }, 30)) << gw.Log();
        // The server's send stays where it is; the flood's work is done.
        to_peer.StopFlood();
        const Clock::time_point t0 = Clock::now();
        ASSERT_TRUE(Offer(new_conn, *ns, port, message));
        const bool passing = WaitUntil(
            [&] {
                to_peer.Send(kBehindPeer);
                return Arrived(new_conn);
            },
            30);
        const double took = Since(t0);
        EXPECT_TRUE(passing) << gw.Log();
        // A take-over that waited for the blocked send would take its 30 s;
        // a busy two-core machine stretches the second or two it takes.
        EXPECT_LT(took, 10.0) << gw.Log();
    }
    old_conn.Close();
    new_conn.Close();
    const std::string log = gw.Log();
    EXPECT_EQ(log.find(kDeviceHeld), std::string::npos) << log;
    EXPECT_EQ(log.find("Ошибка отправки данных"), std::string::npos) << log;
    gw.Stop();
}

// The connection that carries a client's packets to the server (its send
// connection) waits on a silent peer in slices of recv_timeout: a new one of
// the same client ends it at once, not at the end of its slice, once the new
// one is admitted (TLS off: once it has stayed the client's newest
// connection with a packet that the filter passes for
// ARKEM_GW_CLEAR_TURN_MS).
TEST_F(GwHost, ANewSendConnectionEndsTheOldOneAtOnce) {
    const uint16_t port = FreePort();
    Gateway& gw = Server("gwa", port, "tsa");
    gw.profile.profile_config.recv_timeout = 10;
    gw.Write();
    ASSERT_TRUE(gw.Start());
    ASSERT_TRUE(Listens(port));
    // The client's networks, announced on its receive connection.
    Plain announcer;
    ASSERT_TRUE(Offer(announcer, *ns, port, PeerMessage()));
    ASSERT_TRUE(WaitUntil([&] { return HasDevice(kPeerDevice); }, 30)) << gw.Log();
    // code 0, the server's message length, the confirmation, the message,
    // and a packet from behind the client to the server's internal network.
    const std::vector<uint8_t> packet = gwtest::Packet(17, kBehindPeer, "192.0.2.5", 8);
    auto open = [&](Plain& p) {
        uint64_t len = 0;
        std::string text;
        return p.Connect(*ns, port) && p.SendCode(0) && p.RecvCode(len) && p.SendCode(1) && p.Recv(len, text) &&
               p.Send(std::string(packet.begin(), packet.end()));
    };
    const auto admitted = [&] { return CountOf(gw.Report(), "Запущен поток: Шлюза сервера"); };
    const size_t before = admitted();
    Plain old_conn, new_conn;
    ASSERT_TRUE(open(old_conn));
    ASSERT_TRUE(WaitUntil([&] { return admitted() > before; }, 30)) << gw.Report();
    ASSERT_TRUE(open(new_conn));
    const Clock::time_point t0 = Clock::now();
    // The server's end is closed: the old connection reads its end.
    const bool ended = WaitUntil(
        [&] {
            char c = 0;
            return recv(old_conn.fd, &c, 1, MSG_DONTWAIT) == 0;
        },
        30);
    const double took = Since(t0);
    EXPECT_TRUE(ended) << gw.Log();
    // Its admission's time, a wait's slice of a second and a busy machine.
    EXPECT_LT(took, ARKEM_GW_CLEAR_TURN_MS / 1000.0 + 3.0) << gw.Log();
    EXPECT_NE(gw.Log().find("Прежнее соединение того же клиента завершается"), std::string::npos) << gw.Log();
    old_conn.Close();
    new_conn.Close();
    announcer.Close();
    gw.Stop();
}
