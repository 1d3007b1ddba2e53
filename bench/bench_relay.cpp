// Helper of bench/relay.sh, three modes:
//   bench_relay pair <pki> <work> <client_port> <server_port> <target_port>
//       our TLS client relay (plain on client_port, TLS to server_port) and
//       TLS server relay (TLS on server_port, plain to target_port) in one
//       process, with the provider stand-in of the build tree, until the
//       file <work>/quit appears;
//   bench_relay echo <port>
//       a plain echo server, one thread per connection;
//   bench_relay conn <port> <seconds> <parallel>
//       connections per second: connect, 1 KiB out, 1 KiB back, close;
//   bench_relay rtt <port> <count> <writes>
//       one connection, count exchanges of 64 bytes written in `writes`
//       equal writes, each read back whole before the next: the p50 and p99
//       of the round trip in milliseconds (an interactive protocol's
//       request and answer).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "arkem_paths.h"
#include "net_test_util.h"
#include "relay/tls_relays.h"
#include "room_seams.h"
#include "room_rig.h"

namespace {

int Pair(const std::string& pki, const std::string& work, uint16_t client_port, uint16_t server_port,
         uint16_t target_port) {
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    LogFileGlobal.SetLogFile((work + "/main.log").c_str());
    LogFileGlobal.TurnOffLogFileInput(true);

    struct Side {
        QmConfig cfg;
        RoomRig rig;
        QmTlsRelays relays{rig.m_ctx};
        std::string in, out;
    };
    Side client, server;
    Side* sides[2] = {&client, &server};
    const char* names[2] = {"client", "server"};
    for (int i = 0; i < 2; ++i) {
        Side& s = *sides[i];
        std::string folder = work + "/" + names[i];
        QmFile maker;
        maker.MakeDir(folder);
        s.in = folder + "/arkemd.in";
        s.out = folder + "/arkemd.out";
        s.rig.m_signal.SetSignalFile(s.in.c_str(), s.out.c_str());
        s.rig.m_config = &s.cfg;
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 15;
        s.cfg.is_crypto_init = true;
        s.cfg.use_tls_1_2 = false;
        std::string psp = pki + "/" + names[i], lsp, ldap, extra;
        s.rig.m_krsec.InitLib();
        s.rig.m_krsec.InitConnect(0, psp, lsp, ldap, extra);
        s.rig.m_krsec.Initialize();
    }
    client.cfg.client_recv_ip = "127.0.0.1";
    client.cfg.client_recv_port = client_port;
    client.cfg.client_send_ip = "127.0.0.1";
    client.cfg.client_send_port = server_port;
    client.cfg.client_tls_server = "localhost";
    server.cfg.server_recv_ip = "127.0.0.1";
    server.cfg.server_recv_port = server_port;
    server.cfg.server_send_ip = "127.0.0.1";
    server.cfg.server_send_port = target_port;
    server.cfg.server_need_cert = true;

    int rc = 0;
    auto run = [&rc](QmTlsRelays& relays, bool is_server) {
        try {
            if (is_server)
                QmTlsRelaysTestSeam::RunTlsServer(relays);
            else
                QmTlsRelaysTestSeam::RunTlsClient(relays);
        } catch (const QmErr& e) {
            fprintf(stderr, "%s\n", e.GetString().c_str());
            rc = 1;
        }
    };
    std::thread ts(run, std::ref(server.relays), true);
    std::thread tc(run, std::ref(client.relays), false);
    QmFile probe;
    while (!probe.IsFile(work + "/quit") && rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The input files take the word; the relays stop within a second.
    for (Side* s : sides) {
        FILE* f = fopen(s->in.c_str(), "w");
        if (f != nullptr) {
            fputs("STOP", f);
            fclose(f);
        }
    }
    tc.join();
    ts.join();
    QmTlsRelaysTestSeam::Pool(server.relays).m_server_socket.Clear();
    QmTlsRelaysTestSeam::Pool(client.relays).m_server_socket.Clear();
    return rc;
}

int Listen(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1024) != 0) return -1;
    return fd;
}

