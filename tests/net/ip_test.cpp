// IPv4 packets: parsing and checksums against packets that the Linux kernel
// built (read from a TUN device), cutting packets out of a byte stream,
// hostile header fields, builders and address texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_ip.h"

namespace {

// Turns each pair of digits into one byte, so "45" gives 0x45. The loop tests the first digit
// before it looks at the second, so it does not read past the terminator; a single digit left at
// the end is ignored.
std::vector<uint8_t> Hex(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// Packets the kernel wrote into a TUN device: UDP "hello" (odd transport
// length), UDP "abcdefgh", and a TCP SYN with MSS, SACK-permitted, time
// stamps, NOP and window scale options.
const char* kUdpHello =
    "450000215e8f40004011c8280a0900010a090002bffa1388000dd46a68656c6c6f";
// An even transport length of 16 bytes, so the checksum has no odd last byte to pad, unlike the
// packet above with its 13.
const char* kUdpEight =
    "450000245e9040004011c8240a0900010a090002bffa1389001086a06162636465666768";
const char* kTcpSyn =
    "4500003c6c4940004006ba5e0a0900010a090002b0860050b5978a2e00000000a002faf035730000"
    "020405b40402080a2f7fe368000000000103030a";

// Turns the exception into a value, so that a test can compare its fields in one line. A default
// QmErr comes back when Parse succeeds.
QmErr ParseErr(QmIp& ip, bool check = true, bool header_only = false) {
    try {
        ip.Parse(check, header_only);
    } catch (const QmErr& e) {
        return e;
    }
    return QmErr();
}

}  // namespace

TEST(QmIpKernel, UdpPacketsParseWithTheirChecksums) {
    QmIp ip;
    std::vector<uint8_t> p = Hex(kUdpHello);
    ip.Init(p.data(), p.size());
    EXPECT_TRUE(ip.IsIp());
    ASSERT_NO_THROW(ip.Parse());
    EXPECT_EQ(ip.m_ver, 4);
    EXPECT_EQ(ip.m_ihl, 5);
    // 20 bytes of IP header, 8 of UDP header and 5 of payload. The UDP length below leaves out the
    // IP header: 8 + 5 = 13.
    EXPECT_EQ(ip.m_len, 33);
    EXPECT_EQ(ip.m_id, 0x5e8f);
    // The three flag bits are kept as a number of their own: 0x4000 in the packet gives binary
    // 010, don't fragment, and an offset of 0.
    EXPECT_EQ(ip.m_flags, 2);
    EXPECT_EQ(ip.m_offset, 0);
    EXPECT_EQ(ip.m_ttl, 64);
    EXPECT_EQ(ip.m_prot, 17);
    EXPECT_EQ(ip.m_checksum, 0xc828);
    EXPECT_EQ(ip.m_src, QmIp::IpCharToInt(10, 9, 0, 1));
    EXPECT_EQ(ip.m_dst, QmIp::IpCharToInt(10, 9, 0, 2));
    EXPECT_EQ(ip.m_src_port, 0xbffa);
    // Ports are held in the host's byte order: the bytes 13 88 read as 5000.
    EXPECT_EQ(ip.m_dst_port, 5000);
    EXPECT_EQ(ip.m_udp_len, 13);
    EXPECT_EQ(ip.m_tcp_udp_checksum, 0xd46a);
    ASSERT_NE(ip.m_udp_data, nullptr);
    // The payload is not terminated, so its length has to be given when a string is made from it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip.m_udp_data), 5), "hello");
    // Parsing changes no byte.
    EXPECT_EQ(ip.m_data, p);

    p = Hex(kUdpEight);
    // The same object takes the next packet; nothing of the first may remain in the fields.
    ip.Init(p.data(), p.size());
    ASSERT_NO_THROW(ip.Parse());
    EXPECT_EQ(ip.m_dst_port, 5001);
    EXPECT_EQ(ip.m_tcp_udp_checksum, 0x86a0);
}

TEST(QmIpKernel, TcpSynParsesWithOptions) {
    QmIp ip;
    std::vector<uint8_t> p = Hex(kTcpSyn);
    ip.Init(p.data(), p.size());
    ASSERT_NO_THROW(ip.Parse());
    EXPECT_EQ(ip.m_prot, 6);
    EXPECT_EQ(ip.m_src_port, 0xb086);
    EXPECT_EQ(ip.m_dst_port, 80);
    EXPECT_EQ(ip.m_seq, 0xb5978a2eu);
    EXPECT_EQ(ip.m_ack, 0u);
    // Counted in words of 4 bytes: 40 bytes of TCP header, of which 20 are the options.
    EXPECT_EQ(ip.m_data_offset, 10);
    EXPECT_EQ(ip.m_reserved, 0);
    EXPECT_EQ(ip.m_tcp_flags, 0x002);  // SYN
    EXPECT_EQ(ip.m_window, 0xfaf0);
    EXPECT_EQ(ip.m_tcp_udp_checksum, 0x3573);
    // The five options fill their area exactly: 4 + 2 + 10 + 1 + 3 = 20 bytes.
    ASSERT_EQ(ip.m_options.size(), 5u);
    // The data leave out the kind and length bytes, so a time stamp of length 10 keeps 8. NOP is a
    // single byte without a length of its own and is held with length 0.
    struct Want {
        uint8_t kind, len;
        std::vector<uint8_t> data;
    } want[] = {{2, 4, {0x05, 0xb4}},
                {4, 2, {}},
                {8, 10, {0x2f, 0x7f, 0xe3, 0x68, 0, 0, 0, 0}},
                {1, 0, {}},
                {3, 3, {0x0a}}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(ip.m_options[i].kind, want[i].kind) << i;
        EXPECT_EQ(ip.m_options[i].len, want[i].len) << i;
        EXPECT_EQ(ip.m_options[i].data, want[i].data) << i;
    }
    std::string text = ip.Print2String();
    EXPECT_NE(text.find("NS[0], CWR[0], ECE[0], URG[0], ACK[0], PSH[0], RST[0], SYN[1], FIN[0]"), std::string::npos);
    EXPECT_NE(text.find("Адрес получателя: 10.9.0.2"), std::string::npos);

    // Header only, no checks: the transport fields stay empty.
    ASSERT_NO_THROW(ip.Parse(false, true));
    // The IP fields are filled again, while the ports and options of the earlier full parse are
    // gone: each parse clears them first.
    EXPECT_EQ(ip.m_dst, QmIp::IpCharToInt(10, 9, 0, 2));
    EXPECT_EQ(ip.m_src_port, 0);
    EXPECT_EQ(ip.m_dst_port, 0);
    EXPECT_TRUE(ip.m_options.empty());
}

TEST(QmIpKernel, DamagedChecksumsAreFound) {
    struct Case {
        const char* packet;
        // Counted from the start of the IP header. Bytes 0 to 19 are under the header checksum;
        // from byte 20 on, the transport checksum is the one that notices.
        size_t byte;  // the byte to damage
        const char* mess_2;
    } cases[] = {
        {kUdpHello, 8, "Не совпадает контрольная сумма заголовка IP пакета"},   // TTL
        {kUdpHello, 30, "Не совпадает контрольная сумма заголовка UDP пакета"},  // payload
        {kTcpSyn, 25, "Не совпадает контрольная сумма заголовка TCP пакета"},    // sequence number
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> p = Hex(c.packet);
        // Flipping a single bit always changes the 16-bit sum, so the damage cannot cancel itself
        // out.
        p[c.byte] ^= 0x10;
        QmIp ip;
        ip.Init(p.data(), p.size());
        QmErr e = ParseErr(ip);
        EXPECT_EQ(e.mess_2, c.mess_2) << c.byte;
        EXPECT_EQ(e.mess_1, "Ошибка разбора заголовка IP пакета");
        EXPECT_EQ(e.func_2, "checksum");
        // The two numbers are the checksum found in the packet and the computed one.
        EXPECT_NE(e.num_param, e.num_2_param);
        // Without checks the same packet parses.
        EXPECT_NO_THROW(ip.Parse(false));
        // IsIp looks at the IP header alone: a changed TTL makes it say no, damage behind the
        // header does not.
        if (c.byte < 20) {
            EXPECT_FALSE(ip.IsIp());
        } else {
            EXPECT_TRUE(ip.IsIp());
        }
    }
}

TEST(QmIpKernel, ZeroUdpChecksumIsComparedLikeAnyOther) {
    std::vector<uint8_t> p = Hex(kUdpEight);
    // The UDP checksum lies at bytes 6 and 7 of the UDP header, so at 26 and 27 of the packet. A
    // zero there commonly means that no checksum was sent, but Parse gives it no such meaning.
    p[26] = 0;
    p[27] = 0;
    QmIp ip;
    ip.Init(p.data(), p.size());
    QmErr e = ParseErr(ip);
    EXPECT_EQ(e.mess_2, "Не совпадает контрольная сумма заголовка UDP пакета");
    EXPECT_EQ(e.num_param, 0);
    // The computed value equals the kernel's own checksum of this packet, as the field itself does
    // not count in the sum.
    EXPECT_EQ(e.num_2_param, 0x86a0);
}

TEST(QmIpGetIpLen, Table) {
    // Claims a total length of 60 and is passed with 20, 59 and 60 held bytes: only the last makes
    // a whole packet.
    std::vector<uint8_t> hdr60(60, 0);
    hdr60[0] = 0x45;
    hdr60[3] = 60;
    std::vector<uint8_t> long_hdr(20, 0);
    long_hdr[0] = 0x4f;  // a 60-byte header, total length 20: not compared
    long_hdr[3] = 20;
    struct Case {
        std::vector<uint8_t> bytes;
        // Passed apart from the vector, so the same bytes can stand for a packet that has only
        // partly arrived.
        size_t n;
        // Zero means that more bytes are needed, not that something is wrong. A bad field throws
        // as soon as its byte is there: 0x65 fails with one byte held, a total length of 19 with
        // four. With three bytes the length field is not complete yet, so the answer is still 0.
        size_t want;
        const char* fails;  // func_2 of the expected error, or null
    } cases[] = {
        {{}, 0, 0, nullptr},
        {{0x45}, 1, 0, nullptr},
        {{0x65}, 1, 0, "(ver != 4)"},
        {{0x44}, 1, 0, "(ihl < 5)"},
        {{0x45, 0, 0}, 3, 0, nullptr},
        {hdr60, 20, 0, nullptr},
        {hdr60, 59, 0, nullptr},
        {hdr60, 60, 60, nullptr},
        {{0x45, 0, 0, 19}, 4, 0, "(len < 20)"},
        {{0x45, 0, 0, 19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 21, 0, "(len < 20)"},
        {long_hdr, 20, 20, nullptr},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        if (c.fails != nullptr) {
            try {
                QmIp::GetIpLen(c.bytes.data(), c.n);
                ADD_FAILURE() << "case " << i << " did not fail";
            } catch (const QmErr& e) {
                EXPECT_EQ(e.func_2, c.fails) << i;
                EXPECT_EQ(e.mess_1, "Ошибка получения длины IP пакета");
            }
        } else {
            // The first case passes the data pointer of an empty vector, which may be null,
            // together with a size of 0.
            EXPECT_EQ(QmIp::GetIpLen(c.bytes.data(), c.n), c.want) << "case " << i;
        }
    }
}

// The kernel's packets back to back, cut into chunks at every position, come
// out whole and in order, as the gateway cuts its tunnel stream.
TEST(QmIpGetIpLen, CutsKernelPacketsOutOfAStream) {
    std::vector<std::vector<uint8_t>> packets = {Hex(kUdpHello), Hex(kTcpSyn), Hex(kUdpEight)};
    std::vector<uint8_t> stream;
    for (auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());
    // The stream is 33 + 60 + 36 = 129 bytes. A chunk of 1 asks for the length after every byte; a
    // chunk of 129 brings all three packets at once.
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        std::vector<uint8_t> pending;
        std::vector<std::vector<uint8_t>> out;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            // The last chunk may be shorter: chunks of 50 give 50, 50 and 29.
            size_t n = std::min(chunk, stream.size() - at);
            pending.insert(pending.end(), stream.begin() + at, stream.begin() + at + n);
            size_t len;
            // A loop and not a single test, since one chunk can complete several packets. It ends
            // on 0, both for a part of a packet and for an empty buffer.
            while ((len = QmIp::GetIpLen(pending.data(), pending.size())) > 0) {
                out.emplace_back(pending.begin(), pending.begin() + len);
                // Only the finished packet is removed; the bytes behind it are the start of the
                // next one and have to stay.
                pending.erase(pending.begin(), pending.begin() + len);
            }
        }
        EXPECT_TRUE(pending.empty()) << chunk;
        ASSERT_EQ(out, packets) << chunk;
    }
}

