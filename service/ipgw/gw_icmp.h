#pragma once
// The ICMP errors of the IP gateway: the packet an error quotes, which
// tells the filter whose flow the error belongs to, and the "fragmentation
// needed" a side answers with, as a router on the path would, for a packet
// of the peer that is too big for the way on and may not be fragmented.

#include <cstddef>
#include <cstdint>
#include <vector>

// The addresses (host order) of the packet that an ICMP error quotes, and
// its protocol where prot is given: false for any packet but a destination
// unreachable (type 3, any code) or a time exceeded (type 11) that holds its
// ICMP header and the quoted IPv4 header whole.
bool GwQuotedAddresses(const uint8_t* packet, size_t len, uint32_t& src, uint32_t& dst, uint8_t* prot = nullptr);

// The "fragmentation needed" (type 3, code 4) for the packet at packet that
// a path of mtu bytes refused, to its source: its own source left 0, for the
// kernel to fill in with the address it sends from; it quotes the packet's
// header and the first 8 bytes after it (56 bytes in all for a header
// without options), so that it is never fragmented on its way. Empty where no
// answer is due: a packet that may be fragmented, a fragment other than the
// first, an ICMP error itself.
std::vector<uint8_t> GwFragNeeded(const uint8_t* packet, size_t len, uint16_t mtu);
