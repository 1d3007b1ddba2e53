// The relay loop of the controller: PROCEED to the service at start, then,
// pass after pass, the service's answers and the other product's requests.
#include "qm_daemon.h"
#include "qm_guard.h"
#include "qm_start_report.h"
#include "selvar_gw_d.h"

namespace {

constexpr const char* kTitleStarted = "Запущена программа";
constexpr const char* kTitleProceedSent = "Программе Vaderuv (arkemd) напрвлен сигнал о продолжении работы";
constexpr const char* kTitleProceeded = "Работа программы Vaderuv (arkemd) продолжена";
constexpr const char* kTitleSuspended = "Работа программы Vaderuv (arkemd) приостановлена";
constexpr const char* kTitleEnded = "Работа программы Vaderuv (arkemd) завершена";
constexpr const char* kTitleSuspendSent = "Программе Vaderuv (arkemd) напрвлен сигнал о приостановке работы";
constexpr const char* kTitleQuit = "Работа программы Vaderuv (arkemd) принудительно завершена";
constexpr const char* kTitleFinished = "Завершена программа";
constexpr const char* kLabelVersion = "Версия";
constexpr const char* kLabelSignalFile = "Файл передачи сигнала";

// The error template of Run with a reason, a condition and a parameter.
QmErr run_error(const char* reason, const char* call, const std::string& param) {
    // Builds the error without throwing it: some callers throw it to their own catch, while
    // ServiceLost passes it straight to the log.
    QmErr err;
    err.mess_1 = "Ошибка запуска службы";
    err.func_1 = "Run";
    err.mess_2 = reason;
    err.func_2 = call;
    err.str_param = param;
    return err;
}

// Once written, the pid file goes on every way out of Run: the other product
// must never find the pid of a controller that has ended.
class PidFileGuard {
public:
    // Keeps only a reference, so the channel must outlive the guard. In Run it is a member of the
    // controller, which does.
    explicit PidFileGuard(QmFile& channel) : m_channel(channel) {}
    ~PidFileGuard() {
        // Nothing may leave a destructor: during the unwinding of another error a second exception
        // would end the process at once.
        try {
            m_channel.DeletePid();
        } catch (const QmErr& e) {
            LogFileGlobal.PrintErrInLogFile(e);
        } catch (...) {
        }
    }
    // A copy would delete the pid file a second time, possibly while the first guard still stands
    // for it.
    PidFileGuard(const PidFileGuard&) = delete;
    PidFileGuard& operator=(const PidFileGuard&) = delete;

private:
    QmFile& m_channel;
};

}  // namespace

void SelvarGw_D::WriteToLog(const char* title, const std::string& value, bool second, const char* label,
                            const std::string& value2) {
    QmLadder("SelvarGw_D::WriteToLog", [&] {
        QmInfo info;
        info.AddRow(title, value);
        // label and value2 are used only when second is true, which is why callers without a
        // second row pass empty strings. The profile identifier closes the entry in either case.
        if (second) info.AddRow(label, value2);
        info.AddRow("Идентификатор профиля", m_context.use_id);
        LogFileGlobal.PrintInfoInLogFile(info);
    });
}

bool SelvarGw_D::TakeServiceWord() {
    // A failure is logged and the pass goes on; the word already taken is
    // not read again.
    try {
        std::string word;
        // True from this method ends the relay loop. No word, PROCEEDED and unknown words give
        // false; an unknown word is dropped without a log entry.
        if (!m_service_channel.ReadSignal(word)) return false;
        if (word == "PROCEEDED") {
            WriteToLog(kTitleProceeded, word, false, "", "");
        } else if (word == "SUSPENDED") {
            WriteToLog(kTitleSuspended, word, false, "", "");
            // Completes a STOP: TakeControlWord sent SUSPEND in an earlier pass, the service has
            // now answered SUSPENDED, and the other product gets STOPPED. Whether a STOP came
            // before is not checked, so a service that suspends unasked also ends the loop this
            // way.
            m_control_channel.WriteSignal("STOPPED");
            return true;
        }
    } catch (const QmErr& e) {
        LogFileGlobal.PrintErrInLogFile(e);
    }
    return false;
}

bool SelvarGw_D::TakeControlWord() {
    try {
        std::string word;
        if (!m_control_channel.ReadSignal(word)) return false;
        if (word != "STOP" && word != "QUIT") return false;
        // A service that is not running would never answer SUSPEND, so STOP and QUIT both get
        // STOPPED at once and the loop ends.
        if (!is_run_program(m_context.use_id)) {
            WriteToLog(kTitleEnded, word, false, "", "");
            m_control_channel.WriteSignal("STOPPED");
            return true;
        }
        // The throw goes no further than the catch below. The failure is logged, the other product
        // gets no answer, and the loop goes on.
        if (!m_service_channel.WriteSignal("SUSPEND"))
            throw run_error("Ошибка записи сигнала остановки программы Vaderuv (arkemd)", "WriteSignal", "SUSPEND");
        WriteToLog(kTitleSuspendSent, "SUSPEND", true, kLabelSignalFile, m_service_channel.GetOutputSignalFile());
        // QUIT sends the same SUSPEND as STOP but is answered with EXIT in the same pass, whatever
        // the service does next.
        if (word == "QUIT") {
            // No wait for the service's answer.
            WriteToLog(kTitleQuit, word, false, "", "");
            m_control_channel.WriteSignal("EXIT");
            return true;
        }
        // STOP: the answer waits for the service's SUSPENDED.
    } catch (const QmErr& e) {
        LogFileGlobal.PrintErrInLogFile(e);
    }
    return false;
}