// Header fields that reach past the held bytes never lead to a read outside
// them: IsIp says no, Parse fails with a clear reason.
TEST(QmIpHostile, FieldsReachingPastTheBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Kept apart from the result of Parse because the two differ in the last case: IsIp does
        // not compare the total length with the held bytes, while Parse does.
        bool is_ip;
        const char* func_2;  // of Parse(); null when it parses
    } cases[] = {
        {"19 bytes", [] {
             std::vector<uint8_t> p = Hex(kUdpHello);
             p.resize(19);
             return p;
         }(),
         false, "(m_size < 20)"},
        {"version 6", Hex("650000140000000040110000000000000000000000"), false, "(m_ver != 4)"},
        {"ihl 4", Hex("44000014000000004011000000000000000000000000"), false, "(m_ihl < 5)"},
        {"total 19", Hex("450000130000000040110000000000000000000000"), false, "(m_len < 20)"},
        {"ihl 15 in 20 bytes", Hex("4f0000140000000040110000000000000000000000"), false, "(m_ihl * 4 > m_size)"},
        {"total beyond bytes", [] {
             std::vector<uint8_t> p = Hex(kUdpHello);
             p.resize(30);
             return p;
         }(),
         true, "(m_len > m_size)"},
    };
    for (Case& c : cases) {
        QmIp ip;
        ip.Init(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(ip.IsIp(), c.is_ip) << c.name;
        // The headers written out above carry a checksum of zero that does not fit them, yet the
        // reason names the field. So the fields are checked before the checksum.
        EXPECT_EQ(ParseErr(ip).func_2, c.func_2) << c.name;
    }

    // UDP and TCP headers that do not fit inside the total length.
    std::vector<uint8_t> p = Hex(kUdpHello);
    // The packet claims 24 bytes and holds 24, so the IP checks pass. The UDP header would need 20
    // + 8 = 28.
    p.resize(24);
    p[3] = 24;
    QmIp ip;
    ip.Init(p.data(), p.size());
    // Without checks, because the changed length no longer fits the header checksum and that would
    // be reported in place of the reason wanted here.
    EXPECT_EQ(ParseErr(ip, false).func_2, "(m_len < m_ihl * 4 + 8)");
    p = Hex(kTcpSyn);
    // One byte less than the 20 + 20 that the two smallest headers need.
    p[3] = 39;
    ip.Init(p.data(), p.size());
    EXPECT_EQ(ParseErr(ip, false).func_2, "(m_len < m_ihl * 4 + 20)");
    p = Hex(kTcpSyn);
    p[32] = 0xf0;  // data offset 15: 60 bytes of TCP header in a 40-byte segment
    ip.Init(p.data(), p.size());
    EXPECT_EQ(ParseErr(ip, false).func_2, "(m_data_offset * 4 > m_len - m_ihl * 4)");
}

