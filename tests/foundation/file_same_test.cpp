// Same-name copies: the three modes, rotation with kept versions, date
// folders on a fixed clock, companions, the size check, and copies racing for
// one numbered name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <thread>

#include "file_test_util.h"
#include "qm_file.h"
#include "qm_numbered.h"
#include "test_env.h"
#include "test_files.h"

namespace {

using NameList = std::vector<std::string>;

constexpr time_t kSameMoment = 1709622489;  // 2024-03-05 07:08:09 UTC
time_t SameClock() { return kSameMoment; }

std::string Get(const std::string& path) {
    QmFile f;
    std::string text;
    f.ReadFileString(path, text);
    return text;
}

NameList Files(const std::string& dir) {
    QmFile f;
    NameList names;
    f.GetListFilesFromDir(dir, "*", true, names);
    std::sort(names.begin(), names.end());
    return names;
}

class SameName : public ::testing::Test {
protected:
    void SetUp() override {
        QmSetClock(SameClock);
        src = MakeTempDir("src");
        dst = MakeTempDir("dst");
        Put(src + "/a.txt", "new");
        Put(src + "/a.txt.p7d", "new-sign");
    }
    void TearDown() override { QmSetClock(nullptr); }

    // Copies a.txt from src to dst; returns the stored name.
    std::string Copy(const std::string& mode, bool sign = false, bool keep = false, int32_t kept = 0,
                     bool dates = false) {
        std::string stored = "stale";
        f.CopySameFile(src, dst, "a.txt", stored, mode, sign, false, 0, dates, keep, kept);
        return stored;
    }

    QmFile f;
    std::string src, dst;
};

}  // namespace

TEST_F(SameName, ModesTable) {
    struct Case {
        const char* mode;
        NameList before;      // present in the target folder, each holding "old"
        const char* stored;
        NameList after;
        const char* new_at;  // the file that holds the new content
    } cases[] = {
        {"ADD_NUM", {}, "a.txt", {"a.txt"}, "a.txt"},
        {"ADD_NUM", {"a.txt", "a~1.txt", "a~2.txt", "a~3.txt"}, "a~4.txt",
         {"a.txt", "a~1.txt", "a~2.txt", "a~3.txt", "a~4.txt"}, "a~4.txt"},
        {"add_num", {"a.txt"}, "a~1.txt", {"a.txt", "a~1.txt"}, "a~1.txt"},
        {"", {"a.txt"}, "a~1.txt", {"a.txt", "a~1.txt"}, "a~1.txt"},
        {"APPEND", {"a.txt", "a~2.txt"}, "a~1.txt", {"a.txt", "a~1.txt", "a~2.txt"}, "a~1.txt"},
        {"REPLACE", {"a.txt"}, "a.txt", {"a.txt"}, "a.txt"},
        {"REPLACE", {}, "a.txt", {"a.txt"}, "a.txt"},
        {"ERROR", {}, "a.txt", {"a.txt"}, "a.txt"},
    };
    for (const Case& c : cases) {
        dst = MakeTempDir("dst");
        for (const std::string& n : c.before) Put(dst + "/" + n, "old");
        EXPECT_EQ(Copy(c.mode), c.stored) << c.mode;
        EXPECT_EQ(Files(dst), c.after) << c.mode;
        EXPECT_EQ(Get(dst + "/" + c.new_at), "new") << c.mode;
        for (const std::string& n : c.after) {
            if (n != c.new_at) {
                EXPECT_EQ(Get(dst + "/" + n), "old") << c.mode << " " << n;
            }
        }
    }
}

TEST_F(SameName, ErrorModeRefusesAnExistingTarget) {
    Put(dst + "/a.txt", "old");
    const std::string dated = dst + "/2024/03/05/";
    f.IfNotExistMakeDirRecursive(dated);
    Put(dated + "a.txt", "old");
    QmErr e = Caught([&] { Copy("ERROR", true, false, 0, true); });
    EXPECT_EQ(e.mess_1, "Ошибка функции копирования файлов");
    EXPECT_EQ(e.mess_2, "Файл с таким именем уже существует в каталоге назначения");
    EXPECT_EQ(e.func_1, "CopySameFile");
    EXPECT_EQ(e.func_2, "(mode_same == ERROR)");
    EXPECT_EQ(e.opt_param, src + "/");
    EXPECT_EQ(e.str_param, dated);
    EXPECT_EQ(e.ext_param, "a.txt");
    EXPECT_EQ(Files(dated), NameList{"a.txt"});
    EXPECT_EQ(Get(dated + "a.txt"), "old");

    e = Caught([&] { Copy("ERROR"); });
    EXPECT_EQ(e.str_param, dst + "/");
    EXPECT_EQ(Get(dst + "/a.txt"), "old");
    EXPECT_EQ(Files(dst), NameList{"a.txt"});
}

