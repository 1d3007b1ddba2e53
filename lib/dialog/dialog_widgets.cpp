// Single widgets by builder id: labels, entries, combo boxes, buttons,
// adjustments, calendars, progress bars, text buffers, file chooser buttons
// and list boxes.
#include <cmath>

#include "qm_dialog.h"

// Find gives null unless the object is of the requested type, which is what makes the static_cast
// valid; the other accessors rely on the same check. Null text clears the label.
void QmDialog::SetLabel(const char* id, const char* text) {
    if (auto* w = static_cast<GtkLabel*>(Find(id, GTK_TYPE_LABEL))) gtk_label_set_text(w, text ? text : "");
}

// The text belongs to the label and lasts only until the label changes, so copy it to keep it. A
// missing label gives null, whereas GetEntry gives "".
const char* QmDialog::GetLabel(const char* id) {
    auto* w = static_cast<GtkLabel*>(Find(id, GTK_TYPE_LABEL));
    return w ? gtk_label_get_text(w) : nullptr;
}

void QmDialog::SetEntry(const char* id, const char* text) {
    if (auto* w = static_cast<GtkEntry*>(Find(id, GTK_TYPE_ENTRY))) gtk_entry_set_text(w, text ? text : "");
}

// The text belongs to the entry: do not free it, and copy it before the entry is edited or
// destroyed.
const char* QmDialog::GetEntry(const char* id) {
    auto* w = static_cast<GtkEntry*>(Find(id, GTK_TYPE_ENTRY));
    return w ? gtk_entry_get_text(w) : "";
}

void QmDialog::SetEntryVisible(const char* id) {
    if (auto* w = static_cast<GtkEntry*>(Find(id, GTK_TYPE_ENTRY))) gtk_entry_set_visibility(w, TRUE);
}

// Only the display is masked; GetEntry still returns the real text.
void QmDialog::SetEntryInvisible(const char* id) {
    if (auto* w = static_cast<GtkEntry*>(Find(id, GTK_TYPE_ENTRY))) gtk_entry_set_visibility(w, FALSE);
}

void QmDialog::ComboBoxTextAppend(const char* id, const char* text) {
    auto* w = static_cast<GtkComboBoxText*>(Find(id, GTK_TYPE_COMBO_BOX_TEXT));
    if (w != nullptr && text != nullptr) gtk_combo_box_text_append_text(w, text);
}

void QmDialog::ComboBoxTextRemoveAll(const char* id) {
    if (auto* w = static_cast<GtkComboBoxText*>(Find(id, GTK_TYPE_COMBO_BOX_TEXT))) gtk_combo_box_text_remove_all(w);
}

// Unlike ComboBoxGetId, this returns a fresh string that the caller releases with g_free. It is
// null when no row is active.
char* QmDialog::ComboBoxTextGet(const char* id) {
    auto* w = static_cast<GtkComboBoxText*>(Find(id, GTK_TYPE_COMBO_BOX_TEXT));
    return w ? gtk_combo_box_text_get_active_text(w) : nullptr;
}

void QmDialog::ComboBoxSetNum(const char* id, int num) {
    auto* w = static_cast<GtkComboBox*>(Find(id, GTK_TYPE_COMBO_BOX));
    if (w == nullptr) return;
    // GTK refuses an index beyond the model with a critical; such an index
    // simply leaves no row active.
    GtkTreeModel* model = gtk_combo_box_get_model(w);
    // With three rows, 0 to 2 are kept, while 3 or -5 becomes -1. A combo box without a model also
    // ends with no active row.
    if (model == nullptr || num < -1 || num >= gtk_tree_model_iter_n_children(model, nullptr)) num = -1;
    gtk_combo_box_set_active(w, num);
}

// -1 stands both for no active row and for a combo box that was not found.
int QmDialog::ComboBoxGetNum(const char* id) {
    auto* w = static_cast<GtkComboBox*>(Find(id, GTK_TYPE_COMBO_BOX));
    return w ? gtk_combo_box_get_active(w) : -1;
}

// An entry_id that matches no row leaves the active row unchanged, while a null one deactivates
// it.
void QmDialog::ComboBoxSetId(const char* id, const char* entry_id) {
    auto* w = static_cast<GtkComboBox*>(Find(id, GTK_TYPE_COMBO_BOX));
    if (w != nullptr) gtk_combo_box_set_active_id(w, entry_id);
}

const char* QmDialog::ComboBoxGetId(const char* id) {
    auto* w = static_cast<GtkComboBox*>(Find(id, GTK_TYPE_COMBO_BOX));
    return w ? gtk_combo_box_get_active_id(w) : nullptr;
}

