// The admission-list editors: one list window, dialog_admit, for the six
// kinds of list (certificate subjects, queues and file-server clients), each
// edited on a working copy that replaces the list only when the window ends
// with OK. A client's own lists open in a second window over the first; the
// handlers always act on the top window of stackAdmitDialog.
#include <string>
#include <vector>

#include "arkemcfg.h"
#include "cfg_handler.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "qm_file.h"
#include "qm_validators.h"

namespace {

const char* const kAddTitle = "Добавление пользователя";
const char* const kChangeTitle = "Изменение данных пользователя";

// The kind fixes the element type of the list behind a window: 0, 1 and 4 hold QmAdmit, 2 and 5
// hold QmQueue, 3 holds QmAllow. The casts in with_list rest on this, so a new kind must be
// entered here and in the tables indexed by kind.
bool is_subject_kind(uint32_t kind) { return kind == 0 || kind == 1 || kind == 4; }
bool is_queue_kind(uint32_t kind) { return kind == 2 || kind == 5; }

QmDialog* top_admit() { return stackAdmitDialog.empty() ? nullptr : stackAdmitDialog.top(); }

// Calls body with the window's working copy in its own type.
template <class Body>
void with_list(QmDialog* w, Body body) {
    // The list is reached through an untyped pointer, so the kind stored in the window must be the
    // one the list was opened with. A missing window, a missing list or an unknown kind means that
    // body is not called at all; callers therefore set their results to "nothing found"
    // beforehand.
    if (w == nullptr || w->m_user_data_2 == nullptr) return;
    if (is_subject_kind(w->m_kind)) {
        body(*static_cast<std::vector<QmAdmit>*>(w->m_user_data_2));
    } else if (is_queue_kind(w->m_kind)) {
        body(*static_cast<std::vector<QmQueue>*>(w->m_user_data_2));
    } else if (w->m_kind == 3) {
        body(*static_cast<std::vector<QmAllow>*>(w->m_user_data_2));
    }
}

// The overloads of fill_row, assign and find_next give the three entry types common names, so the
// templates and generic lambdas below can be written once and the compiler picks the function by
// element type. Only subjects need the kind, because kind 0 has more fields than 1 and 4.
void fill_row(QmDialog* w, GtkListStore* store, bool clear, const QmAdmit& a) {
    fill_admit_user(w, store, clear, a, w->m_kind);
}
void fill_row(QmDialog* w, GtkListStore* store, bool clear, const QmQueue& q) { fill_admit_queue(w, store, clear, q); }
void fill_row(QmDialog* w, GtkListStore* store, bool clear, const QmAllow& c) { fill_admit_allow(w, store, clear, c); }

void assign(QmDialog* item, QmAdmit& a, uint32_t kind) { assign_admit_subject(item, a, kind); }
void assign(QmDialog* item, QmQueue& q, uint32_t) { assign_admit_queue(item, q); }
void assign(QmDialog* item, QmAllow& c, uint32_t) { assign_admit_allow(item, c); }

bool find_next(const std::vector<QmAdmit>& l, const std::string& mask, int32_t& pos) {
    return find_num_in_admit(l, mask, pos);
}
bool find_next(const std::vector<QmQueue>& l, const std::string& mask, int32_t& pos) {
    return find_num_in_queue(l, mask, pos);
}
bool find_next(const std::vector<QmAllow>& l, const std::string& mask, int32_t& pos) {
    return find_num_in_allow(l, mask, pos);
}

// Whether an entry other than the one at the skip index (none when null)
// has exactly this value in the field.
template <class T>
bool other_has(const std::vector<T>& list, std::string T::*field, const std::string& value, const int32_t* skip_index) {
    for (size_t i = 0; i < list.size(); ++i) {
        // When an entry is being changed, its own old value must not count as a duplicate. With
        // index 2 being edited, entry 2 is passed over and the same value at 0 still gives true.
        if (skip_index != nullptr && static_cast<int64_t>(i) == *skip_index) continue;
        if (list[i].*field == value) return true;
    }
    return false;
}

const char* yes_no(bool flag) { return flag ? "Да" : "Нет"; }

// Puts an entry into the item dialog of its kind.
void show_entry(QmDialog* item, const QmAdmit& a, uint32_t kind) {
    // Kinds 1 and 4 use a smaller window in which the subject is the only field; the server fields
    // exist for kind 0 alone.
    if (kind != 0) {
        item->SetEntry("entry_subject_name_2", a.subject.c_str());
        return;
    }
    item->SetEntry("entry_subject_name", a.subject.c_str());
    item->ToggleButtonSet("check_use_next_send", a.use_server);
    item->SetEntry("entry_subject_send_ip", a.ip.c_str());
    item->SetEntry("entry_subject_send_domen", a.domen.c_str());
    item->SpinSet("adjustment_subject_send_port", a.port);
    // Works on the global SubjectDialog rather than on item, so that slot must already hold this
    // window; make_dialog_admit has seen to it.
    set_sensitive_subject(a.use_server);
}
void show_entry(QmDialog* item, const QmQueue& q, uint32_t) {
    item->SetEntry("entry_id_queue", q.id_queue.c_str());
    item->SetEntry("entry_in_dir", q.in_dir.c_str());
    item->SetEntry("entry_out_dir", q.out_dir.c_str());
    item->ToggleButtonSet("check_use_ticket_dir", q.save_ticket);
    item->SetEntry("entry_ticket_dir", q.ticket_dir.c_str());
    item->ToggleButtonSet("check_use_out_sign", q.out_sign);
    item->ToggleButtonSet("check_use_out_ticket_sign", q.out_ticket_sign);
}
void show_entry(QmDialog* item, const QmAllow& c, uint32_t) {
    item->ToggleButtonSet("check_allow_active", c.is_active);
    item->SetEntry("entry_allow_name", c.name.c_str());
    item->SetEntry("entry_allow_login", c.login.c_str());
    item->SetEntry("entry_allow_password", c.password.c_str());
}

// What a new item dialog shows before it is filled.
void prepare_item(QmDialog* item, uint32_t kind, bool adding) {
    item->WindowSetName(adding ? kAddTitle : kChangeTitle);
    if (kind == 0) {
        init_combo_box(item, "combo_subject_send_ip", init_send_ip);
        init_combo_box(item, "combo_subject_send_domen", init_send_domen);
        // The port range has to be set before show_entry puts a stored port in, which is why
        // preparing comes before filling.
        item->SpinSetMin("adjustment_subject_send_port", 0);
        item->SpinSetMax("adjustment_subject_send_port", 65535);
        item->ToggleButtonSet("check_use_next_send", false);
        set_sensitive_subject(false);
    }
    // A new client starts as active. When an entry is being changed, show_entry runs afterwards
    // and replaces this with the stored state.
    if (kind == 3) item->ToggleButtonSet("check_allow_active", true);
}

// The open list window: popped from the stack and deleted however the
// editor ends.
class AdmitWindow {
public:
    // The window is on the stack from the moment it exists, since the button handlers get no
    // pointer to it and look it up with top_admit.
    AdmitWindow() : m_d(make_dialog("dialog_admit")) { stackAdmitDialog.push(m_d); }
    ~AdmitWindow() {
        delete m_d;
        if (!stackAdmitDialog.empty() && stackAdmitDialog.top() == m_d) stackAdmitDialog.pop();
    }
    // Copying is forbidden because two objects holding one window would delete it twice.
    AdmitWindow(const AdmitWindow&) = delete;
    AdmitWindow& operator=(const AdmitWindow&) = delete;
    QmDialog* get() const { return m_d; }

private:
    QmDialog* m_d;
};

template <class T>
void run_admit_window(uint32_t kind, std::vector<T>& source, QmConfig* config) {
    // Declared before the window, so the copy is destroyed after it and the pointer kept in
    // m_user_data_2 stays valid for the window's whole life.
    std::vector<T> copy = source;
    AdmitWindow window;
    QmDialog* d = window.get();
    d->WindowSetName("Список допуска");
    // The box stays visible only for the client list, the one kind for which select_client_list
    // opens a client's own lists.
    if (kind != 3) d->WidgetHide("button_box_admit");
    init_combo_box(d, "combo_admit_filter", init_admit_filter);
    d->m_user_data = config;
    d->m_user_data_2 = &copy;
    d->m_kind = kind;
    d->m_found = false;
    d->m_found_index = -1;

    GtkListStore* store = get_admit_list_store(d, kind);
    // Rows are appended in the order of the list, so row i shows entry i. Selecting, searching and
    // changing an entry all use the row index as an index into the copy, so later changes must
    // keep the two in step.
    for (const T& entry : copy) {
        d->ListStoreAppend(store);
        fill_row(d, store, true, entry);
    }
    static const char* const pages[] = {"admit_scrolled",    "admit_scrolled_2", "admit_scrolled_fc",
                                        "admit_scrolled_fs", "admit_scrolled_2", "admit_scrolled_fc"};
    if (is_queue_kind(kind)) d->SetLabel("label_admit_name", "Список очередей");
    if (kind == 3) d->SetLabel("label_admit_name", "Список клиентов");
    // Indexed directly by the kind, so it must be 0 to 5; edit_admit_list_ext turns away larger
    // ones. Kinds 4 and 5 reuse the pages of 1 and 2.
    d->StackSetVisibleChild("admit_stack", pages[kind]);
    d->Show();
    // The source changes here and nowhere earlier, so Cancel drops every addition, change and
    // deletion at once. For clients that includes edits confirmed in their own certificate and
    // queue windows, which were written into this copy.
    if (d->Run() == GTK_RESPONSE_OK) source = copy;
}

// The selected row's index in the top window's view of its kind; -1 when
// no row is selected.
int32_t selected_index(QmDialog* w) {
    GtkTreeView* view = get_admit_tree_view(w, w->m_kind);
    if (view == nullptr || !w->TreeViewGetSelection(view, nullptr)) return -1;
    return w->TreeModelGetIndex();
}

void select_client_list(uint32_t kind, const char* refusal) {
    QmDialog* w = top_admit();
    if (w == nullptr || w->m_kind != 3) return;
    int32_t index = selected_index(w);
    if (index < 0) {
        w->MessageBox("Сообщение", refusal, GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
        return;
    }
    // Passes the client window's working copy, not the configuration's list. A client added a
    // moment ago can thus be given lists of its own, and they are dropped with the client if the
    // client window is cancelled.
    edit_admit_list_ext(kind, index, static_cast<std::vector<QmAllow>*>(w->m_user_data_2));
}

// Forgets the last hit and its mask. After this admit_next does nothing more than reset again,
// until admit_find has succeeded once more.
void reset_search(QmDialog* w) {
    w->m_found = false;
    w->m_found_index = 0;
    w->m_str_1.clear();
}

// Puts the view's cursor on the found row.
void show_found(QmDialog* w, int32_t index) {
    GtkListStore* store = get_admit_list_store(w, w->m_kind);
    GtkTreeView* view = get_admit_tree_view(w, w->m_kind);
    if (!w->ListStoreGetRowIndex(store, index)) return;
    w->TreeViewSetCursor(view);
}

void admit_respond_ok(GtkWidget* dialog) {
    if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
}

}  // namespace

void edit_admit_list_ext(uint32_t kind, int32_t client_index, std::vector<QmAllow>* clients) {
    handler("edit_admit_list_ext", [&] {
        if (ConfigDialog == nullptr || ConfigDialog->m_user_data == nullptr || kind > 5) return;
        auto* config = static_cast<QmConfig*>(ConfigDialog->m_user_data);
        QmAllow* client = nullptr;
        // Kinds 4 and 5 belong to one client, so they need a list of clients and an index within
        // it; both are checked before the pointer is formed. For the other kinds client stays null
        // and is not used.
        if (kind >= 4) {
            if (clients == nullptr || client_index < 0 || static_cast<size_t>(client_index) >= clients->size()) return;
            client = &(*clients)[static_cast<size_t>(client_index)];
        }
        // Each kind is bound to its list here. The element type that run_admit_window deduces must
        // agree with is_subject_kind and is_queue_kind, because the window later keeps the list as
        // an untyped pointer.
        switch (kind) {
            case 0: run_admit_window(kind, config->admit, config); break;
            case 1: run_admit_window(kind, config->gw_admit, config); break;
            case 2: run_admit_window(kind, config->fc_queue, config); break;
            case 3: run_admit_window(kind, config->fs_allow, config); break;
            case 4: run_admit_window(kind, client->fs_admit, config); break;
            default: run_admit_window(kind, client->fs_queue, config); break;
        }
    });
}

GtkListStore* get_admit_list_store(QmDialog* window, uint32_t kind) {
    // One store serves each entry type, whatever the kind: 0, 1 and 4 fill the same one although
    // kind 0 has a view of its own.
    const char* id = is_subject_kind(kind) ? "admit_list_store" : is_queue_kind(kind) ? "queue_list_store"
                                                                                    : "allow_list_store";
    return GTK_LIST_STORE(window->GetObject(id));
}

GtkTreeView* get_admit_tree_view(QmDialog* window, uint32_t kind) {
    static const char* const views[] = {"admit_view", "admit_view_2", "queue_view",
                                        "allow_view", "admit_view_2", "queue_view"};
    if (kind > 5) return nullptr;
    return GTK_TREE_VIEW(window->GetObject(views[kind]));
}

// Creates the item window for a kind and returns the global pointer itself, by reference, so that
// the caller can hand the slot to its DialogSlot. Kind 0 and kinds 1 and 4 share SubjectDialog but
// open different windows, so code using that pointer must name the widgets of the right one.
QmDialog*& make_dialog_admit(uint32_t kind) {
    QmDialog*& slot = is_subject_kind(kind) ? SubjectDialog : is_queue_kind(kind) ? QueueDialog : AllowDialog;
    const char* id = kind == 0 ? "dialog_subject" : is_subject_kind(kind) ? "dialog_subject_2"
                                                  : is_queue_kind(kind)   ? "dialog_queue"
                                                                          : "dialog_allow";
    slot = make_dialog(id);
    return slot;
}

void fill_admit_user(QmDialog* window, GtkListStore* store, bool clear_mark, const QmAdmit& admit, uint32_t kind) {
    // Column 0 is the user's mark. It is cleared for a fresh row, while a changed entry passes
    // false and so keeps the mark it had.
    if (clear_mark) window->ListStoreSetBoolean(store, 0, 0);
    window->ListStoreSetString(store, 1, admit.subject.c_str());
    if (kind != 0) return;
    window->ListStoreSetString(store, 2, admit.use_server ? "-->" : "");
    window->ListStoreSetString(store, 3, admit.ip.c_str());
    window->ListStoreSetString(store, 4, admit.domen.c_str());
    // Port 0 stands for "not set" and is shown as an empty cell. The temporary string lives until
    // the end of the call, so passing its c_str is valid as long as it stays within this one
    // expression.
    window->ListStoreSetString(store, 5, admit.port == 0 ? "" : std::to_string(admit.port).c_str());
}

void fill_admit_queue(QmDialog* window, GtkListStore* store, bool clear_mark, const QmQueue& queue) {
    if (clear_mark) window->ListStoreSetBoolean(store, 0, 0);
    window->ListStoreSetString(store, 1, queue.id_queue.c_str());
    window->ListStoreSetString(store, 2, queue.in_dir.c_str());
    window->ListStoreSetString(store, 3, queue.out_dir.c_str());
    window->ListStoreSetString(store, 4, yes_no(queue.out_sign));
    window->ListStoreSetString(store, 5, yes_no(queue.save_ticket));
    window->ListStoreSetString(store, 6, queue.ticket_dir.c_str());
    window->ListStoreSetString(store, 7, yes_no(queue.out_ticket_sign));
}

void fill_admit_allow(QmDialog* window, GtkListStore* store, bool clear_mark, const QmAllow& client) {
    if (clear_mark) window->ListStoreSetBoolean(store, 0, 0);
    window->ListStoreSetString(store, 1, client.name.c_str());
    window->ListStoreSetString(store, 2, client.login.c_str());
    // Only whether a password is set; the password itself is never shown.
    window->ListStoreSetString(store, 3, yes_no(!client.password.empty()));
    // The columns are numbered by the store, not by the fields: the active flag is the first field
    // of the dialog but the last column here, as column 0 is taken by the mark.
    window->ListStoreSetString(store, 4, yes_no(client.is_active));
}

void assign_admit_subject(QmDialog* item, QmAdmit& admit, uint32_t kind) {
    if (kind == 0) {
        admit.subject = item->GetEntry("entry_subject_name");
        admit.use_server = item->ToggleButtonGet("check_use_next_send") != 0;
        admit.ip = item->GetEntry("entry_subject_send_ip");
        admit.domen = item->GetEntry("entry_subject_send_domen");
        admit.port = static_cast<uint16_t>(item->SpinGet("adjustment_subject_send_port"));
        // Addresses and domains typed here join the same lists of offers that the send action's
        // editor uses, so each place suggests what was entered in the other.
        add_string_to_vector(admit.ip, init_send_ip);
        add_string_to_vector(admit.domen, init_send_domen);
    } else {
        admit.subject = item->GetEntry("entry_subject_name_2");
    }
    // The checksum is derived from the subject and must be renewed whenever the subject is
    // assigned, or the two would no longer belong together. For kinds 1 and 4 the server fields
    // are left as they were.
    admit.crc = QmFile::MakeCrc32Lower(admit.subject);
}

void assign_admit_queue(QmDialog* item, QmQueue& queue) {
    queue.id_queue = item->GetEntry("entry_id_queue");
    queue.in_dir = item->GetEntry("entry_in_dir");
    queue.out_dir = item->GetEntry("entry_out_dir");
    queue.save_ticket = item->ToggleButtonGet("check_use_ticket_dir") != 0;
    queue.ticket_dir = item->GetEntry("entry_ticket_dir");
    queue.out_sign = item->ToggleButtonGet("check_use_out_sign") != 0;
    queue.out_ticket_sign = item->ToggleButtonGet("check_use_out_ticket_sign") != 0;
    // Taken from the identifier, the field that must be unique in the list; the folders do not
    // enter into it.
    queue.crc = QmFile::MakeCrc32Lower(queue.id_queue);
}

void assign_admit_allow(QmDialog* item, QmAllow& client) {
    client.is_active = item->ToggleButtonGet("check_allow_active") != 0;
    client.name = item->GetEntry("entry_allow_name");
    client.login = item->GetEntry("entry_allow_login");
    client.password = item->GetEntry("entry_allow_password");
    // Computed from the login, not from the name: the login is what identifies a client and is
    // kept unique by allow_already_exist.
    client.crc = QmFile::MakeCrc32Lower(client.login);
}

// The comparison is exact, so identifiers that differ only in letter case count as different. A
// null skip_index, as used when adding, compares with every entry.
bool queue_already_exist(const std::vector<QmQueue>& list, const std::string& id, const int32_t* skip_index) {
    return QmLadder("queue_already_exist", [&] { return other_has(list, &QmQueue::id_queue, id, skip_index); });
}

bool allow_already_exist(const std::vector<QmAllow>& list, const std::string& login, const int32_t* skip_index) {
    return QmLadder("allow_already_exist", [&] { return other_has(list, &QmAllow::login, login, skip_index); });
}

int get_num_v_selected(QmDialog* window, GtkTreeModel* model, int rows, int column) {
    if (window == nullptr || !GTK_IS_LIST_STORE(model)) return 0;
    int count = 0;
    for (int i = 0; i < rows; ++i) {
        // Looking a row up by index makes it the current row, from which the mark is then read. A
        // row that cannot be found is passed over and not counted.
        if (!window->ListStoreGetRowIndex(GTK_LIST_STORE(model), i)) continue;
        int mark = 0;
        window->TreeModelGetBoolean(column, &mark);
        if (mark != 0) ++count;
    }
    return count;
}

void status_toggle(QmDialog* window, GtkTreeModel* model, const char* path, int column) {
    if (window == nullptr || !GTK_IS_LIST_STORE(model) || path == nullptr) return;
    if (!window->ListStoreGetRow(GTK_LIST_STORE(model), path)) return;
    int mark = 0;
    window->TreeModelGetBoolean(column, &mark);
    // Writes the opposite of what was just read: a mark of 0 becomes true, any other value false.
    // It goes into the row that the path made current above.
    window->ListStoreSetBoolean(GTK_LIST_STORE(model), column, mark == 0);
}

// Sets the mark column of all rows to one value. This is separate from the row highlighted in the
// view, which selected_index reads.
void select_all(QmDialog* window, GtkTreeModel* model, int column, bool value) {
    if (window == nullptr || !GTK_IS_LIST_STORE(model)) return;
    auto* store = GTK_LIST_STORE(model);
    int rows = window->ListStoreGetNumRows(store);
    for (int i = 0; i < rows; ++i) {
        if (window->ListStoreGetRowIndex(store, i)) window->ListStoreSetBoolean(store, column, value);
    }
}

void get_subject_name(const char* entry_id) {
    QmDialog* d = SubjectDialog;
    if (d == nullptr) return;
    char* path = nullptr;
    int response = d->GetFileNameExt("Окно выбора имени файла с сертификатом", GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
                                     &path);
    // The path is copied and released at once, before any return, so cancelling the chooser frees
    // it too.
    std::string chosen = path != nullptr ? path : "";
    d->Free(path);
    // Cancelling leaves the entry as it was; the certificate is read only after a file has been
    // accepted.
    if (response != GTK_RESPONSE_ACCEPT || chosen.empty()) return;
    try {
        std::string subject = get_subject_from_parsed_cert(chosen);
        d->SetEntry(entry_id, subject.c_str());
    } catch (const QmErr& err) {
        show_error(d, err);
    } catch (...) {
    }
}

void set_sensitive_subject(bool on) {
    // The subject window may be absent when this is called, since the toggle handler passes its
    // state on without looking for the window.
    if (SubjectDialog == nullptr) return;
    for (const char* id : {"combo_subject_send_ip", "entry_subject_send_ip", "combo_subject_send_domen",
                           "entry_subject_send_domen", "spin_subject_send_port"}) {
        SubjectDialog->SetSensitive(id, on);
    }
}

extern "C" {

// For kinds 0 to 3 the client index and client list are not looked at, so -1 and null merely fill
// the places.
void edit_admit_list(GtkButton*, gpointer) { edit_admit_list_ext(0, -1, nullptr); }
void edit_admit_list_gw(GtkButton*, gpointer) { edit_admit_list_ext(1, -1, nullptr); }
void edit_admit_fc_queue(GtkButton*, gpointer) { edit_admit_list_ext(2, -1, nullptr); }
void edit_admit_fs_allow(GtkButton*, gpointer) { edit_admit_list_ext(3, -1, nullptr); }

void edit_admit_fs_cert(GtkButton*, gpointer) {
    select_client_list(4, "Для редактирования списка сертификатов необходимо выбрать в списке запись клиента");
}

void edit_admit_fs_que(GtkButton*, gpointer) {
    select_client_list(5, "Для редактирования списка очередей необходимо выбрать в списке запись клиента");
}

void admit_status_toggle(GtkCellRendererToggle*, gchar* path, gpointer) {
    QmDialog* w = top_admit();
    if (w == nullptr) return;
    status_toggle(w, GTK_TREE_MODEL(get_admit_list_store(w, w->m_kind)), path, 0);
}

void admit_select_all(GtkButton*, gpointer) {
    QmDialog* w = top_admit();
    if (w != nullptr) select_all(w, GTK_TREE_MODEL(get_admit_list_store(w, w->m_kind)), 0, true);
}

void admit_unselect_all(GtkButton*, gpointer) {
    QmDialog* w = top_admit();
    if (w != nullptr) select_all(w, GTK_TREE_MODEL(get_admit_list_store(w, w->m_kind)), 0, false);
}

void admit_find(GtkButton*, gpointer) {
    handler("admit_find", [&] {
        QmDialog* w = top_admit();
        if (w == nullptr) return;
        std::string mask = w->GetEntry("entry_admit_filter");
        // Each press of Find starts before the first row. admit_next instead starts from the last
        // hit, which is how one search function serves both.
        int32_t pos = -1;
        bool found = false;
        // An empty mask is not searched for; it falls into the branch below and ends any search in
        // progress.
        if (!mask.empty()) with_list(w, [&](auto& list) { found = find_next(list, mask, pos); });
        if (!found) {
            reset_search(w);
            return;
        }
        w->m_found = true;
        w->m_found_index = pos;
        w->m_str_1 = mask;
        show_found(w, pos);
        add_string_to_vector(mask, init_admit_filter);
        // Refilling the offers leaves the typed mask in its entry.
        w->ComboBoxTextRemoveAll("combo_admit_filter");
        init_combo_box(w, "combo_admit_filter", init_admit_filter);
        w->SetEntry("entry_admit_filter", mask.c_str());
    });
}

void admit_next(GtkButton*, gpointer) {
    handler("admit_next", [&] {
        QmDialog* w = top_admit();
        if (w == nullptr) return;
        std::string mask = w->GetEntry("entry_admit_filter");
        // Next continues only the search that Find began: the mask in the entry must still be the
        // one that was found. If the user has edited it, the old position means nothing for the
        // new mask, and Find has to be pressed again.
        if (mask.empty() || mask != w->m_str_1 || !w->m_found) {
            reset_search(w);
            return;
        }
        int32_t pos = w->m_found_index;
        bool found = false;
        with_list(w, [&](auto& list) { found = find_next(list, mask, pos); });
        // Reaching the end does not wrap round to the start. With the last hit at row 4 and none
        // after it, this press clears the search and the next ones have no effect.
        if (!found) {
            reset_search(w);
            return;
        }
        w->m_found_index = pos;
        show_found(w, pos);
    });
}

void admit_select_find(GtkButton*, gpointer) {
    handler("admit_select_find", [&] {
        QmDialog* w = top_admit();
        if (w == nullptr) return;
        std::string mask = w->GetEntry("entry_admit_filter");
        if (mask.empty()) return;
        GtkListStore* store = get_admit_list_store(w, w->m_kind);
        int rows = w->ListStoreGetNumRows(store);
        for (int i = 0; i < rows; ++i) {
            if (!w->ListStoreGetRowIndex(store, i)) continue;
            // Column 1 holds the subject, the queue identifier or the client's name, depending on
            // the kind. Matches are marked and other rows are left alone, so several masks can be
            // applied one after another to build up one set of marks.
            if (QmFile::CompareMaskUtf8(w->TreeModelGetStringExt(1), mask, false)) w->ListStoreSetBoolean(store, 0, 1);
        }
    });
}

void admit_add_user(GtkButton*, gpointer) {
    handler("admit_add_user", [&] {
        QmDialog* w = top_admit();
        if (w == nullptr) return;
        uint32_t kind = w->m_kind;
        QmDialog*& slot = make_dialog_admit(kind);
        DialogSlot owner(slot);
        QmDialog* item = slot;
        item->m_kind = kind;
        // Null means that no entry is being replaced, so queue_ok and allow_ok compare the new key
        // with the whole list, which they reach through m_user_data_2.
        item->m_user_data = nullptr;
        item->m_user_data_2 = w->m_user_data_2;
        prepare_item(item, kind, true);
        if (item->Run() != GTK_RESPONSE_OK) return;
        with_list(w, [&](auto& list) {
            // The braces give every field its default value, so those without a widget in this
            // kind's window, such as the server fields for kinds 1 and 4, start defined.
            typename std::remove_reference_t<decltype(list)>::value_type entry{};
            assign(item, entry, kind);
            GtkListStore* store = get_admit_list_store(w, kind);
            w->ListStoreAppend(store);
            // The row is filled before the entry is moved into the list, since a moved-from entry
            // no longer has dependable contents. Row and entry are both added at the end, which
            // keeps their indexes equal.
            fill_row(w, store, true, entry);
            list.push_back(std::move(entry));
        });
    });
}

void admit_rename_user(GtkButton*, gpointer) {
    handler("admit_rename_user", [&] {
        QmDialog* w = top_admit();
        if (w == nullptr) return;
        uint32_t kind = w->m_kind;
        int32_t index = selected_index(w);
        if (index < 0) return;
        with_list(w, [&](auto& list) {
            if (static_cast<size_t>(index) >= list.size()) return;
            QmDialog*& slot = make_dialog_admit(kind);
            DialogSlot owner(slot);
            QmDialog* item = slot;
            item->m_kind = kind;
            // Tells the OK handler which entry to leave out of its duplicate check, so an
            // unchanged identifier or login is accepted. The pointer is to a local variable that
            // outlives the item window.
            item->m_user_data = &index;
            item->m_user_data_2 = w->m_user_data_2;
            prepare_item(item, kind, false);
            show_entry(item, list[static_cast<size_t>(index)], kind);
            if (item->Run() != GTK_RESPONSE_OK) return;
            auto& entry = list[static_cast<size_t>(index)];
            // Assigns into the existing entry instead of building a new one, so fields the window
            // does not show survive. A renamed client keeps its own certificate and queue lists
            // this way.
            assign(item, entry, kind);
            GtkListStore* store = get_admit_list_store(w, kind);
            if (w->ListStoreGetRowIndex(store, index)) fill_row(w, store, false, entry);
        });
    });
}

void admit_delete_user(GtkButton*, gpointer) {
    handler("admit_delete_user", [&] {
        QmDialog* w = top_admit();
        if (w == nullptr) return;
        GtkListStore* store = get_admit_list_store(w, w->m_kind);
        // Acts on marked rows, not on the highlighted one. Store and list are handed over
        // together, because removing from only one of them would break the match between row and
        // entry indexes.
        with_list(w, [&](auto& list) { delete_marked_rows(w, store, list); });
    });
}

void press_subject_name(GtkEntry*, GtkEntryIconPosition, GdkEvent*, gpointer) {
    get_subject_name("entry_subject_name");
}

void press_subject_name_2(GtkEntry*, GtkEntryIconPosition, GdkEvent*, gpointer) {
    get_subject_name("entry_subject_name_2");
}

// Takes the state from the button itself, so the server fields follow the check at each change,
// including those made by prepare_item and show_entry.
void toggle_use_server(GtkToggleButton* button, gpointer) {
    set_sensitive_subject(gtk_toggle_button_get_active(button) != 0);
}

void press_in_dir_catalog(GtkEntry*, GtkEntryIconPosition, GdkEvent*, gpointer) {
    if (QueueDialog != nullptr) choice_catalog(QueueDialog, "entry_in_dir");
}

void press_out_dir_catalog(GtkEntry*, GtkEntryIconPosition, GdkEvent*, gpointer) {
    if (QueueDialog != nullptr) choice_catalog(QueueDialog, "entry_out_dir");
}

void press_ticket_catalog(GtkEntry*, GtkEntryIconPosition, GdkEvent*, gpointer) {
    if (QueueDialog != nullptr) choice_catalog(QueueDialog, "entry_ticket_dir");
}

void subject_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = SubjectDialog;
    if (d == nullptr || entry_is_empty(d, "entry_subject_name")) return;
    // The server fields are checked only while the entry is to use a server. With the check off
    // they may hold anything, and assign_admit_subject still stores them.
    if (d->ToggleButtonGet("check_use_next_send") != 0) {
        if (error_test_ip_or_domen(d, "entry_subject_send_ip", "entry_subject_send_domen")) return;
        // The spin allows 0 because an entry without a server has no port; once a server is used,
        // 0 is refused here.
        if (d->SpinGet("adjustment_subject_send_port") == 0) {
            d->MessageBox("Сообщение", "Необходимо задать номер порта для соединения", GTK_MESSAGE_INFO,
                          GTK_BUTTONS_OK);
            d->SetFocusToProblemWidget("spin_subject_send_port");
            return;
        }
    }
    admit_respond_ok(dialog);
}

void subject_ok_2(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = SubjectDialog;
    if (d == nullptr || entry_is_empty(d, "entry_subject_name_2")) return;
    admit_respond_ok(dialog);
}

void queue_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = QueueDialog;
    if (d == nullptr || d->m_user_data_2 == nullptr) return;
    if (entry_is_empty(d, "entry_id_queue") || entry_not_id(d, "entry_id_queue")) return;
    const auto& list = *static_cast<const std::vector<QmQueue>*>(d->m_user_data_2);
    // The dialog's data holds the index of the entry being changed, or null when adding. Changing
    // queue 1 without touching its identifier passes; giving it the identifier of queue 0 is
    // refused.
    if (queue_already_exist(list, d->GetEntry("entry_id_queue"), static_cast<const int32_t*>(d->m_user_data))) {
        d->MessageBox("Ошибка", "Такая очередь уже существует.\nИзмените значение идентификатора.", GTK_MESSAGE_ERROR,
                      GTK_BUTTONS_OK);
        d->SetFocusToProblemWidget("entry_id_queue");
        return;
    }
    if (entry_is_empty(d, "entry_in_dir") || entry_is_empty(d, "entry_out_dir")) return;
    // The ticket folder is required only when its check is on, unlike the two exchange folders,
    // which must be filled in either way.
    if (d->ToggleButtonGet("check_use_ticket_dir") != 0 && entry_is_empty(d, "entry_ticket_dir")) return;
    for (const char* id : {"entry_in_dir", "entry_out_dir", "entry_ticket_dir"}) {
        if (entry_not_from_root(d, id)) return;
    }
    admit_respond_ok(dialog);
}

void allow_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = AllowDialog;
    if (d == nullptr || d->m_user_data_2 == nullptr) return;
    // Name and login are both required, but only the login has to have the form of an identifier
    // and be unique, so two clients may share a name. No password is asked for here; the list then
    // shows that none is set.
    if (entry_is_empty(d, "entry_allow_name") || entry_is_empty(d, "entry_allow_login") ||
        entry_not_id(d, "entry_allow_login")) {
        return;
    }
    const auto& list = *static_cast<const std::vector<QmAllow>*>(d->m_user_data_2);
    if (allow_already_exist(list, d->GetEntry("entry_allow_login"), static_cast<const int32_t*>(d->m_user_data))) {
        d->MessageBox("Ошибка", "Такой логин уже существует.\nИзмените значение логина.", GTK_MESSAGE_ERROR,
                      GTK_BUTTONS_OK);
        d->SetFocusToProblemWidget("entry_allow_login");
        return;
    }
    admit_respond_ok(dialog);
}

}  // extern "C"
