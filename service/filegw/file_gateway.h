#pragma once
// QmFileGateway: the file gateway of a profile's service, server or client
// side. It owns both sides and what they share: the file server (its
// listener and the pool of its connections), the file client (its two
// workers) and the pair exchange that both do their work with. It works on
// the small context and the root of its work folders: the service's tmp
// folder and, below it, the folder named after the profile's id.
#include <string>

#include "core/service_ctx.h"
#include "filegw/fg_exchange.h"
#include "filegw/file_client.h"
#include "filegw/file_server.h"

class QmFileGateway {
public:
    // tmp_folder and profile_id are read when a work folder is wanted: they
    // may be filled after construction and must outlive the gateway.
    QmFileGateway(QmServiceCtx& ctx, const std::string& tmp_folder, const std::string& profile_id)
        : m_fg(ctx, tmp_folder, profile_id), m_fs(ctx, m_fg), m_fc(ctx, m_fg) {}
    QmFileGateway(const QmFileGateway&) = delete;
    QmFileGateway& operator=(const QmFileGateway&) = delete;

    // ---- what the service sees ------------------------------------------------
    // The file client (server): its start record in the report log, then
    // its workers (its listener) until STOP.
    void RunClient() {
        m_fc.PrintStartFileClient();
        m_fc.RunFcTls();
    }
    void RunServer() {
        m_fs.PrintStartFileServer();
        m_fs.RunFsTls();
    }
    // Stops and frees the server's workers still on its pool: none outlives
    // the run, whatever ended it. The client's two workers are stopped by
    // their supervision as it ends.
    void Stop() { m_fs.Stop(); }
    // A new run: the server's listener and records are forgotten, the
    // client's records are as new.
    void Clear() {
        m_fs.Clear();
        m_fc.Clear();
    }

private:
    // Tests reach both sides and the exchange through it
    // (tests/common/room_seams.h).
    friend struct QmFileGatewayTestSeam;

    // What both sides' workers do with pairs; built first, gone last.
    QmFgExchange m_fg;
    // The file server and the file client, each with its own workers.
    QmFileServer m_fs;
    QmFileClient m_fc;
};
