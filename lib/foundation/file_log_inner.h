#pragma once
// Inside the library: what the files of the logs share. Writing a record
// (file_log.cpp), the rotation's rule (file_log_rotate.cpp) and the logs
// moved aside and numbered in the background (file_log_aside.cpp); each
// name is defined in the file of its concern.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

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

// What RenameLogFileIfMaxSize throws when the log rotated below its newest
// version (no number left above it): the warning, for its writer to write.
struct QmBelowNewestNote {
    QmInfo warning;
};

// ---- file_log_rotate.cpp: the rotation's rule ----------------------------

// A log whose rotation failed: the cause last told, and the second it
// failed in (no new try within it).
struct RotationFailure {
    int cause = 0;
    time_t at = 0;
};
// Guards the rotations' state of the process (the failures, the turns and
// the logs waiting aside); a change of it is told on g_rotation_over.
extern std::mutex g_rotation_mutex;
extern std::map<std::string, RotationFailure> g_rotation_failures;
extern std::condition_variable g_rotation_over;

bool rotation_failed(const std::string& path, int e);
void rotation_rests(const std::string& path);
bool rotation_resting(const std::string& path);
void rotation_over(const std::string& path);

// The turn of one thread of this process to rotate a log (see the
// definition).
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
// the log (or none fits beside its name): the writer numbers it itself.
constexpr int kNoAside = -5;

bool settle_rotation(const std::string& path, int e);
// Rotates the log at path when it is past limit bytes: true when it moved.
bool rotate_log(const std::string& path, int64_t limit, QmInfo& note);
// The look at a log's family at the start.
void learn_log_family(const std::string& path);

// ---- file_log_aside.cpp: logs moved aside, numbered in the background ----

void tell_aside(const std::string& path, QmInfo& note);
bool asides_waiting(const std::string& path, bool& busy);
int rotate_aside(const QmDirFd& dir, const std::string& name, int64_t limit, const std::string& path, bool behind,
                 RotationTurn& turn);
void look_for_left_asides(const QmDirFd& dir, const std::string& name, const std::string& path);

}  // namespace qm_log_inner
