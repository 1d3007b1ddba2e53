#pragma once
// QmFileClient: the file client of a profile's service. Two workers keep one
// connection each to the file server: the send worker ("SEND") signs and
// sends the files that appear in the outgoing folders of the client's
// queues, the receive worker ("RECV") takes the pairs the server holds for
// the client and delivers them. The supervision on the service's main
// thread restarts whichever has ended.
//
// What it needs of the service comes by reference: the small context, the
// two client records (the IP gateway's client runs on the same two, never at
// the same time) and the pair exchange that both sides of the file gateway
// share. Error records name the steps as the service has always named them
// ("Arkem::ThreadFileClientSend", ...).
#include "core/qm_thread.h"
#include "core/service_ctx.h"
#include "filegw/fg_exchange.h"
#include "qm_model.h"

class QmFileClient {
public:
    QmFileClient(QmServiceCtx& ctx, QmThread& send_record, QmThread& recv_record, QmFgExchange& fg)
        : m_ctx(ctx), m_thread_1(send_record), m_thread_2(recv_record), m_fg(fg) {}
    QmFileClient(const QmFileClient&) = delete;
    QmFileClient& operator=(const QmFileClient&) = delete;

    // The checks of the profile and the supervision of both workers, until
    // STOP.
    void RunFcTls();
    void ThreadFileClientSend();
    void ThreadFileClientRecv();

private:
    QmConfig& Config() const { return *m_ctx.config; }

    QmServiceCtx& m_ctx;
    QmThread& m_thread_1;
    QmThread& m_thread_2;
    QmFgExchange& m_fg;
};
