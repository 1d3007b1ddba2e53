// The real program: arkemd-standin daemons with HOMEs of their own on
// loopback. A daemon is ready when its pid file is written and, for a
// receiver, its port listens; every daemon a test starts is stopped, or
// killed by the pid it wrote, before the test ends.
#include <fcntl.h>
#include <sys/resource.h>

#include <thread>

#include "arkem.h"
#include "qm_file.h"
#include "dead_pid.h"
#include "folder_attacker.h"
#include "daemon_util.h"
#include "transfer_util.h"

namespace {

using namespace daemontest;

QmProfile IdleProfile(const std::string& id) {
    QmProfile p = MakeProfile(Id(id));
    QmConfig& c = p.profile_config;
    c.timeout_inactivity = 1;
    c.file_radio = true;
    c.file_catalog = "/nonexistent";
    c.mask_file = "never";
    return p;
}

// The receiver: a file over the network into home/in, then a CONSOLE action
// that records the file's checksum.
QmProfile ReceiverProfile(uint16_t port, bool tls, const std::string& home_hint) {
    QmProfile p = MakeProfile(Id("rcv"));
    QmConfig& c = p.profile_config;
    c.timeout_inactivity = 1;
    c.recv_timeout = 1;
    c.recv_radio = true;
    c.recv_ip = "127.0.0.1";
    c.recv_port = port;
    c.recv_tls = tls;
    c.recv_need_cert = tls;
    c.is_crypto_init = tls;
    c.crypto_psp = TestPki() + "/server";
    (void)home_hint;
    return p;
}

QmProfile SenderProfile(uint16_t port, bool tls, const std::string& folder, const std::string& name,
                        int32_t buf_kib, int32_t inactivity) {
    QmProfile p = MakeProfile(Id("snd"));
    QmConfig& c = p.profile_config;
    c.timeout_inactivity = 1;
    c.timer_radio = true;  // all zero: once, then the run ends
    c.is_crypto_init = tls;
    c.crypto_psp = TestPki() + "/client";
    QmAction a;
    a.is_active = true;
    a.type = "SENDFILE";
    a.name = "send";
    a.send.ip = "127.0.0.1";
    a.send.port = port;
    a.send.catalog = folder;
    a.send.file = name;
    a.send.buf_len = buf_kib;
    a.send.inactivity = inactivity;
    a.send.tls = tls;
    a.send.tls_server = "localhost";
    c.actions.push_back(a);
    return p;
}

// Adds to the receiver the action that writes the received file's checksum.
void AddChecksumAction(Daemon& rcv, const std::string& name) {
    QmConfig& c = rcv.profile.profile_config;
    c.recv_catalog = rcv.home + "/in";
    mkdir(c.recv_catalog.c_str(), 0775);
    QmAction a;
    a.is_active = true;
    a.type = "CONSOLE";
    a.name = "sum";
    a.console.prog = "sha256sum '" + c.recv_catalog + "/" + name + "' > '" + rcv.home + "/sum.txt'";
    c.actions.push_back(a);
    rcv.Rewrite();
}

std::string Sha256(const std::string& path) {
    const std::string out = TestHome() + "/sha.txt";
    RunShell("sha256sum '" + path + "' | cut -d' ' -f1 > '" + out + "'");
    return ReadText(out);
}

// ---- process control -------------------------------------------------------

TEST(DaemonTest, TheServiceRunsInTheBackgroundUntilStop) {
    Daemon d("idle", IdleProfile("idle"));
    std::string err_text;
    // Started under a soft descriptor limit below the hard one.
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 256u);
    rlimit low = own;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(d.Launch(d.profile.id, err_text), 0);
    setrlimit(RLIMIT_NOFILE, &own);
    EXPECT_EQ(err_text, "");
    // The starting process has waited: the service is there when it returns.
    const pid_t pid = d.Pid();
    ASSERT_TRUE(Alive(pid)) << "no service behind the pid file when the starting process ended";
    EXPECT_TRUE(is_run_program(d.profile.id));
    // Every signal blocked; standard streams on /dev/null.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, blocked;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
    }
    // All but SIGKILL, SIGSTOP and the C library's own two (32, 33).
    const uint64_t unblockable = (1ULL << 8) | (1ULL << 18) | (1ULL << 31) | (1ULL << 32);
    EXPECT_EQ(std::stoull(blocked, nullptr, 16) | unblockable, ~0ULL) << blocked;
    // The service took the whole hard limit for its connections.
    rlimit limit{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_EQ(limit.rlim_max, own.rlim_max);
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target,
                           sizeof target - 1),
                  0);
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    d.Stop();
    ASSERT_TRUE(d.WaitEnded(pid, 30));
    EXPECT_EQ(ReadText(d.paths.out), "STOPPED");
}

