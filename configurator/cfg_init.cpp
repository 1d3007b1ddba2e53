// Handlers that keep the profile configuration dialog consistent: the
// initialization kinds and the check buttons that switch widgets, the folder
// and file choosers behind the entry icons, the crypto-profile choice, and
// the address checks of "Сохранить".
#include <string>
#include <vector>

#include "arkemcfg.h"
#include "cfg_handler.h"
#include "qm_file.h"
#include "qm_krsec.h"
#include "qm_validators.h"

namespace {

// Keeps the widgets of the configuration dialog in step with its radio and check buttons, and
// serves its choosers and entry checks. A table ties each kind's radio button to its widget group;
// toggle_init uses it to switch one group on and the others off, then applies the finer rules of
// the receiving and server kinds. The handlers reach the dialog through the global ConfigDialog
// and do nothing while it is null. The crypto choice runs as a second dialog: crypto_ok puts the
// chosen row into the working copy, and fill_crypt_context carries it from there into the entries.
struct InitKind {
    const char* radio;
    const QmTexts* group;
};

// The ten kinds, each with its widget group (filled before main).
const InitKind kKinds[] = {
    {"radio_init_timer", &init_timer_id},         {"radio_init_file", &init_file_id},
    {"radio_init_recv", &init_recv_id},           {"radio_init_modify", &init_modify_id},
    {"radio_init_client", &init_client_id},       {"radio_init_server", &init_server_id},
    {"radio_init_gw_client", &init_gw_client_id}, {"radio_init_gw_server", &init_gw_server_id},
    {"radio_init_fc", &init_fc_id},               {"radio_init_fs", &init_fs_id},
};
// Positions in kKinds, counted from 0. The toggle_init_ handlers pass such positions as plain
// numbers, so reordering the table means changing both places.
enum { KIND_RECV = 2, KIND_SERVER = 5 };

// The radio button of a kind went on: its group becomes editable with its
// sub-rules, every other group is switched off.
void toggle_init(int kind) {
    QmDialog* d = ConfigDialog;
    // GTK sends "toggled" to the button that goes off as well as to the one that goes on. Only the
    // latter gets past this test; otherwise the button going off would switch its own group on
    // again.
    if (d == nullptr || !d->ToggleButtonGet(kKinds[kind].radio)) return;
    set_sensitive_init(d, *kKinds[kind].group, 1);
    // The group call above has made every widget of the group sensitive, so the dependent ones are
    // narrowed only now.
    if (kind == KIND_RECV) d->SetSensitive("check_need_cert", d->ToggleButtonGet("check_tls_recv"));
    if (kind == KIND_SERVER) check_init_server();
    // No id stands in two groups, so switching the others off cannot undo what was just switched
    // on.
    for (int other = 0; other < static_cast<int>(std::size(kKinds)); ++other) {
        if (other != kind) set_sensitive_init(d, *kKinds[other].group, 0);
    }
}

// The widgets made sensitive exactly while a check button is on.
void follow_check(const char* check, std::initializer_list<const char*> ids) {
    // Only sensitivity follows the button; the values of the dependent widgets are kept and still
    // read on OK.
    QmDialog* d = ConfigDialog;
    if (d == nullptr) return;
    int on = d->ToggleButtonGet(check);
    for (const char* id : ids) d->SetSensitive(id, on);
}

bool refuse_config_entry(QmDialog* dialog, const char* format, const char* tab, const char* section,
                         const char* entry_id) {
    std::string text = format;
    // The format holds two "%s": the tab, then the section.
    text.replace(text.find("%s"), 2, tab);
    text.replace(text.find("%s"), 2, section);
    dialog->MessageBox("Сообщение", text.c_str(), GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
    dialog->SetFocusToProblemWidget(entry_id);
    // Constantly true, so that the checks can return the call directly as their "refused" answer.
    return true;
}

}  // namespace

void set_sensitive_init(QmDialog* dialog, const QmTexts& group, int on) {
    for (const std::string& id : group) dialog->SetSensitive(id.c_str(), on);
}

// Reads both buttons from the dialog, so it serves the fill, the server radio and the certificate
// button alike. Without a required certificate all three admission widgets go off. With it the
// list check is available, and the list button and "admit everyone" follow that check: need 1 and
// use 0 leave only check_use_admission_list on.
void check_init_server() {
    QmDialog* d = ConfigDialog;
    if (d == nullptr) return;
    int need = d->ToggleButtonGet("check_server_need_cert");
    int use = d->ToggleButtonGet("check_use_admission_list");
    for (const char* id : {"check_use_admission_list", "button_admission_list", "check_admit_everyone"}) {
        d->SetSensitive(id, need);
    }
    if (need) {
        d->SetSensitive("button_admission_list", use);
        d->SetSensitive("check_admit_everyone", use);
    }
}

// The chooser starts in the folder already entered, or gets null when the entry is empty. A cancel
// keeps the entry as it was.
void choice_catalog(QmDialog* dialog, const char* entry_id) {
    std::string start = dialog->GetEntry(entry_id);
    char* path = nullptr;
    int response = dialog->GetFileNameExt("Окно выбора каталога", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                          string_is_empty(start.c_str()) ? nullptr : start.c_str(), &path);
    if (response == GTK_RESPONSE_ACCEPT && path != nullptr) dialog->SetEntry(entry_id, path);
    // The path is released through the dialog after SetEntry has used it, and also when the answer
    // was not an accept.
    if (path != nullptr) dialog->Free(path);
}

// The folder entry only gives the starting place and may be null, which counts as an empty start.
void choice_file(QmDialog* dialog, const char* folder_entry_id, const char* file_entry_id) {
    std::string start = folder_entry_id != nullptr ? dialog->GetEntry(folder_entry_id) : "";
    char* path = nullptr;
    int response = dialog->GetFileNameExt("Окно выбора имени файла", GTK_FILE_CHOOSER_ACTION_OPEN,
                                          string_is_empty(start.c_str()) ? nullptr : start.c_str(), &path);
    // Only the name: a file picked in another folder leaves the folder entry.
    if (response == GTK_RESPONSE_ACCEPT && path != nullptr) {
        // Choosing "/data/in/a.txt" puts "a.txt" into the entry.
        dialog->SetEntry(file_entry_id, QmFile::GetNameFromFile(path).c_str());
    }
    if (path != nullptr) dialog->Free(path);
}

// An empty entry passes, so an address may be left out; only a text that is present and is not an
// IP address is refused.
bool is_error_config_ip(QmDialog* dialog, const char* tab, const char* section, const char* entry_id) {
    const char* text = ConfigDialog->GetEntry(entry_id);
    if (string_is_empty(text) || string_is_ip(text)) return false;
    return refuse_config_entry(dialog,
                               "В закладке (%s) в разделе (%s) необходимо задать IP адрес в формате xxx.xxx.xxx.xxx",
                               tab, section, entry_id);
}

bool is_error_config_ip_net(QmDialog* dialog, const char* tab, const char* section, const char* entry_id) {
    const char* text = ConfigDialog->GetEntry(entry_id);
    if (string_is_empty(text) || string_is_ip_net(text)) return false;
    return refuse_config_entry(
        dialog, "В закладке (%s) в разделе (%s) необходимо задать IP адрес и подсеть в формате xxx.xxx.xxx.xxx/nn",
        tab, section, entry_id);
}

// Only a relative path is refused; whether the folder exists is not asked here.
bool is_error_config_folder(QmDialog* dialog, const char* tab, const char* section, const char* entry_id) {
    if (!string_is_relative_path(dialog->GetEntry(entry_id))) return false;
    return refuse_config_entry(
        dialog, "В закладке (%s) в разделе (%s) необходимо задать путь к каталогу от корня (начиная с \"/\")", tab,
        section, entry_id);
}

extern "C" {

// The argument is the row of this kind in kKinds. The handler also runs when the button goes off,
// and toggle_init sorts that case out.
void toggle_init_timer(GtkToggleButton*, gpointer) { toggle_init(0); }
void toggle_init_file(GtkToggleButton*, gpointer) { toggle_init(1); }
void toggle_init_recv(GtkToggleButton*, gpointer) { toggle_init(2); }
void toggle_init_modify(GtkToggleButton*, gpointer) { toggle_init(3); }
void toggle_init_client(GtkToggleButton*, gpointer) { toggle_init(4); }
void toggle_init_server(GtkToggleButton*, gpointer) { toggle_init(5); }
void toggle_init_gw_client(GtkToggleButton*, gpointer) { toggle_init(6); }
void toggle_init_gw_server(GtkToggleButton*, gpointer) { toggle_init(7); }
void toggle_init_fc(GtkToggleButton*, gpointer) { toggle_init(8); }
void toggle_init_fs(GtkToggleButton*, gpointer) { toggle_init(9); }

void toggle_debug_log(GtkToggleButton*, gpointer) {
    follow_check("check_debug_log", {"check_ext_debug_log"});
    // Extended debugging means nothing without debugging.
    if (ConfigDialog != nullptr && !ConfigDialog->ToggleButtonGet("check_debug_log")) {
        ConfigDialog->ToggleButtonSet("check_ext_debug_log", 0);
    }
}

void toggle_error_save(GtkToggleButton*, gpointer) {
    follow_check("check_error_save", {"entry_error_catalog", "entry_error_file"});
}

// The list matches the one in walk_config, which sets the same widgets when the dialog is filled.
void toggle_crypto_init(GtkToggleButton*, gpointer) {
    follow_check("check_crypto_init", {"button_store_fill", "entry_crypto_profile", "entry_psp", "entry_lsp",
                                       "entry_ldap", "check_without_key", "check_preloading_key"});
}

void toggle_tls_recv(GtkToggleButton*, gpointer) { follow_check("check_tls_recv", {"check_need_cert"}); }

// Goes through check_init_server and not follow_check, because the admission widgets depend on two
// buttons together.
void toggle_server_need_cert(GtkToggleButton*, gpointer) { check_init_server(); }

// Looks at one button only: the user can click it just while a certificate is required. During the
// fill, ServerRule comes later and settles both conditions.
void toggle_use_admission_list(GtkToggleButton*, gpointer) {
    follow_check("check_use_admission_list", {"button_admission_list", "check_admit_everyone"});
}

// Defines a handler with the signature of GtkEntry's icon signals. The position is ignored, so
// either icon of the entry opens the chooser.
#define ARKEM_PRESS_CATALOG(name, entry)                                      \
    void name(GtkEntry*, GtkEntryIconPosition, GdkEvent*, gpointer) {         \
        if (ConfigDialog != nullptr) choice_catalog(ConfigDialog, entry);     \
    }
// The first id gives the folder to start in and the second receives the bare file name.
#define ARKEM_PRESS_FILE(name, folder, entry)                                 \
    void name(GtkEntry*, GtkEntryIconPosition, GdkEvent*, gpointer) {         \
        if (ConfigDialog != nullptr) choice_file(ConfigDialog, folder, entry); \
    }
ARKEM_PRESS_CATALOG(press_catalog_log, "entry_catalog_log")
ARKEM_PRESS_CATALOG(press_error_catalog, "entry_error_catalog")
ARKEM_PRESS_FILE(press_error_file, "entry_error_catalog", "entry_error_file")
ARKEM_PRESS_CATALOG(press_catalog_archive_in, "entry_catalog_archive_in")
ARKEM_PRESS_CATALOG(press_catalog_archive_out, "entry_catalog_archive_out")
ARKEM_PRESS_CATALOG(press_catalog_error_in, "entry_catalog_error_in")
ARKEM_PRESS_CATALOG(press_init_catalog, "entry_init_catalog")
ARKEM_PRESS_FILE(press_mask_file, "entry_init_catalog", "entry_mask_file")
ARKEM_PRESS_CATALOG(press_recv_catalog, "entry_recv_catalog")
ARKEM_PRESS_CATALOG(press_modify_catalog, "entry_modify_catalog")
ARKEM_PRESS_FILE(press_modify_file, "entry_modify_catalog", "entry_modify_file")
#undef ARKEM_PRESS_CATALOG
#undef ARKEM_PRESS_FILE

void fill_crypt_context(GtkButton*, gpointer) {
    handler("fill_crypt_context", [&] {
        // The working copy is attached only after the dialog has been filled; without it there is
        // nowhere to put the choice.
        if (ConfigDialog == nullptr || ConfigDialog->m_user_data == nullptr) return;
        auto* copy = static_cast<QmConfig*>(ConfigDialog->m_user_data);
        DialogSlot slot(CryptoDialog, "dialog_crypto");
        CryptoDialog->WindowSetName("Окно установки криптографического контекста");
        auto* store = GTK_LIST_STORE(CryptoDialog->GetObject("crypto_list_store"));
        std::vector<QmCrypto> profiles;
        get_krsec_context(profiles);
        for (const QmCrypto& p : profiles) {
            CryptoDialog->ListStoreAppend(store);
            // The order fixes the columns 0 to 3 of the list, and crypto_ok reads them back by the
            // same numbers.
            const std::string* texts[] = {&p.name, &p.psp, &p.lsp, &p.ldap};
            for (int column = 0; column < 4; ++column) {
                // An empty text is not written, so its cell stays unset.
                if (!texts[column]->empty()) CryptoDialog->ListStoreSetString(store, column, texts[column]->c_str());
            }
        }
        // Hands the same working copy to crypto_ok, which has no other way to reach it.
        CryptoDialog->m_user_data = copy;
        CryptoDialog->Show();
        if (CryptoDialog->Run() != GTK_RESPONSE_OK) return;
        // An empty text of the chosen profile keeps what its entry held.
        std::pair<const char*, const std::string*> entries[] = {{"entry_crypto_profile", &copy->crypto_name},
                                                                {"entry_psp", &copy->crypto_psp},
                                                                {"entry_lsp", &copy->crypto_lsp},
                                                                {"entry_ldap", &copy->crypto_ldap}};
        // The choice must also reach the entries, because the reader later overwrites these fields
        // of the copy with what the entries show. A chosen profile with a name but no LDAP text
        // changes the name entry and leaves the LDAP entry alone.
        for (auto& [id, text] : entries) {
            if (!text->empty()) ConfigDialog->SetEntry(id, text->c_str());
        }
    });
}

// Runs while fill_crypt_context waits in Run, so the copy is complete before that handler goes on.
void crypto_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = CryptoDialog;
    if (d == nullptr || !GTK_IS_DIALOG(dialog)) return;
    auto* view = GTK_TREE_VIEW(d->GetObject("crypto_tree_view"));
    if (!d->TreeViewGetSelection(view, nullptr)) {
        d->MessageBox("Информационное сообщение", "Для установки криптографического профиля нужно выбрать его в списке",
                      GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
        // Pressing the button without a selection closes the dialog like a cancel, after the
        // message; neither the copy nor the entries change.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return;
    }
    auto* copy = static_cast<QmConfig*>(d->m_user_data);
    if (copy != nullptr) {
        // The four texts are taken over even when empty; fill_crypt_context decides afterwards
        // which of them reach the entries.
        copy->crypto_name = d->TreeModelGetStringExt(0);
        copy->crypto_psp = d->TreeModelGetStringExt(1);
        copy->crypto_lsp = d->TreeModelGetStringExt(2);
        copy->crypto_ldap = d->TreeModelGetStringExt(3);
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
}

}  // extern "C"
