// Temporary files: made exclusively and held locked until they take their
// own name, their names, and the sweep of those a dead process left
// (see qm_fd.h).
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <string_view>
#include <vector>

#include "file_fd_inner.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

namespace qm_fd_inner {

uint64_t NextNumber() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1);
}


// Takes the lock of the regular file name in the folder dir, without
// waiting, on a descriptor of its own (held receives it, st the file). A
// file under a temporary name is held so by whoever works on it for as long
// as it stands there: a lock that can be taken tells a file its process
// left, whatever pid its name carries. 0; EWOULDBLOCK while someone holds
// it; EINVAL for anything but a regular file (no lock tells of it); ESTALE
// when the entry changed while it was opened; errno. The entry is opened
// without following a link and without waiting on a FIFO.
int TakeLock(int dir, const std::string& name, QmFd& held, struct stat& st) {
    struct stat seen;
    if (fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(seen.st_mode)) return EINVAL;
    QmFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.IsOpen()) return errno;
    if (fstat(fd.Get(), &st) != 0) return errno;
    if (!SameFile(st, seen)) return ESTALE;
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return errno == EAGAIN ? EWOULDBLOCK : errno;
    held = std::move(fd);
    return 0;
}

// A new entry name in the folder dir for the file open at fd (made from the
// descriptor, never replacing anything): 0 or errno.
int LinkFd(int dir, int fd, const std::string& name) {
    char proc[64];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int e = errno;
    // Without /proc the descriptor itself is linked, which needs the
    // privilege to find files by descriptor.
    if (e != ENOENT) return e;
    return linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : e;
}

