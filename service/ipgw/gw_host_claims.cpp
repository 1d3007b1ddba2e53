// The host-wide registry of the gateway's claims: a root-only folder, a lock
// file whose flock is the lock of the whole host, and one file per process
// ("claim.<pid>") that the process keeps open and flock-ed while it lives,
// and the list of leftovers ("leftovers"): the device and rule records of
// processes that are gone, in the claim files' own lines, until a side of
// their namespace has undone them.
// Everything is reached through descriptors: the folder by the walk from
// "/", each file by openat with O_NOFOLLOW, and a file counts only when it
// is a regular file of this account with one name.
#include "gw_host_claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "arkem_paths.h"
#include "qm_fd.h"

namespace {

// Held with the host-wide lock: the threads of this process take turns, and
// the own file below is theirs together.
std::mutex g_registry_mutex;
std::mutex g_dir_mutex;
std::string g_dir;
std::function<void(const std::string&)> g_write_hook;
// This process's file, open and locked from its first record to its last.
int g_own_fd = -1;
ino_t g_own_ino = 0;
// A file of another process is read up to this size; the rest is not ours
// to hold.
constexpr size_t kMaxClaimFile = 1 << 20;
// Stand where a record names its device: no interface name starts with "+".
const char* const kForwardMark = "+forward";
const char* const kAcceptMark = "+accept";
const char* const kLeftoversName = "leftovers";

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

// The text of an open file, up to kMaxClaimFile.
std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() >= kMaxClaimFile) break;
    }
    return text;
}

void AfterWrite(const std::string& name) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_dir_mutex);
        hook = g_write_hook;
    }
    if (hook) hook(name);
}

