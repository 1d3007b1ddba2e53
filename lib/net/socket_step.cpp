// QmSocket: the receive and the send of one step of an exchange, each one
// system call where the data (or the room) is there, and the wait for
// room that every send shares. A framed message is a handful of small steps
// in turn (a code, its answer, the payload, the second answer), so a poll
// before each receive and a look at the descriptor's flags before each send
// would cost as much as the transfer itself: what is there is taken at
// once, and only a step that finds nothing waits. Every wait is cut into
// slices of QMSK_STOP_LOOK, after each of which the stop request, the step
// hook and the deadlines are looked at (AfterStep): a peer that keeps
// sending, or never reads, never hides STOP for longer than a slice.

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "qm_socket.h"
#include "socket_exit.h"

namespace {

// A failed receive reads as one of Recv's own.
[[noreturn]] void ThrowRecvError(int e) {
    QmErr err;
    err.mess_1 = "Ошибка получения данных из сетевого соединения";
    err.func_1 = "Recv";
    err.mess_2 = "Ошибка чтения данных из сокета";
    err.func_2 = "recv";
    err.SetErrno(e);
    throw err;
}

// The bound of one send that waits for room where no rate floor of its
// socket runs: from its first wait, the grace (the handshake limit, or
// QMSK_DEFAULT_GRACE) plus a second for every QMSK_FLOOR_RATE bytes it sent.
// A peer that reads a byte now and then, each in time for the output
// timeout, holds the send no longer than that.
class SendFloor {
public:
    void Test(QmSocket& s, uint64_t sent) {
        if (s.m_floor_start.load(std::memory_order_relaxed) != 0) return;
        const int64_t now = static_cast<int64_t>(QmNow());
        if (m_start == 0) {
            m_start = now;
            return;
        }
        const int64_t grace = s.m_limit_auth > 0 ? s.m_limit_auth : QMSK_DEFAULT_GRACE;
        if (now - m_start <= grace + static_cast<int64_t>(sent / QMSK_FLOOR_RATE)) return;
        s.ExtDebugRow("SendFloor.QMSK_EXIT_LIMIT_AUTH", int64_t{QMSK_EXIT_LIMIT_AUTH});
        throw QmExit(QMSK_EXIT_LIMIT_AUTH);
    }

private:
    int64_t m_start = 0;
};

// Waits until sock takes data again: at most the output timeout, in
// slices, after each of which the stop request, the hook and the floors are
// looked at. True once there is room (or an error the socket holds, which
// the next send reports); false when the output timeout passed.
bool WaitRoom(QmSocket& s, int sock, SendFloor& floor, uint64_t sent) {
    floor.Test(s, sent);
    for (uint32_t left = s.m_output_timeout;;) {
        const uint32_t slice = std::min(left, QMSK_STOP_LOOK);
        struct pollfd p {
            sock, POLLOUT, 0
        };
        const int ret = poll(&p, 1, QmPollMillis(slice));
        if (ret < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            QmErr err;
            err.mess_1 = "Ошибка отправки данных в сетевое соединение";
            err.func_1 = "Send";
            err.mess_2 = "Ошибка функции ожидания сетевого соединения";
            err.func_2 = "poll";
            err.SetErrno(e);
            throw err;
        }
        if (ret > 0) return true;
        left -= slice;
        s.AfterStep(true);
        floor.Test(s, sent);
        if (left == 0) return false;
    }
}

}  // namespace

void QmThrowSendError(int e) {
    QmErr err;
    err.mess_1 = "Ошибка отправки данных в сетевое соединение";
    err.func_1 = "Send";
    err.mess_2 = "Ошибка функции записи данных";
    err.func_2 = "send";
    err.SetErrno(e);
    throw err;
}

void QmSocket::ForgetSteps(int sock) {
    if (sock < 0) return;
    int32_t known = sock;
    m_step_send_sock.compare_exchange_strong(known, -1);
    known = sock;
    m_step_answer_sock.compare_exchange_strong(known, -1);
}

void QmSocket::AfterStep(bool empty) {
    if (m_stop != nullptr && m_stop->GetSignalExit()) {
        ExtDebugRow("AfterStep.QMSK_EXIT_SIGNAL", int64_t{QMSK_EXIT_SIGNAL});
        throw QmExit(QMSK_EXIT_SIGNAL);
    }
    if (m_step_hook) RunStepHook(empty);
    TestRecvDeadline();
}

