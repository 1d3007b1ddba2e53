// The profile configuration dialog: every setting of one profile on seven
// tabs, edited in a working copy that replaces the profile's settings only
// when "Сохранить" passed every check.
#include <algorithm>
#include <string>

#include "arkemcfg.h"
#include "cfg_handler.h"
#include "profile_file.h"
#include "qm_file.h"
#include "qm_reports.h"

namespace {

// Moves one profile's settings between a QmConfig and the widgets of ConfigDialog. walk_config
// names each widget together with its field and is compiled twice: ConfigFiller sends fields to
// widgets, ConfigReader sends widgets back to fields, so both classes must offer the same method
// names and parameters. profile_configure copies the settings, fills the dialog, runs it, reads it
// back on OK and saves, putting the old settings back when the save returns false. config_ok
// stands between the button and that OK: it ends the dialog only when its checks pass.
const char* const kSubDirTemplate = "%%YYYY%%/%%MM%%/%%DD%%/%%LOGIN%%/%%QUEUE%%/%%TIME%%/";

// Puts the working copy into the widgets. Setting a button emits its
// "toggled" signal, so the handlers of the dialog run meanwhile; the
// sensitivity steps given here come after them and decide.
class ConfigFiller {
public:
    // Keeps a reference to the id, so the string passed in has to outlive the filler;
    // profile_configure passes the id held in the profile itself.
    ConfigFiller(QmDialog* dialog, const std::string& id) : m_d(dialog), m_id(id) {}

    // The value is compared as int64_t and cut to max before the cast to int, so a large stored
    // number does not wrap. With max 3600 a stored 5000 shows as 3600, and 3600 is then what the
    // reader stores after OK.
    template <class T>
    void Spin(const char* adjustment, int max, T& field) {
        // The range comes first, because the value set next is held to whatever range the
        // adjustment has at that moment.
        m_d->SpinSetMax(adjustment, max);
        // GTK clamps to the range: a stored value above the maximum shows as it.
        m_d->SpinSet(adjustment, static_cast<int>(std::min<int64_t>(static_cast<int64_t>(field), max)));
    }
    void Toggle(const char* id, bool& field) { m_d->ToggleButtonSet(id, field); }
    void Entry(const char* id, std::string& field) { m_d->SetEntry(id, field.c_str()); }
    // The combo gets its offers first and the entry its text afterwards, so whatever filling the
    // list does to the entry, the stored text wins. An empty field shows the fallback without
    // being changed itself; the unnamed list parameter matters only to the reader.
    void Suggested(const char* combo, const char* entry, std::string& field, const QmTexts& offer, QmTexts*,
                   const char* fallback = "") {
        init_combo_box(m_d, combo, offer);
        m_d->SetEntry(entry, field.empty() ? fallback : field.c_str());
    }
    // A folder left empty shows the common folder of its kind with the
    // profile's own sub-folder, which exists from now on.
    void Folder(const char* id, std::string& field, const std::string& base) {
        if (!field.empty()) {
            m_d->SetEntry(id, field.c_str());
            return;
        }
        // Only the widget gets this path and the field stays empty: a cancel leaves the folder on
        // disk but no setting, while OK lets the reader store the path. Base "/data/log" and id
        // "p7" give "/data/log/p7".
        std::string folder = base + "/" + m_id;
        make_arkem_catalog(ProfileDialog, folder);
        m_d->SetEntry(id, folder.c_str());
    }
    void ComboId(const char* id, std::string& field, const char* fallback) {
        m_d->ComboBoxSetId(id, field.empty() ? fallback : field.c_str());
    }
    // The radio is set before the group: switching it on runs toggle_init, which switches the
    // groups of the other kinds off. The direct call then settles this group from the stored flag,
    // also when the button did not change and no signal came.
    void Kind(const char* radio, bool& field, const QmTexts& group) {
        m_d->ToggleButtonSet(radio, field);
        set_sensitive_init(m_d, group, field);
    }
    void Sensitive(const char* id, bool on) { m_d->SetSensitive(id, on); }
    // The server's check buttons now show the stored values.
    void ServerRule() { check_init_server(); }
    // The cells are written without naming a row, so each append has to come directly before the
    // three writes that belong to it.
    void Actions(std::vector<QmAction>& actions) {
        auto* store = GTK_LIST_STORE(m_d->GetObject("active_list_store"));
        for (const QmAction& a : actions) {
            m_d->ListStoreAppend(store);
            m_d->ListStoreSetBoolean(store, 0, a.is_active);
            m_d->ListStoreSetString(store, 1, get_action_txt_type(a.type).c_str());
            m_d->ListStoreSetString(store, 2, a.name.c_str());
        }
    }

private:
    QmDialog* m_d;
    const std::string& m_id;
};

// Takes the widgets back into the working copy, every kind's widgets
// included, and offers the addresses and domains typed in later openings.
class ConfigReader {
public:
    explicit ConfigReader(QmDialog* dialog) : m_d(dialog) {}

