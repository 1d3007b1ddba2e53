// Numbered names (stem~N.ext): the free one, and a placement under the name
// the same-name mode chooses (see qm_fd.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>

#include "file_fd_inner.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

using namespace qm_fd_inner;

namespace qm_fd_inner {

uint32_t FreeNumber(int dir, const std::string& name, uint32_t from) {
    // Looked at without following a link: whatever stands under a name (a
    // link, even one that leads nowhere, a folder, another account's entry)
    // takes its number. Doubling from the first choice finds a free number
    // above a taken one, bisection the edge between them.
    auto taken = [&](uint32_t n) {
        struct stat st;
        return fstatat(dir, QmFile::SameFileName(name, n).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    };
    from = std::max<uint32_t>(from, 1);
    if (!taken(from)) return from;
    uint32_t lo = from;
    uint32_t step = 1;
    uint32_t hi = 0;
    while (hi == 0) {
        if (lo > UINT32_MAX - step) return 0;
        if (!taken(lo + step)) {
            hi = lo + step;
        } else {
            lo += step;
            step = step >= 0x80000000u ? step : step * 2;
        }
    }
    while (hi - 1 != lo) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (taken(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

int ClaimNumbered(int dir, const std::string& name, uint32_t from, const std::function<int(const std::string&)>& claim,
                  std::string& tried) {
    int e = EEXIST;
    for (uint32_t tries = 0; e == EEXIST && tries < kNumberTries; ++tries) {
        const uint32_t n = FreeNumber(dir, name, from);
        if (n == 0) break;
        tried = QmFile::SameFileName(name, n);
        e = claim(tried);
        // Taken since the look (another writer): the search goes on past it.
        from = n + 1;
    }
    return e;
}

}  // namespace qm_fd_inner

std::string qm_free_numbered_name(const QmDirFd& dir, const std::string& name) {
    const uint32_t n = FreeNumber(dir.Fd(), name, 1);
    return QmFile::SameFileName(name, n == 0 ? UINT32_MAX : n);
}

int qm_claim_numbered(const QmDirFd& dir, const std::string& name, uint32_t from,
                      const std::function<int(const std::string&)>& claim, std::string& tried) {
    return ClaimNumbered(dir.Fd(), name, from, claim, tried);
}

namespace {

// The companion of a file being placed: its finished temporary file and
// the file it is.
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
    return qm_claim_numbered(
        dir, name, 1, [&](const std::string& cand) { return ClaimFree(dir, tmp, st, sign, cand, stored); }, tried);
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
