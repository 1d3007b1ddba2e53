// What the service trusts besides its programs: the per-user root that holds
// its configuration, the key folder its crypto provider reads, and whole
// files read with a cap (see qm_fd.h).
//
// Whoever may change a level on the way to such a folder, or a file in it,
// chooses what root does: the profile it runs (its console commands), the key
// it signs with. So every level is held to the rule of a program's way, not
// only to the walk's: root's or the service's account, none that others may
// write without the sticky bit, as a login daemon holds a user's key folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_sys.h"
#include "qm_fd.h"
#include "qm_keys.h"

namespace {

// The per-user root itself is its owner's alone; a level made above it is
// 0755 (less the umask), as the walk makes levels.
constexpr mode_t kRootMode = S_IRWXU;

// A folder that others may write without the sticky bit, refused as the
// walk refuses a way through one, naming it.
int RefuseExposed(const std::string& level, QmWalkFail& fail) {
    fail = QmWalkFail();
    fail.exposed = true;
    fail.level = level;
    fail.call = "fstat";
    return EPERM;
}

// The folder open at fd after its owner's own loose mode was closed to
// others (mode kept to keep): EPERM when others may still exchange its
// entries (a folder of root's that a service account cannot close), else 0.
int Tighten(int fd, const std::string& level, mode_t keep, QmWalkFail& fail) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (st.st_uid == geteuid() && (st.st_mode & 07777 & ~keep) != 0) {
        if (fchmod(fd, st.st_mode & keep) != 0 || fstat(fd, &st) != 0) return errno;
    }
    return qm_exposed(st) ? RefuseExposed(level, fail) : 0;
}

}  // namespace

int qm_open_private_root(const std::string& path, QmDirFd& out, QmWalkFail& fail) {
    fail = QmWalkFail();
    fail.level = path;
    // A relative path starts wherever the process stands, above which
    // nothing would be looked at.
    if (path.empty() || path[0] != '/') return EINVAL;
    std::string above, name;
    qm_split_last(path, above, name);
    QmDirFd parent;
    if (const int e = parent.TryOpen(above, true, &fail, QM_WALK_OWNED); e != 0) return e;
    // The folder above of an older version made under a umask of 002:
    // ours, and closed to the writes of others again.
    if (const int e = Tighten(parent.Fd(), above, 07755, fail); e != 0) return e;
    if (mkdirat(parent.Fd(), name.c_str(), kRootMode) != 0 && errno != EEXIST) {
        fail.call = "mkdirat";
        fail.level = path;
        return errno;
    }
    if (const int e = out.TryOpen(path, false, &fail, QM_WALK_OWNED); e != 0) return e;
    return Tighten(out.Fd(), path, 07700, fail);
}

void qm_read_whole(QmErr& err, const std::string& path, size_t cap, std::string& text, const char* reason) {
    QmSourceFd src;
    if (const int e = src.TryOpen(path); e != 0) qm_fail_source(err, src, e, reason);
    const int e = qm_read_capped(src.Fd(), cap, text);
    if (e == 0) return;
    err.str_param = path;
    if (e != EFBIG) qm_fail(err, reason, "read", e);
    err.num_param = static_cast<int64_t>(cap);
    qm_fail(err, QM_TOO_LARGE_TEXT, "read");
}

int qm_open_key_folder(const std::string& path, QmDirFd& out, QmWalkFail& fail) {
    if (const int e = out.TryOpen(path, false, &fail, QM_WALK_OWNED); e != 0) return e;
    struct stat st;
    if (fstat(out.Fd(), &st) != 0) return errno;
    return qm_exposed(st) ? RefuseExposed(out.Path().substr(0, out.Path().size() - 1), fail) : 0;
}

