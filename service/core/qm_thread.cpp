// QmThread: the locked accessors of a worker record and the numeric thread id.
#include "core/qm_thread.h"

#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <string>

void QmThread::SetStoped(bool value) {
    QmLadder("QmThread::SetStoped", [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stoped.store(value);
    });
}

bool QmThread::GetStoped() {
    return QmLadder("QmThread::GetStoped", [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stoped.load();
    });
}

void QmThread::SetStarted(bool value) {
    QmLadder("QmThread::SetStarted", [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started.store(value);
    });
}

bool QmThread::GetStarted() {
    return QmLadder("QmThread::GetStarted", [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_started.load();
    });
}

void QmThread::SetSignalStop(bool value) {
    QmLadder("QmThread::SetSignalStop", [&] { m_signal_stop.SetSignalExit(value); });
}

bool QmThread::GetSignalStop() {
    return QmLadder("QmThread::GetSignalStop", [&] { return m_signal_stop.GetSignalExit(); });
}

void QmThread::EndAtOnce() {
    QmLadder("QmThread::EndAtOnce", [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        EndLocked();
    });
}

void QmThread::EndLocked() {
    // The request first: whatever wakes the worker finds it.
    m_signal_stop.SetSignalExit(true);
    m_ended_at_once = true;
    if (m_end_sock >= 0) shutdown(m_end_sock, SHUT_RDWR);
}

void QmThread::AwaitAdmission() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_awaits_admission = true;
}

void QmThread::SetAdmitted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_awaits_admission = false;
}

bool QmThread::AwaitsAdmission() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_awaits_admission && !m_ended_at_once;
}

bool QmThread::EndUnadmitted() {
    return QmLadder("QmThread::EndUnadmitted", [&] {
        // Decided under the lock the admission takes: a connection that has
        // passed is never ended for a newcomer.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_awaits_admission || m_ended_at_once) return false;
        EndLocked();
        return true;
    });
}

bool QmThread::GetEndedAtOnce() {
    return QmLadder("QmThread::GetEndedAtOnce", [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended_at_once;
    });
}

void QmThread::SetEndSocket(int sock) {
    QmLadder("QmThread::SetEndSocket", [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_end_sock = sock;
    });
}

uint64_t QmThread::NextAge() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1) + 1;
}

void QmThread::Reset() {
    m_id = 0;
    m_age = 0;
    m_peer.clear();
    m_giving_way = false;
    m_recv_bytes = 0;
    m_send_bytes = 0;
    SetSignalStop(false);
    SetStoped(false);
    SetStarted(false);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_end_sock = -1;
    m_ended_at_once = false;
    m_awaits_admission = false;
}

void QmThread::StopAndJoin() noexcept {
    if (!m_thread.joinable()) return;
    try {
        SetSignalStop(true);
    } catch (...) {
    }
    try {
        m_thread.join();
    } catch (...) {
    }
}

uint64_t QmThread::ThreadIdToNumber(std::thread::id id) {
    std::ostringstream text;
    text << id;
    return std::stoull(text.str());
}
