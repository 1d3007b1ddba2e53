// Arkem: one file sent to another service over TCP or TLS: a header
// record, then every block of the file followed by its CRC record, each one
// framed message. The per-message steps are shared with the file gateway.
//
// The receiver answers the second code of the header and of every CRC
// record only after that record has passed its checks (and the block has
// been written), non-zero when it failed, so the sender learns of a refused
// file. It receives into a temporary name in the receiving folder and gives
// the file its name only when it is complete: a failed transfer neither
// leaves a partial file nor destroys an existing one.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "arkem.h"

namespace {

// Second code of a record that failed the receiver's checks.
constexpr uint64_t kRecordRefused = 1;

// A block buffer larger than this is not kept for the next transfer.
constexpr size_t kKeptBlockBuffer = 64ULL * 1024 * 1024;

// Extended debug rows of the service's global logger.
template <class T>
void ext_row(const char* name, T value) {
    if (!LogFileGlobal.GetDebugLog() || !LogFileGlobal.GetExtDebugLog()) return;
    QmInfo info;
    info.AddRow(name, value);
    LogFileGlobal.PrintDebugLogFile(info, true);
}

// The hook of a transfer's socket lives as long as the transfer.
struct StepHookGuard {
    QmSocket& sock;
    ~StepHookGuard() { sock.SetStepHook(nullptr); }
};

// The deadline of a connection that has not yet sent its header, and of a
// sender's TLS handshake: the profile's handshake limit, or twice the
// receive step when it has none.
int64_t header_limit(const QmConfig& config) {
    if (config.limit_auth != 0) return config.limit_auth;
    return 2 * static_cast<int64_t>(config.recv_timeout);
}

std::atomic<uint64_t> g_temp_counter{0};

// Creates a new, empty temporary file in the folder with the mode of
// QmFile::WriteFile; never follows or reuses an existing entry.
std::string create_temp_file(QmErr& err, const std::string& folder) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + RECV_TEMP_PREFIX + std::to_string(getpid()) + "-" +
                           std::to_string(g_temp_counter.fetch_add(1)) + RECV_TEMP_SUFFIX;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        if (errno == EEXIST) continue;
        int e = errno;
        err.mess_2 = "Ошибка создания временного файла для получаемого файла";
        err.func_2 = "open";
        err.opt_param = path;
        err.SetErrno(e);
        throw QmErr(err);
    }
    err.mess_2 = "Ошибка создания временного файла для получаемого файла";
    err.func_2 = "O_EXCL";
    err.opt_param = folder;
    throw QmErr(err);
}

}  // namespace

// ---- per-message steps ------------------------------------------------------

bool Arkem::SendData(QmSocket& sct, QmKrsec& krsec, QmSignal* signal, int sock, bool tls,
                     std::vector<uint8_t>& data) {
    return QmLadder("Arkem::SendData", [&] {
        bool ok = tls ? sct.TlsSendData(krsec, signal, sock, data) : sct.SendData(sock, data);
        if (!ok) throw QmExit(QMSK_EXIT_WAIT_TIMEOUT);
        return true;
    });
}

bool Arkem::RecvDataExt(QmSocket& sct, QmKrsec& krsec, QmSignal* signal, int sock, bool tls,
                        std::vector<uint8_t>& data, uint64_t only_equal, uint64_t less_then, bool hold_second) {
    return QmLadder("Arkem::RecvDataExt", [&] {
        if (hold_second) {
            return tls ? sct.TlsRecvDataHold(krsec, signal, sock, data, only_equal, less_then)
                       : sct.RecvDataHold(sock, data, only_equal, less_then);
        }
        return tls ? sct.TlsRecvData(krsec, signal, sock, data, only_equal, less_then)
                   : sct.RecvData(sock, data, only_equal, less_then);
    });
}

void Arkem::AnswerSecondCode(QmSocket& sct, QmKrsec& krsec, int sock, bool tls, uint64_t code) {
    QmLadder("Arkem::AnswerSecondCode", [&] {
        if (tls) {
            sct.TlsSendCode(krsec, sock, code);
        } else {
            sct.SendCode(sock, code);
        }
    });
}

