#pragma once
// A signal word written as the programs write one: into a file of its own,
// then renamed into place, so that a reader never takes a half-written or
// empty word.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

// The word, in a file of length bytes when length is longer (the rest a
// hole: a word that costs its writer no disk, whatever size it says).
inline void WriteWord(const std::string& path, const std::string& word, off_t length = 0) {
    const std::string tmp = path + ".w" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << word;
    }
    if (length > static_cast<off_t>(word.size()) && truncate(tmp.c_str(), length) != 0) std::perror("truncate");
    std::rename(tmp.c_str(), path.c_str());
}
