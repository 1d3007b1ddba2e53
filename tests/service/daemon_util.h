#pragma once
// Daemons of the real program in tests: arkemd-standin with a HOME of its
// own on loopback. A daemon is ready when its pid file is written and, for a
// receiver, its port listens; a Daemon kills its process by the pid it wrote
// when it goes, and reports what a sanitizer wrote into its HOME.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "arkem_paths.h"
#include "process_alive.h"
#include "qm_guard.h"
#include "service_env.h"
#include "test_pki.h"
#include "test_files.h"

namespace daemontest {

using Clock = std::chrono::steady_clock;

inline const std::string kStandin = ARKEM_BUILD_DIR "/service/arkemd-standin";
// The same program, built to load a provider library that is not there.
inline const std::string kNoProvider = ARKEM_BUILD_DIR "/tests/service/arkemd-noprovider";

inline uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

inline bool Listening(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        // sl local_address rem_address st ...
        std::istringstream ls(line);
        std::string sl, local, remote, st;
        ls >> sl >> local >> remote >> st;
        if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
    }
    return false;
}

// Alive until its last thread has let go of what it held.
inline bool Alive(pid_t pid) { return ProcessAlive(pid); }

using testfiles::CountEntries;

inline std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// The names of a folder for a failure message: the first few and how many.
inline std::string ListingText(const std::string& dir) {
    const std::vector<std::string> names = Names(dir);
    std::string text = std::to_string(names.size()) + " entries";
    for (size_t i = 0; i < names.size() && i < 3; ++i) text += " " + names[i];
    return text;
}

// The bytes of the regular files of a folder.
inline uint64_t DirBytes(const std::string& dir) {
    uint64_t n = 0;
    for (const std::string& name : Names(dir)) {
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += static_cast<uint64_t>(st.st_size);
    }
    return n;
}

template <class Pred>
bool WaitUntil(Pred pred, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (pred()) return true;
        usleep(20000);
    }
    return pred();
}

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// One daemon with a HOME of its own.
class Daemon {
public:
    Daemon(const std::string& tag, QmProfile p) : home(MakeTempDir(tag.c_str())), profile(std::move(p)) {
        profile.profile_config.log_catalog = home + "/log";
        Rewrite();
        paths = PathsOf(home, profile);
        common_log = home + "/.korvenia/arkemd/log/arkemd.log";
    }
    // Writes the profile again after a test changed it.
    void Rewrite() {
        const std::string saved = getenv("HOME");
        setenv("HOME", home.c_str(), 1);
        WriteProfiles({profile});
        setenv("HOME", saved.c_str(), 1);
    }
    ~Daemon() {
        const pid_t pid = Pid();
        if (Alive(pid)) kill(pid, SIGKILL);
        // A daemon's standard streams are /dev/null: sanitizer reports of a
        // sanitized build go to files of its HOME instead.
        for (const std::string& name : Names(home)) {
            if (name.rfind("sanitizer", 0) == 0) ADD_FAILURE() << ReadText(home + "/" + name);
        }
    }

    // The exit status of the started program (its parent half).
    int Launch(const std::string& args) const {
        const std::string log_path = ":log_path=" + home + "/sanitizer";
        const char* asan = getenv("ASAN_OPTIONS");
        const char* ubsan = getenv("UBSAN_OPTIONS");
        return RunShell("cd '" + home + "' && HOME='" + home + "' ASAN_OPTIONS='" + (asan ? asan : "") + log_path +
                        "' UBSAN_OPTIONS='" + (ubsan ? ubsan : "") + log_path + "' '" + kStandin + "' " + args);
    }
    int Launch() const { return Launch(profile.id); }
    // As Launch, with what the starting process wrote on its stderr; the
    // program may be another build of the service.
    int Launch(const std::string& args, std::string& err_text, const std::string& program = kStandin) const {
        const std::string file = home + "/launch_stderr.txt";
        unlink(file.c_str());
        const std::string log_path = ":log_path=" + home + "/sanitizer";
        const char* asan = getenv("ASAN_OPTIONS");
        const char* ubsan = getenv("UBSAN_OPTIONS");
        const int rc = RunShell("cd '" + home + "' && HOME='" + home + "' ASAN_OPTIONS='" + (asan ? asan : "") +
                                log_path + "' UBSAN_OPTIONS='" + (ubsan ? ubsan : "") + log_path + "' '" + program +
                                "' " + args + " 2>'" + file + "'");
        err_text = ReadText(file);
        return rc;
    }

    pid_t Pid() const {
        const std::string text = ReadText(paths.pid);
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
    bool WaitReady(uint16_t port = 0, double seconds = 20) const {
        return WaitUntil([&] { return Alive(Pid()) && (port == 0 || Listening(port)); }, seconds);
    }
    void Stop() const { WriteWord(paths.in, "STOP"); }
    // The process has gone and taken its pid file along.
    bool WaitEnded(pid_t pid, double seconds) const {
        return WaitUntil([&] { return !Alive(pid) && !Exists(paths.pid); }, seconds);
    }

    std::string home;
    QmProfile profile;
    ServicePaths paths;
    std::string common_log;
};

// Profile ids are unique per test process: the single-instance name is
// shared by everything on the machine.
inline std::string Id(const std::string& tag) { return tag + "_" + std::to_string(getpid()); }

}  // namespace daemontest
