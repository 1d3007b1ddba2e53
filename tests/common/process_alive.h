#pragma once
// Whether a process that a test started is still there for what it holds
// (its descriptors, their locks, its listeners): tests that kill or stop a
// daemon wait on it before they look at what the daemon left behind.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

// The state letter of a process's main thread as /proc shows it; '?': no
// such process (one collected while it is looked at has no entry left, or
// one whose read fails).
inline char ProcessMainState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() >= paren + 3 ? stat[paren + 2] : '?';
}

// The threads of a process still listed (0: no such process). A thread is
// listed until it has let go of everything it held.
inline size_t ProcessThreads(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) return 0;
    size_t n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// A process killed with several threads may show its main thread as a
// zombie while the others are still ending, and the last of them holds the
// process's descriptors (a lock, a listener) until it is through: the
// process is gone once it is, or once its main thread, a zombie, is the
// only thread left.
inline bool ProcessAlive(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    const char state = ProcessMainState(pid);
    if (state == '?') return false;
    return state != 'Z' || ProcessThreads(pid) > 1;
}
