#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_numbered.h"
#include "test_env.h"
#include "test_files.h"
#include "wait_until.h"

namespace fs = std::filesystem;

namespace {

// 2024-03-05 07:08:09 in UTC, the time zone of every test program.
constexpr time_t kMoment = 1709622489;
const char* const kStamp = "2024-03-05 07:08:09";

time_t g_log_now = kMoment;
time_t LogClock() { return g_log_now; }

std::mutex g_syslog_mutex;
std::vector<std::pair<int, std::string>> g_log_syslog;
void SyslogSink(int priority, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_syslog_mutex);
    g_log_syslog.emplace_back(priority, text);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

QmInfo Row(const char* name, const char* value) {
    QmInfo info;
    info.AddRow(name, value);
    return info;
}

// Runs body in a child process in a mount namespace of its own (what it
// mounts goes with the child) and returns what body reports, or "mount
// namespace: <why>" when the child could not have one.
std::string InOwnMountNamespace(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return std::string("mount namespace: pipe: ") + strerror(errno);
    const pid_t child = fork();
    if (child < 0) return std::string("mount namespace: fork: ") + strerror(errno);
    if (child == 0) {
        close(fds[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            report = std::string("mount namespace: ") + strerror(errno);
        } else {
            report = body();
        }
        for (size_t at = 0; at < report.size();) {
            const ssize_t put = write(fds[1], report.data() + at, report.size() - at);
            if (put <= 0) break;
            at += static_cast<size_t>(put);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report += "\nthe child ended abnormally";
    }
    return report;
}

class QmFileLog : public ::testing::Test {
protected:
    void SetUp() override {
        g_log_now = kMoment;
        QmSetClock(LogClock);
        g_log_syslog.clear();
        QmFile::SetSyslogSink(SyslogSink);
        // Counts an earlier test left untold are not this test's lines.
        QmFile::TellLostRecords();
        g_log_syslog.clear();
        dir = MakeTempDir("log");
        path = dir + "/x.log";
    }
    void TearDown() override {
        QmSetClock(nullptr);
        QmFile::SetSyslogSink(nullptr);
    }
    std::string dir;
    std::string path;
};

}  // namespace

TEST_F(QmFileLog, RecordBytes) {
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetProfileId("p1");
    f.PrintInfoInLogFile(Row("a", "1"));
    QmErr e;
    e.mess_1 = "Ошибка";
    e.func_1 = "Func";
    f.PrintErrInLogFile(e);
    f.ClearProfileId();
    f.PrintInfoInLogFile(QmInfo());
    f.PrintInfoInLogFile(Row("b", "2"));
    EXPECT_EQ(Slurp(path), std::string("\n____INFO____") + kStamp + "\nПрофиль: p1\na: 1\n" +
                               "\n____ERROR____" + kStamp + "\nПрофиль: p1\nОшибка\nFunc\n" +
                               "\n____INFO____" + kStamp + "\n" +
                               "\n____INFO____" + kStamp + "\nb: 2\n");

    // The building block on its own: no marker, no date.
    std::string other = dir + "/other.log";
    f.PrintLogFile(other, nullptr, true, "body");
    f.PrintLogFile(other, "____DEBUG____", false, "x\n");
    EXPECT_EQ(Slurp(other), "body\n____DEBUG____\nx\n");
    EXPECT_TRUE(g_log_syslog.empty());
}

TEST_F(QmFileLog, SwitchesChooseWhatIsWritten) {
    QmFile f;
    std::string in = dir + "/in.log", out = dir + "/out.log", dbg = dir + "/dbg.log";
    std::string dbg_in = dir + "/dbg_in.log", dbg_out = dir + "/dbg_out.log";
    f.SetLogFile(path.c_str());
    f.SetLogFileInput(in.c_str());
    f.SetLogFileOutput(out.c_str());
    f.SetDebugLogFile(dbg.c_str());
    f.SetDebugLogFileInput(dbg_in.c_str());
    f.SetDebugLogFileOutput(dbg_out.c_str());

    f.TurnOffLogFileInput(true);
    f.TurnOffLogFileOutput(true);
    f.PrintInfoInLogFileInput(Row("r", "1"));
    f.PrintInfoInLogFileOutput(Row("r", "1"));
    EXPECT_FALSE(f.IsFile(in));
    EXPECT_FALSE(f.IsFile(out));
    f.TurnOffLogFileInput(false);
    f.TurnOffLogFileOutput(false);
    f.PrintInfoInLogFileInput(Row("r", "1"));
    f.PrintInfoInLogFileOutput(Row("r", "2"));
    EXPECT_EQ(Slurp(in), std::string("\n____INFO____") + kStamp + "\nr: 1\n");
    EXPECT_EQ(Slurp(out), std::string("\n____INFO____") + kStamp + "\nr: 2\n");

    // debug, extended, report flagged extended -> written
    struct Case {
        bool debug, ext, flagged, written;
    };
    const Case cases[] = {
        {false, false, false, false}, {false, true, false, false}, {false, true, true, false},
        {true, false, false, true},   {true, false, true, false},  {true, true, true, true},
        {true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.debug << c.ext << c.flagged);
        for (const std::string& p : {dbg, dbg_in, dbg_out}) unlink(p.c_str());
        f.SetDebugLog(c.debug, c.ext);
        EXPECT_EQ(f.GetDebugLog(), c.debug);
        EXPECT_EQ(f.GetExtDebugLog(), c.debug && c.ext);
        f.PrintDebugLogFile(Row("d", "1"), c.flagged);
        f.PrintDebugLogFileInput(Row("d", "2"), c.flagged);
        f.PrintDebugLogFileOutput(Row("d", "3"), c.flagged);
        EXPECT_EQ(f.IsFile(dbg), c.written);
        EXPECT_EQ(f.IsFile(dbg_in), c.written);
        EXPECT_EQ(f.IsFile(dbg_out), c.written);
    }
    EXPECT_EQ(Slurp(dbg_out), std::string("\n____DEBUG____") + kStamp + "\nd: 3\n");

    // Errors marked debug-only follow the debug switch.
    unlink(path.c_str());
    QmErr e;
    e.mess_1 = "debug only";
    e.debug_only = true;
    f.SetDebugLog(false, false);
    f.PrintErrInLogFile(e);
    EXPECT_FALSE(f.IsFile(path));
    f.SetDebugLog(true, false);
    f.PrintErrInLogFile(e);
    EXPECT_EQ(Count(Slurp(path), "debug only"), 1u);
}

TEST_F(QmFileLog, RotationAboveTheLimit) {
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetLogMaxSize(1);
    f.SetProgVersion("version 1.0");
    Put(path, std::string(1024, 'a'));
    f.PrintInfoInLogFile(Row("r", "1"));  // exactly the limit: stays
    EXPECT_EQ(FolderNames(dir), std::set<std::string>({"x.log"}));

    Put(path, std::string(1025, 'a'));
    f.PrintInfoInLogFile(Row("r", "2"));
    EXPECT_EQ(FolderNames(dir), std::set<std::string>({"x.log", "x~1.log"}));
    EXPECT_EQ(Slurp(dir + "/x~1.log"), std::string(1025, 'a'));
    EXPECT_EQ(Slurp(path), std::string("\n____INFO____") + kStamp + "\nversion 1.0" + "\n____INFO____" + kStamp +
                               "\nr: 2\n");

    // A taken number is never overwritten.
    Put(path, std::string(2000, 'b'));
    f.PrintInfoInLogFile(Row("r", "3"));
    std::set<std::string> names = FolderNames(dir);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(Slurp(dir + "/x~1.log"), std::string(1025, 'a'));
    names.erase("x.log");
    names.erase("x~1.log");
    EXPECT_EQ(Slurp(dir + "/" + *names.begin()), std::string(2000, 'b'));

    // No limit: the log grows.
    for (int32_t limit : {0, -5}) {
        f.SetLogMaxSize(limit);
        Put(path, std::string(5000, 'c'));
        f.PrintInfoInLogFile(Row("r", "4"));
        EXPECT_EQ(FolderNames(dir).size(), 3u);
    }
    EXPECT_TRUE(g_log_syslog.empty());
}

// The log is a mount point (a bind mount of itself, in a mount namespace of
// this test): it cannot be renamed, only appended to. The rotation's failure
// is one error record in the log and one line in the system log, however many
// records follow; the log takes records up to twice its limit, and the
// system log hears once that the rest are lost.
TEST_F(QmFileLog, RotationThatCannotHappenIsRecordedInTheLogOnceAndTheLogStaysBounded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    Put(path, std::string(1025, 'a'));
    const std::string report = InOwnMountNamespace([&] {
        if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("mount namespace: ") + strerror(errno);
        }
        QmFile f;
        f.SetLogFile(path.c_str());
        f.SetLogMaxSize(1);
        g_log_syslog.clear();
        for (int i = 0; i < 300; ++i) f.PrintInfoInLogFile(Row("r", std::to_string(i).c_str()));
        std::string lines;
        for (const auto& [priority, text] : g_log_syslog) lines += "syslog: " + text + "\n";
        umount(path.c_str());
        return lines;
    });
    ASSERT_EQ(report.find("mount namespace"), std::string::npos) << report;
    const std::string text = Slurp(path);
    const size_t error = text.find("____ERROR____");
    ASSERT_NE(error, std::string::npos);
    EXPECT_NE(text.find("Ошибка переименования файла", error), std::string::npos);
    EXPECT_NE(text.find("x~1.log", error), std::string::npos);
    EXPECT_NE(text.find("r: 0", error), std::string::npos);  // the record follows
    EXPECT_EQ(Count(text, "____ERROR____"), 1u);
    EXPECT_LE(text.size(), 2048u + 100u) << Count(text, "____INFO____") << " records";
    EXPECT_EQ(FolderNames(dir), std::set<std::string>({"x.log"}));
    // One line for the rotation, one for the records lost past the bound.
    EXPECT_EQ(Count(report, "syslog: "), 2u) << report;
    EXPECT_EQ(Count(report, "Ошибка переименования файла"), 1u) << report;
}

namespace {

// Makes a folder immutable (as chattr +i does): nothing in it may be
// renamed, made or removed, while its files may still be written. Empty when
// done, else why not.
std::string MakeImmutable(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::string("open: ") + strerror(errno);
    int flags = 0;
    int rc = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (rc == 0) {
        flags |= FS_IMMUTABLE_FL;
        rc = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    const int e = errno;
    close(fd);
    return rc == 0 ? std::string() : std::string("the file system keeps no immutable flag: ") + strerror(e);
}

}  // namespace

// A rotation that the system refuses, whatever its errno, says why: the
// log's folder made immutable (EPERM, though the log is the service's own)
// or its file system mounted read-only (EROFS), each in a tmpfs of a mount
// namespace of this test. The cause is one error record, in the log itself
// or, for a report log, in the main log, and one line in the system log,
// however many records follow; the records a log that still takes them
// loses past its bound are all counted.
TEST_F(QmFileLog, ARotationTheSystemRefusesSaysWhyOnceWhateverTheErrno) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and an immutable folder";
    enum Fault { kImmutable, kReadOnly };
    struct Case {
        const char* what;
        Fault fault;
        bool report;  // a report log, whose error records go into the main log
        int e;
    } cases[] = {
        {"an immutable folder, the main log", kImmutable, false, EPERM},
        {"an immutable folder, a report log", kImmutable, true, EPERM},
        {"a read-only mount, the main log", kReadOnly, false, EROFS},
        {"a read-only mount, a report log", kReadOnly, true, EROFS},
    };
    constexpr int kRecords = 100;
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(&c - cases);
        const std::string folder = dir + "/logs" + n;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string log = folder + "/x.log";
        const std::string main_log = c.report ? dir + "/main" + n + ".log" : log;
        // The log as the child left it (its tmpfs goes with the child).
        const std::string left = dir + "/left" + n;
        const std::string report = InOwnMountNamespace([&] {
            if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
                return std::string("mount namespace: tmpfs: ") + strerror(errno);
            }
            Put(log, std::string(1025, 'a'));
            if (c.fault == kImmutable) {
                const std::string why = MakeImmutable(folder);
                if (!why.empty()) return "skip: " + why;
            } else if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                return std::string("mount namespace: read-only: ") + strerror(errno);
            }
            QmFile f;
            f.SetLogMaxSize(1);
            f.SetLogFile(main_log.c_str());
            if (c.report) f.SetLogFileInput(log.c_str());
            g_log_syslog.clear();
            for (int i = 0; i < kRecords; ++i) {
                const QmInfo row = Row("r", std::to_string(i).c_str());
                if (c.report) {
                    f.PrintInfoInLogFileInput(row);
                } else {
                    f.PrintInfoInLogFile(row);
                }
            }
            QmFile::TellLostRecords();
            Put(left, Slurp(log));
            std::string lines;
            for (const auto& [priority, text] : g_log_syslog) lines += "syslog: " + text + "\n";
            return lines;
        });
        if (report.rfind("skip: ", 0) == 0) {
            skipped += std::string(c.what) + ": " + report.substr(6) + "\n";
            continue;
        }
        ASSERT_EQ(report.find("mount namespace"), std::string::npos) << report;
        ASSERT_EQ(report.find("abnormally"), std::string::npos) << report;
        const std::string cause = strerror(c.e);
        // One line for the rotation's cause in the system log.
        size_t rename_lines = 0;
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("RenameLogFile") == std::string::npos) continue;
            ++rename_lines;
            EXPECT_NE(line.find(cause), std::string::npos) << line;
            EXPECT_NE(line.find(log), std::string::npos) << line;
        }
        EXPECT_EQ(rename_lines, 1u) << report;
        const std::string text = Slurp(left);
        if (c.fault == kReadOnly) {
            // Nothing could be written into it, the error record included.
            EXPECT_EQ(text, std::string(1025, 'a'));
        } else {
            // The log takes records up to its bound, and every one it
            // refused past it is counted.
            EXPECT_LE(text.size(), 2048u + 100u);
            const std::string tag = "records lost: ";
            int lost = 0;
            for (size_t at = report.find(tag); at != std::string::npos; at = report.find(tag, at + 1)) {
                lost += std::stoi(report.substr(at + tag.size()));
            }
            EXPECT_EQ(static_cast<int>(Count(text, "____INFO____")) + lost, kRecords) << report;
        }
        if (c.fault == kReadOnly && !c.report) continue;  // no log to hold the record
        const std::string errors = testfiles::ReadText(c.report ? main_log : left);
        EXPECT_EQ(Count(errors, "____ERROR____"), 1u) << report;
        const size_t error = errors.find("____ERROR____");
        if (error == std::string::npos) continue;
        const std::string record = errors.substr(error, errors.find("____INFO____", error) - error);
        EXPECT_NE(record.find("Ошибка переименования файла"), std::string::npos) << record;
        EXPECT_NE(record.find(cause), std::string::npos) << record;
        EXPECT_NE(record.find("x~1.log"), std::string::npos) << record;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// What a rotation in the background has to tell waits for the log's next
