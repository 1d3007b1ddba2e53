// Raw sockets and TUN devices in network namespaces that the tests create:
// a packet routed into a TUN device comes back from ReadTun, and a packet
// larger than the path goes out of a raw socket in fragments and reaches the
// peer whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "netns.h"
#include "qm_ip.h"
#include "qm_socket.h"
#include "test_env.h"

using namespace nettest;

namespace {

// Exercises QmSocket against real kernel devices, with the code under test running inside
// callbacks passed to TestNetns::Run. The TUN test uses one namespace: it opens a device, gives it
// an address, sends a datagram into its subnet and parses what ReadTun returns. The raw-socket
// tests share a fixture that joins two namespaces by a veth pair; packets built by UdpPacket leave
// from the first, and the second is watched through two sockets. Received shows the datagram after
// the kernel has put it together, while Seen shows the separate IP packets that crossed the link.
// Addresses and MTUs must be in place before a send, because the expected sizes follow from them.
bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and a failed poll gives -1, so both read as not readable. A hangup or
    // error on the descriptor also gives 1, so callers still check what their read returns.
    return poll(&p, 1, ms) == 1;
}

// Port 0 skips the bind and ignores ip in effect: the kernel then picks source address and port at
// the first send. A failed bind closes the socket and gives -1.
int UdpSocket(const char* ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (port != 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A UDP packet of total bytes; flags 2 is don't-fragment.
std::vector<uint8_t> UdpPacket(const char* src, const char* dst, uint16_t dport, size_t total, uint16_t id,
                               std::vector<uint8_t>& payload, uint8_t flags = 2) {
    QmIp ip;
    ip.m_ver = 4;
    ip.m_ihl = 5;
    ip.m_len = static_cast<uint16_t>(total);
    ip.m_id = id;
    ip.m_flags = flags;
    ip.m_ttl = 64;
    ip.m_prot = 17;
    ip.m_src = QmIp::IpStrToUint32(src, false);
    ip.m_dst = QmIp::IpStrToUint32(dst, false);
    ip.MakeIp();
    // 28 is the 20-byte IP header plus the 8-byte UDP header, so total must be at least 28 or the
    // subtraction wraps. A total of 4000 gives 3972 payload bytes and a UDP length of 3980.
    payload.resize(total - 28);
    // The pattern repeats after 256 bytes, and a full fragment's 1480 bytes are no multiple of
    // that, so pieces joined in the wrong place would not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
    ip.m_src_port = 40000;
    ip.m_dst_port = dport;
    ip.m_udp_len = static_cast<uint16_t>(total - 20);
    ip.m_udp_data = payload.data();
    ip.MakeUdp();
    return ip.m_data;
}

}  // namespace

TEST(TunRoot, UdpRoutedIntoTheDeviceComesBackFromReadTun) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("tun");
    ASSERT_TRUE(ns.Ok());
    // vx0 is a veth device, there for the end of the test, where its name is passed to OpenTun.
    ASSERT_EQ(ns.Ip("link add vx0 type veth peer name vx1"), 0);
    bool entered = ns.Run([&] {
        QmSocket s;
        s.OpenTun("arktun0");
        ASSERT_GE(s.GetTunSock(), 0);
        bool loopback, up, running;
        std::vector<std::string> addrs;
        // No IPv4 address yet: not listed.
        EXPECT_FALSE(s.IsDev("arktun0", loopback, up, running, addrs));
        ASSERT_EQ(ns.Ip("addr add 10.77.0.1/24 dev arktun0"), 0);
        ASSERT_EQ(ns.Ip("link set arktun0 up"), 0);
        ASSERT_TRUE(s.IsDev("arktun0", loopback, up, running, addrs));
        EXPECT_FALSE(loopback);
        EXPECT_TRUE(up);
        EXPECT_EQ(addrs, std::vector<std::string>{"10.77.0.1"});

        int u = UdpSocket("0.0.0.0", 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4000);
        inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
        const char msg[] = "through the tunnel";
        ASSERT_EQ(sendto(u, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(sizeof(msg)));
        close(u);

        // Other traffic of a fresh device (IPv6 announcements) is passed over.
        bool found = false;
        std::vector<uint8_t> buf(65536);
        // The three seconds apply to each wait, not to the loop as a whole; a wait that runs out
        // ends the loop with found still false.
        while (!found && Readable(s.GetTunSock(), 3000)) {
            int64_t n = s.ReadTun(s.GetTunSock(), buf.data(), buf.size());
            ASSERT_GT(n, 0);
            QmIp ip;
            ip.Init(buf.data(), static_cast<size_t>(n));
            if (!ip.IsIp()) continue;
            ASSERT_NO_THROW(ip.Parse());  // with the kernel's checksums
            if (ip.m_prot != 17 || ip.m_dst_port != 4000) continue;
            found = true;
            EXPECT_EQ(QmIp::IpUint32ToStr(ip.m_src, false), "10.77.0.1");
            EXPECT_EQ(QmIp::IpUint32ToStr(ip.m_dst, false), "10.77.0.2");
            // sizeof counts the closing zero byte: 19 bytes of message and 8 of UDP header make
            // 27.
            EXPECT_EQ(ip.m_udp_len, 8 + sizeof(msg));
            EXPECT_EQ(std::memcmp(ip.m_udp_data, msg, sizeof(msg)), 0);
            // One read gives exactly one packet: the length in the IP header, here 47, equals the
            // bytes read, with nothing before or after it.
            EXPECT_EQ(QmIp::GetIpLen(buf.data(), static_cast<size_t>(n)), static_cast<size_t>(n));
        }
        EXPECT_TRUE(found);

        // A device of another kind under the name: TUNSETIFF fails and the
        // descriptor is closed.
        QmSocket other;
        QmErr e = CatchErr([&] { other.OpenTun("vx0"); });
        EXPECT_EQ(e.mess_1, "Ошибка открытия виртуального сетевого интерфейса типа TUN");
        EXPECT_EQ(e.func_1, "OpenTun");
        EXPECT_EQ(e.mess_2, "Не удалось создать устройство типа TUN");
        EXPECT_EQ(e.opt_param, "vx0");
        EXPECT_NE(e.err_code, 0);
        EXPECT_EQ(other.GetTunSock(), -1);
    });
    EXPECT_TRUE(entered);
}

class RawRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ARKEM_REQUIRE_ROOT();
        m_a = std::make_unique<TestNetns>("rawa");
        m_b = std::make_unique<TestNetns>("rawb");
        ASSERT_TRUE(m_a->Ok() && m_b->Ok());
        ASSERT_EQ(m_a->Ip("link add va type veth peer name vb netns " + m_b->Name()), 0);
        // The address is fixed so that the permanent neighbour entry set below matches it. With
        // that entry the first packet needs no ARP exchange, during which fragments would have to
        // wait in a queue.
        ASSERT_EQ(m_b->Ip("link set vb address 02:00:00:00:00:0b"), 0);
        ASSERT_EQ(m_a->Ip("addr add 10.78.0.1/24 dev va"), 0);
        ASSERT_EQ(m_b->Ip("addr add 10.78.0.2/24 dev vb"), 0);
        ASSERT_EQ(m_a->Ip("link set va mtu 1500 up"), 0);
        ASSERT_EQ(m_b->Ip("link set vb mtu 1500 up"), 0);
        ASSERT_EQ(m_a->Ip("neigh replace 10.78.0.2 lladdr 02:00:00:00:00:0b dev va nud permanent"), 0);
        // The receiver: a UDP socket, and a packet socket that sees the
        // fragments before they are put together.
        ASSERT_TRUE(m_b->Run([&] {
            m_udp = UdpSocket("10.78.0.2", 5555);
            // SOCK_DGRAM makes the kernel strip the link-level header, so a received buffer starts
            // at the IP header, where Seen expects it.
            m_pkt = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            sockaddr_ll ll{};
            ll.sll_family = AF_PACKET;
            ll.sll_protocol = htons(ETH_P_IP);
            // Interface names are looked up in the current namespace, so this has to run inside
            // m_b's Run.
            ll.sll_ifindex = static_cast<int>(if_nametoindex("vb"));
            if (bind(m_pkt, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0) {
                close(m_pkt);
                m_pkt = -1;
            }
        }));
        ASSERT_GE(m_udp, 0);
        ASSERT_GE(m_pkt, 0);
    }
    // Also runs when SetUp stopped early, hence the checks for -1. The descriptors are closed
    // before m_a and m_b are destroyed, since an open socket keeps its namespace alive.
    void TearDown() override {
        if (m_udp >= 0) close(m_udp);
        if (m_pkt >= 0) close(m_pkt);
    }

    // The IPv4 packets with identification id that the peer's device saw.
    std::vector<QmIp> Seen(uint16_t id) {
        std::vector<QmIp> out;
        std::vector<uint8_t> buf(65536);
        // Reads until the device has been quiet for 500 ms. Packets with another id are consumed
        // and discarded, so a later call cannot find them.
        while (Readable(m_pkt, 500)) {
            ssize_t n = recv(m_pkt, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            QmIp ip;
            ip.Init(buf.data(), static_cast<size_t>(n));
            if (!ip.IsIp()) continue;
            ip.Parse(true, true);
            if (ip.m_id == id) out.push_back(ip);
        }
        return out;
    }

    // One recv is enough for a fragmented packet, because the kernel hands a UDP socket the whole
    // datagram. A timeout or an error gives an empty vector, which equals no payload sent here.
    std::vector<uint8_t> Received() {
        std::vector<uint8_t> buf(65536);
        if (!Readable(m_udp, 3000)) return {};
        ssize_t n = recv(m_udp, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    std::unique_ptr<TestNetns> m_a, m_b;
    int m_udp = -1;
    int m_pkt = -1;
};

TEST_F(RawRoot, LargePacketReachesThePeerWholeInFragments) {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> packet = UdpPacket("10.78.0.1", "10.78.0.2", 5555, 4000, 0x4242, payload);
    // Starts at -1 so that the 0 expected below can come only from SendIp.
    int64_t result = -1;
    ASSERT_TRUE(m_a->Run([&] {
        QmSocket s;
        s.InitRaw(255);
        int first = s.GetRawSock();
        ASSERT_GE(first, 0);
        s.InitRaw(255);  // the first socket is closed, not leaked
        ASSERT_GE(s.GetRawSock(), 0);
        // The new socket may get the number of the closed one, and then fcntl would succeed on it;
        // so either an equal number or a failing fcntl shows that the first was closed.
        EXPECT_TRUE(first == s.GetRawSock() || fcntl(first, F_GETFD) < 0);
        result = s.SendIp(s.GetRawSock(), packet.data(), packet.size());
    }));
    // A packet sent in fragments gives 0, not its length; the proof that it went out is what the
    // peer received.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Received(), payload);
    std::vector<QmIp> seen = Seen(0x4242);
    ASSERT_EQ(seen.size(), 3u);
    // 3980 bytes follow the header and 1480 fit in a 1500-byte packet: 1480 + 1480 + 1020, each
    // with 20 bytes of header. Offsets count units of 8 bytes, so 1480 is 185. Flag 1 means more
    // fragments; the don't-fragment flag that UdpPacket set by default is gone from the pieces.
    const uint16_t lens[3] = {1500, 1500, 1040};
    const uint16_t offsets[3] = {0, 185, 370};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].m_len, lens[i]) << i;
        EXPECT_EQ(seen[i].m_offset, offsets[i]) << i;
        EXPECT_EQ(seen[i].m_flags, i < 2 ? 1 : 0) << i;
    }
}

