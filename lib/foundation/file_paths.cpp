// QmFile: folder texts, the split of a path into folder, name and extension,
// numbered names (stem~N.ext) and dated archive paths. Only MaxSameFileName,
// IfIsFileDelIt and TestDirOnReadAndWriteAccess look at the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

namespace {

// A numbered name or a receipt name is at most this long.
constexpr size_t kMaxNameLength = 4095;

void CheckNameLength(const std::string& result, const char* func, const std::string& from) {
    if (result.size() <= kMaxNameLength) return;
    QmErr err;
    err.mess_1 = "Ошибка формирования имени файла";
    err.mess_2 = "Имя файла длиннее 4095 байт";
    err.func_1 = func;
    err.func_2 = "(length > 4095)";
    err.str_param = from;
    err.num_param = static_cast<int64_t>(result.size());
    throw err;
}

// prefix + number + suffix, the one shape of numbered and receipt names.
std::string JoinNumbered(const std::string& prefix, const std::string& number, const char* suffix, const char* func,
                         const std::string& from) {
    std::string result = prefix + number;
    if (suffix != nullptr) result += suffix;
    CheckNameLength(result, func, from);
    return result;
}

// Removes a literal prefix of n bytes when the text begins with it.
bool DropPrefix(std::string& text, const char* prefix, size_t n) {
    if (text.size() < n || text.compare(0, n, prefix, n) != 0) return false;
    text.erase(0, n);
    return true;
}

void SplitAtLastDot(const std::string& name, std::string& stem, std::string& ext) {
    size_t p = name.rfind('.');
    if (p == std::string::npos) {
        stem = name;
        ext.clear();
    } else {
        stem = name.substr(0, p);
        ext = name.substr(p);
    }
}

}  // namespace

void QmFile::DirAddSlash(std::string& dir) {
    QmLadder("QmFile::DirAddSlash", [&] {
        if (dir.empty() || dir.back() != '/') dir += '/';
    });
}

void QmFile::DirDelSlash(std::string& dir) {
    if (dir.size() >= 2 && dir.back() == '/') dir.pop_back();
}

std::string QmFile::GetDirFromFile(const std::string& path) {
    return QmLadder("QmFile::GetDirFromFile", [&] {
        size_t p = path.rfind('/');
        if (p == std::string::npos || p == 0) return std::string();
        return path.substr(0, p);
    });
}

std::string QmFile::GetNameFromFile(const std::string& path) {
    return QmLadder("QmFile::GetNameFromFile", [&] {
        size_t p = path.rfind('/');
        if (p == std::string::npos) return std::string();
        return path.substr(p + 1);
    });
}

void QmFile::SplitFileNameToNameAndExt(const std::string& file, std::string& name, std::string& ext) {
    QmLadder("QmFile::SplitFileNameToNameAndExt", [&] {
        std::string stem, extension;
        SplitAtLastDot(file, stem, extension);
        name = std::move(stem);
        ext = std::move(extension);
    });
}

std::string QmFile::JoinDirAndFileName(const std::string& dir, const char* name) {
    return QmLadder("QmFile::JoinDirAndFileName", [&] {
        std::string path = dir;
        DirAddSlash(path);
        if (name != nullptr) path += name;
        return path;
    });
}

std::string QmFile::JoinDirAndFileNameExt(const std::string& dir, const char* name, const char* ext) {
    return QmLadder("QmFile::JoinDirAndFileNameExt", [&] {
        std::string path = JoinDirAndFileName(dir, name);
        if (ext != nullptr) path += ext;
        return path;
    });
}

// Through its folder's descriptor, and only as this account's own regular
// file (QmDirFd::RemoveOwn).
void QmFile::IfIsFileDelIt(const std::string& path) {
    QmLadder("QmFile::IfIsFileDelIt", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции удаления файла";
        err.func_1 = "IfIsFileDelIt";
        err.str_param = path;
        QmDirFd folder;
        std::string name;
        QmWalkFail fail;
        if (const int e = folder.TryOpenParent(path, name, &fail); e != 0) {
            if (e == ENOENT && !fail.Refused()) return;
            qm_fail_walk(err, e, fail, "Ошибка удаления файла", "unlink");
        }
        if (const int e = folder.RemoveOwn(name); e != 0) qm_fail(err, "Ошибка удаления файла", "unlinkat", e);
    });
}

bool QmFile::TestDirOnReadAndWriteAccess(const std::string& dir) {
    try {
        return QmLadder("QmFile::TestDirOnReadAndWriteAccess", [&] {
            static const char kProbe[] = "12345678";
            std::string path = dir;
            DirAddSlash(path);
            path += "qmfiletest.tmp";
            WriteFile(path, kProbe, 8);
            size_t size = 0;
            uint8_t* data = ReadFile(path.c_str(), size);
            bool same = size == 8 && std::memcmp(data, kProbe, 8) == 0;
            Free(data);
            RemoveFile(path);
            return same;
        });
    } catch (...) {
        return false;
    }
}

