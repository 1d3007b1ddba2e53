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
#include <sys/stat.h>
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
    if (again) AsideNumberer::Get().Wake();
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
    AsideNumberer::Get().Wake();
}

}  // namespace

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

namespace {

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

}  // namespace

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

// The logs an earlier process left aside beside the log name, queued to be
// numbered before the log rotates again (learn_log_family).
void look_for_left_asides(const QmDirFd& dir, const std::string& name, const std::string& path) {
    if (!left_aside(dir, name, false).empty()) queue_aside(path, Aside{}, true);
}

}  // namespace qm_log_inner

using namespace qm_log_inner;

bool QmFile::AwaitMovedLogs(int ms) {
    std::unique_lock<std::mutex> lock(g_rotation_mutex);
    return g_rotation_over.wait_for(lock, std::chrono::milliseconds(ms), [] {
        return std::all_of(g_asides.begin(), g_asides.end(), [](const auto& at) { return at.second.failed; });
    });
}
