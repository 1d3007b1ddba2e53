#pragma once
// Whether something listens on a local TCP port, read from the kernel's
// socket table rather than by connecting: a probe connection would be a
// client of the server under test too.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "wait_until.h"

namespace testnet {

// Listening on 127.0.0.1:port or on every address.
inline bool IsListening(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char want_lo[32], want_any[32];
    snprintf(want_lo, sizeof(want_lo), "0100007F:%04X", port);
    snprintf(want_any, sizeof(want_any), "00000000:%04X", port);
    while (std::getline(table, line)) {
        if (line.find(" 0A ") == std::string::npos) continue;
        if (line.find(want_lo) != std::string::npos || line.find(want_any) != std::string::npos) return true;
    }
    return false;
}

inline bool WaitListening(uint16_t port, double seconds = testwait::kDeadline) {
    return testwait::Until([&] { return IsListening(port); }, seconds);
}

}  // namespace testnet
