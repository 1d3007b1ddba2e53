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
#include "qm_program.h"

namespace {

// execvp's search path when PATH is not set.
constexpr const char* kDefaultSearch = "/bin:/usr/bin";
// What the programs the service starts look names up in when no entry of
// PATH passes.
constexpr const char* kSystemSearch = "/usr/bin:/bin";

// The entries of a search that pass the program's rule for a folder
// (qm_walked_search), "" when none does.
std::string WalkedEntries(const std::string& search, std::vector<std::string>* dropped);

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
// a path that the end of the bytes may have cut off). cut tells a line with
// a zero byte before its end: the kernel hands on its words only up to
// there, other words than those read here.
bool ScriptInterpreter(int fd, std::string& interp, std::string& arg, bool& cut) {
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
    cut = std::memchr(buf, '\0', static_cast<size_t>(end - buf)) != nullptr;
    while (Blank(end[-1])) --end;
    const char* name = NextNonBlank(buf + 2, end);
    if (name == nullptr || name == end) return false;
    const char* stop = NextEnd(name, end);
    interp.assign(name, stop != nullptr ? stop : end);
    // The rest of the line, blanks skipped, is one argument.
    const char* rest = stop != nullptr && stop < end ? NextNonBlank(stop, end - 1) : nullptr;
    arg = rest != nullptr ? std::string(rest, end) : std::string();
    return true;
}

// Whether a "#!" line's interpreter is env, the launcher that looks a
// program up along PATH and starts it after the check.
bool IsLauncher(const std::string& interp) {
    const size_t slash = interp.rfind('/');
    return interp.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "env") == 0;
}

// What env makes of its words, as far as the program it starts goes.
struct LaunchLine {
    // -i, "-" or -u PATH: the environment env builds holds no PATH, unless
    // an assignment gives one.
    bool path_cleared = false;
    // The last PATH=... among the assignments.
    bool path_given = false;
    std::string path;
    // The first word after options and assignments; "" when the line holds
    // none and env starts the script itself again (by its path).
    std::string program;
};

bool LineBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words of -S's value, as env splits it where no quote, escape, comment
// or variable reference changes what a word is; false for any of those
// (read here no further than env reads them alike).
bool SplitLauncherWords(const std::string& text, std::vector<std::string>& words) {
    if (text.find_first_of("\\'\"$#") != std::string::npos) return false;
    for (size_t pos = 0; pos < text.size();) {
        if (LineBlank(text[pos])) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < text.size() && !LineBlank(text[end])) ++end;
        words.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return true;
}

// One option of env that takes a value (-u, -S); args and at as ReadLaunchLine
// keeps them. False where env's reading is not followed here.
bool TakeLauncherValue(char option, const std::string& value, std::vector<std::string>& args, size_t at,
                       LaunchLine& line) {
    if (option == 'u') {
        if (value == "PATH") line.path_cleared = true;
        return true;
    }
    // -S: its words stand where it stood, and env reads them as it read
    // the words before (options first).
    std::vector<std::string> words;
    if (!SplitLauncherWords(value, words)) return false;
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), words.begin(), words.end());
    return true;
}

// One word of env's options (after its leading "-"), read as GNU env reads
// it: -i, -v, -0 and their long forms alone, and -u, -S with a value, joined
// or as the next word. args and at as ReadLaunchLine keeps them. False for
// any other option, a long option cut short, or a value env would take from
// the script's path.
bool ReadLauncherOption(const std::string& word, std::vector<std::string>& args, size_t& at, LaunchLine& line) {
    const auto value_of = [&](std::string& value) {
        if (at >= args.size()) return false;
        value = args[at++];
        return true;
    };
    if (word[1] == '-') {
        const size_t eq = word.find('=');
        const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (name == "ignore-environment" || name == "debug" || name == "null") {
            if (name == "ignore-environment") line.path_cleared = true;
            return eq == std::string::npos;
        }
        if (name != "unset" && name != "split-string") return false;
        std::string value;
        if (eq != std::string::npos) {
            value = word.substr(eq + 1);
        } else if (!value_of(value)) {
            return false;
        }
        return TakeLauncherValue(name == "unset" ? 'u' : 'S', value, args, at, line);
    }
    for (size_t i = 1; i < word.size(); ++i) {
        const char option = word[i];
        if (option == 'i') {
            line.path_cleared = true;
        } else if (option == 'u' || option == 'S') {
            std::string value = word.substr(i + 1);
            if (value.empty() && !value_of(value)) return false;
            return TakeLauncherValue(option, value, args, at, line);
        } else if (option != 'v' && option != '0') {
            return false;
        }
    }
    return true;
}

