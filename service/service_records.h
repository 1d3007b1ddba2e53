#pragma once
// What the service's process-control steps write: the version they name in
// the main log, and debug records of name/value rows in the global debug
// log, written only while it is on.

#include <initializer_list>
#include <string>
#include <utility>

#include "qm_file.h"
#include "qm_info.h"

inline constexpr const char* ARKEM_PROG_VERSION = "1.0.1";

inline void ServiceDebugRows(std::initializer_list<std::pair<const char*, std::string>> rows) {
    if (!LogFileGlobal.GetDebugLog()) return;
    QmInfo info;
    for (const auto& [name, value] : rows) info.AddRow(name, value);
    LogFileGlobal.PrintDebugLogFile(info);
}
