// Another account against the numbered names of a folder it may write:
// the versions kept, a rotation's STOP, the records of a log's writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "qm_file.h"
#include "qm_numbered.h"
#include "test_env.h"

namespace {

constexpr uid_t kAttacker = 65534;

// Another account's empty file at name in dir.
bool PlantTheirs(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    Put(path, "theirs");
    return chown(path.c_str(), kAttacker, kAttacker) == 0;
}

// What the service's own numbered copies of name in dir hold.
std::multiset<std::string> KeptBodies(const std::string& dir, const std::string& name) {
    std::multiset<std::string> bodies;
    const std::string stem = name.substr(0, name.rfind('.'));
    for (const std::string& entry : FolderNames(dir)) {
        struct stat st;
        if (entry.rfind(stem + "~", 0) != 0 || lstat((dir + "/" + entry).c_str(), &st) != 0 ||
            st.st_uid != geteuid()) {
            continue;
        }
        bodies.insert(Slurp(dir + "/" + entry));
    }
    return bodies;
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