// writer, who writes all of it: the warning that a log moved aside took a
// number below the newest version (one of the service's own stands at the
// last number), and the failure of the rotation that writer's record
// starts (the folder's file system made read-only meanwhile, a tmpfs in a
// mount namespace of this test) reach the main log both, each once.
TEST_F(QmFileLog, AWaitingWarningIsWrittenBesideALaterFailure) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const std::string folder = dir + "/logs";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string log = folder + "/x.log";
    const std::string main_log = dir + "/main.log";
    const std::string report = InOwnMountNamespace([&] {
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=1777") != 0) {
            return std::string("mount namespace: tmpfs: ") + strerror(errno);
        }
        Put(folder + "/x~2147483647.log", "a version at the top");
        Put(log, std::string(1025, 'a'));
        QmFile f;
        f.SetLogMaxSize(1);
        f.SetLogFile(main_log.c_str());
        f.SetLogFileInput(log.c_str());
        f.PrintInfoInLogFileInput(Row("r", "1"));
        if (!QmFile::AwaitMovedLogs(30000)) return std::string("the log aside was never numbered");
        Put(log, std::string(1025, 'b'));
        if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return std::string("mount namespace: read-only: ") + strerror(errno);
        }
        f.PrintInfoInLogFileInput(Row("r", "2"));
        return std::string();
    });
    ASSERT_EQ(report, "");
    const std::string text = Slurp(main_log);
    EXPECT_EQ(Count(text, "____WARNING____"), 1u) << text;
    EXPECT_EQ(Count(text, QM_BELOW_NEWEST_TEXT), 1u) << text;
    EXPECT_EQ(Count(text, "____ERROR____"), 1u) << text;
    EXPECT_NE(text.find(strerror(EROFS)), std::string::npos) << text;
}

