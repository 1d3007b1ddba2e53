// The cutter of the IP gateway's packet stream and the check of a packet
// that arrived from the peer.
#include "gw_stream.h"

#include "arkem.h"
#include "qm_ip.h"

// Cuts received bytes into whole packets and tests a packet's addresses before it may be accepted
// from the peer. With 130 bytes that hold two packets of 60 and the start of a third, inject runs
// at offsets 0 and 60, and the last 10 bytes go to remainder for the next call.
void CutGwStream(QmErr& err, std::vector<uint8_t>& remainder, std::vector<uint8_t>& bytes, const GwInject& inject) {
    // The copy happens only when a remainder must stand in front.
    if (!remainder.empty()) {
        bytes.insert(bytes.begin(), remainder.begin(), remainder.end());
        remainder.clear();
    }
    size_t pos = 0;
    size_t rest = bytes.size();
    while (rest > 0) {
        size_t len = QmIp::GetIpLen(bytes.data() + pos, rest);
        if (len == 0) {
            remainder.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
            remainder.shrink_to_fit();
            return;
        }
        if (len > rest) {
            err.mess_2 = "Ошибка программы";
            err.func_2 = "(len_tmp < len_ip)";
            err.num_param = static_cast<int64_t>(rest);
            err.num_2_param = static_cast<int64_t>(len);
            throw QmErr(err);
        }
        inject(bytes.data() + pos, len);
        pos += len;
        rest -= len;
    }
    remainder.clear();
    remainder.shrink_to_fit();
}

bool GwPeerPacketAllowed(Arkem& service, const uint8_t* packet, size_t len, QmDev& own) {
    // The shortest IPv4 header has 20 bytes, so the address reads below, which end at byte 19,
    // stay inside the packet.
    if (len < 20) return false;
    auto read_address = [&](size_t at) {
        return (uint32_t{packet[at]} << 24) | (uint32_t{packet[at + 1]} << 16) | (uint32_t{packet[at + 2]} << 8) |
               uint32_t{packet[at + 3]};
    };
    uint32_t src = read_address(12);
    uint32_t dst = read_address(16);
    auto loopback = [](uint32_t a) { return (a >> 24) == 127; };
    if (loopback(src) || loopback(dst)) return false;
    return service.IsIpInDev(dst, own);
}
