// The built arkemd_d against the stand-in service and a stand-in of the other
// product: the starting process, the background process with its pid file
// and standard streams, the single instance and the three ways to end.
#include <gtest/gtest.h>

#include "controller_process.h"
#include "controller_world.h"

namespace {

using namespace std::chrono_literals;

TEST(ControllerDaemon, RunsInTheBackgroundAndEndsByItsFiles) {
    ARKEM_RUN_INSIDE_NAMESPACES();

    // Three profiles, three controllers at once: STOP, QUIT and a service
    // that goes away.
    ControllerHome home("daemon");
    const std::string stop_id = "alpha", quit_id = "beta", lost_id = "gamma";
    const std::vector<ConfigEntry> entries = {{0, "A", stop_id}, {0, "B", quit_id}, {1, "C", lost_id}};
    home.WriteConfig(ConfigXml(3, entries));
    home.WriteProfiles(entries);
    std::vector<std::unique_ptr<StandInService>> services;
    for (const std::string& id : {stop_id, quit_id, lost_id}) {
        home.MakeSignalDir(id);
        services.push_back(std::make_unique<StandInService>(home.SignalDir(id), id, true));
        ASSERT_TRUE(services.back()->Running());
    }
    auto tick = [&] {
        for (auto& s : services) s->Step();
    };
    DaemonReaper reaper;
    auto pid_of = [&](const std::string& id) -> pid_t {
        auto text = ReadIfAny(home.Signal(id, "arkemd_d.pid"));
        return text ? static_cast<pid_t>(std::stoi(*text)) : 0;
    };

    // The starting process ends with 0 once the daemon has written its pid.
    std::vector<pid_t> daemons;
    for (const std::string& id : {stop_id, quit_id, std::string()}) {
        std::string err_text;
        EXPECT_EQ(RunCapturingStderr(ARKEMD_D_PATH,
                                     id.empty() ? std::vector<std::string>{} : std::vector<std::string>{id},
                                     home.Root() + "/stderr.txt", err_text),
                  0);
        EXPECT_EQ(err_text, "");
        const std::string& real = id.empty() ? lost_id : id;
        pid_t pid = pid_of(real);
        ASSERT_GT(pid, 0) << real << ": the starting process ended before the pid file was there";
        EXPECT_EQ(*ReadIfAny(home.Signal(real, "arkemd_d.pid")), std::to_string(pid) + "\n");
        reaper.Add(pid);
        daemons.push_back(pid);
        for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(FdTarget(pid, fd), "/dev/null") << real << " fd " << fd;
        // Every signal is blocked, but for those the kernel never blocks
        // (SIGKILL, SIGSTOP) and the two that the C library keeps for itself.
        uint64_t all = ~uint64_t{0};
        for (int sig : {SIGKILL, SIGSTOP, 32, 33}) all &= ~(uint64_t{1} << (sig - 1));
        EXPECT_EQ(std::stoull(BlockedSignals(pid), nullptr, 16), all) << real;
    }
    // Every controller has read its service's PROCEEDED before anything else
    // happens (a loaded machine may take a whole pass longer).
    for (const std::string& id : {stop_id, quit_id, lost_id})
        ASSERT_TRUE(WaitFor(
            [&] { return MaskedLog(home.ProfileLog(id)).find("продолжена: PROCEEDED") != std::string::npos; }, 30s,
            tick))
            << id;

    // A second controller of a running profile meets the guard; the first
    // goes on.
    EXPECT_EQ(WaitExit(Spawn(ARKEMD_D_PATH, {"ALPHA"})), 1);
    QmErr guard = MakeErr("Ошибка повторного запуска программы с одинаковым идентификатором профиля",
                          "protection_reloading", "Ошибка функции привязки сокета к адресу", "bind", "AKD" + stop_id);
    guard.opt_param = "AF_UNIX";

    // The other product asks; the service of the third profile ends.
    WriteWord(home.Signal(stop_id, "arkemd_d.in"), "STOP");
    WriteWord(home.Signal(quit_id, "arkemd_d.in"), " quit \n");
    services[2]->End();

    std::vector<int> codes(3, -2);
    auto all_ended = [&] {
        for (size_t i = 0; i < daemons.size(); ++i) {
            int status = 0;
            if (codes[i] == -2 && waitpid(daemons[i], &status, WNOHANG) == daemons[i])
                codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return codes[0] != -2 && codes[1] != -2 && codes[2] != -2;
    };
    ASSERT_TRUE(WaitFor(all_ended, 40s, tick));
    EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));

    using enum Rec;
    auto records = [&](const std::string& id, std::vector<Rec> list, std::optional<QmErr> after_proceed = {}) {
        std::string out;
        for (Rec r : list) {
            out += Expected(r, id, home.Signal(id, "arkemd.in"));
            if (r == Proceeded && after_proceed) out += ErrorRecord(*after_proceed);
        }
        return out;
    };
    EXPECT_EQ(MaskedLog(home.ProfileLog(stop_id)),
              records(stop_id, {Started, ProceedSent, Proceeded, SuspendSent, Suspended, Finished}, guard));
    EXPECT_EQ(ReadIfAny(home.Signal(stop_id, "arkemd_d.out")), "STOPPED");
    EXPECT_EQ(services[0]->Taken(), (std::vector<std::string>{"PROCEED", "SUSPEND"}));

