// Suggestion lists of the editable combo boxes, the input checks with which
// the OK handlers refuse bad input, and the folder creation of the profile
// configuration dialog.
#include <algorithm>

#include "arkemcfg.h"
#include "qm_file.h"
#include "qm_socket.h"
#include "qm_validators.h"

namespace {
// A refusal: the message over the dialog, then the focus on the widget.
bool refuse(QmDialog* dialog, const char* focus_id, const char* title, const char* text, GtkMessageType type) {
    // The result is true in every case, so a check can end with "return refuse(...)" and report
    // "there was an error" to its caller.
    dialog->MessageBox(title, text, type, GTK_BUTTONS_OK);
    dialog->SetFocusToProblemWidget(focus_id);
    return true;
}

}  // namespace

bool refuse_info(QmDialog* dialog, const char* focus_id, const char* text) {
    return refuse(dialog, focus_id, "Сообщение", text, GTK_MESSAGE_INFO);
}

// Keeps a suggestion list free of blanks and repeats while preserving the order of first
// appearance. The comparison is exact and case-sensitive: adding "eth0" twice leaves one entry,
// adding "Eth0" gives a second. Callers can therefore pass unset configuration fields without
// testing them.
void add_string_to_vector(const std::string& text, QmTexts& list) {
    QmLadder("add_string_to_vector", [&] {
        if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
        list.push_back(text);
    });
}

void add_vector_to_vector(const QmTexts& source, QmTexts& target) {
    QmLadder("add_vector_to_vector", [&] {
        for (const std::string& text : source) add_string_to_vector(text, target);
    });
}

// Names and identifiers are deduplicated separately, so equal positions in the two lists need not
// belong to the same profile. Two profiles that share a name but not an id give one name and two
// ids.
void profile_set_vector(QmContext* context, QmTexts& names, QmTexts& ids) {
    QmLadder("profile_set_vector", [&] {
        for (const QmProfile& p : context->profiles) {
            add_string_to_vector(p.name, names);
            add_string_to_vector(p.id, ids);
        }
    });
}

