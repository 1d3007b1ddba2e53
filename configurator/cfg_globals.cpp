// The configurator's global state.
#include "arkemcfg.h"

// Holds the state that the dialogs and their handlers share: the context, one pointer per dialog,
// the texts offered in combo boxes and the widget ids belonging to each initialization kind. The
// lists get their starting contents from init_config_gui_globals, which an initializer at the end
// runs once they are constructed. After that walk_config adds typed texts to some of the offers,
// while toggle_init and the filler go through the id lists to switch widgets.
QmContext* Context = nullptr;

QmDialog* ProfileDialog = nullptr;
QmDialog* Enter2Dialog = nullptr;
QmDialog* SettingsDialog = nullptr;
// Null whenever the configuration dialog is not open: DialogSlot sets it for the time of
// profile_configure and clears it afterwards, which is why the handlers test it before use.
QmDialog* ConfigDialog = nullptr;
QmDialog* ActiveDialog = nullptr;
QmDialog* ConsoleDialog = nullptr;
QmDialog* SendDialog = nullptr;
QmDialog* CopyDialog = nullptr;
QmDialog* RunprogDialog = nullptr;
QmDialog* ExistDialog = nullptr;
QmDialog* SubjectDialog = nullptr;
QmDialog* QueueDialog = nullptr;
QmDialog* AllowDialog = nullptr;
QmDialog* AdrsDialog = nullptr;
QmDialog* AddressDialog = nullptr;
QmDialog* AboutDialog = nullptr;
QmDialog* ResultDialog = nullptr;
QmDialog* CryptoDialog = nullptr;

// Apart from init_sub_dir these start empty. Some are shared by several entries, init_recv_ip for
// example by every receiving address of the configuration dialog.
QmTexts init_profile_name, init_profile_id, init_recv_ip, init_action_name, init_console_prog, init_send_ip,
    init_send_domen, init_active_file, init_run_prog, init_run_param, init_exist_content, init_admit_filter,
    init_net_device, init_tun_device, init_recv_domen, init_sub_net, init_local_adr, init_virtual_adr, init_virtual_ip,
    init_sub_dir;

// One list per kind, reached through the table in cfg_init.cpp, which stores only their addresses
// and so does not depend on when they are filled.
QmTexts init_timer_id, init_file_id, init_recv_id, init_modify_id, init_client_id, init_server_id, init_gw_client_id,
    init_gw_server_id, init_fc_id, init_fs_id;

