// The numbers the service gives its versions (log rotation, copies under
// "ADD_NUM", the versions kept) in the order the versions were made: in a
// folder others may write, whatever another account plants at the numbers;
// in a folder only the service writes, the first free number from 1 on.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_test_util.h"
#include "qm_file.h"
#include "qm_numbered.h"
#include "test_env.h"

namespace {

constexpr uid_t kOther = 65534;
constexpr uint32_t kLast = 0x7fffffff;

// The number of stem~N.ext, 0 when the name is none such.
uint32_t NumberOf(std::string_view name, const std::string& stem, const std::string& ext) {
    const std::string prefix = stem + "~";
    if (name.size() <= prefix.size() + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
        return 0;
    }
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 10) return 0;
    return static_cast<uint32_t>(std::stoull(std::string(digits)));
}

// What another account (nobody) plants in a folder every account may write,
// at stem~N.ext for every number of 1..kRun, every power of two and
// kScattered numbers drawn at random: in turn a link that leads nowhere, a
// folder of its own, a file of its own, and a file of root's with a second
// name (linked in as its reader-writer may link it). The inode of every
// entry planted, by name.
constexpr uint32_t kRun = 3000;
constexpr int kScattered = 1000;

std::map<std::string, ino_t> PlantTable(const std::string& dir, const std::string& stem, const std::string& ext) {
    std::set<uint32_t> numbers;
    for (uint32_t n = 1; n <= kRun; ++n) numbers.insert(n);
    for (int bit = 0; bit < 31; ++bit) numbers.insert(uint32_t{1} << bit);
    std::mt19937 rng(84);
    for (int i = 0; i < kScattered; ++i) numbers.insert(1 + rng() % kLast);
    const std::string linked = dir + "/root-elsewhere";
    Put(linked, "root's other file");
    std::map<std::string, ino_t> planted;
    int kind = 0;
    for (const uint32_t n : numbers) {
        const std::string name = stem + "~" + std::to_string(n) + ext;
        const std::string path = dir + "/" + name;
        bool made = false;
        switch (kind++ % 4) {
            case 0:
                made = symlink((dir + "/nowhere").c_str(), path.c_str()) == 0 && lchown(path.c_str(), kOther, kOther) == 0;
                break;
            case 1:
                made = mkdir(path.c_str(), 0777) == 0 && chown(path.c_str(), kOther, kOther) == 0;
                break;
            case 2: {
                // Written as its owner would, with no more care than that.
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
                made = fd >= 0 && write(fd, "theirs", 6) == 6;
                if (fd >= 0) close(fd);
                made = made && chown(path.c_str(), kOther, kOther) == 0;
                break;
            }
            default:
                made = link(linked.c_str(), path.c_str()) == 0;
                break;
        }
        struct stat st;
        if (!made || lstat(path.c_str(), &st) != 0) return {};
        planted[name] = st.st_ino;
    }
    return planted;
}

// Every planted entry stands as it was planted.
void ExpectPlantedUntouched(const std::string& dir, const std::map<std::string, ino_t>& planted) {
    int moved = 0;
    for (const auto& [name, ino] : planted) {
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || st.st_ino != ino) ++moved;
    }
    EXPECT_EQ(moved, 0);
    struct stat st;
    EXPECT_NE(lstat((dir + "/nowhere").c_str(), &st), 0);
}

