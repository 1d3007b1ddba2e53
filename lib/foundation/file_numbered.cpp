// Numbered names (stem~N.ext): the versions of a name a folder holds, the
// free one (where others may write, the smallest number above the newest
// version of the service's own at which the folder's listing shows
// nothing; where none is left above it, a free one below, told once), and
// a placement under the name the same-name mode chooses (see qm_fd.h).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <dirent.h>
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <iterator>
#include <utility>
#include <vector>

#include "file_fd_inner.h"
#include "file_numbered.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_numbered.h"

using namespace qm_fd_inner;

namespace {

// The listings made for numbered names (qm_numbered_listings).
std::atomic<uint64_t> g_listings{0};

// The first numbers drawn at random lie this close above from: a round
// forced past every number doubling looks at moves the versions on little,
// so the range lasts for many thousands of such rounds. Each group of draws
// that meets only taken numbers widens the window fourfold, up to the whole
// range left, so that filling a window only moves the draws further on.
constexpr uint32_t kFirstWindow = 1u << 16;
constexpr int kLooksPerWindow = 8;
// A range left above from this narrow is looked through number by number:
// random draws could miss its last free numbers.
constexpr uint32_t kNarrowRange = 1u << 16;

// A number drawn at random from lo..hi, from the kernel's source.
int RandomNumber(uint32_t lo, uint32_t hi, uint32_t& n) {
    uint64_t drawn = 0;
    for (size_t got = 0; got < sizeof drawn;) {
        const ssize_t r = getrandom(reinterpret_cast<char*>(&drawn) + got, sizeof drawn - got, 0);
        if (r < 0 && errno != EINTR) return errno;
        if (r > 0) got += static_cast<size_t>(r);
    }
    n = lo + static_cast<uint32_t>(drawn % (uint64_t{hi} - lo + 1));
    return 0;
}

// Where the search stands once doubling and bisection are done: a free
// number, or every number they looked at taken up to top, the highest
// number whose name fits (names grow with the number's digits, and a look
// past the longest one that fits meets ENAMETOOLONG).
struct Edge {
    bool found = false;
    uint32_t top = kLastNumber;
};

// Bisection between lo (taken) and hi (free, or its name too long): the
// free number right above a taken one, or the top when lo + 1 is too long.
int Bisect(uint32_t lo, uint32_t hi, bool hi_free, const std::function<int(uint32_t)>& look, uint32_t& n,
           Edge& edge) {
    while (hi - 1 != lo) {
        n = lo + (hi - lo) / 2;
        const int e = look(n);
        if (e == EEXIST) {
            lo = n;
        } else if (e == 0 || e == ENAMETOOLONG) {
            hi = n;
            hi_free = e == 0;
        } else {
            return e;
        }
    }
    n = hi;
    edge.found = hi_free;
    if (!hi_free) edge.top = lo;
    return 0;
}

// The edge past which the taken numbers from from on end: doubling finds a
// free number (or one too long) above a taken one, bisection the edge
// between them. Numbers in use from 1 on in order cost about 2*log2(k)
// looks. 0 with edge (n the free number when found); a look's errno.
int TakenEdge(uint32_t from, const std::function<int(uint32_t)>& look, uint32_t& n, Edge& edge) {
    n = from;
    int e = look(from);
    if (e == 0) edge.found = true;
    if (e != EEXIST) return e;
    uint32_t lo = from;
    for (uint32_t step = 1;; step *= 2) {
        if (step > kLastNumber - lo) return 0;
        n = lo + step;
        e = look(n);
        if (e == 0 || e == ENAMETOOLONG) return Bisect(lo, n, e == 0, look, n, edge);
        if (e != EEXIST) return e;
        lo = n;
    }
}

// Every number of from..top in turn: 0 with the first free one; EEXIST.
int LookThrough(uint32_t from, uint32_t top, const std::function<int(uint32_t)>& look, uint32_t& n) {
    for (uint64_t k = from; k <= top; ++k) {
        n = static_cast<uint32_t>(k);
        if (const int e = look(n); e != EEXIST) return e;
    }
    return EEXIST;
}

// Numbers drawn at random from from..top, in windows above from that widen
// as draws meet taken numbers: 0 with a free one; EEXIST; errno.
int DrawAbove(uint32_t from, uint32_t top, const std::function<int(uint32_t)>& look, uint32_t& n) {
    uint64_t window = kFirstWindow;
    for (int i = 0; i < kRandomLooks; ++i) {
        if (i > 0 && i % kLooksPerWindow == 0) window *= 4;
        // The last draws span the whole range left.
        const bool whole = i >= kRandomLooks - kLooksPerWindow || window > uint64_t{top} - from;
        const uint32_t hi = whole ? top : static_cast<uint32_t>(from + window - 1);
        if (const int e = RandomNumber(from, hi, n); e != 0) return e;
        if (const int e = look(n); e != EEXIST) return e;
    }
    return EEXIST;
}

// The part of entry between prefix and end, when entry begins with prefix
// and ends with end, the two apart: true with part set.
bool PartOf(std::string_view entry, std::string_view prefix, std::string_view end, std::string_view& part) {
    if (entry.size() < prefix.size() + end.size() || entry.substr(0, prefix.size()) != prefix ||
        entry.substr(entry.size() - end.size()) != end) {
        return false;
    }
    part = entry.substr(prefix.size(), entry.size() - prefix.size() - end.size());
    return true;
}

// A version's number, read from its part of the name as
// QmFile::GetNumberFromFileName reads it: the digits the part begins with
// ("7b" is 7, "0042" is 42), up to kLastNumber; 0 for a part with no digit
// first or with digits past it.
uint32_t VersionNumber(std::string_view part) {
    uint64_t n = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > kLastNumber) return 0;
    }
    return static_cast<uint32_t>(n);
}

