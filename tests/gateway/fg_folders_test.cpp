// The file gateway in folders that another account may write: deliveries and
// archive copies are reported only for the file that is really under the
// name, the archive's sub-folders are never reached through a link, a sent
// file leaves the outgoing folder only as the file sent, and what a killed
// process left half written is swept at the next start.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "dead_pid.h"
#include "filegw/fg_deliver.h"
#include "folder_attacker.h"
#include "fs_test_util.h"
#include "planted_links.h"
#include "wait_until.h"

using namespace fstest;

namespace {

struct Svc {
    Svc() {
        root = MakeTempDir("fgf");
        rig.m_context.dir_tmp = root + "/tmp";
        rig.m_context.use_id = "p1";
        rig.m_config = &cfg;
        out = root + "/out";
        work = root + "/work";
        archive = root + "/archive_out";
        secret = MakeTempDir("secret") + "/root only";
        for (const std::string* d : {&out, &work, &archive}) fs::create_directories(*d);
        WriteText(secret, "root secret");
        chmod(secret.c_str(), 0600);
        cfg.catalog_archive_out = archive;
    }
    // Every entry of the archive is a regular file that does not hold the
    // secret.
    void ExpectArchiveClean() {
        for (const std::string& f : FilesBelow(archive)) {
            SCOPED_TRACE(f);
            EXPECT_FALSE(fs::is_symlink(archive + "/" + f));
            EXPECT_NE(ReadText(archive + "/" + f), "root secret");
        }
    }
    QmConfig cfg;
    RoomRig rig;
    QmFileGateway fgw{rig.m_ctx, rig.m_context.dir_tmp, rig.m_context.use_id};
    // The pair exchange both sides share, below the gateway's door.
    QmFgExchange& fg = QmFileGatewayTestSeam::Exchange(fgw);
    QmFile file;
    std::string root, out, work, archive, secret;
};

bool IsTemp(const std::string& name) {
    return name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

}  // namespace

// Another account swaps each temporary file of a delivery for a link of its
// own (every other round): a delivery that succeeds has put the work file
// under the name it reports; one that does not says the file was replaced.
TEST(FileGatewayFolders, ADeliveryIsReportedOnlyForTheFileThatIsThere) {
    Svc s;
    std::atomic<bool> attack{false};
    FolderAttacker attacker(s.out, [&](const std::string& n) { return attack && IsTemp(n); }, s.secret);
    ASSERT_TRUE(attacker.WaitReady());
    int delivered = 0, refused = 0;
    // What each delivered round wrote: its data and its companion.
    std::set<std::string> delivered_texts;
    for (int round = 0; RaceGoesOn(round, 200, refused); ++round) {
        attack = round % 2 == 1;
        const std::string body = Pattern(2000, static_cast<unsigned>(round));
        WriteText(s.work + "/data.bin", body);
        WriteText(s.work + "/data.bin.p7d", "sign " + std::to_string(round));
        try {
            QmDelivered d = fg_deliver_file(s.work + "/data.bin", s.out, "data.bin", round % 4 < 2 ? "ADD_NUM" : "REPLACE",
                                            s.work + "/data.bin.p7d", true, body.size());
            ++delivered;
            delivered_texts.insert(body);
            delivered_texts.insert("sign " + std::to_string(round));
            ASSERT_FALSE(fs::is_symlink(d.Path())) << d.Path();
            EXPECT_EQ(ReadText(d.Path()), body);
            EXPECT_EQ(ReadText(d.Path() + ".p7d"), "sign " + std::to_string(round));
        } catch (const QmErr& e) {
            ++refused;
            EXPECT_TRUE(attack) << e.GetString();
            EXPECT_EQ(e.mess_2, QM_REPLACED_TEXT) << e.GetString();
        }
        // The work files are the caller's: a fresh pair each round.
        fs::remove(s.work + "/data.bin");
        fs::remove(s.work + "/data.bin.p7d");
        // A swap that won left the other account's link under a delivered
        // name, where the service leaves it: it goes before the next round.
        for (const char* name : {"/data.bin", "/data.bin.p7d"}) {
            if (fs::is_symlink(s.out + name)) fs::remove(s.out + name);
        }
    }
    attacker.Stop();
    EXPECT_GE(delivered, 100);
    EXPECT_GT(refused, 0) << attacker.Swaps() << " swaps";
    EXPECT_EQ(ReadText(s.secret), "root secret");
    // A refused delivery left no file of ours under the name the swap gave
    // it: every regular file of ours in the folder is a delivered data file
    // or its companion. A version delivered in an earlier round that a
    // replacement brought out under a temporary name may be found under
    // the other account's name: in a folder without the sticky bit that
    // account may rename any entry at any moment, before or after the
    // service let go of it, so it tells nothing of the service.
    std::vector<std::string> ours;
    for (const auto& entry : fs::directory_iterator(s.out)) {
        const std::string n = entry.path().filename().string();
        struct stat st;
        if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            n.rfind("data", 0) != 0 && delivered_texts.count(ReadText(entry.path().string())) == 0) {
            ours.push_back(n);
        }
    }
    EXPECT_EQ(ours.size(), 0u) << ::testing::PrintToString(ours);
}

