// The admission-list and address-list editors driven in-process over the
// profile configuration dialog: the six kinds of list with add, change,
// delete of the marked rows, marks, OK and Cancel (nested windows too), the
// refusals of the item dialogs, the search, and subjects read from
// certificate files.
#include <functional>

#include "../config/test_table.h"
#include "cfg_fixture.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "qm_file.h"
#include "qm_info.h"
#include "test_pki.h"

namespace {

using Fill = std::function<void(QmDialog*)>;

// Innermost open list window. A client's certificate and queue windows are opened over the client
// window, so the top of the stack changes while a step runs; callers keep the pointer they got.
QmDialog* Top() { return stackAdmitDialog.empty() ? nullptr : stackAdmitDialog.top(); }

// Clicks a list button of the configuration dialog whatever kind of
// initialization is chosen (which buttons a kind enables is the dialog's
// own matter, tested with it).
void ClickListButton(QmDialog* d, const char* button) {
    // Only the configuration dialog has its button enabled by force. Buttons inside a list window
    // are clicked in the state that window left them in.
    if (d == ConfigDialog) gtk_widget_set_sensitive(GTK_WIDGET(GuiObject(d, button, GTK_TYPE_WIDGET)), TRUE);
    GuiClick(d, button);
}

// Opens a list window with the button of the window below, runs the step in
// it and ends it with OK or Cancel.
void InList(QmDialog* below, const char* button, const std::function<void(QmDialog*)>& step, bool ok = true) {
    // The depth before the click is 0 for a window opened from the configuration dialog and 1 for
    // one opened over the client list. The same depth afterwards shows that the window took itself
    // off the stack.
    size_t depth = stackAdmitDialog.size();
    // The step is registered before the click because the click returns only after the modal
    // window has closed. For the same reason the captures by reference are still valid when the
    // step runs.
    GuiOnModal([&](GtkWindow*) {
        QmDialog* w = Top();
        // ASSERT_NE returns from this lambda only, which keeps the lines below from using a null
        // window; the test itself goes on after the click.
        ASSERT_NE(w, nullptr);
        step(w);
        // w still means this window here, even if the step opened and closed further windows above
        // it.
        GuiClick(w, ok ? "button_admit_ok" : "button_admit_cancel");
    });
    ClickListButton(below, button);
    EXPECT_EQ(stackAdmitDialog.size(), depth);
}

// The address window of the button, likewise.
void InAdrs(const char* button, const std::function<void(QmDialog*)>& step, bool ok = true) {
    // Address windows do not nest, so one global pointer takes the place of the stack. It is read
    // inside the step, when the window exists, and must be null again after the click.
    GuiOnModal([&](GtkWindow*) {
        step(AdrsDialog);
        GuiClick(AdrsDialog, ok ? "button_adrs_ok" : "button_adrs_cancel");
    });
    ClickListButton(ConfigDialog, button);
    EXPECT_EQ(AdrsDialog, nullptr);
}

// The item dialog (prefix of its button ids, its global pointer) opened
// with the window's button: filled and confirmed. With a refusal expected
// the message is returned and the dialog cancelled; otherwise "".
std::string Item(QmDialog* w, const char* button, const char* prefix, QmDialog*& slot, const Fill& fill,
                 bool refused = false) {
    std::string message;
    // The prefix "subject_2" gives "button_subject_2_ok" and "button_subject_2_cancel".
    std::string ok = std::string("button_") + prefix + "_ok", cancel = std::string("button_") + prefix + "_cancel";
    GuiOnModal([&](GtkWindow*) {
        // slot is a reference to the global pointer, so this reads the value set when the dialog
        // opened. A copy of the pointer taken at the call would still hold the value from before.
        fill(slot);
        if (refused) {
            // Registered just before OK is clicked, while the item dialog is already open, so that
            // it is the message box raised by that click which gets this step.
            GuiOnModal([&](GtkWindow* box) {
                message = GuiTitle(box) + ": " + GuiMessageText(box);
                GuiRespond(box, GTK_RESPONSE_OK);
            });
        }
        GuiClick(slot, ok.c_str());
        // A refusal leaves the item dialog open with its input, so it has to be cancelled here.
        // After an accepted OK the dialog is gone and there is nothing left to click.
        if (refused) GuiClick(slot, cancel.c_str());
    });
    GuiClick(w, button);
    EXPECT_EQ(slot, nullptr);
    return message;
}

// The check marks in store order, read from column 0. The result has one element per row, so
// comparing it with an expected vector checks the number of rows as well.
std::vector<bool> Marks(QmDialog* w, const char* store_id) {
    std::vector<bool> marks;
    GtkTreeModel* model = GTK_TREE_MODEL(GuiObject(w, store_id, GTK_TYPE_LIST_STORE));
    GtkTreeIter it;
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gboolean mark = FALSE;
        gtk_tree_model_get(model, &it, 0, &mark, -1);
        marks.push_back(mark != FALSE);
    }
    return marks;
}

// The texts of one column in store order. The column must hold strings, since the value is fetched
// into a char pointer; a null text is returned as "".
std::vector<std::string> Column(QmDialog* w, const char* store_id, int column) {
    std::vector<std::string> texts;
    GtkTreeModel* model = GTK_TREE_MODEL(GuiObject(w, store_id, GTK_TYPE_LIST_STORE));
    GtkTreeIter it;
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* text = nullptr;
        gtk_tree_model_get(model, &it, column, &text, -1);
        texts.push_back(text ? text : "");
        // gtk_tree_model_get hands out a copy of the string that the caller has to free; g_free
        // accepts null.
        g_free(text);
    }
    return texts;
}

