// A file system that keeps no time a file was made (statx tells none, as on
// network file systems): every statx of this program answers without it.
// The copies of a family the process does not remember go as their numbers
// tell, a family it remembers as it made them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <string>

#include "file_numbered.h"
#include "file_test_util.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

std::atomic<int> g_births_hidden{0};

}  // namespace

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
    const int r = static_cast<int>(syscall(SYS_statx, dirfd, path, flags, mask, buf));
    if (r == 0 && (buf->stx_mask & STATX_BTIME) != 0) {
        buf->stx_mask &= ~static_cast<unsigned int>(STATX_BTIME);
        buf->stx_btime = {};
        ++g_births_hidden;
    }
    return r;
}

// Keeping the last 3 copies in a folder every account may write, 12 copies
// as fast as they come: one family forgotten before each copy (its numbers
// tell the order, nobody steering them), one remembered while another
// account fills every free number but one it chooses before each copy (the
// process's memory tells the order). Either way the copies kept are the
// last 3 made.
TEST(NumberedWithoutBirths, CopiesKeepTheLastMadeByTheirNumbersOrByTheMemory) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    struct Case {
        const char* what;
        std::string name;
        bool forget;
    } cases[] = {{"forgotten before each copy", "report.csv", true},
                 {"remembered, the numbers steered", std::string(249, 'n') + ".txt", false}};
    const int chosen[] = {1, 9, 2, 5, 3, 8, 4, 7, 6, 1, 9, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir("nobirth"), src = MakeTempDir("nobirth_src");
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        const std::string& name = c.name;
        const std::string stem = name.substr(0, name.rfind('.'));
        Put(dir + "/" + name, "v0");
        QmFile f;
        const int before = g_births_hidden.load();
        for (int step = 1; step <= static_cast<int>(std::size(chosen)); ++step) {
            if (c.forget) {
                UseMoreFamiliesThanKept(dir);
            } else {
                for (int n = 1; n <= 9; ++n) {
                    const std::string path = dir + "/" + stem + "~" + std::to_string(n) + ".txt";
                    struct stat st;
                    if (lstat(path.c_str(), &st) == 0 && st.st_uid != 0) {
                        ASSERT_EQ(unlink(path.c_str()), 0);
                    }
                    if (n == chosen[step - 1] || lstat(path.c_str(), &st) == 0) continue;
                    Put(path, "theirs");
                    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
                }
            }
            Put(src + "/" + name, "v" + std::to_string(step));
            std::string stored;
            ASSERT_NO_THROW(f.CopySameFile(src, dir, name, stored, "ADD_NUM", false, false, 0, false, true, 3)) << step;
            EXPECT_EQ(KeptBodies(dir, name), MadeLast(step - 1, 3)) << "after copy " << step;
        }
        EXPECT_GT(g_births_hidden.load(), before) << "no birth was asked for";
    }
}
