// The actions of a profile: the list runner, console commands (exit codes,
// the password and where it must never appear), file copies, programs
// started without waiting, and the wait for a file.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "folder_attacker.h"
#include "planted_links.h"
#include "qm_fd.h"
#include "wait_until.h"
#include "service_object.h"

using namespace svctest;
namespace fs = std::filesystem;

namespace {

time_t g_now = 0;
time_t FixedNow() { return g_now; }

// A service whose logs (main, report, debug) live in a folder of the test.
struct ActionsFixture : ::testing::Test {
    void SetUp() override {
        logs = MakeTempDir("logs");
        work = MakeTempDir("work");
        LogFileGlobal.SetLogFile((logs + "/main.log").c_str());
        LogFileGlobal.SetLogFileInput((logs + "/report.log").c_str());
        LogFileGlobal.SetDebugLog(true, true);
        LogFileGlobal.SetDebugLogFile((logs + "/debug_arkd.log").c_str());
        s.cfg.sleep_sec = 0;
        s.cfg.sleep_millisec = 0;
        s.cfg.log_catalog = logs;
        g_pauses.clear();
        QmSetSleep(RecordPause);
    }
    void TearDown() override {
        QmSetSleep(nullptr);
        QmSetClock(nullptr);
        LogFileGlobal.SetDebugLog(false, false);
        LogFileGlobal.SetDebugLogFile("");
        LogFileGlobal.SetLogFileInput("");
        LogFileGlobal.SetLogFile("");
    }
    std::string Report() { return ReadText(logs + "/report.log"); }
    QmAction& Add(const char* type) {
        s.cfg.actions.emplace_back();
        QmAction& a = s.cfg.actions.back();
        a.is_active = true;
        a.type = type;
        return a;
    }
    QmErr RunFails() {
        try {
            s.svc.HandlerActions();
        } catch (const QmErr& e) {
            return e;
        }
        ADD_FAILURE() << "the actions did not fail";
        return QmErr();
    }
    Service s;
    std::string logs, work;
};

}  // namespace

TEST_F(ActionsFixture, ListSkipsInactiveAndUnknownAndEndsAtTheFirstFailure) {
    std::string mark = work + "/mark";
    Add("CONSOLE").console.prog = "echo 1 >> " + mark;
    Add("CONSOLE").is_active = false;
    s.cfg.actions.back().console.prog = "echo inactive >> " + mark;
    Add("console").console.prog = "echo lower >> " + mark;  // not a type: the case differs
    Add("SOMETHING").console.prog = "echo other >> " + mark;
    Add("CONSOLE").console.prog = "exit 7";
    Add("CONSOLE").console.prog = "echo after >> " + mark;
    QmErr e = RunFails();
    EXPECT_EQ(e.mess_1, "Ошибка запуска внешней утилиты");
    EXPECT_EQ(e.err_code, 7);
    EXPECT_EQ(ReadText(mark), "1\n");
    std::string report = Report();
    EXPECT_NE(report.find("Завершение: Успешное"), std::string::npos);
    EXPECT_NE(report.find("Код возврата: 7\nЗавершение: Ошибочное"), std::string::npos);

    // An empty list, or one without active records, does nothing at all.
    s.cfg.actions.clear();
    Add("CONSOLE").is_active = false;
    fs::remove(logs + "/report.log");
    s.svc.HandlerActions();
    EXPECT_FALSE(Exists(logs + "/report.log"));
}

TEST_F(ActionsFixture, ConsoleExitCodes) {
    struct Case {
        const char* prog;
        bool no_code;
        bool fails;
        int err_code;
        const char* reason;
    } cases[] = {
        {"exit 0", false, false, 0, ""},
        {"exit 7", true, false, 0, ""},
        {"exit 7", false, true, 7, "Код возврата внешней утилиты в отдельном процессе не равен 0."},
        {"exit 255", true, true, 255, "Ошибка кода возврата командой процедуры"},
        {"   ", true, true, 0, "Не задано имя программы"},
    };
    for (const Case& c : cases) {
        s.cfg.actions.clear();
        QmAction& a = Add("CONSOLE");
        a.console.prog = c.prog;
        a.console.no_code = c.no_code;
        fs::remove(logs + "/report.log");
        if (!c.fails) {
            EXPECT_NO_THROW(s.svc.HandlerActions()) << c.prog;
            std::string report = Report();
            EXPECT_NE(report.find(std::string("Запуск консольной утлиты: ") + c.prog), std::string::npos);
            EXPECT_NE(report.find(c.no_code ? "Проверка нулевого кода возврата: Не проверять"
                                            : "Проверка нулевого кода возврата: Проверять"),
                      std::string::npos);
            EXPECT_NE(report.find("Код возврата: " + std::string(c.prog).substr(5) + "\nЗавершение: Успешное"),
                      std::string::npos)
                << report;
            continue;
        }
        QmErr e = RunFails();
        EXPECT_EQ(e.mess_2, c.reason) << c.prog;
        EXPECT_EQ(e.err_code, c.err_code) << c.prog;
        EXPECT_NE(Report().find("Завершение: Ошибочное"), std::string::npos);
    }
}

TEST_F(ActionsFixture, PasswordReachesTheCommandAndNothingElse) {
    const std::string password = "Pw-7f3a9c-secret";
    std::string err_file = work + "/last_error.txt";
    setenv("EXPECTED_PW", password.c_str(), 1);
    struct Case {
        std::string prog;
        int expect_code;
        const char* replaced;
    } cases[] = {
        // Exit 9 only when the shell saw the password.
        {"[ \"%%PASSWORD%%\" = \"$EXPECTED_PW\" ] && exit 9; exit 4", 9, "Да"},
        // Only the first placeholder is replaced.
        {"[ \"%%PASSWORD%%:%%PASSWORD%%\" = \"$EXPECTED_PW:%%PASSWORD%%\" ] && exit 9; exit 4", 9, "Да"},
        {"exit 4", 4, "Нет"},
        // A failing shell call shows the placeholder, never the password.
        {"echo %%PASSWORD%% >/dev/null; exit 255", 255, "Да"},
    };
    for (const Case& c : cases) {
        s.cfg.actions.clear();
        QmAction& a = Add("CONSOLE");
        a.console.prog = c.prog;
        a.console.use_hash = true;
        a.console.password = password;
        fs::remove(logs + "/report.log");
        QmErr e = RunFails();
        EXPECT_EQ(e.err_code, c.expect_code) << c.prog;
        EXPECT_EQ(e.opt_param, c.prog);
        EXPECT_NE(Report().find(std::string("Подстановка пароля: ") + c.replaced), std::string::npos) << c.prog;
        // What the run loop does with a failure: main log and last-error file.
        LogFileGlobal.PrintErrInLogFile(e);
        WriteText(err_file, e.GetString());
    }
    // Nothing under HOME holds the password: logs, reports, debug logs, the
    // last-error file.
    size_t looked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(TestHome())) {
        if (!entry.is_regular_file()) continue;
        ++looked;
        EXPECT_EQ(ReadText(entry.path()).find(password), std::string::npos) << entry.path();
    }
    EXPECT_GE(looked, 3u);
    EXPECT_TRUE(Exists(logs + "/main.log"));
    EXPECT_TRUE(Exists(logs + "/report.log"));
    EXPECT_TRUE(Exists(err_file));
}

