// Raw-socket and TUN operations that need no rights: fragments built from a
// packet, reads of a descriptor, and the errors of the wrappers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "qm_ip.h"
#include "qm_socket.h"

using namespace nettest;

namespace {

// A UDP packet of total bytes (header length ihl words) with a counting payload.
std::vector<uint8_t> UdpPacket(size_t total, uint8_t ihl = 5, uint16_t frag = 0x4000) {
    QmIp ip;
    ip.m_ver = 4;
    ip.m_ihl = ihl;
    ip.m_len = static_cast<uint16_t>(total);
    ip.m_id = 0x1234;
    ip.m_flags = static_cast<uint8_t>(frag >> 13);
    ip.m_offset = frag & 0x1FFF;
    ip.m_ttl = 64;
    ip.m_prot = 17;
    ip.m_src = QmIp::IpCharToInt(10, 0, 0, 1);
    ip.m_dst = QmIp::IpCharToInt(10, 0, 0, 2);
    ip.MakeIp();
    std::vector<uint8_t> payload(total - ihl * 4 - 8);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    ip.m_src_port = 40000;
    ip.m_dst_port = 5555;
    ip.m_udp_len = static_cast<uint16_t>(total - ihl * 4);
    ip.m_udp_data = payload.data();
    ip.MakeUdp();
    return ip.m_data;
}

struct Piece {
    size_t total;
    uint16_t offset;
    bool more;
};

// Fragments as SendIp cuts them, each checked as a valid IPv4 packet; the
// payloads put together give the packet's payload back.
std::vector<Piece> Cut(const std::vector<uint8_t>& packet, std::vector<uint8_t>& joined) {
    QmSocket s;
    size_t h = (packet[0] & 0x0F) * 4;
    size_t unit = ((1500 - h) / 8) * 8;
    size_t payload = packet.size() - h;
    size_t rest = payload % unit;
    size_t count = payload / unit + (rest ? 1 : 0);
    std::vector<Piece> out;
    for (size_t i = 0; i < count; ++i) {
        bool last = i + 1 == count;
        QmIp f;
        s.MakeFragment(packet.data(), f, static_cast<uint16_t>(i), last && rest, static_cast<uint16_t>(rest), last);
        QmIp check;
        check.Init(f.m_data.data(), f.m_data.size());
        EXPECT_TRUE(check.IsIp()) << i;
        check.Parse(true, true);
        EXPECT_EQ(check.m_id, 0x1234);
        EXPECT_EQ(check.m_len, f.m_size);
        EXPECT_EQ(check.m_flags & 2, 0) << "don't-fragment stays cleared";
        EXPECT_EQ(std::memcmp(f.m_data.data() + 12, packet.data() + 12, 8), 0);
        EXPECT_EQ(std::memcmp(f.m_data.data() + 20, packet.data() + 20, h - 20), 0) << "options kept";
        joined.insert(joined.end(), f.m_data.begin() + h, f.m_data.end());
        out.push_back({f.m_size, check.m_offset, (check.m_flags & 1) != 0});
    }
    return out;
}

}  // namespace

TEST(SendIpFragments, FourThousandBytesGiveThreePieces) {
    std::vector<uint8_t> p = UdpPacket(4000);
    std::vector<uint8_t> joined;
    std::vector<Piece> pieces = Cut(p, joined);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].total, 1500u);
    EXPECT_EQ(pieces[1].total, 1500u);
    EXPECT_EQ(pieces[2].total, 1040u);
    EXPECT_EQ(pieces[0].offset, 0);
    EXPECT_EQ(pieces[1].offset, 185);
    EXPECT_EQ(pieces[2].offset, 370);
    EXPECT_TRUE(pieces[0].more);
    EXPECT_TRUE(pieces[1].more);
    EXPECT_FALSE(pieces[2].more);
    EXPECT_EQ(joined, std::vector<uint8_t>(p.begin() + 20, p.end()));

    joined.clear();
    p = UdpPacket(2980);
    pieces = Cut(p, joined);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].total, 1500u);
    EXPECT_FALSE(pieces[1].more);
    EXPECT_EQ(joined, std::vector<uint8_t>(p.begin() + 20, p.end()));
}

