// The action list of the profile configuration dialog and the editors of
// one action: its kind and name, then the parameters of its kind. Every edit
// goes into the configuration dialog's working copy; the rows of the list
// always show the actions of that copy in the same order.
#include <algorithm>
#include <cstdio>
#include <string>

#include "arkemcfg.h"
#include "cfg_handler.h"
#include "qm_reports.h"
#include "qm_validators.h"

namespace {

// Gives the configuration held by the configuration dialog, or null when that dialog is not open
// or carries no data. A result other than null also proves that ConfigDialog is set, and the
// callers rely on that: they test cfg and then use ConfigDialog without a test of its own.
QmConfig* working_config() {
    return ConfigDialog != nullptr ? static_cast<QmConfig*>(ConfigDialog->m_user_data) : nullptr;
}

// Ends the dialog's run with OK. The OK handlers below call this after their last check, so a
// refused form stays open with what the user typed. With a null pointer or a widget that is no
// dialog the type test fails and nothing happens.
void respond_ok(GtkWidget* dialog) {
    if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
}

// A spin's range is set on its adjustment; a stored value above it shows
// as the maximum.
void spin_fill(QmDialog* d, const char* adjustment, int max, int64_t value) {
    // The maximum goes in before the value, because a GTK adjustment clamps a new value to its
    // current upper bound.
    d->SpinSetMax(adjustment, max);
    // The clamp runs in 64 bits, before the narrowing to int, so a large stored number cannot
    // wrap. With a maximum of 3600 a stored 5000 shows as 3600 and -1 shows as 0. Pressing OK then
    // stores the number shown, not the old one.
    d->SpinSet(adjustment, static_cast<int>(std::clamp<int64_t>(value, 0, max)));
}

// The offers are loaded first and the entry text is set last, so the field ends up with the
// action's own value whatever filling the list does to it.
void combo_fill(QmDialog* d, const char* combo, const char* entry, const std::string& text, const QmTexts& offer) {
    init_combo_box(d, combo, offer);
    d->SetEntry(entry, text.c_str());
}

// The reading half of combo_fill: returns the typed text and also hands it to the list of offers,
// so that an editor filled later from the same list can suggest it.
std::string learn(QmDialog* d, const char* entry, QmTexts& list) {
    std::string text = d->GetEntry(entry);
    add_string_to_vector(text, list);
    return text;
}

// Runs an editor held in its global pointer: fill, run, and on OK read.
template <class Fill, class Read>
bool run_editor(QmDialog*& slot, const char* window_id, Fill fill, Read read) {
    // The holder lives until this function returns, so the widgets are still there when read
    // collects them. While the window runs, its OK handler and its chooser buttons find it through
    // the same global slot.
    DialogSlot holder(slot, window_id);
    fill(slot);
    slot->Show();
    // Any answer but OK, closing the window included, returns before read runs, so the caller's
    // part keeps its old values.
    if (slot->Run() != GTK_RESPONSE_OK) return false;
    read(slot);
    return true;
}

// The rows of the view's list and their number; false when the rows and the
// working copy's actions no longer match.
bool list_matches(GtkListStore* store, const QmConfig* cfg) {
    // The pointers are tested before ConfigDialog is used; the callers take cfg from
    // working_config, so a cfg that is not null means the dialog exists. Only the counts are
    // compared. That the order agrees rests on every change being made to the rows and to the
    // actions alike.
    return store != nullptr && cfg != nullptr &&
           ConfigDialog->ListStoreGetNumRows(store) == static_cast<int>(cfg->actions.size());
}

// Moves one action so that the others keep their relative order.
void move_action(std::vector<QmAction>& actions, int from, int to) {
    if (from == to) return;
    // A copy is needed because erase and insert shift the elements and may reallocate them; a
    // reference would then point at another action or at freed storage.
    QmAction copy = actions[static_cast<size_t>(from)];
    // Moving towards the front removes first and inserts after, as the target index lies before
    // the gap. From 3 to 1 in A B C D: the erase leaves A B C, the insert gives A D B C.
    if (to < from) {
        actions.erase(actions.begin() + from);
        actions.insert(actions.begin() + to, std::move(copy));
    } else {
        // Moving towards the end inserts first, one past the target, because the old element
        // before it has still to go. From 1 to 3 in A B C D: the insert gives A B C D B, and
        // erasing index 1 leaves A C D B, with B at 3.
        actions.insert(actions.begin() + to + 1, std::move(copy));
        actions.erase(actions.begin() + from);
    }
}

// Top and Bottom shift all selected rows by one common distance, Up and Down by a single row, so
// gaps between the selected rows are kept in each case.
enum class Move { Top, Up, Down, Bottom };

// The selection is read afresh for every move: a path or row kept from an
// earlier operation may name another row by now.
void move_selected(GtkTreeView* view, Move how) {
    handler("active_move", [&] {
        QmConfig* cfg = working_config();
        GtkListStore* store = nullptr;
        if (cfg == nullptr || !ConfigDialog->TreeViewGetSelection(view, &store)) return;
        if (!list_matches(store, cfg)) return;
        std::vector<int> s = ConfigDialog->TreeModelGetSelectedIndex();
        // Sorting makes the first and last elements the bounds of the whole selection, so the
        // range check below needs only those two. The move loops also depend on this order.
        std::sort(s.begin(), s.end());
        const int rows = static_cast<int>(cfg->actions.size());
        if (s.empty() || s.front() < 0 || s.back() >= rows) return;
        bool moved = false;
        switch (how) {
            case Move::Top: moved = ConfigDialog->ListStoreMoveTop(store); break;
            case Move::Up: moved = ConfigDialog->ListStoreMoveUp(store); break;
            case Move::Down: moved = ConfigDialog->ListStoreMoveDown(store); break;
            case Move::Bottom: moved = ConfigDialog->ListStoreMoveBottom(store); break;
        }
        // The actions may follow only a move the list really made. Up with row 0 selected would
        // otherwise give the target -1, and Down from the last row a target past the end.
        if (!moved) return;
        const int first = s.front();
        const int last = s.back();
        if (how == Move::Top || how == Move::Up) {
            // Lowest index first, so that a move towards the front leaves the positions of the
            // rows still to come unchanged. Top with rows 2 and 4 selected in A B C D E moves 2 to
            // 0, giving C A B D E, then 4 to 2, giving C A E B D.
            for (int k : s) move_action(cfg->actions, k, how == Move::Top ? k - first : k - 1);
        } else {
            // Bottom shifts by the distance from the last selected row to the end. With 5 rows and
            // rows 0 and 2 selected the shift is 2: row 2 goes to 4 first, then row 0 to 2.
            // Highest first, or the first move would change the index of the second row.
            const int shift = how == Move::Bottom ? rows - 1 - last : 1;
            for (auto it = s.rbegin(); it != s.rend(); ++it) move_action(cfg->actions, *it, *it + shift);
        }
    });
}

// dialog_active on the action: the preset of its widgets.
void active_fill(QmDialog* d, const QmAction& action, const char* title, bool is_new) {
    d->WindowSetName(title);
    // A new action is offered switched on, whatever its own field holds; an existing one shows its
    // stored state.
    d->ToggleButtonSet("check_active_activ", is_new ? 1 : action.is_active);
    // An action without a type makes no choice in the combo box, and active_ok refuses the form
    // until a type is chosen.
    if (!action.type.empty()) d->ComboBoxSetId("combo_active_type", action.type.c_str());
    combo_fill(d, "combo_active_name", "entry_active_name", action.name, init_action_name);
}

}  // namespace

