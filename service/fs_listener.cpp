// Arkem: the file server's listener on the profile's main thread: it empties
// the profile's work folders, listens, hands every accepted connection to a
// pool worker and stops them all at STOP.
#include <ftw.h>
#include <unistd.h>

#include "arkem.h"
#include "filegw/fg_names.h"

namespace {

int UnlinkNonFolder(const char* path, const struct stat*, int type, struct FTW*) {
    if (type != FTW_D && type != FTW_DP && type != FTW_DNR) unlink(path);
    return 0;
}

// Deletes every file (and link) below folder, never following a link; the
// folders stay.
void fg_empty_work_folders(const std::string& folder) {
    nftw(folder.c_str(), UnlinkNonFolder, 16, FTW_PHYS | FTW_DEPTH);
}

}  // namespace

// Without TLS neither side is verified and the client's password travels in
// clear: said once at the start.
void WarnFgTlsOff(const char* side) {
    QmInfo info;
    info.AddRow("Предупреждение",
                "Защита TLS отключена: подлинность сторон не проверяется, пароль Файл-клиента передается открыто");
    info.AddRow("Служба", side);
    LogFileGlobal.PrintInfoInLogFile(info);
}

void Arkem::RunFsTls() {
    QmLadder("Arkem::RunFsTls", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска Файл-сервера";
        err.func_1 = "RunFsTls";
        if (!m_config->tls_turn_off) m_ctx.TestInitCryptoCtx(err, true);
        // Work folders hold only what a connection of this run put there.
        {
            QmFile file_ops;
            const std::string work = m_fg.GetTmpDir(file_ops, "", "", "");
            fg_empty_work_folders(work);
        }
        m_fg.SweepFgTempFiles(true);
        if (m_config->tls_turn_off) WarnFgTlsOff("Файл-сервер");
        m_pool.Listen(m_ctx, "debug_gw_socket.log", m_config->fs_ip, m_config->fs_port);
        m_pool.Accept(m_ctx, QmWorkerKind::kFileServer,
                      [this](int sock, uint64_t slot, QmThread& record) { ThreadFileServer(sock, slot, record); });
    });
}
