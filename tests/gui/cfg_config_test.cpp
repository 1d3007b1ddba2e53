// The profile configuration dialog driven in-process: the round trip of
// every field, the defaults of a new profile, the address checks, the
// sensitivity of the initialization kinds, the choosers, the crypto-profile
// choice, the password, Cancel and a failed save.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "../config/test_table.h"
#include "arkem_paths.h"
#include "cfg_fixture.h"
#include "qm_info.h"
#include "qm_krsec.h"

namespace {

// Widgets of the open configuration dialog.
GtkWidget* Widget(const char* id) { return static_cast<GtkWidget*>(GuiObject(ConfigDialog, id, GTK_TYPE_WIDGET)); }
// GtkSpinButton clamps a value to the range of its adjustment and reports nothing, so a number
// outside the range of the widget would turn into another number here. Test values have to lie
// inside the range.
void SetConfigSpin(const char* id, int value) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(GuiObject(ConfigDialog, id, GTK_TYPE_SPIN_BUTTON)), value);
}
int Spin(const char* id) {
    return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(GuiObject(ConfigDialog, id, GTK_TYPE_SPIN_BUTTON)));
}
// Reads the flag of the widget itself. A widget whose own flag is set counts as sensitive here
// even when a container around it is greyed.
bool ConfigSensitive(const char* id) { return gtk_widget_get_sensitive(Widget(id)); }
// Radio buttons derive from GtkToggleButton, so this works for the radio_ ids as well as for the
// check_ ids.
bool Active(const char* id) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GuiObject(ConfigDialog, id, GTK_TYPE_TOGGLE_BUTTON)));
}
std::string Entry(const char* id) { return ConfigDialog->GetEntry(id); }
std::string ComboId(const char* id) { return ConfigDialog->ComboBoxGetIdStr(id); }
// Answers the next message box with OK and keeps its title and text.
struct ConfigBox {
    std::string title, text;
    // Borrowed from GTK and not owned. The box is gone when the test looks at it, so the pointer
    // serves for comparing with another window.
    GtkWindow* parent = nullptr;
};
// Has to be called before the action that raises the message box, because that action does not
// return until the box is answered. The step holds a reference to the argument, which must
// therefore outlive the box. Title, text and parent are read before the response, while the window
// is still there.
void AnswerConfigBox(ConfigBox& box) {
    GuiOnModal([&box](GtkWindow* window) {
        box.title = GuiTitle(window);
        box.text = GuiMessageText(window);
        box.parent = gtk_window_get_transient_for(window);
        GuiRespond(window, GTK_RESPONSE_OK);
    });
}
void Save() { GuiClick(ConfigDialog, "button_config_ok"); }
void Cancel() { GuiClick(ConfigDialog, "button_config_cancel"); }
// "Сохранить" is refused with the message text over the dialog, which stays
// open with the focus on the entry.
void ExpectSaveRefused(const char* entry, const std::string& text) {
    // The entry must be able to take the focus, so the caller first chooses the kind or sets the
    // check button that makes it sensitive.
    GtkWindow* window = GTK_WINDOW(ConfigDialog->m_dialog_window);
    ConfigBox box;
    AnswerConfigBox(box);
    // Returns once the queued step has answered the message, so the fields of the box are filled
    // in when the expectations below read them.
    Save();
    EXPECT_EQ(box.title, "Сообщение");
    EXPECT_EQ(box.text, text);
    // GTK keeps a focus widget for each window, and this asks for it without regard to which
    // window is active on the screen.
    EXPECT_EQ(gtk_window_get_focus(window), Widget(entry));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
}

// A configuration dialog test; the files that Prepare puts in place hold
// the profiles of prepared_ when it is not empty.
class ConfigDialogTest : public ConfiguratorTest {
protected:
    void Prepare() override {
        // The path is state of the whole process. CryptoProfileChoice sets one that does not exist
        // and does not put it back itself, so each test sets the path anew.
        QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
        UseTestSubstTable();
        // A scrambled password carries the time of scrambling: one fixed
        // second makes the files comparable with the writer's.
        QmSetClock([]() -> time_t { return 1780000000; });
        // With an empty prepared_ nothing is written here, and the tests then work on the single
        // profile named by kProfileName with the id arkemd_profile_0.
        if (!prepared_.empty()) CfgWriteFiles(config_, prepared_);
    }

    // Opens the dialog of the row, runs the step in it, and expects it gone
    // afterwards; the step ends the dialog.
    void Configure(int row, const std::function<void()>& step) {
        // The configure button works on the selected row, so the selection comes before the click.
        // The step is queued before the click too, because the click returns only when the dialog
        // has ended. That is also why the step may capture locals of the test by reference.
        GuiSelectRow(ProfileDialog, "profile_view", row);
        GuiOnModal([&](GtkWindow* window) {
            EXPECT_EQ(GuiTitle(window), "Настройка конфигурационных параметров профиля");
            step();
        });
        GuiClick(ProfileDialog, "button_profile_configure");
        // A step that neither saves nor cancels would leave the dialog open and fail here.
        EXPECT_EQ(ConfigDialog, nullptr);
        // A message box that a step expected but that never came up leaves its answer in the
        // queue. This check turns that into a failure, which an unfilled ConfigBox alone might not
        // show.
        EXPECT_EQ(GuiPendingSteps(), 0);
    }

    // The clock is process-wide, so it is reset for the tests that follow. That comes after the
    // teardown of the base class, which thus still runs with the fixed second.
    void TearDown() override {
        ConfiguratorTest::TearDown();
        QmSetClock(nullptr);
    }

    // The argument has no leading slash, as in Dir("archive/in"). The tests append the profile id
    // to the result, which gives for example .korvenia/arkemd/log/prof_1 below the home folder.
    std::string Dir(const char* sub) { return home_ + "/.korvenia/arkemd/" + sub; }

    // Has to be filled before Prepare runs. A derived fixture does it in its constructor, which
    // the test framework runs ahead of any set-up.
    std::vector<QmProfile> prepared_;
};

