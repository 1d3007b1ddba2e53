#pragma once
// What the source scans of the service share: its sources below a folder,
// rooms included, a file's whole text, its code without comments and
// literals, and the calls in that code.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sourcescan {

inline bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The .cpp and .h files below folder, as paths relative to it, sorted.
inline void CollectSources(const std::string& folder, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = opendir((folder + "/" + rel).c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string path = rel.empty() ? n : rel + "/" + n;
        if (IsFolder(folder + "/" + path)) {
            CollectSources(folder, path, out);
            continue;
        }
        const bool source = (n.size() > 4 && n.rfind(".cpp") == n.size() - 4) ||
                            (n.size() > 2 && n.rfind(".h") == n.size() - 2);
        if (source) out.push_back(path);
    }
    closedir(d);
}

inline std::vector<std::string> SourcesBelow(const std::string& folder) {
    std::vector<std::string> names;
    CollectSources(folder, "", names);
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The lines of a text as they are.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The source with comments removed and the content of string and character
// literals blanked (their quotes stay, and the "/" of a string: a literal
// path shows as one), line by line.
inline std::vector<std::string> CodeLines(const std::string& text) {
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
                } else if (c == '/' && state == kString) {
                    out += c;
                }
                break;
        }
    }
    return lines;
}

inline bool IsWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct Finding {
    std::string file;
    size_t line;
    std::string call;
    std::string source;  // the original line
};

// The text from position pos of line n up to the end of its call (the
// closing parenthesis), over several lines when needed.
inline std::string CallText(const std::vector<std::string>& code, size_t n, size_t pos) {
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

// A word of the code and what stands around it.
struct Word {
    std::string text;
    size_t line = 0;  // from 0
    size_t pos = 0;
    bool call = false;    // "(" follows
    bool member = false;  // after "." or "->"
    // The name before "::" ("" for none, and for "::name", the global one).
    std::string scope;
};

// Every word of code (preprocessor lines too) with what stands around it.
template <class Visit>
inline void ForEachWord(const std::vector<std::string>& code, Visit visit) {
    for (size_t n = 0; n < code.size(); ++n) {
        const std::string& l = code[n];
        for (size_t i = 0; i < l.size();) {
            if (!IsWord(l[i]) || (i > 0 && IsWord(l[i - 1]))) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < l.size() && IsWord(l[end])) ++end;
            Word w;
            w.text = l.substr(i, end - i);
            w.line = n;
            w.pos = i;
            size_t after = end;
            while (after < l.size() && l[after] == ' ') ++after;
            size_t before = i;
            while (before > 0 && l[before - 1] == ' ') --before;
            const char prev = before > 0 ? l[before - 1] : ' ';
            w.call = after < l.size() && l[after] == '(';
            w.member = prev == '.' || (prev == '>' && before > 1 && l[before - 2] == '-');
            if (prev == ':' && before > 2 && IsWord(l[before - 3])) {
                size_t scope = before - 2;
                while (scope > 0 && IsWord(l[scope - 1])) --scope;
                w.scope = l.substr(scope, before - 2 - scope);
            }
            visit(w);
            i = end;
        }
    }
}

// A name followed by "(" in code lines: a call, a declaration or a
// definition. member: reached through an object (".name(", "->name(");
// qualified: named with a namespace or class ("std::name("; "::name" alone
// is the global one). line counts from 0; pos is where the name starts.
struct Call {
    std::string name;
    bool member = false;
    bool qualified = false;
    size_t line = 0;
    size_t pos = 0;
};

inline std::vector<Call> CallsIn(const std::vector<std::string>& code) {
    std::vector<Call> calls;
    ForEachWord(code, [&](const Word& w) {
        if (w.call) calls.push_back({w.text, w.member, !w.scope.empty(), w.line, w.pos});
    });
    return calls;
}

}  // namespace sourcescan
