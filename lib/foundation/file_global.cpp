#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "qm_file.h"

QmFile LogFileGlobal;

namespace {
std::atomic<QmSleepFunc> g_sleep{nullptr};
}

void QmSetSleep(QmSleepFunc sleep_func) { g_sleep.store(sleep_func); }

int QmSleepMicro(uint64_t microseconds) {
    QmSleepFunc f = g_sleep.load();
    if (f) return f(microseconds);
    // usleep refuses a second or more on some systems; nanosleep does not.
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(microseconds / 1000000);
    ts.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    return nanosleep(&ts, nullptr);
}
