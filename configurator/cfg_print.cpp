// Printing of the list being edited into a result file, the result window
// that offers the viewer, and the About box.
#include <string>
#include <vector>

#include "arkemcfg.h"
#include "cfg_handler.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_reports.h"

namespace {

// The texts of one result window. The handler that prints a report also picks the set, so the two
// choices have to agree.
struct ResultTexts {
    const char* title;
    const char* name;
    const char* message;
};

const ResultTexts kSubjects = {"Окно просмотра списка допущенных пользователей",
                               "Распечатать список всех допущенных пользователей",
                               "Для просмотра распечатки списка допущенных пользователей нажмите \"Посмотреть\""};
const ResultTexts kQueues = {"Окно просмотра списка очередей", "Распечатать список всех очередей",
                             "Для просмотра распечатки списка очередей нажмите \"Посмотреть\""};
const ResultTexts kClients = {"Окно просмотра списка клиентов", "Распечатать список всех клиентов",
                              "Для просмотра распечатки списка клиентов нажмите \"Посмотреть\""};
const ResultTexts kInternal = {"Окно просмотра списка внутренних адресов",
                               "Распечатать список всех внутренних адресов",
                               "Для просмотра распечатки списка внутренних адресов нажмите \"Посмотреть\""};
const ResultTexts kVirtual = {"Окно просмотра списка виртуальных адресов",
                              "Распечатать список всех виртуальных адресов",
                              "Для просмотра распечатки списка виртуальных адресов нажмите \"Посмотреть\""};

// A new result file with its creation time; the report follows.
void start_result_file(const char* prefix) {
    // The call that sets up the file also returns the creation time, so it has to come before the
    // row that prints it.
    std::string created = LogFileGlobal.SetResultFileDate(prefix, false, ".result");
    QmInfo info;
    info.AddRow("Дата и время создания", created);
    LogFileGlobal.PrintInfoInResultFile(info, true);
}

// Tells where the file went and offers the viewer until it is closed.
void show_result(const ResultTexts& texts) {
    // The slot fills the global ResultDialog, which result_view reads when the view button is
    // pressed during Run.
    DialogSlot slot(ResultDialog, "dialog_result");
    ResultDialog->WindowSetName(texts.title);
    ResultDialog->SetLabel("label_result_name", texts.name);
    ResultDialog->SetLabel("label_result_message", texts.message);
    result_set_paths(ResultDialog, LogFileGlobal.GetResultFileName(), LogFileGlobal.GetResultFileDir());
    // result_view starts m_str_2 with m_str_1 as its argument, so both are set before Run. Without
    // a Context the program name is empty, and test_exist_start_program then answers with a
    // message instead of a start.
    ResultDialog->m_str_1 = LogFileGlobal.GetResultFile();
    ResultDialog->m_str_2 = Context != nullptr ? Context->editor : "";
    ResultDialog->Run();
}

// Runs a print; an error is logged and shown over the list window.
template <class Body>
void print_over(QmDialog* window, const char* name, Body body) {
    if (window == nullptr) return;
    // The handlers below are called from GTK's C code, which an exception must not unwind through.
    // That is why errors of other types also end here, though without a message.
    try {
        QmLadder(name, body);
    } catch (const QmErr& err) {
        show_error(window, err);
    } catch (...) {
    }
}

}  // namespace

extern "C" {

void admit_print(GtkButton*, gpointer) {
    // List windows can be stacked; the list printed is that of the topmost one. With an empty
    // stack print_over gets null and does nothing.
    QmDialog* w = stackAdmitDialog.empty() ? nullptr : stackAdmitDialog.top();
    print_over(w, "admit_print", [&] {
        // Tested before start_result_file, so that a window without a list leaves no empty result
        // file behind.
        if (w->m_user_data_2 == nullptr) return;
        uint32_t kind = w->m_kind;
        start_result_file("admit_list");
        // m_user_data_2 is untyped, and m_kind alone tells what it points to: 2 and 5 mean
        // QmQueue, 3 means QmAllow, any other value QmAdmit. A new kind with another element type
        // needs its own branch, or the last cast would read the wrong type.
        if (kind == 2 || kind == 5) {
            print_result_queue_list(*static_cast<std::vector<QmQueue>*>(w->m_user_data_2), kind);
            show_result(kQueues);
        } else if (kind == 3) {
            print_result_allow_list(*static_cast<std::vector<QmAllow>*>(w->m_user_data_2), kind);
            show_result(kClients);
        } else {
            print_result_admit_list(*static_cast<std::vector<QmAdmit>*>(w->m_user_data_2), kind);
            show_result(kSubjects);
        }
    });
}

void adrs_print(GtkButton*, gpointer) {
    QmDialog* w = AdrsDialog;
    print_over(w, "adrs_print", [&] {
        if (w->m_user_data_2 == nullptr) return;
        // Here m_found tells virtual addresses from internal ones. Both lists hold QmListAdrs, so
        // the flag changes the report and the window texts but not the cast.
        bool is_virtual = w->m_found;
        start_result_file("adrs_list");
        print_result_adrs_list(*static_cast<std::vector<QmListAdrs>*>(w->m_user_data_2), is_virtual);
        show_result(is_virtual ? kVirtual : kInternal);
    });
}

void profile_about(GtkMenuItem*, gpointer) {
    handler("profile_about", [&] {
        DialogSlot slot(AboutDialog, "dialog_about");
        AboutDialog->WindowSetName("Окно с информацией о программе");
        AboutDialog->SetLabel("label_about", "Конфигурационная программа Vaderuv\nВерсия 1.0.1");
        AboutDialog->Run();
    });
}

}  // extern "C"
