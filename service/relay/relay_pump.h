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

// A session that did not end in order both ways. A side's stream (what
// the relay sends it) ends in order only where the side the relay carries it
// from ended its own stream in order (a plain side's TCP end; the TLS peer's
// close notification, or with TLS off its TCP end) and every byte reached
// the side; every other side still there is cut: it gets what the relay
// took for it and then a reset, so that a stream the writer never ended
// does not look whole to whoever reads it.
struct RelayCut {
    enum class Cause {
        kStop,           // the stop request
        kIdleLimit,      // the idle limit
        kReset,          // a side reset or gone (its connect failed, a send found it gone)
        kNoCloseNotify,  // the TLS peer's TCP end without its close notification
        kFailure,        // a failure: a damaged record, a failed read
    };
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
        // The relay's last wait for the side to take what it was sent ended
        // with nothing taken for the output timeout.
        bool took_nothing = false;
    };
    Cause cause = Cause::kStop;
    // For kReset and kNoCloseNotify: the side that caused the end is the
    // accepted one (else the connected one).
    bool by_accepted = false;
    Side accepted;   // the side the relay accepted: the receive side
    Side connected;  // the side it dialled: the send side
};

// Relays between the sides of sct: the accepted descriptor (the receive
// side) is the TLS peer when accepted_is_tls, else the plain side, and the
// connected one (the send side) is the other. krsec holds the session set
// up with the TLS peer; record gets the byte counters and the stop request.
// Each side's stream ends in order or is cut (RelayCut); limits and the stop
// request leave as QmExit, failures as QmErr. A session that did not end in
// order both ways is handed to on_cut once its sides are ended, before the
// relay leaves.
void RelayConnection(QmSocket& sct, QmKrsec& krsec, QmThread& record, bool accepted_is_tls,
                     const std::function<void(const RelayCut&)>& on_cut = {});