// The number of a part written as names are given it (SameFileName: digits
// only, no leading zero, up to kLastNumber); 0 for any other part.
uint32_t GivenNumber(std::string_view part) {
    if (part.empty() || part.size() > 10 || part[0] == '0') return 0;
    uint64_t n = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n <= kLastNumber ? static_cast<uint32_t>(n) : 0;
}

// What the entry name of the folder dir (of the kind type, as the listing
// gave it) is: a version is a file, links followed; in a folder others may
// write (shared) only the service's own entry (root's or its account's),
// and one with a second name is told apart (kLinked: a version only where
// the caller says so). One look at the entry: a second only to follow a
// link of the service's own where others may write; none at all for a
// folder.
enum class NumberedEntry { kNone, kVersion, kLinked };
NumberedEntry EntryKind(int dir, const char* name, unsigned char type, bool shared) {
    using Kind = NumberedEntry;
    if (type == DT_DIR) return Kind::kNone;
    struct stat st;
    if (!shared) return fstatat(dir, name, &st, 0) == 0 && !S_ISDIR(st.st_mode) ? Kind::kVersion : Kind::kNone;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !qm_trusted_owner(st.st_uid)) return Kind::kNone;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return Kind::kLinked;
    if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode) ? Kind::kNone : Kind::kVersion;
    return fstatat(dir, name, &st, 0) == 0 && !S_ISDIR(st.st_mode) ? Kind::kVersion : Kind::kNone;
}

// Whether the entry is a version (EntryKind), one with a second name only
// when linked says so.
bool IsVersion(int dir, const char* name, unsigned char type, bool shared, bool linked) {
    const NumberedEntry kind = EntryKind(dir, name, type, shared);
    return kind == NumberedEntry::kVersion || (linked && kind == NumberedEntry::kLinked);
}

// The versions that keeping the last ones counts and removes: in a folder
// others may write, a file with a second name may be any file the kernel
// let someone link there, no version of ours to remove (linked, when
// given, receives those of the service's own). 0 or errno.
int ListVersions(int dir, const std::string& stem, const std::string& ext, std::vector<QmFileNumExt>& records,
                 std::vector<QmFileNumExt>* linked) {
    records.clear();
    if (linked != nullptr) linked->clear();
    ++g_listings;
    const bool shared = OthersMayWrite(dir);
    const std::string prefix = stem + "~";
    return EachEntry(dir, [&](const struct dirent& entry) {
        std::string_view part;
        if (!PartOf(entry.d_name, prefix, ext, part)) return;
        const NumberedEntry kind = EntryKind(dir, entry.d_name, entry.d_type, shared);
        if (kind == NumberedEntry::kVersion) records.push_back({entry.d_name, VersionNumber(part)});
        if (kind == NumberedEntry::kLinked && linked != nullptr) linked->push_back({entry.d_name, VersionNumber(part)});
    });
}

// The highest number whose numbered name of name, and its companion's,
// fits into a file name (NAME_MAX bytes); 0 when none does.
uint32_t LastThatFits(const std::string& name, const std::string& companion) {
    const size_t fixed = QmFile::SameFileName(name, 1).size() - 1 + companion.size();
    if (fixed >= NAME_MAX) return 0;
    const size_t digits = NAME_MAX - fixed;
    if (digits >= 10) return kLastNumber;
    uint32_t last = 1;
    for (size_t i = 0; i < digits; ++i) last *= 10;
    return last - 1;
}

// The first number from n on at which the listing saw nothing.
uint64_t FirstFree(const std::vector<uint32_t>& taken, uint64_t n) {
    for (auto at = std::lower_bound(taken.begin(), taken.end(), n); at != taken.end() && *at == n; ++at) ++n;
    return n;
}

// The last number up to last at which the listing saw nothing; 0 for none.
uint32_t LastFree(const std::vector<uint32_t>& taken, uint32_t last) {
    uint32_t n = last;
    for (auto at = std::upper_bound(taken.begin(), taken.end(), n); n > 0 && at != taken.begin() && *(at - 1) == n;) {
        --at;
        --n;
    }
    return n;
}

// What a listing found of the numbered names of a name, and how to tell
// its versions: the numbers of the entries named as numbers are given
// (their own look waits until the next number depends on it), and the
// numbers of the versions named otherwise (x~0042.log, x~7b.log), looked at
// while listed, with the name of the highest.
struct Numbered {
    int dir = -1;
    std::string name;
    bool shared = false;
    std::vector<uint32_t> taken;
    std::vector<uint32_t> odd;
    std::string odd_top;
};

// Whether the entry at number n, named as numbers are given, is a version
// (one look; its companion's entry alone is none).
bool VersionAt(const Numbered& found, uint32_t n) {
    return IsVersion(found.dir, QmFile::SameFileName(found.name, n).c_str(), DT_UNKNOWN, found.shared, true);
}