TEST_F(SameName, CompanionsFollowTheDataFile) {
    Put(dst + "/a.txt", "old");
    Put(dst + "/a.txt.p7d", "old-sign");
    for (int i = 1; i <= 3; ++i) Put(dst + "/a~" + std::to_string(i) + ".txt", "old");
    EXPECT_EQ(Copy("ADD_NUM", true), "a~4.txt");
    EXPECT_EQ(Get(dst + "/a~4.txt.p7d"), "new-sign");
    EXPECT_EQ(Get(dst + "/a.txt.p7d"), "old-sign");

    EXPECT_EQ(Copy("REPLACE", true), "a.txt");
    EXPECT_EQ(Get(dst + "/a.txt"), "new");
    EXPECT_EQ(Get(dst + "/a.txt.p7d"), "new-sign");

    // A missing companion fails after the data file has been copied.
    f.RemoveFile(src + "/a.txt.p7d");
    dst = MakeTempDir("dst");
    EXPECT_THROW(Copy("ADD_NUM", true), QmErr);
    EXPECT_EQ(Get(dst + "/a.txt"), "new");
}

// A target folder that every account may write (sticky, 1777) holds names
// of another account where the copy and its companion would go. The pair
// never takes such a name: "ADD_NUM" takes the first number free for both,
// and in "REPLACE" a companion that cannot be placed (a folder stands at its
// name) costs nothing, not the other account's file at the data's name.
TEST_F(SameName, APairNeverTakesANameOfAnotherAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* mode;
        NameList foreign;       // files of another account
        const char* folder;  // a folder of another account, or nullptr
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"ADD_NUM", {"a.txt.p7d"}, nullptr, "a~1.txt"},
        {"ADD_NUM", {"a.txt", "a~1.txt.p7d"}, nullptr, "a~2.txt"},
        {"REPLACE", {"a.txt"}, "a.txt.p7d", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.foreign.back());
        dst = MakeTempDir("dst");
        ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
        for (const std::string& n : c.foreign) {
            Put(dst + "/" + n, "theirs " + n);
            ASSERT_EQ(chown((dst + "/" + n).c_str(), kOther, kOther), 0);
        }
        if (c.folder != nullptr) {
            ASSERT_EQ(mkdir((dst + "/" + c.folder).c_str(), 0755), 0);
        }
        NameList expected = c.foreign;
        if (c.stored != nullptr) {
            EXPECT_EQ(Copy(c.mode, true), c.stored);
            EXPECT_EQ(Get(dst + "/" + c.stored), "new");
            EXPECT_EQ(Get(dst + "/" + c.stored + ".p7d"), "new-sign");
            expected.push_back(c.stored);
            expected.push_back(std::string(c.stored) + ".p7d");
        } else {
            EXPECT_THROW(Copy(c.mode, true), QmErr);
        }
        for (const std::string& n : c.foreign) {
            SCOPED_TRACE(n);
            EXPECT_EQ(Get(dst + "/" + n), "theirs " + n);
            struct stat st {};
            ASSERT_EQ(lstat((dst + "/" + n).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOther);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Files(dst), expected);
    }
}

TEST_F(SameName, RotationKeepsTheNewestVersions) {
    Put(dst + "/a.txt", "v3");
    Put(dst + "/a~1.txt", "v1");
    Put(dst + "/a~2.txt", "v2");
    Put(dst + "/b~1.txt", "other");
    EXPECT_EQ(Copy("ERROR", true, true, 2), "a.txt");  // the mode is not consulted
    EXPECT_EQ(Files(dst), (NameList{"a.txt", "a.txt.p7d", "a~2.txt", "a~3.txt", "b~1.txt"}));
    EXPECT_EQ(Get(dst + "/a~3.txt"), "v3");
    EXPECT_EQ(Get(dst + "/a.txt"), "new");

    Put(src + "/a.txt", "newer");
    EXPECT_EQ(Copy("ADD_NUM", false, true, 2), "a.txt");
    EXPECT_EQ(Files(dst), (NameList{"a.txt", "a.txt.p7d", "a~3.txt", "a~4.txt", "b~1.txt"}));
    EXPECT_EQ(Get(dst + "/a~4.txt"), "new");
    EXPECT_EQ(Get(dst + "/a.txt"), "newer");
}

