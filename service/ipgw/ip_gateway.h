#pragma once
// QmIpGateway: the IP gateway of a profile's service, client and server
// side. It changes the host's network configuration through its host
// commands (QmGwHost: forwarding, a TUN device per relaying connection, its
// addresses, routes and FORWARD rules), relays packets between the TUN
// device and the TLS session with the filter of both sides' address lists,
// keeps the client's two workers up and serves the server's connections in
// its own worker pool.
//
// The service sees a narrow door: run a side (its start record, then its
// life until STOP), stop the server's pool, clear the records for a new
// run. The workers, their records and the host commands stay inside. What
// it needs of the service comes by reference: the small context.

#include <cstdint>
#include <string>

#include "core/pool.h"
#include "core/qm_thread.h"
#include "core/qm_thread_conn.h"
#include "core/service_ctx.h"
#include "gw_commands.h"
#include "qm_ip.h"
#include "qm_model.h"

// Without TLS, how long a client's send connection that carried a packet
// the filter passes must stay its pair's newest such connection before it
// is admitted: it takes the turn of its pair then, and its records are its
// own from then on (until then its packets go out, and its end is told as
// a refusal is, or not at all).
inline constexpr int ARKEM_GW_CLEAR_TURN_MS = 2000;
// Without TLS, how many send connections of a client (by address) that
// confirmed the server's message and carried no packet the filter passes
// yet wait at once beyond their time (ARKEM_GW_CLEAR_TURN_MS): one that has
// waited it with this many newer ones behind it ends quietly by itself; none
// ends another. A silent one holds its worker, and nothing else, until then.
inline constexpr size_t ARKEM_GW_CLEAR_UNPROVEN_MAX = 2;

// A relaying connection of the gateway: the worker's connection and what
// the gateway keeps beside it (the packet being looked at, the worker's
// record, the peer's device settings, which side it serves and the count of
// packets its filter refused, which the worker's stop record tells).
struct GwConn {
    explicit GwConn(QmThreadConn& c) : conn(c) {}
    QmThreadConn& conn;
    QmIp ip;
    QmThread* thread = nullptr;
    QmDev* peer_dev = nullptr;
    bool is_server = false;
    uint64_t* dropped = nullptr;
};

struct QmIpGatewaySeam;
struct GwServed;

class QmIpGateway {
public:
    explicit QmIpGateway(QmServiceCtx& ctx);
    // A client that ended without joining its workers, or a pool that was
    // not freed, would otherwise end the process here.
    ~QmIpGateway();
    QmIpGateway(const QmIpGateway&) = delete;
    QmIpGateway& operator=(const QmIpGateway&) = delete;

    // Each side writes its start record, then runs until STOP (or its
    // error): the client keeps its two workers up, the server serves its
    // pool.
    void RunClient();
    void RunServer();
    // Asks every worker of the server's pool to stop.
    void Stop();
    // A new run: the listener and the pool's records are forgotten, the
    // client's records are as new.
    void Clear();

private:
    friend struct QmIpGatewaySeam;

    void PrintStartGwClient();
    void PrintStartGwServer();
    void RunGwTlsClient();
    void RunGwTlsServer();
    // A router-mode side's share of the forwarding, taken at its start on
    // the main thread; its waits for locks end at STOP.
    void JoinForwarding(QmErr& err);

    // ---- the relay of one connection: the own TUN device to the peer --------------
    void RelayTunToPeer(GwConn& gc);

    // ---- IP gateway workers -------------------------------------------------------
    void ThreadGwTlsClientSend();
    void ThreadGwTlsClientRecv();
    void ThreadGwTlsServer(int sock, uint64_t slot, QmThread& record);
    // The server's connection after its opening: the client's receive
    // connection (its device message of len bytes, then our packets; the
    // newest connection of the peer takes the device over) or its send
    // connection (our message, then its packets; the newest connection of
    // the client's pair injects them).
    void ServeRecvConn(GwServed& sv, uint64_t len);
    void ServeSendConn(GwServed& sv);
    std::string InjectorKey(const GwServed& sv) const;

    QmServiceCtx& m_ctx;
    QmGwHost m_host;
    // The listener and workers of the gateway server.
    QmWorkerPool m_pool;
    // The client's send and receive workers.
    QmThread m_thread_1;
    QmThread m_thread_2;
};

// What tests reach inside the gateway; the service never uses it.
struct QmIpGatewaySeam {
    static QmThread& SendRecord(QmIpGateway& g) { return g.m_thread_1; }
    static QmThread& RecvRecord(QmIpGateway& g) { return g.m_thread_2; }
    static QmWorkerPool& Pool(QmIpGateway& g) { return g.m_pool; }
    static void RunServer(QmIpGateway& g) { g.RunGwTlsServer(); }
    static void RunClient(QmIpGateway& g) { g.RunGwTlsClient(); }
    static void ClientSendWorker(QmIpGateway& g) { g.ThreadGwTlsClientSend(); }
    static void ClientRecvWorker(QmIpGateway& g) { g.ThreadGwTlsClientRecv(); }
    static void Relay(QmIpGateway& g, GwConn& gc) { g.RelayTunToPeer(gc); }
};
