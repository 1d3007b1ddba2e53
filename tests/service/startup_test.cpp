// Start-up of the service object in this process: the command line and the
// choice of profile, the single-instance guard, the opening and closing
// steps, and cluster mode driven through the signal files while the outer
// loop runs on a thread of its own (pauses shortened through the sleep seam).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "arkem.h"
#include "arkem_paths.h"
#include "planted_links.h"
#include "service_env.h"
#include "test_pki.h"
#include "wait_until.h"

namespace {

int ShortSleep(uint64_t) {
    usleep(5000);
    return 0;
}

// Waits until the file holds exactly the text; false after 20 s.
bool WaitForText(const std::string& path, const std::string& text) {
    for (int i = 0; i < 4000; ++i) {
        if (Exists(path) && ReadText(path) == text) return true;
        usleep(5000);
    }
    return false;
}

// The lines the service sent to the system log while a test listened.
std::vector<std::string>& SyslogLines() {
    static std::vector<std::string> lines;
    return lines;
}

bool WaitGone(const std::string& path) {
    for (int i = 0; i < 4000 && Exists(path); ++i) usleep(5000);
    return !Exists(path);
}

void InitWith(Arkem& arkem, std::vector<std::string> args) {
    std::vector<char*> argv;
    static char prog[] = "arkemd";
    argv.push_back(prog);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    arkem.Init(static_cast<int>(args.size() + 1), argv.data());
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { QmSetSleep(&ShortSleep); }
    void TearDown() override { QmSetSleep(nullptr); }
};

TEST_F(StartupTest, TheCommandLineChoosesTheProfile) {
    QmProfile first = MakeProfile("alpha");
    QmProfile def = MakeProfile("beta", true);
    def.profile_config.timeout_inactivity = 0;
    QmProfile later_def = MakeProfile("gamma", true);
    WriteProfiles({first, def, later_def});
    struct Case {
        std::vector<std::string> args;
        const char* id;
        int32_t num;
    } cases[] = {{{}, "beta", 1}, {{""}, "beta", 1}, {{"ALPHA"}, "alpha", 0}, {{"Gamma"}, "gamma", 2}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.id);
        Arkem arkem;
        InitWith(arkem, c.args);
        EXPECT_EQ(arkem.m_context.use_id, c.id);
        EXPECT_EQ(arkem.m_context.use_num, c.num);
        EXPECT_EQ(arkem.m_socket_name, std::string("AKP") + c.id);
        ASSERT_NE(arkem.m_config, nullptr);
        EXPECT_EQ(arkem.m_config, &arkem.m_context.profiles[static_cast<size_t>(c.num)].profile_config);
        if (std::string(c.id) == "beta") {
            EXPECT_EQ(arkem.m_config->timeout_inactivity, 60) << "0 becomes 60";
        }
    }
}

