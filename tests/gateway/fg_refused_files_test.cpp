// The sending side's files that may not go, against a file server worked
// in-process: what it says about them and whether it offers them again, as
// the queue's owner (or anyone who may write the outgoing folder) changes
// them between passes. The service's pauses (the one between passes among
// them) go ten times as fast.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "core/block_stream.h"
#include "fs_test_util.h"
#include "signal_word.h"
#include "test_files.h"

using namespace fstest;

namespace {

const char* const kRefusedPassword = "Pw-refused-5813";

const auto* const g_refused_env = ::testing::AddGlobalTestEnvironment(new Env);

using testfiles::CountOf;

// A file server with login "alice" and queue "Q1", and its file client.
struct RefusalPair {
    RefusalPair() : srv("frs", TestPki() + "/server"), cli("frc", TestPki() + "/client"), server(srv) {
        const std::string subject = Subject(TestPki() + "/client");
        srv_q = MakeQueue("Q1", srv.root + "/q1");
        cli_q = MakeQueue("Q1", cli.root + "/q1");
        srv.cfg.fs_allow.push_back(Entry("alice", kRefusedPassword, true, subject, {srv_q}));
        cli.cfg.login = "alice";
        cli.cfg.password = kRefusedPassword;
        cli.cfg.fc_queue = {cli_q};
        cli.cfg.fc_ip = "127.0.0.1";
        cli.cfg.fc_port = server.port;
        cli.cfg.fc_tls_server = "localhost";
        cli.cfg.is_crypto_init = true;
        const std::string sig = cli.root + "/signal";
        fs::create_directories(sig + "/fgw");
        OursAlone(sig);
        cli.rig.m_context.dir_signal = sig;
        input = sig + "/fgw/arkemd.in";
        cli.rig.m_signal.SetSignalFile(input.c_str(), (sig + "/fgw/arkemd.out").c_str());
        out = cli_q.out_dir + "/";
        in = srv_q.in_dir + "/";
    }
    ~RefusalPair() { Stop(); }
    void Start() {
        run = std::async(std::launch::async, [this] {
            try {
                QmFileGatewayTestSeam::RunClient(cli.fgw);
            } catch (const QmErr& e) {
                ADD_FAILURE() << e.mess_1 << " / " << e.mess_2 << " / " << e.func_2;
            }
        });
    }
    void Stop() {
        if (!run.valid()) return;
        WriteWord(input, "STOP");
        EXPECT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        run.get();
    }
    // A plain file queued now arrives: the client listed its queue again
    // after everything queued before it.
    bool PassesGoOn() {
        const std::string name = "mark" + std::to_string(++marks) + ".txt";
        WriteText(out + name, name);
        return WaitFor([&] { return fs::exists(in + name); }, 60);
    }
    Side srv, cli;
    Server server;
    QmQueue srv_q, cli_q;
    std::string input, out, in;
    int marks = 0;
    std::future<void> run;
};

// The pairs the server began to receive for the queue: each file of a pair
// is received into a fresh file of the queue's work folder.
struct OfferCounter {
    explicit OfferCounter(Side& srv, const char* queue = "Q1") {
        QmFile file_ops;
        const std::string work = srv.fg.GetTmpDir(file_ops, "alice", queue, "in");
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd, work.c_str(), IN_CREATE);
    }
    ~OfferCounter() { close(fd); }
    size_t Pairs() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->len > 0 && qm_recv_temp_pid(ev->name) > 0) ++files;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return files / 2;
    }
    int fd = -1;
    size_t files = 0;
};

// The listings of a folder (each pass lists its queue's folder twice).
struct ListingCounter {
    explicit ListingCounter(const std::string& dir) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd, dir.c_str(), IN_OPEN | IN_ONLYDIR);
    }
    ~ListingCounter() { close(fd); }
    size_t Listings() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->len == 0) ++opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return opens;
    }
    int fd = -1;
    size_t opens = 0;
};

// A name of n bytes ending ".txt".
std::string NameOf(size_t n) { return std::string(n - 4, 'n') + ".txt"; }

// The records of a log that hold both texts.
size_t RecordsWith(const std::string& log, const std::string& a, const std::string& b) {
    size_t n = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find("____", at);
        if (end == std::string::npos) end = log.size();
        const std::string record = log.substr(at, end - at);
        if (record.find(a) != std::string::npos && record.find(b) != std::string::npos) ++n;
        at = end + 4;
    }
    return n;
}

}  // namespace