TEST(DaemonTest, AFailedStartEndsWithStatusOneAndLogsWhy) {
    Daemon d("fail", IdleProfile("solo"));
    EXPECT_EQ(d.Launch(d.profile.id + " other"), 1);
    EXPECT_EQ(d.Launch("nobody"), 1);
    const std::string log = ReadText(d.common_log);
    EXPECT_EQ(CountOf(log, "____ERROR____"), 2u) << log;
    EXPECT_NE(log.find("argc > 2"), std::string::npos);
    EXPECT_NE(log.find("nobody"), std::string::npos);

    std::string upper = d.profile.id;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    ASSERT_EQ(d.Launch(upper), 0);
    ASSERT_TRUE(d.WaitReady());
    const pid_t pid = d.Pid();
    EXPECT_EQ(d.Launch(), 1) << "a second service for the profile";
    EXPECT_NE(ReadText(d.common_log).find("Ошибка повторного запуска программы"), std::string::npos);
    EXPECT_EQ(d.Pid(), pid) << "the running service's pid file stays";
    EXPECT_TRUE(Alive(pid));
    d.Stop();
    EXPECT_TRUE(d.WaitEnded(pid, 30));
}

// Whoever starts the service learns of a failed start from the exit code and
// reads why on stderr: the headline, the reason, then the details.
TEST(DaemonTest, AFailedStartSaysWhyOnStderr) {
    struct Case {
        const char* name;
        std::function<void(Daemon&)> spoil;
        std::string program;
        std::string headline;
        std::string reason;
        std::string detail;
    };
    const std::string no_provider = ARKEM_BUILD_DIR "/tests/service/no-provider/libtresk1.so";
    const std::vector<Case> cases = {
        {"a hand-written profile without its signal folder",
         [](Daemon& d) { ASSERT_EQ(rmdir(d.paths.signal_dir.c_str()), 0); }, kStandin,
         "Ошибка функции записи данных в файл", "Ошибка создания файла", "/arkemd.pid\n"},
        {"a missing log folder",
         [](Daemon& d) { ASSERT_EQ(rmdir(d.profile.profile_config.log_catalog.c_str()), 0); }, kStandin,
         "Ошибка инициализации", "Нет каталога протокола, заданного в конфигурации", "/log"},
        {"a provider library that cannot be loaded",
         [](Daemon& d) {
             d.profile.profile_config.is_crypto_init = true;
             d.profile.profile_config.crypto_psp = TestPki() + "/client";
             d.Rewrite();
         },
         kNoProvider, "Ошибка функции загрузки внешней библиотеки", "", no_provider},
        {"an unknown profile", [](Daemon&) {}, kStandin, "Ошибка инициализации",
         "Не найден профиль с конфигурационными параметрами", "nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d("nostart", IdleProfile("nostart"));
        c.spoil(d);
        std::string err_text;
        const std::string args = std::string(c.name) == "an unknown profile" ? "nobody" : d.profile.id;
        EXPECT_EQ(d.Launch(args, err_text, c.program), 1);
        // Line one the headline, line two the reason, then the details.
        EXPECT_EQ(err_text.substr(0, c.headline.size() + 1), c.headline + "\n") << err_text;
        if (!c.reason.empty()) {
            EXPECT_EQ(err_text.find(c.headline + "\n" + c.reason + "\n"), 0u) << err_text;
        }
        EXPECT_NE(err_text.find(c.detail), std::string::npos) << err_text;
        EXPECT_GE(CountOf(err_text, "\n"), 2u) << err_text;
        // The same error is in a log, and nothing is left running.
        const std::string logs = ReadText(d.common_log) + ReadText(d.paths.log);
        EXPECT_NE(logs.find(c.headline), std::string::npos) << logs;
        EXPECT_TRUE(WaitUntil([&] { return !is_run_program(d.profile.id); }, 20));
        EXPECT_FALSE(Exists(d.paths.pid));
    }
}

// What the program's one argument is, said in one line on stderr: by
// --help (status 0, nothing else said or started), and at the end of a
// start without an argument that fails (no configuration file, or no profile
// marked as default).
TEST(DaemonTest, TheUsageLineNamesTheProfileIdArgument) {
    struct Case {
        const char* name;
        std::string args;
        bool drop_config;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"--help", "--help", false, 0, ""},
        {"--help without a configuration file", "--help", true, 0, ""},
        {"no argument, no profile marked as default", "", false, 1,
         "Не найден профиль с конфигурационными параметрами"},
        {"no argument, no configuration file", "", true, 1, "Ошибка проверки наличия конфигурационного файла"},
    };
    const std::string usage = "Использование: arkemd [идентификатор профиля]";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d("usage", IdleProfile("usage"));
        if (c.drop_config) {
            ASSERT_EQ(RunShell("find '" + d.home + "' -name arkemd_config.xml -delete"), 0);
        }
        std::string err_text;
        EXPECT_EQ(d.Launch(c.args, err_text), c.status);
        EXPECT_EQ(CountOf(err_text, usage), 1u) << err_text;
        const size_t at = err_text.find(usage);
        ASSERT_NE(at, std::string::npos) << err_text;
        // The last line of what was said, and the only one for --help.
        EXPECT_EQ(err_text.find('\n', at), err_text.size() - 1) << err_text;
        if (c.error.empty()) {
            EXPECT_EQ(at, 0u) << err_text;
        } else {
            EXPECT_NE(err_text.find(c.error), std::string::npos) << err_text;
        }
        EXPECT_FALSE(Exists(d.paths.pid));
    }
}

