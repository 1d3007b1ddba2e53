// The SENDFILE action: a successful send over TLS to a receiving service,
// eight attempts with seven pauses towards a port where nothing listens,
// STOP between attempts (also in the middle of a pause), and a missing file
// that fails at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "transfer_util.h"

using namespace svctest;

namespace {

struct SendFixture : ::testing::Test {
    void SetUp() override {
        logs = MakeTempDir("logs");
        LogFileGlobal.SetLogFileInput((logs + "/report.log").c_str());
        out = MakeTempDir("out");
        WriteText(out + "/data.bin", std::string(3000, 'z'));
        s.cfg.send_timeout = 3;
        s.cfg.recv_timeout = 1;
        s.cfg.log_catalog = logs;
        s.cfg.actions.emplace_back();
        QmAction& a = s.cfg.actions.back();
        a.is_active = true;
        a.type = "SENDFILE";
        a.send.ip = "127.0.0.1";
        a.send.port = nettest::ClosedPort();
        a.send.catalog = out;
        a.send.file = "data.bin";
        a.send.buf_len = 1;
        g_pauses.clear();
        QmSetSleep(RecordPause);
    }
    void TearDown() override {
        QmSetSleep(nullptr);
        LogFileGlobal.SetLogFileInput("");
    }
    QmSend& Send() { return s.cfg.actions.back().send; }
    QmErr RunFails() {
        try {
            s.svc.HandlerActions();
        } catch (const QmErr& e) {
            return e;
        }
        ADD_FAILURE() << "the send did not fail";
        return QmErr();
    }
    std::string Report() { return ReadText(logs + "/report.log"); }
    Service s;
    std::string logs, out;
};

}  // namespace

