// QmSocket: the receive and send waits, accepting, the non-blocking connect,
// single receives and sends, and the plain send of one message. Every wait
// is cut into slices of QMSK_STOP_LOOK, after each of which the stop
// request, the step hook and the deadlines are looked at (AfterStep).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "qm_socket.h"
#include "socket_exit.h"

namespace {

// The poll of every wait: a failing poll() is the wait's error; otherwise
// the count of entries with events, 0 on a time-out.
int PollOrFail(QmErr& err, struct pollfd* fds, nfds_t count, uint32_t seconds) {
    int ret = poll(fds, count, QmPollMillis(seconds));
    if (ret < 0) {
        int e = errno;
        err.mess_2 = "Ошибка функции ожидания сетевого соединения";
        err.func_2 = "poll";
        err.SetErrno(e);
        throw err;
    }
    return ret;
}

// A wait of seconds in slices: polls until an entry has events or the
// seconds are over, and between slices lets the socket look at what every
// wait looks at (AfterStep, told the slice stayed empty). The last poll's
// count.
int PollSliced(QmSocket& s, QmErr& err, struct pollfd* fds, nfds_t count, uint32_t seconds) {
    for (uint32_t left = seconds;;) {
        const uint32_t slice = std::min(left, QMSK_STOP_LOOK);
        const int ret = PollOrFail(err, fds, count, slice);
        left -= slice;
        if (ret != 0 || left == 0) return ret;
        s.AfterStep(true);
    }
}
// A reset by the peer is its leaving, like a hang-up. The kernel reports it
// as an error first and as a hang-up a moment later; a poll between the two
// sees only the error.
bool IsPeerReset(int sock) {
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return false;
    return so_error == ECONNRESET || so_error == EPIPE;
}
// Every TCP connection of the service carries an exchange of requests and
// answers (a relay's, a frame's codes, a gateway's packets): with Nagle's
// algorithm a small write made while an earlier one is unacknowledged waits
// for the peer's delayed ACK, 40 ms each time. Each message already goes out
// in one send (a TLS slice's records in one piece, a frame's code in one
// step), and a sender with more of it right behind says so (MSG_MORE), so
// sending at once splits no message into more, smaller segments. A socket
// that refuses the option still works, only slower: no error.
void SendSmallWritesAtOnce(QmSocket& s, int sock) {
    const int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
        s.ExtDebugRow("SendSmallWritesAtOnce.setsockopt.errno", errno);
}

}  // namespace

bool QmSocket::RecvPoll(int sock, bool& is_close) { return RecvPollFor(sock, is_close, m_input_timeout); }

bool QmSocket::RecvPollFor(int sock, bool& is_close, uint32_t seconds) {
    return QmLadder("QmSocket::RecvPoll", [&] {
        QmErr err;
        err.mess_1 = "Ошибка ожидания данных из сетевого соединения";
        err.func_1 = "RecvPoll";
        is_close = false;
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvPoll.m_input_timeout", m_input_timeout);
            info.AddRow("RecvPoll.sock", sock);
            PrintExtDebug(info);
        }
        struct pollfd m_fds[1];
        m_fds[0].fd = sock;
        m_fds[0].events = POLLIN;
        m_fds[0].revents = 0;
        int ret = PollSliced(*this, err, m_fds, 1, seconds);
        ExtDebugRow("RecvPoll.poll.ret", ret);
        AfterStep(ret == 0);
        if (ret == 0) {
            ExtDebugRow("RecvPoll.poll.return", "timeout");
            return false;
        }
        if (m_fds[0].revents & POLLHUP) {
            is_close = true;
            ExtDebugRow("RecvPoll.poll.is_close", true);
            return true;
        }
        if ((m_fds[0].revents & POLLERR) && IsPeerReset(sock)) {
            is_close = true;
            ExtDebugRow("RecvPoll.poll.is_close", true);
            return true;
        }
        if (m_fds[0].revents & POLLERR) {
            err.mess_2 = "Ошибка получения данных из сетевого соединения";
            err.func_2 = "(m_fds[0].revents & POLLERR)";
            throw err;
        }
        if (m_fds[0].revents & POLLNVAL) {
            err.mess_2 = "Неверный запрос получения данных из сетевого соединения";
            err.func_2 = "(m_fds[0].revents & POLLNVAL)";
            throw err;
        }
        if (!(m_fds[0].revents & POLLIN)) {
            err.mess_2 = "Ошибка несоответствия ожидаемого значения получения данных из сетевого соединения";
            err.func_2 = "!(m_fds[0].revents & POLLIN)";
            throw err;
        }
        return true;
    });
}

