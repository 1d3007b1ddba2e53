#pragma once
// Running the built controller program in tests: inside private network, pid
// and mount namespaces (unshare -n -p -f --mount-proc), where the abstract
// names "AKP"/"AKD" + id belong to the test alone and every daemon dies with
// the test, whose process is the namespace's first process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

inline constexpr const char* kInsideVar = "ARKEM_CONTROLLER_NS";

// true inside the namespaces that RunInsideNamespaces made.
inline bool InsideNamespaces() {
    const char* v = getenv(kInsideVar);
    return v != nullptr && std::string(v) == "1" && getpid() == 1;
}

// Runs the current test again inside new namespaces and reports its result.
inline void RerunInsideNamespaces() {
    if (getenv(kInsideVar) != nullptr) {
        ADD_FAILURE() << "the test runs in new namespaces but is not their first process";
        return;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0) << "cannot find the test program";
    self[n] = '\0';
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::string cmd = std::string(kInsideVar) + "=1 unshare -n -p -f --mount-proc '" + self +
                      "' --gtest_filter=" + filter;
    int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd << " ended with " << rc;
}

// First statement of a test that runs the program: outside the namespaces
// it skips without root, else runs itself again inside them and returns.
#define ARKEM_RUN_INSIDE_NAMESPACES()                                                                     \
    do {                                                                                                  \
        if (!InsideNamespaces()) {                                                                        \
            if (geteuid() != 0)                                                                           \
                GTEST_SKIP() << "needs root: the controller runs in private network and pid namespaces " \
                                "(unshare -n -p -f)";                                                     \
            RerunInsideNamespaces();                                                                      \
            return;                                                                                       \
        }                                                                                                 \
    } while (0)

// Starts a program with its arguments; the environment is the test's.
inline pid_t Spawn(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> words = args;
    words.insert(words.begin(), path);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs a program to its end with its standard error stream in a file; the
// exit code (-1 for an abnormal end) and what it wrote there.
inline int RunCapturingStderr(const std::string& path, const std::vector<std::string>& args,
                              const std::string& err_file, std::string& err_text) {
    std::vector<std::string> words = args;
    words.insert(words.begin(), path);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    const int code = (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    err_text.clear();
    if (FILE* f = fopen(err_file.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) err_text.append(buf, n);
        fclose(f);
    }
    return code;
}

// The exit code of a child, -1 for an abnormal end or no child.
inline int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls until the condition holds or the time is up; between polls runs tick.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit,
                    const std::function<void()>& tick = {}) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (tick) tick();
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// Where a descriptor of a process points.
inline std::string FdTarget(pid_t pid, int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Signals blocked by a process (the SigBlk line of its status).
inline std::string BlockedSignals(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return "";
    char line[256];
    std::string out;
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string s(line);
        if (s.rfind("SigBlk:", 0) == 0) out = s.substr(7);
    }
    fclose(f);
    while (!out.empty() && (out.front() == '\t' || out.front() == ' ')) out.erase(0, 1);
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return out;
}

// A daemon left over by a failed test is ended the only way it allows.
class DaemonReaper {
public:
    void Add(pid_t pid) { m_pids.push_back(pid); }
    ~DaemonReaper() {
        for (pid_t pid : m_pids) {
            if (pid > 0 && kill(pid, 0) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }

private:
    std::vector<pid_t> m_pids;
};