TEST(QmIpHostile, OptionsThatOverrunTheirAreaEndTheWalk) {
    std::vector<uint8_t> base = Hex(kTcpSyn);
    struct Case {
        // Replaces the whole options area of the SYN packet, which lies behind 20 bytes of IP
        // header and 20 of fixed TCP header.
        std::vector<uint8_t> area;  // 20 bytes
        // The end option is not counted. An option whose length does not fit is dropped and ends
        // the walk: with 5, 40 in the last two bytes, only the 18 NOPs before it remain. In the
        // last row the lengths 0, 1 and 2 each move on by 2, which gives three options before the
        // end and no endless loop.
        size_t count;
        uint8_t last_kind;
    } cases[] = {
        {{1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 3, 8},  // NOP NOP TS, end
        {{0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 0},    // starts with end
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 20, 1},   // fills the area
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5, 40}, 18, 1},  // length past the end
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7}, 19, 1},   // length byte past the end
        {{2, 0, 2, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3, 2},    // short lengths advance 2
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        std::vector<uint8_t> p = base;
        std::memcpy(p.data() + 40, cases[i].area.data(), 20);
        QmIp ip;
        ip.Init(p.data(), p.size());
        // The new options no longer fit the TCP checksum, so the checks are off. A bad option only
        // ends the walk; it does not make the parse fail.
        ASSERT_NO_THROW(ip.Parse(false)) << i;
        ASSERT_EQ(ip.m_options.size(), cases[i].count) << i;
        // The second case leaves no option at all, and back() must not be called then.
        if (cases[i].count > 0) {
            EXPECT_EQ(ip.m_options.back().kind, cases[i].last_kind) << i;
        }
    }
}

