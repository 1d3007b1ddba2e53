// Arkem: the actions that a met start condition runs, in list order: a
// console command, a file sent to another service (through the single-file
// transfer, which makes the attempts), a file copy, a program started
// without waiting and a wait for a file. Each writes a start record
// and an end record to the report log; the first failure ends the list.

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include "arkem.h"
#include "qm_reports.h"
#include "qm_validators.h"
#include "core/service_records.h"

namespace {

// The variable through which a console command gets its password.
constexpr const char* kConsolePasswordVar = "ARKEMD_CONSOLE_PASSWORD";

const char* YesNo(bool value) { return value ? "Да" : "Нет"; }

// The frame that every action shares: the body builds and writes its start
// record, does its work and adds its end rows; the frame closes the end
// record with "Завершение". A failure closes it as "Ошибочное" with the rows
// gathered so far and passes on unchanged; a foreign exception becomes the
// standard error named after the action.
template <class Body>
void RunAction(const char* qualified_name, Body&& body) {
    QmLadder(qualified_name, [&] {
        QmInfo info;
        try {
            body(info);
        } catch (...) {
            info.AddRow("Завершение", "Ошибочное");
            LogFileGlobal.PrintInfoInLogFileInput(info);
            throw;
        }
        info.AddRow("Завершение", "Успешное");
        LogFileGlobal.PrintInfoInLogFileInput(info);
    });
}

// True when the file open at fd, with blanks (space, tab, CR, LF) trimmed
// at both ends, equals content with the case of Latin and Russian letters
// ignored. Only as many bytes as content holds are kept: the leading blanks
// are skipped and the bytes after those must all be blanks, so a large file
// is read through once and never held in memory. (Case folding keeps the
// length of every letter, so a match holds exactly content's length.)
bool HoldsText(int fd, const std::string& content, const std::string& path) {
    std::string head;
    bool started = false;
    bool trailing_only = true;
    char buf[65536];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            QmErr err;
            err.mess_1 = "Ошибка чтения данных из файла";
            err.func_1 = "ReadFileString";
            err.str_param = path;
            err.mess_2 = "Ошибка чтения данных из файла";
            err.func_2 = "read";
            err.SetErrno(errno);
            throw err;
        }
        if (got == 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const unsigned char c = static_cast<unsigned char>(buf[i]);
            const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
            if (!started) {
                if (blank) continue;
                started = true;
            }
            if (head.size() < content.size()) {
                head += static_cast<char>(c);
            } else if (!blank) {
                trailing_only = false;
            }
        }
        if (!trailing_only) return false;
    }
    QmFile::TrancatedAll(head);
    return QmFile::CompareUtf8(head, content, false);
}

void WriteStart(QmInfo& info) {
    LogFileGlobal.PrintInfoInLogFileInput(info);
    info.Clear();
}

// The end of a CONSOLE command's shell at STOP, as its wait reports it.
constexpr int32_t kConsoleStopped = -1;

[[noreturn]] void Fail(QmErr& err, const char* reason, const char* condition) {
    err.mess_2 = reason;
    err.func_2 = condition;
    throw QmErr(err);
}

// A folder that an action needs. A loop of links, or a chain longer than the
// kernel follows, is said as such with the path: the folder may well be
// there, and an administrator looking for a missing one would look in vain.
void NeedDir(QmErr& err, const std::string& path, const char* missing) {
    QmFile files;
    if (files.IsDir(path)) return;
    struct stat st;
    if (!path.empty() && qm_look(path, st) == ELOOP) {
        err.str_param = path;
        err.SetErrno(ELOOP);
        Fail(err, "Слишком много уровней символических ссылок", "stat");
    }
    Fail(err, missing, "IsDir");
}

}  // namespace

void Arkem::HandlerActions() {
    QmLadder("Arkem::HandlerActions", [&] {
        for (const QmAction& action : m_config->actions) {
            if (!action.is_active) continue;
            if (action.type == "CONSOLE")
                ExecuteConsoleAction(action.console);
            else if (action.type == "SENDFILE")
                ExecuteSendAction(action.send);
            else if (action.type == "COPYFILE")
                ExecuteCopyAction(action.copy);
            else if (action.type == "RUNPROG")
                ExecuteRunprogAction(action.runprog);
            else if (action.type == "EXIST")
                ExecuteExistAction(action.exist);
        }
    });
}

