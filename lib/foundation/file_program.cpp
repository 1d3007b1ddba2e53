// The program an action starts, found as execvp finds it and opened once.
//
// The service runs as root, and a program it starts runs as root too: the
// file is as much the service's code as its own binary. Whoever may change
// the file, or exchange it under its name, chooses what root runs. So the
// program is looked up through the walk (never the kernel's look-up by
// name), checked on the descriptor it is then started from, and refused when
// any account but root or the service's own could have put it there.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "file_sys.h"
#include "qm_fd.h"

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// execvp's search path when PATH is not set.
constexpr const char* kDefaultSearch = "/bin:/usr/bin";

// The owner of an entry a refusal names, looked at by its path: the record
// only (0 when it cannot be seen).
uid_t OwnerOf(const std::string& path) {
    struct stat st;
    return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_uid : 0;
}

}  // namespace

int QmProgramFd::Refuse(const char* reason, const std::string& level, uid_t owner) {
    m_refusal = reason;
    m_level = level;
    m_owner = owner;
    return EPERM;
}

int QmProgramFd::RefuseWalk(const QmWalkFail& fail) {
    return Refuse(fail.Reason(), fail.level, fail.foreign ? fail.owner : OwnerOf(fail.level));
}

int QmProgramFd::TryOpen(const std::string& name) {
    m_fd.Reset();
    m_path.clear();
    m_refusal = nullptr;
    m_level.clear();
    m_owner = 0;
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) return TryPath(name, false);
    // The search is ours, entry by entry through the walk, in PATH's order:
    // the first entry that holds the name holds the program.
    const char* env = getenv("PATH");
    const std::string search = env != nullptr ? env : kDefaultSearch;
    for (size_t pos = 0;;) {
        const size_t end = search.find(':', pos);
        const std::string entry = search.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // An empty entry is the current folder, as execvp takes it.
        const int e = TryPath(entry.empty() ? name : entry + "/" + name, true);
        if (e != ENOENT || end == std::string::npos) return e;
        pos = end + 1;
    }
}

int QmProgramFd::TryPath(const std::string& path, bool searching) {
    QmDirFd dir;
    std::string name;
    QmWalkFail fail;
    if (dir.TryOpenParent(path, name, &fail, QM_WALK_OWNED) != 0) return fail.Refused() ? RefuseWalk(fail) : ENOENT;
    QmFd folder(fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!folder.IsOpen()) return errno;
    std::string folder_path = dir.Path();
    for (int links = 0;; ++links) {
        QmFd fd(openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st, holder;
        if (!fd.IsOpen() || fstat(fd.Get(), &st) != 0 || fstat(folder.Get(), &holder) != 0) return ENOENT;
        const std::string at = folder_path + name;
        if (S_ISLNK(st.st_mode)) {
            // The name is a level like any other: a link there is taken only
            // as the walk takes one (an administrator's).
            if (!qm_may_follow(st, holder)) return Refuse(QM_PROG_LINK_TEXT, at, st.st_uid);
            char target[PATH_MAX];
            const ssize_t n = readlinkat(fd.Get(), "", target, sizeof target);
            if (links >= kMaxLinks || n <= 0 || static_cast<size_t>(n) == sizeof target) return ENOENT;
            std::string rel;
            qm_split_last(std::string(target, static_cast<size_t>(n)), rel, name);
            QmFd next;
            std::string reached;
            QmWalkFail way;
            if (qm_walk_dir(folder.Get(), folder_path, rel, QM_WALK_OWNED, next, way, &reached) != 0) {
                return way.Refused() ? RefuseWalk(way) : ENOENT;
            }
            folder = std::move(next);
            folder_path = reached;
            continue;
        }
        // On PATH, what could not be executed is passed over, as execvp
        // passes over it.
        if (searching && (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)) return ENOENT;
        if (!S_ISREG(st.st_mode)) return Refuse("Файл не является обычным файлом", at, st.st_uid);
        if (!qm_trusted_owner(st.st_uid)) return Refuse(QM_PROG_OWNER_TEXT, at, st.st_uid);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refuse(QM_PROG_WRITABLE_TEXT, at, st.st_uid);
        if (qm_exposed(holder)) return Refuse(QM_PROG_FOLDER_TEXT, at, st.st_uid);
        m_fd = std::move(fd);
        m_path = at;
        return 0;
    }
}

void qm_fail_program(QmErr& err, const QmProgramFd& program) {
    err.ext_param = program.Level();
    err.ext_2_param = qm_owner_text(program.Owner());
    qm_fail(err, program.Refusal(), "fstat");
}
