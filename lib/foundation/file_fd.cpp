// Descriptor-based folders, sources and copies (see qm_fd.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

namespace {

constexpr size_t kCopyPiece = 1024 * 1024;
// How far a copy reads past the size its source gave at the start, where
// that size is no length (procfs, sysfs): a longer source is refused.
constexpr uint64_t kPastSizeMax = uint64_t{64} << 20;
constexpr int kTempTries = 100;
// How many numbers past the first choice a numbered name tries when other
// writers keep taking them.
constexpr uint32_t kNumberTries = 1000;

QmErr FdErr(const char* headline, const char* func, const std::string& path) {
    QmErr err;
    err.mess_1 = headline;
    err.func_1 = func;
    err.str_param = path;
    return err;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A file of this process's own account.
bool IsOwn(const struct stat& st) { return st.st_uid == geteuid(); }

uint64_t NextNumber() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1);
}

std::string UniqueTail() {
    return "." + std::to_string(getpid()) + "-" + std::to_string(gettid()) + "-" + std::to_string(NextNumber()) +
           ".tmp";
}

// The end of the name of an entry that stands aside for a moment while it
// is looked at. A sweep after a kill tells it by this end from a partial
// file of ours: it holds someone's queued file, which goes back, never away.
constexpr std::string_view kAsideEnd = ".aside.tmp";

// "." + name + ".<pid>-<n>" + kAsideEnd. The name is kept whole wherever it
// fits into one file name; a longer one is cut between two characters, so
// that at worst it comes back shortened.
std::string AsideName(const std::string& name) {
    const std::string tail =
        "." + std::to_string(getpid()) + "-" + std::to_string(NextNumber()) + std::string(kAsideEnd);
    size_t keep = name.size();
    const size_t room = NAME_MAX - 1 - tail.size();
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    return "." + name.substr(0, keep) + tail;
}

// The pid in a name that AsideName made (name receives the name the entry
// stood under), 0 for any other name.
long AsidePid(const std::string& aside, std::string& name) {
    if (aside.size() <= kAsideEnd.size() || aside[0] != '.' ||
        aside.compare(aside.size() - kAsideEnd.size(), kAsideEnd.size(), kAsideEnd) != 0) {
        return 0;
    }
    const std::string_view body(aside.data(), aside.size() - kAsideEnd.size());
    const size_t dot = body.rfind('.');
    if (dot == std::string_view::npos || dot < 2) return 0;
    const std::string_view tail = body.substr(dot + 1);
    const size_t dash = tail.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) return 0;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (i != dash && (tail[i] < '0' || tail[i] > '9')) return 0;
    }
    name.assign(body.substr(1, dot - 1));
    if (name == "." || name == "..") return 0;
    return std::strtol(std::string(tail.substr(0, dash)).c_str(), nullptr, 10);
}

// What the last refused step of this thread met (see qm_take_refused).
thread_local bool t_refused = false;
thread_local QmRefusedEntry t_refused_entry;

// A folder that others may write, as its descriptor shows it now; one that
// cannot be looked at is taken for one.
bool OthersMayWrite(int dir) {
    struct stat st;
    return fstat(dir, &st) != 0 || qm_others_write(st);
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

}  // namespace

int qm_refuse_entry(const std::string& path, const struct stat& st, bool linked) {
    t_refused = true;
    t_refused_entry.path = path;
    t_refused_entry.owner = st.st_uid;
    t_refused_entry.linked = linked;
    return EPERM;
}

void qm_forget_refused() { t_refused = false; }

bool qm_take_refused(QmRefusedEntry& out) {
    if (!t_refused) return false;
    t_refused = false;
    out = t_refused_entry;
    return true;
}

std::string QmRefusedEntry::Text() const {
    return linked ? std::string(Reason()) : std::string(Reason()) + ":" + qm_owner_text(owner);
}

void qm_fail_if_refused(QmErr& err, int e, const char* call) {
    QmRefusedEntry entry;
    if (e != EPERM || !qm_take_refused(entry)) return;
    err.str_param = entry.path;
    err.opt_param = entry.linked ? std::string() : qm_owner_text(entry.owner);
    qm_fail(err, entry.Reason(), call, e);
}

void QmFd::Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
}

int QmFd::Close() {
    if (m_fd < 0) return 0;
    const int rc = close(m_fd);
    m_fd = -1;
    return rc == 0 || errno == EINTR ? 0 : errno;
}

void QmDirFd::Open(const std::string& path) {
    QmLadder("QmDirFd::Open", [&] {
        QmWalkFail fail;
        const int e = TryOpen(path, false, &fail);
        if (e == 0) return;
        QmErr err = FdErr("Ошибка открытия каталога", "QmDirFd::Open", path);
        qm_fail_walk(err, e, fail, "Ошибка выполнения открытия каталога");
    });
}

void QmDirFd::Open(QmErr err, const std::string& path, bool make) {
    QmLadder("QmDirFd::Open", [&] {
        QmWalkFail fail;
        const int e = TryOpen(path, make, &fail);
        if (e != 0) qm_fail_walk(err, e, fail, "Ошибка открытия каталога");
    });
}

