// One file through the file gateway between two arkemd services on loopback:
// a file server and its file client, each with a HOME of its own below the
// work folder. The file is linked into the client's outgoing folder once both
// services run; the time ends when its receipt is in the client's receipt
// folder (signed, sent, verified, delivered, receipted, receipt sent back).
// Prints "seconds client_peak_rss_kib server_peak_rss_kib". With "archives"
// both sides keep archive copies (the client of what it sent, the server of
// what it received), as the gateway is usually set up.
//
//   bench_file_gateway WORK PKI ARKEMD_STANDIN DATA_FILE [archives]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profile_file.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "qm_config_file.h"
#include "qm_model.h"
#include "scramble.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kPassword = "bench-pass-1";

std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// Sockets on the loopback port in the given state of /proc/net/tcp ("0A":
// listening, "01": connected) whose local end is the port.
int SocketsOnPort(uint16_t port, const char* state) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char local[16];
    std::snprintf(local, sizeof(local), ":%04X", port);
    int n = 0;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, addr, peer, st;
        row >> slot >> addr >> peer >> st;
        if (addr.size() > 5 && addr.compare(addr.size() - 5, 5, local) == 0 && st == state) ++n;
    }
    return n;
}

// A loopback port that nothing holds now: the kernel's choice for a socket
// bound to port 0. A port made up from the pid may be held by another
// program's connection, and the server would then wait for it to go.
uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

