#pragma once
// The bytes of one relayed connection once it is set up: the plain side and
// the TLS peer of a relay worker's socket, carried both ways unchanged until
// both sides have ended their streams (a side's end is passed on to the
// other, which may go on sending), a side is reset, a limit ends it or the
// worker's stop request is set. Both relays (client and server) use it;
// they differ only in which side is TLS.

#include <cstdint>
#include <functional>
#include <string>

class QmKrsec;
class QmSocket;
class QmThread;

// A session cut short: it ended (the stop request, the idle limit, or in
// order but with a side that took nothing for the output timeout) while
// bytes the relay took for a side were still undelivered, and the relay
// ended that side by a reset, not a clean end, so that the cut stream does
// not look whole to whoever reads it.
struct RelayCut {
    enum class Cause { kStop, kIdleLimit, kSendTimeout };
    struct Side {
        bool cut = false;
        // The side's address, "a.b.c.d:port" (empty when unknown).
        std::string address;
        // What the relay took for the side and the side never got: the
        // bytes the relay still held, counted as plaintext, and those its
        // socket still held unacknowledged (toward a TLS peer with TLS on,
        // the plaintext their records carry).
        uint64_t undelivered = 0;
        // What the other side had sent that the relay had not read yet (as
        // it came, records where that side is the TLS peer).
        uint64_t unread = 0;
    };
    Cause cause = Cause::kStop;
    Side accepted;   // the side the relay accepted: the receive side
    Side connected;  // the side it dialled: the send side
};

// Relays between the sides of sct: the accepted descriptor (the receive
// side) is the TLS peer when accepted_is_tls, else the plain side, and the
// connected one (the send side) is the other. krsec holds the session set
// up with the TLS peer; record gets the byte counters and the stop request.
// An orderly end of the relay ends the session with its close notification,
// a side reset or a failure ends the sides still there by a reset; limits,
// the stop request and a side gone leave as QmExit, failures as QmErr. A
// session cut short (RelayCut) is handed to on_cut once its sides are
// ended, before the relay leaves.
void RelayConnection(QmSocket& sct, QmKrsec& krsec, QmThread& record, bool accepted_is_tls,
                     const std::function<void(const RelayCut&)>& on_cut = {});
