// Only interfaces that are up and have a carrier are offered as devices.
#include <gtest/gtest.h>

#include <algorithm>

#include "arkemcfg.h"
#include "netns.h"
#include "test_env.h"

namespace {
bool Offered(const char* name) {
    return std::find(init_net_device.begin(), init_net_device.end(), name) != init_net_device.end();
}

TEST(DeviceSuggestionRootTest, UpWithoutCarrierIsNotOffered) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("cfgdev");
    ASSERT_TRUE(ns.Ok());
    // One end of a veth pair up, its peer down: up, but no carrier. The
    // device list holds interfaces with an IPv4 address.
    ASSERT_EQ(ns.Ip("link add arkva type veth peer name arkvb"), 0);
    ASSERT_EQ(ns.Ip("addr add 198.18.0.1/30 dev arkva"), 0);
    ASSERT_EQ(ns.Ip("addr add 198.18.0.2/30 dev arkvb"), 0);
    ASSERT_EQ(ns.Ip("link set arkva up"), 0);
    QmContext context;
    auto scan = [&] {
        init_config_gui_globals();
        ASSERT_TRUE(ns.Run([&] { init_globsl_combo_box(&context); }));
    };
    scan();
    EXPECT_TRUE(Offered("lo"));
    EXPECT_FALSE(Offered("arkva"));
    EXPECT_FALSE(Offered("arkvb"));
    ASSERT_EQ(ns.Ip("link set arkvb up"), 0);
    for (int i = 0; i < 1500 && !Offered("arkva"); ++i) {
        usleep(20000);
        scan();
    }
    EXPECT_TRUE(Offered("arkva"));
    EXPECT_TRUE(Offered("arkvb"));
}
}  // namespace
