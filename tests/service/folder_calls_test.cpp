// The service writes into folders that other accounts may write too, and only
// through the descriptor layer (QmDirFd and its helpers), which walks folders
// without links and checks every placement. This test reads the service's
// sources and fails when one of them calls something that creates, opens for
// writing, renames, removes or makes a folder by path: such a call would
// bypass those rules in a folder of the profile.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arkem_paths.h"
#include "qm_program.h"
#include "source_scan.h"

namespace {

// Calls that act on a path. Members of QmFile (reached through any object)
// and the C library's own.
const std::set<std::string> kPathMembers = {
    "WriteFile",  "WriteFileReplace", "AddFile",          "AddStringToFile",    "RemoveFile",
    "IfIsFileDelIt", "RenameFile",    "MakeDir",          "IfNotExistMakeDirRecursive",
    "CopyFile",   "CopyLongFile",     "MoveFile",         "MoveLongFile",       "DelFilesFromDir",
    "DelFilesFromDirExt", "DelAllFilesFromDir", "DelNotRenamedFiles", "IsRenamedFile", "RemoveDir",
    "TestDirOnReadAndWriteAccess",
};
const std::set<std::string> kPathFunctions = {
    "creat", "fopen", "freopen", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat",
    "rmdir", "link", "linkat", "symlink", "symlinkat", "truncate", "nftw", "remove", "mkfifo", "mknod",
};
// open() counts when it may create or write.
const char* const kWriteFlags[] = {"O_CREAT", "O_WRONLY", "O_RDWR", "O_TRUNC", "O_APPEND"};

// The few calls that stay, each with its reason: one call at one place,
// named by its file, the function whose body holds it and the name called.
// An entry allows that many such calls (one unless it says more), no other
// call on its line or in its function; an entry that matches fewer fails
// the test as well, so that the list never outlives its calls.
struct Allowed {
    const char* file;      // its name; for the path scan, its path from the top
    const char* function;  // as its definition names it: "QmFile::MoveFile", "spawn_and_wait"
    const char* call;      // the name called
    const char* reason;
    int times = 1;
};
// None stands today.
const std::vector<Allowed> kAllowed = {};

using sourcescan::CallText;
using sourcescan::CodeLines;
using sourcescan::Finding;
using sourcescan::ForEachWord;
using sourcescan::IsWord;
using sourcescan::Word;

// The words of text for which hit(code, word) holds, as findings.
template <class Hit>
std::vector<Finding> Findings(const std::string& file, const std::string& text, Hit hit) {
    const std::vector<std::string> original = sourcescan::Lines(text);
    const std::vector<std::string> code = CodeLines(text);
    std::vector<Finding> found;
    ForEachWord(code, [&](const Word& w) {
        if (hit(code, w)) {
            found.push_back({file, w.line + 1, w.text, w.line < original.size() ? original[w.line] : "", w.function});
        }
    });
    return found;
}

std::vector<Finding> Scan(const std::string& file, const std::string& text) {
    return Findings(file, text, [](const std::vector<std::string>& code, const Word& w) {
        bool hit = false;
        if (w.call && w.member) hit = kPathMembers.count(w.text) != 0;
        // "::name" alone is the global one; "std::name" is another.
        if (w.call && !w.member && w.scope.empty()) {
            if (kPathFunctions.count(w.text) != 0) hit = true;
            if (w.text == "open" || w.text == "open64") {
                const std::string args = CallText(code, w.line, w.pos);
                for (const char* flag : kWriteFlags) hit = hit || args.find(flag) != std::string::npos;
            }
        }
        return hit;
    });
}

// ---- every call that takes a path -------------------------------------------

// Calls of the C library, the loader, libxml2 and OpenSSL whose argument is a
// path: any of them outside the walk's module bypasses its rules.
const std::set<std::string> kByPath = {
    // open and create
    "open", "open64", "creat", "creat64", "fopen", "fopen64", "freopen", "opendir", "mkstemp", "mkostemp",
    "mkstemps", "mkdtemp", "mktemp", "tmpnam", "tempnam", "truncate", "truncate64", "mkfifo", "mknod",
    // names
    "rename", "link", "symlink", "unlink", "remove", "mkdir", "rmdir", "chdir", "chroot", "nftw", "ftw",
    "scandir", "inotify_add_watch",
    // looks and changes of an entry by its path
    "stat", "stat64", "lstat", "lstat64", "access", "euidaccess", "eaccess", "realpath", "canonicalize_file_name",
    "readlink", "statfs", "statfs64", "statvfs", "statvfs64", "chmod", "lchmod", "chown", "lchown", "utime",
    "utimes", "lutimes", "setxattr", "lsetxattr", "getxattr", "lgetxattr", "listxattr", "llistxattr",
    "removexattr", "lremovexattr",
    // programs and libraries started or loaded by path
    "execv", "execve", "execvp", "execvpe", "execl", "execlp", "execle", "posix_spawn", "posix_spawnp",
    "posix_spawn_file_actions_addopen", "system", "popen", "dlopen", "dlmopen",
    // libxml2
    "xmlReadFile", "xmlParseFile", "xmlCtxtReadFile", "xmlSaveFile", "xmlSaveFileEnc", "xmlSaveFormatFile",
    "xmlSaveFormatFileEnc", "xmlSaveFileTo",
    // OpenSSL's loaders of keys and certificates
    "BIO_new_file", "BIO_read_filename", "BIO_write_filename", "X509_STORE_load_file", "X509_STORE_load_path",
    "X509_STORE_load_locations", "X509_LOOKUP_load_file", "SSL_CTX_load_verify_locations",
    "SSL_CTX_load_verify_file", "SSL_CTX_load_verify_dir", "SSL_CTX_use_certificate_file",
    "SSL_CTX_use_certificate_chain_file", "SSL_CTX_use_PrivateKey_file", "SSL_CTX_use_RSAPrivateKey_file",
    "SSL_use_certificate_file", "SSL_use_certificate_chain_file", "SSL_use_PrivateKey_file",
    "SSL_use_RSAPrivateKey_file",
};
// Calls relative to a folder's descriptor: a path only with AT_FDCWD or a
// literal name that holds "/" (a plain name in a walked folder is the walk's
// own way of working).
const std::set<std::string> kRelative = {
    "openat", "openat64", "openat2", "mkdirat", "mknodat", "mkfifoat", "unlinkat", "renameat", "renameat2",
    "linkat", "symlinkat", "fstatat", "fstatat64", "newfstatat", "statx", "faccessat", "faccessat2", "readlinkat",
    "fchmodat", "fchownat", "utimensat", "futimesat", "name_to_handle_at", "execveat",
};
// Words of the C++ library that open by path: its file streams and
// std::filesystem (used at all, call or not).
const std::set<std::string> kPathTypes = {"ifstream", "ofstream", "fstream", "basic_ifstream", "basic_ofstream",
                                          "basic_fstream", "filebuf", "basic_filebuf", "filesystem"};

// True when a literal of the call's text holds "/" (CodeLines keeps it).
bool LiteralWithSlash(const std::string& args) {
    bool inside = false;
    for (const char c : args) {
        if (c == '"') inside = !inside;
        if (inside && c == '/') return true;
    }
    return false;
}

// Our own calls that take a path and act on it, and so are calls by path
// for their callers: the members of QmFile that make, write, rename or
// remove by path (kPathMembers), and the general wrappers that start or load
// what a path names. Each is called through an object, as QmFile:: or
// QmLib:: in a function's body, or (a free one) by its plain name there;
// their declarations and definitions stand outside every body.
const std::set<std::string> kWrappers = {"RunProgArgvAndWaitExitCode", "LoadLib", "Load", "spawn_and_wait"};

bool OwnCallByPath(const Word& w) {
    if (!w.call || (kPathMembers.count(w.text) == 0 && kWrappers.count(w.text) == 0)) return false;
    if (w.member) return true;
    const bool ours = w.scope == "QmFile" || w.scope == "QmLib" || (w.scope.empty() && w.text == "spawn_and_wait");
    return ours && !w.function.empty();
}

std::vector<Finding> ScanPathCalls(const std::string& file, const std::string& text) {
    return Findings(file, text, [](const std::vector<std::string>& code, const Word& w) {
        const std::string& line = code[w.line];
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line[first] == '#') return false;
        bool hit = OwnCallByPath(w);
        if (!w.member && kPathTypes.count(w.text) != 0) hit = true;
        // The C library's name, also as "::name" or "std::name" (but the
        // algorithm std::remove, which takes a range).
        const bool c_name = w.scope.empty() || w.scope == "std";
        if (w.call && !w.member && c_name) {
            const std::string args = CallText(code, w.line, w.pos);
            if (kByPath.count(w.text) != 0) {
                hit = !(w.scope == "std" && w.text == "remove" && args.find(',') != std::string::npos);
            }
            if (kRelative.count(w.text) != 0) hit = args.find("AT_FDCWD") != std::string::npos || LiteralWithSlash(args);
            // A system call made by its number takes a path as its wrapper
            // does.
            const size_t sys = w.text == "syscall" ? args.find("SYS_") : std::string::npos;
            if (sys != std::string::npos) {
                const std::string name = args.substr(sys + 4, args.find_first_of(",) ", sys) - sys - 4);
                if (kByPath.count(name) != 0) hit = true;
                if (kRelative.count(name) != 0)
                    hit = args.find("AT_FDCWD") != std::string::npos || LiteralWithSlash(args);
            }
        }
        return hit;
    });
}

