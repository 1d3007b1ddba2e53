// The action list of the configuration dialog and the action editors,
// driven in-process: the list operations as one table of steps, the
// refusals of every editor, the spin ranges and the TLS rule, Cancel at each
// level, and the profile file after "Сохранить".
#include <fstream>
#include <functional>
#include <map>

#include "../config/test_table.h"
#include "cfg_fixture.h"
#include "qm_info.h"
#include "qm_reports.h"

namespace {

// Reads through ConfigDialog without a check, so it may be called only while that dialog is open,
// which means inside the step given to Configure.
QmConfig* Working() { return static_cast<QmConfig*>(ConfigDialog->m_user_data); }
GtkListStore* ActionStore() {
    return GTK_LIST_STORE(GuiObject(ConfigDialog, "active_list_store", GTK_TYPE_LIST_STORE));
}

// The actions as the list shows them: "active|type text|name".
std::vector<std::string> ActionRows(const std::vector<QmAction>& actions) {
    std::vector<std::string> rows;
    for (const QmAction& a : actions) {
        rows.push_back(std::string(a.is_active ? "1" : "0") + "|" + get_action_txt_type(a.type) + "|" + a.name);
    }
    return rows;
}
// The names come from the working actions and not from the list store, so a test that also cares
// about the rows on screen has to compare StoreRows with ActionRows as well.
std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const QmAction& a : Working()->actions) names.push_back(a.name);
    return names;
}

// The old selection is dropped first, so the rows given are the whole selection afterwards and an
// empty vector means that no row is selected. Several rows stay selected together only because the
// view allows a multiple selection.
void Select(const std::vector<int>& rows) {
    auto* view = GTK_TREE_VIEW(GuiObject(ConfigDialog, "active_view", GTK_TYPE_TREE_VIEW));
    GtkTreeSelection* selection = gtk_tree_view_get_selection(view);
    gtk_tree_selection_unselect_all(selection);
    for (int row : rows) {
        // The -1 ends the variable argument list of indices. Selecting does not take over the
        // path, so it is freed in each round.
        GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
        gtk_tree_selection_select_path(selection, path);
        gtk_tree_path_free(path);
    }
}

// Sets just the three fields that the list shows. The parts for the single action types keep the
// defaults of QmAction, which the expected values of the tests rely on.
QmAction MakeAction(const char* type, const char* name, bool active) {
    QmAction a;
    a.type = type;
    a.name = name;
    a.is_active = active;
    return a;
}

void SetCombo(QmDialog* d, const char* id, const char* active_id) {
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(GuiObject(d, id, GTK_TYPE_COMBO_BOX)), active_id);
}
// GTK clamps the value to the range of the spin button's adjustment, so a number outside the range
// would arrive as the nearest limit.
void SetSpin(QmDialog* d, const char* id, int value) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(GuiObject(d, id, GTK_TYPE_SPIN_BUTTON)), value);
}
// Reads the limit from the adjustment, since that is the object which bounds what the spin button
// accepts.
double Upper(QmDialog* d, const char* adjustment) {
    return gtk_adjustment_get_upper(GTK_ADJUSTMENT(GuiObject(d, adjustment, GTK_TYPE_ADJUSTMENT)));
}
// This is the widget's own flag. It says nothing about a parent that may be insensitive, which is
// what the TLS rule needs: the entry itself must be switched.
bool Sensitive(QmDialog* d, const char* id) {
    return gtk_widget_get_sensitive(GTK_WIDGET(GuiObject(d, id, GTK_TYPE_WIDGET)));
}

// Answers the next message box with the response and keeps its title and text.
struct Box {
    std::string title, text;
};
// Only registers the answer, so it has to be called before the click that opens the box: the click
// does not return until the box is answered. The response is copied, but the box is held by
// reference and must outlive the step.
void AnswerBox(Box& box, int response = GTK_RESPONSE_OK) {
    GuiOnModal([&box, response](GtkWindow* window) {
        box.title = GuiTitle(window);
        box.text = GuiMessageText(window);
        GuiRespond(window, response);
    });
}

// Answers the next dialog_active: the type (none when null), the name, a
// further step, then OK or "Отмена".
void AnswerActive(const char* type, const char* name, bool ok = true, std::function<void()> more = {}) {
    // Captures by value, because this function returns before the dialog opens. For the type and
    // the name only the pointers are copied, so the texts behind them must live until the dialog
    // has been answered; the same goes for whatever the further step holds by reference.
    GuiOnModal([=](GtkWindow*) {
        // With a null type the combo keeps what the dialog set by itself: the type of the action
        // when changing one, no choice for a new one.
        if (type != nullptr) SetCombo(ActiveDialog, "combo_active_type", type);
        GuiSetEntry(ActiveDialog, "entry_active_name", name);
        // Runs after type and name are filled in and before the button is pressed. The step can
        // therefore open the editor that fits the type, or overwrite the name again.
        if (more) more();
        GuiClick(ActiveDialog, ok ? "button_active_ok" : "button_active_cancel");
    });
}

