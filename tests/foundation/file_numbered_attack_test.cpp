// Another account against the numbered names of a folder it may write:
// the versions kept, a rotation's STOP, the records of a log's writers.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_numbered.h"
#include "file_test_util.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_numbered.h"
#include "test_env.h"
#include "wait_until.h"

namespace {

constexpr uid_t kAttacker = 65534;

// Another account's empty file at name in dir.
bool PlantTheirs(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    Put(path, "theirs");
    return chown(path.c_str(), kAttacker, kAttacker) == 0;
}

}  // namespace

// Keeping the last 3 versions of a copy in a folder every account may
// write, once no number is left above the newest version: a long name that
// leaves room for a single digit (~1 to ~9) whose numbers above the newest
// version another account fills (~6 to ~9), or a copy the service itself
// stored at the last number (report~2147483647.csv). The versions made from
// then on take free numbers below it; the versions kept are still the last
// 3 made: a version just made is never removed while an older one stays.
TEST(NumberedAttack, KeptVersionsStayTheLastMadeWhenNumberedBelowTheNewest) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    struct Case {
        const char* what;
        std::string name;
        bool fill_above;
    } cases[] = {
        // 253 bytes: "stem~N.txt" fits 255 with one digit only.
        {"a long name, the numbers above filled", std::string(249, 'a') + ".txt", true},
        {"a copy stored at 2147483647", "report.csv", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir("attack_kept");
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        const std::string src = MakeTempDir("attack_kept_src");
        const std::string stem = c.name.substr(0, c.name.rfind('.'));
        const std::string ext = c.name.substr(c.name.rfind('.'));
        QmFile f;
        const auto copy = [&](int step) {
            Put(src + "/" + c.name, "v" + std::to_string(step));
            std::string stored;
            f.CopySameFile(src, dir, c.name, stored, "ADD_NUM", false, false, 0, false, true, 3);
        };
        int step = 1;
        if (c.fill_above) {
            for (; step <= 6; ++step) ASSERT_NO_THROW(copy(step)) << step;
            ASSERT_EQ(KeptBodies(dir, c.name), (std::multiset<std::string>{"v3", "v4", "v5"}));
            for (int n = 6; n <= 9; ++n) ASSERT_TRUE(PlantTheirs(dir, stem + "~" + std::to_string(n) + ext));
        } else {
            // The oldest version, v0, stored under the last number.
            Put(dir + "/" + stem + "~2147483647" + ext, "v0");
        }
        for (const int first = step; step < first + 5; ++step) {
            ASSERT_NO_THROW(copy(step)) << step;
            EXPECT_EQ(Slurp(dir + "/" + c.name), "v" + std::to_string(step));
            // The (up to) three versions made before the one under the name.
            std::multiset<std::string> last;
            for (int v = std::max(0, step - 3); v < step; ++v) {
                if (v > 0 || !c.fill_above) last.insert("v" + std::to_string(v));
            }
            std::string held;
            for (const std::string& b : KeptBodies(dir, c.name)) held += b + " ";
            EXPECT_EQ(KeptBodies(dir, c.name), last) << "after step " << step << " the kept versions hold " << held;
        }
    }
}

// Another account's files at every other number of a log's numbered names
// (x~2.log, x~4.log, ...) in a log folder every account may write: each is
// looked at after the folder's listing, to tell that it is no version of
// the service's own. STOP that comes once the listing has passed the last
// entry, while those looks go on, ends the rotation as STOP during the
// listing does: the log is not rotated then.
TEST(NumberedAttack, StopDuringTheLooksAfterTheListingEndsTheRotation) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = MakeTempDir("attack_stop");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    // With the log, "." and "..": STOP is asked at every 4096th entry, the
    // fifth time at the last one.
    constexpr int kPlanted = 5 * 4096 - 3;
    // A stem that leaves no room for a name aside: the writer lists.
    const std::string stem(236, 'x');
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 1; i <= kPlanted; ++i) {
        const std::string name = stem + "~" + std::to_string(2 * i) + ".log";
        ASSERT_EQ(mknodat(fd, name.c_str(), S_IFREG | 0644, 0), 0);
        ASSERT_EQ(fchownat(fd, name.c_str(), kAttacker, kAttacker, 0), 0);
    }
    close(fd);
    const std::string path = dir + "/" + stem + ".log";
    Put(path, std::string(1025, 'a'));
    int asks = 0;
    bool stop = false;
    const QmStopLook look([&] {
        // STOP comes right after the listing's last ask.
        if (++asks == 5) {
            stop = true;
            return false;
        }
        return stop;
    });
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetLogMaxSize(1);
    QmInfo info;
    info.AddRow("r", "after STOP");
    f.PrintInfoInLogFile(info);
    EXPECT_GE(asks, 5);
    EXPECT_EQ(FolderNames(dir).count(stem + "~1.log"), 0u) << "rotated after STOP, asked " << asks << " times";
}

namespace {

std::mutex g_attack_syslog_mutex;
std::vector<std::string> g_attack_syslog;
void AttackSyslog(int, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_attack_syslog_mutex);
    g_attack_syslog.push_back(text);
}

// The state letter of a thread of this process (R, S, D, ...).
char ThreadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether the thread tid is blocked on a lock: asleep in a futex wait, not
// merely asleep (a thread also sleeps in a look at the folder or a write).
// Where the kernel does not tell the call, asleep is all there is to go by.
bool BlockedOnALock(pid_t tid) {
    if (ThreadState(tid) != 'S') return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    if (!(in >> call)) return true;
    return call == SYS_futex;
}

// Until the thread tid is blocked on a lock.
bool UntilBlockedOnALock(pid_t tid) {
    return testwait::Until([&] { return BlockedOnALock(tid); }, 5, 2);
}

