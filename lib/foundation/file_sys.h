#pragma once
// System helpers shared by the QmFile sources; not part of the interface.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "qm_err.h"

// As many links as the kernel follows in one path: the bound of every
// walk that follows links itself.
constexpr int kQmMaxLinks = 40;

// Root or this process's account: whoever may have made an entry that the
// service takes for its own.
bool qm_trusted_owner(uid_t uid);
// A folder that accounts other than its owner may write (its group or
// everyone), sticky or not.
bool qm_others_write(const struct stat& folder);
// A folder that others may write without the sticky bit: there they may
// exchange any two entries, root's own too.
bool qm_exposed(const struct stat& folder);
// Records in this thread what a step refused at path (qm_take_refused hands
// it out) and returns EPERM.
int qm_refuse_entry(const std::string& path, const struct stat& st, bool linked);
// Forgets a refusal that no step of this thread has handed out: each step
// that keeps to the rule starts with it.
void qm_forget_refused();

// Fills the reason and the failed call into the caller's record and throws
// it. e is errno as saved right after the failing call (0: the call set none).
[[noreturn]] void qm_fail(QmErr& err, const char* reason, const char* call, int e = 0);

// Throws the error that QmFile::RenameFile gives for a failed rename.
[[noreturn]] void qm_throw_rename_error(const std::string& from, const std::string& to, int err);