// A file the receiver refuses to settle (its name is taken in the incoming
// folder, the same-name mode is ERROR and there is no error folder) is
// offered 8 times and then waits (its pause lasts while the test holds the
// pauses' clock); once the receiver is mended, another file queued under
// that name is offered anew, even when it has the size and time of change
// of the one before (a copy that keeps the time, as cp -p or an archive
// makes) and the file system gave it the same inode number.
TEST(FgRefusedFiles, AnotherFileUnderAWaitingNameIsOfferedAnew) {
    QuickPasses quick;
    HeldPauses pauses;
    RefusalPair p;
    p.srv.cfg.use_error_in = false;
    p.srv.cfg.mode_same_file = "ERROR";
    WriteText(p.in + "bounce.txt", "in the way");
    WriteText(p.out + "bounce.txt", "first version");
    OfferCounter offers(p.srv);
    const size_t mark = MainLog().size();
    p.Start();
    ASSERT_TRUE(WaitFor([&] { return offers.Pairs() >= 8; }, 60)) << offers.Pairs();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.PassesGoOn());
    EXPECT_EQ(offers.Pairs() - static_cast<size_t>(p.marks), 8u) << "offers of the refused file";
    EXPECT_EQ(RecordsWith(MainLog().substr(mark), FG_REFUSED_TEXT, p.out + "bounce.txt"), 1u) << MainLog().substr(mark);
    EXPECT_EQ(RecordsWith(MainLog().substr(mark), "файл ожидает в очереди", p.out + "bounce.txt"), 1u)
        << MainLog().substr(mark);
    EXPECT_EQ(CountOf(MainLog().substr(mark), p.out + "bounce.txt"), 2u) << MainLog().substr(mark);
    EXPECT_EQ(ReadText(p.out + "bounce.txt"), "first version");

    // The receiver mended; the queue's owner takes the file away and queues
    // another of the same size under the name, its time of change kept,
    // made in the folder without a name and then linked in. The file system
    // gives it the inode number the file before had (the test waits for
    // that).
    ASSERT_EQ(unlink((p.in + "bounce.txt").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat((p.out + "bounce.txt").c_str(), &before), 0);
    ASSERT_EQ(unlink((p.out + "bounce.txt").c_str()), 0);
    const std::string other = "other version";
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Files made meanwhile hold the lower free numbers until it comes.
    bool same_inode = false;
    std::vector<int> held;
    for (int i = 0; i < 8000 && !same_inode; ++i) {
        const int fd = open(p.cli_q.out_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0664);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        same_inode = st.st_ino == before.st_ino;
        if (!same_inode) {
            held.push_back(fd);
            continue;
        }
        ASSERT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
        ASSERT_EQ(futimens(fd, times), 0);
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ASSERT_EQ(linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (p.out + "bounce.txt").c_str(), AT_SYMLINK_FOLLOW), 0);
        close(fd);
    }
    for (int fd : held) close(fd);
    if (!same_inode) GTEST_SKIP() << "the file system gave no inode number twice";
    EXPECT_TRUE(WaitFor([&] { return fs::exists(p.in + "bounce.txt"); }, 20)) << "the other file was never offered";
    p.Stop();
    EXPECT_EQ(ReadText(p.in + "bounce.txt"), "other version");
}

