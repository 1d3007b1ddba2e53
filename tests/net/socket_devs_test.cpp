// Interface lists in the test's own namespace, read only.
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "net_test_util.h"
#include "qm_socket.h"

using namespace nettest;

TEST(FindDevs, OldEntriesGiveWayAndLoopbackIsListed) {
    QmSocket s;
    // The vector starts with three blank entries; any that survived the call would fail the name
    // check below.
    std::vector<QmIndexDevs> index(3);
    s.FindIndexDevs(index);
    ASSERT_FALSE(index.empty());
    for (const QmIndexDevs& d : index) {
        EXPECT_NE(d.index, 0u);
        EXPECT_FALSE(d.name.empty());
    }
    std::vector<QmDevs> devs(2);
    devs[0].name = "stale";
    s.FindDevs(devs);
    for (const QmDevs& d : devs) {
        EXPECT_NE(d.name, "stale");
        EXPECT_FALSE(d.addrs.empty()) << d.name;
    }
    // The outputs start as true and "old" to show that a failed lookup clears them instead of
    // leaving earlier values.
    bool loopback = true, up = true, running = true;
    std::vector<std::string> addrs = {"old"};
    EXPECT_FALSE(s.IsDev("no-such-dev0", loopback, up, running, addrs));
    EXPECT_FALSE(loopback || up || running);
    EXPECT_TRUE(addrs.empty());
}

TEST(GetMac, NameLimit) {
    QmSocket s;
    // IFNAMSIZ is 16 and counts the terminating zero, so 15 characters is the longest name; this
    // one has 16 and is refused before the ioctl.
    QmErr e = CatchErr([&] { s.GetMac("a_name_of_16_chr"); });
    EXPECT_EQ(e.mess_1, "Ошибка получения MAC адреса");
    EXPECT_EQ(e.func_2, "device.size() > (IFNAMSIZ - 1)");
    EXPECT_EQ(e.num_param, 16);
    EXPECT_EQ(e.num_2_param, 16);
    // Twelve characters pass the length check, so this error comes from the kernel.
    e = CatchErr([&] { s.GetMac("no-such-dev0"); });
    EXPECT_EQ(e.mess_2, "Не удалось получить MAC адрес");
    EXPECT_EQ(e.func_2, "ioctl(sock, SIOCGIFHWADDR, &ifr)");
    EXPECT_EQ(e.err_code, ENODEV);
}

TEST(GetLinkKind, AsksTheKernelByName) {
    QmSocket s;
    // The old text shows that success overwrites kind even when the link has none, as with lo.
    std::string kind = "old";
    uint32_t flags = 0;
    ASSERT_TRUE(s.GetLinkKind("lo", kind, flags));
    EXPECT_EQ(kind, "");
    EXPECT_NE(flags & IFF_LOOPBACK, 0u);
    EXPECT_FALSE(s.GetLinkKind("no-such-dev0", kind, flags));
    // Unlike GetMac, a name that is too long or empty gives false here, just as an unknown one
    // does.
    EXPECT_FALSE(s.GetLinkKind("a_name_of_16_chr", kind, flags));
    EXPECT_FALSE(s.GetLinkKind("", kind, flags));
}