TEST_F(RawRoot, PacketThatFitsGoesOutWhole) {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> packet = UdpPacket("10.78.0.1", "10.78.0.2", 5555, 1400, 0x4343, payload);
    int64_t result = -1;
    ASSERT_TRUE(m_a->Run([&] {
        QmSocket s;
        s.InitRaw(255);
        result = s.SendIp(s.GetRawSock(), packet.data(), packet.size());
    }));
    EXPECT_EQ(result, 1400);
    EXPECT_EQ(Received(), payload);
    EXPECT_EQ(Seen(0x4343).size(), 1u);
}

TEST_F(RawRoot, RefusedSizesDropOrFail) {
    ASSERT_EQ(m_a->Ip("link set va mtu 1280"), 0);
    std::vector<uint8_t> payload;
    std::vector<uint8_t> packet = UdpPacket("10.78.0.1", "10.78.0.2", 5555, 1400, 0x4444, payload);
    std::vector<uint8_t> huge(70000, 0);
    // Gives the oversized buffer a real IPv4 header, so that its length is what gets it refused.
    std::memcpy(huge.data(), packet.data(), 20);
    int64_t result = -1;
    QmErr e;
    ASSERT_TRUE(m_a->Run([&] {
        QmSocket s;
        s.InitRaw(255);
        // 1400 bytes on a 1280-byte path: dropped without an error.
        result = s.SendIp(s.GetRawSock(), packet.data(), packet.size());
        e = CatchErr([&] { s.SendIp(s.GetRawSock(), huge.data(), huge.size()); });
    }));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Seen(0x4444).empty());
    EXPECT_EQ(e.mess_2, "Ошибка максимального значения размера IP пакета");
    EXPECT_EQ(e.func_2, "( len_buf > 0xFFFF )");
    EXPECT_EQ(e.num_param, 70000);
}