// Reads the action dialog into the action and writes the three visible columns into the current
// row of the store. The caller must therefore have made the right row current just before, by
// appending, inserting or looking it up by index. The parameters of the kind are not read here:
// press_active_customize has already put them into the same action.
void active_save_data(GtkListStore* store, QmAction& action) {
    QmDialog* d = ActiveDialog;
    action.is_active = d->ToggleButtonGet("check_active_activ") != 0;
    action.type = d->ComboBoxGetIdStr("combo_active_type");
    action.name = d->GetEntry("entry_active_name");
    ConfigDialog->ListStoreSetBoolean(store, 0, action.is_active);
    ConfigDialog->ListStoreSetString(store, 1, get_action_txt_type(action.type).c_str());
    ConfigDialog->ListStoreSetString(store, 2, action.name.c_str());
}

// Runs the action dialog for a new action and, on OK, adds it to the list and to the working copy
// at the same place. The position counts only when insert is true. Cancel changes neither side.
void active_add_and_insert(GtkListStore* store, bool insert, int position) {
    QmConfig* cfg = working_config();
    if (cfg == nullptr || !list_matches(store, cfg)) return;
    QmAction action;
    DialogSlot slot(ActiveDialog, "dialog_active");
    active_fill(ActiveDialog, action,
                insert ? "Окно вставки нового действия" : "Окно добавления нового действия", true);
    // press_active_customize writes the parameters through this pointer into the local action, so
    // they reach the configuration only if this dialog ends with OK as well.
    ActiveDialog->m_user_data = &action;
    ActiveDialog->m_user_data_2 = cfg;
    ActiveDialog->Show();
    if (ActiveDialog->Run() != GTK_RESPONSE_OK) return;

    const int rows = static_cast<int>(cfg->actions.size());
    // A position outside the rows means the end. With 3 rows, position 2 inserts before the third
    // row, while 3 or -1 appends; this is how an insert with nothing selected still works.
    const bool at_end = !insert || position < 0 || position >= rows;
    if (at_end) {
        ConfigDialog->ListStoreAppend(store);
    } else {
        ConfigDialog->ListStoreInsert(store, position);
    }
    // The row just created is the current one, so this call fills it. It must also run before the
    // action is copied into the vector, since it reads the flag, type and name from the dialog.
    active_save_data(store, action);
    cfg->actions.insert(at_end ? cfg->actions.end() : cfg->actions.begin() + position, action);
    add_string_to_vector(action.name, init_action_name);
}