int64_t QmSocket::RecvStep(int sock, void* buffer, uint64_t len) {
    // The answer to what was just sent is not there yet: a receive tried
    // first would only find nothing.
    int32_t answer = sock;
    if (m_step_answer_sock.load(std::memory_order_relaxed) == sock &&
        m_step_answer_sock.compare_exchange_strong(answer, -1, std::memory_order_relaxed)) {
        bool is_close = false;
        if (!RecvPoll(sock, is_close)) return QMSK_STEP_EMPTY;
        if (is_close) return QMSK_STEP_CLOSED;
    }
    for (;;) {
        // What is there is taken at once; the poll waits only when nothing is.
        ssize_t n = recv(sock, buffer, len, MSG_DONTWAIT);
        if (n >= 0) {
            if (IsExtDebug()) {
                QmInfo info;
                info.AddRow("Recv.sock", sock);
                info.AddRow("Recv.len_buf", len);
                PrintExtDebug(info);
                ExtDebugRow("Recv.recv.bytes_read", static_cast<int64_t>(n));
            }
            CountFloorBytes(n);
            AfterStep(false);
            return n;
        }
        int e = errno;
        if (e == EINTR) continue;
        // A reset is the peer's leaving, as the poll reported it.
        if (e == ECONNRESET) {
            AfterStep(false);
            return QMSK_STEP_CLOSED;
        }
        if (e != EAGAIN && e != EWOULDBLOCK) ThrowRecvError(e);
        bool is_close = false;
        if (!RecvPoll(sock, is_close)) return QMSK_STEP_EMPTY;
        if (is_close) return QMSK_STEP_CLOSED;
    }
}

