// QmFile: writing a record into a log (the open that refuses what is not
// the service's own regular file, one append a record, the bound of a log
// that cannot rotate and the records it loses, counted), the repeated-error
// filter, the system-log copy, and result files. The rotation a record
// starts: file_log_rotate.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_log_inner.h"
#include "file_sys.h"
#include "qm_err.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_start_report.h"

using namespace qm_log_inner;

namespace {

// A repeated error is written three times within this window, then dropped.
constexpr int64_t kRepeatWindow = 3600;
constexpr uint64_t kRepeatLimit = 3;
// A log that cannot rotate takes records until it is this many times its
// limit; the rest are lost, and the system log counts them.
constexpr int64_t kBoundTimesLimit = 2;

std::atomic<QmFile::SyslogFunc> g_syslog_sink{nullptr};

}  // namespace

// The system log always gets a fixed format (see file_log_inner.h).
void qm_log_inner::send_syslog(const std::string& raw) {
    const std::string text = qm_escape_control(raw);
    QmFile::SyslogFunc sink = g_syslog_sink.load();
    if (sink != nullptr) {
        sink(LOG_ERR, text);
        return;
    }
    syslog(LOG_ERR, "%s", text.c_str());
}

namespace {

// The terminal of whoever starts the service, while the start is under way.
void note_refusal(const std::string& path, const std::string& why) {
    QmStartReport::Process().Note(qm_escape_control("Журнал не записывается: " + path + ": " + why));
}

// Why a log was not written, as it is told: the cause (which tells one
// cause from another), the system log's line and the terminal's reason.
struct Refusal {
    std::string cause;
    std::string line;
    std::string why;
    // The log is the service's own file, refused for its other names (as
    // a log moved aside by a link has while the fresh log takes its name).
    bool linked = false;
};

// The cause for which each log is refused now (a log written has none). A
// cause is told once, when it begins, however many records it keeps out; a
// record written ends it, so that a cause that comes back is told again.
// Records refused past a log's bound are the exception: each is lost, so
// the system log counts them (drop_past_bound).
std::mutex g_refusals_mutex;
std::map<std::string, std::string> g_refusals;
std::atomic<bool> g_any_refused{false};

constexpr const char* kBoundCause = "bound";
// A record kept out while a rotation of the process moves the log aside by
// a link (the log then has two names, which no writer writes into), past
// the wait for it: lost and counted as those past the bound are.
constexpr const char* kMovingCause = "moving";

// The records each log lost past its bound since the system log last
// counted them, and when that was: at most one line a second a log, however
// fast its records come, and none of them lost unseen.
struct Lost {
    std::string line;  // the bound's line, without the count
    uint64_t count = 0;
    bool told = false;
    int64_t told_at = 0;
};
std::mutex g_lost_mutex;
std::map<std::string, Lost> g_lost;

std::string lost_line(const Lost& lost) { return lost.line + ": records lost: " + std::to_string(lost.count); }

// Some log holds a count not told yet: the one thing each record of any log
// looks at before it tells counts whose second has passed.
std::atomic<bool> g_lost_untold{false};

// Tells the counts not told yet: all of them (the stop), or those whose log
// last told one in another second than now.
void tell_untold(bool all) {
    if (!g_lost_untold.load()) return;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(g_lost_mutex);
        const int64_t now = static_cast<int64_t>(QmNow());
        bool untold = false;
        for (auto& [path, lost] : g_lost) {
            if (lost.count == 0) continue;
            if (!all && lost.told && lost.told_at == now) {
                untold = true;
                continue;
            }
            lines.push_back(lost_line(lost));
            lost.count = 0;
            lost.told = true;
            lost.told_at = now;
        }
        g_lost_untold = untold;
    }
    for (const std::string& line : lines) send_syslog(line);
}

// One more record of the log at path lost past its bound (line tells the
// bound): counted, and the count told unless that log's last line came in
// the same second.
void drop_past_bound(const std::string& path, const std::string& line) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_lost_mutex);
        Lost& lost = g_lost[path];
        lost.line = line;
        ++lost.count;
        // One line in each second of the clock (a clock set back tells at
        // once rather than after the time it went back).
        const int64_t now = static_cast<int64_t>(QmNow());
        if (lost.told && now == lost.told_at) {
            g_lost_untold = true;
            return;
        }
        text = lost_line(lost);
        lost.count = 0;
        lost.told = true;
        lost.told_at = now;
    }
    send_syslog(text);
}