// A header with options (24 bytes) keeps them in every fragment; payloads
// are cut in multiples of 8 that fit beside it.
TEST(SendIpFragments, RealHeaderLength) {
    std::vector<uint8_t> p = UdpPacket(4000, 6);
    std::vector<uint8_t> joined;
    std::vector<Piece> pieces = Cut(p, joined);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].total, 24u + 1472u);
    EXPECT_EQ(pieces[1].offset, 1472 / 8);
    EXPECT_EQ(pieces[2].total, 24u + (4000u - 24u - 2u * 1472u));
    EXPECT_EQ(joined, std::vector<uint8_t>(p.begin() + 24, p.end()));
}

// A packet that is itself a fragment (offset 100, more fragments) keeps its
// place in the whole.
TEST(SendIpFragments, FragmentOfAFragment) {
    std::vector<uint8_t> p = UdpPacket(4000, 5, 0x2000 | 100);
    std::vector<uint8_t> joined;
    std::vector<Piece> pieces = Cut(p, joined);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].offset, 100);
    EXPECT_EQ(pieces[2].offset, 100 + 370);
    EXPECT_TRUE(pieces[2].more);
}

TEST(SendIp, ShortBufferIsRefused) {
    QmSocket s;
    uint8_t b[19] = {0x45};
    QmErr e = CatchErr([&] { s.SendIp(-1, b, sizeof(b)); });
    EXPECT_EQ(e.mess_1, "Ошибка отправки данных в сетевое соединение");
    EXPECT_EQ(e.func_1, "SendTo");
    EXPECT_EQ(e.func_2, "(len_buf < 20)");
    std::vector<uint8_t> p = UdpPacket(100);
    e = CatchErr([&] { s.SendIp(-1, p.data(), p.size()); });
    EXPECT_EQ(e.mess_2, "Ошибка функции отправки IP пакета");
    EXPECT_EQ(e.func_2, "sendto");
    EXPECT_EQ(e.err_code, EBADF);
    EXPECT_EQ(e.num_param, 100);
}

TEST(ReadTun, ReadsOnceAndReportsErrors) {
    QmSocket s;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    char buf[16];
    EXPECT_EQ(s.ReadTun(fds[0], buf, sizeof(buf)), 3);
    close(fds[1]);
    EXPECT_EQ(s.ReadTun(fds[0], buf, sizeof(buf)), 0);
    close(fds[0]);
    QmErr e = CatchErr([&] { s.ReadTun(fds[0], buf, sizeof(buf)); });
    EXPECT_EQ(e.mess_1, "Ошибка получения данных из виртуального сетевого интерфейса типа TUN");
    EXPECT_EQ(e.func_1, "ReadTun");
    EXPECT_EQ(e.mess_2, "Ошибка чтения данных из сокета");
    EXPECT_EQ(e.func_2, "read");
    EXPECT_EQ(e.err_code, EBADF);
}

TEST(OpenTun, TooLongNameIsRefusedBeforeOpening) {
    QmSocket s;
    QmErr e = CatchErr([&] { s.OpenTun("a_name_of_16_chr"); });
    EXPECT_EQ(e.mess_1, "Ошибка открытия виртуального сетевого интерфейса типа TUN");
    EXPECT_EQ(e.func_2, "(strlen(dev) > (IFNAMSIZ - 1))");
    EXPECT_EQ(e.num_param, 16);
    EXPECT_EQ(s.m_tun_sock, -1);
}

TEST(Ioctl, FillsTheCallersRecord) {
    QmSocket s;
    QmErr err;
    err.mess_1 = "headline";
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    QmErr thrown = CatchErr([&] { s.Ioctl(err, -1, SIOCGIFFLAGS, &ifr, "reason", "cond"); });
    EXPECT_EQ(thrown.mess_1, "headline");
    EXPECT_EQ(thrown.mess_2, "reason");
    EXPECT_EQ(thrown.func_2, "cond");
    EXPECT_EQ(thrown.err_code, EBADF);
    EXPECT_EQ(err.mess_2, "reason");
    EXPECT_EQ(err.err_code, EBADF);
    // Null texts leave what stands there.
    err.mess_2 = "kept";
    thrown = CatchErr([&] { s.Ioctl(err, -1, SIOCGIFFLAGS, &ifr, nullptr, nullptr); });
    EXPECT_EQ(thrown.mess_2, "kept");
}

