// The configurator's main window driven in-process: start-up, the profile
// operations and their saves, Cancel, the identifier checks, a failed save.
#include "cfg_fixture.h"

namespace {
// What a home without a configuration starts with. The first flag is the default mark, the last
// one the active mark; tests copy this value and change its flags to describe the state they
// expect.
const QmProfile kDefault = CfgProfile(true, "Профиль системы Дорнавелия", "arkemd_profile_0", false);

TEST_F(ConfiguratorTest, FirstStartInAnEmptyHome) {
    ASSERT_TRUE(started_);
    for (const char* dir : {"config", "signal", "log", "result", "archive/in", "archive/out", "error/in", "tmp"}) {
        EXPECT_TRUE(testfiles::Exists(home_ + "/.korvenia/arkemd/" + dir)) << dir;
    }
    // A row reads default mark, name, identifier, active mark, so this is the default profile, not
    // active.
    EXPECT_EQ(Rows(), std::vector<std::string>{"1|Профиль системы Дорнавелия|arkemd_profile_0|0"});
    // The initial profile exists in memory alone: start-up creates the directories but writes
    // neither XML file. Other tests rely on this and make a change first when they need files to
    // compare.
    EXPECT_FALSE(testfiles::Exists(config_ + "/arkemd_config.xml"));
    EXPECT_FALSE(testfiles::Exists(config_ + "/arkemd_profile_0.xml"));
    EXPECT_EQ(GuiTitle(GTK_WINDOW(ProfileDialog->m_dialog_window)), "Конфигурационная программа Вельтора");
    EXPECT_EQ(std::string(ProfileDialog->GetLabel("lable_profile_base_dir")), config_);
    EXPECT_EQ(g_dialog_stack.size(), 1u);
}

TEST_F(ConfiguratorTest, CreateRenameDeleteSaveEachChange) {
    EnterProfile("button_profile_create", "Приём файлов", "recv_1");
    QmProfile recv = CfgProfile(false, "Приём файлов", "recv_1", false);
    EXPECT_EQ(Rows()[1], "0|Приём файлов|recv_1|0");
    ExpectFiles({kDefault, recv});

    // Renaming keeps the identifier, which cannot be edited; its own
    // identifier passes the uniqueness check.
    GuiSelectRow(ProfileDialog, "profile_view", 1);
    // The step is queued before the click that opens the dialog. The click returns once the dialog
    // has closed, so the checks after it see the finished rename.
    GuiOnModal([](GtkWindow*) {
        EXPECT_STREQ(Enter2Dialog->GetEntry("entry_enter_2_id"), "recv_1");
        EXPECT_STREQ(Enter2Dialog->GetLabel("label_enter_2_profile"), "Переименование профиля");
        EXPECT_EQ(Enter2Dialog->GetSensitive("entry_enter_2_id"), 0);
        GuiSetEntry(Enter2Dialog, "entry_enter_2_name", "Приём отчётов");
        GuiClick(Enter2Dialog, "button_enter_2_ok");
    });
    GuiClick(ProfileDialog, "button_profile_rename");
    recv.name = "Приём отчётов";
    ExpectFiles({kDefault, recv});
    // The file with the tilde appears when a save replaces an existing configuration: the creation
    // wrote the first one, this rename the second. After a single save there is none, as
    // CancelLeavesFilesAlone checks.
    EXPECT_TRUE(testfiles::Exists(config_ + "/arkemd_config.xml~"));

    // Deleting the default profile makes the first remaining one default;
    // the deleted profile's file stays.
    GuiSelectRow(ProfileDialog, "profile_view", 0);
    std::string question, title;
    GuiOnModal([&](GtkWindow* box) {
        question = GuiMessageText(box);
        title = GuiTitle(box);
        GuiRespond(box, GTK_RESPONSE_YES);
    });
    GuiClick(ProfileDialog, "button_profile_delete");
    EXPECT_EQ(question, "Вы действительно хотите удалить этот профиль (arkemd_profile_0)?");
    EXPECT_EQ(title, "Вопрос");
    // Besides disappearing from the list, the deleted default hands its mark to the profile that
    // is left, and that change has to reach the file of recv_1 too.
    recv.is_default = true;
    EXPECT_EQ(Rows(), std::vector<std::string>{"1|Приём отчётов|recv_1|0"});
    ExpectFiles({recv});
    EXPECT_TRUE(testfiles::Exists(config_ + "/arkemd_profile_0.xml"));

    // Deleting the last profile leaves an empty list; the next one created
    // becomes the default one.
    GuiOnModal([](GtkWindow* box) { GuiRespond(box, GTK_RESPONSE_YES); });
    // No row is selected here, so this relies on the selection having moved to the remaining row
    // after the first deletion.
    GuiClick(ProfileDialog, "button_profile_delete");
    EXPECT_TRUE(Rows().empty());
    ExpectFiles({});
    EnterProfile("button_profile_create", "Новый", "new_1");
    ExpectFiles({CfgProfile(true, "Новый", "new_1", false)});
}

TEST_F(ConfiguratorTest, MarksMoveTheDefaultAndFlipActive) {
    EnterProfile("button_profile_create", "Второй", "second");
    QmProfile first = kDefault, second = CfgProfile(false, "Второй", "second", false);

    // The string is the row's path in the list, so "1" is the second profile. One toggle changes
    // two profiles, because setting the mark on one row takes it from the other.
    GuiToggleCell(ProfileDialog, "renderer_profile_default", "1");
    first.is_default = false;
    second.is_default = true;
    ExpectFiles({first, second});

    // The default mark of the default profile cannot be cleared: no save.
    int64_t before = CfgMtime(config_ + "/arkemd_config.xml");
    GuiToggleCell(ProfileDialog, "renderer_profile_default", "1");
    // A save with unchanged data would leave the same contents, which ExpectFiles cannot tell from
    // no save; the modification time can.
    EXPECT_EQ(CfgMtime(config_ + "/arkemd_config.xml"), before);
    ExpectFiles({first, second});

    // Unlike the default mark, the active mark is independent for each row: both profiles may
    // carry it at once, and it can be cleared again.
    GuiToggleCell(ProfileDialog, "renderer_profile_active", "0");
    GuiToggleCell(ProfileDialog, "renderer_profile_active", "1");
    first.is_active = second.is_active = true;
    ExpectFiles({first, second});
    GuiToggleCell(ProfileDialog, "renderer_profile_active", "0");
    first.is_active = false;
    // The outer parentheses keep the preprocessor from splitting the initializer at its comma into
    // further macro arguments.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0|Профиль системы Дорнавелия|arkemd_profile_0|0", "1|Второй|second|1"}));
    ExpectFiles({first, second});
}

TEST_F(ConfiguratorTest, SettingsSetTheViewer) {
    GuiOnModal([](GtkWindow* window) {
        EXPECT_EQ(GuiTitle(window), "Окно редактирования конфигурации");
        EXPECT_STREQ(SettingsDialog->GetEntry("entry_log_editor"), "/usr/bin/kate");
        // An empty viewer is a valid setting, unlike the empty names and identifiers that the
        // profile dialog refuses.
        GuiSetEntry(SettingsDialog, "entry_log_editor", "");
        GuiClick(SettingsDialog, "button_settings_ok");
    });
    GuiActivate(ProfileDialog, "menu_profile_settings");
    // The global pointer must be null again once the dialog is gone, so nothing can reach its
    // freed widgets through it.
    EXPECT_EQ(SettingsDialog, nullptr);
    // The second argument is the viewer expected in the saved configuration.
    ExpectFiles({kDefault}, "");
}

TEST_F(ConfiguratorTest, CancelLeavesFilesAlone) {
    // This change causes the first save. Without it there would be no files whose bytes and times
    // could be compared after the cancelled operations.
    GuiToggleCell(ProfileDialog, "renderer_profile_active", "0");
    std::string config = config_ + "/arkemd_config.xml", profile = config_ + "/arkemd_profile_0.xml";
    std::string config_bytes = testfiles::ReadText(config);
    int64_t config_time = CfgMtime(config), profile_time = CfgMtime(profile);
    std::vector<std::string> rows = Rows();

    // The final false makes EnterProfile leave the dialog through Cancel.
    EnterProfile("button_profile_create", "Отменённый", "cancelled", false);
    // A null identifier leaves that field alone, since renaming does not allow editing it.
    EnterProfile("button_profile_rename", "Отменённый", nullptr, false);
    GuiOnModal([](GtkWindow*) {
        GuiSetEntry(SettingsDialog, "entry_log_editor", "/bin/false");
        GuiClick(SettingsDialog, "button_settings_cancel");
    });
    GuiActivate(ProfileDialog, "menu_profile_settings");
    GuiOnModal([](GtkWindow* box) { GuiRespond(box, GTK_RESPONSE_NO); });
    GuiClick(ProfileDialog, "button_profile_delete");

    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(testfiles::ReadText(config), config_bytes);
    EXPECT_EQ(CfgMtime(config), config_time);
    EXPECT_EQ(CfgMtime(profile), profile_time);
    // A second check against a hidden rewrite: a save over the existing file would have left a
    // tilde copy, even if bytes and time looked the same.
    EXPECT_FALSE(testfiles::Exists(config + "~"));
    EXPECT_FALSE(testfiles::Exists(profile + "~"));
    EXPECT_FALSE(testfiles::Exists(config_ + "/cancelled.xml"));
    EXPECT_EQ(Context->editor, "/usr/bin/kate");
}

// Counts the top-level windows other than the pop-ups GTK keeps for the
// menus and tooltips of the windows.
int NormalToplevels() {
    GList* all = gtk_window_list_toplevels();
    int count = 0;
    // The comparison adds 1 for a normal window and 0 for a pop-up.
    for (GList* l = all; l; l = l->next) count += gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL;
    // The caller owns the list but not the windows in it, so the list nodes alone are freed.
    g_list_free(all);
    return count;
}

TEST_F(ConfiguratorTest, OpeningsLeaveOnlyTheMainWindow) {
    int before = GuiToplevelCount();
    EXPECT_EQ(NormalToplevels(), 1);
    // Ten openings of each dialog. A window leaked at each opening would add 20, far beyond the
    // one extra window tolerated below.
    for (int i = 0; i < 20; ++i) {
        if (i % 2 == 0) {
            EnterProfile("button_profile_create", "x", "x", false);
        } else {
            GuiOnModal([](GtkWindow*) { GuiClick(SettingsDialog, "button_settings_cancel"); });
            GuiActivate(ProfileDialog, "menu_profile_settings");
        }
    }
    GuiFlush();
    EXPECT_EQ(NormalToplevels(), 1);
    EXPECT_LE(GuiToplevelCount(), before + 1) << "at most a tooltip window more";
    // Each dialog has to take itself off the stack when it closes; a leftover entry would point to
    // a window that is gone.
    EXPECT_EQ(g_dialog_stack, std::vector<GtkWidget*>{ProfileDialog->m_dialog_window});
}

TEST_F(ConfiguratorTest, IdentifierChecksKeepTheDialogOpen) {
    // A null text means that the message is not compared. The focus field names the entry that
    // must hold the focus after the box closes, which is the one the user has to correct.
    struct Case {
        const char* name;
        const char* id;
        const char* title;
        const char* text;
        const char* focus;
    } cases[] = {
        {"", "abc", "Сообщение", "Запещен ввод пустых строк.", "entry_enter_2_name"},
        {" \t", "abc", "Сообщение", "Запещен ввод пустых строк.", "entry_enter_2_name"},
        {"Имя", "", "Сообщение", "Запещен ввод пустых строк.", "entry_enter_2_id"},
        {"Имя", "Upper", "Ошибка",
         "Идентификатор содержит недопустимые символы или нарушен его формат.\n"
         "Разрешается латинский алфавита в нижнем регистре, цифры и символ подчеркивания.",
         "entry_enter_2_id"},
        {"Имя", "a-b", "Ошибка", nullptr, "entry_enter_2_id"},
        {"Имя", "a.b", "Ошибка", nullptr, "entry_enter_2_id"},
        {"Имя", "arkemd_profile_0", "Ошибка",
         "Такой идентификатор уже существует в другом профиле.\nИзмените значение идентификатора.", "entry_enter_2_id"},
    };
    // One opening of the dialog serves all the cases, since a refused OK must leave it open. The
    // step for each message box is queued from inside this one, just before the click that raises
    // the box.
    GuiOnModal([&](GtkWindow* dialog) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / " + c.id);
            GuiSetEntry(Enter2Dialog, "entry_enter_2_name", c.name);
            GuiSetEntry(Enter2Dialog, "entry_enter_2_id", c.id);
            // Fresh strings for each case: if a box failed to appear, the title would be empty
            // instead of repeating the previous case's.
            std::string title, text;
            GuiOnModal([&](GtkWindow* box) {
                title = GuiTitle(box);
                text = GuiMessageText(box);
                GuiRespond(box, GTK_RESPONSE_OK);
            });
            GuiClick(Enter2Dialog, "button_enter_2_ok");
            EXPECT_EQ(title, c.title);
            if (c.text != nullptr) {
                EXPECT_EQ(text, c.text);
            }
            EXPECT_EQ(gtk_window_get_focus(dialog), GuiFindIn(GTK_WIDGET(dialog), c.focus));
            EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog)));
        }
        // The same name as another profile is allowed.
        GuiSetEntry(Enter2Dialog, "entry_enter_2_name", "Профиль системы Дорнавелия");
        GuiSetEntry(Enter2Dialog, "entry_enter_2_id", "same_name");
        // This accepted entry closes the dialog and lets the create click below return. It is also
        // the one entry that adds a profile, hence two rows: the initial one and same_name.
        GuiClick(Enter2Dialog, "button_enter_2_ok");
    });
    GuiClick(ProfileDialog, "button_profile_create");
    EXPECT_EQ(Rows().size(), 2u);
    // A step left over would mean that an expected box was not shown.
    EXPECT_EQ(GuiPendingSteps(), 0);
}