// A start that finds no profile to run says on stderr what is missing and
// what to do: a missing configuration file is named as missing with the
// programs that make one, an unknown id or a missing default lists the ids
// the configuration file holds. The headline and reason stay as they were.
TEST(DaemonTest, AStartWithoutItsProfileSaysWhatToDo) {
    struct Case {
        const char* name;
        std::string args;  // "<id>": the profile's own id
        bool drop_config;
        std::string reason;
        std::vector<std::string> says;  // "<id>", "<config>": the profile's id, the configuration file
    };
    const std::vector<Case> cases = {
        {"no configuration file", "<id>", true, "Ошибка проверки наличия конфигурационного файла",
         {"<config>\nКонфигурационный файл отсутствует", "arkemdcfg", "scripts/arkemd_profile.sh"}},
        {"an unknown profile id", "nobody", false, "Не найден профиль с конфигурационными параметрами",
         {"\nnobody\n", "Профиля с таким идентификатором нет в конфигурационном файле",
          "Идентификаторы профилей: <id>\n"}},
        {"no argument, no profile marked as default", "", false,
         "Не найден профиль с конфигурационными параметрами",
         {"Ни один профиль не отмечен как профиль по умолчанию: укажите идентификатор профиля в командной строке",
          "Идентификаторы профилей: <id>\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d("noprofile", IdleProfile("noprofile"));
        const std::string config = d.home + "/.korvenia/arkemd/config/arkemd_config.xml";
        if (c.drop_config) {
            ASSERT_EQ(unlink(config.c_str()), 0);
        }
        auto fill = [&](std::string text) {
            QmFile::StrReplaceSrcOnDstLeft(text, "<id>", d.profile.id);
            QmFile::StrReplaceSrcOnDstLeft(text, "<config>", config);
            return text;
        };
        std::string err_text;
        EXPECT_EQ(d.Launch(fill(c.args), err_text), 1);
        EXPECT_EQ(err_text.find("Ошибка инициализации\n" + c.reason + "\n"), 0u) << err_text;
        const std::string log = ReadText(d.common_log);
        for (const std::string& said : c.says) {
            EXPECT_NE(err_text.find(fill(said)), std::string::npos) << said << "\n" << err_text;
            EXPECT_NE(log.find(fill(said)), std::string::npos) << said << "\n" << log;
        }
        EXPECT_FALSE(Exists(d.paths.pid));
    }
}

// In a log folder that every account may write (sticky, 1777), another
// account made its own files at the logs' names before the start: the
// service starts, writes nothing into them, and the starting process tells
// on its terminal of each log, its file and its owner.
TEST(DaemonTest, LogsThatCannotBeWrittenAreToldOnTheTerminalAtStart) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    QmProfile p = IdleProfile("foreignlogs");
    p.profile_config.debug_log = true;
    Daemon d("foreignlogs", p);
    const std::string folder = d.profile.profile_config.log_catalog;
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    const std::string theirs = "nobody's own\n";
    const std::vector<std::string> logs = {folder + "/arkemd.log", folder + "/arkemd_report.log",
                                           folder + "/debug_arkd.log"};
    for (const std::string& log : logs) {
        WriteText(log, theirs);
        ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    }
    std::string err_text;
    ASSERT_EQ(d.Launch(d.profile.id, err_text), 0) << err_text;
    const pid_t pid = d.Pid();
    ASSERT_TRUE(d.WaitReady());
    for (const std::string& log : logs) {
        EXPECT_EQ(CountOf(err_text, "Журнал не записывается: " + log + ": Файл принадлежит другой учетной записи:" +
                                        qm_owner_text(65534) + "\n"),
                  1u)
            << err_text;
    }
    d.Stop();
    ASSERT_TRUE(d.WaitEnded(pid, 30));
    EXPECT_EQ(ReadText(d.paths.out), "STOPPED");
    for (const std::string& log : logs) EXPECT_EQ(ReadText(log), theirs) << log;
}

// Root started with HOME set to a user's folder (as "su -m" leaves it): the
// user renames root's tree away and puts its own configuration and profile
// in its place, whose console command would run as root. Every level from
// "/" to the per-user root must be root's: the start is refused, naming the
// user's folder and its owner, and nothing of the profile runs.
TEST(DaemonTest, AServiceDoesNotStartFromAUsersFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "a folder of another account needs root";
    constexpr uid_t kNobody = 65534;
    Daemon d("userhome", IdleProfile("userhome"));
    // The user's own tree, made beside root's and handed to the user.
    const std::string marker = d.home + "/ran-as";
    QmProfile theirs = d.profile;
    theirs.profile_config.file_radio = false;
    theirs.profile_config.timer_radio = true;
    QmAction a;
    a.is_active = true;
    a.type = "CONSOLE";
    a.name = "theirs";
    a.console.prog = "id -u > '" + marker + "'";
    theirs.profile_config.actions.push_back(a);
    const std::string evil = d.home + "/evil";
    ASSERT_EQ(mkdir(evil.c_str(), 0755), 0);
    const std::string saved = getenv("HOME");
    setenv("HOME", evil.c_str(), 1);
    WriteProfiles({theirs});
    setenv("HOME", saved.c_str(), 1);
    ASSERT_EQ(RunShell("chown -R 65534:65534 '" + evil + "' && chown 65534:65534 '" + d.home + "'"), 0);
    ASSERT_EQ(chmod(d.home.c_str(), 0755), 0);
    // The user renames root's tree away and its own in.
    const int home_fd = open(d.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int evil_fd = open(evil.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home_fd, 0);
    ASSERT_GE(evil_fd, 0);
    bool renamed = false;
    std::thread([&] {
        renamed = DropThreadToNobody() && renameat(home_fd, ".korvenia", home_fd, ".korvenia.root") == 0 &&
                  renameat(evil_fd, ".korvenia", home_fd, ".korvenia") == 0;
    }).join();
    close(home_fd);
    close(evil_fd);
    ASSERT_TRUE(renamed);

    std::string err_text;
    const int rc = d.Launch(d.profile.id, err_text);
    if (rc == 0 && WaitUntil([&] { return Exists(marker); }, 20)) {
        ADD_FAILURE() << "the user's command ran as uid " << ReadText(marker);
    }
    EXPECT_EQ(rc, 1) << err_text;
    EXPECT_EQ(err_text.find("Ошибка открытия корневого каталога программы\nКаталог принадлежит другой учетной "
                            "записи\n"),
              0u)
        << err_text;
    EXPECT_NE(err_text.find(d.home + "\n"), std::string::npos) << err_text;
    EXPECT_NE(err_text.find(qm_owner_text(kNobody)), std::string::npos) << err_text;
    EXPECT_FALSE(Exists(marker));
    EXPECT_FALSE(Exists(d.paths.pid));
}

// ---- the road of a file -------------------------------------------------------

TEST(DaemonTest, AFileArrivesByteIdenticalOverTcpAndTls) {
    ASSERT_FALSE(TestPki().empty());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        const uint16_t port = FreePort();
        const std::string name = tls ? "tls.bin" : "tcp.bin";
        Daemon rcv("rcv", ReceiverProfile(port, tls, ""));
        AddChecksumAction(rcv, name);
        const std::string out_dir = MakeTempDir("out");
        const std::string data = RandomBytes(3 * 1024 * 1024 + 7, tls ? 2 : 1);
        WriteText(out_dir + "/" + name, data);
        Daemon snd("snd", SenderProfile(port, tls, out_dir, name, 64, 0));

        ASSERT_EQ(rcv.Launch(), 0);
        ASSERT_TRUE(rcv.WaitReady(port));
        const pid_t rcv_pid = rcv.Pid();
        ASSERT_EQ(snd.Launch(), 0);
        ASSERT_TRUE(WaitUntil([&] { return Exists(rcv.home + "/sum.txt") && !ReadText(rcv.home + "/sum.txt").empty(); }, 60))
            << ReadText(rcv.paths.log) << ReadText(snd.paths.log);
        const std::string received = rcv.profile.profile_config.recv_catalog + "/" + name;
        EXPECT_EQ(ReadText(received), data);
        EXPECT_EQ(ReadText(rcv.home + "/sum.txt").substr(0, 64), Sha256(out_dir + "/" + name).substr(0, 64));
        const std::string report = ReadText(rcv.paths.report);
        EXPECT_NE(report.find("при получении файла по сети"), std::string::npos);
        EXPECT_NE(report.find("Размер (байт): " + std::to_string(data.size())), std::string::npos) << report;

        // The sender's one-time run has ended the sender.
        EXPECT_TRUE(WaitUntil([&] { return !Exists(snd.paths.pid); }, 20));
        snd.Stop();
        rcv.Stop();
        EXPECT_TRUE(rcv.WaitEnded(rcv_pid, 30));
        EXPECT_EQ(ReadText(rcv.paths.out), "STOPPED");
        EXPECT_EQ(ReadText(snd.paths.out), "STOPPED");
        EXPECT_EQ(CountOf(ReadText(rcv.paths.log), "____ERROR____"), 0u) << ReadText(rcv.paths.log);
        // The start record names the provider library that the run loaded.
        const std::string row = "Библиотека криптопровайдера: " ARKEM_TEST_PROVIDER_LIB "\n";
        EXPECT_EQ(CountOf(ReadText(rcv.paths.log), row), tls ? 1u : 0u) << ReadText(rcv.paths.log);
        EXPECT_EQ(CountOf(ReadText(snd.paths.log), row), tls ? 1u : 0u) << ReadText(snd.paths.log);
        EXPECT_EQ(CountOf(ReadText(snd.paths.log), "____ERROR____"), 0u) << ReadText(snd.paths.log);
    }
}

// ---- robustness ------------------------------------------------------------------

TEST(DaemonTest, AKilledSenderLeavesNoPartialFileAndTheNextTransferArrives) {
    const uint16_t port = FreePort();
    Daemon rcv("rcv", ReceiverProfile(port, false, ""));
    AddChecksumAction(rcv, "slow.bin");
    const std::string in_dir = rcv.profile.profile_config.recv_catalog;
    const std::string out_dir = MakeTempDir("out");
    const std::string data = RandomBytes(20 * 1024, 3);
    WriteText(out_dir + "/slow.bin", data);
    ASSERT_EQ(rcv.Launch(), 0);
    ASSERT_TRUE(rcv.WaitReady(port));
    const pid_t rcv_pid = rcv.Pid();
    {
        // One KiB a second: the sender is killed while the file is half there.
        Daemon snd("snd", SenderProfile(port, false, out_dir, "slow.bin", 1, 1));
        ASSERT_EQ(snd.Launch(), 0);
        ASSERT_TRUE(WaitUntil([&] { return DirBytes(in_dir) >= 2048; }, 30)) << DirBytes(in_dir) << " bytes came";
        kill(snd.Pid(), SIGKILL);
        EXPECT_TRUE(WaitUntil([&] { return Names(in_dir).empty(); }, 30)) << "left: " << ListingText(in_dir);
    }
    Daemon again("snd2", SenderProfile(port, false, out_dir, "slow.bin", 4, 0));
    ASSERT_EQ(again.Launch(), 0);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(in_dir + "/slow.bin") == data; }, 30));
    rcv.Stop();
    EXPECT_TRUE(rcv.WaitEnded(rcv_pid, 30));
}

