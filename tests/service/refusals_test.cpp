// The refusal records of a listener: one a second by the clock seam, the
// next one written telling how many were left out, and at the listener's end
// the last one left out standing for the rest.
#include <gtest/gtest.h>

#include "core/refusals.h"
#include "service_test_util.h"

namespace {

time_t g_now = 1000;
time_t FakeNow() { return g_now; }

using svctest::CountOf;

QmErr Refusal(int n) {
    QmErr err;
    err.mess_1 = "Ошибка приема соединения";
    err.mess_2 = "отказ " + std::to_string(n);
    return err;
}

}  // namespace

TEST(Refusals, OneRecordASecondAndTheCountOfTheRest) {
    const std::string log = MakeTempDir("refusals") + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    QmSetClock(FakeNow);
    QmRefusals r;
    g_now = 1000;
    for (int i = 1; i <= 3; ++i) r.Record(Refusal(i));
    g_now = 1001;
    r.Record(Refusal(4));
    r.Record(Refusal(5));
    r.Record(Refusal(6));
    r.Flush();
    // Nothing left out, nothing more to flush.
    r.Flush();
    g_now = 1005;
    r.Record(Refusal(7));
    QmSetClock(nullptr);
    LogFileGlobal.SetLogFile("");
    const std::string text = svctest::ReadText(log);
    EXPECT_EQ(CountOf(text, "____ERROR____"), 4u) << text;
    EXPECT_NE(text.find("отказ 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("отказ 4\nпропущено записей об отказах: 2"), std::string::npos) << text;
    EXPECT_NE(text.find("отказ 6\nпропущено записей об отказах: 1"), std::string::npos) << text;
    EXPECT_NE(text.find("отказ 7\n"), std::string::npos) << text;
    EXPECT_EQ(CountOf(text, "пропущено"), 2u) << text;
}
