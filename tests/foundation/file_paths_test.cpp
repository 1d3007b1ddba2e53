// Folder texts, path splits, numbered names and the choice of a free number.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "file_test_util.h"
#include "qm_file.h"
#include "test_env.h"

// Checks QmFile's path texts first and its disk work last. The early tests call static functions
// on tables of inputs and wanted results and need no files; the last two use an instance on fresh
// temporary folders. SameFileName and GetNumberFromFileName are two halves of one scheme,
// "stem~number.ext": one builds the name, the other reads the number back, and the search for a
// free name is checked through both. The archive date test replaces the clock through QmSetClock
// and must clear it before it ends, since the setting outlives the local variables.
TEST(Paths, FolderTextsAndSplits) {
    struct Slash {
        const char* in;
        const char* add;
        const char* del;
    } slashes[] = {{"", "/", ""}, {"/", "/", "/"}, {"/tmp", "/tmp/", "/tmp"}, {"/tmp/", "/tmp/", "/tmp"}, {"a", "a/", "a"}};
    for (const Slash& c : slashes) {
        // Both calls edit their argument in place, so each gets its own copy of the input. The
        // root "/" is the special case: removing its slash would leave an empty text, so it stays.
        std::string a = c.in, d = c.in;
        QmFile::DirAddSlash(a);
        QmFile::DirDelSlash(d);
        EXPECT_EQ(a, c.add) << c.in;
        EXPECT_EQ(d, c.del) << c.in;
    }

    struct Split {
        const char* path;
        const char* dir;
        const char* name;
    } splits[] = {{"/var/log/a.log", "/var/log", "a.log"}, {"a.log", "", ""}, {"/a.log", "", "a.log"},
                  {"/var/log/", "/var/log", ""}};
    for (const Split& c : splits) {
        // The split is at the last slash. With no slash at all both parts come back empty, so
        // "a.log" yields no name either, and a caller cannot pass a bare name and expect it back.
        EXPECT_EQ(QmFile::GetDirFromFile(c.path), c.dir) << c.path;
        EXPECT_EQ(QmFile::GetNameFromFile(c.path), c.name) << c.path;
    }

    struct Ext {
        const char* file;
        const char* stem;
        const char* ext;
    } exts[] = {{"archive.tar.gz", "archive.tar", ".gz"}, {"data", "data", ""}, {".profile", "", ".profile"}, {"", "", ""}};
    for (const Ext& c : exts) {
        // The outputs start as "old" so that a part left unwritten shows up: "data" has no
        // extension, and its ext must be cleared, not merely skipped.
        std::string stem = "old", ext = "old";
        QmFile::SplitFileNameToNameAndExt(c.file, stem, ext);
        EXPECT_EQ(stem, c.stem) << c.file;
        EXPECT_EQ(ext, c.ext) << c.file;
    }

    // An empty folder still gets a slash, so the result is a path from the root, not a relative
    // one.
    EXPECT_EQ(QmFile::JoinDirAndFileName("", "a"), "/a");
    EXPECT_EQ(QmFile::JoinDirAndFileName("/x", "a"), "/x/a");
    EXPECT_EQ(QmFile::JoinDirAndFileName("/x/", "a"), "/x/a");
    EXPECT_EQ(QmFile::JoinDirAndFileNameExt("/x", "a", ".p7d"), "/x/a.p7d");
}

TEST(Paths, NumberedNames) {
    struct Case {
        const char* name;
        uint32_t n;
        const char* want;
    } cases[] = {{"report.txt", 3, "report~3.txt"}, {"archive.tar.gz", 12, "archive.tar~12.gz"}, {"a.b.c", 2, "a.b~2.c"},
                 {"noext", 10, "noext~10"}, {".hidden", 1, "~1.hidden"}};
    // The number goes before the last dot only, so "a.b.c" with 2 gives "a.b~2.c". In ".hidden"
    // the last dot is the first character, the stem is empty and the number comes first.
    for (const Case& c : cases) EXPECT_EQ(QmFile::SameFileName(c.name, c.n), c.want) << c.name;

    EXPECT_EQ(QmFile::GetNameNExt("a", 4294967295u, ".log"), "a~4294967295.log");
    EXPECT_EQ(QmFile::ReceiptFileName("rcp_", 7, ".xml"), "rcp_7.xml");

    // Past the limit of the scheme the name is refused, not cut.
    QmErr e = Caught([] { QmFile::SameFileName(std::string(4094, 'a') + ".x", 1); });
    // The name is already 4094 + 2 = 4096 bytes before "~1" adds two more.
    EXPECT_EQ(e.mess_2, "Имя файла длиннее 4095 байт");
    // With no extension the number ends the name: 4091 + 2 = 4093 bytes, still within the limit.
    EXPECT_EQ(QmFile::SameFileName(std::string(4091, 'a'), 1).size(), 4093u);
}