    // The maximum stays unnamed here, since the adjustment already keeps its value within the
    // range the filler set.
    template <class T>
    void Spin(const char* adjustment, int, T& field) {
        field = static_cast<T>(m_d->SpinGet(adjustment));
    }
    void Toggle(const char* id, bool& field) { field = m_d->ToggleButtonGet(id) != 0; }
    void Entry(const char* id, std::string& field) { field = m_d->GetEntry(id); }
    // A null learn marks a list that takes no new texts. Learning happens while the widgets are
    // read, thus before the save, and is not undone when that save fails.
    void Suggested(const char*, const char* entry, std::string& field, const QmTexts&, QmTexts* learn,
                   const char* = "") {
        field = m_d->GetEntry(entry);
        if (learn != nullptr) add_string_to_vector(field, *learn);
    }
    // An ordinary read: a default path that the filler put into an empty entry becomes a stored
    // setting here.
    void Folder(const char* id, std::string& field, const std::string&) { Entry(id, field); }
    void ComboId(const char* id, std::string& field, const char*) { field = m_d->ComboBoxGetIdStr(id); }
    // The group is of no use when reading. Widgets that are switched off still give their values,
    // so the settings of kinds that are not chosen survive opening and saving.
    void Kind(const char* radio, bool& field, const QmTexts&) { Toggle(radio, field); }
    // Sensitivity has nothing to read back; the empty methods exist so that the same walk compiles
    // for this class.
    void Sensitive(const char*, bool) {}
    void ServerRule() {}
    // The rows are not read back: the profile receives the action list that the working copy holds
    // when the dialog closes.
    void Actions(std::vector<QmAction>&) {}

private:
    QmDialog* m_d;
};

// One gateway side's device settings; side is "gw_client" or "gw_server".
template <class Way>
void walk_dev(Way& w, const std::string& side, QmDev& dev) {
    // Joins three parts: "combo_", "gw_client" and "_send_dev" give "combo_gw_client_send_dev".
    // The result is a temporary that lives until the end of the call it is passed to, so a Way
    // must not keep the pointer.
    auto id = [&](const char* kind, const char* rest) { return std::string(kind) + side + rest; };
    // Texts typed here are not added to the offer, unlike those of the three learning lists
    // further down.
    w.Suggested(id("combo_", "_internal_dev").c_str(), id("entry_", "_internal_dev").c_str(), dev.internal_device,
                init_net_device, nullptr);
    w.Suggested(id("combo_", "_send_dev").c_str(), id("entry_", "_send_dev").c_str(), dev.device, init_tun_device,
                &init_tun_device);
    w.Toggle(id("radio_", "_router").c_str(), dev.is_router);
    w.Toggle(id("radio_", "_local").c_str(), dev.is_local);
    w.Suggested(id("combo_", "_local_adr").c_str(), id("entry_", "_local_adr").c_str(), dev.local_adr, init_local_adr,
                &init_local_adr);
    w.Suggested(id("combo_", "_virtual_adr").c_str(), id("entry_", "_virtual_adr").c_str(), dev.virtual_adr,
                init_virtual_adr, &init_virtual_adr);
    w.Toggle(id("radio_", "_ip_all").c_str(), dev.ip_all);
    w.Toggle(id("radio_", "_ip_select").c_str(), dev.ip_select);
    // Pairs each id ending with a pointer to its flag, so that one loop serves both ways: the
    // filler reads through the pointer and the reader writes through it.
    std::pair<const char*, bool*> protocols[] = {{"_ip_icmp", &dev.ip_icmp}, {"_ip_igmp", &dev.ip_igmp},
                                                 {"_ip_tcp", &dev.ip_tcp},   {"_ip_udp", &dev.ip_udp},
                                                 {"_ip_esp", &dev.ip_esp},   {"_ip_ah", &dev.ip_ah},
                                                 {"_ip_pmi", &dev.ip_pmi},   {"_ip_sctp", &dev.ip_sctp}};
    for (auto& [rest, field] : protocols) w.Toggle(id("check_", rest).c_str(), *field);
}

// Both ways through the dialog in one order: the fill order of the dialog,
// which is also the order in which the suggestion lists learn.
template <class Way>
void walk_config(Way& w, QmConfig& c, const QmContext& ctx) {
    // The second argument limits only the filling; the reader relies on the range left in the
    // adjustment. A reader therefore belongs on a dialog that a filler has walked before.
    w.Spin("adjustment_timeout_inactivity", 86400, c.timeout_inactivity);
    w.Spin("adjustment_sleep_second", 3600, c.sleep_sec);
    w.Spin("adjustment_sleep_millisecond", 1000, c.sleep_millisec);
    w.Spin("adjustment_send_timeout", 86400, c.send_timeout);
    w.Spin("adjustment_recv_timeout", 86400, c.recv_timeout);
    w.Toggle("check_use_tls_1_2", c.use_tls_1_2);
    w.Spin("adjustment_tls_limit_auth", 86400, c.limit_auth);
    w.Spin("adjustment_tls_limit_inactive", 43200, c.limit_inactive);
    w.Toggle("check_tls_turn_off", c.tls_turn_off);
    w.Spin("adjustment_tls_reset_timeout", 8760, c.reset_timeout);

    w.Folder("entry_catalog_log", c.log_catalog, ctx.dir_log);
    w.Spin("adjustment_size_log", 1048576, c.log_size);
    w.Toggle("check_debug_log", c.debug_log);
    w.Toggle("check_ext_debug_log", c.ext_debug_log);
    w.Toggle("check_syslog", c.syslog);
    w.Toggle("check_turn_off_report_log", c.turn_off_report_log);
    w.Toggle("check_protect_repeat", c.protect_repeat);
    // Applies the rule of toggle_debug_log directly, because a button set to the state it already
    // has emits no signal.
    w.Sensitive("check_ext_debug_log", c.debug_log);

    w.Toggle("check_error_save", c.error_need_save);
    w.Entry("entry_error_catalog", c.error_catalog);
    w.Entry("entry_error_file", c.error_file);
    w.Sensitive("entry_error_catalog", c.error_need_save);
    w.Sensitive("entry_error_file", c.error_need_save);

    w.Toggle("check_crypto_init", c.is_crypto_init);
    w.Entry("entry_crypto_profile", c.crypto_name);
    w.Toggle("check_without_key", c.without_key);
    w.Entry("entry_psp", c.crypto_psp);
    w.Entry("entry_lsp", c.crypto_lsp);
    w.Entry("entry_ldap", c.crypto_ldap);
    w.Toggle("check_preloading_key", c.preloading_key);
    // The same ids stand in toggle_crypto_init. A widget added to one list belongs in the other
    // too, or the freshly opened dialog and a later click would disagree.
    for (const char* id : {"button_store_fill", "entry_crypto_profile", "entry_psp", "entry_lsp", "entry_ldap",
                           "check_without_key", "check_preloading_key"}) {
        w.Sensitive(id, c.is_crypto_init);
    }

    w.Toggle("check_use_archive_in", c.use_archive_in);
    // Shown, and its default folder made, even while the archive check is off, so switching the
    // check on later finds a path ready.
    w.Folder("entry_catalog_archive_in", c.catalog_archive_in, ctx.dir_archive_in);
    w.Toggle("check_use_archive_out", c.use_archive_out);
    w.Folder("entry_catalog_archive_out", c.catalog_archive_out, ctx.dir_archive_out);
    w.Toggle("check_use_error_in", c.use_error_in);
    w.Folder("entry_catalog_error_in", c.catalog_error_in, ctx.dir_error_in);
    w.ComboId("combo_mode_same_file", c.mode_same_file, "ADD_NUM");
    w.Toggle("check_use_sub_dir", c.use_sub_dir);
    // The fallback repeats the first of the two offers in init_sub_dir. A setting that was empty
    // turns into this template after OK, unless the user changes the entry.
    w.Suggested("combo_sub_dir", "entry_sub_dir", c.sub_dir, init_sub_dir, nullptr, kSubDirTemplate);
    w.Toggle("check_ticket_send", c.use_ticket);
    w.ComboId("combo_ticket_type", c.ticket_type, "XML");

    w.Kind("radio_init_timer", c.timer_radio, init_timer_id);
    w.Spin("adjustment_time_hour", 23, c.time_hour);
    w.Spin("adjustment_time_minute", 59, c.time_minute);
    w.Spin("adjustment_period_hour", 8760, c.period_hour);
    w.Spin("adjustment_period_minute", 60, c.period_minute);

    w.Kind("radio_init_file", c.file_radio, init_file_id);
    w.Entry("entry_init_catalog", c.file_catalog);
    w.Entry("entry_mask_file", c.mask_file);

    w.Kind("radio_init_recv", c.recv_radio, init_recv_id);
    w.Suggested("combo_recv_ip", "entry_recv_ip", c.recv_ip, init_recv_ip, &init_recv_ip);
    w.Spin("adjustment_recv_port", 65535, c.recv_port);
    w.Toggle("check_tls_recv", c.recv_tls);
    w.Toggle("check_need_cert", c.recv_need_cert);
    w.Entry("entry_recv_catalog", c.recv_catalog);
    // Kind has just switched the whole group, this button included, so the TLS rule has to follow
    // it or it would be overwritten.
    w.Sensitive("check_need_cert", c.recv_tls);

    w.Kind("radio_init_modify", c.modify_radio, init_modify_id);
    w.Entry("entry_modify_catalog", c.modify_catalog);
    w.Entry("entry_modify_file", c.modify_file);

    w.Actions(c.actions);

    w.Kind("radio_init_client", c.client_radio, init_client_id);
    // One list serves the receiving addresses of several kinds: an address read from one of them
    // is offered in the others at a later opening.
    w.Suggested("combo_client_recv_ip", "entry_client_recv_ip", c.client_recv_ip, init_recv_ip, &init_recv_ip);
    w.Spin("adjustment_client_recv_port", 65535, c.client_recv_port);
    w.Suggested("combo_client_send_ip", "entry_client_send_ip", c.client_send_ip, init_send_ip, &init_send_ip);
    w.Suggested("combo_client_send_domen", "entry_client_send_domen", c.client_send_domen, init_send_domen,
                &init_send_domen);
    w.Spin("adjustment_client_send_port", 65535, c.client_send_port);
    w.Entry("entry_client_tls_server", c.client_tls_server);

    w.Kind("radio_init_server", c.server_radio, init_server_id);
    w.Suggested("combo_server_recv_ip", "entry_server_recv_ip", c.server_recv_ip, init_recv_ip, &init_recv_ip);
    w.Spin("adjustment_server_recv_port", 65535, c.server_recv_port);
    w.Toggle("check_server_need_cert", c.server_need_cert);
    w.Toggle("check_use_admission_list", c.server_use_list);
    w.Toggle("check_admit_everyone", c.admit_everyone);
    // Needs the check buttons above already set, because it reads them from the dialog and not
    // from the settings. It also has to follow Kind, which switches the admission widgets together
    // with the rest of the group.
    w.ServerRule();
    w.Suggested("combo_server_send_ip", "entry_server_send_ip", c.server_send_ip, init_send_ip, &init_send_ip);
    w.Suggested("combo_server_send_domen", "entry_server_send_domen", c.server_send_domen, init_send_domen,
                &init_send_domen);
    w.Spin("adjustment_server_send_port", 65535, c.server_send_port);

    w.Kind("radio_init_gw_client", c.gw_client_radio, init_gw_client_id);
    // The side text has to match the middle part of the widget ids, as walk_dev builds every id
    // from it.
    walk_dev(w, "gw_client", c.gw_client_dev);
    w.Suggested("combo_gw_client_send_ip", "entry_gw_client_send_ip", c.gw_client_send_ip, init_send_ip,
                &init_send_ip);
    w.Suggested("combo_gw_client_send_domen", "entry_gw_client_send_domen", c.gw_client_send_domen, init_send_domen,
                &init_send_domen);
    w.Spin("adjustment_gw_client_send_port", 65535, c.gw_client_send_port);
    w.Entry("entry_gw_client_tls_server", c.gw_client_tls_server);

    w.Kind("radio_init_gw_server", c.gw_server_radio, init_gw_server_id);
    w.Suggested("combo_gw_server_recv_ip", "entry_gw_server_recv_ip", c.gw_server_recv_ip, init_recv_ip,
                &init_recv_ip);
    w.Spin("adjustment_gw_server_recv_port", 65535, c.gw_server_recv_port);
    walk_dev(w, "gw_server", c.gw_server_dev);

    w.Kind("radio_init_fc", c.fc_radio, init_fc_id);
    w.Suggested("combo_fc_ip", "entry_fc_ip", c.fc_ip, init_send_ip, &init_send_ip);
    w.Suggested("combo_fc_domen", "entry_fc_domen", c.fc_domen, init_send_domen, &init_send_domen);
    w.Spin("adjustment_fc_port", 65535, c.fc_port);
    w.Entry("entry_fc_tls_server", c.fc_tls_server);
    w.Entry("entry_fc_login", c.login);
    w.Entry("entry_fc_password", c.password);

    w.Kind("radio_init_fs", c.fs_radio, init_fs_id);
    w.Suggested("combo_fs_ip", "entry_fs_ip", c.fs_ip, init_recv_ip, &init_recv_ip);
    w.Spin("adjustment_fs_port", 65535, c.fs_port);
}

}  // namespace

