// QmFile: logs moved aside and numbered in the background. Where others
// may write a log's folder, a full log first moves aside under a name of
// the service's own, a fresh log taking its name in the same step, and a
// thread of the process numbers the logs aside in order, as the rotation
// would have (the rule: file_log_rotate.cpp); those a process left are
// numbered at the next start. Each log aside is held locked until it is
// numbered, so that another process's start leaves it alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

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
namespace {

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

// The logs aside a process holds locked at once: each lock is a
// descriptor, counted among what the service keeps for itself beside its
// listeners' budget (QM_LOG_DESCRIPTORS); past them a log aside waits
// unlocked.
constexpr int kAsidesHeld = QM_LOG_ASIDES_HELD;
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
    // The first is its rotation's, making its one run of tries: the
    // numbering thread leaves the path alone meanwhile.
    bool writer_has_first = false;
};
// By log path, guarded by g_rotation_mutex; a change is told on
// g_rotation_over.
std::map<std::string, PathAsides> g_asides;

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

// The threads that work for the logs, one for each body (a parent's replaced
// in a child of a fork by the child's own), guarded by the mutex; never
// destroyed, as the threads are not (the exit's leak check finds them
// through it).
std::mutex g_log_threads_mutex;
std::vector<LogThread*>& g_log_threads = *new std::vector<LogThread*>();

}  // namespace

// A thread of the process that works for the logs in the background (the
// one that numbers the logs moved aside, the one that moves full logs),
// started at its first task and ended with the process: its STOP look is
// the process's end (a run of tries or a listing under way ends at once,
// the log staying where it is). It is never destroyed; the exit waits for
// it in the process that started it. A child of a fork has none of its
// parent's threads: its first task starts its own.
LogThread& LogThread::Of(Body body) {
    std::lock_guard<std::mutex> lock(g_log_threads_mutex);
    for (LogThread* thread : g_log_threads) {
        if (thread->m_body != body) continue;
        if (thread->m_owner != getpid()) break;
        return *thread;
    }
    auto* thread = new LogThread(body);
    thread->m_owner = getpid();
    thread->m_thread = std::thread([thread] {
        const QmStopLook look([thread] { return thread->m_ending.load(); });
        thread->m_body(*thread);
    });
    thread->m_has_cpu_clock = pthread_getcpuclockid(thread->m_thread.native_handle(), &thread->m_cpu_clock) == 0;
    bool replaced = false;
    for (LogThread*& at : g_log_threads) {
        if (at->m_body == body) {
            at = thread;  // the parent's, in a child of a fork
            replaced = true;
        }
    }
    if (!replaced) g_log_threads.push_back(thread);
    static const bool at_exit = std::atexit(EndAtExit) == 0;
    (void)at_exit;
    return *thread;
}

void LogThread::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_one();
}

int64_t LogThread::CpuNanoseconds() const {
    struct timespec t {};
    if (!m_has_cpu_clock || clock_gettime(m_cpu_clock, &t) != 0) return -1;
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void LogThread::Sleep() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_woken; });
    m_woken = false;
}

void LogThread::EndAtExit() {
    std::vector<LogThread*> own;
    {
        // A thread that starts another while the exit ends them (the one
        // that moves logs wakes the numbering one) takes this lock; the
        // ones found here are ended and waited for without it.
        std::lock_guard<std::mutex> lock(g_log_threads_mutex);
        for (LogThread* thread : g_log_threads) {
            if (thread->m_owner == getpid()) own.push_back(thread);
        }
    }
    for (LogThread* thread : own) {
        thread->m_ending = true;
        thread->Wake();
    }
    for (LogThread* thread : own) {
        if (thread->m_thread.joinable()) thread->m_thread.join();
    }
}

namespace {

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
    RotationTold told;
    if (e == 0) {
        rotation_over(path);
        QmInfo warning;
        if (!below.below || !qm_below_newest_record(dir, below, numbered, warning)) return true;
        told.warnings.push_back(warning);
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
            told.errors.push_back(err);
        }
    }
    keep_told(path, std::move(told));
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

// The thread that numbers the logs moved aside (LogThread): the paths
// queued, one at a time, each until none of its logs aside is left.
void number_asides(LogThread& self) {
    while (!self.Ending()) {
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
        self.Sleep();
    }
}

}  // namespace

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
    if (again) LogThread::Of(number_asides).Wake();
    return true;
}

namespace {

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
    LogThread::Of(number_asides).Wake();
}

}  // namespace

bool asides_settled_locked() {
    return std::all_of(g_asides.begin(), g_asides.end(), [](const auto& at) { return at.second.failed; });
}

