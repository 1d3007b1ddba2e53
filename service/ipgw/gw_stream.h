#pragma once
// The receiving side of the IP gateway's packet stream: whole IPv4 packets
// back to back, with no framing but each packet's own total length. A
// receive may end anywhere in a packet; the bytes of an incomplete packet
// wait in the remainder for the next receive.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gw_filter.h"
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

class QmIpGateway;

// The announcement of one peer, shared by the two workers of a pair: the one
// that reads the peer's device message publishes it under the pair's key,
// the one that injects the peer's packets looks it up on each receive. A
// withdrawal removes only the caller's own announcement.
void GwPublishPeerNets(const std::string& key, GwPeerNetsPtr nets);
void GwWithdrawPeerNets(const std::string& key, const GwPeerNets* mine);
GwPeerNetsPtr GwFindPeerNets(const std::string& key);
void GwForgetPeerNets(const std::string& key);
// The pair of a gateway client is its gateway object; the server tells the
// two connections of one client by the client's address and certificate
// owner (owners told apart as admission tells them apart).
std::string GwClientPairKey(const QmIpGateway* gateway);
std::string GwServerPairKey(const std::string& host, const std::string& subject);
