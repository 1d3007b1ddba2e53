#pragma once
// System helpers shared by the QmFile sources; not part of the interface.

#include <string>

#include "qm_err.h"

// Fills the reason and the failed call into the caller's record and throws
// it. e is errno as saved right after the failing call (0: the call set none).
[[noreturn]] void qm_fail(QmErr& err, const char* reason, const char* call, int e = 0);

// Renames without ever replacing an existing entry at the new name; false
// with errno set when the rename did not happen (EEXIST: the name is taken).
bool qm_rename_no_replace(const std::string& from, const std::string& to);

// Throws the error that QmFile::RenameFile gives for a failed rename.
[[noreturn]] void qm_throw_rename_error(const std::string& from, const std::string& to, int err);