    EXPECT_EQ(MaskedLog(home.ProfileLog(quit_id)),
              records(quit_id, {Started, ProceedSent, Proceeded, SuspendSent, Quit, Finished}));
    EXPECT_EQ(ReadIfAny(home.Signal(quit_id, "arkemd_d.out")), "EXIT");

    EXPECT_EQ(MaskedLog(home.ProfileLog(lost_id)),
              records(lost_id, {Started, ProceedSent, Proceeded, LostError, EndedError, Finished}));
    EXPECT_FALSE(ReadIfAny(home.Signal(lost_id, "arkemd_d.out")));

    for (const std::string& id : {stop_id, quit_id, lost_id}) EXPECT_FALSE(ReadIfAny(home.Signal(id, "arkemd_d.pid")));
    EXPECT_FALSE(ReadIfAny(home.CommonLog()));
}

TEST(ControllerDaemon, RefusesToStartWithoutItsService) {
    ARKEM_RUN_INSIDE_NAMESPACES();
    ControllerHome home("nosvc");
    home.WriteConfig(ConfigXml(1, {{1, "A", "alpha"}}));
    home.WriteProfiles({{1, "A", "alpha"}});
    home.MakeSignalDir("alpha");
    // No fork: the starting process itself ends, with the failure's code and
    // the error on stderr: headline, reason, then the details.
    std::string err_text;
    EXPECT_EQ(RunCapturingStderr(ARKEMD_D_PATH, {}, home.Root() + "/stderr.txt", err_text), 1);
    EXPECT_EQ(err_text.find("Ошибка инициализации\nНе запущена программа Vaderuv (arkemd) с указанным профилем\n"),
              0u)
        << err_text;
    EXPECT_NE(err_text.find("alpha"), std::string::npos) << err_text;
    const std::string log = MaskedLog(home.ProfileLog("alpha"));
    EXPECT_EQ(log, ErrorRecord(MakeErr("Ошибка инициализации", "Init",
                                       "Не запущена программа Vaderuv (arkemd) с указанным профилем",
                                       "is_run_ext_program", "alpha")));
    QmFile f;
    std::vector<std::string> left;
    f.GetListFilesFromDir(home.SignalDir("alpha"), "*", false, left);
    EXPECT_TRUE(left.empty());
    // Nothing was left running: the test is the only process here.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A service that runs a profile outside cluster mode never answers the
// controller: the controller refuses such a profile at its start, before it
// tells the service anything, and says what the profile lacks.
TEST(ControllerDaemon, RefusesAProfileThatIsNotInClusterMode) {
    ARKEM_RUN_INSIDE_NAMESPACES();
    ControllerHome home("plain");
    home.WriteConfig(ConfigXml(1, {{1, "A", "alpha"}}));
    home.WriteProfiles({{1, "A", "alpha"}}, false);
    home.MakeSignalDir("alpha");
    StandInService service(home.SignalDir("alpha"), "alpha", false);
    ASSERT_TRUE(service.Running());
    std::string err_text;
    EXPECT_EQ(RunCapturingStderr(ARKEMD_D_PATH, {"alpha"}, home.Root() + "/stderr.txt", err_text), 1);
    EXPECT_EQ(err_text.find("Ошибка инициализации\nПрофиль не работает в кластерном режиме"), 0u) << err_text;
    EXPECT_NE(err_text.find("preloading_key=\"1\""), std::string::npos) << err_text;
    const std::string log = MaskedLog(home.ProfileLog("alpha"));
    EXPECT_NE(log.find("Профиль не работает в кластерном режиме"), std::string::npos) << log;
    // Nothing was said to the service, and nothing waits for the other product.
    QmFile f;
    std::vector<std::string> left;
    f.GetListFilesFromDir(home.SignalDir("alpha"), "*", false, left);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// The background process fails before its pid file is written (a profile
// without its signal folder): the starting process waits for it, ends with 1
// and writes the error on stderr.
TEST(ControllerDaemon, AFailedBackgroundStartSaysWhyOnStderr) {
    ARKEM_RUN_INSIDE_NAMESPACES();
    ControllerHome home("nosig");
    home.WriteConfig(ConfigXml(1, {{1, "A", "alpha"}}));
    home.WriteProfiles({{1, "A", "alpha"}});
    StandInService service(home.SignalDir("alpha"), "alpha", true);
    ASSERT_TRUE(service.Running());
    std::string err_text;
    EXPECT_EQ(RunCapturingStderr(ARKEMD_D_PATH, {"alpha"}, home.Root() + "/stderr.txt", err_text), 1);
    EXPECT_EQ(err_text.find("Ошибка "), 0u) << err_text;
    EXPECT_NE(err_text.find(home.Signal("alpha", "arkemd_d.pid")), std::string::npos) << err_text;
    const std::string log = MaskedLog(home.ProfileLog("alpha"));
    EXPECT_NE(log.find("____ERROR____"), std::string::npos) << log;
    // The background process has ended too (the test, first process of its
    // namespace, inherits it and takes its end).
    EXPECT_TRUE(WaitFor(
        [] {
            for (;;) {
                const pid_t r = waitpid(-1, nullptr, WNOHANG);
                if (r > 0) continue;
                return r == -1 && errno == ECHILD;
            }
        },
        20s))
        << "a process is left";
}

}  // namespace
