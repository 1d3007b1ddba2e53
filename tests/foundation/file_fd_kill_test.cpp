// A service killed (kill -9) between two steps of a folder operation: every
// rename and removal of this program passes through the counters below, so
// a child process can be stopped or killed right before its k-th step, for
// every k. After the kill, the sweep that the next start makes must leave
// each queued file under its name; only the service's own partial files go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "file_test_util.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "test_env.h"
#include "test_files.h"

namespace {

// Armed in a child only: the step before which the child receives
// g_stop_signal (0: never).
int g_stop_at = 0;
int g_steps = 0;
int g_stop_signal = SIGKILL;

void Step() {
    if (g_stop_at > 0 && ++g_steps == g_stop_at) kill(getpid(), g_stop_signal);
}

}  // namespace

// The folder layer's renames and removals, counted; they then do what the C
// library's would.
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) noexcept {
    Step();
    return static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
}

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) noexcept {
    Step();
    return static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0));
}

extern "C" int unlinkat(int dirfd, const char* pathname, int flags) noexcept {
    Step();
    return static_cast<int>(syscall(SYS_unlinkat, dirfd, pathname, flags));
}

namespace {

// Runs op in a child that receives sig right before its step-th rename or
// removal. With SIGKILL the child is collected: true when it was killed,
// false when op ended first. With SIGSTOP the child is left stopped and
// *stopped receives its pid (0 when op ended first).
bool RunUntilStep(const std::function<void()>& op, int step, int sig = SIGKILL, pid_t* stopped = nullptr) {
    const pid_t child = fork();
    if (child == 0) {
        g_stop_signal = sig;
        g_stop_at = step;
        op();
        _exit(0);
    }
    EXPECT_GT(child, 0);
    if (child <= 0) return false;
    int status = 0;
    waitpid(child, &status, sig == SIGSTOP ? WUNTRACED : 0);
    if (sig == SIGSTOP) {
        if (stopped != nullptr) *stopped = WIFSTOPPED(status) ? child : 0;
        return WIFSTOPPED(status);
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The sweep of a start: temporary files of processes that are gone.
void Sweep(const std::string& dir) {
    int errors = 0;
    QmDirFd(dir).SweepDeadTemps(qm_temp_name_pid, [&](const std::string&, int) { ++errors; });
    EXPECT_EQ(errors, 0);
}

// The content of a file, "" when there is none.
std::string BodyOf(const std::string& path) { return access(path.c_str(), F_OK) == 0 ? Slurp(path) : ""; }

struct stat EntryOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

// Whatever step the kill falls before: a newer file that a producer put at
// the queued name is found under that name after the sweep, and the file
// sent is found nowhere but under its own name or in the archive; nothing
// else is left in either folder.
TEST(QmDirFdKilled, NoQueuedFileIsLostWhateverStepTheKillFallsBefore) {
    enum Op { kUnlink, kMove, kRenamable, kSweep };
    struct Case {
        const char* what;
        Op op;
        bool newer;
    } cases[] = {
        {"removal of the file sent", kUnlink, false},
        {"removal with a newer file at the name", kUnlink, true},
        {"archiving of the file sent", kMove, false},
        {"archiving with a newer file at the name", kMove, true},
        {"check that a queued file can be renamed", kRenamable, false},
        {"sweep of a partial file", kSweep, false},
    };
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string partial = ".q.bin." + std::to_string(gone) + "-1-0.tmp";
    for (const Case& c : cases) {
        bool ended = false;
        for (int step = 1; step < 20 && !ended; ++step) {
            SCOPED_TRACE(std::string(c.what) + ", killed before step " + std::to_string(step));
            const std::string out_dir = MakeTempDir("queue");
            const std::string arch_dir = MakeTempDir("archive");
            Put(out_dir + "/q.bin", "sent");
            const struct stat sent = EntryOf(out_dir + "/q.bin");
            if (c.newer) {
                Put(out_dir + "/.q.bin.new", "newer");
                ASSERT_EQ(rename((out_dir + "/.q.bin.new").c_str(), (out_dir + "/q.bin").c_str()), 0);
            }
            if (c.op == kSweep) {
                ASSERT_EQ(rename((out_dir + "/q.bin").c_str(), (out_dir + "/" + partial).c_str()), 0);
            }
            ended = !RunUntilStep(
                [&] {
                    QmDirFd out(out_dir), archive(arch_dir);
                    bool moved = false;
                    switch (c.op) {
                        case kUnlink: out.UnlinkIfSame("q.bin", sent); break;
                        case kMove: out.MoveIfSame("q.bin", sent, archive, "q.bin", moved); break;
                        case kRenamable: out.IsRenamable("q.bin"); break;
                        case kSweep: out.SweepDeadTemps(qm_temp_name_pid, nullptr); break;
                    }
                },
                step);
            Sweep(out_dir);
            Sweep(arch_dir);
            const std::set<std::string> out_left = FolderNames(out_dir);
            const std::set<std::string> arch_left = FolderNames(arch_dir);
            if (c.newer) {
                EXPECT_EQ(out_left, std::set<std::string>{"q.bin"});
                EXPECT_EQ(BodyOf(out_dir + "/q.bin"), "newer");
                EXPECT_EQ(arch_left, std::set<std::string>{});
            } else if (c.op == kRenamable) {
                EXPECT_EQ(out_left, std::set<std::string>{"q.bin"});
            } else if (c.op == kSweep) {
                EXPECT_EQ(out_left, std::set<std::string>{});
            } else {
                // The file sent: still queued (it is sent again), removed, or
                // archived; never under another name.
                EXPECT_TRUE(out_left.empty() || out_left == std::set<std::string>{"q.bin"});
                EXPECT_TRUE(arch_left.empty() || arch_left == std::set<std::string>{"q.bin"});
                EXPECT_EQ(BodyOf(out_dir + "/q.bin"), out_left.empty() ? "" : "sent");
                EXPECT_EQ(BodyOf(arch_dir + "/q.bin"), arch_left.empty() ? "" : "sent");
            }
        }
        EXPECT_TRUE(ended) << c.what << ": the operation never ended";
    }
}

// An entry set aside by a process that is gone goes back under its name, or
// beside it under the next free numbered name when a newer file holds the
// name by then; one set aside by a process that still runs (and holds it)
// is left to it.
// Partial files of processes that are gone are removed as before.
TEST(QmDirFdKilled, SweepReturnsAnEntrySetAsideToItsNameOrTheNextFreeNumber) {
    const std::string dir = MakeTempDir("aside");
    const auto set_aside = [&](const std::string& name, int sig, pid_t* stopped) {
        const struct stat st = EntryOf(dir + "/" + name);
        // Step 1 sets the entry aside; the kill falls before its removal.
        return RunUntilStep([&] { QmDirFd(dir).UnlinkIfSame(name, st); }, 2, sig, stopped);
    };
    Put(dir + "/q.bin", "queued");
    ASSERT_TRUE(set_aside("q.bin", SIGKILL, nullptr));
    Put(dir + "/taken.bin", "older");
    ASSERT_TRUE(set_aside("taken.bin", SIGKILL, nullptr));
    Put(dir + "/taken.bin", "newer");
    Put(dir + "/taken~1.bin", "first number");
    Put(dir + "/live.bin", "live");
    pid_t live = 0;
    // The stopped child is killed on every way out of the test.
    const std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(&live, [](pid_t* p) {
        if (*p > 0) {
            kill(*p, SIGKILL);
            waitpid(*p, nullptr, 0);
            *p = 0;
        }
    });
    ASSERT_TRUE(set_aside("live.bin", SIGSTOP, &live));
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    Put(dir + "/.p.bin." + std::to_string(gone) + "-1-0.tmp", "partial");

    Sweep(dir);
    const std::set<std::string> left = FolderNames(dir);
    EXPECT_EQ(left.size(), 5u);
    EXPECT_EQ(left.count("live.bin"), 0u);
    EXPECT_EQ(Slurp(dir + "/q.bin"), "queued");
    EXPECT_EQ(Slurp(dir + "/taken.bin"), "newer");
    EXPECT_EQ(Slurp(dir + "/taken~1.bin"), "first number");
    EXPECT_EQ(Slurp(dir + "/taken~2.bin"), "older");

    // Once its process is gone, the next sweep returns it too.
    reaper.get_deleter()(&live);
    Sweep(dir);
    EXPECT_EQ(FolderNames(dir),
              (std::set<std::string>{"q.bin", "taken.bin", "taken~1.bin", "taken~2.bin", "live.bin"}));
    EXPECT_EQ(Slurp(dir + "/live.bin"), "live");
}

// A name too long to be kept whole in the name it is set aside under comes
// back shortened, cut between two characters, with its content: never lost.
TEST(QmDirFdKilled, ANameTooLongToKeepWholeComesBackShortened) {
    const std::string dir = MakeTempDir("aside-long");
    std::string name;
    for (int i = 0; i < 125; ++i) name += "д";
    Put(dir + "/" + name, "long");
    const struct stat st = EntryOf(dir + "/" + name);
    ASSERT_TRUE(RunUntilStep([&] { QmDirFd(dir).UnlinkIfSame(name, st); }, 2));
    Sweep(dir);
    const std::set<std::string> left = FolderNames(dir);
    ASSERT_EQ(left.size(), 1u);
    const std::string back = *left.begin();
    EXPECT_EQ(name.compare(0, back.size(), back), 0) << back;
    EXPECT_EQ(back.size() % 2, 0u) << "cut inside a character";
    EXPECT_GT(back.size(), 200u);
    EXPECT_EQ(Slurp(dir + "/" + back), "long");
}

// A file of the service's own replaced in a folder that every account may
// write (sticky, 1777): wherever the kill falls, the version replaced is
// under its name or gone, never left beside it under another name.
TEST(QmDirFdKilled, AReplacedVersionIsNeverLeftBesideItsName) {
    const std::string src = MakeTempDir("replace_src") + "/a.txt";
    Put(src, "new");
    bool ended = false;
    for (int step = 1; step < 20 && !ended; ++step) {
        SCOPED_TRACE("killed before step " + std::to_string(step));
        const std::string dir = MakeTempDir("replace");
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        Put(dir + "/a.txt", "old");
        ended = !RunUntilStep(
            [&] {
                QmSourceFd in(src);
                QmErr err;
                qm_copy_into(err, in.Fd(), src, QmDirFd(dir), "a.txt", false, 0, false);
            },
            step);
        const std::string now = BodyOf(dir + "/a.txt");
        EXPECT_TRUE(now == "old" || now == "new") << now;
        for (const std::string& name : FolderNames(dir)) {
            if (name != "a.txt") {
                EXPECT_NE(Slurp(dir + "/" + name), "old") << name << " left beside";
            }
        }
    }
    EXPECT_TRUE(ended) << "the copy never ended";
}

// An entry set aside by a process that is gone, whose name a newer file
// holds by then, goes back beside it though links stand at every power of
// two of that name: under a numbered name where nothing stood.
TEST(QmDirFdKilled, SweepPutsAnEntryBackPastLinksAtEveryPowerOfTwo) {
    const std::string dir = MakeTempDir("aside-powers");
    Put(dir + "/taken.bin", "older");
    const struct stat st = EntryOf(dir + "/taken.bin");
    ASSERT_TRUE(RunUntilStep([&] { QmDirFd(dir).UnlinkIfSame("taken.bin", st); }, 2, SIGKILL, nullptr));
    Put(dir + "/taken.bin", "newer");
    const std::vector<std::string> planted = testfiles::PlantAtEveryPowerOfTwo(dir, "taken", ".bin");
    ASSERT_EQ(planted.size(), 32u);
    std::set<std::string> expected(planted.begin(), planted.end());
    expected.insert("taken.bin");

    Sweep(dir);
    std::set<std::string> left = FolderNames(dir);
    EXPECT_EQ(Slurp(dir + "/taken.bin"), "newer");
    std::vector<std::string> back;
    for (const std::string& name : left) {
        if (expected.count(name) == 0) back.push_back(name);
    }
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].rfind("taken~", 0), 0u) << back[0];
    EXPECT_EQ(Slurp(dir + "/" + back[0]), "older");
    for (const std::string& name : planted) {
        struct stat link;
        ASSERT_EQ(lstat((dir + "/" + name).c_str(), &link), 0) << name;
        EXPECT_TRUE(S_ISLNK(link.st_mode)) << name;
    }
}