// Index of the row under the view's cursor, -1 without one.
int CursorRow(QmDialog* w, const char* view_id) {
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(GuiObject(w, view_id, GTK_TYPE_TREE_VIEW)), &path, nullptr);
    // The stores are flat lists, so the first index of the path is the row number. The path
    // belongs to the caller and is freed below.
    int row = path != nullptr ? gtk_tree_path_get_indices(path)[0] : -1;
    if (path != nullptr) gtk_tree_path_free(path);
    return row;
}

// Deletes the marked rows, answering the question with Yes.
void DeleteMarked(QmDialog* w, const char* button, int expected) {
    // The expected number is compared with the count in the question, so 1 must give "(1)". Which
    // rows went is left to the caller to check.
    GuiOnModal([&](GtkWindow* box) {
        EXPECT_EQ(GuiMessageText(box), "Вы действительно хотите удалить (" + std::to_string(expected) +
                                           ") записей из списка?");
        GuiRespond(box, GTK_RESPONSE_YES);
    });
    GuiClick(w, button);
}

// Expected admission entry. The checksum is taken from the subject alone, so a test may set the
// forwarding fields afterwards without computing it again.
QmAdmit Admit(const std::string& subject) {
    QmAdmit a;
    a.subject = subject;
    a.crc = QmFile::MakeCrc32Lower(subject);
    return a;
}

// Expected queue n. Queue 1 signs its output and keeps no tickets, queue 2 keeps tickets in a
// folder and does not sign, and queue 4 does neither. The blank and the semicolon in the folder
// names must survive the dialog and the file.
QmQueue Queue(int n) {
    QmQueue q;
    q.id_queue = "q_" + std::to_string(n);
    q.in_dir = "/tmp/in " + std::to_string(n);
    q.out_dir = "/tmp/out;" + std::to_string(n);
    q.out_sign = n % 2 == 1;
    q.save_ticket = n == 2;
    q.ticket_dir = n == 2 ? "/tmp/tickets" : "";
    q.crc = QmFile::MakeCrc32Lower(q.id_queue);
    return q;
}

// Expected client n. Client 4 is the odd one, inactive and without a password, so changing client
// 2 into it has to switch the flag off and remove "secret_2". The checksum covers the login, not
// the name.
QmAllow Client(int n) {
    QmAllow c;
    c.is_active = n != 4;
    c.name = "Клиент " + std::to_string(n);
    c.login = "login_" + std::to_string(n);
    c.password = n == 4 ? "" : "secret_" + std::to_string(n);
    c.crc = QmFile::MakeCrc32Lower(c.login);
    return c;
}

// Fills of the item dialogs from an expected entry.
Fill FillSubject(const QmAdmit& a) {
    // The entry is captured by value because the returned function outlives the argument, which is
    // often a temporary such as Admit("CN=inner").
    return [a](QmDialog* d) {
        GuiSetEntry(d, "entry_subject_name", a.subject.c_str());
        GuiSetToggle(d, "check_use_next_send", a.use_server);
        GuiSetEntry(d, "entry_subject_send_ip", a.ip.c_str());
        GuiSetEntry(d, "entry_subject_send_domen", a.domen.c_str());
        d->SpinSet("adjustment_subject_send_port", a.port);
    };
}
Fill FillSubject2(const QmAdmit& a) {
    // This form of the item dialog has its own entry id and takes a subject without forwarding
    // data. It is reached through the same SubjectDialog pointer as the full form.
    return [a](QmDialog* d) { GuiSetEntry(d, "entry_subject_name_2", a.subject.c_str()); };
}
Fill FillQueue(const QmQueue& q) {
    return [q](QmDialog* d) {
        GuiSetEntry(d, "entry_id_queue", q.id_queue.c_str());
        GuiSetEntry(d, "entry_in_dir", q.in_dir.c_str());
        GuiSetEntry(d, "entry_out_dir", q.out_dir.c_str());
        // Toggle and folder are written even when they are off and empty. When queue 2 is changed
        // into queue 4 this is what clears "/tmp/tickets".
        GuiSetToggle(d, "check_use_ticket_dir", q.save_ticket);
        GuiSetEntry(d, "entry_ticket_dir", q.ticket_dir.c_str());
        GuiSetToggle(d, "check_use_out_sign", q.out_sign);
        GuiSetToggle(d, "check_use_out_ticket_sign", q.out_ticket_sign);
    };
}
Fill FillClient(const QmAllow& c) {
    return [c](QmDialog* d) {
        GuiSetToggle(d, "check_allow_active", c.is_active);
        GuiSetEntry(d, "entry_allow_name", c.name.c_str());
        GuiSetEntry(d, "entry_allow_login", c.login.c_str());
        GuiSetEntry(d, "entry_allow_password", c.password.c_str());
    };
}