int qm_open_key_file(const QmDirFd& folder, const std::string& name, bool secret, QmSourceFd& out,
                     const char*& refusal) {
    refusal = nullptr;
    if (const int e = out.TryOpenAt(folder, name); e != 0) return e;
    const struct stat& st = out.Stat();
    if (!qm_trusted_owner(st.st_uid)) refusal = QM_KEY_OWNER_TEXT;
    else if (secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) refusal = QM_KEY_SECRET_TEXT;
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refusal = QM_KEY_WRITABLE_TEXT;
    if (refusal == nullptr) return 0;
    out.Close();
    return EPERM;
}

void qm_check_key_folder(QmErr& err, const std::string& path) {
    QmDirFd folder;
    QmWalkFail fail;
    // A folder or file that is not there, or that cannot be opened for a
    // reason of the system, is the provider's to report, as before.
    if (const int e = qm_open_key_folder(path, folder, fail); e != 0) {
        if (fail.Refused()) qm_fail_walk(err, e, fail, "Ошибка открытия каталога");
        return;
    }
    for (const char* name : QM_KEY_FILES) {
        QmSourceFd file;
        const char* refusal = nullptr;
        const bool secret = std::strcmp(name, QM_KEY_SECRET_FILE) == 0;
        const int e = qm_open_key_file(folder, name, secret, file, refusal);
        if (e == EPERM && refusal != nullptr) {
            err.str_param = file.Path();
            err.opt_param = qm_owner_text(file.Stat().st_uid);
            err.ext_param = qm_mode_text(file.Stat().st_mode);
            qm_fail(err, refusal, "fstat");
        }
        if (e == ELOOP || e == EINVAL) qm_fail_source(err, file, e);
    }
}

std::string qm_mode_text(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return std::string("права: ") + text;
}

namespace {

// The folder of a file root relies on, reached as a key folder is; name
// receives the file's plain name. A path that does not start at "/" is
// refused as the walk refuses it.
int OpenTrustedFolder(const std::string& path, QmDirFd& dir, std::string& name, QmWalkFail& fail) {
    fail = QmWalkFail();
    std::string folder;
    qm_split_last(path, folder, name);
    if (path.empty() || path[0] != '/') {
        fail.relative = true;
        fail.level = path;
        return EPERM;
    }
    return qm_open_key_folder(folder, dir, fail);
}

// What a file root relies on may not be: another account's, or one that
// its group or others may write.
const char* Untrusted(const struct stat& st) {
    if (!qm_trusted_owner(st.st_uid)) return QM_FOREIGN_FILE_TEXT;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return QM_TRUSTED_WRITABLE_TEXT;
    return nullptr;
}

}  // namespace

int qm_open_trusted(const std::string& path, QmSourceFd& out, QmWalkFail& fail, const char*& refusal) {
    refusal = nullptr;
    QmDirFd dir;
    std::string name;
    if (const int e = OpenTrustedFolder(path, dir, name, fail); e != 0) return e;
    if (const int e = out.TryOpenAt(dir, name); e != 0) return e;
    refusal = Untrusted(out.Stat());
    if (refusal == nullptr) return 0;
    out.Close();
    return EPERM;
}

void qm_fail_if_untrusted(QmErr& err, int e, const QmSourceFd& file, const QmWalkFail& fail, const char* refusal) {
    if (e != EPERM) return;
    if (fail.Refused()) qm_fail_walk(err, e, fail, "Ошибка открытия файла");
    if (refusal == nullptr) return;
    err.str_param = file.Path();
    err.ext_param = qm_mode_text(file.Stat().st_mode);
    err.ext_2_param = qm_owner_text(file.Stat().st_uid);
    qm_fail(err, refusal, "fstat");
}

int qm_open_trusted_append(const std::string& path, mode_t mode) {
    QmDirFd dir;
    std::string name;
    QmWalkFail fail;
    if (const int e = OpenTrustedFolder(path, dir, name, fail); e != 0) {
        errno = e;
        return -1;
    }
    QmFd fd(openat(dir.Fd(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)));
    struct stat st;
    if (!fd.IsOpen() || fstat(fd.Get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || Untrusted(st) != nullptr) {
        errno = EPERM;
        return -1;
    }
    return fd.Release();
}
