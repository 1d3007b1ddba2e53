// The worker pool of a pooled server's listener and its accept loop, shared
// by the TLS relays, the gateway server and the file server.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <system_error>

#include "core/pool.h"

#include "qm_fd.h"
#include "qm_info.h"

namespace {

std::atomic<int> g_failing_thread_starts{0};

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
// server worker its folders, work, source and signature files; the
// single-file receiver's nothing: its one file at a time is the service's
// own); and one for a log record on its way.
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
        case QmWorkerKind::kFileReceiver:
            return 2;
    }
    return 3;
}

// The descriptors every listener's workers hold, by their shares.
std::mutex g_budget_mutex;
size_t g_budget_taken = 0;

// The soft limit less what the service keeps for itself.
size_t BudgetTotal() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
    if (lim.rlim_cur <= ARKEM_RESERVED_FDS) return 0;
    return static_cast<size_t>(lim.rlim_cur - ARKEM_RESERVED_FDS);
}

// One worker always fits when nobody holds anything, as a listener's cap is
// at least one.
bool ClaimBudget(size_t n) {
    std::lock_guard<std::mutex> lock(g_budget_mutex);
    if (g_budget_taken != 0 && g_budget_taken + n > BudgetTotal()) return false;
    g_budget_taken += n;
    return true;
}

void GiveBudget(size_t n) {
    std::lock_guard<std::mutex> lock(g_budget_mutex);
    g_budget_taken -= std::min(n, g_budget_taken);
}

// How long ago the connection just taken came (its first bytes, as the
// kernel hands it over once they are there), in ms: this side has sent it
// nothing yet, so its last send is its coming. 0 when unknown.
int64_t AgeMs(int sock) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_last_data_sent) + sizeof(info.tcpi_last_data_sent))
        return 0;
    return info.tcpi_last_data_sent;
}

}  // namespace

size_t ArkemDescriptorBudgetTaken() {
    std::lock_guard<std::mutex> lock(g_budget_mutex);
    return g_budget_taken;
}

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

void QmWorkerPool::JoinAll() noexcept {
    for (QmThread* t : m_threads) {
        if (t == nullptr) continue;
        t->StopAndJoin();
        delete t;
    }
    m_threads.clear();
    Settle(0);
}

bool QmWorkerPool::Fits(size_t cap, const Taken& taken) {
    const size_t now = taken();
    if (now >= cap) return false;
    // A place given up in this pool is kept for the next one rather than
    // handed to another listener in between.
    const size_t need = (now + 1) * m_share;
    if (m_claimed >= need) return true;
    if (!ClaimBudget(need - m_claimed)) return false;
    m_claimed = need;
    return true;
}

void QmWorkerPool::Settle(size_t taken) {
    const size_t keep = taken * m_share;
    if (m_claimed <= keep) return;
    GiveBudget(m_claimed - keep);
    m_claimed = keep;
}

size_t QmWorkerPool::InForce(size_t cap) const {
    const size_t total = BudgetTotal();
    const size_t taken = ArkemDescriptorBudgetTaken();
    const size_t free = total > taken ? total - taken : 0;
    return std::clamp<size_t>((m_claimed + free) / m_share, 1, cap);
}

void QmWorkerPool::AwaitExit(uint64_t& seen, uint64_t ms) {
    std::unique_lock<std::mutex> lock(m_exit_mutex);
    m_exit_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_exits != seen; });
    seen = m_exits;
}

void QmWorkerPool::StopPool() {
    if (m_threads.empty()) return;
    Stop();
    Free();
}

void QmWorkerPool::Clear() {
    m_server_socket.Clear();
    m_threads.clear();
}

