// One run of the profile: the logs of the run, the passes over the start
// conditions (a file received over the network is the single-file
// transfer's, which listens for it) and the long-lived services, the sleep
// between passes, and the finish.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "arkem.h"
#include "qm_fd.h"
#include "core/service_records.h"
#include "qm_start_report.h"

namespace {

constexpr const char* kStartHeadline = "Выполнено условие запуска перечня действий";

void Report(QmInfo& info) { LogFileGlobal.PrintInfoInLogFileInput(info); }

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t LocalDay(time_t t) {
    struct tm m {};
    localtime_r(&t, &m);
    return DaysFromCivil(m.tm_year + 1900LL, m.tm_mon + 1LL, m.tm_mday);
}

// Pauses of a hand-written profile below zero mean no pause.
uint32_t NonNegative(int32_t value) { return value < 0 ? 0u : static_cast<uint32_t>(value); }

}  // namespace

namespace {

// The file of a file condition, opened once for every later step (see
// OpenStableFile).
bool OpenConditionFile(const std::string& path, QmSourceFd& source, uint32_t seconds, uint32_t milliseconds) {
    return OpenStableFile(path, source, seconds, milliseconds, "Ошибка проверки файла условия запуска перечня действий",
                          "OpenConditionFile");
}

// The CRC-32 of an opened file, taken through its descriptor one piece at a
// time: the memory it needs is one piece whatever the file's size, and a STOP
// that comes while a huge file is read is seen between two pieces (false:
// stopped before the end, no CRC).
bool CrcOfFile(const QmSourceFd& source, const std::function<bool()>& stopped, uint32_t& crc) {
    constexpr size_t kPiece = 1 << 20;
    const std::unique_ptr<uint8_t[]> buf(new uint8_t[kPiece]);
    crc = 0;
    off_t offset = 0;
    for (;;) {
        if (stopped()) return false;
        const ssize_t got = pread(source.Fd(), buf.get(), kPiece, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            QmErr err;
            err.mess_1 = "Ошибка чтения данных из файла";
            err.func_1 = "ReadFileVector";
            err.str_param = source.Path();
            err.mess_2 = "Ошибка чтения данных из файла";
            err.func_2 = "read";
            err.SetErrno(errno);
            throw err;
        }
        if (got == 0) return true;
        crc = QmFile::AddCrc32(crc, buf.get(), static_cast<size_t>(got));
        offset += got;
    }
}

bool TimerAllZero(const QmConfig& c) {
    return c.time_hour == 0 && c.time_minute == 0 && c.period_hour == 0 && c.period_minute == 0;
}

}  // namespace

bool Arkem::IsTimeToStart() {
    const QmConfig& c = *m_config;
    if (TimerAllZero(c)) return true;

    // A hand-written profile may hold negative numbers; a period must never
    // reach zero or below, so such a timer fails its pass instead.
    if (c.time_hour < 0 || c.time_minute < 0 || c.period_hour < 0 || c.period_minute < 0) {
        QmErr err;
        err.mess_1 = "Ошибка проверки условия запуска по времени";
        err.func_1 = "Arkem::IsTimeToStart";
        err.mess_2 = "Время или период запуска заданы отрицательным числом";
        err.func_2 = "(time < 0) || (period < 0)";
        err.opt_param = "time_hour=" + std::to_string(c.time_hour) + " time_minute=" + std::to_string(c.time_minute) +
                        " period_hour=" + std::to_string(c.period_hour) +
                        " period_minute=" + std::to_string(c.period_minute);
        err.str_param = m_context.use_id;
        throw err;
    }

    const time_t now = QmNow();
    struct tm m {};
    localtime_r(&now, &m);
    int64_t hour = m.tm_hour;
    int64_t minute = m.tm_min;

    int64_t base_hour = c.time_hour;
    int64_t base_minute = c.time_minute;
    if (c.time_hour == 0 && c.time_minute == 0) {
        if (m_base_hour == 0 && m_base_minute == 0) {
            m_base_hour = m.tm_hour;
            m_base_minute = m.tm_min;
            if (m_base_hour == 0 && m_base_minute == 0) {
                // 00:00 would read as "not taken yet"; the run takes 00:01.
                m_base_minute = 1;
                minute = 1;
            }
        }
        base_hour = m_base_hour;
        base_minute = m_base_minute;
    }

    const bool day_period = c.period_hour == 0 && c.period_minute == 0;
    const int64_t period = day_period ? 1440 : static_cast<int64_t>(c.period_hour) * 60 + c.period_minute;
    const int64_t base = base_hour * 60 + base_minute;
    const int64_t cur = hour * 60 + minute;

    int64_t days = 0;
    if (m_first_time == 0) {
        m_first_time = now;
        m_period = base > cur ? -((base - cur) / period) : (cur - base) / period;
    } else {
        days = LocalDay(now) - LocalDay(m_first_time);
    }
    const int64_t curr_time = cur + days * 1440;
    const int64_t base_time = base + m_period * period;

    if (LogFileGlobal.GetExtDebugLog()) {
        QmInfo info;
        info.AddRow("time_hour", base_hour);
        info.AddRow("time_minute", base_minute);
        info.AddRow("m_period", m_period);
        info.AddRow("period_hour", day_period ? int64_t{24} : int64_t{c.period_hour});
        info.AddRow("period_minute", day_period ? int64_t{0} : int64_t{c.period_minute});
        info.AddRow("m.tm_hour", hour);
        info.AddRow("m.tm_min", minute);
        info.AddRow("time_day", days);
        info.AddRow("curr_time", curr_time);
        info.AddRow("base_time", base_time);
        LogFileGlobal.PrintDebugLogFile(info, true);
    }

    if (base_time > curr_time) return false;
    ++m_period;
    return true;
}