TEST(Paths, NumbersFromNames) {
    struct Case {
        const char* name;
        uint32_t want;
    } cases[] = {{"report~12.txt", 12},
                 {"report~7.txt", 7},
                 {"report~2147483647.txt", 2147483647u},
                 // The digits the part begins with, leading zeros and all.
                 {"report~7b.txt", 7},
                 {"report~0042.txt", 42},
                 {"report~01.txt", 1},
                 {"report~1x.txt", 1},
                 {"report~000000000000000000042.txt", 42},
                 {"report~2147483647x.txt", 2147483647u},
                 // No digits first, or none but 0, or digits past the last
                 // number a version is given: no number.
                 {"report~.txt", 0},
                 {"report~0.txt", 0},
                 {"report~old.txt", 0},
                 {"report~+1.txt", 0},
                 {"report~ 7.txt", 0},
                 {"report~-5.txt", 0},
                 {"report~-1.txt", 0},
                 {"report~x.txt", 0},
                 {"report~2147483648.txt", 0},
                 {"report~4294967295.txt", 0},
                 {"report~4294967297x.txt", 0},
                 {"report~99999999999999999999999.txt", 0}};
    // A result of 0 means "no number", so "report~0.txt" and "report~old.txt" read the same. The
    // largest number accepted is 2147483647; one more gives 0 rather than a wrapped value.
    for (const Case& c : cases) EXPECT_EQ(QmFile::GetNumberFromFileName(c.name, "report", ".txt"), c.want) << c.name;
    EXPECT_EQ(QmFile::GetNumberFromFileName("x~0042.log", "x", ".log"), 42u);
    EXPECT_EQ(QmFile::GetNumberFromFileName("x~.log", "x", ".log"), 0u);

    // "x.log" has room for the stem and the extension but not for the "~" between them. That is an
    // exception, whereas "x~.log" above merely has no number.
    for (const char* too_short : {"x.log", "x", ""}) {
        QmErr e = Caught([&] { QmFile::GetNumberFromFileName(too_short, "x", ".log"); });
        EXPECT_EQ(e.mess_1, "Исключение библиотеки STD") << too_short;
        EXPECT_EQ(e.func_1, "QmFile::GetNumberFromFileNameExt") << too_short;
        EXPECT_FALSE(e.err_description.empty());
    }
}

TEST(Paths, TextToUnsigned) {
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {{" 7", 7},
                 {"12abc", 12},
                 {"abc", 0},
                 {"", 0},
                 {"99999999999999999999999", 0},
                 {"4294967296", 0},
                 {"4294967297", 1},
                 {"4294967295", 4294967295u},
                 {"+9", 9},
                 // An unsigned number text with a minus sign is refused.
                 {"-1", 0},
                 {" -5", 0}};
    // Leading space and a plus sign are accepted here, unlike in a numbered file name. A value
    // just past 32 bits keeps its low 32 bits, so 4294967297 gives 1, while the 23-digit text
    // gives 0.
    for (const Case& c : cases) EXPECT_EQ(QmFile::StrToUint32(c.text), c.want) << c.text;
}

TEST(Paths, LeftPrefixAndArchiveDates) {
    std::string text = "in_file";
    EXPECT_TRUE(QmFile::DelBeginMaskFromLeftStr("in_", text));
    EXPECT_EQ(text, "file");
    text = "file_in_";
    EXPECT_FALSE(QmFile::DelBeginMaskFromLeftStr(std::string("in_"), text));
    EXPECT_EQ(text, "file_in_");
    // An empty prefix counts as found and removes nothing.
    EXPECT_TRUE(QmFile::DelBeginMaskFromLeftStr("", text));
    EXPECT_EQ(text, "file_in_");
    text = "in";
    EXPECT_FALSE(QmFile::DelBeginMaskFromLeftStr("in_", text));
    // The prefix is literal, not a mask.
    text = "abc";
    EXPECT_FALSE(QmFile::DelBeginMaskFromLeftStr("a*", text));

    std::string dir = "/arc/";
    // The number becomes eight hexadecimal digits, padded with zeros: 42 is 0000002a.
    QmFile::DirAddArchiveDateExtTime(1709647629, dir, 42);  // 2024-03-05 14:07:09 UTC
    EXPECT_EQ(dir, "/arc/2024/03/05/140709_0000002a");
    dir = "";
    QmFile::DirAddArchiveDateExtTime(1704067200, dir, 0xFFFFFFFFu);  // first second of 2024
    EXPECT_EQ(dir, "2024/01/01/000000_ffffffff");

    QmSetClock([]() -> time_t { return 1709647629; });
    dir = "/arc";
    QmFile::DirAddArchiveDate(dir, 1);
    EXPECT_EQ(dir, "/arc/2024/03/05/140709_00000001");
    dir = "/arc";
    QmFile::DirAddArchiveDateExt(dir, 1);
    // This variant appends the date to the folder text as it stands, whereas DirAddArchiveDate
    // puts a slash between them.
    EXPECT_EQ(dir, "/arc2024/03/05/140709_00000001");
    // Without this, later tests in the same process would run on the fixed moment.
    QmSetClock(nullptr);
}

