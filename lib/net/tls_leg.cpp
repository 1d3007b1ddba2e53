// QmTlsLeg: feed, drain, seal and the close notice of one TLS session.

#include <poll.h>

#include <algorithm>

#include "qm_krsec.h"
#include "qm_socket.h"
#include "qm_tls_leg.h"

QmTlsLeg::QmTlsLeg(QmSocket& s, int sock, QmKrsec& krsec)
    : m_socket(s), m_sock(sock), m_krsec(krsec), m_on(!s.IsTurnOffTls()), m_holds(m_on), m_working(m_on) {}

bool QmTlsLeg::Feed(const uint8_t* in, size_t len, std::vector<uint8_t>& out) {
    if (!m_on) {
        out.insert(out.end(), in, in + len);
        return len > 0;
    }
    try {
        // The session answers "more input" only when it holds no complete
        // record; after plaintext there may be more of it.
        m_holds = m_krsec.TlsRead(in, len, out);
        return m_holds;
    } catch (const QmErr& e) {
        if (!QmKrsecIsPeerClosed(e)) {
            m_working = false;
            throw;
        }
        m_peer_closed = true;
        m_holds = false;
        return false;
    }
}

void QmTlsLeg::DrainAll(std::vector<uint8_t>& out) {
    while (m_holds && !m_peer_closed) Drain(out);
}

void QmTlsLeg::Seal(const uint8_t* in, size_t len, const Sink& sink) {
    if (!m_on) {
        sink(in, len);
        return;
    }
    m_krsec.TlsWrite(in, len, sink);
}

bool QmTlsLeg::NeedsReply() { return m_on && !m_peer_closed && !m_krsec.TlsComplete(); }

void QmTlsLeg::Reply(const Sink& sink) { m_krsec.TlsWrite(nullptr, 0, sink); }

void QmTlsLeg::EndWrite(const Sink& sink) {
    if (!m_on || !m_working || m_krsec.tls_session == nullptr) return;
    std::vector<uint8_t> notice;
    m_krsec.TlsShutdown(notice);
    if (!notice.empty()) sink(notice.data(), notice.size());
}

void QmTlsLeg::CloseNotice(uint32_t wait_seconds) {
    if (!m_on || !m_working || m_krsec.tls_session == nullptr) return;
    m_working = false;
    try {
        std::vector<uint8_t> notice;
        m_krsec.TlsShutdown(notice);
        m_socket.ExtDebugRow("TlsCloseNotify.out_data.size()", static_cast<int64_t>(notice.size()));
        uint64_t sent = 0;
        time_t until = QmNow() + static_cast<time_t>(wait_seconds);
        while (m_sock >= 0 && sent < notice.size()) {
            sent += m_socket.SendNoWait(m_sock, notice.data() + sent, notice.size() - sent);
            if (sent == notice.size()) break;
            time_t left = until - QmNow();
            if (left <= 0) break;
            pollfd p{m_sock, POLLOUT, 0};
            const uint32_t wait = static_cast<uint32_t>(std::min<time_t>(left, QMSK_STOP_LOOK));
            // An empty slice goes round again until the wait's own bound.
            const int ready = m_socket.PollStep(&p, 1, wait);
            if (ready < 0 || (ready > 0 && (p.revents & (POLLERR | POLLHUP)) != 0)) break;
        }
    } catch (...) {
        // The connection is closed right after this in any case.
    }
    try {
        m_krsec.TlsDestroy();
    } catch (...) {
    }
}