// The log at path takes records again: the records lost since its last
// line are counted now.
void lost_over(const std::string& path) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_lost_mutex);
        auto at = g_lost.find(path);
        if (at == g_lost.end()) return;
        if (at->second.count > 0) text = lost_line(at->second);
        g_lost.erase(at);
    }
    if (!text.empty()) send_syslog(text);
}

void tell_refusal(const std::string& path, const Refusal& r) {
    bool begins = false;
    {
        std::lock_guard<std::mutex> lock(g_refusals_mutex);
        std::string& now = g_refusals[path];
        begins = now != r.cause;
        now = r.cause;
        g_any_refused = true;
    }
    if (r.cause == kBoundCause || r.cause == kMovingCause) {
        drop_past_bound(path, r.line);
    } else if (begins) {
        send_syslog(r.line);
    }
    if (begins) note_refusal(path, r.why);
}

void log_written(const std::string& path) {
    if (!g_any_refused.load()) return;
    {
        std::lock_guard<std::mutex> lock(g_refusals_mutex);
        if (g_refusals.erase(path) == 0) return;
        g_any_refused = !g_refusals.empty();
    }
    lost_over(path);
}

Refusal errno_refusal(const std::string& path, int e) {
    QmErr err;
    err.SetErrno(e);
    return {"errno " + std::to_string(e),
            "qmfile:PrintLogFile:AddStringToFile:(" + path + "):[" + std::to_string(err.err_code) + "]:[" +
                err.err_description + "]",
            err.err_description};
}

// What the open of a log met, told as what it is: a link at its name, a
// file of another account or with other names in a folder others may write,
// a level on the way that may not be used, anything but a regular file.
Refusal open_refusal(const std::string& path, int e, const QmWalkFail& fail) {
    if (fail.Refused()) {
        std::string level = std::string(fail.Reason()) + ":(" + fail.level + ")";
        if (fail.foreign) level += ":" + qm_owner_text(fail.owner);
        return {level, "qmfile:PrintLogFile:(" + path + "):" + level, level};
    }
    QmRefusedEntry entry;
    if (e == EPERM && qm_take_refused(entry)) {
        return {entry.Text(), "qmfile:PrintLogFile:(" + path + "):" + entry.Text(), entry.Text(),
                entry.linked && qm_trusted_owner(entry.owner)};
    }
    if (e == ELOOP) {
        return {QM_FILE_LINK_TEXT, "qmfile:PrintLogFile:(" + path + "):" + QM_FILE_LINK_TEXT, QM_FILE_LINK_TEXT};
    }
    if (e == EISDIR || e == ENXIO) {
        return {"not a regular file", "qmfile:PrintLogFile:not a regular file:(" + path + ")",
                "Файл не является обычным файлом"};
    }
    return errno_refusal(path, e);
}

// A log that a rotation of the process moves aside by a link: what came
// while it did, past the wait for it, is lost.
Refusal moving_refusal(const std::string& path) {
    return {kMovingCause, "qmfile:PrintLogFile:(" + path + "):log being moved aside",
            "Журнал переносится в сторону"};
}

// A log past its bound: it could not rotate, and what follows is lost.
Refusal bound_refusal(const std::string& path, int64_t bound) {
    const std::string size = std::to_string(bound);
    return {kBoundCause, "qmfile:PrintLogFile:(" + path + "):log not rotated, past " + size + " bytes",
            "Журнал не переименовывается и достиг " + size + " байт"};
}