// Fixture of the list tests. Configure() drives one visit to the configuration dialog, Saved()
// gives the settings it left in memory, and ExpectSaved() compares these and the files on disk
// with the expected settings.
class ListsTest : public ConfiguratorTest {
protected:
    // Client passwords are stored scrambled with the substitution table and
    // the time of scrambling: one fixed second makes the files comparable
    // with the writer's.
    void Prepare() override {
        // SetUp calls Prepare before it starts the configurator, so table and clock are in place
        // for whatever it writes. ExpectFiles runs in the same process and therefore scrambles
        // with the same table and second.
        UseTestSubstTable();
        QmSetClock([]() -> time_t { return 1780000000; });
    }
    void TearDown() override {
        // The configurator is stopped first, while the fixed clock is still set. Removing the
        // clock afterwards keeps it from reaching later tests in the same process.
        ConfiguratorTest::TearDown();
        QmSetClock(nullptr);
    }

    // Opens the configuration dialog of the default profile, runs the step
    // and ends it with "Сохранить" or "Отмена".
    void Configure(const std::function<void()>& step, bool save = true) {
        // Row 0 has to be selected before the button is pressed; it is the profile that Saved()
        // reads as profiles[0].
        GuiSelectRow(ProfileDialog, "profile_view", 0);
        GuiOnModal([&](GtkWindow*) {
            step();
            GuiClick(ConfigDialog, save ? "button_config_ok" : "button_config_cancel");
        });
        GuiClick(ProfileDialog, "button_profile_configure");
        EXPECT_EQ(ConfigDialog, nullptr);
        // Catches a registered step that did not run, for example one waiting for a message box
        // that never appeared.
        EXPECT_EQ(GuiPendingSteps(), 0);
    }

    // A reference to the live settings, which the next save changes. Tests that need a fixed
    // starting point copy it into a QmConfig of their own.
    QmConfig& Saved() { return Context->profiles[0].profile_config; }

    // The profile file equals the library writer's output of the profile now
    // in memory, and the profile holds the expected settings.
    void ExpectSaved(const QmConfig& expected) {
        // Memory and disk are compared separately, so a change that reaches the profile but not
        // its file fails too. Only profile 0 is passed on, so the configuration file must list
        // exactly this one profile.
        EXPECT_TRUE(Saved() == expected);
        ExpectFiles({Context->profiles[0]});
    }
};

// One kind of list: how its window opens, its item dialog, three entries
// (the second changed to the fourth) and where the list lies in a profile.
struct KindCase {
    // Compared with the window's m_kind. Kinds 0 to 3 also index the table of opening buttons,
    // while 4 and 5 are the lists inside a client and are reached through the client window.
    uint32_t kind;
    const char* store;
    const char* view;
    const char* toggle;
    const char* prefix;
    // Address of the global dialog pointer, not its value: the dialog does not exist yet when the
    // table is built, and the pointer changes with each opening.
    QmDialog** slot;
    std::function<Fill(int)> fill;  // entries 1-3, and 4 the change of 2
    std::function<void(QmConfig&, int)> expect;  // appends entry n to the list in the profile
};

}  // namespace