// The names of a folder as it lists them (no order), held in one block: a
// folder planted full is listed at every step, and thousands of names each
// of its own allocation cost more than the step itself.
class Listing {
public:
    explicit Listing(const std::string& dir) {
        std::vector<size_t> ends;
        block_.reserve(1 << 16);
        if (DIR* d = opendir(dir.c_str())) {
            while (const struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                block_ += e->d_name;
                ends.push_back(block_.size());
            }
            closedir(d);
        }
        // The block is complete: the views into it stay valid.
        names_.reserve(ends.size());
        for (size_t i = 0, from = 0; i < ends.size(); from = ends[i++]) {
            names_.emplace_back(block_.data() + from, ends[i] - from);
        }
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    const std::vector<std::string_view>& Names() const { return names_; }

private:
    std::string block_;
    std::vector<std::string_view> names_;
};

// The service's own versions that a step added to the folder (names new
// since before, regular files of this account's with one name), by number,
// in the order of their names.
std::vector<uint32_t> NewVersions(const std::string& dir, const std::function<bool(std::string_view)>& was_there,
                                  const std::string& stem, const std::string& ext) {
    const Listing listing(dir);
    std::vector<std::string> added;
    for (const std::string_view name : listing.Names()) {
        if (!was_there(name)) added.emplace_back(name);
    }
    std::sort(added.begin(), added.end());
    std::vector<uint32_t> found;
    for (const std::string& name : added) {
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) continue;
        if (const uint32_t n = NumberOf(name, stem, ext); n != 0) found.push_back(n);
    }
    return found;
}

QmInfo Row(const std::string& value) {
    QmInfo info;
    info.AddRow("Запись", value.c_str());
    return info;
}

// How a step of each kind makes versions of stem + ext in dir.
enum Kind { kRotatedMainLog, kRotatedReportLog, kAddNum, kKeptLast };

const char* KindName(Kind kind) {
    switch (kind) {
        case kRotatedMainLog:
            return "the main log rotated";
        case kRotatedReportLog:
            return "the report log rotated";
        case kAddNum:
            return "copies under ADD_NUM";
        default:
            return "the last 3 versions kept";
    }
}

// Makes versions of kind in dir, one a step, until steps have been made
// (or a step made none, or two): the numbers the versions took, in the
// order they were made. before_step runs before each step (with its
// number, from 1).
std::vector<uint32_t> MakeVersions(Kind kind, const std::string& dir, int steps,
                                   const std::function<void(int)>& before_step = nullptr) {
    const bool log = kind == kRotatedMainLog || kind == kRotatedReportLog;
    const std::string stem = log ? "x" : "a";
    const std::string ext = log ? ".log" : ".txt";
    const std::string src = MakeTempDir("versions_src");
    QmFile f;
    const std::string main_log = dir + (kind == kRotatedReportLog ? "/main.log" : "/x.log");
    f.SetLogFile(main_log.c_str());
    const std::string report_log = dir + "/x.log";
    f.SetLogFileInput(report_log.c_str());
    f.SetLogMaxSize(1);
    if (!log) Put(dir + "/a.txt", "v0");
    std::vector<uint32_t> numbers;
    for (int step = 1; step <= steps; ++step) {
        if (before_step) before_step(step);
        const Listing listed(dir);
        std::vector<std::string_view> before = listed.Names();
        std::sort(before.begin(), before.end());
        if (log) {
            // Records of 80 bytes until the log has rotated (past a
            // kilobyte): it then holds less than before the record.
            for (int i = 0, held = 0; i < 40; ++i) {
                if (kind == kRotatedMainLog) f.PrintInfoInLogFile(Row(std::string(80, 'r')));
                if (kind == kRotatedReportLog) f.PrintInfoInLogFileInput(Row(std::string(80, 'r')));
                struct stat st;
                if (stat(report_log.c_str(), &st) != 0 || st.st_size < held) break;
                held = static_cast<int>(st.st_size);
            }
        } else {
            Put(src + "/a.txt", "v" + std::to_string(step));
            std::string stored;
            try {
                f.CopySameFile(src, dir, "a.txt", stored, "ADD_NUM", false, false, 0, false, kind == kKeptLast, 3);
            } catch (const QmErr& e) {
                ADD_FAILURE() << "step " << step << ": " << e.GetString();
                return numbers;
            }
            if (kind == kAddNum) {
                EXPECT_EQ(Slurp(dir + "/" + stored), "v" + std::to_string(step)) << stored;
            }
        }
        // A log moved aside is numbered in the background.
        EXPECT_TRUE(QmFile::AwaitMovedLogs(10000));
        const std::vector<uint32_t> made = NewVersions(
            dir, [&](std::string_view name) { return std::binary_search(before.begin(), before.end(), name); }, stem,
            ext);
        EXPECT_EQ(made.size(), 1u) << "step " << step;
        if (made.size() != 1) return numbers;
        numbers.push_back(made[0]);
    }
    return numbers;
}

