// Helper of bench/relay.sh, these modes:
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
//   bench_relay serve <port>
//       an exchange server, one thread per connection: each exchange is a
//       head of 8 bytes (the request's length and the answer's, 32 bits
//       each in network order), the request, then the answer it asked for;
//       a connection the client ends after its exchanges is closed;
//   bench_relay xchg <port> <count> <request bytes> <answer bytes> [half]
//       count exchanges with the exchange server, each answer read whole
//       before the next request: "p50 p99 max slow answers", the round
//       trips in milliseconds, how many took over 20 ms and how many answers
//       came back whole. Without `half` on one connection (after a few
//       that are not counted); with `half` each on a connection of its
//       own whose client shuts its write side right after the request and
//       reads the answer to the end (a tool that sends its input, then
//       ends it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool SendAllBytes(int fd, const char* data, size_t len) {
    size_t off = 0;
    while (off < len) {
        ssize_t w = send(fd, data + off, len - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly len bytes (false at an end or error before them).
bool RecvAllBytes(int fd, char* data, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = recv(fd, data + got, len - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

int Serve(uint16_t port) {
    int lfd = Listen(port);
    if (lfd < 0) return 1;
    for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::thread([c] {
            std::vector<char> request, answer;
            for (;;) {
                uint32_t head[2];
                if (!RecvAllBytes(c, reinterpret_cast<char*>(head), sizeof(head))) break;
                const size_t req = ntohl(head[0]), ans = ntohl(head[1]);
                if (request.size() < req) request.resize(req);
                if (answer.size() < ans) answer.resize(ans, 'a');
                if (!RecvAllBytes(c, request.data(), req)) break;
                // The answer goes in one send, as a server with it at hand.
                if (!SendAllBytes(c, answer.data(), ans)) break;
            }
            close(c);
        }).detach();
    }
}

// One exchange: the round trip in milliseconds, negative when the answer
// did not come back whole.
double Exchange(int fd, const std::vector<char>& request, std::vector<char>& answer, bool half) {
    auto t0 = std::chrono::steady_clock::now();
    if (!SendAllBytes(fd, request.data(), request.size())) return -1;
    if (half && shutdown(fd, SHUT_WR) != 0) return -1;
    if (!RecvAllBytes(fd, answer.data(), answer.size())) return -1;
    // A client that ended its side reads on to the end: nothing more comes.
    char extra = 0;
    if (half && recv(fd, &extra, 1, 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A client of the exchange server; an answer that stops coming for 10 s
// counts as not come back, and the run goes on.
int DialExchange(uint16_t port) {
    const int fd = Dial(port);
    const timeval limit{10, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

int Xchg(uint16_t port, int count, size_t request_bytes, size_t answer_bytes, bool half) {
    if (count < 1) return 2;
    std::vector<char> request(8 + request_bytes, 'q'), answer(answer_bytes);
    const uint32_t head[2] = {htonl(static_cast<uint32_t>(request_bytes)), htonl(static_cast<uint32_t>(answer_bytes))};
    memcpy(request.data(), head, sizeof(head));
    std::vector<double> ms;
    int fd = half ? -1 : DialExchange(port);
    // On one connection a few exchanges first: the handshakes and the
    // window's growth are not what an exchange waits for.
    for (int i = half ? 0 : -10; i < count; ++i) {
        if (half) fd = DialExchange(port);
        double t = fd < 0 ? -1 : Exchange(fd, request, answer, half);
        if (half && fd >= 0) close(fd);
        if (t < 0 && !half) break;
        if (i >= 0 && t >= 0) ms.push_back(t);
    }
    if (!half && fd >= 0) close(fd);
    if (ms.empty()) {
        printf("- - - 0 0\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
    const long slow = std::count_if(ms.begin(), ms.end(), [](double t) { return t > 20.0; });
    printf("%.3f %.3f %.3f %ld %zu\n", at(0.50), at(0.99), ms.back(), slow, ms.size());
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
    if (mode == "serve" && argc == 3) return Serve(static_cast<uint16_t>(atoi(argv[2])));
    if (mode == "xchg" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "half")))
        return Xchg(static_cast<uint16_t>(atoi(argv[2])), atoi(argv[3]), strtoul(argv[4], nullptr, 10),
                    strtoul(argv[5], nullptr, 10), argc == 7);
    fprintf(stderr, "usage: bench_relay pair <pki> <work> <client_port> <server_port> <target_port>\n"
                    "       bench_relay echo <port>\n"
                    "       bench_relay conn <port> <seconds> <parallel>\n"
                    "       bench_relay rtt <port> <count> <writes>\n"
                    "       bench_relay serve <port>\n"
                    "       bench_relay xchg <port> <count> <request bytes> <answer bytes> [half]\n");
    return 2;
}