// Runs the same editing steps over the six kinds. The expected settings grow from kind to kind and
// are compared whole after each save, so an edit that disturbs a list filled earlier is noticed.
TEST_F(ListsTest, EveryKindAddsChangesDeletesMarkedRowsAndKeepsOnlyOk) {
    ASSERT_TRUE(started_);
    // Saving without a change stores what the dialog shows in the profile. The base copied below
    // then differs from later saves just by the lists edited here.
    Configure([] {});  // the shown defaults
    QmConfig base = Saved();
    QmAdmit forwarded = Admit("CN=Пользователь 4");
    forwarded.use_server = true;
    forwarded.domen = "next.example";
    forwarded.port = 9000;
    // For kind 0 entry 4 also turns on forwarding, with a domain name and a port. The IP address
    // stays empty because the dialog refuses both together.
    auto subject = [&](int n) { return n == 4 ? forwarded : Admit("CN=Пользователь " + std::to_string(n)); };
    auto client_of = [](QmConfig& c) -> QmAllow& {
        // Mirrors the step below that adds Client(1) when the client window is empty. In table
        // order kind 3 has already left clients 1 and 4, so the inner lists of kinds 4 and 5 go to
        // client 1.
        if (c.fs_allow.empty()) c.fs_allow.push_back(Client(1));
        return c.fs_allow[0];
    };
    // Kinds 1 and 4 use the same widgets and item dialog, and so do 2 and 5; they differ in the
    // list behind them. That is why the steps check m_kind as well as the rows.
    std::vector<KindCase> cases = {
        {0, "admit_list_store", "admit_view", "admit_view_toggle", "subject", &SubjectDialog,
         [&](int n) { return FillSubject(subject(n)); }, [&](QmConfig& c, int n) { c.admit.push_back(subject(n)); }},
        {1, "admit_list_store", "admit_view_2", "admit_view_2_toggle", "subject_2", &SubjectDialog,
         [](int n) { return FillSubject2(Admit("CN=gw " + std::to_string(n))); },
         [](QmConfig& c, int n) { c.gw_admit.push_back(Admit("CN=gw " + std::to_string(n))); }},
        {2, "queue_list_store", "queue_view", "queue_view_toggle", "queue", &QueueDialog,
         [](int n) { return FillQueue(Queue(n)); }, [](QmConfig& c, int n) { c.fc_queue.push_back(Queue(n)); }},
        {3, "allow_list_store", "allow_view", "allow_view_toggle", "allow", &AllowDialog,
         [](int n) { return FillClient(Client(n)); }, [](QmConfig& c, int n) { c.fs_allow.push_back(Client(n)); }},
        {4, "admit_list_store", "admit_view_2", "admit_view_2_toggle", "subject_2", &SubjectDialog,
         [](int n) { return FillSubject2(Admit("CN=fs " + std::to_string(n))); },
         [&](QmConfig& c, int n) { client_of(c).fs_admit.push_back(Admit("CN=fs " + std::to_string(n))); }},
        {5, "queue_list_store", "queue_view", "queue_view_toggle", "queue", &QueueDialog,
         [](int n) { return FillQueue(Queue(n)); }, [&](QmConfig& c, int n) { client_of(c).fs_queue.push_back(Queue(n)); }},
    };
    static const char* const open_buttons[] = {"button_admission_list", "button_gw_admission_list", "button_fc_queue",
                                               "button_fs_allow"};
    QmConfig expected = base;
    for (const KindCase& k : cases) {
        SCOPED_TRACE("kind " + std::to_string(k.kind));
        // The list step: three entries, the second changed, the third marked
        // and deleted while the first is selected.
        auto edit = [&](QmDialog* w) {
            EXPECT_EQ(w->m_kind, k.kind);
            EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(GuiObject(w, "button_box_admit", GTK_TYPE_WIDGET))), k.kind == 3);
            // *k.slot passes the global pointer itself, as Item needs a reference that follows the
            // dialog's opening and closing.
            for (int n = 1; n <= 3; ++n) EXPECT_EQ(Item(w, "button_admit_add", k.prefix, *k.slot, k.fill(n)), "");
            // Row 1 is entry 2. After the change the rows are 1, 4, 3, so path "2" below marks
            // entry 3.
            GuiSelectRow(w, k.view, 1);
            EXPECT_EQ(Item(w, "button_admit_rename", k.prefix, *k.slot, k.fill(4)), "");
            GuiToggleCell(w, k.toggle, "2");
            EXPECT_EQ(Marks(w, k.store), (std::vector<bool>{false, false, true}));
            // The selection is moved to row 0 while the mark stays on row 2. Deletion must follow
            // the mark: entries 1 and 4 remain, hence the two marks expected next.
            GuiSelectRow(w, k.view, 0);
            DeleteMarked(w, "button_admit_delete", 1);
            GuiClick(w, "button_admit_select_all");
            EXPECT_EQ(Marks(w, k.store), (std::vector<bool>{true, true}));
            GuiClick(w, "button_admit_unselect_all");
            EXPECT_EQ(Marks(w, k.store), (std::vector<bool>{false, false}));
            GuiShot(w->m_dialog_window, "kind" + std::to_string(k.kind));
        };
        // Cancel drops everything; OK keeps it until "Сохранить".
        Configure([&] {
            if (k.kind < 4) {
                // The same steps run twice, first ended with Cancel. If the cancelled run left its
                // two rows behind, the second would find five rows, not three, and the comparison
                // of marks would fail.
                InList(ConfigDialog, open_buttons[k.kind], edit, false);
                InList(ConfigDialog, open_buttons[k.kind], edit);
                return;
            }
            InList(ConfigDialog, "button_fs_allow", [&](QmDialog* outer) {
                // The client window must hold a client before an inner list can be opened. Adding
                // one only to an empty list avoids a second client with the login "login_1".
                if (Column(outer, "allow_list_store", 1).empty()) {
                    Item(outer, "button_admit_add", "allow", AllowDialog, FillClient(Client(1)));
                }
                GuiSelectRow(outer, "allow_view", 0);
                InList(outer, k.kind == 4 ? "button_admit_cert" : "button_admit_queue", edit);
            });
        });
        // Entry 2 was replaced by 4 and entry 3 deleted, so 1 and 4 are left, in this order.
        k.expect(expected, 1);
        k.expect(expected, 4);
        ExpectSaved(expected);
    }
    // The client list shows whether a password is set, never the password.
    Configure([&] {
        InList(ConfigDialog, "button_fs_allow", [&](QmDialog* w) {
            // The remaining clients are 1, active and with a password, and 4, inactive and without
            // one. Both columns therefore read yes for the first row and no for the second.
            EXPECT_EQ(Column(w, "allow_list_store", 3), (std::vector<std::string>{"Да", "Нет"}));
            EXPECT_EQ(Column(w, "allow_list_store", 4), (std::vector<std::string>{"Да", "Нет"}));
        }, false);
    }, false);
}

// The inner window's OK hands its list to the client window, not to the profile. The test changes
// just the way the client window ends and looks at what was saved.
TEST_F(ListsTest, ClientListsSurviveOnlyWhenBothWindowsEndWithOk) {
    ASSERT_TRUE(started_);
    Configure([] {
        InList(ConfigDialog, "button_fs_allow",
               [](QmDialog* w) { Item(w, "button_admit_add", "allow", AllowDialog, FillClient(Client(1))); });
    });
    auto add_cert = [](bool outer_ok) {
        InList(ConfigDialog, "button_fs_allow", [](QmDialog* outer) {
            // Without a selected client the inner lists do not open.
            GuiOnModal([](GtkWindow* box) {
                EXPECT_EQ(GuiMessageText(box),
                          "Для редактирования списка сертификатов необходимо выбрать в списке запись клиента");
                GuiRespond(box, GTK_RESPONSE_OK);
            });
            // The client window has just been opened and no row was selected in it, so the click
            // must bring the message in place of the inner list.
            GuiClick(outer, "button_admit_cert");
            GuiSelectRow(outer, "allow_view", 0);
            InList(outer, "button_admit_cert", [](QmDialog* inner) {
                // The client window and the certificate window over it are both on the stack.
                EXPECT_EQ(stackAdmitDialog.size(), 2u);
                Item(inner, "button_admit_add", "subject_2", SubjectDialog, FillSubject2(Admit("CN=inner")));
            });
        }, outer_ok);
    };
    // The configuration dialog itself is saved here, so the loss of the entry can come only from
    // cancelling the client window.
    Configure([&] { add_cert(false); });
    EXPECT_TRUE(Saved().fs_allow.at(0).fs_admit.empty());
    Configure([&] { add_cert(true); });
    // Exactly one entry: the cancelled attempt must not have left a first "CN=inner" behind.
    EXPECT_EQ(Saved().fs_allow.at(0).fs_admit, std::vector<QmAdmit>{Admit("CN=inner")});
    EXPECT_TRUE(stackAdmitDialog.empty());
}

