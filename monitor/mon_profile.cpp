// The main window of the monitor: start-up, the profile list and its status,
// starting and stopping services, the exit and the About box.
#include <string>

#include "arkem_paths.h"
#include "mon_handler.h"
#include "profile_file.h"
#include "qm_config_file.h"
#include "qm_file.h"
#include "qm_guard.h"

// Keeps the main window's list in step with Context->profiles and turns its buttons into service
// starts and stop requests. monitor_start reads the configuration, fills the list and arms a
// timer; from then on control arrives through GTK callbacks. Rows and profiles are matched by
// position alone, so a row's index serves directly as the index into Context->profiles. Handlers
// set the logger's profile id before they act on a profile and clear it afterwards. monitor_stop
// frees the window and the context, so it has to run after the main loop has ended.
QmContext* Context = nullptr;
QmDialog* ProfileDialog = nullptr;
QmDialog* ViewLogDialog = nullptr;
QmDialog* AboutDialog = nullptr;
std::string ServiceProgram = ARKEM_BIN_DIR "/arkemd";

namespace {

// Asks is_run_program afresh on each call, so the text reflects the moment of the call and nothing
// is cached.
const char* status_text(const std::string& id) { return is_run_program(id) ? ARKEM_STATUS_RUNNING : ARKEM_STATUS_STOPPED; }

// Starts the profile's service; false when the program is missing (its
// notice shown). Its row is marked, or its failure shown, once the program
// has returned (start_service_watched).
bool start_service(const QmProfile& profile) {
    if (!test_exist_start_program(ProfileDialog, ServiceProgram)) return false;
    start_service_watched(ServiceProgram, profile.id);
    return true;
}

// Asks the profile's service to stop: the word goes whole into its input
// signal file.
void request_stop(const QmProfile& profile) {
    // Each profile has its own signal folder: with dir_signal "/s" and id "p1" the word goes into
    // "/s/p1/arkemd.in". The paths must be set before every write, since the logger object is
    // shared and may still hold those of the previous profile.
    std::string folder = Context->dir_signal;
    QmFile::DirAddSlash(folder);
    folder += profile.id + "/";
    LogFileGlobal.SetSignalFile((folder + "arkemd.out").c_str(), (folder + "arkemd.in").c_str());
    LogFileGlobal.WriteSignal(ARKEM_STOP_WORD);
}

GtkListStore* as_store(gpointer object) { return GTK_IS_LIST_STORE(object) ? GTK_LIST_STORE(object) : nullptr; }

// Runs body(i, profile) for every active row of the store, in order, with the
// logger's profile id set to the row's profile; the current row stays on it.
template <class Body>
void for_active_rows(GtkListStore* store, Body body) {
    int rows = ProfileDialog->ListStoreGetNumRows(store);
    // Bounded by both counts because i indexes the store and the profiles alike: with 3 rows and 2
    // profiles only rows 0 and 1 are visited.
    for (int i = 0; i < rows && i < static_cast<int>(Context->profiles.size()); ++i) {
        if (!ProfileDialog->ListStoreGetRowIndex(store, i)) break;
        // Column 4 is the active flag that profile_add_config_data stores.
        int active = 0;
        ProfileDialog->TreeModelGetBoolean(4, &active);
        if (active == 0) continue;
        const QmProfile& profile = Context->profiles[i];
        LogFileGlobal.SetProfileId(profile.id);
        body(profile);
    }
    // Reached only when no body threw; after an error mon_handler clears the id instead.
    LogFileGlobal.ClearProfileId();
}

}  // namespace

void show_error(QmDialog* parent, const QmErr& err) {
    // Logged before the box opens, so the record is written even with no parent and does not wait
    // for the user to close the box.
    LogFileGlobal.PrintErrInLogFile(err);
    if (parent != nullptr) parent->MessageBox("Ошибка", err.GetString().c_str(), GTK_MESSAGE_ERROR, GTK_BUTTONS_OK);
}

QmDialog* make_dialog(const char* window_id) { return new QmDialog(ARKEM_MON_RESOURCE_DIR, ARKEM_MON_GLADE, window_id); }

