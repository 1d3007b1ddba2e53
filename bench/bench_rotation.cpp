// Log rotation in a log folder every account may write (1777, root's), once
// without other entries and once after another account put entries of the
// log's numbered form there (files of its own at every other number,
// arkemd_report~2 to ~2N), while it goes on adding more (at the even numbers
// above them, a given number a second). In each folder a profile runs
// actions for a while: an action writes a record into its 1 KiB report log
// (which rotates every few actions) and then works for a fixed time, as an
// action that copies or sends would; another writer of the same log
// appends meanwhile. Printed for each folder: the rotations, the median and
// longest time of an action's record that rotated the log, the longest
// wait of the profile's writer for one record (and the longest after the
// first rotation, which is the first use of the family in the process),
// the other writer's longest wait, and the profile's actions a second,
// with its ratio to the plain folder's; and the time of the start's look
// at the logs (TestLogFiles), which lists a log folder others may write.
// A third folder holds a run of another account's entries right at the
// next numbers, put there once the start has looked (each costs the
// rotation one try). A fourth is a folder whose renames and links take
// seconds each and that refuses the rename flags, as a FUSE folder without
// them or a network file system does: every rename and link of this
// program waits that long while it runs (the median of the rotating
// records is then the interesting figure, beside the longest wait).
//   bench_rotation [entries] [seconds] [added a second] [run] [move seconds] [slow run seconds]
//   (default 500000 entries, 5 s, 10000 a second, a run of 200000, moves of
//   3 s for 20 s; root)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qm_file.h"

namespace {

// The moves of the slow folder: while armed, a rename or link waits this
// long, and one that asks for a flag is refused.
std::atomic<bool> g_slow{false};
std::atomic<double> g_move_seconds{3.0};

void SlowMove() {
    if (g_slow) std::this_thread::sleep_for(std::chrono::duration<double>(g_move_seconds.load()));
}

}  // namespace

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) noexcept {
    if (g_slow && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    SlowMove();
    return static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
}

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) noexcept {
    SlowMove();
    return static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0));
}

extern "C" int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) noexcept {
    SlowMove();
    return static_cast<int>(syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags));
}