// A waiting file that leaves the outgoing folder and comes back is counted
// anew, whether or not anything else stood in the folder meanwhile (its
// pause lasts while the test holds the pauses' clock).
TEST(FgRefusedFiles, AWaitingFileTakenOutAndQueuedAgainIsOfferedAnew) {
    QuickPasses quick;
    HeldPauses pauses;
    for (const bool companion : {true, false}) {
        SCOPED_TRACE(companion ? "another file stays in the folder" : "the folder is empty meanwhile");
        RefusalPair p;
        p.srv.cfg.use_error_in = false;
        p.srv.cfg.mode_same_file = "ERROR";
        WriteText(p.in + "bounce.txt", "in the way");
        WriteText(p.out + "bounce.txt", "the file");
        // A file that is never sent and stays: the empty one.
        if (companion) WriteText(p.out + "stays.txt", "");
        OfferCounter offers(p.srv);
        p.Start();
        ASSERT_TRUE(WaitFor([&] { return offers.Pairs() >= 8; }, 60)) << offers.Pairs();
        ASSERT_TRUE(p.PassesGoOn());
        // Taken out while two passes list the folder, the receiver mended,
        // and queued again.
        const std::string aside = p.cli.root + "/aside.txt";
        ListingCounter listings(p.cli_q.out_dir);
        ASSERT_EQ(rename((p.out + "bounce.txt").c_str(), aside.c_str()), 0);
        const size_t listed = listings.Listings();
        ASSERT_TRUE(WaitFor([&] { return listings.Listings() >= listed + 5; }, 30));
        ASSERT_EQ(unlink((p.in + "bounce.txt").c_str()), 0);
        ASSERT_EQ(rename(aside.c_str(), (p.out + "bounce.txt").c_str()), 0);
        EXPECT_TRUE(WaitFor([&] { return fs::exists(p.in + "bounce.txt"); }, 20)) << "never offered again";
    }
}

// So is a file refused for its name: taken out of a folder left empty and
// put back, it stays anew, and is said again.
TEST(FgRefusedFiles, ARefusedNamePutBackIntoItsFolderIsSaidAgain) {
    QuickPasses quick;
    RefusalPair p;
    const std::string long_name = NameOf(250);
    WriteText(p.out + long_name, "long");
    const size_t mark = MainLog().size();
    auto said = [&] { return RecordsWith(MainLog().substr(mark), "Имя файла слишком длинное", p.out + long_name); };
    p.Start();
    ASSERT_TRUE(WaitFor([&] { return said() == 1; }, 60));
    const std::string aside = p.cli.root + "/aside.txt";
    ListingCounter listings(p.cli_q.out_dir);
    ASSERT_EQ(rename((p.out + long_name).c_str(), aside.c_str()), 0);
    const size_t listed = listings.Listings();
    ASSERT_TRUE(WaitFor([&] { return listings.Listings() >= listed + 5; }, 30));
    ASSERT_EQ(rename(aside.c_str(), (p.out + long_name).c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return said() == 2; }, 20)) << MainLog().substr(mark);
    ASSERT_TRUE(p.PassesGoOn());
    p.Stop();
    EXPECT_EQ(said(), 2u) << MainLog().substr(mark);
}

// One pass says an empty file in the report log; the file, filled later
// under a name the receiver would refuse, is never sent and must be said in
// the main log. And a file refused for its name, emptied later, is said in
// the report log as every empty file is.
TEST(FgRefusedFiles, AFileRefusedForItsNameIsSaidWhateverItHeldBefore) {
    QuickPasses quick;
    struct Case {
        const char* name;
        std::string file;
        bool empty_first;
        const char* said;  // the record that must name the file
    };
    const std::string long_name = NameOf(250);
    const std::vector<Case> cases = {
        {"empty, then filled, long name", long_name, true, "Имя файла слишком длинное"},
        {"empty, then filled, control character", "ctl\x7f.txt", true, "управляющие символы"},
        {"refused, then emptied, long name", long_name, false, "Пустой файл не отправляется"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefusalPair p;
        const std::string path = p.out + c.file;
        const std::string shown = p.out + qm_escape_control(c.file);
        WriteText(path, c.empty_first ? "" : "data");
        const size_t mark = MainLog().size();
        const size_t report_mark = ReportLog().size();
        p.Start();
        // The pass that sent the mark may say the file after it.
        ASSERT_TRUE(p.PassesGoOn());
        ASSERT_TRUE(p.PassesGoOn());
        const std::string first = c.empty_first ? ReportLog().substr(report_mark) : MainLog().substr(mark);
        ASSERT_EQ(CountOf(first, shown), 1u) << first;
        // Changed the way a queued file should be: made elsewhere, moved in.
        const std::string made = p.cli.root + "/made";
        WriteText(made, c.empty_first ? "data" : "");
        ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);
        ASSERT_TRUE(p.PassesGoOn());
        ASSERT_TRUE(p.PassesGoOn());
        p.Stop();
        const std::string log = std::string(c.said) == "Пустой файл не отправляется" ? ReportLog().substr(report_mark)
                                                                                    : MainLog().substr(mark);
        EXPECT_EQ(RecordsWith(log, c.said, shown), 1u) << log;
        EXPECT_TRUE(fs::exists(path)) << "left where it is";
    }
}