// Every field of the seven tabs with a value that is no default: set through
// its widget, then shown again on the next opening.
struct Field {
    // Picks the branch in both SetField and Shown, so a new letter needs a case in each of them.
    char kind;  // s spin, t toggle, e entry, c combo id
    const char* id;
    // Kept in exactly the form that Shown returns, since the round trip compares texts: plain
    // decimal digits without leading zeros for a spin button, "0" or "1" for a toggle, the id and
    // not the visible label for a combo box.
    const char* value;
};
const Field kFields[] = {
    {'s', "spin_timeout_inactivity", "61"}, {'s', "spin_sleep_second", "2"}, {'s', "spin_sleep_millisecond", "3"},
    {'s', "spin_send_timeout", "4"}, {'s', "spin_recv_timeout", "5"}, {'t', "check_use_tls_1_2", "0"},
    {'s', "spin_tls_limit_auth", "17"}, {'s', "spin_tls_limit_inactive", "7"}, {'t', "check_tls_turn_off", "1"},
    {'s', "spin_tls_reset_timeout", "8"}, {'e', "entry_catalog_log", "/srv/log"}, {'s', "spin_size_log", "5121"},
    {'t', "check_debug_log", "1"}, {'t', "check_ext_debug_log", "1"}, {'t', "check_syslog", "1"},
    {'t', "check_turn_off_report_log", "1"}, {'t', "check_protect_repeat", "1"}, {'t', "check_error_save", "1"},
    {'e', "entry_error_catalog", "/srv/err"}, {'e', "entry_error_file", "last.err"},
    {'t', "check_crypto_init", "1"}, {'e', "entry_crypto_profile", "Профиль-1"}, {'t', "check_without_key", "1"},
    {'e', "entry_psp", "/keys/psp"}, {'e', "entry_lsp", "/keys/lsp"}, {'e', "entry_ldap", "ldap://dir"},
    {'t', "check_preloading_key", "1"}, {'t', "check_use_archive_in", "0"},
    {'e', "entry_catalog_archive_in", "/srv/ain"}, {'t', "check_use_archive_out", "0"},
    {'e', "entry_catalog_archive_out", "/srv/aout"}, {'t', "check_use_error_in", "0"},
    {'e', "entry_catalog_error_in", "/srv/ein"}, {'c', "combo_mode_same_file", "REPLACE"},
    {'t', "check_use_sub_dir", "0"}, {'e', "entry_sub_dir", "%%LOGIN%%/x/"}, {'t', "check_ticket_send", "1"},
    {'c', "combo_ticket_type", "TXT"},
    // Tab 3
    {'s', "spin_time_hour", "9"}, {'s', "spin_time_minute", "10"}, {'s', "spin_period_hour", "11"},
    {'s', "spin_period_minute", "12"}, {'e', "entry_init_catalog", "/srv/init"}, {'e', "entry_mask_file", "*.dat"},
    {'e', "entry_recv_ip", "192.0.2.1"}, {'s', "spin_recv_port", "9701"}, {'t', "check_tls_recv", "1"},
    {'t', "check_need_cert", "1"}, {'e', "entry_recv_catalog", "/srv/recv"},
    {'e', "entry_modify_catalog", "/srv/mod"}, {'e', "entry_modify_file", "watch.txt"},
    // Tab 5
    {'e', "entry_client_recv_ip", "192.0.2.2"}, {'s', "spin_client_recv_port", "9702"},
    {'e', "entry_client_send_ip", "192.0.2.3"}, {'e', "entry_client_send_domen", "relay.example"},
    {'s', "spin_client_send_port", "9703"}, {'e', "entry_client_tls_server", "tls.client"},
    {'e', "entry_server_recv_ip", "192.0.2.4"}, {'s', "spin_server_recv_port", "9704"},
    {'t', "check_server_need_cert", "1"}, {'t', "check_use_admission_list", "1"}, {'t', "check_admit_everyone", "1"},
    {'e', "entry_server_send_ip", "192.0.2.5"}, {'e', "entry_server_send_domen", "back.example"},
    {'s', "spin_server_send_port", "9705"},
    // Tab 6
    {'e', "entry_gw_client_internal_dev", "ethq1"}, {'e', "entry_gw_client_send_dev", "tun7"},
    {'t', "radio_gw_client_local", "1"}, {'e', "entry_gw_client_local_adr", "10.1.0.1"},
    {'e', "entry_gw_client_virtual_adr", "10.2.0.1/24"}, {'t', "radio_gw_client_ip_select", "1"},
    {'t', "check_gw_client_ip_icmp", "0"}, {'t', "check_gw_client_ip_igmp", "1"}, {'t', "check_gw_client_ip_tcp", "0"},
    {'t', "check_gw_client_ip_udp", "0"}, {'t', "check_gw_client_ip_esp", "1"}, {'t', "check_gw_client_ip_ah", "1"},
    {'t', "check_gw_client_ip_pmi", "1"}, {'t', "check_gw_client_ip_sctp", "1"},
    {'e', "entry_gw_client_send_ip", "192.0.2.6"}, {'e', "entry_gw_client_send_domen", "gw.example"},
    {'s', "spin_gw_client_send_port", "9706"}, {'e', "entry_gw_client_tls_server", "gw.tls"},
    {'e', "entry_gw_server_recv_ip", "192.0.2.7"}, {'s', "spin_gw_server_recv_port", "9707"},
    {'e', "entry_gw_server_internal_dev", "ethq2"}, {'e', "entry_gw_server_send_dev", "tun8"},
    {'t', "radio_gw_server_local", "1"}, {'e', "entry_gw_server_local_adr", "10.3.0.1"},
    {'e', "entry_gw_server_virtual_adr", "10.4.0.1/16"}, {'t', "radio_gw_server_ip_select", "1"},
    {'t', "check_gw_server_ip_icmp", "0"}, {'t', "check_gw_server_ip_igmp", "1"}, {'t', "check_gw_server_ip_tcp", "0"},
    {'t', "check_gw_server_ip_udp", "0"}, {'t', "check_gw_server_ip_esp", "1"}, {'t', "check_gw_server_ip_ah", "1"},
    {'t', "check_gw_server_ip_pmi", "1"}, {'t', "check_gw_server_ip_sctp", "1"},
    // Tab 7; the login keeps its trailing space.
    {'t', "radio_init_fc", "1"}, {'e', "entry_fc_ip", "192.0.2.8"}, {'e', "entry_fc_domen", "fs.example"},
    {'s', "spin_fc_port", "9708"}, {'e', "entry_fc_tls_server", "fs.tls"}, {'e', "entry_fc_login", "user1 "},
    {'e', "entry_fc_password", "Pa55-k0nfig"}, {'e', "entry_fs_ip", "192.0.2.9"}, {'s', "spin_fs_port", "9709"},
};

