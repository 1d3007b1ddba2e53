#pragma once
// A clock that a test moves forward (QmSetClock): the system's and an
// offset. A limit of minutes (an idle limit) passes in a moment, and a
// listener that writes one refusal record a second writes each of a test's
// refusals once the clock has moved past that second.
#include <atomic>
#include <ctime>
#include <functional>

#include "qm_info.h"
#include "wait_until.h"

namespace testclock {

inline std::atomic<time_t> g_clock_offset{0};
inline time_t OffsetNow() { return time(nullptr) + g_clock_offset.load(); }

// The clock of the service is this one while it lives.
struct MovableClock {
    MovableClock() { QmSetClock(OffsetNow); }
    ~MovableClock() { QmSetClock(nullptr); }
    MovableClock(const MovableClock&) = delete;
    MovableClock& operator=(const MovableClock&) = delete;
};

// Moves the clock on by a minute and a second at a time, every 0.3 s,
// until ended holds: a bound of a minute or more (an idle limit, a default
// grace) then passes within a few receive steps of the wait that it ends.
inline bool EndsOnAMovedClock(const std::function<bool()>& ended) {
    MovableClock clock;
    return testwait::Until(
        [&] {
            g_clock_offset += 61;
            return ended();
        },
        testwait::kDeadline, 300);
}

}  // namespace testclock
