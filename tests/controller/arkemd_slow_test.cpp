// The built arkemd_d against the real service program in cluster mode (crypto
// initialisation and key preloading through the provider stand-in): resume,
// suspend, resume by a new controller, QUIT, the service's end by STOP while
// it waits, and the loss of the service.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include "controller_process.h"
#include "controller_world.h"
#include "profile_file.h"
#include "qm_config_file.h"
#include "qm_guard.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;

#ifdef ARKEMD_PATH
// The pid of the running service program (the test is alone in its pid
// namespace, so the program's path names it).
pid_t ServicePid() {
    pid_t found = 0;
    DIR* d = opendir("/proc");
    if (d == nullptr) return 0;
    while (struct dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 1) continue;
        char buf[PATH_MAX];
        ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == ARKEMD_PATH) found = pid;
    }
    closedir(d);
    return found;
}

// The part of a log written after a mark.
std::string LogAfter(const std::string& path, size_t mark) {
    std::string log = MaskedLog(path);
    return mark < log.size() ? log.substr(mark) : std::string();
}
#endif

TEST(ControllerWithService, ResumesAndSuspendsAClusterService) {
#ifndef ARKEMD_PATH
    GTEST_SKIP() << "needs the arkemd service program";
#else
    ARKEM_RUN_INSIDE_NAMESPACES();
    ASSERT_FALSE(TestPki().empty());
    ControllerHome home("cluster");
    const std::string id = "cluster";

    // The configurator's part: configuration, profile file, signal folder.
    QmContext ctx;
    init_arkem_catalogs(&ctx, "arkemdcfg.log");
    find_config_file(&ctx);
    QmProfile profile;
    profile.is_default = true;
    profile.name = "Кластер";
    profile.id = id;
    profile.is_active = true;
    QmConfig& cfg = profile.profile_config;
    cfg.log_catalog = ctx.dir_log + "/" + id;
    cfg.error_catalog = ctx.dir_log + "/" + id;
    cfg.error_file = "last_error.txt";
    cfg.is_crypto_init = true;
    cfg.crypto_name = "test";
    cfg.crypto_psp = TestPki() + "/server";
    cfg.preloading_key = true;
    cfg.timer_radio = true;
    cfg.period_hour = 1;  // a run lasts until it is suspended
    cfg.timeout_inactivity = 8;
    ctx.profiles.push_back(profile);
    write_config_file(&ctx);
    write_profile_file(&ctx, 0);
    home.MakeSignalDir(id);

    const std::string log = home.ProfileLog(id);
    const std::string control_out = home.Signal(id, "arkemd_d.out");
    const std::string service_out = home.Signal(id, "arkemd.out");
    DaemonReaper reaper;
    auto start_service = [&] {
        EXPECT_EQ(WaitExit(Spawn(ARKEMD_PATH, {id})), 0);
        EXPECT_TRUE(WaitFor([&] { return is_run_program(id); }, 30s));
        pid_t pid = ServicePid();
        reaper.Add(pid);
        return pid;
    };
    auto start_controller = [&] {
        size_t mark = MaskedLog(log).size();
        EXPECT_EQ(WaitExit(Spawn(ARKEMD_D_PATH, {id})), 0);
        EXPECT_TRUE(WaitFor([&] { return ReadIfAny(home.Signal(id, "arkemd_d.pid")).has_value(); }, 30s));
        pid_t pid = static_cast<pid_t>(std::stoi(ReadIfAny(home.Signal(id, "arkemd_d.pid")).value_or("0")));
        reaper.Add(pid);
        for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(FdTarget(pid, fd), "/dev/null");
        // PROCEED brings PROCEEDED.
        EXPECT_TRUE(WaitFor([&] { return LogAfter(log, mark).find("продолжена: PROCEEDED") != std::string::npos; },
                            40s));
        return std::make_pair(pid, mark);
    };
    auto ended = [&](pid_t pid) { return WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 40s); };

    pid_t service = start_service();
    ASSERT_GT(service, 0);

    // STOP: SUSPEND, the service's SUSPENDED, then STOPPED.
    auto [first, mark1] = start_controller();
    WriteWord(home.Signal(id, "arkemd_d.in"), "STOP");
    ASSERT_TRUE(ended(first));
    EXPECT_EQ(ReadIfAny(control_out), "STOPPED");
    std::string part = LogAfter(log, mark1);
    EXPECT_LT(part.find("приостановке работы: SUSPEND"), part.find("приостановлена: SUSPENDED")) << part;
    EXPECT_EQ(kill(service, 0), 0) << "the suspended service waits";

    // A new controller resumes the suspended service; QUIT brings EXIT at
    // once, without waiting for the service.
    auto [second, mark2] = start_controller();
    WriteWord(home.Signal(id, "arkemd_d.in"), "quit");
    ASSERT_TRUE(ended(second));
    EXPECT_EQ(ReadIfAny(control_out), "EXIT");
    part = LogAfter(log, mark2);
    EXPECT_NE(part.find("принудительно завершена: QUIT"), std::string::npos) << part;
    EXPECT_EQ(part.find("приостановлена"), std::string::npos) << part;
    EXPECT_TRUE(WaitFor([&] { return ReadIfAny(service_out) == std::optional<std::string>("SUSPENDED"); }, 40s));

    // STOP while the service waits ends it with EXIT.
    WriteWord(home.Signal(id, "arkemd.in"), "STOP");
    EXPECT_TRUE(WaitFor([&] { return ReadIfAny(service_out) == std::optional<std::string>("EXIT"); }, 40s));
    EXPECT_TRUE(ended(service));

    // The service killed under a controller: the "ERROR" record, no answer.
    service = start_service();
    auto [third, mark3] = start_controller();
    std::remove(control_out.c_str());
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    ASSERT_TRUE(ended(third));
    part = LogAfter(log, mark3);
    EXPECT_NE(part.find("Не запущена программа Vaderuv (arkemd) с указанным профилем"), std::string::npos) << part;
    EXPECT_NE(part.find("завершена: ERROR"), std::string::npos) << part;
    EXPECT_FALSE(ReadIfAny(control_out));
    EXPECT_FALSE(ReadIfAny(home.Signal(id, "arkemd_d.pid")));
#endif
}

}  // namespace
