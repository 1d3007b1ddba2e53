// QmFile: log files (records, rotation, the repeated-error filter, the
// system-log copy) and result files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "file_fd_inner.h"
#include "file_numbered.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_numbered.h"
#include "qm_start_report.h"

namespace {

constexpr const char* kInfo = "____INFO____";
constexpr const char* kError = "____ERROR____";
constexpr const char* kDebug = "____DEBUG____";
constexpr const char* kWarning = "____WARNING____";
// A repeated error is written three times within this window, then dropped.
constexpr int64_t kRepeatWindow = 3600;
constexpr uint64_t kRepeatLimit = 3;
// A log that cannot rotate takes records until it is this many times its
// limit; the rest are lost, and the system log counts them.
constexpr int64_t kBoundTimesLimit = 2;

// What RenameLogFileIfMaxSize throws when the log rotated below its newest
// version (no number left above it): the warning, for its writer to write.
struct QmBelowNewestNote {
    QmInfo warning;
};

std::atomic<QmFile::SyslogFunc> g_syslog_sink{nullptr};

// The system log always gets a fixed format: a path or an error text may
// hold a "%"; and one line per call: a value from a peer may hold a line
// break, which would forge a line of its own.
void send_syslog(const std::string& raw) {
    const std::string text = qm_escape_control(raw);
    QmFile::SyslogFunc sink = g_syslog_sink.load();
    if (sink != nullptr) {
        sink(LOG_ERR, text);
        return;
    }
    syslog(LOG_ERR, "%s", text.c_str());
}

// The terminal of whoever starts the service, while the start is under way.
void note_refusal(const std::string& path, const std::string& why) {
    QmStartReport::Process().Note(qm_escape_control("Журнал не записывается: " + path + ": " + why));
}

// Why a log was not written, as it is told: the cause (which tells one
// cause from another), the system log's line and the terminal's reason.
struct Refusal {
    std::string cause;
    std::string line;
    std::string why;
};

// The cause for which each log is refused now (a log written has none). A
// cause is told once, when it begins, however many records it keeps out; a
// record written ends it, so that a cause that comes back is told again.
// Records refused past a log's bound are the exception: each is lost, so
// the system log counts them (drop_past_bound).
std::mutex g_refusals_mutex;
std::map<std::string, std::string> g_refusals;
std::atomic<bool> g_any_refused{false};

constexpr const char* kBoundCause = "bound";

// The records each log lost past its bound since the system log last
// counted them, and when that was: at most one line a second a log, however
// fast its records come, and none of them lost unseen.
struct Lost {
    std::string line;  // the bound's line, without the count
    uint64_t count = 0;
    bool told = false;
    int64_t told_at = 0;
};
std::mutex g_lost_mutex;
std::map<std::string, Lost> g_lost;

std::string lost_line(const Lost& lost) { return lost.line + ": records lost: " + std::to_string(lost.count); }

// Some log holds a count not told yet: the one thing each record of any log
// looks at before it tells counts whose second has passed.
std::atomic<bool> g_lost_untold{false};

// Tells the counts not told yet: all of them (the stop), or those whose log
// last told one in another second than now.
void tell_untold(bool all) {
    if (!g_lost_untold.load()) return;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(g_lost_mutex);
        const int64_t now = static_cast<int64_t>(QmNow());
        bool untold = false;
        for (auto& [path, lost] : g_lost) {
            if (lost.count == 0) continue;
            if (!all && lost.told && lost.told_at == now) {
                untold = true;
                continue;
            }
            lines.push_back(lost_line(lost));
            lost.count = 0;
            lost.told = true;
            lost.told_at = now;
        }
        g_lost_untold = untold;
    }
    for (const std::string& line : lines) send_syslog(line);
}

// One more record of the log at path lost past its bound (line tells the
// bound): counted, and the count told unless that log's last line came in
// the same second.
void drop_past_bound(const std::string& path, const std::string& line) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_lost_mutex);
        Lost& lost = g_lost[path];
        lost.line = line;
        ++lost.count;
        // One line in each second of the clock (a clock set back tells at
        // once rather than after the time it went back).
        const int64_t now = static_cast<int64_t>(QmNow());
        if (lost.told && now == lost.told_at) {
            g_lost_untold = true;
            return;
        }
        text = lost_line(lost);
        lost.count = 0;
        lost.told = true;
        lost.told_at = now;
    }
    send_syslog(text);
}

// The log at path takes records again: the records lost since its last
// line are counted now.
void lost_over(const std::string& path) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_lost_mutex);
        auto at = g_lost.find(path);
        if (at == g_lost.end()) return;
        if (at->second.count > 0) text = lost_line(at->second);
        g_lost.erase(at);
    }
    if (!text.empty()) send_syslog(text);
}

void tell_refusal(const std::string& path, const Refusal& r) {
    bool begins = false;
    {
        std::lock_guard<std::mutex> lock(g_refusals_mutex);
        std::string& now = g_refusals[path];
        begins = now != r.cause;
        now = r.cause;
        g_any_refused = true;
    }
    if (r.cause == kBoundCause) {
        drop_past_bound(path, r.line);
    } else if (begins) {
        send_syslog(r.line);
    }
    if (begins) note_refusal(path, r.why);
}