namespace {

// The exchange of the log at name with the fresh log at aside, in one step:
// the log's name is never free for another account to take. 0 with now
// the log aside; the exchange's errno (EINVAL and kin: the file system
// cannot exchange); ESTALE where the exchange met another entry at the
// name (another process of the service rotated the log meanwhile, or a
// swap): it goes back. The fresh log was the log meanwhile: where another
// writer wrote into it, it is a version like any other (queued to be
// numbered), else it goes.
int exchange_aside(const QmDirFd& dir, const std::string& name, const std::string& path, const std::string& aside,
                   const QmFd& fresh, const struct stat& seen, struct stat& now) {
    const int e = dir.Exchange(name, aside);
    if (e != 0) return e;
    if (fstatat(dir.Fd(), aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && qm_fd_inner::SameFile(now, seen)) return 0;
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

// Without the exchange (a FUSE folder without the rename flags, a network
// file system): the log takes a second name aside (a link under a name
// drawn as the fresh log's was), then the fresh log at fresh_name is
// renamed over the log's name (QmDirFd::Rename, replacing only an entry of
// the service's own), which so holds a file at every moment. That rename
// replaces whatever of the service's own stands at the name: it comes only
// once the name aside holds the log looked at with no third name (another
// process of the service that links the log aside at the same time finds
// three and backs off, as this one does). 0 with moved_name the name aside
// and now the log there; kNoAside where no name aside was free (three
// drawn) or the folder keeps no second name of a file; ESTALE where the
// name held another file by then; the link's or the rename's errno.
int link_aside(const QmDirFd& dir, const std::string& name, const std::string& fresh_name, const struct stat& seen,
               std::string& moved_name, struct stat& now) {
    for (int draw = 0; draw < 3; ++draw) {
        const std::string aside = aside_name(name);
        if (aside.empty()) return kNoAside;
        int e = linkat(dir.Fd(), name.c_str(), dir.Fd(), aside.c_str(), 0) == 0 ? 0 : errno;
        if (e == EEXIST) continue;
        if (e == EPERM || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK) return kNoAside;
        if (e != 0) return e;
        if (fstatat(dir.Fd(), aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return ESTALE;
        if (!qm_fd_inner::SameFile(now, seen) || now.st_nlink != 2) {
            dir.UnlinkIfSame(aside, now);
            return ESTALE;
        }
        e = dir.Rename(fresh_name, name, true);
        if (e != 0) {
            dir.UnlinkIfSame(aside, now);
            return e;
        }
        moved_name = aside;
        return 0;
    }
    return kNoAside;
}

// Moves the log, still full and the service's own, aside: a fresh empty
// log of the service's own is made under a name aside and takes the log's
// name, in one step with the exchange (exchange_aside), else in two where
// the name holds the one file or the other at every moment (link_aside),
// so that the log's name is never free for another account to take, and
// the records go into the fresh log at once. The log aside is held locked
// (Aside::held) from before the move until it is numbered, where its lock
// could be had. The thread that
// moves logs makes it, without the log's lock: a writer that opened the log
// before the move writes its record into the log aside, which holds all
// the records before those of the fresh log. 0 with moved filled;
// kNotToRotate; kNoAside where no name aside was free (three drawn) or
// fits, or the folder keeps no second name of a file; ESTALE where the move
// met another entry at the name; the exchange's, link's or rename's errno.
int move_aside(const QmDirFd& dir, const std::string& name, int64_t limit, const std::string& path,
               Aside& moved) {
    struct stat seen;
    if (!full_own_log(dir, name, limit, path, seen)) return kNotToRotate;
    QmFd held(openat(dir.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!held.IsOpen() || fstat(held.Get(), &st) != 0 || !qm_fd_inner::SameFile(st, seen)) return kNotToRotate;
    // One who may read the log may hold its lock first: the log aside is
    // then numbered by this process all the same, and no descriptor of it is
    // kept (one without the lock holds nothing for it).
    if (flock(held.Get(), LOCK_EX | LOCK_NB) != 0) held.Reset();
    for (int draw = 0; draw < 3; ++draw) {
        const std::string fresh_name = aside_name(name);
        if (fresh_name.empty()) return kNoAside;
        QmFd fresh(dir.CreateExclusive(fresh_name, kLogMode));
        if (!fresh.IsOpen()) {
            if (errno == EEXIST) continue;
            return kNoAside;
        }
        struct stat now;
        std::string aside = fresh_name;
        int e = exchange_aside(dir, name, path, fresh_name, fresh, seen, now);
        // An exchange that met another entry has dealt with the fresh log;
        // any other failure leaves it at its name aside.
        bool fresh_left = e != 0 && e != ESTALE;
        if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
            e = link_aside(dir, name, fresh_name, seen, aside, now);
            fresh_left = e != 0;
        }
        if (fresh_left) dir.Unlink(fresh_name);
        if (e != 0) return e;
        moved = Aside{aside, now.st_dev, now.st_ino, hold_aside(held.Release())};
        return 0;
    }
    return kNoAside;
}

// One run of tries from the family's memory for the log just moved aside,
// made by its rotation where no log waits aside before it. The log is first
// in the path's queue meanwhile (writer_has_first), so that the numbering
// thread leaves it alone and a later rotation queues behind it; numbered,
// it leaves the queue, else the numbering thread goes on with it.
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
    if (wake) LogThread::Of(number_asides).Wake();
}

}  // namespace

// The rotation of a log whose folder others may write, by the thread that
// moves logs: moved aside, then numbered at once by one run of tries or,
// past it, in the background (behind logs aside that wait, always in the
// background). kNoAside where it cannot move aside (it is then numbered
// where it is); else 0 when it moved, or the errno of a move that did not,
// a failure thrown once per cause.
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

// The logs an earlier process left aside beside the log name, queued to be
// numbered before the log rotates again (learn_log_family).
void look_for_left_asides(const QmDirFd& dir, const std::string& name, const std::string& path) {
    if (!left_aside(dir, name, false).empty()) queue_aside(path, Aside{}, true);
}

}  // namespace qm_log_inner
