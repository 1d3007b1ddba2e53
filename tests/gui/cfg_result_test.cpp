// Printing of the edited lists into result files, the result window with its
// viewer, and the About box.
#include <time.h>
#include <unistd.h>

#include <functional>

#include "cfg_fixture.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_reports.h"

namespace {

std::string Now() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string DateRow(const std::string& when) {
    QmInfo info;
    info.AddRow("Дата и время создания", when);
    return info.GetString();
}

// A stand-in viewer that writes its arguments, one a line after their
// number, next to itself, and a copy of what its first argument reads.
std::string MakeViewer(const std::string& dir) {
    std::string path = dir + "/viewer";
    {
        std::ofstream out(path);
        // Its folder written in: a program checked is started from its
        // descriptor, and a script's $0 names that (/dev/fd/N).
        out << "#!/bin/sh\nd='" << dir << "'\nprintf '%s\\n' \"$#\" \"$@\" > \"$d/argv.txt.tmp\"\n"
               "cat \"$1\" > \"$d/content.txt\"\nmv \"$d/argv.txt.tmp\" \"$d/argv.txt\"\n";
    }
    chmod(path.c_str(), 0755);
    return path;
}

// Clicks a list button of the configuration dialog whatever kind of
// initialization is chosen.
void ClickResultListButton(const char* button) {
    gtk_widget_set_sensitive(GTK_WIDGET(GuiObject(ConfigDialog, button, GTK_TYPE_WIDGET)), TRUE);
    GuiClick(ConfigDialog, button);
}

std::string WaitFile(const std::string& path) {
    for (int i = 0; i < 3000 && !testfiles::Exists(path); ++i) usleep(10000);
    return testfiles::ReadText(path);
}

class ResultTest : public ConfiguratorTest {
protected:
    void Configure(const std::function<void()>& step) {
        GuiSelectRow(ProfileDialog, "profile_view", 0);
        GuiOnModal([&](GtkWindow*) {
            step();
            GuiClick(ConfigDialog, "button_config_cancel");
        });
        GuiClick(ProfileDialog, "button_profile_configure");
        EXPECT_EQ(ConfigDialog, nullptr);
        EXPECT_EQ(GuiPendingSteps(), 0);
    }

    std::string ResultDir() { return home_ + "/.korvenia/arkemd/result/" + std::string(ARKEM_DEFAULT_PROFILE_ID); }

    // Prints with the window's button and checks the result window; the step
    // runs in it before it is closed. Returns the times around the print.
    std::pair<std::string, std::string> Print(QmDialog* w, const char* button, const char* title,
                                              const char* file_name, const std::function<void()>& step = {}) {
        std::string before = Now();
        GuiOnModal([&](GtkWindow* window) {
            EXPECT_EQ(GuiTitle(window), title);
            EXPECT_EQ(ResultDialog->GetEntry("entry_result_file"), std::string(file_name));
            EXPECT_EQ(ResultDialog->GetEntry("entry_result_dir"), ResultDir() + "/");
            EXPECT_EQ(ResultDialog->m_str_1, ResultDir() + "/" + file_name);
            if (step) step();
            GuiClick(ResultDialog, "button_result_ok");
        });
        GuiClick(w, button);
        EXPECT_EQ(ResultDialog, nullptr);
        return {before, Now()};
    }

    // The file holds the date row of a time within the print, then exactly
    // the report's rows.
    void ExpectResult(const std::string& file, const std::pair<std::string, std::string>& when, const QmInfo& rows) {
        std::string text = testfiles::ReadText(ResultDir() + "/" + file);
        std::string tail = rows.GetString();
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        std::string head = text.substr(0, text.size() - tail.size());
        EXPECT_TRUE(head == DateRow(when.first) || head == DateRow(when.second)) << head;
    }
};

// A HOME deep enough that the result folder is longer than the result
// window's first width.
class LongHomeResultTest : public ResultTest {
protected:
    std::string HomeBelow() override { return "/a_somewhat_long_home_folder"; }
};

}  // namespace

