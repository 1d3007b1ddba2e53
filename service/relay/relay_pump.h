#pragma once
// The bytes of one relayed connection once it is set up: the plain side and
// the TLS peer of a relay worker's socket, carried both ways unchanged until
// both sides have ended their streams (a side's end is passed on to the
// other, which may go on sending), a side is reset, a limit ends it or the
// worker's stop request is set. Both relays (client and server) use it;
// they differ only in which side is TLS.

class QmKrsec;
class QmSocket;
class QmThread;

// Relays between the sides of sct: the accepted descriptor (the receive
// side) is the TLS peer when accepted_is_tls, else the plain side, and the
// connected one (the send side) is the other. krsec holds the session set
// up with the TLS peer; record gets the byte counters and the stop request.
// An orderly end of the relay ends the session with its close notification,
// a side reset or a failure ends the sides still there by a reset; limits,
// the stop request and a side gone leave as QmExit, failures as QmErr.
void RelayConnection(QmSocket& sct, QmKrsec& krsec, QmThread& record, bool accepted_is_tls);
