// The file gateway: one file of a file pair over an established file-gateway connection
// (header, then the blocks and CRC records of the block stream that the
// connection keeps), the archive and error copies of a pair, and the report
// record of one transferred file.
//
// The receiver may hold back the second return code of a file's last framed
// message: the sender then learns only once the receiver has settled the pair
// (delivered it, or refused it into the error folder) whether it may let the
// pair go. A receiver that dies before answering leaves the pair with the
// sender.
#include <sys/stat.h>

#include "core/conn_helpers.h"
#include "filegw/fg_exchange.h"
#include "filegw/fg_names.h"
#include "core/block_stream.h"
#include "file_sys.h"

namespace {

// The text of the header or CRC record (UTF-8 ended by one NUL).
std::string FrameText(const std::vector<uint8_t>& bytes) {
    std::string text;
    QmFile::GetUtf8StringFromBinaryExt(bytes, text);
    return text;
}

// The checks of the blocks a header announces, before any memory or disk is
// used for them.
void TestHeaderLimits(QmErr& err, const QmRecvFile& file, uint64_t max_size) {
    const uint64_t block = file.m_buf_len != 0 ? file.m_buf_len : file.m_size;
    if (block > FG_MAX_BLOCK_LEN) {
        err.mess_2 = "Размер блока передаваемого файла больше допустимого";
        err.func_2 = "(block > FG_MAX_BLOCK_LEN)";
        err.num_param = static_cast<int64_t>(block);
        err.num_2_param = static_cast<int64_t>(FG_MAX_BLOCK_LEN);
        throw err;
    }
    if (max_size != 0 && file.m_size > max_size) {
        err.mess_2 = "Размер передаваемого файла больше допустимого";
        err.func_2 = "(m_size > max_size)";
        err.num_param = static_cast<int64_t>(file.m_size);
        err.num_2_param = static_cast<int64_t>(max_size);
        throw err;
    }
}

}  // namespace

uint64_t QmFgExchange::SendFile2(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock, QmQueue& queue,
                                 std::string& path, int source_fd) {
    return QmLadder("QmFgExchange::SendFile2", [&] {
        QmErr err;
        err.mess_1 = "Ошибка отправки файла";
        err.func_1 = "SendFile2";
        err.str_param = path;
        QmSocket& s = conn.m_socket;
        QmSignal* stop = &worker->m_signal_stop;
        s.ExtDebugRow("SendFile2", "BEGIN");
        try {
            struct stat st;
            if (source_fd >= 0 ? fstat(source_fd, &st) != 0 : !file_ops.IsFile(path)) {
                err.mess_2 = "Отправляемого файла нет в заданном каталоге";
                err.func_2 = "IsFile";
                throw err;
            }
            const uint64_t size =
                source_fd >= 0 ? static_cast<uint64_t>(st.st_size) : static_cast<uint64_t>(file_ops.SizeFile(path));
            const uint64_t buf_len = static_cast<uint64_t>(Config().file_buf_len) * 1024;
            const QmBlockSplit split = qm_block_split(size, buf_len);
            const std::string name = QmFile::GetNameFromFile(path);
            if (s.IsExtDebug()) {
                QmInfo info;
                info.AddRow("SendFile2.dir_file", path);
                info.AddRow("SendFile2.file_size", size);
                info.AddRow("SendFile2.buf_num", split.num);
                info.AddRow("SendFile2.buf_len", buf_len);
                info.AddRow("SendFile2.buf_last", split.last);
                info.AddRow("SendFile2.file_name", name);
                s.PrintExtDebug(info);
            }
            std::string xml;
            write_file2_header(queue.id_queue, name, size, buf_len, xml);
            s.ExtDebugRow("SendFile2:write_file2_header:xml_str", xml);
            std::vector<uint8_t> out;
            QmFile::ConvertStringWithNullToBinary(xml, out);
            s.ExtDebugRow("SendFile2:SendData:out_data.size()", static_cast<uint64_t>(out.size()));
            if (source_fd >= 0) {
                file_ops.OpenFileBufFd(source_fd, path);
            } else {
                file_ops.OpenFileBuf(path);
            }
            QmBlockSender& blocks = conn.m_block_sender;
            try {
                // The receiver's answers come under one floor over the whole
                // file, the receiver's own: the handshake limit and a second
                // for every 64 KiB of the file, the time it has to take the
                // file in and settle it. One that stops answering, however
                // promptly it answered before, holds the sender no longer.
                QmRateFloor answers(s, QmPeerLimit(Config()) + static_cast<int64_t>(size / QMSK_FLOOR_RATE));
                blocks.SendFile(QmBlockLink{s, conn.m_krsec, stop, sock, true}, out, file_ops.GetFileBufFd(), path,
                                buf_len, size);
            } catch (const QmErr& e) {
                // The last framed message of a file may be refused by a
                // receiver that could not settle it; the caller keeps such a
                // file.
                if (e.func_2 != "RecvCode 2" || !blocks.AtLast()) throw;
                err.mess_2 = FG_REFUSED_TEXT;
                err.func_2 = "RecvCode 2";
                // The receiver's code: the TLS framing reports it first,
                // the plain one after the length.
                err.num_param = e.num_2_param != 0 ? e.num_2_param : e.num_param;
                throw err;
            }
            file_ops.CloseFileBuf();
            s.ExtDebugRow("SendFile2", "END");
            if (s.IsExtDebug()) {
                QmInfo info;
                info.AddRow("SendFile2.file_size", size);
                info.AddRow("SendFile2", "OK");
                s.PrintExtDebug(info);
            }
            return size;
        } catch (...) {
            file_ops.CloseFileBuf();
            s.ExtDebugRow("SendFile2", "ERROR");
            throw;
        }
    });
}

