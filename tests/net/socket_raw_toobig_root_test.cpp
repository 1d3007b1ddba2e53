// Packets too big for their path among packets that fit, sent through a raw
// socket with a book of MTUs (QmSocket::SendIpMany, QmMtuBook), in network
// namespaces that the tests create. The system calls of this program that
// a send or an ask of the routing makes are counted below (each passes on
// to the kernel unchanged): a too-big packet that may not be fragmented is
// taken out before the batch goes, costs no system call of its own and
// breaks no batch of the others; the answers its senders get stay within
// the book's bucket. One that may is cut, and its fragments leave in the
// batch, in its place: what the peer's device sees is compared byte for
// byte with the fragments a router would cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "qm_ip.h"
#include "qm_socket.h"
#include "test_env.h"

namespace {

std::atomic<int> g_sendmmsg{0};
std::atomic<int> g_sendto{0};
std::atomic<int> g_connect{0};
std::atomic<int> g_socket{0};

void ResetCalls() {
    g_sendmmsg = 0;
    g_sendto = 0;
    g_connect = 0;
    g_socket = 0;
}

}  // namespace

extern "C" int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags) {
    ++g_sendmmsg;
    return static_cast<int>(syscall(SYS_sendmmsg, fd, msgs, n, flags));
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
    ++g_sendto;
    return syscall(SYS_sendto, fd, buf, len, flags, to, tolen);
}

extern "C" int connect(int fd, const struct sockaddr* to, socklen_t len) {
    ++g_connect;
    return static_cast<int>(syscall(SYS_connect, fd, to, len));
}

extern "C" int socket(int domain, int type, int protocol) {
    ++g_socket;
    return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
}

namespace {

bool ReadableSoon(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A UDP packet of total bytes toward 10.79.0.2:5555 with identification
// id; don't-fragment unless may_cut.
std::vector<uint8_t> Datagram(size_t total, uint16_t id, bool may_cut = false) {
    QmIp ip;
    ip.m_ver = 4;
    ip.m_ihl = 5;
    ip.m_len = static_cast<uint16_t>(total);
    ip.m_id = id;
    ip.m_flags = may_cut ? 0 : 2;
    ip.m_ttl = 64;
    ip.m_prot = 17;
    ip.m_src = QmIp::IpStrToUint32("10.79.0.1", false);
    ip.m_dst = QmIp::IpStrToUint32("10.79.0.2", false);
    ip.MakeIp();
    std::vector<uint8_t> payload(total - 28, static_cast<uint8_t>(id));
    ip.m_src_port = 40000;
    ip.m_dst_port = 5555;
    ip.m_udp_len = static_cast<uint16_t>(total - 20);
    ip.m_udp_data = payload.data();
    ip.MakeUdp();
    return ip.m_data;
}

uint16_t IdOf(const uint8_t* p) { return static_cast<uint16_t>(p[4] << 8 | p[5]); }

void Put16(std::vector<uint8_t>& p, size_t at, size_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

// Sets the header checksum of the IPv4 packet p.
void SetHeaderSum(std::vector<uint8_t>& p) {
    const size_t h = static_cast<size_t>(p[0] & 0x0F) * 4;
    p[10] = p[11] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < h; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    Put16(p, 10, ~sum & 0xFFFF);
}

// A UDP datagram of total bytes toward 10.79.0.2:5555 that may be
// fragmented, with identification id, a header of ihl words (options: no-
// operations closed by an end of list) and a payload that differs by byte.
std::vector<uint8_t> CuttableDatagram(size_t total, uint16_t id, uint8_t ihl = 5) {
    const size_t h = static_cast<size_t>(ihl) * 4;
    std::vector<uint8_t> p(total, 0);
    p[0] = static_cast<uint8_t>(0x40 | ihl);
    Put16(p, 2, total);
    Put16(p, 4, id);
    p[8] = 64;
    p[9] = 17;
    const uint8_t src[4] = {10, 79, 0, 1}, dst[4] = {10, 79, 0, 2};
    std::memcpy(p.data() + 12, src, 4);
    std::memcpy(p.data() + 16, dst, 4);
    for (size_t i = 20; i < h; ++i) p[i] = i + 1 < h ? 1 : 0;
    Put16(p, h, 40000);
    Put16(p, h + 2, 5555);
    Put16(p, h + 4, total - h);
    for (size_t i = h + 8; i < total; ++i) p[i] = static_cast<uint8_t>(i * 7 + id);
    SetHeaderSum(p);
    return p;
}

// The fragment of the datagram d (a whole packet) that carries its payload
// bytes from a to b (a a multiple of 8).
std::vector<uint8_t> PieceOf(const std::vector<uint8_t>& d, size_t a, size_t b) {
    const size_t h = static_cast<size_t>(d[0] & 0x0F) * 4;
    std::vector<uint8_t> f(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(h));
    f.insert(f.end(), d.begin() + static_cast<std::ptrdiff_t>(h + a), d.begin() + static_cast<std::ptrdiff_t>(h + b));
    Put16(f, 2, f.size());
    Put16(f, 6, a / 8 | (h + b < d.size() ? 0x2000 : 0));
    SetHeaderSum(f);
    return f;
}

// The fragments of the packet p for a path of mtu bytes, as a router cuts
// them: each carries p's whole header (its options too) and a part of its
// payload, a multiple of 8 bytes but the last; a packet that is a fragment
// itself keeps its offset, and its more-fragments flag stays on its last
// piece.
std::vector<std::vector<uint8_t>> CutForPath(const std::vector<uint8_t>& p, size_t mtu) {
    const size_t h = static_cast<size_t>(p[0] & 0x0F) * 4;
    const size_t unit = (mtu - h) / 8 * 8;
    const size_t field = static_cast<size_t>(p[6] << 8 | p[7]);
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = h; at < p.size(); at += unit) {
        const size_t n = std::min(unit, p.size() - at);
        std::vector<uint8_t> f(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(h));
        f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + n));
        const bool more = at + n < p.size() || (field & 0x2000) != 0;
        Put16(f, 2, h + n);
        Put16(f, 6, ((field & 0x1FFF) + (at - h) / 8) | (more ? 0x2000 : 0));
        SetHeaderSum(f);
        out.push_back(std::move(f));
    }
    return out;
}

class TooBigRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ARKEM_REQUIRE_ROOT();
        m_a = std::make_unique<TestNetns>("tba");
        m_b = std::make_unique<TestNetns>("tbb");
        ASSERT_TRUE(m_a->Ok() && m_b->Ok());
        ASSERT_EQ(m_a->Ip("link add va type veth peer name vb netns " + m_b->Name()), 0);
        ASSERT_EQ(m_b->Ip("link set vb address 02:00:00:00:00:0c"), 0);
        ASSERT_EQ(m_a->Ip("addr add 10.79.0.1/24 dev va"), 0);
        ASSERT_EQ(m_b->Ip("addr add 10.79.0.2/24 dev vb"), 0);
        ASSERT_EQ(m_a->Ip("link set va mtu 1500 up"), 0);
        ASSERT_EQ(m_b->Ip("link set vb mtu 1500 up"), 0);
        ASSERT_EQ(m_a->Ip("neigh replace 10.79.0.2 lladdr 02:00:00:00:00:0c dev va nud permanent"), 0);
        // What reaches the peer's device, before it is put together.
        ASSERT_TRUE(m_b->Run([&] {
            m_pkt = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            const int room = 8 << 20;
            setsockopt(m_pkt, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
            sockaddr_ll ll{};
            ll.sll_family = AF_PACKET;
            ll.sll_protocol = htons(ETH_P_IP);
            ll.sll_ifindex = static_cast<int>(if_nametoindex("vb"));
            if (bind(m_pkt, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0) {
                close(m_pkt);
                m_pkt = -1;
            }
        }));
        ASSERT_GE(m_pkt, 0);
    }
    void TearDown() override {
        if (m_pkt >= 0) close(m_pkt);
    }

    // The UDP packets (or fragments) the peer's device saw, in order, whole.
    std::vector<std::vector<uint8_t>> SeenWhole() {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> buf(65536);
        while (ReadableSoon(m_pkt, 500)) {
            const ssize_t n = recv(m_pkt, buf.data(), buf.size(), 0);
            if (n < 20) break;
            if (buf[9] == 17) out.emplace_back(buf.begin(), buf.begin() + n);
        }
        return out;
    }

    // The identifications of the packets (or fragments) the peer's device saw.
    std::vector<uint16_t> Seen() {
        std::vector<uint16_t> out;
        std::vector<uint8_t> buf(65536);
        while (ReadableSoon(m_pkt, 500)) {
            const ssize_t n = recv(m_pkt, buf.data(), buf.size(), 0);
            if (n < 20) break;
            if (buf[9] == 17) out.push_back(IdOf(buf.data()));
        }
        return out;
    }

    struct Refusal {
        uint16_t id;
        int error;
        uint16_t mtu;
    };
    // Sends packets with book through a raw socket of namespace a; the
    // refusals, and the system calls counted while it sent.
    std::vector<Refusal> Send(const std::vector<std::vector<uint8_t>>& packets, QmMtuBook& book) {
        std::vector<Refusal> refusals;
        const QmSocket::IpRefused refused = [&](const QmSocket::IpPiece& p, int error, uint16_t mtu) {
            refusals.push_back({IdOf(p.data), error, mtu});
        };
        std::vector<QmSocket::IpPiece> pieces;
        for (const std::vector<uint8_t>& p : packets) pieces.push_back({p.data(), p.size()});
        EXPECT_TRUE(m_a->Run([&] {
            QmSocket s;
            s.InitRaw(255);
            ResetCalls();
            s.SendIpMany(s.GetRawSock(), pieces, refused, &book);
            m_sendmmsg = g_sendmmsg.load();
            m_sendto = g_sendto.load();
            m_asks = g_connect.load();
        }));
        return refusals;
    }

    std::unique_ptr<TestNetns> m_a, m_b;
    int m_pkt = -1;
    int m_sendmmsg = 0, m_sendto = 0, m_asks = 0;
};

}  // namespace