void QmWorkerPool::Start(const QmPoolWorker& worker) {
    QmLadder("QmWorkerPool::Start", [&] {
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
        // Before the worker starts: it reads its age unlocked. It awaits its
        // admission from here, as every pooled worker does until its peer
        // passed: a newcomer that comes before the worker's first
        // instruction sees it as one, not as a place nobody waits in.
        record->m_age = QmThread::NextAge();
        record->AwaitAdmission();
        record->m_peer = m_server_socket.m_accepted_peer;
        record->m_thread = std::thread([this, worker, sock, slot, record] {
            // A wait for room wakes as soon as a worker is done, whichever
            // way it ended.
            struct ExitNote {
                QmWorkerPool& pool;
                ~ExitNote() {
                    std::lock_guard<std::mutex> lock(pool.m_exit_mutex);
                    ++pool.m_exits;
                    pool.m_exit_cv.notify_all();
                }
            } note{*this};
            // The worker's file steps (a removal that looks through a folder)
            // end on its stop request as its waits do.
            const QmStopLook look([record] { return record->GetSignalStop(); });
            worker(sock, slot, *record);
        });
        // The descriptor is the worker's alone from here on.
        m_server_socket.SetRecvSock(-1);
    });
}

void QmWorkerPool::Sweep() {
    QmLadder("QmWorkerPool::Sweep", [&] {
        for (QmThread* t : m_threads) {
            if (!t->m_thread.joinable() || !t->GetStoped()) continue;
            t->m_thread.join();
            t->Reset();
        }
    });
}

void QmWorkerPool::Stop() {
    QmLadder("QmWorkerPool::Stop", [&] {
        for (QmThread* t : m_threads)
            if (t->m_thread.joinable()) t->SetSignalStop(true);
    });
}

void QmWorkerPool::Free() {
    QmLadder("QmWorkerPool::Free", [&] {
        for (QmThread*& t : m_threads) {
            if (t->m_thread.joinable()) t->m_thread.join();
            delete t;
            t = nullptr;
        }
        m_threads.clear();
    });
}

void QmWorkerPool::Accept(const QmServiceCtx& ctx, QmWorkerKind kind, const QmPoolWorker& worker) {
    Accept([&ctx] { return ctx.StopRequested(); }, kind, worker, {});
}

void QmWorkerPool::RefuseAtCap(size_t cap) {
    QmErr err;
    err.mess_1 = "Ошибка приема соединения";
    err.func_1 = "AcceptThreadTls";
    err.mess_2 = "Достигнуто наибольшее число одновременных соединений, новые соединения закрываются";
    err.func_2 = "ARKEM_MAX_WORKERS";
    err.num_param = static_cast<int64_t>(cap);
    const int sock = m_server_socket.GetRecvSock();
    const std::string peer = m_refusals.TakeAcceptPeer(sock);
    ArkemAddConnToErr(err, sock, peer);
    m_refusals.Room(peer, ArkemSockAddrText(sock, false), false);
    const QmHeldDebug rows = m_refusals.TakeAcceptRows(sock);
    // Its close is one of its debug rows: with its record or nowhere.
    m_server_socket.HoldDebugLog(true);
    m_server_socket.ClearRecvSock();
    QmHeldDebug closed = m_server_socket.TakeHeldDebug();
    m_server_socket.HoldDebugLog(false);
    m_refusals.Record(
        err,
        [&] {
            m_refusals.WriteAcceptRows(rows);
            m_refusals.WriteAcceptRows(closed);
        },
        peer);
}

bool QmWorkerPool::Knocks(uint64_t ms) {
    pollfd p{m_server_socket.GetSendSock(), POLLIN, 0};
    return poll(&p, 1, static_cast<int>(ms)) > 0;
}