// Keeps the process on the first CPU it may use; saved receives the CPUs
// it had.
bool OnOneCpu(cpu_set_t& saved) {
    if (sched_getaffinity(0, sizeof saved, &saved) != 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// How often text stands in the files of dir.
size_t CountInFolder(const std::string& dir, const std::string& text) {
    size_t count = 0;
    for (const std::string& name : FolderNames(dir)) {
        const std::string body = Slurp(dir + "/" + name);
        for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++count;
    }
    return count;
}

}  // namespace

// A log past its bound (a rotation is due): another writer's record, refused
// at the bound while a rotation of the log is under way, is written once
// the rotation has moved the log, whenever that writer gets to run again;
// the rotation succeeded, so no line says the log was not rotated. Here the
// writer runs last on the one CPU the test keeps (an idle-class thread):
// the rotation it woke moves the log between its refused record and its
// look for a rotation under way.
TEST(NumberedAttack, ARecordRefusedAtTheBoundDuringARotationIsWrittenAfterIt) {
    const std::string dir = MakeTempDir("attack_bound");
    const std::string path = dir + "/x.log";
    Put(path, std::string(2100, 'a'));
    cpu_set_t saved;
    ASSERT_TRUE(OnOneCpu(saved));
    {
        std::lock_guard<std::mutex> lock(g_attack_syslog_mutex);
        g_attack_syslog.clear();
    }
    QmFile::SetSyslogSink(AttackSyslog);
    const pid_t rotating = static_cast<pid_t>(syscall(SYS_gettid));
    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::unique_lock<std::mutex> lock(QmFile::LogLock(path));
        held = true;
        // The writer and then the rotation wait for the log's lock.
        testwait::Until([&] { return writer_tid != 0; });
        UntilBlockedOnALock(writer_tid);
        UntilBlockedOnALock(rotating);
    });
    ASSERT_TRUE(testwait::Until([&] { return held.load(); }));
    std::thread writer([&] {
        struct sched_param param {};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
        QmFile other;
        other.SetLogMaxSize(1);
        other.PrintLogFile(path, nullptr, false, "the other writer's record\n");
    });
    ASSERT_TRUE(testwait::Until([&] { return writer_tid != 0 && BlockedOnALock(writer_tid); }, 5, 2));
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetLogMaxSize(1);
    QmInfo info;
    info.AddRow("r", "rotating");
    f.PrintInfoInLogFile(info);
    holder.join();
    writer.join();
    sched_setaffinity(0, sizeof saved, &saved);
    QmFile::TellLostRecords();
    QmFile::SetSyslogSink(nullptr);
    ASSERT_TRUE(FolderNames(dir).count("x~1.log")) << "the log did not rotate";
    const std::string all = Slurp(path) + Slurp(dir + "/x~1.log");
    EXPECT_NE(all.find("the other writer's record"), std::string::npos) << "the record was lost";
    std::lock_guard<std::mutex> lock(g_attack_syslog_mutex);
    for (const std::string& line : g_attack_syslog) {
        EXPECT_EQ(line.find("log not rotated"), std::string::npos) << line;
    }
}

// A log past its limit (a rotation is due), the other writers of the log
// held back until the rotating thread waits for the log's lock too: once
// the rotation has moved the log, they fill the new one past its limit and
// up to its bound before the rotating thread runs again (an idle-class
// thread on the one CPU the test keeps). The rotation, over with its move,
// keeps none of them from rotating the new log in turn: every record is
// written, and no line says the log was not rotated.
TEST(NumberedAttack, WritersThatFillTheNewLogBeforeTheRotatingThreadRunsAgainLoseNoRecord) {
    const std::string dir = MakeTempDir("attack_refill");
    const std::string path = dir + "/x.log";
    Put(path, std::string(1100, 'a'));
    cpu_set_t saved;
    ASSERT_TRUE(OnOneCpu(saved));
    {
        std::lock_guard<std::mutex> lock(g_attack_syslog_mutex);
        g_attack_syslog.clear();
    }
    QmFile::SetSyslogSink(AttackSyslog);
    constexpr int kWriters = 3;
    constexpr int kRecords = 60;  // 60 records of ~60 bytes: past the bound
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::unique_lock<std::mutex> lock(QmFile::LogLock(path));
        held = true;
        testwait::Until([&] { return release.load(); }, 10, 1);
    });
    ASSERT_TRUE(testwait::Until([&] { return held.load(); }));
    const auto writer = [&](std::atomic<pid_t>& tid, const std::string& tag, int records) {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        QmFile f;
        f.SetLogFile(path.c_str());
        f.SetLogMaxSize(1);
        for (int i = 0; i < records; ++i) {
            QmInfo info;
            info.AddRow("r", (tag + std::to_string(i) + "|").c_str());
            f.PrintInfoInLogFile(info);
        }
    };
    std::atomic<pid_t> rotating_tid{0};
    std::thread rotating([&] {
        struct sched_param param {};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        writer(rotating_tid, "rotating ", 1);
    });
    ASSERT_TRUE(testwait::Until([&] { return rotating_tid != 0; }));
    EXPECT_TRUE(UntilBlockedOnALock(rotating_tid));
    std::vector<std::atomic<pid_t>> tids(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] { writer(tids[w], "writer record ", kRecords); });
        ASSERT_TRUE(testwait::Until([&] { return tids[w] != 0; }));
        EXPECT_TRUE(UntilBlockedOnALock(tids[w]));
    }
    release = true;
    holder.join();
    rotating.join();
    for (std::thread& t : writers) t.join();
    sched_setaffinity(0, sizeof saved, &saved);
    QmFile::TellLostRecords();
    QmFile::SetSyslogSink(nullptr);
    EXPECT_EQ(CountInFolder(dir, "rotating 0|"), 1u);
    EXPECT_EQ(CountInFolder(dir, "writer record "), static_cast<size_t>(kWriters * kRecords)) << "records lost";
    std::lock_guard<std::mutex> lock(g_attack_syslog_mutex);
    for (const std::string& line : g_attack_syslog) {
        EXPECT_EQ(line.find("log not rotated"), std::string::npos) << line;
    }
}