// Feeds the item dialogs accepted and refused input and compares the messages. The list windows
// opened here and the configuration dialog are cancelled, so nothing is carried from one window to
// the next.
TEST_F(ListsTest, ItemDialogsRefuseBadInput) {
    ASSERT_TRUE(started_);
    const std::string ip_or_domen = "Сообщение: Нужно указать IP адрес или доменное имя";
    struct SubjectCase {
        const char* ip;
        const char* domen;
        int port;
        // Empty means that the input is accepted; otherwise it is the title and text of the
        // expected message, joined as Item returns them.
        std::string refusal;
    };
    // Forwarding needs a port and exactly one of IP address and domain name. Both given and
    // neither given bring the same message.
    const SubjectCase subjects[] = {
        {"", "next.example", 9000, ""},
        {"", "next.example", 0, "Сообщение: Необходимо задать номер порта для соединения"},
        {"10.0.0.9", "next.example", 9000, ip_or_domen},
        {"", "", 9000, ip_or_domen},
    };
    struct AddressCase {
        // Chooses the window to open and with it the rules: a virtual address needs a prefix
        // length, an ordinary one must come without it.
        bool is_virtual;
        const char* ip;
        const char* domen;
        const char* net;
        std::string refusal;
    };
    const std::string ip_domen_net = "Сообщение: Нужно указать IP адрес или доменное имя или подсеть";
    const std::string need_net = "Сообщение: Необходимо задать подсеть в формате NNN.NNN.NNN.0/24";
    const AddressCase addresses[] = {
        {true, "10.0.0.1/24", "", "", ""},
        {true, "10.0.0.1", "", "", "Сообщение: Необходимо задать IP адрес и подсеть в формате NNN.NNN.NNN.NNN/24"},
        {false, "", "", "10.0.0.0/24", ""},
        {false, "", "", "10.0.0.1/24", need_net},
        {false, "10.0.0.1", "", "", ""},
        {false, "10.0.0.1/24", "", "", "Сообщение: Необходимо задать IP адрес в формате NNN.NNN.NNN.NNN"},
        {false, "", "host.example", "", ""},
        {false, "10.0.0.1", "", "10.0.0.0/24", ip_domen_net},
        {false, "", "", "", ip_domen_net},
    };
    Configure([&] {
        InList(ConfigDialog, "button_admission_list", [&](QmDialog* w) {
            for (const SubjectCase& c : subjects) {
                SCOPED_TRACE(std::string(c.ip) + "|" + c.domen + "|" + std::to_string(c.port));
                EXPECT_EQ(Item(w, "button_admit_add", "subject", SubjectDialog, [&](QmDialog* d) {
                              // The subject is the same in each round, but only the first case is
                              // accepted, so "CN=x" enters the list once.
                              GuiSetEntry(d, "entry_subject_name", "CN=x");
                              GuiSetToggle(d, "check_use_next_send", true);
                              // Turning forwarding on must enable the port field at once, before
                              // the address is filled in.
                              EXPECT_TRUE(gtk_widget_get_sensitive(
                                  GTK_WIDGET(GuiObject(d, "spin_subject_send_port", GTK_TYPE_WIDGET))));
                              GuiSetEntry(d, "entry_subject_send_ip", c.ip);
                              GuiSetEntry(d, "entry_subject_send_domen", c.domen);
                              d->SpinSet("adjustment_subject_send_port", c.port);
                          }, !c.refusal.empty()),
                          c.refusal);
            }
        }, false);
        // Queue ids are unique within one list, logins within the clients.
        InList(ConfigDialog, "button_fc_queue", [&](QmDialog* w) {
            EXPECT_EQ(Item(w, "button_admit_add", "queue", QueueDialog, FillQueue(Queue(1))), "");
            EXPECT_EQ(Item(w, "button_admit_add", "queue", QueueDialog, FillQueue(Queue(1)), true),
                      "Ошибка: Такая очередь уже существует.\nИзмените значение идентификатора.");
            // Its folders are given from "/".
            for (std::string QmQueue::*folder : {&QmQueue::in_dir, &QmQueue::out_dir, &QmQueue::ticket_dir}) {
                // Each round starts from a fresh Queue(2), so one folder at a time is wrong. Its
                // id is not in the list yet, and it keeps tickets, which makes its ticket folder
                // count.
                QmQueue q = Queue(2);
                q.*folder = "relative/folder";
                EXPECT_EQ(Item(w, "button_admit_add", "queue", QueueDialog, FillQueue(q), true),
                          "Сообщение: Необходимо задать путь к каталогу от корня (начиная с \"/\")");
            }
        }, false);
        InList(ConfigDialog, "button_fs_allow", [&](QmDialog* w) {
            for (int n = 1; n <= 2; ++n) {
                Item(w, "button_admit_add", "allow", AllowDialog, FillClient(Client(n)));
                GuiSelectRow(w, "allow_view", n - 1);
                InList(w, "button_admit_queue", [](QmDialog* inner) {
                    // Both clients get a queue "q_1" and both must be accepted: the id has to be
                    // unique within one client's list, not across clients.
                    EXPECT_EQ(Item(inner, "button_admit_add", "queue", QueueDialog, FillQueue(Queue(1))), "");
                });
            }
            GuiSelectRow(w, "allow_view", 0);
            EXPECT_EQ(Item(w, "button_admit_rename", "allow", AllowDialog, [](QmDialog* d) {
                          // Confirming with the login unchanged must succeed, so the check for
                          // duplicates may not count the row being changed. The password field
                          // must hide its text.
                          EXPECT_EQ(d->GetEntry("entry_allow_login"), std::string("login_1"));
                          EXPECT_FALSE(gtk_entry_get_visibility(
                              GTK_ENTRY(GuiObject(d, "entry_allow_password", GTK_TYPE_ENTRY))));
                      }),
                      "");
            // Row 0 is still selected, and "login_2" belongs to the client in row 1.
            EXPECT_EQ(Item(w, "button_admit_rename", "allow", AllowDialog,
                           [](QmDialog* d) { GuiSetEntry(d, "entry_allow_login", "login_2"); }, true),
                      "Ошибка: Такой логин уже существует.\nИзмените значение логина.");
            // rfind with position 0 matches only at the start of the text, so this checks how the
            // message begins and leaves its remainder open. The login tried has capitals and a
            // hyphen.
            EXPECT_EQ(Item(w, "button_admit_add", "allow", AllowDialog,
                           [](QmDialog* d) {
                               GuiSetEntry(d, "entry_allow_name", "x");
                               GuiSetEntry(d, "entry_allow_login", "Login-X");
                           },
                           true)
                          .rfind("Ошибка: Идентификатор", 0),
                      0u);
        });
        for (const AddressCase& c : addresses) {
            SCOPED_TRACE(std::string(c.ip) + "|" + c.domen + "|" + c.net);
            // Each case gets a window of its own, ended with Cancel, so an accepted address is not
            // in the list when the next case is tried.
            InAdrs(c.is_virtual ? "button_gw_client_list_virtual" : "button_gw_server_list_adrs", [&](QmDialog* w) {
                EXPECT_EQ(Item(w, "button_adrs_add", "address", AddressDialog, [&](QmDialog* d) {
                              EXPECT_EQ(gtk_widget_get_sensitive(
                                            GTK_WIDGET(GuiObject(d, "entry_address_net", GTK_TYPE_WIDGET))),
                                        !c.is_virtual);
                              EXPECT_EQ(std::string(d->GetLabel("label_address_ip")),
                                        c.is_virtual ? "xxx.xxx.xxx.xxx/nn" : "");
                              GuiSetEntry(d, "entry_address_ip", c.ip);
                              // Name and subnet do not apply to virtual addresses, where the
                              // subnet field is disabled, so these two are left untouched.
                              if (!c.is_virtual) {
                                  GuiSetEntry(d, "entry_address_domen", c.domen);
                                  GuiSetEntry(d, "entry_address_net", c.net);
                              }
                          }, !c.refusal.empty()),
                          c.refusal);
            }, false);
        }
    }, false);
}

