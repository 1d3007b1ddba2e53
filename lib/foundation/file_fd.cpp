// Folder descriptors (QmFd, QmDirFd opened by the walk), the record of an
// entry a step refused, and the looks at a folder that the other steps share
// (see qm_fd.h).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file_fd_inner.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

namespace qm_fd_inner {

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

// A folder that others may write, as its descriptor shows it now; one that
// cannot be looked at is taken for one.
bool OthersMayWrite(int dir) {
    struct stat st;
    return fstat(dir, &st) != 0 || qm_others_write(st);
}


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



namespace {

// A listing of the folder through a copy of its descriptor (the listing's
// position is its own), from its start; nullptr with errno when it cannot
// be read.
DIR* OpenListing(int dir_fd) {
    const int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    rewinddir(dir);
    return dir;
}

}  // namespace

// The names of a folder's entries. False with errno when it cannot be read.
bool ListEntries(int dir_fd, std::vector<std::string>& names) {
    DIR* dir = OpenListing(dir_fd);
    if (dir == nullptr) return false;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return true;
}

int EachEntry(int dir_fd, const std::function<void(const struct dirent&)>& each) {
    DIR* dir = OpenListing(dir_fd);
    if (dir == nullptr) return errno;
    int e = 0;
    errno = 0;
    for (unsigned n = 1; struct dirent* entry = readdir(dir); ++n) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) each(*entry);
        if (n % kEntriesPerStopLook == 0 && QmStopLook::Seen()) {
            e = ECANCELED;
            break;
        }
        errno = 0;
    }
    if (e == 0) e = errno;
    closedir(dir);
    return e;
}

// The entries of the folder that the directory says hold one of the inodes
// inos, with the inode each held (each still to be looked at: a name may
// hold another file by then), so that entries that cannot be one of them
// cost no look of their own. 0, errno, or ECANCELED when STOP (QmStopLook)
// came first.
int ListEntriesOf(int dir_fd, const std::vector<ino_t>& inos, std::vector<ListedEntry>& entries) {
    return EachEntry(dir_fd, [&](const struct dirent& entry) {
        if (std::find(inos.begin(), inos.end(), entry.d_ino) != inos.end()) {
            entries.push_back({entry.d_name, entry.d_ino});
        }
    });
}

}  // namespace qm_fd_inner

using namespace qm_fd_inner;

namespace {

// What the last refused step of this thread met (see qm_take_refused).
thread_local bool t_refused = false;
thread_local QmRefusedEntry t_refused_entry;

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

void QmDirFd::Sync() const {
    if (m_fd.IsOpen()) fsync(m_fd.Get());
}

bool QmDirFd::Holds(const std::string& name, const struct stat& st) const {
    struct stat now;
    return fstatat(m_fd.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st);
}
