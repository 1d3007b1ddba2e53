#pragma once
// Inside the library: the numbered copies stem~N.ext of a folder.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QmDirFd;
class QmErr;
class QmFile;
class QmInfo;
struct QmBelowNewest;
struct QmFileNumExt;

// The files stem~N.ext of folder (which ends with "/") as records with their
// numbers, in the folder's order, through the object's folder handle. Stem
// and extension are compared literally: a "*" or "?" in a file name is no
// wildcard here, so rotation and pruning never touch unrelated files.
void qm_list_numbered_records(QmFile& file, const std::string& folder, const std::string& stem,
                              const std::string& ext, std::vector<QmFileNumExt>& records);

// The numbered copies stem~N.ext of dir that count as versions, with their
// numbers, in the folder's order: files (links followed); in a folder that
// others may write only the service's own (root's or its account's) with no
// other name. Each entry of that form is looked at once, and no other name
// of the folder is kept. linked, when given, receives the service's own
// files of that form that are no versions only for a second name where
// others may write (they may become versions once it is gone). 0;
// ECANCELED when STOP (QmStopLook) came first; or errno when the folder
// cannot be read.
int qm_list_versions(const QmDirFd& dir, const std::string& stem, const std::string& ext,
                     std::vector<QmFileNumExt>& records, std::vector<QmFileNumExt>* linked = nullptr);

// What one listing of a folder tells of the number of a new version of a
// name: the numbers at which an entry of any kind stands under the
// numbered name, or under its companion's (as numbers are written in
// names: digits only, no leading zero), ascending, and where the claims
// begin. Only numbers are kept, however many entries the folder holds.
struct QmListedNumbers {
    // False where nothing was listed: a folder only the service writes,
    // searched from 1 (the doubling and bisection that look at each name).
    bool listed = false;
    std::vector<uint32_t> taken;
    // The highest number whose name (and its companion's) fits.
    uint32_t last = 0;
    // The first number free from the first asked for on and above the
    // newest version (past last where none is).
    uint64_t above = 1;
    // Where none is: the first free number above the highest version that
    // leaves one free above it, or the first from 1 where none does; 0 when
    // no number is free at all. below_known tells that it was found.
    uint64_t below = 0;
    bool below_known = false;
    // The newest version's name, where the numbers made it matter.
    std::string newest;
};

// Lists dir for a new version of name numbered from from on (where others
// may write, from above the highest number the process took in the
// family, QmFamily::high, at least): in a folder
// others may write, and wherever from is past 1 (the versions kept, above
// the newest), one listing of the folder, looking at an entry of the
// numbered form once at most (and one in a run of numbers, where which is
// the newest version does not change the number, not at all); else
// nothing. 0; ECANCELED when STOP (QmStopLook) came first; errno of a
// listing that failed.
int qm_list_numbers(const QmDirFd& dir, const std::string& name, uint32_t from, const std::string& companion,
                    QmListedNumbers& listed);

// Claims the number of a new version of name from what listed holds (as
// qm_claim_numbered does, the listing made before, so that a caller may
// list outside a lock it claims under: the claim looks at nothing but the
// names it claims). below, when given, tells when no number above the
// newest version was free.
int qm_claim_listed(const QmDirFd& dir, const std::string& name, const QmListedNumbers& listed,
                    const std::function<int(const std::string&)>& claim, std::string& tried,
                    const std::string& companion, QmBelowNewest* below);

// The warning of a version numbered below the newest one, none being free
// above it (below as a claim gave it; taken the name the version took): the
// version was made, so it is no error. Whether it is to be told: true only
// the first time for that entry at the top of that folder (a few thousand
// such entries are remembered), so that a planted entry that stays is told
// once, not at every version.
bool qm_below_newest_record(const QmDirFd& dir, const QmBelowNewest& below, const std::string& taken,
                            QmInfo& warning);

