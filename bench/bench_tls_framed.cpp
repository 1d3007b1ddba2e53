// 1 GiB in 5 MiB framed messages over TLS on loopback (client thread to
// server thread, each with its own binding copy and session), next to
// openssl s_client piping the same number of bytes into openssl s_server
// with the same protocol version and cipher, in the same run.
//   bench_tls_framed [MiB] [block MiB] [12|13] [ours]   (default 1024, 5, 13; "ours" skips the peer)
// Build it optimised (bench/tls_framed.sh does) for figures that mean anything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "arkem_paths.h"
#include "qm_krsec.h"
#include "qm_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double CpuSeconds(int who) {
    struct rusage ru {};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long PeakRssKb(int who) {
    struct rusage ru {};
    getrusage(who, &ru);
    return ru.ru_maxrss;
}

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

uint16_t FreePort() {
    QmSocket s;
    s.Init();
    s.BindAndListen("127.0.0.1", 0);
    return PortOf(s.m_sock);
}

// Our framed exchange: seconds from the first message to the last answer.
double RunOurs(Owner& server_owner, Owner& client_owner, uint64_t total, uint64_t block, bool tls12) {
    QmSocket listener;
    listener.Init();
    listener.BindAndListen("127.0.0.1", 0);
    listener.SetInputTimeout(30);
    uint16_t port = PortOf(listener.m_sock);
    auto server = std::async(std::launch::async, [&] {
        QmKrsec k;
        server_owner.krsec.CopyKrsec(k);
        QmSocket conn;
        conn.SetInputTimeout(30);
        if (!listener.RecvAccept()) throw std::runtime_error("no connection");
        conn.SetRecvSock(listener.GetRecvSock());
        listener.SetRecvSock(-1);
        QmSignal sig;
        conn.TlsServerAuth(&sig, k, true);
        uint64_t got = 0;
        std::vector<uint8_t> in;
        while (got < total) {
            conn.TlsRecvData(k, &sig, conn.GetRecvSock(), in, 0, block);
            got += in.size();
        }
        return got;
    });
    QmKrsec k;
    client_owner.krsec.CopyKrsec(k);
    QmSocket client;
    client.SetInputTimeout(30);
    client.Init();
    client.Connect("127.0.0.1", port);
    QmSignal sig;
    if (!client.TlsClientAuth(&sig, k, "localhost", tls12)) throw std::runtime_error("handshake failed");
    std::vector<uint8_t> data(block);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    auto t0 = Clock::now();
    uint64_t sent = 0;
    while (sent < total) {
        uint64_t n = std::min(block, total - sent);
        data.resize(n);
        if (!client.TlsSendData(k, &sig, client.GetSendSock(), data)) throw std::runtime_error("send failed");
        sent += n;
    }
    uint64_t got = server.get();
    double secs = Seconds(t0);
    if (got != total) throw std::runtime_error("short transfer");
    return secs;
}

// True when /proc/net/tcp shows a listener on the port.
bool IsListening(uint16_t port) {
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    char want[8];
    std::snprintf(want, sizeof(want), ":%04X", port);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        std::string l(line);
        size_t local = l.find(':', l.find(':') + 1);
        if (local != std::string::npos && l.compare(local, 5, want) == 0 && l.find(" 0A ") != std::string::npos) {
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

// Starts openssl s_server for one connection, its output thrown away. Its
// input is a pipe that stays open (at the end of its input s_server would
// end the connection); the write end comes back through stdin_fd.
pid_t StartServer(const std::vector<std::string>& args, int& stdin_fd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Spawned rather than forked, so that its peak memory is its own.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    if (rc != 0) {
        close(p[1]);
        throw std::runtime_error("cannot start openssl s_server");
    }
    stdin_fd = p[1];
    return pid;
}

// openssl s_client feeding the bytes to openssl s_server: seconds from the
// client's start to the server's exit after the last byte.
double RunOpenssl(const std::string& pki, uint64_t total, bool tls12, const char* cipher) {
    uint16_t port = FreePort();
    std::string version = tls12 ? "-tls1_2" : "-tls1_3";
    std::string suite_opt = tls12 ? "-cipher" : "-ciphersuites";
    int server_in = -1;
    pid_t server = StartServer({"openssl", "s_server", version, suite_opt, cipher, "-accept",
                                "127.0.0.1:" + std::to_string(port), "-cert", pki + "/server/cert.pem", "-key",
                                pki + "/server/key.pem", "-naccept", "1", "-quiet"},
                               server_in);
    for (int i = 0; i < 400 && !IsListening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string cli = "openssl s_client " + version + " " + suite_opt + " " + cipher + " -connect 127.0.0.1:" +
                      std::to_string(port) + " -CAfile '" + pki + "/ca.pem' -quiet -no_ign_eof >/dev/null 2>&1";
    auto t0 = Clock::now();
    FILE* in = popen(cli.c_str(), "w");
    if (in == nullptr) throw std::runtime_error("cannot start openssl s_client");
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    uint64_t sent = 0;
    while (sent < total) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), total - sent));
        if (fwrite(data.data(), 1, n, in) != n) throw std::runtime_error("openssl s_client stopped reading");
        sent += n;
    }
    pclose(in);
    int status = 0;
    waitpid(server, &status, 0);
    double secs = Seconds(t0);
    close(server_in);
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    uint64_t block_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5;
    bool tls12 = argc > 3 && std::string(argv[3]) == "12";
    uint64_t total = mib << 20;
    uint64_t block = block_mib << 20;
    // The provider's default choice with these EC keys; the peer is held to it.
    const char* cipher = tls12 ? "ECDHE-ECDSA-AES256-GCM-SHA384" : "TLS_AES_256_GCM_SHA384";

    char templ[] = "/tmp/arkemd-bench.XXXXXX";
    std::string home = mkdtemp(templ);
    std::string pki = home + "/pki";
    std::string make = "bash '" ARKEM_SOURCE_DIR "/tests/common/make_test_pki.sh' '" + pki + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "cannot make test keys\n");
        return 1;
    }
    try {
        QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
        Owner server(pki + "/server");
        Owner client(pki + "/client");
        double cpu0 = CpuSeconds(RUSAGE_SELF);
        double ours = RunOurs(server, client, total, block, tls12);
        double our_cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
        long our_rss = PeakRssKb(RUSAGE_SELF);
        bool ours_only = argc > 4 && std::string(argv[4]) == "ours";
        // The children that made the test keys count for nothing here.
        double peer_cpu0 = CpuSeconds(RUSAGE_CHILDREN);
        double peer = ours_only ? ours : RunOpenssl(pki, total, tls12, cipher);
        double peer_cpu = CpuSeconds(RUSAGE_CHILDREN) - peer_cpu0;
        double mb = static_cast<double>(total) / 1e6;
        std::printf("TLS %s, %s, %llu MiB in %llu MiB framed blocks over loopback\n", tls12 ? "1.2" : "1.3", cipher,
                    static_cast<unsigned long long>(mib), static_cast<unsigned long long>(block_mib));
        std::printf("  framed exchange   %8.1f MB/s  %6.2f s  cpu %6.2f s  peak rss %ld KiB\n", mb / ours, ours,
                    our_cpu, our_rss);
        std::printf("  openssl s_client  %8.1f MB/s  %6.2f s  cpu %6.2f s (both openssl processes)\n", mb / peer,
                    peer, peer_cpu);
        std::printf("  ratio framed/openssl: %.2f\n", peer / ours);
    } catch (const QmErr& e) {
        std::fprintf(stderr, "%s\n", e.GetString().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::system(("rm -rf '" + home + "'").c_str());
    return 0;
}
