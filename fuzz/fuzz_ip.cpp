// IPv4 packets from a TUN device or a tunnel stream: cutting, checking and
// parsing must never read outside the bytes, whatever they hold.
#include <cstddef>
#include <cstdint>

#include "qm_ip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        // The tunnel stream: packets back to back.
        size_t at = 0;
        while (at < size) {
            size_t len = QmIp::GetIpLen(data + at, size - at);
            if (len == 0) break;
            at += len;
        }
    } catch (const QmErr&) {
    }
    QmIp ip;
    ip.Init(data, size);
    (void)ip.IsIp();
    for (int mode = 0; mode < 3; ++mode) {
        try {
            ip.Parse(mode != 1, mode == 2);
            (void)ip.Print2String();
        } catch (const QmErr&) {
        }
    }
    try {
        ip.Parse(false, false);
        ip.Change(0x0a000001, 1, 0, 2);
    } catch (const QmErr&) {
    }
    return 0;
}
