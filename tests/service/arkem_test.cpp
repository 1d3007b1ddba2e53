// The service object: signal words, sliced sleeps, the last-error file,
// clearing for a new run, the debug-log switch, leftover signal files, the
// main-log record, the session-end judgement and a worker left attached.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/conn_helpers.h"
#include "room_seams.h"
#include "transfer_util.h"

using namespace svctest;

TEST(ArkemSignal, WordsTakenFromTheInputFile) {
    struct Case {
        const char* content;
        bool cluster;
        QmStopWord word;
    } cases[] = {
        {" stop\r\n", false, QmStopWord::kStop},
        {"STOP", true, QmStopWord::kStop},
        {"SUSPEND", false, QmStopWord::kNone},
        {"SUSPEND", true, QmStopWord::kSuspend},
        {"PROCEED", false, QmStopWord::kNone},
        {"PROCEED", true, QmStopWord::kNone},
        {"STOPPED", false, QmStopWord::kNone},
        {"", false, QmStopWord::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        Service s;
        s.cfg.is_crypto_init = c.cluster;
        s.cfg.preloading_key = c.cluster;
        WriteWord(s.input, c.content);
        EXPECT_EQ(s.svc.ReadStopWord(), c.word);
        // The word is consumed whatever it was.
        EXPECT_FALSE(Exists(s.input));
        EXPECT_FALSE(Exists(s.input + ".tmp"));
    }
}

TEST(ArkemSignal, SuspendThenStopInClusterModeAndKeep) {
    Service s;
    s.cfg.is_crypto_init = true;
    s.cfg.preloading_key = true;
    WriteWord(s.input, "SUSPEND");
    EXPECT_EQ(s.svc.ReadStopWord(), QmStopWord::kSuspend);
    WriteWord(s.input, "STOP\n");
    EXPECT_EQ(s.svc.ReadStopWord(), QmStopWord::kStop);
    // Kept: the word stays for the next reader.
    WriteWord(s.input, "proceed");
    std::string word;
    EXPECT_TRUE(s.svc.m_signal.ReadSignal(word, true));
    EXPECT_EQ(word, "PROCEED");
    EXPECT_EQ(ReadText(s.input), "proceed");
}

// The stop word read by any wait of a run is the run's: every later look
// answers from memory without taking another word from the file, and
// reading it changes nothing else of the service (a one-time timer's last
// pass is its own matter). The next run starts with nothing remembered.
TEST(ArkemSignal, AStopWordReadIsRememberedForTheRun) {
    for (bool cluster : {false, true}) {
        SCOPED_TRACE(cluster ? "cluster" : "plain");
        Service s;
        SleepSeam seam;
        s.cfg.is_crypto_init = cluster;
        s.cfg.preloading_key = cluster;
        const QmStopWord word = cluster ? QmStopWord::kSuspend : QmStopWord::kStop;
        WriteWord(s.input, cluster ? "SUSPEND" : "STOP");
        EXPECT_TRUE(s.svc.m_ctx.StopRequested());
        EXPECT_FALSE(s.svc.m_stop) << "reading the word is no last pass";
        EXPECT_EQ(s.svc.m_ctx.StopWord(), word);
        WriteWord(s.input, "PROCEED");
        EXPECT_TRUE(s.svc.m_ctx.StopRequested());
        EXPECT_TRUE(s.svc.m_ctx.Sleep(20));
        EXPECT_EQ(ReadText(s.input), "PROCEED") << "nothing more is read once the word is known";
        s.svc.Clear(false);
        EXPECT_EQ(s.svc.m_ctx.StopWord(), QmStopWord::kNone);
        EXPECT_FALSE(s.svc.m_ctx.StopRequested()) << "a new run remembers nothing";
    }
}

// A file at the input name that says it holds more than a word (64 MiB,
// nearly all of it a hole) is no word: the look refuses it with one record
// and takes it out of the way, and STOP written next stops as ever.
TEST(ArkemSignal, AFileLargerThanAWordIsRefusedWithOneRecord) {
    Service s;
    const std::string log = s.dir + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    WriteWord(s.input, "STOP", off_t{64} << 20);
    EXPECT_EQ(s.svc.ReadStopWord(), QmStopWord::kNone);
    EXPECT_FALSE(Exists(s.input));
    EXPECT_EQ(s.svc.ReadStopWord(), QmStopWord::kNone);
    WriteWord(s.input, "STOP");
    EXPECT_EQ(s.svc.ReadStopWord(), QmStopWord::kStop);
    const std::string text = Exists(log) ? ReadText(log) : "";
    size_t records = 0;
    for (size_t p = text.find("____ERROR____"); p != std::string::npos; p = text.find("____ERROR____", p + 1)) ++records;
    EXPECT_EQ(records, 1u) << text;
    EXPECT_NE(text.find("Размер файла превышает допустимое значение"), std::string::npos) << text;
    LogFileGlobal.SetLogFile("");
}

TEST(ArkemSignal, NoFileOrNoPathIsFalseAndLogsNothing) {
    Service s;
    std::string log = s.dir + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    EXPECT_EQ(s.svc.ReadStopWord(), QmStopWord::kNone);
    Arkem bare;
    EXPECT_EQ(bare.ReadStopWord(), QmStopWord::kNone);
    EXPECT_FALSE(bare.IsClusterMode());
    EXPECT_FALSE(Exists(log));
    LogFileGlobal.SetLogFile("");
}

// A take file left by a reader killed half-way never hides STOP; DelSignal
// clears it with the rest.
TEST(ArkemSignal, StaleTakeFileNeverHidesStop) {
    Service s;
    std::string log = s.dir + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    WriteText(s.input + ".tmp", "SUSPEND");
    WriteWord(s.input, "STOP");
    EXPECT_EQ(s.svc.ReadStopWord(), QmStopWord::kStop);
    EXPECT_FALSE(Exists(log)) << ReadText(log);
    EXPECT_TRUE(Exists(s.input + ".tmp"));
    WriteWord(s.input, "STOP");
    WriteText(s.output, "STOPPED");
    s.svc.DelSignal();
    EXPECT_FALSE(Exists(s.input));
    EXPECT_FALSE(Exists(s.input + ".tmp"));
    EXPECT_FALSE(Exists(s.output));
    WriteWord(s.input, "STOP");
    EXPECT_EQ(s.svc.ReadStopWord(), QmStopWord::kStop);
    // Nothing there: nothing happens, nothing is raised.
    EXPECT_NO_THROW(s.svc.DelSignal());
    LogFileGlobal.SetLogFile("");
}

TEST(ArkemSleep, SlicesOfEightSecondsWithALookAfterEach) {
    struct Case {
        uint32_t seconds;
        std::vector<uint64_t> pauses;
    } cases[] = {
        {0, {}},
        {5, {5000000}},
        {8, {8000000}},
        {20, {8000000, 8000000, 4000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        Service s;
        SleepSeam seam;
        EXPECT_FALSE(s.svc.m_ctx.Sleep(c.seconds));
        EXPECT_EQ(g_pauses, c.pauses);
    }
}

TEST(ArkemSleep, StopAfterTheFirstSliceEndsTheSleep) {
    Service s;
    SleepSeam seam;
    WriteWord(s.input, "STOP");
    EXPECT_TRUE(s.svc.m_ctx.Sleep(20));
    EXPECT_EQ(g_pauses, std::vector<uint64_t>{8000000});
    // Sleep(0) does not even look at the file.
    WriteWord(s.input, "STOP");
    EXPECT_FALSE(s.svc.m_ctx.Sleep(0));
    EXPECT_TRUE(Exists(s.input));
}

TEST(ArkemErrorFile, PathOfTheLastErrorFile) {
    struct Case {
        bool need_save;
        const char* catalog;
        const char* file;
        bool result;
        const char* path;
    } cases[] = {
        {false, "/var/err", "last.txt", false, "unchanged"},
        {true, "/var/err", "", false, "unchanged"},
        {true, "", "last.txt", false, "unchanged"},
        {true, "/var/err", "last.txt", true, "/var/err/last.txt"},
        {true, "/var/err/", "last.txt", true, "/var/err/last.txt"},
    };
    for (const Case& c : cases) {
        Service s;
        s.cfg.error_need_save = c.need_save;
        s.cfg.error_catalog = c.catalog;
        s.cfg.error_file = c.file;
        std::string path = "unchanged";
        EXPECT_EQ(s.svc.GetSaveErrorFile(path), c.result);
        EXPECT_EQ(path, c.path);
    }
}

TEST(ArkemClear, ANewRunStartsFromEmptyState) {
    Service s;
    // A file received before STOP: a receive after it ends at its first step.
    ASSERT_TRUE(ReceiveEmptyFile(s, s.dir, "x"));
    ASSERT_EQ(s.svc.m_transfer.Received().m_name, "x");
    s.svc.m_stop = true;
    WriteWord(s.input, "STOP");
    ASSERT_TRUE(s.svc.m_ctx.StopRequested());
    s.svc.m_base_hour = 3;
    s.svc.m_period = 9;
    s.svc.m_modify_seen = true;
    s.svc.m_modify_crc = 7;
    QmIpGatewaySeam::SendRecord(s.svc.m_ipgw).m_id = 5;
    QmFileGatewayTestSeam::ClientRecvWorker(s.svc.m_fgw).m_send_bytes = 5;
    QmIpGatewaySeam::SendRecord(s.svc.m_ipgw).SetSignalStop(true);
    QmFileGatewayTestSeam::ClientRecvWorker(s.svc.m_fgw).SetStoped(true);
    QmFileGatewayTestSeam::ClientRecvWorker(s.svc.m_fgw).SetStarted(true);
    s.svc.Clear(false);
    EXPECT_FALSE(s.svc.m_stop || s.svc.m_modify_seen);
    EXPECT_EQ(s.svc.m_ctx.StopWord(), QmStopWord::kNone);
    EXPECT_EQ(s.svc.m_base_hour, 0);
    EXPECT_EQ(s.svc.m_period, 0);
    EXPECT_EQ(s.svc.m_modify_crc, 0u);
    EXPECT_TRUE(s.svc.m_transfer.Received().m_name.empty());
    EXPECT_EQ(QmIpGatewaySeam::SendRecord(s.svc.m_ipgw).m_id, 0u);
    EXPECT_EQ(QmFileGatewayTestSeam::ClientRecvWorker(s.svc.m_fgw).m_send_bytes, 0u);
    EXPECT_FALSE(QmIpGatewaySeam::SendRecord(s.svc.m_ipgw).GetSignalStop());
    EXPECT_FALSE(QmFileGatewayTestSeam::ClientRecvWorker(s.svc.m_fgw).GetStoped());
    EXPECT_FALSE(QmFileGatewayTestSeam::ClientRecvWorker(s.svc.m_fgw).GetStarted());
    EXPECT_EQ(s.svc.m_context.use_id, "p1");
    EXPECT_EQ(s.svc.m_config, &s.cfg);
}

TEST(ArkemDebugLog, OnlyTheDebugSwitchTurnsItOn) {
    Service s;
    QmFile f;
    QmSetDebugLog(f, s.svc.m_config, false, true, "/logs", "debug_socket.log");
    EXPECT_FALSE(f.GetDebugLog());
    EXPECT_FALSE(f.GetExtDebugLog());
    EXPECT_TRUE(f.m_debug_log_file.empty());
    QmSetDebugLog(f, s.svc.m_config, true, false, "/logs", "debug_socket.log");
    EXPECT_TRUE(f.GetDebugLog());
    EXPECT_FALSE(f.GetExtDebugLog());
    EXPECT_EQ(f.m_debug_log_file, "/logs/debug_socket.log");
    QmSetDebugLog(f, s.svc.m_config, true, true, "", "d.log");
    EXPECT_EQ(f.m_debug_log_file, "/d.log");
}

// A socket's debug log rotates over the profile's log size like every other
// log, the version record first; many sockets share it and rotate it once.
TEST(ArkemDebugLog, SocketDebugLogRotatesOverTheSizeLimit) {
    Service s;
    s.cfg.log_size = 1;  // kilobytes
    const std::string log = s.dir + "/debug_socket.log";
    QmFile a, b;  // two sockets' debug-log parts
    QmSetDebugLog(a, s.svc.m_config, true, false, s.dir, "debug_socket.log");
    QmSetDebugLog(b, s.svc.m_config, true, false, s.dir, "debug_socket.log");
    QmInfo info;
    info.AddRow("row", std::string(300, 'r'));
    for (int i = 0; i < 4; ++i) a.PrintDebugLogFile(info);
    b.PrintDebugLogFile(info);
    ASSERT_TRUE(Exists(s.dir + "/debug_socket~1.log"));
    EXPECT_FALSE(Exists(s.dir + "/debug_socket~2.log"));
    const std::string fresh = ReadText(log);
    EXPECT_NE(fresh.find("Программа Vaderuv Версия 1.0.1"), std::string::npos) << fresh;
    EXPECT_LT(fresh.size(), 1024u);
}

TEST(ArkemLog, RecordCarriesTheProfileId) {
    Service s;
    std::string log = s.dir + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    s.svc.WriteToLog("Запуск", "ok", true, "Второй", "два");
    s.svc.WriteToLog("Один", "1", false, "Скрыт", "нет");
    LogFileGlobal.SetLogFile("");
    std::string text = ReadText(log);
    EXPECT_NE(text.find("____INFO____"), std::string::npos);
    EXPECT_NE(text.find("Второй"), std::string::npos);
    EXPECT_EQ(text.find("Скрыт"), std::string::npos);
    EXPECT_NE(text.find("Идентификатор профиля"), std::string::npos);
    EXPECT_NE(text.find("p1"), std::string::npos);
}

TEST(ArkemWorkers, SessionEndsPassOtherCodesAreLogicErrors) {
    Arkem svc;
    for (int code : {1, 2, 3, 4, 5, 6, 7}) {
        QmErr err;
        EXPECT_NO_THROW(TestExitCode(err, QmExit(code)));
        EXPECT_TRUE(err.mess_2.empty());
    }
    for (int code : {0, 8, -1}) {
        QmErr err;
        err.mess_1 = "Заголовок";
        try {
            TestExitCode(err, QmExit(code));
            ADD_FAILURE() << code;
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Заголовок");
            EXPECT_EQ(e.mess_2, "Ошибка в логике программы");
            EXPECT_EQ(e.func_2, "et.GetCode()");
            EXPECT_EQ(e.err_code, code);
        }
    }
}

TEST(ArkemWorkers, SocketParametersInSeconds) {
    // Minutes and hours in 32 bits: the largest settings no longer fit in 32
    // bits once they are seconds, and must not wrap round to a short limit.
    // The debug log and the TLS switch only when the profile says so.
    struct Case {
        uint32_t limit_inactive, reset_timeout;
        int64_t inactive_seconds, reset_seconds;
        bool tls_off, debug;
    } cases[] = {
        {2, 1, 120, 3600, true, true},
        {0, 0, 0, 0, false, false},
        {71582789, 1193047, 4294967340LL, 4294969200LL, false, false},
        {UINT32_MAX, UINT32_MAX, 60LL * UINT32_MAX, 3600LL * UINT32_MAX, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit_inactive);
        Service s;
        s.cfg.recv_timeout = 3;
        s.cfg.send_timeout = 4;
        s.cfg.limit_auth = 5;
        s.cfg.limit_inactive = c.limit_inactive;
        s.cfg.reset_timeout = c.reset_timeout;
        s.cfg.tls_turn_off = c.tls_off;
        s.cfg.debug_log = c.debug;
        s.cfg.log_catalog = s.dir;
        QmSocket sock;
        s.svc.m_ctx.PrepareSocket(sock, "debug_socket.log");
        EXPECT_EQ(sock.m_input_timeout, 3u);
        EXPECT_EQ(sock.m_output_timeout, 4u);
        EXPECT_EQ(sock.m_limit_auth, 5);
        EXPECT_EQ(sock.m_limit_inactive, c.inactive_seconds);
        EXPECT_EQ(sock.m_reset_timeout, c.reset_seconds);
        EXPECT_EQ(sock.IsTurnOffTls(), c.tls_off);
        EXPECT_EQ(sock.GetDebugLog(), c.debug);
        EXPECT_EQ(sock.GetDebugLogFile(), c.debug ? s.dir + "/debug_socket.log" : "");
    }
}

TEST(ArkemWorkers, DestructorStopsAndJoinsAWorkerLeftAttached) {
    std::atomic<bool> ended{false};
    {
        auto svc = std::make_unique<Arkem>();
        QmThread& t = QmIpGatewaySeam::SendRecord(svc->m_ipgw);
        t.m_thread = std::thread([&t, &ended] {
            while (!t.GetSignalStop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ended = true;
        });
        auto* pooled = new QmThread;
        pooled->m_thread = std::thread([pooled] {
            while (!pooled->GetSignalStop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        QmTlsRelaysTestSeam::Pool(svc->m_relays).m_threads.push_back(pooled);
    }
    EXPECT_TRUE(ended);
}

// Every subsystem's own records: a worker left on any of them is asked to
// stop and joined when the service object goes.
TEST(ArkemWorkers, EverySubsystemJoinsTheWorkersLeftOnItsRecords) {
    std::atomic<int> ended{0};
    auto wait_for_stop = [&ended](QmThread& t) {
        t.m_thread = std::thread([&t, &ended] {
            while (!t.GetSignalStop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ended;
        });
    };
    {
        auto svc = std::make_unique<Arkem>();
        wait_for_stop(QmIpGatewaySeam::SendRecord(svc->m_ipgw));
        wait_for_stop(QmIpGatewaySeam::RecvRecord(svc->m_ipgw));
        wait_for_stop(QmFileGatewayTestSeam::ClientSendWorker(svc->m_fgw));
        wait_for_stop(QmFileGatewayTestSeam::ClientRecvWorker(svc->m_fgw));
        for (QmWorkerPool* pool : {&QmTlsRelaysTestSeam::Pool(svc->m_relays), &QmIpGatewaySeam::Pool(svc->m_ipgw),
                                    &QmFileGatewayTestSeam::ServerPool(svc->m_fgw)}) {
            auto* pooled = new QmThread;
            wait_for_stop(*pooled);
            pool->m_threads.push_back(pooled);
        }
    }
    EXPECT_EQ(ended.load(), 7);
}
