// The cutter of the IP gateway's packet stream: whole packets leave in
// stream order however the stream was split; an incomplete packet waits.
#include <gtest/gtest.h>

#include "ipgw/gw_stream.h"
#include "gw_test_util.h"

using namespace gwtest;

namespace {

// Feeds byte streams and single packets to the gateway's cutter and peer filter and compares what
// comes out with tables of cases. A Cut holds one stream's state: each Feed passes its chunk
// together with the remainder left by the previous one, so chunks must be fed in stream order and
// each stream needs a fresh Cut. Packets are copied out of the callback, so the checks don't
// depend on how long its pointer stays valid. The later tests call the filter directly with
// addresses and protocols, and finally exercise the table of announced peer networks.
struct Cut {
    std::vector<uint8_t> remainder;
    std::vector<std::vector<uint8_t>> packets;
    void Feed(std::vector<uint8_t> bytes) {
        QmErr err;
        err.mess_1 = "caller";
        CutGwStream(err, remainder, bytes,
                    [&](const uint8_t* p, size_t n) { packets.emplace_back(p, p + n); });
    }
};

// Joins the parts in the order given; an empty part adds nothing.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(GwStream, PacketsLeaveWholeAndInOrderHoweverTheStreamIsSplit) {
    std::vector<uint8_t> a = Packet(17, "10.1.0.1", "10.2.0.9", 1400, 1);
    std::vector<uint8_t> b = Packet(6, "10.1.0.2", "10.2.0.8", 0, 2);
    // 65515 bytes after a 20-byte header give 65535, the highest value the 16-bit total length
    // field can hold.
    std::vector<uint8_t> c = Packet(1, "10.1.0.3", "10.2.0.7", 65515, 3);  // largest
    std::vector<uint8_t> stream = Cat({a, b, c, a});
    struct Case {
        const char* name;
        // Sizes of the leading chunks. Their sum must not pass the end of the stream, or the
        // iterators built from it below would be out of range.
        std::vector<size_t> chunks;  // the rest in one piece
    };
    // With a at 1420 bytes and b at 20, the third case cuts 100 bytes into c. A first chunk of 3
    // bytes ends between the two bytes of the length field (offsets 2 and 3), and the nine tiny
    // chunks total 18, still short of a full header.
    std::vector<Case> cases = {
        {"one piece", {}},
        {"split inside the first packet", {700}},
        {"several plus a part", {a.size() + b.size() + 100}},
        {"inside the length field", {3, 1}},
        {"header cut", {10, 15}},
        {"one to three bytes", {1, 2, 3, 1, 2, 3, 1, 2, 3}},
        {"exact boundaries", {a.size(), b.size(), c.size()}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Cut cut;
        size_t pos = 0;
        for (size_t n : k.chunks) {
            cut.Feed(std::vector<uint8_t>(stream.begin() + pos, stream.begin() + pos + n));
            pos += n;
            // An incomplete packet lacks at least one byte of at most 65535, so a larger remainder
            // would mean that a whole packet was held back.
            EXPECT_LT(cut.remainder.size(), 65536u);
        }
        cut.Feed(std::vector<uint8_t>(stream.begin() + pos, stream.end()));
        ASSERT_EQ(cut.packets.size(), 4u);
        EXPECT_EQ(cut.packets[0], a);
        EXPECT_EQ(cut.packets[1], b);
        EXPECT_EQ(cut.packets[2], c);
        EXPECT_EQ(cut.packets[3], a);
        EXPECT_TRUE(cut.remainder.empty());
        // Zero capacity proves that the storage itself was released; clearing the vector alone
        // would keep its allocation.
        EXPECT_EQ(cut.remainder.capacity(), 0u);
    }
}

TEST(GwStream, ThePartKeptIsExactlyTheIncompletePacket) {
    std::vector<uint8_t> a = Packet(17, "10.1.0.1", "10.2.0.9", 100);
    std::vector<uint8_t> b = Packet(17, "10.1.0.1", "10.2.0.9", 50);
    Cut cut;
    // The chunk is all 120 bytes of a plus 30 of b's 70, so the cut falls after b's header but
    // inside its payload.
    std::vector<uint8_t> in = Cat({a, std::vector<uint8_t>(b.begin(), b.begin() + 30)});
    cut.Feed(in);
    ASSERT_EQ(cut.packets.size(), 1u);
    EXPECT_EQ(cut.remainder, std::vector<uint8_t>(b.begin(), b.begin() + 30));
    // The kept part has storage of its own size, not that of the 150-byte chunk it arrived in.
    EXPECT_EQ(cut.remainder.capacity(), 30u);
    cut.Feed(std::vector<uint8_t>(b.begin() + 30, b.end()));
    ASSERT_EQ(cut.packets.size(), 2u);
    EXPECT_EQ(cut.packets[1], b);
}

TEST(GwStream, AMalformedHeaderEndsTheStreamWithItsError) {
    std::vector<uint8_t> good = Packet(17, "10.1.0.1", "10.2.0.9", 20);
    std::vector<uint8_t> short_total = Packet(17, "10.1.0.1", "10.2.0.9", 0);
    // Bytes 2 and 3 are the total length, high byte first: 0 * 256 + 19 = 19, one less than the
    // smallest IPv4 header.
    short_total[2] = 0;
    short_total[3] = 19;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* text;  // empty: kept, no error
    };
    // The high half of the first byte is the version, the low half the header length in 4-byte
    // words: 0x45 is version 4 with 20 bytes, 0x44 only 16. The one-byte 0x60 case requires the
    // version to be checked before a whole header is there.
    std::vector<Case> cases = {
        {"IPv6 first byte", {0x60}, "Заголовок IP пакета не содержит 4 версию"},
        {"IPv6 after a good packet", Cat({good, {0x60, 0, 0, 0}}), "Заголовок IP пакета не содержит 4 версию"},
        {"header below 5 words", {0x44, 0}, "меньне 5 блоков"},
        {"total length below 20", short_total, "меньше 20 байт"},
        {"one good byte kept", {0x45}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Cut cut;
        if (std::string(k.text).empty()) {
            cut.Feed(k.bytes);
            EXPECT_EQ(cut.remainder, k.bytes);
            continue;
        }
        // Only QmErr is caught, so an exception of another type fails the test.
        try {
            cut.Feed(k.bytes);
            ADD_FAILURE() << "no error";
        } catch (const QmErr& e) {
            EXPECT_NE(e.GetString().find(k.text), std::string::npos) << e.GetString();
        }
        // Only packets before the fault leave.
        EXPECT_LE(cut.packets.size(), 1u);
    }
}

TEST(GwStream, PeerPacketsComeFromThePeersNetworksToTheOwnDevice) {
    svctest::GwSide s;
    QmDev own = Router("eth0", "tun1", {});
    own.list_adrs = {NetEntry("198.51.100.0/24")};
    GwFillIpFromDomen(own);
    // Copied after the fill, so this device differs from own in its protocol selection alone.
    QmDev icmp_only = own;
    icmp_only.ip_all = false;
    icmp_only.ip_select = true;
    icmp_only.ip_icmp = true;
    icmp_only.ip_udp = false;
    icmp_only.ip_tcp = false;
    // The peer: one internal network, one virtual address in router mode.
    QmDev peer_dev = Router("eth9", "tun2", {"10.8.0.1/24"});
    peer_dev.list_adrs = {NetEntry("192.0.2.0/25"), IpEntry("203.0.113.7")};
    GwFillIpFromDomen(peer_dev);
    GwPeerNetsPtr peer = GwMakePeerNets(peer_dev);
    QmDev local_dev = Local("tun3", "10.9.0.2", "10.9.0.2/30");
    GwFillIpFromDomen(local_dev);
    GwPeerNetsPtr local_peer = GwMakePeerNets(local_dev);
    // A side whose internal list takes in every address still gets no
    // broadcast or multicast from the peer.
    QmDev everything = Router("eth0", "tun1", {});
    everything.list_adrs = {NetEntry("0.0.0.0/0")};
    GwFillIpFromDomen(everything);
    struct Case {
        const char* name;
        uint8_t prot;
        const char* src;
        const char* dst;
        QmDev* own;
        // Borrowed from the shared pointers above, which must outlive the table; null stands for a
        // peer that has announced nothing.
        const GwPeerNets* peer;
        bool pass;
    };
    const std::vector<Case> cases = {
        {"internal network to own", 1, "192.0.2.10", "198.51.100.10", &own, peer.get(), true},
        {"internal host to own", 6, "203.0.113.7", "198.51.100.10", &own, peer.get(), true},
        {"virtual address to own", 17, "10.8.0.1", "198.51.100.10", &own, peer.get(), true},
        {"local peer's tunnel end", 17, "10.9.0.2", "198.51.100.10", &own, local_peer.get(), true},
        {"destination not own", 1, "192.0.2.10", "203.0.113.1", &own, peer.get(), false},
        {"destination loopback", 1, "192.0.2.10", "127.0.0.1", &own, peer.get(), false},
        {"source loopback", 1, "127.0.0.1", "198.51.100.10", &own, peer.get(), false},
        {"source outside the peer", 17, "10.77.0.99", "198.51.100.10", &own, peer.get(), false},
        {"source beyond the peer's /25", 17, "192.0.2.200", "198.51.100.10", &own, peer.get(), false},
        {"virtual network is no source", 17, "10.8.0.2", "198.51.100.10", &own, peer.get(), false},
        {"nothing announced yet", 1, "192.0.2.10", "198.51.100.10", &own, nullptr, false},
        {"selected protocol", 1, "192.0.2.10", "198.51.100.10", &icmp_only, peer.get(), true},
        {"protocol not selected", 17, "192.0.2.10", "198.51.100.10", &icmp_only, peer.get(), false},
        {"protocol outside the list", 47, "192.0.2.10", "198.51.100.10", &icmp_only, peer.get(), true},
        {"last host of the own network", 17, "192.0.2.10", "198.51.100.254", &own, peer.get(), true},
        {"directed broadcast of the own network", 17, "192.0.2.10", "198.51.100.255", &own, peer.get(), false},
        {"any unicast address", 17, "192.0.2.10", "8.8.8.8", &everything, peer.get(), true},
        {"limited broadcast", 17, "192.0.2.10", "255.255.255.255", &everything, peer.get(), false},
        {"multicast group", 17, "192.0.2.10", "224.0.0.251", &everything, peer.get(), false},
        {"last multicast group", 2, "192.0.2.10", "239.255.255.255", &everything, peer.get(), false},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> p = Packet(k.prot, k.src, k.dst, 8);
        EXPECT_EQ(GwPeerPacketAllowed(p.data(), p.size(), *k.own, k.peer), k.pass) << k.name;
    }

    // An ICMP error about a packet this side sent through the tunnel comes
    // back to its source from wherever it was found too big or lost (a
    // router behind the peer, the peer's own tunnel address); nothing else
    // from such a source.
    const std::vector<uint8_t> sent = Packet(6, "198.51.100.10", "192.0.2.10", 1460);
    struct Error {
        const char* name;
        std::vector<uint8_t> packet;
        bool pass;
    };
    const std::vector<Error> errors = {
        {"fragmentation needed", IcmpError(3, 4, "10.77.0.99", "198.51.100.10", sent), true},
        {"network unreachable", IcmpError(3, 0, "10.77.0.99", "198.51.100.10", sent), true},
        {"time exceeded", IcmpError(11, 0, "10.77.0.99", "198.51.100.10", sent), true},
        {"an echo request", IcmpError(8, 0, "10.77.0.99", "198.51.100.10", sent), false},
        {"to another host than the packet's source", IcmpError(3, 4, "10.77.0.99", "198.51.100.11", sent), false},
        {"about a packet to outside the peer",
         IcmpError(3, 4, "10.77.0.99", "198.51.100.10", Packet(6, "198.51.100.10", "10.77.0.5", 100)), false},
        {"about a packet to the peer's virtual network",
         IcmpError(3, 4, "10.77.0.99", "198.51.100.10", Packet(6, "198.51.100.10", "10.8.0.1", 100)), false},
        {"from a loopback address", IcmpError(3, 4, "127.0.0.1", "198.51.100.10", sent), false},
        {"the quoted header cut short", IcmpError(3, 4, "10.77.0.99", "198.51.100.10", sent, 16), false},
    };
    for (const Error& k : errors)
        EXPECT_EQ(GwPeerPacketAllowed(k.packet.data(), k.packet.size(), own, peer.get()), k.pass) << k.name;
    // The same packet passes as the first case above; here only the announcement is absent.
    const std::vector<uint8_t> lost = IcmpError(3, 4, "10.77.0.99", "198.51.100.10", sent);
    EXPECT_FALSE(GwPeerPacketAllowed(lost.data(), lost.size(), own, nullptr)) << "nothing announced yet";
}

TEST(GwStream, AnnouncementIsWithdrawnOnlyByItsOwner) {
    QmDev d = Local("tun3", "10.9.0.2", "10.9.0.2/30");
    // Two announcements with equal content but different addresses, so the checks tell them apart
    // by pointer.
    GwPeerNetsPtr first = GwMakePeerNets(d), second = GwMakePeerNets(d);
    GwPublishPeerNets("pair", first);
    GwPublishPeerNets("pair", second);
    // The second publication has replaced the first under this name. A late withdrawal by the
    // earlier owner must leave the newer entry in place.
    GwWithdrawPeerNets("pair", first.get());
    EXPECT_EQ(GwFindPeerNets("pair"), second);
    GwWithdrawPeerNets("pair", second.get());
    EXPECT_EQ(GwFindPeerNets("pair"), nullptr);
}
