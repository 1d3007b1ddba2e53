#pragma once
// Tests that wait for something poll for it: the condition is tried every
// few milliseconds until it holds or a generous deadline passes, so a busy
// machine only makes a test slower, never wrong. A test that gives up says
// what it saw.
#include <chrono>
#include <thread>

namespace testwait {

// Tens of seconds: a loaded two-core machine under a sanitizer is slow.
inline constexpr double kDeadline = 30.0;

template <class Cond>
bool Until(Cond cond, double seconds = kDeadline, int step_ms = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return cond();
}

// The seconds since t0.
inline double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace testwait
