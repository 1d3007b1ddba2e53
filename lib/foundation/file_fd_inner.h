#pragma once
// Inside the library: the steps that the descriptor files (file_fd.cpp,
// file_temp.cpp, file_aside.cpp, file_own.cpp, file_place.cpp,
// file_numbered.cpp, file_copy.cpp) share. Each is defined in the file of
// its concern.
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
// and its claim. The first number from from on (at least 1) under whose
// name nothing at all stands, looked at without following a link; 0 when
// every number up to the last is taken.
uint32_t FreeNumber(int dir, const std::string& name, uint32_t from);
// Claims the numbered name that FreeNumber finds with claim (which takes a
// name without replacing anything: 0, EEXIST when it was taken since the
// look, or errno); a name taken meanwhile sends the search on past it, at
// most kNumberTries times. tried receives the last name tried. claim's
// answer: 0, EEXIST when the tries ran out, or errno.
int ClaimNumbered(int dir, const std::string& name, uint32_t from, const std::function<int(const std::string&)>& claim,
                  std::string& tried);

// file_place.cpp: the look after a rename or link into place.
int Verify(int dir, const std::string& name, const struct stat& st);

}  // namespace qm_fd_inner
