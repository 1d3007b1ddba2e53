#pragma once
// The in-memory model of the configuration: the context of a program, its
// profiles and every setting of a profile with its lists.
//
// Plain value types: no behaviour, no locks, no pointers. Copies are deep,
// moves take the texts and lists over. Members carry the name of the XML
// attribute that stores them; members marked "run time" are never stored.

#include <cstdint>
#include <string>
#include <vector>

// One admitted certificate subject (lists admit, gw_admit, fs_admit).
// Only the entries of admit carry a send address of their own.
struct QmAdmit {
    std::string subject;
    bool use_server = false;
    std::string ip;
    std::string domen;
    uint16_t port = 0;
    uint32_t crc = 0;  // run time: CRC-32 of the lower-cased subject

    bool operator==(const QmAdmit&) const = default;
};

// One file-transfer queue (lists fc_queue, fs_queue).
struct QmQueue {
    std::string id_queue;
    std::string in_dir;
    std::string out_dir;
    bool out_sign = false;
    bool save_ticket = false;
    std::string ticket_dir;
    bool out_ticket_sign = false;
    uint32_t crc = 0;  // run time: CRC-32 of the lower-cased id_queue

    bool operator==(const QmQueue&) const = default;
};

// One client of the File-server (list fs_allow).
struct QmAllow {
    bool is_active = false;
    std::string name;
    std::string login;
    std::string password;  // plain in memory, stored scrambled
    std::vector<QmAdmit> fs_admit;
    std::vector<QmQueue> fs_queue;
    uint32_t crc = 0;  // run time: CRC-32 of the lower-cased login

    bool operator==(const QmAllow&) const = default;
};

// One gateway address entry (lists list_adrs, list_virtual).
struct QmListAdrs {
    std::string ip;
    uint32_t ip_n = 0;  // run time
    std::string domen;
    std::string net;
    uint32_t net_n = 0;   // run time
    uint32_t prefix = 0;  // run time
    std::string name;

    bool operator==(const QmListAdrs&) const = default;
};

// One side of the IP gateway; also the content of the gateway device message.
struct QmDev {
    std::string internal_device;
    std::string device;
    bool is_router = true;
    bool is_local = false;
    std::vector<QmListAdrs> list_adrs;
    std::vector<QmListAdrs> list_virtual;
    std::string local_adr;
    uint32_t local_adr_n = 0;  // run time, host byte order
    std::string virtual_adr;
    bool ip_all = true;
    bool ip_select = false;
    bool ip_icmp = true;
    bool ip_igmp = false;
    bool ip_tcp = true;
    bool ip_udp = true;
    bool ip_esp = false;
    bool ip_ah = false;
    bool ip_pmi = false;
    bool ip_sctp = false;

    bool operator==(const QmDev&) const = default;
};

// The five parts of an action. Every action carries and stores all five;
// only the part that its type names is used.
struct QmConsole {
    std::string prog;
    bool no_code = false;
    bool use_hash = false;
    std::string password;  // plain in memory, stored scrambled

    bool operator==(const QmConsole&) const = default;
};

struct QmSend {
    std::string ip;
    std::string domen;
    uint16_t port = 9696;
    std::string catalog;
    std::string file;
    int32_t buf_len = 5120;  // KiB
    int32_t inactivity = 0;
    bool tls = false;
    std::string tls_server;

    bool operator==(const QmSend&) const = default;
};

struct QmCopy {
    std::string catalog;
    std::string file;
    std::string catalog_to;
    std::string mode;
    bool sub_dir = false;
    bool save_last_n_files = false;
    int32_t n_saved_files = 0;

    bool operator==(const QmCopy&) const = default;
};

struct QmRunprog {
    std::string prog;
    std::string param;

    bool operator==(const QmRunprog&) const = default;
};

struct QmExist {
    std::string catalog;
    std::string file;
    std::string content;
    int32_t timeout = 0;

    bool operator==(const QmExist&) const = default;
};

// One action of a profile: "CONSOLE", "SENDFILE", "COPYFILE", "RUNPROG" or "EXIST".
struct QmAction {
    bool is_active = false;
    std::string type;
    std::string name;
    QmConsole console;
    QmSend send;
    QmCopy copy;
    QmRunprog runprog;
    QmExist exist;

    bool operator==(const QmAction&) const = default;
};

