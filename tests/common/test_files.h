// The small file helpers every folder's tests share: a whole file read or
// written, whether a name stands, how often a piece stands in a text. One
// definition, so that test files compiled together (and headers that offer
// them under their own namespace) name one function each.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testfiles {

// The whole content of a file, empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or overwrites a file with text.
inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Whether path names something (a link is followed).
inline bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// How often piece stands in text.
inline size_t CountOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// How many entries a folder holds, without "." and "..".
inline size_t CountEntries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// This process's open descriptors (the one that lists them included) and
// threads.
inline size_t OpenFds() { return CountEntries("/proc/self/fd"); }
inline size_t Threads() { return CountEntries("/proc/self/task"); }

}  // namespace testfiles
