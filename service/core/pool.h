#pragma once
// QmWorkerPool: the listener of a pooled server (the TLS relays, the
// gateway server, the file server) with the workers of its connections; the
// single-file receiver's workers admit its connections and hand them on.
// Every accepted connection gets a worker thread and a record; finished
// workers are swept up before every accept wait and their records reused; at
// STOP every worker is asked to stop, joined and freed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/listener.h"
#include "core/qm_thread.h"
#include "core/refusals.h"
#include "core/service_ctx.h"
#include "core/worker_kind.h"
#include "qm_err.h"
#include "qm_file.h"
#include "qm_socket.h"

// The worker of one accepted connection: the descriptor is the worker's
// from its first instruction; slot is the record's place in the pool.
using QmPoolWorker = std::function<void(int sock, uint64_t slot, QmThread& record)>;

class QmWorkerPool : public QmListener {
public:
    QmWorkerPool() = default;
    ~QmWorkerPool() { JoinAll(); }
    QmWorkerPool(const QmWorkerPool&) = delete;
    QmWorkerPool& operator=(const QmWorkerPool&) = delete;

    // Starts a worker on the connection just accepted, in the first free
    // record or a new one.
    void Start(const QmPoolWorker& worker);
    // Joins the workers that have ended and makes their records free.
    void Sweep();
    // Asks every running worker to stop.
    void Stop();
    // Joins and frees every record.
    void Free();
    // The accept loop: sweeps, waits for a connection, starts a worker of
    // the given kind; looks for STOP after a wait that took nothing and at
    // least every ARKEM_STOP_LOOK_MS; at STOP stops, joins and frees every
    // worker and returns.
    void Accept(const QmServiceCtx& ctx, QmWorkerKind kind, const QmPoolWorker& worker);
    // The same loop on a thread of its own: stop is asked where STOP would
    // be, and held counts the connections that the listener's owner still
    // holds beside the running workers, which take their places under the
    // cap as the workers do; let_go, when set, is asked at the cap to let go
    // of what the owner holds (how many it let go): with false, before a
    // worker is ended for the newcomer, what nobody uses any more (a peer
    // that has gone); with true, when no worker awaits its admission and the
    // newcomer has spoken, also the one place it holds longest past its own
    // limit for a peer that passed its admission.
    void Accept(const std::function<bool()>& stop, QmWorkerKind kind, const QmPoolWorker& worker,
                const std::function<size_t()>& held, const std::function<size_t(bool)>& let_go = {});
    // Asks every worker still attached to stop, joins and frees it rather
    // than let a thread object end the process. Never throws: for
    // destructors, of this pool and of what its workers use.
    void JoinAll() noexcept;
    // Forgets the listener and the records (a new run); the records must be
    // freed already.
    void Clear();
    // Stops and frees the workers when there are any: no worker outlives
    // the run, whatever ended it.
    void StopPool();

public:
    std::vector<QmThread*> m_threads;

private:
    // The places taken: the workers not swept yet, those ended to make room
    // included until they have exited, and what the owner holds (held).
    using Taken = std::function<size_t()>;
    // The connection just taken gets a worker when a place is free or made
    // in time, else it is closed at the cap.
    void Place(size_t cap, const QmPoolWorker& worker, const Taken& taken, const std::function<bool()>& stop,
               const std::function<size_t(bool)>& let_go);
    // Closes the connection just taken as one over the cap, with its record
    // through the listener's limit.
    void RefuseAtCap(size_t cap);
    // What MakeRoom came to: a place for the newcomer; none, as no worker
    // awaits its admission (nor is one ended so still exiting); none, as
    // the newcomer has not spoken, every connection that awaits its
    // admission has a peer still at its part, or no place came free in time.
    enum class Room { kMade, kNoneAwaiting, kNotMade };
    // At the cap: when the connection just taken has spoken already, ends
    // the oldest worker whose connection still waits for its admission and
    // whose peer stalls (unless one ended so has not exited yet) and waits,
    // a short while, for its place.
    Room MakeRoom(size_t cap, const Taken& taken, const std::function<bool()>& stop);
    // Whether one more worker fits: under the cap, and its descriptors in
    // the process's budget (claimed here when it was not yet).
    bool Fits(size_t cap, const Taken& taken);
    // Gives back to the budget what the places taken no longer need (all of
    // it with 0).
    void Settle(size_t taken);
    // The workers this listener could run now: the cap, or fewer when the
    // budget, others' claims left out, holds less.
    size_t InForce(size_t cap) const;
    // Waits, at most ms, for a worker to finish after the finish seen.
    void AwaitExit(uint64_t& seen, uint64_t ms);

