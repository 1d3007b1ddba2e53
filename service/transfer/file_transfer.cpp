// The single-file transfer: the sender and the receiver in its steps.
//
// The receiver answers the second code of the header and of every CRC
// record only after that record has passed its checks (and the block has
// been written), non-zero when it failed, so the sender learns of a refused
// file. It receives into a temporary name in the receiving folder and gives
// the file its name only when it is complete: a failed transfer neither
// leaves a partial file nor destroys an existing one.
#include "transfer/file_transfer.h"

#include <cerrno>

#include "core/block_stream.h"
#include "core/conn_helpers.h"
#include "core/service_records.h"
#include "qm_fd.h"
#include "transfer/recv_inbound.h"

namespace {

// The hook of a transfer's socket lives as long as the transfer.
struct StepHookGuard {
    QmSocket& sock;
    ~StepHookGuard() { sock.SetStepHook(nullptr); }
};

// The text fields of an error on a receive may hold what the peer sent (a
// name, a marker); a control character there would forge records of the
// logs the error goes to.
void escape_peer_values(QmErr& e) {
    for (std::string* field : {&e.opt_param, &e.str_param, &e.ext_param, &e.ext_2_param, &e.ext_3_param}) {
        if (qm_has_control_chars(*field)) *field = qm_escape_control(*field);
    }
}

}  // namespace

// ---- sender -------------------------------------------------------------------

