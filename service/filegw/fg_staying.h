#pragma once
// What a sending side keeps about the entries of its outgoing folders that
// stay there: what it said of each (so that it says it once while the entry
// stays), and the files whose pair the receiver refused to settle (so that
// one is offered FG_REFUSED_ATTEMPTS times and then set aside while it is
// the same file). An entry is its folder (the path a queue names, ending in
// "/") and its name there: queues' folders may lie one inside another, and
// an entry belongs to its own folder alone. The connections of all queues
// share it; each call takes its lock.
#include <sys/stat.h>

#include <string>
#include <vector>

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

// A listed file looked at (st: the file itself, a link followed) before the
// pass touches it: its trial rename changes its time of status change,
// which is how another file that got the same inode number, size and time
// of change is told apart. True for a file refused as often as it is
// offered, to be left queued; a file other than the one refused (or
// changed) is forgotten and counted anew.
bool fg_is_set_aside(const std::string& folder, const std::string& name, const struct stat& st);
// Counts a refusal of the file as offered (st, after the pass's trial
// rename); true for its first, the one recorded.
bool fg_count_refusal(const std::string& folder, const std::string& name, const struct stat& st);
// The file went: its refusals are forgotten.
void fg_forget_refusals(const std::string& folder, const std::string& name);