// Edits the four address lists one after another. The whole settings are compared after each save,
// so an entry that lands in a neighbouring list fails the test.
TEST_F(ListsTest, AddressListsEditTheirOwnListOnly) {
    ASSERT_TRUE(started_);
    Configure([] {});
    QmConfig expected = Saved();
    auto entry = [](const char* ip, const char* domen, const char* net, const char* name) {
        QmListAdrs a;
        a.ip = ip;
        a.domen = domen;
        a.net = net;
        a.name = name;
        return a;
    };
    auto fill = [](const QmListAdrs& a) {
        return [a](QmDialog* d) {
            GuiSetEntry(d, "entry_address_ip", a.ip.c_str());
            GuiSetEntry(d, "entry_address_domen", a.domen.c_str());
            GuiSetEntry(d, "entry_address_net", a.net.c_str());
            GuiSetEntry(d, "entry_address_name", a.name.c_str());
        };
    };
    struct AdrsCase {
        const char* button;
        // Points into expected, so adding to it below changes the very settings that ExpectSaved
        // compares.
        std::vector<QmListAdrs>* list;
        std::vector<QmListAdrs> entries;  // three added, the second changed into the fourth
    };
    // The changes also cross from one sort of address to another: in the first list a host name
    // becomes a subnet, in the second an IP address becomes a host name.
    std::vector<AdrsCase> cases = {
        {"button_gw_client_list_adrs", &expected.gw_client_dev.list_adrs,
         {entry("10.1.0.1", "", "", "а"), entry("", "host.example", "", "б"), entry("", "", "10.2.0.0/16", "в"),
          entry("", "", "10.3.0.0/24", "г")}},
        {"button_gw_server_list_adrs", &expected.gw_server_dev.list_adrs,
         {entry("10.4.0.1", "", "", "a"), entry("10.4.0.2", "", "", "b"), entry("10.4.0.3", "", "", "c"),
          entry("", "other.example", "", "d")}},
        {"button_gw_client_list_virtual", &expected.gw_client_dev.list_virtual,
         {entry("10.8.0.1/24", "", "", "v1"), entry("10.8.0.2/24", "", "", "v2"), entry("10.8.0.3/24", "", "", "v3"),
          entry("10.9.0.2/24", "", "", "v4")}},
        {"button_gw_server_list_virtual", &expected.gw_server_dev.list_virtual,
         {entry("10.8.1.1/24", "", "", "s1"), entry("10.8.1.2/24", "", "", "s2"), entry("10.8.1.3/24", "", "", "s3"),
          entry("10.9.1.2/24", "", "", "s4")}},
    };
    for (AdrsCase& c : cases) {
        SCOPED_TRACE(c.button);
        auto edit = [&](QmDialog* w) {
            for (int n = 0; n < 3; ++n) Item(w, "button_adrs_add", "address", AddressDialog, fill(c.entries[n]));
            GuiSelectRow(w, "adrs_view", 1);
            Item(w, "button_adrs_rename", "address", AddressDialog, [&](QmDialog* d) {
                EXPECT_EQ(GuiTitle(GTK_WINDOW(d->m_dialog_window)), "Изменение данных пользователя");
                // The name already in the field shows that the dialog was opened on the selected
                // row 1.
                EXPECT_EQ(d->GetEntry("entry_address_name"), c.entries[1].name);
                GuiSetEntry(d, "entry_address_ip", "");
                GuiSetEntry(d, "entry_address_domen", "");
                GuiSetEntry(d, "entry_address_net", "");
                // The fill writes the empty fields too. If "host.example" stayed beside the new
                // subnet, the dialog would refuse the entry for having two of the three.
                fill(c.entries[3])(d);
            });
            GuiOnModal([](GtkWindow* box) {
                EXPECT_EQ(GuiMessageText(box), "Удаляемые записи нужно отметить в колонке [v]");
                GuiRespond(box, GTK_RESPONSE_OK);
            });
            // Row 1 is selected but no row is marked. Deletion goes by marks, so a hint appears
            // and the rows stay.
            GuiClick(w, "button_adrs_delete");
            GuiToggleCell(w, "adrs_view_toggle", "2");
            GuiSelectRow(w, "adrs_view", 0);
            DeleteMarked(w, "button_adrs_delete", 1);
            GuiClick(w, "button_adrs_select_all");
            EXPECT_EQ(Marks(w, "adrs_list_store"), (std::vector<bool>{true, true}));
            GuiClick(w, "button_adrs_unselect_all");
            EXPECT_EQ(Marks(w, "adrs_list_store"), (std::vector<bool>{false, false}));
            GuiShot(w->m_dialog_window, "");
        };
        Configure([&] {
            // As with the admission lists, rows left over from the cancelled run would show up in
            // the marks and in the saved list of the second run.
            InAdrs(c.button, edit, false);
            InAdrs(c.button, edit);
        });
        c.list->push_back(c.entries[0]);
        c.list->push_back(c.entries[3]);
        ExpectSaved(expected);
    }
    // "Отметить все" and "Удалить" with Yes empty a list.
    Configure([&] {
        InAdrs("button_gw_client_list_adrs", [](QmDialog* w) {
            GuiClick(w, "button_adrs_select_all");
            // The first case left two entries in this list, which is the number the question must
            // show.
            DeleteMarked(w, "button_adrs_delete", 2);
            EXPECT_TRUE(Marks(w, "adrs_list_store").empty());
        });
    });
    expected.gw_client_dev.list_adrs.clear();
    ExpectSaved(expected);
}