void active_replace(GtkTreeView* view) {
    QmConfig* cfg = working_config();
    GtkListStore* store = nullptr;
    if (cfg == nullptr || !ConfigDialog->TreeViewGetSelection(view, &store)) return;
    if (ConfigDialog->TreeViewGetCountSelection() > 1) {
        ConfigDialog->MessageBox("Сообщение",
                                 "Выбраны несколько строк.\nДля изменения данных необходимо выбрать только одну строку.",
                                 GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
        return;
    }
    std::vector<int> selected = ConfigDialog->TreeModelGetSelectedIndex();
    if (selected.size() != 1 || !list_matches(store, cfg)) return;
    const int index = selected.front();
    if (index < 0 || index >= static_cast<int>(cfg->actions.size())) return;

    // The dialog edits a copy, so Cancel here also drops parameter changes already confirmed in
    // the editor of the action's kind.
    QmAction action = cfg->actions[static_cast<size_t>(index)];
    DialogSlot slot(ActiveDialog, "dialog_active");
    active_fill(ActiveDialog, action, "Окно изменение существующего действия", false);
    ActiveDialog->m_user_data = &action;
    ActiveDialog->m_user_data_2 = cfg;
    ActiveDialog->Show();
    if (ActiveDialog->Run() != GTK_RESPONSE_OK) return;
    // The row by its index again: nothing kept from before the dialog ran.
    if (!list_matches(store, cfg) || !ConfigDialog->ListStoreGetRowIndex(store, index)) return;
    active_save_data(store, action);
    // The whole action is replaced, so the parameters set through the Customize button arrive
    // together with the flag, type and name.
    cfg->actions[static_cast<size_t>(index)] = action;
    add_string_to_vector(action.name, init_action_name);
}

bool set_action_console(QmConsole& part) {
    return run_editor(
        ConsoleDialog, "dialog_console",
        [&](QmDialog* d) {
            combo_fill(d, "combo_console_prog", "entry_console_prog", part.prog, init_console_prog);
            // The check and the password are stored separately: switching the check off does not
            // clear the password, which is read back from its entry in either case.
            d->ToggleButtonSet("check_console_use_password", part.use_hash);
            d->SetEntryInvisible("entry_console_password");
            d->SetEntry("entry_console_password", part.password.c_str());
            d->ToggleButtonSet("check_console_no_code", part.no_code);
        },
        [&](QmDialog* d) {
            part.prog = learn(d, "entry_console_prog", init_console_prog);
            part.use_hash = d->ToggleButtonGet("check_console_use_password") != 0;
            // The password is never offered as a suggestion.
            part.password = d->GetEntry("entry_console_password");
            part.no_code = d->ToggleButtonGet("check_console_no_code") != 0;
        });
}

bool set_action_send(QmSend& part) {
    return run_editor(
        SendDialog, "dialog_send",
        [&](QmDialog* d) {
            combo_fill(d, "combo_send_ip", "entry_send_ip", part.ip, init_send_ip);
            combo_fill(d, "combo_send_domen", "entry_send_domen", part.domen, init_send_domen);
            spin_fill(d, "adjustment_send_port", 65535, part.port);
            d->SetEntry("entry_send_catalog", part.catalog.c_str());
            // The send, copy and exist editors share this list of offers, so a file name typed in
            // one of them is suggested in the others.
            combo_fill(d, "combo_send_file", "entry_send_file", part.file, init_active_file);
            spin_fill(d, "adjustment_send_buf_size", 1048576, part.buf_len);
            spin_fill(d, "adjustment_send_inactivity", 3600, part.inactivity);
            d->ToggleButtonSet("check_tls_send", part.tls);
            d->SetEntry("entry_tls_server", part.tls_server.c_str());
            // Sets the starting state of the server entry to match the loaded flag; from then on
            // toggle_tls keeps it in step with the check.
            d->SetSensitive("entry_tls_server", part.tls);
        },
        [&](QmDialog* d) {
            part.ip = learn(d, "entry_send_ip", init_send_ip);
            part.domen = learn(d, "entry_send_domen", init_send_domen);
            // The spin was given the range 0 to 65535, exactly what uint16_t holds, so the cast
            // loses nothing. Raising that maximum would make it wrap.
            part.port = static_cast<uint16_t>(d->SpinGet("adjustment_send_port"));
            part.catalog = d->GetEntry("entry_send_catalog");
            part.file = learn(d, "entry_send_file", init_active_file);
            part.buf_len = d->SpinGet("adjustment_send_buf_size");
            part.inactivity = d->SpinGet("adjustment_send_inactivity");
            part.tls = d->ToggleButtonGet("check_tls_send") != 0;
            // Read even when TLS is off, so that switching the check off does not lose the server
            // name.
            part.tls_server = d->GetEntry("entry_tls_server");
        });
}

bool set_action_copy(QmCopy& part) {
    return run_editor(
        CopyDialog, "dialog_copy",
        [&](QmDialog* d) {
            d->SetEntry("entry_copy_catalog", part.catalog.c_str());
            combo_fill(d, "combo_copy_file", "entry_copy_file", part.file, init_active_file);
            d->SetEntry("entry_copy_catalog_to", part.catalog_to.c_str());
            // An action with no mode yet shows REPLACE, and OK then stores it. The combo ids are
            // themselves the stored strings, as the reading side takes the id back unchanged.
            d->ComboBoxSetId("combo_mode_same_file_name", part.mode.empty() ? "REPLACE" : part.mode.c_str());
            d->ToggleButtonSet("check_mk_sub_dir", part.sub_dir);
            d->ToggleButtonSet("check_is_save_last_n_files", part.save_last_n_files);
            // The number of files is kept whether or not its check is on; the flag beside it is
            // stored on its own.
            spin_fill(d, "adjustment_n_saved_files", 65535, part.n_saved_files);
        },
        [&](QmDialog* d) {
            part.catalog = d->GetEntry("entry_copy_catalog");
            part.file = learn(d, "entry_copy_file", init_active_file);
            part.catalog_to = d->GetEntry("entry_copy_catalog_to");
            part.mode = d->ComboBoxGetIdStr("combo_mode_same_file_name");
            part.sub_dir = d->ToggleButtonGet("check_mk_sub_dir") != 0;
            part.save_last_n_files = d->ToggleButtonGet("check_is_save_last_n_files") != 0;
            part.n_saved_files = d->SpinGet("adjustment_n_saved_files");
        });
}

bool set_action_runprog(QmRunprog& part) {
    return run_editor(
        RunprogDialog, "dialog_runprog",
        [&](QmDialog* d) {
            combo_fill(d, "combo_run_prog", "entry_run_prog", part.prog, init_run_prog);
            combo_fill(d, "combo_run_param", "entry_run_param", part.param, init_run_param);
        },
        [&](QmDialog* d) {
            // Program and parameters feed separate lists of offers. Only the program is required
            // by runprog_ok, so the parameters may come back empty.
            part.prog = learn(d, "entry_run_prog", init_run_prog);
            part.param = learn(d, "entry_run_param", init_run_param);
        });
}

bool set_action_exist(QmExist& part) {
    return run_editor(
        ExistDialog, "dialog_exist",
        [&](QmDialog* d) {
            d->SetEntry("entry_exist_catalog", part.catalog.c_str());
            combo_fill(d, "combo_exist_file", "entry_exist_file", part.file, init_active_file);
            combo_fill(d, "combo_exist_content", "entry_exist_content", part.content, init_exist_content);
            // The limit applies to the stored value too: a timeout of 100000 is shown as 86400 and
            // saved as 86400 on OK.
            spin_fill(d, "adjustment_exist_timeout", 86400, part.timeout);
        },
        [&](QmDialog* d) {
            part.catalog = d->GetEntry("entry_exist_catalog");
            part.file = learn(d, "entry_exist_file", init_active_file);
            part.content = learn(d, "entry_exist_content", init_exist_content);
            part.timeout = d->SpinGet("adjustment_exist_timeout");
        });
}

extern "C" {

// Switches an action on or off straight from the list, without a dialog. The path of the clicked
// cell selects the row, whose index then selects the action. The action is changed first and the
// row is set from it, so both show the same state.
void active_activ_taggle(GtkCellRendererToggle*, gchar* path, GtkListStore* store) {
    handler("active_activ_taggle", [&] {
        QmConfig* cfg = working_config();
        if (cfg == nullptr || !list_matches(store, cfg) || !ConfigDialog->ListStoreGetRow(store, path)) return;
        const int index = ConfigDialog->TreeModelGetIndex();
        if (index < 0 || index >= static_cast<int>(cfg->actions.size())) return;
        QmAction& action = cfg->actions[static_cast<size_t>(index)];
        action.is_active = !action.is_active;
        ConfigDialog->ListStoreSetBoolean(store, 0, action.is_active);
    });
}

void active_add(GtkButton*, GtkListStore* store) {
    handler("active_add", [&] { active_add_and_insert(store, false, -1); });
}

void active_insert(GtkButton*, GtkTreeView* view) {
    handler("active_insert", [&] {
        if (ConfigDialog == nullptr) return;
        GtkListStore* store = nullptr;
        if (!ConfigDialog->TreeViewGetSelection(view, &store)) {
            // With no row selected the store has not come from the selection, so it is fetched
            // from the view itself; position -1 then makes the insert an append.
            if (ConfigDialog->GetListStoreFromTreeView(view, &store)) active_add_and_insert(store, true, -1);
            return;
        }
        if (ConfigDialog->TreeViewGetCountSelection() > 1) {
            ConfigDialog->MessageBox(
                "Сообщение", "Выбраны несколько строк.\nДля вставки нового правила необходимо выбрать только одну строку.",
                GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
            return;
        }
        std::vector<int> selected = ConfigDialog->TreeModelGetSelectedIndex();
        if (selected.size() == 1) active_add_and_insert(store, true, selected.front());
    });
}

void active_replace_press(GtkButton*, GtkTreeView* view) {
    handler("active_replace_press", [&] { active_replace(view); });
}

// The activated path is ignored: active_replace reads the selection itself, so activating a row
// and pressing the button take the same way.
void active_replace_click(GtkTreeView* view, GtkTreePath*, GtkTreeViewColumn*, gpointer) {
    handler("active_replace_click", [&] { active_replace(view); });
}

void active_delete(GtkButton*, GtkTreeView* view) {
    handler("active_delete", [&] {
        QmConfig* cfg = working_config();
        GtkListStore* store = nullptr;
        if (cfg == nullptr || !ConfigDialog->TreeViewGetSelection(view, &store)) return;
        const int n = ConfigDialog->TreeViewGetCountSelection();
        if (n < 1) return;
        // The Russian wording depends on the number: one form for 1, one for 2 to 4, one for the
        // rest. Each form must contain exactly one %d, because all are given the same single int.
        const char* format = n == 1           ? "Вы действительно хотите удалить это %d выбранное правило?"
                             : n >= 2 && n <= 4 ? "Вы действительно хотите удалить эти %d выбранных правила?"
                                               : "Вы действительно хотите удалить эти %d выбранных правил?";
        char question[256];
        std::snprintf(question, sizeof question, format, n);
        if (ConfigDialog->MessageBox("Вопрос", question, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO) != GTK_RESPONSE_YES) {
            return;
        }
        // The selection once more, after the question: the rows and the
        // actions go together or not at all.
        if (!ConfigDialog->TreeViewGetSelection(view, &store) || !list_matches(store, cfg)) return;
        std::vector<int> s = ConfigDialog->TreeModelGetSelectedIndex();
        std::sort(s.begin(), s.end());
        // The selection must still have the size the user confirmed. The size is compared first: n
        // is at least 1 here, so a match also means that s is not empty when front and back are
        // read.
        if (static_cast<int>(s.size()) != n || s.front() < 0 || s.back() >= static_cast<int>(cfg->actions.size())) {
            return;
        }
        // Erasing from the highest index down keeps the lower ones valid. With 1 and 3 selected,
        // erasing 1 first would move the action at 3 to index 2.
        for (auto it = s.rbegin(); it != s.rend(); ++it) cfg->actions.erase(cfg->actions.begin() + *it);
        ConfigDialog->ListStoreDeleteSelection(store);
    });
}

void active_top(GtkButton*, GtkTreeView* view) { move_selected(view, Move::Top); }
void active_up(GtkButton*, GtkTreeView* view) { move_selected(view, Move::Up); }
void active_down(GtkButton*, GtkTreeView* view) { move_selected(view, Move::Down); }
void active_bottom(GtkButton*, GtkTreeView* view) { move_selected(view, Move::Bottom); }

// Type and name are both required. Each refusal returns without a response, so the dialog goes on
// running and the user can correct the field.
void active_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = ActiveDialog;
    if (d == nullptr) return;
    if (d->ComboBoxGetIdStr("combo_active_type").empty()) {
        refuse_info(d, "combo_active_type", "Не выбран тип действия");
        return;
    }
    if (entry_is_empty(d, "entry_active_name")) return;
    respond_ok(dialog);
}

void press_active_customize(GtkButton*, gpointer) {
    handler("press_active_customize", [&] {
        QmDialog* d = ActiveDialog;
        if (d == nullptr || d->m_user_data == nullptr) return;
        auto* edited = static_cast<QmAction*>(d->m_user_data);
        QmAction temp = *edited;
        // The type is taken from the combo box, since active_save_data writes it into the action
        // only after the dialog has ended. The user can thus choose a type and set its parameters
        // at once.
        temp.type = d->ComboBoxGetIdStr("combo_active_type");
        bool ok = false;
        if (temp.type.empty()) {
            d->MessageBox("Сообщение",
                          "Для нажатия кнопки \"Настроить\" требуется установить значение поля \"Тип действия :\"",
                          GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
            return;
        } else if (temp.type == "CONSOLE") {
            ok = set_action_console(temp.console);
        } else if (temp.type == "SENDFILE") {
            ok = set_action_send(temp.send);
        } else if (temp.type == "COPYFILE") {
            ok = set_action_copy(temp.copy);
        } else if (temp.type == "RUNPROG") {
            ok = set_action_runprog(temp.runprog);
        } else if (temp.type == "EXIST") {
            ok = set_action_exist(temp.exist);
        }
        // The parameters and the type they belong to are taken over together, and only after OK in
        // the editor. A type that matches none of the branches opens no editor and leaves the
        // action as it was.
        if (ok) *edited = std::move(temp);
    });
}

void console_ok(GtkButton*, GtkWidget* dialog) {
    // The password is not required, even with its check on.
    if (ConsoleDialog == nullptr || entry_is_empty(ConsoleDialog, "entry_console_prog")) return;
    respond_ok(dialog);
}

void send_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = SendDialog;
    if (d == nullptr) return;
    const char* ip = d->GetEntry("entry_send_ip");
    const bool has_ip = !string_is_empty(ip);
    const bool has_domen = !string_is_empty(d->GetEntry("entry_send_domen"));
    // Exactly one of address and domain must be given: both empty is refused here, both filled in
    // just below. The format of the address is checked only after that, and only when there is
    // one.
    if (!has_ip && !has_domen) {
        refuse_info(d, "entry_send_ip", "Необходимо задать IP адрес или домен.");
        return;
    }
    if (has_ip && has_domen) {
        refuse_info(d, "entry_send_ip", "Нельзя задавать IP адрес и домен одновременно. Нужен только один из двух.");
        return;
    }
    if (has_ip && is_error_ip(d, "entry_send_ip", ip)) return;
    if (entry_is_empty(d, "entry_send_catalog") || entry_is_empty(d, "entry_send_file")) return;
    if (entry_not_from_root(d, "entry_send_catalog")) return;
    respond_ok(dialog);
}

void copy_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = CopyDialog;
    if (d == nullptr) return;
    // All three fields are tested for being empty before either folder is tested for its root, so
    // the first message the user gets names a missing value.
    for (const char* id : {"entry_copy_catalog", "entry_copy_file", "entry_copy_catalog_to"}) {
        if (entry_is_empty(d, id)) return;
    }
    if (entry_not_from_root(d, "entry_copy_catalog") || entry_not_from_root(d, "entry_copy_catalog_to")) return;
    respond_ok(dialog);
}

void runprog_ok(GtkButton*, GtkWidget* dialog) {
    if (RunprogDialog == nullptr || entry_is_empty(RunprogDialog, "entry_run_prog")) return;
    respond_ok(dialog);
}

void exist_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = ExistDialog;
    if (d == nullptr) return;
    if (entry_is_empty(d, "entry_exist_catalog") || entry_is_empty(d, "entry_exist_file")) return;
    if (entry_not_from_root(d, "entry_exist_catalog")) return;
    if (entry_is_spam(d, "entry_exist_content")) return;
    respond_ok(dialog);
}

