#pragma once
// Inside the library: the steps that the descriptor files (file_fd.cpp,
// file_temp.cpp, file_aside.cpp, file_own.cpp, file_place.cpp,
// file_numbered.cpp, file_copy.cpp) share. Each is defined in the file of
// its concern.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qm_err.h"
#include "qm_fd.h"

namespace qm_fd_inner {

constexpr int kTempTries = 100;
// How many numbers past the first choice a numbered name tries when other
// writers keep taking them.
constexpr uint32_t kNumberTries = 1000;

// file_fd.cpp: errors, identities and looks at a folder.
QmErr FdErr(const char* headline, const char* func, const std::string& path);
bool SameFile(const struct stat& a, const struct stat& b);
bool IsOwn(const struct stat& st);
bool OthersMayWrite(int dir);
int RenameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to);
bool Ours(const struct stat& st);
bool StickyOfOurs(int dir);
bool ListEntries(int dir_fd, std::vector<std::string>& names);
// An entry a listing read: its name, and the inode the directory gave it.
struct ListedEntry {
    std::string name;
    ino_t ino;
};
int ListEntriesOf(int dir_fd, const std::vector<ino_t>& inos, std::vector<ListedEntry>& entries);
// How many entries a look through a folder reads, or how many of them are
// looked at one by one, between two questions to STOP: a folder someone
// stuffed with entries makes a single look long.
constexpr unsigned kEntriesPerStopLook = 4096;
// Hands each entry of the folder but "." and ".." to each as the directory
// gives it (its name, inode and kind), keeping none: a folder that others
// fill costs its listing no memory. STOP (QmStopLook) is looked at every
// few thousand entries. 0, errno, or ECANCELED when STOP came first.
int EachEntry(int dir_fd, const std::function<void(const struct dirent&)>& each);

// file_temp.cpp: numbers of fresh names, locks and links of temporary files.
uint64_t NextNumber();
int TakeLock(int dir, const std::string& name, QmFd& held, struct stat& st);
int LinkFd(int dir, int fd, const std::string& name);
QmFd KeepLock(int fd);

// file_aside.cpp: entries set aside and put back.
std::string AsideName(const std::string& name);
long AsidePid(const std::string& aside, std::string& name);
bool NotOursToSetAside(int dir, const struct stat& entry);
int SetAside(int dir, const std::string& name, std::string& aside, QmFd& held, const struct stat* expect = nullptr);
int PutBack(int from_dir, const std::string& aside, int to_dir, const std::string& name);

// file_numbered.cpp: the one search for a free numbered name (stem~N.ext)
// and its claim. A number is written as a signed decimal and read back as an
// unsigned one: the two agree on 1..kLastNumber, the only numbers given out.
constexpr uint32_t kLastNumber = 0x7fffffff;
// How many numbers drawn at random a search looks at once the numbers it
// tries first are all taken.
constexpr int kRandomLooks = 64;
// The search proper, over look (0 when nothing stands under a number, EEXIST
// when something does, ENAMETOOLONG when its name is too long, or the errno
// that the look met): the number from from on (at least 1) past which the
// taken ones end (doubling, then bisection), so that a folder filled in
// order gets the next one; a name too long is where the numbers end. When
// every number doubling looks at is taken, the numbers from from up to the
// last one whose name fits: looked through in turn when few, else drawn at
// random close above from first, wider as draws meet taken numbers. Never a
// number below from, which would make the newest version the oldest. 0 with
// n free; EEXIST when no free number was found at or above from (n the last
// one looked at); ENAMETOOLONG when every number whose name fits is taken or
// none fits (n one that does not); or a look's errno with n its number.
int SearchNumber(uint32_t from, const std::function<int(uint32_t)>& look, uint32_t& n);
// SearchNumber over the numbered names of name in the folder dir, each
// looked at without following a link: whatever stands under a name (a link,
// even one that leads nowhere, a folder, another account's entry) takes its
// number, and so does whatever stands under the name with the companion
// suffix appended, when one is given (a pair needs both names free).
int FreeNumber(int dir, const std::string& name, uint32_t from, uint32_t& n, const std::string& companion);
// Claims the numbered name that FreeNumber finds with claim (which takes a
// name without replacing anything: 0, EEXIST when it was taken since the
// look, or errno); a name taken meanwhile sends the search on past it, at
// most kNumberTries times. tried receives the last name tried or looked at.
// 0; EEXIST when no free name was found or the tries ran out; the errno of
// a look that failed otherwise; or claim's errno.
int ClaimNumbered(int dir, const std::string& name, uint32_t from, const std::function<int(const std::string&)>& claim,
                  std::string& tried, const std::string& companion = "");

// file_place.cpp: the look after a rename or link into place.
int Verify(int dir, const std::string& name, const struct stat& st);

}  // namespace qm_fd_inner
