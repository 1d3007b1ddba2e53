// Date texts, number texts and their inverses, with the clock moved by the
// test. The test program runs with TZ=UTC.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "file_test_util.h"
#include "qm_file.h"

namespace {

// The moment FixedClock reports. It lives outside the function, which takes no arguments, so a
// test can move the clock by assigning to it.
time_t g_now = 0;
time_t FixedClock() { return g_now; }

// 2024-03-05 07:08:09 UTC
constexpr time_t kMarch5 = 1709622489;

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = kMarch5;
        // From here on the code under test reads its current time from g_now, which is why g_now
        // is set first.
        QmSetClock(FixedClock);
    }
    // Takes the fixed clock out again, so that it does not reach tests that run later.
    void TearDown() override { QmSetClock(nullptr); }
};

// Runs a body in another time zone and restores UTC afterwards.
void InZone(const char* zone, const std::function<void()>& body) {
    setenv("TZ", zone, 1);
    // The C library may keep the zone it read earlier; tzset makes it read TZ again, both here and
    // after the restore.
    tzset();
    body();
    setenv("TZ", "UTC", 1);
    tzset();
}

}  // namespace

TEST_F(ClockTest, DateTextsOfMoments) {
    EXPECT_EQ(QmFile::GetDateAndTime(kMarch5), "2024-03-05 07:08:09");
    EXPECT_EQ(QmFile::GetDateAndTimeForFile(kMarch5), "_20240305_070809");
    EXPECT_EQ(QmFile::GetLocalDateAndTime(), "2024-03-05 07:08:09");
    // The moment 0 has no text at all, not the epoch.
    EXPECT_EQ(QmFile::GetDateAndTime(0), "");
    EXPECT_EQ(QmFile::GetDateAndTimeForFile(0), "");
    // The format receives the fields as plain integers, year first, so month and day come without
    // leading zeros.
    EXPECT_EQ(QmFile::GetDateAndTimeFormat(kMarch5, "%d|%d|%d"), "2024|3|5");
    EXPECT_EQ(QmFile::GetCurrentYear(), 2024u);

    uint32_t y, mo, d, h, mi, s;
    QmFile::GetDateFromTime(kMarch5, y, mo, d, h, mi, s);
    // The numeric form gives 3 and 5, while the string form below pads them to "03" and "05".
    EXPECT_EQ((std::vector<uint32_t>{y, mo, d, h, mi, s}), (std::vector<uint32_t>{2024, 3, 5, 7, 8, 9}));

    std::string ys, ms, ds, hs, mis, ss;
    QmFile::GetDateFromTimeStr(kMarch5, ys, ms, ds, hs, mis, ss);
    EXPECT_EQ(ys + "|" + ms + "|" + ds + "|" + hs + "|" + mis + "|" + ss, "2024|03|05|07|08|09");

    std::string time;
    // The time of day comes as one piece of six digits, without separators.
    QmFile::GetCurrentDateTimeStr(ys, ms, ds, time);
    EXPECT_EQ(ys + "|" + ms + "|" + ds + "|" + time, "2024|03|05|070809");

    // Moscow is three hours ahead of UTC, so 07:08:09 reads 10:08:09.
    InZone("Europe/Moscow", [] { EXPECT_EQ(QmFile::GetDateAndTime(kMarch5), "2024-03-05 10:08:09"); });
}

// The result stops at 127 characters. The "%d" stands after 300 letters and so never shows.
TEST_F(ClockTest, CallerFormatsAreCutNotOverflowed) {
    std::string longfmt(300, 'x');
    longfmt += "%d";
    EXPECT_EQ(QmFile::GetDateAndTimeFormat(kMarch5, longfmt.c_str()), std::string(127, 'x'));
    EXPECT_EQ(QmFile::GetUint32Format(7, longfmt.c_str()), std::string(127, 'x'));
    EXPECT_EQ(QmFile::GetUint32Format(42, "<%05u>"), "<00042>");
}

TEST_F(ClockTest, YearMonthDayFolders) {
    struct Case {
        const char* dir;
        // Each flag adds its own part independently of the others: the day alone gives "/a/05",
        // and no flag leaves the folder as it was. A slash already at the end is not doubled.
        bool y, m, d;
        const char* want;
    } cases[] = {
        {"/a", true, true, true, "/a/2024/03/05"},
        {"/a/", false, false, true, "/a/05"},
        {"/a", false, false, false, "/a"},
        {"", true, false, false, "/2024"},
        {"/a", false, true, false, "/a/03"},
    };
    for (const Case& c : cases) {
        std::string dir = c.dir;
        QmFile::AddYearMonDayToDir(dir, c.y, c.m, c.d);
        EXPECT_EQ(dir, c.want) << c.dir;
    }
}

