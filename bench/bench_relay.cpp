// Helper of bench/relay.sh, three modes:
//   bench_relay pair <pki> <work> <client_port> <server_port> <target_port>
//       our TLS client relay (plain on client_port, TLS to server_port) and
//       TLS server relay (TLS on server_port, plain to target_port) in one
//       process, with the provider stand-in of the build tree, until the
//       file <work>/quit appears;
//   bench_relay echo <port>
//       a plain echo server, one thread per connection;
//   bench_relay conn <port> <seconds> <parallel>
//       connections per second: connect, 1 KiB out, 1 KiB back, close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "arkem_paths.h"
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

int Conn(uint16_t port, double seconds, int parallel) {
    std::atomic<long> done{0}, failed{0};
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int i = 0; i < parallel; ++i) {
        workers.emplace_back([&] {
            std::vector<char> out(1024, 'q'), in(1024);
            while (std::chrono::steady_clock::now() < end) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                          send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
                size_t got = 0;
                while (ok && got < in.size()) {
                    ssize_t r = recv(fd, in.data() + got, in.size() - got, 0);
                    if (r <= 0) ok = false;
                    else got += static_cast<size_t>(r);
                }
                close(fd);
                (ok ? done : failed)++;
            }
        });
    }
    for (auto& t : workers) t.join();
    printf("%.1f %ld\n", static_cast<double>(done.load()) / seconds, failed.load());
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
    fprintf(stderr, "usage: bench_relay pair <pki> <work> <client_port> <server_port> <target_port>\n"
                    "       bench_relay echo <port>\n"
                    "       bench_relay conn <port> <seconds> <parallel>\n");
    return 2;
}