std::vector<std::string> ServiceSources() {
    return sourcescan::SourcesBelow(std::string(ARKEM_SOURCE_DIR) + "/service");
}

// The file's own name, whichever room folder holds it.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Findings against a list of allowed calls: those of a file (known to the
// list as key) that no entry allows, and which entries allowed one.
class Allowlist {
public:
    explicit Allowlist(const std::vector<Allowed>& list) : m_list(list), m_used(list.size(), 0) {}

    void Judge(const std::string& key, const std::vector<Finding>& found) {
        for (const Finding& f : found) {
            bool allowed = false;
            for (size_t a = 0; a < m_list.size() && !allowed; ++a) {
                const Allowed& e = m_list[a];
                if (key == e.file && f.function == e.function && f.call == e.call && m_used[a] < e.times) {
                    ++m_used[a];
                    allowed = true;
                }
            }
            if (!allowed) {
                m_unexpected += f.file + ":" + std::to_string(f.line) + ": " + f.call + " in " +
                                (f.function.empty() ? "(no function)" : f.function) + ": " + f.source + "\n";
            }
        }
    }
    const std::string& Unexpected() const { return m_unexpected; }
    // The entries that allowed fewer calls than they name.
    std::string Unused() const {
        std::string text;
        for (size_t a = 0; a < m_list.size(); ++a) {
            if (m_used[a] == m_list[a].times) continue;
            text += std::string(m_list[a].file) + ": " + m_list[a].function + ": " + m_list[a].call + " (" +
                    m_list[a].reason + ")\n";
        }
        return text;
    }
    // Such an entry fails: the list never outlives its calls.
    void ExpectEveryEntryUsed() const {
        EXPECT_EQ(Unused(), "") << "an allowed call is gone; drop its entry";
    }

private:
    const std::vector<Allowed>& m_list;
    std::vector<int> m_used;
    std::string m_unexpected;
};

}  // namespace