// Searches three clients, rows 0 to 2, by masks in which * stands for a run of characters and ?
// for one. Rows 0 and 2 share a stem in different case; row 1 does not match it.
TEST_F(ListsTest, SearchIgnoresCaseOfCyrillicAndResetsOnAnotherMask) {
    ASSERT_TRUE(started_);
    Configure([] {
        InList(ConfigDialog, "button_fs_allow", [](QmDialog* w) {
            for (const char* name : {"Иванов", "Петров", "ИВАНОВА"}) {
                Item(w, "button_admit_add", "allow", AllowDialog, [&](QmDialog* d) {
                    GuiSetEntry(d, "entry_allow_name", name);
                    // Logins must be unique, and the search goes by name, so the address of each
                    // literal serves as a login: distinct and made of digits only.
                    GuiSetEntry(d, "entry_allow_login", std::to_string(reinterpret_cast<uintptr_t>(name)).c_str());
                });
            }
            GuiSetEntry(w, "entry_admit_filter", "иван*");
            GuiClick(w, "button_admit_find");
            EXPECT_TRUE(w->m_found);
            EXPECT_EQ(CursorRow(w, "allow_view"), 0);
            EXPECT_EQ(init_admit_filter, (QmTexts{"иван*"}));
            EXPECT_EQ(w->GetEntry("entry_admit_filter"), std::string("иван*"));
            // The search goes on from row 0 and passes over row 1, which does not match.
            GuiClick(w, "button_admit_next");
            EXPECT_EQ(CursorRow(w, "allow_view"), 2);
            GuiClick(w, "button_admit_next");  // nothing further
            // After the last match the search ends and does not start over at row 0; the
            // remembered mask is cleared with it.
            EXPECT_FALSE(w->m_found);
            EXPECT_TRUE(w->m_str_1.empty());

            // Starts a new search with the mask still in the entry, so that the cursor is on row 0
            // and a search is under way when the mask changes.
            GuiClick(w, "button_admit_find");
            GuiSetEntry(w, "entry_admit_filter", "петр?в");
            GuiClick(w, "button_admit_next");  // another mask without "Найти"
            EXPECT_FALSE(w->m_found);
            // Row 1 matches the new mask, yet the cursor stays on row 0: going on with a changed
            // mask only ends the old search.
            EXPECT_EQ(CursorRow(w, "allow_view"), 0);

            GuiSetEntry(w, "entry_admit_filter", "*ИВАН*");
            // Row 1 does not match the mask and is marked by hand first. Marking the found rows
            // adds to existing marks, hence three; after the marks are cleared the same button
            // gives rows 0 and 2 only.
            GuiToggleCell(w, "allow_view_toggle", "1");
            GuiClick(w, "button_admit_select_find");
            EXPECT_EQ(Marks(w, "allow_list_store"), (std::vector<bool>{true, true, true}));
            GuiClick(w, "button_admit_unselect_all");
            GuiClick(w, "button_admit_select_find");
            EXPECT_EQ(Marks(w, "allow_list_store"), (std::vector<bool>{true, false, true}));
            GuiSetEntry(w, "entry_admit_filter", "нет такого");
            GuiClick(w, "button_admit_find");
            EXPECT_FALSE(w->m_found);
        }, false);
    }, false);
}