TEST_F(ConfiguratorTest, FailedSaveKeepsTheConfigurationFile) {
    GuiToggleCell(ProfileDialog, "renderer_profile_active", "0");
    std::string config = config_ + "/arkemd_config.xml";
    std::string bytes = testfiles::ReadText(config);
    // A directory takes the path of the new profile's file, so that file cannot be written. This
    // also works for a user whom file permissions would not stop.
    ASSERT_EQ(mkdir((config_ + "/blocked.xml").c_str(), 0755), 0);
    std::string title;
    GuiOnModal([](GtkWindow*) {
        GuiSetEntry(Enter2Dialog, "entry_enter_2_name", "Заблокирован");
        GuiSetEntry(Enter2Dialog, "entry_enter_2_id", "blocked");
        GuiOnModal([](GtkWindow* box) {
            EXPECT_EQ(GuiTitle(box), "Ошибка");
            // The save's own headline, the cause below it.
            const std::string text = GuiMessageText(box);
            // Searching backwards from position 0 can match at the very start alone, so this is a
            // prefix test that leaves the cause after the line break open.
            EXPECT_EQ(text.rfind("Ошибка сохранения XML документа в файл\n", 0), 0u) << text;
            GuiRespond(box, GTK_RESPONSE_OK);
        });
        GuiClick(Enter2Dialog, "button_enter_2_ok");
    });
    GuiClick(ProfileDialog, "button_profile_create");
    // The checks on the error box run inside its step. Without this line they would be skipped
    // unnoticed if the box did not appear.
    EXPECT_EQ(GuiPendingSteps(), 0);
    // The configuration must not list a profile whose own file could not be written.
    EXPECT_EQ(testfiles::ReadText(config), bytes);
    // The change stays in memory: the list shows it.
    EXPECT_EQ(Rows().size(), 2u);
}