// A rotation that failed (every number whose name fits taken, in a folder
// every account may write) is not tried again within the second it failed
// in: every try lists the folder, which another account may fill with
// entries by the hundred thousand. Records go on into the log; once the
// cause is gone, the first record of a later second rotates it. The cause
// is told once.
TEST_F(QmFileLog, AFailedRotationIsTriedAgainOnlyInALaterSecond) {
    if (geteuid() != 0) GTEST_SKIP() << "a shared folder of root's needs root";
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    // One digit of a number fits a numbered name of this log: ~1 to ~9.
    const std::string stem = std::string(249, 'n');
    const std::string log = dir + "/" + stem + ".log";
    for (int n = 1; n <= 9; ++n) Put(dir + "/" + stem + "~" + std::to_string(n) + ".log", "a version");
    Put(log, std::string(1025, 'a'));
    QmFile f;
    f.SetLogFile(log.c_str());
    f.SetLogMaxSize(1);
    f.PrintInfoInLogFile(Row("r", "1"));
    ASSERT_NE(Slurp(log).find("____ERROR____"), std::string::npos) << Slurp(log);
    for (int n = 1; n <= 9; ++n) ASSERT_EQ(unlink((dir + "/" + stem + "~" + std::to_string(n) + ".log").c_str()), 0);
    for (int i = 2; i <= 4; ++i) f.PrintInfoInLogFile(Row("r", std::to_string(i).c_str()));
    EXPECT_EQ(FolderNames(dir), std::set<std::string>({stem + ".log"}));
    EXPECT_NE(Slurp(log).find("r: 4"), std::string::npos);
    ++g_log_now;
    f.PrintInfoInLogFile(Row("r", "5"));
    EXPECT_EQ(FolderNames(dir), std::set<std::string>({stem + ".log", stem + "~1.log"}));
    EXPECT_NE(Slurp(dir + "/" + stem + "~1.log").find("r: 4"), std::string::npos);
    size_t told = 0;
    for (const auto& [priority, text] : g_log_syslog) told += text.find("RenameLogFile") != std::string::npos;
    EXPECT_EQ(told, 1u);
}

namespace {

// Entries of another account, many thousands of them, in a folder: no name
// of the numbered form of a log, so that only their listing costs.
void Stuff(const std::string& dir, int entries) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int n = 0; n < entries; ++n) {
        const std::string name = "f" + std::to_string(n);
        ASSERT_EQ(mknodat(fd, name.c_str(), S_IFREG | 0600, 0), 0);
        ASSERT_EQ(fchownat(fd, name.c_str(), 65534, 65534, 0), 0);
    }
    close(fd);
}

// A log's stem so long that no name aside fits beside its name: where
// others may write the folder, its writer numbers it itself, listing the
// folder where it must.
const std::string kNoRoomAside(236, 'x');

}  // namespace

// A rotation lists a log folder that others may write (and fill) before it
// takes the log's lock: another writer of the log appends meanwhile. Here
// the other writer writes while the listing asks STOP within the folder,
// and its record is written before the listing goes on.
TEST_F(QmFileLog, AnotherWriterOfTheLogDoesNotWaitForARotationsListing) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    Stuff(dir, 10000);
    path = dir + "/" + kNoRoomAside + ".log";
    Put(path, std::string(1025, 'a'));
    std::atomic<bool> written{false};
    bool waited = false;
    std::thread writer;
    const QmStopLook look([&] {
        if (!writer.joinable()) {
            writer = std::thread([&] {
                QmFile other;
                other.PrintLogFile(path, nullptr, false, "the other writer's record\n");
                written = true;
            });
            waited = testwait::Until([&] { return written.load(); });
        }
        return false;
    });
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetLogMaxSize(1);
    f.PrintInfoInLogFile(Row("r", "rotating"));
    ASSERT_TRUE(writer.joinable()) << "the listing never asked STOP";
    writer.join();
    EXPECT_TRUE(waited) << "the other writer waited for the listing";
    EXPECT_NE(Slurp(dir + "/" + kNoRoomAside + "~1.log").find("the other writer's record"), std::string::npos);
    EXPECT_NE(Slurp(path).find("r: rotating"), std::string::npos);
}

