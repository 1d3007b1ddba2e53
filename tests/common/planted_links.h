#pragma once
// A configured folder reached through a symbolic link, laid out the ways the
// folder tests try every kind of folder: another account's link, a root link
// in a folder that others may write, and the administrator's own link (root's,
// in a folder only root writes), each at the configured folder itself or at
// the level above it; and through another account's folder in a folder that
// others may write (swapped in under a group-writable folder, made before the
// service under a sticky one), or a user's folder in a folder only root
// writes, which the administrator chose. The link leads to a folder only root may enter; where
// the service must not go through the link, that folder already holds a root
// file under the name the step writes, so that a write behind the link shows
// as a changed snapshot. Last, root's own folder exchanged by another account
// with a root-only folder beside it: possible in a folder that account may
// write without the sticky bit, where no owner tells the two apart, and
// refused by the sticky bit.
//
// Needs root: the links and folders are given to other accounts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "folder_attacker.h"
#include "qm_err.h"

namespace planted {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// The group of the ordinary users (Debian's "users").
constexpr gid_t kUsers = 100;
// The group of "nobody" (Debian's "nogroup").
constexpr gid_t kNogroup = 65534;
// The content of the root file that waits behind a link not to be followed.
constexpr const char* kRootBytes = "root's own bytes";

// What stands at the level planted: a link, or a real folder of its owner
// (another account's folder renamed in or made before the service made its
// own; or a user's folder that the administrator chose), or root's own
// folder that the owner of the case tried to exchange with a root-only
// folder beside it.
enum Planted { kLink, kFolder, kExchanged };

struct LinkCase {
    const char* what;
    bool above;      // the level planted stands one level above the configured folder, else it is the folder
    uid_t owner;     // the owner of the level planted (of an exchange: the account that tries it)
    mode_t holder;   // the mode of the folder holding it (root's, group users; of an exchange: group nogroup)
    bool followed;   // the service goes through it
    Planted planted = kLink;
};

inline const std::vector<LinkCase>& Cases() {
    static const std::vector<LinkCase> cases = {
        {"another account's link at the folder, in a group-writable folder", false, kNobody, 0775, false},
        {"another account's link above the folder, in a group-writable folder", true, kNobody, 0775, false},
        {"another account's link above the folder, in a folder only root writes", true, kNobody, 0755, false},
        {"a root link at the folder, in a world-writable sticky folder", false, 0, 01777, false},
        {"a root link above the folder, in a group-writable folder", true, 0, 0775, false},
        {"the administrator's link at the folder", false, 0, 0755, true},
        {"the administrator's link above the folder", true, 0, 0755, true},
        {"another account's folder swapped in as the folder, in a group-writable folder", false, kNobody, 0775, false,
         kFolder},
        {"another account's folder swapped in above the folder, in a group-writable folder", true, kNobody, 0775,
         false, kFolder},
        {"another account's folder made first as the folder, in a world-writable sticky folder", false, kNobody, 01777,
         false, kFolder},
        {"another account's folder made first above the folder, in a world-writable sticky folder", true, kNobody,
         01777, false, kFolder},
        {"a user's folder as the folder, in a folder only root writes", false, kNobody, 0755, true, kFolder},
        {"root's own folder exchanged with a root-only one beside it, in a group-writable folder without the sticky "
         "bit",
         false, kNobody, 0775, false, kExchanged},
        {"root's own folder that another account tries to exchange, in a world-writable sticky folder", false, kNobody,
         01777, true, kExchanged},
    };
    return cases;
}

// The reason the service gives where a path runs through a folder that
// others may write without the sticky bit.
constexpr const char* kExposedText =
    "Каталог доступен для записи другим учетным записям без бита sticky: установите бит sticky или снимите право "
    "записи для группы и остальных";

// The reason the service gives where it refuses the level planted.
inline const char* Refusal(const LinkCase& c) {
    if (c.planted == kExchanged) return kExposedText;
    return c.planted == kFolder ? "Каталог принадлежит другой учетной записи" : "Каталог является символической ссылкой";
}

struct Layout {
    std::string configured;  // the folder as the profile names it
    std::string link;        // the level planted on its way (a link, another account's folder; of an
                             // exchange: the folder holding it, which the refusal names)
    std::string behind;      // the folder that the configured path names through it
    std::string target;      // the folder below which nothing may change where it is refused
};

inline void PutFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    chmod(path.c_str(), mode);
}

// Lays the case out below base (a fresh folder of the test). Each name of
// names is put behind the link as a root 0600 file when the link is one
// not to be followed.
inline Layout Plant(const std::string& base, const LinkCase& c, const std::vector<std::string>& names = {}) {
    Layout l;
    const std::string holder = base + "/holder";
    mkdir(holder.c_str(), 0755);
    if (chown(holder.c_str(), 0, c.planted == kExchanged ? kNogroup : kUsers) != 0) {
    }
    chmod(holder.c_str(), c.holder);
    if (c.planted == kExchanged) {
        // Root's folder and the vault beside it; the account exchanges them
        // where it may (l.link empty: the exchange went otherwise than the
        // case says).
        l.link = holder;
        l.configured = l.behind = l.target = holder + "/folder";
        const std::string vault = holder + "/vault";
        mkdir(l.configured.c_str(), 0755);
        mkdir(vault.c_str(), 0700);
        if (!c.followed) {
            for (const std::string& name : names) PutFile(vault + "/" + name, kRootBytes, 0600);
        }
        if (ExchangeAsNobody(holder, "folder", "vault") == c.followed) l.link.clear();
        return l;
    }
    if (c.planted == kFolder) {
        // The owner's folder, open to all (as an attacker keeps it), with the
        // configured folder below it when it stands above.
        l.link = holder + (c.above ? "/up" : "/folder");
        l.configured = c.above ? l.link + "/folder" : l.link;
        l.target = l.link;
        l.behind = l.configured;
        for (const std::string& dir : {l.link, l.configured}) {
            mkdir(dir.c_str(), 0777);
            chmod(dir.c_str(), c.followed ? 0755 : 0777);
            if (chown(dir.c_str(), c.owner, c.owner) != 0) l.link.clear();
        }
        if (!c.followed) {
            for (const std::string& name : names) PutFile(l.behind + "/" + name, kRootBytes, 0600);
        }
        return l;
    }
    l.target = base + "/root_only";
    mkdir(l.target.c_str(), 0700);
    l.behind = c.above ? l.target + "/folder" : l.target;
    if (c.above) mkdir(l.behind.c_str(), 0700);
    if (!c.followed) {
        for (const std::string& name : names) PutFile(l.behind + "/" + name, kRootBytes, 0600);
    }
    l.link = holder + (c.above ? "/up" : "/folder");
    if (symlink(l.target.c_str(), l.link.c_str()) != 0 || lchown(l.link.c_str(), c.owner, c.owner) != 0) {
        l.link.clear();
    }
    l.configured = c.above ? l.link + "/folder" : l.link;
    return l;
}

// Runs a step: true, with err, when it failed (threw a QmErr).
template <class Step>
bool Fails(Step&& step, QmErr& err) {
    try {
        step();
    } catch (const QmErr& e) {
        err = e;
        return true;
    }
    return false;
}

// Every entry below dir with its content (a link: its target; a folder: its
// mode), so that a snapshot taken before a step shows anything it wrote.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(dir).string();
        std::error_code look;
        if (it->is_symlink(look)) {
            out[rel] = "-> " + fs::read_symlink(it->path(), look).string();
        } else if (it->is_directory(look)) {
            out[rel] = "folder";
        } else {
            std::ifstream f(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    return out;
}

}  // namespace planted