TEST(NumberTexts, Formatters) {
    EXPECT_EQ(QmFile::Int16toString(-32768), "-32768");
    EXPECT_EQ(QmFile::Uint32toString(4294967295u), "4294967295");
    // Written as a subtraction because 2147483648 does not fit in an int, so the minus sign would
    // apply to a wider type.
    EXPECT_EQ(QmFile::Int32toString(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(QmFile::Int64toString(INT64_MIN), "-9223372036854775808");
}

// Null, empty and blank texts count as 0 rather than as errors. Leading blanks are skipped and
// reading stops at the first character that is not a digit, so "-7x" gives -7.
TEST(NumberTexts, TextsToNumbers) {
    struct Case {
        const char* text;
        int32_t want;
    } ok[] = {{nullptr, 0}, {"", 0}, {"   ", 0}, {"\t\n\r ", 0}, {" 42", 42}, {"-7x", -7}, {"+5", 5}, {"2147483647", 2147483647}};
    // Streaming a null char pointer is undefined, hence the substitute text for the null case.
    for (const Case& c : ok) EXPECT_EQ(QmFile::StringToInt32(c.text), c.want) << (c.text ? c.text : "(null)");

    // Two texts do not begin with a number and one exceeds the int32 range; both kinds end in the
    // same error, with the rejected text in opt_param.
    for (const char* bad : {"abc", "99999999999", "x1"}) {
        QmErr e = Caught([&] { QmFile::StringToInt32(bad); });
        EXPECT_EQ(e.mess_1, "Ошибка получения числа из строки");
        EXPECT_EQ(e.mess_2, "Строка не содержит числовое значение");
        EXPECT_EQ(e.func_1, "QmFile::StringToInt32");
        EXPECT_EQ(e.func_2, "stoi");
        EXPECT_EQ(e.opt_param, bad);
    }

    EXPECT_EQ(QmFile::StringToInt64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(QmFile::StringToInt64(" -12abc"), -12);
    // One above the largest int64 value accepted before.
    QmErr e = Caught([] { QmFile::StringToInt64("9223372036854775808"); });
    EXPECT_EQ(e.func_1, "QmFile::StringToInt64");
    EXPECT_EQ(e.func_2, "stoll");
    EXPECT_EQ(e.mess_2, "Строка не содержит числовое значение");
}

TEST(NumberTexts, NextNumberBeforeSeparator) {
    std::string text = "2024-03-05 07:08:09";
    // The call takes the piece before the separator and cuts both off the caller's text, so
    // repeated calls walk through a date.
    EXPECT_EQ(QmFile::GetNextInt32(text, "-"), 2024);
    EXPECT_EQ(text, "03-05 07:08:09");

    text = ":5";
    // An empty piece before the separator counts as 0, as an empty text does in StringToInt32.
    EXPECT_EQ(QmFile::GetNextInt32(text, ":"), 0);
    EXPECT_EQ(text, "5");

    text = "abc";
    QmErr e = Caught([&] { QmFile::GetNextInt32(text, ":"); });
    EXPECT_EQ(e.mess_1, "Ошибка получения числа из строки с датой");
    EXPECT_EQ(e.mess_2, "Строка не содержит ограничительный символ");
    EXPECT_EQ(e.func_1, "QmFile::GetNextInt32");
    EXPECT_EQ(e.func_2, "str.find(simbol)");
    EXPECT_EQ(e.opt_param, "abc");
    EXPECT_EQ(e.str_param, ":");
    // When the separator is missing, the text stays whole.
    EXPECT_EQ(text, "abc");

    // The text is already shortened when its piece is not a number.
    text = "x1-2";
    e = Caught([&] { QmFile::GetNextInt32(text, "-"); });
    EXPECT_EQ(e.func_2, "stoi");
    EXPECT_EQ(text, "2");
}

TEST(NumberTexts, DateTextBackToMoment) {
    // Besides the fixture's moment: the start of 1970-01-02, the last second of 2024, and 29
    // February 2000.
    for (time_t t : {kMarch5, time_t{86400}, time_t{1735689599}, time_t{951782400}}) {
        EXPECT_EQ(QmFile::StringToTime(QmFile::GetDateAndTime(t)), t) << t;
    }
    // The inverse of the moment 0, whose text is empty.
    EXPECT_EQ(QmFile::StringToTime(""), 0);
    // Out-of-range fields are normalised by the platform.
    EXPECT_EQ(QmFile::StringToTime("2024-02-30 00:00:00"), QmFile::StringToTime("2024-03-01 00:00:00"));

    // A date without a time runs out of separators, so the error comes from GetNextInt32. In the
    // next text each separator is present and only the last field, "xx", fails as a number.
    QmErr e = Caught([] { QmFile::StringToTime("2024-03-05"); });
    EXPECT_EQ(e.mess_2, "Строка не содержит ограничительный символ");
    EXPECT_EQ(e.func_1, "QmFile::GetNextInt32");
    e = Caught([] { QmFile::StringToTime("2024-03-05 07:08:xx"); });
    EXPECT_EQ(e.func_1, "QmFile::StringToInt32");
}

TEST(NumberTexts, DaylightSavingDecidedByThePlatform) {
    // Without zone data the C library would treat the zone as UTC, and the local times below could
    // not match.
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no zone data (tzdata)";
    InZone("Europe/Berlin", [] {
        // A summer moment (UTC+2) and a winter moment (UTC+1) both come back.
        const time_t summer = 1719824400;  // 2024-07-01 09:00:00 UTC
        const time_t winter = 1704099600;  // 2024-01-01 09:00:00 UTC
        EXPECT_EQ(QmFile::GetDateAndTime(summer), "2024-07-01 11:00:00");
        EXPECT_EQ(QmFile::GetDateAndTime(winter), "2024-01-01 10:00:00");
        // The text carries no mark of summer time, so the offset must be worked out from the date
        // itself; one fixed setting for both would put one of these two moments an hour off.
        EXPECT_EQ(QmFile::StringToTime("2024-07-01 11:00:00"), summer);
        EXPECT_EQ(QmFile::StringToTime("2024-01-01 10:00:00"), winter);
    });
}
