#pragma once
// The two workers of a client (IP gateway or file client), each on its own
// record and connection: the send worker and the receive worker. The
// supervision on the service's main thread restarts whichever has ended,
// pass after pass, until STOP.

#include <functional>

#include "core/qm_thread.h"
#include "core/service_ctx.h"

// A client worker's thread function; it works on its own record.
using QmClientWorker = std::function<void()>;

class QmClientPair {
public:
    QmClientPair(QmThread& send, QmThread& recv) : m_send(send), m_recv(recv) {}

    // The client's whole run: the passes until STOP, then both workers
    // stopped and joined, then after (the client's own end steps, such as
    // forwarding switched off again). Every end step runs whatever ended
    // the passes and whichever step before it failed; after a failure of
    // the passes the end steps' own failures go to the main log and that
    // failure passes on, else the first end step's failure passes on.
    void Run(const QmServiceCtx& ctx, const QmClientWorker& send, const QmClientWorker& recv,
             const std::function<void()>& after = {});
    // Stop requests to both workers, then both joined.
    void Stop();

private:
    // The passes of the supervision until STOP, read in the sleep between
    // passes and, every 8 seconds, while the send worker is still being
    // admitted; the receive worker starts once the send worker has started
    // or stopped. A failed pass waits 1 second.
    void RunPasses(const QmServiceCtx& ctx, const QmClientWorker& send, const QmClientWorker& recv);

    QmThread& m_send;
    QmThread& m_recv;
};

// Test seam: stand-ins for a client's two workers (IP gateway or file
// client), started by the supervision in their place, each on its record
// (null: the real worker).
using ArkemGwClientWorker = void (*)(QmThread& record);
void ArkemSetGwClientWorkers(ArkemGwClientWorker send, ArkemGwClientWorker recv);