    // The descriptors of one worker of the kind served.
    size_t m_share = 1;
    // Whether its workers read their peer while it awaits its admission:
    // the client relay reads its local program only once its server is
    // there.
    bool m_reads_peer = true;
    // What this listener holds of the process's descriptor budget.
    size_t m_claimed = 0;
    // Finished workers, counted as they end: a wait for room wakes on them.
    std::mutex m_exit_mutex;
    std::condition_variable m_exit_cv;
    uint64_t m_exits = 0;
    // Whether a connection waits to be taken, waiting at most ms for one
    // (an interrupted wait saw none).
    bool Knocks(uint64_t ms);
    // Whether bytes wait on the connection just taken and it has not hung up.
    bool Spoke();
    // What EndOldestUnadmitted did: ended one; ended none, as each worker
    // that awaits its admission has a peer at its part (QmThread::PeerPart);
    // ended none, as none awaits its admission.
    enum class Unadmitted { kEnded, kSpeaking, kNone };
    // Ends the oldest worker still waiting for its admission whose peer
    // stalls (one whose first answer is still due only when none stalls),
    // after one wait of at most ARKEM_FIRST_ANSWER_MS in all for
    // first answers in the making.
    Unadmitted EndOldestUnadmitted();
    // The part of t's peer, its answer waited for until answers_by when
    // its worker has just read it.
    QmThread::Part PartBy(QmThread& t, std::chrono::steady_clock::time_point answers_by);
    // Ends t for the newcomer (false when it was ended already).
    bool GiveWay(QmThread& t);
};

// Test seam: the next `count` thread starts of the worker pool fail as a
// system out of threads would make them fail.
void ArkemFailThreadStarts(int count);
// Workers that one listener runs at the same time, those ended to make
// room counted until they have exited; a connection beyond them is closed as
// it is accepted, unless it has spoken already and a worker's connection
// still waits for its admission: the oldest of those ends for it, and the
// newcomer waits for its place at most ARKEM_ROOM_WAIT_MS.
inline constexpr size_t ARKEM_MAX_WORKERS = 512;
// A worker ended to make room sees it within a second (its waits look at
// their stop request that often): the newcomer waits a little longer.
inline constexpr uint64_t ARKEM_ROOM_WAIT_MS = 1500;
// A connection that awaits its admission gives its place to a newcomer only
// while its peer owes the next bytes: not while bytes of it wait unread, nor
// for this long after this side answered its last ones (its reply may be on
// its way). A peer that stalls after an answer holds its place no longer
// than that, one that stalls otherwise not at all, and an honest one is
// never ended in the middle of its exchange (a handshake's round trips, a
// header sent at the first code), however many newcomers come meanwhile.
inline constexpr int ARKEM_PEER_REPLY_MS = 1000;
// A connection about to be ended so whose worker read its peer's bytes less
// than this long ago and has not answered it yet may be making its first
// answer: the pool waits for such answers at most this long for a newcomer
// from its coming (a newcomer queued behind others spent its wait there),
// one wait for all the connections it passes over, however many there are
// (a connection that spoke and stalls at once costs a newcomer no more, nor
// does a flood of them whose answers come one after another).
inline constexpr int ARKEM_FIRST_ANSWER_MS = 20;
// The accept loop looks for STOP at least this often, also while it takes a
// connection in every wait and makes room for each.
inline constexpr uint64_t ARKEM_STOP_LOOK_MS = 250;
// Descriptors kept back for the service itself (standard streams, the
// single-instance socket, listener, logs, signal files, the provider), and
// for the look-ups of the profile's names: look-ups of one name share one
// run of the resolver's client, whatever number of workers waits for it,
// and that run holds its few descriptors (pipes, watcher) from here. A name
// a gateway peer gives in its device message (with TLS off, that message
// read is its admission) has a run of its own, whose descriptors fit in
// the share of the peer's worker: it holds only its connection meanwhile.
inline constexpr size_t ARKEM_SERVICE_FDS = 64;
// All the service keeps back from its workers: its own, and what the logs'
// work in the background may hold (the locks of the logs moved aside among
// them).
inline constexpr size_t ARKEM_RESERVED_FDS = ARKEM_SERVICE_FDS + QM_LOG_DESCRIPTORS;
// Every listener of the process draws its workers' descriptors from one
// budget: the soft descriptor limit less ARKEM_RESERVED_FDS. What it holds
// now (for tests).
size_t ArkemDescriptorBudgetTaken();
// The workers a listener of that kind may run at once under the process's
// soft descriptor limit: ARKEM_MAX_WORKERS, or fewer when the limit less
// ARKEM_RESERVED_FDS cannot hold that many workers' descriptors (at least
// one). What other listeners hold of the budget leaves it fewer still.
size_t ArkemWorkerCap(QmWorkerKind kind);
// Raises the soft descriptor limit to the hard one; false with errno set
// when the system refuses.
bool ArkemRaiseDescriptorLimit();