void Arkem::SendBlock(QmSocket& sct, QmKrsec& krsec, QmSignal* signal, int sock, bool tls, QmFile& file,
                      uint64_t len) {
    QmLadder("Arkem::SendBlock", [&] {
        // One block buffer per thread, reused from block to block.
        thread_local std::vector<uint8_t> block;
        file.ReadFileBuf(len, block);
        SendData(sct, krsec, signal, sock, tls, block);
        std::string text;
        write_file_crc(QmFile::MakeCrc32Ext(block), text);
        if (block.capacity() > kKeptBlockBuffer) std::vector<uint8_t>().swap(block);
        std::vector<uint8_t> crc_data;
        QmFile::ConvertStringWithNullToBinary(text, crc_data);
        SendData(sct, krsec, signal, sock, tls, crc_data);
    });
}

void Arkem::GetCrcAndWriteFile(QmSocket& sct, QmKrsec& krsec, QmSignal* signal, int sock, bool tls,
                               QmRecvFile& recv_file, std::vector<uint8_t>& data, bool last, bool hold_answer) {
    QmLadder("Arkem::GetCrcAndWriteFile", [&] {
        ext_row("GetCrcAndWriteFile:RecvDataExt:MAX_RECV_CRC", MAX_RECV_CRC);
        std::vector<uint8_t> crc_data;
        if (!RecvDataExt(sct, krsec, signal, sock, tls, crc_data, 0, MAX_RECV_CRC, true)) return;
        ext_row("GetCrcAndWriteFile:RecvDataExt:in_data_crc", static_cast<uint64_t>(crc_data.size()));
        try {
            std::string text;
            QmFile::GetUtf8StringFromBinaryExt(crc_data, text);
            read_file_crc(text, recv_file);
            test_data_crc(data, recv_file.m_crc);
            QmFile out;
            if (!recv_file.m_created) {
                out.WriteFile(recv_file.m_path, data.data(), data.size());
                recv_file.m_created = true;
            } else {
                out.AddFile(recv_file.m_path, data.data(), data.size());
            }
            recv_file.m_writed_size += data.size();
            if (last) TestSizeAndWritedSize(recv_file);
        } catch (...) {
            // The sender learns of the refusal; a connection already gone
            // changes nothing about the error that is passed on.
            try {
                AnswerSecondCode(sct, krsec, sock, tls, kRecordRefused);
            } catch (...) {
            }
            throw;
        }
        if (!hold_answer) AnswerSecondCode(sct, krsec, sock, tls, 0);
        ext_row("GetCrcAndWriteFile:RecvDataExt:MAX_RECV_CRC", "END");
    });
}

void Arkem::TestSizeAndWritedSize(QmRecvFile& recv_file) {
    QmLadder("Arkem::TestSizeAndWritedSize", [&] {
        if (recv_file.m_size == recv_file.m_writed_size) return;
        QmErr err;
        err.mess_1 = "Ошибка получения данных по сети";
        err.func_1 = "Arkem::TestSizeAndWritedSize";
        err.mess_2 = "Не соответствуют количесво записанных байт в файл и размера файла из заголовка";
        err.func_2 = "( recv_file.m_size != recv_file.m_writed_size )";
        err.num_param = static_cast<int64_t>(recv_file.m_size);
        err.num_2_param = static_cast<int64_t>(recv_file.m_writed_size);
        throw err;
    });
}

// ---- sender -------------------------------------------------------------------

