#pragma once
// QmThreadConn: what one gateway or file-gateway worker keeps for its
// connection, on its own stack for the life of its function: the socket
// (with the TLS state, limits and, in the IP gateway, the TUN descriptor),
// the packet being handled, its own copy of the crypto binding, and two
// borrowed pointers (its worker record and the peer's device settings).
// Members are destroyed bottom to top: the crypto copy, the packet, then the
// socket, which closes the connection.

#include "qm_ip.h"
#include "qm_krsec.h"
// The IP gateway's workers still take the message texts through this.
#include "qm_messages.h"
#include "qm_model.h"
#include "qm_socket.h"
#include "core/qm_thread.h"

struct QmThreadConn {
    QmSocket m_socket;
    QmIp m_ip;
    QmKrsec m_krsec;
    QmThread* m_thread = nullptr;
    QmDev* m_peer_dev = nullptr;
    bool m_is_server = false;
};
