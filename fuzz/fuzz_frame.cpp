// The framed exchange as a receiver sees it: whatever a peer sends (lengths,
// pieces, early closes) must end in a message, a clear error or an exit code,
// never in a read outside the bytes or an unbounded reservation.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qm_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 60000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    // The peer's whole stream is written at once and its side is then closed,
    // so every wait of the receiver ends at once.
    const uint8_t mode = data[0];
    size_t off = 1;
    while (off < size) {
        ssize_t w = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    shutdown(sv[1], SHUT_WR);
    QmSocket s;
    s.SetInputTimeout(0);
    uint64_t only_equal = 0, less_then = 0;
    switch (mode % 4) {
        case 1: only_equal = 3; break;
        case 2: less_then = 2048; break;
        case 3: less_then = 1; break;
        default: break;
    }
    std::vector<uint8_t> in;
    for (int i = 0; i < 64; ++i) {
        try {
            s.RecvData(sv[0], in, only_equal, less_then);
        } catch (const QmErr&) {
            break;
        } catch (const QmExit&) {
            break;
        }
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
