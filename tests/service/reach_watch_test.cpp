// What a client says of a server it cannot reach: the causes that count as
// out of reach, and one record for a run of failed dials, one for the dial
// that reaches the server again, whatever else ends a dial passing on as it
// was.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/qm_thread.h"
#include "core/reach_watch.h"
#include "qm_err.h"
#include "qm_file.h"
#include "qm_socket.h"
#include "service_test_util.h"
#include "test_env.h"

namespace {

using svctest::CountOf;

TEST(ReachWatch, TheCausesOfAServerOutOfReach) {
    struct Case {
        const char* title;
        QmDialEnd end;
        int cause;
    };
    const Case cases[] = {
        {"refused", {false, ECONNREFUSED, false}, ECONNREFUSED},
        {"no route to the host", {false, EHOSTUNREACH, false}, EHOSTUNREACH},
        {"no route to the network, at once", {false, ENETUNREACH, false}, ENETUNREACH},
        {"the kernel gave up on the SYN", {false, ETIMEDOUT, false}, ETIMEDOUT},
        {"the dial gave up while the SYN waited", {false, 0, true}, ETIMEDOUT},
        {"a stop request while the SYN waited", {true, 0, true}, 0},
        {"a stop request after a refusal", {true, ECONNREFUSED, false}, 0},
        {"reset after the connection", {false, ECONNRESET, false}, 0},
        {"a broken pipe", {false, EPIPE, false}, 0},
        {"a failure after the connection (a wrong password)", {false, 0, false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(QmUnreachedCause(c.end), c.cause);
    }
    for (int cause : {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ETIMEDOUT}) {
        EXPECT_NE(QmUnreachedText(cause), QmUnreachedText(0)) << cause;
    }
}

TEST(ReachWatch, ARunOfFailedDialsIsOneRecordAndTheReturnAnother) {
    const std::string log = MakeTempDir("reach") + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    QmReachWatch watch("Файл-клиента");
    QmThread worker;
    QmSocket sct;
    // A dial that ends the way its socket's error says, or returns 7.
    auto dial = [&](int con_err, bool error, int32_t code) {
        sct.m_con_err = con_err;
        return watch.Watch(sct, worker, "192.0.2.7:9700", 3, [&]() -> int {
            if (code == 0 && !error) return 7;
            if (error) {
                QmErr e;
                e.mess_1 = "Ошибка опознания";
                throw e;
            }
            throw QmExit(code);
        });
    };
    // Out of reach: every such dial ends quietly as "not connected".
    auto quiet = [&](int con_err, bool error, int32_t code) {
        try {
            dial(con_err, error, code);
            ADD_FAILURE() << "reached";
        } catch (const QmExit& e) {
            EXPECT_EQ(e.GetCode(), QMSK_EXIT_WAIT_TIMEOUT);
        }
    };
    for (int outage = 0; outage < 2; ++outage) {
        quiet(ECONNREFUSED, false, QMSK_EXIT_WAIT_TIMEOUT);
        quiet(ECONNREFUSED, false, QMSK_EXIT_CLOSE_TIMEOUT);
        quiet(ENETUNREACH, true, 0);
        // Whatever else ends a dial passes on, and is no attempt.
        EXPECT_THROW(dial(0, true, 0), QmErr);
        try {
            dial(ECONNREFUSED, false, QMSK_EXIT_SIGNAL);
            ADD_FAILURE() << "reached";
        } catch (const QmExit& e) {
            EXPECT_EQ(e.GetCode(), QMSK_EXIT_SIGNAL);
        }
        quiet(EHOSTUNREACH, false, QMSK_EXIT_CLOSE_TIMEOUT);
        EXPECT_EQ(dial(0, false, 0), 7);
        EXPECT_EQ(dial(0, false, 0), 7);
    }
    LogFileGlobal.SetLogFile("");
    const std::string text = svctest::ReadText(log);
    EXPECT_EQ(CountOf(text, "____ERROR____"), 2u) << text;
    EXPECT_EQ(CountOf(text, "____INFO____"), 2u) << text;
    const std::string unreached = "Сервер Файл-клиента недоступен\n" + QmUnreachedText(ECONNREFUSED) +
                                  "\nQmDialServer\nconnect\n192.0.2.7:9700\nПопытки соединения повторяются каждые 3 "
                                  "сек. и до восстановления соединения в журнал не записываются\n111\n";
    EXPECT_EQ(CountOf(text, unreached), 2u) << text;
    const std::string reached = "Соединение Файл-клиента с сервером восстановлено: 192.0.2.7:9700\n";
    const std::string counted = "Неудачных попыток соединения: 4\nПоследняя причина: " +
                                QmUnreachedText(EHOSTUNREACH) + "\n";
    EXPECT_EQ(CountOf(text, reached), 2u) << text;
    EXPECT_EQ(CountOf(text, counted), 2u) << text;
    // Each return is said after its outage.
    EXPECT_LT(text.find(unreached), text.find(reached)) << text;
    EXPECT_LT(text.find(reached), text.rfind(unreached)) << text;
}

}  // namespace