void Arkem::RunInit() {
    QmLadder("Arkem::RunInit", [&] {
        ServiceDebugRows({{"Arkem::RunInit", "BEGIN"}});
        QmErr err;
        err.mess_1 = "Ошибка инициализации";
        err.func_1 = "RunInit";
        const QmConfig& c = *m_config;
        if (!LogFileGlobal.IsDir(c.log_catalog)) {
            err.mess_2 = "Нет каталога протокола, заданного в конфигурации";
            err.func_2 = "IsDir";
            err.opt_param = c.log_catalog;
            err.str_param = m_context.use_id;
            throw err;
        }
        LogFileGlobal.SetProgVersion(std::string("Программа Vaderuv ") + "Версия " + ARKEM_PROG_VERSION);
        LogFileGlobal.SetLogMaxSize(c.log_size);
        std::string dir = c.log_catalog;
        QmFile::DirAddSlash(dir);
        LogFileGlobal.SetLogFile((dir + "arkemd.log").c_str());
        LogFileGlobal.SetLogFileInput((dir + "arkemd_report.log").c_str());
        LogFileGlobal.TurnOffLogFileInput(c.turn_off_report_log);
        // A log that cannot be written is told now, while whoever starts the
        // service still reads its terminal: a report or debug log may get
        // its first record only long after.
        LogFileGlobal.TestLogFiles();
        QmInfo start;
        start.AddRow("Запущена программа", "arkemd");
        start.AddRow("Версия", ARKEM_PROG_VERSION);
        // The library behind the crypto binding: the maker's provider or the
        // stand-in that an installation without it carries.
        if (m_krsec.IsInitialize()) start.AddRow("Библиотека криптопровайдера", QmKrsecLibPath());
        start.AddRow("Идентификатор профиля", m_context.use_id);
        LogFileGlobal.PrintInfoInLogFile(start);
        if (c.syslog) LogFileGlobal.SyslogTurnOn("arkemd");
        LogFileGlobal.SetProtectRepeat(c.protect_repeat);
        ServiceDebugRows({{"Arkem::RunInit", "END"}});
    });
}

void Arkem::RunFinish() {
    try {
        QmLadder("Arkem::RunFinish", [&] {
            ServiceDebugRows({{"Arkem::RunFinish", "BEGIN"}});
            m_signal.WriteSignal("STOPPED");
            WriteToLog("Завершена программа", "arkemd", false, "", "");
            // Records lost past a log's bound in its last second are told
            // now: no record comes after the stop to tell them.
            QmFile::TellLostRecords();
            if (m_config->syslog) LogFileGlobal.SyslogTurnOff();
            ServiceDebugRows({{"Arkem::RunFinish", "OK"}});
        });
    } catch (const QmErr& err) {
        LogFileGlobal.PrintErrInLogFile(err);
    } catch (const QmExit&) {
    }
}

// A long-lived service runs until STOP; whether it returns or fails, the run
// ends after this pass.
void Arkem::RunService(const std::function<void()>& start) {
    try {
        start();
    } catch (...) {
        m_stop = true;
        throw;
    }
    m_stop = true;
}

// ---- one pass -------------------------------------------------------------------

