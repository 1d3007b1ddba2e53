#pragma once
// Small helpers shared by the QmFile tests.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "file_numbered.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "test_env.h"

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

// Writes and copies files into a folder while another thread sweeps it
// without a pause, for at least 200 rounds that overlap 200 sweeps: none of
// them may fail (a sweep took the file being written) and nothing but the
// two files written may be left.
inline void ExpectSweepsTakeNoFileBeingWritten() {
    const std::string dir = MakeTempDir("sweep_live");
    const std::string src = MakeTempDir("sweep_src") + "/src";
    Put(src, std::string(100000, 's'));
    QmDirFd folder(dir);
    std::atomic<bool> stop{false};
    std::atomic<int> sweeps{0};
    std::thread sweeper([&] {
        QmDirFd own(dir);
        while (!stop) {
            own.SweepDeadTemps(qm_temp_name_pid, nullptr);
            ++sweeps;
        }
    });
    int written = 0, failed = 0;
    std::string failure;
    for (int round = 0; round < 3000 && (round < 200 || sweeps < 200); ++round) {
        const std::string body = "round " + std::to_string(round);
        try {
            QmErr err;
            qm_write_into(err, folder, "data.bin", body.data(), body.size(), 0600);
            QmSourceFd in(src);
            qm_copy_into(err, in.Fd(), src, folder, "copy.bin", false, 0, false);
            ++written;
        } catch (const QmErr& e) {
            ++failed;
            failure = e.GetString();
        }
    }
    stop = true;
    sweeper.join();
    EXPECT_EQ(failed, 0) << failure;
    EXPECT_GT(written, 0);
    EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"data.bin", "copy.bin"}));
}

// PATH for a scope: value, or none at all with nullptr; the old one back
// afterwards.
class PathScope {
public:
    explicit PathScope(const char* value) : m_had(getenv("PATH") != nullptr) {
        if (m_had) m_old = getenv("PATH");
        if (value != nullptr) {
            setenv("PATH", value, 1);
        } else {
            unsetenv("PATH");
        }
    }
    ~PathScope() {
        if (m_had) {
            setenv("PATH", m_old.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

private:
    bool m_had;
    std::string m_old;
};

// What the service's own numbered copies of name in dir hold.
inline std::multiset<std::string> KeptBodies(const std::string& dir, const std::string& name) {
    std::multiset<std::string> bodies;
    const std::string stem = name.substr(0, name.rfind('.'));
    for (const std::string& entry : FolderNames(dir)) {
        struct stat st;
        if (entry.rfind(stem + "~", 0) != 0 || lstat((dir + "/" + entry).c_str(), &st) != 0 ||
            st.st_uid != geteuid()) {
            continue;
        }
        bodies.insert(Slurp(dir + "/" + entry));
    }
    return bodies;
}

// The bodies of the last count copies made up to "v<newest>".
inline std::multiset<std::string> MadeLast(int newest, int count) {
    std::multiset<std::string> last;
    for (int v = std::max(0, newest - count + 1); v <= newest; ++v) last.insert("v" + std::to_string(v));
    return last;
}

// Makes the process forget the families of copies it remembers: more
// families than it keeps are used after them (new ones at each call).
inline void UseMoreFamiliesThanKept(const std::string& dir) {
    static int round = 0;
    ++round;
    QmDirFd folder(dir);
    QmFamily other;
    other.next = 2;
    for (size_t i = 0; i <= QM_FAMILIES_KEPT; ++i) {
        qm_family_keep(folder, "other" + std::to_string(round) + "-" + std::to_string(i) + ".csv", "", other);
    }
}