// What is not a regular file, or a link, stays where it is and is said
// once in the main log: a named pipe, and links to an empty file and to a
// device, as a link to a file with data is.
TEST(FgRefusedFiles, WhatIsNotARegularFileIsSaidOnce) {
    QuickPasses quick;
    RefusalPair p;
    const std::string target = p.cli.root + "/target";
    const std::string empty_target = p.cli.root + "/empty_target";
    WriteText(target, "data");
    WriteText(empty_target, "");
    ASSERT_EQ(symlink(target.c_str(), (p.out + "link_to_data").c_str()), 0);
    ASSERT_EQ(symlink(empty_target.c_str(), (p.out + "link_to_empty").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (p.out + "link_to_null").c_str()), 0);
    ASSERT_EQ(mkfifo((p.out + "pipe").c_str(), 0600), 0);
    const size_t mark = MainLog().size();
    p.Start();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.PassesGoOn());
    p.Stop();
    const std::string log = MainLog().substr(mark);
    for (const char* name : {"link_to_data", "link_to_empty", "link_to_null", "pipe"}) {
        EXPECT_EQ(CountOf(log, p.out + name), 1u) << name << "\n" << log;
        EXPECT_TRUE(fs::symlink_status(p.out + name).type() != fs::file_type::not_found) << name;
    }
}

// A data file under the longest name the sender takes (243 bytes) arrives,
// and so does its receipt: the receiver queues it back under the name with
// ".rcp" (247 bytes, its signature's 251, as long as a header may name). A
// longer data name, whose receipt could not come back, stays with the
// sender, said once.
TEST(FgRefusedFiles, TheReceiptOfTheLongestNameComesBack) {
    QuickPasses quick;
    RefusalPair p;
    const std::string longest = NameOf(243);
    const std::vector<std::string> too_long = {NameOf(244), NameOf(247)};
    WriteText(p.out + longest, "x");
    for (const std::string& n : too_long) WriteText(p.out + n, "x");
    const size_t mark = MainLog().size();
    p.Start();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(p.in + longest); }, 60)) << MainLog().substr(mark);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(p.cli_q.ticket_dir + "/" + longest + ".rcp"); }, 20))
        << MainLog().substr(mark);
    auto said = [&](const std::string& n) {
        return RecordsWith(MainLog().substr(mark), "Имя файла слишком длинное", p.out + n) == 1;
    };
    EXPECT_TRUE(WaitFor([&] { return std::all_of(too_long.begin(), too_long.end(), said); }, 20))
        << MainLog().substr(mark);
    p.Stop();
    for (const std::string& n : too_long) {
        EXPECT_TRUE(said(n)) << n.size();
        EXPECT_FALSE(fs::exists(p.in + n)) << n.size();
        EXPECT_EQ(ReadText(p.out + n), "x") << n.size();
    }
    EXPECT_TRUE(FilesBelow(p.srv_q.out_dir).empty()) << "receipts left with the server";
}

// Two queues, the outgoing folder of one inside the other's: a file of the
// inner queue refused for its name is said once, and one whose pair the
// receiver refuses is offered 8 times and then waits (while the test holds
// the pauses' clock), as in a folder of its own.
TEST(FgRefusedFiles, AQueueFolderInsideAnotherKeepsItsRefusals) {
    QuickPasses quick;
    HeldPauses pauses;
    RefusalPair p;
    p.srv.cfg.use_error_in = false;
    p.srv.cfg.mode_same_file = "ERROR";
    QmQueue srv_q2 = MakeQueue("Q2", p.srv.root + "/q2");
    QmQueue cli_q2 = MakeQueue("Q2", p.cli.root + "/q2");
    cli_q2.out_dir = p.cli_q.out_dir + "/inner";
    fs::create_directories(cli_q2.out_dir);
    OursAlone(p.cli_q.out_dir);
    p.srv.cfg.fs_allow[0].fs_queue.push_back(srv_q2);
    p.cli.cfg.fc_queue.push_back(cli_q2);
    const std::string inner = cli_q2.out_dir + "/";
    const std::string long_name = NameOf(250);
    WriteText(inner + long_name, "long");
    WriteText(srv_q2.in_dir + "/bounce.txt", "in the way");
    WriteText(inner + "bounce.txt", "bounce");
    OfferCounter offers(p.srv, "Q2");
    const size_t mark = MainLog().size();
    p.Start();
    ASSERT_TRUE(WaitFor([&] { return offers.Pairs() >= 8; }, 60)) << offers.Pairs();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.PassesGoOn());
    p.Stop();
    const std::string log = MainLog().substr(mark);
    EXPECT_EQ(offers.Pairs(), 8u) << "offers of the refused pair";
    EXPECT_EQ(RecordsWith(log, "Получатель не смог принять пару файлов", inner + "bounce.txt"), 1u);
    EXPECT_EQ(RecordsWith(log, "Имя файла слишком длинное", inner + long_name), 1u);
}