TEST(FolderCalls, TheScanFindsEveryKindOfPathCall) {
    const std::string sample =
        "void f() {\n"
        "    file.WriteFile(path, p, n);  // a member of QmFile\n"
        "    ops->MoveLongFile(a, b);\n"
        "    ::unlink(path.c_str());\n"
        "    int fd = open(path.c_str(),\n"
        "                  O_WRONLY | O_CREAT, 0600);\n"
        "    renameat(AT_FDCWD, a, AT_FDCWD, b);\n"
        "    mkdir(p, 0700);\n"
        "}\n";
    std::vector<std::string> calls;
    for (const Finding& f : Scan("sample.cpp", sample)) calls.push_back(f.call);
    EXPECT_EQ(calls, (std::vector<std::string>{"WriteFile", "MoveLongFile", "unlink", "open", "renameat", "mkdir"}));

    // Not calls by path: comments, texts, reads, other libraries' names and
    // the descriptor layer's own members.
    const std::string harmless =
        "// file.WriteFile(path) in a comment\n"
        "const char* t = \"unlink(path) in a text\";\n"
        "int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);\n"
        "names.erase(std::remove_if(a, b, c), e);\n"
        "std::remove(v.begin(), v.end(), x);\n"
        "dir.Unlink(name); dir.Rename(a, b, true); dir.OpenBelow(err, rel, true);\n"
        "unlinkat_count(x); my_open(path, O_CREAT);\n";
    EXPECT_TRUE(Scan("harmless.cpp", harmless).empty());
}

