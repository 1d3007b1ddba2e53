// QmFile: the rotation's rule of a log. When a full log moves, to which
// number (never over anything), who lists its folder, who makes the moves
// (a thread of the process that moves logs, never a writer) and how long a
// writer waits for them; the turn of the process a log, and the rest after
// a failure, told once per cause. Where others may write the log's folder
// the log first moves aside and is numbered in the background
// (file_log_aside.cpp); the record itself is written by file_log.cpp.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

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

void RotationTold::Add(RotationTold&& more) {
    moved = moved || more.moved;
    for (QmInfo& warning : more.warnings) warnings.push_back(std::move(warning));
    for (QmErr& error : more.errors) errors.push_back(std::move(error));
}

namespace {

// What rotations in the background (a rotation whose writer no longer
// waited for it, the numbering of a log aside) left to tell, by log path,
// for the log's next writer; guarded by g_rotation_mutex. Each is taken
// whole by that writer: every warning and every failure is written, none
// stands in for another.
std::map<std::string, RotationTold> g_told;

}  // namespace

void keep_told_locked(const std::string& path, RotationTold&& told) {
    if (!told.moved && told.warnings.empty() && told.errors.empty()) return;
    g_told[path].Add(std::move(told));
}

void keep_told(const std::string& path, RotationTold&& told) {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    keep_told_locked(path, std::move(told));
}

void take_told(const std::string& path, RotationTold& told) {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    const auto at = g_told.find(path);
    if (at == g_told.end()) return;
    told.Add(std::move(at->second));
    g_told.erase(at);
}

// The turn of this process to rotate a log, taken by the writer whose record
// finds it full and handed with the rotation to the thread that moves logs:
// another writer that finds the log full meanwhile appends (within the
// log's bound) rather than wait for this rotation's listing or moves. The
// turn ends where the rotation is decided: once its move is made (the log
// moved, or moved aside), or where it ends without one. A writer that
// finds the log full once it is decided takes a turn of its own rather
// than trust one that is over.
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

// The turn of the rotation of the log at path under way in this process;
// 0 when none is. Asked by a writer whose record the log refused at its
// bound, before it looks whether the log it opened is still at its name
// (the move is made without the log's lock): a rotation seen under way has
// not moved the log yet, or the look sees that it has, so the writer tries
// again once it is over, however soon that is, rather than lose the record.
uint64_t rotation_under_way(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    const auto at = g_rotating.find(path);
    return at == g_rotating.end() ? 0 : at->second;
}

