#pragma once
// Small helpers of the network tests: a connected TCP pair on loopback, a
// free port, a close that resets the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "qm_socket.h"
#include "wait_until.h"

namespace nettest {

inline uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 and an ephemeral port.
inline int Listener(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    port = LocalPort(fd);
    return fd;
}

// A port on 127.0.0.1 that nobody listens on (bound for a moment, then freed).
inline uint16_t ClosedPort() {
    uint16_t port = 0;
    int fd = Listener(port);
    close(fd);
    return port;
}

// A plain connection to 127.0.0.1:port, -1 when refused. A listener with a
// full queue holds the connect for at most timeout_seconds (0: the kernel's
// own retry time).
inline int Dial(uint16_t port, int timeout_seconds = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (timeout_seconds > 0) {
        timeval limit{timeout_seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected loopback pair: first the client end, then the accepted end.
inline std::pair<int, int> TcpPair() {
    uint16_t port = 0;
    int lfd = Listener(port);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(c);
        close(lfd);
        return {-1, -1};
    }
    int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(lfd);
    return {c, s};
}

// Closes with a reset, which the other end's poll reports as a hang-up.
// Waits until the peer has taken every byte written to fd (nothing unsent or
// unacknowledged left), or until the peer's socket holds at least n bytes.
inline bool WaitDelivered(int fd) {
    return testwait::Until([fd] {
        int queued = -1;
        return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
    }, testwait::kDeadline, 1);
}
inline bool WaitReadable(int fd, int n) {
    return testwait::Until([fd, n] {
        int ready = -1;
        return ioctl(fd, FIONREAD, &ready) == 0 && ready >= n;
    }, testwait::kDeadline, 1);
}

// Whether the peer of fd has closed (or reset) the connection; what it sent
// before, a TLS close notification among it, is read and dropped.
inline bool PeerClosed(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

inline void ResetClose(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

inline void WriteBytes(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        b += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads exactly n bytes (or less when the peer closes).
// A descriptor the socket layer made does not block: where nothing is there
// yet, the read waits for input (up to the tests' deadline) and goes on.
inline std::vector<uint8_t> ReadBytes(int fd, size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(testwait::kDeadline * 1000)) > 0) continue;
            break;
        }
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

// A played end of the exchange: one 8-byte code (least significant byte
// first) or n bytes over fd of sock, through its TLS when it has one.
inline void SendCode(QmSocket& sock, int fd, QmKrsec& krsec, uint64_t code) {
    std::vector<uint8_t> b(8);
    for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(code >> (8 * i));
    sock.TlsConnSend(fd, krsec, b);
}
inline std::vector<uint8_t> RecvBytes(QmSocket& sock, int fd, QmSignal* sig, QmKrsec& krsec, uint64_t n) {
    std::vector<uint8_t> in;
    sock.TlsConnRecv(fd, sig, krsec, n, in, false);
    return in;
}
// The code read, or 0 when fewer than 8 bytes came.
inline uint64_t RecvCode(QmSocket& sock, int fd, QmSignal* sig, QmKrsec& krsec) {
    const std::vector<uint8_t> b = RecvBytes(sock, fd, sig, krsec, 8);
    uint64_t code = 0;
    for (int i = 7; i >= 0 && b.size() == 8; --i) code = (code << 8) | b[static_cast<size_t>(i)];
    return code;
}

template <class F>
QmErr CatchErr(F&& f) {
    try {
        f();
    } catch (const QmErr& e) {
        return e;
    }
    QmErr none;
    none.mess_1 = "<no error>";
    return none;
}

template <class F>
int32_t CatchExit(F&& f) {
    try {
        f();
    } catch (const QmExit& e) {
        return e.GetCode();
    }
    return 0;
}

}  // namespace nettest