// STOP seen while a rotation lists a folder that others filled ends the
// listing: the log is not rotated then, its records go on into it (up to
// its bound), and no failure is told.
TEST_F(QmFileLog, StopEndsARotationsListing) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    Stuff(dir, 10000);
    path = dir + "/" + kNoRoomAside + ".log";
    Put(path, std::string(1025, 'a'));
    int asks = 0;
    const QmStopLook look([&] {
        ++asks;
        return true;
    });
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetLogMaxSize(1);
    f.PrintInfoInLogFile(Row("r", "1"));
    EXPECT_EQ(asks, 1);
    EXPECT_EQ(FolderNames(dir).count(kNoRoomAside + "~1.log"), 0u);
    const std::string text = Slurp(path);
    EXPECT_NE(text.find("r: 1"), std::string::npos);
    EXPECT_EQ(text.find("____ERROR____"), std::string::npos) << text;
    EXPECT_TRUE(g_log_syslog.empty());
}

// A writer whose record the log refuses at its bound while a rotation of
// the log is under way waits for that rotation a second at most, looking at
// STOP: past the second (here a rotation's listing that hangs, as one of a
// hung network folder would), or at STOP, its record is counted as lost, as
// any record past the bound is, and the writer goes on.
TEST_F(QmFileLog, AWriterAtTheBoundWaitsForARotationASecondAtMost) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    Stuff(dir, 5000);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "STOP" : "a second");
        const std::string log = dir + "/" + kNoRoomAside + (stop ? "s.log" : "h.log");
        Put(log, std::string(2048, 'a'));  // at its bound: twice 1 KiB
        std::atomic<bool> hung{false}, release{false};
        std::thread rotating([&] {
            const QmStopLook look([&] {
                hung = true;
                testwait::Until([&] { return release.load(); }, 10, 2);
                return false;
            });
            QmFile f;
            f.SetLogFile(log.c_str());
            f.SetLogMaxSize(1);
            f.PrintInfoInLogFile(Row("r", "rotating"));
        });
        ASSERT_TRUE(testwait::Until([&] { return hung.load(); }));
        double waited = 0;
        {
            const QmStopLook look([stop] { return stop; });
            QmFile w;
            w.SetLogMaxSize(1);
            const auto t0 = std::chrono::steady_clock::now();
            w.PrintLogFile(log, nullptr, false, "the writer's record\n");
            waited = testwait::Since(t0);
        }
        release = true;
        rotating.join();
        EXPECT_LT(waited, stop ? 0.5 : 2.5);
        if (!stop) {
            EXPECT_GT(waited, 0.9);
        }
        int lost = 0;
        {
            std::lock_guard<std::mutex> lock(g_syslog_mutex);
            for (const auto& [priority, line] : g_log_syslog) {
                if (line.find(log) != std::string::npos && line.find("records lost: 1") != std::string::npos) ++lost;
            }
        }
        EXPECT_EQ(lost, 1);
        EXPECT_EQ((Slurp(log) + Slurp(dir + "/" + kNoRoomAside + (stop ? "s~1.log" : "h~1.log"))).find("the writer's record"),
                  std::string::npos);
    }
}

// In a log folder every account may write (1777), another account puts a
// link that leads nowhere, or a folder of its own, at the next numbered name
// of a log, or links at every power of two (all the numbers a search that
// doubles looks at): each is passed over, never written through nor moved,
// and the log rotates to a name where nothing is, within its limit and
// without an error record.
TEST_F(QmFileLog, AnotherAccountsEntryAtTheNextNumberIsPassedOver) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    enum Which { kMain, kReport, kDebug };
    enum Plant { kLinkAtOne, kFolderAtOne, kEveryPowerOfTwo };
    struct Case {
        const char* what;
        Which which;
        Plant plant;
    } cases[] = {
        {"the main log, a link", kMain, kLinkAtOne},
        {"the main log, a folder", kMain, kFolderAtOne},
        {"the report log, a link", kReport, kLinkAtOne},
        {"the report log, a folder", kReport, kFolderAtOne},
        {"a debug log, a link", kDebug, kLinkAtOne},
        {"a debug log, a folder", kDebug, kFolderAtOne},
        {"the main log, links at every power of two", kMain, kEveryPowerOfTwo},
        {"the report log, links at every power of two", kReport, kEveryPowerOfTwo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "l" + std::to_string(&c - cases);
        const std::string stem = dir + "/" + name;
        const std::string log = stem + ".log";
        std::vector<std::string> planted = {stem + "~1.log"};
        if (c.plant == kFolderAtOne) {
            ASSERT_EQ(mkdir(planted[0].c_str(), 0777), 0);
            ASSERT_EQ(chown(planted[0].c_str(), 65534, 65534), 0);
        } else if (c.plant == kLinkAtOne) {
            ASSERT_EQ(symlink((dir + "/nowhere").c_str(), planted[0].c_str()), 0);
            ASSERT_EQ(lchown(planted[0].c_str(), 65534, 65534), 0);
        } else {
            planted.clear();
            for (const std::string& at : testfiles::PlantAtEveryPowerOfTwo(dir, name, ".log")) {
                planted.push_back(dir + "/" + at);
            }
            ASSERT_EQ(planted.size(), 32u);
        }
        std::map<std::string, struct stat> before;
        for (const std::string& at : planted) ASSERT_EQ(lstat(at.c_str(), &before[at]), 0) << at;
        const std::string main_log = c.which == kMain ? log : stem + "-main.log";
        QmFile f;
        f.SetLogMaxSize(1);
        f.SetLogFile(main_log.c_str());
        if (c.which == kReport) f.SetLogFileInput(log.c_str());
        if (c.which == kDebug) {
            f.SetDebugLog(true, false);
            f.SetDebugLogFile(log.c_str());
        }
        size_t largest = 0;
        for (int i = 0; i < 100; ++i) {
            const QmInfo row = Row("Запись", std::string(80, 'r').c_str());
            if (c.which == kMain) f.PrintInfoInLogFile(row);
            if (c.which == kReport) f.PrintInfoInLogFileInput(row);
            if (c.which == kDebug) f.PrintDebugLogFile(row);
            largest = std::max(largest, Slurp(log).size());
        }
        EXPECT_LE(largest, 1024u + 200u);
        ASSERT_TRUE(QmFile::AwaitMovedLogs(10000));
        for (const auto& [at, was] : before) {
            struct stat after;
            ASSERT_EQ(lstat(at.c_str(), &after), 0) << at;
            EXPECT_EQ(after.st_ino, was.st_ino) << at;
            EXPECT_EQ(after.st_uid, 65534u) << at;
            EXPECT_EQ(after.st_mode & S_IFMT, was.st_mode & S_IFMT) << at;
        }
        EXPECT_FALSE(fs::exists(dir + "/nowhere"));
        // Rotated past them: the versions are regular files of ours.
        int versions = 0;
        size_t errors = 0;
        for (const std::string& entry : FolderNames(dir)) {
            const std::string at = dir + "/" + entry;
            if (at.rfind(stem, 0) != 0 || before.count(at) != 0) continue;
            struct stat st;
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << entry;
            if (entry.find('~') != std::string::npos) ++versions;
            errors += Count(Slurp(at), "____ERROR____");
        }
        EXPECT_GE(versions, 2);
        EXPECT_EQ(errors, 0u);
    }
    EXPECT_TRUE(g_log_syslog.empty());
}