// A burst of 192 packets too big for the device they leave by, each
// between two that fit: the fitting ones all reach the peer, in as few
// batches as if the big ones were not there, none of the big ones costs a
// system call, the routing is asked once, and the answers stay within the
// bucket (the burst of the one sender's share, the clock standing still);
// the rest are handed back unanswered, to be counted.
TEST_F(TooBigRoot, ABurstOfTooBigPacketsBreaksNoBatchAndItsAnswersStayWithinTheBucket) {
    ASSERT_EQ(m_a->Ip("link set va mtu 1280"), 0);
    std::vector<std::vector<uint8_t>> packets;
    constexpr uint16_t kFit = 0x5000, kBig = 0x6000;
    constexpr int kEach = 192;
    for (int k = 0; k < kEach; ++k) {
        packets.push_back(Datagram(1200, static_cast<uint16_t>(kFit + k)));
        packets.push_back(Datagram(1400, static_cast<uint16_t>(kBig + k)));
    }
    packets.push_back(Datagram(1200, static_cast<uint16_t>(kFit + kEach)));
    QmTokenBucket answers(1000, 20);
    QmMtuBook book(&answers, [] { return int64_t{500000}; });
    const std::vector<Refusal> refusals = Send(packets, book);

    ASSERT_EQ(refusals.size(), static_cast<size_t>(kEach));
    int answered = 0;
    for (const Refusal& r : refusals) {
        EXPECT_GE(r.id, kBig);
        EXPECT_EQ(r.error, EMSGSIZE);
        if (r.mtu == 0) continue;
        EXPECT_EQ(r.mtu, 1280);
        ++answered;
    }
    // All from one sender: its own share's burst, within the side's.
    EXPECT_EQ(answered, static_cast<int>(QmMtuBook::kSenderBurst)) << "answers beyond the sender's share, or none";
    std::vector<bool> fit_seen(kEach + 1, false);
    for (uint16_t id : Seen()) {
        EXPECT_TRUE(id >= kFit && id <= kFit + kEach) << "a too-big packet left: " << id;
        if (id >= kFit && id <= kFit + kEach) fit_seen[id - kFit] = true;
    }
    for (int k = 0; k <= kEach; ++k) EXPECT_TRUE(fit_seen[static_cast<size_t>(k)]) << "fitting packet " << k;
    // 193 fitting packets: four batches of 64 at most.
    EXPECT_LE(m_sendmmsg, 4) << "the too-big packets broke the batches";
    EXPECT_EQ(m_sendto, 0) << "a probe or a send of its own for a too-big packet";
    EXPECT_LE(m_asks, 1) << "the routing asked per packet";
    EXPECT_EQ(book.Asks(), 1u);
}