// The receiver refuses every pair (its incoming folder is gone, and there
// is no error folder) for longer than a file's 8 offers, then takes them
// again. Each refused file is said once when first refused; after its 8th
// refusal it waits, said once with the receiver's code in words, where the
// cause is and when it is offered next; it is offered again each time its
// pause runs out (the pause doubling from the pass interval), with no other
// record; a file queued meanwhile goes at once; and once the receiver takes
// pairs again every file arrives as its pause runs out, without a restart
// of the client or of its connections, said once more when it goes. The
// pauses run on a clock the test moves; the passes go ten times as fast.
TEST(FgRefusedFiles, ARefusedFileGoesOnceTheReceiverTakesItAgain) {
    QuickPasses quick;
    HeldPauses pauses;
    RefusalPair p;
    p.srv.cfg.use_error_in = false;
    const std::vector<std::string> files = {"a.txt", "b.txt"};
    ASSERT_TRUE(fs::remove(p.srv_q.in_dir));
    for (const std::string& f : files) WriteText(p.out + f, "file " + f);
    OfferCounter offers(p.srv);
    const size_t mark = MainLog().size();
    auto records = [&](const char* what, const std::string& f) {
        return RecordsWith(MainLog().substr(mark), what, p.out + f);
    };
    const char* const waits = "файл ожидает в очереди";
    const char* const went = "Файл отправлен после отказов получателя";
    auto each = [&](const char* what, size_t n) {
        return std::all_of(files.begin(), files.end(), [&](const std::string& f) { return records(what, f) == n; });
    };
    p.Start();
    const size_t attempts = files.size() * FG_REFUSED_ATTEMPTS;
    ASSERT_TRUE(WaitFor([&] { return offers.Pairs() >= attempts; }, 60)) << offers.Pairs();
    EXPECT_TRUE(WaitFor([&] { return each(waits, 1); })) << MainLog().substr(mark);
    {
        const std::string log = MainLog().substr(mark);
        const std::string next = QmInfo::GetDateAndTime(g_pause_at.load() + 1);
        for (const std::string& f : files) {
            SCOPED_TRACE(f);
            EXPECT_EQ(records(FG_REFUSED_TEXT, f), 1u) << log;
            EXPECT_EQ(RecordsWith(log, "не смог разместить пару файлов", p.out + f), 2u) << log;
            EXPECT_EQ(RecordsWith(log, "смотрите журнал получателя", p.out + f), 2u) << log;
        }
        EXPECT_EQ(RecordsWith(log, waits, next), files.size()) << log;
    }
    // While their pauses last, the passes go on without them.
    ListingCounter listings(p.cli_q.out_dir);
    ASSERT_TRUE(WaitFor([&] { return listings.Listings() >= 6; }, 30));
    EXPECT_EQ(offers.Pairs(), attempts);
    // Each offered once as its pause runs out, refused again: no record.
    pauses.Pass(1);
    EXPECT_TRUE(WaitFor([&] { return offers.Pairs() >= attempts + files.size(); }, 30)) << offers.Pairs();
    const size_t listed = listings.Listings();
    ASSERT_TRUE(WaitFor([&] { return listings.Listings() >= listed + 6; }, 30));
    EXPECT_EQ(offers.Pairs(), attempts + files.size());
    // The receiver takes pairs again: a file queued now goes at once, the
    // refused ones when their pause (now doubled) has run out.
    ASSERT_TRUE(fs::create_directory(p.srv_q.in_dir));
    ASSERT_TRUE(p.PassesGoOn());
    for (const std::string& f : files) EXPECT_FALSE(fs::exists(p.in + f)) << f;
    pauses.Pass(2);
    for (const std::string& f : files) {
        EXPECT_TRUE(WaitFor([&] { return ReadText(p.in + f) == "file " + f; }, 30)) << f;
    }
    EXPECT_TRUE(WaitFor([&] { return each(went, 1); })) << MainLog().substr(mark);
    EXPECT_EQ(p.server.Started(), 2u) << "the client connected anew";
    p.Stop();
    EXPECT_TRUE(each(waits, 1)) << MainLog().substr(mark);
    EXPECT_TRUE(each(FG_REFUSED_TEXT, 1)) << MainLog().substr(mark);
    EXPECT_TRUE(FilesBelow(p.cli_q.out_dir).empty()) << ::testing::PrintToString(FilesBelow(p.cli_q.out_dir));
}

