#pragma once
// Profiles of the service tests: the configuration file and the profile files
// written below the test HOME, the profile's log and signal folders made, and
// small readers of what the service wrote.
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "signal_word.h"
#include "test_files.h"
#include "profile_file.h"
#include "qm_config_file.h"
#include "qm_model.h"
#include "scramble.h"
#include "test_env.h"

// A profile with the settings every test wants: a log folder of its own, one
// second between passes and no pause in the file tests.
inline QmProfile MakeProfile(const std::string& id, bool is_default = false) {
    QmProfile p;
    p.id = id;
    p.name = id;
    p.is_default = is_default;
    p.is_active = true;
    QmConfig& c = p.profile_config;
    c.log_catalog = TestHome() + "/log_" + id;
    c.timeout_inactivity = 7;
    c.sleep_sec = 0;
    c.sleep_millisec = 0;
    c.recv_timeout = 1;
    c.send_timeout = 1;
    c.timer_radio = false;
    return p;
}

struct ServicePaths {
    std::string signal_dir;
    std::string in, out, pid;
    std::string log, report, debug;
};

inline ServicePaths PathsOf(const std::string& home, const QmProfile& p) {
    ServicePaths s;
    s.signal_dir = home + "/.korvenia/arkemd/signal/" + p.id;
    s.in = s.signal_dir + "/arkemd.in";
    s.out = s.signal_dir + "/arkemd.out";
    s.pid = s.signal_dir + "/arkemd.pid";
    s.log = p.profile_config.log_catalog + "/arkemd.log";
    s.report = p.profile_config.log_catalog + "/arkemd_report.log";
    s.debug = p.profile_config.log_catalog + "/debug_arkd.log";
    return s;
}

// A substitution table of the test HOME for stored passwords, also for the
// programs that the test starts (ARKEM_SUBST_TABLE).
inline void UseTestSubstTable() {
    static const bool done = [] {
        const std::string path = TestHome() + "/arkemd.tbl";
        QmSubstTable table;
        generate_subst_table(table);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
        out.close();
        // Root's own table, that no other account may write, as the programs take it.
        chmod(path.c_str(), 0644);
        setenv("ARKEM_SUBST_TABLE", path.c_str(), 1);
        set_subst_table_path(path);
        return true;
    }();
    (void)done;
}

// Writes the configuration file (the profiles in this order) and each
// profile's file into the HOME that init_arkem_catalogs sees, and makes the
// profiles' log and signal folders.
inline void WriteProfiles(std::vector<QmProfile> profiles) {
    UseTestSubstTable();
    QmContext ctx;
    init_arkem_catalogs(&ctx, "arkemd.log");
    find_config_file(&ctx);
    ctx.profiles = std::move(profiles);
    write_config_file(&ctx);
    for (size_t i = 0; i < ctx.profiles.size(); ++i) {
        write_profile_file(&ctx, static_cast<int32_t>(i));
        mkdir(ctx.profiles[i].profile_config.log_catalog.c_str(), 0775);
        mkdir((ctx.dir_signal + "/" + ctx.profiles[i].id).c_str(), 0775);
    }
}

using testfiles::CountOf;
using testfiles::Exists;
using testfiles::ReadText;
using testfiles::WriteText;