// A packet too big only for its route's MTU (the device takes it) is taken
// out and answered the same way; one that may be fragmented is still cut
// for the path and arrives; and a path that shrinks while the book still
// believes the old MTU costs one refusal, after which the book knows.
TEST_F(TooBigRoot, ARouteMtuAndAPathThatShrinksAreKnownWithoutACallPerPacket) {
    ASSERT_EQ(m_a->Ip("route replace 10.79.0.0/24 dev va mtu 1280"), 0);
    int64_t now = 700000;
    QmTokenBucket answers(1000, 20);
    QmMtuBook book(&answers, [&] { return now; });
    std::vector<std::vector<uint8_t>> packets;
    for (int k = 0; k < 50; ++k) {
        packets.push_back(Datagram(1400, static_cast<uint16_t>(0x7000 + k)));
        packets.push_back(Datagram(1000, static_cast<uint16_t>(0x7100 + k)));
    }
    packets.push_back(Datagram(1400, 0x7200, true));
    std::vector<Refusal> refusals = Send(packets, book);
    ASSERT_EQ(refusals.size(), 50u);
    EXPECT_EQ(refusals[0].mtu, 1280);
    EXPECT_LE(m_sendmmsg, 2);
    EXPECT_LE(m_asks, 1);
    const std::vector<uint16_t> seen = Seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), uint16_t{0x7200}), 2) << "the packet that may be cut, in two";
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](uint16_t id) { return id >= 0x7100 && id < 0x7200; }), 50);

    // The device shrinks below what the book was told a moment ago.
    ASSERT_EQ(m_a->Ip("route replace 10.79.0.0/24 dev va"), 0);
    ASSERT_EQ(m_a->Ip("link set va mtu 1100"), 0);
    // Half a second on (the sender's share holds an answer again; the book
    // still believes what it was told).
    now += 500;
    packets.clear();
    for (int k = 0; k < 50; ++k) {
        packets.push_back(Datagram(1200, static_cast<uint16_t>(0x7300 + k)));
        packets.push_back(Datagram(1000, static_cast<uint16_t>(0x7400 + k)));
    }
    refusals = Send(packets, book);
    ASSERT_EQ(refusals.size(), 50u);
    EXPECT_EQ(refusals[0].mtu, 1100);
    // One batch broken by the first refusal, asked once, then taken out.
    EXPECT_LE(m_sendmmsg, 3);
    EXPECT_LE(m_asks, 1);
    const std::vector<uint16_t> after = Seen();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](uint16_t id) { return id >= 0x7400 && id < 0x7500; }), 50);
}

// Too-big DF packets (1400 bytes) to 1,280 new destinations behind a route of
// MTU 1280, in one send: past the asks' burst a destination is unknown, yet
// its packet is held to the least MTU learned, so none reaches the kernel
// (whose own "fragmentation needed", counted on an ICMP socket of their
// source's namespace, would pass by the bucket), and the answers stay within it.
TEST_F(TooBigRoot, ManyNewDestinationsPastTheAsksBreakNoBatch) {
    ASSERT_EQ(m_a->Ip("route add 10.80.0.0/16 via 10.79.0.2 mtu 1280"), 0);
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t k = 1; k <= 1280; ++k) {
        packets.push_back(Datagram(1400, static_cast<uint16_t>(k)));
        const uint32_t to = htonl(0x0A500000u | k);
        std::memcpy(packets.back().data() + 16, &to, 4);
    }
    int icmp = -1;
    ASSERT_TRUE(m_a->Run([&] { icmp = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); }));
    ASSERT_GE(icmp, 0);
    QmTokenBucket answers(1000, 20);
    QmMtuBook book(&answers);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Refusal> refusals = Send(packets, book);
    // The bucket's burst, and its rate while they were sent.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const int answered =
        static_cast<int>(std::count_if(refusals.begin(), refusals.end(), [](const Refusal& r) { return r.mtu != 0; }));
    int kernel_answers = 0;
    std::vector<uint8_t> in(2048);
    while (ReadableSoon(icmp, 300)) {
        const ssize_t n = recv(icmp, in.data(), in.size(), 0);
        if (n >= 28 && in[20] == 3 && in[21] == 4) ++kernel_answers;
    }
    close(icmp);
    EXPECT_LE(m_sendmmsg, 1) << "a new destination's packet broke its batch";
    EXPECT_EQ(refusals.size(), 1280u);
    EXPECT_LE(answered + kernel_answers, 21 + spent.count()) << "answers beyond the bucket";
}

