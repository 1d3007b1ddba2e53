// Numbered names (stem~N.ext): the versions of a name a folder holds, the
// free one (where others may write, the smallest number above the newest
// version of the service's own at which the folder's listing shows
// nothing), and a placement under the name the same-name mode chooses
// (see qm_fd.h).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>

#include "file_fd_inner.h"
#include "file_numbered.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

using namespace qm_fd_inner;

namespace {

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

// The numbered copies stem~N.ext among the entries of the folder dir that
// are versions, with their numbers, in the folder's order: files (links
// followed); in a folder others may write only the service's own entries
// (root's or its account's), and those with a second name only when
// linked says so. Stem and extension are compared literally.
void VersionsAmong(int dir, const std::vector<std::string>& entries, const std::string& stem, const std::string& ext,
                   bool linked, std::vector<QmFileNumExt>& records) {
    const bool shared = OthersMayWrite(dir);
    const std::string prefix = stem + "~";
    std::vector<std::string> names;
    for (const std::string& name : entries) {
        if (name.size() < prefix.size() + ext.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
        struct stat st;
        if (shared && (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !qm_trusted_owner(st.st_uid) ||
                       (!linked && S_ISREG(st.st_mode) && st.st_nlink > 1))) {
            continue;
        }
        if (fstatat(dir, name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
        names.push_back(name);
    }
    QmFile::CopyListFileToListNumFile(names, stem, ext, records);
}

// The versions of the folder that keeping the last ones counts and removes:
// in a folder others may write, a file with a second name may be any file
// the kernel let someone link there, no version of ours to remove. 0 or
// errno.
int ListVersions(int dir, const std::string& stem, const std::string& ext, std::vector<QmFileNumExt>& records) {
    records.clear();
    std::vector<std::string> entries;
    if (!ListEntries(dir, entries)) return errno;
    VersionsAmong(dir, entries, stem, ext, false, records);
    return 0;
}

// The number of entry when it is exactly prefix, a number as names are
// given it (SameFileName: no sign, no leading zero, up to kLastNumber) and
// end; else 0.
uint32_t GivenNumber(const std::string& entry, const std::string& prefix, const std::string& end) {
    if (entry.size() <= prefix.size() + end.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - end.size(), end.size(), end) != 0) {
        return 0;
    }
    const size_t digits = entry.size() - prefix.size() - end.size();
    if (digits > 10 || entry[prefix.size()] == '0') return 0;
    uint64_t n = 0;
    for (size_t i = prefix.size(); i < prefix.size() + digits; ++i) {
        if (entry[i] < '0' || entry[i] > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(entry[i] - '0');
    }
    return n <= kLastNumber ? static_cast<uint32_t>(n) : 0;
}

// What one listing of a folder others may write tells of the numbered
// names of name: the newest version of the service's own, and every number
// above it at which an entry of any kind stands under the numbered name
// (or its companion's), in ascending order.
struct Listed {
    uint32_t newest = 0;
    std::vector<uint32_t> taken;
};

// The listing of the folder dir for a new version of name. The newest
// version counts whatever other names its file has: one given a second
// name elsewhere is the newest still, and a new version numbered below it
// would be the first that keeping the last ones removes. 0 or errno.
int ListNumbers(int dir, const std::string& name, const std::string& companion, Listed& listed) {
    std::vector<std::string> entries;
    if (!ListEntries(dir, entries)) return errno;
    std::string stem, ext;
    QmFile::SplitFileNameToNameAndExt(name, stem, ext);
    std::vector<QmFileNumExt> versions;
    VersionsAmong(dir, entries, stem, ext, true, versions);
    listed.newest = QmFile::GetMaxNumFromListNumFile(versions);
    listed.taken.clear();
    for (const std::string& entry : entries) {
        uint32_t n = GivenNumber(entry, stem + "~", ext);
        if (n == 0 && !companion.empty()) n = GivenNumber(entry, stem + "~", ext + companion);
        if (n > listed.newest) listed.taken.push_back(n);
    }
    std::sort(listed.taken.begin(), listed.taken.end());
    return 0;
}

// Claims, in a folder others may write, the smallest number from from on
// (and above the newest version) at which the listing saw nothing; one
// taken meanwhile (claim's EEXIST) gives the next such number, at most
// kNumberTries times. Whoever plants at the numbers thus moves the next
// version on by one number an entry, never by a jump. 0; EEXIST when no
// number is left; the claim's errno.
int ClaimListed(int dir, const std::string& name, uint32_t from, const std::function<int(const std::string&)>& claim,
                std::string& tried, const std::string& companion) {
    Listed listed;
    if (const int e = ListNumbers(dir, name, companion, listed); e != 0) return e;
    uint64_t n = std::max<uint64_t>({from, listed.newest + uint64_t{1}, 1});
    auto next_taken = std::lower_bound(listed.taken.begin(), listed.taken.end(), n);
    for (uint32_t tries = 0; tries < kNumberTries; ++tries, ++n) {
        for (; next_taken != listed.taken.end() && *next_taken <= n; ++next_taken) {
            if (*next_taken == n) ++n;
        }
        // Past the last number there is none.
        if (n > kLastNumber) return EEXIST;
        tried = QmFile::SameFileName(name, static_cast<uint32_t>(n));
        if (const int e = claim(tried); e != EEXIST) return e;
    }
    return EEXIST;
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

}  // namespace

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
// write, from the one listing (ClaimListed), above the newest version of
// the service's own, so that nothing planted at the numbers ever gets a
// version numbered below an older one.
int qm_free_numbered_name(const QmDirFd& dir, const std::string& name, std::string& free_name) {
    // A number the search stopped at without finding it free (taken, or its
    // name too long) is no name to give.
    if (OthersMayWrite(dir.Fd())) {
        std::string tried;
        const int e = ClaimListed(
            dir.Fd(), name, 1, [&](const std::string& cand) { return LookFree(dir.Fd(), cand, ""); }, tried, "");
        if (e == 0) free_name = tried;
        return e;
    }
    uint32_t n = 0;
    const int e = FreeNumber(dir.Fd(), name, 1, n, "");
    if (e == 0) free_name = QmFile::SameFileName(name, n);
    return e;
}

int qm_claim_version(const QmDirFd& dir, const std::string& name, const std::function<int(const std::string&)>& claim,
                     std::string& tried, const std::string& companion) {
    return qm_claim_numbered(dir, name, 1, claim, tried, companion);
}

int qm_list_versions(const QmDirFd& dir, const std::string& stem, const std::string& ext,
                     std::vector<QmFileNumExt>& records) {
    return ListVersions(dir.Fd(), stem, ext, records);
}

int qm_claim_numbered(const QmDirFd& dir, const std::string& name, uint32_t from,
                      const std::function<int(const std::string&)>& claim, std::string& tried,
                      const std::string& companion) {
    if (OthersMayWrite(dir.Fd())) return ClaimListed(dir.Fd(), name, from, claim, tried, companion);
    return ClaimNumbered(dir.Fd(), name, from, claim, tried, companion);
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
    return qm_claim_version(
        dir, name, [&](const std::string& cand) { return ClaimFree(dir, tmp, st, sign, cand, stored); }, tried,
        sign != nullptr ? ".p7d" : "");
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
