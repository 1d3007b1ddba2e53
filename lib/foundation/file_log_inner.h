#pragma once
// Inside the library: what the files of the logs share. Writing a record
// (file_log.cpp), the rotation's rule (file_log_rotate.cpp) and the logs
// moved aside and numbered in the background (file_log_aside.cpp); each
// name is defined in the file of its concern.
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm_err.h"
#include "qm_fd.h"
#include "qm_info.h"
#include "qm_numbered.h"

namespace qm_log_inner {

// ---- file_log.cpp: writing a record ---------------------------------------

inline constexpr const char* kInfo = "____INFO____";
inline constexpr const char* kError = "____ERROR____";
inline constexpr const char* kDebug = "____DEBUG____";
inline constexpr const char* kWarning = "____WARNING____";

// The system log always gets a fixed format: a path or an error text may
// hold a "%"; and one line per call: a value from a peer may hold a line
// break, which would forge a line of its own.
void send_syslog(const std::string& raw);

// What RenameLogFileIfMaxSize throws where a rotation has something to
// tell: the warnings of numbers taken below the newest version and the
// failures (each cause once), for the writer of the record to write.
struct QmRotationNote {
    std::vector<QmInfo> warnings;
    std::vector<QmErr> errors;
};

// ---- file_log_rotate.cpp: the rotation's rule ----------------------------

// How long a writer of a log waits for a rotation that hangs (a move in a
// hung network folder, a rename of a folder that takes seconds), all its
// waits for one record together: no writer waits longer.
inline constexpr std::chrono::milliseconds kRotationWait{1000};

// The second a writer's record may wait for a rotation that hangs
// (kRotationWait), from the start of the record: the time its wait for the
// rotation it started had hung when it left it, and its wait at the log's
// bound for a rotation under way, together. A rotation that goes on (a
// listing, moves one after another) does not hang. Without one, each wait
// counts its own second.
class RecordWait {
public:
    RecordWait();
    ~RecordWait();
    RecordWait(const RecordWait&) = delete;
    RecordWait& operator=(const RecordWait&) = delete;
    // When the waits of the calling thread's record end: fallback where it
    // holds no RecordWait.
    static std::chrono::steady_clock::time_point Until(std::chrono::steady_clock::time_point fallback);
    // The record left the rotation it waited for, whose step had hung for
    // stalled by then: what is left of its second.
    static void LeftAfter(std::chrono::steady_clock::duration stalled);

private:
    bool m_outer = false;
};

// What a rotation has to tell the writer of the log: whether the log
// moved (the fresh log then begins with the program's version), the
// warnings of numbers taken below the newest version, its failures (each
// cause once). What a rotation in the background has to tell waits for the
// log's next writer (keep_told, take_told).
struct RotationTold {
    bool moved = false;
    std::vector<QmInfo> warnings;
    std::vector<QmErr> errors;
    void Add(RotationTold&& more);
};
void keep_told(const std::string& path, RotationTold&& told);
// The same, where the caller holds g_rotation_mutex.
void keep_told_locked(const std::string& path, RotationTold&& told);
void take_told(const std::string& path, RotationTold& told);

// A log whose rotation failed: the cause last told, and the second it
// failed in (no new try within it).
struct RotationFailure {
    int cause = 0;
    time_t at = 0;
};
// Guards the rotations' state of the process (the failures, the turns, the
// rotations handed to the thread that moves logs and the logs waiting
// aside); a change of it is told on g_rotation_over.
extern std::mutex g_rotation_mutex;
extern std::map<std::string, RotationFailure> g_rotation_failures;
extern std::condition_variable g_rotation_over;

bool rotation_failed(const std::string& path, int e);
void rotation_rests(const std::string& path);
bool rotation_resting(const std::string& path);
void rotation_over(const std::string& path);

// The turn of this process to rotate a log (see the definition).
class RotationTurn {
public:
    explicit RotationTurn(const std::string& path);
    ~RotationTurn() { End(); }
    RotationTurn(const RotationTurn&) = delete;
    RotationTurn& operator=(const RotationTurn&) = delete;
    bool Taken() const { return m_taken; }
    void End();

private:
    std::string m_path;
    bool m_taken = false;
};

uint64_t rotation_under_way(const std::string& path);
bool await_rotation(const std::string& path, uint64_t turn);
bool full_own_log(const QmDirFd& dir, const std::string& name, int64_t limit, const std::string& path,
                  struct stat& st);
[[noreturn]] void throw_rotation_failure(const QmDirFd& dir, const std::string& path, const std::string& numbered,
                                         const QmBelowNewest& below, int e);

// How a listing for a rotation ended without a move of its own: the log
// under its name was no log to rotate by then (not full, another entry), or
// it was no longer the file the listing was made for.
constexpr int kNotToRotate = -1;
constexpr int kListedForAnother = -2;
// How a move aside ended where no name of the service's own was free for
// the log (or none fits beside its name), or the folder keeps no second
// name of a file: the log is numbered where it is.
constexpr int kNoAside = -5;

bool settle_rotation(const std::string& path, int e);
// Rotates the log at path when it is past limit bytes (see the rule at its
// definition): what the rotation has to tell.
RotationTold rotate_log(const std::string& path, int64_t limit);
// The look at a log's family at the start.
void learn_log_family(const std::string& path);

// ---- file_log_aside.cpp: logs moved aside, numbered in the background ----

// A thread of the process that works for the logs in the background (see
// the definition).
class LogThread {
public:
    using Body = void (*)(LogThread& self);
    static LogThread& Of(Body body);
    void Wake();
    // Waits until woken (at once where it was woken since the last wait).
    void Sleep();
    bool Ending() const { return m_ending.load(); }
    // The thread's time on a CPU so far, in nanoseconds (-1 where it cannot
    // be read): it grows while the thread works, and stands still while it
    // waits (on a folder, a lock, a sleep).
    int64_t CpuNanoseconds() const;
    LogThread(const LogThread&) = delete;
    LogThread& operator=(const LogThread&) = delete;

private:
    explicit LogThread(Body body) : m_body(body) {}
    static void EndAtExit();

    Body m_body;
    pid_t m_owner = 0;
    std::atomic<bool> m_ending{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    std::thread m_thread;
    clockid_t m_cpu_clock{};
    bool m_has_cpu_clock = false;
};

bool asides_waiting(const std::string& path, bool& busy);
// True when no log of the process waits aside for its number but those
// whose numbering failed; the caller holds g_rotation_mutex.
bool asides_settled_locked();
int rotate_aside(const QmDirFd& dir, const std::string& name, int64_t limit, const std::string& path, bool behind,
                 RotationTurn& turn);
void look_for_left_asides(const QmDirFd& dir, const std::string& name, const std::string& path);

}  // namespace qm_log_inner