// Two processes of the service write one log in a folder every account may
// write (the service and a program beside it), and another account has
// filled the folder so that a listing is long. While this process lists
// the folder, the other one rotates the log: another account holds ~4 and
// ~5 then, so the log goes to ~6; the other process's records fill the log
// again, and the other account removes ~4 and ~5. This process then moves
// the log: its version is the newer one, and numbers above ~6 are free, so
// it is numbered above ~6.
TEST(NumberedAttack, AVersionAnotherProcessMadeDuringTheListingIsNotPassedBelow) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = MakeTempDir("attack_two");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    // The other process names the log by a path of its own (through a link of
    // root's in a folder only root may write): it shares nothing of this
    // process's state for the log's path.
    const std::string alias = MakeTempDir("attack_two_alias") + "/logs";
    ASSERT_EQ(symlink(dir.c_str(), alias.c_str()), 0);
    // A stem that leaves no room for a name aside: the writer lists.
    const std::string x(236, 'x');
    for (int n = 1; n <= 3; ++n) Put(dir + "/" + x + "~" + std::to_string(n) + ".log", "version " + std::to_string(n));
    // With the 3 versions, the log, "." and "..": STOP is asked the second
    // time at the last entry.
    constexpr int kPlanted = 2 * 4096 - 6;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kPlanted; ++i) {
        const std::string name = x + "~" + std::to_string(1000000 + 2 * i) + ".log";
        ASSERT_EQ(mknodat(fd, name.c_str(), S_IFREG | 0644, 0), 0);
        ASSERT_EQ(fchownat(fd, name.c_str(), kAttacker, kAttacker, 0), 0);
    }
    close(fd);
    const std::string path = dir + "/" + x + ".log";
    Put(path, std::string(1100, 'o'));
    int asks = 0;
    int other = -1;
    const QmStopLook look([&] {
        if (++asks != 2) return false;
        if (!PlantTheirs(dir, x + "~4.log") || !PlantTheirs(dir, x + "~5.log")) return false;
        const pid_t child = fork();
        if (child == 0) {
            QmFile f;
            f.SetLogFile((alias + "/" + x + ".log").c_str());
            f.SetLogMaxSize(1);
            QmInfo info;
            info.AddRow("r", "the other process rotates");
            f.PrintInfoInLogFile(info);
            struct stat st;
            _exit(lstat((dir + "/" + x + "~6.log").c_str(), &st) == 0 ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        other = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        Put(path, std::string(1100, 'n'));
        unlink((dir + "/" + x + "~4.log").c_str());
        unlink((dir + "/" + x + "~5.log").c_str());
        return false;
    });
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetLogMaxSize(1);
    QmInfo info;
    info.AddRow("r", "this process rotates");
    f.PrintInfoInLogFile(info);
    // STOP is asked again after the listing (during its looks, and by the
    // listing made again once the log is found to be another file).
    ASSERT_GE(asks, 2);
    ASSERT_EQ(other, 0) << "the other process did not take ~6";
    EXPECT_EQ(Slurp(dir + "/" + x + "~6.log"), std::string(1100, 'o'));
    std::string newer;
    for (const std::string& name : FolderNames(dir)) {
        struct stat st;
        if (name.rfind(x + "~", 0) == 0 && lstat((dir + "/" + name).c_str(), &st) == 0 && st.st_uid == 0 &&
            Slurp(dir + "/" + name) == std::string(1100, 'n')) {
            newer = name;
        }
    }
    ASSERT_FALSE(newer.empty()) << "this process did not rotate the log";
    EXPECT_GT(std::stoul(newer.substr(x.size() + 1)), 6u) << "the newer version is " << newer << ", the older x~6.log";
}

// Keeping the last 3 versions of a copy whose long name leaves room for a
// single digit (~1 to ~9) in a folder every account may write: before each
// copy another account fills every free number but one it chooses, so that
// the version in place takes that one, high or low as the account likes
// (1, 9, 2, 5, 3, 8, 4). Within the process the versions kept are the last
// 3 the service made, whatever numbers they were steered to.
TEST(NumberedAttack, KeptVersionsAreTheLastMadeWhateverNumbersTheyWereSteeredTo) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = MakeTempDir("attack_steered");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string src = MakeTempDir("attack_steered_src");
    const std::string name = std::string(249, 's') + ".txt";
    const std::string stem = name.substr(0, name.rfind('.'));
    const auto numbered = [&](int n) { return stem + "~" + std::to_string(n) + ".txt"; };
    Put(dir + "/" + name, "v0");
    QmFile f;
    int step = 1;
    for (const int chosen : {1, 9, 2, 5, 3, 8, 4}) {
        // Another account's entries at every number but the chosen one and
        // those the service's own versions hold.
        for (int n = 1; n <= 9; ++n) {
            const std::string path = dir + "/" + numbered(n);
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && st.st_uid == kAttacker) {
                ASSERT_EQ(unlink(path.c_str()), 0);
            }
            if (n != chosen && lstat(path.c_str(), &st) != 0) {
                ASSERT_TRUE(PlantTheirs(dir, numbered(n)));
            }
        }
        Put(src + "/" + name, "v" + std::to_string(step));
        std::string stored;
        ASSERT_NO_THROW(f.CopySameFile(src, dir, name, stored, "ADD_NUM", false, false, 0, false, true, 3)) << step;
        EXPECT_EQ(Slurp(dir + "/" + name), "v" + std::to_string(step));
        std::multiset<std::string> last;
        for (int v = std::max(0, step - 3); v < step; ++v) last.insert("v" + std::to_string(v));
        std::string held;
        for (const std::string& b : KeptBodies(dir, name)) held += b + " ";
        EXPECT_EQ(KeptBodies(dir, name), last) << "after step " << step << " (the version in place taken to ~"
                                               << chosen << ") the service's files hold " << held;
        ++step;
    }
}

namespace {

// The service's own numbered files stem~N.ext of dir, by number.
std::set<uint32_t> OwnNumbers(const std::string& dir, const std::string& stem, const std::string& ext) {
    std::set<uint32_t> own;
    for (const std::string& entry : FolderNames(dir)) {
        struct stat st;
        if (entry.rfind(stem + "~", 0) != 0 || entry.size() <= stem.size() + 1 + ext.size() ||
            entry.compare(entry.size() - ext.size(), ext.size(), ext) != 0 ||
            lstat((dir + "/" + entry).c_str(), &st) != 0 || st.st_uid != geteuid()) {
            continue;
        }
        own.insert(static_cast<uint32_t>(std::stoul(entry.substr(stem.size() + 1))));
    }
    return own;
}

}  // namespace

// In a folder every account may write, another account has put entries at
// every other number of the numbered names of a log, of a copy under
// "ADD_NUM" and of a copy whose last 3 versions are kept, and before each
// step it puts one more right at the next number. The service lists the
// folder when it begins to use a family (once for the log; for a copy
// once to find its name and once to claim it), never again: what it
// learned of the family holds between the steps, and an entry at the next
// number costs one more try. The versions still take the smallest free
// number above the newest one, in order.
TEST(NumberedAttack, AFamilyIsListedOnceWhateverOthersPlant) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = MakeTempDir("attack_listed_once");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const char* family : {"x~%d.log", "a~%d.txt", "k~%d.txt"}) {
        for (int n = 2; n <= 4000; n += 2) {
            char name[64];
            std::snprintf(name, sizeof name, family, n);
            ASSERT_EQ(mknodat(fd, name, S_IFREG | 0644, 0), 0);
            ASSERT_EQ(fchownat(fd, name, kAttacker, kAttacker, 0), 0);
        }
    }
    close(fd);
    // One more entry of the other account's right at the next number.
    const auto plant_next = [&](const std::string& stem, const std::string& ext) {
        const std::set<uint32_t> own = OwnNumbers(dir, stem, ext);
        uint32_t n = own.empty() ? 1 : *own.rbegin() + 1;
        struct stat st;
        while (lstat((dir + "/" + stem + "~" + std::to_string(n) + ext).c_str(), &st) == 0) ++n;
        return PlantTheirs(dir, stem + "~" + std::to_string(n) + ext);
    };
    constexpr int kSteps = 10;
    struct Case {
        const char* what;
        std::string stem, ext;
        uint64_t listings;
        std::function<void(int)> step;
    };
    QmFile log;
    log.SetLogFile((dir + "/x.log").c_str());
    log.SetLogMaxSize(1);
    const std::string src = MakeTempDir("attack_listed_once_src");
    QmFile copier;
    const auto copy = [&](const std::string& name, int step, bool keep) {
        Put(src + "/" + name, "v" + std::to_string(step));
        std::string stored;
        copier.CopySameFile(src, dir, name, stored, "ADD_NUM", false, false, 0, false, keep, 3);
    };
    Case cases[] = {
        {"log rotation", "x", ".log", 1,
         [&](int step) {
             Put(dir + "/x.log", std::string(1100, 'a' + step % 26));
             QmInfo info;
             info.AddRow("r", "rotating");
             log.PrintInfoInLogFile(info);
             // The log moved aside is numbered in the background.
             ASSERT_TRUE(QmFile::AwaitMovedLogs(10000));
         }},
        {"copies under ADD_NUM", "a", ".txt", 2, [&](int step) { copy("a.txt", step, false); }},
        {"the last 3 copies kept", "k", ".txt", 2, [&](int step) { copy("k.txt", step, true); }},
    };
    Put(dir + "/a.txt", "v0");
    Put(dir + "/k.txt", "v0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = qm_numbered_listings();
        uint32_t newest = 0;
        for (int step = 1; step <= kSteps; ++step) {
            ASSERT_TRUE(plant_next(c.stem, c.ext));
            // The smallest free number above the newest version.
            const std::set<uint32_t> own = OwnNumbers(dir, c.stem, c.ext);
            uint32_t want = own.empty() ? 1 : *own.rbegin() + 1;
            struct stat st;
            while (lstat((dir + "/" + c.stem + "~" + std::to_string(want) + c.ext).c_str(), &st) == 0) ++want;
            ASSERT_NO_THROW(c.step(step)) << step;
            const std::set<uint32_t> after = OwnNumbers(dir, c.stem, c.ext);
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(*after.rbegin(), want) << "step " << step;
            EXPECT_GT(*after.rbegin(), newest) << "step " << step;
            newest = *after.rbegin();
        }
        EXPECT_LE(qm_numbered_listings() - before, c.listings);
    }
}

