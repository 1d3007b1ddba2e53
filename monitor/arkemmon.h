#pragma once
// The monitor arkemdmon: its global state, its start-up, the profile list
// with the service status of every profile, and the handlers that start and
// stop services, show their logs and print profile settings. GUI handlers
// are extern "C" and exported from the program, so that GtkBuilder connects
// them by name.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "qm_dialog.h"
#include "qm_err.h"
#include "qm_fd.h"
#include "qm_model.h"
#include "result_view.h"

// ---- global state -------------------------------------------------------------
extern QmContext* Context;
extern QmDialog* ProfileDialog;
extern QmDialog* ViewLogDialog;
extern QmDialog* AboutDialog;

// The service program that "Запустить службу" starts; the installed arkemd
// unless a test points it at the build tree's program.
extern std::string ServiceProgram;

inline constexpr const char* ARKEM_MON_RESOURCE_DIR = "/korvenia/arkem";
inline constexpr const char* ARKEM_MON_GLADE = "arkemmon.glade";
inline constexpr const char* ARKEM_MON_LOG_NAME = "arkemdmon.log";
inline constexpr const char* ARKEM_STATUS_RUNNING = "Запущена";
inline constexpr const char* ARKEM_STATUS_STOPPED = "Не запущена";
inline constexpr const char* ARKEM_STOP_WORD = "STOP";
inline constexpr unsigned ARKEM_REFRESH_SECONDS = 8;

// ---- program and profile list -------------------------------------------------
// A new dialog of the monitor's description; the caller deletes it.
QmDialog* make_dialog(const char* window_id);
void init_profile_dialog();
void profile_add_config_data(GtkListStore* store);
// Start-up steps after gtk_init: the main window, the folders and the log,
// the configuration and profile files, the list and the refresh timer;
// false (after the error was logged and shown) when the program must end.
bool monitor_start();
// Removes the timer, deletes the main window and the context.
void monitor_stop();

// Starts the service program for the profile id; its end is watched from the
// main loop: a failure (exit code not 0) is logged and shown in an error box
// with the program's standard-error text, a success marks the profile's row.
// Throws QmErr when the program cannot be started at all.
void start_service_watched(const std::string& program, const std::string& id);
// Starts whose program has not ended yet; dropping them stops the watching.
int pending_service_starts();
void drop_service_starts();

// Starts the viewer program on a copy of a log of the open log window
// (start_viewer) made on another thread: the windows answer while it is
// made, and the viewer starts from the main loop once it is. A failure is
// logged and shown over the log window, or over the main window once that
// one is closed, the record naming the window's profile. Dropping the
// copies not yet done lets no viewer start when they end.
void start_viewer_copying(const std::string& viewer, QmSourceFd log);
void drop_viewer_copies();

// Logs an error and shows it in an "Ошибка" box over the dialog.
void show_error(QmDialog* parent, const QmErr& err);

// Appends every text of the list to the combo box.
void init_combo_box(QmDialog* dialog, const char* combo_id, const std::vector<std::string>& list);

// ---- handlers -----------------------------------------------------------------
extern "C" {
gboolean refresh_all_status(gpointer store);
void button_ok(GtkButton* button, GtkWidget* dialog);
void button_cancel(GtkButton* button, GtkWidget* dialog);
gboolean window_delete_event(GtkWidget* window, GdkEvent* event, gpointer data);
void profile_exit(GtkMenuItem* item, gpointer data);
void profile_start(GtkButton* button, GtkTreeView* view);
void profile_stop(GtkButton* button, GtkTreeView* view);
void profile_active_start(GtkButton* button, gpointer store);
void profile_active_stop(GtkButton* button, gpointer store);
void profile_about(GtkMenuItem* item, gpointer data);

void profile_view_log(GtkButton* button, GtkTreeView* view);
void view_log(const char* entry_id, int folder_kind);
void view_log_error(GtkButton* button, gpointer data);
void view_log_input(GtkButton* button, gpointer data);
void view_debug_log(GtkButton* button, gpointer data);
void view_log_cfg_error(GtkButton* button, gpointer data);
void view_log_mon_error(GtkButton* button, gpointer data);
void clear_log(const char* entry_id, const char* combo_id, const char* stem);
void clear_debug_log(GtkButton* button, gpointer data);

void print_selected(GtkMenuItem* item, GtkTreeView* view);
void print_actived(GtkMenuItem* item, gpointer store);
void print_all(GtkMenuItem* item, gpointer store);
}
