// The service's own entries in a folder: renamed, replaced, moved and
// removed only while they are root's or its account's where others may
// write (see qm_fd.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file_fd_inner.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

using namespace qm_fd_inner;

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
        // someone swapped in meanwhile stays. No descriptor of it is held:
        // it is whatever stood at the name, which may keep names of the
        // service's own elsewhere (a delivery's second link), so its removal
        // goes by the name it loses here.
        Discard(from, old);
        return 0;
    }
    return EAGAIN;
}

int QmDirFd::Exchange(const std::string& a, const std::string& b) const {
    return renameat2(m_fd.Get(), a.c_str(), m_fd.Get(), b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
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

int QmDirFd::RemoveOwn(const std::string& name) const {
    struct stat st;
    if (fstatat(Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return 0;
    const int e = UnlinkIfSame(name, st);
    return e == ENOENT || e == ESTALE ? 0 : e;
}
