// The main window: the profile list and its operations, the settings
// dialog, the shared OK and Cancel handlers, the exit, and the common save.
#include <cstdio>
#include <exception>

#include "arkemcfg.h"
#include "cfg_handler.h"
#include "profile_file.h"
#include "qm_config_file.h"
#include "qm_file.h"

namespace {
GtkListStore* profile_store() { return GTK_LIST_STORE(ProfileDialog->GetObject("profile_list_store")); }

// Offers every profile's name and identifier in the entry dialog.
void fill_enter_2_suggestions(QmDialog* dialog) {
    // The two shared vectors are set at each opening of the dialog, so profiles created or renamed
    // since the last one are offered too.
    profile_set_vector(Context, init_profile_name, init_profile_id);
    init_combo_box(dialog, "combo_enter_2_name", init_profile_name);
    init_combo_box(dialog, "combo_enter_2_id", init_profile_id);
}

// The selected row of the profile view: its index into profiles, -1 when none.
int32_t selected_profile(GtkTreeView* view) {
    // A row number is also the index into Context->profiles, so rows and vector must keep the same
    // order. The range check turns a row without a profile into -1: with 3 profiles, 0 to 2 pass
    // and 3 gives -1.
    if (!ProfileDialog->TreeViewGetSelection(view, nullptr)) return -1;
    int32_t index = ProfileDialog->TreeModelGetIndex();
    return index >= 0 && index < static_cast<int32_t>(Context->profiles.size()) ? index : -1;
}
// A save asked for by a mark of the list while the pointer button that set
// it is still down. Its error box must not run inside the view's press
// handling: the view would count the press as never finished and take the
// next click on the list for a double click (the row's dialog opening
// unasked). It runs once the button is up.
guint g_deferred_save = 0;

bool pointer_button_down() {
    // Each step on the way to the pointer may yield null. The answer is then false, which lets the
    // waiting save run instead of keeping its timer going for good.
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* root = display != nullptr ? gdk_screen_get_root_window(gdk_display_get_default_screen(display)) : nullptr;
    if (pointer == nullptr || root == nullptr) return false;
    GdkModifierType mask = GdkModifierType(0);
    // Asks for the state at this moment, not that of a past event. Any one of the three buttons
    // counts as down.
    gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
    return (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
}

gboolean run_deferred_save(gpointer) {
    // G_SOURCE_CONTINUE keeps the timer, so the button is tested again at the next 20 ms tick.
    if (pointer_button_down()) return G_SOURCE_CONTINUE;
    // Cleared before the save, because its error box may let further events in: a mark set then
    // must be able to start a timer of its own.
    g_deferred_save = 0;
    if (ProfileDialog != nullptr) handler("save_all_config_data", [] { save_all_config_data(ProfileDialog); });
    return G_SOURCE_REMOVE;
}

// Saves now, or, inside the handling of a pointer press, after it.
void save_after_mark() {
    // GTK hands out a copy that the caller must free, or null when no event is being handled. The
    // type is therefore read into pressed before the free. A mark set from the keyboard is no
    // pointer press and is saved at once.
    GdkEvent* event = gtk_get_current_event();
    const bool pressed = event != nullptr && (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS ||
                                              event->type == GDK_3BUTTON_PRESS);
    if (event != nullptr) gdk_event_free(event);
    if (!pressed) {
        save_all_config_data(ProfileDialog);
    } else if (g_deferred_save == 0) {
        // One timer serves several marks. The save writes Context as it stands once the button is
        // up, so a second mark made before then is included.
        g_deferred_save = g_timeout_add(20, run_deferred_save, nullptr);
    }
}
}  // namespace

void finish_deferred_save() {
    // Called at the end of the program, when the main loop no longer runs the timer; without it
    // the last mark would be lost. The source is removed before the save so that the same save
    // cannot run twice.
    if (g_deferred_save == 0) return;
    g_source_remove(g_deferred_save);
    g_deferred_save = 0;
    if (ProfileDialog != nullptr) save_all_config_data(ProfileDialog);
}

void show_error(QmDialog* parent, const QmErr& err) {
    // Logged before the box, which waits for the user. With a null parent the log entry is all
    // there is.
    LogFileGlobal.PrintErrInLogFile(err);
    if (parent != nullptr) parent->MessageBox("Ошибка", err.GetString().c_str(), GTK_MESSAGE_ERROR, GTK_BUTTONS_OK);
}

// The caller owns the result; configurator_stop deletes the one kept in ProfileDialog.
QmDialog* make_dialog(const char* window_id) { return new QmDialog(ARKEM_CFG_RESOURCE_DIR, ARKEM_CFG_GLADE, window_id); }

// Returns true only when no write has thrown. The first failure ends the save: files already
// written stay as they are, the later ones are not reached, and the changes in Context are not
// taken back.
bool save_all_config_data(QmDialog* parent) {
    try {
        QmLadder("save_all_config_data", [&] {
            // The profile files first: a configuration file that names a
            // profile without a file would stop the next start of both GUI
            // programs.
            for (size_t i = 0; i < Context->profiles.size(); ++i) write_profile_file(Context, static_cast<int32_t>(i));
            write_config_file(Context);
        });
        return true;
    } catch (const QmErr& err) {
        show_error(parent, err);
    } catch (...) {
    }
    return false;
}

void fill_profile_list_store(GtkListStore* store) {
    // Limits the rows to what both the vector and quantity cover. With 2 profiles and a quantity
    // of 3 the count is 2; a negative quantity is raised to 0 first, as the cast to size_t would
    // turn it into a huge number.
    size_t count = std::min(Context->profiles.size(), static_cast<size_t>(std::max(Context->quantity, 0)));
    for (size_t i = 0; i < count; ++i) {
        const QmProfile& p = Context->profiles[i];
        // The row is added directly and not through profile_add_data, which would push the profile
        // into Context a second time.
        ProfileDialog->ListStoreAppend(store);
        ProfileDialog->ListStoreSetBoolean(store, 0, p.is_default);
        ProfileDialog->ListStoreSetString(store, 1, p.name.c_str());
        ProfileDialog->ListStoreSetString(store, 2, p.id.c_str());
        ProfileDialog->ListStoreSetBoolean(store, 3, p.is_active);
    }
}

void init_profile_dialog() {
    GtkListStore* store = profile_store();
    // Without a configuration file the list starts with one default, inactive profile. It exists
    // only in memory until some later operation saves. A configuration that was found but has a
    // quantity below 1 leaves the list empty.
    if (!Context->config_found) {
        profile_add_data(store, true, ARKEM_DEFAULT_PROFILE_NAME, ARKEM_DEFAULT_PROFILE_ID, false);
    } else if (Context->quantity >= 1) {
        fill_profile_list_store(store);
    }
}

// Adds the profile to the list and to Context together, so that the new row number equals the new
// index. A null name or identifier becomes an empty string.
void profile_add_data(GtkListStore* store, bool is_default, const char* name, const char* id, bool is_active) {
    QmProfile profile;
    profile.is_default = is_default;
    profile.name = name ? name : "";
    profile.id = id ? id : "";
    profile.is_active = is_active;
    ProfileDialog->ListStoreAppend(store);
    ProfileDialog->ListStoreSetBoolean(store, 0, is_default);
    ProfileDialog->ListStoreSetString(store, 1, profile.name.c_str());
    ProfileDialog->ListStoreSetString(store, 2, profile.id.c_str());
    ProfileDialog->ListStoreSetBoolean(store, 3, is_active);
    // Comes last because the move empties profile, whose strings the setters above still read.
    Context->profiles.push_back(std::move(profile));
}

extern "C" {

// The response is the value that the handlers compare with GTK_RESPONSE_OK after Run. The type
// check is also false for null, so a click that brings no dialog does nothing.
void button_ok(GtkButton*, GtkWidget* dialog) {
    if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
}

// The handlers test for OK alone, so cancelling and closing a dialog both leave the data
// unchanged.
void button_cancel(GtkButton*, GtkWidget* dialog) {
    if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
}

void programm_exit(GtkMenuItem*, gpointer) {
    if (ProfileDialog != nullptr) ProfileDialog->Quit();
}

gboolean window_delete_event(GtkWidget*, GdkEvent*, gpointer) {
    if (ProfileDialog != nullptr) ProfileDialog->Quit();
    // TRUE keeps GTK from destroying the window itself. It is still needed after the main loop, by
    // finish_deferred_save for its error box and by configurator_stop, which deletes it.
    return TRUE;
}

void profile_settings(GtkMenuItem*, gpointer) {
    handler("profile_settings", [&] {
        DialogSlot slot(SettingsDialog, "dialog_settings");
        SettingsDialog->SetEntry("entry_log_editor", Context->editor.c_str());
        if (SettingsDialog->Run() != GTK_RESPONSE_OK) return;
        // An empty text is accepted here. It is refused only when the viewer is to be started, by
        // test_exist_start_program.
        Context->editor = SettingsDialog->GetEntry("entry_log_editor");
        save_all_config_data(SettingsDialog);
    });
}

void profile_create(GtkButton*, GtkListStore* store) {
    handler("profile_create", [&] {
        DialogSlot slot(Enter2Dialog, "dialog_enter_2");
        Enter2Dialog->WindowSetName("Окно ввода данных");
        Enter2Dialog->SetLabel("label_enter_2_profile", "Создание профиля");
        fill_enter_2_suggestions(Enter2Dialog);
        // Null stands for a new profile; profile_rename puts the address of its row here instead.
        Enter2Dialog->m_user_data = nullptr;
        if (Enter2Dialog->Run() != GTK_RESPONSE_OK) return;
        // Counted before the new row is added. Only a profile created in an empty list becomes the
        // default, so an existing default is not joined by a second one.
        bool first = ProfileDialog->ListStoreGetNumRows(store) == 0;
        profile_add_data(store, first, Enter2Dialog->GetEntry("entry_enter_2_name"),
                         Enter2Dialog->GetEntry("entry_enter_2_id"), false);
        save_all_config_data(Enter2Dialog);
    });
}

void profile_rename(GtkButton*, GtkTreeView* view) {
    handler("profile_rename", [&] {
        // Declared before slot and so destroyed after it: the pointer put into m_user_data stays
        // valid for as long as slot lives.
        QmEnterRow row;
        row.index = selected_profile(view);
        if (row.index < 0) return;
        // Taken right after selected_profile, before another call on ProfileDialog can move the
        // iterator it left there.
        row.iter = ProfileDialog->m_iter;
        // A reference into the vector: adding or erasing a profile before its last use below would
        // make it invalid.
        QmProfile& profile = Context->profiles[row.index];
        DialogSlot slot(Enter2Dialog, "dialog_enter_2");
        Enter2Dialog->WindowSetName("Окно ввода данных");
        Enter2Dialog->SetLabel("label_enter_2_profile", "Переименование профиля");
        fill_enter_2_suggestions(Enter2Dialog);
        if (!profile.name.empty()) Enter2Dialog->SetEntry("entry_enter_2_name", profile.name.c_str());
        if (!profile.id.empty()) Enter2Dialog->SetEntry("entry_enter_2_id", profile.id.c_str());
        // The identifier names the profile's files: it cannot change.
        Enter2Dialog->SetSensitive("entry_enter_2_id", 0);
        Enter2Dialog->SetSensitive("combo_enter_2_id", 0);
        Enter2Dialog->m_user_data = &row;
        if (Enter2Dialog->Run() != GTK_RESPONSE_OK) return;
        GtkListStore* store = profile_store();
        // The setters below take no row argument, so the row has to be located again after the
        // dialog has run.
        if (!ProfileDialog->ListStoreGetRowIndex(store, row.index)) return;
        std::string name = Enter2Dialog->GetEntry("entry_enter_2_name");
        std::string id = Enter2Dialog->GetEntry("entry_enter_2_id");
        // An emptied name field keeps the old name instead of clearing it.
        if (!name.empty()) {
            profile.name = name;
            ProfileDialog->ListStoreSetString(store, 1, name.c_str());
        }
        if (!id.empty()) {
            profile.id = id;
            ProfileDialog->ListStoreSetString(store, 2, id.c_str());
        }
        save_all_config_data(Enter2Dialog);
    });
}

void profile_delete(GtkButton*, GtkTreeView* view) {
    handler("profile_delete", [&] {
        int32_t index = selected_profile(view);
        if (index < 0) return;
        char question[128];
        snprintf(question, sizeof question, "Вы действительно хотите удалить этот профиль (%s)?",
                 Context->profiles[index].id.c_str());
        if (ProfileDialog->MessageBox("Вопрос", question, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO) != GTK_RESPONSE_YES) {
            return;
        }
        GtkListStore* store = profile_store();
        if (!ProfileDialog->ListStoreGetRowIndex(store, index)) return;
        int was_default = 0;
        // Read while the row still exists; after the deletion below the mark could no longer be
        // found out.
        ProfileDialog->TreeModelGetBoolean(0, &was_default);
        // Vector and list lose the same position, so the later rows and profiles move up together
        // and keep matching.
        Context->profiles.erase(Context->profiles.begin() + index);
        ProfileDialog->ListStoreDeleteIter(store);
        // A deleted default passes its mark to the first profile left. Deleting the default at
        // index 0 of three makes the old index 1 the new index 0, and that one gets the mark. When
        // the list is now empty there is nothing to mark.
        if (was_default && ProfileDialog->ListStoreGetRowIndex(store, 0) && !Context->profiles.empty()) {
            Context->profiles[0].is_default = true;
            ProfileDialog->ListStoreSetBoolean(store, 0, 1);
        }
        save_all_config_data(ProfileDialog);
    });
}

void profile_default_taggle(GtkCellRendererToggle*, gchar* path, GtkListStore* store) {
    handler("profile_default_taggle", [&] {
        if (!ProfileDialog->ListStoreGetRow(store, path)) return;
        int32_t clicked = ProfileDialog->TreeModelGetIndex();
        int is_default = 0;
        ProfileDialog->TreeModelGetBoolean(0, &is_default);
        // The default profile is switched off only by choosing another one.
        if (is_default) return;
        int rows = ProfileDialog->ListStoreGetNumRows(store);
        // Sets the mark on the clicked row and clears it on the others, in Context and list alike.
        // With three profiles and clicked at 2 the marks become false, false, true. The loop stops
        // at the shorter of the two.
        for (int32_t i = 0; i < rows && i < static_cast<int32_t>(Context->profiles.size()); ++i) {
            Context->profiles[i].is_default = i == clicked;
            if (ProfileDialog->ListStoreGetRowIndex(store, i)) ProfileDialog->ListStoreSetBoolean(store, 0, i == clicked);
        }
        save_after_mark();
    });
}

void profile_active_taggle(GtkCellRendererToggle*, gchar* path, GtkListStore* store) {
    handler("profile_active_taggle", [&] {
        if (!ProfileDialog->ListStoreGetRow(store, path)) return;
        int32_t index = ProfileDialog->TreeModelGetIndex();
        if (index < 0 || index >= static_cast<int32_t>(Context->profiles.size())) return;
        int active = 0;
        ProfileDialog->TreeModelGetBoolean(3, &active);
        // Unlike the default mark, this one is independent for each profile, so the other rows are
        // not touched.
        Context->profiles[index].is_active = !active;
        ProfileDialog->ListStoreSetBoolean(store, 3, !active);
        save_after_mark();
    });
}

}  // extern "C"
