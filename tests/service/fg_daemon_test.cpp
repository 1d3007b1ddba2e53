// The file gateway between two arkemd-standin daemons, each with a HOME of
// its own, on loopback with real TLS through the provider stand-in and
// certificates made by the test: files and receipts both ways, a refused
// password, STOP against a server that never answers, and a daemon killed
// while a large file is half received.
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/block_stream.h"
#include "daemon_util.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"

namespace {

using namespace daemontest;

const char* const kPassword = "Fg-daemon-pass-6617";

std::string ClientSubject() {
    const std::string der = TestHome() + "/client.der";
    if (RunShell("openssl x509 -in '" + TestPki() + "/client/cert.pem' -outform DER -out '" + der + "'") != 0) return "";
    const std::string bytes = ReadText(der);
    return get_subject_from_der_cert(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

QmQueue Queue(const std::string& root) {
    QmQueue q;
    q.id_queue = "Q1";
    q.in_dir = root + "/in";
    q.out_dir = root + "/out";
    q.ticket_dir = root + "/ticket";
    q.save_ticket = true;
    q.out_sign = true;
    // The queue's folders may be its group's; the folder holding them is
    // ours alone (where others may write without the sticky bit, they could
    // exchange the queues).
    mkdir(root.c_str(), 0755);
    for (const std::string* d : {&q.in_dir, &q.out_dir, &q.ticket_dir}) mkdir(d->c_str(), 0775);
    return q;
}

void Common(QmConfig& c, const std::string& psp) {
    c.timeout_inactivity = 1;
    c.recv_timeout = 1;
    c.send_timeout = 2;
    c.sleep_sec = 0;
    c.sleep_millisec = 200;
    c.is_crypto_init = true;
    c.crypto_psp = psp;
    c.use_ticket = true;
    c.ticket_type = "XML";
    c.mode_same_file = "ADD_NUM";
}

// A file server and its client; the queues lie below each HOME.
struct Gateway {
    explicit Gateway(const std::string& client_password = kPassword)
        : port(FreePort()), srv("fgs", MakeProfile(Id("fgs"))), cli("fgc", MakeProfile(Id("fgc"))) {
        QmConfig& s = srv.profile.profile_config;
        Common(s, TestPki() + "/server");
        s.fs_radio = true;
        s.fs_ip = "127.0.0.1";
        s.fs_port = port;
        srv_q = Queue(srv.home + "/q1");
        QmAllow allow;
        allow.is_active = true;
        allow.login = "alice";
        allow.password = kPassword;
        QmAdmit admit;
        admit.subject = ClientSubject();
        allow.fs_admit.push_back(admit);
        allow.fs_queue.push_back(srv_q);
        s.fs_allow.push_back(allow);
        srv.Rewrite();

        QmConfig& c = cli.profile.profile_config;
        Common(c, TestPki() + "/client");
        c.fc_radio = true;
        c.fc_ip = "127.0.0.1";
        c.fc_port = port;
        c.fc_tls_server = "localhost";
        c.login = "alice";
        c.password = client_password;
        cli_q = Queue(cli.home + "/q1");
        c.fc_queue.push_back(cli_q);
        cli.Rewrite();
    }
    bool Start() {
        if (srv.Launch() != 0 || !srv.WaitReady(port)) return false;
        return cli.Launch() == 0 && cli.WaitReady();
    }
    void StopBoth() {
        const pid_t c = cli.Pid(), s = srv.Pid();
        cli.Stop();
        srv.Stop();
        EXPECT_TRUE(cli.WaitEnded(c, 20));
        EXPECT_TRUE(srv.WaitEnded(s, 20));
        EXPECT_EQ(ReadText(cli.paths.out), "STOPPED");
        EXPECT_EQ(ReadText(srv.paths.out), "STOPPED");
    }
    std::string Logs() const { return ReadText(cli.paths.log) + ReadText(srv.paths.log); }
    uint16_t port;
    Daemon srv, cli;
    QmQueue srv_q, cli_q;
};

std::string Rhash(const std::string& path) {
    const std::string out = TestHome() + "/rhash.out";
    if (RunShell("rhash --gost12-256 --simple '" + path + "' | cut -d' ' -f1 > '" + out + "'") != 0) return "";
    std::string h = ReadText(out);
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    return h;
}

bool CmsVerifies(const std::string& path) {
    return RunShell("openssl cms -verify -binary -inform DER -in '" + path + ".p7d' -content '" + path +
                    "' -CAfile '" + TestPki() + "/ca.pem' -purpose any -out /dev/null 2>/dev/null") == 0;
}

// Whether any file below dir holds text.
bool AnyFileHolds(const std::string& dir, const std::string& text) {
    return RunShell("grep -rqF -- '" + text + "' '" + dir + "'") == 0;
}

std::vector<std::string> Sorted(const std::string& dir) {
    std::vector<std::string> n = Names(dir);
    std::sort(n.begin(), n.end());
    return n;
}

// Tens of MiB of bytes that look random, the same for the same seed, eight
// at a step of a 64-bit mix (splitmix64): a byte at a time from a
// Mersenne Twister takes seconds in an unoptimised test.
std::string BulkBytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    char* const out = s.data();
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        memcpy(out + i, &z, n - i < 8 ? n - i : 8);
    }
    return s;
}

bool HasTmp(const std::string& dir) {
    for (const std::string& n : Names(dir)) {
        if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) return true;
    }
    return false;
}

}  // namespace