bool QmDirFd::TryOpenQuiet(const std::string& path) { return TryOpen(path, false) == 0; }

bool QmDirFd::TryOpenAsConfigured(const std::string& path) { return TryOpen(path.empty() ? "/" : path, false) == 0; }

void QmDirFd::OpenOrMake(const std::string& path) {
    QmLadder("QmDirFd::OpenOrMake", [&] {
        QmWalkFail fail;
        const int e = TryOpen(path.empty() ? "/" : path, true, &fail);
        if (e == 0) return;
        QmErr err = FdErr("Ошибка открытия каталога", "QmDirFd::OpenOrMake", path);
        qm_fail_walk(err, e, fail, "Ошибка выполнения открытия каталога");
    });
}

int QmDirFd::TryOpenBelow(const std::string& rel, bool make, QmDirFd& out, std::string& level,
                          const char** call) const {
    QmWalkFail fail;
    QmFd fd;
    std::string reached;
    const int e = qm_walk_dir(m_fd.Get(), m_path, rel, QM_WALK_BELOW | (make ? QM_WALK_MAKE : 0u), fd, fail, &reached);
    if (e != 0) {
        level = fail.level;
        if (call != nullptr) *call = fail.call;
        return e;
    }
    out.m_fd = std::move(fd);
    out.m_path = reached;
    level.clear();
    return 0;
}

QmDirFd QmDirFd::OpenBelow(QmErr err, const std::string& rel, bool make) const {
    return QmLadder("QmDirFd::OpenBelow", [&] {
        QmDirFd out;
        QmWalkFail fail;
        QmFd fd;
        std::string reached;
        const int e =
            qm_walk_dir(m_fd.Get(), m_path, rel, QM_WALK_BELOW | (make ? QM_WALK_MAKE : 0u), fd, fail, &reached);
        if (e == 0) {
            out.m_fd = std::move(fd);
            out.m_path = reached;
            return out;
        }
        // Below a folder no link is followed: every ELOOP is a link met.
        fail.link = e == ELOOP;
        err.str_param = fail.level;
        qm_fail_walk(err, e, fail, "Ошибка открытия каталога");
    });
}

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
            fd.Reset();
            Discard(name, st);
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

namespace {

// Renames between two folders without replacing anything: 0 or errno.
int RenameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without the flag: a hard link refuses a taken name too.
    if (linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
    unlinkat(from_dir, from.c_str(), 0);
    return 0;
}

// An entry the service may replace, move by name or remove in a folder that
// others may write: root's or its own account's.
bool Ours(const struct stat& st) { return qm_trusted_owner(st.st_uid); }

// A sticky folder of root's or the service's, as its descriptor shows it:
// there an entry may be moved or removed only by its owner and the folder's.
bool StickyOfOurs(int dir) {
    struct stat st;
    return fstat(dir, &st) == 0 && (st.st_mode & S_ISVTX) != 0 && Ours(st);
}

// An entry the service never sets aside: another account's, in a folder
// that others may write. While its name stood free, any of them could put a
// file of their own under it, which would then be sent or kept under that
// name, and the entry would come back beside it under another one.
bool NotOursToSetAside(int dir, const struct stat& entry) { return !Ours(entry) && OthersMayWrite(dir); }

// Renames name of the folder dir aside under a fresh AsideName in the same
// folder, never over anything: 0 or errno. Nothing is moved when a look
// finds another entry than expect (when given; ESTALE) or an entry
// NotOursToSetAside (EPERM). A regular file is locked first (held keeps the
// lock), so that a sweep knows it for someone's live work while it stands
// aside; one that cannot be locked (another holds it, or no lock tells of
// it) goes aside all the same.
int SetAside(int dir, const std::string& name, std::string& aside, QmFd& held,
             const struct stat* expect = nullptr) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (expect != nullptr && !SameFile(st, *expect)) return ESTALE;
    if (NotOursToSetAside(dir, st)) return EPERM;
    TakeLock(dir, name, held, st);
    int e = EEXIST;
    for (int tries = 0; e == EEXIST && tries < kTempTries; ++tries) {
        aside = AsideName(name);
        e = RenameNoReplace(dir, name, dir, aside);
    }
    return e;
}

// Returns an entry set aside to name in to_dir without replacing anything:
// under name, or, when a newer file holds it by now, beside it under the
// next free numbered name. 0 or errno.
int PutBack(int from_dir, const std::string& aside, int to_dir, const std::string& name) {
    int e = RenameNoReplace(from_dir, aside, to_dir, name);
    for (uint32_t n = 1; e == EEXIST && n <= kNumberTries; ++n) {
        e = RenameNoReplace(from_dir, aside, to_dir, QmFile::SameFileName(name, n));
    }
    return e;
}

}  // namespace

int QmDirFd::Rename(const std::string& from, const std::string& to, bool replace) const {
    qm_forget_refused();
    const int dir = m_fd.Get();
    if (!replace) return RenameNoReplace(dir, from, dir, to);
    if (!OthersMayWrite(dir)) return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
    return ReplaceOwn(from, to);
}

