#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dead_pid.h"
#include "file_test_util.h"
#include "folder_attacker.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_numbered.h"
#include "test_env.h"
#include "wait_until.h"

namespace {

// The uid of an account that is not ours, for entries an attacker owns.
constexpr uid_t kOtherUid = 65534;

std::string ReadFd(int fd) {
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

}  // namespace

TEST(QmDirFd, TemporaryFileIsWrittenByItsDescriptorAndRenamedWithoutReplacing) {
    const std::string dir = MakeTempDir("dirfd");
    QmDirFd folder(dir);
    EXPECT_EQ(folder.Path(), dir + "/");

    std::string tmp;
    QmFd fd = folder.CreateTemp("data.bin", tmp, 0600);
    ASSERT_TRUE(fd.IsOpen());
    EXPECT_EQ(tmp.rfind(".data.bin.", 0), 0u) << tmp;
    // The entry is swapped for a link after creation: the descriptor still
    // writes the file it created, never the link's target.
    Put(dir + "/victim", "keep");
    ASSERT_EQ(rename((dir + "/" + tmp).c_str(), (dir + "/moved").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/" + tmp).c_str()), 0);
    ASSERT_EQ(qm_write_all(fd.Get(), "peer", 4), 0);
    EXPECT_EQ(Slurp(dir + "/victim"), "keep");
    EXPECT_EQ(Slurp(dir + "/moved"), "peer");

    Put(dir + "/taken", "old");
    EXPECT_EQ(folder.Rename("moved", "taken", false), EEXIST);
    EXPECT_EQ(Slurp(dir + "/taken"), "old");
    EXPECT_EQ(folder.Rename("moved", "taken", true), 0);
    EXPECT_EQ(Slurp(dir + "/taken"), "peer");
    EXPECT_EQ(folder.Unlink("taken"), 0);
    EXPECT_EQ(folder.Unlink("taken"), ENOENT);
}

TEST(QmDirFd, NeverCreatesThroughALinkNorOpensALinkedFolder) {
    const std::string dir = MakeTempDir("dirfd_link");
    Put(dir + "/target", "keep");
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/planted").c_str()), 0);
    QmDirFd folder(dir);
    EXPECT_LT(folder.CreateExclusive("planted", 0600), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Slurp(dir + "/target"), "keep");

    // A folder planted as another account's link is never opened (this
    // process's own links, in a folder only it writes, are followed: see
    // file_walk_test.cpp).
    if (geteuid() != 0) GTEST_SKIP() << "a link of another account needs root";
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/linked").c_str()), 0);
    ASSERT_EQ(lchown((dir + "/linked").c_str(), kOtherUid, kOtherUid), 0);
    QmErr err = Caught([&] { QmDirFd linked(dir + "/linked"); });
    EXPECT_EQ(err.err_code, ELOOP) << err.GetString();
    EXPECT_EQ(err.mess_2, QM_LINK_TEXT) << err.GetString();
    EXPECT_EQ(err.str_param, dir + "/linked");
}

TEST(QmSourceFd, FollowsOnlyLinksOfItsOwnUserToFilesOfItsOwnUser) {
    const std::string dir = MakeTempDir("srcfd");
    Put(dir + "/own", "own bytes");
    Put(dir + "/foreign", "foreign bytes");
    ASSERT_EQ(symlink("own", (dir + "/own_link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir + "/foreign").c_str(), kOtherUid, kOtherUid), 0);
        ASSERT_EQ(symlink("own", (dir + "/planted_link").c_str()), 0);
        ASSERT_EQ(lchown((dir + "/planted_link").c_str(), kOtherUid, kOtherUid), 0);
        ASSERT_EQ(symlink("foreign", (dir + "/link_to_foreign").c_str()), 0);
    }
    struct Case {
        const char* name;
        int error;  // 0: opened, its content read
        const char* content;
        bool needs_root;
    };
    const Case cases[] = {
        {"own", 0, "own bytes", false},
        {"own_link", 0, "own bytes", false},
        {"fifo", EINVAL, nullptr, false},
        {"sub", EINVAL, nullptr, false},
        {"missing", ENOENT, nullptr, false},
        {"planted_link", ELOOP, nullptr, true},
        {"link_to_foreign", ELOOP, nullptr, true},
    };
    for (const Case& c : cases) {
        if (c.needs_root && !root) continue;
        SCOPED_TRACE(c.name);
        QmSourceFd src;
        EXPECT_EQ(src.TryOpen(dir + "/" + c.name), c.error);
        if (c.error == 0) {
            ASSERT_TRUE(src.IsOpen());
            EXPECT_EQ(ReadFd(src.Fd()), c.content);
            EXPECT_EQ(src.Size(), std::string(c.content).size());
        } else {
            EXPECT_FALSE(src.IsOpen());
        }
    }
    if (!root) GTEST_SKIP() << "links owned by another account need root";
    QmErr err = Caught([&] { QmSourceFd src(dir + "/planted_link"); });
    EXPECT_EQ(err.mess_2, "Файл не является обычным файлом");
    EXPECT_EQ(err.str_param, dir + "/planted_link");
}

// A step that must come before a copy takes its name (letting the original
// go) sees the copy complete under a temporary name and nothing under the
// name yet; a step that fails leaves the name as it was and no copy.
TEST(QmCopyInto, AStepBeforeThePlacementSeesTheCopyCompleteAndNotYetNamed) {
    const std::string src_dir = MakeTempDir("before_src");
    const std::string dir = MakeTempDir("before_place");
    const std::string body(3 * 1024 * 1024 + 5, 'b');
    Put(src_dir + "/src", body);
    QmSourceFd in(src_dir + "/src");
    QmDirFd folder(dir);
    QmErr err;
    bool ran = false;
    qm_copy_into(err, in.Fd(), in.Path(), folder, "copy", false, 0, true, [&] {
        ran = true;
        const std::set<std::string> names = FolderNames(dir);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names.count("copy"), 0u);
        struct stat st {};
        ASSERT_EQ(stat((dir + "/" + *names.begin()).c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), body.size());
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(Slurp(dir + "/copy") == body);

    Put(dir + "/old", "old");
    EXPECT_THROW(qm_copy_into(err, in.Fd(), in.Path(), folder, "old", false, 0, true, [] { throw QmErr(); }), QmErr);
    EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"copy", "old"}));
    EXPECT_EQ(Slurp(dir + "/old"), "old");
}

TEST(QmCopyFd, StreamsThroughTheKernelAndThroughPieces) {
    const std::string dir = MakeTempDir("copyfd");
    // A little over 3 MiB with a pattern, so a lost or repeated piece shows.
    std::string body;
    for (int i = 0; body.size() < 3 * 1024 * 1024 + 123; ++i) body += std::to_string(i) + ",";
    Put(dir + "/src", body);
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "pieces (O_APPEND target refuses the kernel copy)" : "kernel copy");
        QmSourceFd src(dir + "/src");
        const std::string out_path = dir + (append ? "/out_append" : "/out");
        QmFd out(open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC | (append ? O_APPEND : 0), 0600));
        ASSERT_TRUE(out.IsOpen());
        QmErr err;
        EXPECT_EQ(qm_copy_fd(err, src.Fd(), out.Get(), "src", "out"), body.size());
        ASSERT_EQ(out.Close(), 0);
        EXPECT_TRUE(Slurp(out_path) == body);
    }
}