// A version of a numbered family that the service made: its name and
// number, and the file it was (device and inode) when made.
struct QmMadeVersion {
    std::string name;
    uint32_t num = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// What this process learned of a numbered family (the numbered names of one
// name, with one companion or none, in one folder), kept between rotations
// and copies: the versions of the service's own it knows, oldest first, in
// the order it made them (those it found at its first listing first, in
// the order their files were born where others may write the folder, else
// as their numbers tell), and the next number to try. Whatever numbers
// others steer the versions to, their order stays the order they were made
// in; once the family is forgotten, or after a restart, the births tell it
// again where others may write (the numbers where no birth is kept).
struct QmFamily {
    bool versions_known = false;
    std::vector<QmMadeVersion> versions;
    // The service's own files of the family's form that were no versions
    // only for a second name (looked at again at each use: once the second
    // name is gone they count, as made before the versions made here);
    // QM_FAMILY_LINKED_KEPT at most.
    std::vector<QmMadeVersion> linked;
    // The next number to try in a folder others may write (0: unknown, the
    // folder is listed).
    uint32_t next = 0;
    // The highest number a claim of this process took: a listing looks for
    // the next one above it, so that no number taken is taken again.
    uint32_t high = 0;
    // The files (device and inode) of the last versions the process made
    // by a claim (QM_FAMILY_MADE_KEPT at most): met at the next number
    // (another account renamed one there), such a file costs one more try.
    std::vector<std::pair<dev_t, ino_t>> made;
    // A log's family: never forgotten for the families of copies.
    bool log = false;
    // A claim met a version of the service's own it did not make: the next
    // keeping of the last ones lists the folder (that version counts).
    bool relist_versions = false;
    // The claims since such a version last sent a claim to a listing: one
    // sends it there again only past QM_FAMILY_CLAIMS_PER_RELISTING.
    uint32_t claims_since_relisting = UINT32_MAX;
    // The copies of the family that kept the last N since the folder was
    // last listed for them: a version made here that is no longer at its
    // name (another account renamed or removed it) sends a copy to a
    // listing only from QM_FAMILY_COPIES_PER_STRAY_LISTING on.
    uint32_t copies_since_listing = UINT32_MAX;
    // When the file of the newest copy this process made of the family was
    // made (its birth, in nanoseconds since the epoch by the clock that
    // stamps files; 0: none known): the next copy's file is made only once
    // that clock has passed it, so that the births of a family's copies
    // tell the order they were made in. A family not remembered (never
    // met, or forgotten) starts from the newest birth of the families
    // forgotten so far.
    int64_t newest_birth = 0;
};

// The most made versions a family keeps (QmFamily::made).
inline constexpr size_t QM_FAMILY_MADE_KEPT = 128;
// A version of the service's own not made here, met at the next number,
// sends a claim to a listing once, then only once this many claims passed.
inline constexpr uint32_t QM_FAMILY_CLAIMS_PER_RELISTING = 256;
// A version made here that is no longer at its name is looked for by a
// listing of the folder at most once in this many copies of the family
// (of any listing): one who renames every copy makes one copy in this many
// pay a listing, whatever the pace of the copies; until then the strayed
// version is neither counted nor forgotten.
inline constexpr uint32_t QM_FAMILY_COPIES_PER_STRAY_LISTING = 16;
// A strayed version that a listing does not find either (taken out of the
// family meanwhile, or met by the listing between two names) keeps its place
// among those made, so that once it is back under a name of the family it is
// known again by its file; a family remembers at most this many versions
// more than it keeps, forgetting the oldest of those it does not count first.
inline constexpr size_t QM_FAMILY_STRAYS_PAST_KEPT = 128;

// The most files of the service's own with a second name a family keeps
// (QmFamily::linked): those past it are met again at the next listing.
inline constexpr size_t QM_FAMILY_LINKED_KEPT = 64;

// When the file at name in dir (the file dir is, name "") was made, in
// nanoseconds since the epoch: 0 where the file system keeps no such time
// (or the file cannot be looked at). dev and ino, when given, receive the
// file it is (left as they were where it cannot be looked at): one look, so
// that the time and the file belong together whatever another account
// renames meanwhile. Nobody sets a file's birth, as the owner or a writer
// of a file sets the times of its last change or access.
int64_t qm_birth_of(int dir, const std::string& name, dev_t* dev = nullptr, ino_t* ino = nullptr);

// Waits until a file made from now on is born after birth (0: no wait):
// the clock from which the kernel stamps new files moves in ticks of a few
// milliseconds, and files made within one tick may show the same birth. A
// tick at most; never for a birth more than QM_BIRTH_WAIT_MOST_MS ahead of
// the clock, nor longer than that.
void qm_wait_past_birth(int64_t birth);
inline constexpr int QM_BIRTH_WAIT_MOST_MS = 50;

// The families a process remembers: past them, those of copies least used
// lately are forgotten.
inline constexpr size_t QM_FAMILIES_KEPT = 4096;

// The memory of the family of name (and companion) in dir (an empty one
// for a family not met yet, forgotten, or in a folder that cannot be looked
// at; one not met yet or forgotten holds the newest birth of the families
// forgotten, QmFamily::newest_birth).
QmFamily qm_family_recall(const QmDirFd& dir, const std::string& name, const std::string& companion);
// Keeps family as the memory of that family (a few thousand families are
// kept; past that, the families of copies least used lately are
// forgotten, to be listed again; a log's never is).
void qm_family_keep(const QmDirFd& dir, const std::string& name, const std::string& companion,
                    const QmFamily& family);
// Forgets the family: its next use lists the folder.
void qm_family_forget(const QmDirFd& dir, const std::string& name, const std::string& companion);

// A test's seam: how many listings of a folder for its numbered names
// (qm_list_numbers, qm_list_versions) this process has made.
uint64_t qm_numbered_listings();

// How a claim from the family's memory ends where only a listing can tell
// the number (no errno is negative).
inline constexpr int QM_LIST_AGAIN = -2;
// How it ends where its tries ran out in a run of entries at the numbers:
// the memory's next number is where it stopped, and a claim goes on from
// there (no listing: each entry costs one try).
inline constexpr int QM_TRIES_GO_ON = -3;

// Whether the family of name in dir is remembered where others may write
// dir: its next claim needs no listing (qm_claim_remembered).
bool qm_family_remembered(const QmDirFd& dir, const std::string& name, const std::string& companion);

// Claims the number of a new version of name from the family's memory,
// without a listing: its next number (or from, when higher), one more for
// each entry met there that is none of the service's versions or one the
// process made, at most kNumberTries. 0 (the family's next number then lies
// above the one taken, with remember); QM_TRIES_GO_ON (with remember, the
// next number is where the tries stopped); QM_LIST_AGAIN (the memory's
// number forgotten) where a claim met a version of the service's own it
// did not make (once, then once every QM_FAMILY_CLAIMS_PER_RELISTING
// claims; else it costs one more try), where the numbers whose name fits
// ran out, or where nothing is remembered; claim's errno.
int qm_claim_remembered(const QmDirFd& dir, const std::string& name, uint32_t from,
                        const std::function<int(const std::string&)>& claim, std::string& tried,
                        const std::string& companion, bool remember);

// A claim from a listing took taken: where others may write dir, the
// family's next number is the one above it.
void qm_family_claimed(const QmDirFd& dir, const std::string& name, const std::string& companion,
                       const std::string& taken);

// The family's next number forgotten: its next claim lists the folder.
void qm_family_forget_next(const QmDirFd& dir, const std::string& name, const std::string& companion);

// Where others may write dir and the family of name (and companion) is not
// remembered yet, lists the folder once and remembers the number a claim
// would take first (qm_claim_remembered then needs no listing): done where
// the service begins to use a family, so that none of its writers waits
// for the listing later. 0; ECANCELED when STOP came first; the listing's
// errno.
int qm_family_learn(const QmDirFd& dir, const std::string& name, const std::string& companion);
