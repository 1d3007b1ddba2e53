// The IP gateway's packet filter, both ways: what leaves through the tunnel
// (the own side's sources to the peer's destinations, by protocol), what
// the peer's packets must be to reach the own IP layer, and the addresses
// both sides' lists resolve to.
#include "gw_filter.h"

#include "core/service_ctx.h"
#include "gw_icmp.h"
#include "qm_file.h"
#include "qm_socket.h"
#include "qm_validators.h"

namespace {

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

bool GwFilterIpPacket(const QmIp& ip, const QmDev& local, const QmDev& peer) {
    if (!GwProtocolSelected(ip.m_prot, local)) return false;
    return GwIsIpInDev(ip.m_src, local) && GwIsIpInDev(ip.m_dst, peer);
}

namespace {

// Whether the peer sends from an address: one of its list, or one of its
// virtual addresses.
bool FromPeer(uint32_t address, const GwPeerNets& peer) {
    if (GwIsIpInDev(address, peer.dev)) return true;
    for (uint32_t v : peer.virtuals)
        if (v == address) return true;
    return false;
}

}  // namespace

bool GwTunPacketAllowed(const uint8_t* packet, size_t len, const QmIp& ip, const QmDev& local,
                        const GwPeerNets& peer) {
    if (GwFilterIpPacket(ip, local, peer.dev)) return true;
    if (!GwProtocolSelected(ip.m_prot, local)) return false;
    uint32_t src = 0, dst = 0;
    uint8_t prot = 0;
    if (!GwQuotedAddresses(packet, len, src, dst, &prot)) return false;
    // The quoted packet is one this side injected: of a protocol it selects.
    return src == ip.m_dst && FromPeer(src, peer) && GwIsIpInDev(dst, local) && GwProtocolSelected(prot, local);
}

bool GwIsIpInDev(uint32_t address, const QmDev& dev) {
    if (dev.is_router) {
        for (const QmListAdrs& a : dev.list_adrs) {
            if (!a.ip.empty()) {
                if (a.ip_n == address) return true;
            } else if (!a.net.empty() && a.prefix <= 32) {
                uint32_t mask = a.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - a.prefix);
                if ((address & mask) == a.net_n) return true;
            }
        }
    }
    return dev.is_local && !dev.local_adr.empty() && dev.local_adr_n == address;
}

namespace {

// An address text of the profile or a peer as a number; the error of one
// that is none shows the text only so far (a peer's, made as long as its
// message).
uint32_t AddressOf(const std::string& text) {
    try {
        return QmIp::IpStrToUint32(text.c_str(), false);
    } catch (QmErr& e) {
        e.opt_param = qm_peer_shown(text);
        throw;
    }
}

// One entry of a device's list: its address, the address its name resolves
// to, or its network.
void FillEntry(QmErr& err, QmListAdrs& a, QmSocket& lookups) {
    if (!a.ip.empty()) {
        a.ip_n = AddressOf(a.ip);
    } else if (!a.domen.empty()) {
        try {
            a.ip = QmIpFromIpAndDomen(err, lookups, "", a.domen);
        } catch (const QmErr& e) {
            if (e.mess_1 == err.mess_1) throw;
            // The resolver's own failure: a name without an
            // address, told under this operation's headline. The
            // look-up's record shows the name as this one does.
            err.mess_2 = "Не удалось получить IP адрес для доменного имени";
            err.func_2 = "GetIps";
            err.ext_3_param = qm_peer_shown(a.domen);
            err.Nest(e);
            throw QmErr(err);
        }
        a.ip_n = AddressOf(a.ip);
    } else if (a.net.empty()) {
        err.mess_2 = "Отсутствует IP адрес или доменное имя или подсеть";
        err.func_2 = "dev.list_adrs[i].ip.empty() & dev.list_adrs[i].domen.empty() & dev.list_adrs[i].net.empty()";
        throw QmErr(err);
    } else {
        uint32_t net = 0;
        int32_t prefix = 0;
        if (!string_is_net_n(a.net.c_str(), net, prefix, false)) {
            // Something was given, a name or a network with host bits: the
            // record says what, as it came.
            err.mess_2 = "Необходимо задать подсеть в формате NNN.NNN.NNN.0/24";
            err.func_2 = "string_is_net_n(dev.list_adrs[i].net)";
            err.str_param = "Подсеть: " + qm_peer_shown(a.net);
            throw QmErr(err);
        }
        a.net_n = net;
        a.prefix = static_cast<uint32_t>(prefix);
    }
}

}  // namespace

void GwFillIpFromDomen(QmDev& dev, QmSocket* resolver) {
    QmLadder("GwFillIpFromDomen", [&] {
        QmErr err;
        err.mess_1 = "Ошибка заполнения IP адресов из доменных имен";
        err.func_1 = "GwFillIpFromDomen";
        err.opt_param = qm_peer_shown(dev.device);
        if (dev.is_router) {
            QmSocket own;
            QmSocket& lookups = resolver != nullptr ? *resolver : own;
            for (size_t i = 0; i < dev.list_adrs.size(); ++i) {
                err.num_param = static_cast<int64_t>(i);
                try {
                    FillEntry(err, dev.list_adrs[i], lookups);
                } catch (QmErr& e) {
                    // Whichever step failed, the error names the entry.
                    e.num_param = static_cast<int64_t>(i);
                    throw;
                }
            }
        }
        if (dev.is_local) dev.local_adr_n = AddressOf(dev.local_adr);
    });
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
    if (!GwIsIpInDev(dst, own)) return false;
    if (FromPeer(src, *peer)) return true;
    uint32_t quoted_src = 0, quoted_dst = 0;
    uint8_t quoted_prot = 0;
    if (!GwQuotedAddresses(packet, len, quoted_src, quoted_dst, &quoted_prot)) return false;
    // The quoted packet is one this side sent into the tunnel: of a protocol
    // it selects.
    return quoted_src == dst && GwIsIpInDev(quoted_dst, peer->dev) && GwProtocolSelected(quoted_prot, own);
}