bool QmSocket::RecvPoll2(int sock_1, int sock_2, bool& is_close, bool& from_1, bool& from_2) {
    return QmLadder("QmSocket::RecvPoll2", [&] {
        QmErr err;
        err.mess_1 = "Ошибка ожидания данных из двух сетевых соединений";
        err.func_1 = "RecvPoll2";
        is_close = false;
        from_1 = false;
        from_2 = false;
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvPoll2.m_input_timeout", m_input_timeout);
            info.AddRow("RecvPoll2.sock_1", sock_1);
            info.AddRow("RecvPoll2.sock_2", sock_2);
            PrintExtDebug(info);
        }
        struct pollfd m_fds[2];
        m_fds[0].fd = sock_1;
        m_fds[0].events = POLLIN;
        m_fds[0].revents = 0;
        m_fds[1].fd = sock_2;
        m_fds[1].events = POLLIN;
        m_fds[1].revents = 0;
        int ret = PollSliced(*this, err, m_fds, 2, m_input_timeout);
        ExtDebugRow("RecvPoll2.poll.ret", ret);
        if (ret == 0) {
            ExtDebugRow("RecvPoll2.poll.return", "timeout");
            return false;
        }
        if ((m_fds[0].revents & POLLHUP) || (m_fds[1].revents & POLLHUP)) {
            is_close = true;
            ExtDebugRow("RecvPoll2.poll.is_close", true);
            return true;
        }
        if (((m_fds[0].revents & POLLERR) && IsPeerReset(sock_1)) ||
            ((m_fds[1].revents & POLLERR) && IsPeerReset(sock_2))) {
            is_close = true;
            ExtDebugRow("RecvPoll2.poll.is_close", true);
            return true;
        }
        if ((m_fds[0].revents & POLLERR) || (m_fds[1].revents & POLLERR)) {
            err.mess_2 = "Ошибка получения данных из сетевого соединения";
            err.func_2 = "(m_fds[0].revents & POLLERR) || (m_fds[1].revents & POLLERR)";
            throw err;
        }
        if ((m_fds[0].revents & POLLNVAL) || (m_fds[1].revents & POLLNVAL)) {
            err.mess_2 = "Неверный запрос получения данных из сетевого соединения";
            err.func_2 = "(m_fds[0].revents & POLLNVAL) || (m_fds[1].revents & POLLNVAL)";
            throw err;
        }
        if (!(m_fds[0].revents & POLLIN) && !(m_fds[1].revents & POLLIN)) {
            err.mess_2 = "Ошибка несоответствия ожидаемого значения получения данных из сетевого соединения";
            err.func_2 = "!(m_fds[0].revents & POLLIN) && !(m_fds[1].revents & POLLIN)";
            throw err;
        }
        from_1 = (m_fds[0].revents & POLLIN) != 0;
        from_2 = (m_fds[1].revents & POLLIN) != 0;
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvPoll2.poll.from_1", from_1);
            info.AddRow("RecvPoll2.poll.from_2", from_2);
            PrintExtDebug(info);
        }
        return true;
    });
}