void QmFgExchange::RecvFile2(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock, std::string login,
                             std::string& queue_id, QmRecvFile& file) {
    RecvFile2(file_ops, conn, worker, sock, login, queue_id, file, 0, false);
}

void QmFgExchange::RecvFile2(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock, std::string login,
                             std::string& queue_id, QmRecvFile& file, uint64_t max_size, bool hold_last,
                             std::vector<QmQueue>* known, QmBlockReceiver* holder) {
    QmLadder("QmFgExchange::RecvFile2", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения файла";
        err.func_1 = "RecvFile2";
        QmSocket& s = conn.m_socket;
        QmKrsec& krsec = conn.m_krsec;
        QmSignal* stop = &worker->m_signal_stop;
        QmBlockReceiver& receiver = holder != nullptr ? *holder : conn.m_block_receiver;
        file.Clear();
        // The header's names must be plain names of a queue that is the
        // pair's; the file goes to the work folder of its queue.
        auto take_header = [&](const std::vector<uint8_t>& bytes) {
            std::string xml_queue_id;
            read_file2_header(FrameText(bytes), xml_queue_id, file.m_name, file.m_size, file.m_buf_len);
            if (!fg_is_plain_name(xml_queue_id) || !fg_is_plain_name(file.m_name)) {
                err.mess_2 = "Идентификатор очереди или имя файла в заголовке не являются простыми именами";
                err.func_2 = "fg_is_plain_name";
                err.str_param = fg_printable(xml_queue_id);
                err.ext_param = fg_printable(file.m_name);
                throw err;
            }
            // Its signature and receipt names add an extension to it.
            if (file.m_name.size() > FG_MAX_NAME_LEN) {
                err.mess_2 = "Имя файла в заголовке слишком длинное";
                err.func_2 = "(name.size() > FG_MAX_NAME_LEN)";
                err.ext_param = fg_printable(file.m_name);
                err.num_param = static_cast<int64_t>(file.m_name.size());
                err.num_2_param = static_cast<int64_t>(FG_MAX_NAME_LEN);
                throw err;
            }
            if (queue_id.empty()) {
                queue_id = xml_queue_id;
            } else if (queue_id != xml_queue_id) {
                err.mess_2 = "Ошибка сравнения идентификаторов очереди файла подписи и очереди файла данных";
                err.func_2 = "(queue_id != xml_queue_id)";
                err.str_param = fg_printable(queue_id);
                err.ext_param = fg_printable(xml_queue_id);
                err.ext_2_param = fg_printable(file.m_name);
                throw err;
            }
            TestHeaderLimits(err, file, max_size);
            const QmBlockSplit split = qm_block_split(file.m_size, file.m_buf_len);
            file.m_buf_num = split.num;
            file.m_buf_last = split.last;
            // A queue this side does not know gets no folder of its own: its
            // pair is taken into the login's common work folder, to be
            // refused there.
            const bool unknown = known != nullptr && FindQueue(*known, queue_id) == nullptr;
            receiver.Begin(err, QmDirFd(GetTmpDir(file_ops, login, unknown ? "" : queue_id, "in")), file);
        };
        try {
            // One floor over the file, from its header to its last message;
            // the wait for the next file is the caller's and has none. The
            // header is held back with the file's last answer: its second
            // code waits until the size shows whether it is the file's last
            // message.
            s.ExtDebugRow("RecvFile2:RecvDataExt", "BEGIN");
            const int64_t floor = QmPeerLimit(Config());
            receiver.RecvFile(QmBlockLink{s, krsec, stop, sock, true}, file, floor, hold_last, hold_last,
                              [&](const std::vector<uint8_t>& bytes) {
                                  s.ExtDebugRow("RecvFile2:RecvDataExt:xml_data.size()",
                                                static_cast<uint64_t>(bytes.size()));
                                  take_header(bytes);
                              });
            // The pair's handling takes the file from here; a file that is
            // the holder's stays its own until the caller drops it.
            if (holder == nullptr) receiver.Keep();
        } catch (...) {
            receiver.Drop();
            throw;
        }
    });
}