// Each list is either cleared or assigned anew, so a repeated call gives the same starting state
// and drops the texts learned meanwhile.
void init_config_gui_globals() {
    for (QmTexts* list : {&init_profile_name, &init_profile_id, &init_recv_ip, &init_action_name, &init_console_prog,
                          &init_send_ip, &init_send_domen, &init_active_file, &init_run_prog, &init_run_param,
                          &init_exist_content, &init_admit_filter, &init_net_device, &init_tun_device,
                          &init_recv_domen, &init_sub_net, &init_local_adr, &init_virtual_adr, &init_virtual_ip}) {
        list->clear();
    }
    // The first text is also the fallback in cfg_config.cpp, so the two have to be changed
    // together.
    init_sub_dir = {"%%YYYY%%/%%MM%%/%%DD%%/%%LOGIN%%/%%QUEUE%%/%%TIME%%/",
                    "%%LOGIN%%/%%QUEUE%%/%%YYYY%%/%%MM%%/%%DD%%/%%TIME%%/"};

    // The kind's own radio button is in none of these groups: switched off with its group, it
    // could no longer be clicked to choose the kind again. The ids are those of the spin buttons,
    // while the values go through the adjustments.
    init_timer_id = {"spin_time_hour", "spin_time_minute", "spin_period_hour", "spin_period_minute"};
    init_file_id = {"entry_init_catalog", "entry_mask_file"};
    // check_need_cert is switched with the group first, then set again from check_tls_recv by
    // toggle_init.
    init_recv_id = {"combo_recv_ip", "entry_recv_ip", "spin_recv_port", "entry_recv_catalog", "check_tls_recv",
                    "check_need_cert"};
    init_modify_id = {"entry_modify_catalog", "entry_modify_file"};
    init_client_id = {"combo_client_recv_ip",    "entry_client_recv_ip",    "spin_client_recv_port",
                      "combo_client_send_ip",    "entry_client_send_ip",    "combo_client_send_domen",
                      "entry_client_send_domen", "spin_client_send_port",   "entry_client_tls_server"};
    // The three admission widgets are listed although they depend on other buttons too;
    // check_init_server narrows them after the group has been switched on.
    init_server_id = {"combo_server_recv_ip",    "entry_server_recv_ip",  "spin_server_recv_port",
                      "check_server_need_cert",  "check_use_admission_list", "button_admission_list",
                      "check_admit_everyone",    "combo_server_send_ip",  "entry_server_send_ip",
                      "combo_server_send_domen", "entry_server_send_domen", "spin_server_send_port"};
    // The device ids have to agree with those walk_dev composes from "gw_client". The two list
    // buttons hold no setting of that walk but are switched along with it.
    init_gw_client_id = {"combo_gw_client_internal_dev", "entry_gw_client_internal_dev", "combo_gw_client_send_dev",
                         "entry_gw_client_send_dev",     "radio_gw_client_router",       "radio_gw_client_local",
                         "button_gw_client_list_adrs",   "button_gw_client_list_virtual", "combo_gw_client_local_adr",
                         "entry_gw_client_local_adr",    "combo_gw_client_virtual_adr",  "entry_gw_client_virtual_adr",
                         "radio_gw_client_ip_all",       "radio_gw_client_ip_select",    "check_gw_client_ip_icmp",
                         "check_gw_client_ip_igmp",      "check_gw_client_ip_tcp",       "check_gw_client_ip_udp",
                         "check_gw_client_ip_esp",       "check_gw_client_ip_ah",        "check_gw_client_ip_pmi",
                         "check_gw_client_ip_sctp",      "combo_gw_client_send_ip",      "entry_gw_client_send_ip",
                         "combo_gw_client_send_domen",   "entry_gw_client_send_domen",   "spin_gw_client_send_port",
                         "entry_gw_client_tls_server"};
    init_gw_server_id = {"combo_gw_server_recv_ip",      "entry_gw_server_recv_ip",      "spin_gw_server_recv_port",
                         "button_gw_admission_list",     "combo_gw_server_internal_dev", "entry_gw_server_internal_dev",
                         "combo_gw_server_send_dev",     "entry_gw_server_send_dev",     "radio_gw_server_router",
                         "radio_gw_server_local",        "button_gw_server_list_adrs",   "button_gw_server_list_virtual",
                         "combo_gw_server_local_adr",    "entry_gw_server_local_adr",    "combo_gw_server_virtual_adr",
                         "entry_gw_server_virtual_adr",  "radio_gw_server_ip_all",       "radio_gw_server_ip_select",
                         "check_gw_server_ip_icmp",      "check_gw_server_ip_igmp",      "check_gw_server_ip_tcp",
                         "check_gw_server_ip_udp",       "check_gw_server_ip_esp",       "check_gw_server_ip_ah",
                         "check_gw_server_ip_pmi",       "check_gw_server_ip_sctp"};
    init_fc_id = {"combo_fc_ip",          "entry_fc_ip",    "combo_fc_domen", "entry_fc_domen", "spin_fc_port",
                  "entry_fc_tls_server",  "entry_fc_login", "entry_fc_password", "button_fc_queue"};
    init_fs_id = {"combo_fs_ip", "entry_fs_ip", "spin_fs_port", "button_fs_allow"};
}

namespace {
// After every global of this file is constructed, before main.
[[maybe_unused]] const bool g_globals_ready = (init_config_gui_globals(), true);
}  // namespace
