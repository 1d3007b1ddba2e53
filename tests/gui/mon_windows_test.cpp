// The monitor's windows without a running service: start-up without a
// configuration, the notices of the service buttons, the log viewer and its
// clearing, the prints of profile settings and the About box.
#include <time.h>

#include "mon_fixture.h"
#include "qm_info.h"
#include "qm_reports.h"

namespace {

// Reads column 0 of the combo's own model, so it sees every row and not just the chosen one. A
// null combo gives an empty list, the same result as a combo without rows.
std::vector<std::string> ComboTexts(QmDialog* dialog, const char* combo_id) {
    std::vector<std::string> texts;
    auto* combo = static_cast<GtkComboBox*>(GuiObject(dialog, combo_id, GTK_TYPE_COMBO_BOX_TEXT));
    if (combo == nullptr) return texts;
    GtkTreeModel* model = gtk_combo_box_get_model(combo);
    GtkTreeIter it;
    // The first call returns FALSE on an empty model and leaves the iterator unusable, so the body
    // must not run before the result has been looked at.
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* text = nullptr;
        // The model hands out a fresh copy of the string, which the caller must free. The -1 ends
        // the list of column and variable pairs.
        gtk_tree_model_get(model, &it, 0, &text, -1);
        // A null cell becomes an empty string, so the number of texts stays equal to the number of
        // rows and g_free still gets the untouched pointer.
        texts.push_back(text ? text : "");
        g_free(text);
    }
    return texts;
}

// Gives local time to the second, in the form the print's date row is compared with as plain text.
// The text is 19 characters and a terminator, well inside the 32 bytes.
std::string Now() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

using Texts = std::vector<std::string>;

// ---- start-up -------------------------------------------------------------------

class NoConfigTest : public MonitorTest {
protected:
    // False leaves the start without arkemd_config.xml. The test checks at its end that the file
    // is still absent, so neither the set-up nor the monitor made one.
    bool WriteConfig() override { return false; }
    // The error box opens while the monitor starts, before a test body runs. The step that answers
    // it must therefore be queued here; its findings go into members because the body looks at
    // them only later.
    void BeforeStart() override {
        GuiOnModal([this](GtkWindow* box) {
            title_ = GuiTitle(box);
            text_ = GuiMessageText(box);
            GuiRespond(box, GTK_RESPONSE_OK);
        });
    }
    std::string title_, text_;
};

TEST_F(NoConfigTest, StartUpEndsAfterTheErrorBoxWithAnEmptyList) {
    EXPECT_FALSE(started_);
    // No step left means the box really opened and was answered. The texts below are filled in
    // that step alone and would otherwise be empty.
    EXPECT_EQ(GuiPendingSteps(), 0);
    EXPECT_EQ(title_, "Ошибка");
    EXPECT_NE(text_.find("Ошибка запуска программы мониторинга службы"), std::string::npos) << text_;
    EXPECT_NE(text_.find("Отсутствует конфигурационный файл"), std::string::npos) << text_;
    EXPECT_NE(text_.find(config_ + "/arkemd_config.xml"), std::string::npos) << text_;
    EXPECT_EQ(gtk_tree_model_iter_n_children(GTK_TREE_MODEL(Store()), nullptr), 0);
    EXPECT_FALSE(testfiles::Exists(config_ + "/arkemd_config.xml")) << "the monitor wrote a configuration";
    EXPECT_NE(testfiles::ReadText(root_ + "/log/arkemdmon.log").find("Отсутствует конфигурационный файл"), std::string::npos);
}

// ---- notices of the service buttons ---------------------------------------------

class NoticeTest : public MonitorTest {
protected:
    // All three profiles are active, so the buttons for active profiles have to visit rows 0, 1
    // and 2. The order here is the order of the rows in the list.
    std::vector<QmProfile> Profiles() override {
        return {MonProfile(home_, "mon_n1", true, true), MonProfile(home_, "mon_n2", true),
                MonProfile(home_, "mon_n3", true)};
    }
};

