// The walk from "/" to a folder (see qm_fd.h): every folder and file of a
// profile that is reached by its path is reached through it.
//
// The kernel, given a path, follows every link on it. A folder that another
// account may write can have any entry (a folder on the way to the one
// configured, or that folder itself) renamed away and a link put in its
// place, and the service, running as root, would then write, read or remove
// files wherever the link leads. So the path is taken one level at a time,
// each level opened without following a link relative to the level above,
// and a link is followed only where nobody but root or the service's own
// account could have put it.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

#include "file_sys.h"
#include "qm_fd.h"

namespace {

// A level the walk makes is never one that others may write: the walk would
// refuse to go through it (see Exposed).
constexpr mode_t kWalkDirMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
constexpr const char* kDotsCall = "(name == \".\" || name == \"..\")";

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// A folder that accounts other than its owner may write (its group or
// everyone), sticky or not.
bool OthersWrite(const struct stat& holder) { return (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A folder in which accounts other than its owner may rename any entry, and
// so exchange any two of them (renameat2 RENAME_EXCHANGE): root's own
// folders look the same after as before, and no check of owners tells them
// apart. The sticky bit leaves each entry to its owner.
bool Exposed(const struct stat& holder) { return OthersWrite(holder) && (holder.st_mode & S_ISVTX) == 0; }

// A level's path as reached ("/a/b/") as a record names it ("/a/b").
std::string Named(const std::string& path) {
    if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
    return path.empty() ? std::string(".") : path;
}

// A link that only root or this process's account could have put where it
// stands: theirs, in a folder of theirs that nobody else may write. In a
// folder that others may write, any of them could have planted it, or
// renamed in a link of root's from elsewhere.
bool MayFollow(const struct stat& link, const struct stat& holder) {
    return TrustedOwner(link.st_uid) && TrustedOwner(holder.st_uid) && !OthersWrite(holder);
}

// The level the walk stands on: its descriptor (O_PATH), what it is, and
// its path as reached (ending in "/"; "" for the current folder).
struct Level {
    QmFd fd;
    struct stat st {};
    std::string path;
};

// The path of the folder above path: "/a/b/" gives "/a/", "/" stays "/", a
// relative path with nothing left to drop climbs on with "../".
std::string Above(const std::string& path) {
    if (path == "/") return path;
    std::string body = path;
    if (!body.empty()) body.pop_back();
    const size_t slash = body.rfind('/');
    const std::string last = slash == std::string::npos ? body : body.substr(slash + 1);
    if (body.empty() || last == "..") return path + "../";
    return slash == std::string::npos ? std::string() : body.substr(0, slash + 1);
}

// Makes name of the folder at (a folder, "..", "/") the level the walk
// stands on: 0 or errno. The level above is let go only once this one is open.
int Enter(Level& level, int at, const char* name, const std::string& path) {
    QmFd fd(openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.IsOpen()) return errno;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return errno;
    level.fd = std::move(fd);
    level.st = st;
    level.path = path;
    return 0;
}

// A path as the folder that holds its last level and that level's name
// ("." for a path ending in "/"); folder is "" when the path has no "/".
void SplitLast(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) name = ".";
}

// One walk under way: the level it stands on, what is left of the path
// (todo from pos), the links followed so far, and where it failed.
struct Way {
    Way(QmWalkFail& f, unsigned walk_flags) : fail(f), flags(walk_flags) {}

    QmWalkFail& fail;
    unsigned flags;
    Level cur;
    std::string todo;
    size_t pos = 0;
    int links = 0;

    bool Below() const { return (flags & QM_WALK_BELOW) != 0; }

    int Failed(const char* call, const std::string& level, int e) {
        fail.call = call;
        fail.level = level;
        return e;
    }

    // The level is another account's folder, which the walk may not use.
    int RefuseForeign(const struct stat& st, const std::string& level) {
        fail.foreign = true;
        fail.owner = st.st_uid;
        return Failed("fstat", level, EPERM);
    }

    // The way would go on through a folder that others may exchange entries
    // in: it ends at that folder, which is named.
    int RefuseExposed() {
        fail.exposed = true;
        return Failed("fstat", Named(cur.path), EPERM);
    }

    // Takes the next level name: 0 when the walk goes on from it (or from
    // where its link leads), else errno with fail set.
    int Step(const std::string& name) {
        const std::string level = cur.path + name;
        if (name == "." || name == "..") {
            if (Below()) return Failed(kDotsCall, level, EINVAL);
            if (name == ".") return 0;
            const int e = Enter(cur, cur.fd.Get(), "..", Above(cur.path));
            return e != 0 ? Failed("openat", level, e) : 0;
        }
        QmFd next;
        int e = Open(name, level, next);
        if (e != 0) return e;
        struct stat st;
        if (fstat(next.Get(), &st) != 0) return Failed("fstat", level, errno);
        if (S_ISDIR(st.st_mode)) {
            if ((flags & QM_WALK_OWNED) != 0 && !TrustedOwner(st.st_uid)) return RefuseForeign(st, level);
            if (OthersWrite(cur.st)) {
                // Whoever may write the folder above may have put this level
                // there (renamed it in, or made it before the service did):
                // only root's or our own is ours.
                if (!TrustedOwner(st.st_uid)) return RefuseForeign(st, level);
                // Our own, but perhaps only since a moment ago.
                if (Exposed(cur.st)) return RefuseExposed();
            }
            cur.fd = std::move(next);
            cur.st = st;
            cur.path = level + "/";
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) return NoFolder(level);
        if (Below() || !MayFollow(st, cur.st)) {
            fail.link = true;
            return Failed("openat", level, ELOOP);
        }
        return Follow(next, level);
    }

    // Opens name in the level the walk stands on (O_PATH, never following a
    // link), made first with QM_WALK_MAKE when it is missing; nothing is
    // made in a folder others may exchange entries in: whatever the walk
    // made there, they could exchange at once.
    int Open(const std::string& name, const std::string& level, QmFd& next) {
        int fd = openat(cur.fd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && Exposed(cur.st)) return RefuseExposed();
        if (fd < 0 && errno == ENOENT && (flags & QM_WALK_MAKE) != 0) {
            if (mkdirat(cur.fd.Get(), name.c_str(), kWalkDirMode) != 0 && errno != EEXIST) {
                return Failed("mkdirat", level, errno);
            }
            fd = openat(cur.fd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return Failed("openat", level, errno);
        next.Reset(fd);
        return 0;
    }

    // An entry that is neither a folder nor a link where the path goes on.
    int NoFolder(const std::string& level) {
        if (Exposed(cur.st)) return RefuseExposed();
        // Where a whole path is made, what fails is making the next level
        // (as mkdir -p says it).
        const size_t next = todo.find_first_not_of('/', std::min(pos, todo.size()));
        if ((flags & QM_WALK_MAKE) != 0 && !Below() && next != std::string::npos) {
            return Failed("mkdirat", level + "/" + todo.substr(next, todo.find('/', next) - next), ENOTDIR);
        }
        return Failed("openat", level, ENOTDIR);
    }

    // Goes on where the link open at link leads: the rest of the path from
    // the folder holding the link, or from "/".
    int Follow(const QmFd& link, const std::string& level) {
        if (++links > kQmMaxLinks) return Failed("readlinkat", level, ELOOP);
        char target[PATH_MAX];
        const ssize_t n = readlinkat(link.Get(), "", target, sizeof target);
        if (n < 0) return Failed("readlinkat", level, errno);
        if (n == 0) return Failed("readlinkat", level, ENOENT);
        if (static_cast<size_t>(n) == sizeof target) return Failed("readlinkat", level, ENAMETOOLONG);
        todo = std::string(target, static_cast<size_t>(n)) + "/" + (pos < todo.size() ? todo.substr(pos) : "");
        pos = 0;
        if (target[0] != '/') return 0;
        const int e = Enter(cur, AT_FDCWD, "/", "/");
        return e != 0 ? Failed("openat", "/", e) : 0;
    }
};

}  // namespace

bool qm_trusted_owner(uid_t uid) { return TrustedOwner(uid); }

bool qm_others_write(const struct stat& folder) { return OthersWrite(folder); }

bool qm_exposed(const struct stat& folder) { return Exposed(folder); }

int qm_walk_dir(int start, const std::string& start_path, const std::string& path, unsigned flags, QmFd& out,
                QmWalkFail& fail, std::string* reached) {
    fail = QmWalkFail();
    Way way(fail, flags);
    std::string start_level = start_path;
    if (!start_level.empty() && start_level.back() != '/') start_level += '/';
    const bool from_root = !way.Below() && !path.empty() && path[0] == '/';
    // Only a descriptor the caller holds is a start: the current folder is
    // the starting user's choice, so every path the walk takes from it is
    // absolute.
    if (!from_root && start == AT_FDCWD) {
        fail.relative = true;
        return way.Failed("openat", path, EPERM);
    }
    int e = from_root ? Enter(way.cur, AT_FDCWD, "/", "/") : Enter(way.cur, start, ".", start_level);
    if (e != 0) return way.Failed("openat", from_root ? std::string("/") : start_path, e);
    way.todo = path;
    while (way.pos < way.todo.size()) {
        size_t end = way.todo.find('/', way.pos);
        if (end == std::string::npos) end = way.todo.size();
        const std::string name = way.todo.substr(way.pos, end - way.pos);
        way.pos = end + 1;
        if (name.empty()) continue;
        e = way.Step(name);
        if (e != 0) return e;
    }
    // The descriptor handed out reads the folder; the level's O_PATH one
    // could not list it.
    const int fd = openat(way.cur.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return way.Failed("openat", way.cur.path, errno);
    out.Reset(fd);
    if (reached != nullptr) *reached = way.cur.path;
    return 0;
}

std::string qm_owner_text(uid_t uid) {
    std::string name;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) name = found->pw_name;
    const std::string id = std::to_string(static_cast<unsigned long>(uid));
    return "владелец: " + (name.empty() ? id : name + " (" + id + ")");
}

void qm_fail_walk(QmErr& err, int e, const QmWalkFail& fail, const char* reason, const char* call) {
    const bool dots = std::strcmp(fail.call, kDotsCall) == 0;
    const bool make = std::strcmp(fail.call, "mkdirat") == 0;
    if (fail.foreign || fail.exposed || fail.relative) {
        err.str_param = fail.level;
        if (fail.foreign) err.opt_param = qm_owner_text(fail.owner);
        qm_fail(err, fail.Reason(), fail.call, e);
    }
    if (err.opt_param.empty() && (call == nullptr || fail.link)) err.opt_param = "O_RDONLY|O_DIRECTORY|O_NOFOLLOW";
    if (fail.link || dots || make) {
        err.str_param = fail.level;
        if (fail.link) qm_fail(err, QM_LINK_TEXT, fail.call, e);
        if (dots) qm_fail(err, "Имя каталога не является простым именем", fail.call);
        qm_fail(err, "Ошибка создания директории", fail.call, e);
    }
    if (call != nullptr) qm_fail(err, reason, call, e);
    if (err.str_param.empty()) err.str_param = fail.level;
    qm_fail(err, reason, fail.call, e);
}

int QmDirFd::TryOpen(const std::string& path, bool make, QmWalkFail* fail, unsigned flags) {
    QmWalkFail local;
    QmWalkFail& f = fail != nullptr ? *fail : local;
    f = QmWalkFail();
    // An empty path names nothing, as open("") says.
    int e = ENOENT;
    QmFd fd;
    if (!path.empty()) e = qm_walk_dir(AT_FDCWD, "", path, (make ? QM_WALK_MAKE : 0u) | flags, fd, f);
    if (e != 0) {
        errno = e;
        return e;
    }
    m_fd = std::move(fd);
    m_path = path;
    if (m_path.back() != '/') m_path += '/';
    return 0;
}

int QmDirFd::TryOpenParent(const std::string& path, std::string& name, QmWalkFail* fail, unsigned flags) {
    QmWalkFail local;
    QmWalkFail& f = fail != nullptr ? *fail : local;
    f = QmWalkFail();
    std::string folder;
    SplitLast(path, folder, name);
    if (path.empty()) {
        errno = ENOENT;
        return ENOENT;
    }
    if (!folder.empty()) return TryOpen(folder, false, &f, flags);
    // A plain name lies in the current folder, and keeps its spelling.
    QmFd fd;
    const int e = qm_walk_dir(AT_FDCWD, "", "", flags, fd, f);
    if (e != 0) {
        errno = e;
        return e;
    }
    m_fd = std::move(fd);
    m_path.clear();
    return 0;
}

namespace {

// A file opened to be written (fd, or -1 with errno) at name of folder: in a
// folder that others may write, any of them may have put their own file at
// the name before the service came, or linked any file of the system in
// under it. The descriptor opened is what is looked at, so no exchange of
// the entry after the look can change what is written. O_TRUNC, held back
// from the open, cuts the file only once it passed. A file that the kernel
// itself would not open there (a sticky folder's protection of its users'
// files) is named as what stands at the name. The descriptor, or -1 with
// errno set (EPERM: refused, qm_refuse_entry).
int TakeForWriting(int fd, int folder, const std::string& path, const std::string& name, int flags) {
    QmFd file(fd);
    const int open_err = errno;
    struct stat holder, st;
    if (fstat(folder, &holder) != 0) return -1;
    const bool others = OthersWrite(holder);
    if (!file.IsOpen()) {
        if (others && (open_err == EACCES || open_err == EPERM) &&
            fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !TrustedOwner(st.st_uid)) {
            errno = qm_refuse_entry(path, st, false);
        } else {
            errno = open_err;
        }
        return -1;
    }
    if (fstat(file.Get(), &st) != 0) return -1;
    if (others && (!TrustedOwner(st.st_uid) || (S_ISREG(st.st_mode) && st.st_nlink > 1))) {
        errno = qm_refuse_entry(path, st, TrustedOwner(st.st_uid));
        return -1;
    }
    if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && ftruncate(file.Get(), 0) != 0) return -1;
    return file.Release();
}

}  // namespace

int qm_look(const std::string& path, struct stat& st, bool follow) {
    const int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    return rc == 0 ? 0 : errno;
}

int qm_open_walked(const std::string& path, int flags, mode_t mode, QmWalkFail* fail) {
    QmWalkFail local;
    QmWalkFail& f = fail != nullptr ? *fail : local;
    qm_forget_refused();
    const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_APPEND | O_TRUNC)) != 0;
    QmDirFd dir;
    std::string name;
    if (dir.TryOpenParent(path, name, &f) != 0) return -1;
    // The last name is never followed by the kernel. A link there is taken
    // only as the walk takes one (an administrator's, in a folder nobody
    // else may write): its target's folder is walked like any other.
    QmFd folder(fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!folder.IsOpen()) return -1;
    std::string folder_path = dir.Path();
    for (int links = 0;; ++links) {
        const int fd = openat(folder.Get(), name.c_str(), (writes ? flags & ~O_TRUNC : flags) | O_CLOEXEC | O_NOFOLLOW,
                              mode);
        if (writes && (fd >= 0 || errno == EACCES || errno == EPERM)) {
            return TakeForWriting(fd, folder.Get(), folder_path + name, name, flags);
        }
        if (fd >= 0 || errno != ELOOP || (flags & O_NOFOLLOW) != 0) return fd;
        QmFd link(openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat lst, holder;
        if (!link.IsOpen() || fstat(link.Get(), &lst) != 0 || !S_ISLNK(lst.st_mode) ||
            fstat(folder.Get(), &holder) != 0 || !MayFollow(lst, holder) || links >= kQmMaxLinks) {
            errno = ELOOP;
            return -1;
        }
        char target[PATH_MAX];
        const ssize_t n = readlinkat(link.Get(), "", target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) == sizeof target) {
            errno = n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG;
            return -1;
        }
        std::string rel;
        SplitLast(std::string(target, static_cast<size_t>(n)), rel, name);
        QmFd next;
        std::string reached;
        const int e = qm_walk_dir(folder.Get(), folder_path, rel, 0u, next, f, &reached);
        if (e != 0) {
            errno = e;
            return -1;
        }
        folder = std::move(next);
        folder_path = reached;
    }
}

