#pragma once
// The monitor started in-process in a fresh HOME with profiles of the test,
// the build tree's service program behind "Запустить службу" and a stand-in
// viewer; the configuration files are compared byte for byte at the end, and
// every service the test started is stopped or killed through its pid file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "arkem_paths.h"
#include "signal_word.h"
#include "arkemmon.h"
#include "gui_driver.h"
#include "process_alive.h"
#include "profile_file.h"
#include "qm_config_file.h"
#include "qm_guard.h"
#include "test_env.h"
#include "test_files.h"
#include "wait_until.h"

// Lets the main loop run until cond holds or the time is up; whether it holds.
inline bool MonPumpUntil(const std::function<bool()>& cond, double seconds = 30) {
    return testwait::Until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return cond();
        },
        seconds, 2);
}

// The file's text once it exists. The main loop runs meanwhile: the viewer
// starts from it once its copy is made.
inline std::string MonWaitFile(const std::string& path, double seconds = 30) {
    MonPumpUntil([&] { return testfiles::Exists(path); }, seconds);
    return testfiles::ReadText(path);
}

// A profile that idles on its file timer: it watches a folder where nothing
// ever comes, until STOP.
inline QmProfile MonProfile(const std::string& home, const char* id, bool active, bool is_default = false) {
    QmProfile p;
    p.id = id;
    p.name = std::string("Профиль ") + id;
    p.is_active = active;
    p.is_default = is_default;
    QmConfig& c = p.profile_config;
    c.log_catalog = home + "/log_" + id;
    c.timeout_inactivity = 1;
    c.sleep_sec = 0;
    c.timer_radio = false;
    c.file_radio = true;
    c.file_catalog = "/nonexistent";
    c.mask_file = "never";
    return p;
}

inline constexpr const char* kMonInsideVar = "ARKEM_MON_NETNS";

// First statement of a test that starts services: outside a private network
// namespace it skips without root, else runs itself again inside one (where
// the "AKP" + id names belong to this test alone) and returns.
#define MON_RUN_INSIDE_NETNS()                                                                             \
    do {                                                                                                   \
        if (getenv(kMonInsideVar) == nullptr) {                                                            \
            if (geteuid() != 0) GTEST_SKIP() << "needs root: services run in a private network namespace"; \
            MonRerunInsideNetns();                                                                         \
            return;                                                                                        \
        }                                                                                                  \
    } while (0)

inline void MonRerunInsideNetns() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string cmd = std::string(kMonInsideVar) + "=1 unshare -n '" + self + "' --gtest_filter=" +
                      info->test_suite_name() + "." + info->name();
    int rc = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd << " ended with " << rc;
}

class MonitorTest : public ::testing::Test {
protected:
    // The profiles written before the monitor starts; none writes no
    // configuration file at all.
    virtual std::vector<QmProfile> Profiles() { return {MonProfile(home_, "mon_a", true, true)}; }
    virtual bool WriteConfig() { return true; }
    // Runs just before the monitor starts: a test may answer its boxes.
    virtual void BeforeStart() {}

    void SetUp() override {
        home_ = MakeTempDir("mon");
        setenv("HOME", home_.c_str(), 1);
        root_ = home_ + "/.korvenia/arkemd";
        config_ = root_ + "/config";
        viewer_ = MakeViewer();
        profiles_ = Profiles();
        if (WriteConfig()) WriteFiles();
        snapshot_ = ConfigFiles();
        // The real service only where its name belongs to the test alone.
        ServiceProgram = getenv(kMonInsideVar) != nullptr ? ARKEM_BUILD_DIR "/service/arkemd-standin"
                                                          : home_ + "/no-service/arkemd";
        Context = new QmContext();
        BeforeStart();
        started_ = monitor_start();
        if (started_) GuiWaitShot(ProfileDialog->m_dialog_window);
    }

    void TearDown() override {
        monitor_stop();
        GuiFlush();
        for (const QmProfile& p : profiles_) StopService(p.id);
        EXPECT_EQ(ConfigFiles(), snapshot_) << "the monitor changed the configuration";
    }

