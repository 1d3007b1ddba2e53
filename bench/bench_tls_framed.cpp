// One side of our framed exchange over loopback, as a process of its own so
// that each side's CPU time and peak memory can be measured apart
// (bench/tls_framed.sh runs both under /usr/bin/time, next to the ceiling
// program and openssl s_client/s_server).
//   bench_tls_framed server tls|plain TOTAL BLOCK PKI    prints the port, then receives TOTAL bytes
//   bench_tls_framed client tls|plain TOTAL BLOCK PKI PORT   sends them, prints the seconds taken
// TOTAL and BLOCK are bytes; PKI is a folder made by tests/common/make_test_pki.sh.
// Build it optimised (the script does) for figures that mean anything.
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "arkem_paths.h"
#include "bench_rss.h"
#include "qm_krsec.h"
#include "qm_socket.h"

namespace {

struct Owner {
    explicit Owner(const std::string& folder) : psp(folder) {
        krsec.InitLib();
        krsec.InitConnect(0, psp, lsp, ldap, extra);
        krsec.Initialize();
    }
    std::string psp, lsp, ldap, extra;
    QmKrsec krsec;
};

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int Server(bool tls, uint64_t total, uint64_t block, const std::string& pki) {
    Owner owner(pki + "/server");
    QmSocket listener;
    listener.Init();
    listener.BindAndListen("127.0.0.1", 0);
    listener.SetInputTimeout(30);
    std::printf("%u\n", PortOf(listener.m_sock));
    std::fflush(stdout);
    QmKrsec k;
    owner.krsec.CopyKrsec(k);
    QmSocket conn;
    conn.SetInputTimeout(30);
    if (!listener.RecvAccept()) throw std::runtime_error("no connection");
    conn.SetRecvSock(listener.GetRecvSock());
    listener.SetRecvSock(-1);
    QmSignal sig;
    if (tls) conn.TlsServerAuth(&sig, k, true);
    PrintStartRss();
    uint64_t got = 0;
    std::vector<uint8_t> in;
    while (got < total) {
        if (tls) {
            conn.TlsRecvData(k, &sig, conn.GetRecvSock(), in, 0, block);
        } else {
            conn.RecvData(conn.GetRecvSock(), in, 0, block);
        }
        got += in.size();
    }
    if (tls) k.TlsDestroy();
    return got == total ? 0 : 1;
}

int Client(bool tls, uint64_t total, uint64_t block, const std::string& pki, uint16_t port) {
    Owner owner(pki + "/client");
    QmKrsec k;
    owner.krsec.CopyKrsec(k);
    QmSocket client;
    client.SetInputTimeout(30);
    client.Init();
    client.Connect("127.0.0.1", port);
    QmSignal sig;
    if (tls && !client.TlsClientAuth(&sig, k, "localhost", false)) throw std::runtime_error("handshake failed");
    if (!tls && !client.SendPoll(client.GetSendSock())) throw std::runtime_error("no connection");
    PrintStartRss();
    std::vector<uint8_t> data(block);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < total;) {
        uint64_t n = std::min(block, total - sent);
        data.resize(n);
        bool ok = tls ? client.TlsSendData(k, &sig, client.GetSendSock(), data)
                      : client.SendData(client.GetSendSock(), data);
        if (!ok) throw std::runtime_error("send failed");
        sent += n;
    }
    std::printf("%.4f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (tls) k.TlsDestroy();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 6 || (std::string(argv[1]) == "client" && argc < 7)) {
        std::fprintf(stderr, "usage: %s server|client tls|plain TOTAL BLOCK PKI [PORT]\n", argv[0]);
        return 2;
    }
    std::string role = argv[1];
    bool tls = std::string(argv[2]) == "tls";
    uint64_t total = std::strtoull(argv[3], nullptr, 10);
    uint64_t block = std::strtoull(argv[4], nullptr, 10);
    std::string pki = argv[5];
    try {
        QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
        if (role == "server") return Server(tls, total, block, pki);
        return Client(tls, total, block, pki, static_cast<uint16_t>(std::strtoul(argv[6], nullptr, 10)));
    } catch (const QmErr& e) {
        std::fprintf(stderr, "%s\n", e.GetString().c_str());
    } catch (const QmExit& e) {
        std::fprintf(stderr, "exit code %d\n", e.GetCode());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
