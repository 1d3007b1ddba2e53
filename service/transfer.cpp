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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "arkem.h"
#include "qm_fd.h"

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

// The mode of a received file, as QmFile::WriteFile gives one.
constexpr mode_t kRecvMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH;

// Creates a new, empty temporary file in the folder; never follows or
// reuses an existing entry. The descriptor is the only way the file is
// written: an entry swapped for a link later changes nothing.
QmFd create_temp_file(QmErr& err, const QmDirFd& dir, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = std::string(RECV_TEMP_PREFIX) + std::to_string(getpid()) + "-" +
               std::to_string(g_temp_counter.fetch_add(1)) + RECV_TEMP_SUFFIX;
        int fd = dir.CreateExclusive(name, kRecvMode);
        if (fd >= 0) return QmFd(fd);
        if (errno == EEXIST) continue;
        int e = errno;
        err.mess_2 = "Ошибка создания временного файла для получаемого файла";
        err.func_2 = "open";
        err.opt_param = dir.PathOf(name);
        err.SetErrno(e);
        throw QmErr(err);
    }
    err.mess_2 = "Ошибка создания временного файла для получаемого файла";
    err.func_2 = "O_EXCL";
    err.opt_param = dir.Path();
    throw QmErr(err);
}

// The text fields of an error on a receive may hold what the peer sent (a
// name, a marker); a control character there would forge records of the
// logs the error goes to.
void escape_peer_values(QmErr& e) {
    for (std::string* field : {&e.opt_param, &e.str_param, &e.ext_param, &e.ext_2_param, &e.ext_3_param}) {
        if (qm_has_control_chars(*field)) *field = qm_escape_control(*field);
    }
}

// Reads exactly n bytes at the file's current offset.
void read_block(int fd, const std::string& path, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int e = r < 0 ? errno : 0;
            QmErr err;
            err.mess_1 = "Ошибка чтения данных из файла";
            err.func_1 = "ReadFileBuf";
            err.mess_2 = "Ошибка чтения данных";
            err.func_2 = "read";
            err.str_param = path;
            err.num_param = static_cast<int64_t>(n);
            if (e != 0) err.SetErrno(e);
            throw err;
        }
        got += static_cast<size_t>(r);
    }
}

// Blocks from this length on are read one ahead.
constexpr uint64_t kAheadBlock = 512 * 1024;

// The sender's blocks, read and summed one ahead: while the current block
// and its CRC record travel and wait for their answers, a helper thread
// reads the next block into the other buffer and sums it. The blocks and
// their order on the wire are those of a plain read-send loop.
class BlockAhead {
public:
    struct Block {
        std::vector<uint8_t> data;
        uint32_t crc = 0;
    };

    BlockAhead(int fd, const std::string& path, uint64_t buf_len, uint64_t buf_num, uint64_t buf_last)
        : m_fd(fd), m_path(path), m_buf_len(buf_len), m_buf_num(buf_num), m_buf_last(buf_last) {
        m_count = buf_num + (buf_last > 0 ? 1 : 0);
        // Small blocks are read and summed in less time than a wake-up of
        // another thread takes: they are read in turn.
        if (m_count > 1 && buf_len >= kAheadBlock) m_thread = std::thread([this] { Fill(); });
    }
    ~BlockAhead() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_cond.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    BlockAhead(const BlockAhead&) = delete;
    BlockAhead& operator=(const BlockAhead&) = delete;

    uint64_t Count() const { return m_count; }

    // Block i, in order, once it is read; valid until Done(i).
    Block& Take(uint64_t i) {
        Slot& slot = m_slots[i % 2];
        if (!m_thread.joinable()) {
            Load(slot, i);
            return slot.block;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return slot.state != kEmpty; });
        if (slot.state == kFailed) std::rethrow_exception(slot.error);
        return slot.block;
    }
    void Done(uint64_t i) {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_slots[i % 2].state = kEmpty;
        }
        m_cond.notify_all();
    }