TEST_F(LongHomeResultTest, TheResultWindowShowsTheWholeFolder) {
    ASSERT_TRUE(started_);
    ASSERT_GT(ResultDir().size(), 90u);
    Configure([&] {
        GuiOnModal([&](GtkWindow*) {
            QmDialog* w = stackAdmitDialog.top();
            Print(w, "button_admit_print", "Окно просмотра списка допущенных пользователей",
                  "admit_list.result", [&] {
                      EXPECT_TRUE(GuiEntryShowsAll(ResultDialog, "entry_result_dir")) << ResultDir();
                      EXPECT_TRUE(GuiEntryShowsAll(ResultDialog, "entry_result_file"));
                      GuiShot(ResultDialog->m_dialog_window, "long-folder");
                  });
            GuiClick(w, "button_admit_cancel");
        });
        ClickResultListButton("button_admission_list");
    });
}

TEST_F(ResultTest, PrintsTheWorkingCopyAndASecondPrintReplacesIt) {
    ASSERT_TRUE(started_);
    Configure([&] {
        GuiOnModal([&](GtkWindow*) {
            QmDialog* w = stackAdmitDialog.top();
            auto* list = static_cast<std::vector<QmAdmit>*>(w->m_user_data_2);
            QmAdmit a;
            a.subject = "CN=Печать";
            a.use_server = true;
            a.ip = "10.0.0.7";
            a.port = 9000;
            list->push_back(a);  // a change not yet confirmed by OK
            auto when = Print(w, "button_admit_print", "Окно просмотра списка допущенных пользователей",
                              "admit_list.result", [] {
                                  EXPECT_EQ(ResultDialog->GetLabel("label_result_name"),
                                            std::string("Распечатать список всех допущенных пользователей"));
                              });
            QmInfo rows;
            fill_result_admit_list(*list, 0, rows);
            ExpectResult("admit_list.result", when, rows);
            GuiClick(w, "button_admit_cancel");
        });
        ClickResultListButton("button_admission_list");

        GuiOnModal([&](GtkWindow*) {
            QmDialog* w = stackAdmitDialog.top();
            auto* list = static_cast<std::vector<QmAllow>*>(w->m_user_data_2);
            QmAllow c;
            c.name = "Клиент";
            c.login = "login";
            c.password = "hidden-secret";
            list->push_back(c);
            auto when = Print(w, "button_admit_print", "Окно просмотра списка клиентов", "admit_list.result");
            QmInfo rows;
            fill_result_allow_list(*list, 3, rows);
            ExpectResult("admit_list.result", when, rows);
            EXPECT_EQ(testfiles::ReadText(ResultDir() + "/admit_list.result").find("hidden-secret"), std::string::npos);
            GuiClick(w, "button_admit_cancel");
        });
        ClickResultListButton("button_fs_allow");

        for (bool is_virtual : {false, true}) {
            GuiOnModal([&](GtkWindow*) {
                auto* list = static_cast<std::vector<QmListAdrs>*>(AdrsDialog->m_user_data_2);
                QmListAdrs a;
                a.ip = is_virtual ? "10.8.0.1/24" : "10.0.0.1";
                a.name = "адрес";
                list->push_back(a);
                auto when = Print(AdrsDialog, "button_adrs_print",
                                  is_virtual ? "Окно просмотра списка виртуальных адресов"
                                             : "Окно просмотра списка внутренних адресов",
                                  "adrs_list.result");
                QmInfo rows;
                fill_result_adrs_list(*list, is_virtual, rows);
                ExpectResult("adrs_list.result", when, rows);
                GuiClick(AdrsDialog, "button_adrs_cancel");
            });
            ClickResultListButton(is_virtual ? "button_gw_server_list_virtual" : "button_gw_client_list_adrs");
        }
    });
    for (const char* name : {"admit_list.result", "adrs_list.result"}) {
        EXPECT_TRUE(testfiles::Exists(ResultDir() + "/" + name)) << name;
    }
}

