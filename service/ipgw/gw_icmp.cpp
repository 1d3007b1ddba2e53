// The ICMP errors of the IP gateway: what an error quotes, and the
// "fragmentation needed" a side answers with.
#include "gw_icmp.h"

#include <algorithm>
#include <cstring>

#include "qm_ip.h"

namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kFragNeeded = 4;
constexpr uint8_t kTimeExceeded = 11;
// What an error quotes of the payload after the packet's header: the first
// 8 bytes, which hold the ports (or an echo's identifier and number) its
// sender's IP layer finds the socket by. Quoting no more keeps the error
// below the least path MTU a host keeps (552 bytes), so no route back, not
// even one a forged error has shrunk, cuts it into fragments; a later
// fragment carries no ICMP header, and no filter could tell whose it is.
constexpr size_t kQuotedPayload = 8;

uint32_t AddressAt(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

size_t HeaderBytes(const uint8_t* p) { return static_cast<size_t>(p[0] & 0x0F) * 4; }

// The first fragment (or the whole packet): the one whose payload begins
// with the protocol's own header.
bool FirstPiece(const uint8_t* p) { return ((p[6] & 0x1F) | p[7]) == 0; }

// The ICMP types that are errors about another packet (unreachable, source
// quench, redirect, time exceeded, parameter problem): none is answered
// with an error of its own.
bool IsErrorType(uint8_t type) {
    return type == kUnreachable || type == 4 || type == 5 || type == kTimeExceeded || type == 12;
}

uint16_t Sum(const uint8_t* p, size_t n) {
    return QmIp::CheckSum(reinterpret_cast<const uint16_t*>(p), static_cast<int>(n / 2), n % 2 ? p + n - 1 : nullptr,
                          nullptr);
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

bool GwQuotedAddresses(const uint8_t* packet, size_t len, uint32_t& src, uint32_t& dst, uint8_t* prot) {
    if (len < 20 || (packet[0] >> 4) != 4 || packet[9] != kIcmp || !FirstPiece(packet)) return false;
    const size_t icmp = HeaderBytes(packet);
    if (icmp < 20 || len < icmp + 8 + 20) return false;
    const uint8_t type = packet[icmp];
    if (type != kUnreachable && type != kTimeExceeded) return false;
    const uint8_t* quoted = packet + icmp + 8;
    if ((quoted[0] >> 4) != 4) return false;
    src = AddressAt(quoted + 12);
    dst = AddressAt(quoted + 16);
    if (prot != nullptr) *prot = quoted[9];
    return true;
}

std::vector<uint8_t> GwFragNeeded(const uint8_t* packet, size_t len, uint16_t mtu) {
    if (len < 20 || (packet[6] & 0x40) == 0 || !FirstPiece(packet)) return {};
    const size_t header = HeaderBytes(packet);
    if (header < 20 || header > len) return {};
    // An error is never answered with another one.
    if (packet[9] == kIcmp && (len < header + 1 || IsErrorType(packet[header]))) return {};
    const size_t quoted = std::min(len, header + kQuotedPayload);
    std::vector<uint8_t> out(20 + 8 + quoted, 0);
    uint8_t* ip = out.data();
    ip[0] = 0x45;
    // As the host's own errors go: precedence "internetwork control".
    ip[1] = 0xC0;
    Put16(ip + 2, static_cast<uint16_t>(out.size()));
    ip[8] = 64;
    ip[9] = kIcmp;
    // The source stays 0; the destination is the refused packet's source.
    std::memcpy(ip + 16, packet + 12, 4);
    Put16(ip + 10, Sum(ip, 20));
    uint8_t* icmp = ip + 20;
    icmp[0] = kUnreachable;
    icmp[1] = kFragNeeded;
    Put16(icmp + 6, mtu);
    std::memcpy(icmp + 8, packet, quoted);
    Put16(icmp + 2, Sum(icmp, 8 + quoted));
    return out;
}
