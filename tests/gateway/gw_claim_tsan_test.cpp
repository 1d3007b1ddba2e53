// Connections that name the same TUN device, or announce overlapping
// networks, at the same time: exactly one of them owns the device or the
// networks from its open to its close, and the others run no command at
// all, however the threads meet.

#include <atomic>
#include <thread>

#include "gw_test_util.h"
#include "wait_until.h"

using namespace gwtest;
using namespace svctest;

namespace {

// Between a create of the device and the close of that device no other
// connection deletes it: the delete that follows a create is always the
// close's, right after its second rule went.
void ExpectOneOwnerAtATime(const std::vector<std::string>& lines) {
    bool owned = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "ip tuntap add dev gws0 mode tun") {
            EXPECT_FALSE(owned) << i;
            owned = true;
        } else if (lines[i] == "ip link delete gws0" && owned) {
            EXPECT_EQ(lines[i - 1], "iptables -w 1 -D FORWARD -i gws0 -o eth1 -j ACCEPT") << i;
            owned = false;
        }
    }
}

}  // namespace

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
    ExpectOneOwnerAtATime(r.Lines());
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

namespace {

// A connection of one peer in the takeover rounds below: it opens the
// device with its age, keeps it until it is asked to end or the round is
// over, then closes it.
struct Contender {
    Contender(const char* name, uint64_t age) {
        ref.identity = "owner CN=a";
        ref.name = name;
        ref.age = age;
        ref.end = [this] { asked = true; };
    }
    void Run(GwSide& s, const std::atomic<bool>& go, const std::atomic<bool>& over) {
        thread = std::thread([this, &s, &go, &over] {
            while (!go) std::this_thread::yield();
            QmDev local = Router("eth1", "gwc0", {});
            QmDev remote = Router("eth9", "gws0", {"10.8.0.1/24"});
            QmErr err = Caller();
            try {
                s.host.DevTunOpen(err, local, remote, {}, &ref);
            } catch (const QmErr& e) {
                refusal = e.mess_2;
                done = true;
                return;
            } catch (const QmExit& e) {
                // It gave way to a newer connection of its peer: an
                // ordinary end, told in the main log.
                gave_way = e.GetCode() == QMSK_EXIT_SIGNAL;
                done = true;
                return;
            }
            held = true;
            while (!asked && !over) std::this_thread::yield();
            s.host.DevTunClose(err, local, remote);
            done = true;
        });
    }
    GwConnRef ref;
    std::atomic<bool> asked{false}, held{false}, done{false}, gave_way{false};
    std::string refusal;  // read after the join
    std::thread thread;
};

}  // namespace

// The holder's own peer comes back twice at once: the holder is asked to
// end, and of the two newcomers exactly the newer keeps the device, however
// they meet (either may ask first). The older gives way: refused as
// replaced, or asked to end if it had the device for a moment; never
// refused as another peer's.
TEST(TunClaim, TheNewestOfTwoTakeOversKeepsTheDevice) {
    GwSide s;
    Recorder r;
    const std::string log = s.dir + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    size_t gave_way = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> go{true}, over{false};
        Contender holder("поток 1", 1);
        holder.Run(s, go, over);
        const bool opened = testwait::Until([&] { return holder.held || holder.done; });
        go = false;
        Contender older("поток 2", 2), newer("поток 3", 3);
        // Which of them starts first changes from round to round.
        if (round % 2 == 0) {
            older.Run(s, go, over);
            newer.Run(s, go, over);
        } else {
            newer.Run(s, go, over);
            older.Run(s, go, over);
        }
        go = true;
        const bool settled =
            opened && testwait::Until([&] { return newer.done || (newer.held && holder.done && older.done); });
        over = true;
        for (Contender* c : {&holder, &older, &newer}) c->thread.join();
        ASSERT_TRUE(settled) << holder.held << older.held << newer.held << " " << older.refusal << " "
                             << newer.refusal;
        EXPECT_TRUE(holder.asked);
        EXPECT_TRUE(newer.held) << newer.refusal;
        EXPECT_FALSE(newer.asked);
        if (older.held) {
            EXPECT_TRUE(older.asked);
        } else {
            EXPECT_TRUE(older.gave_way) << older.refusal;
            gave_way += older.gave_way ? 1 : 0;
        }
        if (HasFailure()) break;
    }
    ExpectOneOwnerAtATime(r.Lines());
    LogFileGlobal.SetLogFile("");
    // Each that gave way says so, as an ordinary end: no error, and never
    // the text meant for another peer.
    const std::string records = ReadText(log);
    size_t told = 0;
    for (size_t at = records.find("Соединение заменено более новым соединением того же клиента");
         at != std::string::npos; at = records.find("Соединение заменено более новым соединением того же клиента", at + 1))
        ++told;
    EXPECT_EQ(told, gave_way);
    EXPECT_EQ(records.find("____ERROR____"), std::string::npos) << records.substr(0, 2000);
}
