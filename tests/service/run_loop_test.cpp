// The run loop in this process: the timer's start line under a moved clock,
// the file conditions pass by pass (the pauses go through the sleep seam,
// which also plays the outside world between passes), failing passes, the
// long-lived services' start records and the ends of a run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "arkem.h"
#include "planted_links.h"
#include "qm_fd.h"
#include "service_env.h"
#include "transfer_util.h"

namespace {

// FakeSleep's callbacks tell one pause from another only by its exact length in microseconds. This
// value must therefore equal the pass pause that MakeProfile configures and differ from the other
// pauses a test uses, or StopAfterPasses would miss passes or count the wrong pauses.
constexpr uint64_t kPassPause = 7ULL * 1000 * 1000;  // timeout_inactivity of MakeProfile
// One second in microseconds, the same as sleep_sec = 1 in the growing-file test. There it marks
// the pause between two looks at a file's size, as opposed to the pause between passes.
constexpr uint64_t kCopiedPause = 1ULL * 1000 * 1000;

// A global, because the sleep seam is given the address of a plain function, which cannot carry a
// test's state. The lambdas put here capture locals and the fixture by reference, so the slot has
// to be empty again before the next test.
std::function<void(uint64_t)> g_on_sleep;
// The time FakeNow reports, in seconds since the epoch. It has an effect only after a test has
// called QmSetClock, and a test sets it before each look at the timer.
time_t g_loop_now = 0;

// Returns at once, so a run with seven-second pauses takes no real time. What happens "during" the
// pause is whatever g_on_sleep does before the return, and the zero reports a completed sleep.
int FakeSleep(uint64_t micro) {
    if (g_on_sleep) g_on_sleep(micro);
    return 0;
}
time_t FakeNow() { return g_loop_now; }

// Runs a real Arkem object in the test's own process. A test builds a profile, calls Start,
// installs its sleep callback, calls Run and then reads the signal, log and report files named in
// paths. Run returns only when the service ends by itself or finds STOP, so a test needs one of
// the two.
class RunLoopTest : public ::testing::Test {
protected:
    // Only the sleep is replaced for every test. The clock stays real unless a test installs
    // FakeNow itself, since most runs here do not depend on the time of day.
    void SetUp() override {
        QmSetSleep(&FakeSleep);
        g_on_sleep = nullptr;
    }
    // The seams and the time zone belong to the process, not to the fixture, so they are put back
    // here, where they are reached even after a failed ASSERT. The zone matters because the
    // midnight test changes it, and At() would otherwise give other moments in later tests.
    void TearDown() override {
        QmSetSleep(nullptr);
        QmSetClock(nullptr);
        g_on_sleep = nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Starts the service object on the profile as the process would, up to
    // the run: configuration, signal and pid files.
    void Start(Arkem& arkem, const QmProfile& p) {
        // The profile must be on disk before Init, which is given only the program name and the
        // profile's id and has to find the rest by that id.
        WriteProfiles({p});
        paths = PathsOf(TestHome(), p);
        // argv needs writable characters, hence a copy of the id and an array for the program
        // name. Both live until Start returns, which covers the two calls that use them.
        std::string id = p.id;
        char prog[] = "arkemd";
        char* argv[] = {prog, id.data(), nullptr};
        arkem.Init(2, argv);
        arkem.RunExtInit();
    }

    // After `passes` pauses between passes, STOP is in the signal file.
    void StopAfterPasses(int passes, std::function<void(int)> between = nullptr) {
        // Counting starts anew with each call, so a test may set up several runs in turn, as the
        // loop over negative fields does.
        pass_pauses = 0;
        g_on_sleep = [this, passes, between](uint64_t micro) {
            // Pauses of another length, such as the stability look at a file, are not passes and
            // must not bring STOP nearer.
            if (micro != kPassPause) return;
            ++pass_pauses;
            // The callback runs before STOP is written, so a change made in pause n is what pass n
            // + 1 sees. With passes = 4 the run makes passes 1 to 4, and STOP arrives in the pause
            // after the fourth.
            if (between) between(pass_pauses);
            if (pass_pauses >= passes) WriteWord(paths.in, "STOP");
        };
    }

    // A timer profile whose one action fails ("exit 3") and whose error
    // goes to error_file in error_catalog.
    static QmProfile FailingProfile(const char* name, const std::string& error_catalog, const char* error_file) {
        QmProfile p = MakeProfile(name);
        QmConfig& c = p.profile_config;
        c.timer_radio = true;
        c.error_need_save = true;
        c.error_catalog = error_catalog;
        c.error_file = error_file;
        QmAction a;
        a.is_active = true;
        a.type = "CONSOLE";
        a.console.prog = "exit 3";
        c.actions.push_back(a);
        return p;
    }

    // Runs the service and gives the system log's records of the run.
    static std::vector<std::string> RunCollectingSyslog(Arkem& arkem) {
        // Static, so that the sink's lambda can reach it without a capture. It is shared by all
        // calls and therefore cleared first; the caller gets a copy that later runs do not change.
        static std::vector<std::string> lines;
        lines.clear();
        QmFile::SetSyslogSink([](int, const std::string& text) { lines.push_back(text); });
        try {
            arkem.Run();
        } catch (...) {
            // The sink is taken out on the failing path too, before the exception goes on. Left in
            // place it would swallow the system log records of the tests that follow.
            QmFile::SetSyslogSink(nullptr);
            throw;
        }
        QmFile::SetSyslogSink(nullptr);
        return lines;
    }

    // Filled by Start. The callback of StopAfterPasses reads it through this at the time of the
    // pause, so Start has to come before Run, whichever of the two is set up first.
    ServicePaths paths;
    // Counts pass pauses only. A value of 0 after Run means that the run ended by itself, or on a
    // STOP found inside its first pass.
    int pass_pauses = 0;
};

// ---- the timer ------------------------------------------------------------

time_t At(int day, int hour, int minute) {
    // 2026-03-02 is day 0; the zone of the test decides what local means.
    struct tm m {};
    // The fields of tm count years from 1900 and months from 0, so 2 is March. mktime carries an
    // hour, minute or day beyond its range into the next unit, so steps may run past the end of a
    // day or month.
    m.tm_year = 2026 - 1900;
    m.tm_mon = 2;
    m.tm_mday = 2 + day;
    m.tm_hour = hour;
    m.tm_min = minute;
    // A negative value leaves it to mktime to decide whether daylight saving applies at that
    // moment in the current zone.
    m.tm_isdst = -1;
    return mktime(&m);
}

// One look at the timer: the local moment, and whether IsTimeToStart must say yes then.
struct TimerStep {
    int day, hour, minute;
    bool fires;
};

// A timer setting and the looks made at it. The steps run in order on one Arkem, because each
// answer depends on the starts taken before it; moving a step changes the expected answers of
// those after it.
struct TimerCase {
    const char* name;
    int time_hour, time_minute, period_hour, period_minute;
    std::vector<TimerStep> steps;
};

// The starts lie on a line through the set time, one period apart, and a zero period means a day.
// With 10:00 and one hour, a first look at 08:10 waits for 09:00, since the line also runs
// backwards from 10:00. With no set time the first look is itself a start, so 12:17 is followed by
// 12:47. A look takes at most one start: after 12:00, a look at 13:40 owes 12:30, 13:00 and 13:30,
// so three looks fire and the fourth does not.
TEST_F(RunLoopTest, TimerStartLine) {
    const std::vector<TimerCase> cases = {
        {"10:00 daily, first look 09:00", 10, 0, 0, 0,
         {{0, 9, 0, false}, {0, 9, 59, false}, {0, 10, 0, true}, {0, 10, 1, false}, {1, 9, 59, false},
          {1, 10, 0, true}, {1, 23, 0, false}, {2, 10, 5, true}}},
        {"10:00 daily, first look 11:00", 10, 0, 0, 0,
         {{0, 11, 0, true}, {0, 11, 1, false}, {0, 23, 59, false}, {1, 9, 59, false}, {1, 10, 0, true}}},
        {"10:00 hourly, first look 08:10", 10, 0, 1, 0,
         {{0, 8, 10, false}, {0, 8, 59, false}, {0, 9, 0, true}, {0, 9, 30, false}, {0, 10, 0, true}}},
        {"10:00 hourly, first look 08:00", 10, 0, 1, 0, {{0, 8, 0, true}, {0, 8, 1, false}, {0, 9, 0, true}}},
        {"no time, 30 minutes, first look 12:17", 0, 0, 0, 30,
         {{0, 12, 17, true}, {0, 12, 30, false}, {0, 12, 46, false}, {0, 12, 47, true}}},
        {"no time, 30 minutes, first look 00:00 takes 00:01", 0, 0, 0, 30,
         {{0, 0, 0, true}, {0, 0, 30, false}, {0, 0, 31, true}}},
        {"missed starts run in the following passes", 12, 0, 0, 30,
         {{0, 12, 0, true}, {0, 13, 40, true}, {0, 13, 40, true}, {0, 13, 40, true}, {0, 13, 40, false}}},
        {"all zero fires every time", 0, 0, 0, 0, {{0, 5, 0, true}, {0, 5, 0, true}, {3, 1, 0, true}}},
    };
    for (const TimerCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        QmConfig config;
        config.time_hour = tc.time_hour;
        config.time_minute = tc.time_minute;
        config.period_hour = tc.period_hour;
        config.period_minute = tc.period_minute;
        Arkem arkem;
        // The timer needs only the configuration, so the object is pointed straight at a local one
        // without Init. The config is declared before the Arkem and so outlives it.
        arkem.m_config = &config;
        QmSetClock(&FakeNow);
        for (const TimerStep& s : tc.steps) {
            g_loop_now = At(s.day, s.hour, s.minute);
            EXPECT_EQ(arkem.IsTimeToStart(), s.fires) << "day " << s.day << " " << s.hour << ":" << s.minute;
        }
        // Picks out the last case alone: the other cases without a set hour have a period of 30
        // minutes. With no state kept there is no start to wait for, which is why two looks in the
        // same minute both fire.
        if (tc.time_hour == 0 && tc.period_minute == 0) {
            EXPECT_EQ(arkem.m_first_time, 0) << "an all-zero timer keeps no state";
        }
    }
}

TEST_F(RunLoopTest, TimerDaysChangeAtLocalMidnight) {
    // Three hours east of UTC: local 01:00 is 22:00 of the day before in UTC.
    setenv("TZ", "<+03>-3", 1);
    // In a POSIX zone string the sign is reversed: the offset is what must be added to local time
    // to get UTC, so -3 means three hours ahead. tzset makes the new value count for localtime_r
    // too, which need not look at TZ by itself.
    tzset();
    QmConfig config;
    config.time_hour = 10;
    Arkem arkem;
    arkem.m_config = &config;
    QmSetClock(&FakeNow);
    // The look at 00:00 of day 1 is still 21:00 of day 0 in UTC, as the first look is still the
    // day before. A timer that took its date from UTC would set the 10:00 start on the wrong day
    // at such moments; the only starts expected are at 10:00 local time.
    const std::vector<TimerStep> steps = {{0, 1, 0, false},  {0, 10, 0, true},  {0, 10, 1, false},
                                          {0, 23, 59, false}, {1, 0, 0, false}, {1, 10, 0, true}};
    for (const TimerStep& s : steps) {
        g_loop_now = At(s.day, s.hour, s.minute);
        EXPECT_EQ(arkem.IsTimeToStart(), s.fires) << "day " << s.day << " " << s.hour << ":" << s.minute;
    }
}

TEST_F(RunLoopTest, NegativeTimerFieldsFailThePassAndTheRunGoesOn) {
    // Each of the four fields is made negative in a profile of its own, so that a check which
    // covers only some of them is noticed.
    for (int field = 0; field < 4; ++field) {
        SCOPED_TRACE(field);
        QmProfile p = MakeProfile("neg" + std::to_string(field));
        QmConfig& c = p.profile_config;
        c.timer_radio = true;
        int32_t* fields[] = {&c.time_hour, &c.time_minute, &c.period_hour, &c.period_minute};
        *fields[field] = -1;
        // Field 1 is left out because the 5 would overwrite the -1 that this round is about.
        if (field != 1) c.time_minute = 5;  // not all zero
        c.error_need_save = true;
        c.error_catalog = c.log_catalog;
        c.error_file = "last_error.txt";
        Arkem arkem;
        Start(arkem, p);
        StopAfterPasses(2);
        arkem.Run();
        // The failed pass still reaches its pause and a second pass follows, so the error is
        // confined to the pass. The STOP in the second pause then gives an ordinary end.
        EXPECT_EQ(pass_pauses, 2);
        EXPECT_EQ(ReadText(paths.out), "STOPPED");
        EXPECT_GE(CountOf(ReadText(paths.log), "Ошибка проверки условия запуска по времени"), 1u);
        EXPECT_NE(ReadText(c.log_catalog + "/last_error.txt").find("отрицательным"), std::string::npos);
        EXPECT_EQ(CountOf(ReadText(paths.report), "по времени"), 0u);
    }
}

// ---- runs -------------------------------------------------------------------

TEST_F(RunLoopTest, AOneTimeTimerRunsOnceAndEndsTheRun) {
    QmProfile p = MakeProfile("once");
    p.profile_config.timer_radio = true;
    Arkem arkem;
    Start(arkem, p);
    // A guard against hanging: if the one-time timer did not end the run, STOP would come after
    // 100 pauses and the check for 0 pauses below would fail instead.
    StopAfterPasses(100);
    arkem.Run();
    EXPECT_EQ(pass_pauses, 0) << "the run ends after its first pass";
    EXPECT_EQ(ReadText(paths.out), "STOPPED");
    const std::string report = ReadText(paths.report);
    EXPECT_EQ(CountOf(report, "Выполнено условие запуска перечня действий: по времени"), 1u);
    EXPECT_NE(report.find("Время старта в часах: 0"), std::string::npos);
    const std::string log = ReadText(paths.log);
    EXPECT_EQ(CountOf(log, "Запущена программа: arkemd"), 1u);
    EXPECT_EQ(CountOf(log, "Версия: 1.0.1"), 1u);
    EXPECT_EQ(CountOf(log, "Завершена программа: arkemd"), 1u);
    EXPECT_NE(log.find("Идентификатор профиля: once"), std::string::npos);
}

TEST_F(RunLoopTest, AFilePresentAndStableStartsEveryPass) {
    QmProfile p = MakeProfile("present");
    QmConfig& c = p.profile_config;
    c.file_radio = true;
    c.file_catalog = MakeTempDir("present");
    c.mask_file = "in*.txt";  // taken literally
    const std::string file = c.file_catalog + "/in*.txt";
    Arkem arkem;
    Start(arkem, p);
    // This name would match the mask if the star were a wildcard. It is there from the start, so
    // pass 1 would then start as well and the report would show 4 starts instead of 3.
    WriteText(c.file_catalog + "/in1.txt", "x");
    StopAfterPasses(4, [&](int pause) {
        if (pause == 1) WriteText(file, "data");
    });
    arkem.Run();
    const std::string report = ReadText(paths.report);
    EXPECT_EQ(CountOf(report, "по наличию файла в каталоге"), 3u) << "passes 2, 3 and 4 find it";
    EXPECT_NE(report.find("Найденный файл: " + file), std::string::npos);
    EXPECT_TRUE(Exists(file)) << "the condition leaves the file where it is";
    EXPECT_EQ(ReadText(paths.out), "STOPPED");
}

// The file starts with 1 byte. During the first stability pause it grows to 2 bytes and during the
// second to 3, so these two passes find its size changed and start nothing. In the third pause it
// is left alone, the size holds, and that pass gives the one start in the report.
TEST_F(RunLoopTest, AFileThatStillGrowsDoesNotStartThePass) {
    QmProfile p = MakeProfile("growing");
    QmConfig& c = p.profile_config;
    c.file_radio = true;
    c.file_catalog = MakeTempDir("growing");
    c.mask_file = "big.bin";
    c.sleep_sec = 1;
    const std::string file = c.file_catalog + "/big.bin";
    Arkem arkem;
    Start(arkem, p);
    WriteText(file, "a");
    int looks = 0;
    g_on_sleep = [&](uint64_t micro) {
        // looks goes up only for a stability pause, since the length is tested first. It is
        // already raised when the text is built: look 1 writes 2 letters, look 2 writes 3.
        if (micro == kCopiedPause && ++looks <= 2) WriteText(file, std::string(looks + 1, 'a'));
        // STOP waits for three pass pauses, which gives the run exactly the three passes that the
        // three looks need.
        if (micro == kPassPause && ++pass_pauses >= 3) WriteWord(paths.in, "STOP");
    };
    arkem.Run();
    EXPECT_EQ(looks, 3);
    EXPECT_EQ(CountOf(ReadText(paths.report), "по наличию файла в каталоге"), 1u) << "only the third look";
}

// Entries that another account put under the watched name: a link to one
// of our files, a FIFO (which would hold a reader for ever). Each is refused
// with one record naming it, stays where it is, and starts nothing; a link
// of our own to a file of our own is taken; a folder under the name is
// passed over without a record.
TEST_F(RunLoopTest, AFileConditionNeverFollowsAnotherAccountsLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link of another account";
    const std::string victim = MakeTempDir("victim") + "/shadow";
    WriteText(victim, "root only");
    // What stands under the watched name, which of the two file conditions looks at it, and how
    // many of the three passes must start.
    struct Case {
        const char* what;
        bool modify;  // the file-modified condition, else file-present
        std::function<void(const std::string&)> plant;
        size_t starts;
        bool quiet = false;  // passed over without a record
    } cases[] = {
        {"link of another account", false,
         [&](const std::string& f) {
             ASSERT_EQ(symlink(victim.c_str(), f.c_str()), 0);
             // lchown changes the owner of the link itself. chown would follow the link, give the
             // victim file away and leave the link owned by the test's account, which is the case
             // of the allowed link further down.
             ASSERT_EQ(lchown(f.c_str(), 65534, 65534), 0);
         },
         0},
        {"fifo", false, [&](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0666), 0); }, 0},
        {"fifo, modified condition", true, [&](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0666), 0); }, 0},
        {"link of another account, modified condition", true,
         [&](const std::string& f) {
             ASSERT_EQ(symlink(victim.c_str(), f.c_str()), 0);
             ASSERT_EQ(lchown(f.c_str(), 65534, 65534), 0);
         },
         0},
        {"own link to own file", false, [&](const std::string& f) { ASSERT_EQ(symlink(victim.c_str(), f.c_str()), 0); },
         3},
        {"folder", false, [&](const std::string& f) { ASSERT_EQ(mkdir(f.c_str(), 0755), 0); }, 0, true},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        QmProfile p = MakeProfile("refused" + std::to_string(n++));
        QmConfig& c = p.profile_config;
        const std::string folder = MakeTempDir("watched");
        const std::string file = folder + "/in.txt";
        if (k.modify) {
            c.modify_radio = true;
            c.modify_catalog = folder;
            c.modify_file = "in.txt";
        } else {
            c.file_radio = true;
            c.file_catalog = folder;
            c.mask_file = "in.txt";
        }
        k.plant(file);
        // lstat describes the entry itself, not what a link leads to. The inode number taken here
        // is compared after the run to show that the entry was neither removed nor replaced.
        struct stat before;
        ASSERT_EQ(lstat(file.c_str(), &before), 0);
        Arkem arkem;
        Start(arkem, p);
        StopAfterPasses(3);
        arkem.Run();
        const std::string report = ReadText(paths.report);
        EXPECT_EQ(CountOf(report, k.modify ? "при модификации файла в каталоге" : "по наличию файла в каталоге"),
                  k.starts);
        const std::string log = ReadText(paths.log);
        // Separates the two ways of starting nothing: a refused entry must be recorded, while a
        // folder is passed over in silence.
        const bool refused = k.starts == 0 && !k.quiet;
        // Three passes meet the same entry, yet one record is expected: a refusal that lasts must
        // not fill the log pass after pass.
        EXPECT_EQ(CountOf(log, "Файл не является обычным файлом"), refused ? 1u : 0u) << log;
        if (refused) {
            EXPECT_NE(log.find(file), std::string::npos) << log;
        }
        struct stat after;
        ASSERT_EQ(lstat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "left where it is";
        EXPECT_EQ(ReadText(victim), "root only");
        EXPECT_EQ(ReadText(paths.out), "STOPPED");
    }
}

