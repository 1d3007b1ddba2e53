// The file gateway: what a sending side keeps about the entries of its
// outgoing folders that stay (fg_staying.h).
#include "filegw/fg_staying.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "filegw/fg_names.h"

namespace {

// An entry: its folder (ending in "/") and its name there.
using StayKey = std::pair<std::string, std::string>;

// A file whose pair the receiver refused: the file as last offered, how
// often it was refused in a row and since when, the pause it waits and
// when that pause runs out, and when its wait was last said.
struct Bounced {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    int refusals = 0;
    time_t first = 0;
    int64_t pause = 0;
    time_t next = 0;
    time_t said = 0;
};

std::mutex g_stay_mutex;
std::set<StayKey> g_said_refused;
std::set<StayKey> g_said_empty;
std::map<StayKey, Bounced> g_bounced;
// A test's clock of the pauses (null: QmNow).
std::atomic<QmClockFunc> g_pause_clock{nullptr};

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file, its size and its time of change: what a refused file keeps
// while the passes that offer it again rename it on trial.
bool SameOffered(const Bounced& b, const struct stat& st) {
    return b.dev == st.st_dev && b.ino == st.st_ino && b.size == st.st_size && SameTime(b.mtime, st.st_mtim);
}

// The same, and no status change since it was offered: nobody can set that
// time, and a file linked in under the name, whatever inode number it got,
// changes it.
bool SameUntouched(const Bounced& b, const struct stat& st) {
    return SameOffered(b, st) && SameTime(b.ctime, st.st_ctim);
}

const StayKey& KeyOf(const StayKey& key) { return key; }
const StayKey& KeyOf(const std::pair<const StayKey, Bounced>& entry) { return entry.first; }

// Erases the entries of folder (that folder alone, not those below it)
// whose names are not in sorted.
template <class Container>
void EraseLeft(Container& kept, const std::string& folder, const std::vector<std::string>& sorted) {
    for (auto it = kept.lower_bound(StayKey{folder, std::string()}); it != kept.end() && KeyOf(*it).first == folder;) {
        it = std::binary_search(sorted.begin(), sorted.end(), KeyOf(*it).second) ? std::next(it) : kept.erase(it);
    }
}

}  // namespace

bool fg_say_once(const std::string& folder, const std::string& name, FgSaid what) {
    std::lock_guard<std::mutex> lock(g_stay_mutex);
    std::set<StayKey>& said = what == FgSaid::kRefused ? g_said_refused : g_said_empty;
    return said.emplace(folder, name).second;
}

void fg_unsay(const std::string& folder, const std::string& name) {
    std::lock_guard<std::mutex> lock(g_stay_mutex);
    const StayKey key{folder, name};
    g_said_refused.erase(key);
    g_said_empty.erase(key);
}

void fg_forget_left(const std::string& folder, const std::vector<std::string>& present) {
    std::vector<std::string> sorted = present;
    std::sort(sorted.begin(), sorted.end());
    std::lock_guard<std::mutex> lock(g_stay_mutex);
    EraseLeft(g_said_refused, folder, sorted);
    EraseLeft(g_said_empty, folder, sorted);
    EraseLeft(g_bounced, folder, sorted);
}

int64_t fg_refusal_pause(int refusals, int64_t base) {
    if (refusals < FG_REFUSED_ATTEMPTS) return 0;
    int64_t pause = std::min(std::max<int64_t>(base, 1), FG_REFUSED_MAX_PAUSE);
    // Doubled once for each refusal past the attempts, until the longest
    // pause; the count of a file refused for years never overflows it.
    for (int n = FG_REFUSED_ATTEMPTS; n < refusals && pause < FG_REFUSED_MAX_PAUSE; ++n) pause *= 2;
    return std::min(pause, FG_REFUSED_MAX_PAUSE);
}

bool fg_is_waiting(const std::string& folder, const std::string& name, const struct stat& st, time_t now) {
    std::lock_guard<std::mutex> lock(g_stay_mutex);
    const auto it = g_bounced.find(StayKey{folder, name});
    if (it == g_bounced.end()) return false;
    if (!SameUntouched(it->second, st)) {
        g_bounced.erase(it);
        return false;
    }
    // The wall clock may be set back: a pause whose end lies further ahead
    // than the pause is long is over, so no step of the clock parks a file.
    const Bounced& b = it->second;
    return b.pause > 0 && now < b.next && b.next - now <= b.pause;
}

FgRefusal fg_count_refusal(const std::string& folder, const std::string& name, const struct stat& st, time_t now,
                           int64_t base) {
    std::lock_guard<std::mutex> lock(g_stay_mutex);
    Bounced& b = g_bounced[StayKey{folder, name}];
    // Another file than the one counted (swapped in since the pass looked
    // at it) starts its own count.
    if (b.refusals != 0 && !SameOffered(b, st)) b = Bounced{};
    const Bounced before = b;
    b = Bounced{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, before.refusals + 1, before.first,
                0, 0, before.said};
    if (b.refusals == 1) b.first = now;
    b.pause = fg_refusal_pause(b.refusals, base);
    b.next = b.pause > 0 ? now + static_cast<time_t>(b.pause) : 0;
    FgRefusal r;
    r.refusals = b.refusals;
    r.first = b.first;
    r.pause = b.pause;
    r.next = b.next;
    r.say_first = b.refusals == 1;
    r.say_waits = b.refusals == FG_REFUSED_ATTEMPTS;
    // A wait last said "ahead" of now (the clock was set back) is said again.
    r.say_still = b.refusals > FG_REFUSED_ATTEMPTS && (now < b.said || now - b.said >= FG_REFUSED_SAY_EVERY);
    if (r.say_waits || r.say_still) b.said = now;
    return r;
}

FgRefusal fg_forget_refusals(const std::string& folder, const std::string& name) {
    std::lock_guard<std::mutex> lock(g_stay_mutex);
    FgRefusal r;
    const auto it = g_bounced.find(StayKey{folder, name});
    if (it == g_bounced.end()) return r;
    r.refusals = it->second.refusals;
    r.first = it->second.first;
    g_bounced.erase(it);
    return r;
}

time_t fg_pause_now() {
    const QmClockFunc clock = g_pause_clock.load();
    return clock != nullptr ? clock() : QmNow();
}

void fg_set_pause_clock(QmClockFunc clock) { g_pause_clock.store(clock); }
