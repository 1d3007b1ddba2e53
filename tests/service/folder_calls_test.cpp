// The service writes into folders that other accounts may write too, and only
// through the descriptor layer (QmDirFd and its helpers), which walks folders
// without links and checks every placement. This test reads the service's
// sources and fails when one of them calls something that creates, opens for
// writing, renames, removes or makes a folder by path: such a call would
// bypass those rules in a folder of the profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arkem_paths.h"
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

// The few calls that stay, each with its reason. An entry that matches no
// call fails the test as well, so that the list never outlives its calls.
struct Allowed {
    const char* file;
    const char* snippet;  // a piece of the line that holds the call
    const char* reason;
};
// None stands today.
const std::vector<Allowed> kAllowed = {};

struct Finding {
    std::string file;
    size_t line;
    std::string call;
    std::string source;  // the original line
};

std::vector<Finding> Scan(const std::string& file, const std::string& text) {
    std::vector<Finding> found;
    const std::vector<std::string> original = sourcescan::Lines(text);
    const std::vector<std::string> code = sourcescan::CodeLines(text);
    for (const sourcescan::Call& c : sourcescan::CallsIn(code)) {
        bool hit = false;
        if (c.member) hit = kPathMembers.count(c.name) != 0;
        if (!c.member && !c.qualified) {
            if (kPathFunctions.count(c.name) != 0) hit = true;
            if (c.name == "open" || c.name == "open64") {
                const std::string args = sourcescan::CallText(code, c.line, c.pos);
                for (const char* flag : kWriteFlags) hit = hit || args.find(flag) != std::string::npos;
            }
        }
        if (hit) found.push_back({file, c.line + 1, c.name, c.line < original.size() ? original[c.line] : ""});
    }
    return found;
}

std::vector<std::string> ServiceSources() {
    return sourcescan::SourcesBelow(std::string(ARKEM_SOURCE_DIR) + "/service");
}

// The file's own name, whichever room folder holds it.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
    std::vector<bool> used(std::size(kAllowed), false);
    std::string unexpected;
    for (const std::string& name : files) {
        const std::string text = sourcescan::Slurp(std::string(ARKEM_SOURCE_DIR) + "/service/" + name);
        for (const Finding& f : Scan(name, text)) {
            bool allowed = false;
            for (size_t a = 0; a < std::size(kAllowed); ++a) {
                if (BaseName(name) == kAllowed[a].file && f.source.find(kAllowed[a].snippet) != std::string::npos) {
                    used[a] = true;
                    allowed = true;
                }
            }
            if (!allowed) unexpected += f.file + ":" + std::to_string(f.line) + ": " + f.call + ": " + f.source + "\n";
        }
    }
    EXPECT_EQ(unexpected, "") << "use QmDirFd (qm_fd.h): open the configured folder, walk below it with "
                                 "OpenBelow, write through CreateTemp/qm_write_into, place with Place";
    for (size_t a = 0; a < std::size(kAllowed); ++a) {
        EXPECT_TRUE(used[a]) << "an allowed call is gone; drop its entry: " << kAllowed[a].file << ": "
                             << kAllowed[a].snippet << " (" << kAllowed[a].reason << ")";
    }
}