TEST(FolderCalls, TheServiceCreatesWritesRenamesAndRemovesOnlyThroughDescriptors) {
    const std::vector<std::string> files = ServiceSources();
    ASSERT_GT(files.size(), 20u) << "the service's sources were not found";
    Allowlist allowed(kAllowed);
    for (const std::string& name : files) {
        const std::string text = sourcescan::Slurp(std::string(ARKEM_SOURCE_DIR) + "/service/" + name);
        allowed.Judge(BaseName(name), Scan(name, text));
    }
    EXPECT_EQ(allowed.Unexpected(), "") << "use QmDirFd (qm_fd.h): open the configured folder, walk below it with "
                                           "OpenBelow, write through CreateTemp/qm_write_into, place with Place";
    allowed.ExpectEveryEntryUsed();
}

namespace {

// The walk's module: the one door through which the service opens, makes,
// lists, renames, removes and starts what a name names. Its files by name
// pattern (fnmatch), so that a file split off one of them stays inside.
const char* const kDoor[] = {
    "lib/foundation/file_walk*.cpp",     // the walk from "/" and QmDirFd's own steps
    "lib/foundation/file_fd*.cpp",       // folders, sources and copies by descriptor
    "lib/foundation/file_temp*.cpp",     // a temporary file linked in from its descriptor (/proc/self/fd)
    "lib/foundation/file_program*.cpp",  // a program found and checked on its way
    "lib/foundation/file_private*.cpp",  // the per-user root and the key folder, owned all the way
};
bool InDoor(const std::string& rel) {
    for (const char* pattern : kDoor) {
        if (fnmatch(pattern, rel.c_str(), FNM_PATHNAME) == 0) return true;
    }
    return false;
}
// Folders scanned: the GUI programs and their toolkit too, which root runs
// as well. Not scanned: lib/crypto/gen (a tool of the build that writes a
// table into the build tree).
const char* const kScanned[] = {"lib/foundation", "lib/config", "lib/crypto", "lib/net", "service", "controller",
                                "provider", "monitor", "configurator", "lib/dialog"};

// The calls that stay outside the door, each with its reason.
constexpr const char* kDevice = "a device of the system at its fixed name, no configured path";
constexpr const char* kProvider = "the crypto provider's library at the path fixed when the service is built";
constexpr const char* kWalked =
    "a member of QmFile that reaches its folder through the walk (QmDirFd), on a folder of the service's own "
    "tree or the administrator's configuration";
const std::vector<Allowed> kPathAllowed = {
    {"lib/foundation/daemon.cpp", "StdStreamsToDevNull", "open", kDevice},
    {"lib/net/socket_raw.cpp", "QmSocket::OpenTun", "open", kDevice},
    {"lib/foundation/file_signal.cpp", "exec_program", "syscall",
     "/dev/null as a waited-for program's standard input (a device of the system at its fixed name), and the "
     "path spawn_and_wait's callers give, each checked here: a fixed /bin/sh, or RunProgArgvAndWaitExitCode's",
     2},
    {"lib/foundation/file_signal.cpp", "QmFile::RunExtenProgAndWaitExitCode", "spawn_and_wait",
     "the shell of a command (CONSOLE's too), /bin/sh at its fixed path", 2},
    {"lib/foundation/file_signal.cpp", "QmFile::RunProgArgvAndWaitExitCode", "spawn_and_wait",
     "an absolute path (a relative one is refused), from callers each checked here"},
    {"service/ipgw/gw_commands.cpp", "GwRunSystemCommand", "RunProgArgvAndWaitExitCode",
     "the host's network tools (ip, iptables, sysctl), found just before in the system's own folders"},
    {"lib/net/socket_lookup.cpp", "ResolveOnce", "RunProgArgvAndWaitExitCode",
     "the system's resolver client at its path fixed when the service is built (ARKEM_GETENT)"},
    {"service/ipgw/gw_commands.cpp", "GwRunSystemCommand", "access",
     "the host's network tools looked for in the system's own folders, /usr/sbin, /sbin, /usr/bin and /bin, "
     "never in a configured one"},
    {"lib/foundation/lib_loader.cpp", "QmLib::Load", "dlopen", "the path its callers give, each checked here"},
    {"lib/foundation/file_signal.cpp", "QmFile::LoadLib", "Load", "the path its callers give, each checked here"},
    {"lib/crypto/krsec_setup.cpp", "QmKrsec::InitLib", "Load", kProvider},
    {"lib/crypto/krsec_profiles.cpp", "get_krsec_context", "LoadLib", kProvider},
    {"lib/crypto/krsec_sign.cpp", "QmKrsec::SignFileDetachedFd", "WriteFile", kWalked},
    {"lib/config/config_file.cpp", "make_reserve_copy", "WriteFileReplace", kWalked},
    {"lib/config/config_file.cpp", "init_arkem_catalogs", "IfNotExistMakeDirRecursive", kWalked},
    {"controller/startup.cpp", "init_selvar_d_catalogs", "IfNotExistMakeDirRecursive", kWalked, 3},
    {"controller/startup.cpp", "SelvarGw_D::Init", "IfNotExistMakeDirRecursive", kWalked},
    {"controller/relay.cpp", "SelvarGw_D::Run", "IfIsFileDelIt", kWalked, 4},
    {"lib/foundation/file_io.cpp", "move_by_descriptors", "RemoveFile", kWalked},
    {"monitor/mon_log.cpp", "clear_log", "DelFilesFromDir", kWalked},
    {"monitor/mon_print.cpp", "print_profiles", "IfNotExistMakeDirRecursive", kWalked},
    {"configurator/cfg_checks.cpp", "make_arkem_catalog", "IfNotExistMakeDirRecursive", kWalked},
    {"monitor/mon_start.cpp", "start_service_watched", "execv",
     "the service program at its path fixed when the monitor is built (ServiceProgram, the installation's bin "
     "folder)"},
    {"lib/dialog/result_view.cpp", "test_exist_start_program", "stat",
     "a look whether the viewer is there, for the notice; start_program holds it to the program rule"},
    {"lib/dialog/result_view.cpp", "test_exist_start_program", "access", "the same look"},
};

}  // namespace

