#pragma once
// One end of a ceiling connection for the benchmarks: bytes in clear on a
// blocking socket, or TLS 1.3 on plain OpenSSL with the engine's input and
// output in two memory BIOs that this code moves by hand (as the provider
// does), and the stop-and-wait codes of the framed exchange on top.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ceiling {

constexpr size_t kSlice = 256 * 1024;

[[noreturn]] inline void Fail(const char* what) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
}

inline void SendRaw(int fd, const uint8_t* p, size_t n) {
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

inline SSL_CTX* Context(bool server, const std::string& folder) {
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

inline void StartTls(Conn& c, bool server, const std::string& pki) {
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

}  // namespace ceiling
