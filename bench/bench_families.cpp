// Keeping the last 3 copies of many families in folders every account may
// write (a thousand families a folder: the first copy of a family lists its
// folder): every family (f<i>.csv) is copied once, then each again, so
// that the process remembers it with a numbered copy; past the families a
// process keeps, the least used are forgotten (the second round meets them
// forgotten). Then, with "pairs", each family is copied twice right after
// the other, as a family whose copies come faster than the clock that
// stamps files ticks. Prints the families, the copies a second, and what
// the process keeps of them once all are made: the growth of the heap in
// use (mallinfo2) and of the peak resident size over the copies.
//   bench_families [families] [pairs]     (default 20000, no pairs)
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qm_file.h"

namespace {

// A folder of its own under /tmp: 1777 (every account may write it) for the
// copies.
std::string MakeFolder(const char* tag, mode_t mode) {
    std::string templ = std::string("/tmp/arkem-bench-families-") + tag + ".XXXXXX";
    if (mkdtemp(templ.data()) == nullptr || chmod(templ.c_str(), mode) != 0) return "";
    return templ;
}

long PeakKib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

void Write(const std::string& path, const std::string& body) {
    QmFile f;
    f.WriteFile(path, body.data(), body.size());
}

}  // namespace

int main(int argc, char** argv) {
    const long families = argc > 1 ? std::atol(argv[1]) : 20000;
    const std::string dir = MakeFolder("copies", 0700), src = MakeFolder("source", 0700);
    if (dir.empty() || src.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    constexpr long kPerFolder = 1000;
    for (long k = 0; k <= families / kPerFolder; ++k) {
        const std::string sub = dir + "/" + std::to_string(k);
        if (mkdir(sub.c_str(), 0700) != 0 || chmod(sub.c_str(), 01777) != 0) {
            std::perror("mkdir");
            return 1;
        }
    }
    QmFile f;
    const auto copy = [&](long i, int v) {
        const std::string name = "f" + std::to_string(i) + ".csv";
        Write(src + "/" + name, "v" + std::to_string(v));
        std::string stored;
        const std::string into = dir + "/" + std::to_string(i < 0 ? 0 : i / kPerFolder);
        f.CopySameFile(src, into, name, stored, "ADD_NUM", false, false, 0, false, true, 3);
    };
    // One family first, so that the heap and the peak include what any copy
    // costs once.
    copy(-1, 1);
    copy(-1, 2);
    const size_t heap_before = mallinfo2().uordblks;
    const long peak_before = PeakKib();
    const auto t0 = std::chrono::steady_clock::now();
    try {
        for (int v = 1; v <= 2; ++v) {
            for (long i = 0; i < families; ++i) copy(i, v);
        }
    } catch (const QmErr& e) {
        std::fprintf(stderr, "%s / %s / %s\n", e.mess_1.c_str(), e.mess_2.c_str(), e.err_description.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long heap_kib = (static_cast<long>(mallinfo2().uordblks) - static_cast<long>(heap_before)) / 1024;
    std::printf("families %ld  copies/s %.0f  heap kept %ld KiB  peak rss growth %ld KiB\n", families,
                2.0 * static_cast<double>(families) / seconds, heap_kib, PeakKib() - peak_before);
    if (argc > 2 && std::string(argv[2]) == "pairs") {
        const auto t1 = std::chrono::steady_clock::now();
        try {
            for (long i = 0; i < families; ++i) {
                copy(i, 3);
                copy(i, 4);
            }
        } catch (const QmErr& e) {
            std::fprintf(stderr, "%s / %s / %s\n", e.mess_1.c_str(), e.mess_2.c_str(), e.err_description.c_str());
            return 1;
        }
        const double paired = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        std::printf("copied in pairs: copies/s %.0f\n", 2.0 * static_cast<double>(families) / paired);
    }
    const std::string cmd = "rm -rf '" + dir + "' '" + src + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
