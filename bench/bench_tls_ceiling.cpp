// The ceiling of the framed exchange: the same stop-and-wait framing (length,
// zero code, payload, zero code) written straight on plain OpenSSL with two
// memory BIOs per side, or on the bare socket without TLS. Same command line
// as bench_tls_framed, so bench/tls_framed.sh runs both the same way.
//   bench_tls_ceiling server tls|plain TOTAL BLOCK PKI
//   bench_tls_ceiling client tls|plain TOTAL BLOCK PKI PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ceiling_conn.h"
#include "bench_rss.h"

namespace {

using namespace ceiling;

// Serves one connection and acknowledges each block twice, once after its length and once after
// its payload, so the client never has more than one block under way.
int Server(bool tls, uint64_t total, uint64_t block, const std::string& pki) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0) Fail("listen");
    // The address was bound with port 0, so the kernel picked the port and it has to be read back
    // before it can be printed.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%u\n", ntohs(a.sin_port));
    // Standard output into a pipe is fully buffered; without the flush the port would stay here
    // while this process waits in accept.
    std::fflush(stdout);
    Conn c;
    c.fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(lfd);
    if (c.fd < 0) Fail("accept");
    if (tls) StartTls(c, true, pki);
    // Taken after the handshake but before the block buffer exists, so the buffer counts as part
    // of the data path.
    PrintStartRss();
    std::vector<uint8_t> payload(block);
    for (uint64_t got = 0; got < total;) {
        uint64_t n = c.RecvCode();
        // The length comes from the peer and the buffer holds only block bytes, so it is checked
        // before Read fills the buffer.
        if (n > block) Fail("length over the block");
        c.SendCode(0);
        c.Read(payload.data(), n);
        c.SendCode(0);
        got += n;
    }
    SSL_free(c.ssl);
    close(c.fd);
    return 0;
}

int Client(bool tls, uint64_t total, uint64_t block, const std::string& pki, uint16_t port) {
    Conn c;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Fail("connect");
    if (tls) StartTls(c, false, pki);
    PrintStartRss();
    std::vector<uint8_t> data(block);
    // Gives 7, 138, 13 and so on, modulo 256; every block sends these same bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    // The clock starts after the connection, the handshake and the filling of the buffer, so only
    // the exchange is timed.
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < total;) {
        // The last block may be short: a total of 10 with a block of 4 goes out as 4, 4 and 2.
        uint64_t n = std::min(block, total - sent);
        c.SendCode(n);
        if (c.RecvCode() != 0) Fail("first code");
        c.Write(data.data(), n);
        if (c.RecvCode() != 0) Fail("second code");
        sent += n;
    }
    std::printf("%.4f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    SSL_free(c.ssl);
    close(c.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the peer has closed then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 6 || (std::string(argv[1]) == "client" && argc < 7)) {
        std::fprintf(stderr, "usage: %s server|client tls|plain TOTAL BLOCK PKI [PORT]\n", argv[0]);
        return 2;
    }
    bool tls = std::string(argv[2]) == "tls";
    uint64_t total = std::strtoull(argv[3], nullptr, 10);
    uint64_t block = std::strtoull(argv[4], nullptr, 10);
    try {
        if (std::string(argv[1]) == "server") return Server(tls, total, block, argv[5]);
        return Client(tls, total, block, argv[5], static_cast<uint16_t>(std::strtoul(argv[6], nullptr, 10)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
