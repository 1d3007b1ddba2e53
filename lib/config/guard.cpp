#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "qm_file.h"
#include "qm_guard.h"

void protection_reloading(std::string name, bool close_flag) {
    QmLadder("protection_reloading", [&] {
        QmFile file;
        try {
            file.ProtectionReloading(name, close_flag);
        } catch (QmErr& err) {
            // The same guard steps; the records name this operation.
            if (err.func_1 == "ProtectionReloading") err.func_1 = "protection_reloading";
            throw;
        }
    });
}

bool is_run_program(std::string id) {
    try {
        protection_reloading(ARKEM_SERVICE_PREFIX + id, true);
    } catch (const QmErr&) {
        return true;
    }
    return false;
}

void start_program(const char* path, const char* param) {
    QmLadder("start_program", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска службы";
        err.func_1 = "start_program";
        err.opt_param = path ? path : "";
        err.str_param = param ? param : "";

        std::lock_guard<std::mutex> lock(QmFile::ChildProcessMutex());
        pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls here: the parent may have threads.
            // The child gets an empty signal mask (a daemon blocks its own)
            // and the default SIGCHLD; descriptors are close-on-exec.
            signal(SIGHUP, SIG_IGN);
            signal(SIGCHLD, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (path != nullptr) execl(path, path, param, static_cast<char*>(nullptr));
            _exit(0);
        }
        if (pid < 0) {
            err.mess_2 = "Ошибка запуска дочернего процесса";
            err.func_2 = "fork";
            err.SetErrno(errno);
            throw err;
        }
        // Ended children are reaped by the system; nobody waits for them.
        signal(SIGCHLD, SIG_IGN);
    });
}