void log_written(const std::string& path) {
    if (!g_any_refused.load()) return;
    {
        std::lock_guard<std::mutex> lock(g_refusals_mutex);
        if (g_refusals.erase(path) == 0) return;
        g_any_refused = !g_refusals.empty();
    }
    lost_over(path);
}

Refusal errno_refusal(const std::string& path, int e) {
    QmErr err;
    err.SetErrno(e);
    return {"errno " + std::to_string(e),
            "qmfile:PrintLogFile:AddStringToFile:(" + path + "):[" + std::to_string(err.err_code) + "]:[" +
                err.err_description + "]",
            err.err_description};
}

// What the open of a log met, told as what it is: a link at its name, a
// file of another account or with other names in a folder others may write,
// a level on the way that may not be used, anything but a regular file.
Refusal open_refusal(const std::string& path, int e, const QmWalkFail& fail) {
    if (fail.Refused()) {
        std::string level = std::string(fail.Reason()) + ":(" + fail.level + ")";
        if (fail.foreign) level += ":" + qm_owner_text(fail.owner);
        return {level, "qmfile:PrintLogFile:(" + path + "):" + level, level};
    }
    QmRefusedEntry entry;
    if (e == EPERM && qm_take_refused(entry)) {
        return {entry.Text(), "qmfile:PrintLogFile:(" + path + "):" + entry.Text(), entry.Text()};
    }
    if (e == ELOOP) {
        return {QM_FILE_LINK_TEXT, "qmfile:PrintLogFile:(" + path + "):" + QM_FILE_LINK_TEXT, QM_FILE_LINK_TEXT};
    }
    if (e == EISDIR || e == ENXIO) {
        return {"not a regular file", "qmfile:PrintLogFile:not a regular file:(" + path + ")",
                "Файл не является обычным файлом"};
    }
    return errno_refusal(path, e);
}

// A log past its bound: it could not rotate, and what follows is lost.
Refusal bound_refusal(const std::string& path, int64_t bound) {
    const std::string size = std::to_string(bound);
    return {kBoundCause, "qmfile:PrintLogFile:(" + path + "):log not rotated, past " + size + " bytes",
            "Журнал не переименовывается и достиг " + size + " байт"};
}

// The cause for which each log cannot rotate now. A cause is written once,
// when it begins, however many records follow; a rotation (or a log back
// under its limit) ends it, so that a cause that comes back is written
// again. A rotation that failed, for whatever cause (a move that met
// another entry as well), is not tried again for that log within the
// second (QmNow) it failed in: each try lists the log's folder, which
// another account may have filled with entries by the hundred thousand,
// and a failure that stays (no number left, a rename refused, a swap
// played at every move) would cost that on every record.
struct RotationFailure {
    int cause = 0;
    time_t at = 0;
};
std::mutex g_rotation_mutex;
std::map<std::string, RotationFailure> g_rotation_failures;
// The logs a thread of this process is rotating now, each with the turn
// that rotates it (guarded by g_rotation_mutex; turns are numbered from 1,
// so that a writer tells the rotation it saw from one begun after it), and
// the wait for the end of such a rotation.
std::map<std::string, uint64_t> g_rotating;
uint64_t g_last_turn = 0;
std::condition_variable g_rotation_over;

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

// The turn of one thread of this process to rotate a log: another thread
// that finds the log full meanwhile appends (within the log's bound)
// rather than wait for this one's listing. The turn ends where the rotation
// is decided, under the log's lock (End): a turn under way has its move
// still to come, and a thread that finds the log full once it is decided
// takes a turn of its own rather than trust one that is over.
class RotationTurn {
public:
    explicit RotationTurn(const std::string& path) : m_path(path) {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        m_taken = g_rotating.emplace(path, g_last_turn + 1).second;
        if (m_taken) ++g_last_turn;
    }
    ~RotationTurn() { End(); }
    RotationTurn(const RotationTurn&) = delete;
    RotationTurn& operator=(const RotationTurn&) = delete;
    bool Taken() const { return m_taken; }
    void End() {
        if (!m_taken) return;
        m_taken = false;
        {
            std::lock_guard<std::mutex> lock(g_rotation_mutex);
            g_rotating.erase(m_path);
        }
        g_rotation_over.notify_all();
    }

private:
    std::string m_path;
    bool m_taken = false;
};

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

// How long a writer refused at the log's bound waits for the rotation under
// way, and how often it looks at STOP meanwhile: a rotation that hangs (a
// move in a hung network folder) holds each writer of the log a second at
// most, and its record is then lost as any past the bound is.
constexpr std::chrono::milliseconds kRotationWait{1000};
constexpr std::chrono::milliseconds kRotationWaitStep{50};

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

// How a listing for a rotation ended without a move of its own: the log
// under its name was no log to rotate by then (not full, another entry), or
// it was no longer the file the listing was made for.
constexpr int kNotToRotate = -1;
constexpr int kListedForAnother = -2;
// How many listings a rotation makes while the log keeps being another file
// by the time each has ended.
constexpr int kRotationListings = 3;
// How a move aside ended where no name of the service's own was free for
// the log (or none fits beside its name): the writer numbers it itself.
constexpr int kNoAside = -5;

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

