#pragma once
// The receiving side of the IP gateway's packet stream: whole IPv4 packets
// back to back, with no framing but each packet's own total length. A
// receive may end anywhere in a packet; the bytes of an incomplete packet
// wait in the remainder for the next receive.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "qm_err.h"

// A packet handed over by the cutter: its first byte and its total length.
using GwInject = std::function<void(const uint8_t* packet, size_t len)>;

// Cuts the remainder followed by the received bytes into packets, hands each
// whole one to inject in stream order and leaves the bytes of an incomplete
// last packet in remainder, resized to exactly those bytes (fewer than 65536).
// bytes may be changed (the remainder is put in front of it). A malformed
// header raises the QmErr of QmIp::GetIpLen; err carries the caller's
// headline for an inconsistent length. Nothing of a packet is handed over
// before its last byte has arrived.
void CutGwStream(QmErr& err, std::vector<uint8_t>& remainder, std::vector<uint8_t>& bytes, const GwInject& inject);

// Whether a packet that came from the peer may be handed to the own IP
// layer: its destination is one the own device answers for (as an honest
// sender checks before it sends), and neither address is a loopback one.
struct QmDev;
class Arkem;
bool GwPeerPacketAllowed(Arkem& service, const uint8_t* packet, size_t len, QmDev& own);
