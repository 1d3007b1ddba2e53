// Writes the profile of one IP gateway side for bench/gw_vs_openvpn.sh into
// the HOME given (configuration file, profile file, log and signal folders):
//   bench_gw_profile HOME ID client PKI_LEAF SERVER_IP PORT INTERNAL DEVICE BEHIND TUN_ADDRESS
//   bench_gw_profile HOME ID server PKI_LEAF LISTEN_IP PORT INTERNAL DEVICE BEHIND TUN_ADDRESS CLIENT_DER
// Router mode, TLS through the crypto binding with the leaf folder given.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "profile_file.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "qm_config_file.h"
#include "scramble.h"

int main(int argc, char** argv) {
    if (argc < 11) {
        std::fprintf(stderr, "usage: see the head of bench_gw_profile.cpp\n");
        return 2;
    }
    try {
        const std::string home = argv[1], id = argv[2], side = argv[3], leaf = argv[4];
        setenv("HOME", home.c_str(), 1);
        const std::string table_path = home + "/arkemd.tbl";
        QmSubstTable table;
        generate_subst_table(table);
        std::ofstream(table_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
        set_subst_table_path(table_path);

        QmProfile p;
        p.id = id;
        p.name = id;
        p.is_active = true;
        QmConfig& c = p.profile_config;
        c.log_catalog = home + "/log";
        c.timeout_inactivity = 2;
        c.recv_timeout = 1;
        c.send_timeout = 2;
        c.is_crypto_init = true;
        c.crypto_psp = leaf;
        QmDev d;
        d.internal_device = argv[7];
        d.device = argv[8];
        d.is_router = true;
        QmListAdrs behind, tun;
        behind.net = argv[9];
        tun.ip = argv[10];
        d.list_adrs = {behind};
        d.list_virtual = {tun};
        const uint16_t port = static_cast<uint16_t>(std::atoi(argv[6]));
        if (side == "client") {
            c.gw_client_radio = true;
            c.gw_client_send_ip = argv[5];
            c.gw_client_send_port = port;
            c.gw_client_tls_server = "localhost";
            c.gw_client_dev = d;
        } else {
            if (argc < 12) return 2;
            c.gw_server_radio = true;
            c.gw_server_recv_ip = argv[5];
            c.gw_server_recv_port = port;
            c.gw_server_dev = d;
            std::ifstream in(argv[11], std::ios::binary);
            std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            QmAdmit admit;
            admit.subject = get_subject_from_der_cert(der);
            c.gw_admit = {admit};
        }
        QmContext ctx;
        init_arkem_catalogs(&ctx, "arkemd.log");
        find_config_file(&ctx);
        ctx.profiles = {p};
        write_config_file(&ctx);
        write_profile_file(&ctx, 0);
        mkdir(c.log_catalog.c_str(), 0775);
        mkdir((ctx.dir_signal + "/" + id).c_str(), 0775);
    } catch (const QmErr& e) {
        std::fprintf(stderr, "%s\n", e.GetString().c_str());
        return 1;
    }
    return 0;
}