TEST(FileGatewayDaemons, FilesAndReceiptsTravelBothWays) {
    ASSERT_FALSE(TestPki().empty());
    Gateway g;
    const std::vector<std::pair<std::string, std::string>> up = {
        {"a b.txt", "1"},
        {"Пример файла.bin", RandomBytes(5 * 1024 * 1024 + 1, 7)},
        {"большой файл.dat", RandomBytes(20 * 1024 * 1024, 8)},
    };
    for (auto& [name, data] : up) WriteText(g.cli_q.out_dir + "/" + name, data);
    WriteText(g.cli_q.out_dir + "/empty", "");
    const std::string down = RandomBytes(300000, 9);
    WriteText(g.srv_q.out_dir + "/с сервера.bin", down);
    ASSERT_TRUE(g.Start()) << g.Logs();

    for (auto& [name, data] : up) {
        const std::string path = g.srv_q.in_dir + "/" + name;
        ASSERT_TRUE(WaitUntil([&] { return Exists(path + ".p7d") && Exists(path); }, 90)) << name << g.Logs();
        EXPECT_TRUE(ReadText(path) == data) << name;
        EXPECT_TRUE(CmsVerifies(path)) << name;
        const std::string receipt = g.cli_q.ticket_dir + "/" + name + ".rcp";
        ASSERT_TRUE(WaitUntil([&] { return Exists(receipt); }, 60)) << name << g.Logs();
        EXPECT_NE(ReadText(receipt).find(Rhash(path)), std::string::npos) << ReadText(receipt);
    }
    const std::string back = g.cli_q.in_dir + "/с сервера.bin";
    ASSERT_TRUE(WaitUntil([&] { return Exists(back); }, 60)) << g.Logs();
    EXPECT_TRUE(ReadText(back) == down);
    ASSERT_TRUE(WaitUntil([&] { return Exists(g.srv_q.ticket_dir + "/с сервера.bin.rcp"); }, 60)) << g.Logs();
    // Every out folder ends empty but for the empty file, which never goes.
    EXPECT_TRUE(WaitUntil([&] { return Names(g.cli_q.out_dir) == std::vector<std::string>{"empty"}; }, 30));
    EXPECT_TRUE(WaitUntil([&] { return Names(g.srv_q.out_dir).empty(); }, 30));
    g.StopBoth();
    EXPECT_EQ(CountOf(g.Logs(), "____ERROR____"), 0u) << g.Logs();
}