// A password full of shell syntax reaches the command as one word, wherever
// the mark stands (outside quotes, in double or single quotes), changes
// nothing in the command and is in no argv of the shell.
TEST_F(ActionsFixture, ConsolePasswordIsInNoArgvAndCannotChangeTheCommand) {
    const std::string witness = work + "/witness";
    const std::string argv_file = work + "/argv";
    const std::string password = "a'b\"c $(touch " + witness + ") ; exit 3 \\ `touch " + witness + "` * %%PASSWORD%%";
    setenv("EXPECTED_PW", password.c_str(), 1);
    // Exit 9 only when the shell saw the password whole; the shell's own
    // argv is kept for a look.
    const std::string seen = " && { cat /proc/$$/cmdline > " + argv_file + "; exit 9; }; exit 4";
    const std::string commands[] = {
        "[ %%PASSWORD%% = \"$EXPECTED_PW\" ]" + seen,
        "[ \"%%PASSWORD%%\" = \"$EXPECTED_PW\" ]" + seen,
        "[ 'x%%PASSWORD%%y' = \"x${EXPECTED_PW}y\" ]" + seen,
        "[ \"'\"%%PASSWORD%% = \"'$EXPECTED_PW\" ]" + seen,
        "echo \\' >/dev/null; [ x%%PASSWORD%%\\\" = \"x$EXPECTED_PW\\\"\" ]" + seen,
    };
    for (const std::string& prog : commands) {
        SCOPED_TRACE(prog);
        s.cfg.actions.clear();
        QmAction& a = Add("CONSOLE");
        a.console.prog = prog;
        a.console.use_hash = true;
        a.console.password = password;
        unlink(argv_file.c_str());
        QmErr e = RunFails();
        EXPECT_EQ(e.err_code, 9);
        EXPECT_FALSE(Exists(witness));
        ASSERT_TRUE(Exists(argv_file));
        const std::string argv = ReadText(argv_file);
        EXPECT_EQ(argv.find("a'b"), std::string::npos) << argv;
        EXPECT_NE(argv.find("ARKEMD_CONSOLE_PASSWORD"), std::string::npos) << argv;
    }
    // The variable is the command's, not the service's.
    EXPECT_EQ(getenv("ARKEMD_CONSOLE_PASSWORD"), nullptr);
    unsetenv("EXPECTED_PW");
}

TEST_F(ActionsFixture, CommandsAndProgramsGetNoDescriptorAndAnEmptySignalMask) {
    // A descriptor left open without close-on-exec, and a blocked signal, as a
    // daemon that blocks its signals would hand them on. The descriptor is
    // told by what it points to (a file of its own), not by its number: the
    // probe's shell has descriptors of its own (dash reads its script at
    // 10). It stands at 10 as well, the number most likely to be taken for
    // the shell's; whatever held 10 here is set aside meanwhile.
    const std::string planted = work + "/planted-descriptor";
    WriteText(planted, "");
    int leak = open(planted.c_str(), O_RDONLY);
    ASSERT_GE(leak, 3);
    const int held = fcntl(10, F_DUPFD_CLOEXEC, 100);
    ASSERT_EQ(dup2(leak, 10), 10);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);

    std::string probe = work + "/probe.sh";
    WriteText(probe,
              "#!/bin/sh\n"
              "out=$1; shift\n"
              "printf '%s|' \"$#\" \"$@\" > \"$out.tmp\"\n"
              "for f in /proc/$$/fd/*; do readlink \"$f\"; done | tr '\\n' ' ' >> \"$out.tmp\"\n"
              // Read by the shell itself: a command it forks would catch
              // the shell in the middle of its own fork.
              "while read -r l; do case $l in SigBlk*) echo \"$l\";; esac; done < /proc/$$/status >> \"$out.tmp\"\n"
              "mv \"$out.tmp\" \"$out\"\n");
    chmod(probe.c_str(), 0755);
    std::string console_out = work + "/console";
    Add("CONSOLE").console.prog = probe + " " + console_out + " x";
    QmAction& run = Add("RUNPROG");
    run.runprog.prog = "  " + probe + "\t";
    std::string prog_out = work + "/runprog";
    run.runprog.param = prog_out + "<|>a<|> <|><|>b ";
    s.svc.HandlerActions();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(leak);
    close(10);
    if (held >= 0) {
        dup3(held, 10, O_CLOEXEC);
        close(held);
    }

    testwait::Until([&] { return Exists(prog_out) && Exists(console_out); });
    std::string c = ReadText(console_out);
    std::string r = ReadText(prog_out);
    EXPECT_EQ(c.rfind("1|x|", 0), 0u) << c;
    EXPECT_EQ(r.rfind("2|a|b|", 0), 0u) << r;  // a, a blank piece, an empty piece, b
    for (const std::string& out : {c, r}) {
        EXPECT_EQ(out.find(planted), std::string::npos) << out;
        // The shell's own script is there: the listing names what each
        // descriptor points to.
        EXPECT_NE(out.find(probe), std::string::npos) << out;
        EXPECT_NE(out.find("SigBlk:") , std::string::npos) << out;
        EXPECT_NE(out.find("0000000000000000"), std::string::npos) << out;
    }
    std::string report = Report();
    // The tab of the configured name is shown escaped, like any control
    // character in a report.
    EXPECT_NE(report.find("Запуск программы:   " + probe + "\\x09\n"), std::string::npos) << report;

    // A program that does not exist: the action succeeds all the same.
    s.cfg.actions.clear();
    Add("RUNPROG").runprog.prog = work + "/no-such-program";
    EXPECT_NO_THROW(s.svc.HandlerActions());
}

