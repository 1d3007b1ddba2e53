// The program an action starts, found as execvp finds it and opened once.
//
// The service runs as root, and a program it starts runs as root too: the
// file is as much the service's code as its own binary. Whoever may change
// the file, or exchange it under its name, chooses what root runs. So the
// program is looked up through the walk (never the kernel's look-up by
// name), checked on the descriptor it is then started from, and refused when
// any account but root or the service's own could have put it there.
//
// What the kernel starts is not always the file alone: a script names its
// interpreter on its "#!" line, and a binary its loader (PT_INTERP), and the
// kernel opens each of them by its path, as root. They are held to the same
// rule, read from the descriptor checked, to the depth the kernel goes. The
// service does not start an interpreter itself from a checked descriptor (it
// would have to rebuild the kernel's arguments and every binary format's own
// rules): the rule closes the gap instead. Every level of a path it passes
// belongs to root or the service's account, and no folder on it lets another
// account rename an entry (one others may write has the sticky bit and holds
// root's or the service's entry), so between this check and the kernel's own
// look-up no other account can change what the path names.
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The kernel hands a program to at most five interpreters in a row (its
// binary formats' depth): a fifth that is a script again never runs.
constexpr int kMaxInterpreters = 5;
// The bytes of a script's first line the kernel looks at (BINPRM_BUF_SIZE).
constexpr size_t kLineBytes = 256;
// The kernel reads no more program headers than this, nor a loader's path
// longer than PATH_MAX.
constexpr size_t kMaxHeaders = 65536;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The first character from first to last (both included) that is no blank,
// or that is one (or a zero byte) for NextEnd; nullptr when there is none.
const char* NextNonBlank(const char* first, const char* last) {
    for (; first <= last; ++first) {
        if (!Blank(*first)) return first;
    }
    return nullptr;
}
const char* NextEnd(const char* first, const char* last) {
    for (; first <= last; ++first) {
        if (Blank(*first) || *first == '\0') return first;
    }
    return nullptr;
}

// The interpreter that the "#!" line of the file open at fd names, parsed
// as the kernel parses it: the first line within kLineBytes (without a line
// end, the last of them stands for it), blanks skipped, the path up to a
// blank, a tab or a zero byte (an argument may follow). False for a file
// that does not start with "#!", or whose line the kernel refuses (no path;
// a path that the end of the bytes may have cut off).
bool ScriptInterpreter(int fd, std::string& interp) {
    char buf[kLineBytes] = {};
    const ssize_t n = pread(fd, buf, kLineBytes, 0);
    if (n < 2 || buf[0] != '#' || buf[1] != '!') return false;
    const char* const last = buf + kLineBytes - 1;
    const char* end = static_cast<const char*>(std::memchr(buf, '\n', kLineBytes));
    if (end == nullptr) {
        const char* name = NextNonBlank(buf + 2, last);
        if (name == nullptr || NextEnd(name, last) == nullptr) return false;
        end = last;
    }
    while (Blank(end[-1])) --end;
    const char* name = NextNonBlank(buf + 2, end);
    if (name == nullptr || name == end) return false;
    const char* stop = NextEnd(name, end);
    interp.assign(name, stop != nullptr ? stop : end);
    return true;
}

// The loader (PT_INTERP) of the binary open at fd, read as the kernel reads
// it: the first such header, a path ending in a zero byte. False for a file
// without one, or one the kernel refuses to start.
template <class Ehdr, class Phdr>
bool LoaderOf(int fd, std::string& loader) {
    Ehdr eh;
    if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return false;
    const size_t size = static_cast<size_t>(eh.e_phnum) * sizeof(Phdr);
    if (eh.e_phentsize != sizeof(Phdr) || size == 0 || size > kMaxHeaders) return false;
    std::vector<Phdr> headers(eh.e_phnum);
    const off_t at = static_cast<off_t>(eh.e_phoff);
    if (at < 0 || pread(fd, headers.data(), size, at) != static_cast<ssize_t>(size)) return false;
    for (const Phdr& ph : headers) {
        if (ph.p_type != PT_INTERP) continue;
        if (ph.p_filesz < 2 || ph.p_filesz > PATH_MAX || static_cast<off_t>(ph.p_offset) < 0) return false;
        std::string path(ph.p_filesz, '\0');
        if (pread(fd, path.data(), path.size(), static_cast<off_t>(ph.p_offset)) != static_cast<ssize_t>(path.size()) ||
            path.back() != '\0') {
            return false;
        }
        loader = path.c_str();
        return true;
    }
    return false;
}

bool BinaryLoader(int fd, std::string& loader) {
    unsigned char ident[EI_NIDENT];
    if (pread(fd, ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident) ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    if (ident[EI_CLASS] == ELFCLASS64) return LoaderOf<Elf64_Ehdr, Elf64_Phdr>(fd, loader);
    if (ident[EI_CLASS] == ELFCLASS32) return LoaderOf<Elf32_Ehdr, Elf32_Phdr>(fd, loader);
    return false;
}

// A refusal of the program's rule as it reads for an interpreter; the
// walk's own texts name the folder and stay.
const char* AsInterpreter(const char* reason) {
    static const std::pair<const char*, const char*> kTexts[] = {
        {QM_PROG_LINK_TEXT, QM_INTERP_LINK_TEXT},
        {QM_PROG_OWNER_TEXT, QM_INTERP_OWNER_TEXT},
        {QM_PROG_WRITABLE_TEXT, QM_INTERP_WRITABLE_TEXT},
        {QM_PROG_FOLDER_TEXT, QM_INTERP_FOLDER_TEXT},
        {QM_PROG_NOT_REGULAR_TEXT, QM_INTERP_NOT_REGULAR_TEXT},
    };
    for (const auto& [program, interpreter] : kTexts) {
        if (std::strcmp(reason, program) == 0) return interpreter;
    }
    return reason;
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
    m_interpreter.clear();
    int e = Find(name);
    if (e == 0) e = HoldInterpreters();
    if (e != 0) m_fd.Reset();
    return e;
}

int QmProgramFd::HoldInterpreters() {
    // Each level read from the descriptor checked; the one before stays
    // open while its interpreter is looked at.
    QmFd held;
    int fd = m_fd.Get();
    std::string file = m_path;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    uid_t file_owner = st.st_uid;
    for (int depth = 0;; ++depth) {
        std::string interp;
        const bool script = ScriptInterpreter(fd, interp);
        if (!script && !BinaryLoader(fd, interp)) return 0;
        if (script && depth == kMaxInterpreters) {
            return RefuseInterpreter(QM_INTERP_DEPTH_TEXT, file, file_owner, interp);
        }
        // A relative path is looked up from whatever folder the service
        // stands in.
        if (interp.empty() || interp[0] != '/') {
            return RefuseInterpreter(QM_INTERP_RELATIVE_TEXT, file, file_owner, interp);
        }
        QmProgramFd next;
        const int e = next.TryPath(interp, false);
        if (e == EPERM) {
            return RefuseInterpreter(AsInterpreter(next.m_refusal), next.m_level, next.m_owner, interp);
        }
        // Nothing there: the kernel starts nothing either.
        if (e != 0) return e;
        // The kernel reads no further than a binary's loader.
        if (!script) return 0;
        held = std::move(next.m_fd);
        fd = held.Get();
        file = next.m_path;
        if (fstat(fd, &st) != 0) return errno;
        file_owner = st.st_uid;
    }
}

int QmProgramFd::RefuseInterpreter(const char* reason, const std::string& level, uid_t owner,
                                   const std::string& interpreter) {
    m_interpreter = interpreter;
    return Refuse(reason, level, owner);
}

int QmProgramFd::Find(const std::string& name) {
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
        if (!S_ISREG(st.st_mode)) return Refuse(QM_PROG_NOT_REGULAR_TEXT, at, st.st_uid);
        if (!qm_trusted_owner(st.st_uid)) return Refuse(QM_PROG_OWNER_TEXT, at, st.st_uid);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refuse(QM_PROG_WRITABLE_TEXT, at, st.st_uid);
        if (qm_exposed(holder)) return Refuse(QM_PROG_FOLDER_TEXT, at, st.st_uid);
        // Opened once more to be read (its "#!" line, its loader): the same
        // file, or nothing runs.
        QmFd readable(openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat again;
        if (!readable.IsOpen() || fstat(readable.Get(), &again) != 0) return errno;
        if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return Refuse(QM_REPLACED_TEXT, at, again.st_uid);
        m_fd = std::move(readable);
        m_path = at;
        return 0;
    }
}

void qm_fail_program(QmErr& err, const QmProgramFd& program) {
    err.ext_param = program.Level();
    err.ext_2_param = qm_owner_text(program.Owner());
    if (!program.Interpreter().empty()) err.ext_3_param = program.Interpreter();
    qm_fail(err, program.Refusal(), "fstat");
}