// Returns a copy that outlives a change of the active row, with "" in place of null.
std::string QmDialog::ComboBoxGetIdStr(const char* id) {
    const char* active = ComboBoxGetId(id);
    return active ? active : "";
}

// GTK emits "toggled" when the state really changes, so connected handlers run inside this call
// just as for a user's click.
void QmDialog::ToggleButtonSet(const char* id, int state) {
    auto* w = static_cast<GtkToggleButton*>(Find(id, GTK_TYPE_TOGGLE_BUTTON));
    if (w != nullptr) gtk_toggle_button_set_active(w, state != 0);
}

int QmDialog::ToggleButtonGet(const char* id) {
    auto* w = static_cast<GtkToggleButton*>(Find(id, GTK_TYPE_TOGGLE_BUTTON));
    return w && gtk_toggle_button_get_active(w) ? 1 : 0;
}

void QmDialog::SetSwitch(const char* id, int state) {
    if (auto* w = static_cast<GtkSwitch*>(Find(id, GTK_TYPE_SWITCH))) gtk_switch_set_active(w, state != 0);
}

int QmDialog::GetSwitch(const char* id) {
    auto* w = static_cast<GtkSwitch*>(Find(id, GTK_TYPE_SWITCH));
    return w && gtk_switch_get_active(w) ? 1 : 0;
}

void QmDialog::SetSensitive(const char* id, int flag) {
    if (auto* w = static_cast<GtkWidget*>(Find(id, GTK_TYPE_WIDGET))) gtk_widget_set_sensitive(w, flag != 0);
}

// Reads the widget's own flag: a widget inside an insensitive container can still give 1 although
// it does not respond.
int QmDialog::GetSensitive(const char* id) {
    auto* w = static_cast<GtkWidget*>(Find(id, GTK_TYPE_WIDGET));
    return w && gtk_widget_get_sensitive(w) ? 1 : 0;
}

void QmDialog::SetFocusToProblemWidget(const char* id) {
    if (auto* w = static_cast<GtkWidget*>(Find(id, GTK_TYPE_WIDGET))) gtk_widget_grab_focus(w);
}

void QmDialog::WidgetShow(const char* id) {
    if (auto* w = static_cast<GtkWidget*>(Find(id, GTK_TYPE_WIDGET))) gtk_widget_show(w);
}

void QmDialog::WidgetHide(const char* id) {
    if (auto* w = static_cast<GtkWidget*>(Find(id, GTK_TYPE_WIDGET))) gtk_widget_hide(w);
}

void QmDialog::StackSetVisibleChild(const char* stack_id, const char* child_id) {
    auto* stack = static_cast<GtkStack*>(Find(stack_id, GTK_TYPE_STACK));
    auto* child = static_cast<GtkWidget*>(Find(child_id, GTK_TYPE_WIDGET));
    // GTK accepts only a direct child of the stack, so a widget nested deeper in a page is ignored
    // here.
    if (stack != nullptr && child != nullptr && gtk_widget_get_parent(child) == GTK_WIDGET(stack)) {
        gtk_stack_set_visible_child(stack, child);
    }
}

// The id names the GtkAdjustment, not the spin button that uses it. Changing a limit does not
// clamp the present value.
void QmDialog::SpinSetMax(const char* id, int value) {
    if (auto* a = static_cast<GtkAdjustment*>(Find(id, GTK_TYPE_ADJUSTMENT))) gtk_adjustment_set_upper(a, value);
}

void QmDialog::SpinSetMin(const char* id, int value) {
    if (auto* a = static_cast<GtkAdjustment*>(Find(id, GTK_TYPE_ADJUSTMENT))) gtk_adjustment_set_lower(a, value);
}

// GTK clamps the value to the adjustment's limits, so set those first: with an upper limit of 10
// and no page size, 50 becomes 10.
void QmDialog::SpinSet(const char* id, int value) {
    if (auto* a = static_cast<GtkAdjustment*>(Find(id, GTK_TYPE_ADJUSTMENT))) gtk_adjustment_set_value(a, value);
}

int QmDialog::SpinGet(const char* id) {
    auto* a = static_cast<GtkAdjustment*>(Find(id, GTK_TYPE_ADJUSTMENT));
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    return a ? static_cast<int>(std::trunc(gtk_adjustment_get_value(a))) : 0;
}

void QmDialog::SetCalendar(const char* id, int year, int month, int day) {
    auto* c = static_cast<GtkCalendar*>(Find(id, GTK_TYPE_CALENDAR));
    if (c == nullptr || month < 1 || month > 12 || day < 1 || day > 31) return;
    // GtkCalendar counts months from 0, so March goes in as 2. The month is set first because the
    // day is then selected within the month shown.
    gtk_calendar_select_month(c, month - 1, year);
    gtk_calendar_select_day(c, day);
}