bool QmSocket::SendPoll(int sock, bool timeout_ends) {
    return QmLadder("QmSocket::SendPoll", [&] {
        QmErr err;
        err.mess_1 = "Ошибка ожидания подключения к серверу для отправки данных на сервер";
        err.func_1 = "SendPoll";
        m_con_err = 0;
        // The end of a non-blocking connect, or room again: the descriptor
        // stays non-blocking, every send takes only what the kernel takes.
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("SendPoll.m_output_timeout", m_output_timeout);
            info.AddRow("SendPoll.sock", sock);
            PrintExtDebug(info);
        }
        struct pollfd m_fds[1];
        m_fds[0].fd = sock;
        m_fds[0].events = POLLOUT;
        m_fds[0].revents = 0;
        int ret = PollSliced(*this, err, m_fds, 1, m_output_timeout);
        ExtDebugRow("SendPoll.poll.ret", ret);
        int con_err = 0;
        socklen_t len = sizeof(con_err);
        int gret = getsockopt(sock, SOL_SOCKET, SO_ERROR, &con_err, &len);
        if (gret < 0) {
            int e = errno;
            err.mess_2 = "Ошибка получения результата соединения";
            err.func_2 = "getsockopt";
            err.SetErrno(e);
            throw err;
        }
        ExtDebugRow("SendPoll.getsockopt.ret", gret);
        if (con_err != 0) {
            m_con_err = con_err;
            ExtDebugRow("SendPoll.getsockopt.con_err", con_err);
            return false;
        }
        if (ret == 0 && timeout_ends) {
            ExtDebugRow("SendPoll.QMSK_EXIT_CLOSE_TIMEOUT", int64_t{QMSK_EXIT_CLOSE_TIMEOUT});
            throw QmExit(QMSK_EXIT_CLOSE_TIMEOUT);
        }
        if (!(m_fds[0].revents & POLLOUT)) {
            err.mess_2 = "Ошибка несоответствия ожидаемого значения получения данных из сетевого соединения";
            err.func_2 = "!(m_fds[0].revents & POLLOUT)";
            throw err;
        }
        return true;
    });
}

bool QmSocket::RecvAccept() {
    return QmLadder("QmSocket::RecvAccept", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения сокета чтения данных";
        err.func_1 = "RecvAccept";
        if (!m_is_listen) {
            err.mess_2 = "Не выполнено подключение к сетевому соединению";
            err.func_2 = "(!m_is_listen)";
            throw err;
        }
        // One slice: the loop around the accept looks for STOP between.
        bool is_close = false;
        bool is_data = RecvPollFor(m_sock, is_close, std::min(m_input_timeout, QMSK_STOP_LOOK));
        ExtDebugRow("RecvAccept.RecvPoll.is_data", is_data);
        if (!is_data || is_close) return false;
        ClearSock(m_recv_sock);
        m_accepted_peer.clear();
        // The accepted connection never blocks: its every wait is a step's.
        // Its peer is kept as accept names it: once the peer has reset the
        // connection, getpeername has nothing to tell.
        sockaddr_in peer{};
        socklen_t peer_len = sizeof(peer);
        m_recv_sock = accept4(m_sock, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ForgetSteps(m_recv_sock);
        if (m_recv_sock < 0) {
            int e = errno;
            m_recv_sock = -1;
            err.mess_2 = "Ошибка функции приема данных из сетевого соединения";
            err.func_2 = "accept";
            err.SetErrno(e);
            throw err;
        }
        SendSmallWritesAtOnce(*this, m_recv_sock);
        char text[INET_ADDRSTRLEN] = {};
        if (peer.sin_family == AF_INET && peer_len <= sizeof(peer) &&
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)) != nullptr)
            m_accepted_peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
        ExtDebugRow("RecvAccept.accept.m_recv_sock", m_recv_sock);
        return true;
    });
}

void QmSocket::Connect(const std::string& ip, uint16_t port) {
    QmLadder("QmSocket::Connect", [&] {
        QmErr err;
        err.mess_1 = "Ошибка установки соединения с сервером по IP адресу и порту";
        err.func_1 = "Connect";
        err.opt_param = ip;
        err.uint32_param = port;
        IfErrSockExt(err, m_sock);
        SetNonBlock(err, m_sock, true);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        SetAddress(err, ip, port, addr);
        SendSmallWritesAtOnce(*this, m_sock);
        if (connect(m_sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
            int e = errno;
            if (e != EINPROGRESS) {
                m_con_err = e;
                err.mess_2 = "Не удалось соединиться с сервером по IP адресу";
                err.func_2 = "connect";
                err.SetErrno(e);
                throw err;
            }
        }
        ExtDebugRow("Connect.connect.m_sock", m_sock);
    });
}

bool QmSocket::ConnectPending() const {
    if (m_sock < 0) return false;
    struct tcp_info info {};
    socklen_t len = sizeof(info);
    return getsockopt(m_sock, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_SYN_SENT;
}

int64_t QmSocket::Recv(int sock, void* buffer, uint64_t len_buf) {
    return QmLadder("QmSocket::Recv", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения данных из сетевого соединения";
        err.func_1 = "Recv";
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("Recv.sock", sock);
            info.AddRow("Recv.len_buf", len_buf);
            PrintExtDebug(info);
        }
        ssize_t bytes_read = recv(sock, buffer, len_buf, MSG_DONTWAIT);
        if (bytes_read < 0) {
            int e = errno;
            err.mess_2 = "Ошибка чтения данных из сокета";
            err.func_2 = "recv";
            err.SetErrno(e);
            throw err;
        }
        ExtDebugRow("Recv.recv.bytes_read", static_cast<int64_t>(bytes_read));
        CountFloorBytes(bytes_read);
        return static_cast<int64_t>(bytes_read);
    });
}

