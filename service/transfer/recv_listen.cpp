// The single-file transfer's listener, the start condition of a file
// received over the network: the sweep of what a killed receiver left in
// the receiving folder, the listener, the admission of its connections in
// workers of its own, apart from the transfer, and the pass that takes the
// next sender whose turn it is and receives its file.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/block_stream.h"
#include "core/service_records.h"
#include "qm_fd.h"
#include "qm_info.h"
#include "transfer/file_transfer.h"
#include "transfer/recv_inbound.h"

namespace {

void RecordListenInfo(QmInfo& info) { LogFileGlobal.PrintInfoInLogFileInput(info); }

// The pass looks for STOP at least this often while no sender's turn comes.
constexpr std::chrono::seconds kTurnLook{1};
// How often the queue is looked through for a newcomer at the cap.
constexpr std::chrono::milliseconds kLetGoLook{100};

// Whether a queued sender has gone: its connection reset or closed, or its
// sending half shut with nothing left of it to read, in the kernel or in
// what the TLS session has read ahead (a sender that sent its whole file at
// once still has something to say: its turn reads it).
bool HungUp(QmSocket& sct) {
    const int sock = sct.GetRecvSock();
    pollfd p{sock, POLLRDHUP, 0};
    if (sct.PollStep(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    int unread = 0;
    return (p.revents & POLLRDHUP) != 0 && ioctl(sock, FIONREAD, &unread) == 0 && unread == 0 &&
           !sct.HasRecvRest(sock);
}

}  // namespace

QmFileTransfer::QmFileTransfer(QmServiceCtx& ctx) : m_ctx(ctx), m_turns(std::make_unique<Turns>()) {}

QmFileTransfer::~QmFileTransfer() {
    QmQuietly([this] { StopAdmission(); });
}

void QmFileTransfer::Listen() {
    const QmConfig& c = *m_ctx.config;
    // A receiver killed mid-transfer left its temporary file behind; it is
    // gone before the port listens, so that a listening receiver has a
    // clean folder.
    DelRecvTempFiles();
    StopAdmission();
    m_listener.Listen(m_ctx, "debug_socket.log", c.recv_ip, c.recv_port);
    // Its senders speak first, TLS on or off (a ClientHello, the header).
    m_listener.AwaitFirstBytes();
    StartAdmission();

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
    RecordListenInfo(info);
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

// ---- the admission apart ----------------------------------------------------

void QmFileTransfer::StartAdmission() {
    Turns& turns = *m_turns;
    {
        std::lock_guard<std::mutex> lock(turns.mutex);
        turns.open = true;
        turns.failure = nullptr;
    }
    turns.stop = false;
    m_acceptor = std::thread([this, &turns] {
        try {
            m_listener.Accept([&turns] { return turns.stop.load(); }, QmWorkerKind::kFileReceiver,
                              [this](int sock, uint64_t, QmThread& record) { AdmitApart(sock, record); },
                              [&turns] { return turns.Held(); },
                              [this](bool overdue) { return LetGoUnused(overdue); });
        } catch (...) {
            // The pass that waits for a turn passes it on.
            std::lock_guard<std::mutex> lock(turns.mutex);
            turns.failure = std::current_exception();
            turns.ready.notify_all();
        }
    });
}

void QmFileTransfer::StopAdmission() {
    Turns& turns = *m_turns;
    turns.stop = true;
    if (m_acceptor.joinable()) m_acceptor.join();
    // An admission that failed left its workers running.
    m_listener.StopPool();
    std::deque<std::unique_ptr<Accepted>> waiting;
    {
        std::lock_guard<std::mutex> lock(turns.mutex);
        turns.open = false;
        turns.failure = nullptr;
        waiting.swap(turns.waiting);
    }
    // Let go outside the lock: each admission's end writes through the
    // listener's limit.
    waiting.clear();
}

// The worker of one connection: the descriptor is the connection's from
// its first instruction, and nothing leaves the worker. Until its header
// passed the pool at its cap may end it for a newcomer that has spoken, as
// any connection not yet admitted: a peer that stalls after a byte holds
// no place an honest sender needs.
void QmFileTransfer::AdmitApart(int sock, QmThread& record) {
    record.AwaitAdmission();
    std::unique_ptr<Accepted> conn;
    try {
        conn = std::make_unique<Accepted>();
    } catch (...) {
        close(sock);
    }
    if (conn) {
        conn->sct.SetRecvSock(sock);
        // Ended for a newcomer, the connection is shut down at once, its
        // waits woken.
        record.SetEndSocket(sock);
        QmQuietly([&] {
            const bool greeted = AdmitOn(*conn, record);
            // The descriptor goes with the connection from here on.
            record.SetEndSocket(-1);
            if (!greeted) return;
            // Decided under the lock the pool ends a connection under: one
            // ended for a newcomer before its header passed gives its place.
            record.SetAdmitted();
            if (record.GetEndedAtOnce()) return;
            Turns& turns = *m_turns;
            std::lock_guard<std::mutex> lock(turns.mutex);
            if (!turns.open) return;
            conn->queued = QmNow();
            turns.waiting.push_back(std::move(conn));
            turns.ready.notify_all();
        });
        record.SetEndSocket(-1);
        // One that failed, or came when the admission had stopped, goes.
        conn.reset();
    }
    record.SetStoped(true);
}

// Sets the connection up as the listener's and greets it: true once its
// header passed its checks, when it waits for its turn. What fails before is
// a refusal of the listener.
bool QmFileTransfer::AdmitOn(Accepted& conn, QmThread& record) {
    ServerAdmission& gate = conn.gate.emplace(m_listener.m_refusals, conn.sct.GetRecvSock(), false);
    try {
        gate.Attach(conn.sct);
        m_ctx.PrepareSocket(conn.sct, "debug_socket.log");
        Inbound& in = conn.in.emplace(*m_ctx.config, conn.sct, &record.m_signal_stop);
        in.gate = &gate;
        in.worker = &record;
        // Every step of the socket looks at the worker's stop request too,
        // bytes coming or not.
        conn.sct.SetStopSignal(&record.m_signal_stop);
        const bool greeted = Greet(in);
        // The worker's record is not the connection's beyond its worker: its
        // turn is the thread's that receives files.
        conn.sct.SetStopSignal(nullptr);
        in.worker = nullptr;
        in.signal = &m_unset_signal;
        return greeted;
    } catch (const QmErr& e) {
        conn.sct.SetStopSignal(nullptr);
        gate.Fail(e);
    }
    return false;
}

std::unique_ptr<QmFileTransfer::Accepted> QmFileTransfer::NextTurn() {
    Turns& turns = *m_turns;
    std::vector<std::unique_ptr<Accepted>> gone;
    std::unique_lock<std::mutex> lock(turns.mutex);
    turns.ready.wait_for(lock, kTurnLook, [&] { return !turns.waiting.empty() || turns.failure; });
    if (turns.failure) {
        std::exception_ptr failure = turns.failure;
        turns.failure = nullptr;
        lock.unlock();
        // The listener's thread has ended; the next pass starts another.
        m_acceptor.join();
        std::rethrow_exception(failure);
    }
    // A turn is never spent on a sender that is no longer there. One that
    // waits past this receiver's limit may wait longer by its own: its turn
    // is still its own.
    turns.TakeGoneLocked(gone, false);
    std::unique_ptr<Accepted> conn;
    if (!turns.waiting.empty()) {
        conn = std::move(turns.waiting.front());
        turns.waiting.pop_front();
        // Its place under the cap goes with it, from the queue to its turn.
        turns.serving = true;
    }
    lock.unlock();
    // Let go outside the lock, as at the admission's stop.
    gone.clear();
    return conn;
}

bool QmFileTransfer::RecvPass() {
    if (!m_acceptor.joinable()) StartAdmission();
    for (;;) {
        if (std::unique_ptr<Accepted> conn = NextTurn()) {
            // Its place is free once its connection has closed, however the
            // turn ends.
            struct TurnEnd {
                Turns& turns;
                std::unique_ptr<Accepted>& conn;
                ~TurnEnd() {
                    conn.reset();
                    turns.EndTurn();
                }
            } turn_end{*m_turns, conn};
            return ServeTurn(*conn);
        }
        if (m_ctx.StopRequested()) {
            QmInfo info;
            info.AddRow("Процедура получения данных по сети",
                        "прервана внешним сигналом остановки, выполненным пользователем");
            RecordListenInfo(info);
            return false;
        }
    }
}

bool QmFileTransfer::ServeTurn(Accepted& conn) {
    ServerAdmission& gate = *conn.gate;
    bool received = false;
    try {
        received = Serve(*conn.in);
    } catch (QmErr& e) {
        // Its header failed when its turn came (its file could not be
        // started): a refusal still.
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

size_t QmFileTransfer::WaitingTurns() { return m_turns->Count(); }

size_t QmFileTransfer::LetGoUnused(bool overdue) {
    // Every queued socket is looked at: under a flood of newcomers at the
    // cap, not for each of them. A newcomer asks for the gone first and for
    // the overdue after: each look keeps its own pace, or the second would
    // never come.
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point& last = m_let_go_look[overdue ? 1 : 0];
    if (now - last < kLetGoLook) return 0;
    last = now;
    Turns& turns = *m_turns;
    std::vector<std::unique_ptr<Accepted>> gone;
    {
        std::lock_guard<std::mutex> lock(turns.mutex);
        turns.TakeGoneLocked(gone, overdue);
    }
    const size_t count = gone.size();
    gone.clear();
    return count;
}

void QmFileTransfer::Turns::TakeGoneLocked(std::vector<std::unique_ptr<Accepted>>& gone, bool overdue) {
    const size_t before = gone.size();
    // It ends as a connection whose peer went, or that a limit ended, before
    // its admission: quietly.
    const auto take = [&](std::deque<std::unique_ptr<Accepted>>::iterator it) {
        (*it)->in->Row("RecvFile", "EXIT");
        gone.push_back(std::move(*it));
        return waiting.erase(it);
    };
    for (auto it = waiting.begin(); it != waiting.end();) it = HungUp((*it)->sct) ? take(it) : it + 1;
    // Its sender waits for the answer to its header as long as its answer
    // limit allows from the end of the header; this receiver knows only its
    // own (the profile's handshake limit, or twice the receive step): past
    // that by a whole second the place is given up for a newcomer, the
    // oldest one's only, and only when no sender that has gone gave one: one
    // newcomer needs one place.
    if (!overdue || gone.size() > before) return;
    const time_t now = QmNow();
    const auto late = std::find_if(waiting.begin(), waiting.end(), [now](const std::unique_ptr<Accepted>& conn) {
        return conn->in->limit > 0 && now > conn->queued + conn->in->limit;
    });
    if (late != waiting.end()) take(late);
}

void QmFileTransfer::EndListen() {
    StopAdmission();
    m_listener.m_refusals.Flush();
    m_listener.m_server_socket.Clear();
}
