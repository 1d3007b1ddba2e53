// Another account that takes the log's name the moment it is free: every
// rename of this program that frees a name "x.log" is followed at once by
// that account's file at the name (what one who spins on O_CREAT|O_EXCL
// there wins sooner or later), so the race is played the same way every
// time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "file_test_util.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_taken{0};
constexpr const char* kLog = "x.log";
constexpr uid_t kOther = 65534;

}  // namespace

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) noexcept {
    const int r = static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
    if (r == 0 && g_armed && (flags & RENAME_EXCHANGE) == 0 && std::strcmp(oldpath, kLog) == 0) {
        const int fd = openat(olddirfd, kLog, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            fchownat(olddirfd, kLog, kOther, kOther, AT_SYMLINK_NOFOLLOW);
            close(fd);
            ++g_taken;
        }
    }
    return r;
}

namespace {

// Counts the records "r: <n>" in the files of dir.
int RecordsIn(const std::string& dir) {
    int count = 0;
    for (const std::string& name : FolderNames(dir)) {
        const std::string body = Slurp(dir + "/" + name);
        for (size_t at = body.find("\nr: "); at != std::string::npos; at = body.find("\nr: ", at + 1)) ++count;
    }
    return count;
}

}  // namespace

// In a log folder every account may write, the log rotates again and again
// (its first rotation lists the folder, the others are numbered from what
// the start learned): its name is never free for the other account to
// take, and no record is lost.
TEST(LogSquat, TheLogsNameIsNeverFreeForAnotherAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    for (const bool learned : {true, false}) {
        SCOPED_TRACE(learned ? "the family learned at the start" : "the family not known yet");
        const std::string dir = MakeTempDir(learned ? "squat_learned" : "squat_new");
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        QmFile f;
        f.SetLogFile((dir + "/" + kLog).c_str());
        f.SetLogMaxSize(1);
        if (learned) f.TestLogFiles();
        g_taken = 0;
        g_armed = true;
        constexpr int kRecords = 40;
        for (int n = 0; n < kRecords; ++n) {
            QmInfo info;
            info.AddRow("r", std::to_string(n) + std::string(200, '.'));
            f.PrintInfoInLogFile(info);
        }
        ASSERT_TRUE(QmFile::AwaitMovedLogs(10000));
        g_armed = false;
        EXPECT_EQ(g_taken.load(), 0) << "the other account took the log's name";
        EXPECT_EQ(RecordsIn(dir), kRecords);
        struct stat st;
        ASSERT_EQ(lstat((dir + "/" + kLog).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
    }
}
