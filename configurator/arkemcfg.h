#pragma once
// The configurator arkemdcfg: its global state, its start-up, the profile
// list window, the common save, and the suggestion lists and input checks
// that every dialog of the program uses. GUI handlers are extern "C" and
// exported from the program, so that GtkBuilder connects them by name.

#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qm_dialog.h"
#include "qm_err.h"
#include "qm_model.h"
#include "result_view.h"

// ---- global state -------------------------------------------------------------
extern QmContext* Context;

extern QmDialog* ProfileDialog;
extern QmDialog* Enter2Dialog;
extern QmDialog* SettingsDialog;
extern QmDialog* ConfigDialog;
extern QmDialog* ActiveDialog;
extern QmDialog* ConsoleDialog;
extern QmDialog* SendDialog;
extern QmDialog* CopyDialog;
extern QmDialog* RunprogDialog;
extern QmDialog* ExistDialog;
extern QmDialog* SubjectDialog;
extern QmDialog* QueueDialog;
extern QmDialog* AllowDialog;
extern QmDialog* AdrsDialog;
extern QmDialog* AddressDialog;
extern QmDialog* AboutDialog;
extern QmDialog* CryptoDialog;

// Suggestion lists of the editable combo boxes.
using QmTexts = std::vector<std::string>;
extern QmTexts init_profile_name, init_profile_id, init_recv_ip, init_action_name, init_console_prog, init_send_ip,
    init_send_domen, init_active_file, init_run_prog, init_run_param, init_exist_content, init_admit_filter,
    init_net_device, init_tun_device, init_recv_domen, init_sub_net, init_local_adr, init_virtual_adr, init_virtual_ip,
    init_sub_dir;

// Builder ids of the profile configuration dialog, one group per
// initialization kind, switched sensitive or not as a whole.
extern QmTexts init_timer_id, init_file_id, init_recv_id, init_modify_id, init_client_id, init_server_id,
    init_gw_client_id, init_gw_server_id, init_fc_id, init_fs_id;

// Sets every list and group to its value at program start; runs before main.
void init_config_gui_globals();

// ---- program and profile list -------------------------------------------------
inline constexpr const char* ARKEM_CFG_RESOURCE_DIR = "/korvenia/arkem";
inline constexpr const char* ARKEM_CFG_GLADE = "arkemcfg.glade";
inline constexpr const char* ARKEM_CFG_LOG_NAME = "arkemdcfg.log";
inline constexpr const char* ARKEM_DEFAULT_PROFILE_NAME = "Профиль системы Дорнавелия";
inline constexpr const char* ARKEM_DEFAULT_PROFILE_ID = "arkemd_profile_0";

// A new dialog of the program's description; the caller deletes it.
QmDialog* make_dialog(const char* window_id);
// Writes every profile file, then the configuration file; the first failure
// stops the save, is logged and shown in an "Ошибка" box over parent.
// Returns whether everything was written. Never throws.
bool save_all_config_data(QmDialog* parent);
// Runs a save that a mark of the profile list left waiting for the pointer
// button's release (at the program's end).
void finish_deferred_save();
void fill_profile_list_store(GtkListStore* store);
void init_profile_dialog();
void profile_add_data(GtkListStore* store, bool is_default, const char* name, const char* id, bool is_active);

// Start-up steps after gtk_init: the main window, the folders and the log,
// the configuration and profile files, the suggestion lists and the list;
// false (after the error was logged and shown) when the program must end.
bool configurator_start();
// Deletes the main window and the context.
void configurator_stop();

// The rename dialog's m_user_data: the row being renamed, its index first, so
// that the record's address is also the skip index of the identifier check.
struct QmEnterRow {
    int32_t index = -1;
    GtkTreeIter iter{};
};

// Logs an error and shows it in an "Ошибка" box over the dialog.
void show_error(QmDialog* parent, const QmErr& err);

// ---- suggestion lists and input checks ----------------------------------------
void add_string_to_vector(const std::string& text, QmTexts& list);
void add_vector_to_vector(const QmTexts& source, QmTexts& target);
void profile_set_vector(QmContext* context, QmTexts& names, QmTexts& ids);
void init_globsl_combo_box(QmContext* context);
void init_combo_box(QmDialog* dialog, const char* combo_id, const QmTexts& list);
bool id_already_exist(QmContext* context, const std::string& id, const int32_t* skip_index);
void make_arkem_catalog(QmDialog* dialog, const std::string& folder);

