#pragma once
// The single-instance guard of a profile and the start of a program.
// A running service holds the abstract local name "AKP" + its profile id,
// a controller "AKD" + its profile id, each for the life of its process.

#include <string>

class QmFd;
class QmSourceFd;

inline constexpr const char* ARKEM_SERVICE_PREFIX = "AKP";
inline constexpr const char* ARKEM_CONTROLLER_PREFIX = "AKD";

// Binds the guard socket to the name: without close_flag it stays bound until
// the process ends (the running instance's mark), with it it is closed at
// once (a test). Throws when the name is empty, no socket can be made or the
// name is held already.
void protection_reloading(std::string name, bool close_flag);
// true when the service of the profile runs ("AKP" + id is held), or when the
// test itself failed; false when the name is free. Never keeps the name.
bool is_run_program(std::string id);
// Starts the program (its path taken as it is, no search) with one argument
// in a child process and returns at once; ended children are reaped by the
// system. Throws when no child process can be made.
void start_program(const char* path, const char* param);
// The same for a viewer of a file opened for it (qm_open_viewed): the
// viewer gets a sealed copy of the file (qm_sealed_copy) as QM_PASSED_FD
// and QM_PASSED_PATH as its argument, so it reads the file checked,
// whatever its name holds by then, and what that descriptor names leads
// back into no folder others may write.
void start_viewer(const char* path, const QmSourceFd& file);
// The two steps of start_viewer, for a caller that makes the copy on
// another thread: the copy (throws the error start_viewer shows when it
// cannot be made), and the start of the viewer on it, the file named named
// in a record.
QmFd viewer_copy(const char* path, const QmSourceFd& file);
void start_viewer_on(const char* path, const QmFd& copy, const std::string& named);