// The highest version numbered below limit, as far as the first free number
// above it depends on it: the numbers found are walked from the highest
// down, each looked at (VersionAt) only until a version is met, or until
// the first free number above every number still below is floor, the first
// free one from 1 (floor 0: never), whichever version is there. top
// receives its number (0: none, or none that matters), and newest its name,
// when given. STOP is asked every few thousand looks, as the listing asks
// it every few thousand entries: another account's entries at every other
// number cost a look each. 0, or ECANCELED when STOP came first.
int HighestVersionBelow(const Numbered& found, uint64_t limit, uint64_t floor, std::string* newest, uint32_t& top) {
    top = 0;
    unsigned looks = 0;
    auto taken = std::lower_bound(found.taken.begin(), found.taken.end(), limit);
    auto odd = std::lower_bound(found.odd.begin(), found.odd.end(), limit);
    // The lowest number taken above the one looked at, and the first free
    // number from it on: the run of taken numbers is walked once in all.
    uint64_t next_taken = limit;
    uint64_t next_free = FirstFree(found.taken, limit);
    while (taken != found.taken.begin() || odd != found.odd.begin()) {
        const uint32_t by_number = taken != found.taken.begin() ? *(taken - 1) : 0;
        const uint32_t by_name = odd != found.odd.begin() ? *(odd - 1) : 0;
        const uint32_t n = std::max(by_number, by_name);
        const uint64_t free_above = n + uint64_t{1} == next_taken ? next_free : n + uint64_t{1};
        if (free_above == floor) return 0;
        if (n != by_name && ++looks % kEntriesPerStopLook == 0 && QmStopLook::Seen()) return ECANCELED;
        if (n == by_name || VersionAt(found, n)) {
            if (newest != nullptr) {
                const bool odd_top = n == by_name && n == found.odd.back();
                *newest = odd_top ? found.odd_top : QmFile::SameFileName(found.name, n);
            }
            top = n;
            return 0;
        }
        if (n == by_number) {
            --taken;
            next_taken = n;
            next_free = free_above;
        }
        if (n == by_name) --odd;
    }
    return 0;
}

// The listing of the folder dir for a new version of name, numbered from
// from on (see QmListedNumbers). The newest version counts whatever other
// names its file has: one given a second name elsewhere is the newest
// still, and a new version numbered below it would be the first that
// keeping the last ones removes. Each entry of the numbered form is looked
// at once at most: one named otherwise than numbers are given while
// listed, one named so only while the next number depends on it (planted
// in a run of numbers, it costs no look at all). 0, ECANCELED when STOP
// came during the listing or the looks after it, or errno.
int ListNumbers(int dir, const std::string& name, uint32_t from, const std::string& companion,
                QmListedNumbers& listed) {
    listed = QmListedNumbers();
    listed.listed = true;
    ++g_listings;
    std::string stem, ext;
    QmFile::SplitFileNameToNameAndExt(name, stem, ext);
    const std::string prefix = stem + "~";
    const std::string paired = ext + companion;
    Numbered found{dir, name, OthersMayWrite(dir), {}, {}, {}};
    uint32_t odd_top = 0;
    const int e = EachEntry(dir, [&](const struct dirent& entry) {
        std::string_view part;
        if (PartOf(entry.d_name, prefix, ext, part)) {
            if (const uint32_t given = GivenNumber(part); given != 0) {
                found.taken.push_back(given);
            } else if (const uint32_t n = VersionNumber(part);
                       n != 0 && IsVersion(dir, entry.d_name, entry.d_type, found.shared, true)) {
                // The highest of them named: the first listed of a number.
                if (n > odd_top) {
                    odd_top = n;
                    found.odd_top = entry.d_name;
                }
                found.odd.push_back(n);
            }
        }
        if (!companion.empty() && PartOf(entry.d_name, prefix, paired, part)) {
            if (const uint32_t given = GivenNumber(part); given != 0) found.taken.push_back(given);
        }
    });
    if (e != 0) return e;
    for (std::vector<uint32_t>* numbers : {&found.taken, &found.odd}) {
        std::sort(numbers->begin(), numbers->end());
        numbers->erase(std::unique(numbers->begin(), numbers->end()), numbers->end());
    }
    listed.last = LastThatFits(name, companion);
    // The first free number from 1: below every number whose first free
    // number above is this one, which is the newest version does not matter.
    const uint64_t floor = FirstFree(found.taken, 1);
    const uint64_t shortcut = floor <= listed.last ? floor : 0;
    uint32_t newest = 0;
    if (const int stop = HighestVersionBelow(found, uint64_t{kLastNumber} + 1, shortcut, &listed.newest, newest)) {
        return stop;
    }
    listed.above = std::max(FirstFree(found.taken, std::max<uint32_t>(from, 1)),
                            FirstFree(found.taken, newest + uint64_t{1}));
    if (listed.above > listed.last) {
        // None above the newest: the first free one above the highest
        // version that leaves one free above it, the last free one.
        const uint32_t free = LastFree(found.taken, listed.last);
        uint32_t under = 0;
        if (free != 0) {
            if (const int stop = HighestVersionBelow(found, free, shortcut, nullptr, under)) return stop;
        }
        listed.below = free == 0 ? 0 : FirstFree(found.taken, under + uint64_t{1});
        listed.below_known = true;
    }
    listed.taken = std::move(found.taken);
    return 0;
}

