#pragma once
// The test seams of the service's rooms: what a test, benchmark or fuzz
// target reaches below a room's door (run, stop, clear). Each room names
// its seam a friend; nothing of the service uses them.
#include <cstdint>

#include "core/pool.h"
#include "core/qm_thread.h"
#include "filegw/file_gateway.h"
#include "relay/tls_relays.h"
#include "transfer/file_transfer.h"

// The TLS relays: either relay's accept loop without its start record, a
// worker on one accepted connection, and the pool.
struct QmTlsRelaysTestSeam {
    static void RunTlsClient(QmTlsRelays& r) { r.RunTlsClient(); }
    static void RunTlsServer(QmTlsRelays& r) { r.RunTlsServer(); }
    static QmPoolWorker ClientWorker(QmTlsRelays& r) {
        return [&r](int sock, uint64_t slot, QmThread& record) { r.ThreadTlsClient(sock, slot, record); };
    }
    static QmWorkerPool& Pool(QmTlsRelays& r) { return r.m_pool; }
};

// The file gateway: the pair exchange both sides share, either side's run
// without its start record, a server worker on one connection, the
// server's pool and the client's two worker records.
struct QmFileGatewayTestSeam {
    static QmFgExchange& Exchange(QmFileGateway& g) { return g.m_fg; }
    static void RunServer(QmFileGateway& g) { g.m_fs.RunFsTls(); }
    static void RunClient(QmFileGateway& g) { g.m_fc.RunFcTls(); }
    static void ServeConnection(QmFileGateway& g, int sock, uint64_t slot, QmThread& record) {
        g.m_fs.ThreadFileServer(sock, slot, record);
    }
    static QmWorkerPool& ServerPool(QmFileGateway& g) { return g.m_fs.m_pool; }
    static QmThread& ClientSendWorker(QmFileGateway& g) { return g.m_fc.m_thread_1; }
    static QmThread& ClientRecvWorker(QmFileGateway& g) { return g.m_fc.m_thread_2; }
    // The client's receive worker on its own record, on the caller's thread.
    static void RunClientRecvWorker(QmFileGateway& g) { g.m_fc.ThreadFileClientRecv(); }
};

// The single-file transfer: the listener of a file received over the
// network (its socket and refusal records) and the senders admitted that
// wait for their turn.
struct QmFileTransferTestSeam {
    static QmListener& Listener(QmFileTransfer& t) { return t.m_listener; }
    static size_t Waiting(QmFileTransfer& t) { return t.WaitingTurns(); }
};