int64_t QmSocket::Send(int sock, const void* buffer, uint64_t len_buf) {
    return QmLadder("QmSocket::Send", [&] {
        QmErr err;
        err.mess_1 = "Ошибка отправки данных в сетевое соединение";
        err.func_1 = "Send";
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("Send.sock", sock);
            info.AddRow("Send.len_buf", len_buf);
            PrintExtDebug(info);
        }
        // A peer that reset the connection must give an error here, never a
        // SIGPIPE that ends the process.
        ssize_t bytes_write = send(sock, buffer, len_buf, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (bytes_write < 0) {
            int e = errno;
            err.mess_2 = "Ошибка функции записи данных";
            err.func_2 = "send";
            err.SetErrno(e);
            throw err;
        }
        ExtDebugRow("Send.send.bytes_write", static_cast<int64_t>(bytes_write));
        return static_cast<int64_t>(bytes_write);
    });
}

uint64_t QmSocket::SendNoWait(int sock, const uint8_t* data, uint64_t len, bool more) {
    uint64_t sent = 0;
    const int more_flag = more ? MSG_MORE : 0;
    while (sent < len) {
        ssize_t n = send(sock, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT | more_flag);
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
            continue;
        }
        int e = errno;
        if (n < 0 && e == EINTR) continue;
        if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) break;
        // The peer gone: closed, reset, or a connect that failed (the send
        // may see that before any read does).
        if (n < 0 && (e == EPIPE || e == ECONNRESET || e == ECONNREFUSED || e == ETIMEDOUT || e == EHOSTUNREACH ||
                      e == ENETUNREACH)) {
            ExtDebugRow("SendNoWait.QMSK_EXIT_CLOSE_CONNECT", int64_t{QMSK_EXIT_CLOSE_CONNECT});
            throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
        }
        QmErr err;
        err.mess_1 = "Ошибка отправки данных в сетевое соединение";
        err.func_1 = "Send";
        err.mess_2 = "Ошибка функции записи данных";
        err.func_2 = "send";
        err.SetErrno(n < 0 ? e : EIO);
        throw err;
    }
    return sent;
}

void QmSocket::PushHeld(int sock) {
    // Switching the option on again sends what a send with MSG_MORE held.
    SendSmallWritesAtOnce(*this, sock);
}

void QmSocket::ConnSend(int sock, const std::vector<uint8_t>& in_data) {
    QmLadder("QmSocket::ConnSend", [&] {
        ExtDebugRow("ConnSend.in_data.size()", static_cast<uint64_t>(in_data.size()));
        if (in_data.empty()) return;
        SendStepResult sent = SendStep(sock, in_data.data(), in_data.size(), true);
        if (sent == kStepSocketError) {
            ExtDebugRow("ConnSend.SendPoll.QMSK_EXIT_CLOSE_TIMEOUT", QMSK_EXIT_CLOSE_TIMEOUT);
            throw QmExit(QMSK_EXIT_CLOSE_TIMEOUT);
        }
        if (sent == kStepClosed) {
            ExtDebugRow("ConnSend.SendAll.QMSK_EXIT_CLOSE_CONNECT", QMSK_EXIT_CLOSE_CONNECT);
            throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
        }
    });
}