TEST(SetSockOpt, ReportsLevelAndName) {
    QmSocket s;
    QmErr e = CatchErr([&] { s.SetIpHdrIncl(-1); });
    EXPECT_EQ(e.mess_1, "Ошибка установки опциональных параметров сокета");
    EXPECT_EQ(e.func_2, "setsockopt");
    EXPECT_EQ(e.num_param, IPPROTO_IP);
    EXPECT_EQ(e.num_2_param, IP_HDRINCL);
    EXPECT_EQ(e.err_code, EBADF);
}

// The bucket of a side's "fragmentation needed": full at the start (its
// burst), then rate a second, never more than the burst however long the
// pause; a clock that steps back adds nothing.
TEST(QmTokenBucket, GivesItsBurstThenItsRateAndNeverMore) {
    QmTokenBucket b(1000, 20);
    int taken = 0;
    for (int k = 0; k < 100; ++k) taken += b.Take(5000) ? 1 : 0;
    EXPECT_EQ(taken, 20);
    // 10 ms: 10 tokens.
    taken = 0;
    for (int k = 0; k < 100; ++k) taken += b.Take(5010) ? 1 : 0;
    EXPECT_EQ(taken, 10);
    EXPECT_FALSE(b.Take(4000));
    // A minute's pause fills it to its burst, no more.
    taken = 0;
    for (int k = 0; k < 100; ++k) taken += b.Take(65010) ? 1 : 0;
    EXPECT_EQ(taken, 20);
    // A second of packets, one a millisecond each: a thousand answers at most.
    QmTokenBucket c(1000, 20);
    taken = 0;
    for (int64_t ms = 0; ms < 1000; ++ms)
        for (int k = 0; k < 50; ++k) taken += c.Take(ms) ? 1 : 0;
    EXPECT_LE(taken, 1000 + 20);
    EXPECT_GE(taken, 1000);
}

// A book asks the routing once for a destination and believes it for a
// second; a size the host refused below it is kept until then, and the
// routing is asked again at once where the refusal came (the path shrank),
// once a second at most; ever new destinations cost no more than the asks'
// own bucket; answers come from the side's bucket and only below the size.
TEST(QmMtuBook, AsksOnceASecondAndAnswersWithinItsBucket) {
    int64_t now = 100000;
    std::map<uint32_t, size_t> path = {{1, 1400}, {2, 1500}};
    int asks = 0;
    QmTokenBucket answers(1000, 5);
    QmMtuBook book(&answers, [&] { return now; }, [&](uint32_t dst) {
        ++asks;
        auto it = path.find(dst);
        return it == path.end() ? size_t{0} : it->second;
    });
    for (int k = 0; k < 1000; ++k) EXPECT_EQ(book.Limit(1), 1400u);
    EXPECT_EQ(asks, 1);
    int answered = 0;
    for (int k = 0; k < 100; ++k) {
        const uint16_t mtu = book.Answer(7, 1, 1500);
        if (mtu != 0) EXPECT_EQ(mtu, 1400);
        answered += mtu != 0 ? 1 : 0;
    }
    EXPECT_EQ(answered, 5);
    // A packet that fits is never answered.
    now += 1;
    EXPECT_EQ(book.Answer(7, 1, 1400), 0);
    // A second later the routing is asked again.
    now += QmMtuBook::kKeepMs + 1;
    path[1] = 1300;
    EXPECT_EQ(book.Limit(1), 1300u);
    EXPECT_EQ(asks, 2);

    // The host refuses 1450 bytes toward 2 that the book let go: asked
    // again at once (it still says 1500: a device smaller than its route),
    // the size is kept until the next ask, and no more asks till then.
    EXPECT_EQ(book.Limit(2), 1500u);
    EXPECT_EQ(asks, 3);
    book.Refused(2, 1450);
    EXPECT_EQ(asks, 4);
    EXPECT_EQ(book.Answer(7, 2, 1450), 0);
    EXPECT_EQ(book.Limit(2), 1449u);
    book.Refused(2, 1440);
    EXPECT_EQ(book.Limit(2), 1439u);
    EXPECT_EQ(asks, 4);
    now += QmMtuBook::kKeepMs + 1;
    EXPECT_EQ(book.Limit(2), 1500u);
    EXPECT_EQ(asks, 5);

    // Destinations sprayed: the asks' own bucket bounds them (its burst now,
    // its rate later); past it an unknown one is held to the least MTU the
    // book learned within the second (1500 toward 2; 1300 is older).
    const int before = asks;
    int least = 0;
    for (uint32_t d = 1000; d < 3000; ++d) least += book.Limit(d) == 1500 ? 1 : 0;
    EXPECT_LE(asks - before, static_cast<int>(QmMtuBook::kAskBurst) + 1);
    EXPECT_GE(least, 2000 - static_cast<int>(QmMtuBook::kAskBurst) - 1);
}