// The start looks at each log (TestLogFiles) and, in a folder others may
// write, lists it for the log's numbers then: no writer of the log waits
// for that listing later, its first rotation included (another account
// has put entries at every other number).
TEST(NumberedAttack, ALogsFamilyIsListedAtTheStartNotByItsWriters) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = MakeTempDir("attack_listed_at_start");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    for (int n = 2; n <= 2000; n += 2) ASSERT_TRUE(PlantTheirs(dir, "x~" + std::to_string(n) + ".log"));
    Put(dir + "/x~1.log", "version 1");
    const std::string path = dir + "/x.log";
    Put(path, std::string(1100, 'a'));
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetLogMaxSize(1);
    f.TestLogFiles();
    const uint64_t before = qm_numbered_listings();
    QmInfo info;
    info.AddRow("r", "rotating");
    f.PrintInfoInLogFile(info);
    EXPECT_EQ(qm_numbered_listings(), before);
    EXPECT_EQ(Slurp(dir + "/x~3.log"), std::string(1100, 'a'));
}

// Once the family is known, another account puts a run of entries longer
// than the tries a claim makes right at the next numbers (x~2 to x~1201),
// and a file of root's linked in at the number above them: the log still
// rotates, above both (the run is passed as a listing passes it, and the
// link, no version the service made, costs one more try).
TEST(NumberedAttack, ALongRunAtTheNextNumbersStopsNoRotation) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = MakeTempDir("attack_long_run");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string path = dir + "/x.log";
    QmFile f;
    f.SetLogFile(path.c_str());
    f.SetLogMaxSize(1);
    QmInfo info;
    info.AddRow("r", "rotating");
    Put(path, std::string(1100, 'a'));
    f.PrintInfoInLogFile(info);
    ASSERT_TRUE(QmFile::AwaitMovedLogs(10000));
    ASSERT_EQ(Slurp(dir + "/x~1.log"), std::string(1100, 'a'));
    for (int n = 2; n <= 1201; ++n) ASSERT_TRUE(PlantTheirs(dir, "x~" + std::to_string(n) + ".log"));
    const std::string rootfile = dir + "/root-file";
    Put(rootfile, "root's file");
    ASSERT_EQ(link(rootfile.c_str(), (dir + "/x~1202.log").c_str()), 0);
    Put(path, std::string(1100, 'b'));
    f.PrintInfoInLogFile(info);
    ASSERT_TRUE(QmFile::AwaitMovedLogs(10000));
    EXPECT_EQ(Slurp(dir + "/x~1203.log"), std::string(1100, 'b'));
    EXPECT_EQ(Slurp(rootfile), "root's file");
}

