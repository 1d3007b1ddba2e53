// File and folder choosers, modal over the dialog's window.
#include <cstring>

#include "qm_dialog.h"

namespace {
// A null title becomes an empty one. Callers compare the result with GTK_RESPONSE_ACCEPT, so
// closing the window counts as a refusal just like the cancel button. The caller destroys the
// widget.
GtkWidget* new_chooser(GtkWidget* parent, const char* title, GtkFileChooserAction action) {
    GtkWidget* chooser = gtk_file_chooser_dialog_new(title ? title : "", GTK_WINDOW(parent), action, "Отменить",
                                                     GTK_RESPONSE_CANCEL, "Установить", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    return chooser;
}

// Copies a GLib-allocated string and frees the original, so the argument must not be used
// afterwards. Null gives an empty string.
std::string take(char* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}
}  // namespace

// Returns the GTK response, or -1 when there is no window or the action is out of range. Only
// acceptance can fill *path; that string then belongs to the caller, who releases it with g_free,
// as Free does.
int QmDialog::GetFileNameExt(const char* title, int action, const char* initial, char** path) {
    if (path != nullptr) *path = nullptr;
    if (m_dialog_window == nullptr || action < GTK_FILE_CHOOSER_ACTION_OPEN ||
        action > GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER) {
        return -1;
    }
    GtkWidget* chooser = new_chooser(m_dialog_window, title, static_cast<GtkFileChooserAction>(action));
    if (initial != nullptr && *initial != '\0') gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), initial);
    int response = gtk_dialog_run(GTK_DIALOG(chooser));
    // The name has to be read before the chooser is destroyed below.
    if (response == GTK_RESPONSE_ACCEPT && path != nullptr) *path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    gtk_widget_destroy(chooser);
    return response;
}

int QmDialog::GetFileName(const char* title, const char* initial, char** path) {
    return GetFileNameExt(title, GTK_FILE_CHOOSER_ACTION_SAVE, initial, path);
}

// Both outputs are cleared before the inputs are read, so they must be different strings from
// folder and name. They stay empty unless the user accepts.
bool run_save_chooser(QmDialog* dialog, const char* title, const std::string& folder, const std::string& name,
                      std::string& out_folder, std::string& out_name) {
    out_folder.clear();
    out_name.clear();
    if (dialog == nullptr || dialog->m_dialog_window == nullptr) return false;
    GtkWidget* chooser = new_chooser(dialog->m_dialog_window, title, GTK_FILE_CHOOSER_ACTION_SAVE);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
    bool accepted = gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT;
    if (accepted) {
        // GTK may return null here, for instance when the folder has no local path; take turns
        // that into an empty string.
        out_folder = take(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser)));
        out_name = take(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser)));
    }
    gtk_widget_destroy(chooser);
    return accepted;
}

bool QmDialog::GetFileNameSave(const char* title, const std::string& folder, const std::string& name,
                               std::string& out_folder, std::string& out_name) {
    return run_save_chooser(this, title, folder, name, out_folder, out_name);
}

bool QmDialog::GetFileNameSave(const char* title, const std::string& folder, const std::string& name,
                               std::string& out_path) {
    out_path.clear();
    std::string chosen_folder, chosen_name;
    if (!run_save_chooser(this, title, folder, name, chosen_folder, chosen_name)) return false;
    out_path = chosen_folder;
    // The slash is added only where it is missing: "/home/a" and "b.txt" give "/home/a/b.txt",
    // while the root "/" gives "/b.txt". An empty folder leaves the bare name.
    if (!out_path.empty() && out_path.back() != '/') out_path += '/';
    out_path += chosen_name;
    return true;
}

// Success means at least one name was returned, not merely that the user accepted. The folder is
// filled only in that case.
bool QmDialog::GetFilesFromDir(const char* title, const std::string& folder, std::string& out_folder,
                               std::vector<std::string>& out_names) {
    out_names.clear();
    out_folder.clear();
    if (m_dialog_window == nullptr) return false;
    GtkWidget* chooser = new_chooser(m_dialog_window, title, GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    bool accepted = gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT;
    if (accepted) {
        GSList* paths = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
        for (GSList* p = paths; p != nullptr; p = p->next) {
            const char* path = static_cast<const char*>(p->data);
            // Keeps what follows the last slash, so "/tmp/a.txt" is stored as "a.txt".
            const char* slash = strrchr(path, '/');
            out_names.emplace_back(slash ? slash + 1 : path);
        }
        // The names were copied above, so the list and its strings can go together.
        g_slist_free_full(paths, g_free);
        if (!out_names.empty()) out_folder = take(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser)));
    }
    gtk_widget_destroy(chooser);
    return !out_names.empty();
}
