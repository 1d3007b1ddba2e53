/*
 * Checks the plain data types of the configuration model without touching a file. Two compile-time
 * asserts fix how a context and a profile may be copied or moved, and the tests then cover three
 * things: the values a newly built object starts with, the independence of a copied config from
 * its source, and the survival of profile contents while a vector grows. The defaults matter
 * beyond this place, because a new profile is simply a default-constructed config. Changing one in
 * the model means changing the expected number here too.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "qm_model.h"

// Code that needs a context has to pass it by reference or pointer; an accidental copy of the
// whole profile list does not compile.
static_assert(!std::is_copy_constructible_v<QmContext>);
// When a vector reallocates, it moves elements only if their move constructor is noexcept and
// otherwise copies the copyable ones. Losing noexcept would therefore turn each growth of the
// profile list into deep copies of whole configs.
static_assert(std::is_nothrow_move_constructible_v<QmProfile>);

namespace {

// Shared by the client and server gateway devices, which must start out alike. EXPECT rather than
// ASSERT lets one run report each wrong field.
void ExpectDefaultDev(const QmDev& d) {
    EXPECT_TRUE(d.internal_device.empty());
    EXPECT_TRUE(d.device.empty());
    EXPECT_TRUE(d.is_router);
    EXPECT_FALSE(d.is_local);
    EXPECT_TRUE(d.list_adrs.empty());
    EXPECT_TRUE(d.list_virtual.empty());
    EXPECT_TRUE(d.local_adr.empty());
    EXPECT_EQ(d.local_adr_n, 0u);
    EXPECT_TRUE(d.virtual_adr.empty());
    EXPECT_TRUE(d.ip_all);
    EXPECT_FALSE(d.ip_select);
    EXPECT_TRUE(d.ip_icmp);
    EXPECT_FALSE(d.ip_igmp);
    EXPECT_TRUE(d.ip_tcp);
    EXPECT_TRUE(d.ip_udp);
    EXPECT_FALSE(d.ip_esp);
    EXPECT_FALSE(d.ip_ah);
    EXPECT_FALSE(d.ip_pmi);
    EXPECT_FALSE(d.ip_sctp);
}

}  // namespace

TEST(Model, NewConfigHasTheDefaultsOfANewProfile) {
    QmConfig c;
    EXPECT_EQ(c.timeout_inactivity, 60);
    EXPECT_EQ(c.sleep_sec, 1);
    EXPECT_EQ(c.sleep_millisec, 0);
    EXPECT_EQ(c.send_timeout, 8u);
    EXPECT_EQ(c.recv_timeout, 8u);
    EXPECT_EQ(c.log_size, 5120);
    EXPECT_EQ(c.limit_auth, 16u);
    EXPECT_TRUE(c.use_tls_1_2);
    EXPECT_EQ(c.limit_inactive, 0u);
    EXPECT_EQ(c.reset_timeout, 0u);
    EXPECT_TRUE(c.use_archive_in);
    EXPECT_TRUE(c.use_archive_out);
    EXPECT_TRUE(c.use_error_in);
    EXPECT_TRUE(c.use_sub_dir);
    EXPECT_EQ(c.file_buf_len, 5120);
    EXPECT_TRUE(c.mode_same_file.empty());
    EXPECT_TRUE(c.ticket_type.empty());

    // Exactly one start kind: by time.
    EXPECT_TRUE(c.timer_radio);
    // The list holds copies of the flags, so a failure here does not name the flag that was set.
    for (bool radio : {c.file_radio, c.recv_radio, c.modify_radio, c.client_radio, c.server_radio,
                       c.gw_client_radio, c.gw_server_radio, c.fc_radio, c.fs_radio}) {
        EXPECT_FALSE(radio);
    }
    EXPECT_EQ(c.recv_port, 9696);
    // Client and server defaults mirror each other: the client sends to 9698, where the server
    // receives, and the server sends to 9697, where the client receives. The gateway pair shares
    // 9699 and the fc and fs pair shares 9700, so change both sides together.
    EXPECT_EQ(c.client_recv_port, 9697);
    EXPECT_EQ(c.client_send_port, 9698);
    EXPECT_EQ(c.server_recv_port, 9698);
    EXPECT_EQ(c.server_send_port, 9697);
    EXPECT_EQ(c.gw_client_send_port, 9699);
    EXPECT_EQ(c.gw_server_recv_port, 9699);
    EXPECT_EQ(c.fc_port, 9700);
    EXPECT_EQ(c.fs_port, 9700);

    // The remaining flags, numbers and texts start clear.
    for (bool flag : {c.debug_log, c.ext_debug_log, c.syslog, c.turn_off_report_log, c.protect_repeat,
                      c.error_need_save, c.is_crypto_init, c.without_key, c.preloading_key, c.tls_turn_off,
                      c.use_ticket, c.recv_tls, c.recv_need_cert, c.server_need_cert, c.server_use_list,
                      c.admit_everyone}) {
        EXPECT_FALSE(flag);
    }
    EXPECT_EQ(c.time_hour + c.time_minute + c.period_hour + c.period_minute, 0);
    // Pointers keep the strings from being copied into the list.
    for (const std::string* text :
         {&c.log_catalog, &c.error_catalog, &c.error_file, &c.crypto_name, &c.crypto_psp, &c.crypto_lsp,
          &c.crypto_ldap, &c.catalog_archive_in, &c.catalog_archive_out, &c.catalog_error_in, &c.sub_dir,
          &c.file_catalog, &c.mask_file, &c.recv_ip, &c.recv_catalog, &c.modify_catalog, &c.modify_file,
          &c.client_recv_ip, &c.client_send_ip, &c.client_send_domen, &c.client_tls_server,
          &c.server_recv_ip, &c.server_send_ip, &c.server_send_domen, &c.gw_client_send_ip,
          &c.gw_client_send_domen, &c.gw_client_tls_server, &c.gw_server_recv_ip, &c.fc_ip, &c.fc_domen,
          &c.fc_tls_server, &c.login, &c.password, &c.fs_ip}) {
        EXPECT_TRUE(text->empty());
    }
    EXPECT_TRUE(c.actions.empty() && c.admit.empty() && c.gw_admit.empty() && c.fc_queue.empty() &&
                c.fs_allow.empty());
    ExpectDefaultDev(c.gw_client_dev);
    ExpectDefaultDev(c.gw_server_dev);
}

TEST(Model, NewActionAndContext) {
    QmAction a;
    EXPECT_TRUE(a.type.empty());
    EXPECT_FALSE(a.is_active);
    EXPECT_EQ(a.send.port, 9696);
    EXPECT_EQ(a.send.buf_len, 5120);
    EXPECT_EQ(a.send.inactivity, 0);
    EXPECT_FALSE(a.send.tls);
    EXPECT_TRUE(a.copy.mode.empty());
    EXPECT_EQ(a.copy.n_saved_files, 0);
    EXPECT_EQ(a.exist.timeout, 0);
    EXPECT_FALSE(a.console.no_code || a.console.use_hash || a.copy.sub_dir || a.copy.save_last_n_files);

    QmContext ctx;
    EXPECT_EQ(ctx.version, 1);
    EXPECT_EQ(ctx.release, 1);
    EXPECT_EQ(ctx.quantity, 0);
    EXPECT_FALSE(ctx.config_found);
    EXPECT_TRUE(ctx.profiles.empty());
    EXPECT_TRUE(ctx.editor.empty());
}

TEST(Model, CopiesAreDeepDownToNestedLists) {
    QmConfig src;
    QmAllow allow;
    allow.login = "user";
    // The braces fill members in declaration order, so inserting a member into one of these
    // structs shifts the later values. The last number of a QmAdmit is its crc.
    allow.fs_admit.push_back(QmAdmit{"CN=a", false, "", "", 0, 1});
    allow.fs_queue.push_back(QmQueue{"q1", "/in", "/out", true, false, "", false, 2});
    src.fs_allow.push_back(allow);
    src.gw_client_dev.list_adrs.push_back(QmListAdrs{"10.0.0.1", 1, "", "10.0.0.0/8", 2, 8, "n"});

    QmConfig copy = src;
    // The copy is changed at three places: a string two lists deep, a whole nested list, and an
    // entry inside a device. Any shared storage would show up in src below.
    copy.fs_allow[0].fs_admit[0].subject = "CN=b";
    copy.fs_allow[0].fs_queue.clear();
    copy.gw_client_dev.list_adrs[0].ip = "x";

    EXPECT_EQ(src.fs_allow[0].fs_admit[0].subject, "CN=a");
    ASSERT_EQ(src.fs_allow[0].fs_queue.size(), 1u);
    EXPECT_EQ(src.gw_client_dev.list_adrs[0].ip, "10.0.0.1");
}

TEST(Model, GrowingProfileListKeepsRunTimeFields) {
    std::vector<QmProfile> profiles;
    // Without a reserve call, forty appends force several reallocations, so early profiles are
    // relocated more than once before they are checked.
    for (int i = 0; i < 40; ++i) {
        QmProfile p;
        p.id = "p" + std::to_string(i);
        p.profile_config.admit.push_back(QmAdmit{"CN=x", true, "1.2.3.4", "", 9000, 0xDEADBEEF});
        // A different number per profile, from 0x0A000001 for i = 0 to 0x0A000028 for i = 39,
        // exposes entries that were mixed up as well as lost ones.
        p.profile_config.gw_server_dev.local_adr_n = 0x0A000001u + i;
        p.profile_config.gw_server_dev.list_virtual.push_back(QmListAdrs{"", 7, "", "", 8, 24, ""});
        profiles.push_back(std::move(p));
    }
    for (int i = 0; i < 40; ++i) {
        const QmConfig& c = profiles[i].profile_config;
        EXPECT_EQ(profiles[i].id, "p" + std::to_string(i));
        EXPECT_EQ(c.admit[0].crc, 0xDEADBEEFu);
        EXPECT_EQ(c.gw_server_dev.local_adr_n, 0x0A000001u + i);
        EXPECT_EQ(c.gw_server_dev.list_virtual[0].ip_n, 7u);
        EXPECT_EQ(c.gw_server_dev.list_virtual[0].prefix, 24u);
    }
}
