// QmIp: loading, checking and parsing IPv4 packets, checksums, address
// conversions, builders and the text form of a packet.
//
// The header fields say how far a packet reaches (header length, total
// length, TCP data offset, option lengths). They come from outside, so every
// one of them is checked against the bytes actually held before it is used to
// read or write.
#include "qm_ip.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstdio>
#include <cstring>

namespace {

// Works byte by byte, so neither the host's byte order nor the alignment of p matters: the bytes
// 01 BB give 443.
uint16_t Rd16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Rd32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void Wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Wr32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Sum of big-endian 16-bit words over n bytes; an odd last byte is the high
// byte of a word whose low byte is 0.
uint64_t SumBytes(const uint8_t* p, size_t n) {
    // Carries gather above bit 15 and stay there for Fold; 64 bits leave ample room for them at
    // packet sizes.
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) sum += Rd16(p + i);
    // The bytes 01 02 03 add up as 0x0102 + 0x0300 = 0x0402.
    if (i < n) sum += static_cast<uint64_t>(p[i]) << 8;
    return sum;
}

// Adds the carries back into the low 16 bits until none is left, then inverts. One pass may make a
// new carry, hence the loop: 0x2FFFE becomes 0xFFFE + 2 = 0x10000, then 0 + 1 = 1, and the result
// is 0xFFFE.
uint16_t Fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

constexpr const char* kParseHead = "Ошибка разбора заголовка IP пакета";

// Does not return, so the lines after a failed test in Parse can rely on the tested value. The two
// numbers carry the offending value and, where there is one, the limit or the value it was
// compared with.
[[noreturn]] void ParseFail(const char* mess_2, const char* func_2, int64_t num, int64_t num_2 = 0) {
    QmErr err;
    err.mess_1 = kParseHead;
    err.func_1 = "QmIp::Parse";
    err.mess_2 = mess_2;
    err.func_2 = func_2;
    err.num_param = num;
    err.num_2_param = num_2;
    throw err;
}

}  // namespace

QmIp::QmIp() = default;

QmIp::~QmIp() { Clear(); }

QmIp::QmIp(const QmIp& other) { Rebase(other); }

QmIp& QmIp::operator=(const QmIp& other) {
    if (this != &other) Rebase(other);
    return *this;
}

// Copies the bytes, then points m_hdr at this object's own storage. A plain memberwise copy would
// leave m_hdr and m_udp_data aimed at the other packet's buffer, which may be freed first. The
// fields are listed by hand, so a field added to the class has to be added here as well.
void QmIp::Rebase(const QmIp& other) {
    m_data = other.m_data;
    m_hdr = m_data.empty() ? nullptr : m_data.data();
    m_size = m_data.size();
    std::memcpy(m_eth_dst, other.m_eth_dst, sizeof(m_eth_dst));
    std::memcpy(m_eth_src, other.m_eth_src, sizeof(m_eth_src));
    m_eth_type = other.m_eth_type;
    m_ver = other.m_ver;
    m_ihl = other.m_ihl;
    m_dscp = other.m_dscp;
    m_ecn = other.m_ecn;
    m_len = other.m_len;
    m_id = other.m_id;
    m_flags = other.m_flags;
    m_offset = other.m_offset;
    m_ttl = other.m_ttl;
    m_prot = other.m_prot;
    m_checksum = other.m_checksum;
    m_src = other.m_src;
    m_dst = other.m_dst;
    m_src_port = other.m_src_port;
    m_dst_port = other.m_dst_port;
    m_tcp_udp_checksum = other.m_tcp_udp_checksum;
    m_seq = other.m_seq;
    m_ack = other.m_ack;
    m_data_offset = other.m_data_offset;
    m_reserved = other.m_reserved;
    m_tcp_flags = other.m_tcp_flags;
    m_window = other.m_window;
    m_urgent = other.m_urgent;
    m_options = other.m_options;
    m_udp_len = other.m_udp_len;
    // A payload outside the packet stays shared by both objects, so its buffer must outlive both.
    // One inside the packet is moved by its offset on the next line: byte 28 there becomes byte 28
    // here.
    m_udp_data = other.m_udp_data;
    if (other.HoldsUdpData()) m_udp_data = m_data.data() + (other.m_udp_data - other.m_data.data());
}

// Tells whether the payload pointer leads into m_data and so goes stale when those bytes are
// replaced or moved. The end itself counts as inside, because an empty payload points there: in a
// packet of 28 bytes with a UDP length of 8, the pointer is at offset 28.
bool QmIp::HoldsUdpData() const {
    if (m_udp_data == nullptr || m_data.empty()) return false;
    const uint8_t* begin = m_data.data();
    return m_udp_data >= begin && m_udp_data <= begin + m_data.size();
}

