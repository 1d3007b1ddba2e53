// The worker pool of a pooled server's listener and its accept loop, shared
// by the TLS relays, the gateway server and the file server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/pool.h"

#include "qm_info.h"

namespace {

std::atomic<int> g_failing_thread_starts{0};

// An accept that fails for want of resources, or because the client gave up
// before it was taken, does not end the service: it is logged and the loop
// goes on after a pause.
bool IsPassingAcceptError(int code) {
    return code == ECONNABORTED || code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

constexpr uint64_t kAcceptErrorPauseMicro = 1000 * 1000;

// Records whose worker has not been swept yet (running or finished).
size_t Busy(const std::vector<QmThread*>& threads) {
    size_t busy = 0;
    for (const QmThread* t : threads)
        if (t->m_thread.joinable()) ++busy;
    return busy;
}

// Descriptors one worker holds at most at a time: its connection; what it
// opens beside it (a relay its target; a gateway worker its TUN device or raw
// socket and a query of the kernel's interfaces or a command it runs; a file
// server worker its folders, work, source and signature files); and one for
// a log record on its way.
size_t WorkerDescriptors(QmWorkerKind kind) {
    switch (kind) {
        case QmWorkerKind::kFileServer:
        case QmWorkerKind::kFileClientSend:
        case QmWorkerKind::kFileClientRecv:
            return 7;
        case QmWorkerKind::kGwServer:
        case QmWorkerKind::kGwClientSend:
        case QmWorkerKind::kGwClientRecv:
            return 5;
        case QmWorkerKind::kRelayClient:
        case QmWorkerKind::kRelayServer:
            break;
    }
    return 3;
}

}  // namespace

size_t ArkemWorkerCap(QmWorkerKind kind) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return ARKEM_MAX_WORKERS;
    if (lim.rlim_cur <= ARKEM_RESERVED_FDS) return 1;
    const size_t fit = static_cast<size_t>(lim.rlim_cur - ARKEM_RESERVED_FDS) / WorkerDescriptors(kind);
    return std::clamp<size_t>(fit, 1, ARKEM_MAX_WORKERS);
}

bool ArkemRaiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur == lim.rlim_max) return true;
    lim.rlim_cur = lim.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

void ArkemFailThreadStarts(int count) { g_failing_thread_starts.store(count); }

std::string ArkemSockAddrText(int sock, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                  : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.sin_family != AF_INET) return "";
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr) return "";
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

std::string ArkemConnText(int sock) {
    return "Адрес клиента: " + ArkemSockAddrText(sock, true) +
           "; адрес приема соединений: " + ArkemSockAddrText(sock, false);
}

void ArkemAddConnToErr(QmErr& err, int sock) {
    const std::string where = ArkemConnText(sock);
    err.ext_3_param = err.ext_3_param.empty() ? where : err.ext_3_param + "; " + where;
}

void QmWorkerPool::JoinAll() noexcept {
    for (QmThread* t : m_threads) {
        if (t == nullptr) continue;
        t->StopAndJoin();
        delete t;
    }
    m_threads.clear();
}

void QmWorkerPool::Listen(const QmServiceCtx& ctx, const char* debug_file, const std::string& ip, uint16_t port) {
    ctx.SetDebugLog(m_server_socket, debug_file);
    if (ctx.config->tls_turn_off) m_server_socket.TurnOffTls();
    m_server_socket.Init();
    m_server_socket.BindAndListen(ip, port);
    m_server_socket.SetInputTimeout(static_cast<uint32_t>(ctx.config->recv_timeout));
}

void QmWorkerPool::Clear() {
    m_server_socket.Clear();
    m_threads.clear();
}

void QmWorkerPool::Start(const QmPoolWorker& worker) {
    QmLadder("Arkem::RunThreadTls", [&] {
        size_t count = m_threads.size();
        QmThread* record = nullptr;
        uint64_t slot = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!m_threads[i]->m_thread.joinable() && !m_threads[i]->GetStoped()) {
                record = m_threads[i];
                slot = i;
                break;
            }
        }
        int sock = m_server_socket.GetRecvSock();
        if (record == nullptr) {
            auto fresh = std::make_unique<QmThread>();
            m_threads.push_back(fresh.get());
            record = fresh.release();
            slot = count;
        }
        if (g_failing_thread_starts.load() > 0) {
            g_failing_thread_starts.fetch_sub(1);
            throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
        }
        record->m_thread = std::thread(worker, sock, slot, std::ref(*record));
        // The descriptor is the worker's alone from here on.
        m_server_socket.SetRecvSock(-1);
    });
}

void QmWorkerPool::Sweep() {
    QmLadder("Arkem::ClearThreadTls", [&] {
        for (QmThread* t : m_threads) {
            if (!t->m_thread.joinable() || !t->GetStoped()) continue;
            t->m_thread.join();
            t->Reset();
        }
    });
}

void QmWorkerPool::Stop() {
    QmLadder("Arkem::StopThreadTls", [&] {
        for (QmThread* t : m_threads)
            if (t->m_thread.joinable()) t->SetSignalStop(true);
    });
}

void QmWorkerPool::Free() {
    QmLadder("Arkem::FreeThreadTls", [&] {
        for (QmThread*& t : m_threads) {
            if (t->m_thread.joinable()) t->m_thread.join();
            delete t;
            t = nullptr;
        }
        m_threads.clear();
    });
}

void QmWorkerPool::Accept(const QmServiceCtx& ctx, QmWorkerKind kind, const QmPoolWorker& worker) {
    QmLadder("Arkem::AcceptThreadTls", [&] {
        time_t last_look = QmNow();
        const size_t cap = ArkemWorkerCap(kind);
        m_refusals.Reset();
        for (;;) {
            Sweep();
            bool accepted = false;
            try {
                accepted = m_server_socket.RecvAccept();
            } catch (const QmErr& e) {
                if (!IsPassingAcceptError(e.err_code)) throw;
                LogFileGlobal.PrintErrInLogFile(e);
                QmSleepMicro(kAcceptErrorPauseMicro);
            }
            if (accepted && Busy(m_threads) >= cap) {
                QmErr err;
                err.mess_1 = "Ошибка приема соединения";
                err.func_1 = "AcceptThreadTls";
                err.mess_2 = "Достигнуто наибольшее число одновременных соединений, новые соединения закрываются";
                err.func_2 = "ARKEM_MAX_WORKERS";
                err.num_param = static_cast<int64_t>(cap);
                ArkemAddConnToErr(err, m_server_socket.GetRecvSock());
                m_server_socket.ClearRecvSock();
                m_refusals.Record(err);
            } else if (accepted) {
                Start(worker);
            }
            // A listener that takes a connection in every wait still looks
            // for STOP once per input timeout.
            if (accepted && QmNow() - last_look < static_cast<time_t>(m_server_socket.m_input_timeout)) continue;
            last_look = QmNow();
            if (ctx.StopRequested()) {
                Stop();
                Free();
                m_refusals.Flush();
                return;
            }
        }
    });
}