TEST_F(NoticeTest, TheListAndTheNoticesOfTheServiceButtons) {
    ASSERT_TRUE(started_);
    GtkTreeModel* model = GTK_TREE_MODEL(Store());
    ASSERT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 3);
    GtkTreeIter it;
    ASSERT_TRUE(gtk_tree_model_iter_nth_child(model, &it, nullptr, 1));
    // Both start with the opposite of the expected value: if the model read left them untouched,
    // the two checks below would fail.
    gboolean def = TRUE, act = FALSE;
    gchar *name = nullptr, *id = nullptr;
    // Columns 2 and 3 are strings and come back as copies owned by the test, hence the two g_free
    // calls after the comparisons.
    gtk_tree_model_get(model, &it, 0, &def, 2, &name, 3, &id, 4, &act, -1);
    EXPECT_FALSE(def);
    EXPECT_TRUE(act);
    EXPECT_STREQ(name, "Профиль mon_n2");
    EXPECT_STREQ(id, "mon_n2");
    g_free(name);
    g_free(id);
    EXPECT_EQ(Status(1), ARKEM_STATUS_STOPPED);

    // Both buttons look at the selection, so it is removed first. With a row selected they would
    // go on to the service itself and give other notices.
    Unselect();
    EXPECT_EQ(ClickForMessage("button_profile_start"),
              "Сообщение: Для запуска службы необходимо выбрать один из профилей");
    EXPECT_EQ(ClickForMessage("button_profile_stop"),
              "Сообщение: Для остановки службы необходимо выбрать один из профилей");
    // Row 2 is mon_n3, which was never started. The stop button now passes the selection check and
    // fails at the next one, the search among the running services.
    GuiSelectRow(ProfileDialog, "profile_view", 2);
    EXPECT_EQ(ClickForMessage("button_profile_stop"),
              "Сообщение: Служба с выбранным профилем отсутствует среди запущенных служб");
    // A refused stop must leave no request behind: a file left in the signal folder could be taken
    // up by a service started later.
    EXPECT_FALSE(testfiles::Exists(SignalDir("mon_n3") + "/arkemd.in"));

    // A missing service program: its notice for each active profile, and
    // nothing started.
    Texts notices;
    for (int i = 0; i < 3; ++i) {
        // The step runs after the loop has moved on, so i is captured by value. A reference would
        // be read when the loop variable no longer exists.
        GuiOnModal([&, i](GtkWindow* box) {
            notices.push_back(GuiMessageText(box));
            // The refresh timer fires inside the box too: it keeps off the
            // row the handler stands on.
            refresh_all_status(Store());
            // The handler walks the rows and opens a box at each. If the refresh moved the current
            // index, the walk would go on from a wrong row, skipping or repeating a profile; here
            // the index must be 0, 1 and 2 in turn.
            EXPECT_EQ(ProfileDialog->TreeModelGetIndex(), i);
            GuiRespond(box, GTK_RESPONSE_OK);
        });
    }
    // Despite its id, this button starts the service of each active profile. The three boxes open
    // inside the click, so their answers are queued before it.
    GuiClick(ProfileDialog, "button_add_select_ldap");
    EXPECT_EQ(GuiPendingSteps(), 0);
    // The notice names only the program, not the profile, so all three texts are equal. That each
    // belongs to its own row is shown by the index check in the steps.
    EXPECT_EQ(notices, Texts(3, "В файловой системе нет такой программы: " + ServiceProgram));
    for (const char* pid_id : {"mon_n1", "mon_n2", "mon_n3"}) EXPECT_EQ(ServicePid(pid_id), 0);
    EXPECT_EQ(Status(0), ARKEM_STATUS_STOPPED);

    // No profile runs: stopping the active ones writes and shows nothing.
    GuiClick(ProfileDialog, "button_add_seek_ldap");
    for (const char* sid : {"mon_n1", "mon_n2", "mon_n3"}) EXPECT_FALSE(testfiles::Exists(SignalDir(sid) + "/arkemd.in"));
}

// ---- a service that fails to start ----------------------------------------------