// A source whose size is not its length (procfs says 0, sysfs a page
// whatever it holds) is copied to its end: the copy holds what a read of it
// finds, never an empty or short file counted as copied.
TEST(QmCopyFd, ASourceIsCopiedToItsEndWhateverItsSizeSays) {
    const std::string dir = MakeTempDir("copy_proc");
    QmDirFd folder(dir);
    for (const char* path : {"/proc/version", "/proc/self/cmdline", "/sys/devices/system/cpu/online"}) {
        SCOPED_TRACE(path);
        QmFd in(open(path, O_RDONLY | O_CLOEXEC));
        if (!in.IsOpen()) continue;
        const std::string read = ReadFd(in.Get());
        ASSERT_FALSE(read.empty());
        lseek(in.Get(), 0, SEEK_SET);
        QmErr err;
        EXPECT_EQ(qm_copy_into(err, in.Get(), path, folder, "copy", false, 0, false), read.size());
        EXPECT_TRUE(Slurp(dir + "/copy") == read) << Slurp(dir + "/copy").size() << " bytes copied";
        // A copy that checks its length against the size the file gave
        // fails rather than pass a copy of another length.
        struct stat st {};
        ASSERT_EQ(fstat(in.Get(), &st), 0);
        if (static_cast<size_t>(st.st_size) != read.size()) {
            const QmErr e = Caught([&] {
                qm_copy_into(err, in.Get(), path, folder, "checked", true, static_cast<uint64_t>(st.st_size), false);
            });
            EXPECT_EQ(e.mess_2, "Ошибка проверки размера сохраненного файла");
            EXPECT_EQ(access((dir + "/checked").c_str(), F_OK), -1);
        }
    }
}

// Past its size such a source is read no further than 64 MiB: a longer one
// (the page map of this process, 8 bytes for every page of its address
// space) is refused, and nothing of the copy is left. The file-size limit
// keeps a copy that would read on from filling the disk.
TEST(QmCopyFd, ASourceWhoseSizeIsNoLengthIsReadNoFurtherThanTheBound) {
    const std::string dir = MakeTempDir("copy_proc_bound");
    QmDirFd folder(dir);
    QmFd in(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    if (!in.IsOpen()) GTEST_SKIP() << "no page map to read";
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit capped = old;
    capped.rlim_cur = 256 << 20;
    const auto old_signal = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    QmErr err;
    const QmErr e = Caught([&] { qm_copy_into(err, in.Get(), "/proc/self/pagemap", folder, "copy", false, 0, false); });
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_signal);
    EXPECT_EQ(e.mess_2, QM_TOO_LARGE_TEXT) << e.GetString();
    EXPECT_EQ(e.str_param, "/proc/self/pagemap");
    EXPECT_EQ(e.num_param, int64_t{64} << 20);
    EXPECT_TRUE(FolderNames(dir).empty());
}