TEST(QmIpCheckSum, Rfc1071ExampleAndOddByte) {
    const uint8_t bytes[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t words[4];
    // Copying keeps the bytes in network order, as in a packet, and gives the words their proper
    // alignment. The result is compared as a plain number.
    std::memcpy(words, bytes, sizeof(words));
    // The words add up to 0x2ddf0; the carry goes back in to give 0xddf2, and the complement of
    // that is 0x220d.
    EXPECT_EQ(QmIp::CheckSum(words, 4, nullptr, nullptr), 0x220d);
    // The odd byte is the high byte of a last word.
    const unsigned char odd = 0x12;
    // 0xddf2 + 0x1200 = 0xeff2 without a carry, so the result is 0x100d.
    EXPECT_EQ(QmIp::CheckSum(words, 4, &odd, nullptr), static_cast<uint16_t>(~(0xddf2 + 0x1200) & 0xffff));
    // With nothing to add the sum is 0, and its complement is 0xffff.
    EXPECT_EQ(QmIp::CheckSum(nullptr, 0, nullptr, nullptr), 0xffff);
}

TEST(QmIpBuild, UdpForExitParsesWithItsChecksums) {
    QmIp ip;
    ip.MakeUdpForExit("10.1.2.3");
    // 20 bytes of IP header, 8 of UDP header and 8 of payload.
    ASSERT_EQ(ip.m_size, 36u);
    QmIp parsed;
    // The built bytes go through a second object, so the checks rest on what is in the packet and
    // not on fields the builder left behind.
    parsed.Init(ip.m_data.data(), ip.m_data.size());
    EXPECT_TRUE(parsed.IsIp());
    ASSERT_NO_THROW(parsed.Parse());
    EXPECT_EQ(parsed.m_id, 57677);
    EXPECT_EQ(parsed.m_flags, 2);
    EXPECT_EQ(parsed.m_ttl, 64);
    EXPECT_EQ(parsed.m_prot, 17);
    EXPECT_EQ(parsed.m_src, QmIp::IpCharToInt(10, 1, 2, 3));
    // The packet goes from the given address to itself.
    EXPECT_EQ(parsed.m_dst, parsed.m_src);
    EXPECT_EQ(parsed.m_src_port, 21212);
    EXPECT_EQ(parsed.m_dst_port, 31313);
    EXPECT_EQ(parsed.m_udp_len, 16);
    const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(parsed.m_udp_data, want, 8), 0);

    // A copy is a packet of its own.
    QmIp copy = parsed;
    // The header and payload pointers must lead into the copy's own bytes. Pointers taken over as
    // they are would still lead into the other packet and dangle once it is gone. The payload
    // begins at 20 + 8 = 28.
    EXPECT_EQ(copy.m_hdr, copy.m_data.data());
    EXPECT_EQ(copy.m_udp_data, copy.m_data.data() + 28);
}

