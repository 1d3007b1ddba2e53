// Suggestion lists and the input checks of the configurator's dialogs.
#include "cfg_fixture.h"

namespace {
// The first occurrence decides the position: "b", "", "a", "b", "B", "a" gives b, a, B. Empty
// texts are skipped, and the comparison heeds the case, so "B" counts as new.
TEST(SuggestionListTest, AddsNewNonEmptyTextsInOrder) {
    QmTexts list;
    for (const char* text : {"b", "", "a", "b", "B", "a"}) add_string_to_vector(text, list);
    EXPECT_EQ(list, (QmTexts{"b", "a", "B"}));
    // The same rules apply to a whole vector: "a" is already there and "" is dropped, so just c
    // and d are appended.
    add_vector_to_vector({"c", "a", "", "d"}, list);
    EXPECT_EQ(list, (QmTexts{"b", "a", "B", "c", "d"}));
}

TEST(SuggestionListTest, StartListsFromHostAndProfiles) {
    // The init_ lists checked below are globals, so this call comes before anything is collected.
    init_config_gui_globals();
    QmContext context;
    for (int i = 0; i < 2; ++i) {
        // The index goes into the id but not into the name, so the two profiles have different ids
        // and share one name. The last digits of the addresses tell the profiles apart.
        QmProfile p = CfgProfile(i == 0, "Профиль", ("p" + std::to_string(i)).c_str(), false);
        QmConfig& c = p.profile_config;
        std::string n = std::to_string(i);
        c.recv_ip = "127.0.0.1";  // also a host address: listed once
        c.fs_ip = "10.0.0." + n;
        c.client_send_ip = "10.1.0." + n;
        c.fc_ip = "10.1.1." + n;
        c.fc_domen = "fc" + n + ".test";
        QmAction a;
        a.name = "Отправка " + n;
        a.send.ip = "10.1.2." + n;
        a.send.file = "send" + n;
        a.copy.file = "copy" + n;
        a.exist.file = "send" + n;  // repeated: listed once
        a.runprog.prog = "/bin/true";
        c.actions.push_back(a);
        QmAdmit admit;
        admit.ip = "10.1.3." + n;
        // The same domain in both profiles, to be listed once; it appears between the two fc
        // domains because profile 0 is collected completely before profile 1.
        admit.domen = "admit.test";
        c.gw_admit.push_back(admit);
        QmListAdrs adrs;
        adrs.ip = "192.0.2." + n;
        adrs.net = "192.0.2.0/24";
        c.gw_server_dev.list_adrs.push_back(adrs);
        // The entry is reused with another address, so it still carries the same subnet. That
        // subnet must come out once in total.
        adrs.ip = "198.51.100." + n;
        c.gw_client_dev.list_virtual.push_back(adrs);
        c.gw_client_dev.device = "tun" + n;
        context.profiles.push_back(p);
    }
    init_globsl_combo_box(&context);
    ASSERT_GE(init_recv_ip.size(), 2u);
    EXPECT_EQ(init_recv_ip[0], "0.0.0.0");
    EXPECT_EQ(std::count(init_recv_ip.begin(), init_recv_ip.end(), "127.0.0.1"), 1);
    // The front of the list depends on the addresses of the machine that runs the test, so only
    // the last four are compared. They are the ones the profiles add, two from each.
    QmTexts tail(init_recv_ip.end() - 4, init_recv_ip.end());
    EXPECT_EQ(tail, (QmTexts{"10.0.0.0", "192.0.2.0", "10.0.0.1", "192.0.2.1"}));
    // Within a profile the order is sending address, fc address, actions, admitted addresses; then
    // the next profile follows.
    EXPECT_EQ(init_send_ip, (QmTexts{"10.1.0.0", "10.1.1.0", "10.1.2.0", "10.1.3.0", "10.1.0.1", "10.1.1.1", "10.1.2.1",
                                     "10.1.3.1"}));
    EXPECT_EQ(init_send_domen, (QmTexts{"fc0.test", "admit.test", "fc1.test"}));
    EXPECT_EQ(init_active_file, (QmTexts{"send0", "copy0", "send1", "copy1"}));
    EXPECT_EQ(init_action_name, (QmTexts{"Отправка 0", "Отправка 1"}));
    EXPECT_EQ(init_run_prog, QmTexts{"/bin/true"});
    EXPECT_TRUE(init_run_param.empty());
    EXPECT_EQ(init_sub_net, QmTexts{"192.0.2.0/24"});
    EXPECT_EQ(init_virtual_ip, (QmTexts{"198.51.100.0", "198.51.100.1"}));
    EXPECT_EQ(init_tun_device, (QmTexts{"tun0", "tun1"}));
    EXPECT_EQ(init_sub_dir.size(), 2u);
    EXPECT_TRUE(init_profile_name.empty()) << "filled only before a create or rename";
    profile_set_vector(&context, init_profile_name, init_profile_id);
    // Two profiles with one name give one name, but both ids.
    EXPECT_EQ(init_profile_name, QmTexts{"Профиль"});
    EXPECT_EQ(init_profile_id, (QmTexts{"p0", "p1"}));

    // The pointer names the index of a profile to leave out. Without p0 itself its id is free, so
    // a profile may keep its own id; leaving out the other one still finds it. "P0" is not found,
    // as the case matters.
    int32_t skip0 = 0, skip1 = 1;
    EXPECT_TRUE(id_already_exist(&context, "p0", nullptr));
    EXPECT_FALSE(id_already_exist(&context, "p0", &skip0));
    EXPECT_TRUE(id_already_exist(&context, "p0", &skip1));
    EXPECT_FALSE(id_already_exist(&context, "P0", nullptr));
}

class InputCheckTest : public ConfiguratorTest {
protected:
    void TearDown() override {
        // The fixture owns the dialog and destroys it before the base class tears down.
        delete dialog_;
        ConfiguratorTest::TearDown();
    }
    // The initializer runs while the test object is constructed, which is before SetUp, so GTK has
    // to be usable by then.
    QmDialog* dialog_ = make_dialog("dialog_enter_2");
};

TEST_F(InputCheckTest, RefusalsShowTheirMessageAndFocusTheEntry) {
    using Check = std::function<bool(QmDialog*, const char*)>;
    // Some checks take the text as a third argument. The wrapper gives them the two-argument form
    // of the table and reads the entry at the time of the call, after the loop has filled it.
    auto value = [](bool (*check)(QmDialog*, const char*, const char*)) {
        return [check](QmDialog* d, const char* id) { return check(d, id, d->GetEntry(id)); };
    };
    const char* kEmpty = "Запещен ввод пустых строк.";
    const char* kSpam = "Пустая строка не должна содержать некорректные символы заполнения.";
    const char* kIp = "Необходимо задать IP адрес в формате NNN.NNN.NNN.NNN";
    const char* kNet = "Необходимо задать подсеть в формате NNN.NNN.NNN.0/24";
    const char* kIpNet = "Необходимо задать IP адрес и подсеть в формате NNN.NNN.NNN.NNN/24";
    struct Case {
        const char* what;
        Check check;
        const char* text;
        const char* message;  // null: accepted
        const char* title;
    } cases[] = {
        {"empty", entry_is_empty, "", kEmpty, "Сообщение"},
        {"empty", entry_is_empty, " \t\r\n", kEmpty, "Сообщение"},
        {"empty", entry_is_empty, " x", nullptr, nullptr},
        {"spam", entry_is_spam, "", nullptr, nullptr},
        {"spam", entry_is_spam, "  ", kSpam, "Сообщение"},
        {"spam", entry_is_spam, "x", nullptr, nullptr},
        {"id", entry_not_id, "", nullptr, nullptr},
        {"id", entry_not_id, "a_1", nullptr, nullptr},
        {"id", entry_not_id, "A", "", "Ошибка"},
        {"id", entry_not_id, "a-b", "", "Ошибка"},
        {"id", entry_not_id, "a.b", "", "Ошибка"},
        {"ip", value(is_error_ip), "10.1.2.3", nullptr, nullptr},
        {"ip", value(is_error_ip), "10.1.2.256", kIp, "Сообщение"},
        {"ip", value(is_error_ip), "10.1.2.3/24", kIp, "Сообщение"},
        {"net", value(is_error_net), "10.1.2.0/24", nullptr, nullptr},
        {"net", value(is_error_net), "10.1.2.3/24", kNet, "Сообщение"},
        {"ip_net", value(is_error_ip_net), "10.1.2.3/24", nullptr, nullptr},
        {"ip_net", value(is_error_ip_net), "10.1.2.3", kIpNet, "Сообщение"},
        {"ip_net", value(is_error_ip_net), "10.1.2.3/33", kIpNet, "Сообщение"},
    };
    GtkWindow* window = GTK_WINDOW(dialog_->m_dialog_window);
    gtk_widget_show(GTK_WIDGET(window));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " '" + c.text + "'");
        GuiSetEntry(dialog_, "entry_enter_2_id", c.text);
        // Clears the focus, so that a focus found on the entry afterwards was set by the check.
        gtk_window_set_focus(window, nullptr);
        std::string title = "(none)", text;
        if (c.message != nullptr) {
            GuiOnModal([&](GtkWindow* box) {
                title = GuiTitle(box);
                text = GuiMessageText(box);
                GuiRespond(box, GTK_RESPONSE_OK);
            });
        }
        // The checks return true for a refusal, not for valid input.
        EXPECT_EQ(c.check(dialog_, "entry_enter_2_id"), c.message != nullptr);
        EXPECT_EQ(GuiPendingSteps(), 0);
        if (c.message == nullptr) {
            // Accepted input must leave the focus alone.
            EXPECT_EQ(gtk_window_get_focus(window), nullptr);
            continue;
        }
        EXPECT_EQ(title, c.title);
        // A row without a wording still demands the box, its title and the focus; just the text is
        // left open.
        if (*c.message != '\0') {
            EXPECT_EQ(text, c.message);
        }
        EXPECT_EQ(gtk_window_get_focus(window), GuiFindIn(GTK_WIDGET(window), "entry_enter_2_id"));
    }
}

