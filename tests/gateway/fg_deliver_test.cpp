// Delivery of a received file into a shared folder: through a temporary
// name, with the same-name mode deciding at the rename, never through a link,
// and nothing left behind when it fails.
#include <sys/stat.h>

#include "filegw/fg_deliver.h"
#include "fs_test_util.h"

using namespace fstest;

namespace {

struct Folders {
    Folders() {
        root = MakeTempDir("deliver");
        work = root + "/work";
        out = root + "/out";
        fs::create_directories(work);
        fs::create_directories(out);
        WriteText(work + "/data.txt", "new data");
        WriteText(work + "/data.txt.p7d", "new sign");
    }
    std::string root, work, out;
};

}  // namespace

TEST(FileGatewayDelivery, SameNameModesHoldAtTheRename) {
    struct Case {
        const char* mode;
        bool existing;
        const char* stored;  // nullptr: refused
    };
    for (const Case& c : std::vector<Case>{{"REPLACE", true, "data.txt"},
                                           {"ERROR", false, "data.txt"},
                                           {"ERROR", true, nullptr},
                                           {"ADD_NUM", true, "data~1.txt"},
                                           {"ADD_NUM", false, "data.txt"}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.existing ? " over an existing file" : ""));
        Folders f;
        if (c.existing) WriteText(f.out + "/data.txt", "old");
        if (c.stored == nullptr) {
            try {
                fg_deliver_file(f.work + "/data.txt", f.out, "data.txt", c.mode, f.work + "/data.txt.p7d", true, 8);
                ADD_FAILURE() << "not refused";
            } catch (const QmErr& e) {
                EXPECT_EQ(e.mess_2, "Файл с таким именем уже существует в каталоге назначения");
            }
            EXPECT_EQ(FilesBelow(f.out), std::vector<std::string>{"data.txt"});
            EXPECT_EQ(ReadText(f.out + "/data.txt"), "old");
            continue;
        }
        QmDelivered d =
            fg_deliver_file(f.work + "/data.txt", f.out, "data.txt", c.mode, f.work + "/data.txt.p7d", true, 8);
        EXPECT_EQ(d.name, c.stored);
        EXPECT_EQ(ReadText(d.Path()), "new data");
        EXPECT_EQ(ReadText(d.Path() + ".p7d"), "new sign");
        const size_t expected = c.existing && std::string(c.mode) == "ADD_NUM" ? 3u : 2u;
        EXPECT_EQ(FilesBelow(f.out).size(), expected) << ::testing::PrintToString(FilesBelow(f.out));
        fg_undeliver(d);
        EXPECT_FALSE(fs::exists(d.Path()));
        EXPECT_FALSE(fs::exists(d.Path() + ".p7d"));
    }
}

TEST(FileGatewayDelivery, NeverThroughALinkAndNothingLeftOnFailure) {
    Folders f;
    const std::string victim = f.root + "/victim";
    WriteText(victim, "keep");
    fs::create_symlink(victim, f.out + "/data.txt");
    QmDelivered d = fg_deliver_file(f.work + "/data.txt", f.out, "data.txt", "REPLACE", "", false, 0);
    EXPECT_EQ(ReadText(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(d.Path()));
    EXPECT_EQ(ReadText(d.Path()), "new data");

    // A size that differs from the header's: refused, no temporary file left.
    Folders g;
    EXPECT_THROW(fg_deliver_file(g.work + "/data.txt", g.out, "data.txt", "ADD_NUM", "", true, 9), QmErr);
    EXPECT_TRUE(FilesBelow(g.out).empty());
    // A folder that is not there: refused the same way.
    EXPECT_THROW(fg_deliver_file(g.work + "/data.txt", g.root + "/none", "data.txt", "ADD_NUM", "", false, 0), QmErr);
}

// A delivery folder that every account may write (sticky, 1777) holds names
// of another account where the pair would go. The pair never takes such a
// name: in "ADD_NUM" it takes the first number free for both the data file
// and its companion; "ERROR" refuses; in "REPLACE" a companion that cannot
// be placed (a folder stands at its name) costs nothing, not the other
// account's file at the data's name either. Nothing of the delivery stays
// behind when it is refused.
TEST(FileGatewayDelivery, APairNeverTakesANameOfAnotherAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* what;
        const char* mode;
        std::vector<std::string> foreign;  // files of another account
        const char* folder;                // a folder of another account, or nullptr
        const char* stored;                // nullptr: refused
    };
    const Case cases[] = {
        {"a companion name taken", "ADD_NUM", {"data.txt.p7d"}, nullptr, "data~1.txt"},
        {"the first number's companion taken", "ADD_NUM", {"data.txt", "data~1.txt.p7d"}, nullptr, "data~2.txt"},
        {"a companion name taken, no number", "ERROR", {"data.txt.p7d"}, nullptr, nullptr},
        {"a folder at the companion's name", "REPLACE", {"data.txt"}, "data.txt.p7d", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folders f;
        ASSERT_EQ(chmod(f.out.c_str(), 01777), 0);
        for (const std::string& n : c.foreign) {
            WriteText(f.out + "/" + n, "theirs " + n);
            ASSERT_EQ(chown((f.out + "/" + n).c_str(), kOther, kOther), 0);
        }
        if (c.folder != nullptr) {
            ASSERT_EQ(mkdir((f.out + "/" + c.folder).c_str(), 0755), 0);
            ASSERT_EQ(chown((f.out + "/" + c.folder).c_str(), kOther, kOther), 0);
        }
        std::vector<std::string> expected = c.foreign;
        try {
            QmDelivered d =
                fg_deliver_file(f.work + "/data.txt", f.out, "data.txt", c.mode, f.work + "/data.txt.p7d", true, 8);
            ASSERT_NE(c.stored, nullptr) << "delivered as " << d.name;
            EXPECT_EQ(d.name, c.stored);
            EXPECT_EQ(ReadText(d.Path()), "new data");
            EXPECT_EQ(ReadText(d.Path() + ".p7d"), "new sign");
            expected.push_back(d.name);
            expected.push_back(d.name + ".p7d");
        } catch (const QmErr& e) {
            EXPECT_EQ(c.stored, nullptr) << e.GetString();
        }
        for (const std::string& n : c.foreign) {
            SCOPED_TRACE(n);
            EXPECT_EQ(ReadText(f.out + "/" + n), "theirs " + n);
            struct stat st {};
            ASSERT_EQ(lstat((f.out + "/" + n).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOther);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FilesBelow(f.out), expected);
    }
}
