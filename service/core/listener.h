#pragma once
// QmListener: a listening socket of the service, set up from the profile as
// every socket of the service is, and the refusal records of the
// connections it takes. Every listener of the service is one: the pooled
// servers' (the TLS relays, the gateway server, the file server: pool.h)
// and the single-file transfer's, so what one of them does about a peer
// without credentials (the record limit, the names of peer and listener,
// accept failures that pass) all of them do.

#include <cstdint>
#include <string>

#include "core/refusals.h"
#include "core/service_ctx.h"
#include "qm_err.h"
#include "qm_socket.h"

class QmListener {
public:
    QmListener() = default;
    QmListener(const QmListener&) = delete;
    QmListener& operator=(const QmListener&) = delete;

    // The socket as the profile sets it (debug_file its debug log), bound to
    // ip and port and listening; the refusal records start afresh.
    void Listen(const QmServiceCtx& ctx, const char* debug_file, const std::string& ip, uint16_t port);
    // One accept wait, of the socket's input timeout but never more than a
    // second (the caller looks for STOP between): true with the
    // connection taken (the socket's receiving descriptor). An accept that
    // fails for want of resources, or because the client gave up before it
    // was taken, ends nothing: it is logged and the wait ends with false
    // after a pause. Any other failure passes on.
    bool Take();
    // For a listener whose clients speak first (a ClientHello, a code): the
    // kernel hands a connection to Take only once its first bytes are there,
    // or once it has stayed silent for about a second. What is taken at the
    // cap without bytes has said nothing in that time.
    void AwaitFirstBytes();
    // The connections it takes close by a reset (QmSetResetOnClose) until
    // their owner says otherwise, wherever they are closed: a refusal, a
    // failure before their owner ends them in order, their process killed.
    void CloseTakenByReset();

public:
    QmSocket m_server_socket;
    // The refusal records of this listener.
    QmRefusals m_refusals;
};

// "a.b.c.d:port" of a connection's peer (peer) or of its own end, which for
// an accepted connection is the listener's address; empty when unknown.
std::string ArkemSockAddrText(int sock, bool peer);
// The connection's peer and listener as a record names them; peer, when
// given, is the peer's address as the accept named it (a peer that has
// reset the connection since has none left to ask for).
std::string ArkemConnText(int sock, const std::string& peer = {});
// Names the connection's peer and listener in an error record about it.
void ArkemAddConnToErr(QmErr& err, int sock, const std::string& peer = {});
