// The single-file transfer's listener, the start condition of a file
// received over the network: the sweep of what a killed receiver left in
// the receiving folder, the listener, and the pass that takes one
// connection and receives its file.
#include "core/block_stream.h"
#include "core/service_records.h"
#include "qm_fd.h"
#include "qm_info.h"
#include "transfer/file_transfer.h"

namespace {

void Report(QmInfo& info) { LogFileGlobal.PrintInfoInLogFileInput(info); }

// The connection a pass took is done with when the pass is: the sender
// expects nothing after its last record, and keeping it until the next
// accept would hold a descriptor for every idle hour of the service.
// The connection's admission ends first (the rows of one that ended quietly
// go through the limit); what a refused connection wrote to the listener's
// debug log until it was closed is dropped (its refusal took what it held
// before).
struct ConnectionScope {
    QmSocket& sct;
    ServerAdmission& gate;
    ~ConnectionScope() {
        gate.Close();
        sct.ClearRecvSock();
        sct.HoldDebugLog(false);
        (void)sct.TakeHeldDebug();
    }
};

}  // namespace

void QmFileTransfer::Listen() {
    const QmConfig& c = *m_ctx.config;
    // A receiver killed mid-transfer left its temporary file behind; it is
    // gone before the port listens, so that a listening receiver has a
    // clean folder.
    DelRecvTempFiles();
    m_listener.Listen(m_ctx, "debug_socket.log", c.recv_ip, c.recv_port);

    QmInfo info;
    info.AddRow("Ожидание условя запуска перечня действий", "при получении файла по сети");
    info.AddRow("IP адрес", c.recv_ip);
    info.AddRow("Порт", static_cast<uint32_t>(c.recv_port));
    info.AddRow("Таймаут получения (сек.)", c.recv_timeout);
    info.AddRow("Таймаут отправки (сек.)", c.send_timeout);
    info.AddRow("Каталог", c.recv_catalog);
    info.AddRow("Протокол TLS", c.recv_tls);
    if (c.recv_tls) {
        info.AddRow("Требовать сертификат", c.recv_need_cert);
        info.AddRow("Ограничение TLS аутентификации (сек.)", c.limit_auth);
        if (c.tls_turn_off) info.AddRow("Отключение криптографии (TLS)", true);
    }
    Report(info);
}

// A leftover temporary file of a receiving process that is gone is deleted:
// one whose lock nobody holds, whatever pid its name carries; one that a
// live receiver holds is not. The folder is read through its descriptor, and
// an entry is removed only while it is the regular file looked at.
void QmFileTransfer::DelRecvTempFiles() {
    QmDirFd folder;
    if (!folder.TryOpenQuiet(m_ctx.config->recv_catalog)) return;
    folder.SweepDeadTemps(qm_recv_temp_pid, RecordSweepFailure);
}

bool QmFileTransfer::RecvPass() {
    QmSocket& sct = m_listener.m_server_socket;
    while (!m_listener.Take()) {
        if (m_ctx.StopRequested()) {
            QmInfo info;
            info.AddRow("Процедура получения данных по сети",
                        "прервана внешним сигналом остановки, выполненным пользователем");
            Report(info);
            return false;
        }
    }
    // Named at once: a refused peer has often gone by the time its record is
    // written.
    ServerAdmission gate(m_listener.m_refusals, sct.GetRecvSock(), false);
    gate.Attach(sct);
    ConnectionScope connection{sct, gate};
    bool received = false;
    try {
        received = RecvFile(sct, &gate);
    } catch (QmErr& e) {
        if (!m_recv_file.m_header) {
            gate.Fail(e);
            Drop();
            return false;
        }
        // An admitted sender's failure passes on, naming the sender too.
        gate.Name(e);
        throw;
    }
    if (!received) {
        // The peer went away or a limit ended the exchange: what it left
        // half written is of no use to anyone.
        Drop();
        return false;
    }
    return m_recv_file.m_complete;
}

void QmFileTransfer::EndListen() {
    m_listener.m_refusals.Flush();
    m_listener.m_server_socket.Clear();
}