    void WriteFiles() {
        // Not open to the group as the tests' umask (002) would leave it: the
        // programs go through no folder others may write without the sticky bit.
        std::string cmd = "umask 022; mkdir -p '" + config_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        QmContext ctx;
        init_arkem_catalogs(&ctx, "arkemd.log");
        find_config_file(&ctx);
        ctx.editor = viewer_;
        ctx.profiles = profiles_;
        write_config_file(&ctx);
        for (size_t i = 0; i < profiles_.size(); ++i) {
            write_profile_file(&ctx, static_cast<int32_t>(i));
            mkdir(profiles_[i].profile_config.log_catalog.c_str(), 0775);
            mkdir(SignalDir(profiles_[i].id).c_str(), 0775);
        }
    }

    // Every file of the configuration folder with its content.
    std::map<std::string, std::string> ConfigFiles() {
        std::map<std::string, std::string> files;
        for (const QmProfile& p : profiles_) files[p.id] = testfiles::ReadText(config_ + "/" + p.id + ".xml");
        files["config"] = testfiles::ReadText(config_ + "/arkemd_config.xml");
        return files;
    }

    // A stand-in viewer that writes its arguments, one a line after their
    // number, next to itself.
    std::string MakeViewer() {
        std::string path = home_ + "/viewer";
        // Its folder written in: a program checked is started from its
        // descriptor, and a script's $0 names that (/dev/fd/N).
        testfiles::WriteText(path, "#!/bin/sh\nd='" + home_ + "'\nprintf '%s\\n' \"$#\" \"$@\" > \"$d/argv.txt.tmp\"\n"
                       "mv \"$d/argv.txt.tmp\" \"$d/argv.txt\"\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string ViewerArgs() { return MonWaitFile(home_ + "/argv.txt"); }

    std::string SignalDir(const std::string& id) { return root_ + "/signal/" + id; }
    pid_t ServicePid(const std::string& id) {
        std::string text = testfiles::ReadText(SignalDir(id) + "/arkemd.pid");
        return text.empty() ? 0 : static_cast<pid_t>(atol(text.c_str()));
    }
    static bool Alive(pid_t pid) { return ProcessAlive(pid); }
    // Waits until the service of the profile is up (its name taken).
    bool WaitRunning(const std::string& id, bool running, double seconds = 30) {
        for (int i = 0; i < seconds * 50; ++i) {
            if (is_run_program(id) == running) return true;
            usleep(20000);
        }
        return is_run_program(id) == running;
    }
    // Waits until the service of the profile has written its pid file (after
    // it took its name) and gives the pid; 0 when it never did.
    pid_t WaitServicePid(const std::string& id, double seconds = 20) {
        for (int i = 0; i < seconds * 50; ++i) {
            pid_t pid = ServicePid(id);
            if (Alive(pid)) return pid;
            usleep(20000);
        }
        return 0;
    }
    // Asks a service to stop and kills it through its pid file when it has
    // not ended in time.
    void StopService(const std::string& id) {
        pid_t pid = ServicePid(id);
        if (!Alive(pid)) return;
        WriteWord(SignalDir(id) + "/arkemd.in", "STOP");
        for (int i = 0; i < 1500 && Alive(pid); ++i) usleep(20000);
        if (Alive(pid)) kill(pid, SIGKILL);
    }

    GtkListStore* Store() { return GTK_LIST_STORE(GuiObject(ProfileDialog, "profile_list_store", GTK_TYPE_LIST_STORE)); }
    // No row selected (the view selects its first row when it takes the focus).
    void Unselect() {
        auto* view = static_cast<GtkTreeView*>(GuiObject(ProfileDialog, "profile_view", GTK_TYPE_TREE_VIEW));
        gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view));
    }
    // Column 1 of the row.
    std::string Status(int row) {
        GtkTreeIter it;
        if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(Store()), &it, nullptr, row)) return "";
        gchar* text = nullptr;
        gtk_tree_model_get(GTK_TREE_MODEL(Store()), &it, 1, &text, -1);
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }

    // Presses a button of the main window that answers with one message box
    // and returns that box's title and text.
    std::string ClickForMessage(const char* button) {
        std::string text;
        GuiOnModal([&](GtkWindow* box) {
            text = GuiTitle(box) + ": " + GuiMessageText(box);
            GuiRespond(box, GTK_RESPONSE_OK);
        });
        GuiClick(ProfileDialog, button);
        EXPECT_EQ(GuiPendingSteps(), 0) << "no box opened for " << button;
        return text;
    }

    std::string home_, root_, config_, viewer_;
    std::vector<QmProfile> profiles_;
    std::map<std::string, std::string> snapshot_;
    bool started_ = false;
};