// The words env gets from a "#!" line (the kernel hands it the rest of the
// line as one word, arg, when there is one, then the script's path), read
// as GNU env reads them: options up to the first word that is none ("--"
// ends them), "-" for -i, then NAME=VALUE assignments, then the program.
// False where env's reading is not followed here.
bool ReadLaunchLine(const std::string& arg, LaunchLine& line) {
    std::vector<std::string> args;
    if (!arg.empty()) args.push_back(arg);
    size_t at = 0;
    while (at < args.size()) {
        const std::string word = args[at];
        if (word.size() < 2 || word[0] != '-') break;
        ++at;
        if (word == "--") break;
        if (!ReadLauncherOption(word, args, at, line)) return false;
    }
    if (at < args.size() && args[at] == "-") {
        line.path_cleared = true;
        ++at;
    }
    for (; at < args.size() && args[at].find('=') != std::string::npos; ++at) {
        const size_t eq = args[at].find('=');
        // env cannot set a variable without a name, and starts nothing.
        if (eq == 0) return false;
        if (args[at].substr(0, eq) != "PATH") continue;
        line.path_given = true;
        line.path = args[at].substr(eq + 1);
    }
    if (at < args.size()) line.program = args[at];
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
    int e = Find(name, nullptr);
    if (e == 0) e = HoldInterpreters();
    Settle(e);
    return e;
}

void QmProgramFd::Clear() {
    m_fd.Reset();
    m_read.Reset();
    m_path.clear();
    m_refusal = nullptr;
    m_level.clear();
    m_owner = 0;
    m_interpreter.clear();
    m_script = false;
}

void QmProgramFd::Settle(int e) {
    // What was read to check it goes; what starts keeps none that reads.
    m_read.Reset();
    if (e != 0) m_fd.Reset();
}

int QmProgramFd::HoldInterpreters() {
    // Each level read from the descriptor checked; the one before stays
    // open while its interpreter is looked at.
    QmFd held;
    int fd = m_read.Get();
    std::string file = m_path;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    uid_t file_owner = st.st_uid;
    for (int depth = 0;; ++depth) {
        std::string interp, arg;
        bool cut = false;
        const bool script = ScriptInterpreter(fd, interp, arg, cut);
        if (depth == 0) m_script = script;
        if (!script && !BinaryLoader(fd, interp)) return 0;
        if (script && cut) return RefuseInterpreter(QM_INTERP_ZERO_TEXT, file, file_owner, interp);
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
        if (IsLauncher(interp)) {
            if (const int le = HoldLaunched(interp, arg, file, file_owner); le != 0) return le;
        }
        held = std::move(next.m_read);
        fd = held.Get();
        file = next.m_path;
        if (fstat(fd, &st) != 0) return errno;
        file_owner = st.st_uid;
    }
}

int QmProgramFd::HoldLaunched(const std::string& interp, const std::string& arg, const std::string& file,
                              uid_t file_owner) {
    const std::string shown = arg.empty() ? interp : interp + " " + arg;
    LaunchLine line;
    if (!ReadLaunchLine(arg, line)) return RefuseInterpreter(QM_LAUNCHER_WORDS_TEXT, file, file_owner, shown);
    // The PATH env looks the program up along, and hands on to it and to
    // whatever it starts: the one it got, or the one its words give, every
    // folder of which must pass as the walked PATH's do. Without any, a
    // look-up would take a default of its own.
    std::string search = m_launcher_path.empty() ? qm_children_path() : m_launcher_path;
    if (line.path_given) {
        search = line.path;
        std::vector<std::string> dropped;
        WalkedEntries(search, &dropped);
        if (!dropped.empty()) {
            return RefuseInterpreter(QM_LAUNCHER_PATH_TEXT, dropped.front(), OwnerOf(dropped.front()), shown);
        }
    } else if (line.path_cleared) {
        return RefuseInterpreter(QM_LAUNCHER_WORDS_TEXT, file, file_owner, shown);
    }
    // No program on the line: env would start the script itself by its
    // path, whose line starts env again, without end.
    if (line.program.empty()) return RefuseInterpreter(QM_LAUNCHER_WORDS_TEXT, file, file_owner, shown);
    const std::string& name = line.program;
    // The launcher starts it by a new exec of its own: its chain is checked
    // afresh, a launcher that starts itself over and over only so far.
    if (m_launches >= kMaxInterpreters) return RefuseInterpreter(QM_INTERP_DEPTH_TEXT, file, file_owner, name);
    if (name.find('/') != std::string::npos && name[0] != '/') {
        return RefuseInterpreter(QM_INTERP_RELATIVE_TEXT, file, file_owner, name);
    }
    QmProgramFd launched;
    launched.m_launches = m_launches + 1;
    launched.m_launcher_path = search;
    int e = launched.Find(name, &search);
    if (e == 0) e = launched.HoldInterpreters();
    if (e != EPERM) return e;
    m_interpreter = launched.m_interpreter.empty() ? name : launched.m_interpreter;
    return Refuse(AsInterpreter(launched.m_refusal), launched.m_level, launched.m_owner);
}