TEST(FolderCalls, TheScanFindsEveryKindOfCallThatTakesAPath) {
    const std::string sample =
        "void f() {\n"
        "    int fd = open(path.c_str(), O_RDONLY);\n"
        "    FILE* f = fopen(name, \"r\"); ::creat(p, 0600); std::rename(a, b);\n"
        "    openat(AT_FDCWD, p, O_RDONLY);\n"
        "    unlinkat(dir.Fd(),\n"
        "             \"sub/name\", 0);\n"
        "    struct stat st; if (stat(path.c_str(), &st) != 0) return;\n"
        "    execvp(argv[0], argv); system(\"ls\"); dlopen(lib, RTLD_NOW);\n"
        "    xmlReadFile(p, nullptr, 0); BIO_new_file(p, \"r\");\n"
        "    SSL_CTX_use_PrivateKey_file(ctx, p, SSL_FILETYPE_PEM);\n"
        "    std::ifstream in(path); std::filesystem::exists(p); std::remove(path.c_str());\n"
        "}\n";
    std::vector<std::string> calls;
    for (const Finding& f : ScanPathCalls("sample.cpp", sample)) calls.push_back(f.call);
    EXPECT_EQ(calls, (std::vector<std::string>{"open", "fopen", "creat", "rename", "openat", "unlinkat", "stat",
                                               "execvp", "system", "dlopen", "xmlReadFile", "BIO_new_file",
                                               "SSL_CTX_use_PrivateKey_file", "ifstream", "filesystem", "remove"}));

    // Not by path: comments, texts, calls on a descriptor or on a plain
    // name in a walked folder, members and other names alike.
    const std::string harmless =
        "#include <fstream>\n"
        "// open(path) in a comment\n"
        "const char* t = \"stat(path) in a text\";\n"
        "fstat(fd, &st); fstatat(dir.Fd(), name.c_str(), &st, 0); openat(dir, \"name\", O_RDONLY);\n"
        "unlinkat(fd, name.c_str(), 0); execveat(fd, \"\", argv, environ, AT_EMPTY_PATH);\n"
        "file.open(path); dir->stat(x); std::remove(v.begin(), v.end(), x);\n"
        "QmFile::IsFile(p); my_open(p); reopen(x); struct stat st {}; n = sizeof(struct stat);\n"
        "qm_look(path, st); ftruncate(fd, 0);\n";
    const std::vector<Finding> found = ScanPathCalls("harmless.cpp", harmless);
    EXPECT_TRUE(found.empty()) << (found.empty() ? "" : found[0].call + ": " + found[0].source);
}