private:
    enum State { kEmpty, kFull, kFailed };
    struct Slot {
        Block block;
        State state = kEmpty;
        std::exception_ptr error;
    };

    void Load(Slot& slot, uint64_t i) {
        size_t len = static_cast<size_t>(i < m_buf_num ? m_buf_len : m_buf_last);
        // A buffer reused for blocks of one size is not filled again first.
        slot.block.data.resize(len);
        read_block(m_fd, m_path, slot.block.data.data(), len);
        slot.block.crc = QmFile::MakeCrc32Ext(slot.block.data);
    }

    void Fill() {
        for (uint64_t i = 0; i < m_count; ++i) {
            Slot& slot = m_slots[i % 2];
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait(lock, [&] { return m_quit || slot.state == kEmpty; });
                if (m_quit) return;
            }
            std::exception_ptr error;
            try {
                Load(slot, i);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                slot.error = error;
                slot.state = error ? kFailed : kFull;
            }
            m_cond.notify_all();
            if (error) return;
        }
    }

    int m_fd;
    std::string m_path;
    uint64_t m_buf_len, m_buf_num, m_buf_last, m_count = 0;
    Slot m_slots[2];
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_quit = false;
    std::thread m_thread;
};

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
                               QmRecvFile& recv_file, std::vector<uint8_t>& data, bool last, bool hold_answer,
                               int fd) {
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
            if (fd >= 0) {
                // Straight from the receive buffer through the descriptor
                // that created the file; a short write is finished, so a
                // full device shows as ENOSPC.
                int e = qm_write_all(fd, data.data(), data.size());
                if (e != 0) {
                    QmErr werr;
                    werr.mess_1 = "Ошибка функции записи данных в файл";
                    werr.func_1 = "WriteFile";
                    werr.mess_2 = "Ошибка записи данных в файл";
                    werr.func_2 = "write";
                    werr.str_param = recv_file.m_path;
                    werr.num_param = static_cast<int64_t>(data.size());
                    werr.SetErrno(e);
                    throw werr;
                }
                recv_file.m_created = true;
            } else if (!recv_file.m_created) {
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
        // The file is opened once, before anything is sent, and every later
        // step reads that descriptor.
        QmSourceFd file;
        QmKrsec session;
        StepHookGuard hook_guard{sct};
        auto finish = [&] {
            file.Close();
            sct.SetStepHook(nullptr);
            sct.Clear();
        };
        try {
            std::string ip = GetIpFromIpAndDomen(err, sct, send.ip, send.domen);
            std::string path = send.catalog;
            QmFile::DirAddSlash(path);
            path += send.file;
            // A link is followed only when it and its target are the
            // service's own; anything but a regular file is refused.
            if (int e = file.TryOpen(path); e != 0) {
                if (e == ENOENT || e == ENOTDIR) {
                    err.mess_2 = "Отправляемого файла нет в заданном каталоге";
                    err.func_2 = "IsFile";
                } else if (e == ELOOP || e == EINVAL) {
                    err.mess_2 = "Файл не является обычным файлом";
                    err.func_2 = "fstat";
                } else {
                    err.mess_2 = "Ошибка выполнения открытия файла";
                    err.func_2 = "open";
                    err.SetErrno(e);
                }
                throw err;
            }
            uint64_t size = file.Size();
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

            BlockAhead blocks(file.Fd(), path, buf_len, buf_num, buf_last);
            std::string crc_text;
            std::vector<uint8_t> crc_data;
            for (uint64_t i = 0; i < blocks.Count(); ++i) {
                QmLadder("Arkem::SendBlock", [&] {
                    BlockAhead::Block& block = blocks.Take(i);
                    SendData(sct, session, signal, sock, send.tls, block.data);
                    write_file_crc(block.crc, crc_text);
                    QmFile::ConvertStringWithNullToBinary(crc_text, crc_data);
                    blocks.Done(i);
                    SendData(sct, session, signal, sock, send.tls, crc_data);
                });
                if (i < buf_num) {
                    ext_row("SendFile:SendBlock:buf_len", buf_len);
                    if (send.inactivity > 0) QmSleepMicro(static_cast<uint64_t>(send.inactivity) * 1000 * 1000);
                } else {
                    ext_row("SendFile:SendBlock:buf_last", buf_last);
                }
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
        // The receiving folder, and the temporary file created in it and
        // written only through its own descriptor until it is renamed.
        QmDirFd dir;
        QmFd out;
        std::string temp;
        // The header must come within its deadline; after it every record
        // must show a byte within the same limit of the last one. STOP is
        // looked for after every empty step of every wait.
        bool header_wait = true;
        int64_t limit = header_limit(config);
        time_t deadline = QmNow() + limit;
        StepHookGuard hook_guard{sct};
        sct.SetStepHook([&, this](bool empty) -> int32_t {
            if (limit > 0) {
                time_t now = QmNow();
                if (!empty && !header_wait) {
                    deadline = now + limit;
                } else if (now >= deadline) {
                    return QMSK_EXIT_LIMIT_AUTH;
                }
            }
            if (empty && IsSignal("STOP", false)) {
                m_stop = true;
                return QMSK_EXIT_SIGNAL;
            }
            return 0;
        });
        // The file takes its name before the sender hears that its last
        // record arrived: a failed rename is answered as a refusal, and so is
        // a name that holds another file afterwards (someone who may write
        // the folder swapped an entry in between): nothing is then reported
        // as received.
        auto complete = [&] {
            TestSizeAndWritedSize(recv_file);
            const char* call = "renameat";
            const int e = dir.Place(out, temp, recv_file.m_name, true, &call);
            if (e != 0) {
                err.mess_2 = e == ESTALE ? QM_REPLACED_TEXT : "Ошибка сохранения полученного файла под его именем";
                err.func_2 = call;
                err.str_param = dir.PathOf(temp);
                err.ext_param = dir.PathOf(recv_file.m_name);
                if (e != ESTALE) err.SetErrno(e);
                throw err;
            }
            temp.clear();
            recv_file.m_path = dir.PathOf(recv_file.m_name);
            recv_file.m_created = true;
            recv_file.m_complete = true;
        };
        auto drop_temp = [&] {
            out.Reset();
            if (temp.empty()) return;
            dir.Unlink(temp);
            temp.clear();
            recv_file.m_created = false;
        };
        // A record that fails is refused; a connection already gone changes
        // nothing about the error that is passed on.
        auto refuse = [&](int sock) {
            try {
                AnswerSecondCode(sct, session, sock, tls, kRecordRefused);
            } catch (...) {
            }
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
                deadline = QmNow() + limit;
                ext_row("RecvFile:RecvDataExt:xml_data.size()", static_cast<uint64_t>(in_data.size()));
                try {
                    std::string text;
                    QmFile::GetUtf8StringFromBinaryExt(in_data, text);
                    read_file_header(text, recv_file);
                    // A name no folder takes is said to be too long, not
                    // of another form.
                    if (recv_file.m_name.size() > QM_MAX_NAME_LEN) {
                        err.mess_2 = "Имя получаемого файла слишком длинное";
                        err.func_2 = "(name.size() > NAME_MAX)";
                        err.opt_param = recv_file.m_name.substr(0, QM_MAX_NAME_LEN) + "...";
                        err.num_param = static_cast<int64_t>(recv_file.m_name.size());
                        throw err;
                    }
                    if (!is_plain_file_name(recv_file.m_name) || qm_has_control_chars(recv_file.m_name)) {
                        err.mess_2 = "Имя получаемого файла не является простым именем файла";
                        err.func_2 = "is_plain_file_name";
                        err.opt_param = recv_file.m_name;
                        throw err;
                    }
                    dir.Open(config.recv_catalog);
                    out = create_temp_file(err, dir, temp);
                    recv_file.m_path = dir.PathOf(temp);
                    recv_file.m_header = true;
                    // An empty file is complete with its header.
                    if (recv_file.m_buf_num == 0 && recv_file.m_buf_last == 0) complete();
                } catch (...) {
                    refuse(sock);
                    throw;
                }
                AnswerSecondCode(sct, session, sock, tls, 0);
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
                GetCrcAndWriteFile(sct, session, signal, sock, tls, recv_file, in_data, last, last, out.Get());
                ext_row("RecvFile:GetCrcAndWriteFile:in_data.size()", static_cast<uint64_t>(in_data.size()));
                if (full) {
                    recv_file.m_buf_num--;
                } else {
                    recv_file.m_buf_last = 0;
                }
                if (last) {
                    try {
                        complete();
                    } catch (...) {
                        refuse(sock);
                        throw;
                    }
                    AnswerSecondCode(sct, session, sock, tls, 0);
                }
            }
        } catch (const QmExit&) {
            drop_temp();
            ext_row("RecvFile", "EXIT");
            return false;
        } catch (QmErr& e) {
            drop_temp();
            escape_peer_values(e);
            ext_row("RecvFile", "ERROR");
            throw;
        } catch (...) {
            drop_temp();
            ext_row("RecvFile", "ERROR");
            throw;
        }
        ext_row("RecvFile", "OK");
        return true;
    });
}
