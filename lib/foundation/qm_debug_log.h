#pragma once
// QmDebugLog: the debug log of an object that is not a file itself (a
// socket): rows go to one log file, extended rows only while the extended
// log is on too, and the file rotates over its size limit with the version
// record first, as every log of the program does (the log writing of QmFile,
// held rather than inherited).

#include <cstdint>
#include <string>

#include "qm_file.h"
#include "qm_info.h"

class QmDebugLog {
public:
    void SetDebugLogFile(const char* path) { m_log.SetDebugLogFile(path); }
    void SetDebugLog(bool debug, bool extended) { m_log.SetDebugLog(debug, extended); }
    bool GetDebugLog() { return m_log.GetDebugLog(); }
    bool GetExtDebugLog() { return m_log.GetExtDebugLog(); }
    const std::string& GetDebugLogFile() const { return m_log.m_debug_log_file; }
    void SetLogMaxSize(int32_t kilobytes) { m_log.SetLogMaxSize(kilobytes); }
    void SetProgVersion(const std::string& version) { m_log.SetProgVersion(version); }
    void PrintDebugLogFile(const QmInfo& info, bool extended = false) { m_log.PrintDebugLogFile(info, extended); }

private:
    QmFile m_log;
};