namespace {

// Runs act as the other account, a member of the folder's group, in a child
// whose current folder is dir.
bool AsAttacker(const std::string& dir, const std::function<bool()>& act) {
    const pid_t pid = fork();
    if (pid == 0) {
        const gid_t g = kAttacker;
        if (chdir(dir.c_str()) != 0) _exit(2);
        if (setgroups(1, &g) != 0 || setgid(kAttacker) != 0 || setuid(kAttacker) != 0) _exit(2);
        _exit(act() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder others may write: sticky 01777, or 02775 of root's and the other
// account's group (which may rename and remove the service's entries).
std::string SharedFolder(const char* tag, bool sticky) {
    const std::string dir = MakeTempDir(tag);
    if (!sticky && chown(dir.c_str(), 0, kAttacker) != 0) return "";
    return chmod(dir.c_str(), sticky ? 01777 : 02775) == 0 ? dir : "";
}

// A log of dir at a 1 KiB limit, rotated at each record.
struct RotatingLog {
    QmFile f;
    QmInfo info;
    explicit RotatingLog(const std::string& dir) {
        f.SetLogFile((dir + "/x.log").c_str());
        f.SetLogMaxSize(1);
        info.AddRow("r", std::string(1100, 'a'));
    }
    // A record; a log moved aside is numbered (in the background) by its end.
    void Write() {
        f.PrintInfoInLogFile(info);
        EXPECT_TRUE(QmFile::AwaitMovedLogs(10000));
    }
};

// Another account's entries x~from .. x~from+count-1 (the log's form).
void PlantRun(const std::string& dir, uint32_t from, int count) {
    for (int i = 0; i < count; ++i) PlantTheirs(dir, "x~" + std::to_string(from + i) + ".log");
}

}  // namespace

// Once a log's family is known, what the other account does at the next
// number before each rotation costs no listing: an entry of its own there,
// a run of 1001 (more than a claim's tries), a version the process made
// renamed there (a folder whose group may rename), and, at most once, a
// version of the service's own the process did not make (one made before
// the start, renamed there at each rotation).
TEST(NumberedAttack, WhatOthersPutAtTheNextNumberCostsNoListingPerRotation) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    struct Case {
        const char* what;
        bool sticky;
        std::function<bool(const std::string& dir, uint32_t next, int round)> act;
        uint64_t most_listings;
    } cases[] = {
        {"an entry of another's", true,
         [](const std::string& d, uint32_t n, int) { return PlantTheirs(d, "x~" + std::to_string(n) + ".log"); }, 0},
        {"a run of 1001", true, [](const std::string& d, uint32_t n, int) { PlantRun(d, n, 1001); return true; }, 0},
        {"a version made here renamed", false,
         [](const std::string& d, uint32_t n, int round) {
             const std::string from = "x~" + std::to_string(11 + round) + ".log";
             const std::string to = "x~" + std::to_string(n) + ".log";
             return AsAttacker(d, [&] { return rename(from.c_str(), to.c_str()) == 0; });
         },
         0},
        {"a version made before renamed", false,
         [](const std::string& d, uint32_t n, int round) {
             const std::string from = "x~" + std::to_string(1 + round) + ".log";
             const std::string to = "x~" + std::to_string(n) + ".log";
             return AsAttacker(d, [&] { return rename(from.c_str(), to.c_str()) == 0; });
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = SharedFolder("attack_next", c.sticky);
        ASSERT_FALSE(dir.empty());
        // Versions x~1..x~10 of before the start; x~11..x~16 made here.
        for (int n = 1; n <= 10; ++n) Put(dir + "/x~" + std::to_string(n) + ".log", "before");
        RotatingLog log(dir);
        for (int i = 0; i < 7; ++i) log.Write();
        ASSERT_EQ(OwnNumbers(dir, "x", ".log").size(), 16u);
        const uint64_t before = qm_numbered_listings();
        for (int round = 0; round < 5; ++round) {
            const uint32_t next = *OwnNumbers(dir, "x", ".log").rbegin() + 1;
            ASSERT_TRUE(c.act(dir, next, round)) << round;
            log.Write();
            const uint32_t top = *OwnNumbers(dir, "x", ".log").rbegin();
            struct stat st;
            EXPECT_TRUE(top > next && lstat((dir + "/x~" + std::to_string(top) + ".log").c_str(), &st) == 0 &&
                        st.st_size > 1024)
                << "round " << round << " not rotated above x~" << next;
        }
        EXPECT_LE(qm_numbered_listings() - before, c.most_listings);
    }
}

// A number the process took is not taken again: the other account removes
// the newest log versions (x~5, x~4, a folder whose group may remove) and
// plants a run of 1001 at the next numbers (x~6..x~1006); the next version
// goes above the run, not to x~4.
TEST(NumberedAttack, ANumberTakenIsNotTakenAgainAfterAListing) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = SharedFolder("attack_taken", false);
    ASSERT_FALSE(dir.empty());
    RotatingLog log(dir);
    for (int i = 0; i < 6; ++i) log.Write();
    ASSERT_EQ(*OwnNumbers(dir, "x", ".log").rbegin(), 5u);
    ASSERT_TRUE(AsAttacker(dir, [] { return unlink("x~5.log") == 0 && unlink("x~4.log") == 0; }));
    PlantRun(dir, 6, 1001);
    log.Write();
    EXPECT_EQ(FolderNames(dir).count("x~4.log"), 0u) << "x~4 taken again";
    EXPECT_EQ(FolderNames(dir).count("x~1007.log"), 1u);
}

// Past the families a process keeps (4096), those of the copies go, the
// least used first, never a log's: the log's next rotation lists nothing.
TEST(NumberedAttack, ALogsFamilyOutlivesTheFamiliesOfManyCopies) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = SharedFolder("attack_families", true);
    ASSERT_FALSE(dir.empty());
    RotatingLog log(dir);
    for (int i = 0; i < 3; ++i) log.Write();
    QmDirFd folder;
    std::string name;
    ASSERT_EQ(folder.TryOpenParent(dir + "/x.log", name), 0);
    QmFamily copy;
    copy.next = 2;
    for (int i = 0; i < 4100; ++i) qm_family_keep(folder, "f" + std::to_string(i) + ".csv", "", copy);
    EXPECT_TRUE(qm_family_remembered(folder, "f4099.csv", ""));
    const uint64_t before = qm_numbered_listings();
    log.Write();
    EXPECT_EQ(qm_numbered_listings(), before) << "the log's rotation listed its folder again";
}

// Files of root's linked in under a copy's numbered names (more than a
// family keeps of them) cost a copy a bounded number of looks: the family
// keeps a bounded number of them.
TEST(NumberedAttack, FilesLinkedInUnderTheNumbersAreKeptBounded) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = SharedFolder("attack_linked", true), src = MakeTempDir("attack_linked_src");
    ASSERT_FALSE(dir.empty());
    const std::string base = MakeTempDir("attack_linked_base") + "/root-file";
    Put(base, "root's");
    for (int i = 0; i < 3 * static_cast<int>(QM_FAMILY_LINKED_KEPT); ++i) {
        ASSERT_EQ(link(base.c_str(), (dir + "/report~" + std::to_string(1000 + 2 * i) + ".csv").c_str()), 0);
    }
    QmFile f;
    for (int v = 1; v <= 3; ++v) {
        Put(src + "/report.csv", "v" + std::to_string(v));
        std::string stored;
        ASSERT_NO_THROW(f.CopySameFile(src, dir, "report.csv", stored, "ADD_NUM", false, false, 0, false, true, 3));
    }
    QmDirFd folder;
    std::string name;
    ASSERT_EQ(folder.TryOpenParent(dir + "/report.csv", name), 0);
    EXPECT_LE(qm_family_recall(folder, name, "").linked.size(), QM_FAMILY_LINKED_KEPT);
}

// Keeping the last 3 copies in a folder every account may write: another
// process of the service stores its copy at the next number (it counts as
// made before the copies this process made, the first to go), or the
// newest copy has a second name during one copy and loses it before the
// next (it keeps its place among the copies made).
TEST(NumberedAttack, KeptCopiesAreTheLastMadeBesideAnotherProcessOrASecondName) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& hold, const std::function<void(int)>& copy)> act;
        std::multiset<std::string> kept;
    } cases[] = {
        {"another process's copy",
         [](const std::string& dir, const std::string&, const std::function<void(int)>& copy) {
             Put(dir + "/report~4.csv", "other");
             for (int v = 5; v <= 7; ++v) copy(v);
         },
         {"v4", "v5", "v6"}},
        {"a second name for a while",
         [](const std::string& dir, const std::string& hold, const std::function<void(int)>& copy) {
             ASSERT_EQ(link((dir + "/report~3.csv").c_str(), hold.c_str()), 0);
             copy(5);
             ASSERT_EQ(unlink(hold.c_str()), 0);
             copy(6);
         },
         {"v3", "v4", "v5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = SharedFolder("attack_kept_order", true), src = MakeTempDir("attack_kept_order_src");
        const std::string hold = MakeTempDir("attack_kept_order_hold") + "/link";
        QmFile f;
        const auto copy = [&](int v) {
            Put(src + "/report.csv", "v" + std::to_string(v));
            std::string stored;
            f.CopySameFile(src, dir, "report.csv", stored, "ADD_NUM", false, false, 0, false, true, 3);
        };
        for (int v = 1; v <= 4; ++v) ASSERT_NO_THROW(copy(v));
        ASSERT_EQ(KeptBodies(dir, "report.csv"), (std::multiset<std::string>{"v1", "v2", "v3"}));
        ASSERT_NO_THROW(c.act(dir, hold, copy));
        std::string held;
        for (const std::string& b : KeptBodies(dir, "report.csv")) held += b + " ";
        EXPECT_EQ(KeptBodies(dir, "report.csv"), c.kept) << "kept: " << held;
    }
}

// The rotating writer of a log in a folder others may write makes one run
// of tries at most: a run of another account's entries at the next numbers
// longer than that (x~2..x~3001), or a family not known yet (a listing), and
// the log moves aside under a name of the service's own; the writer's
// record goes at once into a fresh log, the numbering following in the
// background, above the run, the version's bytes whole.
TEST(NumberedAttack, TheRotatingWriterMakesOneRunOfTriesAndNeverLists) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "a run at the next numbers" : "a family not known yet");
        const std::string dir = SharedFolder("attack_aside", true);
        ASSERT_FALSE(dir.empty());
        RotatingLog log(dir);
        const std::string path = dir + "/x.log";
        uint32_t above = 0;
        if (known) {
            log.f.TestLogFiles();
            Put(path, std::string(1100, 'a'));
            log.Write();
            ASSERT_TRUE(QmFile::AwaitMovedLogs(10000));
            ASSERT_EQ(Slurp(dir + "/x~1.log"), std::string(1100, 'a'));
            PlantRun(dir, 2, 3000);
            above = 3002;
        } else {
            PlantRun(dir, 1, 5);
            above = 6;
            // Names enough that a listing asks STOP on its way.
            const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            for (int i = 0; i < 5000; ++i) {
                const std::string other = "f" + std::to_string(i);
                ASSERT_EQ(mknodat(fd, other.c_str(), S_IFREG | 0600, 0), 0);
            }
            close(fd);
        }
        Put(path, std::string(1100, 'b'));
        QmInfo small;
        small.AddRow("r", "a");
        int asks = 0;
        {
            const QmStopLook look([&] {
                ++asks;
                return false;
            });
            log.f.PrintInfoInLogFile(small);
        }
        EXPECT_EQ(asks, 0) << "the writer went on past one run of tries, or listed";
        const std::string fresh = Slurp(path);
        EXPECT_LT(fresh.size(), 1024u);
        EXPECT_NE(fresh.find("r: a"), std::string::npos);
        // Logs that fill meanwhile move aside behind it, each numbered
        // above the one before.
        for (char body = 'c'; body <= 'f'; ++body) {
            Put(path, std::string(1100, body));
            log.f.PrintInfoInLogFile(small);
        }
        ASSERT_TRUE(QmFile::AwaitMovedLogs(20000));
        std::string order;
        for (const uint32_t n : OwnNumbers(dir, "x", ".log")) {
            if (n >= above) order += Slurp(dir + "/x~" + std::to_string(n) + ".log").substr(0, 1);
        }
        EXPECT_EQ(order, "bcdef");
    }
}

