// Starting and stopping the real service from the monitor, inside a private
// network namespace of the test; the status column, the log viewer and its
// viewer program on a running service.
#include "mon_fixture.h"

namespace {

// Presses the monitor's buttons against real service processes and checks the result in the
// processes, their signal files and the status column. Each test first moves into its namespace,
// then waits for a service's name and after that for its pid file, because freezing and watching a
// process need the pid. The status column is read after an explicit refresh, so no check depends
// on the monitor's own timing.
constexpr const char* kStopOne =
    "Служба будет остановлена после завершения ее работы через определенный период времени, который может занять "
    "несколько минут";
constexpr const char* kStopMany =
    "Службы будут остановлены после завершения их работы через определенный период времени, который может занять "
    "несколько минут";

class MonServiceTest : public MonitorTest {
protected:
    // The inactive profile stands between the two active ones, so starting the active ones has to
    // pass over row 1. Status() counts rows in this order.
    std::vector<QmProfile> Profiles() override {
        return {MonProfile(home_, "mon_s1", true, true), MonProfile(home_, "mon_s2", false),
                MonProfile(home_, "mon_s3", true)};
    }

    // The word in the service's input signal file while the service is held
    // still, so that it cannot take the word first.
    template <class Action>
    std::map<std::string, std::string> SignalsWhileFrozen(const std::vector<std::string>& ids, Action action) {
        std::vector<pid_t> pids;
        for (const std::string& id : ids) pids.push_back(WaitServicePid(id));
        for (pid_t pid : pids) EXPECT_GT(pid, 0);
        // A service that never came up gives pid 0, and kill(0, SIGSTOP) would stop the test's own
        // process group.
        std::erase(pids, 0);
        for (pid_t pid : pids) kill(pid, SIGSTOP);
        action();
        std::map<std::string, std::string> words;
        for (const std::string& id : ids) words[id] = testfiles::ReadText(SignalDir(id) + "/arkemd.in");
        // Continued only after the words are read; a service running again could take its word
        // before the test sees it.
        for (pid_t pid : pids) kill(pid, SIGCONT);
        return words;
    }
};

TEST_F(MonServiceTest, StartViewAndStopTheSelectedProfile) {
    // Outside the namespace the macro returns from the test here, so the lines below run only in
    // the child process it starts.
    MON_RUN_INSIDE_NETNS();
    ASSERT_TRUE(started_);
    EXPECT_EQ(Status(0), ARKEM_STATUS_STOPPED);
    GuiSelectRow(ProfileDialog, "profile_view", 0);
    GuiClick(ProfileDialog, "button_profile_start");
    ASSERT_TRUE(WaitRunning("mon_s1", true)) << "the service never took its name: " << testfiles::ReadText(root_ + "/log/arkemd.log");
    refresh_all_status(Store());
    EXPECT_EQ(Status(0), ARKEM_STATUS_RUNNING);
    EXPECT_EQ(Status(1), ARKEM_STATUS_STOPPED);
    ASSERT_NE(WaitServicePid("mon_s1"), 0) << "the service wrote no pid file";
    GuiWaitShot(ProfileDialog->m_dialog_window);
    GuiShot(ProfileDialog->m_dialog_window, "running");

    EXPECT_EQ(ClickForMessage("button_profile_start"), "Сообщение: Служба с выбранным профилем уже запущена");

    // The service's own log, from the profile's log folder, handed to the
    // viewer program as the file opened.
    std::string log_dir = profiles_[0].profile_config.log_catalog;
    // The service may not have logged yet; an empty file then gives the log window an entry, while
    // an existing log is left as it is.
    if (!testfiles::Exists(log_dir + "/arkemd.log")) testfiles::WriteText(log_dir + "/arkemd.log", "");
    // Queued before the click that opens the log window, because that click returns only once
    // button_ok has closed it.
    GuiOnModal([&](GtkWindow*) {
        EXPECT_STREQ(ViewLogDialog->GetEntry("entry_view_log_error"), "arkemd.log");
        GuiClick(ViewLogDialog, "button_view_log_error");
        GuiClick(ViewLogDialog, "button_ok");
    });
    GuiClick(ProfileDialog, "button_profile_view_log");
    EXPECT_EQ(ViewLogDialog, nullptr);
    EXPECT_EQ(ViewerArgs(), "1\n/dev/fd/3\n");

    // Noted while the service runs, so that the wait below watches this very process and not
    // whatever the pid file holds later.
    pid_t pid = ServicePid("mon_s1");
    auto words = SignalsWhileFrozen({"mon_s1"}, [&] {
        EXPECT_EQ(ClickForMessage("button_profile_stop"), std::string("Сообщение: ") + kStopOne);
    });
    EXPECT_EQ(words["mon_s1"], "STOP");
    // At most 1500 steps of 20 ms, about 30 s, and shorter once the process is gone.
    for (int i = 0; i < 1500 && Alive(pid); ++i) usleep(20000);
    EXPECT_FALSE(Alive(pid)) << "the service did not end on STOP";
    ASSERT_TRUE(WaitRunning("mon_s1", false));
    refresh_all_status(Store());
    EXPECT_EQ(Status(0), ARKEM_STATUS_STOPPED);
    EXPECT_EQ(ClickForMessage("button_profile_stop"),
              "Сообщение: Служба с выбранным профилем отсутствует среди запущенных служб");
}

TEST_F(MonServiceTest, StartAndStopTheActiveProfiles) {
    MON_RUN_INSIDE_NETNS();
    ASSERT_TRUE(started_);
    // Despite its id, this button starts the active profiles, and button_add_seek_ldap stops the
    // running ones.
    GuiClick(ProfileDialog, "button_add_select_ldap");
    ASSERT_TRUE(WaitRunning("mon_s1", true));
    ASSERT_TRUE(WaitRunning("mon_s3", true));
    ASSERT_NE(WaitServicePid("mon_s1"), 0);
    ASSERT_NE(WaitServicePid("mon_s3"), 0);
    EXPECT_FALSE(is_run_program("mon_s2")) << "an inactive profile was started";
    refresh_all_status(Store());
    EXPECT_EQ(Status(0), ARKEM_STATUS_RUNNING);
    EXPECT_EQ(Status(1), ARKEM_STATUS_STOPPED);
    EXPECT_EQ(Status(2), ARKEM_STATUS_RUNNING);

    // Running services are passed over silently.
    pid_t first = ServicePid("mon_s1");
    GuiClick(ProfileDialog, "button_add_select_ldap");
    EXPECT_EQ(ServicePid("mon_s1"), first);

    pid_t third = ServicePid("mon_s3");
    auto words = SignalsWhileFrozen({"mon_s1", "mon_s3"}, [&] {
        EXPECT_EQ(ClickForMessage("button_add_seek_ldap"), std::string("Сообщение: ") + kStopMany);
    });
    EXPECT_EQ(words["mon_s1"], "STOP");
    EXPECT_EQ(words["mon_s3"], "STOP");
    EXPECT_FALSE(testfiles::Exists(SignalDir("mon_s2") + "/arkemd.in"));
    // Both services share one limit of about 30 s; the loop goes on while either is alive.
    for (int i = 0; i < 1500 && (Alive(first) || Alive(third)); ++i) usleep(20000);
    ASSERT_TRUE(WaitRunning("mon_s1", false));
    ASSERT_TRUE(WaitRunning("mon_s3", false));

    // None running: nothing written, nothing shown.
    unlink((SignalDir("mon_s1") + "/arkemd.in").c_str());
    // With the old words removed, a signal file found after the next press can only come from that
    // press.
    unlink((SignalDir("mon_s3") + "/arkemd.in").c_str());
    GuiClick(ProfileDialog, "button_add_seek_ldap");
    EXPECT_FALSE(testfiles::Exists(SignalDir("mon_s1") + "/arkemd.in"));
    EXPECT_FALSE(testfiles::Exists(SignalDir("mon_s3") + "/arkemd.in"));
    refresh_all_status(Store());
    EXPECT_EQ(Status(0), ARKEM_STATUS_STOPPED);
    EXPECT_EQ(Status(2), ARKEM_STATUS_STOPPED);
}

}  // namespace
