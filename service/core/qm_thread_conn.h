#pragma once
// QmThreadConn: what every worker of a room keeps for its connection, on its
// own stack for the life of its function: the socket (with the TLS state,
// limits and, in the IP gateway, the TUN descriptor), its own copy of the
// crypto binding and a borrowed pointer to its worker record. A room adds
// what is its own around it (the IP gateway's packet and peer device, the
// file gateway's block stream). Members are destroyed bottom to top: the
// crypto copy, then the socket, which closes the connection.

#include "qm_krsec.h"
#include "qm_model.h"
#include "qm_socket.h"
#include "core/qm_thread.h"

struct QmThreadConn {
    QmSocket m_socket;
    QmKrsec m_krsec;
    QmThread* m_thread = nullptr;
};