// Oversized packets among fitting ones over a device of 1280, whether they
// may be fragmented or not: neither kind breaks a batch, and one that may
// is cut for the MTU known without an ask of its own. Every send call is
// counted: the messages that leave (the fitting packets, and the fragments
// beside them) in batches of 64, one more at most.
TEST_F(TooBigRoot, OversizedPacketsThatMayOrMayNotBeCutBreakNoBatch) {
    ASSERT_EQ(m_a->Ip("link set va mtu 1280"), 0);
    for (const bool may_cut : {false, true}) {
        std::vector<std::vector<uint8_t>> packets;
        for (int k = 0; k < 192; ++k) {
            packets.push_back(Datagram(1200, static_cast<uint16_t>(0x5000 + k)));
            packets.push_back(Datagram(1400, static_cast<uint16_t>(0x6000 + k), may_cut));
        }
        QmTokenBucket answers(1000, 20);
        QmMtuBook book(&answers, [] { return int64_t{500000}; });
        Send(packets, book);
        const std::vector<uint16_t> seen = Seen();
        // Two fragments of each that may be cut arrive, none of the others.
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](uint16_t id) { return id >= 0x6000 && id < 0x6100; }),
                  may_cut ? 384 : 0);
        const int messages = 192 + (may_cut ? 384 : 0);
        EXPECT_LE(m_sendmmsg + m_sendto, (messages + 63) / 64 + 1)
            << (may_cut ? "cut" : "whole") << ": the oversized packets broke the batches";
        EXPECT_LE(m_asks, 2) << (may_cut ? "cut" : "whole");
    }
}

// Packets that may be fragmented and are larger than the device they leave
// by (MTU 1400), each behind one that fits: datagrams of 8 KiB; the same cut
// into fragments of 1500 bytes on the way (what a far gateway gets out of a
// tunnel of 1500); datagrams whose header holds 40 bytes of options. Each is
// cut for the device into fragments that take its place in the batch of the
// others: no fragment costs a system call of its own, the batches are as
// few as for as many packets that fit, and the peer sees, in order, the
// fitting packets and the fragments a router would cut (offsets, more-
// fragments flags, lengths, header checksums, options), byte for byte.
TEST_F(TooBigRoot, PacketsThatMayBeCutGoOutInTheBatchOfTheOthers) {
    ASSERT_EQ(m_a->Ip("link set va mtu 1400"), 0);
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> big;
    };
    std::vector<Case> cases = {{"datagrams of 8 KiB", {}}, {"fragments of 1500", {}}, {"options", {}}};
    for (uint16_t k = 0; k < 40; ++k) {
        cases[0].big.push_back(CuttableDatagram(8220, static_cast<uint16_t>(0x6000 + k)));
        for (std::vector<uint8_t>& f : CutForPath(CuttableDatagram(8220, static_cast<uint16_t>(0x6100 + k)), 1500))
            cases[1].big.push_back(std::move(f));
        cases[2].big.push_back(CuttableDatagram(4000, static_cast<uint16_t>(0x6200 + k), 15));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> packets, expected;
        uint16_t fit = 0x5000;
        for (const std::vector<uint8_t>& big : c.big) {
            packets.push_back(Datagram(1200, fit++));
            expected.push_back(packets.back());
            packets.push_back(big);
            for (std::vector<uint8_t>& f : CutForPath(big, 1400)) expected.push_back(std::move(f));
        }
        packets.push_back(Datagram(1200, fit));
        expected.push_back(packets.back());
        QmTokenBucket answers(1000, 20);
        QmMtuBook book(&answers, [] { return int64_t{500000}; });
        const std::vector<Refusal> refusals = Send(packets, book);
        EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused";
        const std::vector<std::vector<uint8_t>> seen = SeenWhole();
        EXPECT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < std::min(seen.size(), expected.size()); ++i) {
            if (seen[i] == expected[i]) continue;
            ADD_FAILURE() << "message " << i << " of " << expected.size() << ": id " << std::hex << IdOf(seen[i].data())
                          << " field " << (seen[i][6] << 8 | seen[i][7]) << ", expected id " << IdOf(expected[i].data())
                          << " field " << (expected[i][6] << 8 | expected[i][7]) << std::dec << ", " << seen[i].size()
                          << " bytes against " << expected[i].size();
            break;
        }
        for (const std::vector<uint8_t>& m : seen) EXPECT_LE(m.size(), 1400u);
        EXPECT_EQ(m_sendto, 0) << "fragments sent one by one";
        EXPECT_LE(m_sendmmsg, static_cast<int>((expected.size() + 63) / 64)) << expected.size() << " messages";
        EXPECT_LE(m_asks, 1);
    }
}