// Collects suggestions from the host and from all profiles into the shared lists. Nothing is
// cleared first, so a repeated call only adds values not yet present, and values dropped from the
// profiles remain on offer.
void init_globsl_combo_box(QmContext* context) {
    QmLadder("init_globsl_combo_box", [&] {
        QmSocket socket;
        // The order of these calls is the order in the combo box when the list starts out empty:
        // the wildcard address, then the host's own addresses, then those found in profiles.
        add_string_to_vector("0.0.0.0", init_recv_ip);
        QmTexts host_ips;
        socket.GetLocalIps(host_ips);
        add_vector_to_vector(host_ips, init_recv_ip);

        for (const QmProfile& profile : context->profiles) {
            const QmConfig& c = profile.profile_config;
            const QmDev* devs[] = {&c.gw_client_dev, &c.gw_server_dev};
            // The loops run over pointers to the fields, which avoids copying the strings; the
            // fields live in the profile and outlast the loop.
            for (const std::string* ip : {&c.recv_ip, &c.client_recv_ip, &c.server_recv_ip, &c.gw_server_recv_ip, &c.fs_ip}) {
                add_string_to_vector(*ip, init_recv_ip);
            }
            for (const QmDev* dev : devs) {
                for (const QmListAdrs& a : dev->list_adrs) add_string_to_vector(a.ip, init_recv_ip);
            }
            for (const std::string* ip : {&c.client_send_ip, &c.server_send_ip, &c.gw_client_send_ip, &c.fc_ip}) {
                add_string_to_vector(*ip, init_send_ip);
            }
            for (const std::string* domen :
                 {&c.client_send_domen, &c.server_send_domen, &c.gw_client_send_domen, &c.fc_domen}) {
                add_string_to_vector(*domen, init_send_domen);
            }
            // Actions feed the same send lists as the main settings, so an address used in one
            // place is offered in the other. The send, copy and exist files likewise share one
            // list.
            for (const QmAction& a : c.actions) {
                add_string_to_vector(a.send.ip, init_send_ip);
                add_string_to_vector(a.send.domen, init_send_domen);
                add_string_to_vector(a.name, init_action_name);
                add_string_to_vector(a.console.prog, init_console_prog);
                add_string_to_vector(a.send.file, init_active_file);
                add_string_to_vector(a.copy.file, init_active_file);
                add_string_to_vector(a.exist.file, init_active_file);
                add_string_to_vector(a.runprog.prog, init_run_prog);
                add_string_to_vector(a.runprog.param, init_run_param);
                add_string_to_vector(a.exist.content, init_exist_content);
            }
            for (const std::vector<QmAdmit>* list : {&c.admit, &c.gw_admit}) {
                for (const QmAdmit& a : *list) {
                    add_string_to_vector(a.ip, init_send_ip);
                    add_string_to_vector(a.domen, init_send_domen);
                }
            }
            for (const QmDev* dev : devs) {
                for (const QmListAdrs& a : dev->list_adrs) {
                    add_string_to_vector(a.domen, init_recv_domen);
                    add_string_to_vector(a.net, init_sub_net);
                }
                // Virtual entries contribute only their IP, and to a list of their own, because
                // they carry a prefix length that the plain IP fields would refuse.
                for (const QmListAdrs& a : dev->list_virtual) add_string_to_vector(a.ip, init_virtual_ip);
                add_string_to_vector(dev->device, init_tun_device);
                add_string_to_vector(dev->local_adr, init_local_adr);
                add_string_to_vector(dev->virtual_adr, init_virtual_adr);
            }
        }

        std::vector<QmDevs> devices;
        socket.FindDevs(devices);
        for (const QmDevs& dev : devices) {
            // An interface must be both up and running to be suggested; one that is up but not
            // running is left out.
            if (dev.if_up && dev.if_running) add_string_to_vector(dev.name, init_net_device);
        }
    });
}

// Only appends, without emptying the combo box first, so it is meant for a freshly created dialog;
// a second call on the same widget would list the texts twice.
void init_combo_box(QmDialog* dialog, const char* combo_id, const QmTexts& list) {
    for (const std::string& text : list) dialog->ComboBoxTextAppend(combo_id, text.c_str());
}

// A null skip_index compares with all profiles. When renaming profile 2, passing its index lets it
// keep its own id, while the id of profile 0 still counts as taken.
bool id_already_exist(QmContext* context, const std::string& id, const int32_t* skip_index) {
    return QmLadder("id_already_exist", [&] {
        for (size_t i = 0; i < context->profiles.size(); ++i) {
            // Widening both sides to 64 bits gives a signed comparison, so a negative skip index
            // matches no profile and skips nothing.
            if (skip_index != nullptr && static_cast<int64_t>(i) == *skip_index) continue;
            if (context->profiles[i].id == id) return true;
        }
        return false;
    });
}

// Failures are shown over the dialog instead of being thrown, and no result is returned, so the
// caller goes on either way. Standard exceptions are first turned into a QmErr carrying this
// function's name, as show_error is given that type.
void make_arkem_catalog(QmDialog* dialog, const std::string& folder) {
    try {
        QmFile file;
        file.IfNotExistMakeDirRecursive(folder);
    } catch (const QmErr& err) {
        show_error(dialog, err);
    } catch (const std::exception& e) {
        show_error(dialog, QmErrFromStd("make_arkem_catalog", e));
    }
}

// Like the other entry checks here, true means the input was refused and the user has already been
// told; false means the caller may go on.
bool entry_is_empty(QmDialog* dialog, const char* entry_id) {
    if (!string_is_empty(dialog->GetEntry(entry_id))) return false;
    return refuse_info(dialog, entry_id, "Запещен ввод пустых строк.");
}

