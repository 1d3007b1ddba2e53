#pragma once
// The IP gateway's packet filter: the checks of a packet that leaves
// through the tunnel and of one that came from the peer, against the
// device settings of both sides.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qm_ip.h"
#include "qm_model.h"

class QmSocket;

// Resolves the entries of a device's address list (names to addresses,
// network texts to numbers) for the checks below; an entry that is none
// throws QmErr naming it. The look-ups wait as the waits of resolver do
// (its bound, its STOP); without one, on a socket of their own.
void GwFillIpFromDomen(QmDev& dev, QmSocket* resolver = nullptr);
// Whether an address is one of a device's list (router mode) or its local
// address (local mode).
bool GwIsIpInDev(uint32_t address, const QmDev& dev);
// Whether a packet read from the own TUN device may go to the peer: a
// protocol the own device selects, a source of the own side, a destination
// of the peer's.
bool GwFilterIpPacket(const QmIp& ip, const QmDev& local, const QmDev& peer);

// What the peer announced in its device message, as the side that injects
// the peer's packets checks their sources against it: the device record
// (after FillIpFromDomen) and the host parts of its virtual addresses.
struct GwPeerNets {
    QmDev dev;
    std::vector<uint32_t> virtuals;
};
using GwPeerNetsPtr = std::shared_ptr<const GwPeerNets>;
GwPeerNetsPtr GwMakePeerNets(const QmDev& filled);

// Whether the protocol of a packet passes a device's selection (always, with
// ip_all on or ip_select off).
bool GwProtocolSelected(uint8_t prot, const QmDev& dev);

// Whether a packet read from the own TUN device (len bytes at packet, its
// header parsed into ip) may go to the peer: what GwFilterIpPacket passes,
// and besides an ICMP error (destination unreachable, time exceeded) about
// a packet the peer sent through the tunnel, whatever its own source: one
// that quotes a source the peer announced, a destination of the own side
// and a protocol the own side selects, on its way back to that source. A router on the way, or this host,
// so tells the peer's host that its packet was too big for the path or got
// no further; the peer's side checks the same of it.
bool GwTunPacketAllowed(const uint8_t* packet, size_t len, const QmIp& ip, const QmDev& local,
                        const GwPeerNets& peer);

// Whether a packet that came from the peer may be handed to the own IP
// layer: its destination is one the own device answers for, its source one
// the peer announced (none while nothing is announced), its protocol one
// the own device selects, neither address is a loopback one, and the
// destination is no broadcast (limited, or directed to an own internal
// network) and no multicast group. Of another source, an ICMP error about a
// packet this side sent through the tunnel passes (quoting an own source,
// to which it goes back, a destination of the peer's list and a protocol
// the own device selects).
bool GwPeerPacketAllowed(const uint8_t* packet, size_t len, const QmDev& own, const GwPeerNets* peer);