// A log moved aside and not numbered when its process died: the next start
// numbers it (above the versions there), whatever others put beside it;
// an entry of the same form that is another account's, or the service's
// own with a second name, is left as it is.
TEST(NumberedAttack, ALogLeftAsideIsNumberedAtTheNextStart) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = SharedFolder("attack_left_aside", true);
    ASSERT_FALSE(dir.empty());
    Put(dir + "/x~1.log", "version 1");
    Put(dir + "/.x.log.00112233445566ff.moving", "left aside");
    ASSERT_TRUE(PlantTheirs(dir, ".x.log.0123456789abcdef.moving"));
    const std::string linked = dir + "/.x.log.fedcba9876543210.moving";
    Put(linked, "linked");
    ASSERT_EQ(link(linked.c_str(), (dir + "/second-name").c_str()), 0);
    PlantRun(dir, 2, 3);
    RotatingLog log(dir);
    log.f.TestLogFiles();
    ASSERT_TRUE(QmFile::AwaitMovedLogs(10000));
    EXPECT_EQ(Slurp(dir + "/x~5.log"), "left aside");
    EXPECT_EQ(FolderNames(dir).count(".x.log.00112233445566ff.moving"), 0u);
    EXPECT_EQ(Slurp(dir + "/.x.log.0123456789abcdef.moving"), "theirs");
    EXPECT_EQ(Slurp(linked), "linked");
}

namespace {

// The numbered name of report.csv in dir whose file holds body ("" where
// none does).
std::string ReportHolding(const std::string& dir, const std::string& body) {
    for (const std::string& entry : FolderNames(dir)) {
        if (entry.rfind("report~", 0) == 0 && Slurp(dir + "/" + entry) == body) return entry;
    }
    return "";
}

// The first number from from on at which nothing stands under report.csv's
// numbered name in dir.
uint32_t FreeReportNumber(const std::string& dir, uint32_t from) {
    struct stat st;
    while (lstat((dir + "/report~" + std::to_string(from) + ".csv").c_str(), &st) == 0) ++from;
    return from;
}

// The group member renames the copy of dir holding body to the numbered
// name whose number pick chooses from the copy's own (none: left as it is).
bool RenameCopy(const std::string& dir, const std::string& body, const std::function<uint32_t(uint32_t)>& pick) {
    const std::string from = ReportHolding(dir, body);
    if (from.empty()) return false;
    const uint32_t own = static_cast<uint32_t>(std::stoul(from.substr(7)));
    const uint32_t n = pick(own);
    if (n == 0) return true;
    const std::string to = "report~" + std::to_string(n) + ".csv";
    return AsAttacker(dir, [&] { return rename(from.c_str(), to.c_str()) == 0; });
}

}  // namespace