int64_t QmSocket::RecvNoWait(int sock, void* buffer, uint64_t len, bool* reset) {
    for (;;) {
        ssize_t got = recv(sock, buffer, len, MSG_DONTWAIT);
        if (got >= 0) {
            CountFloorBytes(got);
            return got;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return QMSK_STEP_EMPTY;
        if (e == ECONNRESET) {
            if (reset != nullptr) *reset = true;
            return 0;
        }
        ThrowRecvError(e);
    }
}

void QmSocket::AwaitDelivered(int sock, const std::function<bool()>& stop, bool shut) {
    if (sock < 0) return;
    // A socket already shut, or never connected, answers with an error the
    // close right after does not care about.
    if (shut) shutdown(sock, SHUT_WR);
    int queued = 0;
    if (ioctl(sock, SIOCOUTQ, &queued) != 0 || queued <= 0) return;
    time_t since = QmNow();
    bool input_ended = false;
    uint8_t drop[4096];
    while (!stop()) {
        // A connection reset meanwhile has nothing more to deliver.
        tcp_info info{};
        socklen_t info_len = sizeof(info);
        if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0 || info.tcpi_state == TCP_CLOSE) return;
        int now = 0;
        if (ioctl(sock, SIOCOUTQ, &now) != 0 || now <= 0) return;
        if (now < queued) {
            queued = now;
            since = QmNow();
        } else if (QmNow() - since > static_cast<time_t>(std::max<uint32_t>(m_output_timeout, 1))) {
            // Whole seconds: past the timeout, so the wait is never short of it.
            return;
        }
        if (input_ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Input read while the peer catches up: unread input at the close
        // would reset the connection with bytes still on their way.
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t got = recv(sock, drop, sizeof(drop), MSG_DONTWAIT);
        if (got == 0) input_ended = true;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

void QmResetConnection(int sock) {
    if (sock < 0) return;
    // A connect to no address disconnects a TCP socket, with a reset where
    // the connection was up; a close would send the end of the stream first
    // when its owner shuts the socket before closing it.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    (void)connect(sock, &none, sizeof(none));
}

void QmSetResetOnClose(int sock, bool on) {
    if (sock < 0) return;
    linger l{on ? 1 : 0, 0};
    (void)setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

bool QmClosesByReset(int sock) {
    linger l{};
    socklen_t len = sizeof(l);
    return sock >= 0 && getsockopt(sock, SOL_SOCKET, SO_LINGER, &l, &len) == 0 && l.l_onoff != 0 && l.l_linger == 0;
}

void QmEndConnection(int sock) {
    if (sock < 0) return;
    // A shutdown would end the stream in order first: a reader would take
    // that for the writer's own end. The disconnect wakes a wait on the
    // socket as the shutdown does.
    if (QmClosesByReset(sock)) {
        QmResetConnection(sock);
    } else {
        shutdown(sock, SHUT_RDWR);
    }
}

int QmSocket::PollStep(struct pollfd* fds, size_t count, uint32_t seconds) {
    const int n = poll(fds, static_cast<nfds_t>(count), QmPollMillis(std::min(seconds, QMSK_STOP_LOOK)));
    if (n < 0) {
        const int e = errno;
        if (e == EINTR) return 0;
        QmErr err;
        err.mess_1 = "Ошибка ожидания данных в сетевых соединениях";
        err.func_1 = "poll";
        err.SetErrno(e);
        throw err;
    }
    if (n == 0 && seconds > 0) AfterStep(true);
    return n;
}

bool QmSocket::SendAll(int sock, const std::vector<uint8_t>& data) {
    return SendAll(sock, data.data(), data.size());
}

bool QmSocket::SendAll(int sock, const uint8_t* data, uint64_t len, bool more) {
    return QmLadder("QmSocket::SendAll", [&] {
        if (len == 0) return true;
        ExtDebugRow("SendAll.need_send", len);
        SendFloor floor;
        uint64_t sent = 0;
        const int more_flag = more ? MSG_MORE : 0;
        while (sent < len) {
            // A peer that stops reading must not hold the sender for ever:
            // each send takes what the kernel accepts at once, and a full
            // buffer is waited on for at most the output timeout.
            ssize_t n = send(sock, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT | more_flag);
            if (n < 0) {
                int e = errno;
                if (e == EINTR) continue;
                if (e != EAGAIN && e != EWOULDBLOCK) QmThrowSendError(e);
                if (!WaitRoom(*this, sock, floor, sent)) {
                    ExtDebugRow("SendAll.poll.QMSK_EXIT_CLOSE_TIMEOUT", int64_t{QMSK_EXIT_CLOSE_TIMEOUT});
                    throw QmExit(QMSK_EXIT_CLOSE_TIMEOUT);
                }
                continue;
            }
            if (n == 0) return false;
            sent += static_cast<uint64_t>(n);
            CountFloorBytes(n, true);
            ExtDebugRow("SendAll.bytes_sended", sent);
        }
        m_step_answer_sock.store(sock, std::memory_order_relaxed);
        return true;
    });
}

QmSocket::SendStepResult QmSocket::SendStep(int sock, const uint8_t* data, uint64_t len, bool timeout_ends,
                                            bool more) {
    if (sock < 0 || sock != m_step_send_sock.load()) {
        // The first send of a connection waits until it is connected (the
        // end of a non-blocking connect).
        if (!SendPoll(sock, timeout_ends)) return kStepSocketError;
        if (sock == m_sock || sock == m_recv_sock) m_step_send_sock.store(sock);
        return SendAll(sock, data, len, more) ? kStepSent : kStepClosed;
    }
    SendFloor floor;
    uint64_t sent = 0;
    const int more_flag = more ? MSG_MORE : 0;
    while (sent < len) {
        ssize_t n = send(sock, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT | more_flag);
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
            CountFloorBytes(n, true);
            continue;
        }
        if (n == 0) return kStepClosed;
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            // A step that finds no room at all waits as every first send
            // does; one cut short by a full buffer waits as SendAll does.
            if (sent == 0) {
                if (!SendPoll(sock, timeout_ends)) return kStepSocketError;
                continue;
            }
            if (!WaitRoom(*this, sock, floor, sent)) {
                ExtDebugRow("SendStep.poll.QMSK_EXIT_CLOSE_TIMEOUT", int64_t{QMSK_EXIT_CLOSE_TIMEOUT});
                throw QmExit(QMSK_EXIT_CLOSE_TIMEOUT);
            }
            continue;
        }
        // An error the socket held before the step is what SendPoll found
        // (reset, refused, unreachable); a broken pipe is the send's own.
        if (sent == 0 && e != EPIPE) {
            m_con_err = e;
            ExtDebugRow("SendStep.con_err", e);
            return kStepSocketError;
        }
        QmThrowSendError(e);
    }
    ExtDebugRow("SendStep.bytes_sended", sent);
    m_step_answer_sock.store(sock, std::memory_order_relaxed);
    return kStepSent;
}
