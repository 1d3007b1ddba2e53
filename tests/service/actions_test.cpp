// The actions of a profile: the list runner, console commands (exit codes,
// the password and where it must never appear), file copies, programs
// started without waiting, and the wait for a file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "wait_until.h"
#include "service_test_util.h"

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
    // daemon that blocks its signals would hand them on.
    int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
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
              "ls /proc/$$/fd | tr '\\n' ' ' >> \"$out.tmp\"\n"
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

    testwait::Until([&] { return Exists(prog_out) && Exists(console_out); });
    std::string c = ReadText(console_out);
    std::string r = ReadText(prog_out);
    EXPECT_EQ(c.rfind("1|x|", 0), 0u) << c;
    EXPECT_EQ(r.rfind("2|a|b|", 0), 0u) << r;  // a, a blank piece, an empty piece, b
    for (const std::string& out : {c, r}) {
        EXPECT_EQ(out.find(" " + std::to_string(leak) + " "), std::string::npos) << out;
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
    EXPECT_TRUE(s.svc.m_stop);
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
