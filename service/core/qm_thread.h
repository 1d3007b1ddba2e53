#pragma once
// QmThread: the record of one worker thread of the service: the thread, its
// stop request, its numeric id, its byte counters and the two flags that tell
// the main thread whether the worker has set up its connection and whether
// it has ended.
//
// The worker writes m_id and the counters while it runs; the main thread
// reads or resets them only after it has joined the worker, so they need no
// lock. The flags and the stop request are read and written through the
// accessors, each under its own lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "qm_socket.h"

class QmThread {
public:
    QmThread() = default;
    QmThread(const QmThread&) = delete;
    QmThread& operator=(const QmThread&) = delete;

    void SetStoped(bool value);
    bool GetStoped();
    void SetStarted(bool value);
    bool GetStarted();
    void SetSignalStop(bool value);
    bool GetSignalStop();

    // The record made free for its next worker, once the last one has been
    // joined: id and counters zero, flags and stop request down.
    void Reset();
    // Asks a worker still attached to stop and waits for it. Never throws:
    // for destructors.
    void StopAndJoin() noexcept;

    // Ends the worker at once: its stop request, and the connection it
    // named (SetEndSocket) ended both ways (QmEndConnection: by a reset where
    // it closes by one), so that a send or receive it is blocked in, or a
    // poll it sits in, returns now instead of at its timeout. A newer connection of the same peer that takes over from it
    // ends it so.
    void EndAtOnce();
    // Whether EndAtOnce ended it: what its connection reports afterwards (a
    // broken pipe, a hang-up) is no fault of the connection.
    bool GetEndedAtOnce();
    // The connection that EndAtOnce shuts down; -1: none. The worker names
    // it while its descriptor is open and takes it back before the
    // descriptor is closed, so a shutdown never reaches a number that was
    // reused meanwhile.
    void SetEndSocket(int sock);
    // A new age for a connection, greater than every one handed out before.
    static uint64_t NextAge();
    // The admission of a pooled connection: it is awaited from the worker's
    // start (AwaitAdmission, the pool's and the worker's) until the worker
    // says it passed (SetAdmitted). Until then the pool,
    // at its cap, may end it at once for a newcomer that has spoken
    // (EndUnadmitted: true when it did so); never once it has passed.
    void AwaitAdmission();
    void SetAdmitted();
    bool EndUnadmitted();
    bool AwaitsAdmission();
    // What one look at the connection named (SetEndSocket) finds of its
    // peer, from a single reading of the kernel's view of it (whatever the
    // worker has read or sent yet), so that bytes coming or read between two
    // looks never make a peer at its part look like one that stalls:
    // - kAtItsPart: the peer is at its part of the exchange: bytes of it
    //   that came within a tenth of reply_ms wait for a worker that reads
    //   them (read: the worker reads its peer meanwhile), or this side has
    //   answered its last bytes less than reply_ms ago (its next ones may be
    //   on their way, or partly here). So is a worker that has not named its
    //   connection yet: it has only just begun.
    // - kAnswerDue: the worker reads its peer (read), read its bytes less
    //   than answer_ms ago and has answered nothing yet: its first answer
    //   may be in the making.
    // - kStalls: neither; so is one without such a connection.
    enum class Part { kAtItsPart, kAnswerDue, kStalls };
    Part PeerPart(int reply_ms, int answer_ms, bool read);

    // The numeric form of a running thread's id (its decimal text read back);
    // the empty id of a record without a thread has none and throws
    // std::invalid_argument.
    static uint64_t ThreadIdToNumber(std::thread::id id);

public:
    std::thread m_thread;
    QmSignal m_signal_stop;
    uint64_t m_id = 0;
    uint64_t m_recv_bytes = 0;
    uint64_t m_send_bytes = 0;
    std::mutex m_mutex;
    std::atomic<bool> m_stoped{false};
    std::atomic<bool> m_started{false};
    // The age of the worker's connection (QmWorkerPool stamps it as it takes
    // the connection, before the worker starts; 0: none): of two connections
    // of the same peer, the one with the greater age came later.
    uint64_t m_age = 0;
    // Of the pool's own, which alone reads and writes them: the peer's
    // address as the accept named it, and whether the pool ended the worker
    // to make room (it holds its place until it has exited).
    std::string m_peer;
    bool m_giving_way = false;

private:
    // Under m_mutex.
    int m_end_sock = -1;
    // Whether the worker has named its connection since its start.
    bool m_sock_named = false;
    bool m_ended_at_once = false;
    bool m_awaits_admission = false;
    // EndAtOnce's work, m_mutex held.
    void EndLocked();
};
