// A file system that refuses unnamed files (O_TMPFILE), as some do: every
// openat of this program that asks for one is refused below, and the
// temporary files of the folder layer are made under their names and locked
// at once. A sweep may come between the two steps; the file is then made
// again, so that no write fails and no file being written is taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "file_test_util.h"
#include "qm_fd.h"
#include "test_env.h"

namespace {

std::atomic<int> g_refused{0};

}  // namespace

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        ++g_refused;
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

// Made under its name, the temporary file is held from then on: another
// descriptor cannot take its lock while the writer's is open.
TEST(QmDirFdWithoutUnnamedFiles, ATemporaryFileIsMadeUnderItsNameAndHeld) {
    const std::string dir = MakeTempDir("notmpfile");
    QmDirFd folder(dir);
    std::string tmp;
    QmFd out = folder.CreateTemp("data.bin", tmp, 0600);
    EXPECT_GT(g_refused.load(), 0) << "the unnamed file was not refused";
    ASSERT_TRUE(out.IsOpen());
    EXPECT_EQ(FolderNames(dir), std::set<std::string>{tmp});
    QmFd other(open((dir + "/" + tmp).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other.IsOpen());
    EXPECT_NE(flock(other.Get(), LOCK_EX | LOCK_NB), 0);
    QmDirFd(dir).SweepDeadTemps(qm_temp_name_pid, nullptr);
    EXPECT_EQ(FolderNames(dir), std::set<std::string>{tmp});
    out.Reset();
    EXPECT_EQ(flock(other.Get(), LOCK_EX | LOCK_NB), 0);
}

TEST(QmDirFdWithoutUnnamedFiles, ASweepNeverTakesAFileBeingWritten) {
    ExpectSweepsTakeNoFileBeingWritten();
    EXPECT_GT(g_refused.load(), 0) << "the unnamed file was not refused";
}
