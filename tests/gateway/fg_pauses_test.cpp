// The pauses of a file whose pair the receiver refused (fg_staying.h):
// their schedule, and what the sending side keeps and says of such a file
// from its first refusal to its going, on times the test chooses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "filegw/fg_names.h"
#include "filegw/fg_staying.h"

namespace {

// A file as a pass looks at it: its identity, size and times.
struct stat PausedFile(ino_t ino) {
    struct stat st {};
    st.st_dev = 7;
    st.st_ino = ino;
    st.st_size = 100;
    st.st_mtim.tv_sec = 1000;
    st.st_ctim.tv_sec = 1000;
    return st;
}

}  // namespace

TEST(FgPauses, ScheduleDoublesFromThePassIntervalToFiveMinutes) {
    ASSERT_EQ(FG_REFUSED_ATTEMPTS, 8);
    ASSERT_EQ(FG_REFUSED_MAX_PAUSE, 300);
    struct Row {
        int refusals;
        int64_t base;
        int64_t pause;
    };
    const std::vector<Row> rows = {
        // Offered at the next pass until its attempts ran out.
        {0, 1, 0}, {1, 1, 0}, {7, 1, 0}, {7, 60, 0},
        // Then the pass interval, doubling.
        {8, 1, 1}, {9, 1, 2}, {10, 1, 4}, {13, 1, 32}, {16, 1, 256}, {17, 1, 300}, {18, 1, 300},
        {8, 60, 60}, {9, 60, 120}, {10, 60, 240}, {11, 60, 300}, {12, 60, 300},
        {8, 7, 7}, {9, 7, 14}, {13, 7, 224}, {14, 7, 300},
        // A pass interval of less than a second counts as a second, one
        // longer than the longest pause as the longest pause.
        {8, 0, 1}, {9, 0, 2}, {8, -5, 1}, {8, 299, 299}, {9, 299, 300}, {8, 600, 300}, {9, 600, 300},
        // A file refused for years: still the longest pause, no overflow.
        {1000, 1, 300}, {2147483647, 1, 300}, {2147483647, 9223372036854775807LL, 300},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(fg_refusal_pause(r.refusals, r.base), r.pause) << r.refusals << " refusals, base " << r.base;
    }
}

TEST(FgPauses, ARefusedFileWaitsIsSaidAndGoes) {
    const std::string folder = "/fg-pauses-test/out/";
    const std::string name = "a.txt";
    const struct stat st = PausedFile(41);
    const time_t t0 = 1700000000;
    time_t now = t0;
    // Its first refusal is said; it is offered again at the next passes.
    FgRefusal r = fg_count_refusal(folder, name, st, now, 1);
    EXPECT_TRUE(r.say_first);
    EXPECT_FALSE(r.say_waits || r.say_still);
    EXPECT_EQ(r.refusals, 1);
    EXPECT_EQ(r.first, t0);
    EXPECT_EQ(r.pause, 0);
    EXPECT_FALSE(fg_is_waiting(folder, name, st, now));
    for (int n = 2; n < FG_REFUSED_ATTEMPTS; ++n) {
        now += 1;
        r = fg_count_refusal(folder, name, st, now, 1);
        EXPECT_FALSE(r.say_first || r.say_waits || r.say_still) << n;
        EXPECT_FALSE(fg_is_waiting(folder, name, st, now)) << n;
    }
    // Its 8th: it starts to wait the pass interval, said once.
    now += 1;
    r = fg_count_refusal(folder, name, st, now, 1);
    EXPECT_TRUE(r.say_waits);
    EXPECT_FALSE(r.say_first || r.say_still);
    EXPECT_EQ(r.refusals, FG_REFUSED_ATTEMPTS);
    EXPECT_EQ(r.first, t0);
    EXPECT_EQ(r.pause, 1);
    EXPECT_EQ(r.next, now + 1);
    EXPECT_TRUE(fg_is_waiting(folder, name, st, now));
    EXPECT_FALSE(fg_is_waiting(folder, name, st, now + 1));
    // Each later refusal doubles the pause, up to five minutes, and says
    // nothing until an hour has passed since it was last said.
    const time_t said = now;
    int64_t pause = 1;
    int still = 0;
    while (now - said < 2 * FG_REFUSED_SAY_EVERY + 600) {
        now = r.next;
        EXPECT_FALSE(fg_is_waiting(folder, name, st, now));
        r = fg_count_refusal(folder, name, st, now, 1);
        pause = std::min<int64_t>(pause * 2, FG_REFUSED_MAX_PAUSE);
        EXPECT_EQ(r.pause, pause);
        EXPECT_EQ(r.next, now + pause);
        EXPECT_TRUE(fg_is_waiting(folder, name, st, now));
        EXPECT_TRUE(fg_is_waiting(folder, name, st, now + pause - 1));
        EXPECT_FALSE(r.say_first || r.say_waits);
        if (r.say_still) {
            ++still;
            EXPECT_GE(now - said, still * FG_REFUSED_SAY_EVERY);
            EXPECT_LE(now - said, still * (FG_REFUSED_SAY_EVERY + FG_REFUSED_MAX_PAUSE));
        }
    }
    EXPECT_EQ(still, 2);
    EXPECT_EQ(r.first, t0);
    // It goes: what it went through, then nothing kept of it.
    const FgRefusal went = fg_forget_refusals(folder, name);
    EXPECT_EQ(went.refusals, r.refusals);
    EXPECT_EQ(went.first, t0);
    EXPECT_FALSE(fg_is_waiting(folder, name, st, now));
    EXPECT_EQ(fg_forget_refusals(folder, name).refusals, 0);
    // Refused again later: a first refusal again.
    r = fg_count_refusal(folder, name, st, now, 1);
    EXPECT_TRUE(r.say_first);
    EXPECT_EQ(r.refusals, 1);
    fg_forget_refusals(folder, name);
}