// A file of another account that its owner keeps growing while a copy runs
// (4 KiB of data every 64 KiB, everything 32 MiB behind its end punched
// out, so it never holds more than 2 MiB of data): the copy holds what the
// file held when the copy began, never chasing its end at the owner's pace
// (a copy of the holes past that end would cost root's disk what costs the
// owner nothing). The owner stops at 1 GiB; a round counts when the file
// grew while it was copied.
TEST(QmCopyFd, ACopyOfAFileItsOwnerKeepsGrowingHoldsWhatItHeldWhenItBegan) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to grow the file as another account";
    constexpr off_t kStride = 64 << 10, kWindow = 32 << 20, kEnd = off_t{1} << 30, kStart = 64 << 20;
    const std::string dir = MakeTempDir("copy_grow");
    const std::string theirs = dir + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
    const std::string src = theirs + "/grows";
    QmDirFd folder(dir);
    bool counted = false;
    for (int round = 0; round < 10 && !counted; ++round) {
        // The owner's file, written by the owner through its descriptor (the
        // test's folders are closed to other accounts).
        unlink(src.c_str());
        QmFd grown(open(src.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(grown.IsOpen());
        ASSERT_EQ(fchown(grown.Get(), kOtherUid, kOtherUid), 0);
        signal(SIGCHLD, SIG_DFL);
        const pid_t owner = fork();
        if (owner == 0) {
            if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
            const std::string data(4096, 'd');
            for (off_t at = 0; at < kEnd; at += kStride) {
                if (pwrite(grown.Get(), data.data(), data.size(), at) != static_cast<ssize_t>(data.size())) _exit(4);
                if (at > kWindow && at % (1 << 20) == 0) {
                    fallocate(grown.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, at - kWindow);
                }
            }
            _exit(0);
        }
        grown.Reset();
        ASSERT_GT(owner, 0);
        struct stat before {}, after {}, copy {};
        ASSERT_TRUE(testwait::Until([&] { return stat(src.c_str(), &before) == 0 && before.st_size >= kStart; }));
        QmSourceFd in(src);
        QmErr err;
        const uint64_t copied = qm_copy_into(err, in.Fd(), in.Path(), folder, "copy", false, 0, false);
        ASSERT_EQ(fstat(in.Fd(), &after), 0);
        int status = 0;
        ASSERT_EQ(waitpid(owner, &status, 0), owner);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(stat((dir + "/copy").c_str(), &copy), 0);
        if (static_cast<uint64_t>(after.st_size) == in.Size()) continue;  // the owner had ended before the copy began
        counted = true;
        EXPECT_EQ(copied, static_cast<uint64_t>(copy.st_size));
        EXPECT_GE(copy.st_size, in.Size()) << "less than the file held when opened";
        EXPECT_LE(copy.st_blocks * 512, 4 << 20) << "the copy took " << copy.st_blocks / 2048
                                                  << " MiB of blocks for at most 2 MiB of data";
    }
    EXPECT_TRUE(counted) << "the file never grew while it was copied";
}

// A sparse file is copied as its data extents: the copy keeps its length
// and its holes (one at the start, one in the middle, one at the end) and
// takes no more blocks than the source, through the kernel and through
// pieces (a target on another file system) alike.
TEST(QmCopyFd, ACopyKeepsTheHolesOfASparseFile) {
    const std::string dir = MakeTempDir("copy_sparse");
    constexpr off_t kLength = off_t{1} << 30;
    struct Extent {
        off_t at;
        std::string bytes;
    };
    const std::vector<Extent> extents = {{off_t{64} << 20, std::string(65536, 'a')},
                                         {off_t{512} << 20, std::string(12345, 'b')}};
    const std::string src_path = dir + "/sparse";
    {
        QmFd src(open(src_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(src.IsOpen());
        for (const Extent& x : extents) {
            ASSERT_EQ(pwrite(src.Get(), x.bytes.data(), x.bytes.size(), x.at), static_cast<ssize_t>(x.bytes.size()));
        }
        ASSERT_EQ(ftruncate(src.Get(), kLength), 0);
    }
    struct stat sst {};
    ASSERT_EQ(stat(src_path.c_str(), &sst), 0);
    ASSERT_LT(sst.st_blocks, 1024) << "the file system keeps no holes";
    // A folder on another file system (tmpfs) takes the copy in pieces.
    char shm[] = "/dev/shm/arkem_sparse_XXXXXX";
    std::vector<std::string> targets = {dir};
    if (mkdtemp(shm) != nullptr) targets.push_back(shm);
    for (const std::string& to : targets) {
        SCOPED_TRACE(to);
        QmSourceFd in(src_path);
        QmDirFd folder(to);
        QmErr err;
        EXPECT_EQ(qm_copy_into(err, in.Fd(), in.Path(), folder, "copy", true, kLength, false),
                  static_cast<uint64_t>(kLength));
        struct stat cst {};
        ASSERT_EQ(stat((to + "/copy").c_str(), &cst), 0);
        EXPECT_EQ(cst.st_size, kLength);
        EXPECT_LE(cst.st_blocks, sst.st_blocks + 16) << "the copy filled the holes";
        QmFd copy(open((to + "/copy").c_str(), O_RDONLY | O_CLOEXEC));
        for (const Extent& x : extents) {
            std::string got(x.bytes.size() + 2, '?');
            ASSERT_EQ(pread(copy.Get(), got.data(), got.size(), x.at - 1), static_cast<ssize_t>(got.size()));
            EXPECT_TRUE(got == std::string(1, '\0') + x.bytes + std::string(1, '\0'));
        }
    }
    if (targets.size() > 1) std::filesystem::remove_all(targets[1]);
}

TEST(QmEscapeControl, ControlsOfC0AndC1DelBidiAndLineSeparatorsAndBytesThatAreNotUtf8BecomeHex) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"Файл №1 — ok \u00a0\U0001F600", "Файл №1 — ok \u00a0\U0001F600"},
        {"a\nb", "a\\x0Ab"},
        {"\t\x1b[31m", "\\x09\\x1B[31m"},
        {std::string("x\0y", 3), "x\\x00y"},
        {"del\x7f", "del\\x7F"},
        // C1 as UTF-8 (a terminal's CSI is U+009B), both of its bytes.
        {"csi\u009b2J", "csi\\xC2\\x9B2J"},
        {"\u0080\u009f\u00a0", "\\xC2\\x80\\xC2\\x9F\u00a0"},
        // Bytes that are not UTF-8: a lone C1 byte, a cut sequence, an
        // overlong form, a surrogate, a lead byte past U+10FFFF.
        {"raw\x9b", "raw\\x9B"},
        {"cut\xd0", "cut\\xD0"},
        {"\xc0\xaf", "\\xC0\\xAF"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
        {"\xff\xfe", "\\xFF\\xFE"},
        // Characters that reorder or break a line on display: the line and
        // paragraph separators, the embeddings and overrides (U+202A to
        // U+202E) and the isolates (U+2066 to U+2069), every byte of them.
        {"a\u2028b\u2029c", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9c"},
        {"evil\u202Etxt.exe", "evil\\xE2\\x80\\xAEtxt.exe"},
        {"\u202A\u202B\u202C\u202D", "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD"},
        {"\u2066\u2067\u2068\u2069", "\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9"},
        // Their neighbours are ordinary text.
        {"\u2027\u202F\u2065\u206A\u2014", "\u2027\u202F\u2065\u206A\u2014"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(qm_escape_control(c.in), c.out);
        EXPECT_EQ(qm_has_control_chars(c.in), c.in != c.out);
    }
}

// ---- folders another account may write -----------------------------------------

TEST(QmDirFd, WalksBelowOneLevelAtATimeAndRefusesALinkAtAnyLevel) {
    const std::string base = MakeTempDir("below");
    const std::string elsewhere = MakeTempDir("elsewhere");
    ASSERT_EQ(mkdir((elsewhere + "/12").c_str(), 0700), 0);
    QmDirFd folder(base);

    // Missing levels are made; existing ones entered.
    QmDirFd made = folder.OpenBelow(QmErr(), "2026//03/05/", true);
    EXPECT_EQ(made.Path(), base + "/2026/03/05/");
    EXPECT_EQ(made.CreateExclusive("x", 0600) >= 0, true);
    EXPECT_EQ(Slurp(base + "/2026/03/05/x"), "");

    struct Case {
        const char* what;
        std::string plant;  // made a link to elsewhere, below base
        const char* rel;
        int error;
        std::string level;
    };
    const Case cases[] = {
        {"a link at the first level", "2027", "2027/12/15", ELOOP, base + "/2027"},
        {"a link at the second level", "2028/12", "2028/12/15", ELOOP, base + "/2028/12"},
        {"a link at the last level", "2029/12/15", "2029/12/15", ELOOP, base + "/2029/12/15"},
        {"a file at a level", "", "2026/03/05/x/y", ENOTDIR, base + "/2026/03/05/x"},
        {"a climb out", "", "2026/../../escape", EINVAL, base + "/2026/.."},
        {"a level of its own", "", "./x", EINVAL, base + "/."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.plant.empty()) {
            const std::string link = base + "/" + c.plant;
            const size_t slash = c.plant.rfind('/');
            if (slash != std::string::npos) folder.OpenBelow(QmErr(), c.plant.substr(0, slash), true);
            ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
        }
        for (bool make : {true, false}) {
            QmDirFd out;
            std::string level;
            EXPECT_EQ(folder.TryOpenBelow(c.rel, make, out, level), c.error);
            EXPECT_EQ(level, c.level);
            EXPECT_FALSE(out.IsOpen());
        }
        // Nothing was made where the link points.
        EXPECT_EQ(FolderNames(elsewhere), std::set<std::string>{"12"});
        EXPECT_EQ(FolderNames(elsewhere + "/12"), std::set<std::string>{});
    }
    QmErr base_err;
    base_err.mess_1 = "Ошибка функции копирования файлов";
    QmErr err = Caught([&] { folder.OpenBelow(base_err, "2028/12/15", true); });
    EXPECT_EQ(err.mess_1, "Ошибка функции копирования файлов");
    EXPECT_EQ(err.mess_2, "Каталог является символической ссылкой");
    EXPECT_EQ(err.str_param, base + "/2028/12");
    EXPECT_EQ(err.err_code, ELOOP);
}

TEST(QmDirFd, EmptiesItsFoldersAndThoseBelowWithoutFollowingALink) {
    const std::string base = MakeTempDir("empty");
    const std::string elsewhere = MakeTempDir("empty_elsewhere");
    Put(elsewhere + "/keep", "keep");
    ASSERT_EQ(mkdir((base + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/a/b").c_str(), 0700), 0);
    Put(base + "/top", "x");
    Put(base + "/a/mid", "x");
    Put(base + "/a/b/deep", "x");
    ASSERT_EQ(symlink(elsewhere.c_str(), (base + "/a/folder_link").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere + "/keep").c_str(), (base + "/a/b/file_link").c_str()), 0);
    ASSERT_EQ(mkfifo((base + "/a/fifo").c_str(), 0600), 0);
    QmDirFd folder(base);
    // Its own level only: what lies in the folders below stays.
    EXPECT_EQ(folder.UnlinkAllFiles(), 0);
    EXPECT_EQ(FolderNames(base), (std::set<std::string>{"a"}));
    EXPECT_EQ(FolderNames(base + "/a"), (std::set<std::string>{"b", "mid", "folder_link", "fifo"}));

    Put(base + "/top", "x");
    EXPECT_EQ(folder.UnlinkAllFiles(true), 0);
    EXPECT_EQ(FolderNames(base), (std::set<std::string>{"a"}));
    EXPECT_EQ(FolderNames(base + "/a"), (std::set<std::string>{"b"}));
    EXPECT_EQ(FolderNames(base + "/a/b"), (std::set<std::string>{}));
    // The links went, never what they pointed at.
    EXPECT_EQ(FolderNames(elsewhere), (std::set<std::string>{"keep"}));
    EXPECT_EQ(Slurp(elsewhere + "/keep"), "keep");
}

namespace {

struct stat StatOf(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return st;
}

bool IsTemp(const std::string& name) { return name.size() > 4 && name[0] == '.' && name.rfind(".tmp") == name.size() - 4; }

}  // namespace

// Another account swaps every temporary file for a link of its own the
// moment it appears (and, in half of the rounds, before the file is placed).
// A placement that succeeds has put the file written under its name; one
// that finds another entry says so and leaves no name holding the link.
TEST(QmDirFd, APlacementSucceedsOnlyForTheFileThatIsThere) {
    const std::string dir = MakeTempDir("place_race");
    const std::string secret = MakeTempDir("place_secret") + "/secret";
    Put(secret, "secret");
    FolderAttacker attacker(dir, IsTemp, secret);
    ASSERT_TRUE(attacker.WaitReady());
    QmDirFd folder(dir);
    int placed = 0, refused = 0;
    for (int round = 0; RaceGoesOn(round, 300, refused); ++round) {
        const std::string name = "data" + std::to_string(round) + ".bin";
        const std::string body = "round " + std::to_string(round);
        std::string tmp;
        const uint64_t swaps = attacker.Swaps();
        QmFd out = folder.CreateTemp(name, tmp, 0644);
        ASSERT_EQ(qm_write_all(out.Get(), body.data(), body.size()), 0);
        if (round % 2 == 0) testwait::Until([&] { return attacker.Swaps() > swaps; }, 2, 1);
        const char* call = "";
        const int e = folder.Place(out, tmp, name, round % 3 != 0, &call);
        struct stat st;
        if (e == 0) {
            ++placed;
            // Nobody swaps a final name here: it holds the file written.
            ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
            EXPECT_EQ(Slurp(dir + "/" + name), body);
        } else {
            ++refused;
            EXPECT_EQ(e, ESTALE) << call;
            EXPECT_STREQ(call, "fstatat");
            EXPECT_FALSE(lstat((dir + "/" + name).c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
                         Slurp(dir + "/" + name) == "secret");
        }
    }
    attacker.Stop();
    EXPECT_EQ(Slurp(secret), "secret");
    EXPECT_GT(refused, 0) << "the attacker never won a round: " << attacker.Swaps() << " swaps";
    RecordProperty("placed", placed);
}

// A file is removed, or moved into the archive, only as the entry that was
// opened: a producer that puts a newer file under the queued name by rename
// (the honest way) never loses it, and the archive never takes it.
TEST(QmDirFd, ANewerFileUnderTheQueuedNameStaysWhereItIs) {
    struct Case {
        const char* what;
        bool newer;     // a producer renames a newer file over the name after the open
        bool archive;   // moved into the archive (else removed)
    };
    const Case cases[] = {
        {"removed as opened", false, false},
        {"archived as opened", false, true},
        {"a newer file is not removed", true, false},
        {"a newer file is not archived", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out_dir = MakeTempDir("queue");
        const std::string arch_dir = MakeTempDir("archive");
        Put(out_dir + "/q.bin", "sent");
        QmSourceFd sent(out_dir + "/q.bin");
        if (c.newer) {
            Put(out_dir + "/.q.bin.new", "newer");
            ASSERT_EQ(rename((out_dir + "/.q.bin.new").c_str(), (out_dir + "/q.bin").c_str()), 0);
        }
        QmDirFd out(out_dir), archive(arch_dir);
        int e;
        bool moved = false;
        if (c.archive) {
            e = out.MoveIfSame("q.bin", sent.Entry(), archive, "q.bin", moved);
        } else {
            e = out.UnlinkIfSame("q.bin", sent.Entry());
        }
        if (c.newer) {
            EXPECT_EQ(e, ESTALE);
            EXPECT_FALSE(moved);
            EXPECT_EQ(FolderNames(out_dir), std::set<std::string>{"q.bin"});
            EXPECT_EQ(Slurp(out_dir + "/q.bin"), "newer");
            EXPECT_EQ(FolderNames(arch_dir), std::set<std::string>{});
            // The file sent goes into the archive from its descriptor (a
            // copy: the newer file's rename left it without a name).
            QmErr err;
            qm_put_file(err, sent.Fd(), "q.bin", archive, "q.bin", true);
            EXPECT_EQ(Slurp(arch_dir + "/q.bin"), "sent");
        } else {
            EXPECT_EQ(e, 0);
            EXPECT_EQ(moved, c.archive);
            EXPECT_EQ(FolderNames(out_dir), std::set<std::string>{});
            EXPECT_EQ(FolderNames(arch_dir), c.archive ? std::set<std::string>{"q.bin"} : std::set<std::string>{});
        }
        EXPECT_EQ(out.UnlinkIfSame("q.bin", sent.Entry()), c.newer ? ESTALE : ENOENT);
    }
}

TEST(QmDirFd, SweepRemovesOnlyRegularTemporaryFilesThatNobodyHolds) {
    const std::string dir = MakeTempDir("sweep");
    const pid_t gone = DeadPid();
    ASSERT_GT(gone, 0);
    const std::string dead = std::to_string(gone);
    const std::string self = std::to_string(getpid());
    // A pid that runs (1) keeps nothing: only a lock held does.
    const std::set<std::string> stale = {".a.bin." + dead + "-" + dead + "-0.tmp", ".b." + self + "-1-2.tmp",
                                         ".c.bin.1-1-0.tmp"};
    const std::set<std::string> kept = {".d.bin." + dead + ".tmp",  // not our pattern
                                        "e.bin." + dead + "-1-0.tmp", "plain.bin"};
    for (const std::string& n : stale) Put(dir + "/" + n, "old");
    for (const std::string& n : kept) Put(dir + "/" + n, "keep");
    const std::string link = ".f." + dead + "-1-0.tmp";
    const std::string folder = ".g." + dead + "-1-0.tmp";
    ASSERT_EQ(symlink("plain.bin", (dir + "/" + link).c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/" + folder).c_str(), 0700), 0);
    int errors = 0;
    QmDirFd(dir).SweepDeadTemps(qm_temp_name_pid, [&](const std::string&, int) { ++errors; });
    std::set<std::string> left = kept;
    left.insert(link);
    left.insert(folder);
    EXPECT_EQ(FolderNames(dir), left);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(qm_temp_name_pid(QmDirFd::TempName("x.bin")), getpid());
}

// In a folder that every account may write (sticky, 1777), a sweep takes
// only the service's own temporary files: another account's file that looks
// like one stays, whatever pid its name holds, and so does a name that is
// not exactly of the service's form. An entry of the service's own set aside
// by a process that is gone returns to its name; the service never sets
// aside another account's entry there, so one that looks set aside is that
// account's and stays.
TEST(QmDirFd, SweepTakesOnlyTheServicesOwnTemporaryFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    const std::string dir = MakeTempDir("sweep_foreign");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const pid_t gone = DeadPid();
    ASSERT_GT(gone, 0);
    const std::string dead = std::to_string(gone);
    const std::string self = std::to_string(getpid());
    struct Case {
        std::string name;
        bool foreign;
        std::string after;  // the name it stands under afterwards, "": removed
    };
    const std::string stood = ".x.bin." + dead + "-1-2.tmp";
    const Case cases[] = {
        {".own.bin." + dead + "-" + dead + "-7.tmp", false, ""},
        {".own2.bin." + self + "-1-2.tmp", false, ""},
        {".data.bin." + dead + "-" + dead + "-7.tmp", true, ".data.bin." + dead + "-" + dead + "-7.tmp"},
        {".data2.bin." + self + "-1-2.tmp", true, ".data2.bin." + self + "-1-2.tmp"},
        // Not quite the service's form: an empty name, a missing number.
        {"." + dead + "-1-2.tmp", false, "." + dead + "-1-2.tmp"},
        {".y.bin." + dead + "--2.tmp", false, ".y.bin." + dead + "--2.tmp"},
        {".z.bin." + dead + "-1-.tmp", false, ".z.bin." + dead + "-1-.tmp"},
        // Set aside by a process that is gone: back under the name.
        {".r.bin." + dead + "-5.aside.tmp", false, "r.bin"},
        // Names that look set aside, of another account's.
        {".q.bin." + dead + "-3.aside.tmp", true, ".q.bin." + dead + "-3.aside.tmp"},
        {"." + stood + "." + dead + "-4.aside.tmp", true, "." + stood + "." + dead + "-4.aside.tmp"},
    };
    for (const Case& c : cases) {
        Put(dir + "/" + c.name, c.name);
        if (c.foreign) {
            ASSERT_EQ(chown((dir + "/" + c.name).c_str(), kOtherUid, kOtherUid), 0);
        }
    }
    int errors = 0;
    QmDirFd(dir).SweepDeadTemps(qm_temp_name_pid, [&](const std::string&, int) { ++errors; });
    std::set<std::string> left;
    for (const Case& c : cases) {
        if (!c.after.empty()) left.insert(c.after);
    }
    ASSERT_EQ(FolderNames(dir), left);
    for (const Case& c : cases) {
        if (c.after.empty()) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Slurp(dir + "/" + c.after), c.name);
        struct stat st;
        ASSERT_EQ(lstat((dir + "/" + c.after).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.foreign ? kOtherUid : 0u);
    }
    EXPECT_EQ(errors, 0);
}

// Whether a temporary file is left over is known by its lock, whatever pid
// its name carries: one that nobody holds goes even while that pid runs
// (pid 1, this process); one that its writer holds stays, and so does an
// entry set aside by someone who holds it. Once let go, each goes (an entry
// set aside back under its name).
TEST(QmDirFd, TheSweepKnowsALeftoverByItsLockNotByItsPid) {
    const std::string dir = MakeTempDir("sweep_lock");
    const pid_t gone = DeadPid();
    ASSERT_GT(gone, 0);
    const std::string dead = std::to_string(gone);
    const std::string self = std::to_string(getpid());
    struct Case {
        std::string name;
        bool held;
        std::string after;  // the name it stands under once let go, "": removed
    };
    const Case cases[] = {
        {".a.bin.1-1-0.tmp", false, ""},
        {".b.bin." + self + "-" + self + "-0.tmp", false, ""},
        {".c.bin." + dead + "-1-0.tmp", true, ""},
        {".d.bin.1-1-0.tmp", true, ""},
        {".q.bin.1-3.aside.tmp", false, "q.bin"},
        {".r.bin." + dead + "-3.aside.tmp", true, "r.bin"},
    };
    std::vector<QmFd> holds;
    std::set<std::string> live;
    for (const Case& c : cases) {
        Put(dir + "/" + c.name, c.name);
        if (!c.held) continue;
        QmFd fd(open((dir + "/" + c.name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(flock(fd.Get(), LOCK_EX | LOCK_NB), 0) << c.name;
        holds.push_back(std::move(fd));
        live.insert(c.name);
    }
    // And a file that is being written.
    std::string writing;
    QmFd writer = QmDirFd(dir).CreateTemp("w.bin", writing, 0600);
    live.insert(writing);
    std::set<std::string> after = live;
    after.insert("q.bin");
    int errors = 0;
    QmDirFd(dir).SweepDeadTemps(qm_temp_name_pid, [&](const std::string&, int) { ++errors; });
    EXPECT_EQ(FolderNames(dir), after);

    holds.clear();
    writer.Reset();
    QmDirFd(dir).SweepDeadTemps(qm_temp_name_pid, [&](const std::string&, int) { ++errors; });
    after.clear();
    for (const Case& c : cases) {
        if (!c.after.empty()) after.insert(c.after);
    }
    EXPECT_EQ(FolderNames(dir), after);
    EXPECT_EQ(Slurp(dir + "/r.bin"), ".r.bin." + dead + "-3.aside.tmp");
    EXPECT_EQ(errors, 0);
}

// Sweeps made while files are written and copied into the same folder, in
// this very process, never take one of them: each is held from the moment
// it has a name until it stands under its own.
TEST(QmDirFd, ASweepNeverTakesAFileBeingWritten) { ExpectSweepsTakeNoFileBeingWritten(); }

namespace {

// The round a body was written in ("round <n>;" and its padding).
int RoundOf(const std::string& body) {
    if (body.rfind("round ", 0) != 0) return -1;
    return std::atoi(body.c_str() + 6);
}

}  // namespace

// Another account swaps every entry that a placement makes (its temporary
// name, the final name, any name it is set aside under) for a link of its
// own, in every other round. A placement refused by its after-check leaves
// no file of the service's in the folder, under whatever name the swap gave
// it; every regular file of ours left there is one that was placed.
TEST(QmDirFd, APlacementCaughtByItsAfterCheckLeavesNoFileOfOurs) {
    using Placer = std::function<void(QmDirFd&, const std::string& name, const std::string& body)>;
    const std::string src_dir = MakeTempDir("place_src");
    // A source file on this file system, so that a second link can be made.
    const auto source = [&](const std::string& body) {
        unlink((src_dir + "/src").c_str());
        Put(src_dir + "/src", body);
        return QmSourceFd(src_dir + "/src");
    };
    struct Case {
        const char* what;
        Placer place;
    };
    // The attacker's moves, for a step that waits until it has made one.
    std::atomic<const FolderAttacker*> racing{nullptr};
    std::atomic<bool> attack{false};
    const Case cases[] = {
        {"a file written whole",
         [](QmDirFd& dir, const std::string& name, const std::string& body) {
             QmErr err;
             qm_write_into(err, dir, name, body.data(), body.size(), 0644);
         }},
        {"a copy",
         [&](QmDirFd& dir, const std::string& name, const std::string& body) {
             QmSourceFd in = source(body);
             QmErr err;
             // Synced: a window in which the attacker sees the temporary file.
             qm_copy_into(err, in.Fd(), in.Path(), dir, name, true, body.size(), true);
         }},
        {"a second link",
         [&](QmDirFd& dir, const std::string& name, const std::string& body) {
             QmSourceFd in = source(body);
             QmErr err;
             qm_put_file(err, in.Fd(), in.Path(), dir, name, true);
         }},
        {"a numbered name",
         [&](QmDirFd& dir, const std::string& name, const std::string& body) {
             std::string tmp, stored;
             const uint64_t swaps = racing.load()->Swaps();
             QmFd out = dir.CreateTemp(name, tmp, 0644);
             ASSERT_EQ(qm_write_all(out.Get(), body.data(), body.size()), 0);
             if (attack) testwait::Until([&] { return racing.load()->Swaps() > swaps; }, 2, 1);
             const struct stat st = StatOf(out.Get());
             ASSERT_EQ(out.Close(), 0);
             const int e = qm_place_same(dir, tmp, st, name, "ADD_NUM", stored);
             if (e == ESTALE) {
                 QmErr err;
                 err.mess_2 = QM_REPLACED_TEXT;
                 throw err;
             }
             ASSERT_EQ(e, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir("after_check");
        const std::string secret = MakeTempDir("after_secret") + "/secret";
        Put(secret, "secret");
        FolderAttacker attacker(dir, [&](const std::string&) { return attack.load(); }, secret);
        ASSERT_TRUE(attacker.WaitReady());
        racing = &attacker;
        QmDirFd folder(dir);
        std::set<int> placed;
        int refused = 0;
        for (int round = 0; RaceGoesOn(round, 80, refused); ++round) {
            attack = round % 2 == 1;
            const std::string body = "round " + std::to_string(round) + ";" + std::string(256 * 1024, 'b');
            try {
                c.place(folder, "data" + std::to_string(round) + ".bin", body);
                placed.insert(round);
            } catch (const QmErr& e) {
                ++refused;
                EXPECT_EQ(e.mess_2, QM_REPLACED_TEXT) << e.GetString();
            }
        }
        attacker.Stop();
        EXPECT_GT(refused, 0) << attacker.Swaps() << " swaps";
        EXPECT_EQ(Slurp(secret), "secret");
        int left_behind = 0;
        for (const std::string& name : FolderNames(dir)) {
            struct stat st;
            if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (st.st_uid != geteuid()) continue;
            const std::string body = Slurp(dir + "/" + name);
            if (placed.count(RoundOf(body)) == 0) {
                ++left_behind;
                ADD_FAILURE() << name << " holds the file of a refused round " << RoundOf(body);
            }
        }
        EXPECT_EQ(left_behind, 0);
    }
}

namespace {

// What a log gained since it held `from` bytes (nothing while it is not
// there yet); from moves to its end.
std::string LoggedSince(const std::string& log, size_t& from) {
    std::ifstream in(log, std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string added = all.size() > from ? all.substr(from) : "";
    from = std::max(from, all.size());
    return added;
}

}  // namespace

// Another account keeps exchanging a temporary file of the service's with a
// link of its own, so that the file stands under its own name and under the
// account's in turn. A step that fails then removes its temporary file (as
// a receiver does, through the descriptor it holds, or a step that holds
// none, by name and identity alone), or a placement finds it swapped:
// either way the file goes, wherever the exchanges put it. A removal that
// the exchanges outlast fails, leaving the file: it says so (its result,
// and the main log names it), and few rounds end so. One that does not say
// so leaves no file of the service's behind, under any name. The race plays
// until a round leaves a file it did not report, or the account has made
// its exchanges during the step in enough rounds (bounded).
TEST(QmDirFd, AFailedStepRemovesItsTemporaryFileWhileAnotherAccountExchangesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "another account's exchanges need root";
    const std::string secret = MakeTempDir("exchanged_secret") + "/secret";
    Put(secret, "secret");
    constexpr int kContested = 100;
    // What a step did: the file took its name; the removal's own result,
    // where the step sees one (a placement's shows only in the log).
    struct Done {
        bool placed = false;
        std::optional<int> removal;
    };
    struct Case {
        const char* what;
        // The step that fails (or places).
        std::function<Done(QmDirFd&, QmFd&, const std::string& tmp, const std::string& name)> step;
    };
    const Case cases[] = {
        {"the step's own removal through its descriptor",
         [](QmDirFd& dir, QmFd& out, const std::string& tmp, const std::string&) {
             const struct stat st = StatOf(out.Get());
             return Done{false, dir.Discard(tmp, st, out.Get())};
         }},
        {"the step's own removal by name and identity",
         [](QmDirFd& dir, QmFd& out, const std::string& tmp, const std::string&) {
             const struct stat st = StatOf(out.Get());
             return Done{false, dir.Discard(tmp, st)};
         }},
        {"a placement",
         [](QmDirFd& dir, QmFd& out, const std::string& tmp, const std::string& name) {
             return Done{dir.Place(out, tmp, name, true) == 0, std::nullopt};
         }},
    };
    const std::string logs = MakeTempDir("exchanged_log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir("exchanged");
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        const std::string log = logs + "/" + std::to_string(&c - cases);
        LogFileGlobal.SetLogFile(log.c_str());
        size_t logged = 0;
        QmDirFd folder(dir);
        int contested = 0, unreported = 0, failed = 0;
        // Until a round leaves a file it did not report, or enough rounds
        // were played with exchanges during the step (bounded).
        for (int round = 0; unreported == 0 && contested < kContested && round < kContested * 100; ++round) {
            const std::string name = "data" + std::to_string(round) + ".bin";
            const std::string body = "round " + std::to_string(round);
            std::string tmp;
            QmFd out = folder.CreateTemp(name, tmp, 0644);
            ASSERT_EQ(qm_write_all(out.Get(), body.data(), body.size()), 0);
            FolderAttacker attacker(dir, tmp, secret);
            ASSERT_TRUE(attacker.WaitReady());
            ASSERT_TRUE(testwait::Until([&] { return attacker.Swaps() > 0; }));
            const uint64_t swaps = attacker.Swaps();
            const Done done = c.step(folder, out, tmp, name);
            if (attacker.Swaps() > swaps) ++contested;
            attacker.Stop();
            out.Reset();
            const bool reported = LoggedSince(log, logged).find("Ошибка удаления временного файла") != std::string::npos;
            if (done.removal) EXPECT_EQ(*done.removal != 0, reported) << "round " << round << ": " << *done.removal;
            failed += reported ? 1 : 0;
            for (const std::string& n : FolderNames(dir)) {
                struct stat st;
                if (lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
                    continue;
                }
                if ((done.placed && n == name) || reported || Slurp(dir + "/" + n) != body) continue;
                ++unreported;
                ADD_FAILURE() << n << " holds the file of round " << round << ", reported gone";
            }
            for (const std::string& n : FolderNames(dir)) std::filesystem::remove(dir + "/" + n);
        }
        LogFileGlobal.SetLogFile("");
        EXPECT_EQ(unreported, 0);
        EXPECT_LE(failed, kContested / 10) << "removals the exchanges outlasted, in " << contested << " rounds";
        EXPECT_TRUE(unreported > 0 || contested >= kContested) << contested << " rounds with exchanges during the step";
    }
    EXPECT_EQ(Slurp(secret), "secret");
}

namespace {

// What stands at a name, as far as a step may have changed it: what it is,
// which file, its owner and what it holds (a link: where it leads).
struct EntryState {
    mode_t type = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    std::string body;
    bool operator==(const EntryState&) const = default;
    friend void PrintTo(const EntryState& s, std::ostream* os) {
        *os << "type " << std::oct << s.type << std::dec << ", inode " << s.ino << ", uid " << s.uid << ", \"" << s.body
            << "\"";
    }
};

EntryState StateOf(const std::string& path) {
    EntryState s;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return s;
    s = {st.st_mode & S_IFMT, st.st_ino, st.st_uid, ""};
    if (S_ISLNK(st.st_mode)) {
        char target[512] = {};
        s.body = std::string(target, static_cast<size_t>(std::max<ssize_t>(0, readlink(path.c_str(), target, sizeof target))));
    } else if (S_ISREG(st.st_mode)) {
        s.body = Slurp(path);
    }
    return s;
}

// A file of another account, made without any step of ours.
void PlantForeignFile(const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "theirs", 6), 6);
    close(fd);
    ASSERT_EQ(chown(path.c_str(), kOtherUid, kOtherUid), 0);
}

}  // namespace

// In a folder that others may write (sticky and world-writable, or sticky
// and group-writable), another account may have put an entry of its own at
// the name a step writes, replaces, moves or removes, or linked a file in
// under it: the entry stays as it is, and the step fails naming it and its
// owner; a file of root's that has another name is never written into, though
// its name may be replaced. An entry of another account that merely looks
// like an old version of the service's own is none: the rotation passes it
// by. In a folder only root may write, whatever stands there is the
// administrator's choice and is replaced as before.
TEST(QmDirFd, AnotherAccountsEntryAtTheNameStaysWhereOthersMayWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string src = MakeTempDir("last_src");
    Put(src + "/data.bin", "ours");
    Put(src + "/data.bin.p7d", "sign");
    const std::string secret = MakeTempDir("last_secret") + "/secret";
    Put(secret, "secret");
    using Step = std::function<void(const std::string& dir)>;
    struct Writer {
        const char* what;
        const char* planted;  // the name the entry stands at
        bool writes_into;     // the step writes into the file at the name
        Step step;
        bool passed_by = false;  // another account's entry there is no concern of the step
    };
    const auto fail_on = [](int e, const char* call) {
        QmErr err;
        qm_fail_if_refused(err, e, call);
        if (e == 0) return;
        err.func_2 = call;
        err.SetErrno(e);
        throw err;
    };
    const Writer writers[] = {
        {"a file written whole", "data.bin", false,
         [](const std::string& d) {
             QmErr err;
             qm_write_into(err, QmDirFd(d), "data.bin", "ours", 4, 0644);
         }},
        {"a signal word or the last error", "data.bin", false,
         [](const std::string& d) {
             QmErr err;
             qm_write_into(err, QmDirFd(d), "data.bin", "ours", 4, 0644, false);
         }},
        {"a copy", "data.bin", false,
         [&](const std::string& d) {
             QmSourceFd in(src + "/data.bin");
             QmErr err;
             qm_copy_into(err, in.Fd(), in.Path(), QmDirFd(d), "data.bin", false, 0, false);
         }},
        {"a second link", "data.bin", false,
         [&](const std::string& d) {
             QmSourceFd in(src + "/data.bin");
             QmErr err;
             qm_put_file(err, in.Fd(), in.Path(), QmDirFd(d), "data.bin", true);
         }},
        {"a copy over the same name", "data.bin", false,
         [&](const std::string& d) {
             std::string stored;
             QmFile().CopySameFile(src, d, "data.bin", stored, "REPLACE", false, false, 0, false, false, 0);
         }},
        {"a pair over the same names, at the companion's", "data.bin.p7d", false,
         [&](const std::string& d) {
             std::string stored;
             QmFile().CopySameFile(src, d, "data.bin", stored, "REPLACE", true, false, 0, false, false, 0);
         }},
        {"the last versions kept, at the version in place", "data.bin", false,
         [&](const std::string& d) {
             std::string stored;
             QmFile().CopySameFile(src, d, "data.bin", stored, "ADD_NUM", false, false, 0, false, true, 1);
         }},
        {"the last versions kept, at an old version", "data~1.bin", false,
         [&](const std::string& d) {
             Put(d + "/data.bin", "ours before");
             std::string stored;
             QmFile().CopySameFile(src, d, "data.bin", stored, "ADD_NUM", false, false, 0, false, true, 1);
         },
         true},
        {"a file opened by its path and cut", "data.bin", true,
         [](const std::string& d) { QmFile().WriteFile(d + "/data.bin", "ours", 4); }},
        {"a file appended to by its path", "data.bin", true,
         [](const std::string& d) { QmFile().AddFile(d + "/data.bin", "ours", 4); }},
        {"a file removed by its path", "data.bin", false,
         [](const std::string& d) { QmFile().RemoveFile(d + "/data.bin"); }},
        {"a file removed in its folder", "data.bin", false,
         [&](const std::string& d) { fail_on(QmDirFd(d).UnlinkFile("data.bin"), "unlinkat"); }},
        {"a file moved to a free name", "data.bin", false,
         [&](const std::string& d) { fail_on(QmDirFd(d).MoveOwn("data.bin", "data~9.bin"), "renameat2"); }},
    };
    enum Entry { kTheirs, kTheirLink, kRootLinked };
    const std::pair<Entry, const char*> entries[] = {
        {kTheirs, "another account's file"},
        {kTheirLink, "another account's link"},
        {kRootLinked, "a root file with another name"},
    };
    const std::pair<mode_t, const char*> folders[] = {
        {01777, "sticky, world-writable"}, {01775, "sticky, group-writable"}, {0755, "only root writes"}};
    for (const auto& [mode, folder_what] : folders) {
        for (const auto& [entry, entry_what] : entries) {
            for (const Writer& w : writers) {
                SCOPED_TRACE(std::string(folder_what) + ", " + entry_what + ": " + w.what);
                const std::string d = MakeTempDir("last_name");
                const std::string at = d + "/" + w.planted;
                const std::string other_name = MakeTempDir("last_other") + "/other";
                if (entry == kTheirs) {
                    PlantForeignFile(at);
                } else if (entry == kTheirLink) {
                    ASSERT_EQ(symlink(secret.c_str(), at.c_str()), 0);
                    ASSERT_EQ(lchown(at.c_str(), kOtherUid, kOtherUid), 0);
                } else {
                    Put(other_name, "root's");
                    ASSERT_EQ(link(other_name.c_str(), at.c_str()), 0);
                }
                ASSERT_EQ(chown(d.c_str(), 0, 100), 0);
                ASSERT_EQ(chmod(d.c_str(), mode), 0);
                const EntryState before = StateOf(at);
                QmErr err;
                bool failed = false;
                try {
                    w.step(d);
                } catch (const QmErr& e) {
                    failed = true;
                    err = e;
                }
                const bool others = mode != 0755;
                EXPECT_EQ(Slurp(secret), "secret");
                if (entry == kRootLinked) {
                    // The root file is written into by no step where others
                    // may write; its name there is the service's own to
                    // replace or remove.
                    if (others) {
                        EXPECT_EQ(Slurp(other_name), "root's");
                    }
                    if (!w.writes_into) {
                        EXPECT_FALSE(failed) << err.GetString();
                        continue;
                    }
                }
                if (!others) {
                    // The administrator's folder: only another account's file
                    // (a link is never written through anyway).
                    if (entry == kTheirs) {
                        EXPECT_FALSE(failed) << err.GetString();
                    }
                    continue;
                }
                if (w.passed_by) {
                    EXPECT_FALSE(failed) << err.GetString();
                    EXPECT_EQ(StateOf(at), before);
                    continue;
                }
                EXPECT_TRUE(failed) << "the step went through";
                EXPECT_EQ(StateOf(at), before);
                if (entry == kTheirLink && w.writes_into) continue;  // a link at the name is never followed there
                EXPECT_EQ(err.mess_2, entry == kRootLinked ? QM_LINKED_FILE_TEXT : QM_FOREIGN_FILE_TEXT)
                    << err.GetString();
                EXPECT_EQ(err.str_param, at) << err.GetString();
                EXPECT_EQ(err.opt_param, entry == kRootLinked ? std::string() : qm_owner_text(kOtherUid));
                // Nothing of ours is left beside it (a temporary file, a
                // companion placed first).
                for (const std::string& name : FolderNames(d)) {
                    struct stat st;
                    ASSERT_EQ(lstat((d + "/" + name).c_str(), &st), 0);
                    if (name != w.planted && st.st_ino != before.ino) {
                        EXPECT_EQ(name.rfind("data", 0), 0u) << name << " left behind";
                        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " left behind";
                    }
                }
            }
        }
    }
}

// Two producers share an outgoing queue that every account may write
// (sticky, 1777); one of them, another account, makes a file of its own at
// the other's queued name whenever that name is free. The steps the file
// gateway takes on a queued file of another account (the check that it can
// be renamed; the removal of the file sent, when a newer one is queued under
// its name by then) never free the name: the producer's file stays under
// it, is never put beside it as name~1, and never leaves its name to the
// other producer.
TEST(QmDirFd, AQueuedFileOfAnotherAccountIsNeverSetAside) {
    if (geteuid() != 0) GTEST_SKIP() << "files of two other accounts need root";
    constexpr uid_t kProducer = 65533;
    const std::string dir = MakeTempDir("shared_queue");
    const std::string at = dir + "/q.bin";
    // The producer queues a file of its own by rename, over whatever stands
    // at the name; the entry queued.
    auto queue = [&](const std::string& body) {
        const std::string part = dir + "/.producer.part";
        Put(part, body);
        EXPECT_EQ(chown(part.c_str(), kProducer, kProducer), 0);
        EXPECT_EQ(rename(part.c_str(), at.c_str()), 0);
        struct stat st {};
        EXPECT_EQ(lstat(at.c_str(), &st), 0);
        return st;
    };
    queue("first");
    FolderAttacker attacker(dir, "q.bin", FolderAttacker::OwnFile{});
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    ASSERT_TRUE(attacker.WaitReady());
    const QmDirFd out(dir);
    int won = 0;
    std::string how;
    for (int round = 0; RaceGoesOn(round, 300, won); ++round) {
        std::string body = "round " + std::to_string(round);
        const struct stat sent = queue(body);
        if (round % 2 == 0) {
            out.IsRenamable("q.bin");
        } else {
            body += " newer";
            queue(body);
            EXPECT_EQ(out.UnlinkIfSame("q.bin", sent), ESTALE);
        }
        struct stat now {};
        const bool kept = lstat(at.c_str(), &now) == 0 && now.st_uid == kProducer && Slurp(at) == body;
        const bool beside = access((dir + "/q~1.bin").c_str(), F_OK) == 0;
        if (!kept || beside) {
            ++won;
            how = "round " + std::to_string(round) + (kept ? "" : ": the name holds another file") +
                  (beside ? ": the producer's file stands beside it" : "");
            unlink((dir + "/q~1.bin").c_str());
        }
    }
    // The other account raced all along: its file comes once the name is free.
    ASSERT_EQ(unlink(at.c_str()), 0);
    EXPECT_TRUE(testwait::Until([&] { return attacker.Swaps() > 0; }));
    attacker.Stop();
    EXPECT_EQ(won, 0) << how;
}

// Another account races the service for a free name in a sticky folder that
// every account may write: whenever the name is free it makes a file of its
// own there. Whoever comes first, no file of that account's is ever written
// into, replaced or removed: the service's step either takes the free name
// or is refused naming the other's file.
TEST(QmDirFd, ARaceForAFreeNameNeverCostsAnotherAccountsFile) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    const std::string dir = MakeTempDir("race_name");
    FolderAttacker attacker(dir, "last_error.txt", FolderAttacker::OwnFile{});
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    ASSERT_TRUE(attacker.WaitReady());
    const std::string at = dir + "/last_error.txt";
    int taken = 0, refused = 0;
    for (int round = 0; RaceGoesOn(round, 300, refused) || taken == 0; ++round) {
        if (round > 3000) break;
        // The name is freed for the next round; whatever stood there is kept.
        rename(at.c_str(), (dir + "/kept-" + std::to_string(round)).c_str());
        const std::string body = "ours " + std::to_string(round);
        try {
            QmErr err;
            if (round % 3 == 0) qm_write_into(err, QmDirFd(dir), "last_error.txt", body.data(), body.size(), 0644);
            if (round % 3 == 1) {
                qm_write_into(err, QmDirFd(dir), "last_error.txt", body.data(), body.size(), 0644, false);
            }
            if (round % 3 == 2) QmFile().AddFile(at.c_str(), body.data(), body.size());
            ++taken;
            struct stat st;
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
        } catch (const QmErr& e) {
            ++refused;
            EXPECT_EQ(e.mess_2, QM_FOREIGN_FILE_TEXT) << e.GetString();
        }
    }
    attacker.Stop();
    EXPECT_GT(taken, 0);
    EXPECT_GT(refused, 0) << attacker.Swaps() << " files made";
    for (size_t n = 0; n < attacker.Made().size(); ++n) {
        struct stat st;
        ASSERT_EQ(fstat(attacker.Made()[n], &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "file " << n << " of the other account was removed";
        EXPECT_EQ(ReadFd(attacker.Made()[n]), "theirs " + std::to_string(n)) << "written into";
    }
}

// A removal says what it did. The file is held by the step's descriptor
// while someone who may write the folder moves it: out of the folder to
// another one of the same file system, the removal fails and the file is
// left where it went (it still has a name, so nothing was removed); gone
// for good, or still under its name, it is removed. A second name made
// elsewhere keeps it too, unless the step says the file keeps that many
// names of its own. STOP seen while the folder is looked through ends the
// looks at once, failing.
TEST(QmDirFd, ARemovalFailsWhileTheFileItHoldsStillHasAName) {
    enum class Move { kNone, kAway, kRemoved, kLinked };
    struct Case {
        const char* what;
        Move move;
        bool stop;
        int expect;
        nlink_t others = 0;
    };
    const Case cases[] = {
        {"left under its name", Move::kNone, false, 0},
        {"removed by someone else", Move::kRemoved, false, 0},
        {"moved to another folder", Move::kAway, false, EAGAIN},
        {"moved to another folder, STOP during the looks", Move::kAway, true, ECANCELED},
        {"linked into another folder", Move::kLinked, false, EAGAIN},
        {"linked into another folder as a name the step keeps", Move::kLinked, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir("discard_held"), away = MakeTempDir("discard_away");
        QmDirFd folder(dir);
        std::string tmp;
        QmFd out = folder.CreateTemp("data.bin", tmp, 0644);
        const struct stat st = StatOf(out.Get());
        if (c.move == Move::kAway) {
            ASSERT_EQ(rename((dir + "/" + tmp).c_str(), (away + "/kept").c_str()), 0);
        } else if (c.move == Move::kRemoved) {
            ASSERT_EQ(unlink((dir + "/" + tmp).c_str()), 0);
        } else if (c.move == Move::kLinked) {
            ASSERT_EQ(link((dir + "/" + tmp).c_str(), (away + "/kept").c_str()), 0);
        }
        int asks = 0;
        const QmStopLook look([&] {
            ++asks;
            return c.stop;
        });
        EXPECT_EQ(folder.Discard(tmp, st, out.Get(), c.others), c.expect);
        EXPECT_EQ(FolderNames(dir), std::set<std::string>{});
        if (c.move == Move::kAway || c.move == Move::kLinked) {
            EXPECT_EQ(FolderNames(away), std::set<std::string>{"kept"});
        }
        if (c.stop) {
            EXPECT_EQ(asks, 1) << "the looks went on after STOP";
        }
    }
}

// A removal looks for its file by device and inode through a name: an
// entry of the folder that holds the file's inode number on another device
// (the number given anew to another file once the file is gone, one of
// another file system) is not the file, wherever the listing shows it. The
// file gone, the looks end without meeting it: nothing is reported moved,
// and the entry stays.
TEST(QmDirFd, AnotherFileUnderTheFilesInodeNumberIsNotTheFile) {
    const std::string dir = MakeTempDir("discard_number");
    const std::string log = MakeTempDir("discard_number_log") + "/log";
    Put(dir + "/theirs", "theirs");
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/theirs").c_str(), &st), 0);
    st.st_dev = ~st.st_dev;
    LogFileGlobal.SetLogFile(log.c_str());
    QmDirFd folder(dir);
    EXPECT_EQ(folder.Discard(".data.bin.1-1-1.tmp", st), 0);
    LogFileGlobal.SetLogFile("");
    EXPECT_EQ(Slurp(dir + "/theirs"), "theirs");
    struct stat logged;
    EXPECT_NE(stat(log.c_str(), &logged), 0) << Slurp(log);
}

// A folder someone stuffed with entries makes each look through it long:
// STOP is still seen within a look, and entries that cannot be the file
// cost no look at each of them.
TEST(QmDirFd, StopEndsARemovalsLookThroughAStuffedFolder) {
    const std::string dir = MakeTempDir("discard_stuffed"), away = MakeTempDir("discard_stuffed_away");
    QmDirFd folder(dir);
    std::string tmp;
    QmFd out = folder.CreateTemp("data.bin", tmp, 0644);
    const struct stat st = StatOf(out.Get());
    ASSERT_EQ(rename((dir + "/" + tmp).c_str(), (away + "/kept").c_str()), 0);
    constexpr int kEntries = 200000;
    for (int n = 0; n < kEntries; ++n) {
        ASSERT_EQ(mknodat(folder.Fd(), ("f" + std::to_string(n)).c_str(), S_IFREG | 0600, 0), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    const QmStopLook look([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(10); });
    EXPECT_EQ(folder.Discard(tmp, st, out.Get()), ECANCELED);
    // STOP is seen within a second wherever the service waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(folder.UnlinkAllFiles(), 0);
}

// A copy whose step before its name fails takes its temporary file away;
// where another account may write the folder and moved that file into a
// folder of its own first, the removal fails and says so in the log,
// rather than report a file gone that still has a name.
TEST(QmDirFd, ACopysTemporaryFileMovedAsideIsNotReportedGone) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    };
    const Case cases[] = {
        {"a folder anyone may write", 0777, 0},
        {"a folder of another account", 0755, 65534},
    };
    const std::string logs = MakeTempDir("discard_copy_log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir("discard_copy"), src = MakeTempDir("discard_copy_src") + "/src";
        Put(src, "data");
        ASSERT_EQ(mkdir((dir + "/theirs").c_str(), 0777), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        const std::string log = logs + "/" + std::to_string(c.mode);
        LogFileGlobal.SetLogFile(log.c_str());
        QmSourceFd in;
        ASSERT_EQ(in.TryOpen(src), 0);
        QmErr err;
        EXPECT_THROW(qm_copy_into(err, in.Fd(), src, QmDirFd(dir), "copy.bin", false, 0, false,
                                  [&] {
                                      for (const std::string& name : FolderNames(dir)) {
                                          if (name == "theirs") continue;
                                          ASSERT_EQ(rename((dir + "/" + name).c_str(),
                                                           (dir + "/theirs/" + name).c_str()),
                                                    0);
                                      }
                                      throw std::runtime_error("before the name");
                                  }),
                     std::runtime_error);
        LogFileGlobal.SetLogFile("");
        EXPECT_EQ(FolderNames(dir), std::set<std::string>{"theirs"});
        EXPECT_EQ(FolderNames(dir + "/theirs").size(), 1u);
        struct stat logged;
        ASSERT_EQ(stat(log.c_str(), &logged), 0) << "nothing logged";
        EXPECT_NE(Slurp(log).find("Ошибка удаления временного файла"), std::string::npos);
    }
}

// A second name given to a file (a move into the archive made as a link)
// whose temporary name another account takes out of the folder before it
// is placed: the placement fails, and the removal of that name, which the
// file keeps in the account's own folder, fails and says so in the log. The
// names the file had before are its own and count for nothing.
TEST(QmDirFd, ALinkedTemporaryNameMovedOutOfTheFolderIsNotReportedGone) {
    const std::string dir = MakeTempDir("discard_link"), src = MakeTempDir("discard_link_src") + "/src";
    const std::string theirs = dir + "/theirs";
    Put(src, "data");
    ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string log = MakeTempDir("discard_link_log") + "/log";
    LogFileGlobal.SetLogFile(log.c_str());
    // The other account: every new temporary name (".name...") goes into its
    // own folder as soon as it is there.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    std::atomic<bool> done{false};
    std::thread mover([&] {
        alignas(struct inotify_event) char buf[4096];
        while (!done) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(watch, buf, sizeof(buf));
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
                const std::string name = ev->len > 0 ? ev->name : "";
                if (!name.empty() && name[0] == '.')
                    rename((dir + "/" + name).c_str(), (theirs + "/" + name).c_str());
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            }
        }
    });
    QmSourceFd in;
    ASSERT_EQ(in.TryOpen(src), 0);
    // A race: it plays until the account has taken a temporary name once.
    bool taken = false;
    for (int round = 0; round < 200 && !taken; ++round) {
        QmErr err;
        try {
            qm_put_file(err, in.Fd(), src, QmDirFd(dir), "archived.bin", true);
            unlink((dir + "/archived.bin").c_str());
        } catch (const QmErr& e) {
            taken = e.mess_2 == QM_REPLACED_TEXT;
        }
    }
    done = true;
    mover.join();
    close(watch);
    LogFileGlobal.SetLogFile("");
    ASSERT_TRUE(taken) << "the other account never took a temporary name";
    EXPECT_GE(FolderNames(theirs).size(), 1u);
    EXPECT_NE(Slurp(log).find("Ошибка удаления временного файла"), std::string::npos);
}