TEST_F(SameName, RotationEdges) {
    // Target absent: a plain copy, numbered copies untouched.
    for (int i = 1; i <= 4; ++i) Put(dst + "/a~" + std::to_string(i) + ".txt", "old");
    EXPECT_EQ(Copy("ADD_NUM", false, true, 1), "a.txt");
    EXPECT_EQ(Files(dst).size(), 5u);

    // A copy's number is the digits its part of the name begins with
    // (a~7b.txt is 7, a~0042.txt is 42); a copy of the service's own
    // whose part holds no number (a~old.txt) counts as 0: the first to go
    // once more than N copies stand.
    struct Other {
        const char* name;
        int32_t kept;
        const char* rotated;  // the name the version in place takes
        bool stays;           // the other copy is kept
    } others[] = {
        {"a~old.txt", 1, "a~1.txt", false},
        {"a~old.txt", 2, "a~1.txt", true},
        {"a~.txt", 1, "a~1.txt", false},
        {"a~-5.txt", 1, "a~1.txt", false},
        {"a~+2.txt", 1, "a~1.txt", false},
        {"a~2147483648.txt", 1, "a~1.txt", false},
        {"a~7b.txt", 1, "a~8.txt", false},
        {"a~7b.txt", 2, "a~8.txt", true},
        {"a~0042.txt", 2, "a~43.txt", true},
        {"a~01.txt", 1, "a~2.txt", false},
    };
    for (const Other& o : others) {
        SCOPED_TRACE(std::string(o.name) + ", keeping " + std::to_string(o.kept));
        dst = MakeTempDir("dst");
        Put(dst + "/a.txt", "old");
        Put(dst + "/" + o.name, "other copy");
        EXPECT_EQ(Copy("ADD_NUM", false, true, o.kept), "a.txt");
        NameList want{"a.txt", o.rotated};
        if (o.stays) want.push_back(o.name);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Files(dst), want);
        EXPECT_EQ(Get(dst + "/" + o.rotated), "old");
        EXPECT_EQ(Get(dst + "/a.txt"), "new");
    }
    // Only number-less copies besides the version in place: the oldest of
    // them go first, whatever their names.
    dst = MakeTempDir("dst");
    Put(dst + "/a.txt", "old");
    for (const char* n : {"a~old.txt", "a~x.txt", "a~5.txt"}) Put(dst + "/" + n, "other copy");
    EXPECT_EQ(Copy("ADD_NUM", false, true, 2), "a.txt");
    EXPECT_EQ(Files(dst), (NameList{"a.txt", "a~5.txt", "a~6.txt"}));

    // N = 0 or below, or keep-last off: the mode decides.
    for (int32_t kept : {0, -3}) {
        dst = MakeTempDir("dst");
        Put(dst + "/a.txt", "old");
        EXPECT_EQ(Copy("ADD_NUM", false, true, kept), "a~1.txt");
        EXPECT_THROW(Copy("ERROR", false, true, kept), QmErr);
    }

    // A file name holding "*" or "?" is matched literally: neighbours that a
    // wildcard would catch are never renumbered or deleted.
    Put(src + "/r*.txt", "new");
    dst = MakeTempDir("dst");
    Put(dst + "/r*.txt", "old");
    Put(dst + "/r*~1.txt", "v1");
    Put(dst + "/rX~5.txt", "keep me");
    Put(dst + "/r~9.txt", "keep me too");
    std::string stored;
    f.CopySameFile(src, dst, "r*.txt", stored, "ADD_NUM", false, false, 0, false, true, 1);
    EXPECT_EQ(Files(dst), (NameList{"r*.txt", "r*~2.txt", "rX~5.txt", "r~9.txt"}));
    EXPECT_EQ(Get(dst + "/r*~2.txt"), "old");
}