bool entry_is_spam(QmDialog* dialog, const char* entry_id) {
    const char* text = dialog->GetEntry(entry_id);
    // Complements entry_is_empty for optional fields: a zero-length text is accepted, but one that
    // has characters and still counts as empty for string_is_empty is refused.
    if (*text == '\0' || !string_is_empty(text)) return false;
    return refuse_info(dialog, entry_id, "Пустая строка не должна содержать некорректные символы заполнения.");
}

bool entry_not_from_root(QmDialog* dialog, const char* entry_id) {
    if (!string_is_relative_path(dialog->GetEntry(entry_id))) return false;
    return refuse_info(dialog, entry_id, "Необходимо задать путь к каталогу от корня (начиная с \"/\")");
}

// The sense is inverted against string_is_id: a valid identifier gives false, meaning no error.
bool entry_not_id(QmDialog* dialog, const char* entry_id) {
    if (string_is_id(dialog->GetEntry(entry_id))) return false;
    return refuse(dialog, entry_id, "Ошибка",
                  "Идентификатор содержит недопустимые символы или нарушен его формат.\n"
                  "Разрешается латинский алфавита в нижнем регистре, цифры и символ подчеркивания.",
                  GTK_MESSAGE_ERROR);
}

bool is_error_ip(QmDialog* dialog, const char* focus_id, const char* text) {
    if (string_is_ip(text)) return false;
    return refuse_info(dialog, focus_id, "Необходимо задать IP адрес в формате NNN.NNN.NNN.NNN");
}

bool is_error_net(QmDialog* dialog, const char* focus_id, const char* text) {
    if (string_is_net(text)) return false;
    return refuse_info(dialog, focus_id, "Необходимо задать подсеть в формате NNN.NNN.NNN.0/24");
}

bool is_error_ip_net(QmDialog* dialog, const char* focus_id, const char* text) {
    if (string_is_ip_net(text)) return false;
    return refuse_info(dialog, focus_id, "Необходимо задать IP адрес и подсеть в формате NNN.NNN.NNN.NNN/24");
}

bool error_test_ip_or_domen(QmDialog* dialog, const char* ip_entry_id, const char* domen_entry_id) {
    const char* ip = dialog->GetEntry(ip_entry_id);
    bool has_ip = !string_is_empty(ip);
    bool has_domen = !string_is_empty(dialog->GetEntry(domen_entry_id));
    // Equal flags cover both wrong cases at once, neither field filled and both filled. Past this
    // line exactly one is set: an IP goes on to the format check, a domain name alone gives false,
    // meaning no error.
    if (has_ip == has_domen) return refuse_info(dialog, ip_entry_id, "Нужно указать IP адрес или доменное имя");
    return has_ip && is_error_ip(dialog, ip_entry_id, ip);
}

// The checks run from cheap to costly and stop at the first refusal, so the user sees one message
// at a time. Only a run through all of them reaches the OK response; each early return leaves the
// window open.
extern "C" void enter_2_ok(GtkButton*, GtkWidget* dialog) {
    QmDialog* d = Enter2Dialog;
    if (d == nullptr) return;
    try {
        if (entry_is_empty(d, "entry_enter_2_name")) return;
        if (entry_is_empty(d, "entry_enter_2_id")) return;
        if (entry_not_id(d, "entry_enter_2_id")) return;
        // Renaming skips the profile itself; creating compares with all.
        auto* row = static_cast<QmEnterRow*>(d->m_user_data);
        if (id_already_exist(Context, d->GetEntry("entry_enter_2_id"), row ? &row->index : nullptr)) {
            refuse(d, "entry_enter_2_id", "Ошибка",
                   "Такой идентификатор уже существует в другом профиле.\nИзмените значение идентификатора.",
                   GTK_MESSAGE_ERROR);
            return;
        }
    } catch (const QmErr& err) {
        show_error(d, err);
        return;
    } catch (...) {
        // A C++ exception must not escape into GTK, whose C code called this handler. Returning
        // here also keeps an unfinished check from being taken for a passed one.
        return;
    }
    if (GTK_IS_DIALOG(dialog)) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
}
