// Folders reached by a walk from "/": a link on the way is followed only
// where root (or this process's own account) owns it and the folder holding
// it, and nobody else may write that folder; every other link, at any level,
// is refused with a text naming it. The logs, signal files and pid file go
// the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "folder_attacker.h"
#include "planted_links.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_keys.h"
#include "qm_program.h"
#include "test_env.h"

namespace {

constexpr const char* kLinkText = "Каталог является символической ссылкой";
constexpr const char* kOpenText = planted::kExposedText;

std::vector<std::string> g_syslog;

// True when a line of the system log holds both texts.
bool SyslogNames(const std::string& a, const std::string& b) {
    for (const std::string& line : g_syslog) {
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// The logs, the signal files and the pid file of a profile are reached only
// through links the administrator made. Through another account's link, or
// root's link in a folder that others may write, at the folder or a level
// above it, nothing is written, read, renamed or removed behind the link: a
// signal or pid file fails with the text naming the link, a log record goes
// nowhere and the system log names the link.
TEST(FolderWalk, LogSignalAndPidFoldersAreReachedOnlyThroughTheAdministratorsLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the links belong to other accounts";
    QmFile::SetSyslogSink([](int, const std::string& text) { g_syslog.push_back(text); });
    QmInfo row;
    row.AddRow("Запись", "walk");
    struct Kind {
        const char* what;
        const char* name;  // the file of the folder the step uses
        std::function<void(QmFile&, const std::string&)> step;
        // What the step left behind a followed link.
        std::function<void(QmFile&, const std::string&)> followed;
        bool quiet;  // the step reports nothing itself (a log): the system log names the link
    };
    const Kind kinds[] = {
        {"log", "arkemd.log",
         [&](QmFile& f, const std::string& dir) {
             f.SetLogFile((dir + "/arkemd.log").c_str());
             f.PrintInfoInLogFile(row);
         },
         [](QmFile&, const std::string& behind) {
             EXPECT_NE(Slurp(behind + "/arkemd.log").find("Запись: walk"), std::string::npos);
         },
         true},
        {"log that rotates", "arkemd.log",
         [&](QmFile& f, const std::string& dir) {
             f.SetLogMaxSize(1);
             f.SetLogFile((dir + "/arkemd.log").c_str());
             f.PrintInfoInLogFile(row);
         },
         [](QmFile&, const std::string& behind) { EXPECT_EQ(Slurp(behind + "/arkemd~1.log").size(), 2048u); }, true},
        {"signal written", "arkemd.out",
         [](QmFile& f, const std::string& dir) {
             f.SetSignalFile((dir + "/arkemd.in").c_str(), (dir + "/arkemd.out").c_str());
             f.WriteSignal("STOPPED");
         },
         [](QmFile&, const std::string& behind) { EXPECT_EQ(Slurp(behind + "/arkemd.out"), "STOPPED"); }, false},
        {"signal read", "arkemd.in",
         [](QmFile& f, const std::string& dir) {
             f.SetSignalFile((dir + "/arkemd.in").c_str(), (dir + "/arkemd.out").c_str());
             std::string word;
             if (!f.ReadSignal(word, false)) throw QmErr();
             EXPECT_EQ(word, "STOP");
         },
         [](QmFile&, const std::string& behind) { EXPECT_TRUE(FolderNames(behind).empty()); }, false},
        {"pid file", "arkemd.pid",
         [](QmFile& f, const std::string& dir) {
             f.SetPidFile((dir + "/arkemd.pid").c_str());
             f.WritePid();
         },
         [](QmFile&, const std::string& behind) {
             EXPECT_EQ(Slurp(behind + "/arkemd.pid"), std::to_string(getpid()) + "\n");
         },
         false},
        {"pid file removed", "arkemd.pid",
         [](QmFile& f, const std::string& dir) {
             f.SetPidFile((dir + "/arkemd.pid").c_str());
             f.DeletePid();
             if (access((dir + "/arkemd.pid").c_str(), F_OK) == 0) throw QmErr();
         },
         [](QmFile&, const std::string& behind) { EXPECT_TRUE(FolderNames(behind).empty()); }, false},
    };
    for (const Kind& k : kinds) {
        for (const planted::LinkCase& c : planted::Cases()) {
            SCOPED_TRACE(std::string(k.what) + ": " + c.what);
            g_syslog.clear();
            const planted::Layout l = planted::Plant(MakeTempDir("walk"), c, {k.name});
            ASSERT_FALSE(l.link.empty());
            const std::string file = l.behind + "/" + k.name;
            if (std::string(k.what) == "log that rotates") planted::PutFile(file, std::string(2048, 'r'), 0600);
            if (c.followed && std::string(k.name) == "arkemd.in") planted::PutFile(file, "stop", 0600);
            if (c.followed && std::string(k.what) == "pid file removed") planted::PutFile(file, "1\n", 0600);
            const auto before = planted::Snapshot(l.target);
            QmFile f;
            QmErr e;
            const bool failed = planted::Fails([&] { k.step(f, l.configured); }, e);
            if (c.followed) {
                EXPECT_FALSE(failed) << e.GetString();
                k.followed(f, l.behind);
                continue;
            }
            EXPECT_EQ(planted::Snapshot(l.target), before);
            if (k.quiet) {
                EXPECT_TRUE(SyslogNames(planted::Refusal(c), l.link)) << (g_syslog.empty() ? "no line" : g_syslog[0]);
                // The line names the log that goes unwritten as well.
                EXPECT_TRUE(SyslogNames(l.configured + "/" + k.name, l.link))
                    << (g_syslog.empty() ? "no line" : g_syslog[0]);
                if (c.planted == planted::kFolder) {
                    EXPECT_TRUE(SyslogNames("владелец: nobody (65534)", l.link));
                }
            } else {
                EXPECT_TRUE(failed);
                EXPECT_EQ(e.mess_2, planted::Refusal(c)) << e.GetString();
                EXPECT_EQ(e.str_param, l.link) << e.GetString();
            }
        }
    }
    QmFile::SetSyslogSink(nullptr);
}

namespace {

// The folder open at fd is the one at path (followed).
bool IsFolder(int fd, const std::string& path) {
    struct stat a, b;
    return fd >= 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void Link(const std::string& target, const std::string& path, uid_t owner = 0) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    if (owner != 0) {
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
    }
}

}  // namespace

// The walk itself: links relative to the folder holding them and absolute
// from "/", chains, loops, "..", levels made on the way, and which links it
// follows: root's (this process's) in folders only root writes.
TEST(FolderWalk, FollowsOnlyLinksOfRootInFoldersOnlyRootWrites) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: links and folders of other accounts";
    const std::string base = MakeTempDir("walk_unit");
    chmod(base.c_str(), 0755);
    for (const char* d : {"/real", "/real/sub", "/gw", "/sticky", "/foreign"}) ASSERT_EQ(mkdir((base + d).c_str(), 0755), 0);
    chmod((base + "/gw").c_str(), 0775);
    chmod((base + "/sticky").c_str(), 01777);
    ASSERT_EQ(chown((base + "/foreign").c_str(), planted::kNobody, planted::kNobody), 0);
    Put(base + "/file", "x");
    Link("real", base + "/rel");
    Link(base + "/real", base + "/abs");
    Link("chain2", base + "/chain1");
    Link("rel/sub", base + "/chain2");
    Link("loop_b", base + "/loop_a");
    Link("loop_a", base + "/loop_b");
    Link("../real", base + "/real/up");
    Link("made/here", base + "/dangling");
    Link("sub", base + "/real/planted", planted::kNobody);
    Link(base + "/real", base + "/gw/link");
    Link(base + "/real", base + "/sticky/link");
    Link(base + "/real", base + "/foreign/link");
    // Folders of another account: swapped into a group-writable folder, made
    // first in a sticky one, and given a user in a folder only root writes.
    for (const char* d : {"/gw/theirs", "/sticky/first", "/real/users", "/gw/own", "/sticky/own"}) {
        ASSERT_EQ(mkdir((base + d).c_str(), 0777), 0);
        if (std::string(d).find("own") == std::string::npos) {
            ASSERT_EQ(chown((base + d).c_str(), planted::kNobody, planted::kNobody), 0);
        }
    }
    Link("../gw/own", base + "/real/to_gw");
    // What the walk refused: nothing, a link, another account's folder, or a
    // step through a folder others may write without the sticky bit.
    enum Refused { kNo, kLink, kForeign, kOpen };
    struct Case {
        const char* what;
        std::string path;
        bool make;
        int error;          // 0: opened
        std::string where;  // opened: the folder reached; failed: the level named
        Refused refused;
    };
    const Case cases[] = {
        {"a plain path", base + "/real/sub", false, 0, base + "/real/sub", kNo},
        {"a relative link", base + "/rel/sub", false, 0, base + "/real/sub", kNo},
        {"an absolute link", base + "/abs/sub", false, 0, base + "/real/sub", kNo},
        {"a link as the folder itself", base + "/abs", false, 0, base + "/real", kNo},
        {"a chain of links", base + "/chain1", false, 0, base + "/real/sub", kNo},
        {"a link that climbs with ..", base + "/real/up/sub", false, 0, base + "/real/sub", kNo},
        {".. after a link goes above where it led", base + "/rel/../file/..", false, ENOTDIR, base + "/file", kNo},
        {".. in the path", base + "/real/sub/../sub/./", false, 0, base + "/real/sub", kNo},
        {"a loop", base + "/loop_a", false, ELOOP, "", kNo},
        {"a missing level", base + "/new/a/b", false, ENOENT, base + "/new", kNo},
        {"missing levels made", base + "/new/a/b", true, 0, base + "/new/a/b", kNo},
        {"a dangling link's target made", base + "/dangling", true, 0, base + "/made/here", kNo},
        {"a file in the way", base + "/file/x", false, ENOTDIR, base + "/file", kNo},
        {"a file in the way of a level to make", base + "/file/x/y", true, ENOTDIR, base + "/file/x", kNo},
        {"another account's link", base + "/real/planted", false, ELOOP, base + "/real/planted", kLink},
        {"another account's link, named where reached", base + "/abs/planted/x", true, ELOOP, base + "/real/planted",
         kLink},
        {"root's link in a group-writable folder", base + "/gw/link/sub", false, ELOOP, base + "/gw/link", kLink},
        {"root's link in a sticky world-writable folder", base + "/sticky/link", false, ELOOP, base + "/sticky/link",
         kLink},
        {"root's link in another account's folder", base + "/foreign/link", false, ELOOP, base + "/foreign/link",
         kLink},
        {"another account's folder in a group-writable folder", base + "/gw/theirs/x", true, EPERM, base + "/gw/theirs",
         kForeign},
        {"another account's folder made first in a sticky folder", base + "/sticky/first", true, EPERM,
         base + "/sticky/first", kForeign},
        {"a user's folder in a folder only root writes", base + "/real/users", false, 0, base + "/real/users", kNo},
        // Where others may write without the sticky bit, they can exchange
        // even our own folders: no level is reached through such a folder,
        // though it may itself be the last.
        {"our own folder in a group-writable folder", base + "/gw/own", false, EPERM, base + "/gw", kOpen},
        {"a level to make in a group-writable folder", base + "/gw/made/x", true, EPERM, base + "/gw", kOpen},
        {"a missing level in a group-writable folder", base + "/gw/none", false, EPERM, base + "/gw", kOpen},
        {"a link's target through a group-writable folder", base + "/real/to_gw", false, EPERM, base + "/gw", kOpen},
        {"a group-writable folder as the last level", base + "/gw", false, 0, base + "/gw", kNo},
        {".. out of a group-writable folder", base + "/gw/../real/sub", false, 0, base + "/real/sub", kNo},
        {"our own folder in a sticky folder", base + "/sticky/own", false, 0, base + "/sticky/own", kNo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QmFd out;
        QmWalkFail fail;
        const int e = qm_walk_dir(AT_FDCWD, "", c.path, c.make ? QM_WALK_MAKE : 0u, out, fail);
        EXPECT_EQ(e, c.error) << fail.level;
        if (e == 0) {
            EXPECT_TRUE(IsFolder(out.Get(), c.where));
            continue;
        }
        EXPECT_FALSE(out.IsOpen());
        if (!c.where.empty()) {
            EXPECT_EQ(fail.level, c.where);
        }
        EXPECT_EQ(fail.link, c.refused == kLink);
        EXPECT_EQ(fail.foreign, c.refused == kForeign);
        EXPECT_EQ(fail.Refused(), c.refused != kNo);
        if (c.refused == kNo) continue;
        QmErr err = Caught([&] { QmDirFd d(c.path); });
        EXPECT_EQ(err.mess_2, c.refused == kLink      ? kLinkText
                              : c.refused == kForeign ? "Каталог принадлежит другой учетной записи"
                                                      : kOpenText);
        EXPECT_EQ(err.str_param, c.where);
        if (c.refused == kForeign) {
            EXPECT_EQ(err.opt_param, "владелец: nobody (65534)");
        }
    }
    // Nothing was made through the refused link, nor in another's folder,
    // nor in the folder that others may write.
    EXPECT_EQ(FolderNames(base + "/real/sub"), std::set<std::string>{});
    EXPECT_EQ(FolderNames(base + "/gw/theirs"), std::set<std::string>{});
    EXPECT_EQ(FolderNames(base + "/gw"), (std::set<std::string>{"link", "own", "theirs"}));

    // Below a folder that others may write without the sticky bit, the
    // service makes no level either (a date, login or queue folder).
    QmDirFd gw(base + "/gw");
    QmErr err = Caught([&] { gw.OpenBelow(QmErr(), "2026/01", true); });
    EXPECT_EQ(err.mess_2, kOpenText);
    EXPECT_EQ(err.str_param, base + "/gw");
    EXPECT_EQ(FolderNames(base + "/gw"), (std::set<std::string>{"link", "own", "theirs"}));
}

// A file is read in its folder as the walk reaches it: a refused link on the
// way, also on the way to the target of the file's own link, is named as
// such, not as a file that is no regular file.
TEST(FolderWalk, ASourceNamesTheLinkOnTheWayToItsFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a link of another account";
    const std::string base = MakeTempDir("walk_src");
    ASSERT_EQ(mkdir((base + "/real").c_str(), 0700), 0);
    Put(base + "/real/data", "data");
    Link("real", base + "/planted", planted::kNobody);
    Link("planted/data", base + "/own_link");
    Link("real/data", base + "/good_link");
    for (const char* name : {"/planted/data", "/own_link"}) {
        SCOPED_TRACE(name);
        QmSourceFd src;
        EXPECT_EQ(src.TryOpen(base + name), ELOOP);
        EXPECT_EQ(src.FolderLink(), base + "/planted");
        QmErr err = Caught([&] { QmSourceFd opened(base + name); });
        EXPECT_EQ(err.mess_2, kLinkText);
        EXPECT_EQ(err.str_param, base + "/planted");
    }
    QmSourceFd src;
    ASSERT_EQ(src.TryOpen(base + "/good_link"), 0);
    EXPECT_TRUE(src.ViaLink());
    EXPECT_EQ(src.FolderLink(), "");
}

// A queue folder is written by its producers: a link of ours in it may have
// been renamed in from elsewhere, so it is not followed there, while the
// same link in a folder only we may write is.
TEST(FolderWalk, AnOwnLinkIsFollowedOnlyInAFolderNobodyElseWrites) {
    const std::string base = MakeTempDir("walk_own");
    Put(base + "/secret", "secret");
    for (const mode_t mode : {mode_t{0700}, mode_t{0770}, mode_t{0777}, mode_t{01777}}) {
        SCOPED_TRACE(mode);
        const std::string queue = base + "/q" + std::to_string(mode);
        ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
        ASSERT_EQ(chmod(queue.c_str(), mode), 0);
        Link(base + "/secret", queue + "/f");
        QmSourceFd src;
        if (mode == 0700) {
            ASSERT_EQ(src.TryOpen(queue + "/f"), 0);
            EXPECT_TRUE(src.ViaLink());
        } else {
            EXPECT_EQ(src.TryOpen(queue + "/f"), ELOOP);
            EXPECT_FALSE(src.IsOpen());
        }
    }
}

// The folder where the attacker of a race renames root's entries, and the
// walk still goes through: one the attacker owns, sticky (in a folder that
// others may write without the sticky bit the walk goes no further at all).
void GiveToAttacker(const std::string& dir) {
    ASSERT_EQ(chown(dir.c_str(), planted::kNobody, planted::kNogroup), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
}

// Another account keeps exchanging the level above the folder with a link
// of its own to a folder only root may write, while the folder is opened
// and written over and over: each open either refuses the link or holds the
// real folder, and every file lands there, never behind the link.
TEST(FolderWalk, ALevelExchangedWithALinkIsNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the attacker is another account";
    const std::string parent = MakeTempDir("walk_race");
    const std::string root_only = MakeTempDir("walk_root_only");
    chmod(root_only.c_str(), 0700);
    ASSERT_EQ(mkdir((root_only + "/in").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((parent + "/up").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((parent + "/up/in").c_str(), 0755), 0);
    FolderAttacker attacker(parent, "up", root_only);
    GiveToAttacker(parent);
    ASSERT_TRUE(attacker.WaitReady());
    int written = 0, refused = 0;
    for (int round = 0; RaceGoesOn(round, 400, refused, written); ++round) {
        QmDirFd dir;
        QmWalkFail fail;
        if (dir.TryOpen(parent + "/up/in", false, &fail) != 0) {
            EXPECT_TRUE(fail.link || errno == ENOENT) << fail.level << " " << errno;
            refused += fail.link ? 1 : 0;
            continue;
        }
        QmErr err;
        qm_write_into(err, dir, "f" + std::to_string(round), "x", 1, 0600, false);
        ++written;
    }
    attacker.Stop();
    EXPECT_GT(written, 0);
    EXPECT_GT(refused, 0) << attacker.Swaps() << " swaps";
    EXPECT_EQ(FolderNames(root_only + "/in"), std::set<std::string>{});
}

// Another account keeps exchanging the service's folder (root's, in a folder
// the account may rename entries in) with a folder of its own while the folder is
// opened and written over and over. Whom a level belongs to is read from the
// descriptor the walk goes on with: each open either refuses the account's
// folder or holds root's, and nothing ever lands in the account's folder.
TEST(FolderWalk, AFolderExchangedWithAnotherAccountsFolderIsNeverWrittenInto) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the attacker is another account";
    const std::string parent = MakeTempDir("walk_swap");
    ASSERT_EQ(mkdir((parent + "/in").c_str(), 0755), 0);
    FolderAttacker attacker(parent, "in", FolderAttacker::OwnFolder{});
    GiveToAttacker(parent);
    ASSERT_TRUE(attacker.WaitReady());
    int written = 0, refused = 0;
    for (int round = 0; RaceGoesOn(round, 400, refused, written); ++round) {
        QmDirFd dir;
        QmWalkFail fail;
        if (dir.TryOpen(parent + "/in", false, &fail) != 0) {
            EXPECT_TRUE(fail.foreign || errno == ENOENT) << fail.level << " " << errno;
            refused += fail.foreign ? 1 : 0;
            continue;
        }
        struct stat st;
        ASSERT_EQ(fstat(dir.Fd(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        QmErr err;
        qm_write_into(err, dir, "f" + std::to_string(round), "x", 1, 0600, false);
        ++written;
    }
    attacker.Stop();
    EXPECT_GT(written, 0);
    EXPECT_GT(refused, 0) << attacker.Swaps() << " swaps";
    size_t theirs = 0;
    for (const std::string& name : FolderNames(parent)) {
        struct stat st;
        ASSERT_EQ(lstat((parent + "/" + name).c_str(), &st), 0);
        if (st.st_uid != planted::kNobody) continue;
        ++theirs;
        EXPECT_EQ(FolderNames(parent + "/" + name), std::set<std::string>{}) << name;
    }
    EXPECT_EQ(theirs, 1u);
}

// Nothing is reached from the current folder, which whoever started the
// program chose: a relative path is refused by the walk itself, whatever
// asks for it, and nothing is made, opened or run there.
TEST(FolderWalk, ARelativePathIsRefusedWhateverAsksForIt) {
    const std::string dir = MakeTempDir("relative");
    ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/keys").c_str(), 0700), 0);
    const int tool = open((dir + "/bin/tool").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    ASSERT_GE(tool, 0);
    ASSERT_EQ(write(tool, "#!/bin/sh\nexit 0\n", 17), 17);
    close(tool);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);

    QmDirFd folder;
    QmWalkFail fail;
    const int opened = folder.TryOpen("bin", false, &fail);
    const bool relative = fail.relative;
    const int made = folder.TryOpen("made/below", true, &fail);
    QmProgramFd program;
    const int program_e = program.TryOpen("bin/tool");
    const QmErr keys = Caught([] {
        QmErr err;
        qm_check_key_folder(err, "keys");
    });
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(opened, EPERM);
    EXPECT_TRUE(relative);
    EXPECT_EQ(made, EPERM);
    EXPECT_FALSE(QmFile().IsDir(dir + "/made"));
    EXPECT_EQ(program_e, EPERM);
    EXPECT_STREQ(program.Refusal(), QM_RELATIVE_TEXT);
    EXPECT_EQ(keys.mess_2, QM_RELATIVE_TEXT);
    EXPECT_EQ(keys.str_param, "keys");
}

// The program a launcher on a script's "#!" line starts is looked for along
// the PATH the launcher itself will use, as env reads its words: the
// children's walked PATH, or the one an assignment gives (each of its
// folders held to the program's rule); a line that leaves env no PATH, or
// that env reads in a way not followed here, is refused. The kernel hands
// env the rest of the line as one word; only -S splits it.
TEST(FolderWalk, ALaunchersProgramIsLookedForAlongThePathTheLauncherUses) {
    const std::string sound = MakeTempDir("launch_sound"), aside = MakeTempDir("launch_aside");
    const std::string open = MakeTempDir("launch_open"), scripts = MakeTempDir("launch_scripts");
    for (const std::string& dir : {sound, aside, open}) ASSERT_EQ(chmod(dir.c_str(), dir == open ? 0777 : 0755), 0);
    const auto program = [](const std::string& path, const std::string& line = "/bin/sh") {
        Put(path, "#!" + line + "\nexit 0\n");
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    };
    program(sound + "/arkemd-job");
    program(aside + "/arkemd-aside");
    program(open + "/arkemd-open");
    struct Case {
        std::string line;  // after "#!/usr/bin/env "
        int expect;
        bool ends = true;  // the line ends with "\n" (else the file ends there)
    };
    // The kernel hands env the line only up to its first zero byte; a file
    // without a line end is padded with zeros.
    const std::string cut = "-S PATH=" + open + " arkemd-open" + std::string(1, '\0') + "=1 PATH=/usr/bin true";
    const Case cases[] = {
        {cut, EPERM},
        {cut, EPERM, false},
        {"arkemd-job", EPERM, false},
        {"arkemd-job", 0},
        {"arkemd-aside", ENOENT},
        {"-S arkemd-job --flag", 0},
        {"-S -- arkemd-job", 0},
        {"-S -v -u HOME X=1 arkemd-job", 0},
        {"-S PATH=" + aside + " arkemd-aside", 0},
        {"-S -i PATH=" + aside + " arkemd-aside", 0},
        {"-S --split-string=PATH=" + aside + " arkemd-aside", 0},
        {"-S PATH=" + aside + ":" + open + " arkemd-open", EPERM},
        {"-S PATH=" + open + " arkemd-open", EPERM},
        {"-S PATH=" + aside + ": arkemd-aside", EPERM},
        {"PATH=" + aside + " arkemd-aside", EPERM},
        {"-- arkemd-job", EPERM},
        {"-i arkemd-job", EPERM},
        {"-S -i arkemd-job", EPERM},
        {"-S - arkemd-job", EPERM},
        {"-S -u PATH arkemd-job", EPERM},
        {"-S -uPATH arkemd-job", EPERM},
        {"-S --unset=PATH arkemd-job", EPERM},
        {"-S -C / arkemd-job", EPERM},
        {"-S 'arkemd-job'", EPERM},
        {"-S ${HOME}/arkemd-job", EPERM},
        {"-S", EPERM},
        // No program: env would start the script again and again.
        {"", EPERM},
        {"-S PATH=" + aside, EPERM},
    };
    PathScope path((sound + ":/usr/bin:/bin").c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string script = scripts + "/job.sh";
        if (c.ends) {
            program(script, "/usr/bin/env " + c.line);
        } else {
            Put(script, "#!/usr/bin/env " + c.line);
            ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        }
        QmProgramFd found;
        EXPECT_EQ(found.TryOpen(script), c.expect) << (found.Refusal() != nullptr ? found.Refusal() : "");
    }
}