// ---- Logs moved aside ----------------------------------------------------
//
// Where others may write a log's folder, a rotation that one run of tries
// cannot number (a run of another's entries at the next numbers) or that
// needs a listing (a family not known yet, or a version met that the
// process did not make) moves the log aside first, under a name of the
// service's own (".<log>.<16 hex digits>.moving", drawn at random, so that
// nobody can hold it in advance), and a fresh log takes the records at
// once; a thread of the process numbers the logs aside, oldest first, as
// the rotation would have, however long that takes. While one waits, a
// full log moves aside behind it (never numbered before it), up to
// kAsidesKept of them; past that, or while a numbering failed, the log at
// the name grows (up to its bound). A log aside that the process did not
// number before it ended is numbered at its next start, never removed.

constexpr const char* kAsideEnd = ".moving";
constexpr size_t kAsideDigits = 16;
constexpr size_t kAsidesKept = 1024;

// A log moved aside: its name, the file it was, and a descriptor of it
// that holds it locked (flock) until it is numbered, so that the start of
// another process never takes it for one left by a process that ended (-1
// where the lock could not be had, or past the locks a process holds:
// hold_aside).
struct Aside {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    int held = -1;
};

// The logs aside a process holds locked at once: each lock is a descriptor, drawn from what the service keeps
// for itself beside its listeners' budget; past them a log aside waits
// unlocked.
constexpr int kAsidesHeld = 32;
std::atomic<int> g_asides_held{0};

// A descriptor of a log aside that holds its lock, where the process holds
// fewer than kAsidesHeld (fd is closed otherwise): fd or -1.
int hold_aside(int fd) {
    if (fd >= 0 && g_asides_held.fetch_add(1) < kAsidesHeld) return fd;
    if (fd >= 0) {
        g_asides_held.fetch_sub(1);
        close(fd);
    }
    return -1;
}

void let_go(Aside& aside) {
    if (aside.held < 0) return;
    close(aside.held);
    aside.held = -1;
    g_asides_held.fetch_sub(1);
}

// The mode of a log the service makes.
constexpr mode_t kLogMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH;
// The logs of one path waiting aside, oldest first; look_left: those an
// earlier process left are looked for first (at the start); queued: the
// numbering thread is to take them; failed: the numbering of the first
// failed, and waits for a later rotation.
struct PathAsides {
    std::deque<Aside> waiting;
    bool look_left = false;
    bool queued = false;
    bool failed = false;
    // The first is its writer's, making its one run of tries: the
    // numbering thread leaves the path alone meanwhile.
    bool writer_has_first = false;
};
// What the numbering of a log aside has to tell (an error once per cause,
// the warning of a number taken below the newest version) waits for the
// log's next writer.
struct AsideTold {
    std::optional<QmErr> error;
    QmInfo warning;
};
// By log path, guarded by g_rotation_mutex; a change is told on
// g_rotation_over.
std::map<std::string, PathAsides> g_asides;
std::map<std::string, AsideTold> g_aside_told;

// A fresh name aside for the log name; empty when none fits.
std::string aside_name(const std::string& name) {
    unsigned char bytes[kAsideDigits / 2];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string aside = "." + name + ".";
    for (const unsigned char b : bytes) {
        aside += kHex[b >> 4];
        aside += kHex[b & 15];
    }
    aside += kAsideEnd;
    return aside.size() <= NAME_MAX ? aside : "";
}

// Whether entry is a name aside of the log name.
bool is_aside_of(const std::string& entry, const std::string& name) {
    const std::string head = "." + name + ".";
    const size_t end = std::char_traits<char>::length(kAsideEnd);
    if (entry.size() != head.size() + kAsideDigits + end || entry.compare(0, head.size(), head) != 0 ||
        entry.compare(entry.size() - end, end, kAsideEnd) != 0) {
        return false;
    }
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(head.size()),
                       entry.end() - static_cast<std::ptrdiff_t>(end),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The thread that numbers the logs moved aside, started at the first one
// and ended with the process: its STOP look is the process's end (a run of
// tries or a listing under way ends at once, the log staying aside). It is
// never destroyed; the exit waits for it in the process that started it. A
// child of a fork has no such thread: its first log aside starts its own.
class AsideNumberer {
public:
    static AsideNumberer& Get() {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        if (s_current == nullptr || s_current->m_owner != getpid()) s_current = Start();
        return *s_current;
    }
    void Wake() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_woken = true;
        }
        m_wake.notify_one();
    }
    AsideNumberer(const AsideNumberer&) = delete;
    AsideNumberer& operator=(const AsideNumberer&) = delete;

private:
    AsideNumberer() = default;
    static AsideNumberer* Start() {
        auto* numberer = new AsideNumberer();
        numberer->m_owner = getpid();
        numberer->m_thread = std::thread([numberer] { numberer->Run(); });
        static const bool at_exit = std::atexit(EndAtExit) == 0;
        (void)at_exit;
        return numberer;
    }
    static void EndAtExit() {
        AsideNumberer* numberer = s_current;
        if (numberer == nullptr || numberer->m_owner != getpid()) return;
        numberer->m_ending = true;
        numberer->Wake();
        if (numberer->m_thread.joinable()) numberer->m_thread.join();
    }
    void Run();

    static inline AsideNumberer* s_current = nullptr;
    pid_t m_owner = 0;
    std::atomic<bool> m_ending{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    std::thread m_thread;
};