TEST_F(ActionsFixture, CopyModesVersionsAndDateFolders) {
    std::string from = MakeTempDir("from"), to = MakeTempDir("to");
    WriteText(from + "/data.txt", "v1");
    QmAction& a = Add("COPYFILE");
    a.copy = {from, "data.txt", to, "REPLACE", false, false, 0};
    s.svc.HandlerActions();
    EXPECT_EQ(ReadText(to + "/data.txt"), "v1");
    WriteText(from + "/data.txt", "v2");
    s.svc.HandlerActions();
    EXPECT_EQ(ReadText(to + "/data.txt"), "v2");
    EXPECT_NE(Report().find("При совпадении имен: Перезаписать файл"), std::string::npos);

    a.copy.mode = "ADD_NUM";
    s.svc.HandlerActions();
    EXPECT_EQ(ReadText(to + "/data~1.txt"), "v2");
    EXPECT_NE(Report().find("Файл скопирован с новым именем: data~1.txt\nЗавершение: Успешное"), std::string::npos);

    a.copy.mode = "ERROR";
    QmErr e = RunFails();
    EXPECT_EQ(e.mess_2, "Файл с таким именем уже существует в каталоге назначения");

    // The file's name is a name in both folders, never a way through them.
    fs::create_directories(from + "/daily");
    WriteText(from + "/daily/data.txt", "daily");
    a.copy = {from, "daily/data.txt", to, "ADD_NUM", false, false, 0};
    QmErr ne = RunFails();
    EXPECT_EQ(ne.mess_2, "Имя файла не является простым именем");
    EXPECT_EQ(ne.ext_param, "daily/data.txt");
    EXPECT_FALSE(Exists(to + "/daily"));

    struct Missing {
        QmCopy copy;
        const char* reason;
    } missing[] = {
        {{from + "/none", "data.txt", to, "REPLACE", false, false, 0}, "Отсутствует каталог, из которого копируется файл"},
        {{from, "none.txt", to, "REPLACE", false, false, 0}, "Отсутствует копируемый файл"},
        {{from, "data.txt", to + "/none", "REPLACE", false, false, 0}, "Отсутствует каталог, в который копируется файл"},
    };
    for (const Missing& m : missing) {
        a.copy = m.copy;
        QmErr me = RunFails();
        EXPECT_EQ(me.mess_1, "Ошибка копирования файла");
        EXPECT_EQ(me.mess_2, m.reason);
        EXPECT_EQ(me.err_description, "REPLACE, mk_sub_dir=false, is_save_last_n_files=false");
    }
    // A loop of links, and a chain of 41 links to a real folder, are said as
    // such with the path: the folder is not missing.
    const std::string links = MakeTempDir("copy_links");
    fs::create_symlink(links + "/loop_b", links + "/loop_a");
    fs::create_symlink(links + "/loop_a", links + "/loop_b");
    fs::create_symlink(to, links + "/chain0");
    for (int i = 1; i <= 41; ++i) {
        fs::create_symlink(links + "/chain" + std::to_string(i - 1), links + "/chain" + std::to_string(i));
    }
    for (const std::string& looped : {links + "/loop_a", links + "/chain41"}) {
        for (bool target : {true, false}) {
            SCOPED_TRACE(looped + (target ? " as the target" : " as the source"));
            a.copy = {target ? from : looped, "data.txt", target ? looped : to, "REPLACE", false, false, 0};
            QmErr le = RunFails();
            EXPECT_EQ(le.mess_2, "Слишком много уровней символических ссылок") << le.GetString();
            EXPECT_EQ(le.str_param, looped) << le.GetString();
        }
    }

    // Three earlier versions kept over five runs.
    std::string keep = MakeTempDir("keep");
    a.copy = {from, "data.txt", keep, "ERROR", false, true, 3};
    for (int run = 1; run <= 5; ++run) {
        WriteText(from + "/data.txt", "run" + std::to_string(run));
        s.svc.HandlerActions();
    }
    EXPECT_EQ(ReadText(keep + "/data.txt"), "run5");
    EXPECT_FALSE(Exists(keep + "/data~1.txt"));
    EXPECT_EQ(ReadText(keep + "/data~2.txt"), "run2");
    EXPECT_EQ(ReadText(keep + "/data~4.txt"), "run4");
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(keep)) files += entry.is_regular_file();
    EXPECT_EQ(files, 4u);

    // The dated sub-folder of 2024-03-05.
    g_now = 1709640000;  // 2024-03-05 12:00:00 UTC
    QmSetClock(FixedNow);
    a.copy = {from, "data.txt", to, "REPLACE", true, false, 0};
    s.svc.HandlerActions();
    EXPECT_EQ(ReadText(to + "/2024/03/05/data.txt"), "run5");
    EXPECT_NE(Report().find("Создавать подкаталог (ГГГГ/ММ/ДД): Да"), std::string::npos);
}

// A target folder every account may write holds root's file and another
// account's links at every power of two of its numbered names: a copy under
// "ADD_NUM" still takes a numbered name where nothing stood, and the pass
// ends well.
TEST_F(ActionsFixture, CopyUnderANumberPastLinksAtEveryPowerOfTwo) {
    if (geteuid() != 0) GTEST_SKIP() << "links of another account need root";
    const std::string from = MakeTempDir("from_powers"), to = MakeTempDir("to_powers");
    ASSERT_EQ(chmod(to.c_str(), 01777), 0);
    WriteText(from + "/data.txt", "new");
    WriteText(to + "/data.txt", "root's");
    const std::vector<std::string> planted = testfiles::PlantAtEveryPowerOfTwo(to, "data", ".txt");
    ASSERT_EQ(planted.size(), 32u);
    Add("COPYFILE").copy = {from, "data.txt", to, "ADD_NUM", false, false, 0};
    ASSERT_NO_THROW(s.svc.HandlerActions());
    const std::string report = Report();
    const std::string told = "Файл скопирован с новым именем: ";
    const size_t at = report.find(told);
    ASSERT_NE(at, std::string::npos) << report;
    const std::string stored = report.substr(at + told.size(), report.find('\n', at) - at - told.size());
    EXPECT_EQ(std::count(planted.begin(), planted.end(), stored), 0) << stored;
    EXPECT_EQ(ReadText(to + "/" + stored), "new");
    EXPECT_EQ(ReadText(to + "/data.txt"), "root's");
    EXPECT_NE(report.find("Завершение: Успешное", at), std::string::npos) << report;
}

// A file whose size says 0 but that has data to read (procfs) is copied by
// reading it to its end: the copy holds what was read, never an empty file
// reported as copied.
TEST_F(ActionsFixture, ACopyOfAFileWhoseSizeSaysNothingHoldsWhatWasRead) {
    const std::string to = MakeTempDir("to");
    struct Case {
        const char* folder;
        const char* file;
        const char* holds;  // a piece the copy must hold
    } cases[] = {
        {"/proc", "version", "Linux"},
        {"/proc/self", "status", "Name:"},
    };
    QmAction& a = Add("COPYFILE");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + "/" + c.file);
        a.copy = {c.folder, c.file, to, "REPLACE", false, false, 0};
        s.svc.HandlerActions();
        const std::string copy = ReadText(to + "/" + c.file);
        EXPECT_NE(copy.find(c.holds), std::string::npos) << "the copy holds " << copy.size() << " bytes";
    }
    EXPECT_EQ(ReadText(to + "/version"), ReadText("/proc/version"));
}

// STOP while a CONSOLE command runs: the wait sees it within a second or
// two, the shell and what it started are ended, and the action fails as a
// stopped one, with or without a password in the shell's environment.
TEST_F(ActionsFixture, ConsoleEndsAtStop) {
    for (bool use_hash : {false, true}) {
        SCOPED_TRACE(use_hash);
        s.cfg.actions.clear();
        s.svc.m_ctx.ForgetStop();
        const std::string pid_file = work + "/sleeper" + (use_hash ? "1" : "0");
        QmAction& a = Add("CONSOLE");
        a.console.prog = "sleep 20 & echo $! > " + pid_file + "; wait";
        a.console.use_hash = use_hash;
        a.console.password = "pw";
        std::thread stopper([&] {
            testwait::Until([&] { return Exists(pid_file) && ReadText(pid_file).find('\n') != std::string::npos; });
            WriteWord(s.input, "STOP");
        });
        const auto t0 = std::chrono::steady_clock::now();
        QmErr e = RunFails();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stopper.join();
        EXPECT_EQ(e.mess_2, "Действие запуска внешней утилиты было прервано пользователем");
        EXPECT_EQ(e.func_2, "IsSignal");
        EXPECT_LT(took, 15.0);
        const pid_t sleeper = static_cast<pid_t>(std::stol("0" + ReadText(pid_file)));
        ASSERT_GT(sleeper, 0);
        EXPECT_TRUE(testwait::Until([&] { return kill(sleeper, 0) != 0; })) << "the command's own child outlived it";
    }
}