// A log whose numbered names are longer than a name may be (254 bytes and
// "~1") cannot rotate: its error record tells why (the name too long), not
// that the name is taken; and the records it refuses past its bound are
// counted to the system log, at most one line a second, each with the
// records lost since the line before it, and the last of them once the log
// takes records again.
TEST_F(QmFileLog, ALogThatCannotRotateSaysWhyAndCountsWhatItLoses) {
    const std::string long_log = dir + "/" + std::string(250, 'n') + ".log";
    QmFile f;
    f.SetLogFile(long_log.c_str());
    f.SetLogMaxSize(1);
    Put(long_log, std::string(1025, 'a'));
    f.PrintInfoInLogFile(Row("r", "first"));
    const std::string text = Slurp(long_log);
    const size_t error = text.find("____ERROR____");
    ASSERT_NE(error, std::string::npos) << text;
    EXPECT_NE(text.find(strerror(ENAMETOOLONG), error), std::string::npos) << text;
    EXPECT_EQ(text.find(strerror(EEXIST), error), std::string::npos) << text;

    // Past the bound: each second's refusals, counted.
    Put(long_log, std::string(2048, 'a'));
    g_log_syslog.clear();
    const int per_second[] = {5, 1, 0, 7, 3};
    int refused = 0;
    for (int n : per_second) {
        for (int i = 0; i < n; ++i, ++refused) f.PrintInfoInLogFile(Row("r", "lost"));
        ++g_log_now;
    }
    Put(long_log, std::string(10, 'a'));  // under the bound again
    f.PrintInfoInLogFile(Row("r", "back"));
    EXPECT_NE(Slurp(long_log).find("r: back"), std::string::npos);
    std::vector<std::string> lines;
    int counted = 0;
    const std::string tag = "records lost: ";
    for (const auto& [priority, line] : g_log_syslog) {
        if (line.find("past 2048 bytes") == std::string::npos) continue;
        lines.push_back(line);
        const size_t at = line.find(tag);
        ASSERT_NE(at, std::string::npos) << line;
        counted += std::stoi(line.substr(at + tag.size()));
    }
    EXPECT_EQ(counted, refused);
    // One line in each second that lost records, and one when the log
    // takes records again.
    EXPECT_EQ(lines.size(), 5u);
    for (const std::string& line : lines) EXPECT_NE(line.find(long_log), std::string::npos) << line;
}