// The claim of a number for the log aside (a run of tries after another
// from the family's memory, else one listing), as a rotation claims it. 0
// with numbered the name taken; ECANCELED; the claim's or listing's errno.
int claim_aside(const QmDirFd& dir, const std::string& name, const std::string& aside, std::string& numbered,
                QmBelowNewest& below) {
    const auto move = [&](const std::string& cand) { return dir.MoveOwn(aside, cand); };
    int e = QM_LIST_AGAIN;
    if (qm_family_remembered(dir, name, "")) {
        do {
            if (QmStopLook::Seen()) return ECANCELED;
            qm_forget_refused();
            e = qm_claim_remembered(dir, name, 1, move, numbered, "", true);
        } while (e == QM_TRIES_GO_ON);
    }
    if (e != QM_LIST_AGAIN) return e;
    QmListedNumbers listed;
    if (const int le = qm_list_numbers(dir, name, 1, "", listed); le != 0) return le;
    qm_forget_refused();
    e = qm_claim_listed(dir, name, listed, move, numbered, "", &below);
    if (e == 0) qm_family_claimed(dir, name, "", numbered);
    return e;
}

// Numbers the log aside of the log at path; true when it is done with
// (numbered, or no longer the file moved aside: gone, or another's), false
// when it waits for a later rotation (what the failure tells waits for the
// log's next writer) or for the process's end.
bool number_aside(const QmDirFd& dir, const std::string& name, const std::string& path, const Aside& aside) {
    struct stat st;
    if (fstatat(dir.Fd(), aside.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != aside.dev ||
        st.st_ino != aside.ino || !S_ISREG(st.st_mode)) {
        return true;
    }
    std::string numbered;
    QmBelowNewest below;
    const int e = claim_aside(dir, name, aside.name, numbered, below);
    QmRefusedEntry foreign;
    if (e == ECANCELED) return false;
    AsideTold told;
    if (e == 0) {
        rotation_over(path);
        if (!below.below || !qm_below_newest_record(dir, below, numbered, told.warning)) return true;
    } else if (e == EPERM && qm_take_refused(foreign)) {
        // The entry aside is another's now: ours went where whoever may
        // rename it put it.
        return true;
    } else if (e == ESTALE) {
        // Another entry met under the number: tried again at a later
        // rotation, as a move of the log itself would be.
        rotation_rests(path);
    } else if (rotation_failed(path, e)) {
        try {
            throw_rotation_failure(dir, path, numbered, below, e);
        } catch (const QmErr& err) {
            told.error = err;
        }
    }
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    AsideTold& kept = g_aside_told[path];
    if (told.error) kept.error = told.error;
    if (!told.warning.GetString().empty()) kept.warning = told.warning;
    return e == 0;
}

// Whether the entry at name is the file st is, the service's own regular
// file with no other name, and no process holds it: with hold, a locked
// descriptor of it goes into aside.held (else the lock is let go at once).
bool take_left(const QmDirFd& dir, const char* name, const struct stat& st, bool hold, Aside& aside) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !qm_fd_inner::Ours(st)) return false;
    QmFd fd(openat(dir.Fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now;
    if (!fd.IsOpen() || fstat(fd.Get(), &now) != 0 || !qm_fd_inner::SameFile(now, st) ||
        flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    aside = Aside{name, st.st_dev, st.st_ino, hold ? hold_aside(fd.Release()) : -1};
    return true;
}

// The logs an earlier process left aside beside the log name, the oldest
// first: the service's own regular files with no other name that no
// process holds (take_left).
std::vector<Aside> left_aside(const QmDirFd& dir, const std::string& name, bool hold) {
    std::vector<std::pair<struct timespec, Aside>> found;
    const int fd = openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return {};
    }
    size_t seen = 0;
    for (const dirent* e; (e = readdir(d)) != nullptr;) {
        if (++seen % 4096 == 0 && QmStopLook::Seen()) break;
        struct stat st;
        Aside aside;
        if (!is_aside_of(e->d_name, name) || fstatat(dir.Fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !take_left(dir, e->d_name, st, hold, aside)) {
            continue;
        }
        found.push_back({st.st_mtim, aside});
    }
    closedir(d);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.tv_sec, a.first.tv_nsec) < std::tie(b.first.tv_sec, b.first.tv_nsec);
    });
    std::vector<Aside> asides;
    for (auto& [at, aside] : found) asides.push_back(std::move(aside));
    return asides;
}

// The first log aside of path still to number (those left by an earlier
// process looked for first), or false when none is left: the path's entry
// then goes.
bool next_aside(const QmDirFd& dir, const std::string& name, const std::string& path, Aside& next) {
    bool look_left = false;
    {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        PathAsides& asides = g_asides[path];
        look_left = asides.look_left;
        asides.look_left = false;
    }
    const std::vector<Aside> left = look_left ? left_aside(dir, name, true) : std::vector<Aside>();
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    PathAsides& asides = g_asides[path];
    asides.waiting.insert(asides.waiting.begin(), left.begin(), left.end());
    if (asides.waiting.empty()) {
        g_asides.erase(path);
        g_rotation_over.notify_all();
        return false;
    }
    next = asides.waiting.front();
    return true;
}