// What the library must hold for kFields.
QmConfig FieldsConfig() {
    // Starts from the defaults of QmConfig and overrides what kFields touches. It is written out
    // by hand and takes nothing from the table, so a widget tied to the wrong field makes the two
    // sides differ. Members not named here are expected to keep their defaults after a save.
    QmConfig c;
    c.timeout_inactivity = 61, c.sleep_sec = 2, c.sleep_millisec = 3, c.send_timeout = 4, c.recv_timeout = 5;
    c.use_tls_1_2 = false, c.limit_auth = 17, c.limit_inactive = 7, c.tls_turn_off = true, c.reset_timeout = 8;
    c.log_catalog = "/srv/log", c.log_size = 5121, c.debug_log = c.ext_debug_log = c.syslog = true;
    c.turn_off_report_log = c.protect_repeat = true;
    c.error_need_save = true, c.error_catalog = "/srv/err", c.error_file = "last.err";
    c.is_crypto_init = true, c.crypto_name = "Профиль-1", c.without_key = true, c.crypto_psp = "/keys/psp";
    c.crypto_lsp = "/keys/lsp", c.crypto_ldap = "ldap://dir", c.preloading_key = true;
    c.use_archive_in = false, c.catalog_archive_in = "/srv/ain", c.use_archive_out = false;
    c.catalog_archive_out = "/srv/aout", c.use_error_in = false, c.catalog_error_in = "/srv/ein";
    c.mode_same_file = "REPLACE", c.use_sub_dir = false, c.sub_dir = "%%LOGIN%%/x/", c.use_ticket = true;
    c.ticket_type = "TXT";
    // kFields has no row that switches the timer kind off. The kinds exclude each other, so
    // choosing radio_init_fc clears it, and the expected value has to say so.
    c.timer_radio = false, c.time_hour = 9, c.time_minute = 10, c.period_hour = 11, c.period_minute = 12;
    c.file_catalog = "/srv/init", c.mask_file = "*.dat";
    c.recv_ip = "192.0.2.1", c.recv_port = 9701, c.recv_tls = c.recv_need_cert = true, c.recv_catalog = "/srv/recv";
    c.modify_catalog = "/srv/mod", c.modify_file = "watch.txt";
    c.client_recv_ip = "192.0.2.2", c.client_recv_port = 9702, c.client_send_ip = "192.0.2.3";
    c.client_send_domen = "relay.example", c.client_send_port = 9703, c.client_tls_server = "tls.client";
    c.server_recv_ip = "192.0.2.4", c.server_recv_port = 9704, c.server_need_cert = c.server_use_list = true;
    c.admit_everyone = true, c.server_send_ip = "192.0.2.5", c.server_send_domen = "back.example";
    c.server_send_port = 9705;
    // Both gateway devices get the same choices. The table sets just the "local" and "ip_select"
    // radio buttons; is_router and ip_all become false because their partners in the radio groups
    // were chosen.
    for (QmDev* dev : {&c.gw_client_dev, &c.gw_server_dev}) {
        dev->is_router = false, dev->is_local = true, dev->ip_all = false, dev->ip_select = true;
        dev->ip_icmp = dev->ip_tcp = dev->ip_udp = false;
        dev->ip_igmp = dev->ip_esp = dev->ip_ah = dev->ip_pmi = dev->ip_sctp = true;
    }
    c.gw_client_dev.internal_device = "ethq1", c.gw_client_dev.device = "tun7";
    c.gw_client_dev.local_adr = "10.1.0.1", c.gw_client_dev.virtual_adr = "10.2.0.1/24";
    c.gw_client_send_ip = "192.0.2.6", c.gw_client_send_domen = "gw.example", c.gw_client_send_port = 9706;
    c.gw_client_tls_server = "gw.tls";
    c.gw_server_recv_ip = "192.0.2.7", c.gw_server_recv_port = 9707;
    c.gw_server_dev.internal_device = "ethq2", c.gw_server_dev.device = "tun8";
    c.gw_server_dev.local_adr = "10.3.0.1", c.gw_server_dev.virtual_adr = "10.4.0.1/16";
    c.fc_radio = true, c.fc_ip = "192.0.2.8", c.fc_domen = "fs.example", c.fc_port = 9708, c.fc_tls_server = "fs.tls";
    // In memory the password is held in clear, as typed. The round trip test compares this value
    // with the profile in Context and separately makes sure that the clear text is in none of the
    // files.
    c.login = "user1 ", c.password = "Pa55-k0nfig", c.fs_ip = "192.0.2.9", c.fs_port = 9709;
    return c;
}

// Needs an open configuration dialog, so it is called from inside a step of Configure. A kind
// letter without a case changes nothing, and the fault would surface later as a difference in the
// value shown or stored.
void SetField(const Field& f) {
    switch (f.kind) {
        case 's':
            SetConfigSpin(f.id, atoi(f.value));
            break;
        case 't':
            GuiSetToggle(ConfigDialog, f.id, f.value[0] == '1');
            break;
        case 'e':
            GuiSetEntry(ConfigDialog, f.id, f.value);
            break;
        case 'c':
            gtk_combo_box_set_active_id(GTK_COMBO_BOX(GuiObject(ConfigDialog, f.id, GTK_TYPE_COMBO_BOX)), f.value);
            break;
    }
}

// The inverse of SetField: it gives the widget's state in the notation of the table, so the row
// with spin_recv_port reads back as "9701" and a checked button as "1". Any letter other than s, t
// and c is read as an entry.
std::string Shown(const Field& f) {
    switch (f.kind) {
        case 's':
            return std::to_string(Spin(f.id));
        case 't':
            return Active(f.id) ? "1" : "0";
        case 'c':
            return ComboId(f.id);
        default:
            return Entry(f.id);
    }
}

// Whether the combo box offers the text among its suggestions.
bool Offers(const char* combo_id, const std::string& text) {
    // Column 0 of the model is taken to be the text column. The combo box owns the model, so
    // nothing is released here.
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(GuiObject(ConfigDialog, combo_id, GTK_TYPE_COMBO_BOX)));
    GtkTreeIter it;
    // For an empty list the first call already returns false, the loop body is skipped and the
    // answer is false.
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* value = nullptr;
        // For a string column GTK hands out a fresh copy, which has to be freed on every pass. The
        // comparison therefore comes before g_free, and the early return after it. A row without
        // text gives a null pointer and matches nothing.
        gtk_tree_model_get(model, &it, 0, &value, -1);
        bool same = value != nullptr && text == value;
        g_free(value);
        if (same) return true;
    }
    return false;
}

// The regular files of a folder tree with their bytes, and their
// modification times apart.
void ReadTree(const std::string& dir, std::map<std::string, std::string>& bytes, std::map<std::string, int64_t>* times) {
    // Adds to the maps and does not clear them, so a caller who wants a fresh picture passes empty
    // ones. A folder that cannot be opened adds nothing, and empty folders leave no trace in the
    // result; the tests rely on this when they create folders and still expect the same files.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Without this skip the function would descend into the same folder again and again, or
        // climb out of the tree through the parent.
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link is neither a folder nor a regular file
        // below and is left out. This also keeps a link that points upwards from sending the
        // recursion round in circles. An entry that has vanished since readdir is passed over.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            ReadTree(path, bytes, times);
        } else if (S_ISREG(st.st_mode)) {
            // The key is the path as built from the starting folder, so two readings can be
            // compared when both begin with the same text.
            bytes[path] = testfiles::ReadText(path);
            if (times != nullptr) (*times)[path] = CfgMtime(path);
        }
    }
    closedir(d);
}

