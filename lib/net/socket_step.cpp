// QmSocket: the receive and the send of one step of an exchange, each one
// system call where the data (or the room) is there. A framed message is a
// handful of small steps in turn (a code, its answer, the payload, the
// second answer), so a poll before each receive and a look at the
// descriptor's flags before each send cost as much as the transfer itself.
// The socket's own receive timeout makes the blocking receive the wait: it
// returns after the input timeout like the poll did, and the caller then
// looks at its stop request and limits as after an empty poll.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>

#include "qm_socket.h"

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

// A failed send reads as one of SendAll's own.
[[noreturn]] void ThrowSendError(int e) {
    QmErr err;
    err.mess_1 = "Ошибка отправки данных в сетевое соединение";
    err.func_1 = "Send";
    err.mess_2 = "Ошибка функции записи данных";
    err.func_2 = "send";
    err.SetErrno(e);
    throw err;
}

int PollMillis(uint32_t seconds) {
    uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
    return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

void QmSocket::ForgetSteps(int sock) {
    if (sock < 0) return;
    int32_t known = sock;
    m_step_send_sock.compare_exchange_strong(known, -1);
    known = sock;
    m_step_recv_sock.compare_exchange_strong(known, -1);
}

namespace {

// Whether a receive on sock may block as the wait of its step: a connection
// of this object (whose life it sees, so a number that comes back is
// learned afresh) that blocks, with the input timeout as its receive
// timeout. Asked of the kernel once per connection and timeout.
bool StepRecvBlocks(QmSocket& s, int sock) {
    if (sock < 0 || s.m_input_timeout == 0 || (sock != s.m_sock && sock != s.m_recv_sock)) return false;
    if (s.m_step_recv_sock.load() == sock) {
        int64_t known = s.m_step_recv_timeout.load();
        if (known < 0) return false;
        if (known == static_cast<int64_t>(s.m_input_timeout)) return true;
    } else {
        int flags = fcntl(sock, F_GETFL);
        if (flags < 0 || (flags & O_NONBLOCK) != 0) {
            s.m_step_recv_timeout.store(-1);
            s.m_step_recv_sock.store(sock);
            return false;
        }
    }
    struct timeval tv{};
    tv.tv_sec = static_cast<time_t>(s.m_input_timeout);
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        s.m_step_recv_timeout.store(-1);
        s.m_step_recv_sock.store(sock);
        return false;
    }
    s.m_step_recv_timeout.store(static_cast<int64_t>(s.m_input_timeout));
    s.m_step_recv_sock.store(sock);
    return true;
}

}  // namespace

int64_t QmSocket::RecvStep(int sock, void* buffer, uint64_t len) {
    // What every wait asks after its poll: the owner's hook and the deadline
    // of the whole receive.
    auto after_step = [&](bool empty) {
        if (m_step_hook) RunStepHook(empty);
        TestRecvDeadline();
    };
    auto got_row = [&](ssize_t n) {
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("Recv.sock", sock);
            info.AddRow("Recv.len_buf", len);
            PrintExtDebug(info);
            ExtDebugRow("Recv.recv.bytes_read", static_cast<int64_t>(n));
        }
    };
    // On a descriptor of this object's own that blocks, the receive is the
    // wait (its receive timeout ends it). Elsewhere what is there is taken at
    // once and the poll waits only when nothing is.
    const bool blocks = StepRecvBlocks(*this, sock);
    for (;;) {
        ssize_t n = recv(sock, buffer, len, blocks ? 0 : MSG_DONTWAIT);
        if (n >= 0) {
            got_row(n);
            CountFloorBytes(n);
            after_step(false);
            return n;
        }
        int e = errno;
        if (e == EINTR) continue;
        // A reset is the peer's leaving, as the poll reported it.
        if (e == ECONNRESET) {
            after_step(false);
            return QMSK_STEP_CLOSED;
        }
        if (e != EAGAIN && e != EWOULDBLOCK) ThrowRecvError(e);
        if (!blocks) break;
        ExtDebugRow("RecvStep.return", "timeout");
        after_step(true);
        return QMSK_STEP_EMPTY;
    }
    bool is_close = false;
    if (!RecvPoll(sock, is_close)) return QMSK_STEP_EMPTY;
    if (is_close) return QMSK_STEP_CLOSED;
    return Recv(sock, buffer, len);
}

QmSocket::SendStepResult QmSocket::SendStep(int sock, const uint8_t* data, uint64_t len, bool timeout_ends) {
    if (sock < 0 || sock != m_step_send_sock.load()) {
        // The first send of a connection waits until it is connected (the
        // end of a non-blocking connect) and makes it block.
        if (!SendPoll(sock, timeout_ends)) return kStepSocketError;
        if (sock == m_sock || sock == m_recv_sock) m_step_send_sock.store(sock);
        return SendAll(sock, data, len) ? kStepSent : kStepClosed;
    }
    uint64_t sent = 0;
    while (sent < len) {
        ssize_t n = send(sock, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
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
            struct pollfd p {
                sock, POLLOUT, 0
            };
            int ret = poll(&p, 1, PollMillis(m_output_timeout));
            if (ret < 0 && errno != EINTR) {
                int pe = errno;
                QmErr err;
                err.mess_1 = "Ошибка отправки данных в сетевое соединение";
                err.func_1 = "Send";
                err.mess_2 = "Ошибка функции ожидания сетевого соединения";
                err.func_2 = "poll";
                err.SetErrno(pe);
                throw err;
            }
            if (ret == 0) {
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
        ThrowSendError(e);
    }
    ExtDebugRow("SendStep.bytes_sended", sent);
    return kStepSent;
}
