#pragma once
// Another account that may write a folder the service uses races it there:
// a thread that watches the folder with inotify and exchanges every new
// entry it picks with a symbolic link of its own (renameat2 with
// RENAME_EXCHANGE), or keeps exchanging one entry with its link, or with a
// folder of its own, in a loop, or keeps making a file of its own at a name
// whenever the name is free; or one exchange of two entries.
//
// Under root the thread gives up root for "nobody" before it acts. The raw
// system calls change the credentials of the calling thread alone (the
// libc wrappers would change every thread of the test), so the service's
// code in the other threads keeps running as root. The folder is opened and
// watched before that, so the account needs no way to it through the test's
// private folders; the folder itself must be writable by it (mode 0777).
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Gives up root for "nobody" (group "nogroup", no other groups) in the
// calling thread alone: true when it runs as nobody, or was no root.
inline bool DropThreadToNobody() {
    if (geteuid() != 0) return true;
    constexpr long kNobody = 65534;
    return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, kNobody, kNobody, kNobody) == 0 &&
           syscall(SYS_setresuid, kNobody, kNobody, kNobody) == 0;
}

// One exchange of the entries a and b of dir (renameat2 RENAME_EXCHANGE) by
// "nobody", as that account may make it: in a folder it may write through
// its group, even two folders of root's; in a sticky folder, none of them.
// The folder is opened first, so the account needs no way to it. True when
// the exchange was made.
inline bool ExchangeAsNobody(const std::string& dir, const std::string& a, const std::string& b) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = false;
    std::thread([&] {
        done = DropThreadToNobody() &&
               syscall(SYS_renameat2, fd, a.c_str(), fd, b.c_str(), RENAME_EXCHANGE) == 0;
    }).join();
    close(fd);
    return done;
}

class FolderAttacker {
public:
    // Which new entries (by name) are swapped for a link to link_target.
    using Match = std::function<bool(const std::string&)>;

    FolderAttacker(const std::string& dir, Match match, const std::string& link_target)
        : m_link_target(link_target) {
        Prepare(dir);
        m_thread = std::thread([this, match] {
            if (!DropRoot()) return;
            m_ready = true;
            char buf[16384];
            while (!m_stop) {
                pollfd p{m_inotify, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = read(m_inotify, buf, sizeof buf);
                for (ssize_t off = 0; off < n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                    if (ev->len == 0) continue;
                    const std::string name = ev->name;
                    // An exchange reports a move to the name again: the
                    // link of our own that it holds by then is left alone.
                    if (name.rfind("evil-", 0) == 0 || !match(name) || IsLink(name)) continue;
                    if (Exchange(name)) ++m_swaps;
                }
            }
        });
    }

    // Keeps exchanging name with a link of its own until stopped: the entry
    // is the file and the link in turn, at any moment the service looks.
    FolderAttacker(const std::string& dir, const std::string& name, const std::string& link_target)
        : m_link_target(link_target) {
        Prepare(dir);
        m_thread = std::thread([this, name] {
            if (!DropRoot()) return;
            const std::string evil = "evil-loop";
            m_ready = true;
            while (!m_stop) {
                // A producer's rename may have replaced the link under the
                // name: a new one is planted, the file in the way kept aside.
                if (!IsLink(name) && !IsLink(evil)) {
                    renameat(m_dir, evil.c_str(), m_dir, ("evil-kept-" + std::to_string(m_next++)).c_str());
                    symlinkat(m_link_target.c_str(), m_dir, evil.c_str());
                }
                if (syscall(SYS_renameat2, m_dir, evil.c_str(), m_dir, name.c_str(), RENAME_EXCHANGE) == 0) ++m_swaps;
            }
        });
    }

    // Keeps exchanging the folder name with a folder of its own (made by
    // the account, mode 0777) until stopped: the name holds root's folder
    // and the account's in turn, at any moment the service looks or uses.
    struct OwnFolder {};
    FolderAttacker(const std::string& dir, const std::string& name, OwnFolder) {
        Prepare(dir);
        m_thread = std::thread([this, name] {
            if (!DropRoot()) return;
            const std::string evil = "evil-folder";
            if (mkdirat(m_dir, evil.c_str(), 0777) != 0) return;
            fchmodat(m_dir, evil.c_str(), 0777, 0);
            m_ready = true;
            while (!m_stop) {
                if (syscall(SYS_renameat2, m_dir, evil.c_str(), m_dir, name.c_str(), RENAME_EXCHANGE) == 0) ++m_swaps;
            }
        });
    }

    // Keeps making a file of its own at name whenever the name is free
    // (O_CREAT|O_EXCL, "theirs <n>" in it) and holds every file it made open
    // until it is destroyed: Made() tells afterwards whether any of them was
    // written into or removed by someone else.
    struct OwnFile {};
    FolderAttacker(const std::string& dir, const std::string& name, OwnFile) {
        Prepare(dir);
        m_thread = std::thread([this, name] {
            if (!DropRoot()) return;
            m_ready = true;
            while (!m_stop && m_made.size() < 10000) {
                const int fd = openat(m_dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
                if (fd < 0) continue;
                const std::string text = "theirs " + std::to_string(m_made.size());
                if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) ++m_swaps;
                m_made.push_back(fd);
            }
        });
    }

    ~FolderAttacker() {
        Stop();
        for (int fd : m_made) close(fd);
    }
    FolderAttacker(const FolderAttacker&) = delete;
    FolderAttacker& operator=(const FolderAttacker&) = delete;

    // Waits until the thread acts (it has its credentials and its watch).
    bool WaitReady() const {
        for (int i = 0; i < 3000 && !m_ready && m_thread_ok; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_ready;
    }
    uint64_t Swaps() const { return m_swaps; }
    // The files it made, each open (after Stop).
    const std::vector<int>& Made() const { return m_made; }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_inotify >= 0) close(m_inotify);
        if (m_dir >= 0) close(m_dir);
        m_inotify = m_dir = -1;
    }

private:
    void Prepare(const std::string& dir) {
        chmod(dir.c_str(), 0777);
        m_dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_dir < 0 || m_inotify < 0 || inotify_add_watch(m_inotify, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            m_thread_ok = false;
        }
    }

    bool DropRoot() {
        if (!m_thread_ok) return false;
        if (!DropThreadToNobody()) m_thread_ok = false;
        return m_thread_ok;
    }

    bool IsLink(const std::string& name) const {
        struct stat st;
        return fstatat(m_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }

    bool Exchange(const std::string& name) {
        const std::string evil = "evil-" + std::to_string(m_next++);
        if (symlinkat(m_link_target.c_str(), m_dir, evil.c_str()) != 0) return false;
        return syscall(SYS_renameat2, m_dir, evil.c_str(), m_dir, name.c_str(), RENAME_EXCHANGE) == 0;
    }

    std::string m_link_target;
    int m_dir = -1;
    int m_inotify = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_thread_ok{true};
    std::atomic<uint64_t> m_swaps{0};
    uint64_t m_next = 0;
    std::vector<int> m_made;
    std::thread m_thread;
};

// A race shows something only once the attacker has won a round. The rounds
// of a race test go on past their planned count while it has not, up to ten
// times that count, so a loaded machine that lets the service win every one
// of the planned rounds does not fail the test. A test that also needs the
// service to have won a round (an open that went through) names its wins:
// a machine loaded so that the attacker wins every planned round plays on
// the same way.
inline bool RaceGoesOn(int round, int planned, int attacker_wins, int service_wins = 1) {
    return round < planned || ((attacker_wins == 0 || service_wins == 0) && round < planned * 10);
}