// The numbering of the logs aside of path, oldest first, until none is
// left, one fails (it stays first, failed) or the process ends.
void number_path(const std::string& path) {
    QmDirFd dir;
    std::string name;
    if (dir.TryOpenParent(path, name) != 0) {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        g_asides[path].failed = true;
        g_rotation_over.notify_all();
        return;
    }
    for (Aside aside; next_aside(dir, name, path, aside);) {
        const bool done = number_aside(dir, name, path, aside);
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        PathAsides& asides = g_asides[path];
        if (!done) {
            asides.failed = true;
            g_rotation_over.notify_all();
            return;
        }
        let_go(asides.waiting.front());
        asides.waiting.pop_front();
    }
}

void AsideNumberer::Run() {
    const QmStopLook look([this] { return m_ending.load(); });
    while (!m_ending) {
        std::string path;
        {
            std::lock_guard<std::mutex> lock(g_rotation_mutex);
            for (auto& [at, asides] : g_asides) {
                if (!asides.queued || asides.writer_has_first) continue;
                asides.queued = false;
                path = at;
                break;
            }
        }
        if (!path.empty()) {
            number_path(path);
            continue;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_woken; });
        m_woken = false;
    }
}

// Whether logs of path wait aside (or those an earlier process left are
// looked for): a full log then moves aside behind them, never numbered
// before them. A numbering that failed is queued again once its failure's
// second is over; until then, and past kAsidesKept waiting, the log is not
// rotated (busy).
bool asides_waiting(const std::string& path, bool& busy) {
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        const auto at = g_asides.find(path);
        if (at == g_asides.end()) return false;
        PathAsides& asides = at->second;
        const auto failure = g_rotation_failures.find(path);
        if (asides.failed && (failure == g_rotation_failures.end() || failure->second.at != QmNow())) {
            asides.failed = false;
            asides.queued = again = true;
        }
        busy = asides.failed || asides.look_left || asides.waiting.size() >= kAsidesKept;
    }
    if (again) AsideNumberer::Get().Wake();
    return true;
}

// Queues a log aside of path for the numbering thread (with look_left, the
// start's look for those an earlier process left, first).
void queue_aside(const std::string& path, const Aside& aside, bool look_left) {
    {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        PathAsides& asides = g_asides[path];
        if (!aside.name.empty()) asides.waiting.push_back(aside);
        asides.look_left = asides.look_left || look_left;
        if (!asides.failed) asides.queued = true;
    }
    AsideNumberer::Get().Wake();
}

// What the numbering of a log aside left to tell the log's writer: its
// failure is thrown (once per cause), its warning given in note.
void tell_aside(const std::string& path, QmInfo& note) {
    AsideTold told;
    {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        const auto at = g_aside_told.find(path);
        if (at == g_aside_told.end()) return;
        told = std::move(at->second);
        g_aside_told.erase(at);
    }
    if (!told.warning.GetString().empty()) note = told.warning;
    if (told.error) throw *told.error;
}

