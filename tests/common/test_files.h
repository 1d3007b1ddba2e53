// The small file helpers every folder's tests share: a whole file read or
// written, whether a name stands, how often a piece stands in a text. One
// definition, so that test files compiled together (and headers that offer
// them under their own namespace) name one function each.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Links that lead nowhere at stem~N.ext for every power of two N, 1 up to
// 2^31 (the numbers a search that doubles from 1 looks at), each number
// written as the service writes it, signed ("-2147483648"); under root they
// are another account's (nobody's), as a local user plants them in a folder
// every account may write. The names planted; empty when one could not be
// made.
inline std::vector<std::string> PlantAtEveryPowerOfTwo(const std::string& dir, const std::string& stem,
                                                        const std::string& ext) {
    std::vector<std::string> names;
    for (int bit = 0; bit < 32; ++bit) {
        const std::string name = stem + "~" + std::to_string(static_cast<int32_t>(uint32_t{1} << bit)) + ext;
        const std::string path = dir + "/" + name;
        if (symlink((dir + "/nowhere").c_str(), path.c_str()) != 0) return {};
        if (geteuid() == 0 && lchown(path.c_str(), 65534, 65534) != 0) return {};
        names.push_back(name);
    }
    return names;
}

}  // namespace testfiles