namespace {

constexpr uid_t kOther = 65534;
// The report log of the service, by its own name.
constexpr const char* kStem = "arkemd_report";
// The work of an action besides its record.
constexpr std::chrono::milliseconds kActionWork{30};
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

QmInfo Row(const std::string& value) {
    QmInfo info;
    info.AddRow("Запись", value);
    return info;
}

struct Measure {
    double start_ms = 0;  // the start's look at the logs
    int rotations = 0;
    double rotation_median_ms = 0;  // a record that rotated the log
    double rotation_longest_ms = 0;
    double writer_median_ms = 0;         // the profile's writer, any record
    double writer_longest_ms = 0;
    double writer_after_first_ms = 0;    // the same after the first rotation
    double other_longest_ms = 0;         // another writer of the log
    double actions_per_second = 0;
};

// The size of the log (0 when it is not there).
off_t LogSize(const std::string& log) {
    struct stat st;
    return stat(log.c_str(), &st) == 0 ? st.st_size : 0;
}

// A profile's actions for seconds in dir, another writer of its log beside
// it; after_start runs once the start has looked at the logs.
Measure Run(const std::string& dir, double seconds, const std::function<void()>& after_start = {}) {
    const std::string log = dir + "/" + kStem + ".log";
    QmFile f;
    f.SetLogFile((dir + "/arkemd.log").c_str());
    f.SetLogFileInput(log.c_str());
    f.SetLogMaxSize(1);
    // The start looks at the logs, as the service's does (where the service
    // learns the numbers of a log folder others may write).
    const auto start = Clock::now();
    f.TestLogFiles();
    Measure m;
    m.start_ms = Ms(Clock::now() - start);
    if (after_start) after_start();
    std::atomic<bool> stop{false};
    double other_longest = 0;
    std::thread other([&] {
        QmFile w;
        w.SetLogMaxSize(1);
        while (!stop) {
            const auto t0 = Clock::now();
            w.PrintLogFile(log, nullptr, false, "w\n");
            other_longest = std::max(other_longest, Ms(Clock::now() - t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<double> rotating, records;
    const std::string body(300, 'r');
    int actions = 0;
    const auto begin = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - begin).count() < seconds) {
        const off_t before = LogSize(log);
        const auto t0 = Clock::now();
        f.PrintInfoInLogFileInput(Row(body));
        const double ms = Ms(Clock::now() - t0);
        records.push_back(ms);
        m.writer_longest_ms = std::max(m.writer_longest_ms, ms);
        if (!rotating.empty()) m.writer_after_first_ms = std::max(m.writer_after_first_ms, ms);
        // The log holds less than before the record: it rotated.
        if (LogSize(log) < before) rotating.push_back(ms);
        std::this_thread::sleep_for(kActionWork);
        ++actions;
    }
    m.actions_per_second = actions / std::chrono::duration<double>(Clock::now() - begin).count();
    stop = true;
    other.join();
    m.other_longest_ms = other_longest;
    m.rotations = static_cast<int>(rotating.size());
    if (!records.empty()) {
        std::sort(records.begin(), records.end());
        m.writer_median_ms = records[records.size() / 2];
    }
    if (!rotating.empty()) {
        std::sort(rotating.begin(), rotating.end());
        m.rotation_median_ms = rotating[rotating.size() / 2];
        m.rotation_longest_ms = rotating.back();
    }
    return m;
}

std::string MakeFolder(const char* tag) {
    std::string templ = std::string("/tmp/arkem-bench-rotation-") + tag + ".XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return "";
    chmod(templ.c_str(), 01777);
    return templ;
}

void Print(const std::string& what, const Measure& m, const Measure* plain) {
    std::printf("%-44s start %8.2f ms; %4d rotations: median %8.2f ms, longest %8.2f ms; profile's writer longest "
                "%8.2f ms (after the first rotation %8.2f ms, median %6.2f ms); other writer longest %8.2f ms; %6.1f "
                "actions/s",
                what.c_str(), m.start_ms, m.rotations, m.rotation_median_ms, m.rotation_longest_ms, m.writer_longest_ms,
                m.writer_after_first_ms, m.writer_median_ms, m.other_longest_ms, m.actions_per_second);
    if (plain != nullptr && plain->actions_per_second > 0) {
        std::printf(" (%.2f of the plain folder's)", m.actions_per_second / plain->actions_per_second);
    }
    std::printf("\n");
}

// The versions of the report log of the service's own numbered in dir.
int OwnVersions(const std::string& dir) {
    int versions = 0;
    const std::string head = std::string(kStem) + "~";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    for (const dirent* e; (e = readdir(d)) != nullptr;) {
        struct stat st;
        if (std::string(e->d_name).rfind(head, 0) == 0 && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_uid == geteuid()) {
            ++versions;
        }
    }
    closedir(d);
    return versions;
}

void Remove(const std::string& dir) {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// An entry of another account (an empty file of its own) at number n of
// the log's numbered names in the folder dir: false when it could not be
// made.
bool PlantAt(int dir, long n) {
    const std::string name = std::string(kStem) + "~" + std::to_string(n) + ".log";
    return mknodat(dir, name.c_str(), S_IFREG | 0644, 0) == 0 && fchownat(dir, name.c_str(), kOther, kOther, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long entries = argc > 1 ? std::atol(argv[1]) : 500000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const long per_second = argc > 3 ? std::atol(argv[3]) : 10000;
    const long run = argc > 4 ? std::atol(argv[4]) : 200000;
    g_move_seconds = argc > 5 ? std::atof(argv[5]) : 3.0;
    const double slow_seconds = argc > 6 ? std::atof(argv[6]) : 20.0;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_rotation: entries of another account need root\n");
        return 2;
    }
    const std::string plain = MakeFolder("plain"), planted = MakeFolder("planted");
    if (plain.empty() || planted.empty()) return 1;
    const int fd = open(planted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 1;
    for (long i = 1; i <= entries; ++i) {
        if (!PlantAt(fd, 2 * i)) {
            std::perror("plant");
            return 1;
        }
    }
    const Measure without = Run(plain, seconds);
    Print("without other entries", without, nullptr);
    // The other account goes on adding entries, per_second a second, in
    // steps of a hundredth of a second.
    std::atomic<bool> stop{false};
    std::atomic<long> added{0};
    std::thread planter([&] {
        long n = 2 * entries;
        const long step = std::max(1L, per_second / 100);
        while (!stop && per_second > 0) {
            const auto t0 = Clock::now();
            for (long i = 0; i < step; ++i) {
                n += 2;
                if (PlantAt(fd, n)) ++added;
            }
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10));
        }
    });
    const Measure with = Run(planted, seconds);
    stop = true;
    planter.join();
    close(fd);
    Print(std::to_string(entries) + " at every other number, +" + std::to_string(added.load()) + " meanwhile", with,
          &without);
    const std::string in_run = MakeFolder("run");
    const int run_fd = in_run.empty() ? -1 : open(in_run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run_fd < 0) return 1;
    bool run_planted = true;
    const Measure after_run = Run(in_run, seconds, [&] {
        for (long n = 1; n <= run && run_planted; ++n) run_planted = PlantAt(run_fd, n);
    });
    close(run_fd);
    if (!run_planted) std::perror("plant");
    Print("a run of " + std::to_string(run) + " at the next numbers", after_run, &without);
    const std::string slow = MakeFolder("slow");
    if (slow.empty()) return 1;
    const Measure in_slow = Run(slow, slow_seconds, [] { g_slow = true; });
    QmFile::AwaitMovedLogs(600000);
    g_slow = false;
    char what[96];
    std::snprintf(what, sizeof what, "moves of %.1f s, no rename flags", g_move_seconds.load());
    Print(what, in_slow, &without);
    std::printf("%-44s %d versions of the report log numbered\n", "", OwnVersions(slow));
    // The logs moved aside are numbered before their folders go.
    QmFile::AwaitMovedLogs(60000);
    for (const std::string& dir : {plain, planted, in_run, slow}) Remove(dir);
    return without.rotations > 0 && with.rotations > 0 && after_run.rotations > 0 && in_slow.rotations > 0 &&
                   run_planted
               ? 0
               : 1;
}