int QmProgramFd::RefuseInterpreter(const char* reason, const std::string& level, uid_t owner,
                                   const std::string& interpreter) {
    m_interpreter = interpreter;
    return Refuse(reason, level, owner);
}

int QmProgramFd::Find(const std::string& name, const std::string* along) {
    Clear();
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) return TryPath(name, false);
    // The search is ours, entry by entry through the walk, in PATH's order:
    // the first entry that holds the name holds the program.
    const char* env = getenv("PATH");
    const std::string search = along != nullptr ? *along : env != nullptr ? env : kDefaultSearch;
    if (search.empty()) return ENOENT;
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
            if (links >= kQmMaxLinks || n <= 0 || static_cast<size_t>(n) == sizeof target) return ENOENT;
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
        // file, or nothing runs. That descriptor reads and is let go once
        // the check is done; what starts is the O_PATH one, which reads
        // nothing whoever holds it.
        QmFd readable(openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat again;
        if (!readable.IsOpen() || fstat(readable.Get(), &again) != 0) return errno;
        if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return Refuse(QM_REPLACED_TEXT, at, again.st_uid);
        m_fd = std::move(fd);
        m_read = std::move(readable);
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

std::string qm_children_path() {
    const char* env = getenv("PATH");
    return qm_walked_search(env != nullptr ? env : "", nullptr);
}

std::string qm_walked_search(const std::string& search, std::vector<std::string>* dropped) {
    std::string kept = WalkedEntries(search, dropped);
    // An empty PATH is the current folder to a look-up: the system's own
    // folders stand in.
    return kept.empty() ? WalkedEntries(kSystemSearch, nullptr) : kept;
}

namespace {

std::string WalkedEntries(const std::string& search, std::vector<std::string>* dropped) {
    std::string kept;
    for (size_t pos = 0;;) {
        const size_t end = search.find(':', pos);
        const std::string entry = search.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // "." and every relative entry are the current folder's, an empty
        // one is "."; a folder passes when the walk reaches it with every
        // level root's or the service's and nobody else may write it (a
        // sticky bit keeps no one from adding a name).
        QmDirFd dir;
        struct stat st;
        const bool passes = !entry.empty() && entry[0] == '/' && dir.TryOpen(entry, false, nullptr, QM_WALK_OWNED) == 0 &&
                            fstat(dir.Fd(), &st) == 0 && qm_trusted_owner(st.st_uid) && !qm_others_write(st);
        if (passes) {
            kept += (kept.empty() ? "" : ":") + entry;
        } else if (dropped != nullptr) {
            dropped->push_back(entry);
        }
        if (end == std::string::npos) return kept;
        pos = end + 1;
    }
}

}  // namespace

void qm_exec_checked(int fd, const char* script, char* const argv[], char* const envp[]) {
    if (script == nullptr) {
        execveat(fd, "", argv, envp, AT_EMPTY_PATH);
        return;
    }
    // A script is started by its path: its interpreter opens it by the name
    // the kernel hands on, and a descriptor of ours would stay open in the
    // interpreter and in every program it starts. The path passed the
    // program's rule (no other account may change what it names), and it
    // must still name the file checked.
    struct stat held, named;
    if (fstat(fd, &held) != 0) return;
    if (stat(script, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        execve(script, argv, envp);
        return;
    }
    // Root or the service itself put another file at the name meanwhile:
    // the file checked runs all the same, read by its interpreter through
    // /dev/fd/N, which the kernel refuses while the descriptor would be
    // closed on exec. It is the O_PATH one: whoever inherits it from the
    // interpreter reads nothing through it.
    if (fcntl(fd, F_SETFD, 0) == 0) execveat(fd, "", argv, envp, AT_EMPTY_PATH);
}