// Records refused in the second of the last count are told without waiting
// for another record of that log: at the stop, or at the next record of any
// log once that second is past.
TEST_F(QmFileLog, RecordsLostAfterTheLastCountAreToldAtTheStopOrTheNextSecond) {
    const std::string other = dir + "/other.log";
    struct Case {
        const char* what;
        std::function<void()> tell;
    } cases[] = {
        {"the stop", [] { QmFile::TellLostRecords(); }},
        {"a record of another log a second later",
         [&] {
             ++g_log_now;
             QmFile o;
             o.SetLogFile(other.c_str());
             o.PrintInfoInLogFile(Row("r", "other"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string long_log = MakeTempDir("lost") + "/" + std::string(250, 'n') + ".log";
        QmFile f;
        f.SetLogFile(long_log.c_str());
        f.SetLogMaxSize(1);
        Put(long_log, std::string(1025, 'a'));
        f.PrintInfoInLogFile(Row("r", "first"));  // the rotation's failure told
        Put(long_log, std::string(2048, 'a'));
        // The first refusal is told at once; the four that follow in the
        // same second wait.
        f.PrintInfoInLogFile(Row("r", "lost"));
        g_log_syslog.clear();
        for (int i = 0; i < 4; ++i) f.PrintInfoInLogFile(Row("r", "lost"));
        EXPECT_TRUE(g_log_syslog.empty());
        c.tell();
        int counted = 0;
        for (const auto& [priority, line] : g_log_syslog) {
            if (line.find(long_log) != std::string::npos && line.find("records lost: 4") != std::string::npos) {
                ++counted;
            }
        }
        EXPECT_EQ(counted, 1);
    }
}

TEST_F(QmFileLog, RepeatedErrorsAreFiltered) {
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetProtectRepeat(true);
    f.SyslogTurnOn("arkemd-test");
    QmErr e;
    e.mess_1 = "Ошибка";
    e.mess_2 = "причина";
    e.func_1 = "F";
    e.func_2 = "call";
    e.str_param = "/p";
    for (int i = 0; i < 5; ++i) {
        QmErr copy = e;
        copy.err_code = i;  // not part of the comparison
        f.PrintErrInLogFile(copy);
        g_log_now += 60;
    }
    EXPECT_EQ(Count(Slurp(path), "____ERROR____"), 3u);
    EXPECT_EQ(g_log_syslog.size(), 3u);  // suppressed ones reach no log at all
    EXPECT_EQ(g_log_syslog[0], std::make_pair(LOG_ERR, std::string("Ошибка причина")));

    // Errors that differ in a compared field count apart.
    QmErr other_func2 = e, other_str = e, other_func1 = e;
    other_func2.func_2 = "other";
    other_str.str_param = "/q";
    other_func1.func_1 = "G";
    for (QmErr* x : {&other_func2, &other_str, &other_func1}) f.PrintErrInLogFile(*x);
    EXPECT_EQ(Count(Slurp(path), "____ERROR____"), 6u);

    // The window is fixed from its first error: after it the error is written
    // again and counted from the start.
    g_log_now = kMoment + 3601;
    for (int i = 0; i < 4; ++i) f.PrintErrInLogFile(e);
    EXPECT_EQ(Count(Slurp(path), "____ERROR____"), 9u);

    // The filter fingerprints the record it is given.
    QmErr fp = e;
    f.IsRepeatError(fp);
    EXPECT_EQ(fp.crc_func_1, QmFile::MakeCrc32(std::string("F")));
    EXPECT_EQ(fp.crc_mess_2, QmFile::MakeCrc32(std::string("причина")));

    // Filter off: everything is written.
    f.SetProtectRepeat(false);
    for (int i = 0; i < 5; ++i) f.PrintErrInLogFile(e);
    EXPECT_EQ(Count(Slurp(path), "____ERROR____"), 14u);
    f.SyslogTurnOff();
    EXPECT_FALSE(f.m_syslog);
}

TEST_F(QmFileLog, FailuresGoToTheSystemLogOnly) {
    QmFile f;
    std::string missing = dir + "/none/x.log";
    f.SetLogFile(missing.c_str());
    f.PrintInfoInLogFile(Row("r", "1"));
    ASSERT_EQ(g_log_syslog.size(), 1u);
    EXPECT_EQ(g_log_syslog[0].first, LOG_ERR);
    EXPECT_EQ(g_log_syslog[0].second,
              "qmfile:PrintLogFile:AddStringToFile:(" + missing + "):[2]:[No such file or directory]");

    g_log_syslog.clear();
    QmFile empty;
    empty.PrintInfoInLogFile(Row("r", "1"));
    ASSERT_EQ(g_log_syslog.size(), 2u);
    EXPECT_EQ(g_log_syslog[0].second, "qmfile:RenameLogFile:log_file.empty()");
    EXPECT_EQ(g_log_syslog[1].second, "qmfile:PrintLogFile:log_file.empty()");
}

// A log folder another account can write to: a link planted at a log's
// name (to any file of ours), a FIFO or a folder is never written, never
// rotated; the system log hears of it once per file, and the writer goes on.
TEST_F(QmFileLog, LogThatIsNoRegularFileIsRefusedOnce) {
    std::string victim = dir + "/authorized_keys";
    std::string keep(3000, 'k');
    Put(victim, keep);
    // The system log's line (after the path) and the terminal's reason say
    // what stands at the name.
    const std::string link_line = std::string("):") + QM_FILE_LINK_TEXT;
    const std::string other_line = "not a regular file:(";
    struct Planted {
        const char* what;
        std::string name;
        std::function<void(const std::string&)> plant;
        std::string line;
        std::string reason;
    } planted[] = {
        {"link", "a.log", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }, link_line,
         QM_FILE_LINK_TEXT},
        // The name itself carries a line break: the system log line may not.
        {"link with a line break", "b\nssh-ed25519 AAAA x.log",
         [&](const std::string& p) {
             ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
             if (geteuid() == 0) {
                 ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0);
             }
         },
         link_line, QM_FILE_LINK_TEXT},
        {"fifo", "c.log", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, other_line,
         "Файл не является обычным файлом"},
        {"folder", "d.log", [&](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }, other_line,
         "Файл не является обычным файлом"},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.what);
        g_log_syslog.clear();
        const std::string log = dir + "/" + p.name;
        p.plant(log);
        struct stat before;
        ASSERT_EQ(lstat(log.c_str(), &before), 0);
        QmFile f;
        f.SetLogFile(log.c_str());
        f.SetLogMaxSize(1);
        f.m_syslog = true;
        // Outside a daemon's start the terminal is standard error.
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) {
            f.PrintInfoInLogFile(Row("peer", "ssh-ed25519 AAAA attacker"));
            QmErr e;
            e.mess_1 = "Ошибка";
            f.PrintErrInLogFile(e);
        }
        const std::string terminal = testing::internal::GetCapturedStderr();
        EXPECT_EQ(terminal.find("Журнал не записывается: " + dir + "/"), 0u) << terminal;
        EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 1) << terminal;
        EXPECT_NE(terminal.find(p.reason), std::string::npos) << terminal;
        EXPECT_EQ(Slurp(victim), keep);
        struct stat after;
        ASSERT_EQ(lstat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        size_t refusals = 0;
        for (const auto& [priority, text] : g_log_syslog) {
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            if (text.find("qmfile:PrintLogFile:") == 0 && text.find(p.line) != std::string::npos) ++refusals;
        }
        EXPECT_EQ(refusals, 1u);
        if (std::string(p.what).find("line break") != std::string::npos) {
            EXPECT_EQ(g_log_syslog.front().second,
                      "qmfile:PrintLogFile:(" + dir + "/b\\x0Assh-ed25519 AAAA x.log" + link_line);
        }
    }
    // The normal path: a regular file at the name takes the records.
    const std::string log = dir + "/a.log";
    unlink(log.c_str());
    QmFile f;
    f.SetLogFile(log.c_str());
    f.PrintInfoInLogFile(Row("a", "1"));
    EXPECT_EQ(Slurp(log), std::string("\n____INFO____") + kStamp + "\na: 1\n");
}

// A log refused for a cause is told once however many records it keeps
// out, and says what it found (a link, not the error of the open); the next
// record after the cause went is written, and the cause coming back is told
// again.
TEST_F(QmFileLog, ACauseIsToldOnceAndTheLogResumesWhenItGoes) {
    const std::string victim = dir + "/victim";
    Put(victim, "victim");
    struct Cause {
        const char* what;
        std::string log;
        std::function<void()> begin;  // with no log written at the name
        std::function<void()> end;
        std::string line;  // the system log's line
    };
    const std::string linked = dir + "/report.log";
    const std::string gone = dir + "/gone/report.log";
    const Cause causes[] = {
        {"a link at the name", linked, [&] { ASSERT_EQ(symlink(victim.c_str(), linked.c_str()), 0); },
         [&] { ASSERT_EQ(unlink(linked.c_str()), 0); },
         "qmfile:PrintLogFile:(" + linked + "):" + QM_FILE_LINK_TEXT},
        {"its folder missing", gone, [&] { rmdir((dir + "/gone").c_str()); },
         [&] { ASSERT_EQ(mkdir((dir + "/gone").c_str(), 0755), 0); },
         "qmfile:PrintLogFile:AddStringToFile:(" + gone + "):[2]:[No such file or directory]"},
    };
    for (const Cause& c : causes) {
        SCOPED_TRACE(c.what);
        g_log_syslog.clear();
        QmFile f;
        f.SetLogFile((dir + "/main.log").c_str());
        f.SetLogFileInput(c.log.c_str());
        testing::internal::CaptureStderr();
        c.begin();
        for (int i = 0; i < 40; ++i) f.PrintInfoInLogFileInput(Row("Файл", "a.bin"));
        EXPECT_EQ(g_log_syslog.size(), 1u);
        c.end();
        f.PrintInfoInLogFileInput(Row("Файл", "b.bin"));
        EXPECT_EQ(Slurp(c.log), std::string("\n____INFO____") + kStamp + "\nФайл: b.bin\n");
        // The cause again, after a record was written: told again.
        ASSERT_EQ(unlink(c.log.c_str()), 0);
        c.begin();
        for (int i = 0; i < 40; ++i) f.PrintInfoInLogFileInput(Row("Файл", "c.bin"));
        const std::string terminal = testing::internal::GetCapturedStderr();
        ASSERT_EQ(g_log_syslog.size(), 2u);
        for (const auto& [priority, text] : g_log_syslog) {
            EXPECT_EQ(text, c.line);
            EXPECT_EQ(text.find("Permission denied"), std::string::npos) << text;
        }
        EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 2) << terminal;
        EXPECT_EQ(Count(terminal, "Журнал не записывается: " + c.log + ": "), 2u) << terminal;
        EXPECT_EQ(Slurp(victim), "victim");
        unlink(c.log.c_str());
        rmdir((dir + "/gone").c_str());
    }
}

