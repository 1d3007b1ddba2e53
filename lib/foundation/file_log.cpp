// QmFile: log files (records, rotation, the repeated-error filter, the
// system-log copy) and result files.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_start_report.h"

namespace {

constexpr const char* kInfo = "____INFO____";
constexpr const char* kError = "____ERROR____";
constexpr const char* kDebug = "____DEBUG____";
// A repeated error is written three times within this window, then dropped.
constexpr int64_t kRepeatWindow = 3600;
constexpr uint64_t kRepeatLimit = 3;
// Other processes may rotate the same log at the same moment; a number that
// one of them took is given up for the next free one this many times.
constexpr int kRotateTries = 16;

std::atomic<QmFile::SyslogFunc> g_syslog_sink{nullptr};

// The system log always gets a fixed format: a path or an error text may
// hold a "%"; and one line per call: a value from a peer may hold a line
// break, which would forge a line of its own.
void send_syslog(const std::string& raw) {
    const std::string text = qm_escape_control(raw);
    QmFile::SyslogFunc sink = g_syslog_sink.load();
    if (sink != nullptr) {
        sink(LOG_ERR, text);
        return;
    }
    syslog(LOG_ERR, "%s", text.c_str());
}

// A log that is a link or anything but a regular file is refused; the
// system log hears of it once per path in the life of the process.
bool first_refusal(const std::string& path) {
    static std::mutex mutex;
    static std::set<std::string> refused;
    std::lock_guard<std::mutex> lock(mutex);
    return refused.insert(path).second;
}

// The terminal of whoever starts the service, while the start is under way.
void note_refusal(const std::string& path, const std::string& why) {
    QmStartReport::Process().Note(qm_escape_control("Журнал не записывается: " + path + ": " + why));
}

constexpr int kRefused = -1;
// A level on the way to the log's folder that may not be used (a link that
// may not be followed, another account's folder).
constexpr int kRefusedLink = -2;

// Appends one record with one write on a descriptor opened for appending:
// records of other processes are never overwritten, and none is split. The
// log is never reached through a link (a folder another account can write
// to could point it at any file of ours), nor its folder through a link
// that only an administrator may have made or through another account's
// folder (link receives the reason and the level refused), and must be a
// regular file (a FIFO would hold the writer). 0,
// kRefused, kRefusedLink or errno.
int append_record(const std::string& path, const std::string& record, std::string& link) {
    QmWalkFail fail;
    const int fd = qm_open_walked(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                  S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH, &fail);
    if (fd < 0) {
        const int e = errno;
        if (fail.Refused()) {
            link = std::string(fail.Reason()) + ":(" + fail.level + ")";
            if (fail.foreign) link += ":" + qm_owner_text(fail.owner);
            return kRefusedLink;
        }
        return e == ELOOP || e == EISDIR || e == ENXIO ? kRefused : e;
    }
    QmFd guard(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return kRefused;
    const int e = qm_write_all(fd, record.data(), record.size());
    return e != 0 ? e : guard.Close();
}

// The common way of every log writer: rotate the log, write a rotation
// failure as an error record into err_log, then append the record. Nothing
// leaves it.
void write_record(QmFile& f, const std::string& path, const std::string& err_log, const char* marker,
                  const std::function<std::string()>& body) {
    try {
        try {
            f.RenameLogFileIfMaxSize(path);
        } catch (const QmErr& e) {
            f.PrintLogFile(err_log, kError, true, QmFile::EscapedErr(e).GetString());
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

QmErr QmFile::EscapedErr(const QmErr& err) {
    QmErr out = err;
    for (std::string* field : {&out.mess_1, &out.mess_2, &out.func_1, &out.func_2, &out.opt_param, &out.str_param,
                               &out.ext_param, &out.ext_2_param, &out.ext_3_param, &out.err_description}) {
        if (qm_has_control_chars(*field)) *field = qm_escape_control(*field);
    }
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
        int e = 0;
        std::string link;
        {
            std::lock_guard<std::mutex> lock(LogLock(path));
            e = append_record(path, record, link);
        }
        // Whoever starts the service hears of a log it cannot write as well,
        // once per log and reason: the system log may be read by nobody.
        if (e == kRefused) {
            if (first_refusal(path)) {
                send_syslog("qmfile:PrintLogFile:not a regular file:(" + path + ")");
                note_refusal(path, "Файл не является обычным файлом");
            }
        } else if (e == kRefusedLink) {
            if (first_refusal(link)) {
                send_syslog("qmfile:PrintLogFile:(" + path + "):" + link);
                note_refusal(path, link);
            }
        } else if (e != 0) {
            QmErr err;
            err.SetErrno(e);
            send_syslog("qmfile:PrintLogFile:AddStringToFile:(" + path + "):[" + std::to_string(err.err_code) +
                        "]:[" + err.err_description + "]");
            if (first_refusal(path + "\n" + std::to_string(e))) note_refusal(path, err.err_description);
        }
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:PrintLogFile:std::exception:[") + e.what() + "]");
    } catch (...) {
        send_syslog("qmfile:PrintLogFile:std::exception:[]");
    }
}

void QmFile::RenameLogFileIfMaxSize(const std::string& path) {
    if (path.empty()) {
        send_syslog("qmfile:RenameLogFile:log_file.empty()");
        return;
    }
    if (m_log_max_size <= 0) return;
    try {
        bool moved = false;
        {
            // The size is tested under the lock: two threads that see the
            // same full log rotate it once.
            std::lock_guard<std::mutex> lock(LogLock(path));
            const int64_t limit = static_cast<int64_t>(m_log_max_size) * 1024;
            // The log's folder as the walk from "/" reaches it; one that
            // cannot be reached has no log to rotate (the append says why).
            QmDirFd dir;
            std::string name;
            if (dir.TryOpenParent(path, name) != 0) return;
            std::string refused;  // the last numbered name that was taken
            int tries = 0;
            for (; tries < kRotateTries && !moved; ++tries) {
                // One look at the file per record: a folder or a missing
                // file is never rotated.
                // A link or anything but a regular file is never rotated:
                // the append refuses it anyway.
                struct stat st;
                if (fstatat(dir.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                    st.st_size <= limit) {
                    break;
                }
                const std::string numbered = qm_free_numbered_name(dir, name);
                // Never over an existing numbered log: another process may
                // have rotated into that name a moment ago.
                const int e = dir.Rename(name, numbered, false);
                if (e == 0) {
                    moved = true;
                } else if (e == ENOENT) {
                    break;  // another process has just rotated it
                } else if (e != EEXIST) {
                    qm_throw_rename_error(path, dir.PathOf(numbered), e);
                } else {
                    refused = dir.PathOf(numbered);
                }
            }
            // Something that is no log (a folder) holds the next number: the
            // log cannot rotate, and the writer's record says so.
            if (!moved && tries == kRotateTries) qm_throw_rename_error(path, refused, EEXIST);
        }
        if (moved && !m_prog_version.empty()) PrintLogFile(path, kInfo, true, m_prog_version);
    } catch (const QmErr&) {
        throw;
    } catch (const std::exception& e) {
        send_syslog(std::string("qmfile:RenameLogFile:std::exception:[") + e.what() + "]");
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