TEST(DaemonTest, AReceiverKilledMidTransferLeavesNoTempAfterItsRestart) {
    const uint16_t port = FreePort();
    Daemon rcv("rcv", ReceiverProfile(port, false, ""));
    AddChecksumAction(rcv, "slow.bin");
    const std::string in_dir = rcv.profile.profile_config.recv_catalog;
    const std::string out_dir = MakeTempDir("out");
    WriteText(out_dir + "/slow.bin", RandomBytes(20 * 1024, 4));
    ASSERT_EQ(rcv.Launch(), 0);
    ASSERT_TRUE(rcv.WaitReady(port));
    Daemon snd("snd", SenderProfile(port, false, out_dir, "slow.bin", 1, 1));
    ASSERT_EQ(snd.Launch(), 0);
    ASSERT_TRUE(WaitUntil([&] { return DirBytes(in_dir) >= 1024; }, 30)) << DirBytes(in_dir) << " bytes came";
    const pid_t killed = rcv.Pid();
    kill(killed, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !Alive(killed); }, 30));
    EXPECT_FALSE(Names(in_dir).empty()) << "the killed receiver left its temporary file";
    // The sender may have ended already, its pid file gone: kill(0) would
    // hit this test's own process group.
    if (const pid_t sender = snd.Pid(); sender > 0) kill(sender, SIGKILL);
    // Many more leftovers of the dead receiver: a sweep that took its time
    // after the listener was up would still be under way when the port
    // listens.
    for (int i = 0; i < 3000; ++i)
        WriteText(in_dir + "/" + RECV_TEMP_PREFIX + std::to_string(killed) + "-" + std::to_string(1000 + i) +
                      RECV_TEMP_SUFFIX,
                  "x");
    // A leftover is known by the lock its writer no longer holds, whatever
    // pid its name carries: a pid that runs by now (pid 1, this test's own,
    // as a reused pid would) keeps none of them.
    for (const pid_t running : {pid_t{1}, getpid()})
        WriteText(in_dir + "/" + RECV_TEMP_PREFIX + std::to_string(running) + "-7" + RECV_TEMP_SUFFIX, "x");

    // The killed listener's port stays held a while (TIME_WAIT); the
    // restarted receiver listens on another one, into the same folder.
    const uint16_t port2 = FreePort();
    rcv.profile.profile_config.recv_port = port2;
    rcv.Rewrite();
    ASSERT_EQ(rcv.Launch(), 0);
    ASSERT_TRUE(rcv.WaitReady(port2));
    // Listening means swept: the sweep ends before the listener is opened.
    EXPECT_TRUE(Names(in_dir).empty()) << "left: " << ListingText(in_dir);
    const pid_t pid = rcv.Pid();
    rcv.Stop();
    EXPECT_TRUE(rcv.WaitEnded(pid, 30));
}