// In a log folder that every account may write (sticky, 1777), another
// account may make a file at a log's name before the service does, or link
// a file of root's in under it: nothing is appended to it, nor is another
// account's file rotated; the start's look at the logs tells it at once, once, on the
// terminal and in the system log, naming the file and its owner (or its
// other names), and later records add nothing to that. Once the file has
// gone the log is the service's own again.
TEST_F(QmFileLog, AnotherAccountsFileAtALogsNameTakesNothingOfOurs) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string theirs(2000, 't');
    const std::string elsewhere = MakeTempDir("log_linked") + "/root.txt";
    Put(elsewhere, theirs);
    enum Which { kMain, kReport, kDebug };
    struct Case {
        const char* what;
        Which which;
        bool linked;  // root's file with another name, else another account's file
    } cases[] = {
        {"the main log", kMain, false},
        {"the report log", kReport, false},
        {"a debug log", kDebug, false},
        {"the report log, root's file with another name", kReport, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_log_syslog.clear();
        const std::string log = dir + "/" + std::to_string(&c - cases) + (c.which == kDebug ? "_debug.log" : ".log");
        if (c.linked) {
            ASSERT_EQ(link(elsewhere.c_str(), log.c_str()), 0);
        } else {
            const int fd = open(log.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
            close(fd);
            ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
        }
        struct stat before;
        ASSERT_EQ(lstat(log.c_str(), &before), 0);
        QmFile f;
        // Over its size a rotation is due at every record: another
        // account's file is never moved. (Root's file with another name may
        // be: a name moved writes nothing into the file.)
        f.SetLogMaxSize(c.linked ? 0 : 1);
        f.SetLogFile((c.which == kMain ? log : dir + "/main" + std::to_string(&c - cases) + ".log").c_str());
        if (c.which == kReport) f.SetLogFileInput(log.c_str());
        if (c.which == kDebug) {
            f.SetDebugLog(true, false);
            f.SetDebugLogFile(log.c_str());
        }
        const std::string reason = c.linked ? std::string(QM_LINKED_FILE_TEXT)
                                            : std::string(QM_FOREIGN_FILE_TEXT) + ":" + qm_owner_text(65534);
        testing::internal::CaptureStderr();
        f.TestLogFiles();
        const std::string at_start = testing::internal::GetCapturedStderr();
        EXPECT_EQ(at_start, "Журнал не записывается: " + log + ": " + reason + "\n");
        testing::internal::CaptureStderr();
        for (int i = 0; i < 5; ++i) {
            if (c.which == kMain) f.PrintInfoInLogFile(Row("Запись", "ours"));
            if (c.which == kReport) f.PrintInfoInLogFileInput(Row("Запись", "ours"));
            if (c.which == kDebug) f.PrintDebugLogFile(Row("Запись", "ours"));
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(g_log_syslog.size(), 1u);
        EXPECT_EQ(g_log_syslog[0].second, "qmfile:PrintLogFile:(" + log + "):" + reason);
        struct stat after;
        ASSERT_EQ(lstat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "moved away";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(Slurp(log), theirs) << "written into";
        EXPECT_EQ(Slurp(elsewhere), theirs);
        for (const std::string& name : FolderNames(dir)) {
            EXPECT_EQ(name.find('~'), std::string::npos) << name << ": rotated";
        }
        // Gone: the next record makes the log anew, the service's own.
        ASSERT_EQ(unlink(log.c_str()), 0);
        if (c.which == kMain) f.PrintInfoInLogFile(Row("Запись", "ours"));
        if (c.which == kReport) f.PrintInfoInLogFileInput(Row("Запись", "ours"));
        if (c.which == kDebug) f.PrintDebugLogFile(Row("Запись", "ours"));
        EXPECT_NE(Slurp(log).find("Запись: ours"), std::string::npos);
    }
}

// A value from a peer cannot forge a record, a line of one or a system log
// line: control characters of every name, value and error field are escaped.
TEST_F(QmFileLog, PeerValuesAreEscapedInEveryRecord) {
    const std::string forged = std::string("name.txt\n\n____ERROR____") + kStamp + "\nforged\t\x1b[2J\x7f";
    const std::string shown = std::string("name.txt\\x0A\\x0A____ERROR____") + kStamp + "\\x0Aforged\\x09\\x1B[2J\\x7F";
    QmFile f;
    f.SetLogFile(path.c_str());
    std::string report = dir + "/report.log";
    f.SetLogFileInput(report.c_str());
    f.m_syslog = true;
    QmInfo info;
    info.AddRow("Файл", forged);
    info.AddRow("Размер (байт)", "7\n");
    f.PrintInfoInLogFileInput(info);
    QmErr e;
    e.mess_1 = "Ошибка приема файла";
    e.mess_2 = "Недопустимое имя";
    e.str_param = forged;
    e.err_description = "bad\r\nline";
    f.PrintErrInLogFile(e);

    EXPECT_EQ(Slurp(report), std::string("\n____INFO____") + kStamp + "\nФайл: " + shown + "\nРазмер (байт): 7\n");
    EXPECT_EQ(Slurp(path), std::string("\n____ERROR____") + kStamp + "\nОшибка приема файла\nНедопустимое имя\n" + shown +
                               "\nbad\\x0D\\x0Aline\n");
    ASSERT_EQ(g_log_syslog.size(), 1u);
    EXPECT_EQ(g_log_syslog[0].second, "Ошибка приема файла Недопустимое имя");
    // The error itself is unchanged for its other readers.
    EXPECT_EQ(e.str_param, forged);
}

// An error that carries another whole: the record breaks the lines of both
// for real, and a peer's value in either is still escaped, however deep.
TEST_F(QmFileLog, NestedErrorBreaksItsLinesAndEscapesItsValues) {
    QmFile f;
    f.SetLogFile(path.c_str());
    QmErr deepest;
    deepest.mess_1 = "Ошибка проверки";
    deepest.err_description = "peer\nsaid";
    QmErr inner;
    inner.mess_1 = "Ошибка TLS аутентификации";
    inner.func_1 = "TlsHandshake";
    inner.str_param = "CN=a\n____ERROR____";
    inner.Nest(deepest);
    QmErr e;
    e.mess_1 = "Ошибка выполнения потока";
    e.mess_2 = "Ошибка установки защищенного TLS соединения";
    e.opt_param = "bad\tname";
    e.Nest(inner);
    f.PrintErrInLogFile(e);

    EXPECT_EQ(Slurp(path), std::string("\n____ERROR____") + kStamp +
                               "\nОшибка выполнения потока\nОшибка установки защищенного TLS соединения\n"
                               "bad\\x09name\nОшибка TLS аутентификации\nTlsHandshake\nCN=a\\x0A____ERROR____\n"
                               "Ошибка проверки\npeer\\x0Asaid\n");
    // The error itself is unchanged for its other readers.
    EXPECT_EQ(e.nested->str_param, "CN=a\n____ERROR____");
}

// A full log disk (a small tmpfs in a mount namespace of this test): records
// are lost to the system log, the writer goes on, and a write that the
// device cut short carries the cause of the failure.
TEST_F(QmFileLog, FullLogDiskLosesRecordsAndNothingElse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a tmpfs";
    const std::string fail = InOwnMountNamespace([&] {
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0) {
            return std::string("mount namespace: ") + strerror(errno);
        }
        std::string failed;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failed += what + "\n";
        };
        QmFile f;
        f.SetLogFile(path.c_str());
        f.SetLogMaxSize(1000);
        g_log_syslog.clear();
        const std::string big(2000, 'r');
        for (int i = 0; i < 40; ++i) f.PrintInfoInLogFile(Row("row", big.c_str()));
        bool enospc = false;
        for (const auto& [priority, text] : g_log_syslog)
            enospc |= text == "qmfile:PrintLogFile:AddStringToFile:(" + path + "):[28]:[No space left on device]";
        check(enospc, "no ENOSPC line in the system log");
        // A whole-file write that the device cuts short: the second call
        // brings the cause.
        unlink(path.c_str());
        const std::string data(64 * 1024, 'd');
        try {
            f.WriteFile(dir + "/data", data.data(), data.size());
            check(false, "WriteFile on a full device did not fail");
        } catch (const QmErr& e) {
            check(e.err_code == ENOSPC, "err_code " + std::to_string(e.err_code));
            check(e.func_2 == "write", "func_2 " + e.func_2);
            check(e.err_description == "No space left on device", e.err_description);
        }
        umount(dir.c_str());
        return failed;
    });
    EXPECT_EQ(fail, "");
}

// Records of many writers, threads and processes, all with rotation on:
// none is lost, none is split.
TEST_F(QmFileLog, ConcurrentWritersLoseAndSplitNothing) {
    constexpr int kProcesses = 4, kThreads = 8, kRecords = 300;
    auto body = [](int who, int i) {
        // One line: the writers escape a line break inside a row.
        return "writer " + std::to_string(who) + " record " + std::to_string(i) + " " +
               std::string(static_cast<size_t>(50 + (i * 37) % 400), static_cast<char>('a' + who % 26)) + "\n";
    };
    auto write_all = [&](int who) {
        QmFile f;  // each writer its own object: the lock is the path's
        f.SetLogFile(path.c_str());
        f.SetLogMaxSize(64);
        f.SetProgVersion("version");
        for (int i = 0; i < kRecords; ++i) {
            QmInfo info;
            info.AddRow(body(who, i).c_str(), QM_LINE_EMPTY);
            f.PrintInfoInLogFile(info);
        }
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            write_all(100 + p);
            _exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(write_all, t);
    for (std::thread& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::map<std::string, int> seen;
    int versions = 0;
    for (const std::string& name : FolderNames(dir)) {
        std::string text = Slurp(dir + "/" + name);
        const std::string marker = std::string("\n____INFO____") + kStamp + "\n";
        ASSERT_EQ(text.compare(0, marker.size(), marker), 0) << name;
        size_t at = 0;
        while (at < text.size()) {
            ASSERT_EQ(text.compare(at, marker.size(), marker), 0) << name << " at " << at;
            size_t start = at + marker.size();
            size_t next = text.find(marker, start);
            std::string rec = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
            if (rec == "version") {
                ++versions;
            } else {
                ++seen[rec];
            }
            at = next == std::string::npos ? text.size() : next;
        }
    }
    EXPECT_GT(FolderNames(dir).size(), 1u);  // it did rotate
    EXPECT_GT(versions, 0);
    size_t expected = 0;
    for (int who : {0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103}) {
        for (int i = 0; i < kRecords; ++i) {
            ++expected;
            EXPECT_EQ(seen[body(who, i)], 1) << who << " " << i;
        }
    }
    EXPECT_EQ(seen.size(), expected);
}

TEST_F(QmFileLog, ResultFiles) {
    QmFile f;
    f.SetResultDir(dir.c_str());
    EXPECT_EQ(f.GetResultFileDir(), dir + "/");
    EXPECT_EQ(f.SetResultFileDate("report", true, ".result"), kStamp);
    EXPECT_EQ(f.GetResultFileName(), "report_20240305_070809.result");
    EXPECT_EQ(f.GetResultFile(), dir + "/report_20240305_070809.result");
    EXPECT_EQ(f.SetResultFileDate("report", false, ".result"), kStamp);
    EXPECT_EQ(f.GetResultFile(), dir + "/report.result");

    f.PrintInfoInResultFile(Row("a", "1"), true);
    f.PrintInfoInResultFile(Row("b", "2"), false);
    EXPECT_EQ(Slurp(f.GetResultFile()), "a: 1\nb: 2\n");
    f.PrintInfoInResultFile(Row("c", "3"), true);
    EXPECT_EQ(Slurp(f.GetResultFile()), "c: 3\n");

    QmFile bare;
    bare.SetResultFile("name.result");
    EXPECT_EQ(bare.GetResultFile(), "name.result");

    QmFile lost;
    lost.SetResultDir((dir + "/none").c_str());
    lost.SetResultFile("r.result");
    try {
        lost.PrintInfoInResultFile(Row("a", "1"), true);
        ADD_FAILURE();
    } catch (const QmErr& e) {
        EXPECT_EQ(e.func_1, "AddFile");
        EXPECT_EQ(e.str_param, dir + "/none/r.result");
    }
}

TEST(QmFileLogLock, OneLockPerPath) {
    EXPECT_EQ(&QmFile::LogLock("/a/x.log"), &QmFile::LogLock(std::string("/a/x.log")));
    EXPECT_NE(&QmFile::LogLock("/a/x.log"), &QmFile::LogLock("/a/y.log"));
}
