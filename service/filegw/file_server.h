#pragma once
// QmFileServer: the file server of a profile's service. Its listener on the
// service's main thread empties the work folders, listens and hands every
// accepted connection to a worker of its own pool; each worker admits
// or refuses its client by the opening message and then, by the type the
// client declared, sends the files of the client's queues ("RECV") or
// receives the client's file pairs into them ("SEND").
//
// It owns its listener with the pool of its connections; what it needs of
// the service comes by reference: the small context and the pair exchange
// that both sides of the file gateway share. Error records name the steps
// by this class ("QmFileServer::ThreadFileServer", ...).
#include <cstdint>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/qm_thread.h"
#include "core/service_ctx.h"
#include "filegw/fg_exchange.h"
#include "filegw/fs_sessions.h"
#include "qm_err.h"
#include "qm_model.h"

struct QmOwner;
struct QmWorkerRun;

// What an admitted client's opening message said: its login as the server
// spells it, the type of its connection and its queues with the server's
// settings.
struct FsOpening {
    std::string login;
    std::string type;
    std::vector<QmQueue> queues;
};

class QmFileServer {
public:
    QmFileServer(QmServiceCtx& ctx, QmFgExchange& fg) : m_ctx(ctx), m_fg(fg) {}
    // The workers use this object: they are joined before any member goes.
    ~QmFileServer() { m_pool.JoinAll(); }
    QmFileServer(const QmFileServer&) = delete;
    QmFileServer& operator=(const QmFileServer&) = delete;

    // The start record in the report log.
    void PrintStartFileServer();
    // The listener, until STOP.
    void RunFsTls();
    // Stops and frees the workers still on the pool.
    void Stop() { m_pool.StopPool(); }
    // A new run: the listener and the records are forgotten.
    void Clear() { m_pool.Clear(); }

private:
    // Tests reach the worker and the pool through it
    // (tests/common/room_seams.h).
    friend struct QmFileGatewayTestSeam;

    // The worker of one accepted connection.
    void ThreadFileServer(int sock, uint64_t slot, QmThread& record);
    // Its steps: the client's handshake and opening up to the verdict (an
    // admitted client's opening in opening; otherwise it throws); the
    // login's connection of its direction (session), which it becomes once
    // an older one has gone, or throws when a newer one came meanwhile; then
    // its files by the type of its connection.
    void AdmitClient(QmWorkerRun& run, int sock, uint64_t slot, FsOpening& opening);
    void TakeSession(QmWorkerRun& run, int sock, const std::string& session, const FsOpening& opening);
    void ServeClient(QmWorkerRun& run, int sock, FsOpening& opening);
    // The verdict on a client's opening message: true when admitted (the
    // queues then carry the server's settings and login the server's
    // spelling), else false with the refusal's code in err.num_2_param.
    bool TestXmlParam(QmErr& err, std::vector<QmQueue>& queues, std::string& login, std::string& password,
                      std::string& type, const QmOwner& owner);

    QmConfig& Config() const { return *m_ctx.config; }

    QmServiceCtx& m_ctx;
    QmFgExchange& m_fg;
    // The connections by login and direction.
    QmFsSessions m_fs_sessions;
    // The listener and the workers of its connections.
    QmWorkerPool m_pool;
};
