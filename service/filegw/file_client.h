#pragma once
// QmFileClient: the file client of a profile's service. Two workers keep one
// connection each to the file server: the send worker ("SEND") signs and
// sends the files that appear in the outgoing folders of the client's
// queues, the receive worker ("RECV") takes the pairs the server holds for
// the client and delivers them. The supervision on the service's main
// thread restarts whichever has ended.
//
// It owns its two worker records; what it needs of the service comes by
// reference: the small context and the pair exchange that both sides of the
// file gateway share. Error records name the steps by this class
// ("QmFileClient::ThreadFileClientSend", ...).
#include "core/qm_thread.h"
#include "core/reach_watch.h"
#include "core/service_ctx.h"
#include "filegw/fg_exchange.h"
#include "qm_model.h"

class QmFileClient {
public:
    QmFileClient(QmServiceCtx& ctx, QmFgExchange& fg) : m_ctx(ctx), m_fg(fg) {}
    // A client that ended without joining its workers would otherwise end
    // the process here.
    ~QmFileClient() {
        m_thread_2.StopAndJoin();
        m_thread_1.StopAndJoin();
    }
    QmFileClient(const QmFileClient&) = delete;
    QmFileClient& operator=(const QmFileClient&) = delete;

    // The start record in the report log.
    void PrintStartFileClient();
    // A new run: both records are as new.
    void Clear() {
        m_thread_1.Reset();
        m_thread_2.Reset();
    }

    // The checks of the profile and the supervision of both workers, until
    // STOP.
    void RunFcTls();

private:
    // Tests reach the workers and their records through it
    // (tests/common/room_seams.h).
    friend struct QmFileGatewayTestSeam;

    void ThreadFileClientSend();
    void ThreadFileClientRecv();

    QmConfig& Config() const { return *m_ctx.config; }
    // The opening of a worker's connection (type: the worker's), watched:
    // a server out of reach is said once for both workers.
    int OpenWatched(QmErr& err, QmThreadConn& conn, QmThread* t, const char* type);

    QmServiceCtx& m_ctx;
    QmFgExchange& m_fg;
    // The send and the receive worker.
    QmThread m_thread_1;
    QmThread m_thread_2;
    QmReachWatch m_reach{"Файл-клиента"};
};
