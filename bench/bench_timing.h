#pragma once
// The timing of the benchmark programs: the best of several rounds, so that a
// round disturbed by the rest of the machine does not count.
#include <algorithm>
#include <chrono>

template <class F>
double BestSeconds(int rounds, F&& f) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}