// The service's own numbered files of stem + ext in dir (whatever other
// names they have), by number.
std::map<uint32_t, std::string> OwnNumbered(const std::string& dir, const std::string& stem, const std::string& ext) {
    std::map<uint32_t, std::string> own;
    for (const std::string& name : FolderNames(dir)) {
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (const uint32_t n = NumberOf(name, stem, ext); n != 0) own[n] = name;
    }
    return own;
}

// The number the next version takes while one above the newest version is
// free: the smallest above the newest of the service's own numbered files
// (whatever other names they have) at which nothing stands.
uint32_t NextAboveNewest(const std::string& dir, const std::string& stem, const std::string& ext) {
    // The numbered names from the highest number down: the newest version
    // is the first of them that is a regular file of ours, so only the
    // names above it are looked at (the folder holds thousands planted).
    const Listing listing(dir);
    const std::vector<std::string_view>& names = listing.Names();
    std::vector<std::pair<uint32_t, size_t>> numbered;  // number, index in names
    numbered.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (const uint32_t n = NumberOf(names[i], stem, ext); n != 0) numbered.emplace_back(n, i);
    }
    std::sort(numbered.begin(), numbered.end());
    uint32_t newest = 0;
    for (auto it = numbered.rbegin(); it != numbered.rend(); ++it) {
        struct stat st;
        if (lstat((dir + "/" + std::string(names[it->second])).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid()) {
            newest = it->first;
            break;
        }
    }
    std::vector<uint32_t> standing;
    standing.reserve(numbered.size());
    for (const auto& entry : numbered) standing.push_back(entry.first);
    uint32_t n = newest + 1;
    while (std::binary_search(standing.begin(), standing.end(), n)) ++n;
    return n;
}

// How often the record of a version numbered below the newest one stands
// in the files of dir and in the log file, and how often one names name.
std::pair<int, int> ToldBelowNewest(const std::string& dir, const std::string& log, const std::string& name) {
    std::pair<int, int> told{0, 0};
    std::vector<std::string> files = {log};
    for (const std::string& entry : FolderNames(dir)) files.push_back(dir + "/" + entry);
    for (const std::string& file : files) {
        struct stat st;
        if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string text = Slurp(file);
        for (size_t at = text.find(QM_BELOW_NEWEST_TEXT); at != std::string::npos;
             at = text.find(QM_BELOW_NEWEST_TEXT, at + 1)) {
            ++told.first;
            const size_t end = text.find("\n____", at);
            if (text.substr(at, end == std::string::npos ? std::string::npos : end - at).find("/" + name) !=
                std::string::npos) {
                ++told.second;
            }
        }
    }
    return told;
}

// Another account's links that lead nowhere above the newest version m at
// m + 2^k for every k whose m + 2^(k+1) still fits: a search that doubles
// from m meets a free number only at the last of them. How many it planted.
int PlantPowersAbove(const std::string& dir, const std::string& stem, const std::string& ext, uint32_t m) {
    int planted = 0;
    for (int k = 0; k < 31 && m + (uint64_t{1} << (k + 1)) <= kLast; ++k) {
        const std::string path = dir + "/" + stem + "~" + std::to_string(m + (uint64_t{1} << k)) + ext;
        if (symlink((dir + "/nowhere").c_str(), path.c_str()) == 0 && lchown(path.c_str(), kOther, kOther) == 0) {
            ++planted;
        }
    }
    return planted;
}

}  // namespace

