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

// The source with comments removed and the content of string and character
// literals blanked (their quotes stay), line by line.
std::vector<std::string> CodeLines(const std::string& text) {
    std::vector<std::string> lines(1);
    enum { kCode, kLine, kBlock, kString, kChar } state = kCode;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '\n') {
            if (state == kLine) state = kCode;
            lines.emplace_back();
            continue;
        }
        std::string& out = lines.back();
        switch (state) {
            case kCode:
                if (c == '/' && next == '/') {
                    state = kLine;
                } else if (c == '/' && next == '*') {
                    state = kBlock;
                    ++i;
                } else {
                    if (c == '"') state = kString;
                    if (c == '\'') state = kChar;
                    out += c;
                }
                break;
            case kLine:
                break;
            case kBlock:
                if (c == '*' && next == '/') {
                    state = kCode;
                    ++i;
                }
                break;
            case kString:
            case kChar:
                if (c == '\\') {
                    ++i;
                } else if (c == (state == kString ? '"' : '\'')) {
                    out += c;
                    state = kCode;
                }
                break;
        }
    }
    return lines;
}

bool IsWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct Finding {
    std::string file;
    size_t line;
    std::string call;
    std::string source;  // the original line
};

// The text from position pos of line n up to the end of its call (the
// closing parenthesis), over several lines when needed.
std::string CallText(const std::vector<std::string>& code, size_t n, size_t pos) {
    std::string text;
    int depth = 0;
    for (size_t l = n; l < code.size() && l < n + 10; ++l) {
        for (size_t i = l == n ? pos : 0; i < code[l].size(); ++i) {
            const char c = code[l][i];
            text += c;
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) return text;
        }
        text += ' ';
    }
    return text;
}

std::vector<Finding> Scan(const std::string& file, const std::string& text) {
    std::vector<Finding> found;
    std::vector<std::string> original;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) original.push_back(l);
    const std::vector<std::string> code = CodeLines(text);
    for (size_t n = 0; n < code.size(); ++n) {
        const std::string& l = code[n];
        for (size_t i = 0; i < l.size();) {
            if (!IsWord(l[i]) || (i > 0 && IsWord(l[i - 1]))) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < l.size() && IsWord(l[end])) ++end;
            const std::string word = l.substr(i, end - i);
            size_t after = end;
            while (after < l.size() && l[after] == ' ') ++after;
            size_t before = i;
            while (before > 0 && l[before - 1] == ' ') --before;
            const char prev = before > 0 ? l[before - 1] : ' ';
            const bool call = after < l.size() && l[after] == '(';
            const bool member = prev == '.' || (prev == '>' && before > 1 && l[before - 2] == '-');
            // "::name" alone is the global one; "std::name" is another.
            const bool qualified = prev == ':' && before > 2 && IsWord(l[before - 3]);
            bool hit = false;
            if (call && member) hit = kPathMembers.count(word) != 0;
            if (call && !member && !qualified) {
                if (kPathFunctions.count(word) != 0) hit = true;
                if (word == "open" || word == "open64") {
                    const std::string args = CallText(code, n, i);
                    for (const char* flag : kWriteFlags) hit = hit || args.find(flag) != std::string::npos;
                }
            }
            if (hit) found.push_back({file, n + 1, word, n < original.size() ? original[n] : ""});
            i = end;
        }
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
