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
#include "planted_links.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_info.h"
#include "test_env.h"

namespace {

constexpr const char* kLinkText = "Каталог является символической ссылкой";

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
            bool failed = false;
            try {
                k.step(f, l.configured);
            } catch (const QmErr& x) {
                e = x;
                failed = true;
            }
            if (c.followed) {
                EXPECT_FALSE(failed) << e.GetString();
                k.followed(f, l.behind);
                continue;
            }
            EXPECT_EQ(planted::Snapshot(l.target), before);
            if (k.quiet) {
                EXPECT_TRUE(SyslogNames(kLinkText, l.link)) << (g_syslog.empty() ? "no line" : g_syslog[0]);
            } else {
                EXPECT_TRUE(failed);
                EXPECT_EQ(e.mess_2, kLinkText) << e.GetString();
                EXPECT_EQ(e.str_param, l.link) << e.GetString();
            }
        }
    }
    QmFile::SetSyslogSink(nullptr);
}