TEST(FileGatewayDaemons, AWrongPasswordMovesNothingAndIsStoredNowhere) {
    const std::string wrong = "Wrong-daemon-pass-2290";
    Gateway g(wrong);
    WriteText(g.cli_q.out_dir + "/stay.txt", "stays");
    WriteText(g.srv_q.out_dir + "/stays too.txt", "stays too");
    ASSERT_TRUE(g.Start());
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadText(g.cli.paths.log), "Неправильный пароль") >= 2; }, 30))
        << g.Logs();
    g.StopBoth();
    const std::string cli_log = ReadText(g.cli.paths.log);
    EXPECT_NE(cli_log.find("Ошибка выполнения потока отправки файлов в Файл-клиенте"), std::string::npos);
    EXPECT_NE(ReadText(g.srv.paths.log).find("не соответствут паролю этого клиента"), std::string::npos);
    EXPECT_EQ(Names(g.cli_q.out_dir), std::vector<std::string>{"stay.txt"});
    EXPECT_EQ(Names(g.srv_q.out_dir), std::vector<std::string>{"stays too.txt"});
    EXPECT_TRUE(Names(g.cli_q.in_dir).empty());
    EXPECT_TRUE(Names(g.srv_q.in_dir).empty());
    for (const std::string& home : {g.cli.home, g.srv.home}) {
        EXPECT_FALSE(AnyFileHolds(home, wrong)) << home;
        EXPECT_FALSE(AnyFileHolds(home, kPassword)) << home;
    }
}

TEST(FileGatewayDaemons, StopEndsAClientWhoseServerNeverAnswers) {
    // A listener that takes connections (the kernel accepts them) and never
    // says a word.
    uint16_t port = 0;
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    socklen_t len = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    Gateway g;
    g.cli.profile.profile_config.fc_port = port;
    g.cli.Rewrite();
    ASSERT_EQ(g.cli.Launch(), 0);
    ASSERT_TRUE(g.cli.WaitReady());
    // The client has dialed the silent server and waits to be admitted.
    pollfd dialed{silent, POLLIN, 0};
    EXPECT_EQ(poll(&dialed, 1, 30000), 1) << "the client never dialed";
    const pid_t pid = g.cli.Pid();
    const auto t0 = Clock::now();
    g.cli.Stop();
    // Eight seconds of the admission wait, the worker's own receive limit,
    // and the joins.
    EXPECT_TRUE(g.cli.WaitEnded(pid, 8 + 1 + 6));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 8 + 1 + 6);
    EXPECT_EQ(ReadText(g.cli.paths.out), "STOPPED");
    close(silent);
}

// What a file client says in its main log of a server it cannot reach.
const char* const kUnreached = "Сервер Файл-клиента недоступен";
const char* const kReachedAgain = "Соединение Файл-клиента с сервером восстановлено";
const char* const kWorkerStopped = "Остановлен поток";

// A client whose server went away says so once in its main log, with the
// cause, however often its workers try again meanwhile, and once when it
// reaches the server again; a second outage is said anew. Its report log
// keeps the records of its workers.
TEST(FileGatewayDaemons, AServerThatWentAwayIsSaidOnceAndItsReturnOnce) {
    Gateway g;
    WriteText(g.cli_q.out_dir + "/first.txt", "first");
    ASSERT_TRUE(g.Start()) << g.Logs();
    ASSERT_TRUE(WaitUntil([&] { return Exists(g.srv_q.in_dir + "/first.txt"); }, 60)) << g.Logs();
    for (size_t outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        const pid_t server = g.srv.Pid();
        const size_t stopped = CountOf(ReadText(g.cli.paths.report), kWorkerStopped);
        kill(server, SIGKILL);
        ASSERT_TRUE(WaitUntil([&] { return !Alive(server); }, 30));
        // Both workers try again, pass after pass: a dozen attempts.
        ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadText(g.cli.paths.report), kWorkerStopped) >= stopped + 12; },
                              60))
            << ReadText(g.cli.paths.report);
        std::string log = ReadText(g.cli.paths.log);
        EXPECT_EQ(CountOf(log, kUnreached), outage) << log;
        EXPECT_EQ(CountOf(log, std::string(kUnreached) + "\nСервер отказал в соединении"), outage) << log;
        EXPECT_NE(log.find("127.0.0.1:" + std::to_string(g.port) + "\n"), std::string::npos) << log;
        EXPECT_EQ(CountOf(log, kReachedAgain), outage - 1) << log;
        // The server is back: the next file goes, and the return has been
        // said once, before the file went.
        ASSERT_EQ(g.srv.Launch(), 0);
        ASSERT_TRUE(g.srv.WaitReady(g.port, 40)) << g.Logs();
        const std::string name = "after outage " + std::to_string(outage) + ".txt";
        WriteText(g.cli_q.out_dir + "/" + name, name);
        ASSERT_TRUE(WaitUntil([&] { return Exists(g.srv_q.in_dir + "/" + name); }, 60)) << g.Logs();
        log = ReadText(g.cli.paths.log);
        EXPECT_EQ(CountOf(log, kReachedAgain), outage) << log;
        EXPECT_EQ(CountOf(log, kUnreached), outage) << log;
    }
    g.StopBoth();
}

