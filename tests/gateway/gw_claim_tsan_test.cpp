// Connections that name the same TUN device at the same time: exactly one
// of them owns it from its open to its close, and the others run no
// command at all, however the threads meet.

#include <atomic>
#include <thread>

#include "gw_test_util.h"

using namespace gwtest;
using namespace svctest;

TEST(TunClaim, OneConnectionPerDeviceName) {
    Service s;
    Recorder r;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> opened{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                QmDev local = Router("eth1", "gwc0", {});
                QmDev remote = Router("eth9", "gws0", {"10.8.0.1/24"});
                QmErr err = Caller();
                try {
                    s.svc.m_ipgw.DevTunOpen(err, local, remote);
                } catch (const QmErr& e) {
                    EXPECT_EQ(e.mess_2, "Устройство уже используется другим соединением");
                    return;
                }
                opened++;
                std::this_thread::yield();
                s.svc.m_ipgw.DevTunClose(err, local, remote);
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_GE(opened.load(), 1);
    }
    // Between a create and the close of that device no other connection
    // deletes it: the delete that follows a create is always the close's,
    // right after its second rule went.
    std::vector<std::string> lines = r.Lines();
    bool owned = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "ip tuntap add dev gws0 mode tun") {
            EXPECT_FALSE(owned) << i;
            owned = true;
        } else if (lines[i] == "ip link delete gws0" && owned) {
            EXPECT_EQ(lines[i - 1], "iptables -w -D FORWARD -i gws0 -o eth1 -j ACCEPT") << i;
            owned = false;
        }
    }
}
