/*
 * Collects name/value rows in the order they are added and renders them as text, one line per row.
 * The AddRow and AddNumRow overloads turn their value into a string at once, so rendering only
 * joins stored strings. GetEscapedString reuses GetString on an escaped copy, which keeps one
 * layout for both forms. The date helpers read the time through QmNow, whose replaceable clock is
 * the only state shared between objects.
 */
#include "qm_info.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "qm_err.h"
#include "qm_file.h"

void QmInfo::AddRow(const char* name, std::string value) { m_rows.push_back({name, std::move(value)}); }
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats the one to std::string. The value must not be null.
void QmInfo::AddRow(const char* name, const char* value) { m_rows.push_back({name, value}); }
void QmInfo::AddRow(const char* name, bool value) { m_rows.push_back({name, value ? "true" : "false"}); }
void QmInfo::AddRow(const char* name, int64_t value) { m_rows.push_back({name, Int64String(value)}); }
void QmInfo::AddRow(const char* name, int32_t value) { m_rows.push_back({name, Int2String(value)}); }
void QmInfo::AddRow(const char* name, uint32_t value) { m_rows.push_back({name, Uint32String(value)}); }
void QmInfo::AddRow(const char* name, uint64_t value) { m_rows.push_back({name, Uint64String(value)}); }

void QmInfo::AddRow(const char* name, std::vector<uint8_t> value) {
    const size_t n = value.size();
    std::string out = "(" + Uint64String(n) + ") [";
    char hex[4];
    for (size_t i = 0; i < n; ++i) {
        // Up to 16 bytes print in full. Of 20 bytes, indexes 0 to 7 and 12 to 19 print, and index
        // 8 alone writes the dots for the gap.
        if (i < 8 || n - 1 - i < 8) {
            if (i != 0) out += ' ';
            std::snprintf(hex, sizeof hex, "%02X", value[i]);
            out += hex;
        } else if (i == 8) {
            out += " ...";
        }
    }
    out += "]";
    m_rows.push_back({name, std::move(out)});
}

void QmInfo::AddNumRow(const char* prefix, uint32_t number, const char* text, const char* value) {
    std::string name = prefix ? prefix : "";
    // Prefix and number are joined without a space: "A", 3, "size" gives "A3 size". Only the
    // prefix may be null.
    name += Uint32String(number) + " " + text;
    m_rows.push_back({std::move(name), value});
}

void QmInfo::AddNumRow(const char* prefix, uint32_t number, const char* text, const std::string& value) {
    AddNumRow(prefix, number, text, value.c_str());
}

void QmInfo::AddNumRow(uint32_t number, const char* text, const char* value) {
    AddNumRow(nullptr, number, text, value);
}

void QmInfo::AddNumRow(uint32_t number, const char* text, const std::string& value) {
    AddNumRow(nullptr, number, text, value.c_str());
}

std::string QmInfo::GetString() const {
    std::string out;
    for (const QmLine& row : m_rows) {
        // A row of the empty marker prints its name alone.
        out += row.name;
        // This compares contents, not pointers, so a copied marker still counts.
        if (row.value != QM_LINE_EMPTY) {
            out += ": ";
            out += row.value;
        }
        // A value that brings its own line break does not get a second one.
        if (out.empty() || out.back() != '\n') out += '\n';
    }
    return out;
}

std::string QmInfo::GetEscapedString() const {
    // A value's own final line break only ends its line, as in GetString.
    auto escaped = [](const std::string& text) {
        // Only one final break is held back from escaping; any break before it is escaped, so the
        // value stays on one line.
        if (!text.empty() && text.back() == '\n') return qm_escape_control(text.substr(0, text.size() - 1)) + "\n";
        return qm_escape_control(text);
    };
    QmInfo copy;
    copy.m_type = m_type;
    copy.m_rows.reserve(m_rows.size());
    for (const QmLine& row : m_rows) copy.m_rows.push_back({escaped(row.name), escaped(row.value)});
    return copy.GetString();
}

void QmInfo::AddSlashN(std::string& text) {
    if (text.empty() || text.back() != '\n') text += '\n';
}

void QmInfo::DelSlashN(std::string& text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
}

std::string QmInfo::Uint32StringExt(uint32_t value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u (0x%08X)", value, value);
    return buf;
}

std::string QmInfo::Uint8StringExt(uint8_t value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", value);
    return buf;
}

std::string QmInfo::Uint32String(uint32_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u", value);
    return buf;
}

std::string QmInfo::Uint64String(uint64_t value) { return QmErr::Uint64String(value); }

std::string QmInfo::Int64String(int64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    return buf;
}

std::string QmInfo::Int2String(int32_t value) { return QmErr::Int2String(value); }

std::string QmInfo::GetDateAndTime(time_t t) {
    // Zero means no time was set, so the epoch itself is never shown as a date.
    if (t == 0) return "[пусто]";
    struct tm tm_local {};
    localtime_r(&t, &tm_local);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm_local.tm_year + 1900,
                  tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min,
                  tm_local.tm_sec);
    return buf;
}

std::string QmInfo::GetLocalDateAndTime() { return GetDateAndTime(QmNow()); }

namespace {
std::atomic<QmClockFunc> g_clock{nullptr};
}

void QmSetClock(QmClockFunc clock) { g_clock.store(clock); }

time_t QmNow() {
    // One load serves both the test and the call, so a concurrent reset to null cannot slip
    // between them.
    QmClockFunc clock = g_clock.load();
    return clock ? clock() : time(nullptr);
}
