// Arkem: the worker pool. Every connection that a server listener accepts
// gets a worker thread and a record of the pool; finished workers are swept
// up before every accept wait and their records reused; at STOP every worker
// is asked to stop, joined and freed. The accept loop is shared by the TLS
// relays, the gateway server and the file server.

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

#include "arkem.h"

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
size_t WorkerDescriptors(bool is_gateway, bool is_file) {
    if (is_file) return 7;
    if (is_gateway) return 5;
    return 3;
}

}  // namespace

size_t ArkemWorkerCap(bool /*is_server*/, bool is_gateway, bool is_file) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return ARKEM_MAX_WORKERS;
    if (lim.rlim_cur <= ARKEM_RESERVED_FDS) return 1;
    const size_t fit = static_cast<size_t>(lim.rlim_cur - ARKEM_RESERVED_FDS) / WorkerDescriptors(is_gateway, is_file);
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

void Arkem::RunThreadTls(bool is_server, bool is_gateway, bool is_file) {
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
        void (Arkem::*worker)(int, uint64_t, QmThread&) = &Arkem::ThreadTlsClient;
        if (is_file)
            worker = &Arkem::ThreadFileServer;
        else if (is_gateway)
            worker = &Arkem::ThreadGwTlsServer;
        else if (is_server)
            worker = &Arkem::ThreadTlsServer;
        if (g_failing_thread_starts.load() > 0) {
            g_failing_thread_starts.fetch_sub(1);
            throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
        }
        record->m_thread = std::thread(worker, this, sock, slot, std::ref(*record));
        // The descriptor is the worker's alone from here on.
        m_server_socket.SetRecvSock(-1);
    });
}

void Arkem::ClearThreadTls() {
    QmLadder("Arkem::ClearThreadTls", [&] {
        size_t count = m_threads.size();
        for (size_t i = 0; i < count; ++i) {
            QmThread* t = m_threads[i];
            if (!t->m_thread.joinable() || !t->GetStoped()) continue;
            t->m_thread.join();
            t->m_id = 0;
            t->m_recv_bytes = 0;
            t->m_send_bytes = 0;
            t->SetSignalStop(false);
            t->SetStoped(false);
            t->SetStarted(false);
        }
    });
}

void Arkem::StopThreadTls() {
    QmLadder("Arkem::StopThreadTls", [&] {
        for (QmThread* t : m_threads)
            if (t->m_thread.joinable()) t->SetSignalStop(true);
    });
}

void Arkem::FreeThreadTls() {
    QmLadder("Arkem::FreeThreadTls", [&] {
        for (QmThread*& t : m_threads) {
            if (t->m_thread.joinable()) t->m_thread.join();
            delete t;
            t = nullptr;
        }
        m_threads.clear();
    });
}

void Arkem::AcceptThreadTls(bool is_server, bool is_gateway, bool is_file) {
    QmLadder("Arkem::AcceptThreadTls", [&] {
        time_t last_look = QmNow();
        const size_t cap = ArkemWorkerCap(is_server, is_gateway, is_file);
        m_refusals.Reset();
        for (;;) {
            ClearThreadTls();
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
                RunThreadTls(is_server, is_gateway, is_file);
            }
            // A listener that takes a connection in every wait still looks
            // for STOP once per input timeout.
            if (accepted && QmNow() - last_look < static_cast<time_t>(m_server_socket.m_input_timeout)) continue;
            last_look = QmNow();
            if (IsSignal("STOP", false)) {
                StopThreadTls();
                FreeThreadTls();
                m_refusals.Flush();
                return;
            }
        }
    });
}