// A second descriptor of the file open at fd, which keeps its lock (the
// lock is the open file's, shared by both) once fd is closed: a temporary
// file stays held until the rename that names it.
QmFd KeepLock(int fd) { return QmFd(fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace qm_fd_inner

using namespace qm_fd_inner;

namespace {

std::string UniqueTail() {
    return "." + std::to_string(getpid()) + "-" + std::to_string(gettid()) + "-" + std::to_string(NextNumber()) +
           ".tmp";
}

}  // namespace

namespace {

// The value of a run of decimal digits that a pid can have: 0 for an empty
// run, anything but digits, or a number past any pid.
long PidDigits(std::string_view digits) {
    if (digits.empty() || digits.size() > 10) return 0;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value <= INT_MAX ? value : 0;
}

bool AllDigits(std::string_view digits) {
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

int QmDirFd::CreateExclusive(const std::string& name, mode_t mode) const {
    // Made unnamed, locked, then linked in: the name never stands without
    // its lock, so no sweep can take it for a leftover.
    // (What the name holds afterwards is the placement's to check, as for
    // any file made under its name.)
    QmFd fd(openat(m_fd.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd.IsOpen()) {
        flock(fd.Get(), LOCK_EX | LOCK_NB);
        const int e = LinkFd(m_fd.Get(), fd.Get(), name);
        if (e == 0) return fd.Release();
        // A name taken is taken: the caller picks another.
        if (e == EEXIST) {
            errno = EEXIST;
            return -1;
        }
    }
    // Where the file system refuses an unnamed file (or it cannot be
    // linked), the file is made under its name and locked at once. A sweep
    // may take it in between, its lock being free: once locked, the name
    // must still hold it, or it is made again. One that someone else holds
    // by then is given up, and the caller picks another name. (A file
    // system without locks leaves the file unheld; a sweep there cannot
    // take its lock either, and leaves it.)
    for (int tries = 0; tries < kTempTries; ++tries) {
        fd.Reset(openat(m_fd.Get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.IsOpen()) return -1;
        struct stat st;
        if (fstat(fd.Get(), &st) != 0) return fd.Release();
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            Discard(name, st, fd.Get());
            fd.Reset();
            break;
        }
        if (Holds(name, st)) return fd.Release();
    }
    errno = EEXIST;
    return -1;
}

std::string QmDirFd::TempName(const std::string& name) {
    // Long names are cut so that the temporary name stays a valid name.
    return "." + (name.size() > 200 ? name.substr(0, 200) : name) + UniqueTail();
}

QmFd QmDirFd::CreateTemp(const std::string& name, std::string& tmp_name, mode_t mode) const {
    return QmLadder("QmDirFd::CreateTemp", [&] {
        for (int tries = 0;; ++tries) {
            tmp_name = TempName(name);
            const int fd = CreateExclusive(tmp_name, mode);
            if (fd >= 0) return QmFd(fd);
            if (errno != EEXIST || tries >= kTempTries) {
                const int e = errno;
                QmErr err = FdErr("Ошибка создания файла", "QmDirFd::CreateTemp", PathOf(tmp_name));
                qm_fail(err, "Ошибка создания файла", "openat", e);
            }
        }
    });
}

void QmDirFd::SweepDeadTemps(const std::function<long(const std::string&)>& pid_of,
                             const std::function<void(const std::string&, int)>& on_error) const {
    std::vector<std::string> names;
    if (!ListEntries(m_fd.Get(), names)) return;
    for (const std::string& name : names) {
        std::string stood;
        const bool aside = AsidePid(name, stood) > 0;
        if (!aside && pid_of(name) <= 0) continue;
        // Only a file of the service's own account can be one it left: in a
        // folder others write, anyone may give a file of theirs a name of
        // that form, and it stays theirs, untouched.
        struct stat st {};
        if (fstatat(m_fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!aside && !(S_ISREG(st.st_mode) && IsOwn(st))) continue;
        // Nor does the service set aside another account's entry where
        // others may write (NotOursToSetAside): one that looks set aside is
        // that account's, named so by it, and stays.
        if (aside && NotOursToSetAside(m_fd.Get(), st)) continue;
        // Whose work it is shows in its lock, whatever pid its name carries
        // (pids are reused): a lock held is a live process's, one that can
        // be taken is a process's that is gone, and it stays taken here
        // until the entry has gone or gone back.
        QmFd held;
        const int lock = TakeLock(m_fd.Get(), name, held, st);
        if (lock == EWOULDBLOCK || lock == ENOENT || lock == ESTALE) continue;
        const bool ours = lock == 0 && IsOwn(st);
        int e;
        if (aside && !(ours && pid_of(stood) > 0)) {
            // Someone's entry, set aside when the process was killed: back
            // under the name it stood under, never over a newer one. An
            // entry without a lock to tell by (a link) goes back too: a live
            // process that set it aside then finds it where it was.
            e = PutBack(m_fd.Get(), name, m_fd.Get(), stood);
        } else if (ours) {
            // A partial file, or one set aside on its way out.
            e = UnlinkIfSame(name, st);
        } else {
            continue;
        }
        if (e != 0 && e != ENOENT && e != ESTALE && on_error) on_error(PathOf(name), e);
    }
}

long qm_temp_name_pid(const std::string& name) {
    // "." + name + "." + pid + "-" + tid + "-" + n + ".tmp", name not empty.
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() < 2 + kSuffix.size() || name[0] != '.' ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return 0;
    }
    const std::string_view body(name.data(), name.size() - kSuffix.size());
    const size_t dot = body.rfind('.');
    if (dot == std::string_view::npos || dot < 2) return 0;
    const std::string_view tail = body.substr(dot + 1);
    const size_t first = tail.find('-');
    if (first == std::string_view::npos) return 0;
    const size_t second = tail.find('-', first + 1);
    if (second == std::string_view::npos) return 0;
    if (!AllDigits(tail.substr(first + 1, second - first - 1)) || !AllDigits(tail.substr(second + 1))) return 0;
    return PidDigits(tail.substr(0, first));
}

long qm_prefixed_temp_pid(const std::string& name, std::string_view prefix, std::string_view suffix) {
    // prefix + pid + "-" + n + suffix
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return 0;
    }
    const std::string_view middle =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const size_t dash = middle.find('-');
    if (dash == std::string_view::npos || !AllDigits(middle.substr(dash + 1))) return 0;
    return PidDigits(middle.substr(0, dash));
}