void PressIcon(const char* entry_id) { PressEntryIcon(ConfigDialog, entry_id); }

// The name of the profile that the program shows when no files were prepared; the first test
// checks it against the label in the dialog.
const char* const kProfileName = "Профиль системы Дорнавелия";

TEST_F(ConfigDialogTest, EveryFieldRoundTripsAndThePasswordStaysScrambled) {
    Configure(0, [] {
        EXPECT_EQ(std::string(ConfigDialog->GetLabel("config_profile_name")), kProfileName);
        EXPECT_EQ(std::string(ConfigDialog->GetLabel("config_profile_id")), "arkemd_profile_0");
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(Widget("entry_fc_password"))));
        for (const Field& f : kFields) SetField(f);
        Save();
    });
    // The expected profile is built without the dialog, so a field lost between its widget, the
    // profile in memory and the file cannot be missing on both sides at once.
    QmProfile expected = CfgProfile(true, kProfileName, "arkemd_profile_0", false);
    expected.profile_config = FieldsConfig();
    ExpectFiles({expected});
    // The files alone would not show whether the running program took over the new values, so the
    // profile in memory is compared as well.
    EXPECT_EQ(Context->profiles[0].profile_config, expected.profile_config);

    // Every value shows again; what was typed is offered next time, in both
    // local-address boxes, but device names are not learned.
    Configure(0, [] {
        // The field's id is added to the message because the values alone do not tell which of the
        // many rows failed.
        for (const Field& f : kFields) EXPECT_EQ(Shown(f), f.value) << f.id;
        EXPECT_TRUE(Offers("combo_gw_server_local_adr", "10.1.0.1"));
        EXPECT_TRUE(Offers("combo_fs_ip", "192.0.2.9"));
        EXPECT_TRUE(Offers("combo_client_send_domen", "fs.example"));
        EXPECT_FALSE(Offers("combo_gw_client_internal_dev", "ethq1"));
        GtkWidget* window = ConfigDialog->m_dialog_window;
        auto* notebook = GTK_NOTEBOOK(GuiObject(ConfigDialog, "notebook_config", GTK_TYPE_NOTEBOOK));
        // The loop below and the names of the pictures count on seven pages; GTK numbers them from
        // 0, the pictures from 1, so page 0 becomes tab1.
        ASSERT_EQ(gtk_notebook_get_n_pages(notebook), 7);
        for (int page = 0; page < 7; ++page) {
            gtk_notebook_set_current_page(notebook, page);
            EXPECT_TRUE(GuiShot(window, "tab" + std::to_string(page + 1)));
        }
        Save();  // once more: the reserve copies hold the stored form too
    });
    ExpectFiles({expected});
    std::map<std::string, std::string> files;
    // Reads the whole home folder and not just the configuration folder inside it, so a clear
    // password in a log or side file would be found too.
    ReadTree(home_, files, nullptr);
    // Guards the loop that follows: without a reserve copy among the files, the search would pass
    // without having looked at one.
    EXPECT_TRUE(files.count(config_ + "/arkemd_profile_0.xml~"));
    for (const auto& [path, bytes] : files) {
        EXPECT_EQ(bytes.find("Pa55-k0nfig"), std::string::npos) << path;
    }
}

TEST_F(ConfigDialogTest, AddressChecksRefuseInOrderAndBlanksPass) {
    struct Row {
        // The radio button of the kind that the entry belongs to.
        const char* kind;
        const char* entry;
        const char* bad;
        // The tab and the section named in the message, which is put together from these two texts
        // and so has to match them to the letter.
        const char* tab;
        const char* section;
    };
    // The bad texts cover different ways to be wrong: a number above 255, three or five parts in
    // place of four, a word, a leading blank, a mask where a plain address is wanted, a missing
    // mask where one is required, and a mask of 33 where 32 is the largest. The entry that holds
    // the second bad address during each round, entry_fs_ip, stands last.
    const Row rows[] = {
        {"radio_init_recv", "entry_recv_ip", "10.0.0.256", "Инициализация", "Получение файла по сети"},
        {"radio_init_client", "entry_client_recv_ip", "10.0.0", "TLS посредник", "TLS клиент"},
        {"radio_init_client", "entry_client_send_ip", "host", "TLS посредник", "TLS клиент"},
        {"radio_init_server", "entry_server_recv_ip", "10.0.0.1/24", "TLS посредник", "TLS сервер"},
        {"radio_init_server", "entry_server_send_ip", "1.2.3.4.5", "TLS посредник", "TLS сервер"},
        {"radio_init_gw_client", "entry_gw_client_send_ip", "10.0.0.256", "TLS шлюз", "Шлюз клиента"},
        {"radio_init_gw_server", "entry_gw_server_recv_ip", "10.0.0.256", "TLS шлюз", "Шлюз сервера"},
        {"radio_init_gw_client", "entry_gw_client_local_adr", "10.0.0.256", "TLS шлюз", "Шлюз клиента"},
        {"radio_init_gw_client", "entry_gw_client_virtual_adr", "10.0.0.1", "TLS шлюз", "Шлюз клиента"},
        {"radio_init_gw_server", "entry_gw_server_local_adr", "10.0.0.256", "TLS шлюз", "Шлюз сервера"},
        {"radio_init_gw_server", "entry_gw_server_virtual_adr", "10.0.0.1/33", "TLS шлюз", "Шлюз сервера"},
        {"radio_init_fc", "entry_fc_ip", "10.0.0.256", "TLS файл", "Файл-клиента"},
        {"radio_init_fs", "entry_fs_ip", " 10.0.0.1", "TLS файл", "Файл-сервера"},
    };
    Configure(0, [&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.entry);
            // True for the two virtual address entries, which take an address with a mask and are
            // refused with the longer message ending in /nn.
            bool net = strstr(row.entry, "virtual") != nullptr;
            // An earlier bad entry is reported first.
            GuiSetEntry(ConfigDialog, "entry_fs_ip", "300.1.1.1");
            // The entry's kind is chosen, so that the entry can take the focus.
            GuiSetToggle(ConfigDialog, row.kind, true);
            GuiSetEntry(ConfigDialog, row.entry, row.bad);
            ExpectSaveRefused(row.entry,
                              std::string("В закладке (") + row.tab + ") в разделе (" + row.section +
                                  (net ? ") необходимо задать IP адрес и подсеть в формате xxx.xxx.xxx.xxx/nn"
                                       : ") необходимо задать IP адрес в формате xxx.xxx.xxx.xxx"));
            // Both entries are emptied again. A bad text left behind could be reported in the next
            // round in place of the row under test.
            GuiSetEntry(ConfigDialog, row.entry, "");
            GuiSetEntry(ConfigDialog, "entry_fs_ip", "");
        }
        // A bad address of a kind not chosen blocks as well.
        GuiSetToggle(ConfigDialog, "radio_init_timer", true);
        GuiSetEntry(ConfigDialog, "entry_fc_ip", "10.0.0.256");
        // ExpectSaveRefused is not used here, because it also wants the focus on the entry, and
        // that needs the entry's kind to be chosen.
        ConfigBox box;
        AnswerConfigBox(box);
        Save();
        EXPECT_EQ(box.text, "В закладке (TLS файл) в разделе (Файл-клиента) необходимо задать IP адрес в формате "
                        "xxx.xxx.xxx.xxx");
        EXPECT_NE(ConfigDialog, nullptr);
        GuiSetEntry(ConfigDialog, "entry_fc_ip", "");
        // Blank texts pass, and are stored as typed; a valid pair too.
        GuiSetEntry(ConfigDialog, "entry_recv_ip", "   ");
        GuiSetEntry(ConfigDialog, "entry_gw_client_virtual_adr", "10.0.0.1/24");
        Save();
    });
    // Three blanks survive untrimmed, although a blank in front of an address was refused above: a
    // text made up of blanks counts as no address.
    EXPECT_EQ(Context->profiles[0].profile_config.recv_ip, "   ");
    EXPECT_EQ(Context->profiles[0].profile_config.gw_client_dev.virtual_adr, "10.0.0.1/24");
    EXPECT_TRUE(testfiles::Exists(config_ + "/arkemd_profile_0.xml"));
}