TEST_F(InputCheckTest, AddressOrDomainExactlyOne) {
    const char* kOne = "Нужно указать IP адрес или доменное имя";
    // A lone blank counts as no domain. With exactly one of the two given, the address must also
    // have the right form, which 10.0.0 does not.
    struct Case {
        const char* ip;
        const char* domen;
        const char* message;
    } cases[] = {
        {"", " ", kOne},
        {"10.0.0.1", "host.test", kOne},
        {"10.0.0.1", "", nullptr},
        {"", "host.test", nullptr},
        {"10.0.0", "", "Необходимо задать IP адрес в формате NNN.NNN.NNN.NNN"},
    };
    GtkWindow* window = GTK_WINDOW(dialog_->m_dialog_window);
    gtk_widget_show(GTK_WIDGET(window));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " / " + c.domen);
        GuiSetEntry(dialog_, "entry_enter_2_id", c.ip);
        GuiSetEntry(dialog_, "entry_enter_2_name", c.domen);
        gtk_window_set_focus(window, nullptr);
        std::string text;
        if (c.message != nullptr) {
            GuiOnModal([&](GtkWindow* box) {
                text = GuiMessageText(box);
                GuiRespond(box, GTK_RESPONSE_OK);
            });
        }
        EXPECT_EQ(error_test_ip_or_domen(dialog_, "entry_enter_2_id", "entry_enter_2_name"), c.message != nullptr);
        // Without a refusal no step fills the text, so it has to be still empty.
        EXPECT_EQ(text, c.message ? c.message : "");
        if (c.message != nullptr) {
            // The focus goes to the address entry in each refusal, also when both entries are at
            // fault.
            EXPECT_EQ(gtk_window_get_focus(window), GuiFindIn(GTK_WIDGET(window), "entry_enter_2_id"));
        }
    }
}

TEST_F(InputCheckTest, MakeCatalogReportsAFailureAndReturns) {
    std::string base = MakeTempDir("catalog");
    // None of the three folders exists yet, so the parents have to be created too.
    make_arkem_catalog(dialog_, base + "/a/b/c");
    EXPECT_TRUE(testfiles::Exists(base + "/a/b/c"));
    // The temporary stream closes at the end of the statement. A regular file then stands where
    // the next call would need a folder, so creating "sub" below it must fail.
    std::ofstream(base + "/file") << "x";
    std::string title;
    GuiOnModal([&](GtkWindow* box) {
        title = GuiTitle(box);
        GuiRespond(box, GTK_RESPONSE_OK);
    });
    // The function has to come back after the message; otherwise the checks below would not run.
    make_arkem_catalog(dialog_, base + "/file/sub");
    EXPECT_EQ(title, "Ошибка");
    EXPECT_FALSE(testfiles::Exists(base + "/file/sub"));
}
}  // namespace