// A refusal: the "Сообщение" box over the dialog, then the focus on the
// widget; always true.
bool refuse_info(QmDialog* dialog, const char* focus_id, const char* text);
bool entry_is_empty(QmDialog* dialog, const char* entry_id);
bool entry_is_spam(QmDialog* dialog, const char* entry_id);
// A folder entry that holds a path not from "/" (string_is_relative_path):
// refused with a message, the focus on the entry. Empty passes.
bool entry_not_from_root(QmDialog* dialog, const char* entry_id);
bool entry_not_id(QmDialog* dialog, const char* entry_id);
bool is_error_ip(QmDialog* dialog, const char* focus_id, const char* text);
bool is_error_net(QmDialog* dialog, const char* focus_id, const char* text);
bool is_error_ip_net(QmDialog* dialog, const char* focus_id, const char* text);
bool error_test_ip_or_domen(QmDialog* dialog, const char* ip_entry_id, const char* domen_entry_id);

// ---- profile configuration dialog ---------------------------------------------
// Opens the dialog for the selected row of the main window's profile view
// and returns once it is closed; commits only on "Сохранить".
void profile_configure(GtkTreeView* view);
void set_sensitive_init(QmDialog* dialog, const QmTexts& group, int on);
// The TLS server's admission sub-rules on the open configuration dialog.
void check_init_server();
// Choosers behind the entry icons: a folder into the entry; a file whose
// name (not its folder) goes into the file entry, started in the folder
// that the folder entry names (none when null or blank).
void choice_catalog(QmDialog* dialog, const char* entry_id);
void choice_file(QmDialog* dialog, const char* folder_entry_id, const char* file_entry_id);
// Address checks of "Сохранить" on the configuration dialog's entry; true,
// after the message and the focus, when the text is refused. Blank passes.
bool is_error_config_ip(QmDialog* dialog, const char* tab, const char* section, const char* entry_id);
bool is_error_config_ip_net(QmDialog* dialog, const char* tab, const char* section, const char* entry_id);
bool is_error_config_folder(QmDialog* dialog, const char* tab, const char* section, const char* entry_id);

// ---- action list and action editors -------------------------------------------
// Edits a new action and puts it into the list and the working copy at the
// position, or at the end when not inserting or the position is outside.
void active_add_and_insert(GtkListStore* store, bool insert, int position);
// The active flag, type and name of dialog_active into the action and into
// the row under the configuration dialog's current row iterator.
void active_save_data(GtkListStore* store, QmAction& action);
void active_replace(GtkTreeView* view);
// The parameter editors: true, with the part changed, on OK.
bool set_action_console(QmConsole& part);
bool set_action_send(QmSend& part);
bool set_action_copy(QmCopy& part);
bool set_action_runprog(QmRunprog& part);
bool set_action_exist(QmExist& part);

