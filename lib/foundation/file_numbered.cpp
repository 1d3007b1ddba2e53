// Numbered names (stem~N.ext): the free one, and a placement under the name
// the same-name mode chooses (see qm_fd.h).
#include <fcntl.h>
#include <sys/random.h>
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

namespace {

// The random range holds at least this many numbers: more entries than any
// account can make in one folder, so that looks drawn from it meet a free
// number whatever was planted.
constexpr uint32_t kLeastRandomRange = 1u << 24;

// A number drawn at random from lo..kLastNumber, from the kernel's source.
int RandomNumber(uint32_t lo, uint32_t& n) {
    uint64_t drawn = 0;
    for (size_t got = 0; got < sizeof drawn;) {
        const ssize_t r = getrandom(reinterpret_cast<char*>(&drawn) + got, sizeof drawn - got, 0);
        if (r < 0 && errno != EINTR) return errno;
        if (r > 0) got += static_cast<size_t>(r);
    }
    n = lo + static_cast<uint32_t>(drawn % (uint64_t{kLastNumber} - lo + 1));
    return 0;
}

// The edge past which the taken numbers from from on end: doubling finds a
// free number above a taken one, bisection the edge between them. Numbers in
// use from 1 on in order cost about 2*log2(k) looks. 0 with n; EEXIST when
// every number doubling reached up to kLastNumber is taken; a look's errno.
int TakenEdge(uint32_t from, const std::function<int(uint32_t)>& look, uint32_t& n) {
    n = from;
    int e = look(from);
    if (e != EEXIST) return e;
    uint32_t lo = from;
    uint32_t hi = 0;
    for (uint32_t step = 1; hi == 0; step *= 2) {
        if (step > kLastNumber - lo) return EEXIST;
        n = lo + step;
        e = look(n);
        if (e == 0) {
            hi = n;
        } else if (e != EEXIST) {
            return e;
        } else {
            lo = n;
        }
    }
    while (hi - 1 != lo) {
        n = lo + (hi - lo) / 2;
        e = look(n);
        if (e == 0) {
            hi = n;
        } else if (e != EEXIST) {
            return e;
        } else {
            lo = n;
        }
    }
    n = hi;
    return 0;
}

}  // namespace

namespace qm_fd_inner {

int SearchNumber(uint32_t from, const std::function<int(uint32_t)>& look, uint32_t& n) {
    from = std::max<uint32_t>(from, 1);
    if (from <= kLastNumber) {
        const int e = TakenEdge(from, look, n);
        if (e != EEXIST) return e;
    }
    // Whoever planted every number doubling looks at cannot plant a
    // noticeable part of a range this wide. Numbers above from keep the
    // order of versions numbered in turn where the range above it is wide
    // enough; else the whole range.
    const uint32_t lo = from <= kLastNumber - kLeastRandomRange ? from : 1;
    for (int i = 0; i < kRandomLooks; ++i) {
        if (const int e = RandomNumber(lo, n); e != 0) return e;
        const int e = look(n);
        if (e != EEXIST) return e;
    }
    return EEXIST;
}

int FreeNumber(int dir, const std::string& name, uint32_t from, uint32_t& n) {
    return SearchNumber(
        from,
        [&](uint32_t k) {
            struct stat st;
            if (fstatat(dir, QmFile::SameFileName(name, k).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
            return errno == ENOENT ? 0 : errno;
        },
        n);
}

int ClaimNumbered(int dir, const std::string& name, uint32_t from, const std::function<int(const std::string&)>& claim,
                  std::string& tried) {
    int e = EEXIST;
    for (uint32_t tries = 0; e == EEXIST && tries < kNumberTries; ++tries) {
        uint32_t n = 0;
        e = FreeNumber(dir, name, from, n);
        if (n != 0) tried = QmFile::SameFileName(name, n);
        if (e != 0) return e;
        e = claim(tried);
        // Taken since the look (another writer): the search goes on past it.
        from = n + 1;
    }
    return e;
}

}  // namespace qm_fd_inner

std::string qm_free_numbered_name(const QmDirFd& dir, const std::string& name) {
    uint32_t n = 1;
    FreeNumber(dir.Fd(), name, 1, n);
    return QmFile::SameFileName(name, n);
}

int qm_claim_numbered(const QmDirFd& dir, const std::string& name, uint32_t from,
                      const std::function<int(const std::string&)>& claim, std::string& tried) {
    return ClaimNumbered(dir.Fd(), name, from, claim, tried);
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