// In folders that every account may write (sticky, 1777), another account's
// file at a name the gateway writes (a delivery's data or companion, the
// archive copy of a file sent, the error copy of a pair received) stays as
// it is: the step fails naming it and its owner.
TEST(FileGatewayFolders, AnotherAccountsFileAtANameWrittenStays) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* what;
        const char* folder;  // of Svc: "out", "archive" or "error"
        const char* name;
        std::function<void(Svc&)> step;
    };
    const auto deliver = [](Svc& s) {
        fg_deliver_file(s.work + "/data.bin", s.out, "data.bin", "REPLACE", s.work + "/data.bin.p7d", true, 4);
    };
    const Case cases[] = {
        {"a delivery, at the data's name", "out", "data.bin", deliver},
        {"a delivery, at the companion's name", "out", "data.bin.p7d", deliver},
        {"the archive copy of a file sent", "archive", "data.bin",
         [](Svc& s) {
             s.cfg.use_archive_out = true;
             WriteText(s.root + "/queue/data.bin", "sent");
             QmDirFd queue(s.root + "/queue"), work(s.work);
             QmSourceFd data(s.root + "/queue/data.bin");
             s.fg.LetSentPairGo(s.file, "", "Q1", queue, "data.bin", data, work, "data.bin.p7d");
         }},
        {"the error copy of a pair received", "error", "data.bin",
         [](Svc& s) {
             s.cfg.use_error_in = true;
             s.cfg.catalog_error_in = s.root + "/error";
             std::string data = s.work + "/data.bin", sign = s.work + "/data.bin.p7d", queue = "Q1";
             s.fg.CopyFileToArchiveOrError(s.file, data, sign, "", queue, true, true, false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Svc s;
        fs::create_directories(s.root + "/queue");
        fs::create_directories(s.root + "/error");
        WriteText(s.work + "/data.bin", "ours");
        WriteText(s.work + "/data.bin.p7d", "sign");
        const std::string folder = std::string(c.folder) == "out"       ? s.out
                                   : std::string(c.folder) == "archive" ? s.archive
                                                                        : s.root + "/error";
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        const std::string at = folder + "/" + c.name;
        WriteText(at, "theirs");
        ASSERT_EQ(chown(at.c_str(), kOther, kOther), 0);
        try {
            c.step(s);
            ADD_FAILURE() << "the step went through";
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_2, QM_FOREIGN_FILE_TEXT) << e.GetString();
            EXPECT_EQ(e.str_param, at) << e.GetString();
            EXPECT_EQ(e.opt_param, qm_owner_text(kOther)) << e.GetString();
        }
        EXPECT_EQ(ReadText(at), "theirs");
        struct stat st;
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOther);
        // Nothing of ours is left in the folder.
        for (const std::string& name : FilesBelow(folder)) {
            ASSERT_EQ(lstat((folder + "/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOther) << name;
        }
    }
}

// The archive of a sent file, and the removal from the outgoing folder, are
// those of the file sent: a producer that replaces a queued file by rename
// while it is sent never loses the newer one, and the archive holds a copy
// of the service's own, never the queued file nor the link it was reached by.
TEST(FileGatewayFolders, ASentFileIsArchivedAndRemovedAsTheFileSent) {
    struct Case {
        const char* what;
        bool archive;
        bool newer;     // a producer renames a newer file over the queued one after the open
        bool own_link;  // the queued entry is the service's own link to its own file
    };
    const Case cases[] = {
        {"archived", true, false, false},
        {"removed", false, false, false},
        {"a newer file stays, the archive holds the file sent", true, true, false},
        {"a newer file stays", false, true, false},
        {"an own link goes", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Svc s;
        s.cfg.use_archive_out = c.archive;
        const std::string target = s.root + "/elsewhere.bin";
        if (c.own_link) {
            // Followed only in a folder nobody else may write.
            chmod(s.out.c_str(), 0755);
            WriteText(target, "sent");
            fs::create_symlink(target, s.out + "/q.bin");
        } else {
            WriteText(s.out + "/q.bin", "sent");
        }
        WriteText(s.work + "/q.bin.p7d", "sign");
        QmSourceFd data(s.out + "/q.bin");
        if (c.newer) {
            WriteText(s.out + "/.q.bin.part", "newer");
            fs::rename(s.out + "/.q.bin.part", s.out + "/q.bin");
        }
        QmDirFd out(s.out), work(s.work);
        s.fg.LetSentPairGo(s.file, "", "Q1", out, "q.bin", data, work, "q.bin.p7d");
        EXPECT_FALSE(fs::exists(s.work + "/q.bin.p7d"));
        if (c.newer) {
            EXPECT_EQ(FilesBelow(s.out), std::vector<std::string>{"q.bin"});
            EXPECT_EQ(ReadText(s.out + "/q.bin"), "newer");
        } else {
            EXPECT_TRUE(FilesBelow(s.out).empty());
        }
        if (c.archive) {
            EXPECT_EQ(FilesBelow(s.archive), (std::vector<std::string>{"q.bin", "q.bin.p7d"}));
            EXPECT_FALSE(fs::is_symlink(s.archive + "/q.bin"));
            EXPECT_EQ(ReadText(s.archive + "/q.bin"), "sent");
            struct stat st {};
            ASSERT_EQ(stat((s.archive + "/q.bin").c_str(), &st), 0);
            // The service's own copy, never the file sent itself: whoever
            // queued it may still hold a link to it.
            EXPECT_NE(st.st_ino, data.Stat().st_ino);
            EXPECT_EQ(st.st_nlink, 1u);
        } else {
            EXPECT_TRUE(FilesBelow(s.archive).empty());
        }
        if (c.own_link) {
            EXPECT_EQ(ReadText(target), "sent");
        }
    }
}

// The queued entry is swapped with a link to a file only root may read, over
// and over, while the service sends and archives it: the archive never takes
// the link, nor anything but the bytes sent.
TEST(FileGatewayFolders, AnArchiveNeverHoldsTheEntryOfAnotherAccount) {
    Svc s;
    s.cfg.use_archive_out = true;
    chmod(s.archive.c_str(), 0700);
    const std::string queued = s.out + "/q.bin";
    WriteText(queued, "round 0");
    FolderAttacker attacker(s.out, "q.bin", s.secret);
    ASSERT_TRUE(attacker.WaitReady());
    int archived = 0;
    QmDirFd out(s.out), work(s.work);
    for (int round = 0; round < 200; ++round) {
        const std::string body = "round " + std::to_string(round);
        // The producer puts the next file in place; the attacker swaps
        // whatever stands under the name.
        WriteText(s.out + "/.next", body);
        fs::rename(s.out + "/.next", queued);
        QmSourceFd data;
        bool opened = false;
        for (int tries = 0; tries < 1000 && !opened; ++tries) opened = data.TryOpen(queued) == 0;
        if (!opened) continue;
        WriteText(s.work + "/q.bin.p7d", "sign");
        std::string sent(static_cast<size_t>(data.Size()), '\0');
        ASSERT_EQ(pread(data.Fd(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
        try {
            s.fg.LetSentPairGo(s.file, "", "Q1", out, "q.bin", data, work, "q.bin.p7d");
            ++archived;
            ASSERT_FALSE(fs::is_symlink(s.archive + "/q.bin"));
            EXPECT_EQ(ReadText(s.archive + "/q.bin"), sent);
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_2, QM_REPLACED_TEXT) << e.GetString();
        }
        s.ExpectArchiveClean();
    }
    attacker.Stop();
    EXPECT_GT(archived, 100);
    EXPECT_GT(attacker.Swaps(), 0u);
    EXPECT_EQ(ReadText(s.secret), "root secret");
}

// A link planted at a level of the archive's sub-folder (here the login's)
// ends the copy with a record naming that level; nothing is made below it.
TEST(FileGatewayFolders, ArchiveSubFoldersNeverFollowALink) {
    Svc s;
    s.cfg.use_archive_in = true;
    s.cfg.catalog_archive_in = s.root + "/archive_in";
    s.cfg.use_sub_dir = true;
    s.cfg.sub_dir = "%%LOGIN%%/%%QUEUE%%";
    const std::string elsewhere = MakeTempDir("root_only");
    chmod(elsewhere.c_str(), 0700);
    std::string data = s.work + "/d.bin", sign = s.work + "/d.bin.p7d", queue = "Q1";
    WriteText(data, "data");
    WriteText(sign, "sign");
    // The folder itself as configured, and made when it is missing.
    s.fg.CopyFileToArchiveOrError(s.file, data, sign, "bob", queue, false, true);
    EXPECT_EQ(FilesBelow(s.cfg.catalog_archive_in), (std::vector<std::string>{"bob/Q1/d.bin", "bob/Q1/d.bin.p7d"}));
    for (const std::string& planted : {std::string("alice"), std::string("carol/Q1")}) {
        SCOPED_TRACE(planted);
        const std::string login = planted.substr(0, planted.find('/'));
        const std::string link = s.cfg.catalog_archive_in + "/" + planted;
        fs::create_directories(fs::path(link).parent_path());
        fs::create_symlink(elsewhere, link);
        try {
            s.fg.CopyFileToArchiveOrError(s.file, data, sign, login, queue, false, true);
            ADD_FAILURE() << "copied through a link";
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_2, "Каталог является символической ссылкой");
            EXPECT_EQ(e.str_param, link);
        }
        EXPECT_TRUE(FilesBelow(elsewhere).empty());
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// What a killed gateway left half written in the folders it writes goes at
// the next start; what a live process is writing stays, and so does every
// file of its users.
TEST(FileGatewayFolders, TheStartSweepsTheTemporaryFilesOfProcessesThatAreGone) {
    Svc s;
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    QmQueue q = MakeQueue("Q1", s.root + "/q1");
    s.cfg.fc_queue = {q};
    s.cfg.use_archive_out = true;
    const std::string stale = ".док 193.bin." + dead + "-" + dead + "-0.tmp";
    // A live writer's file is known by the lock it holds, whatever pid its
    // name carries.
    const std::string live = ".x.bin.1-1-0.tmp";
    std::vector<QmFd> held;
    for (const std::string* d : {&q.in_dir, &q.out_dir, &q.ticket_dir, &s.archive}) {
        WriteText(*d + "/" + stale, "half");
        WriteText(*d + "/" + live, "live");
        WriteText(*d + "/users.bin", "keep");
        held.emplace_back(open((*d + "/" + live).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(flock(held.back().Get(), LOCK_EX | LOCK_NB), 0);
    }
    s.fg.SweepFgTempFiles(false);
    for (const std::string* d : {&q.in_dir, &q.out_dir, &q.ticket_dir, &s.archive}) {
        SCOPED_TRACE(*d);
        EXPECT_EQ(FilesBelow(*d), (std::vector<std::string>{live, "users.bin"}));
    }
}

// Every folder of the file gateway that a profile names is reached only
// through links the administrator made (root's, in a folder only root
// writes). Another account's link, or root's link in a folder that others
// may write, at the folder itself or a level above it, ends the step with a
// record naming the link, and nothing is written behind it.
TEST(FileGatewayFolders, EveryFolderIsReachedOnlyThroughTheAdministratorsLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the links belong to other accounts";
    struct Kind {
        const char* what;
        std::vector<std::string> writes;  // what the step puts into the folder
        std::function<void(Svc&, const std::string&)> step;
    };
    // A pair copied into the archive or error folder that use and folder
    // configure.
    auto archive = [](bool QmConfig::*use, std::string QmConfig::*folder, bool is_error, bool is_in) {
        return [=](Svc& s, const std::string& f) {
            s.cfg.*use = true;
            s.cfg.*folder = f;
            std::string data = s.work + "/d.bin", sign = s.work + "/d.bin.p7d", queue = "Q1";
            s.fg.CopyFileToArchiveOrError(s.file, data, sign, "bob", queue, is_error, is_in);
        };
    };
    const Kind kinds[] = {
        {"incoming archive", {"d.bin", "d.bin.p7d"},
         archive(&QmConfig::use_archive_in, &QmConfig::catalog_archive_in, false, true)},
        {"outgoing archive", {"d.bin", "d.bin.p7d"},
         archive(&QmConfig::use_archive_out, &QmConfig::catalog_archive_out, false, false)},
        {"error folder", {"d.bin", "d.bin.p7d"}, archive(&QmConfig::use_error_in, &QmConfig::catalog_error_in, true, true)},
        {"delivery folder", {"d.bin", "d.bin.p7d"},
         [](Svc& s, const std::string& f) {
             fg_deliver_file(s.work + "/d.bin", f, "d.bin", "REPLACE", s.work + "/d.bin.p7d", true, 4);
         }},
        {"work folders under tmp", {},
         [](Svc& s, const std::string& f) {
             s.rig.m_context.dir_tmp = f;
             s.fg.GetTmpDir(s.file, "bob", "Q1", "in");
         }},
    };
    for (const Kind& k : kinds) {
        for (const planted::LinkCase& c : planted::Cases()) {
            SCOPED_TRACE(std::string(k.what) + ": " + c.what);
            Svc s;
            const planted::Layout l = planted::Plant(MakeTempDir("walk"), c, k.writes);
            ASSERT_FALSE(l.link.empty());
            WriteText(s.work + "/d.bin", "data");
            WriteText(s.work + "/d.bin.p7d", "sign");
            const auto before = planted::Snapshot(l.target);
            QmErr e;
            const bool failed = planted::Fails([&] { k.step(s, l.configured); }, e);
            EXPECT_EQ(failed, !c.followed) << e.GetString();
            if (c.followed) {
                for (const std::string& name : k.writes) {
                    EXPECT_EQ(ReadText(l.behind + "/" + name).size(), 4u) << name;
                }
                if (k.writes.empty()) {
                    EXPECT_TRUE(fs::is_directory(l.behind + "/p1/bob/q1/in"));
                }
            } else {
                EXPECT_EQ(e.mess_2, planted::Refusal(c)) << e.GetString();
                EXPECT_EQ(e.str_param, l.link) << e.GetString();
                EXPECT_EQ(planted::Snapshot(l.target), before);
            }
        }
    }
}

// A sparse file of a user costs root no more blocks in the archive, the
// error folder or a delivery than it costs the user: a queued file of 1 GiB
// with a few KiB of data is copied as its data, with its length.
TEST(FileGatewayFolders, ArchivesAndDeliveriesKeepTheHolesOfASparseFile) {
    struct Kind {
        const char* what;
        std::function<std::string(Svc&, const std::string&)> step;  // the copy's path
    };
    auto archive = [](bool QmConfig::*use, std::string QmConfig::*folder, bool is_error, bool is_in) {
        return [=](Svc& s, const std::string& f) {
            s.cfg.*use = true;
            s.cfg.*folder = f;
            std::string data = s.work + "/d.bin", sign = s.work + "/d.bin.p7d", queue = "Q1";
            QmFileGatewayTestSeam::Exchange(s.fgw).CopyFileToArchiveOrError(s.file, data, sign, "bob", queue, is_error, is_in);
            const std::vector<std::string> files = FilesBelow(f);
            return files.empty() ? std::string() : f + "/" + files.front();
        };
    };
    const Kind kinds[] = {
        {"outgoing archive", archive(&QmConfig::use_archive_out, &QmConfig::catalog_archive_out, false, false)},
        {"incoming archive", archive(&QmConfig::use_archive_in, &QmConfig::catalog_archive_in, false, true)},
        {"error folder", archive(&QmConfig::use_error_in, &QmConfig::catalog_error_in, true, true)},
        {"delivery folder",
         [](Svc& s, const std::string& f) {
             fg_deliver_file(s.work + "/d.bin", f, "d.bin", "REPLACE", s.work + "/d.bin.p7d", true, uint64_t{1} << 30);
             return f + "/d.bin";
         }},
    };
    constexpr off_t kLength = off_t{1} << 30;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        Svc s;
        const std::string data = s.work + "/d.bin";
        {
            QmFd f(open(data.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_TRUE(f.IsOpen());
            ASSERT_EQ(pwrite(f.Get(), "data", 4, kLength / 2), 4);
            ASSERT_EQ(ftruncate(f.Get(), kLength), 0);
        }
        WriteText(s.work + "/d.bin.p7d", "sign");
        struct stat src {};
        ASSERT_EQ(stat(data.c_str(), &src), 0);
        std::string copy;
        QmErr e;
        ASSERT_FALSE(planted::Fails([&] { copy = k.step(s, MakeTempDir("sparse_to")); }, e)) << e.GetString();
        ASSERT_FALSE(copy.empty());
        struct stat st {};
        ASSERT_EQ(stat(copy.c_str(), &st), 0) << copy;
        EXPECT_EQ(st.st_size, kLength);
        EXPECT_LE(st.st_blocks, src.st_blocks + 16) << "the copy filled the holes";
    }
}

// In folders that every account may write (sticky, 1777), another account's
// files that look like the service's temporary files stay through the
// start's sweep, whatever pid their names hold, on both sides.
TEST(FileGatewayFolders, TheStartSweepLeavesLookAlikesOfAnotherAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another account need root";
    constexpr uid_t kOther = 65534;
    const pid_t gone = DeadPid();
    ASSERT_GT(gone, 0);
    const std::string dead = std::to_string(gone);
    const std::string self = std::to_string(getpid());
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "file server" : "file client");
        Svc s;
        QmQueue q = MakeQueue("Q1", s.root + "/q1");
        if (server) {
            QmAllow allow;
            allow.fs_queue = {q};
            s.cfg.fs_allow = {allow};
        } else {
            s.cfg.fc_queue = {q};
        }
        s.cfg.use_archive_out = true;
        const std::vector<std::string> theirs = {".data.bin." + dead + "-" + dead + "-7.tmp",
                                                 ".data.bin." + self + "-" + self + "-7.tmp"};
        const std::string ours = ".own.bin." + dead + "-" + dead + "-7.tmp";
        for (const std::string* d : {&q.in_dir, &q.out_dir, &q.ticket_dir, &s.archive}) {
            ASSERT_EQ(chmod(d->c_str(), 01777), 0);
            for (const std::string& n : theirs) {
                WriteText(*d + "/" + n, "theirs");
                ASSERT_EQ(chown((*d + "/" + n).c_str(), kOther, kOther), 0);
            }
            WriteText(*d + "/" + ours, "half");
        }
        s.fg.SweepFgTempFiles(server);
        for (const std::string* d : {&q.in_dir, &q.out_dir, &q.ticket_dir, &s.archive}) {
            SCOPED_TRACE(*d);
            std::vector<std::string> left = theirs;
            std::sort(left.begin(), left.end());
            EXPECT_EQ(FilesBelow(*d), left);
            for (const std::string& n : theirs) EXPECT_EQ(ReadText(*d + "/" + n), "theirs");
        }
    }
}
