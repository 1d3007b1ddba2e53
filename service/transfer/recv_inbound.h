#pragma once
// The receiver's side of one connection of the single-file transfer, shared
// by its steps (file_transfer.cpp) and its listener (recv_listen.cpp): the
// receive with its deadlines, the connection a worker admits apart with the
// socket and admission it owns, and the queue of those waiting their turn.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/service_records.h"
#include "transfer/file_transfer.h"

// The deadline of a connection that has not yet sent its header, of a
// sender's TLS handshake and of each answer the sender awaits: the
// profile's handshake limit, or twice the receive step when it has none. A
// file has it too, beyond its bytes so far at the floor rate.
inline int64_t qm_transfer_limit(const QmConfig& config) {
    if (config.limit_auth != 0) return config.limit_auth;
    return 2 * static_cast<int64_t>(config.recv_timeout);
}

struct QmFileTransfer::Inbound {
    Inbound(const QmConfig& c, QmSocket& s, QmSignal* sig)
        : config(c), sct(s), signal(sig), tls(c.recv_tls), limit(qm_transfer_limit(c)), deadline(QmNow() + limit) {}

    QmBlockLink Link() { return QmBlockLink{sct, session, signal, sock, tls}; }

    // An extended row of the service's debug log about the connection: it
    // waits for the admission as the connection's other rows do.
    template <class T>
    void Row(const char* name, T value) {
        if (gate == nullptr || gate->Admitted()) {
            ServiceExtRow(name, value);
            return;
        }
        if (!LogFileGlobal.GetDebugLog() || !LogFileGlobal.GetExtDebugLog()) return;
        QmInfo info;
        info.AddRow(name, value);
        gate->Debug(info);
    }

    const QmConfig& config;
    QmSocket& sct;
    // The stop request that its TLS waits watch.
    QmSignal* signal;
    ServerAdmission* gate = nullptr;
    // The worker that admits the connection apart: its stop request ends
    // the waits; null on the thread that receives files, where STOP does.
    QmThread* worker = nullptr;
    QmKrsec session;
    bool tls;
    int sock = -1;
    // The header must come within its deadline; after it every record must
    // show a byte within the same limit of the last one, and the file as a
    // whole, from its header's answer to its last one, must keep the rate
    // floor (Serve holds it on the socket).
    bool header_wait = true;
    int64_t limit;
    time_t deadline;
    // The header record, its second code held until the turn answers it.
    std::vector<uint8_t> header;
};

// A connection that a worker of the listener admits apart: its own socket,
// its admission and the receive over them, from the accept to the end of
// its file. It is let go in reverse: the session, then the admission (the
// rows of one that ended quietly go through the limit; a refused one's
// socket still holds what it wrote since, which goes nowhere), then the
// socket, which closes the connection.
struct QmFileTransfer::Accepted {
    QmSocket sct;
    std::optional<ServerAdmission> gate;
    std::optional<Inbound> in;
    // When its header passed and it joined the queue: its sender waits for
    // the answer from about then.
    time_t queued = 0;
};

struct QmFileTransfer::Turns {
    std::mutex mutex;
    std::condition_variable ready;
    // In the order the headers passed.
    std::deque<std::unique_ptr<Accepted>> waiting;
    // Whether the queue takes connections: from the admission's start to its
    // stop; one that comes later is let go.
    bool open = false;
    // Whether a sender taken from the queue is being served: its connection
    // holds a place under the cap until it has closed.
    bool serving = false;
    // What ended the admission's thread when it failed, for the next pass.
    std::exception_ptr failure;
    // Asked by the admission's thread.
    std::atomic<bool> stop{false};

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return waiting.size();
    }
    // The places the queue holds under the cap: the senders waiting and the
    // one whose turn it is.
    size_t Held() {
        std::lock_guard<std::mutex> lock(mutex);
        return waiting.size() + (serving ? 1 : 0);
    }
    // The turn is over and its connection closed: its place is free.
    void EndTurn() {
        std::lock_guard<std::mutex> lock(mutex);
        serving = false;
    }
    // Takes out of the queue, into gone, the senders that have hung up and,
    // with overdue, the oldest one whose wait for the answer is over by this
    // receiver's limit, mutex held: they would keep places under the cap
    // that nobody uses, or that a newcomer needs more.
    void TakeGoneLocked(std::vector<std::unique_ptr<Accepted>>& gone, bool overdue);
};