// In a folder every account may write, another account plants, before each
// rotation, links at every number doubling looks at above the highest version
// of the service's own. However many rotations, the version just set aside
// takes a number above the older ones, so the oldest is the one removed.
TEST_F(SameName, PlantedNumbersNeverPutTheNewestVersionBelowTheOlder) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
    Put(dst + "/a.txt", "v0");
    // The service's own versions, by number.
    auto own = [&] {
        std::map<uint64_t, std::string> versions;
        for (const std::string& name : FolderNames(dst)) {
            struct stat st;
            if (name.rfind("a~", 0) != 0 || lstat((dst + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                continue;
            }
            versions[std::stoull(name.substr(2))] = name;
        }
        return versions;
    };
    for (int pass = 1; pass <= 40; ++pass) {
        SCOPED_TRACE(pass);
        const auto before = own();
        const uint64_t from = before.empty() ? 1 : before.rbegin()->first + 1;
        for (uint64_t n = from, step = 1; n <= 0x7fffffff; n = from + step - 1, step *= 2) {
            const std::string path = dst + "/a~" + std::to_string(n) + ".txt";
            if (symlink((dst + "/nowhere").c_str(), path.c_str()) == 0) {
                ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
            }
        }
        Put(src + "/a.txt", "v" + std::to_string(pass));
        ASSERT_NO_THROW(Copy("ADD_NUM", false, true, 3));
        const auto after = own();
        ASSERT_EQ(after.size(), std::min<size_t>(pass, 3));
        EXPECT_EQ(Get(dst + "/" + after.rbegin()->second), "v" + std::to_string(pass - 1));
        EXPECT_GE(after.rbegin()->first, from);
    }
}

// The newest version holds the last number: no number is left above it.
// The version in place takes a free one all the same, above the highest
// version that leaves one free above it, and the main log says so once,
// naming the newest version, with no number past the last in any name;
// keeping the last one then removes the others as it counts them. A copy
// under "ADD_NUM" where others may write takes a free number below the
// newest version in the same way.
TEST_F(SameName, NoNumberLeftAboveTheNewestVersionTakesOneBelowAndSaysSo) {
    const std::string log = MakeTempDir("same_below_log") + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    Put(dst + "/a.txt", "v2");
    Put(dst + "/a~5.txt", "v0");
    Put(dst + "/a~2147483647.txt", "v1");
    EXPECT_EQ(Copy("ADD_NUM", false, true, 1), "a.txt");
    EXPECT_EQ(Files(dst), (NameList{"a.txt", "a~6.txt"}));
    EXPECT_EQ(Get(dst + "/a~6.txt"), "v2");
    EXPECT_EQ(Get(dst + "/a.txt"), "new");
    if (geteuid() == 0) {
        dst = MakeTempDir("dst_shared");
        ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
        Put(dst + "/a.txt", "old");
        Put(dst + "/a~1.txt", "old 1");
        Put(dst + "/a~2147483647.txt", "old top");
        EXPECT_EQ(Copy("ADD_NUM"), "a~2.txt");
        EXPECT_EQ(Get(dst + "/a~2.txt"), "new");
        EXPECT_EQ(Files(dst), (NameList{"a.txt", "a~1.txt", "a~2.txt", "a~2147483647.txt"}));
    }
    LogFileGlobal.SetLogFile("");
    const std::string told = Slurp(log);
    size_t records = 0;
    for (size_t at = told.find(QM_BELOW_NEWEST_TEXT); at != std::string::npos;
         at = told.find(QM_BELOW_NEWEST_TEXT, at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, geteuid() == 0 ? 2u : 1u) << told;
    // A warning: the copy was made and the pass goes on.
    size_t warnings = 0;
    for (size_t at = told.find("____WARNING____"); at != std::string::npos; at = told.find("____WARNING____", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, records) << told;
    EXPECT_EQ(told.find("____ERROR____"), std::string::npos) << told;
    EXPECT_EQ(told.find("qm_claim_numbered"), std::string::npos) << told;
    EXPECT_NE(told.find("/a~2147483647.txt"), std::string::npos) << told;
    EXPECT_EQ(told.find("-2147483648"), std::string::npos) << told;
}

// Another account's entries stand where the companions (.p7d) of numbered
// names would go, at 1..1000 and at every power of two: a copy with its
// companion still finds a number free for both.
TEST_F(SameName, PlantedCompanionsLeaveAPairANumber) {
    Put(dst + "/a.txt", "old");
    ASSERT_EQ(testfiles::PlantAtEveryPowerOfTwo(dst, "a", ".txt.p7d").size(), 32u);
    for (int n = 1; n <= 1000; ++n) {
        const std::string path = dst + "/a~" + std::to_string(n) + ".txt.p7d";
        if (std::has_single_bit(static_cast<unsigned>(n))) continue;
        ASSERT_EQ(symlink((dst + "/nowhere").c_str(), path.c_str()), 0);
    }
    std::string stored;
    ASSERT_NO_THROW(stored = Copy("ADD_NUM", true));
    EXPECT_EQ(Get(dst + "/" + stored), "new");
    EXPECT_EQ(Get(dst + "/" + stored + ".p7d"), "new-sign");
}

TEST_F(SameName, DateFoldersAndSizeCheck) {
    std::string stored;
    f.CopySameFile(src, dst + "/", "a.txt", stored, "ADD_NUM", false, false, 0, true, false, 0);
    EXPECT_EQ(stored, "a.txt");
    EXPECT_EQ(Get(dst + "/2024/03/05/a.txt"), "new");
    f.CopySameFile(src + "/", dst, "a.txt", stored, "ADD_NUM", false, false, 0, true, false, 0);
    EXPECT_EQ(stored, "a~1.txt");

    // The size check passes the right size, and deletes a copy of the wrong one.
    f.CopySameFile(src, dst, "a.txt", stored, "REPLACE", false, true, 3, false, false, 0);
    EXPECT_EQ(Get(dst + "/a.txt"), "new");
    QmErr e = Caught([&] { f.CopySameFile(src, dst, "a.txt", stored, "ADD_NUM", false, true, 99, false, false, 0); });
    EXPECT_EQ(e.mess_2, "Ошибка проверки размера сохраненного файла");
    EXPECT_EQ(e.opt_param, "99");
    EXPECT_EQ(e.num_param, 3);
    EXPECT_EQ(stored, "a~1.txt");  // already set when the copy failed
    EXPECT_FALSE(f.IsFile(dst + "/a~1.txt"));

    // A numbered copy that cannot be made leaves no empty file under the
    // number it had taken.
    Put(dst + "/gone.txt", "old");
    EXPECT_THROW(f.CopySameFile(src, dst, "gone.txt", stored, "ADD_NUM", false, false, 0, false, false, 0), QmErr);
    EXPECT_EQ(stored, "gone~1.txt");
    EXPECT_FALSE(f.IsFile(dst + "/gone~1.txt"));
    EXPECT_EQ(Get(dst + "/gone.txt"), "old");
}

TEST_F(SameName, RacingCopiesNeverShareANumberNorShowAnIncompleteFile) {
    Put(dst + "/r.bin", "first");
    constexpr int kWriters = 8;
    constexpr int kEach = 25;
    // Each copier has a source of its own whose content names it.
    std::vector<std::string> sources;
    for (int w = 0; w < kWriters; ++w) {
        sources.push_back(MakeTempDir("race_src"));
        Put(sources.back() + "/r.bin", "writer " + std::to_string(w) + " " + std::string(4096, 'x'));
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([this, w, &sources] {
            QmFile mine;
            for (int i = 0; i < kEach; ++i) {
                std::string stored;
                mine.CopySameFile(sources[w], dst, "r.bin", stored, "ADD_NUM", false, false, 0, false, false, 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    NameList names = Files(dst);
    EXPECT_EQ(names.size(), 1u + kWriters * kEach);
    std::map<std::string, int> bodies;
    for (const std::string& n : names) ++bodies[Get(dst + "/" + n)];
    EXPECT_EQ(bodies["first"], 1);
    // Every numbered copy is complete: no placeholder stayed empty.
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(bodies["writer " + std::to_string(w) + " " + std::string(4096, 'x')], kEach) << w;
    }
}

// The copy's file name is a name in the target folder, never a way through
// it. In a target folder that every account may write (sticky, 1777)
// another account made "daily" (and ".daily", where a temporary file of
// "daily/report" would go) links to a folder only root may use: in no mode
// does the copy reach that folder, and the name is refused with a record
// naming it. "." and ".." are no names of a file either.
TEST_F(SameName, ANameWithAFolderPartIsRefusedInEveryMode) {
    if (geteuid() != 0) GTEST_SKIP() << "links of another account need root";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        const char* mode;
        bool keep;
    } cases[] = {
        {"daily/report", "REPLACE", false}, {"daily/report", "ERROR", false}, {"daily/report", "ADD_NUM", false},
        {"daily/report", "ADD_NUM", true},  {".", "REPLACE", false},          {"..", "ADD_NUM", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode + (c.keep ? " keeping 3" : ""));
        const std::string root_only = MakeTempDir("root_only");
        ASSERT_EQ(chmod(root_only.c_str(), 0700), 0);
        Put(root_only + "/report", "root's");
        dst = MakeTempDir("dst");
        ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
        for (const char* link : {"daily", ".daily"}) {
            const std::string at = dst + "/" + link;
            ASSERT_EQ(symlink(root_only.c_str(), at.c_str()), 0);
            ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
        }
        f.IfNotExistMakeDirRecursive(src + "/daily");
        Put(src + "/daily/report", "new");
        std::string stored;
        const QmErr e = Caught(
            [&] { f.CopySameFile(src, dst, c.name, stored, c.mode, false, false, 0, false, c.keep, 3); });
        EXPECT_EQ(e.mess_1, "Ошибка функции копирования файлов");
        EXPECT_EQ(e.mess_2, "Имя файла не является простым именем");
        EXPECT_EQ(e.ext_param, c.name);
        EXPECT_EQ(FolderNames(root_only), std::set<std::string>{"report"});
        EXPECT_EQ(Get(root_only + "/report"), "root's");
        EXPECT_EQ(FolderNames(dst), (std::set<std::string>{".daily", "daily"}));
    }
}

// Keeping the last versions in a target folder that every account may write
// (sticky, 1777): another account's files that look like numbered versions
// are neither counted nor touched, and never cost the service a version of
// its own nor the copy itself. Passes that follow each other all store
// their copy. A rotation whose copy fails has removed nothing.
TEST_F(SameName, KeepingTheLastVersionsCountsOnlyTheServicesOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
    Put(src + "/report.csv", "pass 1");
    Put(dst + "/report.csv", "v4");
    for (int n = 1; n <= 3; ++n) Put(dst + "/report~" + std::to_string(n) + ".csv", "v" + std::to_string(n));
    const NameList foreign = {"report~100.csv", "report~101.csv", "report~102.csv"};
    for (const std::string& n : foreign) {
        Put(dst + "/" + n, "theirs");
        ASSERT_EQ(chown((dst + "/" + n).c_str(), kOther, kOther), 0);
    }
    std::string stored;
    auto copy = [&] { f.CopySameFile(src, dst, "report.csv", stored, "ADD_NUM", false, false, 0, false, true, 3); };
    auto expect_theirs_untouched = [&] {
        for (const std::string& n : foreign) {
            struct stat st {};
            ASSERT_EQ(lstat((dst + "/" + n).c_str(), &st), 0) << n;
            EXPECT_EQ(st.st_uid, kOther) << n;
            EXPECT_EQ(Get(dst + "/" + n), "theirs") << n;
        }
    };
    ASSERT_NO_THROW(copy());
    EXPECT_EQ(stored, "report.csv");
    EXPECT_EQ(Get(dst + "/report.csv"), "pass 1");
    EXPECT_EQ(Files(dst), (NameList{"report.csv", "report~100.csv", "report~101.csv", "report~102.csv", "report~2.csv",
                                "report~3.csv", "report~4.csv"}));
    EXPECT_EQ(Get(dst + "/report~4.csv"), "v4");
    expect_theirs_untouched();

    Put(src + "/report.csv", "pass 2");
    ASSERT_NO_THROW(copy());
    EXPECT_EQ(Get(dst + "/report.csv"), "pass 2");
    EXPECT_EQ(Get(dst + "/report~5.csv"), "pass 1");
    EXPECT_FALSE(f.IsFile(dst + "/report~2.csv"));
    expect_theirs_untouched();

    // The copy fails (its source is gone): the version in place and every
    // kept one stay.
    const NameList before = Files(dst);
    f.RemoveFile(src + "/report.csv");
    EXPECT_THROW(copy(), QmErr);
    EXPECT_EQ(Files(dst), before);
    EXPECT_EQ(Get(dst + "/report.csv"), "pass 2");
    expect_theirs_untouched();
}

// In a target folder every account may write, another account puts a link
// that leads nowhere, or a folder of its own, at the next numbered name: a
// copy under "ADD_NUM" and a version kept both pass it over to the next
// name where nothing stands, and it stays as it was.
TEST_F(SameName, AnotherAccountsEntryAtTheNextNumberIsPassedOver) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    struct Case {
        const char* what;
        bool folder;  // else a link that leads nowhere
        bool keep;    // keep the last versions, else "ADD_NUM"
    } cases[] = {
        {"ADD_NUM, a link", false, false},
        {"ADD_NUM, a folder", true, false},
        {"a version kept, a link", false, true},
        {"a version kept, a folder", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dst = MakeTempDir("dst_taken");
        ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
        Put(dst + "/a.txt", "old");
        const std::string planted = dst + "/a~1.txt";
        if (c.folder) {
            ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
            ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        } else {
            ASSERT_EQ(symlink((dst + "/nowhere").c_str(), planted.c_str()), 0);
            ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
        }
        struct stat before;
        ASSERT_EQ(lstat(planted.c_str(), &before), 0);
        const std::string stored = Copy("ADD_NUM", false, c.keep, 3);
        EXPECT_EQ(stored, c.keep ? "a.txt" : "a~2.txt");
        EXPECT_EQ(Get(dst + "/" + stored), "new");
        EXPECT_EQ(Get(dst + "/a~2.txt"), c.keep ? "old" : "new");
        struct stat after;
        ASSERT_EQ(lstat(planted.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(lstat((dst + "/nowhere").c_str(), &after), -1);
    }
}

// In a target folder every account may write, another account puts links
// that lead nowhere at every power of two of a name the service holds: a
// copy under "ADD_NUM" still finds a free numbered name, and so does the
// version in place when the last versions are kept; over passes that follow
// each other the versions kept are the newest, in the order they came (the
// numbers taken read back as written), and the links stay as they were.
TEST_F(SameName, LinksAtEveryPowerOfTwoLeaveAFreeNumber) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "the last versions kept" : "ADD_NUM");
        dst = MakeTempDir("dst_powers");
        ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
        Put(dst + "/a.txt", "v0");
        const std::vector<std::string> planted = testfiles::PlantAtEveryPowerOfTwo(dst, "a", ".txt");
        ASSERT_EQ(planted.size(), 32u);
        const std::set<std::string> links(planted.begin(), planted.end());
        std::vector<std::string> ours;  // the numbered names taken, in order
        for (int pass = 1; pass <= 3; ++pass) {
            const std::set<std::string> seen = FolderNames(dst);
            Put(src + "/a.txt", "v" + std::to_string(pass));
            std::string stored;
            ASSERT_NO_THROW(stored = Copy("ADD_NUM", false, keep, 2)) << "pass " << pass;
            EXPECT_EQ(stored == "a.txt", keep) << stored;
            for (const std::string& name : FolderNames(dst)) {
                if (seen.count(name) == 0) ours.push_back(name);
            }
            EXPECT_EQ(Get(dst + "/" + stored), "v" + std::to_string(pass));
        }
        for (const std::string& name : planted) {
            struct stat st;
            ASSERT_EQ(lstat((dst + "/" + name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
            EXPECT_EQ(st.st_uid, 65534u) << name;
        }
        ASSERT_EQ(ours.size(), 3u);
        for (const std::string& name : ours) EXPECT_EQ(links.count(name), 0u) << name;
        if (keep) {
            // v0, v1, v2 moved aside in turn; two of them kept, the oldest gone.
            EXPECT_FALSE(f.IsFile(dst + "/" + ours[0]));
            EXPECT_EQ(Get(dst + "/" + ours[1]), "v1");
            EXPECT_EQ(Get(dst + "/" + ours[2]), "v2");
            EXPECT_EQ(Get(dst + "/a.txt"), "v3");
        } else {
            EXPECT_EQ(Get(dst + "/a.txt"), "v0");
            for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(dst + "/" + ours[i]), "v" + std::to_string(i + 1));
        }
    }
}

// In a folder every account may write, a second name of a file of root's
// (linked in where the kernel lets its reader-writer link it) at a version's
// number is no version to remove: it pushes none of the service's own
// versions out, and stays. (The next number lies above it: a version of
// the service's own with a second name elsewhere is the newest still.)
TEST_F(SameName, SecondNamesAtVersionNumbersAreNoVersions) {
    if (geteuid() != 0) GTEST_SKIP() << "a shared folder of root's needs root";
    ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
    const std::string linked = dst + "/linked-elsewhere";
    Put(linked, "root's other file");
    Put(dst + "/a.txt", "v2");
    Put(dst + "/a~1.txt", "v0");
    Put(dst + "/a~2.txt", "v1");
    for (const char* name : {"a~100.txt", "a~101.txt"})
        ASSERT_EQ(link(linked.c_str(), (dst + "/" + name).c_str()), 0);
    Put(src + "/a.txt", "v3");
    ASSERT_NO_THROW(Copy("ADD_NUM", false, true, 3));
    EXPECT_EQ(Get(dst + "/a~1.txt"), "v0");
    EXPECT_EQ(Get(dst + "/a~2.txt"), "v1");
    EXPECT_EQ(Get(dst + "/a~102.txt"), "v2");
    EXPECT_EQ(Get(dst + "/a~100.txt"), "root's other file");
    EXPECT_EQ(Get(dst + "/a~101.txt"), "root's other file");
}

// In a folder every account may write, another account's copies and second
// names of root's files stay no versions however their names read: neither
// counted (a~7b.txt of another's gives the next number no 8) nor removed as
// number-less copies; the service's own number-less copy goes first.
TEST_F(SameName, NumberLessCopiesOfAnotherOrWithSecondNamesStay) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
    Put(dst + "/a.txt", "old");
    for (const char* theirs : {"a~old.txt", "a~7b.txt"}) {
        Put(dst + "/" + theirs, "theirs");
        ASSERT_EQ(chown((dst + "/" + theirs).c_str(), 65534, 65534), 0);
    }
    const std::string linked = dst + "/linked-elsewhere";
    Put(linked, "root's other file");
    ASSERT_EQ(link(linked.c_str(), (dst + "/a~x.txt").c_str()), 0);
    Put(dst + "/a~0.txt", "ours, number-less");
    EXPECT_EQ(Copy("ADD_NUM", false, true, 1), "a.txt");
    EXPECT_EQ(Files(dst), (NameList{"a.txt", "a~1.txt", "a~7b.txt", "a~old.txt", "a~x.txt", "linked-elsewhere"}));
    EXPECT_EQ(Get(dst + "/a~1.txt"), "old");
    EXPECT_EQ(Get(dst + "/a~x.txt"), "root's other file");
}

// A copy under "ADD_NUM" whose name is taken and for which the search finds
// no free numbered name fails with the search's cause before anything is
// copied, and names no numbered name as the one it stored: not a taken one,
// nor one too long to be made.
TEST_F(SameName, NoFreeNumberedNameFailsTheCopyWithItsCause) {
    struct Case {
        const char* what;
        bool shared;           // in a folder every account may write (sticky, 1777)
        std::string name;      // the copy's name
        NameList versions;     // the service's own numbered copies there
        const char* reason;    // mess_2 of the failure
        int err;               // its errno (0: none)
    } cases[] = {
        // One digit of a number fits a name of 255 bytes.
        {"every number whose name fits taken", false, std::string(251, 'n') + ".t", {},
         "Ошибка формирования имени файла", ENAMETOOLONG},
        {"every number whose name fits taken, where others may write", true, std::string(251, 'n') + ".t", {},
         "Ошибка формирования имени файла", ENAMETOOLONG},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.shared && geteuid() != 0) continue;
        dst = MakeTempDir("dst_full");
        if (c.shared) ASSERT_EQ(chmod(dst.c_str(), 01777), 0);
        std::string stem, ext;
        QmFile::SplitFileNameToNameAndExt(c.name, stem, ext);
        if (c.versions.empty()) {
            for (int n = 1; n <= 9; ++n) c.versions.push_back(stem + "~" + std::to_string(n) + ext);
        }
        Put(dst + "/" + c.name, "old");
        for (const std::string& v : c.versions) Put(dst + "/" + v, "old " + v);
        Put(src + "/" + c.name, "new");
        const NameList before = Files(dst);
        std::string stored = "stale";
        const QmErr e =
            Caught([&] { f.CopySameFile(src, dst, c.name, stored, "ADD_NUM", false, false, 0, false, false, 0); });
        EXPECT_EQ(e.mess_1, "Ошибка функции копирования файлов");
        EXPECT_EQ(e.mess_2, c.reason);
        EXPECT_EQ(e.str_param, dst + "/");
        EXPECT_EQ(e.ext_param, c.name);
        if (c.err != 0) {
            EXPECT_EQ(e.err_description, strerror(c.err));
        }
        EXPECT_EQ(stored, "");
        EXPECT_EQ(Files(dst), before);
        EXPECT_EQ(Get(dst + "/" + c.name), "old");
        for (const std::string& v : c.versions) EXPECT_EQ(Get(dst + "/" + v), "old " + v);
    }
}
