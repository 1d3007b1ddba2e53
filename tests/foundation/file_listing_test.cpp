// Folder listings, the stable listing (its pause goes through the sleep seam),
// numbered copies newest first, list filters and bulk deletion.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "file_test_util.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

using Names = std::vector<std::string>;

// The folder's own order of the given names.
Names RawOrder(const std::string& dir, const Names& wanted) {
    Names out;
    DIR* d = opendir(dir.c_str());
    // readdir gives entries in the file system's own order, which differs between folders, so
    // exact-order checks build their expectation from the same folder. A wanted name the folder
    // lacks just drops out.
    while (struct dirent* e = readdir(d))
        if (std::find(wanted.begin(), wanted.end(), e->d_name) != wanted.end()) out.push_back(e->d_name);
    closedir(d);
    return out;
}

// What happens during the pause of the stable listing.
std::function<void()> g_during_pause;
int PauseHook(uint64_t) {
    // A pause of seconds and milliseconds may come as two sleeps; the
    // changes happen once.
    if (g_during_pause) {
        // The callback is emptied before it runs, so a second sleep finds nothing to do. A
        // moved-from std::function has an unspecified state, hence the explicit nullptr after the
        // move.
        auto once = std::move(g_during_pause);
        g_during_pause = nullptr;
        once();
    }
    return 0;
}

}  // namespace