// The forms ordinary code gives a call: each planted snippet holds one call
// by path (the name expected) or none ("").
TEST(FolderCalls, TheScanSeesTheFormsCodeTakes) {
    const std::pair<const char*, const char*> planted[] = {
        // after the ":" of a condition or a label, the C library's own
        {"void f() { int fd = ro ? -1 : open(p, O_WRONLY | O_CREAT, 0600); }", "open"},
        {"void f() { int fd = ro ? kNone: open(p, O_WRONLY | O_CREAT, 0600); }", "open"},
        {"void f() { switch (k) { case kGone: unlink(p); break; } }", "unlink"},
        {"void f() { switch (k) { default: rename(a, b); } }", "rename"},
        {"void f() {\nagain:\n    rmdir(p);\n}", "rmdir"},
        {"void f() { ok = ok && !x ? false : ::remove(p) == 0; }", "remove"},
        // QmFile's members by path, in every folder scanned
        {"void f(QmFile& file) { file.RenameFile(a, b); }", "RenameFile"},
        {"void f(QmFile* file) { file->RemoveDir(p); }", "RemoveDir"},
        {"void f() { LogFileGlobal.MoveFile(a, b); }", "MoveFile"},
        {"void f() { QmFile file; file.MakeDir(p); }", "MakeDir"},
        {"void f() { if (QmFile::IsRenamedFile(p)) return; }", "IsRenamedFile"},
        // the wrappers that take a path, through an object or by name
        {"int f() { return file.RunProgArgvAndWaitExitCode({p, \"-x\"}); }", "RunProgArgvAndWaitExitCode"},
        {"void f() { m_lib.Load(path.c_str()); }", "Load"},
        {"void f() { lib.LoadLib(p); }", "LoadLib"},
        {"int f() { return spawn_and_wait(err, p, argv, true); }", "spawn_and_wait"},
        // not calls by path: another scope's name, declarations and
        // definitions of the members themselves, the descriptor layer
        {"void f() { Other::open(p, O_CREAT); std::filebuf_like x; }", ""},
        {"void QmFile::RenameFile(const char* a, const char* b) {\n    if (a == b) return;\n}", ""},
        {"class QmFile {\n    static void RemoveDir(const char* path);\n"
         "    bool IsRenamedFile(const std::string& p);\n};",
         ""},
        {"int spawn_and_wait(QmErr& err, const char* path, char* const argv[], bool null_stdin) {\n"
         "    return 0;\n}",
         ""},
        {"void f() { dir.Rename(a, b, true); dir.Unlink(n); program.TryOpen(p); }", ""},
    };
    for (const auto& [code, call] : planted) {
        std::string calls;
        for (const Finding& f : ScanPathCalls("planted.cpp", code)) calls += (calls.empty() ? "" : " ") + f.call;
        EXPECT_EQ(calls, call) << code;
    }
    // The service's own scan reads the same ":" forms.
    std::string calls;
    for (const Finding& f : Scan("planted.cpp", "int f() { return ro ? -1 : open(p, O_CREAT, 0600); }\n"
                                                "void g() { switch (k) { case kGone: unlink(p); } }\n")) {
        calls += (calls.empty() ? "" : " ") + f.call;
    }
    EXPECT_EQ(calls, "open unlink");
}

