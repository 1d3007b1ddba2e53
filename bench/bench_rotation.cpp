// Log rotation in a log folder every account may write (1777, root's), once
// without other entries and once after another account put entries of the
// log's numbered form there (files of its own: at arkemd_report~1.log to
// ~N, or at every other number, ~2 to ~2N): the time of the record that
// rotates the log, the growth of this process's peak resident memory over
// that record, and the longest wait of another writer of the log for one
// record of its own while the rotation runs (a writer that never rotates:
// it only appends, under the log's lock).
//   bench_rotation [entries] [rounds]     (default 500000 entries, 3 rounds; root)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "qm_file.h"

namespace {

constexpr uid_t kOther = 65534;
// The report log of the service, by its own name.
constexpr const char* kStem = "arkemd_report";
using Clock = std::chrono::steady_clock;

// A line of /proc/self/status, in KiB.
long StatusKib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return 0;
}

// Starts the peak resident size afresh (false where the kernel refuses).
bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

QmInfo Row(const char* value) {
    QmInfo info;
    info.AddRow("Запись", value);
    return info;
}

// The entries of the folder.
size_t Entries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

void Fill(const std::string& path, size_t bytes) {
    const std::string body(bytes, 'a');
    QmFile f;
    f.WriteFile(path, body.data(), body.size());
}

struct Measure {
    double rotation_ms = 1e9;  // best of the rounds
    long peak_kib = 0;         // growth of the peak over the rotating record (largest of the rounds)
    double writer_ms = 0;      // another writer's longest wait for one record (largest of the rounds)
    bool rotated = true;
};

// rounds records that each rotate the log dir/arkemd_report.log (filled past its 1 KiB
// limit before each), with a writer of the same log appending meanwhile.
Measure Rotate(const std::string& dir, int rounds) {
    const std::string log = dir + "/" + kStem + ".log";
    Measure m;
    for (int r = 0; r < rounds; ++r) {
        Fill(log, 2000);
        QmFile f;
        f.SetLogFile(log.c_str());
        f.SetLogMaxSize(1);
        std::atomic<bool> stop{false}, started{false};
        double longest = 0;
        std::thread writer([&] {
            QmFile w;
            while (!stop) {
                const auto t0 = Clock::now();
                w.PrintLogFile(log, nullptr, false, "w\n");
                started = true;
                longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
        while (!started) std::this_thread::yield();
        const size_t entries = Entries(dir);
        ResetPeak();
        const long before = StatusKib("VmRSS:");
        const auto t0 = Clock::now();
        f.PrintInfoInLogFile(Row("the record that rotates"));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const long peak = StatusKib("VmHWM:");
        stop = true;
        writer.join();
        // The log moved to a numbered name: one entry more.
        m.rotated = m.rotated && Entries(dir) == entries + 1;
        m.rotation_ms = std::min(m.rotation_ms, ms);
        m.peak_kib = std::max(m.peak_kib, peak - before);
        m.writer_ms = std::max(m.writer_ms, longest);
    }
    return m;
}

std::string MakeFolder(const char* tag) {
    std::string templ = std::string("/tmp/arkem-bench-rotation-") + tag + ".XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return "";
    chmod(templ.c_str(), 01777);
    return templ;
}

void Print(const char* what, const Measure& m) {
    std::printf("%-34s rotation %9.2f ms   peak memory %+7ld KiB   other writer's longest wait %8.2f ms%s\n", what,
                m.rotation_ms, m.peak_kib, m.writer_ms, m.rotated ? "" : "   (NOT ROTATED)");
}

void Remove(const std::string& dir) {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Puts entries of another account (empty files of its own) at the numbers
// first, first + step, ... of the log's numbered names in dir: false when
// one could not be made.
bool Plant(const std::string& folder, int entries, int first, int step) {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    for (int i = 0, n = first; i < entries; ++i, n += step) {
        const std::string name = std::string(kStem) + "~" + std::to_string(n) + ".log";
        if (mknodat(dir, name.c_str(), S_IFREG | 0644, 0) != 0 || fchownat(dir, name.c_str(), kOther, kOther, 0) != 0) {
            std::perror(name.c_str());
            close(dir);
            return false;
        }
    }
    close(dir);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 500000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_rotation: entries of another account need root\n");
        return 2;
    }
    // A run of numbers from 1 on (the versions go past it), and every other
    // number from 2 on (each rotation looks at every entry to tell that none
    // of them is a version of the service's own above the newest).
    const std::string plain = MakeFolder("plain"), run = MakeFolder("run"), scattered = MakeFolder("scattered");
    if (plain.empty() || run.empty() || scattered.empty()) return 1;
    if (!Plant(run, entries, 1, 1) || !Plant(scattered, entries, 2, 2)) return 1;
    std::printf("best of %d rounds; rss before the first record %ld KiB%s\n", rounds, StatusKib("VmRSS:"),
                ResetPeak() ? "" : " (peak cannot be reset: growth over the whole run)");
    const Measure without = Rotate(plain, rounds);
    Print("without other entries", without);
    const Measure in_run = Rotate(run, rounds);
    Print((std::to_string(entries) + " entries at 1..N").c_str(), in_run);
    const Measure apart = Rotate(scattered, rounds);
    Print((std::to_string(entries) + " entries at 2, 4, .., 2N").c_str(), apart);
    for (const std::string& dir : {plain, run, scattered}) Remove(dir);
    return without.rotated && in_run.rotated && apart.rotated ? 0 : 1;
}