TEST(Listing, FilesOnlyInFolderOrder) {
    QmFile f;
    const std::string dir = MakeTempDir("list");
    Put(dir + "/b", "12345");
    Put(dir + "/a");
    Put(dir + "/.hidden");
    ASSERT_EQ(mkdir((dir + "/c").c_str(), 0775), 0);
    Put(dir + "/c/inner");
    ASSERT_EQ(symlink((dir + "/b").c_str(), (dir + "/link_to_file").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/c").c_str(), (dir + "/link_to_dir").c_str()), 0);

    // The stale entry shows that a mask listing replaces what the list held.
    Names names = {"stale"};
    f.GetListFilesFromDir(dir, "*", true, names);
    // Links are judged by their target: the link to a file is listed, while the folder c and the
    // link to it are not. The mask "*" takes dot files too.
    EXPECT_EQ(names, RawOrder(dir, {"a", "b", ".hidden", "link_to_file"}));
    EXPECT_EQ(f.m_dir, nullptr);  // the listing closed its handle

    std::vector<QmFileAndSize> records;
    // "?" fits the one-character names a, b and c; c is a folder, so two records remain. With the
    // last argument false, name and CRC use the bare name.
    f.GetListFilesFromDirExt2(dir + "/", "?", true, records, false);
    ASSERT_EQ(records.size(), 2u);
    for (const QmFileAndSize& r : records) {
        EXPECT_EQ(r.crc, QmFile::MakeCrc32Ext(r.name));
        EXPECT_EQ(r.size, r.name == "b" ? 5u : 1u);
    }

    // Full paths even when the folder lacks its "/", with the CRC-32 of the path.
    f.GetListFilesFromDirExt2(dir, "b", true, records, true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, dir + "/b");
    EXPECT_EQ(records[0].crc, QmFile::MakeCrc32Ext(dir + "/b"));
    f.GetListFullFilesFromDir(dir + "/", "a", true, names);
    EXPECT_EQ(names, Names{dir + "/a"});

    const std::string empty = MakeTempDir("empty");
    f.GetListFilesFromDir(empty, "*", true, names);
    EXPECT_TRUE(names.empty());
}

TEST(Listing, MaskCaseAndMissingFolder) {
    QmFile f;
    const std::string dir = MakeTempDir("mask");
    Put(dir + "/a.log");
    Put(dir + "/Отчёт.txt");
    Names names;
    f.GetListFilesFromDir(dir, "*.LOG", false, names);
    EXPECT_EQ(names, Names{"a.log"});
    f.GetListFilesFromDir(dir, "*.LOG", true, names);
    EXPECT_TRUE(names.empty());
    // Ignoring case has to work for Cyrillic letters in UTF-8 as well, not just for ASCII.
    f.GetListFilesFromDir(dir, "ОТЧЁТ.*", false, names);
    EXPECT_EQ(names, Names{"Отчёт.txt"});

    // A failed mask listing still empties the list and leaves no open handle behind.
    names = {"stale"};
    QmErr e = Caught([&] { f.GetListFilesFromDir(dir + "/missing", "*", true, names); });
    EXPECT_EQ(e.mess_1, "Ошибка функции открытия каталога");
    EXPECT_EQ(e.mess_2, "Ошибка открытия каталога");
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(f.m_dir, nullptr);
}

TEST(Listing, StableListingHoldsBackFilesStillChanging) {
    QmFile f;
    const std::string dir = MakeTempDir("stable");
    Put(dir + "/done1", "aaaa");
    Put(dir + "/growing", "aaaa");
    Put(dir + "/vanishing", "aaaa");
    Put(dir + "/rewritten", "aaaa");
    Put(dir + "/done2", "");
    // Each change tests one rule: growing goes from 4 to 5 bytes, vanishing disappears, and new
    // exists only after the pause, so all three are held back. Rewritten stays at 4 bytes and is
    // still expected, so a change of content at equal size does not hold a file back.
    g_during_pause = [&] {
        f.AddFile(dir + "/growing", "b", 1);
        f.RemoveFile(dir + "/vanishing");
        Put(dir + "/new", "c");
        Put(dir + "/rewritten", "zzzz");
    };
    QmSetSleep([](uint64_t us) -> int {
        PauseHook(us);
        return 0;
    });
    Names names;
    f.GetListFilesFromDirTimeout(dir, "*", true, names, 2, 500);
    QmSetSleep(nullptr);
    // The callback refers to locals of this test, so it must not outlive them, even if the pause
    // never ran it.
    g_during_pause = nullptr;
    EXPECT_EQ(names, RawOrder(dir, {"done1", "rewritten", "done2"}));
}

TEST(Listing, StableListingPausesAsAsked) {
    // Static storage lets the lambda use the counter without a capture, which keeps it convertible
    // to a plain function pointer.
    static uint64_t slept;
    slept = 0;
    QmSetSleep([](uint64_t us) -> int {
        slept += us;
        return 0;
    });
    QmFile f;
    Names names;
    f.GetListFilesFromDirTimeout(MakeTempDir("pause"), "*", true, names, 3, 250);
    QmSetSleep(nullptr);
    // 3 s + 250 ms = 3,250,000 us; the hook sums its calls, so the pause may be split.
    EXPECT_EQ(slept, 3250000u);
}

TEST(Listing, NumberedCopiesNewestFirst) {
    QmFile f;
    const std::string dir = MakeTempDir("num");
    for (const char* n : {"a.log", "a~1.log", "a~2.log", "a~10.log", "a~x.log", "a~.log", "b~5.log", "a~3.txt"})
        Put(dir + "/" + n);
    ASSERT_EQ(mkdir((dir + "/a~20.log").c_str(), 0775), 0);  // a folder is no copy

    Names names;
    f.GetListFilesFromDir(dir, "a", ".log", names);
    // The order is by number, not by text, which would put a~10 between a~1 and a~2. The
    // unnumbered log leads, and a~x, a~ and other stems or extensions are left out.
    EXPECT_EQ(names, (Names{"a.log", "a~10.log", "a~2.log", "a~1.log"}));

    names = {"kept"};
    // Here the names are appended after "kept". A bare literal converts to bool more readily than
    // to std::string, so explicit strings select the suffix overload.
    f.GetListFilesFromDir(dir, std::string("a"), std::string(".log"), names);
    EXPECT_EQ(names, (Names{"kept", "a.log", "a~10.log", "a~2.log", "a~1.log"}));

    std::string name = "stale";
    EXPECT_EQ(f.GetMaxNameNExtFromDir(dir, "a", ".log", name), 10u);
    EXPECT_EQ(name, "a~10.log");

    f.RemoveFile(dir + "/a.log");
    // The argument expression empties the list before the call, so earlier results cannot mix in.
    f.GetListFilesFromDir(dir, "a", ".log", names = {});
    EXPECT_EQ(names, (Names{"a~10.log", "a~2.log", "a~1.log"}));

    const std::string only_x = MakeTempDir("numx");
    Put(only_x + "/a~x.log");
    // With no numbered copy the result is 0 and the name left from the previous call is cleared.
    EXPECT_EQ(f.GetMaxNameNExtFromDir(only_x, "a", ".log", name), 0u);
    EXPECT_EQ(name, "");

    // A stem holding wildcard characters is taken literally.
    const std::string wild = MakeTempDir("wild");
    for (const char* n : {"r*~1.log", "rX~2.log", "r?~3.log", "r*~7.log"}) Put(wild + "/" + n);
    // Read as a mask, "r*" would also let in rX~2.log and r?~3.log.
    f.GetListFilesFromDir(wild, "r*", ".log", names = {});
    EXPECT_EQ(names, (Names{"r*~7.log", "r*~1.log"}));

    // Unlike the mask listing, a failed numbered listing leaves the list untouched.
    names = {"kept"};
    EXPECT_THROW(f.GetListFilesFromDir(dir + "/missing", "a", ".log", names), QmErr);
    EXPECT_EQ(names, Names{"kept"});

    std::vector<QmFileNumExt> nums;
    // The conversion keeps the input order and gives a name without a valid number 0 instead of
    // dropping it.
    QmFile::CopyListFileToListNumFile({"a~3.log", "a~x.log", "a~12.log"}, "a", ".log", nums);
    ASSERT_EQ(nums.size(), 3u);
    EXPECT_EQ(nums[0].num, 3u);
    EXPECT_EQ(nums[1].num, 0u);
    EXPECT_EQ(nums[2].num, 12u);
    EXPECT_EQ(QmFile::GetMaxNumFromListNumFile(nums), 12u);
    EXPECT_EQ(QmFile::GetMaxNumFromListNumFile({}), 0u);
    // The comparator sorts ascending (0, 3, 12), the reverse of the listing's newest first.
    std::sort(nums.begin(), nums.end(), QmFileNumExtCompare);
    EXPECT_EQ(nums[0].name + nums[1].name + nums[2].name, "a~x.loga~3.loga~12.log");
}

TEST(Listing, Filters) {
    QmFile f;
    const std::string dir = MakeTempDir("filters");

    Names names = {"x.tmp", "x.tmp.gz", "y.TMP", "z"};
    // The extension must end the name, so x.tmp.gz stays.
    QmFile::DelListFilesExt(names, ".tmp", true);
    EXPECT_EQ(names, (Names{"x.tmp.gz", "y.TMP", "z"}));
    QmFile::DelListFilesExt(names, ".tmp", false);
    EXPECT_EQ(names, (Names{"x.tmp.gz", "z"}));

    Put(dir + "/f.dat");
    Put(dir + "/f.dat.p7d");
    Put(dir + "/g.dat");
    names = {"f.dat", "g.dat", "gone.dat"};
    // f.dat stays because f.dat.p7d lies beside it; g.dat has no such partner.
    f.DelWithoutDetachedSign(names, ".p7d", dir);
    EXPECT_EQ(names, Names{"f.dat"});

    Put(dir + "/full", "123");
    Put(dir + "/empty", "");
    // The missing file is dropped like the empty one, and duplicates are both kept.
    names = {"full", "empty", "gone", "full"};
    f.DelNullSizeFilesFromList(dir + "/", names);
    EXPECT_EQ(names, (Names{"full", "full"}));

    Put(dir + "/free");
    Put(dir + "/held");
    Put(dir + "/held.tmp");  // someone else's temporary name blocks the trial rename
    names = {"free", "held", "gone"};
    f.DelNotRenamedFiles(dir, names);
    EXPECT_EQ(names, Names{"free"});
    // Files that pass the trial are back under their own names afterwards.
    EXPECT_TRUE(f.IsFile(dir + "/free"));
    EXPECT_TRUE(f.IsFile(dir + "/held"));
    EXPECT_FALSE(f.IsFile(dir + "/free.tmp"));
}

TEST(Listing, BulkDeletionStopsAtFirstFailure) {
    QmFile f;
    const std::string dir = MakeTempDir("del");
    Put(dir + "/a");
    Put(dir + "/c");
    // Deletion follows list order: a is gone before the missing b throws, and c is never reached.
    // The error carries the full path of b.
    QmErr e = Caught([&] { f.DelFilesFromDir(dir, {"a", "b", "c"}); });
    EXPECT_EQ(e.mess_1, "Ошибка функции удаления файла");
    EXPECT_EQ(e.str_param, dir + "/b");
    EXPECT_FALSE(f.IsFile(dir + "/a"));
    EXPECT_TRUE(f.IsFile(dir + "/c"));

    // Now b exists as a folder, which must fail the deletion just as a missing file does.
    ASSERT_EQ(mkdir((dir + "/b").c_str(), 0775), 0);
    Put(dir + "/a");
    std::vector<QmFileNumExt> records = {{"a", 0}, {"b", 0}, {"c", 0}};
    EXPECT_THROW(f.DelFilesFromDirExt(dir + "/", records), QmErr);
    EXPECT_FALSE(f.IsFile(dir + "/a"));
    EXPECT_TRUE(f.IsDir(dir + "/b"));
    EXPECT_TRUE(f.IsFile(dir + "/c"));

    Put(dir + "/b/inner");
    Put(dir + "/d");
    // Only the folder's own files go; the subfolder b and its contents survive and raise no error.
    f.DelAllFilesFromDir(dir);
    Names left;
    f.GetListFilesFromDir(dir, "*", true, left);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(f.IsFile(dir + "/b/inner"));
}