namespace {

// A failed attempt is tried again at most this often in all.
constexpr int kSendAttempts = 8;

// A pause of the sender (between attempts, after a block) looks for STOP
// this often.
constexpr uint32_t kSendPauseSlice = 1;

// The send's error record: the headline of the step that fails, and the
// action's settings, in the same fields whichever step it is.
QmErr send_record(const QmConfig& config, const QmSend& send, const char* headline, const char* name) {
    QmErr err;
    err.mess_1 = headline;
    err.func_1 = name;
    err.opt_param = send.ip.empty() ? send.domen : send.ip;
    err.str_param = send.catalog;
    err.ext_param = send.file;
    err.num_param = send.port;
    err.uint32_param = config.send_timeout;
    err.err_code = send.buf_len;
    if (send.tls) err.ext_2_param = send.tls_server;
    return err;
}

[[noreturn]] void fail(QmErr& err, const char* reason, const char* condition) {
    err.mess_2 = reason;
    err.func_2 = condition;
    throw QmErr(err);
}

// The file of a send, opened once before anything is sent (a link only when
// it and its target are the service's own, a regular file only) and checked:
// its size must say all it holds, and its block length must be one the
// receiver takes. The block length in bytes.
uint64_t open_source(QmErr& err, const QmSend& send, const std::string& path, QmSourceFd& file) {
    if (int e = file.TryOpen(path); e != 0) {
        if (!file.FolderLink().empty()) {
            qm_fail_source(err, file, e);
        } else if (e == ENOENT || e == ENOTDIR) {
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
    const uint64_t size = file.Size();
    // A file whose size says less than it holds (procfs says 0) would go out
    // cut to that size and be taken as whole: refused before anything is
    // sent. (One that holds less, as sysfs files do, fails where its data
    // end.)
    if (qm_data_past(file.Fd(), size)) {
        err.mess_2 = QM_MORE_THAN_SIZE_TEXT;
        err.func_2 = "pread";
        err.num_3_param = static_cast<int64_t>(size);
        throw err;
    }
    // The receiver refuses what it cannot hold; nothing is sent then.
    if (send.buf_len < 0) {
        err.mess_2 = "Размер блока передачи файла меньше нуля";
        err.func_2 = "(send.buf_len < 0)";
        throw err;
    }
    const uint64_t buf_len = static_cast<uint64_t>(send.buf_len) * 1024;
    if (buf_len > MAX_BLOCK_LEN || (buf_len == 0 && size > MAX_BLOCK_LEN)) {
        err.mess_2 = "Размер блока передачи файла превышает допустимый";
        err.func_2 = "(buf_len > MAX_BLOCK_LEN)";
        err.num_3_param = static_cast<int64_t>(buf_len != 0 ? buf_len : size);
        throw err;
    }
    return buf_len;
}

// The header record of a file of size bytes as the send announces it.
std::vector<uint8_t> header_record(const QmSend& send, uint64_t size) {
    std::string header;
    QmSend announced = send;
    write_file_header(announced, size, header);
    std::vector<uint8_t> out;
    QmFile::ConvertStringWithNullToBinary(header, out);
    return out;
}

// The sender's pause after a block: its own time, which the floor of the
// file does not count. STOP during it ends the attempt, as in any wait.
void pause_after_block(const QmServiceCtx& ctx, QmSocket& sct, uint32_t pause) {
    if (pause == 0) return;
    const time_t paused = QmNow();
    const bool stopped = ctx.Sleep(pause, kSendPauseSlice);
    sct.ShiftRateFloor(static_cast<int64_t>(QmNow() - paused));
    if (stopped) throw QmExit(QMSK_EXIT_SIGNAL);
}

}  // namespace

uint64_t QmFileTransfer::Send(const QmSend& send) {
    return QmLadder("QmFileTransfer::Send", [&] {
        const QmConfig& config = *m_ctx.config;
        QmErr err = send_record(config, send, "Ошибка отправки файла по сети", "ExecuteSendAction");
        QmSocket sct;
        m_ctx.PrepareSocket(sct, "debug_socket.log");
        uint64_t file_size = 0;
        const char* stopped =
            "Процедура отправки данных по сети прервана по внешнему сигналу остановки, выполненному пользователем";
        for (int attempt = 1;; ++attempt) {
            if (SendFile(sct, send, file_size)) return file_size;
            if (attempt >= kSendAttempts) {
                err.num_2_param = kSendAttempts;
                err.uint32_2_param = static_cast<uint32_t>(sct.m_con_err);
                fail(err, "Количество попыток выполнить соединение для отправки файла превысило предельное значение",
                     "SendFile");
            }
            // A stop word ends the attempts, whether the transfer's waits read
            // it or it comes during the pause; the last pass of a one-time
            // timer is none.
            if (m_ctx.StopRequested()) fail(err, stopped, "IsSignal");
            if (m_ctx.Sleep(config.send_timeout, kSendPauseSlice)) fail(err, stopped, "IsSignal");
        }
    });
}

bool QmFileTransfer::SendFile(QmSocket& sct, const QmSend& send, uint64_t& file_size) {
    return QmLadder("QmFileTransfer::SendFile", [&] {
        const QmConfig& config = *m_ctx.config;
        QmErr err = send_record(config, send, "Ошибка отправки файла", "SendFile");
        ServiceExtRow("SendFile", "BEGIN");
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
            // STOP ends any wait, the look-up of the receiver's name first.
            sct.SetStepHook([this](bool empty) { return StopStep(empty); });
            std::string ip = QmIpFromIpAndDomen(err, sct, send.ip, send.domen);
            std::string path = send.catalog;
            QmFile::DirAddSlash(path);
            path += send.file;
            const uint64_t buf_len = open_source(err, send, path, file);
            const uint64_t size = file.Size();
            file_size = size;
            const QmBlockSplit split = qm_block_split(size, buf_len);
            ServiceExtRow("SendFile:file_name", path);
            ServiceExtRow("SendFile:file_size", size);

            std::vector<uint8_t> out_data = header_record(send, size);

            if (send.tls) {
                m_ctx.TestInitCryptoCtx(err, false);
                m_ctx.krsec->CopyKrsec(session);
            }
            sct.Init();
            sct.SetLimitAuth(qm_transfer_limit(config));
            // Each answer of the receiver comes within the same limit of
            // the end of what it answers (a block a second more for every
            // 64 KiB of it): a receiver that stops answering fails the
            // attempt as a silent one does. The pause after a block is the
            // sender's own and counts for nothing.
            sct.SetAnswerLimit(qm_transfer_limit(config));
            ServiceExtRow("SendFile:sct.Connect:ip", ip);
            ServiceExtRow("SendFile:sct.Connect:send.port", static_cast<uint32_t>(send.port));
            ServiceExtRow("SendFile:buf_num", split.num);
            ServiceExtRow("SendFile:buf_last", split.last);
            // A receiver never reached ends the attempt as false (QmExit 3).
            QmDialServer(m_ctx, err, sct, session, &m_unset_signal,
                         {.ip = ip, .domen = {}, .port = send.port, .tls_server = send.tls_server, .tls = send.tls});
            if (send.tls) ServiceExtRow("SendFile:sct.TlsClientAuth", "OK");
            const QmBlockLink link{sct, session, &m_unset_signal, sct.GetSendSock(), send.tls};
            ServiceExtRow("SendFile:SendData:out_data.size()", static_cast<uint64_t>(out_data.size()));
            const uint32_t pause = send.inactivity > 0 ? static_cast<uint32_t>(send.inactivity) : 0;
            // The file as a whole keeps a rate floor of what it sent, as a
            // file received keeps one of what came: a receiver that takes a
            // byte now and then, each in time for the send's own bound,
            // holds the sender no longer than the limit and a second for
            // every 64 KiB sent. The pause after a block is the sender's own.
            QmRateFloor floor(sct, qm_transfer_limit(config), true);
            m_sender.SendFile(link, out_data, file.Fd(), path, buf_len, size, [&](uint64_t, bool full) {
                if (!full) {
                    ServiceExtRow("SendFile:SendBlock:buf_last", split.last);
                    return;
                }
                ServiceExtRow("SendFile:SendBlock:buf_len", buf_len);
                pause_after_block(m_ctx, sct, pause);
            });
            finish();
        } catch (const QmExit&) {
            finish();
            ServiceExtRow("SendFile", "EXIT");
            return false;
        } catch (...) {
            finish();
            ServiceExtRow("SendFile", "ERROR");
            throw;
        }
        ServiceExtRow("SendFile", "OK");
        return true;
    });
}

// ---- receiver -----------------------------------------------------------------

int32_t QmFileTransfer::StopStep(bool empty) {
    // An empty step looks at once; steps that keep bringing bytes look once
    // a second, so a peer that streams without a pause never hides STOP (and
    // the signal file is read no more often than that).
    const time_t now = QmNow();
    if (!empty && now == m_stop_look) return 0;
    m_stop_look = now;
    return m_ctx.StopRequested() ? QMSK_EXIT_SIGNAL : 0;
}

// The deadlines of the connection, and STOP (a worker's stop request while
// a worker admits it), looked for after every empty step of every wait.
void QmFileTransfer::WatchInbound(Inbound& in) {
    in.sct.SetStepHook([&in, this](bool empty) -> int32_t {
        if (in.limit > 0) {
            time_t now = QmNow();
            if (!empty && !in.header_wait) {
                in.deadline = now + in.limit;
            } else if (now > in.deadline) {
                // Past it by a whole second: with time in seconds a
                // deadline set at now + n ends no wait of less than n.
                return QMSK_EXIT_LIMIT_AUTH;
            }
        }
        if (in.worker != nullptr) return empty && in.worker->GetSignalStop() ? QMSK_EXIT_SIGNAL : 0;
        return StopStep(empty);
    });
}

namespace {

// The receiver's error record: its headline and name.
QmErr recv_record() {
    QmErr err;
    err.mess_1 = "Ошибка получения файла";
    err.func_1 = "RecvFile";
    return err;
}

// The header's own checks: it reads, and its name is a plain file name.
void check_header(QmErr& err, const std::vector<uint8_t>& in_data, QmRecvFile& recv_file) {
    std::string text;
    QmFile::GetUtf8StringFromBinaryExt(in_data, text);
    read_file_header(text, recv_file);
    // A name no folder takes is said to be too long, not of another form.
    if (recv_file.m_name.size() > QM_MAX_NAME_LEN) {
        err.mess_2 = "Имя получаемого файла слишком длинное";
        err.func_2 = "(name.size() > NAME_MAX)";
        err.opt_param = qm_peer_shown(recv_file.m_name);
        err.num_param = static_cast<int64_t>(recv_file.m_name.size());
        throw err;
    }
    if (!is_plain_file_name(recv_file.m_name) || qm_has_control_chars(recv_file.m_name)) {
        err.mess_2 = "Имя получаемого файла не является простым именем файла";
        err.func_2 = "is_plain_file_name";
        err.opt_param = qm_peer_shown(recv_file.m_name);
        throw err;
    }
}

}  // namespace

// The header, checked once more now that its turn has come, starts the file
// in the receiving folder.
void QmFileTransfer::TakeHeader(Inbound& in, QmErr& err, const std::vector<uint8_t>& in_data) {
    check_header(err, in_data, m_recv_file);
    m_receiver.Begin(err, QmDirFd(in.config.recv_catalog), m_recv_file);
}

bool QmFileTransfer::Greet(Inbound& in) {
    return QmLadder("QmFileTransfer::Greet", [&] {
        QmErr err = recv_record();
        in.Row("RecvFile", "BEGIN");
        StepHookGuard hook_guard{in.sct};
        WatchInbound(in);
        try {
            if (in.tls) {
                m_ctx.TestInitCryptoCtx(err, true);
                m_ctx.krsec->CopyKrsec(in.session);
                in.sct.TlsServerAuth(in.signal, in.session, in.config.recv_need_cert);
                in.Row("RecvFile:sct.TlsServerAuth", "OK");
            }
            in.sock = in.sct.GetRecvSock();
            QmBlockReceiver::RecvHeader(in.Link(), in.header, true);
            in.header_wait = false;
            // Its header is whole: nothing more is awaited of its sender, so
            // no newcomer at the cap ends it while its checks run.
            if (in.worker != nullptr) in.worker->SetAdmitted();
            in.Row("RecvFile:RecvDataExt:xml_data.size()", static_cast<uint64_t>(in.header.size()));
            // A header refused now is answered so at once: the sender learns
            // of the refusal.
            QmRecvFile checked;
            try {
                check_header(err, in.header, checked);
            } catch (...) {
                qm_block_refuse(in.Link());
                throw;
            }
        } catch (const QmExit&) {
            in.Row("RecvFile", "EXIT");
            return false;
        } catch (QmErr& e) {
            escape_peer_values(e);
            in.Row("RecvFile", "ERROR");
            throw;
        } catch (...) {
            in.Row("RecvFile", "ERROR");
            throw;
        }
        return true;
    });
}

bool QmFileTransfer::Serve(Inbound& in) {
    return QmLadder("QmFileTransfer::Serve", [&] {
        QmRecvFile& recv_file = m_recv_file;
        QmErr err = recv_record();
        recv_file.Clear();
        // The records after the header each have their limit from the turn
        // on.
        in.header_wait = false;
        in.deadline = QmNow() + in.limit;
        StepHookGuard hook_guard{in.sct};
        WatchInbound(in);
        try {
            // The header is answered once it passed its checks and the file
            // is started (an empty one named).
            QmBlockReceiver::Rows rows;
            rows.before = [](const QmRecvFile& file) {
                if (file.m_buf_num > 0) {
                    ServiceExtRow("RecvFile:recv_file.m_buf_num", file.m_buf_num);
                    ServiceExtRow("RecvFile:recv_file.m_buf_len", file.m_buf_len);
                } else {
                    ServiceExtRow("RecvFile:recv_file.m_buf_last", file.m_buf_last);
                }
            };
            rows.after = [](uint64_t len) {
                ServiceExtRow("RecvFile:RecvDataExt:in_data.size()", len);
                ServiceExtRow("RecvFile:GetCrcAndWriteFile:in_data.size()", len);
            };
            m_receiver.RecvAfterHeader(in.Link(), recv_file, in.limit, in.header, true, false,
                                       [&](const std::vector<uint8_t>& header) {
                                           TakeHeader(in, err, header);
                                           // A header that passed admits the sender.
                                           if (in.gate != nullptr) in.gate->Admit();
                                       },
                                       rows);
            // The sender has heard that the file arrived: it is the
            // receiving folder's.
            m_receiver.Keep();
        } catch (const QmExit&) {
            m_receiver.Drop();
            in.Row("RecvFile", "EXIT");
            return false;
        } catch (QmErr& e) {
            m_receiver.Drop();
            escape_peer_values(e);
            in.Row("RecvFile", "ERROR");
            throw;
        } catch (...) {
            m_receiver.Drop();
            in.Row("RecvFile", "ERROR");
            throw;
        }
        in.Row("RecvFile", "OK");
        return true;
    });
}

bool QmFileTransfer::RecvFile(QmSocket& sct, ServerAdmission* gate) {
    return QmLadder("QmFileTransfer::RecvFile", [&] {
        m_recv_file.Clear();
        Inbound in(*m_ctx.config, sct, &m_unset_signal);
        in.gate = gate;
        return Greet(in) && Serve(in);
    });
}

void QmFileTransfer::Drop() {
    m_receiver.Drop();
    m_recv_file.Clear();
}

void QmFileTransfer::Clear() {
    StopAdmission();
    m_listener.m_server_socket.Clear();
    m_recv_file.Clear();
}