// Passes 1, 3 and 6 start, for a, b and c. Pass 2 sees the same a. Pass 4 finds no file, and pass
// 5 finds a new file with the old b: the last content is remembered while the file is gone, and a
// new inode and time alone do not count as a change.
TEST_F(RunLoopTest, AModifiedFileStartsOncePerNewContent) {
    QmProfile p = MakeProfile("modify");
    QmConfig& c = p.profile_config;
    c.modify_radio = true;
    c.modify_catalog = MakeTempDir("modify");
    c.modify_file = "watched.cfg";
    const std::string file = c.modify_catalog + "/watched.cfg";
    Arkem arkem;
    Start(arkem, p);
    WriteText(file, "a");
    // passes: a (first sight) | a | b | (gone) | b again | c
    StopAfterPasses(6, [&](int pause) {
        if (pause == 2) WriteText(file, "b");
        if (pause == 3) unlink(file.c_str());
        if (pause == 4) WriteText(file, "b");
        if (pause == 5) WriteText(file, "c");
    });
    arkem.Run();
    EXPECT_EQ(CountOf(ReadText(paths.report), "при модификации файла в каталоге"), 3u);
}

// A field of /proc/self/status or /proc/self/io, in its own unit (kB, bytes).
uint64_t ProcField(const char* file, const std::string& field) {
    std::istringstream in(ReadText(file));
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the comparison, so a field whose name only begins with the wanted
        // one does not match. stoull skips the blanks before the number and stops at the unit
        // behind it.
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoull(line.substr(field.size() + 1));
    }
    // ADD_FAILURE marks the test as failed without leaving the function, which a function that
    // returns a value needs; the 0 only lets the caller go on.
    ADD_FAILURE() << "no " << field << " in " << file;
    return 0;
}