// The temporary name of a record's new text (QmDirFd::TempName).
bool IsTempName(const char* name) {
    const std::string_view n(name);
    return n.size() > 5 && n[0] == '.' && n.substr(n.size() - 4) == ".tmp";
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

std::string GwNetnsCookie() {
#ifdef SO_NETNS_COOKIE
    // Any socket tells the namespace it was made in.
    QmFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    uint64_t cookie = 0;
    socklen_t len = sizeof(cookie);
    if (probe.IsOpen() && getsockopt(probe.Get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) == 0 &&
        len == sizeof(cookie))
        return std::to_string(static_cast<unsigned long long>(cookie));
#endif
    return "";
}

std::string GwForwardRecord(const std::string& ns) { return ns + " " + kForwardMark + " -\n"; }

// A process of an older registry reads the first three words of a line: a
// device line is still "ns device -", and a rule line has no network where
// it looks for one.
std::string GwDeviceRecord(const std::string& ns, const std::string& cookie, const std::string& device) {
    return ns + " " + device + " -" + (cookie.empty() ? "" : " " + cookie) + "\n";
}

std::string GwAcceptRecord(const std::string& ns, const std::string& cookie, const std::string& in,
                           const std::string& out) {
    return ns + " " + kAcceptMark + " " + in + " " + out + (cookie.empty() ? "" : " " + cookie) + "\n";
}

void SetGwRegistryWriteHook(std::function<void(const std::string& name)> hook) {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    g_write_hook = std::move(hook);
}

void SetGwClaimDir(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    g_dir = path;
}

namespace {

// How often a wait for the host lock looks at STOP: another process's
// hold, and another thread's of this one (held for a step, not as long).
constexpr auto kLockLook = std::chrono::milliseconds(50);
constexpr auto kTurnLook = std::chrono::milliseconds(10);
// Where the error of a wait that ended at its bound says it ended.
const char* const kLockBoundCall = "flock(bound)";

// How a wait for the lock ends early: at STOP, and past its bound.
struct LockWait {
    const std::function<bool()>& stop;
    std::chrono::steady_clock::time_point deadline;
    bool bounded = false;

    bool Looks() const { return stop || bounded; }
    void GiveUpWhenDue(QmErr& err, const std::string& dir) const {
        if (stop && stop()) {
            err.mess_2 = "Ожидание блокировки общего списка сетей шлюзов узла прервано сигналом остановки";
            err.func_2 = "IsSignal";
        } else if (bounded && std::chrono::steady_clock::now() >= deadline) {
            err.mess_2 = "Блокировку общего списка сетей шлюзов узла удерживает другой процесс";
            err.func_2 = kLockBoundCall;
        } else {
            return;
        }
        err.ext_2_param = dir;
        throw QmErr(err);
    }
};

// This process's turn first (another thread may hold the lock), then the
// host's.
void TakeRegistryTurn(QmErr& err, const std::string& dir, const LockWait& wait) {
    if (!wait.Looks()) {
        g_registry_mutex.lock();
        return;
    }
    while (!g_registry_mutex.try_lock()) {
        wait.GiveUpWhenDue(err, dir);
        std::this_thread::sleep_for(kTurnLook);
    }
}

void TakeHostLock(QmErr& err, int fd, const std::string& dir, const LockWait& wait) {
    for (;;) {
        if (flock(fd, wait.Looks() ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) Fail(err, "flock(lock)", dir, errno);
        wait.GiveUpWhenDue(err, dir);
        std::this_thread::sleep_for(kLockLook);
    }
}

}  // namespace

bool GwLockKept(const QmErr& err) { return err.func_2 == kLockBoundCall; }

GwHostLock::GwHostLock(QmErr& err, const std::function<bool()>& stop,
                       std::optional<std::chrono::steady_clock::time_point> deadline)
    : m_err(err) {
    const LockWait wait{stop, deadline.value_or(std::chrono::steady_clock::time_point{}), deadline.has_value()};
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_dir_mutex);
        dir = g_dir.empty() ? std::string(ARKEM_GW_CLAIM_DIR) : g_dir;
    }
    TakeRegistryTurn(err, dir, wait);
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
        TakeHostLock(err, m_lock, dir, wait);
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

namespace {

std::vector<GwClaimLine> ParseLines(const std::string& text, long pid) {
    std::vector<GwClaimLine> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        GwClaimLine r;
        r.pid = pid;
        if (!(words >> r.ns >> r.device)) continue;
        words >> r.net;
        for (std::string more; words >> more;) r.more.push_back(more);
        out.push_back(std::move(r));
    }
    return out;
}

// A record of what a killed process leaves set up: a device or a FORWARD
// rule (its networks and its share of the forwarding go with it).
bool Undoable(const GwClaimLine& r) {
    if (r.device == kAcceptMark) return !r.net.empty() && !r.more.empty();
    return r.device != kForwardMark && r.net == "-";
}

std::string CookieOf(const GwClaimLine& r) {
    const size_t at = r.device == kAcceptMark ? 1 : 0;
    return r.more.size() > at ? r.more[at] : std::string();
}

// Whose a leftover is for a side of namespace ns: its own, another
// namespace's, or that of a namespace that is gone (the key is the inode
// number that ns has now).
enum class Whose { kOurs, kOther, kGone };

Whose WhoseLeftover(const GwClaimLine& r, const std::string& ns, const std::string& cookie) {
    if (r.ns != ns) return Whose::kOther;
    const std::string own = CookieOf(r);
    return !own.empty() && !cookie.empty() && own != cookie ? Whose::kGone : Whose::kOurs;
}

std::string Joined(const GwClaimLine& r) {
    std::string line = r.ns + " " + r.device + " " + r.net;
    for (const std::string& w : r.more) line += " " + w;
    return line + "\n";
}

}  // namespace

const std::vector<GwHostLock::LiveFile>& GwHostLock::LiveFiles() {
    // A second sweep under the same hold would move the records of a
    // process found gone since to the leftovers after the caller read them,
    // and its rewrite of what it read would lose them.
    if (!m_swept) {
        m_live = Sweep();
        m_swept = true;
    }
    return m_live;
}