// Where the host refuses a fragment (a filter of the sending host that drops
// every fragment but the first), the packet is handed back once with the
// error and its later fragments are not sent; the packets around it still
// go, in order. Fragments of one datagram cut together (six of 1500 bytes
// in a row) are handed back each, once: the refused fragment carries a
// part of the first.
TEST_F(TooBigRoot, AFragmentTheHostRefusesEndsItsPacketAlone) {
    ASSERT_EQ(m_a->Ip("link set va mtu 1400"), 0);
    ASSERT_EQ(m_a->Out("iptables -w -A OUTPUT -f -j DROP && echo ok"), "ok\n");
    struct Case {
        const char* name;
        bool in_a_row;
        size_t handed_back;  // of each datagram
    };
    for (const Case& c : {Case{"a datagram", false, 1}, Case{"its fragments in a row", true, 6}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> packets, expected;
        for (uint16_t k = 0; k < 20; ++k) {
            packets.push_back(Datagram(1200, static_cast<uint16_t>(0x5000 + k)));
            expected.push_back(packets.back());
            const std::vector<uint8_t> d = CuttableDatagram(8220, static_cast<uint16_t>(0x6000 + k));
            if (c.in_a_row) {
                for (size_t a = 0; a < 8200; a += 1480)
                    packets.push_back(PieceOf(d, a, std::min<size_t>(8200, a + 1480)));
            } else {
                packets.push_back(d);
            }
            expected.push_back(CutForPath(d, 1400).front());
        }
        packets.push_back(Datagram(1200, 0x5100));
        expected.push_back(packets.back());
        QmTokenBucket answers(1000, 20);
        QmMtuBook book(&answers, [] { return int64_t{500000}; });
        const std::vector<Refusal> refusals = Send(packets, book);
        ASSERT_EQ(refusals.size(), 20 * c.handed_back);
        for (size_t i = 0; i < refusals.size(); ++i) {
            EXPECT_EQ(refusals[i].id, 0x6000 + i / c.handed_back) << i;
            EXPECT_EQ(refusals[i].error, EPERM) << i;
            EXPECT_EQ(refusals[i].mtu, 0) << i;
        }
        EXPECT_TRUE(SeenWhole() == expected) << "the fitting packets and the first fragment of each cut one, in order";
        EXPECT_EQ(m_sendto, 0);
    }
}

// A path that shrinks below what the book was told a moment ago (the clock
// standing still), for packets that may be fragmented: one the book let go
// whole costs one refusal of the host and is cut for the new size in its
// place; of those the book cut for the old size, the first is lost (its
// first fragment refused, handed back once). Either way the book learns,
// and the packets after it are cut for the new size before they go.
TEST_F(TooBigRoot, APathThatShrinksCutsForItsNewSize) {
    struct Case {
        const char* name;
        size_t was;   // the device's MTU the book learned
        size_t size;  // the packets that may be cut
        size_t lost;  // those handed back
    };
    const Case cases[] = {{"let go whole", 1500, 1400, 0}, {"cut already", 1400, 8220, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_a->Ip("link set va mtu " + std::to_string(c.was)), 0);
        QmTokenBucket answers(1000, 20);
        QmMtuBook book(&answers, [] { return int64_t{500000}; });
        Send({Datagram(1000, 0x4000)}, book);
        ASSERT_EQ(SeenWhole().size(), 1u);
        ASSERT_EQ(m_a->Ip("link set va mtu 1100"), 0);
        std::vector<std::vector<uint8_t>> packets, expected;
        for (uint16_t k = 0; k < 40; ++k) {
            packets.push_back(Datagram(1000, static_cast<uint16_t>(0x5000 + k)));
            expected.push_back(packets.back());
            packets.push_back(CuttableDatagram(c.size, static_cast<uint16_t>(0x6000 + k)));
            if (k < c.lost) continue;
            for (std::vector<uint8_t>& f : CutForPath(packets.back(), 1100)) expected.push_back(std::move(f));
        }
        const std::vector<Refusal> refusals = Send(packets, book);
        ASSERT_EQ(refusals.size(), c.lost);
        if (c.lost != 0) {
            EXPECT_EQ(refusals[0].id, 0x6000);
            EXPECT_EQ(refusals[0].error, EMSGSIZE);
        }
        const std::vector<std::vector<uint8_t>> seen = SeenWhole();
        EXPECT_TRUE(seen == expected) << seen.size() << " messages seen of " << expected.size();
        // The messages in batches of 64, and the two calls the refusal
        // costs (the one it ends, and its own).
        EXPECT_LE(m_sendmmsg, static_cast<int>((expected.size() + 63) / 64 + 2));
        EXPECT_EQ(m_sendto, 0);
        EXPECT_LE(m_asks, 1);
    }
}

// The fragments of one datagram of 8 KiB, cut for 1500 bytes on the way
// (what a far gateway gets out of a tunnel of 1500), in a row toward a hop
// of 1400: those that follow each other in the datagram, with the same
// header, are cut together, as the datagram itself would be cut for the
// hop, so that they make no more messages than packets that fit would. A
// gap, a fragment whose header differs (another TTL) or a packet between
// them ends a run; what reaches the peer is, in order and byte for byte,
// the fragments of each run as a router would cut that part of the datagram.
TEST_F(TooBigRoot, FragmentsOfOneDatagramInARowAreCutAsTheDatagramWouldBe) {
    ASSERT_EQ(m_a->Ip("link set va mtu 1400"), 0);
    const std::vector<uint8_t> d = CuttableDatagram(8220, 0x6300);
    const size_t end = d.size() - 20;
    std::vector<std::vector<uint8_t>> piece;
    for (size_t a = 0; a < end; a += 1480) piece.push_back(PieceOf(d, a, std::min(end, a + 1480)));
    ASSERT_EQ(piece.size(), 6u);
    std::vector<uint8_t> other_ttl = piece[2];
    other_ttl[8] = 63;
    SetHeaderSum(other_ttl);
    const std::vector<uint8_t> fit = Datagram(1200, 0x5000);
    using Packets = std::vector<std::vector<uint8_t>>;
    auto cut = [](const std::vector<uint8_t>& p) { return CutForPath(p, 1400); };
    auto join = [](std::initializer_list<Packets> parts) {
        Packets out;
        for (const Packets& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* name;
        Packets sent;
        Packets expected;
    };
    const std::vector<Case> cases = {
        {"in a row", piece, cut(d)},
        {"one missing", {piece[0], piece[1], piece[3], piece[4], piece[5]},
         join({cut(PieceOf(d, 0, 2960)), cut(PieceOf(d, 4440, end))})},
        {"another header", {piece[0], piece[1], other_ttl, piece[3], piece[4], piece[5]},
         join({cut(PieceOf(d, 0, 2960)), cut(other_ttl), cut(PieceOf(d, 4440, end))})},
        {"a packet between", {piece[0], piece[1], fit, piece[2], piece[3], piece[4], piece[5]},
         join({cut(PieceOf(d, 0, 2960)), {fit}, cut(PieceOf(d, 2960, end))})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QmTokenBucket answers(1000, 20);
        QmMtuBook book(&answers, [] { return int64_t{500000}; });
        const std::vector<Refusal> refusals = Send(c.sent, book);
        EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused";
        const Packets seen = SeenWhole();
        EXPECT_EQ(seen.size(), c.expected.size());
        for (size_t i = 0; i < std::min(seen.size(), c.expected.size()); ++i)
            EXPECT_TRUE(seen[i] == c.expected[i]) << "message " << i;
        EXPECT_EQ(m_sendto, 0);
        EXPECT_EQ(m_sendmmsg, 1);
    }
    // A flood of such datagrams, each in a row: as many messages, and
    // batches, as datagrams of the hop's size carrying the same bytes.
    Packets flood, expected;
    for (uint16_t k = 0; k < 40; ++k) {
        const std::vector<uint8_t> datagram = CuttableDatagram(8220, static_cast<uint16_t>(0x6400 + k));
        for (size_t a = 0; a < end; a += 1480) flood.push_back(PieceOf(datagram, a, std::min(end, a + 1480)));
        for (std::vector<uint8_t>& f : cut(datagram)) expected.push_back(std::move(f));
    }
    QmTokenBucket answers(1000, 20);
    QmMtuBook book(&answers, [] { return int64_t{500000}; });
    EXPECT_TRUE(Send(flood, book).empty());
    EXPECT_TRUE(SeenWhole() == expected) << "the flood's messages";
    EXPECT_LE(m_sendmmsg, static_cast<int>((expected.size() + 63) / 64));
    EXPECT_EQ(m_sendto, 0);
}