// A huge watched file (sparse: it costs no disk) is taken in pieces from its
// descriptor: the peak memory of the process stays far below its size, and a
// STOP that arrives while it is read ends the reading at the next piece.
// Huge here is four times both bounds below and 256 pieces: a file read
// whole, or read on past STOP, overshoots them by far.
TEST_F(RunLoopTest, AHugeModifiedFileIsReadInPiecesAndStopEndsTheReading) {
    constexpr uint64_t kHuge = 256ULL << 20;
    // In kB, because VmHWM is given in kB, while kHuge and rchar are in bytes. The bound is 64 MiB
    // against a file of 256 MiB.
    constexpr uint64_t kBoundKb = 64 * 1024;  // the growth of the peak allowed
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "STOP during the reading" : "read to its end");
        QmProfile p = MakeProfile(stop ? "hugestop" : "huge");
        QmConfig& c = p.profile_config;
        c.modify_radio = true;
        c.modify_catalog = MakeTempDir("huge");
        c.modify_file = "sparse.img";
        c.sleep_millisec = 5;  // the stability look, through the sleep seam
        const std::string file = c.modify_catalog + "/sparse.img";
        WriteText(file, "");
        // Growing an empty file with truncate leaves a hole that reads as zeros, so the run has
        // 256 MiB to read although nothing was written.
        ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(kHuge)), 0);
        Arkem arkem;
        Start(arkem, p);
        if (stop) {
            // 5000 microseconds are the 5 milliseconds of sleep_millisec. STOP is written in this
            // pause, inside the pass, because one written between passes would be found by the
            // loop and say nothing about the reading.
            g_on_sleep = [this](uint64_t micro) {
                if (micro == 5000) WriteWord(paths.in, "STOP");
            };
        } else {
            StopAfterPasses(1);
        }
        // The peak so far is forgotten: what counts is this run's.
        WriteText("/proc/self/clear_refs", "5");
        // Both values cover the whole life of the process, so only the differences across Run are
        // judged. rchar counts the bytes handed over by read calls whether or not a disk was
        // touched, so the hole counts in full. The few bytes ProcField reads itself are lost in
        // the margins.
        const uint64_t peak_before = ProcField("/proc/self/status", "VmHWM");
        const uint64_t read_before = ProcField("/proc/self/io", "rchar");
        arkem.Run();
        const uint64_t grown = ProcField("/proc/self/status", "VmHWM") - peak_before;
        const uint64_t read = ProcField("/proc/self/io", "rchar") - read_before;
        EXPECT_LT(grown, kBoundKb) << "peak grew by " << grown << " kB";
        EXPECT_EQ(CountOf(ReadText(paths.report), "при модификации файла в каталоге"), stop ? 0u : 1u);
        if (stop) {
            EXPECT_LT(read, 64ULL << 20) << "read " << read << " bytes after STOP";
        } else {
            EXPECT_GE(read, kHuge);
        }
        EXPECT_EQ(ReadText(paths.out), "STOPPED");
        unlink(file.c_str());
    }
}

