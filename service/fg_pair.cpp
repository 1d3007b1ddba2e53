// Arkem: the file pairs of the file gateway, as the sending side scans,
// signs, sends, archives and removes them, and as the receiving side
// receives, verifies, archives and delivers them with their receipts. The
// file server's two loops and the file client's two workers share them.
#include <algorithm>

#include "arkem.h"
#include "fg_deliver.h"
#include "fg_names.h"

namespace {

void Report(Arkem& a, const char* title, const std::string& path, const std::string& login,
            std::string& queue_id, uint64_t length) {
    std::string p = path;
    a.PrintStopThread(title, p, login, queue_id, length);
}

}  // namespace

void Arkem::SendQueueFiles(QmFile& file_ops, QmThreadConn& conn, QmThread* worker, int sock, std::string login,
                           QmQueue& queue) {
    QmLadder("Arkem::SendQueueFiles", [&] {
        if (worker->GetSignalStop()) ThrowStop();
        std::vector<std::string> names;
        const uint32_t sec = static_cast<uint32_t>(std::max(0, m_config->sleep_sec));
        const uint32_t msec = static_cast<uint32_t>(std::max(0, m_config->sleep_millisec));
        file_ops.GetListFilesFromDirTimeout(queue.out_dir, "*", false, names, sec, msec);
        if (names.empty()) return;
        file_ops.DelNotRenamedFiles(queue.out_dir, names);
        file_ops.DelNullSizeFilesFromList(queue.out_dir, names);
        QmFile::DelListFilesExt(names, ".tmp", true);
        const std::string tmp_dir = GetTmpDir(file_ops, login, queue.id_queue, "out");
        file_ops.DelAllFilesFromDir(tmp_dir);
        std::string out_dir = queue.out_dir;
        QmFile::DirAddSlash(out_dir);
        const uint32_t chunk = static_cast<uint32_t>(m_config->file_buf_len) * 1024;
        for (const std::string& name : names) {
            if (worker->GetSignalStop()) ThrowStop();
            std::string data_path = out_dir + name;
            std::string sign_path = tmp_dir + "/" + name + ".p7d";
            if (m_config->tls_turn_off) {
                file_ops.WriteFile(sign_path, "SIGN", 4);
            } else {
                conn.m_krsec.SignFileDetached(data_path, sign_path, chunk);
            }
            uint64_t sign_size = 0;
            uint64_t data_size = 0;
            try {
                sign_size = SendFile2(file_ops, conn, worker, sock, queue, sign_path);
                data_size = SendFile2(file_ops, conn, worker, sock, queue, data_path);
            } catch (const QmErr& e) {
                // The receiver could not settle the pair: it stays here for a
                // later pass, and the connection goes on.
                if (e.mess_2 != FG_REFUSED_TEXT) throw;
                LogFileGlobal.PrintErrInLogFile(e);
                DelFileIfNamed(file_ops, sign_path);
                continue;
            }
            CopyFileToArchiveOrError(file_ops, data_path, sign_path, login, queue.id_queue, false, false);
            file_ops.RemoveFile(sign_path);
            file_ops.RemoveFile(data_path);
            Report(*this, "Отправлен файл подписи", sign_path, login, queue.id_queue, sign_size);
            Report(*this, "Отправлен файл данных", data_path, login, queue.id_queue, data_size);
        }
    });
}

