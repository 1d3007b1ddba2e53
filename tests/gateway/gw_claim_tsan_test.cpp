// Connections that name the same TUN device, or announce overlapping
// networks, at the same time: exactly one of them owns the device or the
// networks from its open to its close, and the others run no command at
// all, however the threads meet.

#include <atomic>
#include <thread>

#include "gw_test_util.h"

using namespace gwtest;
using namespace svctest;

TEST(TunClaim, OneConnectionPerDeviceName) {
    GwSide s;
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
                    s.host.DevTunOpen(err, local, remote);
                } catch (const QmErr& e) {
                    EXPECT_EQ(e.mess_2, "Устройство уже используется другим соединением");
                    return;
                }
                opened++;
                std::this_thread::yield();
                s.host.DevTunClose(err, local, remote);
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

TEST(TunClaim, OnePeerPerNetwork) {
    GwSide s;
    Recorder r;
    // Each on a device of its own; every two of the networks overlap.
    const char* nets[] = {"10.88.1.0/24", "10.88.1.0/25", "10.88.0.0/16", "10.88.1.64/26"};
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> opened{0}, tried{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                QmDev local = Router("eth1", "gwc0", {});
                QmDev remote = Router("eth9", ("gws" + std::to_string(i)).c_str(),
                                      {("10.66." + std::to_string(i) + ".2/30").c_str()});
                remote.list_adrs = {NetEntry(nets[i])};
                QmErr err = Caller();
                bool mine = false;
                try {
                    s.host.DevTunOpen(err, local, remote);
                    mine = true;
                    opened++;
                } catch (const QmErr& e) {
                    EXPECT_EQ(e.mess_2, "Сеть полученной конфигурации пересекается с сетью другого соединения шлюза");
                }
                // Every open is tried while the winner still holds its device.
                tried++;
                while (tried.load() < 4) std::this_thread::yield();
                if (mine) s.host.DevTunClose(err, local, remote);
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(opened.load(), 1) << round;
    }
}
