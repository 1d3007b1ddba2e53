// One copy of a file by QmFile::CopyLongFile, the way archive copies and
// COPYFILE make them. Prints "seconds rss_growth_kib" (the growth of this
// process's peak RSS over the copy).
//
//   bench_copy SOURCE TARGET
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "qm_file.h"

namespace {

long PeakKib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bench_copy SOURCE TARGET\n";
        return 2;
    }
    QmFile file;
    const long before = PeakKib();
    const auto t0 = std::chrono::steady_clock::now();
    try {
        file.CopyLongFile(argv[1], argv[2]);
    } catch (const QmErr& e) {
        std::cerr << e.mess_1 << " / " << e.mess_2 << " / " << e.err_description << "\n";
        return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f %ld\n", secs, PeakKib() - before);
    return 0;
}
