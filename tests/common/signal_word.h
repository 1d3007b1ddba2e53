#pragma once
// A signal word written as the programs write one: into a file of its own,
// then renamed into place, so that a reader never takes a half-written or
// empty word.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

inline void WriteWord(const std::string& path, const std::string& word) {
    const std::string tmp = path + ".w" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << word;
    }
    std::rename(tmp.c_str(), path.c_str());
}