int Echo(uint16_t port) {
    int lfd = Listen(port);
    if (lfd < 0) return 1;
    for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // The target answers at once: what is measured is the road to it.
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::thread([c] {
            std::vector<char> buf(65536);
            for (;;) {
                ssize_t r = recv(c, buf.data(), buf.size(), 0);
                if (r <= 0) break;
                ssize_t off = 0;
                while (off < r) {
                    ssize_t w = send(c, buf.data() + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    off += w;
                }
                if (off < r) break;
            }
            close(c);
        }).detach();
    }
}

// A client of an interactive protocol: it sends what it writes at once.
int Dial(uint16_t port) {
    const int fd = nettest::Dial(port);
    const int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int Conn(uint16_t port, double seconds, int parallel) {
    std::atomic<long> done{0}, failed{0};
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int i = 0; i < parallel; ++i) {
        workers.emplace_back([&] {
            std::vector<char> out(1024, 'q'), in(1024);
            while (std::chrono::steady_clock::now() < end) {
                int fd = Dial(port);
                bool ok = fd >= 0 && send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
                size_t got = 0;
                while (ok && got < in.size()) {
                    ssize_t r = recv(fd, in.data() + got, in.size() - got, 0);
                    if (r <= 0) ok = false;
                    else got += static_cast<size_t>(r);
                }
                if (fd >= 0) close(fd);
                (ok ? done : failed)++;
            }
        });
    }
    for (auto& t : workers) t.join();
    printf("%.1f %ld\n", static_cast<double>(done.load()) / seconds, failed.load());
    return 0;
}

int Rtt(uint16_t port, int count, int writes) {
    constexpr size_t kExchange = 64;
    if (count < 1 || writes < 1 || kExchange % static_cast<size_t>(writes) != 0) return 2;
    int fd = Dial(port);
    if (fd < 0) {
        printf("- -\n");
        return 1;
    }
    const size_t piece = kExchange / static_cast<size_t>(writes);
    std::vector<char> out(kExchange, 'r'), in(kExchange);
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(count));
    // A few exchanges first: the handshakes and the first records are not
    // what an interactive exchange waits for.
    for (int i = -10; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = true;
        for (int w = 0; w < writes && ok; ++w)
            ok = send(fd, out.data() + w * piece, piece, MSG_NOSIGNAL) == static_cast<ssize_t>(piece);
        size_t got = 0;
        while (ok && got < in.size()) {
            ssize_t r = recv(fd, in.data() + got, in.size() - got, 0);
            if (r <= 0) ok = false;
            else got += static_cast<size_t>(r);
        }
        if (!ok) {
            close(fd);
            printf("- -\n");
            return 1;
        }
        if (i >= 0) ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    close(fd);
    std::sort(ms.begin(), ms.end());
    auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
    printf("%.3f %.3f\n", at(0.50), at(0.99));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pair" && argc == 7)
        return Pair(argv[2], argv[3], static_cast<uint16_t>(atoi(argv[4])), static_cast<uint16_t>(atoi(argv[5])),
                    static_cast<uint16_t>(atoi(argv[6])));
    if (mode == "echo" && argc == 3) return Echo(static_cast<uint16_t>(atoi(argv[2])));
    if (mode == "conn" && argc == 5) return Conn(static_cast<uint16_t>(atoi(argv[2])), atof(argv[3]), atoi(argv[4]));
    if (mode == "rtt" && argc == 5) return Rtt(static_cast<uint16_t>(atoi(argv[2])), atoi(argv[3]), atoi(argv[4]));
    fprintf(stderr, "usage: bench_relay pair <pki> <work> <client_port> <server_port> <target_port>\n"
                    "       bench_relay echo <port>\n"
                    "       bench_relay conn <port> <seconds> <parallel>\n"
                    "       bench_relay rtt <port> <count> <writes>\n");
    return 2;
}
