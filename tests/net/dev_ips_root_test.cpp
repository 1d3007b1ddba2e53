// The addresses of a named interface, in a network namespace of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netns.h"
#include "qm_devs.h"
#include "test_env.h"

TEST(DevIpsRoot, AppendsTheAddressesOfTheNamedInterface) {
    ARKEM_REQUIRE_ROOT();
    // The interfaces exist only inside this namespace, so their names and addresses cannot clash
    // with those of the machine.
    TestNetns ns("devips");
    ASSERT_TRUE(ns.Ok());
    ASSERT_EQ(ns.Ip("link add d0 type veth peer name d1"), 0);
    ASSERT_EQ(ns.Ip("addr add 10.5.0.1/24 dev d0"), 0);
    ASSERT_EQ(ns.Ip("addr add 10.6.0.1/24 dev d0"), 0);
    std::vector<std::string> ips = {"kept"};
    std::vector<std::string> unknown = {"kept"};
    ASSERT_TRUE(ns.Run([&] {
        // The second call repeats both addresses: results are appended, with no clearing and no
        // search for duplicates.
        get_dev_ips("d0", ips);
        get_dev_ips("d0", ips);
        // Names are compared with their case, and d1 exists but was given no address, so nothing
        // is added.
        get_dev_ips("D0", unknown);
        get_dev_ips("d1", unknown);
    }));
    EXPECT_EQ(ips, (std::vector<std::string>{"kept", "10.5.0.1", "10.6.0.1", "10.5.0.1", "10.6.0.1"}));
    EXPECT_EQ(unknown, std::vector<std::string>{"kept"});
}
