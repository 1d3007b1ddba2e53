#pragma once
// What the source scans of the service share: its sources below a folder,
// rooms included, and a file's whole text.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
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

}  // namespace sourcescan