TEST_F(RunLoopTest, AFailingActionEndsTheListAndFillsTheLastErrorFile) {
    QmProfile p = MakeProfile("failact");
    QmConfig& c = p.profile_config;
    c.timer_radio = true;
    c.error_need_save = true;
    c.error_catalog = c.log_catalog;
    c.error_file = "last.txt";
    const std::string marker = TestHome() + "/second_action_ran";
    // The first element is spelled out as a std::string because both elements of the list must
    // have one type for the loop to deduce it. The order matters: the failing command stands
    // before the one that would leave the marker.
    for (const std::string& command : {std::string("exit 3"), "touch '" + marker + "'"}) {
        QmAction a;
        a.is_active = true;
        a.type = "CONSOLE";
        a.name = command;
        a.console.prog = command;
        c.actions.push_back(a);
    }
    Arkem arkem;
    Start(arkem, p);
    // No STOP is arranged: with all timer fields at zero the run is a one-time one and ends after
    // its first pass, even though that pass failed.
    arkem.Run();
    EXPECT_FALSE(Exists(marker)) << "the list ends at its first failure";
    EXPECT_NE(ReadText(paths.log).find("____ERROR____"), std::string::npos);
    const std::string last = ReadText(c.log_catalog + "/last.txt");
    EXPECT_NE(last.find("exit 3"), std::string::npos) << last;
    EXPECT_EQ(ReadText(paths.out), "STOPPED");
}

