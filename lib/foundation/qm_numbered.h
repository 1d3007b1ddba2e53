#pragma once
// Numbered names (stem~N.ext) of a folder reached by the walk (qm_fd.h):
// the one search for a free one, with which log rotation, copies under
// "ADD_NUM", the versions kept and an entry put back take their number, and
// a finished file placed under the name a same-name mode chooses
// (lib/foundation/file_numbered.cpp).

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "qm_fd.h"

// Same-name placement of a finished temporary file tmp of dir (the file st
// describes) under name. mode "REPLACE": over whatever is there (but
// another account's entry in a folder others may write: EPERM); "ERROR":
// never over an existing entry (EEXIST); any other text ("ADD_NUM"): under
// name when it is free, else under the next free numbered name stem~N.ext
// (qm_claim_version: in a folder others may write, above the newest version
// of the service's own; a number below it where none is left above, told
// once, qm_tell_below_newest), each name claimed by a rename that never
// replaces, so no other writer and no reader ever meets an empty or
// half-written file under it. stored receives the name taken (or, on
// failure, the last one tried). 0, EEXIST, ESTALE, EPERM (QmDirFd::Place)
// or errno.
int qm_place_same(const QmDirFd& dir, const std::string& tmp, const struct stat& st, const std::string& name,
                  const std::string& mode, std::string& stored);

// The same for a file with its companion: the finished temporary file
// sign_tmp (sign_st) goes beside it as the name taken + ".p7d", claimed as
// the data's name is, so that the pair never takes the name of a file that
// is not its own. "ADD_NUM" takes the first of name and its numbered names
// under which both names are free, each claimed by a rename that never
// replaces, the companion's first; a companion's claim whose data name is
// taken is given back (sign_tmp then names the fresh temporary name it went
// back to) and the next number is tried. "ERROR" claims name alone. In
// "REPLACE" the companion replaces first and the data then: a companion that
// cannot be placed leaves the data's name untouched, and a data file that
// cannot be placed takes its companion back (as the file placed). On
// failure nothing of ours stands under either name and what stood there
// stays, but for the companion that "REPLACE" replaced; the temporary files
// are left to the caller unless a swap took them away (ESTALE). stored
// receives the data's name taken, or the name whose claim failed. 0, EEXIST,
// ESTALE or errno.
int qm_place_pair(const QmDirFd& dir, const std::string& tmp, const struct stat& st, std::string& sign_tmp,
                  const struct stat& sign_st, const std::string& name, const std::string& mode, std::string& stored);

// Where the number of a new version came from: below is set when no number
// above the newest version was free (another account linked some file of
// root's in at the last number, or a name that high was delivered), so that
// the number taken, found below it, breaks the order of the versions; top
// names that newest version, the entry at the top ("" where no listing saw
// it).
struct QmBelowNewest {
    bool below = false;
    std::string top;
};

// The text of the warning that says so, once for each entry at the top (see
// qm_tell_below_newest), with rows naming the entry at the top and the name
// the version took.
inline constexpr const char* QM_BELOW_NEWEST_TEXT =
    "Нет свободного номера выше версии файла с наибольшим номером: новая версия сохранена под свободным номером ниже";

// A numbered name of name (stem~N.ext) in dir under which nothing at all
// stands: looked at through the folder's descriptor without following a
// link, so that a link (even one that leads nowhere), a folder or another
// account's entry takes its number and is passed over. Every numbered name
// the service takes (log rotation, copies under "ADD_NUM", the versions
// kept, an entry put back beside a newer one) is found by this search. In a
// folder others may write it is the smallest number above the newest
// version of the service's own at which the folder's listing shows nothing,
// or one below it where none is left above (qm_claim_numbered; below, when
// given, says so). 0 with free_name set; else the search's failure
// (EEXIST: no number free; ENAMETOOLONG: none whose name fits is; a look's
// or the listing's errno), free_name left as it was.
int qm_free_numbered_name(const QmDirFd& dir, const std::string& name, std::string& free_name,
                          QmBelowNewest* below = nullptr);

// Claims the free numbered name of name in dir from the number from on with
// claim, which takes a name without replacing anything (0, EEXIST when it was
// taken since the look, or errno); a name taken meanwhile sends the search on
// past it (a bounded number of times). tried receives the last name tried
// or looked at (never a number past 2147483647). 0; EEXIST when no free
// name was found or the tries ran out; ENAMETOOLONG when every number whose
// name fits is taken; the errno of a look that met another thing than
// nothing there (a folder that may not be read); ECANCELED when STOP came
// during the listing or the looks at the entries listed; or claim's errno.
// With a companion suffix (".p7d") a number counts as taken when either
// stem~N.ext or its companion's name stands: a pair is claimed under names both free. In a
// folder others may write, and wherever from is past 1, the folder is
// listed once (each entry of the numbered form looked at once, only the
// numbers kept): the number is the smallest from from on, above the newest
// version (the service's own where others may write, whatever other names
// its file has), at which no entry of any kind stands, and a name taken
// meanwhile gives the next such number. Whoever plants at the numbers moves
// the versions on by one number an entry planted, never by a jump. Where
// no number is left above the newest version (an entry at 2147483647, or
// at the last number whose name fits), a number is taken all the same:
// the first free one above the highest version that has one free above it
// (from 1 when none has), so that the versions made from then on keep their
// order among themselves; below, when given, says so and names the newest
// version. Where only the service may write and from is 1: the first free
// number above a taken one, searched from 1.
int qm_claim_numbered(const QmDirFd& dir, const std::string& name, uint32_t from,
                      const std::function<int(const std::string&)>& claim, std::string& tried,
                      const std::string& companion = "", QmBelowNewest* below = nullptr);

// qm_claim_numbered for a new version of name: from 1 in a folder only the
// service may write; in a folder others may write, from one above the
// newest version of the service's own there (its own numbered files,
// whatever other names they have), so that whatever others plant at the
// numbers no version is numbered below an older one while a number above it
// is free. Also the errno of a listing that fails.
int qm_claim_version(const QmDirFd& dir, const std::string& name, const std::function<int(const std::string&)>& claim,
                     std::string& tried, const std::string& companion = "", QmBelowNewest* below = nullptr);

// Tells, in the main log (LogFileGlobal), by a warning record, that the
// version taken (the name taken in dir) was numbered below the newest one
// as below says: once for each entry at the top (QM_BELOW_NEWEST_TEXT),
// however many versions follow it; nothing when below is not set.
void qm_tell_below_newest(const QmDirFd& dir, const QmBelowNewest& below, const std::string& taken);