// A run of claims ended by the numbers (none left up to the last whose
// name fits): no errno a claim gives.
constexpr int kPastTheLast = -1;

// Claims, from n on, the numbers up to last at which the listing saw
// nothing, the next one each time claim finds one taken meanwhile
// (EEXIST), while tries last. 0; EEXIST when the tries ran out;
// kPastTheLast; claim's errno. A name the file system finds too long ends
// the numbers there as well: the names that follow are longer still.
int ClaimRun(const std::string& name, const std::vector<uint32_t>& taken, uint64_t n, uint32_t last,
             const std::function<int(const std::string&)>& claim, std::string& tried, uint32_t& tries) {
    for (; tries > 0; --tries) {
        n = FirstFree(taken, n);
        if (n > last) return kPastTheLast;
        const std::string cand = QmFile::SameFileName(name, static_cast<uint32_t>(n));
        const int e = claim(cand);
        if (e == ENAMETOOLONG) return kPastTheLast;
        tried = cand;
        if (e != EEXIST) return e;
        ++n;
    }
    return EEXIST;
}

// Claims, from the listing, the smallest number from from on and above the
// newest version at which the listing saw nothing; one taken meanwhile
// gives the next such number, at most kNumberTries times in all. Whoever
// plants at the numbers thus moves the next version on by one number an
// entry, never by a jump. Where no number is left above the newest
// version, a number is taken all the same (below, when given, says so and
// names the newest version, the entry at the top): the first free one
// above the highest version that leaves one free above it (the first free
// one from 1 when none does), so that the versions made from then on keep
// their order among themselves and those kept are still the last made. 0;
// EEXIST when no number is free at all or the tries ran out; ENAMETOOLONG
// when every number whose name fits is taken; claim's errno.
int ClaimFromListing(const std::string& name, const QmListedNumbers& listed,
                     const std::function<int(const std::string&)>& claim, std::string& tried,
                     QmBelowNewest* below) {
    uint32_t tries = kNumberTries;
    int e = ClaimRun(name, listed.taken, listed.above, listed.last, claim, tried, tries);
    if (e != kPastTheLast) return e;
    // Taken meanwhile up to the last number: as tries that ran out.
    if (!listed.below_known) return EEXIST;
    if (below != nullptr) *below = QmBelowNewest{true, listed.newest};
    if (listed.below == 0) return listed.last < kLastNumber ? ENAMETOOLONG : EEXIST;
    e = ClaimRun(name, listed.taken, listed.below, listed.last, claim, tried, tries);
    return e == kPastTheLast ? EEXIST : e;
}

