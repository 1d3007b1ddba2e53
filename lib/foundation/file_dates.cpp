// QmFile: date and time texts of moments, number texts, and texts back to
// numbers and moments. Every "now" comes from QmNow(); local time uses the
// reentrant conversion so any thread may call these at any time.
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "qm_file.h"

namespace {

// Fixed buffers of the formatters: a caller's format that would produce more
// is cut by snprintf, never written past the end.
constexpr size_t kFormatBuffer = 128;

bool LocalTime(time_t t, struct tm& tm) {
    tm = {};
    return localtime_r(&t, &tm) != nullptr;
}

// The caller's format is a run-time text by design (six integer arguments).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
std::string FormatTm(const struct tm& tm, const char* format) {
    char buf[kFormatBuffer];
    int n = std::snprintf(buf, sizeof buf, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                          tm.tm_min, tm.tm_sec);
    if (n < 0) return std::string();
    return std::string(buf);
}

// One number printed with a format made for its type.
template <class Number>
std::string FormatNumber(const char* format, Number value) {
    char buf[kFormatBuffer];
    int n = std::snprintf(buf, sizeof buf, format, value);
    if (n < 0) return std::string();
    return std::string(buf);
}
#pragma GCC diagnostic pop

std::string FormatUint32(uint32_t value, const char* format) { return FormatNumber(format, value); }

// The year as "%04u" and the other five parts as "%02u" of a moment's local time.
void DateTexts(time_t t, std::string& year, std::string& mon, std::string& day, std::string& hour, std::string& min,
               std::string& sec) {
    uint32_t y, mo, d, h, mi, s;
    QmFile::GetDateFromTime(t, y, mo, d, h, mi, s);
    year = FormatUint32(y, "%04u");
    mon = FormatUint32(mo, "%02u");
    day = FormatUint32(d, "%02u");
    hour = FormatUint32(h, "%02u");
    min = FormatUint32(mi, "%02u");
    sec = FormatUint32(s, "%02u");
}

}  // namespace

std::string QmFile::GetDateAndTimeFormat(time_t t, const char* format) {
    return QmLadder("QmFile::GetDateAndTimeFormat", [&] {
        if (t == 0 || format == nullptr) return std::string();
        struct tm tm;
        // A moment that the platform cannot break down has no date text.
        if (!LocalTime(t, tm)) return std::string();
        return FormatTm(tm, format);
    });
}

std::string QmFile::GetDateAndTime(time_t t) { return GetDateAndTimeFormat(t, "%04d-%02d-%02d %02d:%02d:%02d"); }

std::string QmFile::GetLocalDateAndTime() { return GetDateAndTime(QmNow()); }

std::string QmFile::GetDateAndTimeForFile(time_t t) { return GetDateAndTimeFormat(t, "_%04d%02d%02d_%02d%02d%02d"); }

void QmFile::GetDateFromTime(time_t t, uint32_t& year, uint32_t& mon, uint32_t& day, uint32_t& hour, uint32_t& min,
                             uint32_t& sec) {
    struct tm tm;
    LocalTime(t, tm);
    year = static_cast<uint32_t>(tm.tm_year + 1900);
    mon = static_cast<uint32_t>(tm.tm_mon + 1);
    day = static_cast<uint32_t>(tm.tm_mday);
    hour = static_cast<uint32_t>(tm.tm_hour);
    min = static_cast<uint32_t>(tm.tm_min);
    sec = static_cast<uint32_t>(tm.tm_sec);
}

uint32_t QmFile::GetCurrentYear() {
    uint32_t year, mon, day, hour, min, sec;
    GetDateFromTime(QmNow(), year, mon, day, hour, min, sec);
    return year;
}

std::string QmFile::GetUint32Format(uint32_t value, const char* format) {
    return QmLadder("QmFile::GetUint32Format", [&] {
        if (format == nullptr) return std::string();
        return FormatUint32(value, format);
    });
}

void QmFile::GetDateFromTimeStr(time_t t, std::string& year, std::string& mon, std::string& day, std::string& hour,
                                std::string& min, std::string& sec) {
    QmLadder("QmFile::GetDateFromTimeStr", [&] { DateTexts(t, year, mon, day, hour, min, sec); });
}