constexpr int kLogFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Opens a log for appending (with create, made when missing). The log is
// never reached through a link (a folder another account can write to could
// point it at any file of ours), nor its folder through a link that only an
// administrator may have made or through another account's folder; in a
// folder others may write it is the service's own file with no other name
// (qm_open_walked); and it must be a regular file (a FIFO would hold the
// writer). True with out open; else false with why filled, or with an empty
// cause for a log that is not there yet (without create).
bool open_log(const std::string& path, bool create, QmFd& out, Refusal& why) {
    QmWalkFail fail;
    const int fd = qm_open_walked(path, kLogFlags | (create ? O_CREAT : 0),
                                  S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH, &fail);
    if (fd < 0) {
        const int e = errno;
        if (!create && e == ENOENT && !fail.Refused()) {
            why = Refusal();
            return false;
        }
        why = open_refusal(path, e, fail);
        return false;
    }
    out.Reset(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = errno_refusal(path, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = open_refusal(path, EISDIR, fail);
        return false;
    }
    return true;
}

// Appends one record with one write on a descriptor opened for appending:
// records of other processes are never overwritten, and none is split. A log
// already bound bytes long (one that cannot rotate) takes no more. True, or
// false with why filled (and, refused at the bound, opened the file).
bool append_record(const std::string& path, const std::string& record, int64_t bound, Refusal& why,
                   struct stat& opened) {
    QmFd fd;
    if (!open_log(path, true, fd, why)) return false;
    if (bound > 0 && fstat(fd.Get(), &opened) == 0 && opened.st_size >= bound) {
        why = bound_refusal(path, bound);
        return false;
    }
    int e = qm_write_all(fd.Get(), record.data(), record.size());
    if (e == 0) e = fd.Close();
    if (e == 0) return true;
    why = errno_refusal(path, e);
    return false;
}

// The log at path still holds, under its name, the file opened: a record
// refused at its bound by a log that a rotation moved since it was opened
// (the move is made without the log's lock; in a folder of the service's
// own the name then holds nothing until the next record makes the log
// again) is tried on the fresh log.
bool still_at_name(const std::string& path, const struct stat& opened) {
    struct stat now;
    const int e = qm_look(path, now, false);
    if (e != 0) return e != ENOENT;
    return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
}

// Appends the record under the log's lock. Writers do not wait for a
// rotation of the log under way (its moves, its listing), up to the log's
// bound: there, a record goes into the fresh log where the log moved since
// it was opened, else waits for the rotation seen under way when refused
// (within the record's second, looking at STOP) and is tried once more; a
// rotation that is not over by then leaves it refused at the bound: lost,
// and counted. So does a record that finds the log with a second name
// while a rotation of the process is under way (it links the log aside,
// where the folder cannot exchange). True, or false with why filled.
bool append_within_bound(const std::string& path, const std::string& record, int64_t bound, Refusal& why) {
    // A log moves at most once between two records that meet it at its
    // bound; a few more tries are for logs that other processes rotate too.
    constexpr int kMovedTries = 4;
    int moved_tries = 0;
    for (;;) {
        uint64_t turn = 0;
        bool moved = false;
        {
            std::lock_guard<std::mutex> lock(QmFile::LogLock(path));
            struct stat opened {};
            if (append_record(path, record, bound, why, opened)) return true;
            if (why.cause != kBoundCause && !why.linked) return false;
            // The turn is read before the look at the name: a rotation that
            // moves the log after the look was under way when it was read.
            turn = rotation_under_way(path);
            if (why.linked && turn == 0) return false;
            moved = !why.linked && ++moved_tries < kMovedTries && !still_at_name(path, opened);
        }
        if (moved) continue;
        if (turn != 0 && await_rotation(path, turn)) continue;
        if (why.linked) why = moving_refusal(path);
        return false;
    }
}

// The writer of a record with the rotation on writes what the rotation has
// to tell first, into err_log: warnings as warning records, failures as
// error records (told once per cause; the system log hears of them too,
// since the log itself may be past taking them).
void write_rotation_note(QmFile& f, const std::string& path, const std::string& err_log, const QmRotationNote& note) {
    for (const QmInfo& warning : note.warnings) f.PrintLogFile(err_log, kWarning, true, warning.GetEscapedString());
    for (const QmErr& error : note.errors) {
        const QmErr shown = QmFile::EscapedErr(error);
        f.PrintLogFile(err_log, kError, true, shown.GetString());
        send_syslog("qmfile:RenameLogFile:(" + path + "):" + shown.GetSyslogString() + ":[" +
                    std::to_string(shown.err_code) + "]:[" + shown.err_description + "]");
    }
}

// The common way of every log writer: rotate the log, write what the
// rotation has to tell (write_rotation_note), then append the record; its
// waits for a rotation that hangs take a second at most together
// (RecordWait). Nothing leaves it.
void write_record(QmFile& f, const std::string& path, const std::string& err_log, const char* marker,
                  const std::function<std::string()>& body) {
    try {
        tell_untold(false);
        const RecordWait wait;
        try {
            f.RenameLogFileIfMaxSize(path);
        } catch (const QmRotationNote& note) {
            write_rotation_note(f, path, err_log, note);
        }
        f.PrintLogFile(path, marker, true, body());
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:PrintLogFile:std::exception:[") + e.what() + "]");
    } catch (...) {
        send_syslog("qmfile:PrintLogFile:std::exception:[]");
    }
}

}  // namespace

