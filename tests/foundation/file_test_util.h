#pragma once
// Small helpers shared by the QmFile tests.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "qm_file.h"

// The QmErr that f throws; a test failure when it throws none.
inline QmErr Caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const QmErr& e) {
        return e;
    }
    ADD_FAILURE() << "no QmErr thrown";
    return QmErr();
}

// Creates or overwrites a file with the given content.
inline void Put(const std::string& path, const std::string& body = "x") {
    QmFile f;
    f.WriteFile(path, body.data(), body.size());
}

// The whole content of a file.
inline std::string Slurp(const std::string& path) {
    QmFile f;
    std::string text;
    f.ReadFileString(path, text);
    return text;
}

// The names in a folder, without "." and "..".
inline std::set<std::string> FolderNames(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
}