bool QmFgExchange::ArchiveFolder(QmFile&, const std::string& login, const std::string& queue_id, bool is_error,
                                 bool is_in, QmDirFd& out) {
    return QmLadder("QmFgExchange::ArchiveFolder", [&] {
        bool use = false;
        std::string folder;
        if (is_error) {
            use = Config().use_error_in;
            folder = Config().catalog_error_in;
        } else if (is_in) {
            use = Config().use_archive_in;
            folder = Config().catalog_archive_in;
        } else {
            use = Config().use_archive_out;
            folder = Config().catalog_archive_out;
        }
        if (!use || folder.empty()) return false;
        std::string sub;
        if (Config().use_sub_dir && !Config().sub_dir.empty()) {
            std::string year, mon, day, time;
            QmFile::GetCurrentDateTimeStr(year, mon, day, time);
            sub = Config().sub_dir;
            QmFile::StrReplaceSrcOnDstLeft(sub, "%%YYYY%%", year);
            QmFile::StrReplaceSrcOnDstLeft(sub, "%%MM%%", mon);
            QmFile::StrReplaceSrcOnDstLeft(sub, "%%DD%%", day);
            QmFile::StrReplaceSrcOnDstLeft(sub, "%%LOGIN%%", login.empty() ? Config().login : login);
            QmFile::StrReplaceSrcOnDstLeft(sub, "%%QUEUE%%", queue_id);
            QmFile::StrReplaceSrcOnDstLeft(sub, "%%TIME%%", time);
        }
        // The configured folder is the administrator's; below it another
        // account may have planted a link at any level.
        QmDirFd base;
        base.OpenOrMake(folder);
        QmErr err;
        err.mess_1 = "Ошибка функции создания директории";
        err.func_1 = "ArchiveFolder";
        out = base.OpenBelow(err, sub, true);
        return true;
    });
}

void QmFgExchange::CopyFileToArchiveOrError(QmFile& file_ops, std::string& data_path, std::string& sign_path,
                                            std::string login, std::string& queue_id, bool is_error, bool is_in,
                                            bool move) {
    QmLadder("QmFgExchange::CopyFileToArchiveOrError", [&] {
        QmDirFd folder;
        if (!ArchiveFolder(file_ops, login, queue_id, is_error, is_in, folder)) return;
        for (std::string* path : {&data_path, &sign_path}) {
            const std::string name = QmFile::GetNameFromFile(*path);
            QmErr err;
            err.mess_1 = "Ошибка копирования файла";
            err.func_1 = "CopyLongFile";
            err.str_param = *path;
            err.ext_param = folder.PathOf(name);
            QmSourceFd in;
            if (const int e = in.TryOpen(*path); e != 0) {
                err.opt_param = "O_RDONLY";
                qm_fail_source(err, in, e);
            }
            // A pair that leaves the work folder goes as the very file (a
            // second link, then the work name goes); one that stays there
            // (it is delivered from it) is copied, so that the archive never
            // shares a file with a delivery.
            qm_put_file(err, in.Fd(), *path, folder, name, move);
            if (move) DelFileIfNamed(file_ops, *path);
        }
    });
}

void QmFgExchange::PrintStopThread(const char* title, std::string& path, std::string login, std::string& queue_id,
                                   uint64_t length) {
    QmLadder("QmFgExchange::PrintStopThread", [&] {
        QmInfo info;
        info.AddRow(title, path);
        info.AddRow("Длина файла", length);
        if (!login.empty()) info.AddRow("Логин", login);
        info.AddRow("Очередь", queue_id);
        LogFileGlobal.PrintInfoInLogFileInput(info);
    });
}