void profile_configure(GtkTreeView* view) {
    handler("profile_configure", [&] {
        if (!ProfileDialog->TreeViewGetSelection(view, nullptr)) return;
        // The index belongs to the selection fetched by the call before, so the two calls stay in
        // this order. A number outside the profiles, negative included, opens nothing.
        int32_t index = ProfileDialog->TreeModelGetIndex();
        if (index < 0 || index >= static_cast<int32_t>(Context->profiles.size())) return;
        // A reference into the vector: the set of profiles must not change while the dialog runs,
        // since both the new settings and the rollback are written through it.
        QmProfile& profile = Context->profiles[static_cast<size_t>(index)];
        // The working copy outlives the dialog that points to it.
        QmConfig copy = profile.profile_config;
        // From here on the signal handlers find ConfigDialog set and act on it; while make_dialog
        // is still building the window the pointer is null and they return at once.
        DialogSlot slot(ConfigDialog, "dialog_config");
        ConfigDialog->WindowSetName("Настройка конфигурационных параметров профиля");
        ConfigDialog->SetLabel("config_profile_name", profile.name.c_str());
        ConfigDialog->SetLabel("config_profile_id", profile.id.c_str());

        ConfigFiller filler(ConfigDialog, profile.id);
        walk_config(filler, copy, *Context);

        // These folders are made before the dialog runs and therefore remain after a cancel. The
        // result folder is needed right below, where the global log is pointed at it.
        for (const std::string* base : {&Context->dir_signal, &Context->dir_result, &Context->dir_tmp}) {
            make_arkem_catalog(ProfileDialog, *base + "/" + profile.id);
        }
        LogFileGlobal.SetResultDir((Context->dir_result + "/" + profile.id).c_str());

        // fill_crypt_context does nothing while this pointer is null; once it is set, that handler
        // passes the copy on to crypto_ok, which writes the chosen crypto profile into it.
        ConfigDialog->m_user_data = &copy;
        ConfigDialog->Show();
        // Any answer but OK drops the copy and leaves the profile's settings untouched.
        if (ConfigDialog->Run() != GTK_RESPONSE_OK) return;

        ConfigReader reader(ConfigDialog);
        // Reads the widgets into the copy before the profile is touched, so an error thrown on the
        // way leaves the old settings in place.
        walk_config(reader, copy, *Context);
        // Moving empties the profile's settings, so the new ones are assigned right after. From
        // here on previous is what the rollback depends on.
        QmConfig previous = std::move(profile.profile_config);
        profile.profile_config = copy;
        if (save_all_config_data(ConfigDialog)) return;
        // A failed save leaves the profile as it was: in memory, and in its
        // file when that was already written before a later file failed.
        profile.profile_config = std::move(previous);
        // Writes the restored settings over a file that may already hold the new ones. A second
        // failure is swallowed, as the settings in memory are already back and the handler ends
        // here either way.
        try {
            write_profile_file(Context, index);
        } catch (...) {
        }
    });
}