// A folder is given from "/" or left empty: any other text in a folder
// entry keeps the dialog open with a message naming its tab and section,
// the focus on the entry.
TEST_F(ConfigDialogTest, FolderChecksRefuseAPathNotFromTheRoot) {
    struct Row {
        const char* toggle;  // makes the entry usable, or nullptr
        const char* entry;
        const char* bad;
        const char* tab;
        const char* section;
    };
    // Three rows share this section title, which the message must repeat exactly.
    const char* const files = "Настройки Файл-клиента и Файл-сервера";
    // What counts is the very first character. The relative forms "./err" and "../error" are
    // refused, and so is " /archive", where a blank stands before the slash.
    const Row rows[] = {
        {nullptr, "entry_catalog_log", "log", "Общие", "Протокол"},
        {"check_error_save", "entry_error_catalog", "./err", "Общие", "Ошибки"},
        {"check_use_archive_in", "entry_catalog_archive_in", "archive", "Дополнительные", files},
        {"check_use_archive_out", "entry_catalog_archive_out", " /archive", "Дополнительные", files},
        {"check_use_error_in", "entry_catalog_error_in", "../error", "Дополнительные", files},
        {"radio_init_file", "entry_init_catalog", "in", "Инициализация", "Наличие файла на диске"},
        {"radio_init_recv", "entry_recv_catalog", "in", "Инициализация", "Получение файла по сети"},
        {"radio_init_modify", "entry_modify_catalog", "in", "Инициализация", "Изменения файла"},
    };
    Configure(0, [&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.entry);
            if (row.toggle != nullptr) GuiSetToggle(ConfigDialog, row.toggle, true);
            // The value the dialog came up with is put back after the refusal, so that each round
            // has a single bad folder and the next message cannot come from an earlier row.
            const std::string kept = Entry(row.entry);
            GuiSetEntry(ConfigDialog, row.entry, row.bad);
            ExpectSaveRefused(row.entry, std::string("В закладке (") + row.tab + ") в разделе (" + row.section +
                                             ") необходимо задать путь к каталогу от корня (начиная с \"/\")");
            GuiSetEntry(ConfigDialog, row.entry, kept.c_str());
        }
        // Empty folders pass, as before.
        GuiSetEntry(ConfigDialog, "entry_recv_catalog", "");
        // The loop ends with the modify kind chosen, so this folder belongs to a kind that is not
        // in use. The check on file_catalog below shows that it is stored all the same.
        GuiSetEntry(ConfigDialog, "entry_init_catalog", "/srv/in");
        Save();
    });
    EXPECT_EQ(Context->profiles[0].profile_config.recv_catalog, "");
    EXPECT_EQ(Context->profiles[0].profile_config.file_catalog, "/srv/in");
}