void Arkem::RunPass() {
    const QmConfig& c = *m_config;
    try {
        if (c.timer_radio && IsTimeToStart()) {
            if (TimerAllZero(c)) m_stop = true;
            QmInfo info;
            info.AddRow(kStartHeadline, "по времени");
            info.AddRow("Время старта в часах", c.time_hour);
            info.AddRow("Время старта в минутах", c.time_minute);
            info.AddRow("Период старта в часах", c.period_hour);
            info.AddRow("Период старта в минутах", c.period_minute);
            Report(info);
            HandlerActions();
        }
        if (c.file_radio) {
            const std::string path = QmFile::JoinDirAndFileName(c.file_catalog, c.mask_file);
            QmSourceFd source;
            if (OpenConditionFile(path, source, NonNegative(c.sleep_sec), NonNegative(c.sleep_millisec))) {
                QmInfo info;
                info.AddRow(kStartHeadline, "по наличию файла в каталоге");
                info.AddRow("Каталог", c.file_catalog);
                info.AddRow("Имя файла", c.mask_file);
                info.AddRow("Найденный файл", path);
                Report(info);
                HandlerActions();
            }
        }
        if (c.recv_radio && m_transfer.RecvPass()) {
            // The file is the receiving folder's (the receiver let it go),
            // whatever fails from here on; a record that cannot be written
            // does not stop its actions.
            const QmRecvFile& file = m_transfer.Received();
            QmInfo info;
            info.AddRow(kStartHeadline, "при получении файла по сети");
            info.AddRow("Файл", file.m_name);
            info.AddRow("Размер (байт)", file.m_size);
            try {
                Report(info);
            } catch (const QmErr&) {
            }
            HandlerActions();
        }
        if (c.modify_radio) {
            const std::string path = QmFile::JoinDirAndFileName(c.modify_catalog, c.modify_file);
            QmSourceFd source;
            if (OpenConditionFile(path, source, NonNegative(c.sleep_sec), NonNegative(c.sleep_millisec))) {
                uint32_t crc = 0;
                const bool whole = CrcOfFile(source, [this] { return m_ctx.StopRequested(); }, crc);
                if (whole && (!m_modify_seen || m_modify_crc != crc)) {
                    m_modify_crc = crc;
                    m_modify_seen = true;
                    QmInfo info;
                    info.AddRow(kStartHeadline, "при модификации файла в каталоге");
                    info.AddRow("Каталог", c.modify_catalog);
                    info.AddRow("Имя файла", c.modify_file);
                    Report(info);
                    HandlerActions();
                }
            }
        }
        // Each service writes its own start record, then runs.
        if (c.client_radio) RunService([this] { m_relays.RunClient(); });
        if (c.server_radio) RunService([this] { m_relays.RunServer(); });
        if (c.gw_client_radio) RunService([this] { m_ipgw.RunClient(); });
        if (c.gw_server_radio) RunService([this] { m_ipgw.RunServer(); });
        if (c.fc_radio) RunService([this] { m_fgw.RunClient(); });
        if (c.fs_radio) RunService([this] { m_fgw.RunServer(); });
    } catch (const QmErr& err) {
        // A log or error file that cannot be written ends nothing: the next
        // pass serves the next sender.
        try {
            LogFileGlobal.PrintErrInLogFile(err);
        } catch (const QmErr&) {
        }
        if (c.recv_radio) m_transfer.Drop();
        SaveLastError(err);
    }
}

// The last-error file is a side channel like the logs: one that cannot be
// written (a full disk, a missing folder) goes to the system log and the
// service goes on. It is replaced whole, written through a temporary file in
// its folder, never through a link.
void Arkem::SaveLastError(const QmErr& err) {
    std::string path;
    try {
        if (!GetSaveErrorFile(path)) return;
        const std::string text = QmFile::EscapedErr(err).GetString();
        const size_t slash = path.rfind('/');
        QmErr werr;
        werr.mess_1 = "Ошибка функции записи данных в файл";
        werr.func_1 = "WriteFile";
        werr.str_param = path;
        QmDirFd folder;
        QmWalkFail fail;
        if (const int e = folder.TryOpen(slash == 0 ? "/" : path.substr(0, slash), false, &fail); e != 0) {
            qm_fail_walk(werr, e, fail, "Ошибка создания файла", "open");
        }
        qm_write_into(werr, folder, path.substr(slash + 1), text.data(), text.size(),
                      S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH, false);
    } catch (const QmErr& e) {
        SyslogLastErrorFailure("SaveErrorFile", path, e);
    } catch (const std::exception& e) {
        QmFile::SyslogError(std::string("arkemd:SaveErrorFile:std::exception:[") + e.what() + "]");
    } catch (...) {
        QmFile::SyslogError("arkemd:SaveErrorFile:std::exception:[]");
    }
}

void Arkem::StopPool() {
    m_relays.Stop();
    m_ipgw.Stop();
    m_fgw.Stop();
}

void Arkem::Run() {
    QmLadder("Arkem::Run", [&] {
        // The run's own file steps (a removal that looks through a folder)
        // end on STOP as its waits do.
        const QmStopLook look([this] { return m_ctx.StopRequested(); });
        try {
            Clear(false);
            RunInit();
            QmStartReport::Process().Started();
            const bool recv = m_config->recv_radio;
            if (recv) m_transfer.Listen();
            for (;;) {
                RunPass();
                if (m_stop || m_ctx.StopWord() != QmStopWord::kNone) break;
                if (m_ctx.Sleep(static_cast<uint32_t>(m_config->timeout_inactivity))) break;
            }
            if (recv) m_transfer.EndListen();
            StopPool();
        } catch (...) {
            // No worker outlives its run, whatever ended it.
            QmQuietly([this] { StopPool(); });
            m_transfer.Drop();
            throw;
        }
        RunFinish();
    });
}