std::mutex& QmFile::LogLock(const std::string& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard<std::mutex> lock(registry_mutex);
    std::unique_ptr<std::mutex>& entry = registry[path];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

void QmFile::SetSyslogSink(SyslogFunc sink) { g_syslog_sink.store(sink); }

void QmFile::SyslogError(const std::string& text) { send_syslog(text); }

void QmFile::TellLostRecords() { tell_untold(true); }


QmErr QmFile::EscapedErr(const QmErr& err) {
    QmErr out = err;
    for (std::string* field : {&out.mess_1, &out.mess_2, &out.func_1, &out.func_2, &out.opt_param, &out.str_param,
                               &out.ext_param, &out.ext_2_param, &out.ext_3_param, &out.err_description}) {
        if (qm_has_control_chars(*field)) *field = qm_escape_control(*field);
    }
    if (err.nested) out.nested = std::make_shared<const QmErr>(EscapedErr(*err.nested));
    return out;
}

void QmFile::SetLogFile(const char* path) { m_log_file = path; }
void QmFile::SetLogFileInput(const char* path) { m_log_file_input = path; }
void QmFile::SetLogFileOutput(const char* path) { m_log_file_output = path; }
void QmFile::TurnOffLogFileInput(bool off) { m_log_input_off = off; }
void QmFile::TurnOffLogFileOutput(bool off) { m_log_output_off = off; }
void QmFile::SetDebugLogFile(const char* path) { m_debug_log_file = path; }
void QmFile::SetDebugLogFileInput(const char* path) { m_debug_log_file_input = path; }
void QmFile::SetDebugLogFileOutput(const char* path) { m_debug_log_file_output = path; }

void QmFile::SetDebugLog(bool debug, bool extended) {
    m_debug_log = debug;
    m_ext_debug_log = extended;
}

bool QmFile::GetDebugLog() { return m_debug_log; }
bool QmFile::GetExtDebugLog() { return m_debug_log && m_ext_debug_log; }
void QmFile::SetLogMaxSize(int32_t kilobytes) { m_log_max_size = kilobytes; }
void QmFile::SetProgVersion(const std::string& version) { m_prog_version = version; }
void QmFile::SetProtectRepeat(bool on) { m_protect_repeat = on; }
void QmFile::SetProfileId(const std::string& id) { m_profile_id = id; }
void QmFile::ClearProfileId() { m_profile_id.clear(); }

void QmFile::SyslogTurnOn(const char* ident) {
    openlog(ident, 0, LOG_USER);
    m_syslog = true;
}

void QmFile::SyslogTurnOff() {
    closelog();
    m_syslog = false;
}

void QmFile::PrintLogFile(const std::string& path, const char* marker, bool with_date, const std::string& body) {
    if (path.empty()) {
        send_syslog("qmfile:PrintLogFile:log_file.empty()");
        return;
    }
    try {
        // The record is built, its date read, before the lock is taken.
        std::string record;
        if (marker != nullptr) {
            record = "\n";
            record += marker;
            if (with_date) record += GetLocalDateAndTime();
            record += "\n";
        }
        if (!m_profile_id.empty()) {
            record += "Профиль: ";
            record += m_profile_id;
            record += "\n";
        }
        record += body;
        Refusal why;
        const int64_t bound = m_log_max_size > 0 ? kBoundTimesLimit * m_log_max_size * 1024 : 0;
        const bool written = append_within_bound(path, record, bound, why);
        // Whoever starts the service hears of a log it cannot write as well,
        // once per log and cause: the system log may be read by nobody.
        if (written) {
            log_written(path);
        } else {
            tell_refusal(path, why);
        }
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:PrintLogFile:std::exception:[") + e.what() + "]");
    } catch (...) {
        send_syslog("qmfile:PrintLogFile:std::exception:[]");
    }
}

void QmFile::TestLogFiles() {
    try {
        std::vector<const std::string*> logs = {&m_log_file};
        if (!m_log_input_off) logs.push_back(&m_log_file_input);
        if (!m_log_output_off) logs.push_back(&m_log_file_output);
        if (m_debug_log) {
            for (const std::string* debug : {&m_debug_log_file, &m_debug_log_file_input, &m_debug_log_file_output}) {
                logs.push_back(debug);
            }
        }
        for (const std::string* path : logs) {
            if (path->empty()) continue;
            QmFd fd;
            Refusal why;
            bool open = false;
            {
                std::lock_guard<std::mutex> lock(LogLock(*path));
                open = open_log(*path, false, fd, why);
            }
            if (open) {
                log_written(*path);
            } else if (!why.cause.empty()) {
                tell_refusal(*path, why);
            }
            learn_log_family(*path);
        }
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:TestLogFiles:std::exception:[") + e.what() + "]");
    }
}


bool QmFile::IsRepeatError(QmErr& err) {
    err.crc_mess_1 = MakeCrc32(err.mess_1);
    err.crc_mess_2 = MakeCrc32(err.mess_2);
    err.crc_func_1 = MakeCrc32(err.func_1);
    err.crc_func_2 = MakeCrc32(err.func_2);
    const int64_t now = static_cast<int64_t>(QmNow());
    std::lock_guard<std::mutex> lock(m_repeat_mutex);
    // The window is fixed from its first error and does not slide.
    if (m_repeat_begin <= 0 || now - m_repeat_begin > kRepeatWindow) {
        m_repeat_begin = now;
        m_repeat_list.clear();
    }
    for (QmErr& seen : m_repeat_list) {
        if (seen.RepeatCompare(err)) {
            ++seen.repeat_count;
            return seen.repeat_count > kRepeatLimit;
        }
    }
    err.repeat_count = 1;
    m_repeat_list.push_back(err);
    return false;
}

void QmFile::PrintInfoInLogFile(const QmInfo& info) {
    write_record(*this, m_log_file, m_log_file, kInfo, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintInfoInLogFileInput(const QmInfo& info) {
    if (m_log_input_off) return;
    write_record(*this, m_log_file_input, m_log_file, kInfo, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintInfoInLogFileOutput(const QmInfo& info) {
    if (m_log_output_off) return;
    write_record(*this, m_log_file_output, m_log_file, kInfo, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintDebugLogFile(const QmInfo& info, bool extended) {
    if (!m_debug_log || (extended && !m_ext_debug_log) || m_debug_log_file.empty()) return;
    write_record(*this, m_debug_log_file, m_debug_log_file, kDebug, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintDebugLogFileInput(const QmInfo& info, bool extended) {
    if (!m_debug_log || (extended && !m_ext_debug_log) || m_debug_log_file_input.empty()) return;
    write_record(*this, m_debug_log_file_input, m_debug_log_file, kDebug, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintDebugLogFileOutput(const QmInfo& info, bool extended) {
    if (!m_debug_log || (extended && !m_ext_debug_log) || m_debug_log_file_output.empty()) return;
    write_record(*this, m_debug_log_file_output, m_debug_log_file, kDebug, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintWarnInLogFile(const QmInfo& info) {
    write_record(*this, m_log_file, m_log_file, kWarning, [&] { return info.GetEscapedString(); });
}

void QmFile::PrintErrInLogFile(QmErr err) {
    try {
        if (err.debug_only && !m_debug_log) return;
        // A suppressed repeat goes nowhere, not even to the system log.
        if (m_protect_repeat && IsRepeatError(err)) return;
        // Values that came from a peer may hold line breaks or terminal
        // controls: every field is escaped before it reaches a log.
        const QmErr shown = EscapedErr(err);
        write_record(*this, m_log_file, m_log_file, kError, [&] { return shown.GetString(); });
        if (m_syslog) send_syslog(shown.GetSyslogString());
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:PrintLogFile:std::exception:[") + e.what() + "]");
    } catch (...) {
        send_syslog("qmfile:PrintLogFile:std::exception:[]");
    }
}

void QmFile::SetResultDir(const char* dir) {
    QmLadder("QmFile::SetResultDir", [&] {
        m_result_dir = dir;
        DirAddSlash(m_result_dir);
    });
}

void QmFile::SetResultFile(const char* name) {
    QmLadder("QmFile::SetResultFile", [&] {
        m_result_file_name = name;
        m_result_file = m_result_dir + m_result_file_name;
    });
}

std::string QmFile::SetResultFileDate(const char* prefix, bool dated, const char* extension) {
    return QmLadder("QmFile::SetResultFileDate", [&] {
        const time_t now = QmNow();
        std::string name = prefix;
        if (dated) name += GetDateAndTimeForFile(now);
        name += extension;
        SetResultFile(name.c_str());
        return GetDateAndTime(now);
    });
}

std::string QmFile::GetResultFile() { return m_result_file; }
std::string QmFile::GetResultFileName() { return m_result_file_name; }
std::string QmFile::GetResultFileDir() { return m_result_dir; }

void QmFile::PrintInfoInResultFile(const QmInfo& info, bool new_file) {
    QmLadder("QmFile::PrintInfoInResultFile", [&] {
        std::lock_guard<std::mutex> lock(m_result_file_mutex);
        if (new_file && IsFile(m_result_file)) RemoveFile(m_result_file);
        AddStringToFile(m_result_file, info.GetString());
    });
}
