// QmThread: the locked accessors of a worker record and the numeric thread id.
#include "core/qm_thread.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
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
    QmEndConnection(m_end_sock);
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

namespace {

// The kernel's answer to TCP_INFO as far as the count of data segments sent
// (Linux 4.6 on): the C library's struct ends before the later fields, which
// the kernel only ever appends.
struct TcpInfoSent {
    tcp_info head;
    uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
};
static_assert(offsetof(TcpInfoSent, data_segs_out) == 156, "the kernel's layout of struct tcp_info");

}  // namespace

QmThread::Part QmThread::PeerPart(int reply_ms, int answer_ms, bool read) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A worker that has not named its connection yet has only just begun:
    // nothing of its peer has been read, so nothing is owed by it.
    if (m_end_sock < 0) return m_awaits_admission && !m_sock_named ? Part::kAtItsPart : Part::kStalls;
    TcpInfoSent info{};
    socklen_t len = sizeof(info);
    if (getsockopt(m_end_sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return Part::kStalls;
    int unread = 0;
    if (ioctl(m_end_sock, FIONREAD, &unread) != 0) unread = 0;
    // Its bytes came just now and wait for the worker. Bytes left unread
    // longer, or by a worker that does not read them yet, are the worker's
    // doing, not the peer's: a peer cannot hold its place by trickling.
    if (read && info.head.tcpi_last_data_recv < static_cast<uint32_t>(reply_ms / 10) && unread > 0)
        return Part::kAtItsPart;
    // A kernel too old to count what was sent tells nothing of an answer.
    if (len < offsetof(TcpInfoSent, data_segs_out) + sizeof(info.data_segs_out)) return Part::kStalls;
    if (info.data_segs_out == 0) {
        // Nothing answered yet: the worker that has just read its peer's
        // bytes may be making its first answer.
        return read && info.head.tcpi_last_data_recv < static_cast<uint32_t>(answer_ms) && unread == 0
                   ? Part::kAnswerDue
                   : Part::kStalls;
    }
    // An answer of this side less than reply_ms ago: the peer's next
    // message may be on its way, or part of it here already (a segment of
    // it lost and sent again, a message read whole while the worker has
    // not yet taken it in). Whatever the peer sends meanwhile, each answer
    // buys it that long and no longer.
    return info.head.tcpi_last_data_sent < static_cast<uint32_t>(reply_ms) ? Part::kAtItsPart : Part::kStalls;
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
        if (sock >= 0) m_sock_named = true;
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
    m_sock_named = false;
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