int QmDirFd::ReplaceOwn(const std::string& from, const std::string& to) const {
    const int dir = m_fd.Get();
    for (int tries = 0; tries < kTempTries; ++tries) {
        struct stat old;
        if (fstatat(dir, to.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return errno;
            const int e = RenameNoReplace(dir, from, dir, to);
            if (e != EEXIST) return e;
            continue;  // taken meanwhile: looked at again
        }
        if (S_ISDIR(old.st_mode)) return EISDIR;
        if (!Ours(old)) return qm_refuse_entry(PathOf(to), old, false);
        // In a sticky folder of root's or the service's nobody else may
        // move, remove or rename over the entry looked at (the sticky rule
        // holds for the name a rename replaces too): one rename replaces
        // it, and no step leaves it beside its name.
        if (StickyOfOurs(dir)) return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
        // Where others may (no sticky bit, or a folder of another account),
        // the exchange still destroys nothing: whatever stood at to when it
        // happened comes out under from, and only the entry looked at is
        // removed.
        if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) != 0) {
            const int e = errno;
            struct stat there;
            if (e == ENOENT && fstatat(dir, from.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return ENOENT;
            if (e == ENOENT) continue;  // to went meanwhile: looked at again
            if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
            // A file system without the exchange: in a sticky folder the look
            // above still holds, nobody else may move the entry looked at.
            return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
        }
        // The entry looked at goes, wherever it stands by now; another that
        // someone swapped in meanwhile stays.
        Discard(from, old);
        return 0;
    }
    return EAGAIN;
}

int QmDirFd::MoveOwn(const std::string& from, const std::string& to) const {
    qm_forget_refused();
    const int dir = m_fd.Get();
    if (!OthersMayWrite(dir)) return RenameNoReplace(dir, from, dir, to);
    struct stat st;
    if (fstatat(dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!Ours(st)) return qm_refuse_entry(PathOf(from), st, false);
    const int e = RenameNoReplace(dir, from, dir, to);
    if (e != 0 || Holds(to, st)) return e;
    // Another entry took the place of the one looked at before the move (a
    // folder without the sticky bit): it goes back.
    PutBack(dir, to, dir, from);
    return ESTALE;
}

int QmDirFd::Unlink(const std::string& name) const {
    qm_forget_refused();
    const int dir = m_fd.Get();
    if (!OthersMayWrite(dir)) return unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!Ours(st)) return qm_refuse_entry(PathOf(name), st, false);
    return UnlinkIfSame(name, st);
}

int QmDirFd::UnlinkFile(const std::string& name) const {
    struct stat st;
    if (fstatat(m_fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return Unlink(name);
}

namespace {

// The names of a folder's entries, through a copy of its descriptor (the
// listing's position is its own). False with errno when it cannot be read.
bool ListEntries(int dir_fd, std::vector<std::string>& names) {
    const int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    rewinddir(dir);
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return true;
}

}  // namespace

int QmDirFd::UnlinkAllFiles(bool below) const {
    std::vector<std::string> names;
    if (!ListEntries(m_fd.Get(), names)) return errno;
    int first = 0;
    for (const std::string& name : names) {
        int e = UnlinkFile(name);
        if (e == EISDIR && below) {
            QmDirFd sub;
            std::string level;
            e = TryOpenBelow(name, false, sub, level);
            if (e == 0) e = sub.UnlinkAllFiles(true);
        }
        if (e == 0 || e == ENOENT || e == EISDIR) continue;
        // Another account's entry stays, and the rest still goes.
        if (!below && e != EPERM) return e;
        if (first == 0) first = e;
    }
    return first;
}

void QmDirFd::Sync() const {
    if (m_fd.IsOpen()) fsync(m_fd.Get());
}

bool QmDirFd::Holds(const std::string& name, const struct stat& st) const {
    struct stat now;
    return fstatat(m_fd.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st);
}

namespace {

// After a rename or link into place: the name holds the file (0), or holds
// nothing any more (0 too: a reader took it at once, and nobody else's entry
// stands under it), or holds another entry (ESTALE: a swap won).
int Verify(int dir, const std::string& name, const struct stat& st) {
    struct stat now;
    if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : ESTALE;
    return SameFile(now, st) ? 0 : ESTALE;
}

}  // namespace

int QmDirFd::Place(const std::string& tmp, const std::string& name, bool replace, const struct stat& st) const {
    // Before: the entry renamed must still be the file written, so that no
    // entry someone else put under the temporary name takes the final name
    // on our behalf. After: the name must hold it, or a swap in between won.
    // Either way a swap left our file under a name of the swapper's choice,
    // where nobody expects it: it goes, wherever it stands.
    qm_forget_refused();
    if (!Holds(tmp, st)) {
        Discard("", st);
        return ESTALE;
    }
    const int e = Rename(tmp, name, replace);
    if (e != 0) return e;
    const int after = Verify(m_fd.Get(), name, st);
    if (after == ESTALE) Discard("", st);
    return after;
}

int QmDirFd::Place(QmFd& file, const std::string& tmp, const std::string& name, bool replace,
                   const char** call) const {
    struct stat st;
    const char* step = "fstat";
    int e = fstat(file.Get(), &st) == 0 ? 0 : errno;
    const QmFd held = KeepLock(file.Get());
    if (e == 0) {
        step = "close";
        e = file.Close();
    }
    if (e == 0) {
        e = Place(tmp, name, replace, st);
        step = e == ESTALE ? "fstatat" : (replace ? "renameat" : "renameat2");
    }
    if (call != nullptr) *call = step;
    return e;
}

int QmDirFd::LinkFrom(int fd, const std::string& name) const {
    if (const int e = LinkFd(m_fd.Get(), fd, name); e != 0) return e;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    const int after = Verify(m_fd.Get(), name, st);
    if (after == ESTALE) Discard("", st);
    return after;
}

int QmDirFd::LinkTemp(int fd, const std::string& name, std::string& tmp) const {
    // Held as every temporary file is, on the caller's descriptor; a lock
    // someone else holds on the file tells the same.
    flock(fd, LOCK_EX | LOCK_NB);
    for (int tries = 0;; ++tries) {
        tmp = TempName(name);
        const int e = LinkFrom(fd, tmp);
        if (e != EEXIST || tries >= kTempTries) {
            // After a swap the name holds the swapper's entry, which stays;
            // LinkFrom took ours away.
            if (e != 0) tmp.clear();
            return e;
        }
    }
}

int QmDirFd::Discard(const std::string& hint, const struct stat& st) const {
    if (!hint.empty() && Holds(hint, st)) {
        // A name of ours: someone may rename a newer file over it meanwhile,
        // which the removal set aside first (UnlinkIfSame) never takes.
        const int e = UnlinkIfSame(hint, st);
        if (e == 0) return 0;
        if (e != ENOENT && e != ESTALE) return e;
    }
    // Moved by someone who may write the folder, under a name of their
    // choice: looked for among all entries, and again after each round in
    // which it was found, since it may be moved on meanwhile. Each entry
    // found is removed at once, without a name set aside that the mover
    // could take over in turn; one swapped in between the look and the
    // removal can only be the mover's own or one the mover could remove
    // anyway (an account that can move our entries can remove theirs and
    // everyone's in this folder).
    for (int pass = 0; pass < kTempTries; ++pass) {
        std::vector<std::string> names;
        if (!ListEntries(m_fd.Get(), names)) return errno;
        bool found = false;
        for (const std::string& name : names) {
            if (!Holds(name, st)) continue;
            found = true;
            if (unlinkat(m_fd.Get(), name.c_str(), 0) != 0 && errno != ENOENT) return errno;
        }
        if (!found) return 0;
    }
    return EAGAIN;
}

int QmDirFd::RemoveOwn(const std::string& name) const {
    struct stat st;
    if (fstatat(Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return 0;
    const int e = UnlinkIfSame(name, st);
    return e == ENOENT || e == ESTALE ? 0 : e;
}

int QmDirFd::UnlinkIfSame(const std::string& name, const struct stat& st) const {
    const int dir = m_fd.Get();
    struct stat now;
    if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!SameFile(now, st)) return ESTALE;
    // Another account's entry where others may write is never set aside
    // (NotOursToSetAside): it goes right after the look. In a sticky folder
    // only that account (besides root and the folder's owner) may move the
    // entry away in between, a race of its own making; where the folder has
    // no sticky bit, any who may write it could remove every entry anyway.
    if (NotOursToSetAside(dir, now)) return unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
    // A look at the name followed by its removal would leave a moment in
    // which a newer file put there is removed unseen; the service's own
    // entry is moved aside first, so the one looked at is the one removed.
    std::string aside;
    QmFd held;
    const int e = SetAside(dir, name, aside, held, &st);
    if (e != 0) return e;
    if (Holds(aside, st)) {
        const int gone = unlinkat(dir, aside.c_str(), 0) == 0 ? 0 : errno;
        return gone == ENOENT ? 0 : gone;
    }
    PutBack(dir, aside, dir, name);
    return ESTALE;
}

int QmDirFd::MoveIfSame(const std::string& name, const struct stat& st, const QmDirFd& to,
                        const std::string& to_name, bool& moved) const {
    moved = false;
    const int dir = m_fd.Get();
    // Looked at first beside its name in its own folder: a newer file that a
    // producer put at the name never enters the target folder, and a kill
    // meanwhile leaves it marked as set aside, where the next start's sweep
    // returns it to its name.
    std::string aside;
    QmFd held;
    int e = SetAside(dir, name, aside, held, &st);
    if (e != 0) return e;
    if (!Holds(aside, st)) {
        PutBack(dir, aside, dir, name);
        return ESTALE;
    }
    // Whoever writes this folder may still swap the entry set aside; the look
    // that counts is made again under a temporary name in the target folder,
    // before the entry takes its name there.
    std::string tmp;
    e = EEXIST;
    for (int tries = 0; e == EEXIST && tries < kTempTries; ++tries) {
        tmp = TempName(to_name);
        e = RenameNoReplace(dir, aside, to.Fd(), tmp);
    }
    if (e != 0) {
        PutBack(dir, aside, dir, name);
        return e;
    }
    if (!to.Holds(tmp, st)) {
        PutBack(to.Fd(), tmp, dir, name);
        return ESTALE;
    }
    moved = true;
    return to.Place(tmp, to_name, true, st);
}

bool QmDirFd::IsRenamable(const std::string& name) const {
    // The rename there and back goes through a name set aside, so that a
    // kill between the two leaves an entry the next sweep returns. Another
    // account's entry where others may write is never moved: it counts as
    // renamable (a queued file must be complete when it is queued).
    const int dir = m_fd.Get();
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && NotOursToSetAside(dir, st)) return true;
    std::string aside;
    QmFd held;
    if (SetAside(dir, name, aside, held) != 0) return false;
    const int e = RenameNoReplace(dir, aside, dir, name);
    if (e == EEXIST) PutBack(dir, aside, dir, name);
    return e == 0;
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

bool qm_data_past(int fd, uint64_t at) {
    char byte;
    ssize_t got;
    do {
        got = pread(fd, &byte, 1, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    return got > 0;
}

int qm_read_capped(int fd, size_t cap, std::string& text) {
    text.clear();
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > cap) return EFBIG;
    // Never more than one byte past the cap, whatever the file says (procfs
    // says 0) or holds.
    char buf[16384];
    while (text.size() <= cap) {
        const ssize_t got = read(fd, buf, std::min(sizeof buf, cap + 1 - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        text.append(buf, static_cast<size_t>(got));
    }
    text.clear();
    return EFBIG;
}

void qm_read_capped(QmErr& err, int fd, const std::string& name, size_t cap, std::string& text) {
    const int e = qm_read_capped(fd, cap, text);
    if (e == 0) return;
    err.str_param = name;
    err.num_param = static_cast<int64_t>(cap);
    if (e == EFBIG) qm_fail(err, QM_TOO_LARGE_TEXT, "size > max");
    qm_fail(err, "Ошибка чтения данных из файла", "read", e);
}

int qm_write_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (put == 0) return ENOSPC;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

namespace {

// Copies n bytes at in_at of in to out_at of out, the kernel's way while it
// takes it, else in pieces through buf. Returns the bytes copied, fewer when
// the source ended early.
uint64_t CopyRange(QmErr& err, int in, off_t in_at, int out, off_t out_at, uint64_t n, bool& kernel,
                   std::unique_ptr<uint8_t[]>& buf, const std::string& in_name, const std::string& out_name) {
    uint64_t copied = 0;
    while (copied < n && kernel) {
        loff_t from = in_at + static_cast<off_t>(copied);
        loff_t to = out_at + static_cast<off_t>(copied);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - copied, 1u << 30));
        const ssize_t got = copy_file_range(in, &from, out, &to, want, 0);
        if (got > 0) {
            copied += static_cast<uint64_t>(got);
            continue;
        }
        if (got == 0) return copied;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
            kernel = false;
            break;
        }
        const int e = errno;
        err.str_param = out_name;
        err.ext_param = in_name;
        qm_fail(err, "Ошибка копирования данных файла", "copy_file_range", e);
    }
    if (!buf) buf.reset(new uint8_t[kCopyPiece]);
    while (copied < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - copied, kCopyPiece));
        const ssize_t got = pread(in, buf.get(), want, in_at + static_cast<off_t>(copied));
        if (got < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            err.str_param = in_name;
            qm_fail(err, "Ошибка чтения данных из файла", "read", e);
        }
        if (got == 0) return copied;
        for (size_t put = 0; put < static_cast<size_t>(got);) {
            const ssize_t w = pwrite(out, buf.get() + put, static_cast<size_t>(got) - put,
                                     out_at + static_cast<off_t>(copied + put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const int e = w < 0 ? errno : ENOSPC;
                err.str_param = out_name;
                qm_fail(err, "Ошибка записи данных в файл", "write", e);
            }
            put += static_cast<size_t>(w);
        }
        copied += static_cast<uint64_t>(got);
    }
    return copied;
}

// A source on a file system whose sizes are not lengths (procfs says 0,
// sysfs a page whatever it holds): told by the file system, not by a size.
bool SizeIsNoLength(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
}

[[noreturn]] void FailPastBound(QmErr& err, const std::string& in_name) {
    err.str_param = in_name;
    err.num_param = static_cast<int64_t>(kPastSizeMax);
    qm_fail(err, QM_TOO_LARGE_TEXT, "size > max");
}

// A stream (a pipe, a device) has no holes to keep: read to its end, or
// read at most most bytes (a regular source that a target of its own kind
// cannot take by ranges); with refuse, a source holding more fails.
uint64_t CopyStream(QmErr& err, int in, int out, const std::string& in_name, const std::string& out_name,
                    uint64_t most, bool refuse) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyPiece]);
    uint64_t copied = 0;
    // A refusing read asks for whole pieces: some procfs files take only
    // reads of whole records.
    while (copied < most || refuse) {
        const size_t want = refuse ? kCopyPiece : static_cast<size_t>(std::min<uint64_t>(kCopyPiece, most - copied));
        const ssize_t got = read(in, buf.get(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            err.str_param = in_name;
            qm_fail(err, "Ошибка чтения данных из файла", "read", e);
        }
        if (got == 0) break;
        if (copied + static_cast<uint64_t>(got) > most) FailPastBound(err, in_name);
        const int e = qm_write_all(out, buf.get(), static_cast<size_t>(got));
        if (e != 0) {
            err.str_param = out_name;
            qm_fail(err, "Ошибка записи данных в файл", "write", e);
        }
        copied += static_cast<uint64_t>(got);
    }
    return copied;
}

}  // namespace

uint64_t qm_copy_fd(QmErr& err, int in, int out, const std::string& in_name, const std::string& out_name) {
    // Only the data extents are copied: a sparse file of a user's costs the
    // copy no more blocks than it costs the user. The holes stay holes, the
    // length is kept by setting it at the end (a hole at the end has no
    // extent to copy).
    struct stat ist, ost;
    const off_t in_start = lseek(in, 0, SEEK_CUR);
    const off_t out_start = lseek(out, 0, SEEK_CUR);
    // A target opened O_APPEND writes at its end whatever offset is given.
    const int out_flags = fcntl(out, F_GETFL);
    const bool regular = fstat(in, &ist) == 0 && S_ISREG(ist.st_mode);
    // What the source held when the copy began: a file its owner keeps
    // growing is not followed to its end (each hole past the size would
    // cost the copy blocks at the owner's pace). Only where sizes are not
    // lengths is the source read past its size, and never by more than
    // kPastSizeMax.
    const bool past_size = regular && SizeIsNoLength(in);
    off_t end = regular ? std::max(ist.st_size, std::max<off_t>(in_start, 0)) : 0;
    if (in_start < 0 || out_start < 0 || !regular || fstat(out, &ost) != 0 || !S_ISREG(ost.st_mode) ||
        out_flags < 0 || (out_flags & O_APPEND) != 0) {
        uint64_t most = std::numeric_limits<uint64_t>::max();
        if (regular) most = static_cast<uint64_t>(end - std::max<off_t>(in_start, 0)) + (past_size ? kPastSizeMax : 0);
        return CopyStream(err, in, out, in_name, out_name, most, past_size);
    }
    std::unique_ptr<uint8_t[]> buf;
    bool kernel = true;
    for (off_t pos = in_start; pos < end;) {
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        off_t hole = data < 0 ? end : lseek(in, data, SEEK_HOLE);
        if (data < 0) data = pos;
        if (hole < 0 || hole > end) hole = end;
        if (data >= end) break;
        const uint64_t want = static_cast<uint64_t>(hole - data);
        const uint64_t got =
            CopyRange(err, in, data, out, out_start + (data - in_start), want, kernel, buf, in_name, out_name);
        if (got < want) {
            // The source ended meanwhile: the copy ends where it did (a
            // sysfs file ends here, short of the page its size says).
            end = data + static_cast<off_t>(got);
            break;
        }
        pos = hole;
    }
    if (past_size) {
        // What a read finds past the size is copied too, to the source's
        // end, so that a copy never holds less than was there to read. One
        // piece more tells a longer source (some procfs files take only
        // reads of whole records, never of a byte).
        const uint64_t past = CopyRange(err, in, end, out, out_start + (end - in_start), kPastSizeMax + kCopyPiece,
                                        kernel, buf, in_name, out_name);
        if (past > kPastSizeMax) FailPastBound(err, in_name);
        end += static_cast<off_t>(past);
    }
    const off_t length = end - in_start;
    if (fstat(out, &ost) != 0 || ost.st_size < out_start + length) {
        if (ftruncate(out, out_start + length) != 0) {
            const int e = errno;
            err.str_param = out_name;
            qm_fail(err, "Ошибка записи данных в файл", "ftruncate", e);
        }
    }
    lseek(in, end, SEEK_SET);
    lseek(out, out_start + length, SEEK_SET);
    return static_cast<uint64_t>(length);
}

QmFd qm_copy_to_temp(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                     std::string& tmp, bool check, uint64_t expect, bool sync) {
    if (lseek(in, 0, SEEK_SET) < 0) {
        const int e = errno;
        err.str_param = in_name;
        qm_fail(err, "Ошибка чтения данных из файла", "lseek", e);
    }
    QmFd out = dir.CreateTemp(name, tmp, S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH);
    try {
        const uint64_t copied = qm_copy_fd(err, in, out.Get(), in_name, dir.PathOf(tmp));
        if (check && copied != expect) {
            err.opt_param = std::to_string(expect);
            err.num_param = static_cast<int64_t>(copied);
            qm_fail(err, "Ошибка проверки размера сохраненного файла", "Size != test_size");
        }
        if (sync && fsync(out.Get()) != 0) {
            const int e = errno;
            err.str_param = dir.PathOf(tmp);
            qm_fail(err, "Ошибка записи данных в файл", "fsync", e);
        }
        return out;
    } catch (...) {
        struct stat st;
        const bool known = fstat(out.Get(), &st) == 0;
        out.Reset();
        if (known) dir.Discard(tmp, st);
        tmp.clear();
        throw;
    }
}

namespace {

// The failure of a placement: the reason for a swapped entry, else the
// rename's own.
[[noreturn]] void FailPlace(QmErr& err, const QmDirFd& dir, const std::string& tmp, const std::string& name, int e,
                            const char* call) {
    qm_fail_if_refused(err, e, call);
    err.str_param = dir.PathOf(tmp);
    err.opt_param = dir.PathOf(name);
    if (e == ESTALE) qm_fail(err, QM_REPLACED_TEXT, "fstatat");
    qm_fail(err, e == EEXIST ? "Файл с таким именем уже существует" : "Ошибка переименования файла", call, e);
}

// A temporary file that will not be placed goes, as the file written,
// wherever it stands; after ESTALE the placement took it away already.
void DropTemp(const QmDirFd& dir, const std::string& tmp, const struct stat& st, int e) {
    if (e != ESTALE) dir.Discard(tmp, st);
}

}  // namespace

uint64_t qm_copy_into(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                      bool check, uint64_t expect, bool sync) {
    return qm_copy_into(err, in, in_name, dir, name, check, expect, sync, nullptr);
}

uint64_t qm_copy_into(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                      bool check, uint64_t expect, bool sync, const std::function<void()>& before_place) {
    std::string tmp;
    QmFd out = qm_copy_to_temp(err, in, in_name, dir, name, tmp, check, expect, sync);
    struct stat st;
    fstat(out.Get(), &st);
    const uint64_t copied = static_cast<uint64_t>(st.st_size);
    if (before_place) {
        try {
            before_place();
        } catch (...) {
            DropTemp(dir, tmp, st, 0);
            throw;
        }
    }
    const char* call = "renameat";
    const int e = dir.Place(out, tmp, name, true, &call);
    if (e != 0) {
        DropTemp(dir, tmp, st, e);
        if (std::string_view(call) == "close") {
            err.str_param = dir.PathOf(tmp);
            qm_fail(err, "Ошибка записи данных в файл", "close", e);
        }
        FailPlace(err, dir, tmp, name, e, call);
    }
    return copied;
}

void qm_put_file(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                 bool link) {
    if (link) {
        std::string tmp;
        const int e = dir.LinkTemp(in, name, tmp);
        if (e == 0) {
            struct stat st;
            int placed = fstat(in, &st) == 0 ? 0 : errno;
            if (placed == 0 && fsync(in) != 0) placed = errno;
            if (placed == 0) placed = dir.Place(tmp, name, true, st);
            if (placed == 0) return;
            DropTemp(dir, tmp, st, placed);
            FailPlace(err, dir, tmp, name, placed, "renameat");
        }
        // Another file system, or a file that can no longer be linked: a copy.
    }
    qm_copy_into(err, in, in_name, dir, name, false, 0, link);
}

void qm_write_into(QmErr& err, const QmDirFd& dir, const std::string& name, const void* data, size_t n, mode_t mode,
                   bool verify, bool sync) {
    std::string tmp;
    err.str_param = dir.PathOf(name);
    QmFd out;
    try {
        out = dir.CreateTemp(name, tmp, mode);
    } catch (const QmErr& e) {
        err.opt_param = "O_CREAT|O_EXCL|O_WRONLY|O_NOFOLLOW";
        qm_fail(err, "Ошибка создания файла", "openat", e.err_code);
    }
    struct stat st {};
    int e = fstat(out.Get(), &st) == 0 ? 0 : errno;
    const char* call = "fstat";
    if (e == 0) {
        call = "write";
        e = qm_write_all(out.Get(), data, n);
    }
    if (e == 0 && sync && fsync(out.Get()) != 0) {
        call = "fsync";
        e = errno;
    }
    if (e != 0) {
        out.Reset();
        DropTemp(dir, tmp, st, 0);
        err.num_param = static_cast<int64_t>(n);
        qm_fail(err, "Ошибка записи данных в файл", call, e);
    }
    call = "renameat";
    const QmFd held = KeepLock(out.Get());
    if (!verify) {
        call = "close";
        e = out.Close();
        if (e == 0) {
            call = "renameat";
            e = dir.Rename(tmp, name, true);
        }
    } else {
        e = dir.Place(out, tmp, name, true, &call);
    }
    if (e == 0) return;
    DropTemp(dir, tmp, st, e);
    qm_fail_if_refused(err, e, call);
    if (e == ESTALE) qm_fail(err, QM_REPLACED_TEXT, call);
    if (std::string_view(call) == "close") qm_fail(err, "Ошибка записи данных в файл", call, e);
    qm_fail(err, "Ошибка переименования файла", call, e);
}

std::string qm_free_numbered_name(const QmDirFd& dir, const std::string& name) {
    // A number is taken when a non-folder bears its name (links followed),
    // as in QmFile::MaxSameFileName: doubling, then bisection.
    auto taken = [&](uint32_t n) {
        struct stat st;
        return fstatat(dir.Fd(), QmFile::SameFileName(name, n).c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode);
    };
    uint32_t lo = 0;
    uint32_t n = 1;
    while (n != 0 && taken(n)) {
        lo = n;
        n *= 2;
    }
    uint32_t hi = n;
    while (hi - 1 != lo) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (taken(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return QmFile::SameFileName(name, hi);
}

namespace {

// The companion of a file being placed: its finished temporary file and
// the file it is.
struct Companion {
    std::string& tmp;
    const struct stat& st;
};

// Gives back the claim of name, while it is the file st describes: back to
// a fresh temporary name (tmp receives it), never over anything. 0; ESTALE
// when name held another entry by then (it stays there; ours is taken away
// wherever it stands); errno.
int GiveBack(const QmDirFd& dir, const std::string& name, const struct stat& st, std::string& tmp) {
    int e = EEXIST;
    std::string back;
    for (int tries = 0; e == EEXIST && tries < kTempTries; ++tries) {
        back = QmDirFd::TempName(name);
        e = dir.Rename(name, back, false);
    }
    if (e != 0) return e;
    if (dir.Holds(back, st)) {
        tmp = back;
        return 0;
    }
    PutBack(dir.Fd(), back, dir.Fd(), name);
    dir.Discard("", st);
    return ESTALE;
}

// Claims cand for the file and its companion without replacing anything:
// the companion's name first, then the data's; when the data's name is
// taken, the companion's claim is given back (only the file placed). failed
// receives the name whose claim failed. 0; EEXIST when either name is taken
// (nothing of ours stands under either); ESTALE; errno.
int ClaimFree(const QmDirFd& dir, const std::string& tmp, const struct stat& st, const Companion* sign,
              const std::string& cand, std::string& failed) {
    failed = cand;
    if (sign != nullptr) {
        // A data name seen taken is not worth a claim of its companion that
        // would have to be given back.
        struct stat seen;
        if (fstatat(dir.Fd(), cand.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        const int e = dir.Place(sign->tmp, cand + ".p7d", false, sign->st);
        if (e != 0) {
            failed = cand + ".p7d";
            return e;
        }
    }
    const int e = dir.Place(tmp, cand, false, st);
    if (e == 0 || sign == nullptr) return e;
    if (e == ESTALE) {
        dir.Discard(cand + ".p7d", sign->st);
        return e;
    }
    const int back = GiveBack(dir, cand + ".p7d", sign->st, sign->tmp);
    if (back == 0) return e;
    if (back != ESTALE) dir.Discard(cand + ".p7d", sign->st);
    failed = cand + ".p7d";
    return back;
}

// qm_place_same and qm_place_pair: one walk, with or without a companion.
int PlaceSame(const QmDirFd& dir, const std::string& tmp, const struct stat& st, const Companion* sign,
              const std::string& name, const std::string& mode, std::string& stored) {
    stored = name;
    if (mode == "REPLACE") {
        if (sign == nullptr) return dir.Place(tmp, name, true, st);
        // The companion first: one that cannot be placed has cost nothing,
        // the file under the data's name least of all. A folder at the
        // data's name would refuse the data after its companion replaced
        // another: refused before either.
        struct stat seen;
        if (fstatat(dir.Fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(seen.st_mode)) return EISDIR;
        int e = dir.Place(sign->tmp, name + ".p7d", true, sign->st);
        if (e != 0) {
            stored = name + ".p7d";
            return e;
        }
        e = dir.Place(tmp, name, true, st);
        if (e != 0) dir.Discard(name + ".p7d", sign->st);
        return e;
    }
    int e = ClaimFree(dir, tmp, st, sign, name, stored);
    if (e != EEXIST || mode == "ERROR") return e;
    std::string stem, ext;
    QmFile::SplitFileNameToNameAndExt(name, stem, ext);
    uint32_t n = std::max<uint32_t>(1, QmFile::GetNumberFromFileName(qm_free_numbered_name(dir, name), stem, ext));
    for (uint32_t tries = 0; tries < kNumberTries && e == EEXIST; ++tries, ++n) {
        e = ClaimFree(dir, tmp, st, sign, QmFile::SameFileName(name, n), stored);
    }
    return e;
}

}  // namespace

int qm_place_same(const QmDirFd& dir, const std::string& tmp, const struct stat& st, const std::string& name,
                  const std::string& mode, std::string& stored) {
    return PlaceSame(dir, tmp, st, nullptr, name, mode, stored);
}

int qm_place_pair(const QmDirFd& dir, const std::string& tmp, const struct stat& st, std::string& sign_tmp,
                  const struct stat& sign_st, const std::string& name, const std::string& mode, std::string& stored) {
    const Companion sign{sign_tmp, sign_st};
    return PlaceSame(dir, tmp, st, &sign, name, mode, stored);
}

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