TEST_F(ConfigDialogTest, KindsSwitchExactlyTheirGroups) {
    // Pairs each radio button with the list of widget ids that the program itself uses for that
    // kind.
    const std::pair<const char*, const QmTexts*> kinds[] = {
        {"radio_init_fs", &init_fs_id},         {"radio_init_server", &init_server_id},
        {"radio_init_timer", &init_timer_id},   {"radio_init_file", &init_file_id},
        {"radio_init_recv", &init_recv_id},     {"radio_init_modify", &init_modify_id},
        {"radio_init_client", &init_client_id}, {"radio_init_gw_client", &init_gw_client_id},
        {"radio_init_gw_server", &init_gw_server_id}, {"radio_init_fc", &init_fc_id},
    };
    // Runs parallel to kinds, entry by entry. The expected sets below are built from the program's
    // own lists, so an id dropped from a list would go unnoticed there; the fixed counts catch it.
    // Whoever adds a widget to a kind adjusts its number here.
    const size_t sizes[] = {4, 12, 4, 2, 6, 2, 9, 28, 26, 9};
    Configure(0, [&] {
        // The union of the ten groups. Being a set, it holds an id once even if several kinds list
        // it.
        std::set<std::string> all;
        for (size_t k = 0; k < std::size(kinds); ++k) {
            EXPECT_EQ(kinds[k].second->size(), sizes[k]) << kinds[k].first;
            all.insert(kinds[k].second->begin(), kinds[k].second->end());
        }
        // The sub-rules of the receive and server kinds with the stored
        // defaults: no TLS, no certificate required.
        const std::set<std::string> held_off = {"check_need_cert", "check_use_admission_list", "button_admission_list",
                                                "check_admit_everyone"};
        // For each kind, every id of the union is asked for its state. Comparing whole sets finds
        // both a widget of the group that stayed grey and a widget of another group that stayed
        // usable. The ids in held_off are left out of the expected set, which holds as long as
        // nothing in this loop sets the buttons they depend on.
        for (const auto& [radio, group] : kinds) {
            GuiSetToggle(ConfigDialog, radio, true);
            std::set<std::string> on, expected;
            for (const std::string& id : all) {
                if (ConfigSensitive(id.c_str())) on.insert(id);
            }
            for (const std::string& id : *group) {
                if (!held_off.count(id)) expected.insert(id);
            }
            EXPECT_EQ(on, expected) << radio;
            // The radio buttons themselves must stay usable under every choice, or the user could
            // not switch back.
            for (const auto& kind : kinds) EXPECT_TRUE(ConfigSensitive(kind.first)) << kind.first;
        }
        // The sub-rules, step by step: a button set, then the sensitivity
        // of the widgets that follow it. Receive: the certificate follows
        // TLS. Server: the list and "everyone" only with a certificate and
        // the list, whose own value is kept while it is greyed.
        struct Step {
            const char* toggle;
            bool on;
            // Lists just the widgets worth checking after this step, not all that may change.
            std::vector<std::pair<const char*, bool>> sensitive;
        };
        // Each step builds on the state left by those before it, so the order is part of the test.
        // The last two show this: the certificate button was switched off earlier, so after going
        // to the file server kind and back the admission list is still grey.
        const Step steps[] = {
            {"radio_init_recv", true, {{"check_need_cert", false}}},
            {"check_tls_recv", true, {{"check_need_cert", true}}},
            {"check_tls_recv", false, {{"check_need_cert", false}}},
            {"radio_init_server", true, {{"check_use_admission_list", false}, {"button_admission_list", false}}},
            {"check_server_need_cert",
             true,
             {{"check_use_admission_list", true}, {"button_admission_list", false}, {"check_admit_everyone", false}}},
            {"check_use_admission_list", true, {{"button_admission_list", true}, {"check_admit_everyone", true}}},
            {"check_server_need_cert",
             false,
             {{"check_use_admission_list", false}, {"button_admission_list", false}, {"check_admit_everyone", false}}},
            {"radio_init_fs", true, {{"check_use_admission_list", false}}},
            {"radio_init_server", true, {{"check_use_admission_list", false}, {"button_admission_list", false}}},
        };
        for (const Step& step : steps) {
            GuiSetToggle(ConfigDialog, step.toggle, step.on);
            for (const auto& [id, on] : step.sensitive) {
                EXPECT_EQ(ConfigSensitive(id), on) << step.toggle << (step.on ? " on: " : " off: ") << id;
            }
        }
        // The button was checked in the middle of the steps and greyed afterwards, and its value
        // has survived both the greying and the change of kind.
        EXPECT_TRUE(Active("check_use_admission_list"));

        // Debug logging off unchecks the extended one; on again leaves it off.
        GuiSetToggle(ConfigDialog, "check_debug_log", true);
        EXPECT_TRUE(ConfigSensitive("check_ext_debug_log"));
        GuiSetToggle(ConfigDialog, "check_ext_debug_log", true);
        GuiSetToggle(ConfigDialog, "check_debug_log", false);
        // Unlike the admission list and the crypto texts, which keep their values when grey, this
        // button loses its check mark.
        EXPECT_FALSE(Active("check_ext_debug_log"));
        EXPECT_FALSE(ConfigSensitive("check_ext_debug_log"));
        GuiSetToggle(ConfigDialog, "check_debug_log", true);
        EXPECT_FALSE(Active("check_ext_debug_log"));
        EXPECT_TRUE(ConfigSensitive("check_ext_debug_log"));

        // The crypto texts grey out with their values kept; so do the error ones.
        EXPECT_FALSE(ConfigSensitive("entry_psp"));
        GuiSetToggle(ConfigDialog, "check_crypto_init", true);
        GuiSetEntry(ConfigDialog, "entry_psp", "/keys/p");
        GuiSetToggle(ConfigDialog, "check_crypto_init", false);
        // These widgets follow the one check button together, so each is asked by name and the id
        // is added to the message of a failure.
        for (const char* id : {"button_store_fill", "entry_crypto_profile", "entry_psp", "entry_lsp", "entry_ldap",
                               "check_without_key", "check_preloading_key"}) {
            EXPECT_FALSE(ConfigSensitive(id)) << id;
        }
        EXPECT_EQ(Entry("entry_psp"), "/keys/p");
        GuiSetToggle(ConfigDialog, "check_error_save", true);
        EXPECT_TRUE(ConfigSensitive("entry_error_catalog"));
        EXPECT_TRUE(ConfigSensitive("entry_error_file"));
        Save();
    });
    // The greyed crypto text is stored as shown; exactly one kind is chosen.
    const QmConfig& c = Context->profiles[0].profile_config;
    EXPECT_EQ(c.crypto_psp, "/keys/p");
    EXPECT_FALSE(c.is_crypto_init);
    // Each flag adds 0 or 1, so the sum is the number of chosen kinds. Neither 0 nor 2 may reach
    // the file.
    EXPECT_EQ(c.timer_radio + c.file_radio + c.recv_radio + c.modify_radio + c.client_radio + c.server_radio +
                  c.gw_client_radio + c.gw_server_radio + c.fc_radio + c.fs_radio,
              1);
    // The steps above end with radio_init_server, and nothing after them touches the kind.
    EXPECT_TRUE(c.server_radio);
}

TEST_F(ConfigDialogTest, ChoosersFillTheirEntries) {
    std::string a = MakeTempDir("a"), other = MakeTempDir("other");
    { std::ofstream(a + "/b.txt") << "b"; }
    Configure(0, [&] {
        // Holds a different folder from the one that the file will be picked in. That makes it
        // visible if picking a mask were to overwrite the folder beside it.
        GuiSetEntry(ConfigDialog, "entry_init_catalog", other.c_str());
        GuiOnModal([&](GtkWindow* chooser) {
            EXPECT_EQ(GuiTitle(chooser), "Окно выбора каталога");
            ChoosePath(chooser, a);
            GuiRespond(chooser, GTK_RESPONSE_ACCEPT);
        });
        PressIcon("entry_catalog_log");
        EXPECT_EQ(Entry("entry_catalog_log"), a);

        // The entry already holds a path from the first pick, so a cancelled chooser that emptied
        // it or set its own folder would be noticed.
        GuiOnModal([](GtkWindow* chooser) { GuiRespond(chooser, GTK_RESPONSE_CANCEL); });
        PressIcon("entry_catalog_log");
        EXPECT_EQ(Entry("entry_catalog_log"), a);

        // A file picked in another folder gives only its name.
        GuiOnModal([&](GtkWindow* chooser) {
            EXPECT_EQ(GuiTitle(chooser), "Окно выбора имени файла");
            ChoosePath(chooser, a + "/b.txt");
            GuiRespond(chooser, GTK_RESPONSE_ACCEPT);
        });
        PressIcon("entry_mask_file");
        EXPECT_EQ(Entry("entry_mask_file"), "b.txt");
        EXPECT_EQ(Entry("entry_init_catalog"), other);
        // Nothing has to be stored for this test, but the step must end the dialog, since
        // Configure expects it gone.
        Cancel();
    });
}