// Keeping the last 3 copies in a folder its group may write (02775, no
// sticky bit), where a member of the group renames the service's copies
// between the copies: each new one to a free higher or lower number, the
// two newest swapped, one to a name of no family (no copy of the family
// then: neither counted nor removed), one removed outright. A copy no
// longer at its name is looked for by a listing of the folder, at most
// once in a bound number of copies (none at all where nobody touches
// them), and keeps its place among those made: the last 3 made are never
// removed, and once a listing has found the strayed copies, exactly the
// last 3 made stay. Another account's entry stays.
TEST(NumberedAttack, KeptCopiesAreTheLastMadeWhateverNamesAGroupMemberGivesThem) {
    if (geteuid() != 0) GTEST_SKIP() << "a member of the folder's group renaming the service's copies needs root";
    using Act = std::function<bool(const std::string& dir, int newest)>;
    struct Case {
        const char* what;
        Act act;  // after the copy that moved aside v<newest>
        std::string taken = "";  // the copy it takes out of the family
    } cases[] = {
        {"nobody", nullptr},
        {"each new copy to a free higher number",
         [](const std::string& d, int newest) {
             return RenameCopy(d, "v" + std::to_string(newest), [&](uint32_t own) { return FreeReportNumber(d, own + 2); });
         }},
        {"each new copy to the lowest free number",
         [](const std::string& d, int newest) {
             return RenameCopy(d, "v" + std::to_string(newest), [&](uint32_t own) {
                 const uint32_t low = FreeReportNumber(d, 1);
                 return low < own ? low : 0;
             });
         }},
        {"the two newest swapped",
         [](const std::string& d, int newest) {
             if (newest < 1) return true;
             const std::string a = ReportHolding(d, "v" + std::to_string(newest));
             const std::string b = ReportHolding(d, "v" + std::to_string(newest - 1));
             if (a.empty() || b.empty()) return false;
             return AsAttacker(d, [&] {
                 return rename(a.c_str(), "swap.tmp") == 0 && rename(b.c_str(), a.c_str()) == 0 &&
                        rename("swap.tmp", b.c_str()) == 0;
             });
         }},
        {"one renamed to a name of no family",
         [](const std::string& d, int newest) {
             if (newest != 4) return true;
             const std::string a = ReportHolding(d, "v4");
             return !a.empty() && AsAttacker(d, [&] { return rename(a.c_str(), "kept-by-them.csv") == 0; });
         },
         "v4"},
        {"one removed outright",
         [](const std::string& d, int newest) {
             if (newest != 4) return true;
             const std::string a = ReportHolding(d, "v4");
             return !a.empty() && AsAttacker(d, [&] { return unlink(a.c_str()) == 0; });
         },
         "v4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = SharedFolder("attack_strayed", false), src = MakeTempDir("attack_strayed_src");
        ASSERT_FALSE(dir.empty());
        // Versions of before the start (the first copy removes most of
        // them: free numbers below), another account's entry, the copy.
        for (int n = 1; n <= 30; ++n) Put(dir + "/report~" + std::to_string(n) + ".csv", "before");
        ASSERT_TRUE(PlantTheirs(dir, "report~500.csv"));
        Put(dir + "/report.csv", "v0");
        QmFile f;
        const auto copy = [&](int v) {
            Put(src + "/report.csv", "v" + std::to_string(v));
            std::string stored;
            f.CopySameFile(src, dir, "report.csv", stored, "ADD_NUM", false, false, 0, false, true, 3);
        };
        QmDirFd folder;
        std::string name;
        ASSERT_EQ(folder.TryOpenParent(dir + "/report.csv", name), 0);
        uint64_t listings = 0;
        for (int v = 1; v <= 20; ++v) {
            const uint64_t before = qm_numbered_listings();
            ASSERT_NO_THROW(copy(v)) << v;
            if (v > 1) listings += qm_numbered_listings() - before;
            const std::multiset<std::string> kept = KeptBodies(dir, "report.csv");
            for (const std::string& last : MadeLast(v - 1, 3)) {
                if (last != c.taken) {
                    EXPECT_EQ(kept.count(last), 1u) << last << " is gone after copy " << v;
                }
            }
            if (c.act) {
                ASSERT_TRUE(c.act(dir, v - 1)) << v;
            }
        }
        EXPECT_LE(listings, c.act ? 19 / QM_FAMILY_COPIES_PER_STRAY_LISTING + 1 : 0);
        // Copies nobody touches, until a listing has found the strayed ones;
        // the copy taken out of the family stays remembered (it may be back),
        // unless a later copy was given its file's inode (removed outright).
        const size_t remembered = c.taken.empty() ? 3 : 4;
        int v = 20;
        while (v < 21 + static_cast<int>(QM_FAMILY_COPIES_PER_STRAY_LISTING) &&
               (KeptBodies(dir, "report.csv") != MadeLast(v - 1, 3) ||
                qm_family_recall(folder, name, "").versions.size() > remembered)) {
            ASSERT_NO_THROW(copy(++v)) << v;
        }
        std::string held;
        for (const std::string& b : KeptBodies(dir, "report.csv")) held += b + " ";
        EXPECT_EQ(KeptBodies(dir, "report.csv"), MadeLast(v - 1, 3)) << "after copy " << v << " kept: " << held;
        EXPECT_LE(qm_family_recall(folder, name, "").versions.size(), remembered)
            << "versions remembered after copy " << v;
        EXPECT_GE(qm_family_recall(folder, name, "").versions.size(), 3u) << "versions remembered after copy " << v;
        EXPECT_EQ(Slurp(dir + "/report~500.csv"), "theirs");
        // The copy given a name of no family is no copy to remove.
        if (std::string(c.what).find("no family") != std::string::npos) {
            EXPECT_EQ(Slurp(dir + "/kept-by-them.csv"), "v4");
            EXPECT_EQ(qm_family_recall(folder, name, "").versions.size(), 4u);
        }
    }
}

namespace {

// The highest number under report.csv's numbered name in dir (0: none).
uint32_t HighestReportNumber(const std::string& dir) {
    uint32_t high = 0;
    for (const std::string& entry : FolderNames(dir)) {
        if (entry.rfind("report~", 0) == 0) high = std::max(high, static_cast<uint32_t>(std::stoul(entry.substr(7))));
    }
    return high;
}

}  // namespace

// Keeping the last 30 copies in a folder its group may write, where a member
// of the group renames each new copy to a free higher number (so that a copy
// in 16 lists the folder) and takes the newest copy out of the family while a
// copy lists it: to a name of no family, or out of the folder (the listing
// misses it, as one does that meets it between two names), and right after
// back under a higher number, or under one lower than every other copy's.
// A copy that a listing misses keeps its place among those made: none of the
// last 30 made is ever removed, and once a listing has found them all,
// exactly the last 30 made stay.
TEST(NumberedAttack, ACopyAListingMissesKeepsItsPlaceAmongTheLastMade) {
    if (geteuid() != 0) GTEST_SKIP() << "a folder whose group may rename the service's copies needs root";
    constexpr int kKept = 30, kCopies = 80;
    struct Case {
        const char* what;
        const char* out;  // where the newest copy goes meanwhile
        bool lower;       // back under a number lower than every other copy's
        bool every;       // around every copy, not only those that list
    } cases[] = {
        {"to a name of no family around each copy that lists, back higher", "hold.csv", false, false},
        {"out of the folder around every copy, back higher", "away/hold.csv", false, true},
        {"to a name of no family around each copy that lists, back lower", "hold.csv", true, false},
    };
    // One row (a failed assertion ends it, not the others).
    const auto play = [](const Case& c) {
        const std::string dir = SharedFolder("attack_missed", false), src = MakeTempDir("attack_missed_src");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(mkdir((dir + "/away").c_str(), 0700), 0);
        // A version of before the start, high enough that the numbers below
        // every copy stay free.
        Put(dir + "/report~1000.csv", "before");
        Put(dir + "/report.csv", "v0");
        QmFile f;
        QmDirFd folder;
        std::string name;
        ASSERT_EQ(folder.TryOpenParent(dir + "/report.csv", name), 0);
        const auto copy = [&](int v) {
            Put(src + "/report.csv", "v" + std::to_string(v));
            std::string stored;
            f.CopySameFile(src, dir, "report.csv", stored, "ADD_NUM", false, false, 0, false, true, kKept);
        };
        const auto numbered = [](uint32_t n) { return "report~" + std::to_string(n) + ".csv"; };
        // The member's renames, made here: who renames a copy makes no
        // difference to the service (the file stays its own), and a child
        // for each would make most of the test's time.
        const auto move = [&](const std::string& from, const std::string& to) {
            return rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()) == 0;
        };
        // The copy out of the family (its body; none: ""), and its way back.
        std::string held;
        const auto back = [&] {
            return c.lower ? FreeReportNumber(dir, 1) : FreeReportNumber(dir, HighestReportNumber(dir) + 2);
        };
        uint64_t listings = 0;
        for (int v = 1; v <= kCopies; ++v) {
            // The copy lists where the family is new or its last listing is
            // a bound number of copies ago (a copy has strayed each time).
            const QmFamily family = qm_family_recall(folder, name, "");
            const bool lists = !family.versions_known ||
                               family.copies_since_listing >= QM_FAMILY_COPIES_PER_STRAY_LISTING - 1;
            if (!c.every && lists && v >= 2) {
                held = "v" + std::to_string(v - 2);
                const std::string from = ReportHolding(dir, held);
                ASSERT_FALSE(from.empty()) << v;
                ASSERT_TRUE(move(from, c.out)) << v;
            }
            const uint64_t before = qm_numbered_listings();
            ASSERT_NO_THROW(copy(v)) << v;
            if (v > 1) listings += qm_numbered_listings() - before;
            const std::multiset<std::string> kept = KeptBodies(dir, "report.csv");
            for (const std::string& last : MadeLast(v - 1, kKept)) {
                if (last == held) {
                    // Read plainly: the service's walk refuses the way to it.
                    std::ifstream in(dir + "/" + c.out);
                    ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), held) << "after copy " << v;
                } else {
                    ASSERT_EQ(kept.count(last), 1u) << last << " is gone after copy " << v;
                }
            }
            // The copy held comes back; the newest goes to a free higher
            // number, or out of the family until after the next copy.
            const std::string newest = ReportHolding(dir, "v" + std::to_string(v - 1));
            ASSERT_FALSE(newest.empty()) << v;
            const uint32_t back_at = held.empty() ? 0 : back();
            const std::string to =
                c.every ? c.out : numbered(FreeReportNumber(dir, std::max(HighestReportNumber(dir), back_at) + 2));
            ASSERT_TRUE((held.empty() || move(c.out, numbered(back_at))) && move(newest, to)) << v;
            held = c.every ? "v" + std::to_string(v - 1) : "";
        }
        EXPECT_LE(listings, (kCopies - 1) / QM_FAMILY_COPIES_PER_STRAY_LISTING + 1);
        if (!held.empty()) {
            ASSERT_TRUE(move(c.out, numbered(back())));
        }
        // Copies nobody touches, until a listing has found the strayed ones.
        int v = kCopies;
        while (v < kCopies + 1 + static_cast<int>(QM_FAMILY_COPIES_PER_STRAY_LISTING) &&
               KeptBodies(dir, "report.csv") != MadeLast(v - 1, kKept)) {
            ASSERT_NO_THROW(copy(++v)) << v;
        }
        EXPECT_EQ(KeptBodies(dir, "report.csv"), MadeLast(v - 1, kKept)) << "after copy " << v;
        EXPECT_EQ(qm_family_recall(folder, name, "").versions.size(), static_cast<size_t>(kKept));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        play(c);
    }
}

