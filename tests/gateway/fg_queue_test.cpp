// The file gateway's queue helpers and archive copies: work folders, queue
// look-up, the stoppable pause, quiet deletion and the sub-folder template.
#include "fs_test_util.h"

using namespace fstest;

namespace {

// Members initialise in declaration order: cfg outlives rig, which points to it, and fgw's
// initialiser reads rig. The constructor body runs after that, so dir_tmp and use_id get their
// values once the gateway is already built, and the tests expect those later values to count.
struct QueueSvc {
    QueueSvc() {
        root = MakeTempDir("fgq");
        rig.m_context.dir_tmp = root + "/tmp";
        rig.m_context.use_id = "p7";
        rig.m_config = &cfg;
    }
    QmConfig cfg;
    RoomRig rig;
    QmFileGateway fgw{rig.m_ctx, rig.m_context.dir_tmp, rig.m_context.use_id};
    // The pair exchange both sides share, below the gateway's door.
    QmFgExchange& fg = QmFileGatewayTestSeam::Exchange(fgw);
    QmFile file;
    std::string root;
};

std::vector<uint64_t> g_sleeps;
int RecordSleep(uint64_t micro) {
    g_sleeps.push_back(micro);
    return 0;
}

QmThread* g_stop_after_first = nullptr;
// Raises the stop flag during the slice, as another thread would. g_stop_after_first must point to
// a live thread before this is installed.
int StopAfterFirst(uint64_t micro) {
    g_sleeps.push_back(micro);
    g_stop_after_first->SetSignalStop(true);
    return 0;
}

// 5 March 2026, 07:08:09 local time. A tm_isdst of -1 leaves summer time to mktime, so the hour
// stays 7 in the local zone.
time_t FixedClock() {
    struct tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace

TEST(FileGatewayQueue, WorkFoldersAreOneLevelEach) {
    QueueSvc s;
    EXPECT_EQ(s.fg.GetTmpDir(s.file, "", "QUEUE1", "out"), s.root + "/tmp/p7/queue1/out");
    EXPECT_TRUE(fs::is_directory(s.root + "/tmp/p7/queue1/out"));
    // Case folding covers Cyrillic too, and an empty level is left out instead of giving a double
    // slash.
    EXPECT_EQ(s.fg.GetTmpDir(s.file, "Иван", "ОЧЕРЕДЬ", "in"), s.root + "/tmp/p7/иван/очередь/in");
    EXPECT_EQ(s.fg.GetTmpDir(s.file, "", "", ""), s.root + "/tmp/p7");
    for (const char* bad : {"..", ".", "a/b", "/", "a\nb"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(s.fg.GetTmpDir(s.file, "", bad, "in"), QmErr);
        EXPECT_THROW(s.fg.GetTmpDir(s.file, bad, "q", "in"), QmErr);
    }
    EXPECT_EQ(FilesBelow(s.root).size(), 0u);
    // A refused name must leave no folder behind: with "." as the first level, the path would have
    // come down to tmp/p7/q/in.
    EXPECT_FALSE(fs::exists(s.root + "/tmp/p7/q"));
}

TEST(FileGatewayQueue, QueueLookUpIgnoresCase) {
    QueueSvc s;
    std::vector<QmQueue> queues(3);
    const char* ids[] = {"alpha", "очередь", "Alpha"};
    // Entries 0 and 2 differ only in case, so their order decides which one a look-up returns.
    for (size_t i = 0; i < queues.size(); ++i) {
        queues[i].id_queue = ids[i];
        queues[i].crc = QmFile::MakeCrc32Lower(ids[i]);
    }
    std::string id = "ОЧЕРЕДЬ";
    EXPECT_EQ(s.fg.FindQueue(queues, id), &queues[1]);
    id = "ALPHA";
    EXPECT_EQ(s.fg.FindQueue(queues, id), &queues[0]);
    id = "beta";
    EXPECT_EQ(s.fg.FindQueue(queues, id), nullptr);
}

TEST(FileGatewayQueue, PauseInEightSecondSlices) {
    QueueSvc s;
    QmThread t;
    QmSetSleep(RecordSleep);
    struct Case {
        unsigned seconds;
        std::vector<uint64_t> slices;
    };
    // 20 seconds split into 8 + 8 + 4; 16 gives no empty slice at the end, and 0 makes no sleep
    // call.
    for (const Case& c : std::vector<Case>{{20, {8, 8, 4}}, {16, {8, 8}}, {5, {5}}, {0, {}}}) {
        g_sleeps.clear();
        s.fg.SleepThread(&t, c.seconds);
        std::vector<uint64_t> want;
        for (uint64_t x : c.slices) want.push_back(x * 1000000);
        EXPECT_EQ(g_sleeps, want) << c.seconds;
    }
    // A stop request set: 0 seconds still return at once; otherwise the
    // pause ends after the slice in which it came.
    t.SetSignalStop(true);
    g_sleeps.clear();
    EXPECT_NO_THROW(s.fg.SleepThread(&t, 0));
    t.SetSignalStop(false);
    g_stop_after_first = &t;
    QmSetSleep(StopAfterFirst);
    try {
        s.fg.SleepThread(&t, 20);
        ADD_FAILURE() << "no stop";
    } catch (const QmExit& e) {
        EXPECT_EQ(e.GetCode(), QMSK_EXIT_SIGNAL);
    }
    // The remaining 12 seconds are not slept.
    EXPECT_EQ(g_sleeps.size(), 1u);
    // The hook is global and would otherwise keep a function that writes through a pointer to this
    // test's local thread.
    QmSetSleep(nullptr);
}

TEST(FileGatewayQueue, QuietDeletion) {
    QueueSvc s;
    std::string empty, missing = s.root + "/none", folder = s.root + "/dir", file = s.root + "/f";
    fs::create_directories(folder);
    WriteText(file, "x");
    EXPECT_NO_THROW(s.fg.DelFileIfNamed(s.file, empty));
    EXPECT_NO_THROW(s.fg.DelFileIfNamed(s.file, missing));
    // A folder under the given name is left in place without an error.
    EXPECT_NO_THROW(s.fg.DelFileIfNamed(s.file, folder));
    EXPECT_TRUE(fs::is_directory(folder));
    s.fg.DelFileIfNamed(s.file, file);
    EXPECT_FALSE(fs::exists(file));
}

TEST(FileGatewayQueue, ArchiveCopiesAndTheirSubFolder) {
    QueueSvc s;
    QmSetClock(FixedClock);
    std::string data = s.root + "/d.txt", sign = s.root + "/w/d.txt.p7d", queue = "Q9";
    fs::create_directories(s.root + "/w");
    WriteText(data, "data");
    WriteText(sign, "sign");
    s.cfg.login = "client1";
    s.cfg.use_sub_dir = true;
    // QUEUE stands twice on purpose: only its first occurrence is replaced, the second stays as
    // text in the folder name.
    s.cfg.sub_dir = "%%YYYY%%/%%MM%%/%%DD%%/%%LOGIN%%/%%QUEUE%%-%%QUEUE%%-%%TIME%%";
    s.cfg.catalog_archive_in = s.root + "/ain";
    s.cfg.catalog_archive_out = s.root + "/aout/";
    s.cfg.catalog_error_in = s.root + "/err";
    // The empty login falls back to cfg.login. The last two flags choose the folder: false, true
    // is the incoming archive; true, false below is the error folder; false, false is the outgoing
    // archive. The signature comes from another folder but lands beside the data under its own
    // file name.
    s.fg.CopyFileToArchiveOrError(s.file, data, sign, "", queue, false, true);
    const std::string in = s.root + "/ain/2026/03/05/client1/Q9-%%QUEUE%%-070809/";
    EXPECT_EQ(ReadText(in + "d.txt"), "data");
    EXPECT_EQ(ReadText(in + "d.txt.p7d"), "sign");
    s.fg.CopyFileToArchiveOrError(s.file, data, sign, "server-login", queue, true, false);
    EXPECT_TRUE(fs::exists(s.root + "/err/2026/03/05/server-login/Q9-%%QUEUE%%-070809/d.txt"));
    s.cfg.use_sub_dir = false;
    s.fg.CopyFileToArchiveOrError(s.file, data, sign, "", queue, false, false);
    EXPECT_TRUE(fs::exists(s.root + "/aout/d.txt.p7d"));
    // Switched off or without a folder: nothing, and no error.
    s.cfg.use_archive_out = false;
    s.cfg.catalog_archive_in = "";
    EXPECT_NO_THROW(s.fg.CopyFileToArchiveOrError(s.file, data, sign, "", queue, false, true));
    EXPECT_NO_THROW(s.fg.CopyFileToArchiveOrError(s.file, data, sign, "", queue, false, false));
    QmSetClock(nullptr);
}