// The last-error file is a side channel: one that cannot be written (its
// folder is gone; the log disk is full) goes to the system log, and the
// service goes on to its normal end.
TEST_F(RunLoopTest, ALastErrorFileThatCannotBeWrittenEndsNothing) {
    QmProfile p = FailingProfile("noerrfile", TestHome() + "/no/such/folder", "last.txt");
    const QmConfig& c = p.profile_config;
    Arkem arkem;
    Start(arkem, p);
    std::vector<std::string> lines;
    // The vector is declared outside because the macro encloses its statement in a block of its
    // own, and the records are needed after it.
    EXPECT_NO_THROW(lines = RunCollectingSyslog(arkem));
    EXPECT_EQ(ReadText(paths.out), "STOPPED");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "arkemd:SaveErrorFile:(" + c.error_catalog + "/last.txt):[2]:[No such file or directory]");
}

// In an error folder that every account may write (sticky, 1777), another
// account's file at the last-error name is neither replaced nor written: it
// stays byte for byte, and the system log names it and its owner.
TEST_F(RunLoopTest, AnotherAccountsFileAtTheLastErrorNameStays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a file of another account";
    QmProfile p = FailingProfile("foreignerr", MakeTempDir("errors"), "last_error.txt");
    const QmConfig& c = p.profile_config;
    ASSERT_EQ(chmod(c.error_catalog.c_str(), 01777), 0);
    const std::string last = c.error_catalog + "/last_error.txt";
    const std::string theirs = "nobody's own\n";
    WriteText(last, theirs);
    // The test runs as root, which the sticky bit and the file's mode do not hold back. The file
    // can only survive if its owner is checked before it is written or replaced.
    ASSERT_EQ(chown(last.c_str(), 65534, 65534), 0);
    struct stat before;
    ASSERT_EQ(lstat(last.c_str(), &before), 0);
    Arkem arkem;
    Start(arkem, p);
    const std::vector<std::string> lines = RunCollectingSyslog(arkem);
    EXPECT_EQ(ReadText(paths.out), "STOPPED");
    EXPECT_EQ(ReadText(last), theirs);
    struct stat after;
    ASSERT_EQ(lstat(last.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 65534u);
    // One record exactly: the refusal is told once, and nothing else of this run goes to the
    // system log.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "arkemd:SaveErrorFile:(" + last + "):[1]:[" + QM_FOREIGN_FILE_TEXT + ":" +
                            qm_owner_text(65534) + "]");
}

// The same with the log folder on a full tmpfs (a mount namespace of the
// test's own): no record, no last-error file, and still a normal end.
TEST_F(RunLoopTest, AFullLogDiskEndsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a tmpfs";
    QmProfile p = MakeProfile("fulldisk");
    QmConfig& c = p.profile_config;
    c.timer_radio = true;
    c.error_need_save = true;
    c.error_catalog = c.log_catalog;
    c.error_file = "last.txt";
    QmAction a;
    a.is_active = true;
    a.type = "CONSOLE";
    a.console.prog = "exit 3";
    c.actions.push_back(a);
    Arkem arkem;
    Start(arkem, p);
    // The namespace, the mount and the log sink are changed in a child, so the test process keeps
    // its own view of the log folder. Start has already run, so the service's files were set up
    // while the disk still had room.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static std::vector<std::string> lines;
        QmFile::SetSyslogSink([](int, const std::string& text) { lines.push_back(text); });
        // The order counts. A new namespace begins with copies of the mounts that may still share
        // their events with the original, so the whole tree is made private before the tmpfs is
        // mounted; otherwise that mount could show up outside the child.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", c.log_catalog.c_str(), "tmpfs", 0, "size=8k") != 0) {
            // _exit ends the child at once, without exit handlers or the destructors of statics,
            // which belong to the test program in the parent. The code tells the parent which step
            // failed.
            _exit(10);
        }
        // Fill the disk.
        const std::string filler(64 * 1024, 'f');
        // 64 KiB cannot fit into a tmpfs of 8 KiB, so this write is expected to run out of space,
        // and its QmErr is ignored. What matters is that no room is left when Run begins.
        QmFile f;
        try {
            f.WriteFile(c.log_catalog + "/filler", filler.data(), filler.size());
        } catch (const QmErr&) {
        }
        try {
            arkem.Run();
        } catch (...) {
            _exit(11);
        }
        if (ReadText(paths.out) != "STOPPED") _exit(12);
        bool saw = false;
        // 28 is ENOSPC on Linux. Finding the prefix at position 0 ties the record to the
        // last-error file, and the errno shows that it failed for lack of space and not for some
        // other reason.
        for (const std::string& l : lines) saw |= l.find("arkemd:SaveErrorFile:(") == 0 && l.find("[28]") != std::string::npos;
        _exit(saw ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 mount, 11 Run threw, 12 no STOPPED, 13 no ENOSPC line in the system log";
}