// The index is checked against the profiles, so callers may use any result that is not negative
// without a further check: with 2 profiles, index 2 comes back as -1.
int32_t selected_profile(GtkTreeView* view) {
    if (!ProfileDialog->TreeViewGetSelection(view, nullptr)) return -1;
    int32_t index = ProfileDialog->TreeModelGetIndex();
    return index >= 0 && index < static_cast<int32_t>(Context->profiles.size()) ? index : -1;
}

void init_combo_box(QmDialog* dialog, const char* combo_id, const std::vector<std::string>& list) {
    for (const std::string& text : list) dialog->ComboBoxTextAppend(combo_id, text.c_str());
}

void init_profile_dialog() {
    profile_add_config_data(GTK_LIST_STORE(ProfileDialog->GetObject("profile_list_store")));
}

// Appends one row per profile in the order of Context->profiles, which is what lets other code
// look a profile up by row number. Columns are 0 default flag, 1 status, 2 name, 3 id, 4 active
// flag; refresh_all_status rewrites column 1 and for_active_rows reads column 4, so the numbers
// must change together. Existing rows are not cleared, so a second call would add duplicates.
void profile_add_config_data(GtkListStore* store) {
    for (const QmProfile& p : Context->profiles) {
        ProfileDialog->ListStoreAppend(store);
        ProfileDialog->ListStoreSetBoolean(store, 0, p.is_default);
        ProfileDialog->ListStoreSetString(store, 1, status_text(p.id));
        ProfileDialog->ListStoreSetString(store, 2, p.name.c_str());
        ProfileDialog->ListStoreSetString(store, 3, p.id.c_str());
        ProfileDialog->ListStoreSetBoolean(store, 4, p.is_active);
    }
}

namespace {
// Source id of the refresh timer, 0 while none is armed.
guint g_refresh_timer = 0;
}  // namespace

bool monitor_start() {
    // Created ahead of the try block, so that a failure while reading the files has a window to be
    // shown over.
    ProfileDialog = make_dialog("window_profile");
    try {
        QmLadder("main", [&] {
            QmErr err;
            err.mess_1 = "Ошибка запуска программы мониторинга службы";
            err.func_1 = "main";
            init_arkem_catalogs(Context, ARKEM_MON_LOG_NAME);
            LogFileGlobal.SetLogFile(Context->log_file.c_str());
            if (!find_config_file(Context)) {
                err.mess_2 = "Отсутствует конфигурационный файл";
                err.func_2 = "find_config_file";
                err.str_param = Context->config_file;
                throw err;
            }
            read_config_file(Context);
            // The profile files are read before the list is built, because the rows copy their
            // values out of the profiles.
            for (size_t i = 0; i < Context->profiles.size(); ++i) read_profile_file(Context, static_cast<int32_t>(i));
            init_profile_dialog();
        });
    } catch (const QmErr& err) {
        show_error(ProfileDialog, err);
        return false;
    }
    ProfileDialog->WindowSetFileIcon(ARKEM_ICON_DIR "/arkemdmon.png");
    ProfileDialog->WindowSetName("Программа мониторинга службы");
    ProfileDialog->Show();
    // Armed only after a successful start; on the failure path the id stays 0 and monitor_stop has
    // no timer to remove.
    g_refresh_timer = g_timeout_add_seconds(ARKEM_REFRESH_SECONDS, refresh_all_status,
                                            ProfileDialog->GetObject("profile_list_store"));
    return true;
}

// Also called after a failed monitor_start. Pending starts, viewer copies and the timer go first,
// since their callbacks use the window and the context deleted below.
void monitor_stop() {
    drop_service_starts();
    drop_viewer_copies();
    if (g_refresh_timer != 0) g_source_remove(g_refresh_timer);
    g_refresh_timer = 0;
    delete ProfileDialog;
    ProfileDialog = nullptr;
    delete Context;
    Context = nullptr;
}

extern "C" {

gboolean refresh_all_status(gpointer data) {
    // An iterator of its own: the timer also fires inside the message boxes
    // of a handler, whose current row must stay where the handler left it.
    if (!GTK_IS_LIST_STORE(data) || Context == nullptr) return TRUE;
    GtkTreeModel* model = GTK_TREE_MODEL(data);
    GtkTreeIter iter;
    size_t i = 0;
    // Rows and profiles advance together, and the walk ends with the shorter of the two.
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok && i < Context->profiles.size();
         ok = gtk_tree_model_iter_next(model, &iter), ++i) {
        gtk_list_store_set(GTK_LIST_STORE(data), &iter, 1, status_text(Context->profiles[i].id), -1);
    }
    // TRUE keeps the timer running; FALSE would remove the source while g_refresh_timer still held
    // its id.
    return TRUE;
}

