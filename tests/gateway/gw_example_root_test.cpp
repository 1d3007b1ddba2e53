// The README's IP gateway examples, run as it says (bash
// examples/gw-*-server.sh on the server's host, gw-*-client.sh on the
// client's), each host a network namespace of the test: in router mode a
// host behind the client's gateway pings a host behind the server's, in
// local mode the client's gateway host pings the server's tunnel address.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "example_run.h"
#include "netns.h"
#include "test_env.h"
#include "test_files.h"
#include "wait_until.h"

namespace {

using testfiles::ReadText;

struct GwExampleCase {
    const char* mode;
    // The namespaces after the two gateways' (c, s): hosts behind them.
    bool hosts_behind;
    const char* ping_from;  // "a" (the host behind the client) or "c"
    const char* ping_to;
    const char* client_id;
    const char* server_id;
    const char* client_tun;  // the device standing for the server on the client's host
};

// The namespace the process of the pid file runs in, or "".
std::string GwExampleNetnsOf(const std::string& pid_file) {
    const std::string text = ReadText(pid_file);
    if (text.empty()) return "";
    return TestNetns::Link("/proc/" + std::to_string(std::stol(text)) + "/ns/net");
}

TEST(GwReadmeExamples, APingCrossesTheGatewayPair) {
    ARKEM_REQUIRE_ROOT();
    for (const char* tool : {"ping", "iptables"})
        if (TestNetns::Sh(std::string("command -v ") + tool) != 0) GTEST_SKIP() << tool << " is not installed";
    const GwExampleCase cases[] = {
        {"router", true, "a", "198.51.100.10", "gwc", "gws", "tgs"},
        {"local", false, "c", "10.9.0.2", "glc", "gls", "tls0"},
    };
    const std::string host = TestNetns::Link("/proc/self/ns/net");
    ASSERT_FALSE(host.empty());
    for (const GwExampleCase& k : cases) {
        SCOPED_TRACE(k.mode);
        auto c = std::make_unique<TestNetns>("exc");
        auto s = std::make_unique<TestNetns>("exs");
        std::unique_ptr<TestNetns> a, b;
        ASSERT_TRUE(c->Ok() && s->Ok());
        ASSERT_EQ(c->Ip("link add vcs type veth peer name vsc netns " + s->Name()), 0);
        struct Addr {
            const TestNetns* ns;
            const char* dev;
            const char* addr;
        };
        std::vector<Addr> addrs = {{c.get(), "vcs", "198.18.0.1/30"}, {s.get(), "vsc", "198.18.0.2/30"}};
        if (k.hosts_behind) {
            a = std::make_unique<TestNetns>("exa");
            b = std::make_unique<TestNetns>("exb");
            ASSERT_TRUE(a->Ok() && b->Ok());
            ASSERT_EQ(a->Ip("link add va type veth peer name vc netns " + c->Name()), 0);
            ASSERT_EQ(s->Ip("link add vs type veth peer name vb netns " + b->Name()), 0);
            addrs.insert(addrs.end(), {{a.get(), "va", "192.0.2.10/24"},
                                       {c.get(), "vc", "192.0.2.1/24"},
                                       {s.get(), "vs", "198.51.100.1/24"},
                                       {b.get(), "vb", "198.51.100.10/24"}});
        }
        for (const Addr& x : addrs) {
            ASSERT_EQ(x.ns->Ip(std::string("addr add ") + x.addr + " dev " + x.dev), 0);
            ASSERT_EQ(x.ns->Ip(std::string("link set ") + x.dev + " up"), 0);
        }
        if (k.hosts_behind) {
            ASSERT_EQ(a->Ip("route add default via 192.0.2.1"), 0);
            ASSERT_EQ(b->Ip("route add default via 198.51.100.1"), 0);
        }
        // Every command below runs in a namespace of this test, never in
        // the one the test was started in.
        for (const TestNetns* ns : {c.get(), s.get()})
            ASSERT_NE(ns->Out("readlink /proc/self/ns/net"), host + "\n") << "refusing to run in the test's namespace";

        exampletest::ExampleRun run;
        std::string out;
        const std::string mode = k.mode;
        ASSERT_EQ(run.Run("gw-" + mode + "-server", out, "ip netns exec " + s->Name() + " "), 0) << out;
        ASSERT_EQ(run.Run("gw-" + mode + "-client", out, "ip netns exec " + c->Name() + " "), 0) << out;
        // The daemons run in the gateways' namespaces.
        const std::string in_c = c->Out("readlink /proc/self/ns/net"), in_s = s->Out("readlink /proc/self/ns/net");
        EXPECT_EQ(GwExampleNetnsOf(run.Signal(k.client_id) + "/arkemd.pid") + "\n", in_c);
        EXPECT_EQ(GwExampleNetnsOf(run.Signal(k.server_id) + "/arkemd.pid") + "\n", in_s);

        const TestNetns& from = k.hosts_behind ? *a : *c;
        EXPECT_TRUE(testwait::Until(
            [&] { return TestNetns::Sh("ip netns exec " + from.Name() + " ping -c 1 -W 1 " + k.ping_to) == 0; }, 60))
            << run.Log(k.client_id) << run.Report(k.client_id) << run.Log(k.server_id) << run.Report(k.server_id);
        EXPECT_EQ(c->Ip(std::string("link show ") + k.client_tun), 0);

        ASSERT_EQ(run.Run("gw-" + mode + "-stop", out), 0) << out;
        EXPECT_EQ(out, "STOPPED\nSTOPPED\n");
        // The device goes with its connection.
        EXPECT_TRUE(testwait::Until([&] { return c->Ip(std::string("link show ") + k.client_tun) != 0; }, 30));
    }
}

}  // namespace