// Takes the subject from a certificate file chosen with the icon of the entry. A readable file
// fills the field, and an unreadable one brings an error and leaves the field as it was.
TEST_F(ListsTest, SubjectComesFromADerCertificateFile) {
    ASSERT_TRUE(started_);
    ASSERT_FALSE(TestPki().empty());
    std::string der = home_ + "/client cert.der", junk = home_ + "/junk.der";
    ASSERT_EQ(RunShell("openssl x509 -in '" + TestPki() + "/client/cert.pem' -outform DER -out '" + der + "'"), 0);
    { std::ofstream(junk) << "not a certificate"; }
    // The expected text comes from the library's reading of the same file. The check below makes
    // sure that it really holds the Cyrillic name, so that two empty texts cannot pass as equal.
    std::string expected = get_subject_from_parsed_cert(der);
    ASSERT_NE(expected.find("Клиент"), std::string::npos);

    auto press = [](QmDialog* d, const char* entry_id, const std::string& path, bool error) {
        GuiOnModal([=](GtkWindow* chooser) {
            EXPECT_EQ(GuiTitle(chooser), "Окно выбора имени файла с сертификатом");
            if (error) {
                // The step for the error box is registered before the chooser is accepted, because
                // the box appears while that answer is being handled.
                GuiOnModal([](GtkWindow* box) {
                    EXPECT_EQ(GuiTitle(box), "Ошибка");
                    EXPECT_FALSE(GuiMessageText(box).empty());
                    GuiRespond(box, GTK_RESPONSE_OK);
                });
            }
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
            gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
            // The chooser takes the path in the background, so accepting at once could return no
            // file or another one. The loop runs pending events, sleeps 2 ms when there are none,
            // and ends after five seconds at the latest.
            for (;;) {
                gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                bool same = now != nullptr && path == now;
                g_free(now);
                if (same || g_get_monotonic_time() > deadline) break;
                if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
            }
            GuiRespond(chooser, GTK_RESPONSE_ACCEPT);
        });
        GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
        // The emission returns only after the chooser has been answered, so the event can be freed
        // right behind it and the caller can check the entry at once.
        g_signal_emit_by_name(GuiObject(d, entry_id, GTK_TYPE_ENTRY), "icon-press", GTK_ENTRY_ICON_SECONDARY, event);
        gdk_event_free(event);
    };
    Configure([&] {
        InList(ConfigDialog, "button_admission_list", [&](QmDialog* w) {
            Item(w, "button_admit_add", "subject", SubjectDialog, [&](QmDialog* d) {
                press(d, "entry_subject_name", der, false);
                EXPECT_EQ(d->GetEntry("entry_subject_name"), expected);
                // The field already holds a good subject, and the failed reading must not replace
                // it.
                press(d, "entry_subject_name", junk, true);
                EXPECT_EQ(d->GetEntry("entry_subject_name"), expected);
            });
        });
        InList(ConfigDialog, "button_gw_admission_list", [&](QmDialog* w) {
            Item(w, "button_admit_add", "subject_2", SubjectDialog, [&](QmDialog* d) {
                // The reverse order for the second form: typed text survives the junk file, and
                // the real certificate then replaces it.
                GuiSetEntry(d, "entry_subject_name_2", "before");
                press(d, "entry_subject_name_2", junk, true);
                EXPECT_EQ(d->GetEntry("entry_subject_name_2"), std::string("before"));
                press(d, "entry_subject_name_2", der, false);
            });
        });
    });
    // Exactly one entry, whose checksum must fit the subject read from the file and not a text
    // typed earlier.
    EXPECT_EQ(Saved().admit, std::vector<QmAdmit>{Admit(expected)});
    EXPECT_EQ(Saved().gw_admit, std::vector<QmAdmit>{Admit(expected)});
}
