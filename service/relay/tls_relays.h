#pragma once
// QmTlsRelays: the TLS relays of a profile's service. The client relay
// listens for local programs in clear and carries each connection to a
// remote server over TLS; the server relay takes TLS clients, checks the
// owner of their certificate against the admission list and carries each to
// a target server in clear. Every connection runs in a worker of the
// relays' own pool, which sets it up here and hands it to the relay pump
// (relay_pump.h).
//
// It owns its listener and the workers on it (the pool); what it needs of
// the service comes by reference: the small context.
//
// Error records name the steps by this class ("QmTlsRelays::RunTlsClient",
// ...).

#include <cstdint>

#include "core/pool.h"
#include "core/qm_thread.h"
#include "core/service_ctx.h"

class QmTlsRelays {
public:
    explicit QmTlsRelays(QmServiceCtx& ctx) : m_ctx(ctx) {}
    QmTlsRelays(const QmTlsRelays&) = delete;
    QmTlsRelays& operator=(const QmTlsRelays&) = delete;

    // ---- what the service sees ------------------------------------------------
    // The client (server) relay: its start record in the report log, then
    // its listener and accept loop, until STOP.
    void RunClient() {
        PrintStartTlsClient();
        RunTlsClient();
    }
    void RunServer() {
        PrintStartTlsServer();
        RunTlsServer();
    }
    // Stops and frees the workers still on the pool: none outlives the run,
    // whatever ended it.
    void Stop() { m_pool.StopPool(); }
    // A new run: the listener and the records are forgotten.
    void Clear() { m_pool.Clear(); }

private:
    // Tests reach the steps below the door, and the pool, through it
    // (tests/common/room_seams.h).
    friend struct QmTlsRelaysTestSeam;

    // The start record of either relay in the report log.
    void PrintStartTlsClient();
    void PrintStartTlsServer();
    // The relay's listener and accept loop, until STOP.
    void RunTlsClient();
    void RunTlsServer();
    // The worker of one accepted connection.
    void ThreadTlsClient(int sock, uint64_t slot, QmThread& record);
    void ThreadTlsServer(int sock, uint64_t slot, QmThread& record);

    QmServiceCtx& m_ctx;
    // The listener and workers of the relay.
    QmWorkerPool m_pool;
};