bool Arkem::SendFile(const QmConfig& config, QmSocket& sct, QmKrsec& krsec, QmSignal* signal, const QmSend& send,
                     uint64_t& file_size) {
    return QmLadder("Arkem::SendFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка отправки файла";
        err.func_1 = "SendFile";
        err.opt_param = send.ip.empty() ? send.domen : send.ip;
        err.str_param = send.catalog;
        err.ext_param = send.file;
        err.uint32_param = send.port;
        err.num_param = config.send_timeout;
        err.num_2_param = send.buf_len;
        if (send.tls) err.ext_2_param = send.tls_server;
        ext_row("SendFile", "BEGIN");
        QmFile file;
        QmKrsec session;
        StepHookGuard hook_guard{sct};
        auto finish = [&] {
            file.CloseFileBuf();
            sct.SetStepHook(nullptr);
            sct.Clear();
        };
        try {
            std::string ip = GetIpFromIpAndDomen(err, sct, send.ip, send.domen);
            std::string path = send.catalog;
            QmFile::DirAddSlash(path);
            path += send.file;
            if (!file.IsFile(path)) {
                err.mess_2 = "Отправляемого файла нет в заданном каталоге";
                err.func_2 = "IsFile";
                throw err;
            }
            uint64_t size = static_cast<uint64_t>(file.SizeFile(path));
            file_size = size;
            // The receiver refuses what it cannot hold; nothing is sent then.
            if (send.buf_len < 0) {
                err.mess_2 = "Размер блока передачи файла меньше нуля";
                err.func_2 = "(send.buf_len < 0)";
                throw err;
            }
            uint64_t buf_len = static_cast<uint64_t>(send.buf_len) * 1024;
            if (buf_len > MAX_BLOCK_LEN || (buf_len == 0 && size > MAX_BLOCK_LEN)) {
                err.mess_2 = "Размер блока передачи файла превышает допустимый";
                err.func_2 = "(buf_len > MAX_BLOCK_LEN)";
                err.num_3_param = static_cast<int64_t>(buf_len != 0 ? buf_len : size);
                throw err;
            }
            uint64_t buf_num = buf_len != 0 ? size / buf_len : 0;
            uint64_t buf_last = buf_len != 0 ? size % buf_len : size;
            ext_row("SendFile:file_name", path);
            ext_row("SendFile:file_size", size);

            std::string header;
            QmSend announced = send;
            write_file_header(announced, size, header);
            std::vector<uint8_t> out_data;
            QmFile::ConvertStringWithNullToBinary(header, out_data);

            sct.Init();
            sct.SetLimitAuth(header_limit(config));
            // A receiver that goes silent holds the sender only until STOP.
            sct.SetStepHook([this](bool empty) -> int32_t {
                if (empty && IsSignal("STOP", false)) {
                    m_stop = true;
                    return QMSK_EXIT_SIGNAL;
                }
                return 0;
            });
            ext_row("SendFile:sct.Connect:ip", ip);
            ext_row("SendFile:sct.Connect:send.port", static_cast<uint32_t>(send.port));
            sct.Connect(ip, send.port);
            ext_row("SendFile:buf_num", buf_num);
            ext_row("SendFile:buf_last", buf_last);
            if (send.tls) {
                TestInitCryptoCtx(err, false);
                krsec.CopyKrsec(session);
                if (!sct.TlsClientAuth(signal, session, send.tls_server, config.use_tls_1_2)) {
                    throw QmExit(QMSK_EXIT_WAIT_TIMEOUT);
                }
                ext_row("SendFile:sct.TlsClientAuth", "OK");
            }
            int sock = sct.GetSendSock();
            SendData(sct, session, signal, sock, send.tls, out_data);
            ext_row("SendFile:SendData:out_data.size()", static_cast<uint64_t>(out_data.size()));

            file.OpenFileBuf(path);
            for (uint64_t i = 0; i < buf_num; ++i) {
                SendBlock(sct, session, signal, sock, send.tls, file, buf_len);
                ext_row("SendFile:SendBlock:buf_len", buf_len);
                if (send.inactivity > 0) QmSleepMicro(static_cast<uint64_t>(send.inactivity) * 1000 * 1000);
            }
            if (buf_last > 0) {
                SendBlock(sct, session, signal, sock, send.tls, file, buf_last);
                ext_row("SendFile:SendBlock:buf_last", buf_last);
            }
            finish();
        } catch (const QmExit&) {
            finish();
            ext_row("SendFile", "EXIT");
            return false;
        } catch (...) {
            finish();
            ext_row("SendFile", "ERROR");
            throw;
        }
        ext_row("SendFile", "OK");
        return true;
    });
}

// ---- receiver -----------------------------------------------------------------

