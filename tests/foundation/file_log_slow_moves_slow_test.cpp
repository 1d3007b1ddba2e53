// A log folder whose renames and links take seconds each (a network file
// system, a FUSE folder), with or without the rename flags: every rename and
// link of this program waits kMoveTime while armed, and one that asks for a
// flag is refused where the folder has none, as such a file system refuses
// it. Where others may write the folder, another account takes the log's
// name the moment a call of this program frees it (what one who spins on
// O_CREAT|O_EXCL there wins sooner or later).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "qm_file.h"
#include "qm_info.h"
#include "test_env.h"
#include "wait_until.h"

namespace {

constexpr std::chrono::seconds kMoveTime{3};
constexpr const char* kLog = "x.log";
constexpr uid_t kOther = 65534;

std::atomic<bool> g_armed{false};
std::atomic<bool> g_no_flags{false};
// Another account that takes the log's name whenever it is free.
std::atomic<bool> g_squatter{false};
std::atomic<int> g_taken{0};

void SlowMove() {
    if (g_armed) std::this_thread::sleep_for(kMoveTime);
}

// After a call that may have freed the log's name in dir.
void TakeIfFree(int dir, const char* freed) {
    if (!g_armed || !g_squatter || std::strcmp(freed, kLog) != 0) return;
    const int fd = openat(dir, kLog, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    fchownat(dir, kLog, kOther, kOther, AT_SYMLINK_NOFOLLOW);
    close(fd);
    ++g_taken;
}

}  // namespace

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) noexcept {
    if (g_armed && g_no_flags && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    SlowMove();
    const int r = static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
    if (r == 0 && (flags & RENAME_EXCHANGE) == 0) TakeIfFree(olddirfd, oldpath);
    return r;
}

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) noexcept {
    SlowMove();
    const int r = static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0));
    if (r == 0) TakeIfFree(olddirfd, oldpath);
    return r;
}

extern "C" int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) noexcept {
    SlowMove();
    return static_cast<int>(syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags));
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) noexcept {
    const int r = static_cast<int>(syscall(SYS_unlinkat, dirfd, path, flags));
    if (r == 0) TakeIfFree(dirfd, path);
    return r;
}

namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void KeepLine(int, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.push_back(text);
}

// The records the system log counted lost for the log at path.
int CountedLost(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    int lost = 0;
    const std::string tag = "records lost: ";
    for (const std::string& line : g_lines) {
        const size_t at = line.find(tag);
        if (line.find(path) != std::string::npos && at != std::string::npos) {
            lost += std::atoi(line.c_str() + at + tag.size());
        }
    }
    return lost;
}

// The numbers of the records "r: <n>" in the log's versions, oldest first
// (by their numbers), then in the log; largest receives the largest file,
// errors the error records.
std::vector<int> RecordsInOrder(const std::string& dir, size_t& largest, int& errors) {
    std::map<long, std::string> versions;
    for (const std::string& name : FolderNames(dir)) {
        if (name.rfind("x~", 0) == 0) versions[std::atol(name.c_str() + 2)] = name;
    }
    std::vector<std::string> files;
    for (const auto& [n, name] : versions) files.push_back(name);
    // In a folder of the service's own the log's name is free from its
    // move until the next record.
    if (FolderNames(dir).count(kLog) != 0) files.push_back(kLog);
    std::vector<int> order;
    largest = 0;
    errors = 0;
    for (const std::string& name : files) {
        const std::string body = Slurp(dir + "/" + name);
        largest = std::max(largest, body.size());
        for (size_t at = body.find("____ERROR____"); at != std::string::npos; at = body.find("____ERROR____", at + 1)) {
            ++errors;
        }
        for (size_t at = body.find("\nr: "); at != std::string::npos; at = body.find("\nr: ", at + 1)) {
            order.push_back(std::atoi(body.c_str() + at + 4));
        }
    }
    return order;
}

struct SlowCase {
    const char* what;
    mode_t folder;  // the log folder's mode
    bool no_flags;  // the file system refuses the rename flags
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.what; }

class LogInASlowFolder : public ::testing::TestWithParam<SlowCase> {};

}  // namespace

