#pragma once
// Report rows: the ordered name/value list that logs, debug logs, result
// files and receipts print.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

inline constexpr const char* QM_LINE_EMPTY = "____EMPTY____";

struct QmLine {
    std::string name;
    std::string value;
};

class QmInfo {
public:
    void AddRow(const char* name, std::string value);
    void AddRow(const char* name, const char* value);
    void AddRow(const char* name, bool value);
    void AddRow(const char* name, int64_t value);
    void AddRow(const char* name, int32_t value);
    void AddRow(const char* name, uint32_t value);
    void AddRow(const char* name, uint64_t value);
    void AddRow(const char* name, std::vector<uint8_t> value);
    // `long` and `unsigned long` are the 64-bit forms on this platform;
    // without these a literal or a size_t would be ambiguous.
    void AddRow(const char* name, long long value) { AddRow(name, static_cast<int64_t>(value)); }
    void AddRow(const char* name, unsigned long long value) { AddRow(name, static_cast<uint64_t>(value)); }

    void AddNumRow(const char* prefix, uint32_t number, const char* text, const char* value);
    void AddNumRow(const char* prefix, uint32_t number, const char* text, const std::string& value);
    void AddNumRow(uint32_t number, const char* text, const char* value);
    void AddNumRow(uint32_t number, const char* text, const std::string& value);

    std::string GetString() const;
    // The same text with control characters in every name and value escaped
    // as \xNN: a value from a peer cannot forge a line of a log record.
    std::string GetEscapedString() const;
    void Clear() { m_rows.clear(); }

    static void AddSlashN(std::string& text);
    static void DelSlashN(std::string& text);

    static std::string Uint32StringExt(uint32_t value);
    static std::string Uint8StringExt(uint8_t value);
    static std::string Uint32String(uint32_t value);
    static std::string Uint64String(uint64_t value);
    static std::string Int64String(int64_t value);
    static std::string Int2String(int32_t value);
    static std::string GetDateAndTime(time_t t);
    static std::string GetLocalDateAndTime();

    void SetType(int64_t type) { m_type = type; }
    int64_t GetType() const { return m_type; }

private:
    std::vector<QmLine> m_rows;
    int64_t m_type = 0;
};

// The one clock of the library: every "now" goes through it, so tests can
// move time. A null function restores the system clock.
using QmClockFunc = time_t (*)();
void QmSetClock(QmClockFunc clock);
time_t QmNow();