// Moves the log, still full and the service's own, aside (under the log's
// lock): a fresh empty log of the service's own is made under a name aside
// and the two exchange their names in one step, so that the log's name is
// never free for another account to take, and the records go into the
// fresh log at once. The log aside is held locked (Aside::held) from
// before the exchange until it is numbered. 0 with moved filled;
// kNotToRotate; kNoAside where no name aside was free (three drawn) or
// fits, or the file system cannot exchange; ESTALE where the exchange met
// another entry at the name (it is exchanged back); the exchange's errno.
int move_aside(const QmDirFd& dir, const std::string& name, int64_t limit, const std::string& path,
               Aside& moved) {
    std::lock_guard<std::mutex> lock(QmFile::LogLock(path));
    struct stat seen;
    if (!full_own_log(dir, name, limit, path, seen)) return kNotToRotate;
    QmFd held(openat(dir.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!held.IsOpen() || fstat(held.Get(), &st) != 0 || !qm_fd_inner::SameFile(st, seen)) return kNotToRotate;
    // Best kept: one who may read the log may hold its lock first; the log
    // aside is then numbered by this process all the same.
    flock(held.Get(), LOCK_EX | LOCK_NB);
    for (int draw = 0; draw < 3; ++draw) {
        const std::string aside = aside_name(name);
        if (aside.empty()) return kNoAside;
        QmFd fresh(dir.CreateExclusive(aside, kLogMode));
        if (!fresh.IsOpen()) {
            if (errno == EEXIST) continue;
            return kNoAside;
        }
        const int e = dir.Exchange(name, aside);
        if (e != 0) {
            dir.Unlink(aside);
            return e == EINVAL || e == ENOSYS || e == ENOTSUP ? kNoAside : e;
        }
        struct stat now;
        if (fstatat(dir.Fd(), aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !qm_fd_inner::SameFile(now, seen)) {
            // Another entry stood at the name by then (another process of
            // the service rotated the log meanwhile, or a swap): it goes
            // back. The fresh log was the log meanwhile: where another
            // process wrote into it, it is a version like any other
            // (queued to be numbered), else it goes.
            dir.Exchange(name, aside);
            struct stat back;
            if (fstat(fresh.Get(), &back) == 0 && back.st_size > 0 &&
                fstatat(dir.Fd(), aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && qm_fd_inner::SameFile(now, back)) {
                queue_aside(path, Aside{aside, now.st_dev, now.st_ino, -1}, false);
            } else {
                dir.Unlink(aside);
            }
            return ESTALE;
        }
        moved = Aside{aside, now.st_dev, now.st_ino, hold_aside(held.Release())};
        return 0;
    }
    return kNoAside;
}

// One run of tries from the family's memory for the log just moved aside,
// made by its writer where no log waits aside before it. The log is first
// in the path's queue meanwhile (writer_has_first), so that a rotation of
// another thread queues behind it; numbered, it leaves the queue, else the
// numbering thread goes on with it.
void number_at_once(const QmDirFd& dir, const std::string& name, const std::string& path, const Aside& aside) {
    {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        PathAsides& asides = g_asides[path];
        asides.waiting.push_back(aside);
        asides.writer_has_first = true;
    }
    int e = QM_LIST_AGAIN;
    if (qm_family_remembered(dir, name, "")) {
        std::string numbered;
        qm_forget_refused();
        e = qm_claim_remembered(
            dir, name, 1, [&](const std::string& cand) { return dir.MoveOwn(aside.name, cand); }, numbered, "", true);
    }
    if (e == 0) rotation_over(path);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        PathAsides& asides = g_asides[path];
        asides.writer_has_first = false;
        if (e == 0) {
            let_go(asides.waiting.front());
            asides.waiting.pop_front();
        }
        if (asides.waiting.empty() && !asides.look_left && !asides.failed) {
            g_asides.erase(path);
        } else if (!asides.failed) {
            asides.queued = wake = true;
        }
    }
    g_rotation_over.notify_all();
    if (wake) AsideNumberer::Get().Wake();
}

// The rotation of a log whose folder others may write: moved aside, then
// numbered at once by one run of tries or, past it, in the background
// (behind logs aside that wait, always in the background). kNoAside where
// it cannot move aside (the writer then numbers the log itself); else as
// rotate_log: true when it moved, a failure thrown once per cause.
int rotate_aside(const QmDirFd& dir, const std::string& name, int64_t limit, const std::string& path, bool behind,
                 RotationTurn& turn) {
    Aside moved;
    const int e = move_aside(dir, name, limit, path, moved);
    if (e == kNoAside) return kNoAside;
    const bool tell = settle_rotation(path, e);
    turn.End();
    if (tell) throw_rotation_failure(dir, path, "", QmBelowNewest(), e);
    if (e != 0) return e;
    if (behind) {
        queue_aside(path, moved, false);
    } else {
        number_at_once(dir, name, path, moved);
    }
    return 0;
}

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
    if (!left_aside(dir, name, false).empty()) queue_aside(path, Aside{}, true);
}

constexpr int kLogFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Opens a log for appending (with create, made when missing). The log is
// never reached through a link (a folder another account can write to could
// point it at any file of ours), nor its folder through a link that only an
// administrator may have made or through another account's folder; in a
// folder others may write it is the service's own file with no other name
// (qm_open_walked); and it must be a regular file (a FIFO would hold the
// writer). True with out open; else false with why filled, or with an empty
// cause for a log that is not there yet (without create).
bool open_log(const std::string& path, bool create, QmFd& out, Refusal& why) {
    QmWalkFail fail;
    const int fd = qm_open_walked(path, kLogFlags | (create ? O_CREAT : 0),
                                  S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH, &fail);
    if (fd < 0) {
        const int e = errno;
        if (!create && e == ENOENT && !fail.Refused()) {
            why = Refusal();
            return false;
        }
        why = open_refusal(path, e, fail);
        return false;
    }
    out.Reset(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = errno_refusal(path, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = open_refusal(path, EISDIR, fail);
        return false;
    }
    return true;
}

// Appends one record with one write on a descriptor opened for appending:
// records of other processes are never overwritten, and none is split. A log
// already bound bytes long (one that cannot rotate) takes no more. True, or
// false with why filled.
bool append_record(const std::string& path, const std::string& record, int64_t bound, Refusal& why) {
    QmFd fd;
    if (!open_log(path, true, fd, why)) return false;
    struct stat st;
    if (bound > 0 && fstat(fd.Get(), &st) == 0 && st.st_size >= bound) {
        why = bound_refusal(path, bound);
        return false;
    }
    int e = qm_write_all(fd.Get(), record.data(), record.size());
    if (e == 0) e = fd.Close();
    if (e == 0) return true;
    why = errno_refusal(path, e);
    return false;
}

// The common way of every log writer: rotate the log, write a rotation
// failure as an error record into err_log (a number taken below the newest
// version as a warning record), then append the record. Nothing leaves it.
void write_record(QmFile& f, const std::string& path, const std::string& err_log, const char* marker,
                  const std::function<std::string()>& body) {
    try {
        tell_untold(false);
        try {
            f.RenameLogFileIfMaxSize(path);
        } catch (const QmBelowNewestNote& note) {
            // The log rotated: what the operator should know of it is a
            // warning, in the log that takes its rotation's errors.
            f.PrintLogFile(err_log, kWarning, true, note.warning.GetEscapedString());
        } catch (const QmErr& e) {
            // Told once per cause (rotate_log): the system log hears of it
            // too, since the log itself may be past taking it.
            const QmErr shown = QmFile::EscapedErr(e);
            f.PrintLogFile(err_log, kError, true, shown.GetString());
            send_syslog("qmfile:RenameLogFile:(" + path + "):" + shown.GetSyslogString() + ":[" +
                        std::to_string(shown.err_code) + "]:[" + shown.err_description + "]");
        }
        f.PrintLogFile(path, marker, true, body());
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:PrintLogFile:std::exception:[") + e.what() + "]");
    } catch (...) {
        send_syslog("qmfile:PrintLogFile:std::exception:[]");
    }
}

}  // namespace

std::mutex& QmFile::LogLock(const std::string& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard<std::mutex> lock(registry_mutex);
    std::unique_ptr<std::mutex>& entry = registry[path];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

void QmFile::SetSyslogSink(SyslogFunc sink) { g_syslog_sink.store(sink); }

void QmFile::SyslogError(const std::string& text) { send_syslog(text); }

void QmFile::TellLostRecords() { tell_untold(true); }

bool QmFile::AwaitMovedLogs(int ms) {
    std::unique_lock<std::mutex> lock(g_rotation_mutex);
    return g_rotation_over.wait_for(lock, std::chrono::milliseconds(ms), [] {
        return std::all_of(g_asides.begin(), g_asides.end(), [](const auto& at) { return at.second.failed; });
    });
}

QmErr QmFile::EscapedErr(const QmErr& err) {
    QmErr out = err;
    for (std::string* field : {&out.mess_1, &out.mess_2, &out.func_1, &out.func_2, &out.opt_param, &out.str_param,
                               &out.ext_param, &out.ext_2_param, &out.ext_3_param, &out.err_description}) {
        if (qm_has_control_chars(*field)) *field = qm_escape_control(*field);
    }
    if (err.nested) out.nested = std::make_shared<const QmErr>(EscapedErr(*err.nested));
    return out;
}

void QmFile::SetLogFile(const char* path) { m_log_file = path; }
void QmFile::SetLogFileInput(const char* path) { m_log_file_input = path; }
void QmFile::SetLogFileOutput(const char* path) { m_log_file_output = path; }
void QmFile::TurnOffLogFileInput(bool off) { m_log_input_off = off; }
void QmFile::TurnOffLogFileOutput(bool off) { m_log_output_off = off; }
void QmFile::SetDebugLogFile(const char* path) { m_debug_log_file = path; }
void QmFile::SetDebugLogFileInput(const char* path) { m_debug_log_file_input = path; }
void QmFile::SetDebugLogFileOutput(const char* path) { m_debug_log_file_output = path; }

void QmFile::SetDebugLog(bool debug, bool extended) {
    m_debug_log = debug;
    m_ext_debug_log = extended;
}

bool QmFile::GetDebugLog() { return m_debug_log; }
bool QmFile::GetExtDebugLog() { return m_debug_log && m_ext_debug_log; }
void QmFile::SetLogMaxSize(int32_t kilobytes) { m_log_max_size = kilobytes; }
void QmFile::SetProgVersion(const std::string& version) { m_prog_version = version; }
void QmFile::SetProtectRepeat(bool on) { m_protect_repeat = on; }
void QmFile::SetProfileId(const std::string& id) { m_profile_id = id; }
void QmFile::ClearProfileId() { m_profile_id.clear(); }

void QmFile::SyslogTurnOn(const char* ident) {
    openlog(ident, 0, LOG_USER);
    m_syslog = true;
}

void QmFile::SyslogTurnOff() {
    closelog();
    m_syslog = false;
}

void QmFile::PrintLogFile(const std::string& path, const char* marker, bool with_date, const std::string& body) {
    if (path.empty()) {
        send_syslog("qmfile:PrintLogFile:log_file.empty()");
        return;
    }
    try {
        // The record is built, its date read, before the lock is taken.
        std::string record;
        if (marker != nullptr) {
            record = "\n";
            record += marker;
            if (with_date) record += GetLocalDateAndTime();
            record += "\n";
        }
        if (!m_profile_id.empty()) {
            record += "Профиль: ";
            record += m_profile_id;
            record += "\n";
        }
        record += body;
        Refusal why;
        bool written = false;
        const int64_t bound = m_log_max_size > 0 ? kBoundTimesLimit * m_log_max_size * 1024 : 0;
        // Writers do not wait for a rotation of the log under way (its
        // listing may be long), up to the log's bound: there, they wait for
        // the rotation they saw under way when refused (a second at most,
        // looking at STOP), and try once more.
        for (bool again = true; !written && again;) {
            uint64_t turn = 0;
            {
                std::lock_guard<std::mutex> lock(LogLock(path));
                written = append_record(path, record, bound, why);
                if (!written && why.cause == kBoundCause) turn = rotation_under_way(path);
            }
            // A rotation that is not over within the wait leaves the record
            // refused at the bound: lost, and counted.
            again = turn != 0 && await_rotation(path, turn);
        }
        // Whoever starts the service hears of a log it cannot write as well,
        // once per log and cause: the system log may be read by nobody.
        if (written) {
            log_written(path);
        } else {
            tell_refusal(path, why);
        }
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:PrintLogFile:std::exception:[") + e.what() + "]");
    } catch (...) {
        send_syslog("qmfile:PrintLogFile:std::exception:[]");
    }
}

void QmFile::TestLogFiles() {
    try {
        std::vector<const std::string*> logs = {&m_log_file};
        if (!m_log_input_off) logs.push_back(&m_log_file_input);
        if (!m_log_output_off) logs.push_back(&m_log_file_output);
        if (m_debug_log) {
            for (const std::string* debug : {&m_debug_log_file, &m_debug_log_file_input, &m_debug_log_file_output}) {
                logs.push_back(debug);
            }
        }
        for (const std::string* path : logs) {
            if (path->empty()) continue;
            QmFd fd;
            Refusal why;
            bool open = false;
            {
                std::lock_guard<std::mutex> lock(LogLock(*path));
                open = open_log(*path, false, fd, why);
            }
            if (open) {
                log_written(*path);
            } else if (!why.cause.empty()) {
                tell_refusal(*path, why);
            }
            learn_log_family(*path);
        }
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:TestLogFiles:std::exception:[") + e.what() + "]");
    }
}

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

bool QmFile::IsRepeatError(QmErr& err) {
    err.crc_mess_1 = MakeCrc32(err.mess_1);
    err.crc_mess_2 = MakeCrc32(err.mess_2);
    err.crc_func_1 = MakeCrc32(err.func_1);
    err.crc_func_2 = MakeCrc32(err.func_2);
    const int64_t now = static_cast<int64_t>(QmNow());
    std::lock_guard<std::mutex> lock(m_repeat_mutex);
    // The window is fixed from its first error and does not slide.
    if (m_repeat_begin <= 0 || now - m_repeat_begin > kRepeatWindow) {
        m_repeat_begin = now;
        m_repeat_list.clear();
    }
    for (QmErr& seen : m_repeat_list) {
        if (seen.RepeatCompare(err)) {
            ++seen.repeat_count;
            return seen.repeat_count > kRepeatLimit;
        }
    }
    err.repeat_count = 1;
    m_repeat_list.push_back(err);
    return false;
}

void QmFile::PrintInfoInLogFile(const QmInfo& info) {
    write_record(*this, m_log_file, m_log_file, kInfo, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintInfoInLogFileInput(const QmInfo& info) {
    if (m_log_input_off) return;
    write_record(*this, m_log_file_input, m_log_file, kInfo, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintInfoInLogFileOutput(const QmInfo& info) {
    if (m_log_output_off) return;
    write_record(*this, m_log_file_output, m_log_file, kInfo, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintDebugLogFile(const QmInfo& info, bool extended) {
    if (!m_debug_log || (extended && !m_ext_debug_log) || m_debug_log_file.empty()) return;
    write_record(*this, m_debug_log_file, m_debug_log_file, kDebug, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintDebugLogFileInput(const QmInfo& info, bool extended) {
    if (!m_debug_log || (extended && !m_ext_debug_log) || m_debug_log_file_input.empty()) return;
    write_record(*this, m_debug_log_file_input, m_debug_log_file, kDebug, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintDebugLogFileOutput(const QmInfo& info, bool extended) {
    if (!m_debug_log || (extended && !m_ext_debug_log) || m_debug_log_file_output.empty()) return;
    write_record(*this, m_debug_log_file_output, m_debug_log_file, kDebug, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintWarnInLogFile(const QmInfo& info) {
    write_record(*this, m_log_file, m_log_file, kWarning, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintErrInLogFile(QmErr err) {
    try {
        if (err.debug_only && !m_debug_log) return;
        // A suppressed repeat goes nowhere, not even to the system log.
        if (m_protect_repeat && IsRepeatError(err)) return;
        // Values that came from a peer may hold line breaks or terminal
        // controls: every field is escaped before it reaches a log.
        const QmErr shown = EscapedErr(err);
        write_record(*this, m_log_file, m_log_file, kError, [&] { return shown.GetString(); });
        if (m_syslog) send_syslog(shown.GetSyslogString());
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:PrintLogFile:std::exception:[") + e.what() + "]");
    } catch (...) {
        send_syslog("qmfile:PrintLogFile:std::exception:[]");
    }
}

void QmFile::SetResultDir(const char* dir) {
    QmLadder("QmFile::SetResultDir", [&] {
        m_result_dir = dir;
        DirAddSlash(m_result_dir);
    });
}

void QmFile::SetResultFile(const char* name) {
    QmLadder("QmFile::SetResultFile", [&] {
        m_result_file_name = name;
        m_result_file = m_result_dir + m_result_file_name;
    });
}

std::string QmFile::SetResultFileDate(const char* prefix, bool dated, const char* extension) {
    return QmLadder("QmFile::SetResultFileDate", [&] {
        const time_t now = QmNow();
        std::string name = prefix;
        if (dated) name += GetDateAndTimeForFile(now);
        name += extension;
        SetResultFile(name.c_str());
        return GetDateAndTime(now);
    });
}

std::string QmFile::GetResultFile() { return m_result_file; }
std::string QmFile::GetResultFileName() { return m_result_file_name; }
std::string QmFile::GetResultFileDir() { return m_result_dir; }

void QmFile::PrintInfoInResultFile(const QmInfo& info, bool new_file) {
    QmLadder("QmFile::PrintInfoInResultFile", [&] {
        std::lock_guard<std::mutex> lock(m_result_file_mutex);
        if (new_file && IsFile(m_result_file)) RemoveFile(m_result_file);
        AddStringToFile(m_result_file, info.GetString());
    });
}