// Lets the main loop run for a while (timers included).
void RunLoopFor(gint64 ms) {
    gint64 end = g_get_monotonic_time() + ms * 1000;
    // The iteration does not block, so the deadline is checked even when no event arrives; the 2
    // ms sleep keeps an idle loop from spinning.
    while (g_get_monotonic_time() < end)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
}

// Clicks on the "Актив" mark with the pointer while saves fail: the error box
// comes after the click, and the next click on that row's mark is a click of
// its own, never a double click that opens the profile's dialog.
TEST_F(ConfiguratorTest, AClickAfterAFailedSaveFromTheMarkIsNoDoubleClick) {
    ASSERT_TRUE(started_);
    const std::string profile = config_ + "/arkemd_profile_0.xml";
    // This works because start-up wrote no profile file, so the path is still free.
    ASSERT_EQ(mkdir(profile.c_str(), 0755), 0);  // saves of this profile fail

    auto* view = static_cast<GtkTreeView*>(GuiObject(ProfileDialog, "profile_view", GTK_TYPE_TREE_VIEW));
    ASSERT_NE(view, nullptr);
    // The row's dialog is counted instead of opened.
    g_signal_handlers_block_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                    reinterpret_cast<gpointer>(profile_configure_click), nullptr);
    int activated = 0;
    // GTK emits this signal on a double click. The plus turns the lambda into a plain function
    // pointer, which cannot capture, so the counter travels as user data.
    g_signal_connect(view, "row-activated", G_CALLBACK(+[](GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer n) {
                         ++*static_cast<int*>(n);
                     }),
                     &activated);
    // The box has to outlast the setting in force, so it is read from GTK. With 400 ms the box
    // stays for 700 ms.
    gint double_click_ms = 400;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(view)), "gtk-double-click-time", &double_click_ms, nullptr);

    // The box is read longer than a double click lasts; the button comes up
    // while it shows, as a user's does, unless it was up before.
    bool released = false;
    std::string title;
    GuiOnModal([&](GtkWindow* box) {
        title = GuiTitle(box);
        // The box may come up while the press is still being handled or after that call has
        // returned. The flag gives exactly one release in both cases: here in the first, after the
        // press in the second.
        if (!released) {
            GuiPointerButton(ProfileDialog, "profile_view", "column_profile_active", 0, false);
            released = true;
        }
        GuiShot(GTK_WIDGET(box), "failed-mark");
        RunLoopFor(double_click_ms + 300);
        GuiRespond(box, GTK_RESPONSE_OK);
    });
    GuiPointerButton(ProfileDialog, "profile_view", "column_profile_active", 0, true);
    if (!released) {
        GuiPointerButton(ProfileDialog, "profile_view", "column_profile_active", 0, false);
        released = true;
    }
    // The box may arrive later from the main loop, so the test runs the loop until the queued step
    // is taken, for at most 20 seconds. A failed assertion leaves the test instead of waiting on.
    for (gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC; GuiPendingSteps() > 0;) {
        ASSERT_LT(g_get_monotonic_time(), end) << "no error box after the click";
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    EXPECT_EQ(title, "Ошибка");
    // The active mark stays set although the save failed, so memory is ahead of the disk until a
    // later save succeeds.
    EXPECT_EQ(Rows(), std::vector<std::string>{"1|Профиль системы Дорнавелия|arkemd_profile_0|1"});

    // Saves work again; the next click on the mark clears it and is saved.
    ASSERT_EQ(rmdir(profile.c_str()), 0);
    GuiPointerButton(ProfileDialog, "profile_view", "column_profile_active", 0, true);
    GuiPointerButton(ProfileDialog, "profile_view", "column_profile_active", 0, false);
    // Waiting for this file relies on the failed save not having created it; its appearance then
    // shows that the second click was saved.
    for (gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC; !testfiles::Exists(config_ + "/arkemd_config.xml");) {
        ASSERT_LT(g_get_monotonic_time(), end) << "the click was never saved";
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    EXPECT_EQ(activated, 0) << "the click was taken for a double click";
    EXPECT_EQ(Rows(), std::vector<std::string>{"1|Профиль системы Дорнавелия|arkemd_profile_0|0"});
    // The two clicks cancel out, so the files must hold the initial profile again.
    ExpectFiles({kDefault});
    GuiShot(ProfileDialog->m_dialog_window, "after-failed-mark");
}

TEST_F(ConfiguratorTest, ExitLeavesTheMainLoop) {
    // The callback is queued first because gtk_main blocks. It runs inside the loop, and gtk_main
    // returns only if the menu item quits that loop.
    g_idle_add(
        [](gpointer) -> gboolean {
            GuiActivate(ProfileDialog, "menu_programm_exit");
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    // The same again for the window's close button, whose request arrives as a delete event.
    g_idle_add(
        [](gpointer) -> gboolean {
            GdkEvent* event = gdk_event_new(GDK_DELETE);
            gboolean handled = FALSE;
            g_signal_emit_by_name(ProfileDialog->m_dialog_window, "delete-event", event, &handled);
            // A handler that returns TRUE stops GTK's default handling, which would destroy the
            // window while ProfileDialog still refers to it.
            EXPECT_TRUE(handled) << "GTK must not destroy the window itself";
            gdk_event_free(event);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    EXPECT_NE(ProfileDialog->m_dialog_window, nullptr);
    EXPECT_FALSE(testfiles::Exists(config_ + "/arkemd_config.xml")) << "nothing is saved on exit";
}

// Start-up from files the library wrote.
class ConfiguratorFilesTest : public ConfiguratorTest {
protected:
    // Writes the files through a context of its own, so that the configurator can get this data
    // from disk alone. A negative profiles_ leaves a bare root element as the configuration, 0 a
    // proper configuration without profiles.
    void Prepare() override {
        QmContext prepared;
        init_arkem_catalogs(&prepared, "prepare.log");
        find_config_file(&prepared);
        if (profiles_ < 0) {
            write_file(prepared.config_file, "<config/>");
            return;
        }
        for (int i = 0; i < profiles_; ++i) {
            // With two profiles, p0 is active but not default and p1 is default but not active, so
            // swapped marks or a swapped order would show in the rows.
            prepared.profiles.push_back(CfgProfile(i == 1, ("Профиль " + std::to_string(i)).c_str(),
                                                   ("p" + std::to_string(i)).c_str(), i == 0));
            prepared.profiles.back().profile_config.recv_ip = "127.0.0.1";
            // The profile is written by its index in the context, so it has to be in the list
            // before this call.
            write_profile_file(&prepared, i);
        }
        write_config_file(&prepared);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anyone reads it.
    static void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    int profiles_ = 2;
};

TEST_F(ConfiguratorFilesTest, ReadsTheListFromTheFiles) {
    ASSERT_TRUE(started_);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"0|Профиль 0|p0|1", "1|Профиль 1|p1|0"}));
    EXPECT_EQ(Context->profiles[1].profile_config.recv_ip, "127.0.0.1");
}

class ConfiguratorNoProfilesTest : public ConfiguratorFilesTest {
protected:
    void Prepare() override {
        // Set before the base class runs, since its Prepare reads the value to choose what to
        // write.
        profiles_ = 0;
        ConfiguratorFilesTest::Prepare();
    }
};

TEST_F(ConfiguratorNoProfilesTest, AnEmptyConfigurationGivesAnEmptyList) {
    ASSERT_TRUE(started_);
    // An existing configuration without profiles is respected: the initial profile of an empty
    // home is not added to it.
    EXPECT_TRUE(Rows().empty());
}

class ConfiguratorBrokenTest : public ConfiguratorFilesTest {
protected:
    void Prepare() override {
        profiles_ = -1;
        // The error box comes up during start-up, before the test body runs, so its answer must be
        // queued here.
        GuiOnModal([this](GtkWindow* box) {
            shown_ = GuiTitle(box);
            GuiRespond(box, GTK_RESPONSE_OK);
        });
        ConfiguratorFilesTest::Prepare();
    }
    // A member, not a local of Prepare, because the step fills it after Prepare has returned and
    // the test body reads it later.
    std::string shown_;
};

TEST_F(ConfiguratorBrokenTest, AnUnreadableConfigurationStopsTheStart) {
    // The start has to report failure instead of going on with an empty list, which a later save
    // could write over the user's file.
    EXPECT_FALSE(started_);
    EXPECT_EQ(shown_, "Ошибка");
    std::string log = testfiles::ReadText(home_ + "/.korvenia/arkemd/log/arkemdcfg.log");
    EXPECT_NE(log.find("____ERROR____"), std::string::npos) << log;
}
}  // namespace