// A HOME whose name holds a space and ";": the viewer still gets the result
// file's path as its one argument.
class ViewerTest : public ResultTest {
protected:
    void Prepare() override {
        home_ += "/my home;x";
        // No system(): once a viewer has started, ended children are reaped
        // by the system and system() cannot wait for its own.
        ASSERT_EQ(g_mkdir_with_parents(home_.c_str(), 0700), 0);
        setenv("HOME", home_.c_str(), 1);
        config_ = home_ + "/.korvenia/arkemd/config";
    }

    // Presses "Посмотреть" in the result window of the fc queue list; with a
    // notice expected, returns its text.
    std::string View(bool notice) {
        std::string text;
        Configure([&] {
            GuiOnModal([&](GtkWindow*) {
                QmDialog* w = stackAdmitDialog.top();
                Print(w, "button_admit_print", "Окно просмотра списка очередей", "admit_list.result", [&] {
                    if (notice) {
                        GuiOnModal([&](GtkWindow* box) {
                            text = GuiTitle(box) + ": " + GuiMessageText(box);
                            GuiRespond(box, GTK_RESPONSE_OK);
                        });
                    }
                    GuiClick(ResultDialog, "button_result_view");
                });
                GuiClick(w, "button_admit_cancel");
            });
            ClickResultListButton("button_fc_queue");
        });
        return text;
    }
};

// The viewer reads the result file through the descriptor it was handed,
// never by a name it would look up again.
TEST_F(ViewerTest, ViewerGetsTheResultFileAsItsOnlyArgument) {
    ASSERT_TRUE(started_);
    std::string tools = home_ + "/tools";
    ASSERT_EQ(g_mkdir_with_parents(tools.c_str(), 0700), 0);
    Context->editor = MakeViewer(tools);
    EXPECT_EQ(View(false), "");
    EXPECT_EQ(WaitFile(tools + "/argv.txt"), "1\n/dev/fd/3\n");
    const std::string result = testfiles::ReadText(ResultDir() + "/admit_list.result");
    EXPECT_FALSE(result.empty());
    EXPECT_EQ(testfiles::ReadText(tools + "/content.txt"), result);
}

TEST_F(ViewerTest, MissingViewerIsReportedAndNothingStarts) {
    ASSERT_TRUE(started_);
    std::string plain = home_ + "/not executable";
    { std::ofstream(plain) << "#!/bin/sh\ntouch \"$HOME/started\"\n"; }
    const std::pair<std::string, std::string> cases[] = {
        {"", "Сообщение: Отсутствует имя запускаемой программы или оно не задано в конфигурации"},
        {" \t", "Сообщение: Отсутствует имя запускаемой программы или оно не задано в конфигурации"},
        {home_ + "/no viewer", "Сообщение: В файловой системе нет такой программы: " + home_ + "/no viewer"},
        {plain, "Сообщение: В файловой системе нет такой программы: " + plain},
        {home_, "Сообщение: В файловой системе нет такой программы: " + home_},
    };
    for (const auto& [viewer, message] : cases) {
        Context->editor = viewer;
        EXPECT_EQ(View(true), message);
    }
    // Nothing may start: a pause gives a wrongly started viewer time to show.
    usleep(200000);
    EXPECT_FALSE(testfiles::Exists(home_ + "/started"));
}

TEST_F(ResultTest, AboutBoxShowsTwoLines) {
    ASSERT_TRUE(started_);
    GuiOnModal([](GtkWindow* window) {
        EXPECT_EQ(GuiTitle(window), "Окно с информацией о программе");
        EXPECT_EQ(std::string(AboutDialog->GetLabel("label_about")),
                  "Конфигурационная программа Vaderuv\nВерсия 1.0.1");
        GuiClick(AboutDialog, "button_about_ok");
    });
    GuiActivate(ProfileDialog, "menu_profile_about");
    EXPECT_EQ(AboutDialog, nullptr);
    EXPECT_EQ(GuiPendingSteps(), 0);
}