TEST_F(ActionsFixture, ExistFindsContentWaitsInSlicesAndStops) {
    std::string dir = MakeTempDir("exist");
    QmAction& a = Add("EXIST");
    a.exist = {dir, "flag", "ok", 0};
    WriteText(dir + "/flag", "OK\n");
    s.svc.HandlerActions();  // same letters in capitals, trimmed
    EXPECT_TRUE(g_pauses.empty());

    struct Wait {
        int32_t timeout;
        std::vector<uint64_t> pauses;
    } waits[] = {
        {0, {}},
        {-5, {}},  // a negative time-out waits like 0
        {8, {8000000}},
        {20, {8000000, 8000000, 4000000}},
    };
    for (const Wait& w : waits) {
        a.exist = {dir, "none", "", w.timeout};
        g_pauses.clear();
        QmErr e = RunFails();
        EXPECT_EQ(e.mess_2, "Файл не найден") << w.timeout;
        EXPECT_EQ(e.num_param, w.timeout);
        EXPECT_EQ(g_pauses, w.pauses) << w.timeout;
    }

    a.exist = {dir, "flag", "other", 20};
    WriteWord(s.input, "STOP");
    g_pauses.clear();
    QmErr e = RunFails();
    EXPECT_EQ(e.mess_2, "Действие определения наличия файла было прервано пользователем");
    EXPECT_EQ(s.svc.m_ctx.StopWord(), QmStopWord::kStop);
    EXPECT_EQ(g_pauses.size(), 1u);

    struct Bad {
        QmExist exist;
        const char* reason;
    } bad[] = {
        {{"", "flag", "", 0}, "В конфигурации не задан каталог"},
        {{dir + "/none", "flag", "", 0}, "Отсутствует каталог, в котором проверяется наличие файла"},
        {{dir, "", "", 0}, "В конфигурации не задано имя файла"},
    };
    for (const Bad& b : bad) {
        a.exist = b.exist;
        EXPECT_EQ(RunFails().mess_2, b.reason);
    }
    const std::string loop = MakeTempDir("exist_loop");
    fs::create_symlink(loop + "/b", loop + "/a");
    fs::create_symlink(loop + "/a", loop + "/b");
    a.exist = {loop + "/a", "flag", "", 0};
    const QmErr le = RunFails();
    EXPECT_EQ(le.mess_2, "Слишком много уровней символических ссылок") << le.GetString();
    EXPECT_EQ(le.str_param, loop + "/a");
}