// In a folder every account may write (sticky, 1777), another account has
// planted links, folders, files of its own and second names of root's files
// at every number of a long run, at every power of two and at numbers
// scattered over the whole range: whoever takes the highest number for the
// latest version finds it, step after step, for log rotation, copies under
// "ADD_NUM" and the versions kept alike; nothing planted is touched.
TEST(VersionOrder, PlantedNumbersNeverPutANewerVersionBelowAnOlder) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    for (const Kind kind : {kRotatedMainLog, kRotatedReportLog, kAddNum, kKeptLast}) {
        SCOPED_TRACE(KindName(kind));
        const std::string dir = MakeTempDir("versions_shared");
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        const bool log = kind == kRotatedMainLog || kind == kRotatedReportLog;
        const std::map<std::string, ino_t> planted = PlantTable(dir, log ? "x" : "a", log ? ".log" : ".txt");
        ASSERT_FALSE(planted.empty());
        constexpr int kSteps = 24;
        // Each step's number is the one expected: the smallest free above
        // the newest version, never a jump past it.
        std::vector<uint32_t> expected;
        const std::vector<uint32_t> numbers = MakeVersions(kind, dir, kSteps, [&](int) {
            expected.push_back(NextAboveNewest(dir, log ? "x" : "a", log ? ".log" : ".txt"));
        });
        ASSERT_EQ(numbers.size(), static_cast<size_t>(kSteps));
        for (size_t i = 1; i < numbers.size(); ++i) {
            EXPECT_GT(numbers[i], numbers[i - 1]) << "step " << i + 1;
        }
        EXPECT_EQ(numbers, expected);
        ExpectPlantedUntouched(dir, planted);
    }
}

// In a folder only the service writes, log rotation and "ADD_NUM" take the
// first free number above a taken one, searching from 1: with 1 and 3
// taken the result is 2, with 2 and 3 taken it is 1, with 1, 2, 3 and 5 it
// is 4.
TEST(VersionOrder, AFolderOfTheServicesOwnIsSearchedFromOne) {
    struct Case {
        std::set<uint32_t> taken;
        uint32_t want;
    } cases[] = {
        {{}, 1}, {{1, 2, 3, 4, 5}, 6}, {{1, 3}, 2}, {{2, 3}, 1}, {{1, 2, 3, 5}, 4},
    };
    for (const Case& c : cases) {
        for (const bool log : {true, false}) {
            SCOPED_TRACE(std::string(log ? "rotation" : "ADD_NUM") + ", taken " + std::to_string(c.taken.size()));
            const std::string dir = MakeTempDir("versions_own");
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
            const std::string name = log ? "x.log" : "a.txt";
            for (const uint32_t n : c.taken) Put(dir + "/" + QmFile::SameFileName(name, n), "old");
            const std::set<std::string> before = FolderNames(dir);
            QmFile f;
            if (log) {
                Put(dir + "/x.log", std::string(1025, 'a'));
                f.SetLogFile((dir + "/x.log").c_str());
                f.SetLogMaxSize(1);
                f.PrintInfoInLogFile(Row("r"));
                EXPECT_EQ(Slurp(dir + "/" + QmFile::SameFileName(name, c.want)), std::string(1025, 'a'));
            } else {
                Put(dir + "/a.txt", "old");
                const std::string src = MakeTempDir("versions_own_src");
                Put(src + "/a.txt", "new");
                std::string stored;
                f.CopySameFile(src, dir, "a.txt", stored, "ADD_NUM", false, false, 0, false, false, 0);
                EXPECT_EQ(stored, QmFile::SameFileName(name, c.want));
                EXPECT_EQ(Slurp(dir + "/" + stored), "new");
            }
            EXPECT_EQ(NewVersions(
                          dir, [&](std::string_view name) { return before.count(std::string(name)) != 0; },
                          log ? "x" : "a", log ? ".log" : ".txt"),
                      std::vector<uint32_t>{c.want});
        }
    }
}

