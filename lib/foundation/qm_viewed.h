#pragma once
// The logs and result files handed to a viewer, which may run as root: the
// logs listed for it, the file opened for it, and the sealed copy in memory
// it gets instead of the file (lib/foundation/file_listing.cpp), each
// reached by the walk (qm_fd.h).

#include <cstdint>
#include <string>
#include <vector>

#include "qm_fd.h"

// The logs stem + ext and stem~N + ext in the folder dir (reached by the
// walk), appended to list as QmFile::GetListFilesFromDir orders them, but
// only the regular files of root or this account that have no other name,
// each looked at in the folder without following a link: in a folder others
// may write, a link, a folder or another account's file at a log's name is
// theirs, what a link names may be any file of the system, and so may a
// file with a second name (linked in where the kernel lets anyone link any
// file). 0, or errno of the walk (ENOENT: no such folder).
int qm_list_own_logs(const std::string& dir, const std::string& stem, const std::string& ext,
                     std::vector<std::string>& list);

// Opens the file path for a viewer (a log, a result file), which may run as
// root and gets the descriptor, never the name: its folder reached by the
// walk, the file itself (QmSourceFd::TryOpenAt) held to the rule of
// qm_list_own_logs, no link, a regular file of root or this account with no
// other name. 0; EPERM for a file that rule refuses (out closed); else the
// walk's or the source's errno.
int qm_open_viewed(const std::string& path, QmSourceFd& out);

// The most of a file a viewer's copy holds (qm_sealed_copy): its last part.
inline constexpr uint64_t QM_VIEWED_MOST = uint64_t{64} << 20;

// A copy of file in memory, sealed against any change, for a viewer that
// may run as root: the file it gets then names no entry of a folder others
// may write ("/dev/fd/3" of the log itself reads "FOLDER/NAME (deleted)"
// once the log is removed, a name anyone may then make there, and reopened
// for writing writes the log). It is the file as it was when the copy
// began, its holes kept as holes (a sparse log costs the data it holds);
// of a file longer than QM_VIEWED_MOST it holds the last QM_VIEWED_MOST
// bytes at most, from the first whole record on (where none starts within
// 64 KiB of the cut, from the first whole character), after the line
// "Показаны последние 64 МиБ файла; пропущены первые N байт" (N: every byte
// left out). A file cut shorter meanwhile ends the copy where its data
// ends. 0 and out, or errno.
int qm_sealed_copy(const QmSourceFd& file, QmFd& out);

// A seam for tests: called by qm_sealed_copy on the thread that copies, once
// the part of the file to copy is fixed and before any byte of it is copied
// (nothing when null); a return other than 0 fails the copy with that errno.
using QmSealedCopyFunc = int (*)();
void QmSetSealedCopyBegun(QmSealedCopyFunc func);