bool QmWorkerPool::Spoke() {
    // Bytes wait on the connection just taken, and it has not hung up: it
    // spoke as soon as it was connected, as every client of the service
    // does. A connection that says nothing has no claim on a place.
    pollfd p{m_server_socket.GetRecvSock(), POLLIN | POLLRDHUP, 0};
    return m_server_socket.PollStep(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 &&
           (p.revents & POLLIN) != 0;
}

QmWorkerPool::Unadmitted QmWorkerPool::EndOldestUnadmitted() {
    // The oldest connection still waiting for its admission has had the
    // longest time to pass it; one whose peer is still at its part is
    // passed over.
    std::vector<QmThread*> waiting;
    for (QmThread* t : m_threads)
        if (t->m_thread.joinable() && !t->GetStoped() && t->AwaitsAdmission()) waiting.push_back(t);
    std::sort(waiting.begin(), waiting.end(), [](const QmThread* a, const QmThread* b) { return a->m_age < b->m_age; });
    // First answers are waited for once for the newcomer, at most
    // ARKEM_FIRST_ANSWER_MS from its coming in all, however many connections
    // it passes over meanwhile: each whose worker has just read its bytes
    // had all that time to answer them, as the wait for the one before ran.
    // A newcomer that waited in the listener's queue behind others has
    // spent its wait there: a burst of newcomers costs the loop one wait.
    using Steady = std::chrono::steady_clock;
    const int64_t age = std::min<int64_t>(AgeMs(m_server_socket.GetRecvSock()), ARKEM_FIRST_ANSWER_MS);
    const Steady::time_point answers_by = Steady::now() + std::chrono::milliseconds(ARKEM_FIRST_ANSWER_MS - age);
    bool speaking = false;
    // One whose answer is still due once that wait is over is ended only
    // when no staller remains: a peer on a slow link, its message coming in
    // parts, keeps its place before one that stalls.
    std::vector<QmThread*> due;
    for (QmThread* t : waiting) {
        const QmThread::Part part = PartBy(*t, answers_by);
        if (part == QmThread::Part::kAtItsPart) {
            speaking = true;
            continue;
        }
        if (part == QmThread::Part::kAnswerDue) {
            due.push_back(t);
            continue;
        }
        if (GiveWay(*t)) return Unadmitted::kEnded;
    }
    for (QmThread* t : due) {
        if (PartBy(*t, answers_by) == QmThread::Part::kAtItsPart) {
            speaking = true;
            continue;
        }
        if (GiveWay(*t)) return Unadmitted::kEnded;
    }
    return speaking ? Unadmitted::kSpeaking : Unadmitted::kNone;
}

QmThread::Part QmWorkerPool::PartBy(QmThread& t, std::chrono::steady_clock::time_point answers_by) {
    // Its worker has just read what came and not answered yet: its answer
    // is waited for, a millisecond at a time, until answers_by (a connection
    // whose answer comes is at its part).
    QmThread::Part part = QmThread::Part::kStalls;
    while ((part = t.PeerPart(ARKEM_PEER_REPLY_MS, ARKEM_FIRST_ANSWER_MS, m_reads_peer)) ==
               QmThread::Part::kAnswerDue &&
           std::chrono::steady_clock::now() < answers_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return part;
}

bool QmWorkerPool::GiveWay(QmThread& t) {
    if (!t.EndUnadmitted()) return false;
    t.m_giving_way = true;
    m_refusals.Room(t.m_peer, ArkemSockAddrText(m_server_socket.GetRecvSock(), false), true);
    return true;
}

QmWorkerPool::Room QmWorkerPool::MakeRoom(size_t cap, const Taken& taken, const std::function<bool()>& stop) {
    if (!Spoke()) return Room::kNotMade;
    // One at a time: a worker ended to make room holds its place, and its
    // descriptors, until it has exited; ending more meanwhile would end
    // peers for places that are not there yet.
    const bool giving_way = std::any_of(m_threads.begin(), m_threads.end(), [](const QmThread* t) {
        return t->m_giving_way && t->m_thread.joinable();
    });
    uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(m_exit_mutex);
        seen = m_exits;
    }
    if (!giving_way) {
        // A connection still at its admission's part holds a place: the
        // newcomer takes none of a sender that passed its own.
        const Unadmitted ended = EndOldestUnadmitted();
        if (ended == Unadmitted::kNone) return Room::kNoneAwaiting;
        if (ended == Unadmitted::kSpeaking) return Room::kNotMade;
    }
    // Woken by the worker's exit, so the accept loop goes on at once; STOP
    // is looked at between waits of a quarter second at most.
    constexpr uint64_t kStopLookMs = ARKEM_STOP_LOOK_MS;
    using Steady = std::chrono::steady_clock;
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(ARKEM_ROOM_WAIT_MS);
    Steady::time_point next_look = Steady::now() + std::chrono::milliseconds(kStopLookMs);
    for (;;) {
        Sweep();
        if (Fits(cap, taken)) return Room::kMade;
        const Steady::time_point now = Steady::now();
        if (now >= deadline) return Room::kNotMade;
        if (now >= next_look) {
            if (stop()) return Room::kNotMade;
            next_look = now + std::chrono::milliseconds(kStopLookMs);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, next_look) - now);
        AwaitExit(seen, static_cast<uint64_t>(left.count()) + 1);
    }
}