// In a folder every account may write, another account plants before every
// step links above the newest version at +1, +2, +4, ... up to the last
// power of two whose double still fits: each step's number is the smallest
// free one above the newest version, so the numbers rise by one an entry
// planted and the range lasts, for log rotation, "ADD_NUM" and the versions
// kept alike.
TEST(VersionOrder, LinksAtPowersAboveTheNewestMoveTheNumbersOnOnlyByTheirCount) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    for (const Kind kind : {kRotatedMainLog, kAddNum, kKeptLast}) {
        SCOPED_TRACE(KindName(kind));
        const std::string dir = MakeTempDir("versions_ratchet");
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        const bool log = kind == kRotatedMainLog;
        const std::string stem = log ? "x" : "a", ext = log ? ".log" : ".txt";
        int planted = 0;
        constexpr int kRounds = 40;
        const std::vector<uint32_t> numbers = MakeVersions(kind, dir, kRounds, [&](int) {
            const auto own = OwnNumbered(dir, stem, ext);
            planted += PlantPowersAbove(dir, stem, ext, own.empty() ? 0 : own.rbegin()->first);
        });
        ASSERT_EQ(numbers.size(), static_cast<size_t>(kRounds));
        for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]) << "step " << i + 1;
        EXPECT_LE(numbers.back(), static_cast<uint32_t>(planted + kRounds)) << planted << " planted";
    }
}

// In a folder every account may write, the service's newest versions (5
// and 6, the older ones gone) have second names elsewhere in the same file
// system for one step: the version that step makes is numbered above them
// all the same, and the step after it (the second names gone), keeping the
// last 3, removes the oldest, never the newest.
TEST(VersionOrder, SecondNamesOfTheNewestVersionsHideNoneOfThem) {
    if (geteuid() != 0) GTEST_SKIP() << "a shared folder of root's needs root";
    for (const Kind kind : {kRotatedMainLog, kAddNum, kKeptLast}) {
        SCOPED_TRACE(KindName(kind));
        const std::string dir = MakeTempDir("versions_hidden");
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        const std::string elsewhere = MakeTempDir("versions_hidden_elsewhere");
        const bool log = kind == kRotatedMainLog;
        const std::string name = log ? "x.log" : "a.txt";
        for (const uint32_t n : {5u, 6u}) {
            const std::string version = dir + "/" + QmFile::SameFileName(name, n);
            Put(version, "old " + std::to_string(n));
            ASSERT_EQ(link(version.c_str(), (elsewhere + "/" + std::to_string(n)).c_str()), 0);
        }
        const std::vector<uint32_t> numbers = MakeVersions(kind, dir, 2, [&](int step) {
            if (step != 2) return;
            for (const char* n : {"5", "6"}) ASSERT_EQ(unlink((elsewhere + "/" + n).c_str()), 0);
        });
        EXPECT_EQ(numbers, (std::vector<uint32_t>{7, 8}));
        if (kind == kKeptLast) {
            EXPECT_FALSE(OwnNumbered(dir, "a", ".txt").count(5));
            EXPECT_EQ(Slurp(dir + "/a~6.txt"), "old 6");
            EXPECT_EQ(Slurp(dir + "/a~7.txt"), "v0");
            EXPECT_EQ(Slurp(dir + "/a~8.txt"), "v1");
        }
    }
}