// A packet too big for the device it leaves by: one that may not be
// fragmented is handed back with the device's MTU, since the host tells its
// sender nothing of it; one that may is cut for the device and arrives
// whole. A packet too big only for the route's MTU the host answers itself
// ("fragmentation needed" to its sender): handed back without an MTU.
TEST_F(RawRoot, TooBigForItsPathIsCutOrHandedBack) {
    ASSERT_EQ(m_a->Ip("link set va mtu 1280"), 0);
    std::vector<uint8_t> payload, cut_payload;
    const std::vector<uint8_t> whole = UdpPacket("10.78.0.1", "10.78.0.2", 5555, 1400, 0x4545, payload);
    const std::vector<uint8_t> may_cut = UdpPacket("10.78.0.1", "10.78.0.2", 5555, 1400, 0x4646, cut_payload, 0);
    struct Refusal {
        uint16_t id;
        int error;
        uint16_t mtu;
    };
    std::vector<Refusal> refusals;
    // Records the refusals for the checks after the send. Bytes 4 and 5 of the IPv4 header hold
    // the identification, high byte first, which tells the packets of one batch apart.
    const QmSocket::IpRefused refused = [&](const QmSocket::IpPiece& p, int error, uint16_t mtu) {
        refusals.push_back({static_cast<uint16_t>(p.data[4] << 8 | p.data[5]), error, mtu});
    };
    auto send = [&](const std::vector<std::vector<uint8_t>*>& packets) {
        std::vector<QmSocket::IpPiece> pieces;
        // A piece holds a pointer and a size, so the vectors behind packets must outlive the
        // SendIpMany call.
        for (const std::vector<uint8_t>* p : packets) pieces.push_back({p->data(), p->size()});
        ASSERT_TRUE(m_a->Run([&] {
            QmSocket s;
            s.InitRaw(255);
            s.SendIpMany(s.GetRawSock(), pieces, refused);
        }));
    };
    std::vector<uint8_t> a = whole, b = may_cut;
    // The refused packet goes first, so the arrival of the second also shows that a refusal does
    // not stop the batch.
    send({&a, &b});
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].id, 0x4545);
    EXPECT_EQ(refusals[0].error, EMSGSIZE);
    EXPECT_EQ(refusals[0].mtu, 1280);
    EXPECT_EQ(Received(), cut_payload);
    const std::vector<QmIp> pieces = Seen(0x4646);
    // 1380 bytes follow the header, and a 1280-byte packet carries at most 1256 of them, the
    // largest multiple of 8 within 1260; hence two pieces.
    ASSERT_EQ(pieces.size(), 2u);
    for (const QmIp& piece : pieces) EXPECT_LE(piece.m_len, 1280) << piece.m_offset;

    refusals.clear();
    // The device takes 1400 bytes again, which leaves the route's 1280 as the one limit the packet
    // exceeds.
    ASSERT_EQ(m_a->Ip("link set va mtu 1500"), 0);
    ASSERT_EQ(m_a->Ip("route replace 10.78.0.0/24 dev va mtu 1280"), 0);
    send({&a});
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].error, EMSGSIZE);
    EXPECT_EQ(refusals[0].mtu, 0);
}