// Whether the numbered name cand (and its companion) is free: 0, EEXIST
// or the look's errno.
int LookFree(int dir, const std::string& cand, const std::string& companion) {
    for (const std::string& each : {cand, cand + companion}) {
        struct stat st;
        if (fstatat(dir, each.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        if (errno != ENOENT) return errno;
        if (companion.empty()) break;
    }
    return 0;
}

// The number of the numbered name of name that numbered is, as names are
// given (0 for none).
uint32_t NumberOfGiven(const std::string& name, const std::string& numbered) {
    std::string stem, ext;
    QmFile::SplitFileNameToNameAndExt(name, stem, ext);
    std::string_view part;
    return PartOf(numbered, stem + "~", ext, part) ? GivenNumber(part) : 0;
}

// Whether the entry cand of dir is a version of the service's own that the
// process did not make (none of the files family remembers making).
bool OwnNotMade(int dir, const std::string& cand, const QmFamily& family) {
    if (EntryKind(dir, cand.c_str(), DT_UNKNOWN, true) != NumberedEntry::kVersion) return false;
    struct stat st;
    if (fstatat(dir, cand.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(family.made.begin(), family.made.end(), id) != family.made.end()) return false;
    return std::none_of(family.versions.begin(), family.versions.end(),
                        [&](const QmMadeVersion& v) { return v.dev == id.first && v.ino == id.second; });
}

// Claims from what the family's memory holds, in a folder others may write:
// the number n, then one more for each entry there that is none of the
// service's versions or one the process made (an entry planted or renamed
// right at the next number costs one more try, no listing; so does a file
// of root's someone linked in: the service's versions have one name), at
// most kNumberTries. 0 with n the number taken; QM_TRIES_GO_ON with n the
// number to go on from; QM_LIST_AGAIN (relisted set where the cause is a
// version of the service's own it did not make: another process of the
// service made it, and relist tells that a listing may be spent on it) or
// where the numbers whose name fits ran out (the listing finds one below
// the newest version); claim's errno.
int ClaimRemembered(int dir, const std::string& name, const std::string& companion, const QmFamily& family,
                    const std::function<int(const std::string&)>& claim, std::string& tried, uint32_t& n,
                    bool& relisted) {
    const uint32_t last = LastThatFits(name, companion);
    const bool relist = family.claims_since_relisting >= QM_FAMILY_CLAIMS_PER_RELISTING;
    relisted = false;
    for (uint32_t tries = 0; tries < kNumberTries; ++tries, ++n) {
        if (n == 0 || n > last) return QM_LIST_AGAIN;
        const std::string cand = QmFile::SameFileName(name, n);
        const int e = claim(cand);
        if (e == ENAMETOOLONG) return QM_LIST_AGAIN;
        tried = cand;
        if (e != EEXIST) return e;
        if (relist && OwnNotMade(dir, cand, family)) {
            relisted = true;
            return QM_LIST_AGAIN;
        }
    }
    return QM_TRIES_GO_ON;
}

// The family's memory, once a claim took taken (numbered as names are
// given): the next number is the one above it, the highest taken and the
// file made are kept.
void RememberTaken(const QmDirFd& dir, const std::string& name, const std::string& companion,
                   const std::string& taken, bool log) {
    const uint32_t n = NumberOfGiven(name, taken);
    if (n == 0) return;
    QmFamily family = qm_family_recall(dir, name, companion);
    family.next = n < kLastNumber ? n + 1 : 0;
    family.high = std::max(family.high, n);
    family.log = family.log || log;
    if (family.claims_since_relisting < UINT32_MAX) ++family.claims_since_relisting;
    struct stat st;
    if (fstatat(dir.Fd(), taken.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (family.made.size() >= QM_FAMILY_MADE_KEPT) family.made.erase(family.made.begin());
        family.made.emplace_back(st.st_dev, st.st_ino);
    }
    qm_family_keep(dir, name, companion, family);
}

// One run of tries from the family's memory from n on (ClaimRemembered):
// the memory is told how it ended, the next number kept (with remember)
// or forgotten, and a listing a version not made here asks for spent.
int ClaimFromMemory(const QmDirFd& dir, const std::string& name, const std::string& companion,
                    const std::function<int(const std::string&)>& claim, std::string& tried, uint32_t& n,
                    bool remember) {
    QmFamily family = qm_family_recall(dir, name, companion);
    bool relisted = false;
    const int e = ClaimRemembered(dir.Fd(), name, companion, family, claim, tried, n, relisted);
    if (e == QM_LIST_AGAIN) {
        family = qm_family_recall(dir, name, companion);
        family.next = 0;
        if (relisted) {
            family.claims_since_relisting = 0;
            family.relist_versions = true;
        }
        qm_family_keep(dir, name, companion, family);
    } else if (e == QM_TRIES_GO_ON && remember) {
        family = qm_family_recall(dir, name, companion);
        family.next = n;
        qm_family_keep(dir, name, companion, family);
    } else if (e == 0 && remember) {
        RememberTaken(dir, name, companion, tried, false);
    }
    return e;
}

// qm_claim_numbered; with remember false, the family's memory is read but
// never changed (a look for a free name claims nothing). A run of entries
// at the next numbers longer than a claim's tries is gone on through (each
// costs a try, no listing), STOP seen between the runs of tries.
int ClaimFamily(const QmDirFd& dir, const std::string& name, uint32_t from,
                const std::function<int(const std::string&)>& claim, std::string& tried,
                const std::string& companion, QmBelowNewest* below, bool remember) {
    if (below != nullptr) *below = QmBelowNewest();
    const bool shared = OthersMayWrite(dir.Fd());
    if (shared) {
        const uint32_t next = qm_family_recall(dir, name, companion).next;
        uint32_t n = std::max(next, from);
        int e = next == 0 ? QM_LIST_AGAIN : ClaimFromMemory(dir, name, companion, claim, tried, n, remember);
        while (e == QM_TRIES_GO_ON) {
            if (QmStopLook::Seen()) return ECANCELED;
            e = ClaimFromMemory(dir, name, companion, claim, tried, n, remember);
        }
        if (e != QM_LIST_AGAIN) return e;
    }
    QmListedNumbers listed;
    if (const int e = qm_list_numbers(dir, name, from, companion, listed); e != 0) return e;
    const int e = qm_claim_listed(dir, name, listed, claim, tried, companion, below);
    if (e == 0 && remember && shared) RememberTaken(dir, name, companion, tried, false);
    return e;
}

}  // namespace

int qm_claim_remembered(const QmDirFd& dir, const std::string& name, uint32_t from,
                        const std::function<int(const std::string&)>& claim, std::string& tried,
                        const std::string& companion, bool remember) {
    const uint32_t next = qm_family_recall(dir, name, companion).next;
    if (next == 0) return QM_LIST_AGAIN;
    uint32_t n = std::max(next, from);
    return ClaimFromMemory(dir, name, companion, claim, tried, n, remember);
}

bool qm_family_remembered(const QmDirFd& dir, const std::string& name, const std::string& companion) {
    return OthersMayWrite(dir.Fd()) && qm_family_recall(dir, name, companion).next != 0;
}

void qm_family_claimed(const QmDirFd& dir, const std::string& name, const std::string& companion,
                       const std::string& taken) {
    if (OthersMayWrite(dir.Fd())) RememberTaken(dir, name, companion, taken, true);
}

int qm_family_learn(const QmDirFd& dir, const std::string& name, const std::string& companion) {
    if (qm_family_remembered(dir, name, companion) || !OthersMayWrite(dir.Fd())) return 0;
    QmListedNumbers listed;
    if (const int e = qm_list_numbers(dir, name, 1, companion, listed); e != 0) return e;
    // None above the newest version: the first claim lists again (and
    // takes one below it, told).
    if (!listed.listed || listed.above > listed.last) return 0;
    QmFamily family = qm_family_recall(dir, name, companion);
    family.next = static_cast<uint32_t>(listed.above);
    family.log = true;
    qm_family_keep(dir, name, companion, family);
    return 0;
}

void qm_family_forget_next(const QmDirFd& dir, const std::string& name, const std::string& companion) {
    QmFamily family = qm_family_recall(dir, name, companion);
    if (family.next == 0) return;
    family.next = 0;
    qm_family_keep(dir, name, companion, family);
}

namespace qm_fd_inner {

int SearchNumber(uint32_t from, const std::function<int(uint32_t)>& look, uint32_t& n) {
    from = std::max<uint32_t>(from, 1);
    // No number is given below from: a version numbered there would count
    // as older than the ones it follows. Past the last number there is none.
    if (from > kLastNumber) return EEXIST;
    Edge edge;
    if (const int e = TakenEdge(from, look, n, edge); e != 0 || edge.found) return e;
    const uint32_t too_long = edge.top + 1;
    // Whoever planted every number doubling looks at cannot plant a
    // noticeable part of a wide range above from.
    const int e = edge.top - from < kNarrowRange ? LookThrough(from, edge.top, look, n)
                                                 : DrawAbove(from, edge.top, look, n);
    // Every number whose name fits is taken: the name's length is the cause.
    if (e == EEXIST && edge.top < kLastNumber) {
        n = too_long;
        return ENAMETOOLONG;
    }
    return e;
}

int FreeNumber(int dir, const std::string& name, uint32_t from, uint32_t& n, const std::string& companion) {
    return SearchNumber(
        from,
        [&](uint32_t k) { return LookFree(dir, QmFile::SameFileName(name, k), companion); },
        n);
}

int ClaimNumbered(int dir, const std::string& name, uint32_t from, const std::function<int(const std::string&)>& claim,
                  std::string& tried, const std::string& companion) {
    int e = EEXIST;
    for (uint32_t tries = 0; e == EEXIST && tries < kNumberTries; ++tries) {
        uint32_t n = 0;
        e = FreeNumber(dir, name, from, n, companion);
        if (n != 0) tried = QmFile::SameFileName(name, n);
        if (e != 0) return e;
        e = claim(tried);
        // Taken since the look (another writer): the search goes on past it.
        from = n + 1;
    }
    return e;
}

}  // namespace qm_fd_inner

// In a folder only the service may write, the search runs from 1 (the
// first free number above a taken one is the next); in a folder others may
// write, from the one listing (ClaimFromListing), above the newest version
// of the service's own, so that nothing planted at the numbers ever gets a
// version numbered below an older one while a number above it is free.
int qm_free_numbered_name(const QmDirFd& dir, const std::string& name, std::string& free_name,
                          QmBelowNewest* below) {
    // A number the search stopped at without finding it free (taken, or its
    // name too long) is no name to give.
    std::string found;
    const int e = ClaimFamily(
        dir, name, 1, [&](const std::string& cand) { return LookFree(dir.Fd(), cand, ""); }, found, "", below,
        false);
    if (e == 0) free_name = found;
    return e;
}

int qm_claim_version(const QmDirFd& dir, const std::string& name, const std::function<int(const std::string&)>& claim,
                     std::string& tried, const std::string& companion, QmBelowNewest* below) {
    return qm_claim_numbered(dir, name, 1, claim, tried, companion, below);
}

int qm_list_versions(const QmDirFd& dir, const std::string& stem, const std::string& ext,
                     std::vector<QmFileNumExt>& records, std::vector<QmFileNumExt>* linked) {
    return ListVersions(dir.Fd(), stem, ext, records, linked);
}

int qm_list_numbers(const QmDirFd& dir, const std::string& name, uint32_t from, const std::string& companion,
                    QmListedNumbers& listed) {
    listed = QmListedNumbers();
    const bool shared = OthersMayWrite(dir.Fd());
    if (from <= 1 && !shared) return 0;
    // Where others may write, above every number the process took there.
    if (const uint32_t high = shared ? qm_family_recall(dir, name, companion).high : 0; high < kLastNumber) {
        from = std::max(from, high + 1);
    }
    return ListNumbers(dir.Fd(), name, from, companion, listed);
}

int qm_claim_listed(const QmDirFd& dir, const std::string& name, const QmListedNumbers& listed,
                    const std::function<int(const std::string&)>& claim, std::string& tried,
                    const std::string& companion, QmBelowNewest* below) {
    if (below != nullptr) *below = QmBelowNewest();
    if (listed.listed) return ClaimFromListing(name, listed, claim, tried, below);
    return ClaimNumbered(dir.Fd(), name, 1, claim, tried, companion);
}

int qm_claim_numbered(const QmDirFd& dir, const std::string& name, uint32_t from,
                      const std::function<int(const std::string&)>& claim, std::string& tried,
                      const std::string& companion, QmBelowNewest* below) {
    return ClaimFamily(dir, name, from, claim, tried, companion, below, true);
}

namespace {

// The entries at the top already told, by path; forgotten all at once when
// this many are held, so that entries planted for ever new names cost a
// bounded memory (an entry told before may then be told once more).
constexpr size_t kToldTopsKept = 4096;
std::mutex g_told_tops_mutex;
std::set<std::string> g_told_tops;

}  // namespace

bool qm_below_newest_record(const QmDirFd& dir, const QmBelowNewest& below, const std::string& taken,
                            QmInfo& warning) {
    const std::string top = below.top.empty() ? "" : dir.PathOf(below.top);
    {
        std::lock_guard<std::mutex> lock(g_told_tops_mutex);
        if (g_told_tops.size() >= kToldTopsKept) g_told_tops.clear();
        if (!g_told_tops.insert(top.empty() ? dir.Path() : top).second) return false;
    }
    warning = QmInfo();
    warning.AddRow("Предупреждение", QM_BELOW_NEWEST_TEXT);
    warning.AddRow("Версия с наибольшим номером", top.empty() ? dir.Path() : top);
    warning.AddRow("Новая версия", dir.PathOf(taken));
    return true;
}

void qm_tell_below_newest(const QmDirFd& dir, const QmBelowNewest& below, const std::string& taken) {
    QmInfo warning;
    if (below.below && qm_below_newest_record(dir, below, taken, warning)) LogFileGlobal.PrintWarnInLogFile(warning);
}

namespace {

// The memory of the families, by folder (device and inode), name and
// companion.
struct FamilyKey {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    std::string companion;
    bool operator<(const FamilyKey& o) const {
        return std::tie(dev, ino, name, companion) < std::tie(o.dev, o.ino, o.name, o.companion);
    }
};
constexpr size_t kFamiliesKept = QM_FAMILIES_KEPT;
// Past it, this part of the families of copies goes at once, the least
// used lately.
constexpr size_t kFamiliesForgotten = kFamiliesKept / 8;
struct KeptFamily {
    QmFamily family;
    uint64_t used = 0;
};
std::mutex g_families_mutex;
std::map<FamilyKey, KeptFamily> g_families;
uint64_t g_families_used = 0;
// The newest birth of a copy of the families forgotten: a family met again
// makes its next copy only once the clock has passed it, as if it were
// still remembered. Under g_families_mutex.
int64_t g_forgotten_birth = 0;

bool KeyOf(const QmDirFd& dir, const std::string& name, const std::string& companion, FamilyKey& key) {
    struct stat st;
    if (fstat(dir.Fd(), &st) != 0) return false;
    key = FamilyKey{st.st_dev, st.st_ino, name, companion};
    return true;
}

// Forgets the families of copies least used lately (kFamiliesForgotten of
// them, or all there are); a log's family stays. Under g_families_mutex.
void ForgetLeastUsed() {
    std::vector<uint64_t> used;
    for (const auto& [key, kept] : g_families) {
        if (!kept.family.log) used.push_back(kept.used);
    }
    if (used.empty()) return;
    const size_t gone = std::min(kFamiliesForgotten, used.size());
    std::nth_element(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(gone - 1), used.end());
    const uint64_t newest_gone = used[gone - 1];
    for (auto at = g_families.begin(); at != g_families.end();) {
        const bool gone = !at->second.family.log && at->second.used <= newest_gone;
        if (gone) g_forgotten_birth = std::max(g_forgotten_birth, at->second.family.newest_birth);
        at = gone ? g_families.erase(at) : std::next(at);
    }
}

}  // namespace

QmFamily qm_family_recall(const QmDirFd& dir, const std::string& name, const std::string& companion) {
    FamilyKey key;
    if (!KeyOf(dir, name, companion, key)) return QmFamily();
    std::lock_guard<std::mutex> lock(g_families_mutex);
    const auto at = g_families.find(key);
    if (at == g_families.end()) {
        QmFamily unknown;
        unknown.newest_birth = g_forgotten_birth;
        return unknown;
    }
    at->second.used = ++g_families_used;
    return at->second.family;
}

void qm_family_keep(const QmDirFd& dir, const std::string& name, const std::string& companion,
                    const QmFamily& family) {
    FamilyKey key;
    if (!KeyOf(dir, name, companion, key)) return;
    std::lock_guard<std::mutex> lock(g_families_mutex);
    if (g_families.size() >= kFamiliesKept && g_families.count(key) == 0) ForgetLeastUsed();
    g_families[key] = KeptFamily{family, ++g_families_used};
}

void qm_family_forget(const QmDirFd& dir, const std::string& name, const std::string& companion) {
    FamilyKey key;
    if (!KeyOf(dir, name, companion, key)) return;
    std::lock_guard<std::mutex> lock(g_families_mutex);
    const auto at = g_families.find(key);
    if (at == g_families.end()) return;
    g_forgotten_birth = std::max(g_forgotten_birth, at->second.family.newest_birth);
    g_families.erase(at);
}

uint64_t qm_numbered_listings() { return g_listings.load(); }

int64_t qm_birth_of(int dir, const std::string& name, dev_t* dev, ino_t* ino) {
    struct statx sx;
    const int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (statx(dir, name.c_str(), flags, STATX_INO | STATX_BTIME, &sx) != 0) return 0;
    if (dev != nullptr) *dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    if (ino != nullptr) *ino = sx.stx_ino;
    if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
    return int64_t{sx.stx_btime.tv_sec} * 1000000000 + sx.stx_btime.tv_nsec;
}

// The wait follows the real clock that stamps files, not the clock of the
// sleep seam (tests move that one), and lasts a tick at most: its pauses
// are its own. A birth further ahead of the clock than the longest wait
// (a clock set back, or a folder whose server stamps by a clock of its own)
// is not waited for: no wait would pass it.
void qm_wait_past_birth(int64_t birth) {
    if (birth == 0) return;
    constexpr int64_t kMostNs = int64_t{QM_BIRTH_WAIT_MOST_MS} * 1000000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(QM_BIRTH_WAIT_MOST_MS);
    for (;;) {
        struct timespec now;
        if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return;
        const int64_t ahead = birth - (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
        if (ahead < 0 || ahead > kMostNs || std::chrono::steady_clock::now() >= until) return;
        const struct timespec pause = {0, 500000};
        nanosleep(&pause, nullptr);
    }
}

namespace {

// The companion of a file being placed: its finished temporary file and
// the file it is. (The removals here hold no descriptor of either file: on
// every failure the caller removes both again through its own, which
// tells whether a name is left anywhere.)
struct Companion {
    std::string& tmp;
    const struct stat& st;
};

// Gives back the claim of name, while it is the file st describes: back to
// a fresh temporary name (tmp receives it), never over anything. 0; ESTALE
// when name held another entry by then (it stays there; ours is taken away
// wherever it stands); errno.
int GiveBack(const QmDirFd& dir, const std::string& name, const struct stat& st, std::string& tmp) {
    int e = EEXIST;
    std::string back;
    for (int tries = 0; e == EEXIST && tries < kTempTries; ++tries) {
        back = QmDirFd::TempName(name);
        e = dir.Rename(name, back, false);
    }
    if (e != 0) return e;
    if (dir.Holds(back, st)) {
        tmp = back;
        return 0;
    }
    PutBack(dir.Fd(), back, dir.Fd(), name);
    dir.Discard("", st);
    return ESTALE;
}

// Claims cand for the file and its companion without replacing anything:
// the companion's name first, then the data's; when the data's name is
// taken, the companion's claim is given back (only the file placed). failed
// receives the name whose claim failed. 0; EEXIST when either name is taken
// (nothing of ours stands under either); ESTALE; errno.
int ClaimFree(const QmDirFd& dir, const std::string& tmp, const struct stat& st, const Companion* sign,
              const std::string& cand, std::string& failed) {
    failed = cand;
    if (sign != nullptr) {
        // A data name seen taken is not worth a claim of its companion that
        // would have to be given back.
        struct stat seen;
        if (fstatat(dir.Fd(), cand.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        const int e = dir.Place(sign->tmp, cand + ".p7d", false, sign->st);
        if (e != 0) {
            failed = cand + ".p7d";
            return e;
        }
    }
    const int e = dir.Place(tmp, cand, false, st);
    if (e == 0 || sign == nullptr) return e;
    if (e == ESTALE) {
        dir.Discard(cand + ".p7d", sign->st);
        return e;
    }
    const int back = GiveBack(dir, cand + ".p7d", sign->st, sign->tmp);
    if (back == 0) return e;
    if (back != ESTALE) dir.Discard(cand + ".p7d", sign->st);
    failed = cand + ".p7d";
    return back;
}

// qm_place_same and qm_place_pair: one walk, with or without a companion.
int PlaceSame(const QmDirFd& dir, const std::string& tmp, const struct stat& st, const Companion* sign,
              const std::string& name, const std::string& mode, std::string& stored) {
    stored = name;
    if (mode == "REPLACE") {
        if (sign == nullptr) return dir.Place(tmp, name, true, st);
        // The companion first: one that cannot be placed has cost nothing,
        // the file under the data's name least of all. A folder at the
        // data's name would refuse the data after its companion replaced
        // another: refused before either.
        struct stat seen;
        if (fstatat(dir.Fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(seen.st_mode)) return EISDIR;
        int e = dir.Place(sign->tmp, name + ".p7d", true, sign->st);
        if (e != 0) {
            stored = name + ".p7d";
            return e;
        }
        e = dir.Place(tmp, name, true, st);
        if (e != 0) dir.Discard(name + ".p7d", sign->st);
        return e;
    }
    int e = ClaimFree(dir, tmp, st, sign, name, stored);
    if (e != EEXIST || mode == "ERROR") return e;
    std::string tried;
    QmBelowNewest below;
    e = qm_claim_version(
        dir, name, [&](const std::string& cand) { return ClaimFree(dir, tmp, st, sign, cand, stored); }, tried,
        sign != nullptr ? ".p7d" : "", &below);
    if (e == 0) qm_tell_below_newest(dir, below, stored);
    return e;
}

}  // namespace

int qm_place_same(const QmDirFd& dir, const std::string& tmp, const struct stat& st, const std::string& name,
                  const std::string& mode, std::string& stored) {
    return PlaceSame(dir, tmp, st, nullptr, name, mode, stored);
}

int qm_place_pair(const QmDirFd& dir, const std::string& tmp, const struct stat& st, std::string& sign_tmp,
                  const struct stat& sign_st, const std::string& name, const std::string& mode, std::string& stored) {
    const Companion sign{sign_tmp, sign_st};
    return PlaceSame(dir, tmp, st, &sign, name, mode, stored);
}