void QmIp::Init(const void* buf, size_t n) {
    QmLadder("QmIp::Init", [&] {
        // The parsed fields stay as they were, but a payload pointer into the
        // bytes being replaced would point at freed storage.
        if (HoldsUdpData()) m_udp_data = nullptr;
        // The old bytes go in every case: a null buffer or a count of 0 leaves an empty packet and
        // a null m_hdr.
        Data2Vector(buf, n, m_data);
        m_hdr = m_data.empty() ? nullptr : m_data.data();
        // The count of bytes actually held: a null buffer holds none.
        m_size = m_data.size();
    });
}

void QmIp::Data2Vector(const void* buf, size_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (n != 0 && buf != nullptr) {
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        out.assign(p, p + n);
    }
}

// The source must not lie inside v, because the insert may move the storage it is reading from.
void QmIp::Append2Vector(std::vector<uint8_t>& v, const void* buf, size_t n) {
    QmLadder("QmIp::Append2Vector", [&] {
        if (n == 0 || buf == nullptr) return;
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        v.insert(v.end(), p, p + n);
    });
}

// Copies upwards one byte at a time. Overlapping ranges come out right when dst lies below src;
// with dst above src, bytes would be overwritten before they are read.
void QmIp::CopyMem(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

void QmIp::ClearMem(void* p, size_t n) {
    if (n != 0) std::memset(p, 0, n);
}

// Drops the bytes, the Ethernet fields and the parsed fields. The null m_hdr is the mark of an
// absent packet that the checks, Parse and the builders test for.
void QmIp::Clear() {
    m_data.clear();
    m_hdr = nullptr;
    m_size = 0;
    ClearMem(m_eth_dst, sizeof(m_eth_dst));
    ClearMem(m_eth_src, sizeof(m_eth_src));
    m_eth_type = 0;
    ClearParse();
}

// Leaves the bytes, m_hdr and the Ethernet fields alone, so Parse can start from zeros without
// losing what SkipEthernet has stored.
void QmIp::ClearParse() {
    m_ver = 0;
    m_ihl = 0;
    m_dscp = 0;
    m_ecn = 0;
    m_len = 0;
    m_id = 0;
    m_flags = 0;
    m_offset = 0;
    m_ttl = 0;
    m_prot = 0;
    m_checksum = 0;
    m_src = 0;
    m_dst = 0;
    m_src_port = 0;
    m_dst_port = 0;
    m_tcp_udp_checksum = 0;
    m_seq = 0;
    m_ack = 0;
    m_data_offset = 0;
    m_reserved = 0;
    m_tcp_flags = 0;
    m_window = 0;
    m_urgent = 0;
    m_udp_len = 0;
    m_udp_data = nullptr;
    m_options.clear();
}

// The casts come before the shifts because a byte promotes to a signed int, which a shift by 24
// could overflow. 192, 168, 0, 1 give 0xC0A80001.
uint32_t QmIp::IpCharToInt(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
           (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

// ---- checksums ---------------------------------------------------------------

uint16_t QmIp::CheckSum(const uint16_t* words, int count, const unsigned char* odd_byte,
                        const uint16_t* pseudo) {
    // The count is in 16-bit words, not bytes, and a last odd byte is passed on its own: a segment
    // of 5 bytes has count 2 and odd_byte at the fifth. A pseudo header, when given, must hold 12
    // bytes. The result is a host number, to be stored high byte first.
    uint64_t sum = 0;
    if (pseudo != nullptr) sum += SumBytes(reinterpret_cast<const uint8_t*>(pseudo), 12);
    if (words != nullptr && count > 0) {
        sum += SumBytes(reinterpret_cast<const uint8_t*>(words), static_cast<size_t>(count) * 2);
    }
    if (odd_byte != nullptr) sum += static_cast<uint64_t>(*odd_byte) << 8;
    return Fold(sum);
}

// Builds the 12 bytes that a TCP or UDP checksum covers besides the segment: both addresses, a
// zero, the protocol and the segment length. Addresses and protocol come from the held bytes, but
// the length comes from m_len and m_ihl, so those fields must already match the packet. A length
// of 36 with a header of 5 words gives 16.
void QmIp::Pseudo(unsigned char* out) const {
    if (m_hdr == nullptr || m_size < 20) {
        ClearMem(out, 12);
        return;
    }
    std::memcpy(out, m_hdr + 12, 8);
    out[8] = 0;
    out[9] = m_hdr[9];
    Wr16(out + 10, static_cast<uint16_t>(m_len - m_ihl * 4));
}

// Takes the header length from the bytes rather than from m_ihl, so it works before Parse. A
// result of 0 also stands for a header that is absent, too short or not wholly held.
uint16_t QmIp::HeaderCheckSum() const {
    if (m_hdr == nullptr || m_size < 20) return 0;
    size_t hlen = static_cast<size_t>(m_hdr[0] & 0x0F) * 4;
    if (hlen < 20 || hlen > m_size) return 0;
    return HeaderCheckSumAt(m_hdr, hlen);
}

// The caller must have checked header_len: below 12 the subtraction would wrap round to a huge
// count.
uint16_t QmIp::HeaderCheckSumAt(const unsigned char* hdr, size_t header_len) {
    // Bytes 10-11 (the stored checksum) count as zero.
    return Fold(SumBytes(hdr, 10) + SumBytes(hdr + 12, header_len - 12));
}

// Sums the pseudo header and the segment around the two bytes of the stored checksum, found at
// check_offset: 6 for UDP, 16 for TCP. Leaving them out equals counting them as zero, so the same
// call serves for verifying and for building. The offset must be even, or the bytes after the gap
// would pair up into different words.
uint16_t QmIp::TransportCheckSum(size_t check_offset) const {
    size_t hlen = static_cast<size_t>(m_ihl) * 4;
    // Callers check these; a misuse reads nothing rather than too much.
    if (m_hdr == nullptr || hlen < 20 || m_len > m_size || m_len < hlen + check_offset + 2) return 0;
    size_t tlen = static_cast<size_t>(m_len) - hlen;
    uint8_t pseudo[12];
    Pseudo(pseudo);
    const uint8_t* t = m_hdr + hlen;
    return Fold(SumBytes(pseudo, 12) + SumBytes(t, check_offset) +
                SumBytes(t + check_offset + 2, tlen - check_offset - 2));
}

// ---- checks and parsing ------------------------------------------------------

bool QmIp::IsIp() {
    if (m_hdr == nullptr || m_size < 20) return false;
    if ((m_hdr[0] >> 4) != 4) return false;
    size_t ihl = m_hdr[0] & 0x0F;
    if (ihl < 5) return false;
    if (Rd16(m_hdr + 2) < 20) return false;
    // A header that claims more bytes than are held is no IPv4 packet.
    if (ihl * 4 > m_size) return false;
    // HeaderCheckSum returns 0 for a header it cannot sum, so the length tests above have to come
    // first; otherwise a stored 0 would match.
    return HeaderCheckSum() == Rd16(m_hdr + 10);
}

// The same test as IsIp for a buffer the caller holds, without loading it into the packet; a
// change to one belongs in the other.
bool QmIp::IsIpAt(const unsigned char* buf, size_t n) {
    if (buf == nullptr || n < 20) return false;
    if ((buf[0] >> 4) != 4) return false;
    size_t ihl = buf[0] & 0x0F;
    if (ihl < 5) return false;
    if (Rd16(buf + 2) < 20) return false;
    if (ihl * 4 > n) return false;
    return Fold(SumBytes(buf, 10) + SumBytes(buf + 12, ihl * 4 - 12)) == Rd16(buf + 10);
}

// Fills the fields from the held bytes, each length being tested before it is used to reach
// further. With check the stored checksums must match too; with header_only it ends after the
// addresses. A failure in the middle leaves the fields read so far set and the rest at zero.
void QmIp::Parse(bool check, bool header_only) {
    QmLadder("QmIp::Parse", [&] {
        ClearParse();
        if (m_hdr == nullptr || m_size < 20)
            ParseFail("Неправильный размер заголовка", "(m_size < 20)", static_cast<int64_t>(m_size));
        m_ver = m_hdr[0] >> 4;
        if (m_ver != 4) ParseFail("Данные не содержат 4 версию", "(m_ver != 4)", m_ver);
        m_ihl = m_hdr[0] & 0x0F;
        if (m_ihl < 5) ParseFail("Размер заголовка меньне 5 блоков по 4 байта", "(m_ihl < 5)", m_ihl);
        // The byte 0xB9 splits into DSCP 46 and ECN 1.
        m_dscp = m_hdr[1] >> 2;
        m_ecn = m_hdr[1] & 3;
        m_len = Rd16(m_hdr + 2);
        if (m_len < 20) ParseFail("Размер пакета меньше 20 байт", "(m_len < 20)", m_len);
        m_id = Rd16(m_hdr + 4);
        // The top 3 bits are the flags and the low 13 the fragment offset in units of 8 bytes:
        // 0x4000 gives flags 2 and offset 0.
        uint16_t fo = Rd16(m_hdr + 6);
        m_flags = static_cast<uint8_t>(fo >> 13);
        m_offset = fo & 0x1FFF;
        m_ttl = m_hdr[8];
        m_prot = m_hdr[9];
        m_checksum = Rd16(m_hdr + 10);
        const size_t hlen = static_cast<size_t>(m_ihl) * 4;
        if (check) {
            // Must precede the sum: HeaderCheckSum returns 0 for a header that runs past the data,
            // which would be reported as a wrong checksum, or pass if the stored one were 0.
            if (hlen > m_size)
                ParseFail("Размер заголовка больше размера полученных данных", "(m_ihl * 4 > m_size)", m_ihl,
                          static_cast<int64_t>(m_size));
            uint16_t sum = HeaderCheckSum();
            if (sum != m_checksum)
                ParseFail("Не совпадает контрольная сумма заголовка IP пакета", "checksum", m_checksum, sum);
        }
        m_src = Rd32(m_hdr + 12);
        m_dst = Rd32(m_hdr + 16);
        if (header_only) return;
        // For protocols other than TCP and UDP the ports and all later fields keep the zeros from
        // ClearParse.
        if (m_prot != 6 && m_prot != 17) return;

        // The transport header lies inside the total length, and the total
        // length inside the bytes held.
        if (m_len > m_size)
            ParseFail("Длина IP пакета больше размера полученных данных", "(m_len > m_size)", m_len,
                      static_cast<int64_t>(m_size));
        // With a header of 20 bytes, UDP needs 28 in all and TCP 40. As m_len is already known to
        // fit the held bytes, passing this test also covers hlen and the fixed fields read through
        // t.
        const size_t need = hlen + (m_prot == 17 ? 8 : 20);
        if (m_len < need)
            ParseFail(m_prot == 17 ? "Размер пакета меньше заголовка UDP" : "Размер пакета меньше заголовка TCP",
                      m_prot == 17 ? "(m_len < m_ihl * 4 + 8)" : "(m_len < m_ihl * 4 + 20)", m_len,
                      static_cast<int64_t>(need));
        const uint8_t* t = m_hdr + hlen;
        m_src_port = Rd16(t);
        m_dst_port = Rd16(t + 2);

        if (m_prot == 17) {
            m_tcp_udp_checksum = Rd16(t + 6);
            if (check) {
                uint16_t sum = TransportCheckSum(6);
                if (sum != m_tcp_udp_checksum)
                    ParseFail("Не совпадает контрольная сумма заголовка UDP пакета", "checksum",
                              m_tcp_udp_checksum, sum);
            }
            m_udp_len = Rd16(t + 4);
            // Points into m_data and is no copy: it lasts until the bytes change. Init,
            // SkipEthernet and MakeIp set it to null for that reason.
            m_udp_data = t + 8;
            return;
        }

        m_tcp_udp_checksum = Rd16(t + 16);
        if (check) {
            uint16_t sum = TransportCheckSum(16);
            if (sum != m_tcp_udp_checksum)
                ParseFail("Не совпадает контрольная сумма заголовка TCP пакета", "checksum", m_tcp_udp_checksum,
                          sum);
        }
        m_seq = Rd32(t + 4);
        m_ack = Rd32(t + 8);
        // One word holds the data offset, 3 reserved bits and 9 flags: 0x5012 gives offset 5,
        // reserved 0 and flags 0x012, which are ACK and SYN.
        uint16_t w = Rd16(t + 12);
        m_data_offset = static_cast<uint8_t>(w >> 12);
        m_reserved = static_cast<uint8_t>((w >> 9) & 7);
        m_tcp_flags = w & 0x1FF;
        m_window = Rd16(t + 14);
        m_urgent = Rd16(t + 18);

        // Five words are the fixed 20 bytes, so there are no options. Smaller values leave here
        // too, which keeps the subtraction below from wrapping.
        if (m_data_offset <= 5) return;
        // A data offset of 8 leaves 8 * 4 - 20 = 12 bytes of options.
        const size_t area = static_cast<size_t>(m_data_offset) * 4 - 20;
        if (hlen + 20 + area > m_len)
            ParseFail("Размер заголовка TCP больше размера пакета", "(m_data_offset * 4 > m_len - m_ihl * 4)",
                      m_data_offset, m_len);
        const uint8_t* o = t + 20;
        size_t pos = 0;
        while (pos < area) {
            uint8_t kind = o[pos];
            // Kind 0 ends the list and is not recorded. Kind 1 is a single byte without a length,
            // so the walk moves on by one.
            if (kind == 0) break;
            QmIpOpt opt;
            opt.kind = kind;
            if (kind == 1) {
                pos += 1;
            } else {
                // An option whose length byte or data lie beyond the option
                // area is cut off: the walk ends without it.
                if (pos + 1 >= area) break;
                opt.len = o[pos + 1];
                // A length of 0 or 1 still moves on by the two bytes already read; stepping by the
                // length itself would loop forever on 0.
                if (opt.len <= 2) {
                    pos += 2;
                } else {
                    if (pos + opt.len > area) break;
                    // The length counts the kind and length bytes too: 02 04 05 B4 is kind 2,
                    // length 4, with the data 05 B4.
                    opt.data.assign(o + pos + 2, o + pos + opt.len);
                    pos += opt.len;
                }
            }
            m_options.push_back(std::move(opt));
        }
    });
}

// Tells how many bytes the packet at the start of buf takes up. 0 means that more bytes are
// needed, while a start that cannot be an IPv4 packet throws. A caller gathering data can
// therefore read on after 0 and must give up after an error.
size_t QmIp::GetIpLen(const unsigned char* buf, size_t n) {
    return QmLadder("QmIp::GetIpLen", [&]() -> size_t {
        if (n == 0 || buf == nullptr) return 0;
        QmErr err;
        err.mess_1 = "Ошибка получения длины IP пакета";
        err.func_1 = "QmIp::GetIpLen";
        unsigned ver = buf[0] >> 4;
        if (ver != 4) {
            err.mess_2 = "Заголовок IP пакета не содержит 4 версию";
            err.func_2 = "(ver != 4)";
            err.num_param = ver;
            throw err;
        }
        unsigned ihl = buf[0] & 0x0F;
        if (ihl < 5) {
            err.mess_2 = "Размер IP заголовка меньне 5 блоков по 4 байта";
            err.func_2 = "(ihl < 5)";
            err.num_param = ihl;
            throw err;
        }
        // Version and header length need only the first byte, so bad data is refused even before
        // the length field has arrived.
        if (n < 4) return 0;
        size_t len = static_cast<size_t>(buf[2]) * 256 + buf[3];
        if (len < 20) {
            err.mess_2 = "Размер IP пакета меньше 20 байт";
            err.func_2 = "(len < 20)";
            err.num_param = static_cast<int64_t>(len);
            throw err;
        }
        // Length bytes 00 24 mean 36: with 20 bytes held the answer is 0, with 50 it is 36, and
        // the other 14 belong to whatever follows.
        return len > n ? 0 : len;
    });
}

// ---- addresses ---------------------------------------------------------------

uint32_t QmIp::IpStrToUint32(const char* text, bool network_order) {
    return QmLadder("QmIp::IpStrToUint32", [&]() -> uint32_t {
        QmErr err;
        err.mess_1 = "Ошибка преобразования IP адреса из строки в число";
        err.func_1 = "QmIp::IpStrToUint32";
        err.mess_2 = "Ошибка функции преобразования IP адреса";
        err.func_2 = "inet_pton";
        err.opt_param = text != nullptr ? text : "";
        struct in_addr a {};
        // A null text does not reach inet_pton; it takes the same path as a malformed address.
        int rc = text != nullptr ? inet_pton(AF_INET, text, &a) : 0;
        if (rc == 0) {
            err.str_param = "Заданное значение не содержит строку символов, представляющую правильный сетевой IP адрес";
            throw err;
        }
        if (rc < 0) {
            err.str_param = "Заданное значение не содержит допустимого значения семейства IP адресов";
            err.SetErrno(errno);
            throw err;
        }
        return network_order ? a.s_addr : ntohl(a.s_addr);
    });
}

std::string QmIp::IpUint32ToStr(uint32_t address, bool network_order) {
    return QmLadder("QmIp::IpUint32ToStr", [&]() -> std::string {
        struct in_addr a {};
        // inet_ntop expects network order, so only a host number is swapped; the flag must be the
        // one the address was made with.
        a.s_addr = network_order ? address : htonl(address);
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) {
            QmErr err;
            err.mess_1 = "Ошибка преобразования IP адреса из числа в строку";
            err.func_1 = "QmIp::IpUint32ToStr";
            err.mess_2 = "Ошибка функции преобразования IP адреса";
            err.func_2 = "inet_ntop";
            err.uint32_param = address;
            err.SetErrno(errno);
            throw err;
        }
        return std::string(text);
    });
}

// ---- Ethernet and builders ---------------------------------------------------

uint16_t QmIp::SkipEthernet() {
    return QmLadder("QmIp::SkipEthernet", [&]() -> uint16_t {
        // At least one byte must remain after the 14 of the Ethernet header, so the packet is
        // never left empty here.
        if (m_size <= 14) {
            QmErr err;
            err.mess_1 = "Ошибка проверки Ethernet пакета";
            err.func_1 = "QmIp::SkipEthernet";
            err.mess_2 = "Размер пакета должен быть более 14 байт";
            err.func_2 = "(n <= 14)";
            err.num_param = static_cast<int64_t>(m_size);
            throw err;
        }
        // The payload pointer of an earlier parse would point 14 bytes off.
        if (HoldsUdpData()) m_udp_data = nullptr;
        // Destination, source and type have to be read before the erase, which moves the later
        // bytes over them.
        std::memcpy(m_eth_dst, m_data.data(), 6);
        std::memcpy(m_eth_src, m_data.data() + 6, 6);
        m_eth_type = Rd16(m_data.data() + 12);
        // The IP header now starts at offset 0, where Parse looks for it. A second call on the
        // same data would cut 14 bytes off the IP packet itself.
        m_data.erase(m_data.begin(), m_data.begin() + 14);
        m_hdr = m_data.data();
        m_size = m_data.size();
        return m_eth_type;
    });
}

// Builds the header from the fields, which the caller sets first. The whole packet of m_len bytes
// is made anew and zeroed, so header options and payload are zeros until someone fills them;
// MakeUdp therefore comes after this call.
void QmIp::MakeIp() {
    QmLadder("QmIp::MakeIp", [&] {
        QmErr err;
        err.mess_1 = "Ошибка формирования IP пакета";
        err.func_1 = "QmIp::MakeIp";
        if (m_ihl < 5 || m_ihl > 15) {
            err.mess_2 = "Неправильный размер заголовка";
            err.func_2 = "((m_ihl < 5) || (m_ihl > 15))";
            err.num_param = m_ihl;
            throw err;
        }
        // The header alone must fit: with m_ihl 5, m_len has to be 20 or more, or the writes below
        // would run past the storage.
        if (m_len < m_ihl * 4) {
            err.mess_2 = "Размер пакета меньше размера заголовка";
            err.func_2 = "(m_len < m_ihl * 4)";
            err.num_param = m_len;
            err.num_2_param = m_ihl;
            throw err;
        }
        // A payload pointer into the old storage would not survive the resize.
        if (HoldsUdpData()) m_udp_data = nullptr;
        m_data.assign(m_len, 0);
        m_hdr = m_data.data();
        m_size = m_data.size();
        // Version 4 with 5 words gives the byte 0x45.
        m_hdr[0] = static_cast<uint8_t>((m_ver << 4) | (m_ihl & 0x0F));
        m_hdr[1] = static_cast<uint8_t>((m_dscp << 2) | (m_ecn & 3));
        Wr16(m_hdr + 2, m_len);
        Wr16(m_hdr + 4, m_id);
        Wr16(m_hdr + 6, static_cast<uint16_t>((m_flags << 13) | (m_offset & 0x1FFF)));
        m_hdr[8] = m_ttl;
        m_hdr[9] = m_prot;
        Wr32(m_hdr + 12, m_src);
        Wr32(m_hdr + 16, m_dst);
        // Comes after the other fields are in place, since it sums the written bytes and takes the
        // header length from the first of them.
        m_checksum = HeaderCheckSum();
        Wr16(m_hdr + 10, m_checksum);
    });
}

// Writes the UDP header and payload into the packet made by MakeIp. m_udp_len counts the 8 header
// bytes as well as the data.
void QmIp::MakeUdp() {
    QmLadder("QmIp::MakeUdp", [&] {
        QmErr err;
        err.mess_1 = "Ошибка формирования UDP пакета";
        err.func_1 = "QmIp::MakeUdp";
        const size_t hlen = static_cast<size_t>(m_ihl) * 4;
        // Demanding m_size equal to m_len catches a missing MakeIp or a length changed since. With
        // m_len 36 and a header of 20, a UDP length of 16 just fits, as 20 + 16 = 36.
        if (m_hdr == nullptr || m_ihl < 5 || m_size != m_len || hlen + 8 > m_len || m_udp_len < 8 ||
            hlen + m_udp_len > m_len) {
            err.mess_2 = "Длина UDP не помещается в пакет";
            err.func_2 = "(m_ihl * 4 + m_udp_len > m_len)";
            err.num_param = m_udp_len;
            err.num_2_param = m_len;
            throw err;
        }
        if (m_udp_len > 8 && m_udp_data == nullptr) {
            err.mess_2 = "Не заданы данные UDP пакета";
            err.func_2 = "(m_udp_data == NULL)";
            err.num_param = m_udp_len;
            throw err;
        }
        uint8_t* u = m_hdr + hlen;
        Wr16(u, m_src_port);
        Wr16(u + 2, m_dst_port);
        Wr16(u + 4, m_udp_len);
        Wr16(u + 6, 0);
        // memmove, because the payload may already lie in this packet, as it does when MakeUdp is
        // called again.
        if (m_udp_len > 8) std::memmove(u + 8, m_udp_data, m_udp_len - 8u);
        // From here on the payload is the packet's own copy, and the caller's buffer is no longer
        // needed.
        m_udp_data = u + 8;
        // The sum covers ports, length and payload, so all of them must have been written by now.
        m_tcp_udp_checksum = TransportCheckSum(6);
        Wr16(u + 6, m_tcp_udp_checksum);
    });
}

void QmIp::MakeUdpForExit(const char* ip) {
    QmLadder("QmIp::MakeUdpForExit", [&] {
        static const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // Converted before Clear, so a bad address throws while the old packet is still whole.
        uint32_t addr = IpStrToUint32(ip, false);
        Clear();
        m_ver = 4;
        m_ihl = 5;
        // 20 bytes of IP header, 8 of UDP header and 8 of payload make 36; m_udp_len below is the
        // last two, 16.
        m_len = 36;
        m_id = 57677;
        m_flags = 2;
        m_offset = 0;
        m_ttl = 64;
        m_prot = 17;
        m_src = addr;
        m_dst = addr;
        m_src_port = 21212;
        m_dst_port = 31313;
        m_udp_len = 16;
        // The static array lies outside m_data, so MakeIp keeps this pointer when it replaces the
        // storage, and MakeUdp can copy from it.
        m_udp_data = payload;
        MakeIp();
        MakeUdp();
    });
}

// Rewrites addresses and ports in the held bytes and in the fields alike, then renews the
// checksums. A zero argument means "leave as it is", so zero cannot be set as a value. Arguments
// are in host order: 0x0A000001 is written as 10.0.0.1. Parse or the builders must have run first,
// since m_ihl and m_len come from them.
void QmIp::Change(uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port) {
    QmLadder("QmIp::Change", [&] {
        if (src == 0 && src_port == 0 && dst == 0 && dst_port == 0) return;
        // For a plain header of 20 bytes the test below asks for a length of at least 20 + 16 + 2
        // = 38.
        const size_t hlen = static_cast<size_t>(m_ihl) * 4;
        // The ports and the checksum at segment offset 16 must lie inside
        // the packet that is held.
        if (m_hdr == nullptr || m_ihl < 5 || hlen > m_size || m_len > m_size || m_len < hlen + 18) {
            QmErr err;
            err.mess_1 = "Ошибка изменения IP пакета";
            err.func_1 = "QmIp::Change";
            err.mess_2 = "Размер пакета не соответствует заголовку";
            err.func_2 = "((m_len > m_size) || (m_len < m_ihl * 4 + 18))";
            err.num_param = m_len;
            err.num_2_param = static_cast<int64_t>(m_size);
            throw err;
        }
        bool addr_changed = false;
        if (src != 0) {
            m_src = src;
            Wr32(m_hdr + 12, src);
            addr_changed = true;
        }
        if (dst != 0) {
            m_dst = dst;
            Wr32(m_hdr + 16, dst);
            addr_changed = true;
        }
        uint8_t* t = m_hdr + hlen;
        if (src_port != 0) {
            m_src_port = src_port;
            Wr16(t, src_port);
        }
        if (dst_port != 0) {
            m_dst_port = dst_port;
            Wr16(t + 2, dst_port);
        }
        // The header checksum covers the addresses but not the ports, so a change of ports alone
        // leaves it valid.
        if (addr_changed) {
            m_checksum = HeaderCheckSum();
            Wr16(m_hdr + 10, m_checksum);
        }
        // The pseudo header takes the addresses from the held bytes, so this sum depends on them
        // as well as on the ports and must come after every write above.
        m_tcp_udp_checksum = TransportCheckSum(16);
        Wr16(t + 16, m_tcp_udp_checksum);
    });
}

// ---- text form ---------------------------------------------------------------

std::string QmIp::Print2String() {
    // Prints the fields, not the bytes: without a Parse or a builder before it, the text shows
    // zeros. A protocol other than TCP or UDP gets the IP part alone.
    return QmLadder("QmIp::Print2String", [&]() -> std::string {
        std::string s;
        char line[256];
        auto add = [&](const char* label, unsigned long value) {
            std::snprintf(line, sizeof(line), "%s: %lu\n", label, value);
            s += line;
        };
        auto addr = [&](const char* label, uint32_t a) {
            std::snprintf(line, sizeof(line), "%s: %d.%d.%d.%d\n", label, static_cast<int>(a >> 24),
                          static_cast<int>((a >> 16) & 0xFF), static_cast<int>((a >> 8) & 0xFF),
                          static_cast<int>(a & 0xFF));
            s += line;
        };
        s += "---------------------------- IP ----------------------------\n";
        add("Версия", m_ver);
        add("Размер заголовка (байт)", m_ihl * 4ul);
        add("DSCP", m_dscp);
        add("ECN", m_ecn);
        add("Общая длина пакета", m_len);
        add("Идентификатор", m_id);
        add("Флаги", m_flags);
        // The field counts units of 8 bytes: 185 is printed as 1480.
        add("Смещение фрагмента (байт)", m_offset * 8ul);
        add("Время жизни", m_ttl);
        add("Протокол", m_prot);
        add("Контрольная сумма", m_checksum);
        addr("Адрес отправителя", m_src);
        addr("Адрес получателя", m_dst);
        if (m_prot == 6) {
            s += "---------------------------- TCP ---------------------------\n";
            add("Порт отправителя", m_src_port);
            add("Порт получателя", m_dst_port);
            add("Номер последовательности", m_seq);
            add("Номер подтверждения", m_ack);
            add("Размер заголовка (байт)", m_data_offset * 4ul);
            add("Зарезервировано", m_reserved);
            std::snprintf(line, sizeof(line),
                          "Флаги: NS[%d], CWR[%d], ECE[%d], URG[%d], ACK[%d], PSH[%d], RST[%d], SYN[%d], FIN[%d]\n",
                          (m_tcp_flags >> 8) & 1, (m_tcp_flags >> 7) & 1, (m_tcp_flags >> 6) & 1,
                          (m_tcp_flags >> 5) & 1, (m_tcp_flags >> 4) & 1, (m_tcp_flags >> 3) & 1,
                          (m_tcp_flags >> 2) & 1, (m_tcp_flags >> 1) & 1, m_tcp_flags & 1);
            s += line;
            add("Окно", m_window);
            add("Контрольная сумма", m_tcp_udp_checksum);
            add("Указатель срочности", m_urgent);
            for (size_t i = 0; i < m_options.size(); ++i) {
                const QmIpOpt& o = m_options[i];
                std::snprintf(line, sizeof(line), "Опция %zu: номер %u, длина %u, размер данных %zu\n", i + 1,
                              static_cast<unsigned>(o.kind), static_cast<unsigned>(o.len), o.data.size());
                s += line;
                // Rd32 reads two numbers of 4 bytes each, so the data must be exactly 8 bytes
                // long, whatever the length field says.
                if (o.kind == 8 && o.len == 10 && o.data.size() == 8) {
                    std::snprintf(line, sizeof(line), "\tМетка времени: %u, ответная метка времени: %u\n",
                                  Rd32(o.data.data()), Rd32(o.data.data() + 4));
                    s += line;
                }
            }
        } else if (m_prot == 17) {
            s += "---------------------------- UDP ---------------------------\n";
            add("Порт отправителя", m_src_port);
            add("Порт получателя", m_dst_port);
            add("Длина UDP", m_udp_len);
            add("Контрольная сумма", m_tcp_udp_checksum);
        }
        s += "---------------------------- END ---------------------------\n";
        return s;
    });
}

void QmIp::Print() {
    QmLadder("QmIp::Print", [&] {
        std::string s = Print2String();
        // Written by count and not as a format string, so the text goes out unchanged.
        std::fwrite(s.data(), 1, s.size(), stdout);
    });
}
