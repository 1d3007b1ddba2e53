// The view button of the result window.
#include "result_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include "qm_err.h"
#include "qm_file.h"
#include "qm_guard.h"
#include "qm_validators.h"

QmDialog* ResultDialog = nullptr;

bool test_exist_start_program(QmDialog* dialog, const std::string& program) {
    const char* text = nullptr;
    std::string missing;
    struct stat st;
    if (string_is_empty(program.c_str())) {
        text = "Отсутствует имя запускаемой программы или оно не задано в конфигурации";
    } else if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
        // A file that cannot be started counts as missing: starting it would
        // fail in the child, where nobody would see it.
        missing = "В файловой системе нет такой программы: " + program;
        text = missing.c_str();
    }
    if (text == nullptr) return true;
    if (dialog != nullptr) dialog->MessageBox("Сообщение", text, GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
    return false;
}

extern "C" void result_view(GtkButton*, gpointer) {
    QmDialog* d = ResultDialog;
    if (d == nullptr) return;
    try {
        QmLadder("result_view", [&] {
            if (!test_exist_start_program(d, d->m_str_2)) return;
            start_program(d->m_str_2.c_str(), d->m_str_1.c_str());
        });
    } catch (const QmErr& err) {
        LogFileGlobal.PrintErrInLogFile(err);
        d->MessageBox("Ошибка", err.GetString().c_str(), GTK_MESSAGE_ERROR, GTK_BUTTONS_OK);
    } catch (...) {
    }
}
