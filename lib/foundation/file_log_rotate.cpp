// QmFile: the rotation's rule of a log. When a full log moves, to which
// number (never over anything), who lists its folder and who waits for the
// move; the turn of one thread of the process a log, and the rest after a
// failure, told once per cause. Where others may write the log's folder the
// log first moves aside and is numbered in the background
// (file_log_aside.cpp); the record itself is written by file_log.cpp.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "file_fd_inner.h"
#include "file_log_inner.h"
#include "file_numbered.h"
#include "file_sys.h"
#include "qm_err.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_numbered.h"

namespace qm_log_inner {

// The cause for which each log cannot rotate now. A cause is written once,
// when it begins, however many records follow; a rotation (or a log back
// under its limit) ends it, so that a cause that comes back is written
// again. A rotation that failed, for whatever cause (a move that met
// another entry as well), is not tried again for that log within the
// second (QmNow) it failed in: each try lists the log's folder, which
// another account may have filled with entries by the hundred thousand,
// and a failure that stays (no number left, a rename refused, a swap
// played at every move) would cost that on every record.
std::mutex g_rotation_mutex;
std::map<std::string, RotationFailure> g_rotation_failures;
std::condition_variable g_rotation_over;

namespace {

// The logs a thread of this process is rotating now, each with the turn
// that rotates it (guarded by g_rotation_mutex; turns are numbered from 1,
// so that a writer tells the rotation it saw from one begun after it), and
// the wait for the end of such a rotation.
std::map<std::string, uint64_t> g_rotating;
uint64_t g_last_turn = 0;

}  // namespace

// True when the cause e is new for the log at path (and is now its cause).
bool rotation_failed(const std::string& path, int e) {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    auto [at, added] = g_rotation_failures.emplace(path, RotationFailure{e, 0});
    at->second.at = QmNow();
    if (!added && at->second.cause == e) return false;
    at->second.cause = e;
    return true;
}

// A rotation that failed without a cause to tell (a move that met another
// entry, another account's file): it rests as well.
void rotation_rests(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    g_rotation_failures[path].at = QmNow();
}

// True while the last rotation of the log at path failed within the
// current second.
bool rotation_resting(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    const auto at = g_rotation_failures.find(path);
    return at != g_rotation_failures.end() && QmNow() == at->second.at;
}

void rotation_over(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    g_rotation_failures.erase(path);
}

RotationTurn::RotationTurn(const std::string& path) : m_path(path) {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    m_taken = g_rotating.emplace(path, g_last_turn + 1).second;
    if (m_taken) ++g_last_turn;
}

void RotationTurn::End() {
    if (!m_taken) return;
    m_taken = false;
    {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        g_rotating.erase(m_path);
    }
    g_rotation_over.notify_all();
}

// The turn of the thread of this process that rotates the log at path now;
// 0 when none does. Asked under the log's lock by a writer whose record the
// log refused at its bound: that rotation has not moved the log yet (it
// moves it under the same lock), so the writer tries again once it is over,
// however soon that is, rather than lose the record.
uint64_t rotation_under_way(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    const auto at = g_rotating.find(path);
    return at == g_rotating.end() ? 0 : at->second;
}

namespace {

// How long a writer refused at the log's bound waits for the rotation under
// way, and how often it looks at STOP meanwhile: a rotation that hangs (a
// move in a hung network folder) holds each writer of the log a second at
// most, and its record is then lost as any past the bound is.
constexpr std::chrono::milliseconds kRotationWait{1000};
constexpr std::chrono::milliseconds kRotationWaitStep{50};

}  // namespace

// Waits until the turn turn of the log at path is over (at once when it is
// already), a second at most, looking at STOP (QmStopLook) the while: true
// when it is over, false when the second passed or STOP came first.
bool await_rotation(const std::string& path, uint64_t turn) {
    const auto deadline = std::chrono::steady_clock::now() + kRotationWait;
    const auto over = [&] {
        const auto at = g_rotating.find(path);
        return at == g_rotating.end() || at->second != turn;
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_rotation_mutex);
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + kRotationWaitStep);
            if (g_rotation_over.wait_until(lock, until, over)) return true;
        }
        // STOP is asked outside the lock: the look is the caller's own.
        if (std::chrono::steady_clock::now() >= deadline || QmStopLook::Seen()) return false;
    }
}