extern "C" {

void profile_configure_press(GtkButton*, GtkTreeView* view) { profile_configure(view); }

// The activated path is ignored, because profile_configure takes the row from the view's
// selection.
void profile_configure_click(GtkTreeView* view, GtkTreePath*, GtkTreeViewColumn*, gpointer) {
    profile_configure(view);
}

// A refused check has shown its message and moved the focus before this returns, and the dialog
// stays open with everything typed in it.
void config_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = ConfigDialog;
    if (d == nullptr) return;
    enum Kind { kIp, kNet, kFolder };
    // The tab and section serve only the message; the entry id names both the text examined and
    // the widget that gets the focus.
    struct Check {
        Kind kind;
        const char* entry;
        const char* tab;
        const char* section;
    };
    static constexpr const char* files = "Настройки Файл-клиента и Файл-сервера";
    // Rows are tried from top to bottom and the first refusal ends the pass, so the user meets one
    // message at a time. Entries of kinds that are not chosen are checked too, since the reader
    // stores them all the same.
    static const Check checks[] = {
        {kIp, "entry_recv_ip", "Инициализация", "Получение файла по сети"},
        {kIp, "entry_client_recv_ip", "TLS посредник", "TLS клиент"},
        {kIp, "entry_client_send_ip", "TLS посредник", "TLS клиент"},
        {kIp, "entry_server_recv_ip", "TLS посредник", "TLS сервер"},
        {kIp, "entry_server_send_ip", "TLS посредник", "TLS сервер"},
        {kIp, "entry_gw_client_send_ip", "TLS шлюз", "Шлюз клиента"},
        {kIp, "entry_gw_server_recv_ip", "TLS шлюз", "Шлюз сервера"},
        {kIp, "entry_gw_client_local_adr", "TLS шлюз", "Шлюз клиента"},
        {kNet, "entry_gw_client_virtual_adr", "TLS шлюз", "Шлюз клиента"},
        {kIp, "entry_gw_server_local_adr", "TLS шлюз", "Шлюз сервера"},
        {kNet, "entry_gw_server_virtual_adr", "TLS шлюз", "Шлюз сервера"},
        {kIp, "entry_fc_ip", "TLS файл", "Файл-клиента"},
        {kIp, "entry_fs_ip", "TLS файл", "Файл-сервера"},
        // Every folder is reached from "/" (the service refuses to start
        // with one that is not); an empty one passes.
        {kFolder, "entry_catalog_log", "Общие", "Протокол"},
        {kFolder, "entry_error_catalog", "Общие", "Ошибки"},
        {kFolder, "entry_catalog_archive_in", "Дополнительные", files},
        {kFolder, "entry_catalog_archive_out", "Дополнительные", files},
        {kFolder, "entry_catalog_error_in", "Дополнительные", files},
        {kFolder, "entry_init_catalog", "Инициализация", "Наличие файла на диске"},
        {kFolder, "entry_recv_catalog", "Инициализация", "Получение файла по сети"},
        {kFolder, "entry_modify_catalog", "Инициализация", "Изменения файла"},
    };
    for (const Check& c : checks) {
        bool refused = c.kind == kNet  ? is_error_config_ip_net(d, c.tab, c.section, c.entry)
                       : c.kind == kIp ? is_error_config_ip(d, c.tab, c.section, c.entry)
                                       : is_error_config_folder(d, c.tab, c.section, c.entry);
        if (refused) return;
    }
    // This response ends Run in profile_configure, which reads the widgets only after that.
    if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
}

}  // extern "C"