TEST(FgPauses, AnotherFileUnderTheNameIsCountedAnew) {
    const std::string folder = "/fg-pauses-test/other/";
    const std::string name = "b.txt";
    const struct stat st = PausedFile(42);
    const time_t t0 = 1700000000;
    for (int n = 1; n <= FG_REFUSED_ATTEMPTS; ++n) fg_count_refusal(folder, name, st, t0, 60);
    EXPECT_TRUE(fg_is_waiting(folder, name, st, t0 + 59));
    // Another folder's entry of that name is not this one.
    EXPECT_FALSE(fg_is_waiting("/fg-pauses-test/", name, st, t0));
    // Another file under the name (its time of change differs): offered,
    // and its refusals counted from the first.
    struct stat other = st;
    other.st_ctim.tv_sec += 1;
    EXPECT_FALSE(fg_is_waiting(folder, name, other, t0));
    const FgRefusal r = fg_count_refusal(folder, name, other, t0 + 1, 60);
    EXPECT_TRUE(r.say_first);
    EXPECT_EQ(r.refusals, 1);
    EXPECT_EQ(r.first, t0 + 1);
    // A waiting file that left its folder is forgotten with it.
    for (int n = 2; n <= FG_REFUSED_ATTEMPTS; ++n) fg_count_refusal(folder, name, other, t0 + 1, 60);
    EXPECT_TRUE(fg_is_waiting(folder, name, other, t0 + 2));
    fg_forget_left(folder, {});
    EXPECT_FALSE(fg_is_waiting(folder, name, other, t0 + 2));
    EXPECT_EQ(fg_forget_refusals(folder, name).refusals, 0);
}

// The wall clock set back (by hand, or by a time service after a jump
// ahead) never lengthens a pause: a pause is over once the clock is further
// from its end than the pause is long, and a wait still says itself within
// its hour.
TEST(FgPauses, AClockSetBackLengthensNoPause) {
    const struct stat st = PausedFile(99);
    const time_t t0 = 1700000000;
    for (const time_t step : {time_t{60}, time_t{3600}, time_t{86400}, time_t{365} * 86400}) {
        SCOPED_TRACE(step);
        const std::string folder = "/clock-back/" + std::to_string(step) + "/";
        FgRefusal r;
        for (int n = 1; n <= FG_REFUSED_ATTEMPTS; ++n) r = fg_count_refusal(folder, "a.txt", st, t0, 1);
        ASSERT_EQ(r.pause, 1);
        EXPECT_TRUE(fg_is_waiting(folder, "a.txt", st, t0));
        EXPECT_FALSE(fg_is_waiting(folder, "a.txt", st, t0 - step)) << "parked for the step back";
        // Refused again after the step: the pause counts from the new time,
        // and the wait is said again although its last record lies "ahead".
        r = fg_count_refusal(folder, "a.txt", st, t0 - step, 1);
        EXPECT_EQ(r.next, t0 - step + r.pause);
        EXPECT_TRUE(r.say_still);
        fg_forget_refusals(folder, "a.txt");
    }
}