namespace {

// How often a writer that waits for a rotation looks at STOP, or at the
// thread that moves logs.
constexpr std::chrono::milliseconds kRotationWaitStep{25};

// The end of the waits of the record the thread writes (RecordWait); none
// while it holds none.
thread_local bool t_record_waits = false;
thread_local std::chrono::steady_clock::time_point t_record_until;

// How long a writer waits for a rotation once the thread that moves logs
// has stopped working (its time on a CPU no longer grows: it waits on the
// folder, a rename, a link or a listing that the folder holds, or on
// anything else but a writer's own STOP look). A rename of a folder that
// works takes microseconds to milliseconds of that thread's time; one of a
// network folder that hangs, or of a FUSE folder that takes seconds for
// each, is what no writer waits for. A listing that goes on, however long,
// is that thread's work.
constexpr std::chrono::milliseconds kHungWait{500};

// What the writers see of the thread that moves logs (the one this process
// handed its last rotation to): when it last worked (a rotation handed to
// it, a writer's look it asked, its time on a CPU grown since a writer last
// looked), as the writers that wait for a rotation look at it, every
// kRotationWaitStep. Atomics, no lock: a look of a writer may fork, and a
// child of a fork keeps every lock as it stood.
class MoverWatch {
public:
    void Handed(LogThread& mover) {
        m_mover = &mover;
        Worked();
    }
    void Worked() {
        m_worked_at = Ns(std::chrono::steady_clock::now());
        m_cpu = kUnseen;
    }
    // How long it has not worked by now.
    std::chrono::nanoseconds Still() {
        const LogThread* mover = m_mover.load();
        const int64_t cpu = mover != nullptr ? mover->CpuNanoseconds() : -1;
        const int64_t now = Ns(std::chrono::steady_clock::now());
        if (cpu != m_cpu.load()) {
            m_cpu = cpu;
            m_worked_at = now;
        }
        return std::chrono::nanoseconds(now - m_worked_at.load());
    }

private:
    static int64_t Ns(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    static constexpr int64_t kUnseen = -2;
    std::atomic<LogThread*> m_mover{nullptr};
    std::atomic<int64_t> m_cpu{kUnseen};
    std::atomic<int64_t> m_worked_at{0};
};
MoverWatch g_mover_watch;

}  // namespace

RecordWait::RecordWait() : m_outer(t_record_waits) {
    if (m_outer) return;
    t_record_waits = true;
    t_record_until = std::chrono::steady_clock::now() + kRotationWait;
}

RecordWait::~RecordWait() {
    if (!m_outer) t_record_waits = false;
}

std::chrono::steady_clock::time_point RecordWait::Until(std::chrono::steady_clock::time_point fallback) {
    return t_record_waits ? t_record_until : fallback;
}

void RecordWait::LeftAfter(std::chrono::steady_clock::duration stalled) {
    if (t_record_waits) t_record_until = std::chrono::steady_clock::now() + kRotationWait - stalled;
}

// Waits until the turn turn of the log at path is over (at once when it is
// already), a second at most (what is left of the record's second where the
// writer holds one), looking at STOP (QmStopLook) the while: true when it
// is over, false when the time passed, STOP came first or the thread that
// moves logs has not worked for kHungWait. A rotation that hangs (a move in
// a hung network folder) holds each writer of the log no longer, and its
// record is then lost as any past the bound is.
bool await_rotation(const std::string& path, uint64_t turn) {
    const auto deadline = RecordWait::Until(std::chrono::steady_clock::now() + kRotationWait);
    const auto over = [&] {
        const auto at = g_rotating.find(path);
        return at == g_rotating.end() || at->second != turn;
    };
    for (;;) {
        // A rotation that hangs already is not waited for at all.
        if (g_mover_watch.Still() > kHungWait) {
            std::lock_guard<std::mutex> lock(g_rotation_mutex);
            return over();
        }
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

// One listing of the log's folder and the move it decides (the thread that
// moves logs makes both, without the log's lock: the writers append
// meanwhile), while the log under its name is still seen, the file the
// listing was made for: another process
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
    // The size is tested again: another process may have rotated the log
    // while the folder was listed (within this one, the turn lets one
    // rotation of the log at a time).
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
// listing (qm_claim_remembered): a log still full and the service's own
// moves to the next number the memory holds (one more for each entry of
// another's met there). A run of entries there longer than a claim's tries
// is gone on through, STOP seen between the runs of tries (where others
// may write the folder, the log moves aside instead: rotate_aside). 0 with numbered the name taken; kNotToRotate;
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

// A rotation handed by the writer whose record found the log full to the
// thread that moves logs, with the turn it took; its folder is opened by
// that thread when it comes to it (a rotation waiting for its turn there
// holds no descriptor). done, left
// and told are guarded by mutex, which its writer waits with (changed): a
// child of a fork made meanwhile (a look may fork) has a copy of every lock
// and condition of the process, and one that another thread held or waited
// on at the fork is never let go in the child; the writer's STOP
// look is lent to the rotation while the writer waits (guarded by
// look_mutex, and asked without it: a look may do anything its writer's
// thread may, fork included; the writer takes it back before it leaves,
// once no ask of it is under way, so that it is never asked after). While
// it is asked the rotation waits for its writer, not the writer for it.
struct RotationJob {
    std::string path;
    int64_t limit = 0;
    bool behind = false;
    std::unique_ptr<RotationTurn> turn;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool left = false;
    RotationTold told;
    std::mutex look_mutex;
    std::condition_variable look_over;
    std::function<bool()> look;
    std::atomic<bool> looking{false};

    // Asks the writer's look, while the writer lends it.
    bool LentLookSays() {
        std::function<bool()> asked;
        {
            std::lock_guard<std::mutex> lock(look_mutex);
            if (!look) return false;
            asked = look;
            looking = true;
        }
        const bool stop = asked();
        {
            std::lock_guard<std::mutex> lock(look_mutex);
            looking = false;
        }
        look_over.notify_all();
        return stop;
    }
    // The writer takes its look back (waiting for an ask under way).
    void TakeBackLook() {
        std::unique_lock<std::mutex> lock(look_mutex);
        look = nullptr;
        look_over.wait(lock, [this] { return !looking; });
    }
};

// The rotations handed to the thread that moves logs, oldest first, and how
// many are handed and not done (guarded by g_rotation_mutex).
std::deque<std::shared_ptr<RotationJob>> g_jobs;
size_t g_jobs_open = 0;

// The rotation itself, made by the thread that moves logs: where others
// may write the folder, the log moves aside and is numbered at once by one
// run of tries or in the background (rotate_aside; behind logs aside that
// wait, always in the background); where it cannot move aside, and in a
// folder of the service's own, it moves to its number (from the family's
// memory, else listed, list_and_move). True when it moved; a warning of a
// number taken below the newest version goes into told; a failure throws
// its error, once per cause.
bool rotate_now(RotationJob& job, RotationTold& told) {
    RotationTurn& turn = *job.turn;
    QmDirFd dir;
    std::string name;
    struct stat seen;
    if (dir.TryOpenParent(job.path, name) != 0 || !full_own_log(dir, name, job.limit, job.path, seen)) return false;
    if (qm_fd_inner::OthersMayWrite(dir.Fd())) {
        const int aside = rotate_aside(dir, name, job.limit, job.path, job.behind, turn);
        if (aside != kNoAside) return aside == 0;
    }
    // No name aside: the log is numbered where it is (behind logs aside, it
    // is left as it is).
    if (job.behind) return false;
    std::string numbered;
    QmBelowNewest below;
    bool tell = false;
    // A family met before needs no listing, unless a claim meets a version
    // it did not know of.
    int e = kListedForAnother;
    if (qm_family_remembered(dir, name, "")) e = move_remembered(dir, name, job.limit, job.path, numbered, turn, tell);
    for (int listing = 1; e == kListedForAnother && listing <= kRotationListings; ++listing) {
        e = list_and_move(dir, name, job.limit, job.path, seen, numbered, below, turn, listing == kRotationListings,
                          tell);
    }
    if (e == 0 && below.below) {
        QmInfo warning;
        qm_below_newest_record(dir, below, numbered, warning);
        if (!warning.GetString().empty()) told.warnings.push_back(warning);
    }
    if (tell) throw_rotation_failure(dir, job.path, numbered, below, e);
    return e == 0;
}

// Runs a rotation on the thread that moves logs (self) and hands what it
// has to tell to its writer, or, where the writer left, to the log's next
// writer. STOP is the process's end, and the writer's own look while it
// waits.
void run_job(RotationJob& job, LogThread& self) {
    RotationTold told;
    {
        const QmStopLook look([&] { return self.Ending() || job.LentLookSays(); });
        try {
            told.moved = rotate_now(job, told);
        } catch (const QmErr& e) {
            told.errors.push_back(e);
        } catch (const std::exception& e) {
            send_syslog(std::string("qmfile:RenameLogFile:std::exception:[") + e.what() + "]");
        }
    }
    job.turn.reset();
    bool left = false;
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.done = true;
        left = job.left;
        if (!left) job.told = std::move(told);
    }
    job.changed.notify_all();
    {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        if (left) keep_told_locked(job.path, std::move(told));
        --g_jobs_open;
    }
    g_rotation_over.notify_all();
}

// The thread that moves logs: the rotations handed to it, one at a time,
// oldest first. Those still handed when the process ends are not made
// (their logs stay as they are, their writers left them long since).
void move_logs(LogThread& self) {
    while (!self.Ending()) {
        std::shared_ptr<RotationJob> job;
        {
            std::lock_guard<std::mutex> lock(g_rotation_mutex);
            if (!g_jobs.empty()) {
                job = g_jobs.front();
                g_jobs.pop_front();
            }
        }
        if (job) {
            run_job(*job, self);
        } else {
            self.Sleep();
        }
    }
}

// Waits for the rotation handed over, as its writer: until it is done, as
// long as the thread that moves logs works, for this rotation or one
// handed over before it (kHungWait). True when it is done
// (its told then is the writer's); false when the writer leaves it (what it
// has to tell then waits for the log's next writer).
bool await_job(RotationJob& job) {
    std::chrono::nanoseconds hung{0};
    std::unique_lock<std::mutex> lock(job.mutex);
    for (;;) {
        if (job.done) return true;
        if (job.looking) {
            g_mover_watch.Worked();
        } else if ((hung = g_mover_watch.Still()) > kHungWait) {
            break;
        }
        job.changed.wait_until(lock, std::chrono::steady_clock::now() + kRotationWaitStep);
    }
    lock.unlock();
    job.TakeBackLook();
    RecordWait::LeftAfter(hung);
    lock.lock();
    if (job.done) return true;
    job.left = true;
    return false;
}

}  // namespace

// Rotates the log at path when it is past limit bytes: under the next
// numbered name where nothing stands (qm_claim_version: a link, a folder or
// another account's entry there is passed over, and where others may write
// the folder the number lies above the newest version, or below it, told
// once, where none is left above), never over anything (list_and_move).
// No writer makes a move: the writer whose record finds the log full takes
// the log's turn and hands the rotation to the thread of the process that
// moves logs (run_job), then waits for it while it goes on (await_job): a
// rotation in a folder that works is done by then, as if the writer had
// made it; one whose move or listing hangs (a slow or hung folder) is left
// to that thread, and its writer goes on (its record goes into the log as
// it is, within the log's bound).
// Where others may write the folder, that thread makes one run of tries at
// most and never lists: past that, the log moves aside and is numbered in
// the background (move_aside). What the rotation has to tell: whether it
// moved; the warning of a number taken below the newest version, the
// first time for that entry at the top; its failure, once per cause,
// whatever the errno (a log that the move found to be another account's
// file, by its owner, or another entry after the move, is passed over in
// silence, and so is one that another process kept rotating during each
// listing); and what rotations in the background left to tell.
RotationTold rotate_log(const std::string& path, int64_t limit) {
    RotationTold told;
    take_told(path, told);
    // The log's folder as the walk from "/" reaches it; one that cannot be
    // reached has no log to rotate (the append says why).
    {
        QmDirFd dir;
        std::string name;
        struct stat seen;
        if (dir.TryOpenParent(path, name) != 0 || !full_own_log(dir, name, limit, path, seen)) return told;
    }
    auto job = std::make_shared<RotationJob>();
    bool busy = false;
    job->behind = asides_waiting(path, busy);
    if (busy || rotation_resting(path)) return told;
    job->turn = std::make_unique<RotationTurn>(path);
    if (!job->turn->Taken()) return told;
    job->path = path;
    job->limit = limit;
    job->look = QmStopLook::Held();
    {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        g_jobs.push_back(job);
        ++g_jobs_open;
    }
    LogThread& mover = LogThread::Of(move_logs);
    g_mover_watch.Handed(mover);
    mover.Wake();
    if (await_job(*job)) told.Add(std::move(job->told));
    return told;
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
    RotationTold told;
    try {
        told = rotate_log(path, static_cast<int64_t>(m_log_max_size) * 1024);
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:RenameLogFile:std::exception:[") + e.what() + "]");
    }
    if (told.moved && !m_prog_version.empty()) PrintLogFile(path, kInfo, true, m_prog_version);
    // Warnings and failures are written by the writer that took the record
    // (write_record), every one of them.
    if (!told.warnings.empty() || !told.errors.empty()) {
        throw QmRotationNote{std::move(told.warnings), std::move(told.errors)};
    }
}

bool QmFile::AwaitMovedLogs(int ms) {
    std::unique_lock<std::mutex> lock(g_rotation_mutex);
    return g_rotation_over.wait_for(lock, std::chrono::milliseconds(ms),
                                    [] { return g_jobs_open == 0 && asides_settled_locked(); });
}
