#pragma once
// The code unit of the framed exchange: an unsigned 64-bit number sent as 8
// bytes, least significant byte first, and the sender's wait for the codes
// that answer it. Internal to the network library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "qm_socket.h"

inline void QmPutFrameCode(uint64_t code, uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(code >> (8 * i));
}

inline uint64_t QmGetFrameCode(const uint8_t in[8]) {
    uint64_t code = 0;
    for (int i = 0; i < 8; ++i) code |= static_cast<uint64_t>(in[i]) << (8 * i);
    return code;
}

// Makes room in a receiving vector for `more` bytes behind what it holds.
// The room doubles with the bytes that arrived; once a quarter of the
// expected length (0: unknown) is in, it goes to that length in one step, so
// the last copy of a growing vector stays small. The caller's limits have
// passed the expected length already.
inline void QmGrowForArrival(std::vector<uint8_t>& data, size_t more, uint64_t expected) {
    size_t need = data.size() + more;
    if (need <= data.capacity()) return;
    size_t want = std::max(need, data.capacity() * 2);
    if (expected != 0 && need <= expected && want >= expected / 4) want = static_cast<size_t>(expected);
    data.reserve(want);
}

// Receives up to n bytes of a plain connection into buf, waiting as long as
// they come: fewer only when the peer hangs up. A silent peer is ended by
// the socket's idle limit, its receive deadline or its step hook.
size_t QmRecvInto(QmSocket& s, int sock, uint8_t* buf, size_t n);

// One wait of a framed send for a code of the receiver, from the end of
// what the code answers (QmSocket::SetAnswerLimit): while it lives the
// socket's receive deadline is the answer's, unless its owner set an
// earlier one, which comes back afterwards. Without an answer limit the
// socket is not touched.
class QmAnswerWait {
public:
    QmAnswerWait(QmSocket& s, uint64_t covers) : m_s(s) {
        if (s.m_answer_limit <= 0) return;
        m_owner = s.GetRecvDeadline();
        const time_t at =
            QmNow() + static_cast<time_t>(s.m_answer_limit) + static_cast<time_t>(covers / QMSK_FLOOR_RATE);
        if (m_owner != 0 && m_owner <= at) return;
        s.SetRecvDeadline(at);
        m_set = true;
    }
    ~QmAnswerWait() {
        if (m_set) m_s.SetRecvDeadline(m_owner);
    }
    QmAnswerWait(const QmAnswerWait&) = delete;
    QmAnswerWait& operator=(const QmAnswerWait&) = delete;

private:
    QmSocket& m_s;
    time_t m_owner = 0;
    bool m_set = false;
};

// What the code after a framed send's payload of len bytes answers for
// (QmSocket::SetNextAnswerCovers); the socket forgets what it was told.
inline uint64_t QmTakeAnswerCovers(QmSocket& s, uint64_t len) {
    if (s.m_answer_covers == 0) return len;
    const uint64_t told = s.m_answer_covers;
    s.m_answer_covers = 0;
    return std::max(len, told);
}
