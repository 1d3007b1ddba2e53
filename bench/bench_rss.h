#pragma once
// The resident size of this process once its libraries are loaded and its
// connection is up: what the data path adds is the peak less this. Written to
// standard error as "rss at start N KiB", where bench/tls_framed.sh reads it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

inline void PrintStartRss() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return;
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            std::fprintf(stderr, "rss at start %ld KiB\n", std::strtol(line + 6, nullptr, 10));
            break;
        }
    }
    std::fclose(f);
}
