// QmTlsLeg: feed, drain, seal and the end of what one TLS session sends.

#include "qm_krsec.h"
#include "qm_socket.h"
#include "qm_tls_leg.h"

QmTlsLeg::QmTlsLeg(QmSocket& s, QmKrsec& krsec)
    : m_krsec(krsec), m_on(!s.IsTurnOffTls()), m_holds(m_on), m_working(m_on) {}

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
