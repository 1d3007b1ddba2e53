#pragma once
// The code unit of the framed exchange: an unsigned 64-bit number sent as 8
// bytes, least significant byte first. Internal to the network library.

#include <cstdint>

inline void QmPutFrameCode(uint64_t code, uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(code >> (8 * i));
}

inline uint64_t QmGetFrameCode(const uint8_t in[8]) {
    uint64_t code = 0;
    for (int i = 0; i < 8; ++i) code |= static_cast<uint64_t>(in[i]) << (8 * i);
    return code;
}