void Arkem::RecvFilePair(QmErr& err, QmFile& file_ops, QmThreadConn& conn, QmThread* worker, int sock,
                         std::string login, std::vector<QmQueue>& queues) {
    QmRecvFile sign;
    QmRecvFile data;
    std::string queue_id;
    std::string rcp_path;
    auto clean = [&] {
        DelFileIfNamed(file_ops, sign.m_path);
        DelFileIfNamed(file_ops, data.m_path);
        DelFileIfNamed(file_ops, rcp_path);
    };
    try {
        RecvFile2(file_ops, conn, worker, sock, login, queue_id, sign, FG_MAX_SIGN_LEN, false);
        RecvFile2(file_ops, conn, worker, sock, login, queue_id, data, 0, true);
    } catch (...) {
        clean();
        throw;
    }

    // Both files are in; the code that lets the sender drop the pair waits
    // until the pair is delivered or in the error folder.
    bool delivered = false;
    try {
        QmLadder("Arkem::RecvFilePair", [&] {
            const bool is_receipt = QmFile::IsFileExt(data.m_name, ".rcp", false);
            std::vector<uint8_t> hash;
            if (!m_config->tls_turn_off) {
                conn.m_krsec.VerifyFileDetached(data.m_path, sign.m_path,
                                                static_cast<uint32_t>(m_config->file_buf_len) * 1024, hash);
            }
            CopyFileToArchiveOrError(file_ops, data.m_path, sign.m_path, login, queue_id, false, true);
            QmQueue* queue = FindQueue(queues, queue_id);
            if (queue == nullptr) {
                err.mess_2 = "Ошибка поиска параметров очереди в конфигурации по идентификатору";
                err.func_2 = "FindQueue";
                err.opt_param = queue_id;
                throw err;
            }
            const uint64_t sign_size = static_cast<uint64_t>(file_ops.SizeFile(sign.m_path));
            if (is_receipt) {
                if (!queue->save_ticket) {
                    delivered = true;
                    Report(*this, "Файл квитанции не сохранен", data.m_name, login, queue_id, data.m_size);
                    return;
                }
                QmDelivered stored = fg_deliver_file(data.m_path, queue->ticket_dir, data.m_name, "ADD_NUM",
                                                     queue->out_ticket_sign ? sign.m_path : "", false, 0);
                delivered = true;
                Report(*this, "Получен файл квитанции", stored.Path(), login, queue_id, data.m_size);
                if (stored.with_sign) {
                    Report(*this, "Получен файл подписи квитанции", stored.Path() + ".p7d", login, queue_id,
                           sign_size);
                }
                return;
            }
            // The receipt is written before the delivery, so that a data
            // file is delivered together with its receipt or not at all.
            if (m_config->use_ticket) {
                std::string text;
                write_file_ticket(m_config->ticket_type, data.m_name, data.m_size, hash, text);
                rcp_path = data.m_path + ".rcp";
                file_ops.WriteFile(rcp_path, text.data(), text.size());
            }
            QmDelivered stored = fg_deliver_file(data.m_path, queue->in_dir, data.m_name, m_config->mode_same_file,
                                                 queue->out_sign ? sign.m_path : "", true, data.m_size);
            if (m_config->use_ticket) {
                try {
                    fg_deliver_file(rcp_path, queue->out_dir, data.m_name + ".rcp", "ADD_NUM", "", false, 0);
                } catch (...) {
                    fg_undeliver(stored);
                    throw;
                }
            }
            delivered = true;
            Report(*this, "Получен файл данных", stored.Path(), login, queue_id, data.m_size);
            if (stored.with_sign) {
                Report(*this, "Получен файл подписи", stored.Path() + ".p7d", login, queue_id, sign_size);
            }
        });
    } catch (const QmErr& e) {
        bool settled = delivered;
        if (!delivered && m_config->use_error_in && !m_config->catalog_error_in.empty()) {
            try {
                CopyFileToArchiveOrError(file_ops, data.m_path, sign.m_path, login, queue_id, true, false);
                settled = true;
            } catch (...) {
                // The pair then stays with the sender.
            }
        }
        clean();
        try {
            AnswerSecondCode(conn.m_socket, conn.m_krsec, sock, true, settled ? 0 : 1);
        } catch (...) {
            // The first failure is the one to tell.
            throw e;
        }
        if (settled) throw;
        // Not settled: the sender keeps the pair and goes on, and so does
        // this side.
        LogFileGlobal.PrintErrInLogFile(e);
        return;
    } catch (...) {
        clean();
        throw;
    }
    clean();
    AnswerSecondCode(conn.m_socket, conn.m_krsec, sock, true, 0);
}