// In a receiving folder that every account may write (sticky, 1777),
// another account's files that look like the receiver's temporary files
// stay through its start's sweep, and so does a name not exactly of the
// receiver's form; the service's own leftover goes.
TEST(DaemonTest, AReceiverStartLeavesLookAlikesOfAnotherAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    constexpr uid_t kOther = 65534;
    const uint16_t port = FreePort();
    Daemon rcv("rcv", ReceiverProfile(port, false, ""));
    AddChecksumAction(rcv, "data.bin");
    const std::string in_dir = rcv.profile.profile_config.recv_catalog;
    ASSERT_EQ(chmod(in_dir.c_str(), 01777), 0);
    const pid_t gone = DeadPid();
    ASSERT_GT(gone, 0);
    const std::string dead = std::to_string(gone);
    const std::string theirs = std::string(RECV_TEMP_PREFIX) + dead + "-7" + RECV_TEMP_SUFFIX;
    const std::string near = std::string(RECV_TEMP_PREFIX) + dead + "x-7" + RECV_TEMP_SUFFIX;
    const std::string ours = std::string(RECV_TEMP_PREFIX) + dead + "-8" + RECV_TEMP_SUFFIX;
    WriteText(in_dir + "/" + theirs, "theirs");
    ASSERT_EQ(chown((in_dir + "/" + theirs).c_str(), kOther, kOther), 0);
    WriteText(in_dir + "/" + near, "near");
    WriteText(in_dir + "/" + ours, "half");
    ASSERT_EQ(rcv.Launch(), 0);
    ASSERT_TRUE(rcv.WaitReady(port));
    // Listening means swept: the sweep ends before the listener is opened.
    std::vector<std::string> left = Names(in_dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{theirs, near})) << ListingText(in_dir);
    EXPECT_EQ(ReadText(in_dir + "/" + theirs), "theirs");
    const pid_t pid = rcv.Pid();
    rcv.Stop();
    EXPECT_TRUE(rcv.WaitEnded(pid, 30));
}