void Arkem::ExecuteConsoleAction(const QmConsole& console) {
    QmErr err;
    err.mess_1 = "Ошибка запуска внешней утилиты";
    err.func_1 = "ExecuteConsoleAction";
    err.opt_param = console.prog;
    RunAction("Arkem::ExecuteConsoleAction", [&](QmInfo& info) {
        info.AddRow("Запуск консольной утлиты", console.prog);
        info.AddRow("Проверка нулевого кода возврата", console.no_code ? "Не проверять" : "Проверять");
        // The password never enters the command text: the mark becomes a
        // quoted reference to a variable of the shell's environment, so it
        // is in no argv (ps shows the shell's) and no quote inside it can
        // change the command.
        std::string command = console.prog;
        if (console.use_hash) {
            bool replaced = QmFile::ReplaceMarkByShellVar(command, "%%PASSWORD%%", kConsolePasswordVar);
            info.AddRow("Подстановка пароля", YesNo(replaced));
        }
        WriteStart(info);
        int code = 0;
        QmFile runner;
        // The signal file is looked at once a second while the shell runs;
        // at STOP the shell and what it started are ended.
        QmChildLimit limit;
        limit.stop = [this] { return m_ctx.StopRequested(); };
        limit.stop_exit = kConsoleStopped;
        try {
            code = console.use_hash ? runner.RunExtenProgAndWaitExitCode(command, true, kConsolePasswordVar,
                                                                          console.password, limit)
                                    : runner.RunExtenProgAndWaitExitCode(command, false, limit);
        } catch (const QmExit& stopped) {
            if (stopped.GetCode() != kConsoleStopped) throw;
            Fail(err, "Действие запуска внешней утилиты было прервано пользователем", "IsSignal");
        } catch (QmErr& e) {
            // The shell's own error names the command as configured, with
            // the placeholder, never the completed one.
            if (console.use_hash) e.opt_param = console.prog;
            throw;
        }
        info.AddRow("Код возврата", static_cast<int32_t>(code));
        if (!console.no_code && code != 0) {
            err.err_code = code;
            Fail(err, "Код возврата внешней утилиты в отдельном процессе не равен 0.", "RunExtenProgAndWaitExitCode");
        }
    });
}

void Arkem::ExecuteSendAction(const QmSend& send) {
    RunAction("Arkem::ExecuteSendAction", [&](QmInfo& info) {
        info.AddRow("Отправка файла", send.file);
        info.AddRow("Из каталога", send.catalog);
        if (!send.ip.empty()) info.AddRow("IP адрес", send.ip);
        if (!send.domen.empty()) info.AddRow("Доменное имя", send.domen);
        info.AddRow("Порт", static_cast<uint32_t>(send.port));
        info.AddRow("Размер передаваемого блока (Кбайт)", send.buf_len);
        info.AddRow("Время неактивности (сек.)", send.inactivity);
        info.AddRow("Протокол TLS", send.tls ? "true" : "false");
        if (send.tls) info.AddRow("Сервер TLS", send.tls_server);
        WriteStart(info);
        // The attempts, their pauses and the send's error record are the
        // transfer's.
        info.AddRow("Количество переданных байт", m_transfer.Send(send));
    });
}