std::vector<GwHostLock::LiveFile> GwHostLock::Sweep() {
    std::vector<LiveFile> out;
    int list_fd = openat(m_dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) Fail(m_err, "openat(.)", "", errno);
    DIR* list = fdopendir(list_fd);
    if (list == nullptr) {
        int e = errno;
        close(list_fd);
        Fail(m_err, "fdopendir", "", e);
    }
    std::vector<std::string> names, temps;
    for (struct dirent* d = readdir(list); d != nullptr; d = readdir(list)) {
        if (IsClaimName(d->d_name)) names.push_back(d->d_name);
        if (IsTempName(d->d_name)) temps.push_back(d->d_name);
    }
    closedir(list);
    // A record's new text that a killed process left beside it: a writer
    // holds its temporary file locked from its making until it has its name.
    for (const std::string& name : temps) {
        QmFd fd(openat(m_dir.Fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.IsOpen() && Trusted(fd.Get()) && flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) RemoveIfSame(name, fd);
    }
    std::string left;
    std::vector<std::pair<std::string, QmFd>> dead;
    for (const std::string& name : names) {
        QmFd fd(openat(m_dir.Fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.IsOpen() || !Trusted(fd.Get())) continue;
        // This process's own file; one under its name that it does not hold
        // is a predecessor's with the same pid.
        struct stat held {};
        if (g_own_fd >= 0 && fstat(fd.Get(), &held) == 0 && held.st_ino == g_own_ino) continue;
        // A lock that can be taken has no process behind it any more.
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
            for (const GwClaimLine& r : ParseLines(ReadAll(fd.Get()), 0))
                if (Undoable(r)) left += Joined(r);
            dead.emplace_back(name, std::move(fd));
            continue;
        }
        LiveFile file;
        file.pid = std::strtol(name.c_str() + 6, nullptr, 10);
        file.text = ReadAll(fd.Get());
        out.push_back(std::move(file));
    }
    // The leftovers are kept before the files that tell them go.
    if (!left.empty()) WriteLeftovers(ReadLeftovers() + left);
    for (const auto& [name, fd] : dead) RemoveIfSame(name, fd);
    return out;
}

void GwHostLock::RemoveIfSame(const std::string& name, const QmFd& fd) {
    struct stat held {}, named {};
    if (fstat(fd.Get(), &held) == 0 && fstatat(m_dir.Fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino)
        m_dir.Unlink(name);
}

std::vector<GwClaimLine> GwHostLock::LiveRecords() {
    std::vector<GwClaimLine> out;
    for (const LiveFile& file : LiveFiles()) {
        std::vector<GwClaimLine> lines = ParseLines(file.text, file.pid);
        out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    }
    return out;
}

std::vector<GwHostClaim> GwHostLock::Others(const std::string& ns) {
    std::vector<GwHostClaim> out;
    for (const GwClaimLine& r : LiveRecords()) {
        if (r.ns != ns || r.device == kForwardMark || r.device == kAcceptMark || r.net.empty()) continue;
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
    for (const GwClaimLine& r : LiveRecords()) {
        if (r.ns == ns && r.device == kForwardMark) out.push_back(r.pid);
    }
    return out;
}

GwLeftovers GwHostLock::Leftovers(const std::string& ns, const std::string& cookie) {
    // The files of processes that are gone since anyone last looked (at the
    // hold's first look).
    LiveFiles();
    GwLeftovers out;
    std::string kept;
    bool gone = false;
    for (const GwClaimLine& r : ParseLines(ReadLeftovers(), 0)) {
        const Whose whose = WhoseLeftover(r, ns, cookie);
        gone = gone || whose == Whose::kGone;
        if (whose != Whose::kGone) kept += Joined(r);
        if (!Undoable(r) || whose != Whose::kOurs) continue;
        if (r.device == kAcceptMark)
            out.rules.emplace_back(r.net, r.more[0]);
        else
            out.devices.push_back(r.device);
    }
    // What a namespace that is gone left went with it.
    if (gone) WriteLeftovers(kept);
    return out;
}

void GwHostLock::DropLeftovers(const std::string& ns, const std::string& cookie, const GwLeftovers& undone) {
    std::string text;
    for (const GwClaimLine& r : ParseLines(ReadLeftovers(), 0)) {
        const Whose whose = WhoseLeftover(r, ns, cookie);
        if (!Undoable(r) || whose == Whose::kGone) continue;
        if (whose == Whose::kOurs) {
            const bool rule = r.device == kAcceptMark;
            const bool gone =
                rule ? std::find(undone.rules.begin(), undone.rules.end(), std::make_pair(r.net, r.more[0])) !=
                           undone.rules.end()
                     : std::find(undone.devices.begin(), undone.devices.end(), r.device) != undone.devices.end();
            if (gone) continue;
        }
        text += Joined(r);
    }
    WriteLeftovers(text);
}

void GwHostLock::AddLeftovers(const std::string& ns, const std::string& cookie, const GwLeftovers& more) {
    std::string records;
    for (const auto& [in, out] : more.rules) records += GwAcceptRecord(ns, cookie, in, out);
    for (const std::string& device : more.devices) records += GwDeviceRecord(ns, cookie, device);
    AddLeftoverRecords(records);
}

void GwHostLock::AddLeftoverRecords(const std::string& records) { WriteLeftovers(ReadLeftovers() + records); }

std::string GwHostLock::ReadLeftovers() {
    QmFd fd(openat(m_dir.Fd(), kLeftoversName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.IsOpen()) {
        if (errno == ENOENT) return "";
        Fail(m_err, "openat(leftovers)", kLeftoversName, errno);
    }
    if (!Trusted(fd.Get())) Fail(m_err, "(leftovers not trusted)", kLeftoversName, EPERM);
    return ReadAll(fd.Get());
}

void GwHostLock::WriteLeftovers(const std::string& text) {
    if (text.empty()) {
        const int e = m_dir.Unlink(kLeftoversName);
        if (e != 0 && e != ENOENT) Fail(m_err, "unlink(leftovers)", kLeftoversName, e);
        return;
    }
    // Past the limit of what is read back, the oldest records give way:
    // those of namespaces that no side has come back to.
    std::string kept = text;
    if (kept.size() > kMaxClaimFile) {
        const size_t cut = kept.find('\n', kept.size() - kMaxClaimFile);
        kept.erase(0, cut == std::string::npos ? kept.size() : cut + 1);
    }
    Replace(kLeftoversName, kept);
}

QmFd GwHostLock::Replace(const std::string& name, const std::string& text) {
    std::string tmp;
    QmFd fd = m_dir.CreateTemp(name, tmp, 0600);
    try {
        int e = qm_write_all(fd.Get(), text.data(), text.size());
        if (e != 0) Fail(m_err, "write", tmp, e);
        if (fsync(fd.Get()) != 0) Fail(m_err, "fsync", tmp, errno);
        AfterWrite(name);
        e = m_dir.Rename(tmp, name, true);
        if (e != 0) Fail(m_err, "renameat", name, e);
    } catch (...) {
        m_dir.Unlink(tmp);
        throw;
    }
    m_dir.Sync();
    return fd;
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
        // A file under this name is a dead predecessor's with the same pid,
        // or it is refused.
        QmFd old(openat(m_dir.Fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (old.IsOpen() && flock(old.Get(), LOCK_EX | LOCK_NB) != 0) Fail(m_err, "flock(claim)", name, errno);
    }
    // The new text takes the name whole, already locked (the temporary file
    // is held locked from its making): nobody ever finds the record empty,
    // half-written or unlocked, and the old file's lock ends only once it
    // has no name any more.
    QmFd fd = Replace(name, text);
    struct stat st {};
    fstat(fd.Get(), &st);
    if (g_own_fd >= 0) close(g_own_fd);
    g_own_ino = st.st_ino;
    g_own_fd = fd.Release();
}