TEST(QmIpBuild, BuildersStayInsideThePacket) {
    QmIp ip;
    ip.m_ver = 4;
    ip.m_ihl = 6;
    ip.m_len = 20;  // shorter than its 24-byte header
    EXPECT_THROW(ip.MakeIp(), QmErr);
    // With a 20-byte header and a total length of 30 the packet can be built, which leaves 10
    // bytes for the transport part.
    ip.m_ihl = 5;
    ip.m_len = 30;
    ip.m_prot = 17;
    ASSERT_NO_THROW(ip.MakeIp());
    ip.m_udp_len = 20;  // 20 + 20 > 30
    // 12 bytes are just what a UDP length of 20 asks for, so the source is long enough and only
    // the packet's own size can be the reason to refuse.
    uint8_t payload[12] = {0};
    ip.m_udp_data = payload;
    EXPECT_THROW(ip.MakeUdp(), QmErr);
    // Changing the ports of a packet too short for a TCP checksum field.
    EXPECT_THROW(ip.Change(0, 1, 0, 2), QmErr);
}

TEST(QmIpBuild, ChangeKeepsTheChecksumsRight) {
    std::vector<uint8_t> p = Hex(kTcpSyn);
    QmIp ip;
    ip.Init(p.data(), p.size());
    ip.Parse();
    // A zero leaves its field as it is: only the source address and the destination port change.
    // The address is part of both checksums, the IP one and, through the pseudo header, the TCP
    // one.
    ip.Change(QmIp::IpCharToInt(192, 168, 5, 5), 0, 0, 8080);
    QmIp again;
    again.Init(ip.m_data.data(), ip.m_data.size());
    // Parsed with checks by a new object, so a checksum that was not brought up to date would
    // throw here.
    ASSERT_NO_THROW(again.Parse());
    EXPECT_EQ(again.m_src, QmIp::IpCharToInt(192, 168, 5, 5));
    EXPECT_EQ(again.m_dst_port, 8080);
    EXPECT_EQ(again.m_src_port, 0xb086);
    // All zero changes nothing.
    std::vector<uint8_t> before = again.m_data;
    again.Change(0, 0, 0, 0);
    EXPECT_EQ(again.m_data, before);
}

