// The cutter of the IP gateway's packet stream and the check of a packet
// that arrived from the peer.
#include "gw_stream.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "ip_gateway.h"
#include "qm_ip.h"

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

namespace {

std::mutex g_peers_mutex;
std::map<std::string, GwPeerNetsPtr> g_peers;

// The host part of an address text with or without a prefix; false for a
// text that is none.
bool host_part(const std::string& text, uint32_t& address) {
    std::string host = text.substr(0, text.find('/'));
    if (host.empty()) return false;
    try {
        address = QmIp::IpStrToUint32(host.c_str(), false);
        return true;
    } catch (const QmErr&) {
        return false;
    }
}

}  // namespace

GwPeerNetsPtr GwMakePeerNets(const QmDev& filled) {
    auto nets = std::make_shared<GwPeerNets>();
    nets->dev = filled;
    uint32_t a = 0;
    if (host_part(filled.virtual_adr, a)) nets->virtuals.push_back(a);
    for (const QmListAdrs& v : filled.list_virtual)
        if (host_part(v.ip, a)) nets->virtuals.push_back(a);
    return nets;
}

void GwPublishPeerNets(const std::string& key, GwPeerNetsPtr nets) {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    g_peers[key] = std::move(nets);
}

void GwWithdrawPeerNets(const std::string& key, const GwPeerNets* mine) {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    auto it = g_peers.find(key);
    if (it != g_peers.end() && it->second.get() == mine) g_peers.erase(it);
}

GwPeerNetsPtr GwFindPeerNets(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    auto it = g_peers.find(key);
    return it == g_peers.end() ? nullptr : it->second;
}

void GwForgetPeerNets(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    g_peers.erase(key);
}

std::string GwClientPairKey(const QmIpGateway* gateway) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "client %p", static_cast<const void*>(gateway));
    return buf;
}

std::string GwServerPairKey(const std::string& host, const std::string& subject) {
    return "server " + host + " " + subject;
}

bool GwProtocolSelected(uint8_t prot, const QmDev& dev) {
    if (dev.ip_all || !dev.ip_select) return true;
    switch (prot) {
        case 1: return dev.ip_icmp;
        case 2: return dev.ip_igmp;
        case 6: return dev.ip_tcp;
        case 17: return dev.ip_udp;
        case 50: return dev.ip_esp;
        case 51: return dev.ip_ah;
        case 103: return dev.ip_pmi;
        case 132: return dev.ip_sctp;
        default: return true;
    }
}

bool GwPeerPacketAllowed(const uint8_t* packet, size_t len, const QmDev& own, const GwPeerNets* peer) {
    if (len < 20 || peer == nullptr) return false;
    auto read_address = [&](size_t at) {
        return (uint32_t{packet[at]} << 24) | (uint32_t{packet[at + 1]} << 16) | (uint32_t{packet[at + 2]} << 8) |
               uint32_t{packet[at + 3]};
    };
    uint32_t src = read_address(12);
    uint32_t dst = read_address(16);
    auto loopback = [](uint32_t a) { return (a >> 24) == 127; };
    if (loopback(src) || loopback(dst)) return false;
    // Broadcasts and multicast stay on their own network: the peer may
    // reach hosts of this side, never all of them at once.
    if (dst == 0xFFFFFFFFu || (dst >> 28) == 0xE) return false;
    for (const QmListAdrs& a : own.list_adrs) {
        if (!a.ip.empty() || a.net.empty() || a.prefix > 30) continue;
        const uint32_t mask = a.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - a.prefix);
        if (dst == (a.net_n | ~mask)) return false;
    }
    if (!GwProtocolSelected(packet[9], own)) return false;
    if (!QmIpGateway::IsIpInDev(dst, own)) return false;
    if (QmIpGateway::IsIpInDev(src, peer->dev)) return true;
    for (uint32_t v : peer->virtuals)
        if (v == src) return true;
    return false;
}