// A writer of the log never waits more than a second for a rotation, whose
// moves here take seconds each: the records it cannot write meanwhile are
// held within the log's bound, or lost and counted, and those written keep
// their order across the versions. Where others may write the folder the
// log's name is never free for another account, the exchange or not.
TEST_P(LogInASlowFolder, NoWriterWaitsForTheMovesOfARotation) {
    if (geteuid() != 0) GTEST_SKIP() << "another account's entry needs root";
    const SlowCase& c = GetParam();
    const std::string dir = MakeTempDir("slow_moves");
    ASSERT_EQ(chmod(dir.c_str(), c.folder), 0);
    const std::string log = dir + "/" + kLog;
    QmFile::SetSyslogSink(KeepLine);
    QmFile f;
    f.SetLogFile(log.c_str());
    f.SetLogMaxSize(1);
    f.TestLogFiles();
    g_no_flags = c.no_flags;
    g_squatter = (c.folder & S_IWOTH) != 0;
    g_taken = 0;
    g_armed = true;
    constexpr int kRecords = 16;
    double longest = 0;
    for (int n = 0; n < kRecords; ++n) {
        QmInfo info;
        info.AddRow("r", std::to_string(n) + std::string(300, '.'));
        const auto t0 = std::chrono::steady_clock::now();
        f.PrintInfoInLogFile(info);
        longest = std::max(longest, testwait::Since(t0));
    }
    const bool settled = QmFile::AwaitMovedLogs(120000);
    g_armed = false;
    QmFile::TellLostRecords();
    QmFile::SetSyslogSink(nullptr);
    EXPECT_TRUE(settled) << "the rotations never ended";
    EXPECT_LT(longest, 1.5) << "a writer waited for the moves";
    size_t largest = 0;
    int errors = 0;
    const std::vector<int> order = RecordsInOrder(dir, largest, errors);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(order);
    EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), order.size()) << ::testing::PrintToString(order);
    EXPECT_EQ(static_cast<int>(order.size()) + CountedLost(log), kRecords) << ::testing::PrintToString(order);
    EXPECT_GE(order.size(), 4u);
    EXPECT_LE(largest, 2048u + 400u);
    EXPECT_EQ(errors, 0) << "a slow folder is no failure";
    EXPECT_EQ(g_taken.load(), 0) << "the other account took the log's name";
    struct stat st;
    if (g_squatter) {
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    for (const std::string& name : FolderNames(dir)) {
        EXPECT_TRUE(name == kLog || name.rfind("x~", 0) == 0) << "left: " << name;
    }
}

namespace {

const SlowCase kSlowCases[] = {
    {"OwnNoFlags", 0755, true},         // a folder of the service's own, no rename flags
    {"OwnFlags", 0755, false},          // a folder of the service's own, the flags there
    {"StickyNoFlags", 01777, true},     // a sticky folder every account may write, no rename flags
    {"StickyExchange", 01777, false},   // the same with the exchange there
    {"OpenNoFlags", 0777, true},        // every account may write, no sticky bit, no rename flags
};

std::string SlowCaseName(const ::testing::TestParamInfo<SlowCase>& info) { return info.param.what; }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Folders, LogInASlowFolder, ::testing::ValuesIn(kSlowCases), SlowCaseName);

namespace {

// The descriptors of this process open on the file st is, but skip (each
// looked at by its name under /proc, never used: other threads open and
// close theirs meanwhile).
int DescriptorsOn(const struct stat& st, int skip) {
    int count = 0;
    for (const std::string& name : FolderNames("/proc/self/fd")) {
        struct stat at;
        if (std::atoi(name.c_str()) != skip && stat(("/proc/self/fd/" + name).c_str(), &at) == 0 &&
            at.st_dev == st.st_dev && at.st_ino == st.st_ino) {
            ++count;
        }
    }
    return count;
}

// The name of a log moved aside in dir (empty while there is none).
std::string AsideIn(const std::string& dir) {
    for (const std::string& name : FolderNames(dir)) {
        if (name.rfind(".x.log.", 0) == 0) return name;
    }
    return "";
}

}  // namespace

// One who may read a log holds its lock when the log moves aside: the log
// aside is numbered all the same, and meanwhile (here its move to the
// number takes seconds) the process keeps no descriptor of it, since a
// descriptor without the lock holds nothing for it.
TEST(LogAsideInASlowFolder, AFailedLockKeepsNoDescriptor) {
    if (geteuid() != 0) GTEST_SKIP() << "a shared folder of root's needs root";
    const std::string dir = MakeTempDir("slow_lock");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string log = dir + "/" + kLog;
    Put(log, std::string(1100, 'a'));
    const int other = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    struct stat held;
    ASSERT_EQ(fstat(other, &held), 0);
    QmFile f;
    f.SetLogFile(log.c_str());
    f.SetLogMaxSize(1);
    g_no_flags = false;
    g_squatter = false;
    g_armed = true;
    QmInfo info;
    info.AddRow("r", "moved aside");
    f.PrintInfoInLogFile(info);
    std::string aside;
    EXPECT_TRUE(testwait::Until([&] { return !(aside = AsideIn(dir)).empty(); })) << "the log never moved aside";
    EXPECT_EQ(DescriptorsOn(held, other), 0) << aside;
    const bool settled = QmFile::AwaitMovedLogs(120000);
    g_armed = false;
    close(other);
    EXPECT_TRUE(settled);
    EXPECT_EQ(Slurp(dir + "/x~1.log").substr(0, 1100), std::string(1100, 'a'));
}
