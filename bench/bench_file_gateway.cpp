// Files through the file gateway between two arkemd services on loopback:
// a file server and its file client, each with a HOME of its own below the
// work folder. The file (or every file of the folder) given is linked into
// the client's outgoing folder once both services run; the time ends when
// every receipt is in the client's receipt folder (signed, sent, verified,
// delivered, receipted, receipt sent back). Prints "seconds
// client_peak_rss_kib server_peak_rss_kib client_cpu_s server_cpu_s
// tcp_segments": the CPU seconds each service used and the TCP segments
// sent in this network namespace (/proc/net/snmp; both services' when it
// is one of their own), from the first link to the last receipt. With
// "archives" both sides keep archive copies (the client of what it sent,
// the server of what it received), as the gateway is usually set up.
// With "refuse=SECONDS" the server refuses every pair for that long from
// the first link: its incoming folder is gone (there is no error folder), so
// it answers each pair it cannot deliver with a refusal; then the folder is
// back and the time runs on until the last receipt, the refused files
// waiting out the pauses the client set them; the line then ends with the
// number of files the client's log says began to wait (refused 8 times).
//
//   bench_file_gateway WORK PKI ARKEMD_STANDIN DATA_FILE_OR_FOLDER [archives] [refuse=SECONDS]
//
// With BENCH_FG_ATTACH set, that shell command runs once both services are
// up, with CLI_PID and SRV_PID in its environment (a profiler attaching to
// them); it gets SIGINT once the last receipt is in, and the program waits
// for it to end. A tracer is waited for until both services show it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
bool Wait(Pred pred, double seconds, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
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

// User and system CPU seconds of a process so far, all its threads.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks: the fields count from its end.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// TCP segments sent so far in this network namespace (/proc/net/snmp).
long long OutSegs() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Tcp:", 0) != 0 || !std::getline(in, values)) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "OutSegs") return std::stoll(value);
        }
    }
    return 0;
}

// The regular files of a folder (the data given), or the file itself.
std::vector<std::string> DataFiles(const std::string& data) {
    struct stat st{};
    if (stat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {data};
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

size_t CountReceipts(const std::string& folder) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rcp") == 0) ++n;
    }
    return n;
}

// The two services of one run, each with its HOME, profile and port.
struct Rig {
    std::string work, pki, prog;
    bool archives = false;
    std::string srv_home, cli_home, srv_id, cli_id;
    QmQueue cli_q;
    uint16_t port = 0;
    std::vector<pid_t> pids;  // server, client

    std::string SignalDir(const std::string& home, const std::string& id) const {
        return home + "/.korvenia/arkemd/signal/" + id;
    }
    pid_t PidOf(const std::string& home, const std::string& id) const {
        const std::string text = Read(SignalDir(home, id) + "/arkemd.pid");
        return text.empty() ? pid_t{0} : static_cast<pid_t>(std::stol(text));
    }
    bool Launch(const std::string& home, const std::string& id) {
        if (std::system(("HOME='" + home + "' '" + prog + "' " + id).c_str()) != 0) return false;
        if (!Wait([&] { return PidOf(home, id) > 0; }, 20)) return false;
        pids.push_back(PidOf(home, id));
        return true;
    }
    void StopAll() {
        std::ofstream(SignalDir(srv_home, srv_id) + "/arkemd.in") << "STOP";
        std::ofstream(SignalDir(cli_home, cli_id) + "/arkemd.in") << "STOP";
        for (pid_t pid : pids) {
            if (!Wait([&] { return kill(pid, 0) != 0; }, 30)) kill(pid, SIGKILL);
        }
    }
    bool WriteProfiles();
    bool Start();
};

// The subject of the client's certificate, which the server admits.
std::string ClientSubject(const std::string& work, const std::string& pki) {
    const std::string der = work + "/client.der";
    if (std::system(("openssl x509 -in '" + pki + "/client/cert.pem' -outform DER -out '" + der + "'").c_str()) != 0)
        return {};
    const std::string der_bytes = Read(der);
    return get_subject_from_der_cert(std::vector<uint8_t>(der_bytes.begin(), der_bytes.end()));
}

bool Rig::WriteProfiles() {
    const std::string subject = ClientSubject(work, pki);
    if (subject.empty()) return false;
    srv_home = work + "/srv";
    cli_home = work + "/cli";
    mkdir(srv_home.c_str(), 0775);
    mkdir(cli_home.c_str(), 0775);
    port = FreePort();
    if (port == 0) return false;
    srv_id = "fgbsrv" + std::to_string(getpid());
    cli_id = "fgbcli" + std::to_string(getpid());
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
    cli_q = Queue(cli_home + "/q1");
    cli.profile_config.fc_queue.push_back(cli_q);
    const std::string saved_home = getenv("HOME") ? getenv("HOME") : "/";
    Write(srv_home, srv);
    Write(cli_home, cli);
    setenv("HOME", saved_home.c_str(), 1);
    return true;
}

