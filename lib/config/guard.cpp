#include <cerrno>

#include "qm_fd.h"
#include "qm_file.h"
#include "qm_guard.h"
#include "qm_program.h"
#include "qm_viewed.h"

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

namespace {

// Starts path with param as its one argument; pass (-1: none) is the file
// it gets as QM_PASSED_FD, named in a record by named.
void start_checked(const char* path, const char* param, int pass, const char* named) {
    QmLadder("start_program", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска службы";
        err.func_1 = "start_program";
        err.opt_param = path ? path : "";
        err.str_param = named ? named : "";

        // The program is named from "/" and held to the program rule: it
        // runs as whoever runs this process, root too, and is started from
        // the descriptor checked. One that is not there starts nothing, as
        // a failed exec in the child showed nothing.
        if (path == nullptr || path[0] != '/') {
            err.mess_2 = QM_RELATIVE_TEXT;
            err.func_2 = "start_program";
            throw err;
        }
        QmProgramFd program;
        const int e = program.TryOpen(path);
        if (e == EPERM) qm_fail_program(err, program);
        if (e != 0) return;
        // Descriptors are close-on-exec; a null param ends the argument list.
        char* argv[] = {const_cast<char*>(path), const_cast<char*>(param), nullptr};
        QmFile::StartFromFdNoWait(err, program.Fd(), program.IsScript() ? program.Path().c_str() : nullptr, argv,
                                  pass);
    });
}

}  // namespace

void start_program(const char* path, const char* param) { start_checked(path, param, -1, param); }

QmFd viewer_copy(const char* path, const QmSourceFd& file) {
    return QmLadder("start_viewer", [&] {
        QmFd copy;
        if (const int e = qm_sealed_copy(file, copy); e != 0) {
            QmErr err;
            err.mess_1 = "Ошибка запуска службы";
            err.func_1 = "start_viewer";
            err.opt_param = path ? path : "";
            err.str_param = file.Path();
            err.mess_2 = "Ошибка копирования файла для программы просмотра";
            err.func_2 = "qm_sealed_copy";
            err.SetErrno(e);
            throw err;
        }
        return copy;
    });
}

void start_viewer_on(const char* path, const QmFd& copy, const std::string& named) {
    QmLadder("start_viewer", [&] { start_checked(path, QM_PASSED_PATH, copy.Get(), named.c_str()); });
}

void start_viewer(const char* path, const QmSourceFd& file) {
    start_viewer_on(path, viewer_copy(path, file), file.Path());
}
