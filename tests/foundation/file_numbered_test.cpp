// The one search for a free numbered name, over the layouts another account
// would plant to exhaust it, each look counted; the births that tell the
// order of a family's copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "file_fd_inner.h"
#include "file_numbered.h"
#include "qm_fd.h"
#include "test_env.h"

using qm_fd_inner::kLastNumber;
using qm_fd_inner::kRandomLooks;
using qm_fd_inner::SearchNumber;

namespace {

// Doubling and bisection each look at most 31 numbers, and the first.
constexpr int kMostLooks = 1 + 2 * 31 + kRandomLooks;

// The numbers doubling looks at from from on: from, from+1, from+3, ...
bool DoublingPoint(uint32_t from, uint32_t n) { return n >= from && std::has_single_bit(uint64_t{n} - from + 1); }

// The numbers whose name fits when a name holds at most digits of them.
constexpr uint32_t FitsDigits(int digits) {
    uint32_t top = 1;
    for (int i = 0; i < digits; ++i) top *= 10;
    return top - 1;
}

// A range this narrow is looked through number by number.
constexpr int kNarrowLooks = 1 << 16;

}  // namespace

TEST(NumberedSearch, FindsAFreeNumberWhateverIsPlanted) {
    std::mt19937 rng(7);
    std::set<uint32_t> scattered;
    while (scattered.size() < 5000) scattered.insert(1 + rng() % kLastNumber);
    struct Case {
        const char* layout;
        uint32_t from;
        std::function<bool(uint32_t)> taken;
        uint32_t want;  // 0: any free number
        int most_looks;
        uint32_t fits = kLastNumber;  // the highest number whose name fits
        uint32_t reach = 0;           // when set, n stays below from + reach
    } cases[] = {
        {"nothing", 1, [](uint32_t) { return false; }, 1, 1},
        {"1..100000 in order", 1, [](uint32_t n) { return n <= 100000; }, 100001, 2 * 17 + 1},
        {"from 40, 40..59 in order", 40, [](uint32_t n) { return n >= 40 && n < 60; }, 60, 2 * 5 + 1},
        {"every power of two", 1, [](uint32_t n) { return std::has_single_bit(n); }, 0, kMostLooks},
        {"every number doubling looks at from 5", 5, [](uint32_t n) { return DoublingPoint(5, n); }, 0, kMostLooks,
         kLastNumber, 1u << 20},
        {"all of 1..2^20 but 777", 1, [](uint32_t n) { return n <= (1u << 20) && n != 777; }, 0, kMostLooks},
        {"1..2^20 and every power of two", 1, [](uint32_t n) { return n <= (1u << 20) || std::has_single_bit(n); },
         0, kMostLooks},
        {"5000 at random and every power of two", 1,
         [&](uint32_t n) { return std::has_single_bit(n) || scattered.count(n) != 0; }, 0, kMostLooks},
        // Near the last number the versions still climb: a search never
        // gives a number below from, where the oldest versions would stand.
        {"every number doubling looks at, from 2^24 below the last", kLastNumber - (1u << 24) + 5,
         [](uint32_t n) { return DoublingPoint(kLastNumber - (1u << 24) + 5, n); }, 0, kMostLooks, kLastNumber,
         1u << 20},
        {"every number doubling looks at, from 1000 below the last", kLastNumber - 1000,
         [](uint32_t n) { return DoublingPoint(kLastNumber - 1000, n); }, kLastNumber - 998, kMostLooks},
        {"from the last number, free", kLastNumber, [](uint32_t) { return false; }, kLastNumber, 1},
        // A name that holds at most 4 digits of its number.
        {"long name, every power of two up to 8192", 1, [](uint32_t n) { return std::has_single_bit(n); }, 8193,
         kMostLooks, FitsDigits(4)},
        {"long name, every power of two and 8192..9999", 1,
         [](uint32_t n) { return std::has_single_bit(n) || n >= 8192; }, 0, kMostLooks + kNarrowLooks, FitsDigits(4)},
        {"long name, all of 1..9999 but 3", 1, [](uint32_t n) { return n != 3; }, 3, kMostLooks + kNarrowLooks,
         FitsDigits(4)},
        {"long name, from 9990, 9990..9998", 9990, [](uint32_t n) { return n < 9999; }, 9999, kMostLooks,
         FitsDigits(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        // Random draws differ from run to run: each layout is searched often.
        for (int round = 0; round < 50; ++round) {
            int looks = 0;
            uint32_t n = 0;
            const int e = SearchNumber(
                c.from,
                [&](uint32_t k) {
                    ++looks;
                    EXPECT_GE(k, 1u);
                    EXPECT_LE(k, kLastNumber);
                    if (k > c.fits) return ENAMETOOLONG;
                    return c.taken(k) ? EEXIST : 0;
                },
                n);
            ASSERT_EQ(e, 0);
            EXPECT_FALSE(c.taken(n)) << n;
            EXPECT_LE(looks, c.most_looks);
            if (c.want != 0) {
                EXPECT_EQ(n, c.want);
            }
            // Versions numbered in turn keep their order.
            EXPECT_GE(n, c.from);
            EXPECT_LE(n, c.fits);
            if (c.reach != 0) {
                EXPECT_LT(n - c.from, c.reach);
            }
        }
    }
}

// Numbers taken one after another in a folder nobody else writes: 1, 2, 3, ...
TEST(NumberedSearch, AnHonestFolderGetsItsNumbersInOrder) {
    std::set<uint32_t> taken;
    for (uint32_t want = 1; want <= 40; ++want) {
        uint32_t n = 0;
        ASSERT_EQ(SearchNumber(1, [&](uint32_t k) { return taken.count(k) != 0 ? EEXIST : 0; }, n), 0);
        EXPECT_EQ(n, want);
        taken.insert(n);
    }
}

// A look that fails for another reason than "nothing there" is that reason,
// with the number it looked at, never a number taken.
TEST(NumberedSearch, ALookThatFailsEndsTheSearchWithItsCause) {
    struct Case {
        const char* what;
        std::function<int(uint32_t)> look;
        int want;
        uint32_t at;
    } cases[] = {
        {"every name too long", [](uint32_t) { return ENAMETOOLONG; }, ENAMETOOLONG, 1},
        {"1 and 2 taken, 4 not to be looked at",
         [](uint32_t k) { return k <= 2 ? EEXIST : k == 4 ? EACCES : 0; }, EACCES, 4},
        {"every power of two taken, the rest not to be looked at",
         [](uint32_t k) { return std::has_single_bit(k) ? EEXIST : EIO; }, EIO, 0},
        // The numbers whose name fits are all taken: the name is the cause.
        {"1..9 taken, two digits too long", [](uint32_t k) { return k <= 9 ? EEXIST : ENAMETOOLONG; }, ENAMETOOLONG,
         0},
        {"1..9999 taken, five digits too long", [](uint32_t k) { return k <= 9999 ? EEXIST : ENAMETOOLONG; },
         ENAMETOOLONG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t n = 0;
        EXPECT_EQ(SearchNumber(1, c.look, n), c.want);
        if (c.at != 0) {
            EXPECT_EQ(n, c.at);
        }
        EXPECT_NE(c.look(n), EEXIST) << n;
    }
}

// No number is left at or above from: the search says so and never wraps
// to a number below from, which would make the newest version the oldest.
TEST(NumberedSearch, NoNumberLeftAboveFromIsNoFreeNumber) {
    struct Case {
        const char* what;
        uint32_t from;
        std::function<bool(uint32_t)> taken;
    } cases[] = {
        {"from past the last number, nothing taken", kLastNumber + 1u, [](uint32_t) { return false; }},
        {"from 0xffffffff", 0xffffffffu, [](uint32_t) { return false; }},
        {"from the last number, taken", kLastNumber, [](uint32_t n) { return n == kLastNumber; }},
        {"from near the last number, the rest taken", kLastNumber - 3, [](uint32_t n) { return n >= kLastNumber - 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t n = 0;
        const int e = SearchNumber(
            c.from,
            [&](uint32_t k) {
                EXPECT_GE(k, c.from);
                EXPECT_LE(k, kLastNumber);
                return c.taken(k) ? EEXIST : 0;
            },
            n);
        EXPECT_EQ(e, EEXIST) << n;
    }
}

// Files made one right after the other show the same birth while the clock
// that stamps them stays in one tick; a file made once the wait has passed
// the birth of the one before is born after it, however fast they come.
TEST(NumberedBirths, AFileMadeAfterTheWaitIsBornAfterTheOneBefore) {
    QmDirFd dir(MakeTempDir("births"));
    if (qm_birth_of(dir.Fd(), "") == 0) GTEST_SKIP() << "the test folders' file system keeps no time a file was made";
    int64_t before = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "f" + std::to_string(i);
        const int fd = openat(dir.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        const int64_t born = qm_birth_of(dir.Fd(), name);
        EXPECT_GT(born, before) << name;
        before = born;
        qm_wait_past_birth(born);
    }
}
