// The address-list editors of the IP gateway: the internal and the virtual
// addresses of both sides, each edited in dialog_adrs on a working copy that
// replaces the list only when the window ends with OK.
#include <string>
#include <vector>

#include "arkemcfg.h"
#include "cfg_handler.h"
#include "qm_validators.h"

namespace {

// The button callbacks have fixed GTK signatures, so the kind of list travels in the window
// itself: edit_list_adrs_ext stores its is_virtual in m_found and this reads it back. With no list
// window open the answer is false, meaning internal addresses.
bool adrs_virtual() { return AdrsDialog != nullptr && AdrsDialog->m_found; }

// Hands the callbacks the working copy whose address edit_list_adrs_ext put into m_user_data_2.
// That copy is a local variable there, so the pointer is good only while that function is still
// running its window. The cast from a void pointer is unchecked, so the type stored and the type
// read here must stay the same.
std::vector<QmListAdrs>* adrs_list() {
    return AdrsDialog == nullptr ? nullptr : static_cast<std::vector<QmListAdrs>*>(AdrsDialog->m_user_data_2);
}

// The entry dialog as the list's kind wants it.
void prepare_address(bool is_virtual, const char* title) {
    AddressDialog->WindowSetName(title);
    if (is_virtual) {
        init_combo_box(AddressDialog, "combo_address_ip", init_virtual_ip);
        AddressDialog->SetLabel("label_address_ip", "xxx.xxx.xxx.xxx/nn");
        // A virtual entry consists of an address with prefix length and a name. With the domain
        // and subnet widgets locked, the rule in address_ok that exactly one field is filled
        // leaves the IP field as the one to fill.
        for (const char* id : {"combo_address_domen", "entry_address_domen", "combo_address_net", "entry_address_net"}) {
            AddressDialog->SetSensitive(id, false);
        }
        return;
    }
    init_combo_box(AddressDialog, "combo_address_ip", init_recv_ip);
    init_combo_box(AddressDialog, "combo_address_domen", init_recv_domen);
    init_combo_box(AddressDialog, "combo_address_net", init_sub_net);
}

bool refuse_address(QmDialog* d, const char* focus_id, const char* text) {
    d->MessageBox("Сообщение", text, GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
    d->SetFocusToProblemWidget(focus_id);
    return true;
}

}  // namespace

// The two flags pick one of four lists: client or server side, internal or virtual. The chosen
// list is bound by reference inside the configuration held by ConfigDialog, so the assignment
// after OK changes that configuration in memory; nothing is written to disk here.
void edit_list_adrs_ext(bool server_side, bool is_virtual) {
    handler("edit_list_adrs_ext", [&] {
        if (ConfigDialog == nullptr || ConfigDialog->m_user_data == nullptr) return;
        auto* config = static_cast<QmConfig*>(ConfigDialog->m_user_data);
        QmDev& dev = server_side ? config->gw_server_dev : config->gw_client_dev;
        std::vector<QmListAdrs>& source = is_virtual ? dev.list_virtual : dev.list_adrs;
        std::vector<QmListAdrs> copy = source;
        DialogSlot slot(AdrsDialog, "dialog_adrs");
        AdrsDialog->WindowSetName(is_virtual ? "Список виртуальных адресов" : "Список внутренних адресов");
        // All three fields have to be set before Run, because the callbacks fired during it find
        // the list and its kind only through them.
        AdrsDialog->m_user_data = config;
        AdrsDialog->m_user_data_2 = &copy;
        AdrsDialog->m_found = is_virtual;
        auto* store = GTK_LIST_STORE(AdrsDialog->GetObject("adrs_list_store"));
        // Rows are appended in vector order, so row n shows element n. adrs_rename_address depends
        // on this match when it uses a row index to pick an element.
        for (const QmListAdrs& entry : copy) {
            AdrsDialog->ListStoreAppend(store);
            fill_adrs_address(store, true, entry, is_virtual);
        }
        AdrsDialog->Show();
        // Any response other than OK, closing the window included, drops the copy and leaves the
        // source list as it was.
        if (AdrsDialog->Run() == GTK_RESPONSE_OK) source = copy;
    });
}

// No row is passed in: the values go to the row the dialog wrapper currently stands on, so callers
// first append a row or look one up by index. Column 0 is the mark, 1 the IP, 2 the domain, 3 the
// subnet and 4 the name. Passing false for clear_mark keeps the mark the user has set.
void fill_adrs_address(GtkListStore* store, bool clear_mark, const QmListAdrs& entry, bool is_virtual) {
    if (AdrsDialog == nullptr) return;
    if (clear_mark) AdrsDialog->ListStoreSetBoolean(store, 0, 0);
    AdrsDialog->ListStoreSetString(store, 1, entry.ip.c_str());
    if (!is_virtual) {
        AdrsDialog->ListStoreSetString(store, 2, entry.domen.c_str());
        AdrsDialog->ListStoreSetString(store, 3, entry.net.c_str());
    }
    AdrsDialog->ListStoreSetString(store, 4, entry.name.c_str());
}

// Besides filling the entry, this adds the new values to the shared suggestion lists, so the next
// prepare_address offers them. That happens at once and is not undone if the list window is later
// cancelled. For a virtual entry domen and net are left untouched.
void assign_adrs_address(QmListAdrs& entry, bool is_virtual) {
    if (AddressDialog == nullptr) return;
    entry.ip = AddressDialog->GetEntry("entry_address_ip");
    entry.name = AddressDialog->GetEntry("entry_address_name");
    if (is_virtual) {
        add_string_to_vector(entry.ip, init_virtual_ip);
        return;
    }
    entry.domen = AddressDialog->GetEntry("entry_address_domen");
    entry.net = AddressDialog->GetEntry("entry_address_net");
    add_string_to_vector(entry.ip, init_recv_ip);
    add_string_to_vector(entry.domen, init_recv_domen);
    add_string_to_vector(entry.net, init_sub_net);
}

extern "C" {

void edit_adrs_list_client(GtkButton*, gpointer) { edit_list_adrs_ext(false, false); }
void edit_adrs_list_server(GtkButton*, gpointer) { edit_list_adrs_ext(true, false); }
void edit_virtual_list_client(GtkButton*, gpointer) { edit_list_adrs_ext(false, true); }
void edit_virtual_list_server(GtkButton*, gpointer) { edit_list_adrs_ext(true, true); }

void adrs_add_address(GtkButton*, GtkListStore* store) {
    handler("adrs_add_address", [&] {
        std::vector<QmListAdrs>* list = adrs_list();
        if (list == nullptr) return;
        bool is_virtual = adrs_virtual();
        DialogSlot slot(AddressDialog, "dialog_address");
        prepare_address(is_virtual, "Добавление адреса");
        if (AddressDialog->Run() != GTK_RESPONSE_OK) return;
        QmListAdrs entry;
        assign_adrs_address(entry, is_virtual);
        // The new row and the new element both go to the end, which keeps row and vector positions
        // equal. The move comes last because fill_adrs_address still reads the entry.
        AdrsDialog->ListStoreAppend(store);
        fill_adrs_address(store, true, entry, is_virtual);
        list->push_back(std::move(entry));
    });
}

void adrs_rename_address(GtkButton*, GtkTreeView* view) {
    handler("adrs_rename_address", [&] {
        std::vector<QmListAdrs>* list = adrs_list();
        if (list == nullptr) return;
        GtkListStore* store = nullptr;
        if (!AdrsDialog->TreeViewGetSelection(view, &store)) return;
        int32_t index = AdrsDialog->TreeModelGetIndex();
        // The index is checked against the working copy before use: with three entries, 0 to 2
        // pass, while -1 and 3 end the call.
        if (index < 0 || static_cast<size_t>(index) >= list->size()) return;
        bool is_virtual = adrs_virtual();
        // This refers to the element inside the working copy, so assign_adrs_address changes it in
        // place. The vector must not grow or shrink while the reference is held.
        QmListAdrs& entry = (*list)[static_cast<size_t>(index)];
        DialogSlot slot(AddressDialog, "dialog_address");
        prepare_address(is_virtual, "Изменение данных пользователя");
        AddressDialog->SetEntry("entry_address_ip", entry.ip.c_str());
        if (!is_virtual) {
            AddressDialog->SetEntry("entry_address_domen", entry.domen.c_str());
            AddressDialog->SetEntry("entry_address_net", entry.net.c_str());
        }
        AddressDialog->SetEntry("entry_address_name", entry.name.c_str());
        if (AddressDialog->Run() != GTK_RESPONSE_OK) return;
        assign_adrs_address(entry, is_virtual);
        // The wrapper is put back on the edited row first, since fill_adrs_address writes to the
        // current one. A mark set for deletion survives the edit.
        if (AdrsDialog->ListStoreGetRowIndex(store, index)) fill_adrs_address(store, false, entry, is_virtual);
    });
}

void adrs_delete_address(GtkButton*, GtkListStore* store) {
    handler("adrs_delete_address", [&] {
        std::vector<QmListAdrs>* list = adrs_list();
        // Store and working copy are passed together because a removal has to hit both, or later
        // row indexes would point at the wrong elements.
        if (list != nullptr) delete_marked_rows(AdrsDialog, store, *list);
    });
}

void adrs_status_toggle(GtkCellRendererToggle*, gchar* path, GtkListStore* store) {
    status_toggle(AdrsDialog, GTK_TREE_MODEL(store), path, 0);
}

void adrs_select_all(GtkButton*, GtkListStore* store) { select_all(AdrsDialog, GTK_TREE_MODEL(store), 0, true); }

void adrs_unselect_all(GtkButton*, GtkListStore* store) { select_all(AdrsDialog, GTK_TREE_MODEL(store), 0, false); }

void address_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = AddressDialog;
    if (d == nullptr) return;
    bool is_virtual = adrs_virtual();
    std::string ip = d->GetEntry("entry_address_ip");
    std::string domen = d->GetEntry("entry_address_domen");
    std::string net = d->GetEntry("entry_address_net");
    // Each filled field counts as 1. An IP alone gives 1 and passes; an IP plus a subnet gives 2
    // and nothing at all gives 0, and both are refused.
    int given = !string_is_empty(ip.c_str()) + !string_is_empty(domen.c_str()) + !string_is_empty(net.c_str());
    if (given != 1) {
        refuse_address(d, "entry_address_ip", "Нужно указать IP адрес или доменное имя или подсеть");
        return;
    }
    if (!string_is_empty(ip.c_str())) {
        // Virtual addresses need the prefix length, internal ones must be a plain IP. The checkers
        // show their own message and return true on bad input, so returning here sends no response
        // and the window stays open for correction.
        if (is_virtual ? is_error_ip_net(d, "entry_address_ip", ip.c_str()) : is_error_ip(d, "entry_address_ip", ip.c_str())) {
            return;
        }
    }
    if (!string_is_empty(net.c_str()) && is_error_net(d, "entry_address_net", net.c_str())) return;
    if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
}

}  // extern "C"