// A server whose connections never come about (its listener's queue is
// full, so the kernel drops the client's SYN): said once, as a time-out.
TEST(FileGatewayDaemons, AServerThatNeverTakesTheConnectionIsSaidOnceAsATimeOut) {
    const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(full, 0), 0);
    socklen_t len = sizeof a;
    getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
    // One connection the listener never takes fills its queue.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Gateway g;
    g.cli.profile.profile_config.fc_port = ntohs(a.sin_port);
    g.cli.Rewrite();
    ASSERT_EQ(g.cli.Launch(), 0);
    ASSERT_TRUE(g.cli.WaitReady());
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadText(g.cli.paths.report), kWorkerStopped) >= 4; }, 90))
        << ReadText(g.cli.paths.report);
    const std::string log = ReadText(g.cli.paths.log);
    EXPECT_EQ(CountOf(log, kUnreached), 1u) << log;
    EXPECT_EQ(CountOf(log, std::string(kUnreached) + "\nСервер не ответил на соединение"), 1u) << log;
    EXPECT_EQ(CountOf(log, "____ERROR____"), 1u) << log;
    const pid_t pid = g.cli.Pid();
    g.cli.Stop();
    EXPECT_TRUE(g.cli.WaitEnded(pid, 30));
    close(filler);
    close(full);
}

// A daemon killed while the receiver's work folder holds a part of a large
// data file; after the restart the file arrives exactly once. One run per
// direction here, of 16 pieces of a MiB (the kill lands within any of 14 of
// them); scripts/fg_kill_soak.sh repeats it at 200 MiB.
TEST(FileGatewayDaemons, AKilledSideLeavesEachFileDeliveredOnce) {
    const size_t size = static_cast<size_t>(getenv("ARKEM_FG_KILL_MIB") ? atoi(getenv("ARKEM_FG_KILL_MIB")) : 16) *
                        1024 * 1024;
    const int runs = getenv("ARKEM_FG_KILL_RUNS") ? atoi(getenv("ARKEM_FG_KILL_RUNS")) : 1;
    for (int run = 0; run < runs; ++run) {
        for (bool upward : {true, false}) {
            for (bool kill_client : {true, false}) {
                SCOPED_TRACE(std::string(upward ? "client to server" : "server to client") +
                             (kill_client ? ", client killed" : ", server killed") + ", run " +
                             std::to_string(run));
                Gateway g;
                const std::string data = BulkBytes(size, 11 + run);
                const QmQueue& from = upward ? g.cli_q : g.srv_q;
                const QmQueue& to = upward ? g.srv_q : g.cli_q;
                Daemon& receiver = upward ? g.srv : g.cli;
                Daemon& victim = kill_client ? g.cli : g.srv;
                WriteText(from.out_dir + "/big file.bin", data);
                ASSERT_TRUE(g.Start()) << g.Logs();
                // The receiver's work folder for the queue, where the data
                // file is received under a temporary name.
                const std::string base = receiver.home + "/.korvenia/arkemd/tmp/" + receiver.profile.id;
                const std::string work = upward ? base + "/alice/q1/in" : base + "/q1/in";
                ASSERT_TRUE(WaitUntil(
                    [&] {
                        for (const std::string& name : Names(work)) {
                            struct stat st{};
                            if (name.rfind(RECV_TEMP_PREFIX, 0) == 0 && stat((work + "/" + name).c_str(), &st) == 0 &&
                                st.st_size > static_cast<off_t>(size / 100) &&
                                st.st_size < static_cast<off_t>(size / 10 * 9)) {
                                return true;
                            }
                        }
                        return false;
                    },
                    60))
                    << g.Logs();
                const pid_t killed = victim.Pid();
                kill(killed, SIGKILL);
                ASSERT_TRUE(WaitUntil([&] { return !Alive(killed); }, 30));
                ASSERT_EQ(victim.Launch(), 0);
                ASSERT_TRUE(victim.WaitReady(kill_client ? 0 : g.port, 40)) << g.Logs() << ReadText(victim.common_log);
                const std::string got = to.in_dir + "/big file.bin";
                ASSERT_TRUE(WaitUntil([&] { return Exists(got); }, 120)) << g.Logs();
                EXPECT_TRUE(WaitUntil([&] { return Names(from.out_dir).empty(); }, 30));
                g.StopBoth();
                EXPECT_TRUE(ReadText(got) == data);
                EXPECT_EQ(Sorted(to.in_dir), (std::vector<std::string>{"big file.bin", "big file.bin.p7d"}));
                EXPECT_FALSE(HasTmp(to.in_dir));
                EXPECT_FALSE(HasTmp(to.ticket_dir));
                EXPECT_FALSE(HasTmp(from.ticket_dir));
            }
        }
    }
}