// A missing calendar leaves all three at 0. Month 0 is the sure sign of that, since a calendar
// that was found gives 1 to 12.
void QmDialog::GetCalendar(const char* id, int& year, int& month, int& day) {
    year = month = day = 0;
    auto* c = static_cast<GtkCalendar*>(Find(id, GTK_TYPE_CALENDAR));
    if (c == nullptr) return;
    guint y = 0, m = 0, d = 0;
    gtk_calendar_get_date(c, &y, &m, &d);
    year = static_cast<int>(y);
    month = static_cast<int>(m) + 1;
    day = static_cast<int>(d);
}

// Pending events are handled before this returns, so button and window handlers can run in the
// middle of the caller's loop. Callers must expect widget and dialog state to have changed
// afterwards.
void QmDialog::SetProgress(const char* id, double fraction) {
    auto* bar = static_cast<GtkProgressBar*>(Find(id, GTK_TYPE_PROGRESS_BAR));
    if (bar == nullptr) return;
    gtk_progress_bar_set_fraction(bar, fraction < 0.0 ? 0.0 : (fraction > 1.0 ? 1.0 : fraction));
    // A long loop that reports progress keeps the windows drawn and the stop
    // button pressable.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

int QmDialog::SetProgressExt(const char* bar_id, const char* stop_id, uint64_t total, uint64_t step) {
    // step counts from 0: with a total of 4, step 0 shows 0.25 and step 3 shows 1.0. A total of 0
    // shows a full bar and avoids the division. The casts keep the division from being done in
    // integers.
    SetProgress(bar_id, total == 0 ? 1.0 : static_cast<double>(step + 1) / static_cast<double>(total));
    // Read after SetProgress, whose event loop has just delivered any press of the stop button; 1
    // tells the caller to end its loop.
    return ToggleButtonGet(stop_id);
}

// Call before a new loop: a stop button still down from an earlier run would make the first
// SetProgressExt return 1. Resetting it last also clears a press delivered while the bar was being
// updated.
void QmDialog::SetNullProgressExt(const char* bar_id, const char* stop_id) {
    SetProgress(bar_id, 0.0);
    ToggleButtonSet(stop_id, 0);
}

void QmDialog::SetBuffer(const char* id, const char* text) {
    if (auto* b = static_cast<GtkTextBuffer*>(Find(id, GTK_TYPE_TEXT_BUFFER))) gtk_text_buffer_set_text(b, text ? text : "", -1);
}

void QmDialog::SetBufferString(const char* id, const std::string& text) {
    auto* b = static_cast<GtkTextBuffer*>(Find(id, GTK_TYPE_TEXT_BUFFER));
    // The length is passed explicitly, so GTK does not search for a NUL. The bytes must be valid
    // UTF-8.
    if (b != nullptr) gtk_text_buffer_set_text(b, text.data(), static_cast<gint>(text.size()));
}

void QmDialog::FileChooserTitleSet(const char* id, const char* title) {
    auto* w = static_cast<GtkFileChooserButton*>(Find(id, GTK_TYPE_FILE_CHOOSER_BUTTON));
    if (w != nullptr && title != nullptr) gtk_file_chooser_button_set_title(w, title);
}

// The caller releases the name with g_free; it is null when nothing is chosen. The lookup asks for
// the chooser interface, so it is not tied to the button class as FileChooserTitleSet is.
char* QmDialog::FileChooserGetFilename(const char* id) {
    auto* w = static_cast<GtkFileChooser*>(Find(id, GTK_TYPE_FILE_CHOOSER));
    return w ? gtk_file_chooser_get_filename(w) : nullptr;
}

void QmDialog::FileChooserSetFilename(const char* id, const char* path) {
    auto* w = static_cast<GtkFileChooser*>(Find(id, GTK_TYPE_FILE_CHOOSER));
    if (w != nullptr && path != nullptr) gtk_file_chooser_set_filename(w, path);
}

// GTK also gives -1 for a row that is not in a list box, the same result as for an invalid row.
int QmDialog::ListBoxGetIndexRow(GtkListBoxRow* row) { return GTK_IS_LIST_BOX_ROW(row) ? gtk_list_box_row_get_index(row) : -1; }

// With flag 0 a row is activated by a double click instead of a single one.
void QmDialog::ListBoxSetSingleClick(const char* id, int flag) {
    if (auto* w = static_cast<GtkListBox*>(Find(id, GTK_TYPE_LIST_BOX))) gtk_list_box_set_activate_on_single_click(w, flag != 0);
}
