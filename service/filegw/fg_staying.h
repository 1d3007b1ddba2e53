#pragma once
// What a sending side keeps about the entries of its outgoing folders that
// stay there: what it said of each (so that it says it once while the entry
// stays), and the files whose pair the receiver refused to settle (so that
// one is offered at the next passes FG_REFUSED_ATTEMPTS times and then
// waits between offers, the pauses growing, for as long as it stays queued
// and is the same file). An entry is its folder (the path a queue names,
// ending in "/") and its name there: queues' folders may lie one inside
// another, and an entry belongs to its own folder alone. The connections of
// all queues share it; each call takes its lock.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "qm_info.h"

// What a pass says of an entry that stays, each kind once while it stays:
// that it may not be sent (main log), that it is empty (report log).
enum class FgSaid { kRefused, kEmpty };

// True the first time what is said of the entry since it came.
bool fg_say_once(const std::string& folder, const std::string& name, FgSaid what);
// The entry was opened to be sent: neither holds of it any longer, and a
// later refusal or emptiness is said anew.
void fg_unsay(const std::string& folder, const std::string& name);
// The entries of folder that a pass found there (present, in any order):
// the others have left it, and all that was kept of them goes. An entry put
// back later is new.
void fg_forget_left(const std::string& folder, const std::vector<std::string>& present);

// ---- files whose pair the receiver refused -----------------------------------
// A refusal is a passing state of the receiver (a full disk, a delivery
// that failed once): it never keeps a file for good. The times are those of
// the pauses' clock (fg_pause_now), in seconds.

// The longest pause between two offers of a refused file.
inline constexpr int64_t FG_REFUSED_MAX_PAUSE = 5 * 60;
// The pause before the next offer of a file refused refusals times in a
// row, base being the pass interval (at least a second): none before its
// FG_REFUSED_ATTEMPTS-th refusal (it is offered at the next pass), then
// base, doubling with each further refusal, never more than
// FG_REFUSED_MAX_PAUSE.
int64_t fg_refusal_pause(int refusals, int64_t base);

// A refusal as counted: what the file has been through and what the
// sending side says of it (each at most once).
struct FgRefusal {
    int refusals = 0;         // in a row, of the file as it is, this one included
    time_t first = 0;         // when the first of them came
    int64_t pause = 0;        // the pause it now waits (0: offered at the next pass)
    time_t next = 0;          // not offered before (0: at the next pass)
    bool say_first = false;   // its first refusal: said in full
    bool say_waits = false;   // its offers ran out: it starts to wait
    bool say_still = false;   // it still waits: the first word of it for an hour
};
// How often a waiting file is said to wait still: at most once an hour.
inline constexpr int64_t FG_REFUSED_SAY_EVERY = 60 * 60;

// A listed file looked at (st: the file itself, a link followed) before the
// pass touches it: its trial rename changes its time of status change,
// which is how another file that got the same inode number, size and time
// of change is told apart. True for a refused file whose pause lasts at
// now: it stays queued, not offered by this pass. A file other than the one
// refused (or changed) is forgotten and counted anew.
bool fg_is_waiting(const std::string& folder, const std::string& name, const struct stat& st, time_t now);
// Counts a refusal of the file as offered (st, after the pass's trial
// rename) at now, base being the pass interval in seconds.
FgRefusal fg_count_refusal(const std::string& folder, const std::string& name, const struct stat& st, time_t now,
                           int64_t base);
// The file went: its refusals are forgotten. Returns what was counted of
// them (refusals 0: none).
FgRefusal fg_forget_refusals(const std::string& folder, const std::string& name);

// The clock of the refusal pauses, and of a receiving side's counts of the
// pairs it refused (fg_refusals.h): the library's (QmNow), or the one a
// test set (null: the library's again). A test moves it alone, so that a
// pause of minutes passes without moving the limits of the connections.
time_t fg_pause_now();
void fg_set_pause_clock(QmClockFunc clock);