TEST(Paths, FreeNumberedName) {
    // Taken numbers -> the name chosen; not always the lowest free number.
    struct Case {
        std::set<uint32_t> taken;
        uint32_t want;
    } cases[] = {
        {{}, 1}, {{1, 2, 3, 4, 5}, 6}, {{1, 3}, 2}, {{2, 3}, 1}, {{1, 2, 3, 5}, 4}, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
    };
    QmFile f;
    for (const Case& c : cases) {
        std::string dir = MakeTempDir("max");
        Put(dir + "/a.log");
        for (uint32_t n : c.taken) Put(dir + "/" + QmFile::SameFileName("a.log", n));
        EXPECT_EQ(f.MaxSameFileName(dir, "a.log"), QmFile::SameFileName("a.log", c.want));
        // A closing slash on the folder changes nothing, and the result is a bare name, not a
        // path.
        EXPECT_EQ(f.MaxSameFileName(dir + "/", "a.log"), QmFile::SameFileName("a.log", c.want));
    }

    // A folder that bears the numbered name does not count as taken.
    std::string dir = MakeTempDir("maxdir");
    ASSERT_EQ(mkdir((dir + "/a~1.log").c_str(), 0775), 0);
    EXPECT_EQ(f.MaxSameFileName(dir, "a.log"), "a~1.log");

    // Whatever the gaps, the result is free and 1 or just above a taken one.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::string d = MakeTempDir("maxrand");
        std::set<uint32_t> taken;
        // A fixed seed lets a failing set of numbers be repeated. The set merges equal draws, so
        // fewer than 12 numbers may be taken.
        srand(seed);
        for (int i = 0; i < 12; ++i) taken.insert(1 + rand() % 20);
        for (uint32_t n : taken) Put(d + "/" + QmFile::SameFileName("r", n));
        std::string got = f.MaxSameFileName(d, "r");
        uint32_t n = QmFile::GetNumberFromFileName(got, "r", "");
        EXPECT_EQ(taken.count(n), 0u);
        // With {1, 2, 4} taken, 3 and 5 would both pass. If the name held no number, n would be 0
        // and n - 1 would wrap to 4294967295, which is never taken, so this check fails as well.
        EXPECT_TRUE(n == 1 || taken.count(n - 1) == 1) << n;
    }
}

TEST(Paths, DiskHelpers) {
    QmFile f;
    std::string dir = MakeTempDir("disk");
    EXPECT_TRUE(f.TestDirOnReadAndWriteAccess(dir));
    // The access test must leave no file of this name behind.
    EXPECT_FALSE(f.IsFile(dir + "/qmfiletest.tmp"));
    EXPECT_FALSE(f.TestDirOnReadAndWriteAccess(dir + "/missing"));

    Put(dir + "/x");
    f.IfIsFileDelIt(dir + "/x");
    EXPECT_FALSE(f.IsFile(dir + "/x"));
    f.IfIsFileDelIt(dir + "/x");  // gone: nothing to do
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0775), 0);
    f.IfIsFileDelIt(dir + "/sub");  // a folder is left alone
    EXPECT_TRUE(f.IsDir(dir + "/sub"));

    // Only this account's own regular file goes: a link at the name (and
    // what it points at) and another account's file stay.
    Put(dir + "/target");
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
    f.IfIsFileDelIt(dir + "/link");
    struct stat st;
    // lstat looks at the link itself, so this proves the link stands, and the next check proves
    // separately that its target does.
    EXPECT_EQ(lstat((dir + "/link").c_str(), &st), 0);
    EXPECT_TRUE(f.IsFile(dir + "/target"));
    // Only root can give a file to another account, so other users skip just this part.
    if (geteuid() == 0) {
        Put(dir + "/theirs");
        ASSERT_EQ(chown((dir + "/theirs").c_str(), 65534, 65534), 0);
        f.IfIsFileDelIt(dir + "/theirs");
        EXPECT_TRUE(f.IsFile(dir + "/theirs"));
    }
}