void button_ok(GtkButton*, GtkWidget* dialog) {
    if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
}

void button_cancel(GtkButton*, GtkWidget* dialog) {
    if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
}

gboolean window_delete_event(GtkWidget*, GdkEvent*, gpointer) {
    if (ProfileDialog != nullptr) ProfileDialog->Quit();
    // TRUE stops GTK from destroying the window itself; it is left for monitor_stop to delete.
    return TRUE;
}

void profile_exit(GtkMenuItem*, gpointer) {
    if (ProfileDialog != nullptr) ProfileDialog->Quit();
}

void profile_start(GtkButton*, GtkTreeView* view) {
    mon_handler("profile_start", [&] {
        int32_t i = selected_profile(view);
        if (i < 0) {
            ProfileDialog->MessageBox("Сообщение", "Для запуска службы необходимо выбрать один из профилей",
                                      GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
            return;
        }
        const QmProfile& profile = Context->profiles[i];
        LogFileGlobal.SetProfileId(profile.id);
        // The state is asked again here, since the status column may be several seconds old.
        if (is_run_program(profile.id)) {
            ProfileDialog->MessageBox("Сообщение", "Служба с выбранным профилем уже запущена", GTK_MESSAGE_INFO,
                                      GTK_BUTTONS_OK);
        } else {
            start_service(profile);
        }
        LogFileGlobal.ClearProfileId();
    });
}

void profile_stop(GtkButton*, GtkTreeView* view) {
    mon_handler("profile_stop", [&] {
        int32_t i = selected_profile(view);
        if (i < 0) {
            ProfileDialog->MessageBox("Сообщение", "Для остановки службы необходимо выбрать один из профилей",
                                      GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
            return;
        }
        const QmProfile& profile = Context->profiles[i];
        LogFileGlobal.SetProfileId(profile.id);
        if (!is_run_program(profile.id)) {
            ProfileDialog->MessageBox("Сообщение", "Служба с выбранным профилем отсутствует среди запущенных служб",
                                      GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
        } else {
            request_stop(profile);
            ProfileDialog->MessageBox("Сообщение",
                                      "Служба будет остановлена после завершения ее работы через определенный "
                                      "период времени, который может занять несколько минут",
                                      GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
        }
        LogFileGlobal.ClearProfileId();
    });
}

void profile_active_start(GtkButton*, gpointer object) {
    GtkListStore* store = as_store(object);
    if (store == nullptr) return;
    mon_handler("profile_active_start", [&] {
        for_active_rows(store, [&](const QmProfile& profile) {
            // A service already running is skipped. An error thrown by a start leaves the loop, so
            // the active rows after it are not started.
            if (!is_run_program(profile.id)) start_service(profile);
        });
    });
}

void profile_active_stop(GtkButton*, gpointer object) {
    GtkListStore* store = as_store(object);
    if (store == nullptr) return;
    mon_handler("profile_active_stop", [&] {
        // Collects whether any request was written, so that one message follows the whole loop in
        // place of one per service, and none appears when nothing was running.
        bool requested = false;
        for_active_rows(store, [&](const QmProfile& profile) {
            // Leaves only the lambda, so the loop goes on with the next active row.
            if (!is_run_program(profile.id)) return;
            request_stop(profile);
            requested = true;
        });
        if (!requested) return;
        ProfileDialog->MessageBox("Сообщение",
                                  "Службы будут остановлены после завершения их работы через определенный период "
                                  "времени, который может занять несколько минут",
                                  GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
    });
}

void profile_about(GtkMenuItem*, gpointer) {
    mon_handler("profile_about", [&] {
        // The slot deletes the dialog and resets AboutDialog when the body ends, by an exception
        // too.
        MonDialogSlot slot(AboutDialog, "dialog_about");
        AboutDialog->WindowSetName("Окно с информацией о программе");
        AboutDialog->SetLabel("label_about", "Программа мониторинга Vaderuv\nВерсия 1.0.1");
        AboutDialog->Run();
    });
}

}  // extern "C"
