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
    std::string source;    // the original line
    std::string function;  // the function whose body holds the call (Word::function)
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
    // A single ":" (after a label, a case or the "?" of a condition) is no
    // scope: what follows it is the plain name.
    std::string scope;
    // The function whose body holds the word, as its definition names it
    // ("QmFile::MoveFile", "spawn_and_wait"); lambdas and blocks count as
    // their function's; "" outside every function body.
    std::string function;
};

// The code before line n, position pos, as one text (lines joined by a
// blank), at most the given number of lines back.
inline std::string TextBefore(const std::vector<std::string>& code, size_t n, size_t pos, size_t lines = 12) {
    std::string text;
    for (size_t l = n >= lines ? n - lines : 0; l < n; ++l) text += code[l] + ' ';
    return text + code[n].substr(0, pos);
}

inline size_t SkipBlanksBack(const std::string& t, size_t end) {
    while (end > 0 && t[end - 1] == ' ') --end;
    return end;
}

// The name that ends at end in t, with its scopes ("a::b::c", "~X"), or "".
inline std::string NameBack(const std::string& t, size_t end, size_t* start = nullptr) {
    size_t b = end;
    while (b > 0 && (IsWord(t[b - 1]) || t[b - 1] == '~' || (t[b - 1] == ':' && b > 1 && t[b - 2] == ':') ||
                     (t[b - 1] == ':' && b < end && t[b] == ':'))) {
        --b;
    }
    if (start != nullptr) *start = b;
    return t.substr(b, end - b);
}

// The function whose body the "{" at line n, position pos opens, or "" when
// it opens something else: a block of a statement (if, for, while, switch,
// catch), a lambda, a class, a namespace, an initializer.
inline std::string FunctionOpenedAt(const std::vector<std::string>& code, size_t n, size_t pos) {
    static const char* const kStatements[] = {"if", "for", "while", "switch", "catch", "return", "sizeof",
                                              "decltype", "alignof", "noexcept", "requires", "operator"};
    static const char* const kQualifiers[] = {"const", "noexcept", "override", "final", "mutable", "volatile"};
    const std::string t = TextBefore(code, n, pos);
    size_t end = SkipBlanksBack(t, t.size());
    // Qualifiers and a trailing return type after the parameters.
    for (bool more = true; more && end > 0;) {
        more = false;
        size_t start = 0;
        const std::string word = NameBack(t, end, &start);
        for (const char* q : kQualifiers) {
            if (word == q) {
                end = SkipBlanksBack(t, start);
                more = true;
            }
        }
        const size_t arrow = t.rfind("->", end);
        if (!more && t[end - 1] != ')' && arrow != std::string::npos && arrow + 60 > end &&
            t.find_first_of("(){};", arrow) == std::string::npos) {
            end = SkipBlanksBack(t, arrow);
            more = true;
        }
    }
    // The parameters, and before them the name; a member initializer list
    // ("X::X(int a) : m_a(a), m_b(b) {") is passed back over.
    for (int guard = 0; guard < 32 && end > 0 && t[end - 1] == ')'; ++guard) {
        int depth = 0;
        size_t open = end;
        while (open > 0) {
            --open;
            if (t[open] == ')') ++depth;
            if (t[open] == '(' && --depth == 0) break;
        }
        if (depth != 0) return "";
        size_t name_end = SkipBlanksBack(t, open);
        if (name_end == 0 || t[name_end - 1] == ']') return "";  // a lambda
        size_t start = 0;
        const std::string name = NameBack(t, name_end, &start);
        if (name.empty()) return "";
        for (const char* s : kStatements) {
            if (name == s) return "";
        }
        const size_t before = SkipBlanksBack(t, start);
        const bool single_colon = before > 0 && t[before - 1] == ':' && (before < 2 || t[before - 2] != ':');
        const bool initializer = single_colon || (before > 0 && t[before - 1] == ',');
        if (!initializer) return name;
        end = SkipBlanksBack(t, before - 1);
    }
    return "";
}

// Every word of code (preprocessor lines too) with what stands around it.
template <class Visit>
inline void ForEachWord(const std::vector<std::string>& code, Visit visit) {
    // The braces open around the current position: the function each one
    // opened, "" for any other.
    std::vector<std::string> braces;
    auto function = [&]() -> std::string {
        for (size_t b = braces.size(); b-- > 0;) {
            if (!braces[b].empty()) return braces[b];
        }
        return "";
    };
    for (size_t n = 0; n < code.size(); ++n) {
        const std::string& l = code[n];
        for (size_t i = 0; i < l.size();) {
            if (l[i] == '{') braces.push_back(function().empty() ? FunctionOpenedAt(code, n, i) : "");
            if (l[i] == '}' && !braces.empty()) braces.pop_back();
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
            // Only "::" names a scope; after one ":" the name stands alone.
            if (prev == ':' && before > 2 && l[before - 2] == ':' && IsWord(l[before - 3])) {
                size_t scope = before - 2;
                while (scope > 0 && IsWord(l[scope - 1])) --scope;
                w.scope = l.substr(scope, before - 2 - scope);
            }
            w.function = function();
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
    std::string function;  // the function whose body holds it (Word::function)
};

inline std::vector<Call> CallsIn(const std::vector<std::string>& code) {
    std::vector<Call> calls;
    ForEachWord(code, [&](const Word& w) {
        if (w.call) calls.push_back({w.text, w.member, !w.scope.empty(), w.line, w.pos, w.function});
    });
    return calls;
}

}  // namespace sourcescan
