// QmSocket: the handshake, idle and age limits of a connection, the deadline
// of a whole receive, and the two waits that watch them together with the
// owner's stop request.

#include "qm_socket.h"

namespace {
// One limit test on its own pair of fields: a limit of 0 is off; the first
// test of a period only starts the clock; a clock older than the limit
// (strictly) stops and ends the connection with the code.
void TestLimit(QmSocket& s, int64_t limit, int64_t& clock, int32_t code, const char* row) {
    if (limit == 0) return;
    int64_t now = static_cast<int64_t>(QmNow());
    if (clock == 0) {
        clock = now;
        return;
    }
    int64_t elapsed = now - clock;
    if (elapsed > limit) {
        if (s.IsExtDebug()) {
            QmInfo info;
            info.AddRow(row, code);
            s.PrintExtDebug(info);
        }
        clock = 0;
        throw QmExit(code);
    }
}
}  // namespace

void QmSocket::TestLimitAuth() {
    TestLimit(*this, m_limit_auth, m_begin_time_for_auth, QMSK_EXIT_LIMIT_AUTH, "TestLimitAuth.QMSK_EXIT_LIMIT_AUTH");
}

void QmSocket::TestLimitInactive() {
    TestLimit(*this, m_limit_inactive, m_begin_time_for_inactive, QMSK_EXIT_LIMIT_INACTIVE,
              "TestLimitInactive.QMSK_EXIT_LIMIT_INACTIVE");
}

void QmSocket::TestResetTimeout() {
    TestLimit(*this, m_reset_timeout, m_begin_time_for_reset, QMSK_EXIT_RESET_TIMEOUT,
              "TestResetTimeout.QMSK_EXIT_RESET_TIMEOUT");
}

void QmSocket::StartRateFloor(int64_t limit, bool sent) {
    m_floor_limit = limit;
    m_floor_sent.store(sent, std::memory_order_relaxed);
    m_floor_bytes.store(0, std::memory_order_relaxed);
    m_floor_start.store(static_cast<int64_t>(QmNow()), std::memory_order_relaxed);
}

void QmSocket::TestRecvDeadline() {
    // Past it by a whole second: with time in seconds a deadline set at
    // now + n never ends a receive that has had less than n seconds.
    const int64_t now = static_cast<int64_t>(QmNow());
    if (m_recv_deadline != 0 && now > static_cast<int64_t>(m_recv_deadline)) {
        ExtDebugRow("TestRecvDeadline.QMSK_EXIT_LIMIT_AUTH", int64_t{QMSK_EXIT_LIMIT_AUTH});
        throw QmExit(QMSK_EXIT_LIMIT_AUTH);
    }
    // The floor is counted over everything since its start, never per
    // message or read: many small messages, each in time, still owe the
    // bytes of the time they took.
    const int64_t start = m_floor_start.load(std::memory_order_relaxed);
    if (start == 0) return;
    const int64_t allowed =
        m_floor_limit + static_cast<int64_t>(m_floor_bytes.load(std::memory_order_relaxed) / QMSK_FLOOR_RATE);
    if (now - start <= allowed) return;
    if (IsExtDebug()) {
        QmInfo info;
        info.AddRow("TestRateFloor.seconds", now - start);
        info.AddRow("TestRateFloor.bytes", m_floor_bytes.load(std::memory_order_relaxed));
        info.AddRow("TestRateFloor.QMSK_EXIT_LIMIT_AUTH", int64_t{QMSK_EXIT_LIMIT_AUTH});
        PrintExtDebug(info);
    }
    throw QmExit(QMSK_EXIT_LIMIT_AUTH);
}

bool QmSocket::RecvPollWait(int sock, QmSignal* signal, bool exit_if_timeout, bool test_limit_auth) {
    return QmLadder("QmSocket::RecvPollWait", [&] {
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvPollWait.sock", sock);
            info.AddRow("RecvPollWait.exit_if_timeout", exit_if_timeout);
            PrintExtDebug(info);
        }
        if (test_limit_auth) TestLimitAuth();
        if (signal->GetSignalExit()) {
            ExtDebugRow("RecvPollWait.first.signal->GetSignalExit()", true);
            throw QmExit(QMSK_EXIT_SIGNAL);
        }
        if (HasRecvRest(sock)) {
            ExtDebugRow("RecvPollWait.m_recv_rest", "OK");
            return true;
        }
        for (;;) {
            bool is_close = false;
            if (RecvPoll(sock, is_close)) {
                if (is_close) {
                    ExtDebugRow("RecvPollWait.is_close", true);
                    throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
                }
                ExtDebugRow("RecvPollWait", "OK");
                return true;
            }
            if (test_limit_auth) TestLimitAuth();
            if (signal->GetSignalExit()) {
                ExtDebugRow("RecvPollWait.loop.signal->GetSignalExit()", true);
                throw QmExit(QMSK_EXIT_SIGNAL);
            }
            if (exit_if_timeout) {
                ExtDebugRow("RecvPollWait.exit_if_timeout.return", false);
                return false;
            }
        }
    });
}

void QmSocket::RecvIdleWait(int sock, QmSignal* signal) {
    while (!RecvPollWait(sock, signal, true, false)) TestLimitInactive();
    // Input starts a new idle period.
    ClearBeginTimeForInactive();
}

void QmSocket::RecvPollWait2(int sock_1, int sock_2, QmSignal* signal, bool& from_1, bool& from_2,
                             bool test_limit_inactive, bool test_reset_timeout) {
    QmLadder("QmSocket::RecvPollWait2", [&] {
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvPollWait2.sock_1", sock_1);
            info.AddRow("RecvPollWait2.sock_2", sock_2);
            PrintExtDebug(info);
        }
        if (signal->GetSignalExit()) {
            ExtDebugRow("RecvPollWait2.first.signal->GetSignalExit()", true);
            throw QmExit(QMSK_EXIT_SIGNAL);
        }
        if (test_limit_inactive) TestLimitInactive();
        if (test_reset_timeout) TestResetTimeout();
        if (HasRecvRest(sock_1) || HasRecvRest(sock_2)) {
            from_1 = HasRecvRest(sock_1);
            from_2 = HasRecvRest(sock_2);
            return;
        }
        for (;;) {
            bool is_close = false;
            if (RecvPoll2(sock_1, sock_2, is_close, from_1, from_2)) {
                // Input on either side starts a new idle period; so does a hang-up.
                if (test_limit_inactive) m_begin_time_for_inactive = 0;
                if (is_close) {
                    ExtDebugRow("RecvPollWait2.is_close", true);
                    throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
                }
                ExtDebugRow("RecvPollWait2", "OK");
                return;
            }
            if (signal->GetSignalExit()) {
                ExtDebugRow("RecvPollWait2.loop.signal->GetSignalExit()", true);
                throw QmExit(QMSK_EXIT_SIGNAL);
            }
            if (test_limit_inactive) TestLimitInactive();
            if (test_reset_timeout) TestResetTimeout();
        }
    });
}
