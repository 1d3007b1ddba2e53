#pragma once
// Records of the network-interface lists (QmSocket::FindIndexDevs,
// QmSocket::FindDevs): plain values; and the addresses of one interface.

#include <cstdint>
#include <string>
#include <vector>

// One entry of the kernel's interface index.
struct QmIndexDevs {
    uint32_t index = 0;
    std::string name;
};

// One IPv4 address of an interface, as dotted texts.
struct QmDevAddr {
    std::string addr;
    std::string netmask;
    std::string broadaddr;
};

// One interface with its IPv4 addresses in the kernel's order. The flags
// keep this order (not the order of their bits).
struct QmDevs {
    std::string name;
    bool if_up = false;          // IFF_UP
    bool if_broadcast = false;   // IFF_BROADCAST
    bool if_debug = false;       // IFF_DEBUG
    bool if_p2p = false;         // IFF_POINTOPOINT
    bool if_notrailers = false;  // IFF_NOTRAILERS
    bool f_loopback = false;     // IFF_LOOPBACK
    bool if_running = false;     // IFF_RUNNING
    bool if_noarp = false;       // IFF_NOARP
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    std::vector<QmDevAddr> addrs;
};

// Appends the IPv4 addresses of the interface named device to ips.
void get_dev_ips(const std::string& device, std::vector<std::string>& ips);