TEST_F(RunLoopTest, StopWhileWaitingForANetworkFileEndsTheRun) {
    QmProfile p = MakeProfile("recvstop");
    QmConfig& c = p.profile_config;
    c.recv_radio = true;
    c.recv_ip = "127.0.0.1";
    c.recv_port = 0;  // any free port
    c.recv_catalog = MakeTempDir("recv");
    c.recv_timeout = 1;
    // A receiver killed mid-transfer left this behind; a live one's, held
    // under its lock, stays.
    const std::string stale = c.recv_catalog + "/.arkemd-recv-999999999-0.tmp";
    const std::string live = c.recv_catalog + "/.arkemd-recv-1-0.tmp";
    WriteText(stale, "part");
    WriteText(live, "part");
    // A flock lock belongs to the open file, not to the process, so the receiver, which opens the
    // file anew, finds it taken although it runs in this same process. The descriptor must stay
    // open until the checks at the end, since closing it drops the lock.
    QmFd held(open(live.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    Arkem arkem;
    Start(arkem, p);
    // STOP is in place before Run, and no sender ever connects, so the only way out of the wait
    // for a file is the signal.
    WriteWord(paths.in, "STOP");
    StopAfterPasses(100);
    arkem.Run();
    // No pass pause was reached: the signal was noticed inside the wait itself and not by the loop
    // between two passes.
    EXPECT_EQ(pass_pauses, 0);
    EXPECT_EQ(ReadText(paths.out), "STOPPED");
    const std::string report = ReadText(paths.report);
    EXPECT_NE(report.find("Ожидание условя запуска перечня действий: при получении файла по сети"),
              std::string::npos);
    EXPECT_NE(report.find("Протокол TLS: false"), std::string::npos);
    EXPECT_NE(report.find("Процедура получения данных по сети: прервана внешним сигналом остановки"),
              std::string::npos);
    EXPECT_FALSE(Exists(stale));
    EXPECT_TRUE(Exists(live));
}

// A transfer that ended leaves the record naming a file; dropping it asks
// the receiver, which holds nothing then, and never removes what the name
// holds now.
TEST_F(RunLoopTest, DroppingAReceivedFileNeverRemovesWhatItsPathNames) {
    svctest::Service s;
    const std::string folder = MakeTempDir("recv");
    ASSERT_TRUE(svctest::ReceiveEmptyFile(s, folder, "x.bin"));
    // A reference, not a copy: the last check of the test reads the same record again and must see
    // what Drop did to it.
    const QmRecvFile& record = s.svc.m_transfer.Received();
    ASSERT_TRUE(record.m_complete);
    ASSERT_EQ(record.m_path, folder + "/x.bin");
    // The transfer is over, so the path now holds somebody else's content. Deleting by the
    // remembered name would destroy it; the record has to be emptied and the file left alone.
    WriteText(folder + "/x.bin", "someone's");
    s.svc.m_transfer.Drop();
    EXPECT_EQ(ReadText(folder + "/x.bin"), "someone's");
    EXPECT_TRUE(record.m_path.empty());
}

TEST_F(RunLoopTest, AGatewayServiceFailsAndTheRunEndsNormally) {
    QmProfile p = MakeProfile("gwstub");
    QmConfig& c = p.profile_config;
    c.gw_client_radio = true;
    c.gw_client_send_ip = "192.0.2.1";
    c.error_need_save = true;
    // The slash at the end is deliberate: the file is read back below through the folder without
    // it, so either way of writing the folder must lead to the same place.
    c.error_catalog = c.log_catalog + "/";
    c.error_file = "err.txt";
    Arkem arkem;
    Start(arkem, p);
    StopAfterPasses(100);
    arkem.Run();
    // This differs from a failed timer pass, which is followed by a pause and another pass. A
    // failed service is not tried again, but it still fills the last-error file and leaves
    // STOPPED.
    EXPECT_EQ(pass_pauses, 0) << "a service that ends ends its run";
    EXPECT_EQ(ReadText(paths.out), "STOPPED");
    const std::string report = ReadText(paths.report);
    EXPECT_NE(report.find("Выполнено условие запуска: Шлюза клиента"), std::string::npos);
    EXPECT_NE(report.find("IP адрес отправки: 192.0.2.1"), std::string::npos);
    EXPECT_NE(ReadText(paths.log).find("____ERROR____"), std::string::npos);
    EXPECT_FALSE(ReadText(c.log_catalog + "/err.txt").empty());
}

TEST_F(RunLoopTest, TheFileClientRecordShowsWhetherAPasswordIsSetButNeverIt) {
    for (const char* password : {"", "Secr3t-Pass"}) {
        SCOPED_TRACE(password);
        QmProfile p = MakeProfile(std::string("fc") + (password[0] ? "pw" : "nopw"));
        QmConfig& c = p.profile_config;
        c.fc_radio = true;
        c.login = "user1";
        c.password = password;
        c.fc_queue.resize(2);
        Arkem arkem;
        Start(arkem, p);
        arkem.Run();
        const std::string report = ReadText(paths.report);
        EXPECT_NE(report.find(std::string("Пароль: ") + (password[0] ? "Да" : "Нет")), std::string::npos);
        EXPECT_NE(report.find("Количество очередей: 2"), std::string::npos);
        // An empty string is found at position 0 of any text, so the search makes sense only when
        // a password is set.
        if (password[0]) {
            EXPECT_EQ(report.find(password), std::string::npos);
        }
    }
}

// The start record of each long-lived service, row by row, as the report log
// has always shown it; STOP is waiting, so a service that would run returns.
TEST_F(RunLoopTest, EachServiceWritesItsStartRecord) {
    // One service: the settings that choose it, and the exact text of its start record, including
    // the order of the rows and the final line break.
    struct Case {
        const char* id;
        std::function<void(QmConfig&)> set;
        std::string record;
    };
    // Both gateway sides get the same device settings, so the same device rows are expected in
    // both records. They differ only in the rows for their addresses and in where the device rows
    // stand.
    auto dev = [](QmDev& d) {
        d.internal_device = "eth7";
        d.device = "tun7";
        d.is_router = false;
        d.is_local = true;
        d.local_adr = "192.0.2.5";
        d.virtual_adr = "198.51.100.5";
        d.ip_all = false;
        d.ip_select = true;
    };
    const std::vector<Case> cases = {
        {"tlscli",
         [](QmConfig& c) {
             c.client_radio = true;
             c.client_recv_ip = "127.0.0.1";
             c.client_recv_port = 1001;
             c.client_send_ip = "192.0.2.1";
             c.client_send_domen = "peer.example";
             c.client_send_port = 1002;
             c.client_tls_server = "srv.example";
         },
         "Выполнено условие запуска: TLS клиента\nIP адрес получения: 127.0.0.1\nПорт получения: 1001\n"
         "IP адрес отправки: 192.0.2.1\nДоменное имя отправки: peer.example\nПорт отправки: 1002\n"
         "Сервер TLS: srv.example\n"},
        {"tlssrv",
         [](QmConfig& c) {
             c.server_radio = true;
             c.server_recv_ip = "127.0.0.1";
             c.server_recv_port = 1003;
             c.server_need_cert = true;
             c.server_use_list = true;
             c.admit_everyone = false;
             c.server_send_ip = "192.0.2.2";
             c.server_send_domen = "target.example";
             c.server_send_port = 1004;
         },
         "Выполнено условие запуска: TLS сервера\nIP адрес получения: 127.0.0.1\nПорт получения: 1003\n"
         "Требовать сертификат: true\nИспользовать список допуска: true\nДопускать всех: false\n"
         "IP адрес отправки: 192.0.2.2\nДоменное имя отправки: target.example\nПорт отправки: 1004\n"},
        {"gwcli",
         [dev](QmConfig& c) {
             c.gw_client_radio = true;
             dev(c.gw_client_dev);
             c.gw_client_send_ip = "192.0.2.3";
             c.gw_client_send_domen = "gw.example";
             c.gw_client_send_port = 1005;
             c.gw_client_tls_server = "gwsrv.example";
         },
         "Выполнено условие запуска: Шлюза клиента\n"
         "Имя сетевого интерфейса: eth7\nИмя виртуального интерфейса: tun7\nЛокальный режим: Да\n"
         "Локальный адрес: 192.0.2.5\nВиртуальный адрес: 198.51.100.5\nИспользовать выборочные IP пакеты: Да\n"
         "Поддерживать:  icmp tcp udp\n"
         "IP адрес отправки: 192.0.2.3\nДоменное имя отправки: gw.example\nПорт отправки: 1005\n"
         "Сервер TLS: gwsrv.example\n"},
        {"gwsrv",
         [dev](QmConfig& c) {
             c.gw_server_radio = true;
             c.gw_server_recv_ip = "127.0.0.1";
             c.gw_server_recv_port = 1006;
             dev(c.gw_server_dev);
         },
         "Выполнено условие запуска: Шлюза сервера\nIP адрес получения: 127.0.0.1\nПорт получения: 1006\n"
         "Имя сетевого интерфейса: eth7\nИмя виртуального интерфейса: tun7\nЛокальный режим: Да\n"
         "Локальный адрес: 192.0.2.5\nВиртуальный адрес: 198.51.100.5\nИспользовать выборочные IP пакеты: Да\n"
         "Поддерживать:  icmp tcp udp\n"},
        {"fcli",
         [](QmConfig& c) {
             c.fc_radio = true;
             c.fc_ip = "192.0.2.4";
             c.fc_domen = "fs.example";
             c.fc_port = 1007;
             c.fc_tls_server = "fsrv.example";
             c.login = "user1";
             c.password = "Secr3t";
             c.fc_queue.resize(3);
         },
         "Выполнено условие запуска: Файл-клиент\nIP адрес отправки: 192.0.2.4\nДоменное имя отправки: fs.example\n"
         "Порт отправки: 1007\nСервер TLS: fsrv.example\nЛогин: user1\nПароль: Да\nКоличество очередей: 3\n"},
        {"fsrv",
         [](QmConfig& c) {
             c.fs_radio = true;
             c.fs_ip = "127.0.0.1";
             c.fs_port = 1008;
             c.fs_allow.resize(2);
         },
         "Выполнено условие запуска: Файл-сервер\nIP адрес получения: 127.0.0.1\nПорт получения: 1008\n"
         "Количество клиентов: 2\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        QmProfile p = MakeProfile(k.id);
        k.set(p.profile_config);
        Arkem arkem;
        Start(arkem, p);
        WriteWord(paths.in, "STOP");
        // Some of these services cannot really start in a test and may throw. That is ignored,
        // because the start record under test is written before the service begins its work.
        try {
            arkem.Run();
        } catch (const QmErr&) {
        }
        const std::string report = ReadText(paths.report);
        const size_t at = report.find("Выполнено условие запуска:");
        ASSERT_NE(at, std::string::npos) << report;
        // The record ends at the first empty line. end points at the first of the two line breaks,
        // and the + 1 keeps that one, so the piece ends with a line break as the expected text
        // does. If no empty line follows, the rest of the report is taken.
        const size_t end = report.find("\n\n", at);
        EXPECT_EQ(report.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at), k.record);
        EXPECT_EQ(CountOf(report, "Выполнено условие запуска:"), 1u);
    }
}

TEST_F(RunLoopTest, AMissingLogFolderFailsTheRunWithoutStopped) {
    QmProfile p = MakeProfile("nolog");
    p.profile_config.timer_radio = true;
    Arkem arkem;
    Start(arkem, p);
    // The folder goes away between Start and Run, so it is Run that must notice. rmdir removes
    // only an empty folder, so this also relies on Start having written nothing into it.
    rmdir(p.profile_config.log_catalog.c_str());
    try {
        arkem.Run();
        FAIL() << "the run started without its log folder";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка инициализации");
        EXPECT_EQ(e.func_1, "RunInit");
        EXPECT_EQ(e.mess_2, "Нет каталога протокола, заданного в конфигурации");
        EXPECT_EQ(e.str_param, "nolog");
    }
    // The run never began, so it must not report an orderly end: whoever waits for STOPPED would
    // take it for one.
    EXPECT_FALSE(Exists(paths.out));
}

TEST_F(RunLoopTest, WithTheReportLogOffOnlyTheMainLogIsWritten) {
    QmProfile p = MakeProfile("quiet");
    p.profile_config.timer_radio = true;
    p.profile_config.turn_off_report_log = true;
    Arkem arkem;
    Start(arkem, p);
    arkem.Run();
    EXPECT_FALSE(Exists(paths.report));
    EXPECT_EQ(CountOf(ReadText(paths.log), "Завершена программа: arkemd"), 1u);
}

}  // namespace

// The folders of the start conditions (a file present, a file modified) and
// of the last-error file are reached only through links the administrator
// made. Through another account's link, or root's link in a folder that
// others may write, at the folder or a level above it, a condition starts
// nothing and the main log names the link once; the last-error file is not
// written behind the link, and the system log names the link.
TEST_F(RunLoopTest, ConditionAndLastErrorFoldersAreReachedOnlyThroughTheAdministratorsLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the links belong to other accounts";
    // Static, so that the sink can use it without a capture and it outlives the sink. It is
    // cleared for each case, so that a record of an earlier case cannot satisfy the check of a
    // later one.
    static std::vector<std::string> lines;
    QmFile::SetSyslogSink([](int, const std::string& text) { lines.push_back(text); });
    enum Kind { kPresent, kModified, kLastError };
    const std::pair<Kind, const char*> kinds[] = {
        {kPresent, "file present"}, {kModified, "file modified"}, {kLastError, "last-error file"}};
    int n = 0;
    for (const auto& [kind, what] : kinds) {
        for (const planted::LinkCase& c : planted::Cases()) {
            SCOPED_TRACE(std::string(what) + ": " + c.what);
            lines.clear();
            QmProfile p = MakeProfile("walk" + std::to_string(n++));
            QmConfig& cfg = p.profile_config;
            const std::string name = kind == kLastError ? "last.txt" : "in.txt";
            const planted::Layout l = planted::Plant(MakeTempDir("walk"), c, {name});
            ASSERT_FALSE(l.link.empty());
            if (kind == kPresent) {
                cfg.file_radio = true;
                cfg.file_catalog = l.configured;
                cfg.mask_file = name;
            } else if (kind == kModified) {
                cfg.modify_radio = true;
                cfg.modify_catalog = l.configured;
                cfg.modify_file = name;
            } else {
                cfg.timer_radio = true;
                cfg.error_need_save = true;
                cfg.error_catalog = l.configured;
                cfg.error_file = name;
                QmAction a;
                a.is_active = true;
                a.type = "CONSOLE";
                a.console.prog = "exit 3";
                cfg.actions.push_back(a);
            }
            // Where the link may be followed, the condition needs a file behind it to start on.
            // The last-error case gets none, because there the run itself must create the file.
            if (c.followed && kind != kLastError) WriteText(l.behind + "/" + name, "x");
            // Taken after the file above is written, so a difference at the end can only come from
            // the run.
            const auto before = planted::Snapshot(l.target);
            Arkem arkem;
            Start(arkem, p);
            // The two conditions would watch their folder for ever and need a STOP. The last-error
            // case uses a one-time timer, which ends its run after one pass.
            if (kind != kLastError) StopAfterPasses(3);
            arkem.Run();
            EXPECT_EQ(ReadText(paths.out), "STOPPED");
            const std::string log = ReadText(paths.log);
            if (kind == kLastError) {
                if (c.followed) {
                    EXPECT_NE(ReadText(l.behind + "/" + name).find("exit 3"), std::string::npos);
                    // When the link may be followed, a new file behind it is the wanted result, so
                    // the comparison of snapshots at the end of the loop is left out.
                    continue;
                }
                bool named = false;
                for (const std::string& line : lines) {
                    // Both parts must stand in the same record: the reason for the refusal and the
                    // link it is about. Found in two different records they would not tell the
                    // administrator which link to look at.
                    named = named || (line.find(planted::Refusal(c)) != std::string::npos &&
                                      line.find(l.link) != std::string::npos);
                }
                EXPECT_TRUE(named) << (lines.empty() ? std::string("no system log line") : lines[0]);
            } else {
                const size_t starts = CountOf(ReadText(paths.report), kind == kPresent ? "по наличию файла в каталоге"
                                                                                        : "при модификации файла в каталоге");
                if (c.followed) {
                    // At least one, because the two conditions differ here: a file that is present
                    // starts each of the three passes, while an unchanged file starts only the
                    // first.
                    EXPECT_GE(starts, 1u);
                    continue;
                }
                EXPECT_EQ(starts, 0u);
                // The link is met again in each of the three passes, but the refusal is written
                // once.
                EXPECT_EQ(CountOf(log, planted::Refusal(c)), 1u) << log;
                EXPECT_NE(log.find(l.link), std::string::npos) << log;
            }
            EXPECT_EQ(planted::Snapshot(l.target), before);
        }
    }
    QmFile::SetSyslogSink(nullptr);
}