// A call belongs to the function whose body holds it, whatever blocks,
// lambdas or initializers stand around it.
TEST(FolderCalls, AFindingNamesItsFunction) {
    const std::pair<const char*, const char*> planted[] = {
        {"void f() { open(p, O_RDONLY); }", "f"},
        {"int QmFile::Size(const char* p) const {\n    if (p) {\n        for (;;) { return stat(p, &st); }\n    }\n}",
         "QmFile::Size"},
        {"QmDaemon::QmDaemon(int a)\n    : m_a(a), m_b(open(p, O_RDONLY)) {\n}", ""},
        {"QmDaemon::QmDaemon(int a) : m_a(a), m_b(b) {\n    open(p, O_RDONLY);\n}", "QmDaemon::QmDaemon"},
        {"void f() {\n    QmLadder(\"f\", [&]() -> int {\n        return open(p, O_RDONLY);\n    });\n}", "f"},
        {"auto f() noexcept -> int {\n    return open(p, O_RDONLY);\n}", "f"},
        {"namespace {\nstruct S {\n    int g() { return open(p, O_RDONLY); }\n};\n}  // namespace", "g"},
        {"extern \"C\" {\nvoid h() {\n    try {\n        open(p, O_RDONLY);\n    } catch (...) {\n    }\n}\n}", "h"},
    };
    for (const auto& [code, function] : planted) {
        const std::vector<Finding> found = ScanPathCalls("planted.cpp", code);
        ASSERT_EQ(found.size(), 1u) << code;
        EXPECT_EQ(found[0].function, function) << code;
    }
}

// An entry allows its one call in its one function: not another call on its
// line, not the same call in another function, not a second one of it.
TEST(FolderCalls, AnAllowedEntryAdmitsOneCallAtOnePlace) {
    const std::vector<Allowed> list = {{"x.cpp", "f", "open", "a device"}};
    const std::pair<const char*, const char*> planted[] = {
        {"void f() { open(\"/dev/null\", O_RDWR); }", ""},
        {"void f() { open(\"/dev/null\", O_RDWR); unlink(p); }", "unlink"},
        {"void g() { open(\"/dev/null\", O_RDWR); }", "open"},
        {"void f() {\n    open(\"/dev/null\", O_RDWR);\n    open(p, O_RDWR);\n}", "open"},
    };
    for (const auto& [code, unexpected] : planted) {
        Allowlist allowed(list);
        allowed.Judge("x.cpp", ScanPathCalls("x.cpp", code));
        std::string calls;
        for (const Finding& f : ScanPathCalls("x.cpp", code)) {
            if (allowed.Unexpected().find(": " + f.call + " in ") != std::string::npos) calls = f.call;
        }
        EXPECT_EQ(calls, unexpected) << code << "\n" << allowed.Unexpected();
    }
    // And another file's call of that name in a function of that name is no match either.
    Allowlist other(list);
    other.Judge("y.cpp", ScanPathCalls("y.cpp", "void f() { open(\"/dev/null\", O_RDWR); }"));
    EXPECT_NE(other.Unexpected(), "");
    EXPECT_NE(other.Unused(), "");
}

TEST(FolderCalls, EveryCallByPathGoesThroughTheWalksModule) {
    Allowlist allowed(kPathAllowed);
    size_t files = 0;
    for (const char* folder : kScanned) {
        const std::string root = std::string(ARKEM_SOURCE_DIR) + "/" + folder;
        for (const std::string& name : sourcescan::SourcesBelow(root)) {
            const std::string rel = std::string(folder) + "/" + name;
            if (InDoor(rel) || rel.rfind("lib/crypto/gen/", 0) == 0) continue;
            ++files;
            allowed.Judge(rel, ScanPathCalls(rel, sourcescan::Slurp(root + "/" + name)));
        }
    }
    ASSERT_GT(files, 100u) << "the sources were not found";
    EXPECT_EQ(allowed.Unexpected(), "") << "open, make, list, rename, remove, look at or start a name through the "
                                           "walk (qm_fd.h: QmDirFd, QmSourceFd, qm_open_walked, QmProgramFd, qm_look)";
    allowed.ExpectEveryEntryUsed();
}