// Copies taken out of the folder one after the other (keeping the last 3):
// each stays remembered, in case it comes back, but the family's memory
// stays bound, the oldest of them forgotten first.
TEST(NumberedAttack, CopiesTakenOutOfTheFolderAreRememberedBounded) {
    if (geteuid() != 0) GTEST_SKIP() << "a folder whose group may rename the service's copies needs root";
    const std::string dir = SharedFolder("attack_strays", false), src = MakeTempDir("attack_strays_src");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "/away").c_str(), 0700), 0);
    Put(dir + "/report.csv", "v0");
    QmFile f;
    QmDirFd folder;
    std::string name;
    ASSERT_EQ(folder.TryOpenParent(dir + "/report.csv", name), 0);
    const size_t bound = 3 + QM_FAMILY_STRAYS_PAST_KEPT;
    for (int v = 1; v <= static_cast<int>(bound) + 20; ++v) {
        Put(src + "/report.csv", "v" + std::to_string(v));
        std::string stored;
        ASSERT_NO_THROW(f.CopySameFile(src, dir, "report.csv", stored, "ADD_NUM", false, false, 0, false, true, 3));
        // Who moves it makes no difference to the family's memory.
        const std::string from = ReportHolding(dir, "v" + std::to_string(v - 1));
        ASSERT_FALSE(from.empty()) << v;
        ASSERT_EQ(rename((dir + "/" + from).c_str(), (dir + "/away/" + from).c_str()), 0) << v;
        const std::vector<QmMadeVersion> versions = qm_family_recall(folder, name, "").versions;
        ASSERT_EQ(versions.size(), std::min(static_cast<size_t>(v), bound)) << v;
        ASSERT_EQ(versions.back().name, from) << v;
    }
}

namespace {

// The name under stem's numbers in dir whose file holds body ("" where
// none does).
std::string CopyHolding(const std::string& dir, const std::string& stem, const std::string& body) {
    for (const std::string& entry : FolderNames(dir)) {
        if (entry.rfind(stem + "~", 0) == 0 && Slurp(dir + "/" + entry) == body) return entry;
    }
    return "";
}

// The member of the folder's group exchanges the names of the copies of dir
// holding a and b.
bool SwapCopies(const std::string& dir, const std::string& stem, const std::string& a, const std::string& b) {
    const std::string from = CopyHolding(dir, stem, a), to = CopyHolding(dir, stem, b);
    return !from.empty() && !to.empty() && AsAttacker(dir, [&] {
        return rename(from.c_str(), "swap.tmp") == 0 && rename(to.c_str(), from.c_str()) == 0 &&
               rename("swap.tmp", to.c_str()) == 0;
    });
}

}  // namespace

// Keeping the last 3 copies of a family the process has forgotten (more
// families were used since than it keeps): before each copy, another
// account fills every free number but one it chooses (a sticky folder), so
// that the version in place takes that one, high or low; or a member of the
// folder's group exchanges the names of the oldest and the newest copies.
// Whatever their numbers say, the copies kept are the last 3 made.
TEST(NumberedAttack, AForgottenFamilyKeepsTheLastMade) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    if (qm_birth_of(AT_FDCWD, MakeTempDir("attack_forgotten_births")) == 0) {
        GTEST_SKIP() << "the test folders' file system keeps no time a file was made";
    }
    const int chosen[] = {1, 9, 2, 5, 3, 8, 4};
    struct Case {
        const char* what;
        std::string name;
        bool sticky;
        std::function<bool(const std::string& dir, const std::string& stem, int step)> act;
    } cases[] = {
        {"every free number but one filled", std::string(249, 'f') + ".txt", true,
         [&](const std::string& dir, const std::string& stem, int step) {
             for (int n = 1; n <= 9; ++n) {
                 const std::string entry = stem + "~" + std::to_string(n) + ".txt", path = dir + "/" + entry;
                 struct stat st;
                 if (lstat(path.c_str(), &st) == 0 && st.st_uid == kAttacker && unlink(path.c_str()) != 0) return false;
                 if (n != chosen[step - 1] && lstat(path.c_str(), &st) != 0 && !PlantTheirs(dir, entry)) return false;
             }
             return true;
         }},
        {"the oldest and the newest copies swapped", "report.csv", false,
         [](const std::string& dir, const std::string& stem, int step) {
             return step < 4 ||
                    SwapCopies(dir, stem, "v" + std::to_string(step - 4), "v" + std::to_string(step - 2));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = SharedFolder("attack_forgotten", c.sticky), src = MakeTempDir("attack_forgotten_src");
        ASSERT_FALSE(dir.empty());
        const std::string stem = c.name.substr(0, c.name.rfind('.'));
        Put(dir + "/" + c.name, "v0");
        QmDirFd folder(dir);
        QmFile f;
        for (int step = 1; step <= static_cast<int>(std::size(chosen)); ++step) {
            UseMoreFamiliesThanKept(dir);
            ASSERT_FALSE(qm_family_recall(folder, c.name, "").versions_known) << step;
            ASSERT_TRUE(c.act(dir, stem, step)) << step;
            Put(src + "/" + c.name, "v" + std::to_string(step));
            std::string stored;
            ASSERT_NO_THROW(f.CopySameFile(src, dir, c.name, stored, "ADD_NUM", false, false, 0, false, true, 3))
                << step;
            ASSERT_EQ(Slurp(dir + "/" + c.name), "v" + std::to_string(step));
            std::string held;
            for (const std::string& b : KeptBodies(dir, c.name)) held += b + " ";
            EXPECT_EQ(KeptBodies(dir, c.name), MadeLast(step - 1, 3)) << "after copy " << step << " kept: " << held;
        }
    }
}
