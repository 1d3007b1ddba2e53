#pragma once
// What the raw sends share: the reading of an IPv4 header that decides how
// a packet leaves, and the rule by which a packet is cut into fragments
// (socket_raw.cpp sends one packet, socket_raw_batch.cpp many in batches).

#include <errno.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm_ip.h"

namespace rawparts {

// Fragments are cut for a path of 1500 bytes at most, or for the smaller
// MTU known for the destination.
inline constexpr size_t kFragmentMtu = 1500;
// The least MTU of an IPv4 path: a 60-byte header and 8 bytes beside it.
inline constexpr size_t kLeastMtu = 68;
// The longest IPv4 header.
inline constexpr size_t kMaxHeader = 60;

inline size_t HeaderLen(const uint8_t* p) { return static_cast<size_t>(p[0] & 0x0F) * 4; }

// Whether the packet at p may not be fragmented (its DF bit).
inline bool DontFragment(const uint8_t* p) { return (p[6] & 0x40) != 0; }

// The addresses of the packet at p, in network order.
inline uint32_t SourceOf(const uint8_t* p) {
    uint32_t src = 0;
    std::memcpy(&src, p + 12, 4);
    return src;
}
inline uint32_t DestinationOf(const uint8_t* p) {
    uint32_t dst = 0;
    std::memcpy(&dst, p + 16, 4);
    return dst;
}

// Payload bytes per fragment: what fits beside the packet's real header on
// a path of mtu bytes, a multiple of 8 (1480 for a 20-byte header on 1500).
inline size_t FragmentUnit(size_t header_len, size_t mtu) { return ((mtu - header_len) / 8) * 8; }

// Whether the packet of len bytes at p can be cut for a path of mtu bytes:
// a header of its own length within the packet, and a size an IPv4 header
// can state.
inline bool Cuttable(const uint8_t* p, size_t len, size_t mtu) {
    const size_t header_len = HeaderLen(p);
    return mtu >= kLeastMtu && len <= 0xFFFF && header_len >= 20 && header_len < len;
}

// The fragments of a packet of len bytes (header included) cut for mtu.
inline size_t FragmentCount(size_t header_len, size_t len, size_t mtu) {
    const size_t unit = FragmentUnit(header_len, mtu);
    return (len - header_len + unit - 1) / unit;
}

// The fragment field (flags and offset) of the packet at p, and its offset
// in bytes.
inline uint16_t FragmentField(const uint8_t* p) { return static_cast<uint16_t>((p[6] << 8) | p[7]); }
inline size_t FragmentOffset(const uint8_t* p) { return static_cast<size_t>(FragmentField(p) & 0x1FFF) * 8; }
// Whether the packet at p is a fragment that more of its datagram follows.
inline bool MoreFragments(const uint8_t* p) { return (FragmentField(p) & 0x2000) != 0; }

// Writes at h the header of the fragment of the packet at p that carries
// size bytes of its payload from at on (a multiple of 8): the packet's own
// header, options included, with the fragment's length, its offset (a
// packet that is a fragment itself keeps its place: its own offset is
// added), the more-fragments flag where more says so (where more of the
// payload follows, or the packet was not the last piece of its own), and the
// checksum anew.
inline void WriteFragmentHeader(const uint8_t* p, size_t at, size_t size, bool more, uint8_t* h) {
    const size_t header_len = HeaderLen(p);
    std::memcpy(h, p, header_len);
    const uint16_t offset = static_cast<uint16_t>(((FragmentField(p) & 0x1FFF) + at / 8) & 0x1FFF);
    const uint16_t fo = static_cast<uint16_t>(offset | (more ? 0x2000 : 0));
    h[6] = static_cast<uint8_t>(fo >> 8);
    h[7] = static_cast<uint8_t>(fo);
    const size_t total = header_len + size;
    h[2] = static_cast<uint8_t>(total >> 8);
    h[3] = static_cast<uint8_t>(total);
    const uint16_t sum = QmIp::HeaderCheckSumAt(h, header_len);
    h[10] = static_cast<uint8_t>(sum >> 8);
    h[11] = static_cast<uint8_t>(sum);
}

// Whether the packet of len bytes at b carries the part of a datagram that
// follows on the fragment of len_a bytes at a: the same header but for the
// length, the fragment field and the checksum (the same datagram, sender,
// options, TTL), a payload of its own, and its offset where a's payload
// ends (a more-fragments flag on a, whose payload is a multiple of 8).
inline bool FollowsOn(const uint8_t* a, size_t len_a, const uint8_t* b, size_t len_b) {
    const size_t header_len = HeaderLen(a);
    if (len_b < 20 || HeaderLen(b) != header_len || len_b <= header_len || !MoreFragments(a)) return false;
    const size_t payload_a = len_a - header_len;
    if (payload_a % 8 != 0 || FragmentOffset(b) != FragmentOffset(a) + payload_a) return false;
    return std::memcmp(a, b, 2) == 0 && std::memcmp(a + 4, b + 4, 2) == 0 && (a[6] & 0xC0) == (b[6] & 0xC0) &&
           std::memcmp(a + 8, b + 8, 2) == 0 && std::memcmp(a + 12, b + 12, header_len - 12) == 0;
}

// A failure of a send that concerns the packet, not the socket: the kernel
// refused this destination (route, filter, broadcast), or had no room for
// it at the moment. Errors without a system error (a short packet, a short
// write) and faults of the descriptor itself are none.
inline bool IsPacketRefusal(int error) {
    switch (error) {
        case 0:
        case EBADF:
        case ENOTSOCK:
        case EFAULT:
        case EDESTADDRREQ:
        case ENOTCONN:
        case EOPNOTSUPP:
            return false;
        default:
            return true;
    }
}

// Whether the sender of the packet of len bytes at p (its header checked
// for length) would get a "fragmentation needed" (gw_icmp): a whole packet
// or a first fragment, and no ICMP error (an error is never answered with
// one). The book's bucket is spent on no other.
inline bool Answerable(const uint8_t* p, size_t len) {
    if (((p[6] & 0x1F) | p[7]) != 0) return false;
    const size_t header = HeaderLen(p);
    if (p[9] != 1) return true;
    if (header < 20 || len <= header) return false;
    const uint8_t type = p[header];
    return type != 3 && type != 4 && type != 5 && type != 11 && type != 12;
}

}  // namespace rawparts
