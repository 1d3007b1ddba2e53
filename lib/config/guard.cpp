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

        // Descriptors are close-on-exec; a null param ends the argument list.
        char* argv[] = {const_cast<char*>(path), const_cast<char*>(param), nullptr};
        QmFile::StartNoWait(err, path, argv);
    });
}
