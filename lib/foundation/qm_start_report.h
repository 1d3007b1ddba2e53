#pragma once
// The word of a daemon's background process to the process that started it.
//
// The starting process forks, then waits until the background process says
// that it has started (it holds its single-instance name and its pid file,
// and whatever else a start needs is in place) or why it has not. It ends
// with 0 in the first case; in the second it writes the error's text on its
// standard error stream (the headline, the reason, then the details, one per
// line) and ends with 1. So whoever starts a daemon learns of a failed start
// from the exit code and can show why.
//
// One report per process; a channel close-on-exec, so no program that the
// daemon starts later holds it open.

#include <mutex>
#include <string>

#include "qm_err.h"

class QmStartReport {
public:
    // The report of this process.
    static QmStartReport& Process();

    // Before the fork: the channel. Throws the given error record completed
    // with the reason when the channel cannot be made.
    void Open(QmErr& err);
    // Right after the fork, in the starting process and in the background
    // process.
    void InParent();
    void InChild();

    // Background process: the start is complete. Only the first word counts;
    // later calls, and calls in a process that has no report, do nothing.
    void Started();
    // A failure: the background process sends it while its start is not
    // complete; a process that has not forked yet writes it on its standard
    // error stream. Nothing happens otherwise.
    void Failed(const QmErr& err);

    // A note for whoever started the daemon, that is no failure (a log that
    // cannot be written): a process that has not forked yet writes it on its
    // standard error stream at once; the background process sends it with
    // its word while its start is not complete, and the starting process
    // writes it on stderr whatever the outcome. Nothing happens otherwise.
    void Note(const std::string& text);

    // Starting process: waits for the word of the background process and
    // returns the exit code (0 started, 1 failed, the text then on stderr,
    // after the notes).
    int WaitForChild();

    // The text written on stderr for an error.
    static std::string ErrorText(const QmErr& err);

    QmStartReport(const QmStartReport&) = delete;
    QmStartReport& operator=(const QmStartReport&) = delete;

private:
    QmStartReport() = default;
    enum class Role { kNone, kParent, kChild, kDone };
    void Send(const std::string& word);
    Role m_role = Role::kNone;
    int m_parent_fd = -1;  // the starting process's end
    int m_child_fd = -1;   // the background process's end
    std::mutex m_mutex;    // the role and the notes: a note may come from any thread
    std::string m_notes;   // the background process's notes, sent with its word
};