// Archive copies on at both ends. The client is killed the moment its sent
// file shows in its archive folder: the file has been delivered and answered,
// and must never go a second time after the restart.
TEST(FileGatewayDaemons, AClientKilledAsItArchivesASentFileSendsItOnce) {
    Gateway g;
    QmConfig& c = g.cli.profile.profile_config;
    QmConfig& s = g.srv.profile.profile_config;
    c.use_archive_out = s.use_archive_in = true;
    c.catalog_archive_out = g.cli.home + "/arch_out";
    s.catalog_archive_in = g.srv.home + "/arch_in";
    c.use_archive_in = s.use_archive_out = false;
    g.cli.Rewrite();
    g.srv.Rewrite();
    const std::string data = BulkBytes(64 * 1024 * 1024, 21);
    WriteText(g.cli_q.out_dir + "/sent once.bin", data);
    ASSERT_TRUE(g.Start()) << g.Logs();
    const std::string archived = c.catalog_archive_out + "/sent once.bin";
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (!Exists(archived) && Clock::now() < end) usleep(1000);
    ASSERT_TRUE(Exists(archived)) << g.Logs();
    kill(g.cli.Pid(), SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !Alive(g.cli.Pid()); }, 20));
    ASSERT_EQ(g.cli.Launch(), 0);
    ASSERT_TRUE(g.cli.WaitReady()) << g.Logs() << ReadText(g.cli.common_log);
    // Once the out folders are empty every resend and receipt has travelled.
    ASSERT_TRUE(WaitUntil([&] { return Names(g.cli_q.out_dir).empty() && Names(g.srv_q.out_dir).empty(); }, 120))
        << g.Logs();
    ASSERT_TRUE(WaitUntil([&] { return !Names(g.cli_q.ticket_dir).empty(); }, 60)) << g.Logs();
    g.StopBoth();
    EXPECT_EQ(Sorted(g.srv_q.in_dir), (std::vector<std::string>{"sent once.bin", "sent once.bin.p7d"}));
    EXPECT_TRUE(ReadText(g.srv_q.in_dir + "/sent once.bin") == data);
    EXPECT_EQ(Sorted(g.cli_q.ticket_dir), std::vector<std::string>{"sent once.bin.rcp"});
    EXPECT_TRUE(ReadText(archived) == data);
    EXPECT_TRUE(ReadText(s.catalog_archive_in + "/sent once.bin") == data);
}