size_t ProcCount(pid_t pid, const char* what) {
    return CountEntries("/proc/" + std::to_string(pid) + "/" + what);
}

int Connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

void Reset(int s) {
    linger l{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(s);
}

// The receiver's workers greet each connection apart from its passes: a
// connection comes once the receiver is back at its descriptors of before
// (the worker let the last one go), as fast as it takes them.
// ARKEM_SOAK_CONNECTIONS=1000 runs the long form.
TEST(DaemonTest, BrokenConnectionsLeaveTheReceiverAsItWas) {
    const char* soak = getenv("ARKEM_SOAK_CONNECTIONS");
    const int count = soak != nullptr ? atoi(soak) : 12;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        const uint16_t port = FreePort();
        Daemon rcv("rcv", ReceiverProfile(port, tls, ""));
        AddChecksumAction(rcv, "x.bin");
        ASSERT_EQ(rcv.Launch(), 0);
        ASSERT_TRUE(rcv.WaitReady(port));
        const pid_t pid = rcv.Pid();
        const size_t fds = ProcCount(pid, "fd");
        const size_t threads = ProcCount(pid, "task");
        const std::string garbage = RandomBytes(300, 5);
        // A frame announcing 1 KiB, then half of it.
        std::string half(8, '\0');
        half[1] = 4;
        half += std::string(8, '\0') + std::string(512, 'a');
        const std::string hello = "\x16\x03\x01\x00\x30" + std::string(48, '\x01');
        for (int i = 0; i < count; ++i) {
            int s = Connect(port);
            ASSERT_GE(s, 0) << i;
            switch (i % 4) {
                case 0: close(s); break;
                case 1: (void)!write(s, garbage.data(), garbage.size()); close(s); break;
                case 2: (void)!write(s, half.data(), half.size()); Reset(s); break;
                default: (void)!write(s, hello.data(), hello.size()); Reset(s); break;
            }
            // Paced as the receiver takes them: the next once this one is gone.
            WaitUntil([&] { return ProcCount(pid, "fd") <= fds; }, 30);
        }
        EXPECT_TRUE(WaitUntil([&] { return ProcCount(pid, "fd") <= fds; }, 30))
            << ProcCount(pid, "fd") << " descriptors, " << fds << " before";
        // A worker's thread ends just after it closed its connection.
        WaitUntil([&] { return ProcCount(pid, "task") == threads; }, 30);
        EXPECT_EQ(ProcCount(pid, "task"), threads);
        EXPECT_TRUE(Names(rcv.profile.profile_config.recv_catalog).empty());
        rcv.Stop();
        EXPECT_TRUE(rcv.WaitEnded(pid, 30));
        EXPECT_EQ(ReadText(rcv.paths.out), "STOPPED");
    }
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), 0 when unknown.
uint64_t StatusKib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// A peer announces a file of 512 MiB as one block and sends a quarter of it:
// the receiver takes it in pieces onto the disk, and its memory stays within
// a few MiB of what it held idle.
TEST(DaemonTest, AnAnnouncedHalfGigabyteBlockCostsTheReceiverAPieceNotTheBlock) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        const uint16_t port = FreePort();
        Daemon rcv("rcv", ReceiverProfile(port, tls, ""));
        AddChecksumAction(rcv, "big.bin");
        const std::string in_dir = rcv.profile.profile_config.recv_catalog;
        // A sanitizer's quarantine keeps freed memory resident (up to 256
        // MiB, and a TLS session frees a buffer for every record): the daemon
        // runs with a small one, so that its RSS shows what it holds.
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string saved = asan != nullptr ? asan : "";
        setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("quarantine_size_mb=1").c_str(), 1);
        const int launched = rcv.Launch();
        if (asan != nullptr) {
            setenv("ASAN_OPTIONS", saved.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
        ASSERT_EQ(launched, 0);
        ASSERT_TRUE(rcv.WaitReady(port));
        const pid_t pid = rcv.Pid();
        // The peak starts again from here: what the start-up took is not
        // the transfer's.
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        const uint64_t idle = StatusKib(pid, "VmRSS");
        {
            svctest::ScriptedPeer peer(tls, port);
            ASSERT_GE(peer.fd, 0);
            const uint64_t block = 512ull << 20;
            const std::vector<uint8_t> header = svctest::HeaderRecord("big.bin", block, 0);
            std::vector<uint8_t> wire = svctest::Code(header.size());
            wire.insert(wire.end(), header.begin(), header.end());
            const std::vector<uint8_t> length = svctest::Code(block);
            wire.insert(wire.end(), length.begin(), length.end());
            peer.Send(wire);
            const std::vector<uint8_t> mib = svctest::Pattern(1u << 20, 3);
            for (int i = 0; i < 128; ++i) peer.Send(mib);
            // Everything sent has been written, or the receiver holds it.
            EXPECT_TRUE(WaitUntil(
                [&] { return DirBytes(in_dir) >= (128u << 20) || StatusKib(pid, "VmHWM") > idle + (64u << 10); }, 60))
                << DirBytes(in_dir) << " bytes on disk";
            const uint64_t peak = StatusKib(pid, "VmHWM");
            // A piece, the session and the sanitizer's own share: about
            // 4 MiB in clear and 6 MiB through TLS, against the 128 MiB
            // that a receiver holding the block takes.
            EXPECT_LT(peak, idle + (12u << 10)) << "idle " << idle << " KiB, peak " << peak << " KiB";
        }
        rcv.Stop();
        EXPECT_TRUE(rcv.WaitEnded(pid, 30));
        EXPECT_TRUE(Names(in_dir).empty());
    }
}

TEST(DaemonTest, StopEndsTheReceiverWhileASilentPeerHoldsItsConnection) {
    const uint16_t port = FreePort();
    Daemon rcv("rcv", ReceiverProfile(port, false, ""));
    AddChecksumAction(rcv, "x.bin");
    ASSERT_EQ(rcv.Launch(), 0);
    ASSERT_TRUE(rcv.WaitReady(port));
    const pid_t pid = rcv.Pid();
    const size_t fds = ProcCount(pid, "fd");
    const int silent = Connect(port);
    ASSERT_GE(silent, 0);
    // The receiver has taken the connection and waits on it.
    EXPECT_TRUE(WaitUntil([&] { return ProcCount(pid, "fd") > fds; }, 30)) << "the connection was never accepted";
    const auto start = Clock::now();
    rcv.Stop();
    const uint32_t recv_timeout = rcv.profile.profile_config.recv_timeout;
    EXPECT_TRUE(rcv.WaitEnded(pid, 8 + recv_timeout + 2));
    EXPECT_LE(std::chrono::duration<double>(Clock::now() - start).count(), 8.0 + recv_timeout);
    EXPECT_EQ(ReadText(rcv.paths.out), "STOPPED");
    close(silent);
}

}  // namespace