// Destinations that meet in the table, sprayed ones, and ones the book could
// not ask: an honest destination is still asked once a second, and past the
// asks a destination's too-big packet is still known too big.
TEST(QmMtuBook, KeepsItsDestinationsAgainstOthersAndHoldsTheUnknownToTheLeastLearned) {
    struct Case {
        const char* name;
        int others;        // destinations beside the honest one, a packet each a ms
        size_t route;      // the routing's MTU toward them all
        int max_asks;      // of the honest destination in a second
        size_t unknown;    // Limit of a new destination once the asks are spent
    };
    const Case cases[] = {
        {"three others", 3, 1500, 1, 1500},
        {"a spray of others toward 1500", 5000, 1500, 1, 1500},
        {"a spray of others toward 1280", 5000, 1280, 1, 1280},
    };
    for (const Case& c : cases) {
        int64_t now = 1000000;
        std::map<uint32_t, int> asks;
        QmTokenBucket answers(1000, 20);
        QmMtuBook book(&answers, [&] { return now; }, [&](uint32_t d) {
            ++asks[d];
            return c.route;
        });
        const uint32_t honest = 0x0A64330Au;
        // Ever new destinations where there are many; else the same few.
        for (int ms = 0, next = 0; ms < 1000; ++ms, ++now) {
            book.Limit(honest);
            for (int k = 0; k < std::min(c.others, 5); ++k, ++next)
                book.Limit(0x0000500Au + (static_cast<uint32_t>(next % c.others) << 16));
        }
        EXPECT_LE(asks[honest], c.max_asks) << c.name;
        for (int k = 0; k < 200; ++k) book.Limit(0x0B000000u + static_cast<uint32_t>(k));
        EXPECT_EQ(book.Limit(0x0C000001u), c.unknown) << c.name;
        EXPECT_EQ(book.Answer(7, 0x0C000001u, 1400), c.unknown < 1400 ? c.unknown : 0u) << c.name;
    }
}

// One host behind a side sends too-big packets that may not be fragmented
// as fast as it can, alone or from many addresses of its network: each
// sender is answered within a share of its own (as a router limits its
// ICMP errors per host), so another host's first too-big packet still gets
// its answer, and the side's bucket is never passed.
TEST(QmMtuBook, ASenderFloodingTooBigPacketsLeavesOthersTheirAnswers) {
    struct Case {
        const char* name;
        int senders;  // addresses the flood comes from
    };
    const Case cases[] = {{"one address", 1}, {"a /24 of addresses", 254}, {"ten addresses", 10}};
    for (const Case& c : cases) {
        int64_t now = 5000000;
        QmTokenBucket answers(QmMtuBook::kAnswerRate, QmMtuBook::kAnswerBurst);
        QmMtuBook book(&answers, [&] { return now; }, [](uint32_t) { return size_t{1400}; });
        const uint32_t dst = 0x0A000002u, honest = 0x0A0001FEu;
        int flood_answers = 0, honest_answers = 0, honest_asked = 0;
        ASSERT_EQ(book.Limit(dst), 1400u) << c.name;
        // Five seconds: 50 too-big packets a millisecond from the flood, and
        // one from the honest host every 100 ms.
        for (int ms = 0; ms < 5000; ++ms, ++now) {
            // As a send does: the packet is known too big, then answered.
            ASSERT_EQ(book.Limit(dst), 1400u);
            for (int k = 0; k < 50; ++k) {
                const uint32_t from = 0x0A000100u + static_cast<uint32_t>((ms * 50 + k) % c.senders);
                flood_answers += book.Answer(from, dst, 1500) != 0 ? 1 : 0;
            }
            if (ms % 100 == 0) {
                ++honest_asked;
                honest_answers += book.Answer(honest, dst, 1500) != 0 ? 1 : 0;
            }
        }
        EXPECT_LE(flood_answers, static_cast<int>(QmMtuBook::kAnswerBurst + 5 * QmMtuBook::kAnswerRate)) << c.name;
        // A router's share: a few a second for the honest host, its first at once.
        EXPECT_GE(honest_answers, 5) << c.name << ": " << honest_answers << " of " << honest_asked;
    }
}
