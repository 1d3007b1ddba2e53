#pragma once
// Inside the library: the steps that the descriptor files (file_fd.cpp,
// file_temp.cpp, file_aside.cpp, file_own.cpp, file_place.cpp,
// file_numbered.cpp, file_copy.cpp) share. Each is defined in the file of
// its concern.
#include <sys/stat.h>

#include <cstdint>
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

// file_place.cpp: the look after a rename or link into place.
int Verify(int dir, const std::string& name, const struct stat& st);

}  // namespace qm_fd_inner
