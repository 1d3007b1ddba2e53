// The file server's listener on the profile's main thread: it empties the
// profile's work folders, listens, hands every accepted connection to a pool
// worker and stops them all at STOP.
#include "filegw/file_server.h"
#include "core/service_records.h"
#include "filegw/fg_names.h"
#include "qm_fd.h"
#include "qm_info.h"

// Without TLS neither side is verified and the client's password travels in
// clear: said once at the start.
void WarnFgTlsOff(const char* side) {
    QmInfo info;
    info.AddRow("Предупреждение",
                "Защита TLS отключена: подлинность сторон не проверяется, пароль Файл-клиента передается открыто");
    info.AddRow("Служба", side);
    LogFileGlobal.PrintInfoInLogFile(info);
}

void QmFileServer::PrintStartFileServer() {
    const QmConfig& c = Config();
    QmInfo info;
    info.AddRow(ARKEM_SERVICE_HEADLINE, "Файл-сервер");
    info.AddRow("IP адрес получения", c.fs_ip);
    info.AddRow("Порт получения", static_cast<uint32_t>(c.fs_port));
    info.AddRow("Количество клиентов", static_cast<uint64_t>(c.fs_allow.size()));
    PrintServiceStart(info);
}

void QmFileServer::RunFsTls() {
    QmLadder("QmFileServer::RunFsTls", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска Файл-сервера";
        err.func_1 = "RunFsTls";
        if (!Config().tls_turn_off) m_ctx.TestInitCryptoCtx(err, true);
        // Work folders hold only what a connection of this run put there:
        // every file and link below them goes (no link followed), the
        // folders stay.
        {
            QmFile file_ops;
            QmDirFd(m_fg.GetTmpDir(file_ops, "", "", "")).UnlinkAllFiles(true);
        }
        m_fg.SweepFgTempFiles(true);
        if (Config().tls_turn_off) WarnFgTlsOff("Файл-сервер");
        m_pool.Listen(m_ctx, "debug_gw_socket.log", Config().fs_ip, Config().fs_port);
        // Its clients speak first, TLS on or off (a ClientHello, a code).
        m_pool.AwaitFirstBytes();
        m_pool.Accept(m_ctx, QmWorkerKind::kFileServer,
                      [this](int sock, uint64_t slot, QmThread& record) { ThreadFileServer(sock, slot, record); });
    });
}
