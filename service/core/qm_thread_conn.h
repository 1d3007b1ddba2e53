#pragma once
// QmThreadConn: what one gateway or file-gateway worker keeps for its
// connection, on its own stack for the life of its function: the socket
// (with the TLS state, limits and, in the IP gateway, the TUN descriptor),
// its own copy of the crypto binding, a borrowed pointer to its worker
// record, and
// the file gateway's block stream, whose buffers serve every file of the
// connection (a pair's signature has a receiver of its own: both files of a
// pair stay with their receivers until the pair is settled). Members are
// destroyed bottom to top: the block stream, the crypto copy, then the
// socket, which closes the connection.

#include "core/block_stream.h"
#include "qm_krsec.h"
#include "qm_model.h"
#include "qm_socket.h"
#include "core/qm_thread.h"

struct QmThreadConn {
    QmSocket m_socket;
    QmKrsec m_krsec;
    QmThread* m_thread = nullptr;
    QmBlockSender m_block_sender;
    QmBlockReceiver m_block_receiver;
    QmBlockReceiver m_sign_receiver;
};
