#include "qm_daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "qm_file.h"
#include "qm_start_report.h"

namespace {

// A failed system call: reason, call and the error number with its text.
[[noreturn]] void FailCall(QmErr& err, const char* reason, const char* call, int e) {
    err.mess_2 = reason;
    err.func_2 = call;
    err.SetErrno(e);
    throw QmErr(err);
}

// From here on the daemon writes only into its log. The standard streams
// point at /dev/null rather than being closed: a file opened later would
// otherwise get descriptor 0, 1 or 2 and receive stray output.
void StdStreamsToDevNull(QmErr& err) {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) FailCall(err, "Ошибка открытия файла /dev/null", "open", errno);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd != null_fd && dup2(null_fd, fd) < 0) {
            const int e = errno;
            if (null_fd > 2) close(null_fd);
            FailCall(err, "Ошибка перенаправления стандартного потока в /dev/null", "dup2", e);
        }
    }
    if (null_fd > 2) close(null_fd);
}

// The ids a start may name, for the record of a start that found none: a
// configuration file of many profiles is cut short, saying how many there
// are.
std::string ProfileIdsText(const std::vector<std::string>& ids) {
    constexpr size_t kShown = 32;
    if (ids.empty()) return "Профилей в конфигурационном файле нет";
    std::string text = "Идентификаторы профилей: ";
    for (size_t i = 0; i < ids.size() && i < kShown; ++i) text += (i == 0 ? "" : ", ") + ids[i];
    if (ids.size() > kShown) text += ", ... (всего " + std::to_string(ids.size()) + ")";
    return text;
}

// Into the log, and to whoever started the daemon while its start is not
// complete.
void Fail(const QmErr& err) {
    LogFileGlobal.PrintErrInLogFile(err);
    QmStartReport::Process().Failed(err);
}

}  // namespace

void QmDaemonProfileArg(QmErr& err, int argc, char** argv, std::string& use_id) {
    if (argc > 2) {
        err.mess_2 =
            "Неправильно заданы параметры командной строки запуска программы. Допускается один параметр с "
            "идентификатором используемого профиля. При отсутствии параметров используется профиль, заданный "
            "по умолчанию";
        err.func_2 = "argc > 2";
        throw QmErr(err);
    }
    if (argc == 2 && argv[1] != nullptr) use_id = QmFile::LowerUtf8(argv[1]);
}

void QmDaemonNoProfile(QmErr& err, const std::string& use_id, const std::vector<std::string>& ids) {
    err.mess_2 = "Не найден профиль с конфигурационными параметрами";
    err.func_2 = "!ok";
    if (!use_id.empty()) err.str_param = use_id;
    err.ext_param = use_id.empty() ? "Ни один профиль не отмечен как профиль по умолчанию: укажите идентификатор "
                                     "профиля в командной строке"
                                   : "Профиля с таким идентификатором нет в конфигурационном файле";
    err.ext_2_param = ProfileIdsText(ids);
    throw QmErr(err);
}

bool QmDaemonFork(QmErr& err) {
    // The starting process keeps its standard streams: it waits for the
    // background process's word and tells a failed start on stderr.
    QmStartReport& report = QmStartReport::Process();
    report.Open(err);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) FailCall(err, "Ошибка запуска дочернего процесса", "fork", errno);
    if (pid > 0) {
        report.InParent();
        return false;
    }
    report.InChild();
    StdStreamsToDevNull(err);

    // A daemon ends through its signal files, an error or the end of its
    // work, never by a signal that can be blocked; the mask is set before any
    // thread exists, so every later thread and program inherits it.
    sigset_t all;
    if (sigfillset(&all) != 0) FailCall(err, "Ошибка заполнения маски сигналов", "sigfillset", errno);
    const int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (rc != 0) FailCall(err, "Ошибка блокировки маски сигналов", "pthread_sigmask", rc);
    return true;
}

namespace {

// Records a log refused past its bound in its last second are told on
// every way out of the background process, a failed run's record included:
// no record comes after it to tell them.
struct TellLostAtEnd {
    bool daemon = false;
    ~TellLostAtEnd() {
        if (!daemon) return;
        try {
            QmFile::TellLostRecords();
        } catch (...) {
        }
    }
};

}  // namespace

int QmDaemonMain(const std::function<void()>& start, const std::function<bool()>& fork,
                 const std::function<void()>& run) {
    TellLostAtEnd tell;
    try {
        start();
        if (!fork()) return QmStartReport::Process().WaitForChild();
        tell.daemon = true;
        run();
        return 0;
    } catch (const QmErr& err) {
        Fail(err);
    } catch (const QmExit& e) {
        // A session end that escaped the run: no peer is left to tell.
        QmErr err;
        err.mess_1 = "Ошибка запуска службы";
        err.func_1 = "main";
        err.mess_2 = "Непредвиденное завершение сеанса связи";
        err.func_2 = "QmExit";
        err.err_code = e.GetCode();
        Fail(err);
    } catch (const std::exception& e) {
        Fail(QmErrFromStd("main", e));
    } catch (...) {
        Fail(QmErrFromAny("main"));
    }
    return 1;
}
