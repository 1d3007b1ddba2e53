// The host-wide registry of the gateway's claims: a root-only folder, a lock
// file whose flock is the lock of the whole host, and one file per process
// ("claim.<pid>") that the process keeps open and flock-ed while it lives.
// Everything is reached through descriptors: the folder by the walk from
// "/", each file by openat with O_NOFOLLOW, and a file counts only when it
// is a regular file of this account with one name.
#include "gw_host_claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string_view>

#include "arkem_paths.h"
#include "qm_fd.h"

namespace {

// Held with the host-wide lock: the threads of this process take turns, and
// the own file below is theirs together.
std::mutex g_registry_mutex;
std::mutex g_dir_mutex;
std::string g_dir;
// This process's file, open and locked from its first record to its last.
int g_own_fd = -1;
ino_t g_own_ino = 0;
// A file of another process is read up to this size; the rest is not ours
// to hold.
constexpr size_t kMaxClaimFile = 1 << 20;
// Stands where a record names its device: no interface name starts with "+".
const char* const kForwardMark = "+forward";

std::string OwnName() { return "claim." + std::to_string(static_cast<long>(getpid())); }

[[noreturn]] void Fail(QmErr& err, const char* call, const std::string& path, int e) {
    err.mess_2 = "Ошибка доступа к общему списку сетей шлюзов узла";
    err.func_2 = call;
    err.ext_2_param = path;
    err.SetErrno(e);
    throw QmErr(err);
}

// A file that nobody but this account could have made or written.
bool Trusted(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (st.st_mode & 022) == 0;
}

bool IsClaimName(const char* name) {
    if (std::string_view(name).rfind("claim.", 0) != 0 || name[6] == '\0') return false;
    for (const char* c = name + 6; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

}  // namespace

std::string GwNetnsKey() {
    struct stat st {};
    if (qm_look("/proc/thread-self/ns/net", st) != 0) return "0";
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string GwForwardRecord(const std::string& ns) { return ns + " " + kForwardMark + " -\n"; }

void SetGwClaimDir(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    g_dir = path;
}

GwHostLock::GwHostLock(QmErr& err) : m_err(err) {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_dir_mutex);
        dir = g_dir.empty() ? std::string(ARKEM_GW_CLAIM_DIR) : g_dir;
    }
    g_registry_mutex.lock();
    try {
        QmWalkFail fail;
        int e = m_dir.TryOpen(dir, true, &fail);
        if (e != 0) Fail(err, "qm_walk_dir", fail.level.empty() ? dir : fail.level, e);
        struct stat st {};
        if (fstat(m_dir.Fd(), &st) != 0) Fail(err, "fstat", dir, errno);
        // Only this account may ever have written the folder; a folder of
        // ours that others could enter is closed to them before it is used.
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) Fail(err, "(st_uid != euid)", dir, EPERM);
        if ((st.st_mode & 077) != 0 && fchmod(m_dir.Fd(), 0700) != 0) Fail(err, "fchmod", dir, errno);
        m_lock = openat(m_dir.Fd(), "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (m_lock < 0) Fail(err, "openat(lock)", dir, errno);
        if (!Trusted(m_lock)) Fail(err, "(lock not trusted)", dir, EPERM);
        while (flock(m_lock, LOCK_EX) != 0)
            if (errno != EINTR) Fail(err, "flock(lock)", dir, errno);
    } catch (...) {
        if (m_lock >= 0) close(m_lock);
        g_registry_mutex.unlock();
        throw;
    }
}

GwHostLock::~GwHostLock() {
    // Closing the lock file's only descriptor ends its flock.
    close(m_lock);
    g_registry_mutex.unlock();
}

std::vector<GwHostLock::LiveFile> GwHostLock::LiveFiles() {
    std::vector<LiveFile> out;
    int list_fd = openat(m_dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) Fail(m_err, "openat(.)", "", errno);
    DIR* list = fdopendir(list_fd);
    if (list == nullptr) {
        int e = errno;
        close(list_fd);
        Fail(m_err, "fdopendir", "", e);
    }
    std::vector<std::string> names;
    for (struct dirent* d = readdir(list); d != nullptr; d = readdir(list))
        if (IsClaimName(d->d_name) && OwnName() != d->d_name) names.push_back(d->d_name);
    closedir(list);
    for (const std::string& name : names) {
        QmFd fd(openat(m_dir.Fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.IsOpen() || !Trusted(fd.Get())) continue;
        // A lock that can be taken has no process behind it any more.
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
            struct stat held {}, named {};
            if (fstat(fd.Get(), &held) == 0 && fstatat(m_dir.Fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                held.st_ino == named.st_ino)
                m_dir.Unlink(name);
            continue;
        }
        LiveFile file;
        file.pid = std::strtol(name.c_str() + 6, nullptr, 10);
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd.Get(), buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            file.text.append(buf, static_cast<size_t>(n));
            if (file.text.size() >= kMaxClaimFile) break;
        }
        out.push_back(std::move(file));
    }
    return out;
}

std::vector<GwHostLock::LiveRecord> GwHostLock::LiveRecords() {
    std::vector<LiveRecord> out;
    for (const LiveFile& file : LiveFiles()) {
        std::istringstream lines(file.text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            LiveRecord r;
            r.pid = file.pid;
            if (!(words >> r.ns >> r.device)) continue;
            words >> r.net;
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::vector<GwHostClaim> GwHostLock::Others(const std::string& ns) {
    std::vector<GwHostClaim> out;
    for (const LiveRecord& r : LiveRecords()) {
        if (r.ns != ns || r.device == kForwardMark || r.net.empty()) continue;
        GwHostClaim c;
        c.device = r.device;
        c.pid = r.pid;
        unsigned a = 0, b = 0, d = 0, e = 0;
        int p = -1;
        char tail = 0;
        if (r.net != "-") {
            if (std::sscanf(r.net.c_str(), "%u.%u.%u.%u/%d%c", &a, &b, &d, &e, &p, &tail) != 5 || a > 255 ||
                b > 255 || d > 255 || e > 255 || p < 0 || p > 32)
                continue;
            c.net = (a << 24) | (b << 16) | (d << 8) | e;
            c.prefix = p;
        }
        out.push_back(c);
    }
    return out;
}

std::vector<long> GwHostLock::ForwardHolders(const std::string& ns) {
    std::vector<long> out;
    for (const LiveRecord& r : LiveRecords()) {
        if (r.ns == ns && r.device == kForwardMark) out.push_back(r.pid);
    }
    return out;
}

void GwHostLock::WriteOwn(const std::string& text) {
    const std::string name = OwnName();
    // A file that is no longer under its name (removed by hand) is left.
    if (g_own_fd >= 0) {
        struct stat named {};
        if (fstatat(m_dir.Fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != g_own_ino) {
            close(g_own_fd);
            g_own_fd = -1;
        }
    }
    if (text.empty()) {
        if (g_own_fd >= 0) {
            m_dir.Unlink(name);
            close(g_own_fd);
            g_own_fd = -1;
        }
        return;
    }
    if (g_own_fd < 0) {
        // Under the host-wide lock: nobody takes a file for stale between
        // its making and its flock. A file under this name is a dead
        // predecessor's with the same pid, or it is refused.
        QmFd fd(openat(m_dir.Fd(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!fd.IsOpen()) Fail(m_err, "openat(claim)", name, errno);
        if (!Trusted(fd.Get())) Fail(m_err, "(claim not trusted)", name, EPERM);
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) Fail(m_err, "flock(claim)", name, errno);
        struct stat st {};
        fstat(fd.Get(), &st);
        g_own_ino = st.st_ino;
        g_own_fd = fd.Release();
    }
    if (ftruncate(g_own_fd, 0) != 0) Fail(m_err, "ftruncate", name, errno);
    if (pwrite(g_own_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        Fail(m_err, "pwrite", name, errno != 0 ? errno : ENOSPC);
}