TEST_F(StartupTest, StartErrorsNameTheirCause) {
    const std::string config = TestHome() + "/.korvenia/arkemd/config/arkemd_config.xml";
    struct Case {
        const char* name;
        bool config_present;
        bool with_default;
        std::vector<std::string> args;
        const char* func_2;
        const char* str_param;
    } cases[] = {
        {"no configuration file", false, true, {"a", "b"}, "find_config_file", nullptr},
        {"two arguments", true, true, {"one", "two"}, "argc > 2", ""},
        {"unknown id", true, true, {"Nobody"}, "!ok", "nobody"},
        {"no default profile", true, false, {}, "!ok", ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(config.c_str());
        if (c.config_present) WriteProfiles({MakeProfile("only", c.with_default)});
        Arkem arkem;
        try {
            InitWith(arkem, c.args);
            ADD_FAILURE() << "started";
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка инициализации");
            EXPECT_EQ(e.func_1, "Arkem::Init");
            EXPECT_EQ(e.func_2, c.func_2);
            EXPECT_EQ(e.str_param, c.str_param ? std::string(c.str_param) : config);
            if (std::string(c.func_2) == "argc > 2") {
                EXPECT_EQ(e.mess_2.rfind("Неправильно заданы параметры командной строки", 0), 0u);
            }
        }
    }
}

// Every folder of a profile is reached from "/": one given relative to
// wherever the service happens to be started is refused before anything is
// opened, naming the field as the profile file stores it. An empty folder
// stays allowed, and so does a part of an action that its type does not use.
TEST_F(StartupTest, AFolderNotFromTheRootIsRefusedNamingItsField) {
    struct Case {
        const char* field;  // nullptr: the start goes on
        std::function<void(QmConfig&)> set;
    };
    auto action = [](const char* type, std::function<void(QmAction&)> fill) {
        return [type, fill](QmConfig& c) {
            QmAction a;
            a.type = type;
            a.copy = {"/in", "f", "/out", "REPLACE", false, false, 0};
            a.send.catalog = "/out";
            a.exist.catalog = "/in";
            fill(a);
            c.actions.push_back(QmAction());
            c.actions.push_back(a);
        };
    };
    auto queue = [](const char* in, const char* out) { return QmQueue{"q1", in, out, false, false, "", false, 0}; };
    const Case cases[] = {
        {"log/catalog", [](QmConfig& c) { c.log_catalog = "logs"; }},
        {"error/catalog", [](QmConfig& c) { c.error_catalog = "./err"; }},
        {"file_param/catalog_archive_out", [](QmConfig& c) { c.catalog_archive_out = "archive/out"; }},
        {"init_file/catalog", [](QmConfig& c) { c.file_catalog = "in"; }},
        {"init_recv/catalog", [](QmConfig& c) { c.recv_catalog = " /in"; }},
        {"init_modify/catalog", [](QmConfig& c) { c.modify_catalog = "../in"; }},
        {"actions/record[2]/copy/catalog_to", action("COPYFILE", [](QmAction& a) { a.copy.catalog_to = "out"; })},
        {"actions/record[2]/send/catalog", action("SENDFILE", [](QmAction& a) { a.send.catalog = "out"; })},
        {"actions/record[2]/exist/catalog", action("EXIST", [](QmAction& a) { a.exist.catalog = "in"; })},
        {"fc_queue/queue[1]/out_dir", [&](QmConfig& c) { c.fc_queue.push_back(queue("/in", "out")); }},
        {"fs_allow/allow[1]/fs_queue/queue[2]/ticket_dir",
         [&](QmConfig& c) {
             QmAllow allow;
             allow.fs_queue = {queue("/in", "/out"), queue("/in", "/out")};
             allow.fs_queue[1].ticket_dir = "tickets";
             c.fs_allow.push_back(allow);
         }},
        {nullptr,
         [](QmConfig& c) {
             c.error_catalog.clear();
             c.recv_catalog.clear();
         }},
        {nullptr, action("COPYFILE", [](QmAction& a) { a.send.catalog = "unused"; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field ? c.field : "started");
        QmProfile p = MakeProfile("relative", true);
        c.set(p.profile_config);
        WriteProfiles({p});
        Arkem arkem;
        try {
            InitWith(arkem, {"relative"});
            EXPECT_EQ(c.field, nullptr) << "started";
        } catch (const QmErr& e) {
            ASSERT_NE(c.field, nullptr) << e.GetString();
            EXPECT_EQ(e.mess_1, "Ошибка инициализации");
            EXPECT_EQ(e.mess_2, "Путь к каталогу в профиле задан не от корня: он должен начинаться с \"/\"");
            EXPECT_EQ(e.str_param, c.field);
        }
    }
}

TEST_F(StartupTest, ASecondStartLeavesTheRunningServiceAlone) {
    // The single-instance name is shared by everything on the machine.
    QmProfile p = MakeProfile("guarded_" + std::to_string(getpid()));
    WriteProfiles({p});
    const ServicePaths paths = PathsOf(TestHome(), p);
    WriteWord(paths.in, "PROCEED");
    WriteText(paths.out, "OLD");
    Arkem first;
    InitWith(first, {p.id});
    first.Reloading();
    EXPECT_FALSE(Exists(paths.in)) << "leftover signal files go once the name is held";
    EXPECT_FALSE(Exists(paths.out));

    WriteWord(paths.in, "STOP");
    WriteText(paths.out, "PROCEEDED");
    Arkem second;
    InitWith(second, {p.id});
    try {
        second.Reloading();
        FAIL() << "a second service for the profile started";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка повторного запуска программы с одинаковым идентификатором профиля");
        EXPECT_EQ(e.mess_2, "Ошибка функции привязки сокета к адресу");
    }
    EXPECT_EQ(ReadText(paths.in), "STOP");
    EXPECT_EQ(ReadText(paths.out), "PROCEEDED");
}

TEST_F(StartupTest, OpeningAndClosingStepsOutsideClusterMode) {
    QmProfile p = MakeProfile("plain");
    QmConfig& c = p.profile_config;
    c.file_radio = true;
    c.file_catalog = TestHome();
    c.mask_file = "never-there";
    c.error_need_save = true;
    c.error_catalog = c.log_catalog;
    c.error_file = "last.txt";
    c.is_crypto_init = true;  // without preloading_key: no cluster mode
    c.tls_turn_off = true;    // and nothing of the provider is loaded
    WriteProfiles({p});
    const ServicePaths paths = PathsOf(TestHome(), p);
    WriteText(c.log_catalog + "/last.txt", "old error");
    const std::string trace = TestHome() + "/trace_plain.txt";
    setenv("TRESK_TRACE", trace.c_str(), 1);

    Arkem arkem;
    InitWith(arkem, {"plain"});
    std::thread service([&] { arkem.RunExt(); });
    ASSERT_TRUE(WaitForText(paths.pid, std::to_string(getpid()) + "\n"));
    // The pid file comes first, the old last error goes right after it.
    EXPECT_TRUE(WaitGone(c.log_catalog + "/last.txt")) << "each start begins without a last error";
    WriteWord(paths.in, "SUSPEND");  // outside cluster mode: read and dropped
    ASSERT_TRUE(WaitGone(paths.in));
    WriteWord(paths.in, "PROCEED");
    ASSERT_TRUE(WaitGone(paths.in));
    EXPECT_FALSE(Exists(paths.out));
    WriteWord(paths.in, "STOP");
    service.join();
    unsetenv("TRESK_TRACE");
    EXPECT_EQ(ReadText(paths.out), "STOPPED");
    EXPECT_FALSE(Exists(paths.pid));
    EXPECT_FALSE(Exists(trace)) << "TLS off loads no provider";
    EXPECT_EQ(ReadText(TestHome() + "/.korvenia/arkemd/log/arkemd.log").find("кластерном"), std::string::npos);
}

// The last error of an earlier run goes at start only while its name holds
// the service's own regular file, removed through its folder: a link there
// (to a file of ours) or another account's file stays, and so does what a
// link leads to.
TEST_F(StartupTest, TheOldLastErrorGoesOnlyAsTheServicesOwnRegularFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files and links of another account";
    const std::string victim = TestHome() + "/victim.txt";
    struct Kind {
        const char* what;
        std::function<void(const std::string&)> plant;
        bool removed;
    };
    const Kind kinds[] = {
        {"the service's own file", [](const std::string& at) { WriteText(at, "old error"); }, true},
        {"another account's file",
         [](const std::string& at) {
             WriteText(at, "theirs");
             ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
         },
         false},
        {"a link to a file of ours", [&](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); },
         false},
        {"another account's link",
         [&](const std::string& at) {
             ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
             ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
         },
         false},
    };
    int n = 0;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        QmProfile p = MakeProfile("olderr" + std::to_string(n++));
        QmConfig& c = p.profile_config;
        c.file_radio = true;
        c.file_catalog = TestHome();
        c.mask_file = "never-there";
        c.error_need_save = true;
        c.error_catalog = c.log_catalog;
        c.error_file = "last.txt";
        c.tls_turn_off = true;
        WriteProfiles({p});
        const ServicePaths paths = PathsOf(TestHome(), p);
        WriteText(victim, "victim");
        const std::string last = c.log_catalog + "/last.txt";
        k.plant(last);
        Arkem arkem;
        InitWith(arkem, {p.id});
        std::thread service([&] { arkem.RunExt(); });
        ASSERT_TRUE(WaitForText(paths.pid, std::to_string(getpid()) + "\n"));
        WriteWord(paths.in, "STOP");
        service.join();
        struct stat st;
        EXPECT_EQ(lstat(last.c_str(), &st) == 0, !k.removed);
        EXPECT_EQ(ReadText(victim), "victim");
        unlink(last.c_str());
    }
}

// Where a profile folder's path runs through a folder that other accounts
// may write without the sticky bit, they can exchange even the service's own
// folders there: every such folder is refused, naming the folder that lets
// them (the start condition's once in the log, the old last error's in the
// system log), and nothing in it is read or removed. A sticky folder on the
// way is no such folder.
TEST_F(StartupTest, AFolderOthersMayWriteWithoutTheStickyBitIsRefused) {
    QmFile::SetSyslogSink([](int, const std::string& text) { SyslogLines().push_back(text); });
    SyslogLines().clear();
    const std::string base = MakeTempDir("exposed");
    const std::string open_dir = base + "/open", sticky = base + "/sticky";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    for (const std::string& d : {open_dir + "/in", open_dir + "/out", sticky + "/in"}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    }
    WriteText(open_dir + "/in/start.flag", "go");
    WriteText(open_dir + "/out/last.txt", "the last error");
    QmProfile p = MakeProfile("exposed");
    QmConfig& c = p.profile_config;
    c.file_radio = true;
    c.file_catalog = open_dir + "/in";
    c.mask_file = "start.flag";
    c.error_need_save = true;
    c.error_catalog = open_dir + "/out";
    c.error_file = "last.txt";
    c.tls_turn_off = true;
    QmAction a;
    a.is_active = true;
    a.type = "COPYFILE";
    a.copy = {sticky + "/in", "never-there", open_dir + "/out", "REPLACE", false, false, 0};
    c.actions.push_back(a);
    WriteProfiles({p});
    const ServicePaths paths = PathsOf(TestHome(), p);
    Arkem arkem;
    InitWith(arkem, {p.id});
    std::thread service([&] { arkem.RunExt(); });
    ASSERT_TRUE(WaitForText(paths.pid, std::to_string(getpid()) + "\n"));
    EXPECT_TRUE(testwait::Until([&] { return CountOf(ReadText(paths.log), planted::kExposedText) >= 1; }));
    WriteWord(paths.in, "STOP");
    service.join();
    QmFile::SetSyslogSink(nullptr);
    const std::string log = ReadText(paths.log);
    EXPECT_EQ(CountOf(log, std::string(planted::kExposedText) + "\n"), 1u) << log;
    EXPECT_NE(log.find(open_dir + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(sticky), std::string::npos) << log;
    EXPECT_EQ(CountOf(ReadText(paths.report), "по наличию файла в каталоге"), 0u) << "the condition's file was read";
    EXPECT_EQ(ReadText(open_dir + "/out/last.txt"), "the last error");
    bool told = false;
    for (const std::string& line : SyslogLines()) {
        told = told || (line.find("DelErrorFile") != std::string::npos &&
                        line.find(std::string(planted::kExposedText) + ":(" + open_dir + ")") != std::string::npos);
    }
    EXPECT_TRUE(told) << (SyslogLines().empty() ? "no line" : SyslogLines()[0]);
}

TEST_F(StartupTest, AFailedRunTakesThePidFileAway) {
    QmProfile p = MakeProfile("failing");
    p.profile_config.timer_radio = true;
    WriteProfiles({p});
    const ServicePaths paths = PathsOf(TestHome(), p);
    Arkem arkem;
    InitWith(arkem, {"failing"});
    rmdir(p.profile_config.log_catalog.c_str());
    EXPECT_THROW(arkem.RunExt(), QmErr);
    EXPECT_FALSE(Exists(paths.pid));
    EXPECT_FALSE(Exists(paths.out)) << "no STOPPED for a run that could not start";
}

// Cluster mode: nothing runs before PROCEED; SUSPEND ends a run, STOP while
// waiting ends the service; the provider is set up once for all runs.
TEST_F(StartupTest, ClusterModeAnswersEveryWord) {
    ASSERT_FALSE(TestPki().empty());
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    for (bool tls_off : {false, true}) {
        SCOPED_TRACE(tls_off ? "TLS off" : "TLS on");
        QmProfile p = MakeProfile(tls_off ? "clusteroff" : "cluster");
        QmConfig& c = p.profile_config;
        c.is_crypto_init = true;
        c.preloading_key = true;
        c.tls_turn_off = tls_off;
        c.crypto_psp = TestPki() + "/server";
        c.file_radio = true;
        c.file_catalog = TestHome();
        c.mask_file = "never-there";
        WriteProfiles({p});
        const ServicePaths paths = PathsOf(TestHome(), p);
        const std::string trace = TestHome() + "/trace_" + p.id + ".txt";
        setenv("TRESK_TRACE", trace.c_str(), 1);

        Arkem arkem;
        InitWith(arkem, {p.id});
        std::thread service([&] { arkem.RunExt(); });
        ASSERT_TRUE(WaitForText(paths.pid, std::to_string(getpid()) + "\n"));
        // Nothing may run yet: a pause gives a run that started too soon
        // time to show.
        usleep(50000);
        EXPECT_FALSE(Exists(paths.log)) << "no run before PROCEED";
        WriteWord(paths.in, "HELLO");
        ASSERT_TRUE(WaitGone(paths.in)) << "a stray word is consumed";
        EXPECT_FALSE(Exists(paths.out));

        // With TLS on the service waits again after each SUSPEND and leaves on
        // STOP while waiting (EXIT); with TLS off a STOP during the run ends the
        // run (STOPPED) and the service with it.
        std::vector<std::pair<const char*, const char*>> steps = {{"PROCEED", "PROCEEDED"}};
        if (!tls_off) {
            steps.insert(steps.end(), {{"SUSPEND", "SUSPENDED"}, {"PROCEED", "PROCEEDED"},
                                       {"SUSPEND", "SUSPENDED"}, {"STOP", "EXIT"}});
        } else {
            steps.push_back({"STOP", "STOPPED"});
        }
        for (const auto& [word, answer] : steps) {
            WriteWord(paths.in, word);
            EXPECT_TRUE(WaitForText(paths.out, answer)) << word;
        }
        service.join();
        unsetenv("TRESK_TRACE");
        EXPECT_FALSE(Exists(paths.pid));

        const std::string trace_text = ReadText(trace);
        EXPECT_EQ(CountOf(trace_text, "KRSEC_InitializeEx"), tls_off ? 0u : 1u) << trace_text;
        const std::string log = ReadText(TestHome() + "/.korvenia/arkemd/log/arkemd.log");
        EXPECT_GE(CountOf(log, "Запущена программа в кластерном режиме: arkemd"), 1u);
        EXPECT_GE(CountOf(log, "Завершена программа в кластерном режиме: arkemd"), 1u);
        if (!tls_off) {
            EXPECT_GE(CountOf(log, "Работа программы приостановлена в кластерном режиме: SUSPENDED"), 2u);
            EXPECT_GE(CountOf(log, "Выполнен выход из кластерного режима программы: EXIT"), 1u);
            EXPECT_EQ(CountOf(ReadText(paths.log), "Запущена программа: arkemd"), 2u) << "two runs";
        }
    }
}

}  // namespace

// The programs the service starts (RUNPROG, CONSOLE) look names up along
// PATH after every check of the service's: the start keeps only the entries
// that the program's rule passes, in their order, and names the others in
// one record of the main log: ".", an empty and a relative entry, another
// account's folder and a root folder that others may write, sticky or not.
TEST_F(StartupTest, TheStartKeepsOnlyThePathEntriesThatPassTheProgramRule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a folder of another account";
    const std::string theirs = MakeTempDir("theirs"), open = MakeTempDir("open"), sticky = MakeTempDir("sticky");
    ASSERT_EQ(chown(theirs.c_str(), planted::kNobody, planted::kNogroup), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 0775), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string old = getenv("PATH") != nullptr ? getenv("PATH") : "";
    const std::string dropped = ".::bin:" + theirs + ":" + open + ":" + sticky;
    setenv("PATH", ("/usr/bin:" + dropped + ":/bin").c_str(), 1);
    QmProfile p = MakeProfile("walked");
    WriteProfiles({p});
    const std::string main_log = TestHome() + "/.korvenia/arkemd/log/arkemd.log";
    const size_t mark = Exists(main_log) ? ReadText(main_log).size() : 0;
    Arkem arkem;
    InitWith(arkem, {"walked"});
    const std::string kept = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(kept, "/usr/bin:/bin");
    const std::string log = ReadText(main_log).substr(mark);
    const std::string text = "Из переменной окружения PATH запускаемых программ исключены каталоги";
    const size_t at = log.find(text);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(dropped, at), std::string::npos) << log;
    EXPECT_EQ(log.find(text, at + 1), std::string::npos) << "one record: " << log;
}