bool Arkem::RecvFile(const QmConfig& config, QmSocket& sct, QmKrsec& krsec, QmSignal* signal,
                     QmRecvFile& recv_file) {
    return QmLadder("Arkem::RecvFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения файла";
        err.func_1 = "RecvFile";
        ext_row("RecvFile", "BEGIN");
        recv_file.Clear();
        QmKrsec session;
        bool tls = config.recv_tls;
        std::string target;
        std::string temp;
        // The header must come within its deadline; STOP is looked for after
        // every empty step of every wait.
        bool header_wait = true;
        int64_t limit = header_limit(config);
        time_t deadline = QmNow() + limit;
        StepHookGuard hook_guard{sct};
        sct.SetStepHook([&, this](bool empty) -> int32_t {
            if (header_wait && limit > 0 && QmNow() >= deadline) return QMSK_EXIT_LIMIT_AUTH;
            if (empty && IsSignal("STOP", false)) {
                m_stop = true;
                return QMSK_EXIT_SIGNAL;
            }
            return 0;
        });
        auto complete = [&] {
            TestSizeAndWritedSize(recv_file);
            QmFile().RenameFile(temp, target);
            temp.clear();
            recv_file.m_path = target;
            recv_file.m_created = true;
            recv_file.m_complete = true;
        };
        auto drop_temp = [&] {
            if (temp.empty()) return;
            unlink(temp.c_str());
            temp.clear();
            recv_file.m_created = false;
        };
        try {
            if (tls) {
                TestInitCryptoCtx(err, true);
                krsec.CopyKrsec(session);
                sct.TlsServerAuth(signal, session, config.recv_need_cert);
                ext_row("RecvFile:sct.TlsServerAuth", "OK");
            }
            int sock = sct.GetRecvSock();
            std::vector<uint8_t> in_data;
            while (!recv_file.m_header) {
                if (!RecvDataExt(sct, session, signal, sock, tls, in_data, 0, MAX_RECV_HEADER, true)) continue;
                header_wait = false;
                ext_row("RecvFile:RecvDataExt:xml_data.size()", static_cast<uint64_t>(in_data.size()));
                try {
                    std::string text;
                    QmFile::GetUtf8StringFromBinaryExt(in_data, text);
                    read_file_header(text, recv_file);
                    if (!is_plain_file_name(recv_file.m_name)) {
                        err.mess_2 = "Имя получаемого файла не является простым именем файла";
                        err.func_2 = "is_plain_file_name";
                        err.opt_param = recv_file.m_name;
                        throw err;
                    }
                    std::string folder = config.recv_catalog;
                    QmFile::DirAddSlash(folder);
                    target = folder + recv_file.m_name;
                    temp = create_temp_file(err, folder);
                    recv_file.m_path = temp;
                    recv_file.m_header = true;
                } catch (...) {
                    try {
                        AnswerSecondCode(sct, session, sock, tls, kRecordRefused);
                    } catch (...) {
                    }
                    throw;
                }
                AnswerSecondCode(sct, session, sock, tls, 0);
                // An empty file is complete with its header.
                if (recv_file.m_buf_num == 0 && recv_file.m_buf_last == 0) complete();
            }
            while (!recv_file.m_complete) {
                // The full blocks first, then the short last one.
                bool full = recv_file.m_buf_num > 0;
                if (full) {
                    ext_row("RecvFile:recv_file.m_buf_num", recv_file.m_buf_num);
                    ext_row("RecvFile:recv_file.m_buf_len", recv_file.m_buf_len);
                } else {
                    ext_row("RecvFile:recv_file.m_buf_last", recv_file.m_buf_last);
                }
                uint64_t len = full ? recv_file.m_buf_len : recv_file.m_buf_last;
                if (!RecvDataExt(sct, session, signal, sock, tls, in_data, len, 0)) continue;
                bool last = !full || (recv_file.m_buf_num == 1 && recv_file.m_buf_last == 0);
                ext_row("RecvFile:RecvDataExt:in_data.size()", static_cast<uint64_t>(in_data.size()));
                GetCrcAndWriteFile(sct, session, signal, sock, tls, recv_file, in_data, last);
                ext_row("RecvFile:GetCrcAndWriteFile:in_data.size()", static_cast<uint64_t>(in_data.size()));
                if (full) {
                    recv_file.m_buf_num--;
                } else {
                    recv_file.m_buf_last = 0;
                }
                if (last) complete();
            }
        } catch (const QmExit&) {
            drop_temp();
            ext_row("RecvFile", "EXIT");
            return false;
        } catch (...) {
            drop_temp();
            ext_row("RecvFile", "ERROR");
            throw;
        }
        ext_row("RecvFile", "OK");
        return true;
    });
}