TEST_F(ConfigDialogTest, CryptoProfileChoice) {
    // The list is a text file with one profile per line and its fields divided by "|": name, then
    // the texts for the PSP, LSP and LDAP entries. The names are in a one-byte encoding, so
    // reading them back as Cyrillic also tests the conversion.
    const std::string reg = MakeTempDir("reg") + "/tresk1.reg";
    // "Рабочий" and "Резерв" in CP1251; the second profile has no directory.
    std::ofstream(reg) << "\xD0\xE0\xE1\xEE\xF7\xE8\xE9|/keys/a|lsp-a|ldap://a\n"
                          "second|/keys/b|lsp-b\n"
                          "\xD0\xE5\xE7\xE5\xF0\xE2|/keys/c|lsp-c|ldap://c\n";
    // Its owner's own list, that no other account may write, as the provider takes it.
    ASSERT_EQ(chmod(reg.c_str(), 0644), 0);
    // Set before the dialog opens, so that the provider finds this list when the button asks for
    // the profiles.
    setenv("TRESK_REGISTRY", reg.c_str(), 1);
    // Joins the four entries in the field order of the list, so that a single comparison shows
    // which of them a choice has changed.
    auto entries = [] {
        return Entry("entry_crypto_profile") + "|" + Entry("entry_psp") + "|" + Entry("entry_lsp") + "|" +
               Entry("entry_ldap");
    };
    Configure(0, [&] {
        // button_store_fill is grey while this is off, so the list could not be asked for
        // otherwise.
        GuiSetToggle(ConfigDialog, "check_crypto_init", true);
        GuiSetEntry(ConfigDialog, "entry_ldap", "ldap://old");
        GuiOnModal([](GtkWindow* window) {
            EXPECT_EQ(GuiTitle(window), "Окно установки криптографического контекста");
            auto* store = GuiObject(CryptoDialog, "crypto_list_store", GTK_TYPE_LIST_STORE);
            // The second line of the list ends after three fields, and its row shows an empty
            // fourth one in place of being dropped.
            EXPECT_EQ(StoreRows(GTK_TREE_MODEL(store)),
                      (std::vector<std::string>{"Рабочий|/keys/a|lsp-a|ldap://a", "second|/keys/b|lsp-b|",
                                                "Резерв|/keys/c|lsp-c|ldap://c"}));
            // Rows count from 0, so this is the profile in the middle.
            GuiSelectRow(CryptoDialog, "crypto_tree_view", 1);
            GuiClick(CryptoDialog, "button_crypto_ok");
        });
        // The crypto dialog runs inside this click. When the click returns, the chosen texts have
        // been copied and the dialog is gone.
        GuiClick(ConfigDialog, "button_store_fill");
        EXPECT_EQ(CryptoDialog, nullptr);
        EXPECT_EQ(entries(), "second|/keys/b|lsp-b|ldap://old");

        // OK without a chosen row: the information box, nothing changes.
        ConfigBox info;
        GuiOnModal([&](GtkWindow*) {
            auto* view = GTK_TREE_VIEW(GuiObject(CryptoDialog, "crypto_tree_view", GTK_TYPE_TREE_VIEW));
            // Clears the selection by hand, so the outcome does not depend on whether the dialog
            // opens with a row already selected.
            gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view));
            // Queued inside the step because the box comes up over the crypto dialog, in response
            // to the click that follows.
            AnswerConfigBox(info);
            GuiClick(CryptoDialog, "button_crypto_ok");
        });
        GuiClick(ConfigDialog, "button_store_fill");
        EXPECT_EQ(info.title, "Информационное сообщение");
        EXPECT_EQ(info.text, "Для установки криптографического профиля нужно выбрать его в списке");
        EXPECT_EQ(entries(), "second|/keys/b|lsp-b|ldap://old");

        // Without the library: "Ошибка" over the main window, nothing changes.
        QmKrsecSetLibPath("/nonexistent/libtresk1.so");
        ConfigBox error;
        AnswerConfigBox(error);
        // Just one step is queued, the answer to the error box. The failure has to come before any
        // crypto dialog opens, or that dialog would take the step in its place.
        GuiClick(ConfigDialog, "button_store_fill");
        EXPECT_EQ(error.title, "Ошибка");
        // The box hangs on the main window, although the button pressed is in the configuration
        // dialog.
        EXPECT_EQ(error.parent, GTK_WINDOW(ProfileDialog->m_dialog_window));
        EXPECT_EQ(CryptoDialog, nullptr);
        EXPECT_NE(ConfigDialog, nullptr);
        EXPECT_EQ(entries(), "second|/keys/b|lsp-b|ldap://old");
        Save();
    });
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // run after this one.
    unsetenv("TRESK_REGISTRY");
    const QmConfig& c = Context->profiles[0].profile_config;
    EXPECT_EQ(c.crypto_name + "|" + c.crypto_psp + "|" + c.crypto_lsp + "|" + c.crypto_ldap,
              "second|/keys/b|lsp-b|ldap://old");
    EXPECT_TRUE(c.is_crypto_init);
}

// Two stored profiles: the first with a log size above the maximum and
// every folder, mode and template left empty, and two actions.
class StoredProfilesTest : public ConfigDialogTest {
protected:
    StoredProfilesTest() {
        QmProfile first = CfgProfile(true, "Первый", "prof_1", true);
        // Above 1048576, the value that the spin button shows for it when the dialog opens.
        first.profile_config.log_size = 2000000;
        QmAction console, send;
        // One action is active and the other is not, which gives the rows of the action list their
        // leading 1 and 0.
        console.is_active = true, console.type = "CONSOLE", console.name = "Консоль";
        send.type = "SENDFILE", send.name = "Отправить";
        first.profile_config.actions = {console, send};
        prepared_ = {first, CfgProfile(false, "Второй", "prof_2", false)};
    }
    // The files of the configuration folder without the reserve copies.
    std::map<std::string, std::string> Stored(std::map<std::string, int64_t>* times = nullptr) {
        // The times, when asked for, are not filtered below and cover the reserve copies as well.
        // The comparisons of times therefore also demand that no reserve copy was made or touched.
        std::map<std::string, std::string> bytes;
        ReadTree(config_, bytes, times);
        for (auto it = bytes.begin(); it != bytes.end();) {
            // Erasing from a map invalidates the iterator, so the loop goes on with the one that
            // erase returns. The keys are full paths and never empty, as back() requires.
            it = it->first.back() == '~' ? bytes.erase(it) : std::next(it);
        }
        return bytes;
    }
};

