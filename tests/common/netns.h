#pragma once
// A network namespace that a root test creates for itself and deletes at the
// end; test code enters it on a thread of its own, so the host's namespace is
// never changed.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

class TestNetns {
public:
    // name gets the process id appended, so parallel test programs never meet.
    explicit TestNetns(const std::string& tag) : m_name("ark_" + tag + "_" + std::to_string(getpid())) {
        SweepDead();
        Sh("ip netns del " + m_name);
        m_ok = Sh("ip netns add " + m_name) == 0 && Ip("link set lo up") == 0;
    }
    ~TestNetns() { Sh("ip netns del " + m_name); }
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    // The namespace a link of /proc names ("net:[4026531840]"), or "" when it
    // cannot be read: what tells a thread in the test's namespace from the host.
    static std::string Link(const std::string& path) {
        char buf[128] = {0};
        const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // The namespaces of test programs that died before their end (an abort,
    // a kill at a time-out) go with the next one: "ark_<tag>_<pid>" whose
    // process is gone.
    static void SweepDead() {
        DIR* d = opendir("/var/run/netns");
        if (d == nullptr) return;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            const size_t cut = name.rfind('_');
            if (name.rfind("ark_", 0) != 0 || cut == std::string::npos || cut + 1 >= name.size()) continue;
            const std::string digits = name.substr(cut + 1);
            if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
            const long pid = std::atol(digits.c_str());
            if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) Sh("ip netns del " + name);
        }
        closedir(d);
    }

    bool Ok() const { return m_ok; }
    const std::string& Name() const { return m_name; }

    // `ip` inside the namespace; the exit status.
    int Ip(const std::string& args) const { return Sh("ip -n " + m_name + " " + args); }

    // The output of a command run inside the namespace.
    std::string Out(const std::string& cmd) const {
        std::string out;
        FILE* p = popen(("ip netns exec " + m_name + " " + cmd).c_str(), "r");
        if (p == nullptr) return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }

    // Runs body on a thread that has entered the namespace; descriptors made
    // there (sockets, TUN devices) belong to it.
    template <class F>
    bool Run(F&& body) const {
        bool entered = false;
        std::thread t([&] {
            int fd = open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) body();
        });
        t.join();
        return entered;
    }

    static int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

private:
    std::string m_name;
    bool m_ok = false;
};