uint32_t QmFile::StrToUint32(const std::string& text) {
    const char* p = text.c_str();
    while (*p != 0 && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // An unsigned number text with a minus sign is refused, not negated.
    if (*p == '-') return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(p, &end, 10);
    if (end == p || errno == ERANGE) return 0;
    return static_cast<uint32_t>(value);
}

std::string QmFile::SameFileName(const std::string& name, uint32_t n) {
    return QmLadder("QmFile::SameFileName", [&] {
        std::string stem, ext;
        SplitAtLastDot(name, stem, ext);
        // The number as a signed decimal ("%d").
        return JoinNumbered(stem + "~", std::to_string(static_cast<int32_t>(n)), ext.c_str(), "SameFileName", name);
    });
}

std::string QmFile::GetNameNExt(const char* stem, uint32_t n, const char* ext) {
    return QmLadder("QmFile::GetNameNExt", [&] {
        const std::string prefix = stem != nullptr ? stem : "";
        return JoinNumbered(prefix + "~", std::to_string(n), ext, "GetNameNExt", prefix);
    });
}

std::string QmFile::ReceiptFileName(const char* prefix, uint32_t n, const char* suffix) {
    return QmLadder("QmFile::ReceiptFileName", [&] {
        const std::string head = prefix != nullptr ? prefix : "";
        return JoinNumbered(head, std::to_string(n), suffix, "ReceiptFileName", head);
    });
}

uint32_t QmFile::GetNumberFromFileNameExt(const std::string& name, const std::string& prefix,
                                          const std::string& ext) {
    return QmLadder("QmFile::GetNumberFromFileNameExt", [&]() -> uint32_t {
        // The dropped parts are not compared: callers pass only names that a
        // listing with the mask prefix + "*" + ext has found. A name too short
        // for them is a range error of the library.
        std::string rest = name.substr(prefix.size());
        if (rest.size() < ext.size()) throw std::out_of_range("basic_string::erase: name shorter than extension");
        rest.erase(rest.size() - ext.size());
        // The digits the rest begins with ("7b" is 7, "0042" is 42), up to
        // 2147483647, the last number a version is given. A rest with no
        // digit first ("old", "-5", "+1", " 7") or with digits past that
        // holds no number (0): no name reads as a negative one or wraps
        // round to a small one.
        uint64_t value = 0;
        for (const char c : rest) {
            if (c < '0' || c > '9') break;
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > 0x7fffffff) return 0;
        }
        return static_cast<uint32_t>(value);
    });
}

uint32_t QmFile::GetNumberFromFileName(const std::string& name, const std::string& stem, const std::string& ext) {
    return QmLadder("QmFile::GetNumberFromFileName",
                    [&] { return GetNumberFromFileNameExt(name, stem + "~", ext); });
}

std::string QmFile::MaxSameFileName(const std::string& dir, const std::string& name) {
    return QmLadder("QmFile::MaxSameFileName", [&] {
        auto taken = [&](uint32_t n) { return IsFile(JoinDirAndFileName(dir, SameFileName(name, n))); };
        // Doubling finds a free number above a taken one, bisection the edge
        // between them: about 2*log2(k) existence tests for k copies.
        uint32_t lo = 0;
        uint32_t n = 1;
        while (taken(n)) {
            lo = n;
            if (n >= 0x80000000u) {
                QmErr err;
                err.mess_1 = "Ошибка формирования имени файла";
                err.mess_2 = "Нет свободного номера для имени файла";
                err.func_1 = "MaxSameFileName";
                err.func_2 = "(n >= 0x80000000)";
                err.str_param = JoinDirAndFileName(dir, name);
                throw err;
            }
            n *= 2;
        }
        uint32_t hi = n;
        while (hi - 1 != lo) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (taken(mid))
                lo = mid;
            else
                hi = mid;
        }
        return SameFileName(name, hi);
    });
}

bool QmFile::DelBeginMaskFromLeftStr(const std::string& prefix, std::string& text) {
    return QmLadder("QmFile::DelBeginMaskFromLeftStr1",
                    [&] { return DropPrefix(text, prefix.data(), prefix.size()); });
}

bool QmFile::DelBeginMaskFromLeftStr(const char* prefix, std::string& text) {
    return QmLadder("QmFile::DelBeginMaskFromLeftStr2", [&] {
        return prefix != nullptr ? DropPrefix(text, prefix, std::strlen(prefix)) : true;
    });
}

void QmFile::DirAddArchiveDateExtTime(time_t t, std::string& dir, uint32_t number) {
    QmLadder("QmFile::DirAddArchiveDateTime", [&] {
        struct tm tm = {};
        localtime_r(&t, &tm);
        char buf[128];
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d/%02d%02d%02d_%08x", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, number);
        dir += buf;
    });
}

void QmFile::DirAddArchiveDateExt(std::string& dir, uint32_t number) { DirAddArchiveDateExtTime(QmNow(), dir, number); }

void QmFile::DirAddArchiveDate(std::string& dir, uint32_t number) {
    DirAddSlash(dir);
    DirAddArchiveDateExtTime(QmNow(), dir, number);
}