// The server listening, then the client with both of its connections up
// (the send and the receive worker's), as the server sees them.
bool Rig::Start() {
    if (!Launch(srv_home, srv_id)) return false;
    if (!Wait([&] { return SocketsOnPort(port, "0A") > 0; }, 60)) return false;
    if (!Launch(cli_home, cli_id)) return false;
    return Wait([&] { return SocketsOnPort(port, "01") >= 2; }, 60);
}

bool Traced(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    }
    return false;
}

// The command of BENCH_FG_ATTACH in a process group of its own; 0 without.
pid_t Attach(pid_t cli, pid_t srv) {
    const char* command = getenv("BENCH_FG_ATTACH");
    if (command == nullptr || *command == '\0') return 0;
    setenv("CLI_PID", std::to_string(cli).c_str(), 1);
    setenv("SRV_PID", std::to_string(srv).c_str(), 1);
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    // A tracer shows in both services' status; a sampler does not: it
    // gets a second to start.
    if (!Wait([&] { return Traced(cli) && Traced(srv); }, 1)) std::this_thread::sleep_for(std::chrono::seconds(1));
    return child;
}

void Detach(pid_t child) {
    if (child <= 0) return;
    kill(-child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
}

// Every file given, delivered whole into the server's incoming folder.
bool AllDelivered(const std::vector<std::string>& files, const std::string& in_dir) {
    for (const std::string& f : files) {
        const std::string name = std::filesystem::path(f).filename().string();
        if (Read(f) != Read(in_dir + "/" + name)) {
            std::cerr << "bench: the delivered file " << name << " differs\n";
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Rig rig;
    double refuse = 0;
    bool usage = argc < 5;
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "archives") {
            rig.archives = true;
        } else if (arg.rfind("refuse=", 0) == 0) {
            refuse = std::atof(arg.c_str() + 7);
            usage = usage || refuse <= 0;
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::cerr << "usage: bench_file_gateway WORK PKI ARKEM_STANDIN DATA_FILE_OR_FOLDER [archives] "
                     "[refuse=SECONDS]\n";
        return 2;
    }
    rig.work = argv[1];
    rig.pki = argv[2];
    rig.prog = argv[3];
    const std::vector<std::string> files = DataFiles(argv[4]);
    const std::string table = rig.work + "/arkemd.tbl";
    QmSubstTable subst;
    generate_subst_table(subst);
    std::ofstream(table, std::ios::binary)
        .write(reinterpret_cast<const char*>(subst.data()), static_cast<std::streamsize>(subst.size()));
    setenv("ARKEM_SUBST_TABLE", table.c_str(), 1);
    set_subst_table_path(table);
    if (files.empty() || !rig.WriteProfiles()) return 1;
    if (!rig.Start()) {
        rig.StopAll();
        return 1;
    }
    const pid_t srv = rig.pids[0], cli = rig.pids[1];
    // The server refuses every pair while its incoming folder is away.
    const std::string srv_in = rig.srv_home + "/q1/in", srv_in_away = rig.srv_home + "/q1/in.away";
    if (refuse > 0 && rename(srv_in.c_str(), srv_in_away.c_str()) != 0) {
        rig.StopAll();
        return 1;
    }
    const pid_t attached = Attach(cli, srv);
    const double cpu_cli0 = CpuSeconds(cli), cpu_srv0 = CpuSeconds(srv);
    const long long segs0 = OutSegs();
    const auto t0 = Clock::now();
    for (const std::string& f : files) {
        const std::string name = std::filesystem::path(f).filename().string();
        if (link(f.c_str(), (rig.cli_q.out_dir + "/" + name).c_str()) != 0) {
            Detach(attached);
            rig.StopAll();
            return 1;
        }
    }
    // A folder of many receipts is counted less often than one file is
    // looked for: the count reads the whole folder.
    const auto step = std::chrono::milliseconds(files.size() > 1 ? 20 : 5);
    bool back = refuse <= 0;
    const bool done = Wait(
        [&] {
            if (!back && std::chrono::duration<double>(Clock::now() - t0).count() >= refuse) {
                back = rename(srv_in_away.c_str(), srv_in.c_str()) == 0;
            }
            return back && CountReceipts(rig.cli_q.ticket_dir) >= files.size();
        },
        1800, step);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu_cli = CpuSeconds(cli) - cpu_cli0, cpu_srv = CpuSeconds(srv) - cpu_srv0;
    const long long segs = OutSegs() - segs0;
    Detach(attached);
    const long rss_cli = PeakKib(cli), rss_srv = PeakKib(srv);
    rig.StopAll();
    if (!done) {
        std::cerr << Read(rig.cli_home + "/log/arkemd.log") << Read(rig.srv_home + "/log/arkemd.log");
        return 1;
    }
    if (!AllDelivered(files, rig.srv_home + "/q1/in")) return 1;
    std::printf("%.2f %ld %ld %.2f %.2f %lld", secs, rss_cli, rss_srv, cpu_cli, cpu_srv, segs);
    if (refuse > 0) std::printf(" %zu", CountOf(Read(rig.cli_home + "/log/arkemd.log"), "файл ожидает в очереди"));
    std::printf("\n");
    return 0;
}