bool SelvarGw_D::ServiceLost() {
    if (is_run_program(m_context.use_id)) return false;
    // The other product gets no answer: nothing was asked.
    LogFileGlobal.PrintErrInLogFile(run_error("Не запущена программа Vaderuv (arkemd) с указанным профилем",
                                              "is_run_ext_program", m_context.use_id));
    // A failed log entry must not hide the loss: the result stays true and the loop ends.
    try {
        WriteToLog(kTitleEnded, "ERROR", false, "", "");
    } catch (const QmErr& e) {
        LogFileGlobal.PrintErrInLogFile(e);
    }
    return true;
}

void SelvarGw_D::Run() {
    QmLadder("SelvarGw_D::Run", [&] {
        // Each profile has its own directory, so controllers of different profiles do not read
        // each other's signals.
        const std::string dir = m_context.dir_signal + "/" + m_context.use_id;
        auto path = [&](const char* name) { return QmFile::JoinDirAndFileName(dir, name); };

        // Words of an earlier life or of another party are dropped.
        m_service_channel.SetSignalFile(path(SELVAR_D_SERVICE_IN).c_str(), path(SELVAR_D_SERVICE_OUT).c_str());
        LogFileGlobal.IfIsFileDelIt(path(SELVAR_D_SERVICE_IN));
        LogFileGlobal.IfIsFileDelIt(path(SELVAR_D_SERVICE_OUT));
        m_control_channel.SetSignalFile(path(SELVAR_D_CONTROL_IN).c_str(), path(SELVAR_D_CONTROL_OUT).c_str());
        LogFileGlobal.IfIsFileDelIt(path(SELVAR_D_CONTROL_IN));
        LogFileGlobal.IfIsFileDelIt(path(SELVAR_D_CONTROL_OUT));

        m_control_channel.SetPidFile(path(SELVAR_D_PID).c_str());
        // Written only after the old signal files are gone, so that a word sent by a party that
        // has already seen the pid is not deleted with them.
        m_control_channel.WritePid();
        // Made after the write, so a failed write leaves nothing to take back. It lives to the end
        // of the lambda, past the closing log entry.
        PidFileGuard pid_guard(m_control_channel);
        // An error thrown further up leaves Run before the start is reported as done.
        QmStartReport::Process().Started();

        // Not in a try block of its own: a failure here leaves Run as an error, and the guard
        // removes the pid file on the way.
        WriteToLog(kTitleStarted, SELVAR_D_PROGRAM, true, kLabelVersion, SELVAR_D_VERSION);

        bool proceed_sent = false;
        try {
            if (!m_service_channel.WriteSignal("PROCEED"))
                throw run_error("Ошибка записи сигнала запуска Vaderuv (arkemd)", "WriteSignal", "PROCEED");
            // Set before the log entry, because the service already has the word: a failure to log
            // it must not skip the loop. If the write itself fails, the loop is skipped and Run
            // goes on to its end.
            proceed_sent = true;
            WriteToLog(kTitleProceedSent, "PROCEED", true, kLabelSignalFile, m_service_channel.GetOutputSignalFile());
        } catch (const QmErr& e) {
            LogFileGlobal.PrintErrInLogFile(e);
        }

        if (proceed_sent) {
            QmFile pause;
            for (;;) {
                pause.SleepTimeout(SELVAR_D_PASS_SECONDS, 0);
                // The order matters. A service may write SUSPENDED and end before the next pass;
                // reading its word first lets the other product still get STOPPED. With
                // ServiceLost first, that ending would count as a loss and go unanswered.
                if (TakeServiceWord()) break;
                if (TakeControlWord()) break;
                if (ServiceLost()) break;
            }
        }

        try {
            WriteToLog(kTitleFinished, SELVAR_D_PROGRAM, false, "", "");
        } catch (const QmErr& e) {
            LogFileGlobal.PrintErrInLogFile(e);
        }
    });
}

int selvar_d_main(int argc, char** argv) {
    // The steps below hold the controller by reference, so it has to live until QmDaemonMain
    // returns. It is destroyed on the way out, before main calls cleanup_libxml.
    SelvarGw_D controller;
    return QmDaemonMain(
        [&] {
            controller.Init(argc, argv);
            controller.Reloading();
        },
        [&] { return controller.Fork(); }, [&] { controller.Run(); });
}
