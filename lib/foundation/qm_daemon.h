#pragma once
// The start of a daemon program, written once for the service and the
// controller: the profile named on the command line, the move into the
// background (the starting process waits for its background process's word,
// see qm_start_report.h) and the program's exit code.
//
// The life of such a program: start (command line, configuration, the
// single-instance guard) in the starting process; then the fork; then the
// run in the background process.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "qm_err.h"

// The profile id of the command line: none (use_id stays empty: the default
// profile) or one, lower-cased. More arguments fail with err's headline.
void QmDaemonProfileArg(QmErr& err, int argc, char** argv, std::string& use_id);

// Fails with err's headline: no profile answers use_id (named when set).
// The record says what to do: name one of ids (the ids the configuration
// file holds, listed) on the command line, or, without an argument, mark a
// profile as the default.
[[noreturn]] void QmDaemonNoProfile(QmErr& err, const std::string& use_id, const std::vector<std::string>& ids);

// The index of the chosen profile: while use_id is empty the first default
// one, else the first whose id is use_id byte for byte (a stored id is not
// lower-cased, so one with capitals is chosen only as the default).
template <class Profile>
size_t QmDaemonChooseProfile(QmErr& err, const std::vector<Profile>& profiles, const std::string& use_id) {
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Profile& p = profiles[i];
        if (use_id.empty() ? p.is_default : p.id == use_id) return i;
    }
    std::vector<std::string> ids;
    for (const Profile& p : profiles) ids.push_back(p.id);
    QmDaemonNoProfile(err, use_id, ids);
}

// Forks: false in the starting process, which then waits for the word of
// its background process; true in the background process, whose standard
// streams then point at /dev/null and which blocks every signal, for the
// threads and programs it starts later too. err carries the caller's
// headline and function; a failure completes and throws it.
bool QmDaemonFork(QmErr& err);

// Runs start, fork and (in the background process) run, and returns the exit
// code: 0 for a normal end, and for the starting process once its
// background process has started; 1 when the start or the run failed. The
// error then goes into the log and, while the start is not complete, to the
// starting process's stderr.
int QmDaemonMain(const std::function<void()>& start, const std::function<bool()>& fork,
                 const std::function<void()>& run);