void Arkem::ExecuteCopyAction(const QmCopy& copy) {
    QmErr err;
    err.mess_1 = "Ошибка копирования файла";
    err.func_1 = "ExecuteCopyAction";
    err.opt_param = copy.catalog;
    err.str_param = copy.file;
    err.ext_param = copy.catalog_to;
    err.err_code = copy.n_saved_files;
    err.err_description = copy.mode + ", mk_sub_dir=" + (copy.sub_dir ? "true" : "false") +
                          ", is_save_last_n_files=" + (copy.save_last_n_files ? "true" : "false");
    RunAction("Arkem::ExecuteCopyAction", [&](QmInfo& info) {
        info.AddRow("Копирование файла", copy.file);
        info.AddRow("Из каталога", copy.catalog);
        info.AddRow("В каталог", copy.catalog_to);
        info.AddRow("При совпадении имен", get_same_file_txt_mode(copy.mode));
        info.AddRow("Создавать подкаталог (ГГГГ/ММ/ДД)", YesNo(copy.sub_dir));
        info.AddRow("Сохранять последние файлы", YesNo(copy.save_last_n_files));
        info.AddRow("Количество последних файлов", copy.n_saved_files);
        WriteStart(info);

        QmFile files;
        NeedDir(err, copy.catalog, "Отсутствует каталог, из которого копируется файл");
        if (!files.IsFile(QmFile::JoinDirAndFileName(copy.catalog, copy.file)))
            Fail(err, "Отсутствует копируемый файл", "IsFile");
        NeedDir(err, copy.catalog_to, "Отсутствует каталог, в который копируется файл");
        std::string stored;
        files.CopySameFile(copy.catalog, copy.catalog_to, copy.file, stored, copy.mode, false, false, 0, copy.sub_dir,
                           copy.save_last_n_files, copy.n_saved_files);
        if (!stored.empty() && stored != copy.file) info.AddRow("Файл скопирован с новым именем", stored);
    });
}

void Arkem::ExecuteRunprogAction(const QmRunprog& runprog) {
    RunAction("Arkem::ExecuteRunprogAction", [&](QmInfo& info) {
        info.AddRow("Запуск программы", runprog.prog);
        info.AddRow("Параметры", runprog.param);
        WriteStart(info);
        QmFile runner;
        runner.RunExtenProgNoWait(runprog.prog, runprog.param);
    });
}

void Arkem::ExecuteExistAction(const QmExist& exist) {
    QmErr err;
    err.mess_1 = "Ошибка определения наличия файла";
    err.func_1 = "ExecuteExistAction";
    err.opt_param = exist.catalog;
    err.str_param = exist.file;
    err.ext_param = exist.content;
    err.num_param = exist.timeout;
    RunAction("Arkem::ExecuteExistAction", [&](QmInfo& info) {
        info.AddRow("Проверка наличия файла", exist.file);
        info.AddRow("Каталог", exist.catalog);
        info.AddRow("Содержимое файла", exist.content);
        info.AddRow("Время ожидания", exist.timeout);
        WriteStart(info);

        QmFile files;
        if (string_is_empty(exist.catalog.c_str())) Fail(err, "В конфигурации не задан каталог", "string_is_empty");
        NeedDir(err, exist.catalog, "Отсутствует каталог, в котором проверяется наличие файла");
        if (string_is_empty(exist.file.c_str())) Fail(err, "В конфигурации не задано имя файла", "string_is_empty");
        std::string path = QmFile::JoinDirAndFileName(exist.catalog, exist.file);
        if (IsExistFile(path, exist.content)) return;
        // A negative time-out waits no more than 0. After each slice the file
        // is looked for first, then the stop word.
        const uint32_t timeout = static_cast<uint32_t>(std::max<int32_t>(exist.timeout, 0));
        bool found = false;
        const bool ended = QmSleepLooking(timeout, [&] {
            found = IsExistFile(path, exist.content);
            return found || m_ctx.StopRequested();
        });
        if (found) return;
        if (ended) Fail(err, "Действие определения наличия файла было прервано пользователем", "IsSignal");
        Fail(err, "Файл не найден", "!IsExistFile");
    });
}

bool Arkem::IsExistFile(const std::string& path, const std::string& content) {
    return QmLadder("Arkem::IsExistFile", [&] {
        // Opened once, without blocking and never through another account's
        // link: a FIFO or a planted link is refused with a record, and the
        // size and content are those of the file opened.
        QmSourceFd file;
        const uint32_t seconds = static_cast<uint32_t>(std::max<int32_t>(m_config->sleep_sec, 0));
        const uint32_t millis = static_cast<uint32_t>(std::max<int32_t>(m_config->sleep_millisec, 0));
        if (!OpenStableFile(path, file, seconds, millis, "Ошибка определения наличия файла", "ExecuteExistAction")) {
            return false;
        }
        if (content.empty()) return true;
        return HoldsText(file.Fd(), content, path);
    });
}