void toggle_tls(GtkToggleButton*, gpointer) {
    if (SendDialog != nullptr) SendDialog->SetSensitive("entry_tls_server", SendDialog->ToggleButtonGet("check_tls_send"));
}

// Builds the icon handlers that choose a folder for one entry. The test of the slot makes a press
// harmless when the editor's window is not open.
#define ARKEM_PRESS_CATALOG(name, slot, entry)                        \
    void name(GtkEntry*, GtkEntryIconPosition, GdkEvent*, gpointer) { \
        if (slot != nullptr) choice_catalog(slot, entry);             \
    }
// Like the folder handlers, but names two entries: the one holding the folder and the one that
// receives the chosen file. Both must belong to the window in the slot.
#define ARKEM_PRESS_FILE(name, slot, folder, entry)                   \
    void name(GtkEntry*, GtkEntryIconPosition, GdkEvent*, gpointer) { \
        if (slot != nullptr) choice_file(slot, folder, entry);        \
    }
ARKEM_PRESS_CATALOG(press_send_catalog, SendDialog, "entry_send_catalog")
ARKEM_PRESS_FILE(press_send_file, SendDialog, "entry_send_catalog", "entry_send_file")
ARKEM_PRESS_CATALOG(press_copy_catalog, CopyDialog, "entry_copy_catalog")
ARKEM_PRESS_FILE(press_copy_file, CopyDialog, "entry_copy_catalog", "entry_copy_file")
ARKEM_PRESS_CATALOG(press_copy_catalog_to, CopyDialog, "entry_copy_catalog_to")
ARKEM_PRESS_CATALOG(press_exist_catalog, ExistDialog, "entry_exist_catalog")
ARKEM_PRESS_FILE(press_exist_file, ExistDialog, "entry_exist_catalog", "entry_exist_file")
#undef ARKEM_PRESS_CATALOG
#undef ARKEM_PRESS_FILE

}  // extern "C"