void QmFile::GetCurrentDateTimeStr(std::string& year, std::string& mon, std::string& day, std::string& time) {
    QmLadder("QmFile::GetCurrentDateTimeStr", [&] {
        std::string hour, min, sec;
        DateTexts(QmNow(), year, mon, day, hour, min, sec);
        time = hour + min + sec;
    });
}

void QmFile::AddYearMonDayToDir(std::string& dir, bool year, bool mon, bool day) {
    QmLadder("QmFile::AddYearMonDayToDir", [&] {
        std::string parts[3], hour, min, sec;
        DateTexts(QmNow(), parts[0], parts[1], parts[2], hour, min, sec);
        const bool wanted[3] = {year, mon, day};
        for (int i = 0; i < 3; ++i) {
            if (!wanted[i]) continue;
            DirAddSlash(dir);
            dir += parts[i];
        }
    });
}

std::string QmFile::Uint32toString(uint32_t value) {
    return QmLadder("QmFile::Uint32toString", [&] { return FormatNumber("%u", value); });
}

std::string QmFile::Int64toString(int64_t value) {
    return QmLadder("QmFile::Int64toString", [&] { return FormatNumber("%ld", static_cast<long>(value)); });
}

std::string QmFile::Int32toString(int32_t value) {
    return QmLadder("QmFile::Int32toString", [&] { return FormatNumber("%d", value); });
}

std::string QmFile::Int16toString(int16_t value) {
    return QmLadder("QmFile::Int16toString", [&] { return FormatNumber("%hd", value); });
}

namespace {

// A number text by the standard conversion convert (named call in the error):
// blank texts give 0, a text without a number at its start or out of range
// gives the error of the qualified function.
template <class Number, class Convert>
Number NumberFromText(const char* qualified, const char* call, const char* text, Convert convert) {
    return QmLadder(qualified, [&]() -> Number {
        if (QmFile::IsEmptyString(text)) return 0;
        try {
            return convert(std::string(text));
        } catch (const std::logic_error&) {
            QmErr err;
            err.mess_1 = "Ошибка получения числа из строки";
            err.mess_2 = "Строка не содержит числовое значение";
            err.func_1 = qualified;
            err.func_2 = call;
            err.opt_param = text;
            throw err;
        }
    });
}

}  // namespace

int64_t QmFile::StringToInt64(const char* text) {
    return NumberFromText<int64_t>("QmFile::StringToInt64", "stoll", text,
                                   [](const std::string& s) { return std::stoll(s, nullptr, 10); });
}

int32_t QmFile::StringToInt32(const char* text) {
    return NumberFromText<int32_t>("QmFile::StringToInt32", "stoi", text,
                                   [](const std::string& s) { return std::stoi(s, nullptr, 10); });
}

int32_t QmFile::GetNextInt32(std::string& text, const char* separator) {
    return QmLadder("QmFile::GetNextInt32", [&]() -> int32_t {
        const char* sep = separator != nullptr ? separator : "";
        size_t p = text.find(sep);
        if (p == std::string::npos) {
            QmErr err;
            err.mess_1 = "Ошибка получения числа из строки с датой";
            err.mess_2 = "Строка не содержит ограничительный символ";
            err.func_1 = "QmFile::GetNextInt32";
            err.func_2 = "str.find(simbol)";
            err.opt_param = text;
            err.str_param = sep;
            throw err;
        }
        std::string piece = text.substr(0, p);
        // The text keeps what follows, also when the piece is not a number.
        text = text.substr(p + 1);
        return StringToInt32(piece.c_str());
    });
}

time_t QmFile::StringToTime(std::string text) {
    return QmLadder("QmFile::StringToTime", [&]() -> time_t {
        if (text.empty()) return 0;
        struct tm tm = {};
        // Out-of-range fields are normalised by the platform; the sums are
        // taken wide so that no number text can overflow them.
        tm.tm_year = static_cast<int>(static_cast<int64_t>(GetNextInt32(text, "-")) - 1900);
        tm.tm_mon = static_cast<int>(static_cast<int64_t>(GetNextInt32(text, "-")) - 1);
        tm.tm_mday = GetNextInt32(text, " ");
        tm.tm_hour = GetNextInt32(text, ":");
        tm.tm_min = GetNextInt32(text, ":");
        tm.tm_sec = StringToInt32(text.c_str());
        tm.tm_isdst = -1;  // the platform decides daylight saving
        return mktime(&tm);
    });
}