// Whether name in dir is a log to rotate: a regular file past limit bytes
// (a link or anything else is never rotated: the append refuses it anyway),
// and, in a folder others may write, the service's own (another account's
// file at the name is never moved: judged by its owner before a number is
// looked for, it costs no listing of the folder on every record). A log
// under its limit ends the rotation's failure. st receives the log seen.
bool full_own_log(const QmDirFd& dir, const std::string& name, int64_t limit, const std::string& path,
                  struct stat& st) {
    if (fstatat(dir.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= limit) {
        rotation_over(path);
        return false;
    }
    return !qm_fd_inner::OthersMayWrite(dir.Fd()) || qm_fd_inner::Ours(st);
}

// The failure of a rotation with e, as its record tells it: no number free
// at all names the newest version where none was left above it (else the
// last name tried), never a number past the last; any other errno is the
// rename's.
[[noreturn]] void throw_rotation_failure(const QmDirFd& dir, const std::string& path, const std::string& numbered,
                                         const QmBelowNewest& below, int e) {
    const std::string top = below.below && !below.top.empty() ? dir.PathOf(below.top) : "";
    const std::string tried = numbered.empty() ? top : dir.PathOf(numbered);
    if (e != EEXIST) qm_throw_rename_error(path, tried.empty() ? path : tried, e);
    QmErr err;
    err.mess_1 = "Ошибка функции переименования файла";
    err.func_1 = "RenameFile";
    err.str_param = path;
    err.opt_param = top.empty() ? tried : top;
    qm_fail(err, "Нет свободного номера для версии файла", "rename");
}

namespace {

// How many listings a rotation makes while the log keeps being another file
// by the time each has ended.
constexpr int kRotationListings = 3;

}  // namespace

// How a rotation that ended with e leaves the log: a move ends its failure;
// STOP, or a log another process has just rotated (nothing at the name, or
// a log not full yet) leaves it as it is; a failure with no cause of ours
// to tell (another file there after the move, another account's file never
// moved, the append says why; a log other processes kept rotating) rests;
// any other rests too, and is to be told (true) when its cause is new.
bool settle_rotation(const std::string& path, int e) {
    if (e == 0) {
        rotation_over(path);
        return false;
    }
    if (e == ECANCELED || e == ENOENT || e == kNotToRotate) return false;
    QmRefusedEntry foreign;
    if (e == ESTALE || e == kListedForAnother || (e == EPERM && qm_take_refused(foreign))) {
        rotation_rests(path);
        return false;
    }
    return rotation_failed(path, e);
}

namespace {

// One listing of the log's folder (before the log's lock is taken: its
// writers wait for the move alone, never for a listing that others can make
// long) and, under the lock, the move it decides, while the log under its
// name is still seen, the file the listing was made for: another process
// of the service that writes the log too (under a path of its own, with a
// lock of its own) may have rotated it meanwhile, to a number this listing
// may have seen free or taken by an entry removed since, and its records
// have filled the new log since; a move decided by this listing could then
// number the newer version below that one. The turn ends once the rotation
// is settled (settle_rotation; tell receives its answer), but for
// kListedForAnother while listings are left (last tells that none is).
// 0 with numbered the name taken; kNotToRotate; kListedForAnother (seen
// then receives the log now under the name); ECANCELED when STOP came
// during the listing; the claim's or the listing's errno.
int list_and_move(const QmDirFd& dir, const std::string& name, int64_t limit, const std::string& path,
                  struct stat& seen, std::string& numbered, QmBelowNewest& below, RotationTurn& turn, bool last,
                  bool& tell) {
    QmListedNumbers listed;
    int e = qm_list_numbers(dir, name, 1, "", listed);
    if (e != 0) {
        tell = settle_rotation(path, e);
        turn.End();
        return e;
    }
    // The size is tested again under the lock: two threads that see the
    // same full log rotate it once, and another process may have rotated it
    // while the folder was listed.
    std::lock_guard<std::mutex> lock(QmFile::LogLock(path));
    struct stat now;
    if (!full_own_log(dir, name, limit, path, now)) {
        e = kNotToRotate;
    } else if (listed.listed && !qm_fd_inner::SameFile(now, seen)) {
        seen = now;
        e = kListedForAnother;
        if (!last) return e;
    } else {
        // What the move refuses for the owner it saw is told apart from
        // what the system refuses by the record of that refusal, never by
        // an errno: an immutable folder refuses the service's own log with
        // EPERM as well.
        qm_forget_refused();
        e = qm_claim_listed(
            dir, name, listed, [&](const std::string& cand) { return dir.MoveOwn(name, cand); }, numbered, "",
            &below);
        if (e == 0) qm_family_claimed(dir, name, "", numbered);
    }
    tell = settle_rotation(path, e);
    turn.End();
    return e;
}

// The move of a rotation from what the family's memory holds, without a
// listing (qm_claim_remembered), under the log's lock: a log still full
// and the service's own moves to the next number the memory holds (one
// more for each entry of another's met there). A run of entries there
// longer than a claim's tries is gone on through, the lock let go between
// the runs of tries (the writers append meanwhile), STOP seen between
// them (where others may write the folder, the log moves aside instead:
// rotate_aside). 0 with numbered the name taken; kNotToRotate;
// kListedForAnother where only a listing can tell the number (the turn
// then goes on, to list); ECANCELED; the claim's errno. The turn ends, but
// for kListedForAnother, once the rotation is settled.
int move_remembered(const QmDirFd& dir, const std::string& name, int64_t limit, const std::string& path,
                    std::string& numbered, RotationTurn& turn, bool& tell) {
    int e = QM_TRIES_GO_ON;
    for (bool first = true; e == QM_TRIES_GO_ON; first = false) {
        if (!first && QmStopLook::Seen()) {
            e = ECANCELED;
            break;
        }
        std::lock_guard<std::mutex> lock(QmFile::LogLock(path));
        struct stat now;
        if (!full_own_log(dir, name, limit, path, now)) {
            e = kNotToRotate;
        } else {
            qm_forget_refused();
            e = qm_claim_remembered(
                dir, name, 1, [&](const std::string& cand) { return dir.MoveOwn(name, cand); }, numbered, "",
                true);
            if (e == QM_LIST_AGAIN) return kListedForAnother;
        }
    }
    tell = settle_rotation(path, e);
    turn.End();
    return e;
}

}  // namespace

// Rotates the log at path when it is past limit bytes: under the next
// numbered name where nothing stands (qm_claim_version: a link, a folder or
// another account's entry there is passed over, and where others may write
// the folder the number lies above the newest version, or below it, told
// once, where none is left above), never over anything (list_and_move).
// Where others may write the folder, the writer makes one run of tries at
// most and never lists: past that, the log moves aside and is numbered in
// the background (move_aside). True when it moved; note then receives the
// warning of a number taken below the newest version, the first time for
// that entry at the top (left empty else). A failure throws its error,
// once per cause, whatever the errno; a log that the move found to be
// another account's file, by its owner, or another entry after the move,
// is passed over in silence, and so is one that another process kept
// rotating during each listing.
bool rotate_log(const std::string& path, int64_t limit, QmInfo& note) {
    tell_aside(path, note);
    // The log's folder as the walk from "/" reaches it; one that cannot be
    // reached has no log to rotate (the append says why).
    QmDirFd dir;
    std::string name;
    struct stat seen;
    if (dir.TryOpenParent(path, name) != 0 || !full_own_log(dir, name, limit, path, seen)) return false;
    bool busy = false;
    const bool behind = asides_waiting(path, busy);
    if (busy || rotation_resting(path)) return false;
    RotationTurn turn(path);
    if (!turn.Taken()) return false;
    std::string numbered;
    QmBelowNewest below;
    bool tell = false;
    const bool shared = qm_fd_inner::OthersMayWrite(dir.Fd());
    if (shared) {
        const int aside = rotate_aside(dir, name, limit, path, behind, turn);
        if (aside != kNoAside) return aside == 0;
    }
    // No name aside: the writer numbers the log itself (behind logs aside,
    // it leaves it as it is).
    if (behind) return false;
    // A family met before needs no listing, unless a claim meets a version
    // it did not know of.
    int e = kListedForAnother;
    if (qm_family_remembered(dir, name, "")) e = move_remembered(dir, name, limit, path, numbered, turn, tell);
    for (int listing = 1; e == kListedForAnother && listing <= kRotationListings; ++listing) {
        e = list_and_move(dir, name, limit, path, seen, numbered, below, turn, listing == kRotationListings, tell);
    }
    if (e == 0 && below.below) qm_below_newest_record(dir, below, numbered, note);
    if (tell) throw_rotation_failure(dir, path, numbered, below, e);
    return e == 0;
}

// Where others may write the folder of the log at path, the numbers of its
// versions are learned now, at the start (qm_family_learn), so that no
// writer of the log waits for that listing at its first rotation; STOP
// ends it (the first rotation then lists). The logs an earlier process
// left aside there are looked for once per process (one more pass over
// the folder's names) and numbered in the background, before the log is
// rotated again. A folder that cannot be reached is told by the log's
// look.
void learn_log_family(const std::string& path) {
    QmDirFd dir;
    std::string name;
    if (dir.TryOpenParent(path, name) != 0) return;
    qm_family_learn(dir, name, "");
    static std::mutex looked_mutex;
    static std::set<std::string> looked;
    if (!qm_fd_inner::OthersMayWrite(dir.Fd())) return;
    {
        std::lock_guard<std::mutex> lock(looked_mutex);
        if (!looked.insert(path).second) return;
    }
    look_for_left_asides(dir, name, path);
}

}  // namespace qm_log_inner

using namespace qm_log_inner;

void QmFile::RenameLogFileIfMaxSize(const std::string& path) {
    if (path.empty()) {
        send_syslog("qmfile:RenameLogFile:log_file.empty()");
        return;
    }
    if (m_log_max_size <= 0) return;
    QmBelowNewestNote note;
    try {
        // The log's lock is taken for the move alone (rotate_log).
        const bool moved = rotate_log(path, static_cast<int64_t>(m_log_max_size) * 1024, note.warning);
        if (moved && !m_prog_version.empty()) PrintLogFile(path, kInfo, true, m_prog_version);
    } catch (const QmErr&) {
        throw;
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:RenameLogFile:std::exception:[") + e.what() + "]");
    }
    // A log numbered below its newest version is told, once for the entry
    // at the top, by the writer that took the record (write_record).
    if (!note.warning.GetString().empty()) throw note;
}
