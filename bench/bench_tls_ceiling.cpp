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

#include "bench_rss.h"

namespace {

constexpr size_t kSlice = 256 * 1024;

void Fail(const char* what) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
}

void SendRaw(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) Fail("send");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// One end of the connection: bytes in clear on the socket, or TLS with the
// engine's input and output in memory BIOs that this code moves by hand.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    std::vector<uint8_t> net = std::vector<uint8_t>(64 * 1024);

    void Flush() {
        char* p = nullptr;
        long n = BIO_get_mem_data(out, &p);
        if (n > 0) SendRaw(fd, reinterpret_cast<uint8_t*>(p), static_cast<size_t>(n));
        BIO_reset(out);
    }
    void Pull() {
        ssize_t r = recv(fd, net.data(), net.size(), 0);
        if (r <= 0) Fail("peer gone");
        BIO_write(in, net.data(), static_cast<int>(r));
    }
    void Handshake() {
        for (;;) {
            int ret = SSL_do_handshake(ssl);
            Flush();
            if (ret == 1) return;
            if (SSL_get_error(ssl, ret) != SSL_ERROR_WANT_READ) Fail("handshake");
            Pull();
        }
    }
    void Write(const uint8_t* p, size_t n) {
        if (ssl == nullptr) return SendRaw(fd, p, n);
        while (n > 0) {
            size_t step = std::min(n, kSlice), done = 0;
            if (SSL_write_ex(ssl, p, step, &done) != 1) Fail("SSL_write_ex");
            Flush();
            p += done;
            n -= done;
        }
    }
    void Read(uint8_t* p, size_t n) {
        while (n > 0) {
            size_t got = 0;
            if (ssl == nullptr) {
                ssize_t r = recv(fd, p, n, 0);
                if (r <= 0) Fail("peer gone");
                got = static_cast<size_t>(r);
            } else if (SSL_read_ex(ssl, p, n, &got) != 1) {
                if (SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ) Fail("SSL_read_ex");
                Pull();
                continue;
            }
            p += got;
            n -= got;
        }
    }
    void SendCode(uint64_t code) {
        uint8_t unit[8];
        for (int i = 0; i < 8; ++i) unit[i] = static_cast<uint8_t>(code >> (8 * i));
        Write(unit, 8);
    }
    uint64_t RecvCode() {
        uint8_t unit[8];
        Read(unit, 8);
        uint64_t code = 0;
        for (int i = 0; i < 8; ++i) code |= static_cast<uint64_t>(unit[i]) << (8 * i);
        return code;
    }
};

SSL_CTX* Context(bool server, const std::string& folder) {
    SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (c == nullptr) Fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(c, 0);
    if (SSL_CTX_use_certificate_chain_file(c, (folder + "/cert.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, (folder + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(c, (folder + "/ca.pem").c_str(), nullptr) != 1) {
        Fail("keys");
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    return c;
}

void StartTls(Conn& c, bool server, const std::string& pki) {
    SSL_CTX* ctx = Context(server, pki + (server ? "/server" : "/client"));
    c.ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    c.in = BIO_new(BIO_s_mem());
    c.out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(c.in, -1);
    SSL_set_bio(c.ssl, c.in, c.out);
    if (server) {
        SSL_set_accept_state(c.ssl);
    } else {
        SSL_set_connect_state(c.ssl);
        SSL_set1_host(c.ssl, "localhost");
    }
    c.Handshake();
}

int Server(bool tls, uint64_t total, uint64_t block, const std::string& pki) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0) Fail("listen");
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%u\n", ntohs(a.sin_port));
    std::fflush(stdout);
    Conn c;
    c.fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(lfd);
    if (c.fd < 0) Fail("accept");
    if (tls) StartTls(c, true, pki);
    PrintStartRss();
    std::vector<uint8_t> payload(block);
    for (uint64_t got = 0; got < total;) {
        uint64_t n = c.RecvCode();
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
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < total;) {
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