int QmSourceFd::TryOpen(const std::string& path) {
    QmDirFd dir;
    std::string name;
    QmWalkFail fail;
    int e = dir.TryOpenParent(path, name, &fail);
    if (e == 0) e = TryOpenAt(dir, name);
    m_path = path;
    if (fail.Refused()) m_folder_fail = fail;
    return e;
}

int QmSourceFd::TryOpenAt(const QmDirFd& dir, const std::string& name) {
    m_fd.Reset();
    m_path = dir.PathOf(name);
    m_entry = {};
    m_folder_fail = QmWalkFail();
    bool via_link = false;
    int fd = openat(dir.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP) {
        // A link: taken only when it and its target are this user's own. The
        // link is pinned first, so the text read is that of the link checked.
        QmFd link(openat(dir.Fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!link.IsOpen()) return errno;
        struct stat lst;
        if (fstat(link.Get(), &lst) != 0) return errno;
        m_entry = lst;
        // In a folder that others may write (a queue its producers fill),
        // a link of ours may have been renamed in from elsewhere: it is
        // followed only where nobody else could have put it.
        struct stat holder;
        if (fstat(dir.Fd(), &holder) != 0) return errno;
        if (!S_ISLNK(lst.st_mode) || lst.st_uid != geteuid() || !MayFollow(lst, holder)) return ELOOP;
        char target[PATH_MAX];
        const ssize_t n = readlinkat(link.Get(), "", target, sizeof(target));
        if (n <= 0 || static_cast<size_t>(n) == sizeof(target)) return n < 0 ? errno : ELOOP;
        // The target's folder is walked like any other, from the folder that
        // holds the link; the target itself must be no link.
        std::string rel, target_name;
        SplitLast(std::string(target, static_cast<size_t>(n)), rel, target_name);
        QmFd folder;
        QmWalkFail fail;
        const int e = qm_walk_dir(dir.Fd(), dir.Path(), rel, 0u, folder, fail);
        if (e != 0) {
            if (fail.Refused()) m_folder_fail = fail;
            return e;
        }
        fd = openat(folder.Get(), target_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno;
        struct stat tst;
        if (fstat(fd, &tst) != 0 || tst.st_uid != geteuid()) {
            close(fd);
            return ELOOP;
        }
        via_link = true;
    } else if (fd < 0) {
        return errno;
    }
    QmFd guard(fd);
    if (fstat(fd, &m_st) != 0) return errno;
    if (!via_link) m_entry = m_st;
    if (!S_ISREG(m_st.st_mode)) return EINVAL;
    // O_NONBLOCK only kept a FIFO from holding the open; reads block as usual.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_fd = std::move(guard);
    return 0;
}

void QmSourceFd::Open(const std::string& path) {
    QmLadder("QmSourceFd::Open", [&] {
        const int e = TryOpen(path);
        if (e == 0) return;
        QmErr err;
        err.mess_1 = "Ошибка выполнения открытия файла";
        err.func_1 = "QmSourceFd::Open";
        err.opt_param = "O_RDONLY|O_NOFOLLOW";
        qm_fail_source(err, *this, e);
    });
}

void qm_fail_source(QmErr& err, const QmSourceFd& src, int e, const char* reason) {
    if (!src.FolderLink().empty()) {
        err.str_param = src.FolderLink();
        if (src.FolderFail().foreign) err.opt_param = qm_owner_text(src.FolderFail().owner);
        qm_fail(err, src.FolderFail().Reason(), src.FolderFail().call, e);
    }
    err.str_param = src.Path();
    if (e == ELOOP || e == EINVAL) qm_fail(err, "Файл не является обычным файлом", "fstat");
    qm_fail(err, reason, "open", e);
}

bool qm_may_follow(const struct stat& lst, const struct stat& holder) { return MayFollow(lst, holder); }

void qm_split_last(const std::string& path, std::string& folder, std::string& name) { SplitLast(path, folder, name); }