// ---- handlers -----------------------------------------------------------------
extern "C" {
void button_ok(GtkButton* button, GtkWidget* dialog);
void button_cancel(GtkButton* button, GtkWidget* dialog);
void programm_exit(GtkMenuItem* item, gpointer data);
gboolean window_delete_event(GtkWidget* window, GdkEvent* event, gpointer data);
void profile_settings(GtkMenuItem* item, gpointer data);
void profile_create(GtkButton* button, GtkListStore* store);
void profile_rename(GtkButton* button, GtkTreeView* view);
void profile_delete(GtkButton* button, GtkTreeView* view);
void profile_default_taggle(GtkCellRendererToggle* cell, gchar* path, GtkListStore* store);
void profile_active_taggle(GtkCellRendererToggle* cell, gchar* path, GtkListStore* store);
void enter_2_ok(GtkButton* button, GtkWidget* dialog);

void profile_configure_press(GtkButton* button, GtkTreeView* view);
void profile_configure_click(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn* column, gpointer data);
void config_ok(GtkButton* button, GtkWidget* dialog);
void toggle_init_timer(GtkToggleButton* button, gpointer data);
void toggle_init_file(GtkToggleButton* button, gpointer data);
void toggle_init_recv(GtkToggleButton* button, gpointer data);
void toggle_init_modify(GtkToggleButton* button, gpointer data);
void toggle_init_client(GtkToggleButton* button, gpointer data);
void toggle_init_server(GtkToggleButton* button, gpointer data);
void toggle_init_gw_client(GtkToggleButton* button, gpointer data);
void toggle_init_gw_server(GtkToggleButton* button, gpointer data);
void toggle_init_fc(GtkToggleButton* button, gpointer data);
void toggle_init_fs(GtkToggleButton* button, gpointer data);
void toggle_debug_log(GtkToggleButton* button, gpointer data);
void toggle_error_save(GtkToggleButton* button, gpointer data);
void toggle_crypto_init(GtkToggleButton* button, gpointer data);
void toggle_tls_recv(GtkToggleButton* button, gpointer data);
void toggle_server_need_cert(GtkToggleButton* button, gpointer data);
void toggle_use_admission_list(GtkToggleButton* button, gpointer data);
void press_catalog_log(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_error_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_error_file(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_catalog_archive_in(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_catalog_archive_out(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_catalog_error_in(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_init_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_mask_file(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_recv_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_modify_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_modify_file(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void fill_crypt_context(GtkButton* button, gpointer data);
void crypto_ok(GtkButton* button, GtkWidget* dialog);

void active_activ_taggle(GtkCellRendererToggle* cell, gchar* path, GtkListStore* store);
void active_add(GtkButton* button, GtkListStore* store);
void active_insert(GtkButton* button, GtkTreeView* view);
void active_replace_press(GtkButton* button, GtkTreeView* view);
void active_replace_click(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn* column, gpointer data);
void active_delete(GtkButton* button, GtkTreeView* view);
void active_top(GtkButton* button, GtkTreeView* view);
void active_up(GtkButton* button, GtkTreeView* view);
void active_down(GtkButton* button, GtkTreeView* view);
void active_bottom(GtkButton* button, GtkTreeView* view);
void active_ok(GtkButton* button, GtkWidget* dialog);
void press_active_customize(GtkButton* button, gpointer data);
void console_ok(GtkButton* button, GtkWidget* dialog);
void send_ok(GtkButton* button, GtkWidget* dialog);
void copy_ok(GtkButton* button, GtkWidget* dialog);
void runprog_ok(GtkButton* button, GtkWidget* dialog);
void exist_ok(GtkButton* button, GtkWidget* dialog);
void toggle_tls(GtkToggleButton* button, gpointer data);
void press_send_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_send_file(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_copy_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_copy_file(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_copy_catalog_to(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_exist_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_exist_file(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
}

// ---- admission-list editors ---------------------------------------------------
// Kinds of list edited in dialog_admit: 0 the TLS server's admit list, 1 the
// gateway server's, 2 the file client's queues, 3 the file server's clients,
// 4 and 5 one client's certificates and queues.
void edit_admit_list_ext(uint32_t kind, int32_t client_index, std::vector<QmAllow>* clients);
GtkListStore* get_admit_list_store(QmDialog* window, uint32_t kind);
GtkTreeView* get_admit_tree_view(QmDialog* window, uint32_t kind);
// The item dialog of the kind, created into its global pointer (returned).
QmDialog*& make_dialog_admit(uint32_t kind);
void fill_admit_user(QmDialog* window, GtkListStore* store, bool clear_mark, const QmAdmit& admit, uint32_t kind);
void fill_admit_queue(QmDialog* window, GtkListStore* store, bool clear_mark, const QmQueue& queue);
void fill_admit_allow(QmDialog* window, GtkListStore* store, bool clear_mark, const QmAllow& client);
void assign_admit_subject(QmDialog* item, QmAdmit& admit, uint32_t kind);
void assign_admit_queue(QmDialog* item, QmQueue& queue);
void assign_admit_allow(QmDialog* item, QmAllow& client);
bool queue_already_exist(const std::vector<QmQueue>& list, const std::string& id, const int32_t* skip_index);
bool allow_already_exist(const std::vector<QmAllow>& list, const std::string& login, const int32_t* skip_index);
int get_num_v_selected(QmDialog* window, GtkTreeModel* model, int rows, int column);
void status_toggle(QmDialog* window, GtkTreeModel* model, const char* path, int column);
void select_all(QmDialog* window, GtkTreeModel* model, int column, bool value);
void get_subject_name(const char* entry_id);
void set_sensitive_subject(bool on);
// Deletes the marked rows of a list window's view and their entries, after
// the hint (none marked) or the question; shared by both list editors.
template <class T>
void delete_marked_rows(QmDialog* window, GtkListStore* store, std::vector<T>& list);

// ---- address-list editors -----------------------------------------------------
void edit_list_adrs_ext(bool server_side, bool is_virtual);
void fill_adrs_address(GtkListStore* store, bool clear_mark, const QmListAdrs& entry, bool is_virtual);
void assign_adrs_address(QmListAdrs& entry, bool is_virtual);

extern "C" {
void edit_admit_list(GtkButton* button, gpointer data);
void edit_admit_list_gw(GtkButton* button, gpointer data);
void edit_admit_fc_queue(GtkButton* button, gpointer data);
void edit_admit_fs_allow(GtkButton* button, gpointer data);
void edit_admit_fs_cert(GtkButton* button, gpointer data);
void edit_admit_fs_que(GtkButton* button, gpointer data);
void admit_status_toggle(GtkCellRendererToggle* cell, gchar* path, gpointer data);
void admit_find(GtkButton* button, gpointer data);
void admit_next(GtkButton* button, gpointer data);
void admit_select_find(GtkButton* button, gpointer data);
void admit_add_user(GtkButton* button, gpointer data);
void admit_rename_user(GtkButton* button, gpointer data);
void admit_delete_user(GtkButton* button, gpointer data);
void admit_select_all(GtkButton* button, gpointer data);
void admit_unselect_all(GtkButton* button, gpointer data);
void press_subject_name(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_subject_name_2(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void toggle_use_server(GtkToggleButton* button, gpointer data);
void press_in_dir_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_out_dir_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void press_ticket_catalog(GtkEntry* entry, GtkEntryIconPosition position, GdkEvent* event, gpointer data);
void subject_ok(GtkButton* button, GtkWidget* dialog);
void subject_ok_2(GtkButton* button, GtkWidget* dialog);
void queue_ok(GtkButton* button, GtkWidget* dialog);
void allow_ok(GtkButton* button, GtkWidget* dialog);

void edit_adrs_list_client(GtkButton* button, gpointer data);
void edit_adrs_list_server(GtkButton* button, gpointer data);
void edit_virtual_list_client(GtkButton* button, gpointer data);
void edit_virtual_list_server(GtkButton* button, gpointer data);
void adrs_add_address(GtkButton* button, GtkListStore* store);
void adrs_rename_address(GtkButton* button, GtkTreeView* view);
void adrs_delete_address(GtkButton* button, GtkListStore* store);
void adrs_status_toggle(GtkCellRendererToggle* cell, gchar* path, GtkListStore* store);
void adrs_select_all(GtkButton* button, GtkListStore* store);
void adrs_unselect_all(GtkButton* button, GtkListStore* store);
void address_ok(GtkButton* button, GtkWidget* dialog);

void admit_print(GtkButton* button, gpointer data);
void adrs_print(GtkButton* button, gpointer data);
void profile_about(GtkMenuItem* item, gpointer data);
}

template <class T>
void delete_marked_rows(QmDialog* window, GtkListStore* store, std::vector<T>& list) {
    int rows = window->ListStoreGetNumRows(store);
    int marked = get_num_v_selected(window, GTK_TREE_MODEL(store), rows, 0);
    if (marked == 0) {
        window->MessageBox("Сообщение", "Удаляемые записи нужно отметить в колонке [v]", GTK_MESSAGE_INFO,
                           GTK_BUTTONS_OK);
        return;
    }
    char question[512];
    snprintf(question, sizeof question, "Вы действительно хотите удалить (%d) записей из списка?", marked);
    if (window->MessageBox("Вопрос", question, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO) != GTK_RESPONSE_YES) return;
    // From the last row to the first, so the indexes still to visit hold.
    for (int i = rows - 1; i >= 0; --i) {
        if (!window->ListStoreGetRowIndex(store, i)) continue;
        int mark = 0;
        window->TreeModelGetBoolean(0, &mark);
        if (mark == 0) continue;
        if (static_cast<size_t>(i) < list.size()) list.erase(list.begin() + i);
        window->ListStoreDeleteIter(store);
    }
}