template <class Pred>
bool Wait(Pred pred, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

long PeakKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

QmQueue Queue(const std::string& root) {
    QmQueue q;
    q.id_queue = "Q1";
    q.in_dir = root + "/in";
    q.out_dir = root + "/out";
    q.ticket_dir = root + "/ticket";
    q.save_ticket = true;
    for (const std::string& d : {root, q.in_dir, q.out_dir, q.ticket_dir}) mkdir(d.c_str(), 0775);
    return q;
}

QmProfile Profile(const std::string& id, const std::string& home, const std::string& psp) {
    QmProfile p;
    p.id = id;
    p.name = id;
    p.is_default = true;
    p.is_active = true;
    QmConfig& c = p.profile_config;
    c.log_catalog = home + "/log";
    c.timeout_inactivity = 1;
    c.recv_timeout = 2;
    c.send_timeout = 8;
    c.sleep_sec = 0;
    c.sleep_millisec = 100;
    c.is_crypto_init = true;
    c.crypto_psp = psp;
    c.use_ticket = true;
    c.ticket_type = "XML";
    c.mode_same_file = "ADD_NUM";
    c.use_archive_in = false;
    c.use_archive_out = false;
    return p;
}

void Write(const std::string& home, QmProfile profile) {
    setenv("HOME", home.c_str(), 1);
    QmContext ctx;
    init_arkem_catalogs(&ctx, "arkemd.log");
    find_config_file(&ctx);
    ctx.profiles = {std::move(profile)};
    write_config_file(&ctx);
    write_profile_file(&ctx, 0);
    mkdir(ctx.profiles[0].profile_config.log_catalog.c_str(), 0775);
    mkdir((ctx.dir_signal + "/" + ctx.profiles[0].id).c_str(), 0775);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "archives")) {
        std::cerr << "usage: bench_file_gateway WORK PKI ARKEMD_STANDIN DATA_FILE [archives]\n";
        return 2;
    }
    const std::string work = argv[1], pki = argv[2], prog = argv[3], data = argv[4];
    const bool archives = argc == 6;
    const std::string table = work + "/arkemd.tbl";
    QmSubstTable subst;
    generate_subst_table(subst);
    std::ofstream(table, std::ios::binary)
        .write(reinterpret_cast<const char*>(subst.data()), static_cast<std::streamsize>(subst.size()));
    setenv("ARKEM_SUBST_TABLE", table.c_str(), 1);
    set_subst_table_path(table);
    const std::string der = work + "/client.der";
    if (std::system(("openssl x509 -in '" + pki + "/client/cert.pem' -outform DER -out '" + der + "'").c_str()) != 0)
        return 1;
    const std::string der_bytes = Read(der);
    const std::string subject = get_subject_from_der_cert(std::vector<uint8_t>(der_bytes.begin(), der_bytes.end()));

    const std::string srv_home = work + "/srv", cli_home = work + "/cli";
    mkdir(srv_home.c_str(), 0775);
    mkdir(cli_home.c_str(), 0775);
    const uint16_t port = FreePort();
    if (port == 0) return 1;
    const std::string srv_id = "fgbsrv" + std::to_string(getpid()), cli_id = "fgbcli" + std::to_string(getpid());
    QmProfile srv = Profile(srv_id, srv_home, pki + "/server");
    srv.profile_config.fs_radio = true;
    srv.profile_config.fs_ip = "127.0.0.1";
    srv.profile_config.fs_port = port;
    QmAllow allow;
    allow.is_active = true;
    allow.login = "bench";
    allow.password = kPassword;
    QmAdmit admit;
    admit.subject = subject;
    allow.fs_admit.push_back(admit);
    allow.fs_queue.push_back(Queue(srv_home + "/q1"));
    srv.profile_config.fs_allow.push_back(allow);
    if (archives) {
        srv.profile_config.use_archive_in = true;
        srv.profile_config.catalog_archive_in = srv_home + "/arch_in";
        mkdir(srv.profile_config.catalog_archive_in.c_str(), 0775);
    }
    QmProfile cli = Profile(cli_id, cli_home, pki + "/client");
    if (archives) {
        cli.profile_config.use_archive_out = true;
        cli.profile_config.catalog_archive_out = cli_home + "/arch_out";
        mkdir(cli.profile_config.catalog_archive_out.c_str(), 0775);
    }
    cli.profile_config.fc_radio = true;
    cli.profile_config.fc_ip = "127.0.0.1";
    cli.profile_config.fc_port = port;
    cli.profile_config.fc_tls_server = "localhost";
    cli.profile_config.login = "bench";
    cli.profile_config.password = kPassword;
    const QmQueue cli_q = Queue(cli_home + "/q1");
    cli.profile_config.fc_queue.push_back(cli_q);
    const std::string saved_home = getenv("HOME") ? getenv("HOME") : "/";
    Write(srv_home, srv);
    Write(cli_home, cli);
    setenv("HOME", saved_home.c_str(), 1);

    auto signal_dir = [](const std::string& home, const std::string& id) {
        return home + "/.korvenia/arkemd/signal/" + id;
    };
    auto launch = [&](const std::string& home, const std::string& id) {
        return std::system(("HOME='" + home + "' '" + prog + "' " + id).c_str()) == 0;
    };
    auto pid_of = [&](const std::string& home, const std::string& id) {
        const std::string text = Read(signal_dir(home, id) + "/arkemd.pid");
        return text.empty() ? pid_t{0} : static_cast<pid_t>(std::stol(text));
    };
    std::vector<pid_t> pids;
    auto stop_all = [&] {
        std::ofstream(signal_dir(srv_home, srv_id) + "/arkemd.in") << "STOP";
        std::ofstream(signal_dir(cli_home, cli_id) + "/arkemd.in") << "STOP";
        for (pid_t pid : pids) {
            if (!Wait([&] { return kill(pid, 0) != 0; }, 30)) kill(pid, SIGKILL);
        }
    };
    if (!launch(srv_home, srv_id) || !Wait([&] { return pid_of(srv_home, srv_id) > 0; }, 20)) return 1;
    pids.push_back(pid_of(srv_home, srv_id));
    if (!Wait([&] { return SocketsOnPort(port, "0A") > 0; }, 60)) {
        stop_all();
        return 1;
    }
    if (!launch(cli_home, cli_id) || !Wait([&] { return pid_of(cli_home, cli_id) > 0; }, 20)) {
        stop_all();
        return 1;
    }
    pids.push_back(pid_of(cli_home, cli_id));
    // Both of the client's connections are up (the send and the receive
    // worker's), as the server sees them.
    if (!Wait([&] { return SocketsOnPort(port, "01") >= 2; }, 60)) {
        stop_all();
        return 1;
    }

    const std::string name = "big.bin";
    const auto t0 = Clock::now();
    if (link(data.c_str(), (cli_q.out_dir + "/" + name).c_str()) != 0) {
        stop_all();
        return 1;
    }
    const bool done = Wait([&] { return Exists(cli_q.ticket_dir + "/" + name + ".rcp"); }, 1800);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long rss_cli = PeakKib(pids[1]), rss_srv = PeakKib(pids[0]);
    stop_all();
    if (!done) {
        std::cerr << Read(cli_home + "/log/arkemd.log") << Read(srv_home + "/log/arkemd.log");
        return 1;
    }
    const std::string got = srv_home + "/q1/in/" + name;
    if (std::system(("cmp -s '" + data + "' '" + got + "'").c_str()) != 0) {
        std::cerr << "bench: the delivered file differs\n";
        return 1;
    }
    std::printf("%.2f %ld %ld\n", secs, rss_cli, rss_srv);
    return 0;
}