// The parameter editor of an action type.
QmDialog*& Editor(const std::string& type) {
    // The function returns a reference to the global pointer of the editor, and a reference needs
    // an object even for an unknown type. The static null serves as that object.
    static QmDialog* none = nullptr;
    if (type == "CONSOLE") return ConsoleDialog;
    if (type == "SENDFILE") return SendDialog;
    if (type == "COPYFILE") return CopyDialog;
    if (type == "RUNPROG") return RunprogDialog;
    if (type == "EXIST") return ExistDialog;
    return none;
}
// The first button of a pair is OK, the second is Cancel. The keys must match the types known to
// Editor, because a step gets its dialog from there and its button from here.
const char* EditorButton(const std::string& type, bool ok) {
    static const std::map<std::string, std::pair<const char*, const char*>> buttons = {
        {"CONSOLE", {"button_console_ok", "button_console_cancel"}},
        {"SENDFILE", {"button_send_ok", "button_send_cancel"}},
        {"COPYFILE", {"button_copy_ok", "button_copy_cancel"}},
        {"RUNPROG", {"button_runprog_ok", "button_runprog_cancel"}},
        {"EXIST", {"button_exist_ok", "button_exist_cancel"}},
    };
    // A type that is not in the map makes at() throw std::out_of_range, so a mistyped type in a
    // table fails the test instead of pressing some other button.
    const auto& pair = buttons.at(type);
    return ok ? pair.first : pair.second;
}

// Presses "Настроить" in the open dialog_active; the step runs in the
// editor, which it must end.
void Customize(const std::function<void(QmDialog*)>& step, const std::string& type) {
    // Editor is asked inside the step and not here, since the pointer is set only once the editor
    // is open. Step and type are copied into the closure for the time until then.
    GuiOnModal([step, type](GtkWindow*) { step(Editor(type)); });
    GuiClick(ActiveDialog, "button_active_customize");
    // The pointer is null again once the editor has closed. A step that forgets to press OK or
    // Cancel, or an OK that was refused unexpectedly, does not get past this point unnoticed.
    EXPECT_EQ(Editor(type), nullptr);
}

std::string Dir(const std::string& home, const char* sub) { return home + "/.korvenia/arkemd/" + sub; }

// One profile with six actions, its folders and modes as the dialog shows
// them, so that a save changes nothing but what a test edits.
class ActionsTest : public ConfiguratorTest {
protected:
    void Prepare() override {
        UseTestSubstTable();
        // A scrambled password carries the time of scrambling.
        QmSetClock([]() -> time_t { return 1780000000; });
        // The same profile serves twice: it is written to disk below, and the tests take it as the
        // baseline for what the files and the working copy should contain.
        profile_ = CfgProfile(true, "Профиль", "prof_1", false);
        QmConfig& c = profile_.profile_config;
        c.log_catalog = Dir(home_, "log") + "/prof_1";
        c.catalog_archive_in = Dir(home_, "archive/in") + "/prof_1";
        c.catalog_archive_out = Dir(home_, "archive/out") + "/prof_1";
        c.catalog_error_in = Dir(home_, "error/in") + "/prof_1";
        c.mode_same_file = "ADD_NUM";
        c.ticket_type = "XML";
        c.sub_dir = "%%YYYY%%/%%MM%%/%%DD%%/%%LOGIN%%/%%QUEUE%%/%%TIME%%/";
        const char* types[] = {"CONSOLE", "SENDFILE", "COPYFILE", "RUNPROG", "EXIST", "CONSOLE"};
        // Even indices are active, so a0, a2 and a4 are on while a1, a3 and a5 are off. The tests
        // count on this order of types too: a1 is the SENDFILE and a2 the COPYFILE action.
        for (int i = 0; i < 6; ++i) {
            std::string name = "a" + std::to_string(i);
            c.actions.push_back(MakeAction(types[i], name.c_str(), i % 2 == 0));
        }
        // Action a1 gets an address, a folder from the root and a file name, the three things that
        // the send editor insists on. Its OK is thus accepted after a change of the address alone.
        c.actions[1].send.ip = "192.0.2.7";
        c.actions[1].send.catalog = "/srv/out";
        c.actions[1].send.file = "f.dat";
        CfgWriteFiles(config_, {profile_});
    }
    void TearDown() override {
        // The base class is torn down first, so the clock set in Prepare stays in force until that
        // is done.
        ConfiguratorTest::TearDown();
        QmSetClock(nullptr);
    }

    // Opens the configuration dialog of the profile; the step ends it.
    void Configure(const std::function<void()>& step) {
        // The profile written by Prepare is the only one, hence row 0.
        GuiSelectRow(ProfileDialog, "profile_view", 0);
        // Capturing by reference is enough here, because the click on the next line returns only
        // after the dialog has closed and the step has run.
        GuiOnModal([&](GtkWindow*) { step(); });
        GuiClick(ProfileDialog, "button_profile_configure");
        // The step must close the dialog itself, with OK or Cancel. A registered answer that no
        // window asked for would be left over and is caught by the second check.
        EXPECT_EQ(ConfigDialog, nullptr);
        EXPECT_EQ(GuiPendingSteps(), 0);
    }

    // Returns the contents and fills in the modification times as well. The times reveal a file
    // that was written again with the same contents, which a comparison of the texts would miss.
    std::map<std::string, std::string> Files(std::map<std::string, int64_t>& times) {
        std::map<std::string, std::string> files;
        for (const char* name : {"/arkemd_config.xml", "/prof_1.xml"}) {
            files[name] = testfiles::ReadText(config_ + name);
            times[name] = CfgMtime(config_ + name);
        }
        return files;
    }

    // Stays as Prepare made it. Tests that expect changes work on copies of it.
    QmProfile profile_;
};

const char* const kSeveral = "Выбраны несколько строк.\nДля вставки нового правила необходимо выбрать только одну строку.";
const char* const kSeveralChange =
    "Выбраны несколько строк.\nДля изменения данных необходимо выбрать только одну строку.";