// The receiver refuses every pair (its incoming folder is gone, and there
// is no error folder). Its main log names each file at its first refusal,
// the failure nested, and writes nothing of the refusals that follow within
// the minute (the refusals' clock is held). Taken out of the sender's
// queue, the files are offered no more: a minute on, the connection that
// waits for the next pair writes each file's count within seconds. A file
// queued again once the receiver is mended is said to be taken after its
// refusals.
TEST(FgRefusedFiles, TheReceiverWritesAFilesRepeatedRefusalsAsOneCount) {
    QuickPasses quick;
    HeldPauses pauses;
    RefusalPair p;
    p.srv.cfg.use_error_in = false;
    ASSERT_TRUE(fs::remove(p.srv_q.in_dir));
    const std::vector<std::string> files = {"a.txt", "b.txt"};
    for (const std::string& f : files) WriteText(p.out + f, "file " + f);
    OfferCounter offers(p.srv);
    QmFile file_ops;
    const std::string work = p.srv.fg.GetTmpDir(file_ops, "alice", "Q1", "in");
    const size_t mark = MainLog().size();
    auto log = [&] { return MainLog().substr(mark); };
    const char* const full = "Ошибка приема пары файлов";
    const char* const still = "Получатель по-прежнему не может принять пару файлов";
    const char* const taken = "Пара файлов принята после отказов";
    // The one record of what that names the file, with its counts.
    auto counted = [&](const char* what, const std::string& f, uint64_t since, uint64_t total) {
        const std::string file = (what == taken ? std::string(taken) + ": " : std::string("Файл: ")) + f + "\n";
        return RecordsWith(log(), what, file + "Очередь: Q1\nЛогин: alice\n") == 1 &&
               RecordsWith(log(), file,
                           "Отказов с предыдущей записи: " + std::to_string(since) +
                               "\nОтказов всего: " + std::to_string(total) + "\n") == 1;
    };
    p.Start();
    // Eight refusals of each file, settled: its first in full, and no more.
    ASSERT_TRUE(WaitFor([&] { return offers.Pairs() >= files.size() * FG_REFUSED_ATTEMPTS && FilesBelow(work).empty(); },
                        60))
        << offers.Pairs();
    for (const std::string& f : files) {
        EXPECT_EQ(RecordsWith(log(), full, "\n" + f + "\nQ1\nalice\n"), 1u) << f << log();
    }
    EXPECT_EQ(CountOf(log(), "Ошибка открытия каталога"), files.size()) << log();
    EXPECT_EQ(CountOf(log(), still), 0u) << log();
    // Taken out while they wait; a minute on, their counts come without
    // another offer.
    for (const std::string& f : files) ASSERT_EQ(unlink((p.out + f).c_str()), 0);
    pauses.Pass(61);
    for (const std::string& f : files) {
        EXPECT_TRUE(WaitFor([&] { return counted(still, f, 7, 8); }, 30)) << f << log();
    }
    // The receiver mended, b.txt queued again goes at once.
    ASSERT_TRUE(fs::create_directory(p.srv_q.in_dir));
    WriteText(p.out + "b.txt", "file b.txt");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(p.in + "b.txt"); }, 30));
    EXPECT_TRUE(WaitFor([&] { return counted(taken, "b.txt", 0, 8); }, 30)) << log();
    p.Stop();
    EXPECT_EQ(offers.Pairs(), files.size() * FG_REFUSED_ATTEMPTS + 1);
    EXPECT_EQ(CountOf(log(), full), files.size()) << log();
    EXPECT_EQ(CountOf(log(), still), files.size()) << log();
    EXPECT_EQ(CountOf(log(), taken), 1u) << log();
}