TEST_F(SendFixture, SendsOverTlsToAReceivingService) {
    Receiver receiver(true);
    s.cfg.is_crypto_init = true;
    Owner("client").CopyKrsec(s.svc.m_krsec);
    QmSend& send = Send();
    send.port = receiver.port;
    send.tls = true;
    send.tls_server = "localhost";
    bool received = false;
    std::thread recv([&] { received = receiver.Run(); });
    s.svc.HandlerActions();
    recv.join();
    EXPECT_TRUE(received);
    EXPECT_EQ(ReadText(receiver.folder + "/data.bin"), std::string(3000, 'z'));
    EXPECT_TRUE(g_pauses.empty());
    std::string report = Report();
    EXPECT_NE(report.find("Отправка файла: data.bin\nИз каталога: " + out + "\nIP адрес: 127.0.0.1\nПорт: " +
                          std::to_string(send.port) +
                          "\nРазмер передаваемого блока (Кбайт): 1\nВремя неактивности (сек.): 0\nПротокол TLS: "
                          "true\nСервер TLS: localhost"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Количество переданных байт: 3000\nЗавершение: Успешное"), std::string::npos);
}

// A file whose size says 0 but that has data to read (procfs) would go out
// announced as empty: the send fails before anything is sent, and nothing
// is received.
TEST_F(SendFixture, AFileHoldingMoreThanItsSizeSaysIsNotSent) {
    Receiver receiver(false);
    QmSend& send = Send();
    send.port = receiver.port;
    send.catalog = "/proc";
    send.file = "version";
    bool received = false;
    std::thread recv([&] {
        try {
            received = receiver.Run();
        } catch (const QmErr&) {
        }
    });
    const QmErr e = RunFails();
    // A connection closed at once ends the receiver's wait when the send
    // never connected.
    const int poke = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(receiver.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(poke, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(poke);
    recv.join();
    EXPECT_EQ(e.mess_2, "Файл содержит больше данных, чем указывает его размер") << e.GetString();
    EXPECT_EQ(e.mess_1, "Ошибка отправки файла") << e.GetString();
    EXPECT_EQ(e.str_param, "/proc") << e.GetString();
    EXPECT_EQ(e.ext_param, "version") << e.GetString();
    EXPECT_FALSE(received);
    EXPECT_FALSE(Exists(receiver.folder + "/version"));
    EXPECT_TRUE(g_pauses.empty());
    EXPECT_EQ(Report().find("Завершение: Успешное"), std::string::npos);
}

TEST_F(SendFixture, ClosedPortCostsEightAttemptsAndSevenPauses) {
    QmErr e = RunFails();
    EXPECT_EQ(e.mess_1, "Ошибка отправки файла по сети");
    EXPECT_EQ(e.func_1, "ExecuteSendAction");
    EXPECT_EQ(e.mess_2, "Количество попыток выполнить соединение для отправки файла превысило предельное значение");
    EXPECT_EQ(e.func_2, "SendFile");
    EXPECT_EQ(e.num_2_param, 8);
    EXPECT_EQ(e.uint32_2_param, static_cast<uint32_t>(ECONNREFUSED));
    EXPECT_EQ(e.opt_param, "127.0.0.1");
    EXPECT_EQ(e.str_param, out);
    EXPECT_EQ(e.ext_param, "data.bin");
    EXPECT_EQ(e.num_param, Send().port);
    EXPECT_EQ(e.uint32_param, 3u);
    EXPECT_EQ(e.err_code, 1);
    // Seven pauses of 3 s, each looking for STOP every second.
    EXPECT_EQ(g_pauses, std::vector<uint64_t>(7 * 3, 1000000));
    EXPECT_FALSE(s.svc.m_stop);
    EXPECT_EQ(s.svc.m_ctx.StopWord(), QmStopWord::kNone);
    std::string report = Report();
    EXPECT_EQ(report.find("Количество переданных байт"), std::string::npos);
    EXPECT_NE(report.find("Протокол TLS: false\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Завершение: Ошибочное"), std::string::npos) << report;
}

TEST_F(SendFixture, StopBetweenAttemptsEndsTheAction) {
    struct Case {
        const char* when;
        bool during_pause;
        std::vector<uint64_t> pauses;
    } cases[] = {
        {"written before the first attempt", false, {}},
        // A long pause is looked through every second: the action ends
        // after the second in which STOP came, not after the whole pause.
        {"written as the first pause begins", true, {1000000}},
    };
    s.cfg.send_timeout = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        s.svc.Clear(false);
        g_pauses.clear();
        if (c.during_pause) {
            g_stop_file = s.input;
            QmSetSleep(StopOnFirstPause);
        } else {
            WriteWord(s.input, "STOP");
        }
        QmErr e = RunFails();
        EXPECT_EQ(e.mess_1, "Ошибка отправки файла по сети");
        EXPECT_EQ(e.mess_2,
                  "Процедура отправки данных по сети прервана по внешнему сигналу остановки, выполненному "
                  "пользователем");
        EXPECT_EQ(e.func_2, "IsSignal");
        EXPECT_EQ(s.svc.m_ctx.StopWord(), QmStopWord::kStop);
        EXPECT_EQ(g_pauses, c.pauses);
    }
}

// A one-time timer ends the run after its pass; that is no user's STOP, so the
// send it starts retries as any other. Only a written STOP ends it early.
TEST_F(SendFixture, UnderAOneTimeTimerOnlyAWrittenStopEndsTheAttempts) {
    struct Case {
        const char* name;
        bool stop_written;
        size_t pauses;
        const char* reason;
    } cases[] = {
        {"nobody wrote STOP", false, 7 * 3,
         "Количество попыток выполнить соединение для отправки файла превысило предельное значение"},
        {"STOP written", true, 0,
         "Процедура отправки данных по сети прервана по внешнему сигналу остановки, выполненному пользователем"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service once;
        once.cfg = s.cfg;
        once.cfg.timer_radio = true;  // time and period all 0
        once.cfg.error_need_save = true;
        once.cfg.error_catalog = logs;
        once.cfg.error_file = std::string("last_error_") + (c.stop_written ? "stop" : "none") + ".txt";
        if (c.stop_written) WriteText(once.input, "STOP");
        g_pauses.clear();
        once.svc.RunPass();
        EXPECT_EQ(g_pauses, std::vector<uint64_t>(c.pauses, 1000000));
        const std::string last_error = ReadText(logs + "/" + once.cfg.error_file);
        EXPECT_NE(last_error.find(c.reason), std::string::npos) << last_error;
        EXPECT_TRUE(once.svc.m_stop) << "the run still ends after the one-time pass";
    }
}

TEST_F(SendFixture, MissingFileFailsAtOnce) {
    Send().file = "none.bin";
    QmErr e = RunFails();
    EXPECT_EQ(e.mess_1, "Ошибка отправки файла");
    EXPECT_EQ(e.mess_2, "Отправляемого файла нет в заданном каталоге");
    EXPECT_TRUE(g_pauses.empty());
    EXPECT_NE(Report().find("Завершение: Ошибочное"), std::string::npos);
}