TEST_F(StoredProfilesTest, OpeningShowsAndSavesTheDefaults) {
    std::map<std::string, int64_t> times;
    auto before = Stored(&times);
    Configure(0, [&] {
        // The stored folder is empty. The dialog fills in the default place with the profile id at
        // its end, and does the same for the three folders below.
        EXPECT_EQ(Entry("entry_catalog_log"), Dir("log") + "/prof_1");
        EXPECT_EQ(Entry("entry_catalog_archive_in"), Dir("archive/in") + "/prof_1");
        EXPECT_EQ(Entry("entry_catalog_archive_out"), Dir("archive/out") + "/prof_1");
        EXPECT_EQ(Entry("entry_catalog_error_in"), Dir("error/in") + "/prof_1");
        EXPECT_EQ(Spin("spin_size_log"), 1048576);
        EXPECT_EQ(ComboId("combo_mode_same_file"), "ADD_NUM");
        EXPECT_EQ(ComboId("combo_ticket_type"), "XML");
        EXPECT_EQ(Entry("entry_sub_dir"), "%%YYYY%%/%%MM%%/%%DD%%/%%LOGIN%%/%%QUEUE%%/%%TIME%%/");
        auto* store = GuiObject(ConfigDialog, "active_list_store", GTK_TYPE_LIST_STORE);
        EXPECT_EQ(StoreRows(GTK_TREE_MODEL(store)),
                  (std::vector<std::string>{"1|Консольная утилита|Консоль", "0|Отправка файла|Отправить"}));
        // Pages count from 0, so this is the fourth tab, the one with the actions.
        gtk_notebook_set_current_page(GTK_NOTEBOOK(GuiObject(ConfigDialog, "notebook_config", GTK_TYPE_NOTEBOOK)), 3);
        EXPECT_TRUE(GuiShot(ConfigDialog->m_dialog_window, "actions"));
        Cancel();
    });
    // The folders exist after a cancelled opening; no file changed.
    for (const char* dir : {"log", "archive/in", "archive/out", "error/in", "signal", "result", "tmp"}) {
        // The entries show four of these folders; signal, result and tmp are made as well,
        // although no entry checked here names them.
        EXPECT_TRUE(testfiles::Exists(Dir(dir) + "/prof_1")) << dir;
    }
    std::map<std::string, int64_t> times_after;
    // New folders do not disturb this comparison, since ReadTree records regular files and looks
    // inside the configuration folder alone.
    EXPECT_EQ(Stored(&times_after), before);
    EXPECT_EQ(times_after, times);

    // Saves without touching a widget, so whatever differs from the prepared profile comes from
    // the defaults shown on opening.
    Configure(0, [] { Save(); });
    // Starts from the prepared profile and changes just the fields that were empty or too large.
    // The comparison thus also proves that the two actions and the remaining fields come through a
    // save unharmed.
    QmProfile first = prepared_[0];
    QmConfig& c = first.profile_config;
    c.log_catalog = Dir("log") + "/prof_1";
    c.catalog_archive_in = Dir("archive/in") + "/prof_1";
    c.catalog_archive_out = Dir("archive/out") + "/prof_1";
    c.catalog_error_in = Dir("error/in") + "/prof_1";
    c.log_size = 1048576;
    c.mode_same_file = "ADD_NUM";
    c.ticket_type = "XML";
    c.sub_dir = "%%YYYY%%/%%MM%%/%%DD%%/%%LOGIN%%/%%QUEUE%%/%%TIME%%/";
    // Both profiles are compared, because a save writes the files of all profiles and the second
    // must come out as it went in.
    ExpectFiles({first, prepared_[1]});
}

TEST_F(StoredProfilesTest, CancelAndClosingLeaveEverything) {
    std::map<std::string, int64_t> times;
    auto before = Stored(&times);
    // A copy and not a reference, so that it keeps the state from before the dialog even if the
    // profile in Context is changed.
    const QmConfig stored = Context->profiles[0].profile_config;
    Configure(0, [] {
        for (const Field& f : kFields) SetField(f);
        Cancel();
    });
    Configure(0, [] {
        for (const Field& f : kFields) SetField(f);
        // The response that GTK sends when the user closes a dialog through its window frame. It
        // must have the same effect as Cancel.
        GuiRespond(GTK_WINDOW(ConfigDialog->m_dialog_window), GTK_RESPONSE_DELETE_EVENT);
    });
    // A double click on the row opens the dialog too.
    GuiOnModal([](GtkWindow*) {
        SetConfigSpin("spin_timeout_inactivity", 5);
        Cancel();
    });
    // The path with the single index 1 points to the second row, so the double click opens the
    // other profile.
    GtkTreePath* path = gtk_tree_path_new_from_indices(1, -1);
    // Sends the signal of a double click without any mouse. Configure cannot be used here, as it
    // goes through the button, so the check that the dialog is gone is repeated below.
    gtk_tree_view_row_activated(GTK_TREE_VIEW(GuiObject(ProfileDialog, "profile_view", GTK_TYPE_TREE_VIEW)), path,
                                nullptr);
    gtk_tree_path_free(path);
    EXPECT_EQ(ConfigDialog, nullptr);
    std::map<std::string, int64_t> times_after;
    EXPECT_EQ(Stored(&times_after), before);
    // The bytes alone would miss a file rewritten with the same content; the modification times
    // show that no file was written at all.
    EXPECT_EQ(times_after, times);
    EXPECT_EQ(Context->profiles[0].profile_config, stored);
}

TEST_F(StoredProfilesTest, FailedSaveKeepsProfileAndFiles) {
    // A folder in place of the second profile's file: that write fails
    // after the first profile's file was already written.
    std::string second = config_ + "/prof_2.xml";
    // The file has to go first, because mkdir fails when the name is taken. A folder under this
    // name makes it impossible to write the profile there.
    ASSERT_EQ(unlink(second.c_str()), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    // Taken after the swap, so the missing file of the second profile is already part of the
    // picture. The empty folder in its place adds no entry.
    auto before = Stored();
    const QmConfig stored = Context->profiles[0].profile_config;
    ConfigBox error;
    Configure(0, [&] {
        // A change to the first profile, whose own file can be written. Both its file and its copy
        // in memory must lose the 99 again when the second write fails.
        SetConfigSpin("spin_timeout_inactivity", 99);
        AnswerConfigBox(error);
        // A refused check keeps the dialog open, but a save that fails while writing ends it after
        // the error box, as Configure expects.
        Save();
    });
    EXPECT_EQ(error.title, "Ошибка");
    // Looks for the file name alone, so the wording around it may change, but the message must
    // tell the user which file could not be written.
    EXPECT_NE(error.text.find("prof_2.xml"), std::string::npos) << error.text;
    // Compares the bytes and not the times: the first file was written and then put back, so its
    // time may well have moved on.
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(Context->profiles[0].profile_config, stored);
}

}  // namespace
