#pragma once
// What the service's process-control steps write: the version they name in
// the main log, and debug records of name/value rows in the global debug
// log, written only while it is on.

#include <initializer_list>
#include <string>
#include <utility>

#include "qm_fd.h"
#include "qm_file.h"
#include "qm_info.h"

inline constexpr const char* ARKEM_PROG_VERSION = "1.0.1";

// Runs a step whose own failure must not hide what made it necessary: a
// clean-up after an error, a stop request on the way out. Its error goes to
// the main log; nothing leaves.
template <class Step>
void QmQuietly(Step&& step) noexcept {
    try {
        step();
    } catch (const QmErr& e) {
        try {
            LogFileGlobal.PrintErrInLogFile(e);
        } catch (...) {
        }
    } catch (...) {
    }
}

// The headline of a long-lived service's start record in the report log.
inline constexpr const char* ARKEM_SERVICE_HEADLINE = "Выполнено условие запуска";

// A long-lived service's start record, written to the report log as it
// starts (its rows under ARKEM_SERVICE_HEADLINE).
inline void PrintServiceStart(const QmInfo& info) { LogFileGlobal.PrintInfoInLogFileInput(info); }

inline void ServiceDebugRows(std::initializer_list<std::pair<const char*, std::string>> rows) {
    if (!LogFileGlobal.GetDebugLog()) return;
    QmInfo info;
    for (const auto& [name, value] : rows) info.AddRow(name, value);
    LogFileGlobal.PrintDebugLogFile(info);
}

// A file that something waits for (a start condition, the wait action),
// opened once for every later step. False when it is missing, a folder, or
// its size changes during the pause. An entry that may not be read (another
// account's link, a FIFO, a device) is never opened in a way that blocks:
// it gets one record naming it (headline and func of the caller) and is
// left where it is.
bool OpenStableFile(const std::string& path, QmSourceFd& source, uint32_t seconds, uint32_t milliseconds,
                    const char* headline, const char* func);

// The record of a leftover temporary file that a start-up sweep could not
// remove.
void RecordSweepFailure(const std::string& path, int e);

// The system-log line of a last-error file that could not be written or
// removed (step "SaveErrorFile" or "DelErrorFile"): the file, the error
// number and text, or the link on the way that may not be followed with the
// reason. The last-error file is a side channel: its failure ends nothing.
void SyslogLastErrorFailure(const char* step, const std::string& path, const QmErr& e);

// One extended debug row of the global debug log; nothing is built while
// that log or its extended rows are off.
template <class T>
void ServiceExtRow(const char* name, T value) {
    if (!LogFileGlobal.GetDebugLog() || !LogFileGlobal.GetExtDebugLog()) return;
    QmInfo info;
    info.AddRow(name, value);
    LogFileGlobal.PrintDebugLogFile(info, true);
}
