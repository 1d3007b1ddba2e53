// Interface lists inside a network namespace that the test creates: a veth
// with three addresses is one record in the kernel's order, each address
// with its own netmask and broadcast, and lo has 255.0.0.0.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "netns.h"
#include "qm_socket.h"
#include "test_env.h"

using namespace nettest;

namespace {

// The IPv4 addresses of dev in the order `ip` lists them.
std::vector<std::string> IpOrder(const TestNetns& ns, const std::string& dev) {
    // When `ip` prints nothing, the result stays empty, and the caller's check for three addresses
    // stops the test.
    std::vector<std::string> out;
    std::istringstream in(ns.Out("ip -4 -o addr show dev " + dev));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            if (w == "inet" && words >> w) out.push_back(w.substr(0, w.find('/')));
        }
    }
    return out;
}

}  // namespace

TEST(DevsRoot, VethWithThreeAddressesAndLoopback) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("devs");
    ASSERT_TRUE(ns.Ok());
    // v1 never gets an address: it is the interface that the lists must leave out although it is
    // up.
    ASSERT_EQ(ns.Ip("link add v0 type veth peer name v1"), 0);
    ASSERT_EQ(ns.Ip("link set v0 address 02:11:22:33:44:55"), 0);
    ASSERT_EQ(ns.Ip("addr add 10.3.0.1/8 brd + dev v0"), 0);
    ASSERT_EQ(ns.Ip("addr add 10.1.0.1/24 brd + dev v0"), 0);
    ASSERT_EQ(ns.Ip("addr add 172.16.9.1/16 brd + dev v0"), 0);
    ASSERT_EQ(ns.Ip("link set v0 up"), 0);
    ASSERT_EQ(ns.Ip("link set v1 up"), 0);
    // The order is read back rather than taken from the sequence of the adds above, so the checks
    // below hold whatever order the kernel keeps.
    std::vector<std::string> order = IpOrder(ns, "v0");
    ASSERT_EQ(order.size(), 3u);

    std::vector<QmDevs> devs;
    std::string mac;
    // Each flag starts as the opposite of what is expected, so a query that never ran fails its
    // check.
    bool is_v0 = false, lo_ok = false, v0_upper = true, v1 = true;
    ASSERT_TRUE(ns.Run([&] {
        QmSocket s;
        s.FindDevs(devs);
        mac = s.GetMac("v0");
        bool loopback, up, running;
        std::vector<std::string> addrs;
        // The three flags have no initial value; && reads them only after IsDev has returned true.
        is_v0 = s.IsDev("v0", loopback, up, running, addrs) && !loopback && up && addrs == order;
        lo_ok = s.IsDev("lo", loopback, up, running, addrs) && loopback && up && running;
        // Interface names are case-sensitive, so "V0" must not find v0.
        v0_upper = s.IsDev("V0", loopback, up, running, addrs);
        v1 = s.IsDev("v1", loopback, up, running, addrs);  // no IPv4 address
    }));
    EXPECT_TRUE(is_v0);
    EXPECT_TRUE(lo_ok);
    EXPECT_FALSE(v0_upper);
    EXPECT_FALSE(v1);
    EXPECT_EQ(mac, "02:11:22:33:44:55");

    // Two records for three interfaces and four IPv4 addresses: v0's three share one record, and
    // v1 has none.
    ASSERT_EQ(devs.size(), 2u);
    const QmDevs& lo = devs[0];
    EXPECT_EQ(lo.name, "lo");
    EXPECT_TRUE(lo.f_loopback && lo.if_up && lo.if_running);
    EXPECT_FALSE(lo.if_broadcast);
    ASSERT_EQ(lo.addrs.size(), 1u);
    EXPECT_EQ(lo.addrs[0].addr, "127.0.0.1");
    EXPECT_EQ(lo.addrs[0].netmask, "255.0.0.0");
    // The loopback interface has no hardware address, which reads as six zero bytes.
    for (uint8_t b : lo.mac) EXPECT_EQ(b, 0);

    const QmDevs& v = devs[1];
    EXPECT_EQ(v.name, "v0");
    EXPECT_TRUE(v.if_up && v.if_broadcast);
    EXPECT_FALSE(v.f_loopback || v.if_p2p || v.if_noarp);
    const uint8_t want_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(v.mac, want_mac, 6), 0);
    ASSERT_EQ(v.addrs.size(), 3u);
    struct {
        const char* netmask;
        const char* broadaddr;
    } want[] = {{"255.0.0.0", "10.255.255.255"}, {"255.255.255.0", "10.1.0.255"}, {"255.255.0.0", "172.16.255.255"}};
    const char* addrs[] = {"10.3.0.1", "10.1.0.1", "172.16.9.1"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v.addrs[i].addr, order[i]) << i;
        for (size_t k = 0; k < 3; ++k) {
            if (v.addrs[i].addr != addrs[k]) continue;
            EXPECT_EQ(v.addrs[i].netmask, want[k].netmask) << addrs[k];
            EXPECT_EQ(v.addrs[i].broadaddr, want[k].broadaddr) << addrs[k];
        }
    }

    // Only the name is set, so the expected text also fixes the defaults of a new record: zero
    // flags, a zero MAC and no address lines.
    testing::internal::CaptureStdout();
    std::vector<QmDevs> printed(1);
    printed[0].name = "x";
    QmSocket().PrintDevs(printed);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "name: x\nmac: 00:00:00:00:00:00\nif_up: 0\nif_broadcast: 0\nif_debug: 0\nif_p2p: 0\n"
              "if_notrailers: 0\nf_loopback: 0\nif_running: 0\nif_noarp: 0\n");
}
