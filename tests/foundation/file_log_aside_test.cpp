// A log in a folder others may write: a log another process of the service
// holds aside is not taken for a leftover.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "file_test_util.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

// A log of dir at a 1 KiB limit whose family the start learned.
struct SharedLog {
    QmFile f;
    std::string path;
    explicit SharedLog(const std::string& dir) : path(dir + "/x.log") {
        f.SetLogFile(path.c_str());
        f.SetLogMaxSize(1);
        f.TestLogFiles();
    }
};

}  // namespace

// A log aside that another process of the service holds (locked: it is
// still numbering it) is left to it by a start beside it; once nobody holds
// one, the next start numbers it.
TEST(LogAside, AStartLeavesALogAsideThatAnotherProcessHolds) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = MakeTempDir("aside_held");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string aside = dir + "/.x.log.0011223344556677.moving";
    Put(aside, "held by another process");
    const int held = open(aside.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    {
        SharedLog log(dir);
        ASSERT_TRUE(QmFile::AwaitMovedLogs(10000));
        EXPECT_EQ(Slurp(aside), "held by another process");
        EXPECT_EQ(FolderNames(dir).count("x~1.log"), 0u);
    }
    close(held);
    // Another start: a process of its own, which names the folder by a path
    // of its own (a link of root's in a folder only root may write), as a
    // start learns each log path once.
    const std::string alias = MakeTempDir("aside_held_alias") + "/logs";
    ASSERT_EQ(symlink(dir.c_str(), alias.c_str()), 0);
    const pid_t next = fork();
    if (next == 0) {
        try {
            SharedLog log(alias);
            _exit(QmFile::AwaitMovedLogs(10000) && Slurp(dir + "/x~1.log") == "held by another process" ? 0 : 1);
        } catch (...) {
            _exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(next, &status, 0), next);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next start left the log aside: " << status;
}