// An entry at or near the last number, 2147483647, by link (a file of
// root's of the folder linked in, as a member of a setgid folder's group
// may link it) or under a name the service itself delivered there, the
// number as names are given it or with a letter after it: the numbering
// goes on. A version goes above the newest while a number there is free;
// once none is, the versions take free numbers below it all the same, in
// order (1, 2, 3, ...), and a record says so once, naming the entry at the
// top. Each step's number is the one expected: a number that jumps fails.
// Nothing planted is written to, nothing linked in is removed, and no name
// shows a number past the last. A name delivered is a copy of the
// service's own, made before every version: keeping the last 3 removes it
// first.
TEST(VersionOrder, AnEntryAtTheTopNeverStopsTheNumbers) {
    if (geteuid() != 0) GTEST_SKIP() << "a shared folder of root's needs root";
    enum Plant { kLinked, kDelivered };
    struct Case {
        const char* what;
        Plant plant;
        const char* number;
        std::vector<uint32_t> want;
    } cases[] = {
        {"a link at 2147483647", kLinked, "2147483647", {1, 2, 3, 4}},
        {"a link at 2147483646", kLinked, "2147483646", {kLast, 1, 2, 3}},
        {"a delivered name at 2147483647", kDelivered, "2147483647", {1, 2, 3, 4}},
        {"a delivered name at 2147483646", kDelivered, "2147483646", {kLast, 1, 2, 3}},
        {"a delivered name at 2147483647x", kDelivered, "2147483647x", {1, 2, 3, 4}},
    };
    const std::string logs = MakeTempDir("versions_top_logs");
    for (const Kind kind : {kRotatedMainLog, kRotatedReportLog, kAddNum, kKeptLast}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(KindName(kind)) + ", " + c.what);
            const std::string dir = MakeTempDir("versions_top");
            // A folder its group fills (setgid, no sticky bit), or one every
            // account may write.
            ASSERT_EQ(chmod(dir.c_str(), c.plant == kLinked ? 03775 : 01777), 0);
            const bool log = kind == kRotatedMainLog || kind == kRotatedReportLog;
            const std::string stem = log ? "x" : "a", ext = log ? ".log" : ".txt";
            const std::string top = stem + "~" + c.number + ext;
            const std::string rootfile = dir + "/root-file";
            if (c.plant == kLinked) {
                Put(rootfile, "root's file");
                ASSERT_EQ(chmod(rootfile.c_str(), 0664), 0);
                ASSERT_EQ(link(rootfile.c_str(), (dir + "/" + top).c_str()), 0);
            } else {
                Put(dir + "/" + top, "delivered");
            }
            const std::string main_log = logs + "/" + std::to_string(kind) + "-" + std::to_string(&c - cases);
            LogFileGlobal.SetLogFile(main_log.c_str());
            const std::vector<uint32_t> numbers = MakeVersions(kind, dir, 4);
            LogFileGlobal.SetLogFile("");
            EXPECT_EQ(numbers, c.want);
            // Told once, naming the newest version: the entry planted, or the
            // one version that went above it.
            const std::string newest = c.want[0] == kLast ? stem + "~2147483647" + ext : top;
            EXPECT_EQ(ToldBelowNewest(dir, main_log, newest), std::make_pair(1, 1));
            // A warning, not an error: the version was made.
            std::vector<std::string> files = {main_log};
            for (const std::string& name : FolderNames(dir)) files.push_back(dir + "/" + name);
            for (const std::string& file : files) {
                struct stat st;
                if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                const std::string text = Slurp(file);
                EXPECT_EQ(text.find("qm_claim_numbered"), std::string::npos) << text;
                EXPECT_EQ(text.find("____ERROR____"), std::string::npos) << text;
            }
            if (kind == kKeptLast && c.plant == kDelivered) {
                EXPECT_EQ(FolderNames(dir).count(top), 0u);
            } else {
                EXPECT_EQ(Slurp(dir + "/" + top), c.plant == kLinked ? "root's file" : "delivered");
            }
            if (c.plant == kLinked) {
                EXPECT_EQ(Slurp(rootfile), "root's file");
            }
            for (const std::string& name : FolderNames(dir)) {
                EXPECT_EQ(name.find("-2147483648"), std::string::npos) << name;
                struct stat st;
                if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    EXPECT_EQ(Slurp(dir + "/" + name).find("-2147483648"), std::string::npos) << name;
                }
            }
        }
    }
}
