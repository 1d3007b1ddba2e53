#pragma once
// QmDebugLog: the debug log of an object that is not a file itself (a
// socket): rows go to one log file, extended rows only while the extended
// log is on too, and the file rotates over its size limit with the version
// record first, as every log of the program does (the log writing of QmFile,
// held rather than inherited).
//
// The rows of a connection that is not admitted yet can be held back instead
// of written: a peer without credentials must not fill the debug log. The
// admission writes them; a refusal hands them to its listener's limit, which
// writes them with the refusal's record or drops them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qm_file.h"
#include "qm_info.h"

// One debug record held back, and whether it is an extended one.
struct QmHeldDebugRow {
    QmInfo info;
    bool extended = false;
};
using QmHeldDebug = std::vector<QmHeldDebugRow>;

class QmDebugLog {
public:
    // What one connection holds back at most; the rows after it are dropped.
    static constexpr size_t kHeldDebugBytes = 16 * 1024;

    void SetDebugLogFile(const char* path) { m_log.SetDebugLogFile(path); }
    void SetDebugLog(bool debug, bool extended) { m_log.SetDebugLog(debug, extended); }
    bool GetDebugLog() { return m_log.GetDebugLog(); }
    bool GetExtDebugLog() { return m_log.GetExtDebugLog(); }
    const std::string& GetDebugLogFile() const { return m_log.m_debug_log_file; }
    void SetLogMaxSize(int32_t kilobytes) { m_log.SetLogMaxSize(kilobytes); }
    void SetProgVersion(const std::string& version) { m_log.SetProgVersion(version); }
    void PrintDebugLogFile(const QmInfo& info, bool extended = false) {
        if (!m_hold) {
            m_log.PrintDebugLogFile(info, extended);
            return;
        }
        if (!m_log.GetDebugLog() || (extended && !m_log.GetExtDebugLog())) return;
        const size_t bytes = info.GetString().size();
        if (m_held_bytes + bytes > kHeldDebugBytes) return;
        m_held_bytes += bytes;
        m_held.push_back({info, extended});
    }

    // From now on rows are held (true) or written (false); what is held
    // stays until it is taken.
    void HoldDebugLog(bool hold) { m_hold = hold; }
    // The rows held so far, handed out and forgotten here.
    QmHeldDebug TakeHeldDebug() {
        QmHeldDebug held;
        held.swap(m_held);
        m_held_bytes = 0;
        return held;
    }
    // Writes rows held back (by this object or by another with the same
    // log) as they would have been written.
    void WriteHeldDebug(const QmHeldDebug& held) {
        for (const QmHeldDebugRow& row : held) m_log.PrintDebugLogFile(row.info, row.extended);
    }

private:
    QmFile m_log;
    bool m_hold = false;
    QmHeldDebug m_held;
    size_t m_held_bytes = 0;
};