TEST_F(ActionsFixture, FileStillGrowingIsNotThereYet) {
    std::string path = work + "/growing";
    WriteText(path, "a");
    s.cfg.sleep_sec = -3;  // negative pauses mean none
    s.cfg.sleep_millisec = 300;
    std::atomic<bool> done{false};
    QmSetSleep(nullptr);
    std::thread writer([&] {
        while (!done) {
            std::ofstream(path, std::ios::app) << "x";
            // A file that keeps growing: the pace is part of the case.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_FALSE(s.svc.IsExistFile(path, ""));
    done = true;
    writer.join();
    EXPECT_TRUE(s.svc.IsExistFile(path, ""));
    EXPECT_FALSE(s.svc.IsExistFile(work + "/none", ""));
}

// ---- folders another account may write -------------------------------------------

// The target folder is written by others: a level of the dated sub-folder
// planted as a link to a folder only root may write ends the copy with a
// record naming that level, and nothing is made where the link points.
TEST_F(ActionsFixture, CopyIntoDatedFoldersNeverFollowsALinkAtAnyLevel) {
    g_now = 1797336000;  // 2026-12-15 12:00:00 UTC
    QmSetClock(FixedNow);
    std::string from = MakeTempDir("from");
    WriteText(from + "/data.bin", "data");
    QmAction& a = Add("COPYFILE");
    for (const std::string& planted : {std::string("2026"), std::string("2026/12")}) {
        SCOPED_TRACE(planted);
        std::string to = MakeTempDir("to");
        std::string root_only = MakeTempDir("root_only");
        chmod(root_only.c_str(), 0700);
        fs::create_directories(fs::path(to + "/" + planted).parent_path());
        ASSERT_EQ(symlink(root_only.c_str(), (to + "/" + planted).c_str()), 0);
        a.copy = {from, "data.bin", to, "REPLACE", true, false, 0};
        QmErr e = RunFails();
        EXPECT_EQ(e.mess_2, "Каталог является символической ссылкой");
        EXPECT_EQ(e.str_param, to + "/" + planted);
        EXPECT_TRUE(fs::is_empty(root_only));
        EXPECT_NE(Report().rfind("Завершение: Ошибочное"), std::string::npos);
    }
    // Without a link the same copy goes into the dated folders.
    std::string to = MakeTempDir("to");
    a.copy = {from, "data.bin", to, "REPLACE", true, false, 0};
    s.svc.HandlerActions();
    EXPECT_EQ(ReadText(to + "/2026/12/15/data.bin"), "data");
}

// Another account swaps the copy's temporary file for a link of its own
// (every other round): the action succeeds only when the name holds the
// bytes copied, and otherwise fails with a record that says the file was
// replaced.
TEST_F(ActionsFixture, ACopyIsReportedOnlyForTheFileThatIsThere) {
    std::string from = MakeTempDir("from"), to = MakeTempDir("to");
    std::string secret = MakeTempDir("secret") + "/secret";
    WriteText(secret, "secret");
    std::atomic<bool> attack{false};
    FolderAttacker attacker(
        to, [&](const std::string& n) { return attack && n.size() > 4 && n[0] == '.' && n.rfind(".tmp") == n.size() - 4; },
        secret);
    ASSERT_TRUE(attacker.WaitReady());
    QmAction& a = Add("COPYFILE");
    int copied = 0, refused = 0;
    for (int round = 0; RaceGoesOn(round, 200, refused); ++round) {
        // A swap that won left the other account's link under the copy's
        // name, where the service leaves it: it goes before the next round.
        if (fs::is_symlink(to + "/data.bin")) fs::remove(to + "/data.bin");
        attack = round % 2 == 1;
        const std::string body = "copy " + std::to_string(round) + std::string(1000, 'c');
        WriteText(from + "/data.bin", body);
        a.copy = {from, "data.bin", to, round % 4 < 2 ? "REPLACE" : "ADD_NUM", false, false, 0};
        try {
            s.svc.HandlerActions();
            ++copied;
            // A name of the target folder, not a link, holds the copy: the
            // file's own name, or the numbered one that the end record gives.
            std::string stored = "data.bin";
            const std::string report = Report();
            const std::string row = "Файл скопирован с новым именем: ";
            const size_t at = report.rfind(row);
            if (at != std::string::npos && at > report.rfind("Копирование файла")) {
                stored = report.substr(at + row.size(), report.find('\n', at) - at - row.size());
            }
            ASSERT_FALSE(fs::is_symlink(to + "/" + stored)) << stored;
            EXPECT_EQ(ReadText(to + "/" + stored), body) << stored;
        } catch (const QmErr& e) {
            ++refused;
            EXPECT_TRUE(attack) << e.GetString();
            EXPECT_EQ(e.mess_2, QM_REPLACED_TEXT) << e.GetString();
        }
    }
    attacker.Stop();
    EXPECT_GE(copied, 100);
    EXPECT_GT(refused, 0) << attacker.Swaps() << " swaps";
    EXPECT_EQ(ReadText(secret), "secret");
}

// The file waited for is opened once, without blocking and never through
// another account's link: a FIFO or a planted link reads as no file (one
// record naming it), and the run is never held.
TEST_F(ActionsFixture, TheWaitForAFileNeitherBlocksOnAFifoNorFollowsALink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the link belongs to another account";
    std::string dir = MakeTempDir("exist");
    std::string secret = MakeTempDir("secret") + "/ok.txt";
    WriteText(secret, "ok");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(symlink(secret.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(lchown((dir + "/link").c_str(), 65534, 65534), 0);
    QmAction& a = Add("EXIST");
    for (const char* name : {"fifo", "link"}) {
        SCOPED_TRACE(name);
        for (const char* content : {"", "ok"}) {
            a.exist = {dir, name, content, 8};
            auto run = std::async(std::launch::async, [&] { return RunFails(); });
            ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the action is held";
            EXPECT_EQ(run.get().mess_2, "Файл не найден");
        }
        const std::string log = ReadText(logs + "/main.log");
        const std::string path = dir + "/" + name;
        size_t records = 0;
        for (size_t p = log.find(path); p != std::string::npos; p = log.find(path, p + 1)) ++records;
        EXPECT_EQ(records, 1u) << log;
        EXPECT_NE(log.find("Файл не является обычным файлом"), std::string::npos);
    }
    // The service's own file with blanks around its content is found.
    WriteText(dir + "/own", std::string(200000, ' ') + "\n Ok \n" + std::string(100000, '\n'));
    a.exist = {dir, "own", "ok", 0};
    s.svc.HandlerActions();
}

// The folders of the copy (target and source) and of the wait for a file
// are reached only through links the administrator made: through another
// account's link, or root's link in a folder that others may write, at the
// folder or a level above it, the action fails with the text and the link,
// and nothing behind the link is written, copied out or found.
TEST_F(ActionsFixture, CopyAndExistFoldersAreReachedOnlyThroughTheAdministratorsLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the links belong to other accounts";
    struct Kind {
        const char* what;
        const char* type;
        // Sets the action up for the configured folder; the file the action
        // looks for behind a followed link is there already.
        std::function<void(QmAction&, const planted::Layout&, const std::string& other)> set;
        std::string failure;  // the action's reason where the level is refused ("": the walk's own)
    };
    const Kind kinds[] = {
        {"copy target", "COPYFILE",
         [](QmAction& a, const planted::Layout& l, const std::string& other) {
             WriteText(other + "/data.bin", "copied");
             a.copy = {other, "data.bin", l.configured, "REPLACE", false, false, 0};
         },
         ""},
        {"copy source", "COPYFILE",
         [](QmAction& a, const planted::Layout& l, const std::string& other) {
             a.copy = {l.configured, "data.bin", other, "REPLACE", false, false, 0};
         },
         ""},
        {"wait for a file", "EXIST",
         [](QmAction& a, const planted::Layout& l, const std::string&) { a.exist = {l.configured, "data.bin", "", 0}; },
         "Файл не найден"},
    };
    for (const Kind& k : kinds) {
        for (const planted::LinkCase& c : planted::Cases()) {
            SCOPED_TRACE(std::string(k.what) + ": " + c.what);
            s.cfg.actions.clear();
            QmAction& a = Add(k.type);
            const planted::Layout l = planted::Plant(MakeTempDir("walk"), c, {"data.bin"});
            ASSERT_FALSE(l.link.empty());
            if (c.followed) WriteText(l.behind + "/data.bin", "copied");
            const std::string other = MakeTempDir("other");
            k.set(a, l, other);
            const auto before = planted::Snapshot(l.target);
            const size_t log_mark = ReadText(logs + "/main.log").size();
            if (c.followed) {
                EXPECT_NO_THROW(s.svc.HandlerActions());
                EXPECT_EQ(ReadText(l.behind + "/data.bin"), "copied");
                if (std::string(k.what) == "copy source") {
                    EXPECT_EQ(ReadText(other + "/data.bin"), "copied");
                }
                continue;
            }
            const QmErr e = RunFails();
            EXPECT_EQ(e.mess_2, k.failure.empty() ? std::string(planted::Refusal(c)) : k.failure) << e.GetString();
            if (std::string(k.type) == "COPYFILE") {
                EXPECT_EQ(e.str_param, l.link) << e.GetString();
            } else {
                // The wait names the refused link once in the main log.
                const std::string log = ReadText(logs + "/main.log").substr(log_mark);
                EXPECT_NE(log.find(planted::Refusal(c)), std::string::npos) << log;
                EXPECT_NE(log.find(l.link), std::string::npos) << log;
            }
            EXPECT_EQ(planted::Snapshot(l.target), before);
            EXPECT_FALSE(fs::exists(other + "/data.bin") && ReadText(other + "/data.bin") == planted::kRootBytes);
        }
    }
}

// ---- programs the service starts ----------------------------------------------

namespace {

// A script that leaves a marker when it runs, owned by owner (its group
// likewise) with mode.
void WriteProgram(const std::string& path, const std::string& marker, uid_t owner = 0, mode_t mode = 0755) {
    WriteText(path, "#!/bin/sh\necho ran > '" + marker + "'\n");
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A folder of the test with an owner, a group and a mode of its own.
std::string MakeFolder(const char* tag, uid_t owner, gid_t group, mode_t mode) {
    const std::string dir = MakeTempDir(tag);
    EXPECT_EQ(chown(dir.c_str(), owner, group), 0);
    EXPECT_EQ(chmod(dir.c_str(), mode), 0);
    return dir;
}

// PATH for the scope of a case.
struct PathFor {
    explicit PathFor(const std::string& value) : old(getenv("PATH") != nullptr ? getenv("PATH") : "") {
        if (!value.empty()) setenv("PATH", value.c_str(), 1);
    }
    ~PathFor() { setenv("PATH", old.c_str(), 1); }
    std::string old;
};

}  // namespace

// A program runs only where no account but root (or the service's own)
// decides what the file holds: a regular file of theirs that nobody else may
// write, in a folder that others may write only with the sticky bit, reached
// as the walk reaches folders (through the administrator's links alone),
// whether it is named by its path or found on PATH. Any other fails the
// action with a record naming the file and its owner, and nothing runs. A
// program that is not there still lets the action succeed.
TEST_F(ActionsFixture, AProgramRunsOnlyFromWhereNoOtherAccountDecides) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files and folders of other accounts";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    enum How { kByPath, kThroughLink, kOnPath };
    struct Case {
        const char* what;
        mode_t folder_mode;  // the program's folder, root's, group nogroup
        uid_t owner;         // the program's
        mode_t mode;
        How how;
        mode_t link_folder_mode = 0755;  // the folder of the link (kThroughLink)
        uid_t link_owner = 0;
        const char* refusal = nullptr;  // nullptr: it runs
        uid_t folder_owner = 0;         // the program's folder's
    };
    const Case cases[] = {
        {"root's program in a folder only root writes", 0755, 0, 0755, kByPath},
        {"root's program in a root:nogroup 0775 folder", 0775, 0, 0755, kByPath, 0755, 0,
         "Каталог программы доступен для записи другим учетным записям без бита sticky"},
        {"nobody's program put in its place in a root:nogroup 0775 folder", 0775, kNobody, 0755, kByPath, 0755, 0,
         "Файл программы принадлежит другой учетной записи"},
        {"nobody's program supplied in a 1777 folder", 01777, kNobody, 0755, kByPath, 0755, 0,
         "Файл программы принадлежит другой учетной записи"},
        {"root's program in a 1777 folder", 01777, 0, 0755, kByPath},
        {"root's program that its group may write", 0755, 0, 0775, kByPath, 0755, 0,
         "Файл программы доступен для записи другим учетным записям"},
        {"the administrator's link to root's program", 0755, 0, 0755, kThroughLink},
        {"nobody's link to root's program, in a 1777 folder", 0755, 0, 0755, kThroughLink, 01777, kNobody,
         "Файл программы является символической ссылкой"},
        {"root's link to root's program, in a root:nogroup 0775 folder", 0755, 0, 0755, kThroughLink, 0775, 0,
         "Файл программы является символической ссылкой"},
        {"found on PATH in a root:nogroup 0775 folder", 0775, 0, 0755, kOnPath, 0755, 0,
         "Каталог программы доступен для записи другим учетным записям без бита sticky"},
        {"found on PATH in a folder only root writes", 0755, 0, 0755, kOnPath},
        {"root's program in a user's folder that only its owner writes", 0755, 0, 0755, kByPath, 0755, 0,
         "Каталог принадлежит другой учетной записи", kNobody},
        {"found on PATH in a user's folder that only its owner writes", 0755, 0, 0755, kOnPath, 0755, 0,
         "Каталог принадлежит другой учетной записи", kNobody},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = MakeFolder("prog", c.folder_owner, kNogroup, c.folder_mode);
        const std::string name = "job" + std::to_string(n++) + ".sh";
        const std::string program = folder + "/" + name;
        const std::string marker = work + "/" + name + ".ran";
        WriteProgram(program, marker, c.owner, c.mode);
        std::string refused = program;
        uid_t refused_owner = c.owner;
        std::string prog = program;
        if (c.how == kThroughLink) {
            const std::string links = MakeFolder("links", 0, kNogroup, c.link_folder_mode);
            prog = links + "/" + name;
            ASSERT_EQ(symlink(program.c_str(), prog.c_str()), 0);
            ASSERT_EQ(lchown(prog.c_str(), c.link_owner, c.link_owner), 0);
            refused = prog;
            refused_owner = c.link_owner;
        } else if (c.how == kOnPath) {
            prog = name;
        }
        if (c.folder_owner != 0) {
            refused = folder;
            refused_owner = c.folder_owner;
        }
        PathFor path(c.how == kOnPath ? folder + ":/usr/bin:/bin" : "");
        s.cfg.actions.clear();
        Add("RUNPROG").runprog.prog = prog;
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(s.svc.HandlerActions());
            EXPECT_TRUE(testwait::Until([&] { return Exists(marker); })) << "the program did not run";
            continue;
        }
        const QmErr e = RunFails();
        EXPECT_EQ(e.mess_1, "Ошибка запуска внешней программы") << e.GetString();
        EXPECT_EQ(e.mess_2, c.refusal) << e.GetString();
        EXPECT_EQ(e.ext_param, refused) << e.GetString();
        EXPECT_EQ(e.ext_2_param, qm_owner_text(refused_owner)) << e.GetString();
        EXPECT_NE(Report().rfind("Завершение: Ошибочное"), std::string::npos);
        EXPECT_FALSE(Exists(marker)) << "the program ran";
    }
    // A program that is not there, by its path or on PATH: the action
    // succeeds and nothing runs.
    for (const std::string& missing : {work + "/no-such-program", std::string("arkemd-no-such-program")}) {
        SCOPED_TRACE(missing);
        s.cfg.actions.clear();
        Add("RUNPROG").runprog.prog = missing;
        EXPECT_NO_THROW(s.svc.HandlerActions());
        EXPECT_NE(Report().rfind("Завершение: Успешное"), std::string::npos);
    }
}

// What runs is the file that was checked: a name that holds another file by
// the time the program starts (the check's file renamed away, another put at
// its name) changes nothing.
TEST_F(ActionsFixture, TheProgramStartedIsTheFileChecked) {
    const std::string folder = MakeTempDir("prog");
    const std::string program = folder + "/job.sh";
    const std::string marker = work + "/checked.ran";
    const std::string other = work + "/other.ran";
    WriteProgram(program, marker, geteuid());
    static std::function<void(const std::string&)> swap;
    swap = [&](const std::string& path) {
        EXPECT_EQ(path, program);
        ASSERT_EQ(rename(program.c_str(), (program + ".old").c_str()), 0);
        WriteProgram(program, other, geteuid());
    };
    QmSetProgramChecked([](const std::string& path) { swap(path); });
    Add("RUNPROG").runprog.prog = program;
    EXPECT_NO_THROW(s.svc.HandlerActions());
    QmSetProgramChecked(nullptr);
    EXPECT_TRUE(testwait::Until([&] { return Exists(marker); })) << "the program checked did not run";
    EXPECT_FALSE(Exists(other));
}

namespace {

// "nobody" renames the entry name of dir away and puts a program of its own
// (text, mode 0755) at the name, as it may in a folder its group may write.
bool ReplaceAsNobody(const std::string& dir, const std::string& name, const std::string& text) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = false;
    std::thread([&] {
        if (!DropThreadToNobody() || renameat(fd, name.c_str(), fd, (name + ".away").c_str()) != 0) return;
        const int file = openat(fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0755);
        if (file < 0) return;
        done = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(file, 0755) == 0;
        close(file);
    }).join();
    close(fd);
    return done;
}

// A copy of a system binary at path whose loader (PT_INTERP) is loader.
void WriteBinaryWithLoader(const std::string& path, const std::string& loader) {
    std::string bytes = ReadText("/usr/bin/true");
    Elf64_Ehdr eh;
    ASSERT_GE(bytes.size(), sizeof eh);
    std::memcpy(&eh, bytes.data(), sizeof eh);
    ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
    bool patched = false;
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type != PT_INTERP) continue;
        ASSERT_LT(loader.size(), ph.p_filesz) << "the loader's path must fit in the binary's own";
        std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(ph.p_offset), ph.p_filesz, '\0');
        bytes.replace(ph.p_offset, loader.size(), loader);
        patched = true;
    }
    ASSERT_TRUE(patched);
    WriteText(path, bytes);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

constexpr const char* kInterpOwnerText = "Интерпретатор программы принадлежит другой учетной записи";
constexpr const char* kInterpFolderText =
    "Каталог интерпретатора программы доступен для записи другим учетным записям без бита sticky";

}  // namespace

// The kernel starts a script's interpreter (its "#!" line) and a binary's
// loader by their paths, as root: each is held to the program's own rule,
// and so is an interpreter's own interpreter. Another account that may put
// its file at such a name (renaming root's away in a folder its group may
// write, or owning the file in a sticky one) makes the action fail with a
// record naming the interpreter and its owner, and nothing runs.
TEST_F(ActionsFixture, AProgramsInterpreterIsHeldToTheProgramsRule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files and folders of other accounts";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    struct Case {
        const char* what;
        mode_t folder_mode;             // the interpreter's folder: root's, group nogroup
        uid_t owner;                    // the interpreter's
        bool swapped = false;           // nobody renames root's interpreter away and puts its own there
        const char* line = "#!@\n";     // the script's first line, @ the interpreter's path
        bool nested = false;            // the script names a sound interpreter, which names this one
        const char* refusal = nullptr;  // nullptr: root's interpreter runs
        bool names_script = false;      // the refusal names the script, else the interpreter
    };
    const Case cases[] = {
        {"root's interpreter in a folder only root writes", 0755, 0},
        {"root's interpreter after blanks, with an argument", 0755, 0, false, "#! \t@  -x \n"},
        {"root's interpreter in a 1777 folder", 01777, 0},
        {"root's interpreter in a root:nogroup 0775 folder", 0775, 0, false, "#!@\n", false, kInterpFolderText},
        {"root's interpreter in a root:nogroup 0775 folder, swapped by nobody for its own", 0775, 0, true, "#!@\n",
         false, kInterpOwnerText},
        {"nobody's interpreter in a 1777 folder", 01777, kNobody, false, "#!@\n", false, kInterpOwnerText},
        {"nobody's interpreter in a 1777 folder, named by a sound interpreter", 01777, kNobody, false, "#!@\n", true,
         kInterpOwnerText},
        {"an interpreter named by a relative path", 0755, 0, false, "#!interp\n", false,
         "Интерпретатор программы задан не абсолютным путем", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(n++);
        const std::string marker = work + "/interp" + tag + ".ran";
        const std::string folder = MakeFolder("interp", 0, kNogroup, c.folder_mode);
        const std::string interp = folder + "/interp";
        WriteText(interp, "#!/bin/sh\necho root > '" + marker + "'\n");
        ASSERT_EQ(chown(interp.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(interp.c_str(), 0755), 0);
        if (c.swapped) {
            ASSERT_TRUE(ReplaceAsNobody(folder, "interp", "#!/bin/sh\necho nobody > '" + marker + "'\n"));
        }
        std::string named = interp;
        if (c.nested) {
            named = MakeFolder("sound", 0, 0, 0755) + "/interp";
            WriteText(named, "#!" + interp + "\n");
            ASSERT_EQ(chmod(named.c_str(), 0755), 0);
        }
        std::string line = c.line;
        if (const size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, named);
        const std::string script = MakeFolder("script", 0, 0, 0755) + "/job" + tag + ".sh";
        WriteText(script, line + "exit 0\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        s.cfg.actions.clear();
        Add("RUNPROG").runprog.prog = script;
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(s.svc.HandlerActions());
            EXPECT_TRUE(testwait::Until([&] { return ReadText(marker) == "root\n"; })) << "the interpreter did not run";
            continue;
        }
        const QmErr e = RunFails();
        EXPECT_EQ(e.mess_1, "Ошибка запуска внешней программы") << e.GetString();
        EXPECT_EQ(e.mess_2, c.refusal) << e.GetString();
        EXPECT_EQ(e.ext_param, c.names_script ? script : interp) << e.GetString();
        EXPECT_EQ(e.ext_2_param, qm_owner_text(c.names_script ? 0 : c.swapped ? kNobody : c.owner)) << e.GetString();
        EXPECT_EQ(e.ext_3_param, c.names_script ? "interp" : interp) << e.GetString();
        EXPECT_NE(Report().rfind("Завершение: Ошибочное"), std::string::npos);
        EXPECT_FALSE(Exists(marker)) << "an interpreter ran: " << ReadText(marker);
    }

    // A script that names itself would start itself over and over: the
    // kernel gives up after a few rounds, and the check refuses it.
    const std::string self = MakeFolder("self", 0, 0, 0755) + "/self.sh";
    WriteText(self, "#!" + self + "\n");
    ASSERT_EQ(chmod(self.c_str(), 0755), 0);
    s.cfg.actions.clear();
    Add("RUNPROG").runprog.prog = self;
    const QmErr deep = RunFails();
    EXPECT_EQ(deep.mess_2, "Слишком много вложенных интерпретаторов программы") << deep.GetString();
    EXPECT_EQ(deep.ext_param, self) << deep.GetString();
}

// A binary's loader (PT_INTERP) is opened by the kernel by its path: the
// system's own runs, one in a folder that others may exchange entries in
// does not.
TEST_F(ActionsFixture, ABinarysLoaderIsHeldToTheProgramsRule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a folder of group nogroup";
    const std::string marker = work + "/touched";
    s.cfg.actions.clear();
    QmAction& touch = Add("RUNPROG");
    touch.runprog.prog = "/usr/bin/touch";
    touch.runprog.param = marker;
    EXPECT_NO_THROW(s.svc.HandlerActions());
    EXPECT_TRUE(testwait::Until([&] { return Exists(marker); })) << "the system's binary did not run";

    // The loader's path must fit in the binary's own: short names.
    const std::string folder = TestHome() + "/l";
    ASSERT_EQ(mkdir(folder.c_str(), 0775), 0);
    ASSERT_EQ(chown(folder.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
    const std::string loader = folder + "/d";
    WriteText(loader, ReadText("/lib64/ld-linux-x86-64.so.2"));
    ASSERT_EQ(chmod(loader.c_str(), 0755), 0);
    const std::string binary = MakeFolder("bin", 0, 0, 0755) + "/true";
    WriteBinaryWithLoader(binary, loader);
    s.cfg.actions.clear();
    Add("RUNPROG").runprog.prog = binary;
    const QmErr e = RunFails();
    EXPECT_EQ(e.mess_2, kInterpFolderText) << e.GetString();
    EXPECT_EQ(e.ext_param, loader) << e.GetString();
    EXPECT_EQ(e.ext_3_param, loader) << e.GetString();
}

// Root's own folders in a folder that another account may write without the
// sticky bit: that account exchanges the copy's source or target with a
// root-only folder beside them, which no owner tells apart. The copy is
// refused, naming that folder: the root-only file is neither copied out nor
// replaced.
TEST_F(ActionsFixture, CopyRefusesFoldersThatAnotherAccountMayExchange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the folder is shared with another account";
    struct Case {
        const char* what;
        const char* exchanged;  // the folder exchanged with the vault
        bool from_parent;       // the copy's source is the parent's "in", else a sound folder
    };
    const Case cases[] = {
        {"the source exchanged", "in", true},
        {"the target exchanged, replaced", "arch", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent = MakeTempDir("open") + "/parent";
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
        ASSERT_EQ(chown(parent.c_str(), 0, planted::kNogroup), 0);
        ASSERT_EQ(chmod(parent.c_str(), 0775), 0);
        for (const char* d : {"/in", "/arch"}) ASSERT_EQ(mkdir((parent + d).c_str(), 0755), 0);
        ASSERT_EQ(mkdir((parent + "/vault").c_str(), 0700), 0);
        planted::PutFile(parent + "/vault/secret.txt", "the vault's secret", 0600);
        const std::string source = c.from_parent ? parent + "/in" : MakeTempDir("sound");
        WriteText(source + "/secret.txt", "ordinary");
        ASSERT_TRUE(ExchangeAsNobody(parent, c.exchanged, "vault"));
        const std::string vault = parent + "/" + c.exchanged;
        s.cfg.actions.clear();
        Add("COPYFILE").copy = {source, "secret.txt", parent + "/arch", "REPLACE", false, false, 0};
        const QmErr e = RunFails();
        EXPECT_EQ(e.mess_2, planted::kExposedText) << e.GetString();
        EXPECT_EQ(e.str_param, parent) << e.GetString();
        EXPECT_EQ(ReadText(vault + "/secret.txt"), "the vault's secret");
        struct stat st {};
        ASSERT_EQ(stat((vault + "/secret.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(vault)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"secret.txt"}) << "the vault holds its file alone";
        if (c.from_parent) {
            EXPECT_TRUE(fs::is_empty(parent + "/arch")) << "nothing was copied out";
        }
    }
}

// A folder that a group may write serves the files directly in it (a
// producers' folder, a delivery folder), but the service makes no level
// below it: there the group could exchange it.
TEST_F(ActionsFixture, AGroupWritableFolderServesItsFilesButNoLevelBelowIt) {
    for (const bool sub_dir : {false, true}) {
        SCOPED_TRACE(sub_dir ? "with date folders" : "into the folder itself");
        const std::string from = MakeTempDir("from"), to = MakeTempDir("to");
        ASSERT_EQ(chmod(from.c_str(), 0775), 0);
        ASSERT_EQ(chmod(to.c_str(), 0775), 0);
        WriteText(from + "/data.bin", "copied");
        s.cfg.actions.clear();
        Add("COPYFILE").copy = {from, "data.bin", to, "REPLACE", sub_dir, false, 0};
        if (!sub_dir) {
            EXPECT_NO_THROW(s.svc.HandlerActions());
            EXPECT_EQ(ReadText(to + "/data.bin"), "copied");
            continue;
        }
        const QmErr e = RunFails();
        EXPECT_EQ(e.mess_2, planted::kExposedText) << e.GetString();
        EXPECT_EQ(e.str_param, to) << e.GetString();
        EXPECT_TRUE(fs::is_empty(to));
    }
}

// A launcher on a script's "#!" line (/usr/bin/env NAME) looks NAME up
// along PATH once the service has checked the script: another account's
// folder, a root folder that everyone may write (sticky or not) and "." (the
// service started in such a folder) ahead of the system's folders would let
// another account choose what runs as root. The children get only the PATH
// entries that the program rule passes, and the service holds NAME to that
// rule on the same PATH: another account's NAME never runs, root's NAME in a
// sound folder further on does.
TEST_F(ActionsFixture, ALaunchersProgramComesOnlyFromPathEntriesThatPassTheProgramRule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files and folders of other accounts";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    struct Case {
        const char* what;
        uid_t folder_owner;  // the folder ahead of the sound one on PATH
        mode_t folder_mode;
        bool dot;            // PATH names it as "." and the service stands in it
    };
    const Case cases[] = {
        {"another account's folder", kNobody, 0755, false},
        {"a root folder that everyone may write, sticky", 0, 01777, false},
        {"\".\" where the service stands in a root folder that everyone may write", 0, 01777, true},
        {"a root folder that its group may write", 0, 0775, false},
    };
    const std::string sound = MakeFolder("sound", 0, 0, 0755);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "arkemd-launched" + std::to_string(n++);
        const std::string marker = work + "/" + name + ".ran";
        const std::string theirs = MakeFolder("theirs", c.folder_owner, kNogroup, c.folder_mode);
        WriteText(theirs + "/" + name, "#!/bin/sh\necho nobody > '" + marker + "'\n");
        ASSERT_EQ(chown((theirs + "/" + name).c_str(), kNobody, kNogroup), 0);
        ASSERT_EQ(chmod((theirs + "/" + name).c_str(), 0755), 0);
        WriteText(sound + "/" + name, "#!/bin/sh\necho root > '" + marker + "'\n");
        ASSERT_EQ(chmod((sound + "/" + name).c_str(), 0755), 0);
        const std::string script = MakeFolder("script", 0, 0, 0755) + "/job.sh";
        WriteText(script, "#!/usr/bin/env " + name + "\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        const std::string here = fs::current_path().string();
        if (c.dot) {
            ASSERT_EQ(chdir(theirs.c_str()), 0);
        }
        {
            PathFor path((c.dot ? std::string(".") : theirs) + ":" + sound + ":/usr/bin:/bin");
            s.cfg.actions.clear();
            Add("RUNPROG").runprog.prog = script;
            EXPECT_NO_THROW(s.svc.HandlerActions());
        }
        if (c.dot) {
            ASSERT_EQ(chdir(here.c_str()), 0);
        }
        // The shell makes the marker before it writes its line: wait for the line.
        EXPECT_TRUE(testwait::Until([&] { return Exists(marker) && !ReadText(marker).empty(); }))
            << "NAME did not run";
        EXPECT_EQ(ReadText(marker), "root\n") << "another account's NAME ran as root";
    }
}

// The launcher's NAME is held to the program's rule itself: another
// account's file in a sound folder on PATH fails the action with a record
// naming it and its owner, and nothing runs.
TEST_F(ActionsFixture, ALaunchersProgramIsHeldToTheProgramsRule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a file of another account";
    constexpr uid_t kNobody = 65534;
    const std::string folder = MakeFolder("sound", 0, 0, 0755);
    const std::string name = "arkemd-launched-theirs";
    const std::string marker = work + "/" + name + ".ran";
    WriteProgram(folder + "/" + name, marker, kNobody);
    const std::string script = MakeFolder("script", 0, 0, 0755) + "/job.sh";
    WriteText(script, "#!/usr/bin/env " + name + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    PathFor path(folder + ":/usr/bin:/bin");
    s.cfg.actions.clear();
    Add("RUNPROG").runprog.prog = script;
    const QmErr e = RunFails();
    EXPECT_EQ(e.mess_2, kInterpOwnerText) << e.GetString();
    EXPECT_EQ(e.ext_param, folder + "/" + name) << e.GetString();
    EXPECT_EQ(e.ext_2_param, qm_owner_text(kNobody)) << e.GetString();
    EXPECT_EQ(e.ext_3_param, name) << e.GetString();
    EXPECT_FALSE(Exists(marker));
}

// A script's interpreter reads the script by a name of its own, never
// through a descriptor of the service: a child that a root-only script
// starts as another account finds no descriptor of the script among its
// own, and reads nothing of the script (its secret included) through any
// descriptor it has.
TEST_F(ActionsFixture, AScriptsDescriptorReachesNoneOfItsChildren) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the script's child runs as nobody";
    const std::string script = MakeFolder("secret", 0, 0, 0700) + "/job.sh";
    const std::string seen = work + "/seen", fds = work + "/fds", marker = work + "/done";
    WriteText(script,
              "#!/bin/sh\n"
              "# the secret: 7f3a-only-root-may-read-this\n"
              "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c '"
              "/bin/ls -l /proc/self/fd/ >&2; "
              "for n in $(/usr/bin/seq 3 64); do /bin/cat <&$n 2>/dev/null; done' >'" +
                  seen + "' 2>'" + fds + "'\n" + "echo done >'" + marker + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    Add("RUNPROG").runprog.prog = script;
    EXPECT_NO_THROW(s.svc.HandlerActions());
    ASSERT_TRUE(testwait::Until([&] { return ReadText(marker) == "done\n"; })) << "the script did not run";
    EXPECT_EQ(ReadText(seen).find("7f3a"), std::string::npos) << "the child read the script: " << ReadText(seen);
    EXPECT_EQ(ReadText(fds).find(script), std::string::npos) << "a descriptor of the script reached the child:\n"
                                                               << ReadText(fds);
}