TEST(QmIpBuild, SkipEthernet) {
    // 6 bytes of destination, 6 of source and the type 0x0800 for IPv4, 14 in all.
    std::vector<uint8_t> frame = Hex("0102030405060a0b0c0d0e0f0800");
    std::vector<uint8_t> p = Hex(kUdpHello);
    frame.insert(frame.end(), p.begin(), p.end());
    QmIp ip;
    ip.Init(frame.data(), frame.size());
    EXPECT_EQ(ip.SkipEthernet(), 0x0800);
    EXPECT_EQ(ip.m_eth_dst[5], 6);
    EXPECT_EQ(ip.m_eth_src[0], 0x0a);
    // The Ethernet header is cut out of the held bytes, so the IP packet starts at offset 0 and
    // can be parsed as usual.
    EXPECT_EQ(ip.m_data, p);
    EXPECT_TRUE(ip.IsIp());
    // Exactly the Ethernet header with nothing behind it is refused.
    ip.Init(frame.data(), 14);
    EXPECT_THROW(ip.SkipEthernet(), QmErr);
}

TEST(QmIpInit, NullBufferHoldsNothing) {
    QmIp ip;
    // The size is ignored when the pointer is null; taking it over would promise 100 bytes that do
    // not exist.
    ip.Init(nullptr, 100);
    EXPECT_EQ(ip.m_size, 0u);
    EXPECT_EQ(ip.m_hdr, nullptr);
    EXPECT_FALSE(ip.IsIp());
    EXPECT_EQ(ParseErr(ip).func_2, "(m_size < 20)");
    uint8_t a[4] = {1, 2, 3, 4}, b[4] = {0};
    // The destination comes first, as with memcpy.
    QmIp::CopyMem(b, a, 4);
    EXPECT_EQ(std::memcmp(a, b, 4), 0);
}

// Loading new bytes keeps the parsed fields, but not a payload pointer into
// the bytes that are gone: a builder then refuses instead of reading freed memory.
TEST(QmIpInit, ReloadDropsThePayloadPointerIntoTheOldBytes) {
    std::vector<uint8_t> p = Hex(kUdpHello);
    QmIp ip;
    ip.Init(p.data(), p.size());
    ASSERT_NO_THROW(ip.Parse());
    ASSERT_NE(ip.m_udp_data, nullptr);
    std::vector<uint8_t> big(4000, 0);
    ip.Init(big.data(), big.size());
    EXPECT_EQ(ip.m_udp_data, nullptr);
    // The length of the old packet stays while its payload pointer is gone, so a length above zero
    // does not prove that there is a payload.
    EXPECT_EQ(ip.m_udp_len, 13);
    // Works from the header fields kept from the parse, which do not depend on the old bytes.
    ASSERT_NO_THROW(ip.MakeIp());
    try {
        ip.MakeUdp();
        ADD_FAILURE() << "MakeUdp without a payload";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.func_2, "(m_udp_data == NULL)");
    }
}

TEST(QmIpAddress, TextsAndNumbers) {
    // The flag chooses the byte order of the number: false gives the host's order, so 10 is the
    // highest byte.
    uint32_t host = QmIp::IpStrToUint32("10.1.2.3", false);
    EXPECT_EQ(host, 0x0a010203u);
    uint32_t net = QmIp::IpStrToUint32("10.1.2.3", true);
    // Looks at the number as it lies in memory: in network order the first byte is 10 on any
    // machine.
    uint8_t bytes[4];
    std::memcpy(bytes, &net, 4);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 3);
    EXPECT_EQ(QmIp::IpUint32ToStr(host, false), "10.1.2.3");
    EXPECT_EQ(QmIp::IpUint32ToStr(net, true), "10.1.2.3");
    // Too few parts, an empty text, a part above 255 and a null pointer all fail with the same
    // error. The vector's type is written out because a bare list that mixes texts and nullptr has
    // no common type to deduce.
    for (const char* bad : std::vector<const char*>{"10.1.2", "", "10.1.2.256", nullptr}) {
        try {
            QmIp::IpStrToUint32(bad, false);
            ADD_FAILURE() << (bad ? bad : "null");
        } catch (const QmErr& e) {
            EXPECT_EQ(e.func_2, "inet_pton");
            EXPECT_EQ(e.str_param,
                      "Заданное значение не содержит строку символов, представляющую правильный сетевой IP адрес");
        }
    }
}