// The service program returns 1 with the error's headline and reason on its
// standard error: the monitor shows them in an error box and logs them; the
// row stays stopped. A program that returns 0 shows nothing.
TEST_F(NoticeTest, AServiceThatFailsToStartShowsItsReason) {
    ASSERT_TRUE(started_);
    // The monitor starts whatever ServiceProgram names, so a small script can play the service and
    // fail in a known way.
    ServiceProgram = home_ + "/failing-service";
    // The script writes its first argument to started.txt beside itself, which later proves which
    // profile id was passed. The two lines on standard error are the headline and the reason, and
    // exit code 1 marks the failure.
    testfiles::WriteText(ServiceProgram,
             "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/started.txt\"\n"
             "echo 'Ошибка запуска службы с профилем' >&2\necho 'Порт 7001 уже занят' >&2\nexit 1\n");
    // The script is started as a program, which needs the execute bit.
    chmod(ServiceProgram.c_str(), 0755);
    // The click returns while the script may still run, and its box appears later from the main
    // loop. So this pumps the loop until no step waits and no start is pending. Both counts
    // matter: a start may have ended with its box still to come, or a box may be answered with
    // another start still running.
    auto wait_boxes = [&] {
        // The clock counts microseconds, so the limit is 30 * 1,000,000 from now. It is the
        // monotonic clock, which a change of the system time does not move.
        for (gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC; GuiPendingSteps() > 0 || pending_service_starts() > 0;) {
            if (g_get_monotonic_time() > end) {
                ADD_FAILURE() << "no box: " << GuiPendingSteps() << " steps, " << pending_service_starts() << " starts";
                // This leaves only the lambda. The failure is recorded and the test goes on to its
                // own checks, which then show what did arrive.
                return;
            }
            // FALSE keeps the iteration from blocking, so the time limit is looked at even when no
            // event comes. The 2 ms pause, taken only when nothing was dispatched, keeps the wait
            // from using a whole processor.
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
        }
    };

    std::string title, text;
    GuiOnModal([&](GtkWindow* box) {
        title = GuiTitle(box);
        text = GuiMessageText(box);
        GuiShot(GTK_WIDGET(box), "service-failed");
        GuiRespond(box, GTK_RESPONSE_OK);
    });
    // Row 1 is mon_n2, the id that started.txt must hold. The script overwrites that file, and
    // echo adds the line break expected below.
    GuiSelectRow(ProfileDialog, "profile_view", 1);
    GuiClick(ProfileDialog, "button_profile_start");
    wait_boxes();
    EXPECT_EQ(testfiles::ReadText(home_ + "/started.txt"), "mon_n2\n");
    EXPECT_EQ(title, "Ошибка");
    // The two lines of standard error arrive in one box, in their order and still separated by a
    // line break.
    EXPECT_NE(text.find("Ошибка запуска службы с профилем\nПорт 7001 уже занят"), std::string::npos) << text;
    EXPECT_EQ(Status(1), ARKEM_STATUS_STOPPED);
    // The reason must reach the monitor's own log too, since the box is gone once it is answered.
    EXPECT_NE(testfiles::ReadText(root_ + "/log/arkemdmon.log").find("Порт 7001 уже занят"), std::string::npos);

    // Every active profile: one box each.
    Texts boxes;
    // One step answers one box, so three are queued for the three active profiles. A box that did
    // not come would leave its step pending until wait_boxes gives up.
    for (int i = 0; i < 3; ++i) {
        GuiOnModal([&](GtkWindow* box) {
            boxes.push_back(GuiMessageText(box));
            GuiRespond(box, GTK_RESPONSE_OK);
        });
    }
    GuiClick(ProfileDialog, "button_add_select_ldap");
    wait_boxes();
    // Checked before the loop, which would pass without looking at anything if no box had come.
    ASSERT_EQ(boxes.size(), 3u);
    for (const std::string& b : boxes) EXPECT_NE(b.find("Порт 7001 уже занят"), std::string::npos) << b;

    // A program that returns 0 without a word: no box.
    testfiles::WriteText(ServiceProgram, "#!/bin/sh\nexit 0\n");
    GuiClick(ProfileDialog, "button_profile_start");
    // Here only the pending starts are waited for, since no box is expected. The count has to fall
    // to zero for a successful start as well, otherwise the limit ends the test.
    for (gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC; pending_service_starts() > 0;) {
        ASSERT_LT(g_get_monotonic_time(), end) << "the start was never seen to end";
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    GuiFlush();
    EXPECT_EQ(Status(1), ARKEM_STATUS_STOPPED);
}

// ---- log viewer -----------------------------------------------------------------

TEST_F(MonitorTest, TheViewerListsTheLogsNewestFirstAndClearsTheDebugLogs) {
    ASSERT_TRUE(started_);
    // The viewer draws on two folders: the profile's own one for the service logs, and the common
    // one for the logs of the configurator and the monitor.
    const std::string logs = profiles_[0].profile_config.log_catalog;
    const std::string common = root_ + "/log";
    // Beside the real logs there are near misses: a debug log with a word where a number would be,
    // one that differs in the case of a letter, and a foreign name. Each file holds its own name
    // as content.
    for (const char* name : {"arkemd.log", "arkemd~1.log", "arkemd~2.log", "arkemd_report~1.log",
                             "arkemd_report~3.log", "debug_arkd.log", "debug_arkd~1.log", "debug_arkd_old.log",
                             "Debug_arkd.log", "other.log"}) {
        testfiles::WriteText(logs + "/" + name, name);
    }
    for (const char* name : {"arkemdcfg.log", "arkemdcfg~1.log", "arkemdmon~4.log"}) testfiles::WriteText(common + "/" + name, name);

    // Nothing selected: no viewer.
    Unselect();
    GuiClick(ProfileDialog, "button_profile_view_log");

    GuiSelectRow(ProfileDialog, "profile_view", 0);
    // ViewLogDialog is set only while the window is open, so everything that asks the viewer runs
    // inside this step.
    GuiOnModal([&](GtkWindow* window) {
        EXPECT_EQ(GuiTitle(window), "Окно просмотра протоколов");
        // The file without a number comes first, then the numbers fall: ~2 stands before ~1. The
        // report logs begin with the same letters but do not get into this list.
        EXPECT_EQ(ComboTexts(ViewLogDialog, "combo_view_log_error"), Texts({"arkemd.log", "arkemd~2.log", "arkemd~1.log"}));
        // The entry starts with the first row of its list. For the reports no file lacks a number,
        // so the highest one, ~3, is chosen.
        EXPECT_STREQ(ViewLogDialog->GetEntry("entry_view_log_error"), "arkemd.log");
        EXPECT_EQ(ComboTexts(ViewLogDialog, "combo_view_log_input"), Texts({"arkemd_report~3.log", "arkemd_report~1.log"}));
        EXPECT_STREQ(ViewLogDialog->GetEntry("entry_view_log_input"), "arkemd_report~3.log");
        EXPECT_EQ(ComboTexts(ViewLogDialog, "combo_view_log_cfg"), Texts({"arkemdcfg.log", "arkemdcfg~1.log"}));
        // The running monitor writes into this folder too, so the whole list is not fixed. Only
        // its last row is known: the numbered file made above.
        Texts mon = ComboTexts(ViewLogDialog, "combo_view_log_mon");
        // Guards back(), which must not be called on an empty vector.
        ASSERT_FALSE(mon.empty());
        EXPECT_EQ(mon.back(), "arkemdmon~4.log");
        // debug_arkd_old.log is not offered for viewing, as it has no number after a tilde.
        // Clearing still removes it, as the end of the test shows.
        EXPECT_EQ(ComboTexts(ViewLogDialog, "combo_debug_log"), Texts({"debug_arkd.log", "debug_arkd~1.log"}));
        EXPECT_EQ(ViewLogDialog->GetLabel("view_log_profile_id"), std::string("mon_a"));

        // The configurator's log comes from the common folder.
        GuiClick(ViewLogDialog, "button_view_log_cfg_error");
        // The viewer is given an open descriptor as its file, not the path of the log.
        EXPECT_EQ(ViewerArgs(), "1\n/dev/fd/3\n");
        // The record of this start is removed, so that the file's absence at the end of the test
        // speaks only of later starts.
        unlink((home_ + "/argv.txt").c_str());

        GuiClick(ViewLogDialog, "button_clear_debug_log");
        // Clearing must empty the entry as well as the list. A name left in the entry would point
        // to a deleted file when the view button is pressed.
        EXPECT_STREQ(ViewLogDialog->GetEntry("entry_debug_log"), "");
        EXPECT_TRUE(ComboTexts(ViewLogDialog, "combo_debug_log").empty());
        // An empty list: its view button does nothing.
        GuiClick(ViewLogDialog, "button_view_debug_log");
        GuiShot(GTK_WIDGET(window), "cleared");
        // The modal window has to be closed from inside the step; until then the click that opened
        // it does not come back.
        GuiClick(ViewLogDialog, "button_ok");
    });
    GuiClick(ProfileDialog, "button_profile_view_log");
    EXPECT_EQ(GuiPendingSteps(), 0);
    EXPECT_EQ(ViewLogDialog, nullptr);
    // Nothing may start: a pause gives a wrongly started viewer time to show.
    usleep(200000);
    EXPECT_FALSE(testfiles::Exists(home_ + "/argv.txt")) << "the viewer started for an empty list";
    // All names that begin with debug_arkd are gone, whether the viewer listed them or not. The
    // match keeps to the case of letters, so Debug_arkd.log stays, and the other logs are
    // untouched.
    for (const char* gone : {"debug_arkd.log", "debug_arkd~1.log", "debug_arkd_old.log"}) {
        EXPECT_FALSE(testfiles::Exists(logs + "/" + gone)) << gone;
    }
    for (const char* kept : {"Debug_arkd.log", "other.log", "arkemd.log", "arkemd~1.log"}) {
        EXPECT_TRUE(testfiles::Exists(logs + "/" + kept)) << kept;
    }
}

// A profile that never ran has no log folder yet: its lists are empty, the
// common ones are filled, and clearing finds nothing to clear.
TEST_F(MonitorTest, AProfileWithoutItsLogFolderShowsEmptyLists) {
    ASSERT_TRUE(started_);
    const std::string logs = profiles_[0].profile_config.log_catalog;
    // rmdir removes only an empty folder, so success also shows that the start of the monitor put
    // nothing into it.
    ASSERT_EQ(rmdir(logs.c_str()), 0);
    // This gives the common folder a known log, so that empty lists for the profile cannot be
    // explained by a viewer that fills nothing.
    testfiles::WriteText(root_ + "/log/arkemdcfg.log", "cfg");
    GuiSelectRow(ProfileDialog, "profile_view", 0);
    GuiOnModal([&](GtkWindow* window) {
        EXPECT_EQ(GuiTitle(window), "Окно просмотра протоколов");
        // These three lists are read from the profile's folder, which is gone. The configurator's
        // list below comes from the common folder and must still be filled.
        for (const char* combo : {"combo_view_log_error", "combo_view_log_input", "combo_debug_log"})
            EXPECT_TRUE(ComboTexts(ViewLogDialog, combo).empty()) << combo;
        EXPECT_STREQ(ViewLogDialog->GetEntry("entry_view_log_error"), "");
        EXPECT_EQ(ComboTexts(ViewLogDialog, "combo_view_log_cfg"), Texts({"arkemdcfg.log"}));
        GuiClick(ViewLogDialog, "button_clear_debug_log");  // no box: GuiPendingSteps stays 0
        GuiShot(GTK_WIDGET(window), "no-log-folder");
        GuiClick(ViewLogDialog, "button_ok");
    });
    GuiClick(ProfileDialog, "button_profile_view_log");
    EXPECT_EQ(GuiPendingSteps(), 0);
    EXPECT_EQ(ViewLogDialog, nullptr);
    EXPECT_FALSE(testfiles::Exists(logs)) << "the viewer made the log folder";
    // A missing log folder is a normal state, so it must not be logged as an error either.
    EXPECT_EQ(testfiles::ReadText(root_ + "/log/arkemdmon.log").find("Ошибка"), std::string::npos);
}

// ---- prints ---------------------------------------------------------------------

class PrintTest : public MonitorTest {
protected:
    // mon_c is inactive whatever active_ says. A print of the active profiles thus holds two of
    // the three, or none when active_ is false, and can be told from a print of all.
    std::vector<QmProfile> Profiles() override {
        QmProfile b = MonProfile(home_, "mon_b", active_);
        b.profile_config.recv_port = 7001;
        return {MonProfile(home_, "mon_a", active_, true), b, MonProfile(home_, "mon_c", false)};
    }

    // The rows that a print of these profiles holds after its date row.
    static std::string Reports(std::vector<QmProfile> profiles) {
        std::string text;
        // The rows are made by the program's own fill_selected_profile. The tests therefore check
        // which profiles are printed and in what order, not the wording of the rows. The list is a
        // copy, so the fixture's profiles stay as they are.
        for (QmProfile& p : profiles) {
            QmInfo info;
            fill_selected_profile(p, info);
            text += info.GetString();
        }
        return text;
    }
    static std::string DateRow(const std::string& when) {
        // Built with QmInfo as well, so the row has the same layout as the reports that follow it
        // in the file.
        QmInfo info;
        info.AddRow("Дата и время создания", when);
        return info.GetString();
    }

    // Prints through the menu item and returns the file's content; the
    // result window is checked and closed with the button.
    std::string Print(const char* item, const char* title, const std::string& dir, const char* name,
                      const char* close = "button_result_ok") {
        // Taken before the menu item runs, with its partner after the window is closed, so the two
        // times enclose the moment of writing.
        before_ = Now();
        GuiOnModal([&](GtkWindow* window) {
            EXPECT_EQ(GuiTitle(window), title);
            EXPECT_STREQ(ResultDialog->GetEntry("entry_result_file"), name);
            // The folder is shown with a closing slash and the name stands in an entry of its own.
            // The full path in m_str_1 has just one slash between them.
            EXPECT_EQ(ResultDialog->GetEntry("entry_result_dir"), dir + "/");
            EXPECT_EQ(ResultDialog->m_str_1, dir + "/" + name);
            EXPECT_EQ(ResultDialog->GetLabel("label_result_name"), std::string("Распечатать конфигурационные параметры"));
            GuiClick(ResultDialog, close);
        });
        GuiActivate(ProfileDialog, item);
        EXPECT_EQ(GuiPendingSteps(), 0);
        EXPECT_EQ(ResultDialog, nullptr);
        after_ = Now();
        // Read after the window is closed, so this also shows that closing it, with either button,
        // leaves the file in place.
        return testfiles::ReadText(dir + "/" + name);
    }
    // The content matches one of the times around the print.
    void ExpectPrint(const std::string& text, const std::string& reports) {
        // The print may fall on a change of second: with 10:00:00 before and 10:00:01 after,
        // either may stand in the file, so both are accepted.
        EXPECT_TRUE(text == DateRow(before_) + reports || text == DateRow(after_) + reports) << text;
    }

    // Read when the profiles are made. A derived fixture has to change it before the base set-up
    // runs.
    bool active_ = true;
    std::string before_, after_;
};

TEST_F(PrintTest, TheSelectedProfileTwiceLeavesOneFileWithTheLastPrint) {
    ASSERT_TRUE(started_);
    const std::string dir = root_ + "/result/mon_b";
    // The folder is made beforehand here; another test covers a print that has to make it.
    mkdir(dir.c_str(), 0775);
    // Nothing selected: nothing written, nothing shown.
    Unselect();
    GuiActivate(ProfileDialog, "menu_item_print_selected");
    EXPECT_FALSE(testfiles::Exists(dir + "/selected_profile.result"));

    GuiSelectRow(ProfileDialog, "profile_view", 1);
    const char* title = "Окно просмотра параметров выбранного профиля";
    Print("menu_item_print_selected", title, dir, "selected_profile.result");
    // The first print is replaced by a marker, so the comparison below passes only if the second
    // print really wrote the file anew.
    testfiles::WriteText(dir + "/selected_profile.result", "old");
    // Cancel closes the window without taking the print back: the file is compared after it.
    std::string text = Print("menu_item_print_selected", title, dir, "selected_profile.result", "button_result_cancel");
    ExpectPrint(text, Reports({profiles_[1]}));
    // Counts the entries of the folder: exactly one means that the second print left no numbered,
    // temporary or backup file beside the result.
    EXPECT_EQ(system(("test $(ls '" + dir + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(PrintTest, AllAndActiveProfilesInListOrderAndTheViewer) {
    ASSERT_TRUE(started_);
    const std::string dir = root_ + "/result";
    std::string all = Print("menu_item_print_all", "Окно просмотра параметров всех профилей", dir, "all_profiles.result");
    ExpectPrint(all, Reports(profiles_));

    // The viewer button has to be pressed inside the window, which Print does not do. So the times
    // for ExpectPrint are taken by hand around the menu item.
    before_ = Now();
    GuiOnModal([&](GtkWindow* window) {
        GuiClick(ResultDialog, "button_result_view");
        // The result goes to the viewer through a descriptor, like the logs. The window stays open
        // after it and is closed by its own button.
        EXPECT_EQ(ViewerArgs(), "1\n/dev/fd/3\n");
        GuiShot(GTK_WIDGET(window), "actived");
        GuiClick(ResultDialog, "button_result_ok");
    });
    GuiActivate(ProfileDialog, "menu_item_print_actived");
    after_ = Now();
    // mon_c is inactive and must be missing; the other two keep the order of the list.
    ExpectPrint(testfiles::ReadText(dir + "/actived_profiles.result"), Reports({profiles_[0], profiles_[1]}));
}

class NoActivePrintTest : public PrintTest {
protected:
    void SetUp() override {
        // Must come before the base set-up: once the profiles are made, a change of the flag no
        // longer reaches them.
        active_ = false;
        PrintTest::SetUp();
    }
};

TEST_F(NoActivePrintTest, ActiveWithNoneActiveHoldsTheDateRowAndStillShowsTheWindow) {
    ASSERT_TRUE(started_);
    const std::string dir = root_ + "/result";
    // An empty report text means that the file is the date row alone. Print still expects the
    // window, so having nothing to print is not treated as a failure.
    ExpectPrint(Print("menu_item_print_actived", "Окно просмотра параметров активных профилей", dir,
                      "actived_profiles.result"),
                "");
}

// A profile that never ran has no result folder yet: the print makes it.
TEST_F(PrintTest, APrintIntoAMissingProfileResultFolderMakesIt) {
    ASSERT_TRUE(started_);
    const std::string dir = root_ + "/result/mon_a";
    // The test means something only if the folder is absent before the print.
    ASSERT_FALSE(testfiles::Exists(dir));
    GuiSelectRow(ProfileDialog, "profile_view", 0);
    std::string text = Print("menu_item_print_selected", "Окно просмотра параметров выбранного профиля", dir,
                             "selected_profile.result");
    ExpectPrint(text, Reports({profiles_[0]}));
}

// A result folder whose path is longer than the window's first width is
// shown whole.
class LongIdPrintTest : public PrintTest {
protected:
    std::vector<QmProfile> Profiles() override {
        // The id becomes a part of the result folder's path, which makes the text in the folder
        // entry long.
        return {MonProfile(home_, "profile_with_a_long_identifier_for_print", true,
                           true)};
    }
};

TEST_F(LongIdPrintTest, TheResultWindowShowsTheWholeFolder) {
    ASSERT_TRUE(started_);
    const std::string dir = root_ + "/result/" + profiles_[0].id;
    GuiSelectRow(ProfileDialog, "profile_view", 0);
    GuiOnModal([&](GtkWindow* window) {
        EXPECT_EQ(ResultDialog->GetEntry("entry_result_dir"), dir + "/");
        // The entry returns its whole text even when the window cuts it off, so the comparison
        // above cannot show that. This checks what is visible.
        EXPECT_TRUE(GuiEntryShowsAll(ResultDialog, "entry_result_dir")) << dir;
        EXPECT_TRUE(GuiEntryShowsAll(ResultDialog, "entry_result_file"));
        GuiShot(GTK_WIDGET(window), "long-folder");
        GuiClick(ResultDialog, "button_result_ok");
    });
    GuiActivate(ProfileDialog, "menu_item_print_selected");
    EXPECT_EQ(GuiPendingSteps(), 0);
    EXPECT_TRUE(testfiles::Exists(dir + "/selected_profile.result"));
}

// ---- About box ------------------------------------------------------------------

TEST_F(MonitorTest, TheAboutBoxHoldsTwoLines) {
    ASSERT_TRUE(started_);
    GuiOnModal([&](GtkWindow* window) {
        EXPECT_EQ(GuiTitle(window), "Окно с информацией о программе");
        // One label holds both lines, separated by a line break.
        EXPECT_EQ(AboutDialog->GetLabel("label_about"), std::string("Программа мониторинга Vaderuv\nВерсия 1.0.1"));
        GuiClick(AboutDialog, "button_about_ok");
    });
    GuiActivate(ProfileDialog, "menu_item_about");
    EXPECT_EQ(GuiPendingSteps(), 0);
    EXPECT_EQ(AboutDialog, nullptr);
}

}  // namespace