void QmWorkerPool::Place(size_t cap, const QmPoolWorker& worker, const Taken& taken,
                         const std::function<bool()>& stop, const std::function<size_t(bool)>& let_go) {
    // A worker that ended while the accept waited (one of the receiver's
    // that has just queued its sender, counted there too) holds no place.
    Sweep();
    // What the owner holds for a peer that has gone gives its place first.
    if (Fits(cap, taken) || (let_go && let_go(false) > 0 && Fits(cap, taken))) {
        Start(worker);
        return;
    }
    // At the cap a newcomer that has spoken takes the place of one still
    // waiting for its admission once that one has exited: connections that
    // never speak, each opened again as soon as it is cut, keep no peer with
    // credentials out, and the workers never outnumber the cap. Only when
    // none waits for its admission does it take a place the owner holds for
    // a peer that passed it but waits past the owner's own limit: a peer
    // that stalls before its admission gives way before one that passed.
    // One that has not spoken, or finds no place in time, is closed.
    Room room = MakeRoom(cap, taken, stop);
    if (room == Room::kNoneAwaiting && let_go && let_go(true) > 0 && Fits(cap, taken)) room = Room::kMade;
    if (room == Room::kMade)
        Start(worker);
    else
        RefuseAtCap(InForce(cap));
}

void QmWorkerPool::Accept(const std::function<bool()>& stop, QmWorkerKind kind, const QmPoolWorker& worker,
                          const std::function<size_t()>& held, const std::function<size_t(bool)>& let_go) {
    QmLadder("QmWorkerPool::Accept", [&] {
        using Steady = std::chrono::steady_clock;
        Steady::time_point next_look = Steady::now() + std::chrono::milliseconds(ARKEM_STOP_LOOK_MS);
        // STOP, once seen, is seen for good: a wait for room that saw it
        // ends the loop as the loop's own look does.
        bool stopped = false;
        const std::function<bool()> look = [&] { return stopped || (stopped = stop()); };
        const size_t cap = ArkemWorkerCap(kind);
        m_share = WorkerDescriptors(kind);
        m_reads_peer = kind != QmWorkerKind::kRelayClient;
        const Taken taken = [&] { return Busy(m_threads) + (held ? held() : 0); };
        // Whatever ends the loop, its claim on the budget goes back.
        struct GiveBack {
            QmWorkerPool& pool;
            ~GiveBack() { pool.Settle(0); }
        } give_back{*this};
        m_refusals.Reset();
        for (;;) {
            Sweep();
            Settle(taken());
            m_refusals.RoomDue();
            // The wait is the loop's look interval: STOP is seen within it
            // when nobody comes, whatever the socket's own wait slice.
            const bool accepted = Knocks(ARKEM_STOP_LOOK_MS) && Take();
            if (accepted) Place(cap, worker, taken, look, let_go);
            // A listener that takes a connection in every wait still looks
            // for STOP every quarter second (a wait for room looks on its
            // own, and a newcomer's wait for first answers is shorter).
            if (accepted && !stopped && Steady::now() < next_look) continue;
            next_look = Steady::now() + std::chrono::milliseconds(ARKEM_STOP_LOOK_MS);
            if (look()) {
                Stop();
                Free();
                m_refusals.Flush();
                return;
            }
        }
    });
}