// All settings of one profile (its profile file).
struct QmConfig {
    // settings
    int32_t timeout_inactivity = 60;
    int32_t sleep_sec = 1;
    int32_t sleep_millisec = 0;
    uint32_t send_timeout = 8;
    uint32_t recv_timeout = 8;
    // log
    std::string log_catalog;
    int32_t log_size = 5120;  // KiB
    bool debug_log = false;
    bool ext_debug_log = false;
    bool syslog = false;
    bool turn_off_report_log = false;
    bool protect_repeat = false;
    // error
    bool error_need_save = false;
    std::string error_catalog;
    std::string error_file;
    // crypto
    bool is_crypto_init = false;
    std::string crypto_name;
    std::string crypto_psp;
    std::string crypto_lsp;
    std::string crypto_ldap;
    bool without_key = false;
    bool preloading_key = false;
    // settings, continued
    uint32_t limit_auth = 16;
    bool use_tls_1_2 = true;
    uint32_t limit_inactive = 0;
    bool tls_turn_off = false;
    uint32_t reset_timeout = 0;
    // file_param
    bool use_archive_in = true;
    std::string catalog_archive_in;
    bool use_archive_out = true;
    std::string catalog_archive_out;
    bool use_error_in = true;
    std::string catalog_error_in;
    std::string mode_same_file;
    bool use_sub_dir = true;
    std::string sub_dir;
    bool use_ticket = false;
    std::string ticket_type;
    int32_t file_buf_len = 5120;  // KiB, never stored, nothing changes it
    // init_timer
    bool timer_radio = true;
    int32_t time_hour = 0;
    int32_t time_minute = 0;
    int32_t period_hour = 0;
    int32_t period_minute = 0;
    // init_file
    bool file_radio = false;
    std::string file_catalog;
    std::string mask_file;
    // init_recv
    bool recv_radio = false;
    std::string recv_ip;
    uint16_t recv_port = 9696;
    std::string recv_catalog;
    bool recv_tls = false;
    bool recv_need_cert = false;
    // init_modify
    bool modify_radio = false;
    std::string modify_catalog;
    std::string modify_file;
    // actions
    std::vector<QmAction> actions;
    // init_client
    bool client_radio = false;
    std::string client_recv_ip;
    uint16_t client_recv_port = 9697;
    std::string client_send_ip;
    std::string client_send_domen;
    uint16_t client_send_port = 9698;
    std::string client_tls_server;
    // init_server
    bool server_radio = false;
    std::string server_recv_ip;
    uint16_t server_recv_port = 9698;
    bool server_need_cert = false;
    bool server_use_list = false;
    std::vector<QmAdmit> admit;
    bool admit_everyone = false;
    std::string server_send_ip;
    std::string server_send_domen;
    uint16_t server_send_port = 9697;
    // init_gw_client
    bool gw_client_radio = false;
    QmDev gw_client_dev;
    std::string gw_client_send_ip;
    std::string gw_client_send_domen;
    uint16_t gw_client_send_port = 9699;
    std::string gw_client_tls_server;
    // init_gw_server
    bool gw_server_radio = false;
    std::string gw_server_recv_ip;
    uint16_t gw_server_recv_port = 9699;
    std::vector<QmAdmit> gw_admit;
    QmDev gw_server_dev;
    // init_fc
    bool fc_radio = false;
    std::string fc_ip;
    std::string fc_domen;
    uint16_t fc_port = 9700;
    std::string fc_tls_server;
    std::string login;
    std::string password;  // plain in memory, stored scrambled
    std::vector<QmQueue> fc_queue;
    // init_fs
    bool fs_radio = false;
    std::string fs_ip;
    uint16_t fs_port = 9700;
    std::vector<QmAllow> fs_allow;

    bool operator==(const QmConfig&) const = default;
};

// Cluster mode: a profile that initialises its crypto profile and preloads
// its key. Its service starts once, loads the key and then waits for the
// controller (arkemd_d) to resume it (PROCEED) or to let it go (STOP); a run
// ends on SUSPEND and waits again. A service outside it never answers the
// controller.
inline bool qm_is_cluster_mode(const QmConfig& c) { return c.is_crypto_init && c.preloading_key; }

// One profile: its row in the configuration file and its settings.
struct QmProfile {
    bool is_default = false;
    std::string name;
    std::string id;
    bool is_active = false;
    QmConfig profile_config;

    bool operator==(const QmProfile&) const = default;
};

// The one context of a program: its folders, the header of the
// configuration file and the profiles. Constructed and destroyed, never copied.
struct QmContext {
    std::string dir_root;
    std::string dir_config;
    std::string dir_log;
    std::string dir_signal;
    std::string dir_result;
    std::string dir_archive_in;
    std::string dir_archive_out;
    std::string dir_error_in;
    std::string dir_tmp;
    std::string log_file;
    std::string config_file;
    bool config_found = false;
    int32_t version = 1;
    int32_t release = 1;
    int32_t quantity = 0;
    std::string use_id;
    int32_t use_num = 0;
    std::vector<QmProfile> profiles;
    std::string editor;

    QmContext() = default;
    QmContext(const QmContext&) = delete;
    QmContext& operator=(const QmContext&) = delete;
    QmContext(QmContext&&) = delete;
    QmContext& operator=(QmContext&&) = delete;
    ~QmContext() = default;
};