// Russian picks the word form by the number: one form for 1, another for 2 to 4, a third for 5 to
// 20. The delete steps select 1, 3 and 5 rows so that each form is asked for once at least.
const char* const kDelete1 = "Вы действительно хотите удалить это 1 выбранное правило?";
const char* const kDelete3 = "Вы действительно хотите удалить эти 3 выбранных правила?";
const char* const kDelete5 = "Вы действительно хотите удалить эти 5 выбранных правил?";

// One operation on the list: the rows selected, the button, what dialog_active
// gets (a name) or which box comes (its text and the answer), and the names
// of the actions afterwards.
struct ListStep {
    // Not merely a label for the trace: the loop compares it with "insert 1", "change 0" and "down
    // 2" to run further checks after those steps, so renaming one of them would silently drop its
    // check.
    const char* what;
    std::vector<int> select;
    const char* button;
    // When both name and box are null, the button is expected to act at once without opening any
    // window, as the moving buttons do.
    const char* name;
    const char* box;
    // Used only together with a box. GTK_RESPONSE_OK also tells the loop to expect the title of a
    // plain message instead of that of a question.
    int answer;
    std::vector<std::string> names;
};

// Each step starts from the list that the step before it left, so the table is one chain: adding,
// removing or reordering a row changes the expected names of the rows after it.
TEST_F(ActionsTest, ListOperationsKeepRowsAndActionsTogether) {
    ASSERT_TRUE(started_);
    std::map<std::string, int64_t> times;
    const auto before = Files(times);
    const int yes = GTK_RESPONSE_YES, no = GTK_RESPONSE_NO, ok = GTK_RESPONSE_OK;
    // Selected rows move as a block and keep their gaps. Top with 2,4 shifts both by two: a2 goes
    // from 2 to 0 and a4 from 4 to 2. Bottom with 1,3 shifts by two the other way, to 3 and 5. If
    // a selected row already stands at the edge, nothing moves, as with top 0,3 or down 0,5. Add
    // appends whatever is selected; insert goes before the selected row and appends when there is
    // none. Delete 0,3,7 takes out c2, a0 and y, so the indices refer to the list before the
    // deletion.
    const ListStep steps[] = {
        {"top 2,4", {2, 4}, "button_active_top", nullptr, nullptr, 0, {"a2", "a0", "a4", "a1", "a3", "a5"}},
        {"top 0", {0, 3}, "button_active_top", nullptr, nullptr, 0, {"a2", "a0", "a4", "a1", "a3", "a5"}},
        {"up 1,3", {1, 3}, "button_active_up", nullptr, nullptr, 0, {"a0", "a2", "a1", "a4", "a3", "a5"}},
        {"up 0", {0}, "button_active_up", nullptr, nullptr, 0, {"a0", "a2", "a1", "a4", "a3", "a5"}},
        {"down 0,5", {0, 5}, "button_active_down", nullptr, nullptr, 0, {"a0", "a2", "a1", "a4", "a3", "a5"}},
        {"down 0,2", {0, 2}, "button_active_down", nullptr, nullptr, 0, {"a2", "a0", "a4", "a1", "a3", "a5"}},
        {"bottom 1,3", {1, 3}, "button_active_bottom", nullptr, nullptr, 0, {"a2", "a4", "a3", "a0", "a5", "a1"}},
        {"bottom 5", {5}, "button_active_bottom", nullptr, nullptr, 0, {"a2", "a4", "a3", "a0", "a5", "a1"}},
        {"add", {2}, "button_active_add", "x", nullptr, 0, {"a2", "a4", "a3", "a0", "a5", "a1", "x"}},
        {"insert none", {}, "button_active_insert", "y", nullptr, 0, {"a2", "a4", "a3", "a0", "a5", "a1", "x", "y"}},
        {"insert 1", {1}, "button_active_insert", "z", nullptr, 0,
         {"a2", "z", "a4", "a3", "a0", "a5", "a1", "x", "y"}},
        {"insert 0,2", {0, 2}, "button_active_insert", nullptr, kSeveral, ok,
         {"a2", "z", "a4", "a3", "a0", "a5", "a1", "x", "y"}},
        {"change 0", {0}, "button_active_replace", "c2", nullptr, 0,
         {"c2", "z", "a4", "a3", "a0", "a5", "a1", "x", "y"}},
        {"change 0,1", {0, 1}, "button_active_replace", nullptr, kSeveralChange, ok,
         {"c2", "z", "a4", "a3", "a0", "a5", "a1", "x", "y"}},
        {"delete 1 no", {1}, "button_active_delete", nullptr, kDelete1, no,
         {"c2", "z", "a4", "a3", "a0", "a5", "a1", "x", "y"}},
        {"delete 1", {1}, "button_active_delete", nullptr, kDelete1, yes,
         {"c2", "a4", "a3", "a0", "a5", "a1", "x", "y"}},
        {"delete 0,3,7", {0, 3, 7}, "button_active_delete", nullptr, kDelete3, yes, {"a4", "a3", "a5", "a1", "x"}},
        {"down 2", {2}, "button_active_down", nullptr, nullptr, 0, {"a4", "a3", "a1", "a5", "x"}},
        {"delete all no", {0, 1, 2, 3, 4}, "button_active_delete", nullptr, kDelete5, no,
         {"a4", "a3", "a1", "a5", "x"}},
        {"delete all", {0, 1, 2, 3, 4}, "button_active_delete", nullptr, kDelete5, yes, {}},
    };
    Configure([&] {
        // An ASSERT leaves only this lambda, not the test. With the dialog still open, Configure
        // then goes on to its own checks.
        ASSERT_EQ(Names(), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5"}));
        EXPECT_EQ(StoreRows(GTK_TREE_MODEL(ActionStore())), ActionRows(Working()->actions));
        // A double click on a row changes that action.
        Select({2});
        // The type is null so that the combo still shows what the dialog loaded, which the step
        // compares with the type of a2.
        AnswerActive(nullptr, "double", true, [] {
            EXPECT_EQ(GuiTitle(GTK_WINDOW(ActiveDialog->m_dialog_window)), "Окно изменение существующего действия");
            EXPECT_EQ(ActiveDialog->ComboBoxGetIdStr("combo_active_type"), "COPYFILE");
            EXPECT_EQ(std::string(ActiveDialog->GetEntry("entry_active_name")), "double");
        });
        GtkTreePath* path = gtk_tree_path_new_from_indices(2, -1);
        // Emits the signal that a double click would cause. No column is needed for it, hence the
        // null.
        gtk_tree_view_row_activated(GTK_TREE_VIEW(GuiObject(ConfigDialog, "active_view", GTK_TYPE_TREE_VIEW)), path,
                                    nullptr);
        gtk_tree_path_free(path);
        EXPECT_EQ(Working()->actions[2].name, "double");
        Select({2});
        // Gives the row its old name back through the ordinary button, because the expected names
        // of the table start from a0 to a5.
        AnswerActive(nullptr, "a2");
        GuiClick(ConfigDialog, "button_active_replace");
        ASSERT_EQ(Names(), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5"}));
        for (const ListStep& step : steps) {
            SCOPED_TRACE(step.what);
            Select(step.select);
            Box box;
            // At most one window is announced per step. For the moving buttons none is, and the
            // click must then come back by itself.
            if (step.box != nullptr) {
                AnswerBox(box, step.answer);
            } else if (step.name != nullptr) {
                // Changing picks EXIST and creating picks RUNPROG. Neither is the type that the
                // row c2 or a plain default would have had, so the checks on the type further down
                // prove that the choice arrived.
                AnswerActive(std::string(step.button) == "button_active_replace" ? "EXIST" : "RUNPROG", step.name);
            }
            GuiClick(ConfigDialog, step.button);
            // Zero means that the announced dialog or box really came up and was answered.
            EXPECT_EQ(GuiPendingSteps(), 0);
            if (step.box != nullptr) {
                EXPECT_EQ(box.text, step.box);
                EXPECT_EQ(box.title, step.answer == ok ? "Сообщение" : "Вопрос");
            }
            EXPECT_EQ(Names(), step.names);
            // Type text and active mark are compared along with the name. A move that carried over
            // just the name, or reordered only the store or only the actions, would show up here.
            EXPECT_EQ(StoreRows(GTK_TREE_MODEL(ActionStore())), ActionRows(Working()->actions));
            if (std::string(step.what) == "insert 1") {
                // A new action is active, has the chosen type, and the
                // defaults of its send part.
                const QmAction& added = Working()->actions[1];
                EXPECT_TRUE(added.is_active);
                EXPECT_EQ(added.type, "RUNPROG");
                // Nobody opened the send editor for this action, so these values are the ones a
                // new action starts with.
                EXPECT_EQ(added.send.port, 9696);
                EXPECT_EQ(added.send.buf_len, 5120);
            }
            if (std::string(step.what) == "change 0") {
                // Another type keeps every part; here a2's nothing-but-defaults.
                EXPECT_EQ(Working()->actions[0].type, "EXIST");
            }
            if (std::string(step.what) == "down 2") {
                // The active mark: a click inverts row and action at once.
                bool was = Working()->actions[3].is_active;
                // The "3" is a tree path in text form, the fourth row. It holds a5, which the step
                // has just moved there from row 2.
                GuiToggleCell(ConfigDialog, "renderer_active_activ", "3");
                EXPECT_EQ(Working()->actions[3].is_active, !was);
                EXPECT_EQ(StoreRows(GTK_TREE_MODEL(ActionStore())), ActionRows(Working()->actions));
            }
        }
        // Cancel has to throw away the whole chain of edits, which the checks after Configure
        // confirm.
        GuiClick(ConfigDialog, "button_config_cancel");
    });
    // Nothing of it reached the files or the profile.
    std::map<std::string, int64_t> times_after;
    // The texts show that nothing was changed on disk, the times that nothing was written at all.
    EXPECT_EQ(Files(times_after), before);
    EXPECT_EQ(times_after, times);
    // The profile in memory is checked too, since edits that leaked into it would reach the file
    // with a later save.
    EXPECT_EQ(Context->profiles[0].profile_config.actions, profile_.profile_config.actions);
}

// A refusal of an OK handler: the editor of the type, the texts put into
// its entries, and the message and focus expected (none: accepted).
struct Refusal {
    // Also the key for Editor and EditorButton, so it has to be one of the five types known there.
    const char* type;
    std::vector<std::pair<const char*, const char*>> entries;
    // Null in text means that OK is accepted and closes the editor; focus is null as well then and
    // is never looked at.
    const char* text;
    const char* focus;
};

// These texts are compared whole with the message on screen, so they must follow the wording of
// the program letter for letter.
const char* const kEmpty = "Запещен ввод пустых строк.";
const char* const kNeedAddress = "Необходимо задать IP адрес или домен.";
const char* const kBothAddresses = "Нельзя задавать IP адрес и домен одновременно. Нужен только один из двух.";
const char* const kIpFormat = "Необходимо задать IP адрес в формате NNN.NNN.NNN.NNN";
const char* const kBlanks = "Пустая строка не должна содержать некорректные символы заполнения.";
const char* const kNotFromRoot = "Необходимо задать путь к каталогу от корня (начиная с \"/\")";

TEST_F(ActionsTest, EditorsRefuseBadInputAndKeepTheDialogOpen) {
    ASSERT_TRUE(started_);
    // A valid folder and file name for the send editor. Added to a row about addresses, they make
    // sure that the address alone decides the outcome.
    const std::vector<std::pair<const char*, const char*>> send_place = {{"entry_send_catalog", "/srv/out"},
                                                                         {"entry_send_file", "f.dat"}};
    // Takes the first list by value and returns the extended copy, so send_place can be reused by
    // several rows.
    auto with = [](std::vector<std::pair<const char*, const char*>> a,
                   const std::vector<std::pair<const char*, const char*>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Refusal refusals[] = {
        {"CONSOLE", {}, kEmpty, "entry_console_prog"},
        {"CONSOLE", {{"entry_console_prog", "tool %%PASSWORD%%"}}, nullptr, nullptr},
        {"SENDFILE", send_place, kNeedAddress, "entry_send_ip"},
        {"SENDFILE", with({{"entry_send_ip", "  "}, {"entry_send_domen", " "}}, send_place), kNeedAddress,
         "entry_send_ip"},
        {"SENDFILE", with({{"entry_send_ip", "192.0.2.1"}, {"entry_send_domen", "peer.example"}}, send_place),
         kBothAddresses, "entry_send_ip"},
        {"SENDFILE", with({{"entry_send_ip", "192.0.2.300"}}, send_place), kIpFormat, "entry_send_ip"},
        {"SENDFILE", with({{"entry_send_ip", "192.0.2"}}, send_place), kIpFormat, "entry_send_ip"},
        {"SENDFILE", {{"entry_send_ip", "192.0.2.1"}, {"entry_send_file", "f.dat"}}, kEmpty, "entry_send_catalog"},
        {"SENDFILE", {{"entry_send_domen", "peer.example"}, {"entry_send_catalog", "/srv/out"}}, kEmpty,
         "entry_send_file"},
        {"SENDFILE", with({{"entry_send_domen", "peer.example"}}, send_place), nullptr, nullptr},
        {"SENDFILE", {{"entry_send_domen", "peer.example"}, {"entry_send_catalog", "out"}, {"entry_send_file", "f"}},
         kNotFromRoot, "entry_send_catalog"},
        {"COPYFILE", {{"entry_copy_catalog", "a"}, {"entry_copy_file", "a"}, {"entry_copy_catalog_to", "/b"}},
         kNotFromRoot, "entry_copy_catalog"},
        {"COPYFILE", {{"entry_copy_catalog", "/a"}, {"entry_copy_file", "a"}, {"entry_copy_catalog_to", "./b"}},
         kNotFromRoot, "entry_copy_catalog_to"},
        {"COPYFILE", {{"entry_copy_file", "a"}, {"entry_copy_catalog_to", "/b"}}, kEmpty, "entry_copy_catalog"},
        {"COPYFILE", {{"entry_copy_catalog", "/a"}, {"entry_copy_catalog_to", "/b"}}, kEmpty, "entry_copy_file"},
        {"COPYFILE", {{"entry_copy_catalog", "/a"}, {"entry_copy_file", "a"}}, kEmpty, "entry_copy_catalog_to"},
        {"COPYFILE", {{"entry_copy_catalog", "/a"}, {"entry_copy_file", "a"}, {"entry_copy_catalog_to", "/b"}},
         nullptr, nullptr},
        {"RUNPROG", {{"entry_run_param", "-x"}}, kEmpty, "entry_run_prog"},
        {"RUNPROG", {{"entry_run_prog", "/bin/true"}}, nullptr, nullptr},
        {"EXIST", {{"entry_exist_file", "ready"}}, kEmpty, "entry_exist_catalog"},
        {"EXIST", {{"entry_exist_catalog", "/in"}}, kEmpty, "entry_exist_file"},
        {"EXIST", {{"entry_exist_catalog", "/in"}, {"entry_exist_file", "ready"}, {"entry_exist_content", "   "}},
         kBlanks, "entry_exist_content"},
        {"EXIST", {{"entry_exist_catalog", "in"}, {"entry_exist_file", "ready"}}, kNotFromRoot, "entry_exist_catalog"},
        {"EXIST", {{"entry_exist_catalog", "/in"}, {"entry_exist_file", "ready"}}, nullptr, nullptr},
    };
    Configure([&] {
        // dialog_active itself: no type, then no name; "Настроить" without a type.
        AnswerActive(nullptr, "x", false, [] {
            GtkWidget* window = ActiveDialog->m_dialog_window;
            Box box;
            // One box serves all three refusals here; each answer overwrites its title and text,
            // so they are checked before the next one is registered.
            AnswerBox(box);
            GuiClick(ActiveDialog, "button_active_ok");
            EXPECT_EQ(box.title, "Сообщение");
            EXPECT_EQ(box.text, "Не выбран тип действия");
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
            GtkWidget* combo = GuiFindIn(window, "combo_active_type");
            // GTK may put the focus on a child inside the combo box and not on the combo itself,
            // so a descendant is accepted as well.
            EXPECT_TRUE(focus != nullptr && (focus == combo || gtk_widget_is_ancestor(focus, combo)));
            AnswerBox(box);
            GuiClick(ActiveDialog, "button_active_customize");
            EXPECT_EQ(box.text, "Для нажатия кнопки \"Настроить\" требуется установить значение поля \"Тип действия :\"");
            // With a type chosen and the name emptied, the next refusal is about the name.
            SetCombo(ActiveDialog, "combo_active_type", "RUNPROG");
            GuiSetEntry(ActiveDialog, "entry_active_name", "");
            AnswerBox(box);
            GuiClick(ActiveDialog, "button_active_ok");
            EXPECT_EQ(box.text, kEmpty);
            EXPECT_EQ(focus = gtk_window_get_focus(GTK_WINDOW(window)), GuiFindIn(window, "entry_active_name"));
            // A refused OK must leave the dialog open. The Cancel pressed by AnswerActive
            // afterwards is what closes it.
            EXPECT_TRUE(gtk_widget_get_visible(window));
        });
        GuiClick(ConfigDialog, "button_active_add");
        EXPECT_EQ(ActiveDialog, nullptr);

        for (const Refusal& r : refusals) {
            SCOPED_TRACE(std::string(r.type) + " " + (r.text ? r.text : "accepted"));
            // The dialog is cancelled after each row, so no action is added and the next row
            // starts again from a new action with empty entries.
            AnswerActive(r.type, "r", false, [&] {
                Customize(
                    [&](QmDialog* editor) {
                        for (const auto& [id, text] : r.entries) GuiSetEntry(editor, id, text);
                        Box box;
                        // The answer is registered only for rows that expect a refusal; an
                        // accepted row opens no box that could use it up.
                        if (r.text != nullptr) AnswerBox(box);
                        GuiClick(editor, EditorButton(r.type, true));
                        // After an accepted OK the editor is gone and must not be touched any
                        // more, so the step ends here. Customize then checks that the editor has
                        // closed.
                        if (r.text == nullptr) return;
                        GtkWidget* window = editor->m_dialog_window;
                        EXPECT_EQ(box.title, "Сообщение");
                        EXPECT_EQ(box.text, r.text);
                        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), GuiFindIn(window, r.focus));
                        EXPECT_TRUE(gtk_widget_get_visible(window));
                        // The refusal kept the editor open, so it still has to be closed before
                        // dialog_active can go on.
                        GuiClick(editor, EditorButton(r.type, false));
                    },
                    r.type);
            });
            GuiClick(ConfigDialog, "button_active_add");
            EXPECT_EQ(ActiveDialog, nullptr);
        }
        GuiClick(ConfigDialog, "button_config_cancel");
    });
}

TEST_F(ActionsTest, EditorRangesAndTheTlsServerRule) {
    ASSERT_TRUE(started_);
    // Taken before the configuration dialog opens and compared at the end, so a window left behind
    // by any dialog of this test is noticed.
    const int windows = GuiToplevelCount();
    Configure([&] {
        AnswerActive("SENDFILE", "s", false, [] {
            Customize(
                [](QmDialog* d) {
                    EXPECT_EQ(Upper(d, "adjustment_send_port"), 65535);
                    EXPECT_EQ(Upper(d, "adjustment_send_buf_size"), 1048576);
                    EXPECT_EQ(Upper(d, "adjustment_send_inactivity"), 3600);
                    EXPECT_EQ(gtk_spin_button_get_value_as_int(
                                  GTK_SPIN_BUTTON(GuiObject(d, "spin_send_port", GTK_TYPE_SPIN_BUTTON))),
                              9696);
                    // A new action has TLS off, so the server entry starts insensitive and then
                    // follows the check box in both directions.
                    EXPECT_FALSE(Sensitive(d, "entry_tls_server"));
                    GuiSetToggle(d, "check_tls_send", true);
                    EXPECT_TRUE(Sensitive(d, "entry_tls_server"));
                    GuiSetToggle(d, "check_tls_send", false);
                    EXPECT_FALSE(Sensitive(d, "entry_tls_server"));
                    // Switched on again before OK, so that the second opening below finds TLS set
                    // in the data.
                    GuiSetToggle(d, "check_tls_send", true);
                    GuiSetEntry(d, "entry_send_domen", "peer.example");
                    GuiSetEntry(d, "entry_send_catalog", "/srv/out");
                    GuiSetEntry(d, "entry_send_file", "f.dat");
                    SetSpin(d, "spin_send_port", 0);  // not checked
                    GuiClick(d, "button_send_ok");
                },
                "SENDFILE");
            // Opened again on the changed copy: the rule holds from the start.
            Customize(
                [](QmDialog* d) {
                    // No toggle was clicked in this editor. The entry can be sensitive only
                    // because the editor applied the rule to the loaded value when it opened.
                    EXPECT_TRUE(Sensitive(d, "entry_tls_server"));
                    EXPECT_TRUE(GuiShot(d->m_dialog_window, "tls"));
                    GuiClick(d, "button_send_cancel");
                },
                "SENDFILE");
            // The confirmed editor wrote into the action that dialog_active holds, and the 0 got
            // there unchanged. The second editor, which was cancelled, did not alter it.
            EXPECT_EQ(static_cast<QmAction*>(ActiveDialog->m_user_data)->send.port, 0);
        });
        GuiClick(ConfigDialog, "button_active_add");
        AnswerActive("COPYFILE", "c", false, [] {
            Customize(
                [](QmDialog* d) {
                    EXPECT_EQ(Upper(d, "adjustment_n_saved_files"), 65535);
                    // An empty mode shows as "REPLACE".
                    EXPECT_EQ(d->ComboBoxGetIdStr("combo_mode_same_file_name"), "REPLACE");
                    GuiClick(d, "button_copy_cancel");
                },
                "COPYFILE");
        });
        GuiClick(ConfigDialog, "button_active_add");
        AnswerActive("EXIST", "e", false, [] {
            Customize(
                [](QmDialog* d) {
                    EXPECT_EQ(Upper(d, "adjustment_exist_timeout"), 86400);
                    GuiClick(d, "button_exist_cancel");
                },
                "EXIST");
        });
        GuiClick(ConfigDialog, "button_active_add");
        GuiClick(ConfigDialog, "button_config_cancel");
    });
    // Every window that the builders of the dialogs made is gone again.
    GuiFlush();
    // Counted after the flush, so that work still waiting in the main loop cannot distort the
    // number.
    EXPECT_EQ(GuiToplevelCount(), windows);
}

// The icons of the editors' folder and file entries: a folder into its
// entry; a file started in the editor's folder, its name alone.
struct IconCase {
    const char* type;
    const char* entry;
    // If set, the case is about a file, and this names the entry whose folder the chooser starts
    // in.
    const char* folder_entry;  // null: a folder chooser
};

TEST_F(ActionsTest, EditorChoosersFillTheirEntries) {
    ASSERT_TRUE(started_);
    // Two folders, so that the start folder and the chosen file can be told apart: the chooser is
    // opened for one and the file is picked from the other.
    std::string a = MakeTempDir("a"), other = MakeTempDir("other");
    { std::ofstream(a + "/b.txt") << "b"; }
    const IconCase cases[] = {
        {"SENDFILE", "entry_send_catalog", nullptr},       {"SENDFILE", "entry_send_file", "entry_send_catalog"},
        {"COPYFILE", "entry_copy_catalog", nullptr},       {"COPYFILE", "entry_copy_file", "entry_copy_catalog"},
        {"COPYFILE", "entry_copy_catalog_to", nullptr},    {"EXIST", "entry_exist_catalog", nullptr},
        {"EXIST", "entry_exist_file", "entry_exist_catalog"},
    };
    Configure([&] {
        for (const IconCase& c : cases) {
            SCOPED_TRACE(c.entry);
            AnswerActive(c.type, "i", false, [&] {
                Customize(
                    [&](QmDialog* d) {
                        // Filled before the icon is pressed. The check after the choice compares
                        // it again to show that picking b.txt elsewhere does not change the
                        // folder.
                        if (c.folder_entry != nullptr) GuiSetEntry(d, c.folder_entry, other.c_str());
                        GuiOnModal([&](GtkWindow* chooser) {
                            EXPECT_EQ(GuiTitle(chooser), c.folder_entry ? "Окно выбора имени файла"
                                                                        : "Окно выбора каталога");
                            // For a file the full path is chosen, but the entry must receive just
                            // "b.txt"; for a folder the entry receives the path as it is.
                            ChoosePath(chooser, c.folder_entry ? a + "/b.txt" : a);
                            GuiRespond(chooser, GTK_RESPONSE_ACCEPT);
                        });
                        PressEntryIcon(d, c.entry);
                        EXPECT_EQ(std::string(d->GetEntry(c.entry)), c.folder_entry ? "b.txt" : a);
                        if (c.folder_entry != nullptr) {
                            EXPECT_EQ(std::string(d->GetEntry(c.folder_entry)), other);
                        }
                        // Cancelled: the entry keeps its text.
                        GuiOnModal([](GtkWindow* chooser) { GuiRespond(chooser, GTK_RESPONSE_CANCEL); });
                        PressEntryIcon(d, c.entry);
                        EXPECT_EQ(std::string(d->GetEntry(c.entry)), c.folder_entry ? "b.txt" : a);
                        // The choices are discarded with the editor, so each case begins with a
                        // new action.
                        GuiClick(d, EditorButton(c.type, false));
                    },
                    c.type);
            });
            GuiClick(ConfigDialog, "button_active_add");
        }
        GuiClick(ConfigDialog, "button_config_cancel");
    });
}

TEST_F(ActionsTest, EditsReachTheFileOnlyThroughSave) {
    ASSERT_TRUE(started_);
    // Mirrors by hand what the dialogs are told to do below. It starts from the stored actions, so
    // untouched ones must come out exactly as they were.
    std::vector<QmAction> expected = profile_.profile_config.actions;
    Configure([&] {
        // A copy and not a reference, because the element itself is what the dialogs might change.
        const QmAction original = Working()->actions[1];
        // Cancel in the editor leaves dialog_active's copy; Cancel in
        // dialog_active after a confirmed editor leaves the actions.
        Select({1});
        // Registered directly and not through AnswerActive, which would also set the name and so
        // blur what the editor alone changes.
        GuiOnModal([&](GtkWindow* window) {
            EXPECT_EQ(GuiTitle(window), "Окно изменение существующего действия");
            auto* copy = static_cast<QmAction*>(ActiveDialog->m_user_data);
            // The dialog holds two things: the action being edited, a copy, in the first pointer,
            // and the configuration it belongs to in the second.
            EXPECT_EQ(ActiveDialog->m_user_data_2, Working());
            Customize(
                [](QmDialog* d) {
                    EXPECT_EQ(std::string(d->GetEntry("entry_send_ip")), "192.0.2.7");
                    GuiSetEntry(d, "entry_send_ip", "192.0.2.8");
                    GuiClick(d, "button_send_cancel");
                },
                "SENDFILE");
            // There are three levels: the editor, the copy in dialog_active, and the working
            // actions. Cancel in the editor stops before the copy.
            EXPECT_EQ(*copy, original);
            Customize(
                [](QmDialog* d) {
                    GuiSetEntry(d, "entry_send_ip", "192.0.2.8");
                    GuiClick(d, "button_send_ok");
                },
                "SENDFILE");
            // OK in the editor passes the address on to the copy, and only that far. The Cancel
            // that follows drops the copy, and the working action must still equal the original.
            EXPECT_EQ(copy->send.ip, "192.0.2.8");
            GuiClick(ActiveDialog, "button_active_cancel");
        });
        GuiClick(ConfigDialog, "button_active_replace");
        EXPECT_EQ(Working()->actions[1], original);

        // SENDFILE becomes COPYFILE: its send part stays.
        Select({1});
        // The type is switched before the further step runs, so "Настроить" opens the copy editor
        // although the action was a SENDFILE until now.
        AnswerActive("COPYFILE", "copy it", true, [] {
            // Action a1 starts out inactive, so this is a real change.
            GuiSetToggle(ActiveDialog, "check_active_activ", true);
            Customize(
                [](QmDialog* d) {
                    GuiSetEntry(d, "entry_copy_catalog", "/srv/a");
                    GuiSetEntry(d, "entry_copy_file", "*.dat");
                    GuiSetEntry(d, "entry_copy_catalog_to", "/srv/b");
                    SetCombo(d, "combo_mode_same_file_name", "ERROR");
                    GuiSetToggle(d, "check_mk_sub_dir", true);
                    GuiSetToggle(d, "check_is_save_last_n_files", true);
                    SetSpin(d, "spin_n_saved_files", 7);
                    GuiClick(d, "button_copy_ok");
                },
                "COPYFILE");
        });
        GuiClick(ConfigDialog, "button_active_replace");
        expected[1].type = "COPYFILE";
        expected[1].name = "copy it";
        expected[1].is_active = true;
        // The values stand in the order of the struct's fields. The send part of expected[1] is
        // left alone on purpose, since changing the type must not clear it.
        expected[1].copy = {"/srv/a", "*.dat", "/srv/b", "ERROR", true, true, 7};

        // New actions of the other kinds, each with its part.
        Select({});
        AnswerActive("CONSOLE", "console", true, [] {
            Customize(
                [](QmDialog* d) {
                    // False means that GTK shows placeholder characters in place of the password.
                    EXPECT_FALSE(gtk_entry_get_visibility(
                        GTK_ENTRY(GuiObject(d, "entry_console_password", GTK_TYPE_ENTRY))));
                    GuiSetEntry(d, "entry_console_prog", "tool -p %%PASSWORD%%");
                    GuiSetToggle(d, "check_console_use_password", true);
                    GuiSetEntry(d, "entry_console_password", "Тайна-42");
                    GuiSetToggle(d, "check_console_no_code", true);
                    GuiClick(d, "button_console_ok");
                },
                "CONSOLE");
        });
        GuiClick(ConfigDialog, "button_active_add");
        QmAction console = MakeAction("CONSOLE", "console", true);
        console.console = {"tool -p %%PASSWORD%%", true, true, "Тайна-42"};
        // Add puts a new action at the end of the list, so the expected one is appended too.
        expected.push_back(console);

        AnswerActive("RUNPROG", "run", true, [] {
            // A new action is active by default, so the mark has to be taken away to get an
            // inactive one.
            GuiSetToggle(ActiveDialog, "check_active_activ", false);
            Customize(
                [](QmDialog* d) {
                    GuiSetEntry(d, "entry_run_prog", "/usr/bin/env");
                    GuiClick(d, "button_runprog_ok");
                },
                "RUNPROG");
        });
        GuiClick(ConfigDialog, "button_active_add");
        QmAction run = MakeAction("RUNPROG", "run", false);
        run.runprog.prog = "/usr/bin/env";
        expected.push_back(run);

        Select({0});
        AnswerActive("EXIST", "exist", true, [] {
            Customize(
                [](QmDialog* d) {
                    GuiSetEntry(d, "entry_exist_catalog", "/in");
                    GuiSetEntry(d, "entry_exist_file", "ready");
                    GuiSetEntry(d, "entry_exist_content", "OK");
                    SetSpin(d, "spin_exist_timeout", 90);
                    GuiClick(d, "button_exist_ok");
                },
                "EXIST");
        });
        GuiClick(ConfigDialog, "button_active_insert");
        QmAction exist = MakeAction("EXIST", "exist", true);
        exist.exist = {"/in", "ready", "OK", 90};
        // Insert places the action before the selected row 0, so here it goes to the front and
        // moves the others down by one.
        expected.insert(expected.begin(), exist);

        // Checked before OK, so that a difference can be traced to the dialogs and not to writing
        // the file.
        EXPECT_EQ(Working()->actions, expected);
        EXPECT_EQ(StoreRows(GTK_TREE_MODEL(ActionStore())), ActionRows(expected));
        GuiClick(ConfigDialog, "button_config_ok");
    });
    // Apart from the actions, the profile must come out as it went in, which is why the expected
    // file is built from the stored one.
    QmProfile saved = profile_;
    saved.profile_config.actions = expected;
    ExpectFiles({saved});
    // The password typed in the console editor must not appear in the file as plain text.
    EXPECT_EQ(testfiles::ReadText(config_ + "/prof_1.xml").find("Тайна-42"), std::string::npos);

    // Reopened: the names are offered, the rows show the saved actions.
    Configure([&] {
        // The rows are built from the saved profile this time, which shows that reading it back
        // gives the same list.
        EXPECT_EQ(StoreRows(GTK_TREE_MODEL(ActionStore())), ActionRows(expected));
        GuiClick(ConfigDialog, "button_config_cancel");
    });
}

}  // namespace
