// The dialog toolkit on a small description of its own: the window stack,
// lifetime, list moves and deletes, selections, single widgets, choosers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gui_driver.h"
#include "qm_dialog.h"
#include "test_env.h"

namespace {
// One description serves the whole fixture. rows_store has a text column 0 and a boolean column 1
// and feeds two views: rows_view allows multiple selection, single_view uses browse mode, so the
// same moves can be tried under both. The adjustment runs to 100 in steps of 0.1, which leaves
// room for fractional values. The tests look widgets up by these ids, so renaming one breaks its
// lookups.
const char* const kUi = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="3.20"/>
  <object class="GtkListStore" id="rows_store">
    <columns><column type="gchararray"/><column type="gboolean"/></columns>
  </object>
  <object class="GtkTreeStore" id="tree_store">
    <columns><column type="gchararray"/></columns>
  </object>
  <object class="GtkAdjustment" id="adjustment_value"><property name="upper">100</property><property name="step-increment">0.1</property></object>
  <object class="GtkWindow" id="window_main">
    <property name="title">Главное окно</property>
    <property name="default-width">400</property>
    <property name="default-height">300</property>
    <child>
      <object class="GtkBox">
        <property name="visible">True</property>
        <property name="orientation">vertical</property>
        <child><object class="GtkLabel" id="label_text"><property name="visible">True</property><property name="label">Проверка</property></object></child>
        <child><object class="GtkEntry" id="entry_text"><property name="visible">True</property></object></child>
        <child><object class="GtkSpinButton" id="spin_value"><property name="visible">True</property><property name="adjustment">adjustment_value</property><property name="digits">1</property></object></child>
        <child><object class="GtkCalendar" id="calendar_date"><property name="visible">True</property></object></child>
        <child>
          <object class="GtkComboBoxText" id="combo_kind">
            <property name="visible">True</property>
            <items><item id="CONSOLE">Консольная утилита</item><item id="SENDFILE">Отправка файла</item></items>
          </object>
        </child>
        <child><object class="GtkProgressBar" id="progress_bar"><property name="visible">True</property></object></child>
        <child><object class="GtkToggleButton" id="toggle_stop"><property name="label">Стоп</property><property name="visible">True</property></object></child>
        <child><object class="GtkSwitch" id="switch_on"><property name="visible">True</property></object></child>
        <child>
          <object class="GtkStack" id="stack_pages">
            <property name="visible">True</property>
            <child><object class="GtkLabel" id="page_one"><property name="visible">True</property><property name="label">Один</property></object></child>
            <child><object class="GtkLabel" id="page_two"><property name="visible">True</property><property name="label">Два</property></object></child>
          </object>
        </child>
        <child>
          <object class="GtkTreeView" id="rows_view">
            <property name="visible">True</property>
            <property name="model">rows_store</property>
            <child internal-child="selection"><object class="GtkTreeSelection"><property name="mode">multiple</property></object></child>
            <child><object class="GtkTreeViewColumn"><property name="title">Строка</property>
              <child><object class="GtkCellRendererText"/><attributes><attribute name="text">0</attribute></attributes></child></object></child>
          </object>
        </child>
        <child>
          <object class="GtkTreeView" id="single_view">
            <property name="visible">True</property>
            <property name="model">rows_store</property>
            <child internal-child="selection"><object class="GtkTreeSelection"><property name="mode">browse</property></object></child>
          </object>
        </child>
        <child><object class="GtkTreeView" id="tree_view"><property name="visible">True</property><property name="model">tree_store</property></object></child>
      </object>
    </child>
  </object>
  <object class="GtkDialog" id="dialog_second">
    <property name="title">Второе окно</property>
    <child internal-child="vbox"><object class="GtkBox"><child><object class="GtkLabel"><property name="visible">True</property><property name="label">Второе</property></object></child></object></child>
  </object>
  <object class="GtkDialog" id="dialog_third">
    <property name="title">Третье окно</property>
    <child internal-child="vbox"><object class="GtkBox"><child><object class="GtkLabel"><property name="visible">True</property><property name="label">Третье</property></object></child></object></child>
  </object>
  <object class="GtkMenu" id="menu_popup"><child><object class="GtkMenuItem"><property name="visible">True</property><property name="label">Пункт</property></object></child></object>
</interface>
)";

// The caller owns the result and must delete it. A window found under the id joins g_dialog_stack
// on construction and becomes transient for the window on top at that time, so the order of Open
// calls matters.
QmDialog* Open(const char* id) { return new QmDialog(kUi, -1, id); }

// The file list of a chooser: its one tree view.
GtkTreeView* FindTreeView(GtkWidget* widget) {
    // A depth-first search that ends at the first tree view met, the widget itself included; null
    // means there is none below it.
    if (GTK_IS_TREE_VIEW(widget)) return GTK_TREE_VIEW(widget);
    GtkTreeView* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        // GTK hands over a new list that the caller must free, while the widgets in it still
        // belong to their container. The loop condition stops the walk as soon as one branch finds
        // a view, so the list is freed on both outcomes.
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = FindTreeView(GTK_WIDGET(c->data));
        g_list_free(children);
    }
    return found;
}

// Each test starts with one shown main window at the bottom of g_dialog_stack. The helpers fill,
// read and select rows in that window's own store, and the moves and deletes under test act
// through the same QmDialog object.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        main_ = Open("window_main");
        // Being fatal, this check keeps the test body from running on a dialog without a window;
        // TearDown still runs and deletes whatever was made.
        ASSERT_NE(main_->m_dialog_window, nullptr);
        main_->Show();
        GuiWaitShot(main_->m_dialog_window);
        store_ = GTK_LIST_STORE(main_->GetObject("rows_store"));
        view_ = GTK_TREE_VIEW(main_->GetObject("rows_view"));
    }
    // The dialog goes before the flush, so events left over from its destruction are handled here
    // and not in the next test, which counts top-level windows.
    void TearDown() override {
        delete main_;
        GuiFlush();
    }
    // Replaces all rows with n rows whose text is their starting index, so a later reading shows
    // where each row went. ListStoreSetString takes no row: it writes to the current one, which
    // ListStoreAppend has just set to the new row.
    void Fill(int n) {
        main_->ListStoreDeleteAll(store_);
        for (int i = 0; i < n; ++i) {
            main_->ListStoreAppend(store_);
            main_->ListStoreSetString(store_, 0, std::to_string(i).c_str());
        }
    }
    // Joins the texts of column 0 in order, so "1023" means that row 0 moved down by one. It is
    // only unambiguous up to ten rows, as each text must be one digit. Reading goes through the
    // current row and leaves it on the last row, so anything that relies on the current row must
    // set it again afterwards.
    std::string Rows() {
        std::string rows;
        for (int i = 0; i < main_->ListStoreGetNumRows(store_); ++i) {
            main_->ListStoreGetRowIndex(store_, i);
            rows += main_->TreeModelGetStringExt(0);
        }
        return rows;
    }
    // Selects exactly the given row numbers, dropping the old selection first. It works on GTK's
    // selection alone; the dialog learns of it only when a test calls TreeViewGetSelection.
    void Select(GtkTreeView* view, std::vector<int> rows) {
        GtkTreeSelection* selection = gtk_tree_view_get_selection(view);
        gtk_tree_selection_unselect_all(selection);
        for (int r : rows) {
            // The -1 ends the list of indices, so this is a path of depth one. Selecting does not
            // take the path over, hence the free.
            GtkTreePath* path = gtk_tree_path_new_from_indices(r, -1);
            gtk_tree_selection_select_path(selection, path);
            gtk_tree_path_free(path);
        }
    }
    // Owned by the fixture and deleted in TearDown.
    QmDialog* main_ = nullptr;
    // The store and the view are borrowed from main_ and are not to be used or released after it
    // is deleted.
    GtkListStore* store_ = nullptr;
    GtkTreeView* view_ = nullptr;
};

// Checks the three ties between dialogs: separate builders, transient parents taken from the
// stack, and removal from the stack in any order. The count taken first includes the main window,
// so at the end it must match exactly.
TEST_F(DialogTest, WindowsStackTransientAndAllTopLevelsGo) {
    int before = GuiToplevelCount();
    QmDialog* second = Open("dialog_second");
    QmDialog* third = Open("dialog_third");
    // A dialog builds its own window and the description's models, never
    // the other windows.
    EXPECT_EQ(gtk_builder_get_object(second->m_builder, "window_main"), nullptr);
    EXPECT_EQ(gtk_builder_get_object(second->m_builder, "dialog_third"), nullptr);
    // Models are not top-level windows and are built for each dialog, so a change to rows in one
    // dialog's store does not show in another's.
    EXPECT_NE(gtk_builder_get_object(second->m_builder, "rows_store"), nullptr);
    EXPECT_NE(gtk_builder_get_object(second->m_builder, "adjustment_value"), nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(second->m_dialog_window)), GTK_WINDOW(main_->m_dialog_window));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(third->m_dialog_window)), GTK_WINDOW(second->m_dialog_window));
    ASSERT_EQ(g_dialog_stack.size(), 3u);
    // Closed out of order, each takes only itself off the stack.
    second->Destroy();
    // Removing the middle entry of three must leave main and third in their order; popping the top
    // would have dropped the third window instead.
    EXPECT_EQ(g_dialog_stack, (std::vector<GtkWidget*>{main_->m_dialog_window, third->m_dialog_window}));
    // Destroy may be called twice, and the delete after it must cope with a window that is already
    // gone. The stack comparison below shows that neither takes away another dialog's entry.
    second->Destroy();
    delete second;
    delete third;
    EXPECT_EQ(g_dialog_stack, std::vector<GtkWidget*>{main_->m_dialog_window});
    // Twenty rounds of the two dialogs in turn make a window left behind by Run or delete show up
    // in the final count.
    for (int i = 0; i < 20; ++i) {
        QmDialog* d = Open(i % 2 ? "dialog_second" : "dialog_third");
        // The answer must be set up before Run, which blocks in its own loop until somebody
        // responds.
        GuiOnModal([](GtkWindow* w) { GuiRespond(w, GTK_RESPONSE_OK); });
        EXPECT_EQ(d->Run(), GTK_RESPONSE_OK);
        delete d;
    }
    GuiFlush();
    // The main window and the pop-up windows of its menu and combo box.
    EXPECT_EQ(GuiToplevelCount(), before);
}

// Two ways to end without a window: a description that GTK rejects, and a good one that lacks the
// requested id. In both, the object can still be used, its calls return failure values at once,
// and it stays off the stack. No modal answer is set up here, so a call that did open a window
// would wait.
TEST_F(DialogTest, FailedLoadGivesADialogThatDoesNothing) {
    int before = GuiToplevelCount();
    // The load error goes to stderr; capturing it keeps the test log clear and lets the test
    // demand that something was reported.
    testing::internal::CaptureStderr();
    // The window before the fault is built, and must not outlive the load.
    QmDialog broken("<interface><object class=\"GtkWindow\" id=\"window_main\"/><object class=\"NoSuchClass\"/></interface>",
                    -1, "window_main");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(GuiToplevelCount(), before);
    EXPECT_EQ(broken.m_dialog_window, nullptr);
    EXPECT_EQ(broken.Run(), -1);
    EXPECT_EQ(broken.MessageBox("Ошибка", "x", GTK_MESSAGE_ERROR, GTK_BUTTONS_OK), -1);
    std::string path;
    EXPECT_FALSE(broken.GetFileNameSave("t", "/tmp", "a", path));
    QmDialog no_window(kUi, -1, "no_such_window");
    EXPECT_EQ(no_window.m_dialog_window, nullptr);
    // Only the fixture's main window is left; a dialog without a window must not become the parent
    // of the next one.
    EXPECT_EQ(g_dialog_stack.size(), 1u);
}

// Moves a selection of two rows with a gap between them. Top and bottom shift the whole group by
// one distance: from {2, 5}, top moves both by 2 to {0, 3}, and bottom moves both by 2 to {4, 7},
// so the gap of 3 stays. Up and down shift both by 1.
TEST_F(DialogTest, MultipleSelectionMovesKeepSpacing) {
    struct Case {
        // Lambdas without captures convert to plain function pointers, which lets one table hold
        // the four methods.
        bool (*move)(QmDialog*, GtkListStore*);
        const char* rows;
        std::vector<int> selected_after;
    } cases[] = {
        {[](QmDialog* d, GtkListStore* s) { return d->ListStoreMoveTop(s); }, "20153467", {0, 3}},
        {[](QmDialog* d, GtkListStore* s) { return d->ListStoreMoveBottom(s); }, "01342675", {4, 7}},
        {[](QmDialog* d, GtkListStore* s) { return d->ListStoreMoveUp(s); }, "02135467", {1, 4}},
        {[](QmDialog* d, GtkListStore* s) { return d->ListStoreMoveDown(s); }, "01324657", {3, 6}},
    };
    for (const Case& c : cases) {
        Fill(8);
        Select(view_, {2, 5});
        GtkListStore* store = nullptr;
        // The moves act on the selection that this call recorded, not on the view directly, so it
        // has to come before each move.
        ASSERT_TRUE(main_->TreeViewGetSelection(view_, &store));
        EXPECT_EQ(store, store_);
        EXPECT_EQ(main_->TreeViewGetCountSelection(), 2);
        EXPECT_TRUE(c.move(main_, store_));
        EXPECT_EQ(Rows(), c.rows);
        // Rows() has moved the current row, and the move has changed the indices, so the selection
        // is read afresh to show that the same two rows are still selected.
        ASSERT_TRUE(main_->TreeViewGetSelection(view_, &store));
        EXPECT_EQ(main_->TreeModelGetSelectedIndex(), c.selected_after) << c.rows;
    }
    // Nothing to move at the edges.
    Fill(8);
    // Row 3 has room above it, but row 0 does not. The group moves as a whole or not at all, so
    // both upward moves refuse; {3, 7} is the same case at the bottom end.
    Select(view_, {0, 3});
    main_->TreeViewGetSelection(view_, nullptr);
    EXPECT_FALSE(main_->ListStoreMoveTop(store_));
    EXPECT_FALSE(main_->ListStoreMoveUp(store_));
    Select(view_, {3, 7});
    main_->TreeViewGetSelection(view_, nullptr);
    EXPECT_FALSE(main_->ListStoreMoveBottom(store_));
    EXPECT_FALSE(main_->ListStoreMoveDown(store_));
    EXPECT_EQ(Rows(), "01234567");
}

// The same moves on one row in browse mode, where the end rows refuse to go further.
TEST_F(DialogTest, SingleSelectionMovesStopAtTheEnds) {
    auto* single = GTK_TREE_VIEW(main_->GetObject("single_view"));
    Fill(4);
    Select(single, {0});
    ASSERT_TRUE(main_->TreeViewGetSelection(single, nullptr));
    EXPECT_EQ(main_->TreeViewGetCountSelection(), 1);
    EXPECT_FALSE(main_->ListStoreMoveUp(store_));
    // The refused move up keeps the recorded selection usable, so moving down needs no new read:
    // 0123 becomes 1023.
    EXPECT_TRUE(main_->ListStoreMoveDown(store_));
    EXPECT_EQ(Rows(), "1023");
    Select(single, {3});
    // Index 3 now holds the row with text "3". Moving it to the top turns 1023 into 3102, and
    // moving the row at index 1 to the bottom then gives 3021.
    ASSERT_TRUE(main_->TreeViewGetSelection(single, nullptr));
    EXPECT_FALSE(main_->ListStoreMoveDown(store_));
    EXPECT_TRUE(main_->ListStoreMoveTop(store_));
    EXPECT_EQ(Rows(), "3102");
    Select(single, {1});
    ASSERT_TRUE(main_->TreeViewGetSelection(single, nullptr));
    EXPECT_TRUE(main_->ListStoreMoveBottom(store_));
    EXPECT_EQ(Rows(), "3021");
}

// Checks that the current row is dropped once it no longer exists or a lookup fails, so later
// column calls find no row instead of using an old iterator.
TEST_F(DialogTest, DeletesAndPositionsNeverLeaveAStaleRow) {
    Fill(8);
    Select(view_, {1, 2, 4});
    ASSERT_TRUE(main_->TreeViewGetSelection(view_, nullptr));
    // Deleting 1, 2 and 4 one by one shifts the rows after them, so indices taken beforehand would
    // hit the wrong rows; the expected 03567 catches that.
    main_->ListStoreDeleteSelection(store_);
    EXPECT_EQ(Rows(), "03567");
    // After a delete there is no current row; the column calls do nothing.
    main_->ListStoreDeleteAll(store_);
    EXPECT_EQ(main_->TreeModelGetIndex(), -1);
    main_->ListStoreSetString(store_, 0, "x");
    EXPECT_EQ(main_->TreeModelGetStringExt(0), "");
    Fill(3);
    // Both numeric bounds and both kinds of bad path text fail: a well-formed path to no row, and
    // text that is no path. Each leaves no current row, so the ListStoreDeleteIter below removes
    // nothing and the count stays 3.
    EXPECT_FALSE(main_->ListStoreGetRowIndex(store_, 3));
    EXPECT_FALSE(main_->ListStoreGetRowIndex(store_, -1));
    EXPECT_FALSE(main_->ListStoreGetRow(store_, "7"));
    EXPECT_FALSE(main_->ListStoreGetRow(store_, "not a path"));
    EXPECT_EQ(main_->TreeModelGetIndex(), -1);
    main_->ListStoreDeleteIter(store_);
    EXPECT_EQ(main_->ListStoreGetNumRows(store_), 3);
    ASSERT_TRUE(main_->ListStoreGetRow(store_, "1"));
    main_->ListStoreDeleteIter(store_);
    EXPECT_EQ(Rows(), "02");
    // A column of another type or beyond the model is left alone.
    ASSERT_TRUE(main_->ListStoreGetRowIndex(store_, 0));
    main_->ListStoreSetBoolean(store_, 0, 1);
    main_->ListStoreSetString(store_, 1, "x");
    main_->ListStoreSetString(store_, 9, "x");
    // Starts at 7 so that a written 0 can be told from an untouched variable: reading a text
    // column as boolean sets the output to 0.
    int flag = 7;
    main_->TreeModelGetBoolean(0, &flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(main_->TreeModelGetStringExt(0), "0");
}

// Covers how a selection sets the current row. None selected clears m_model and returns false, one
// selected row becomes current, and several are only listed, with the current row left alone.
TEST_F(DialogTest, SelectionReads) {
    Fill(5);
    Select(view_, {});
    GtkListStore* store = store_;
    EXPECT_FALSE(main_->TreeViewGetSelection(view_, &store));
    EXPECT_EQ(main_->m_model, nullptr);
    Select(view_, {3});
    ASSERT_TRUE(main_->TreeViewGetSelection(view_, nullptr));
    EXPECT_EQ(main_->TreeModelGetIndex(), 3);
    Select(view_, {1, 4});
    ASSERT_TRUE(main_->TreeViewGetSelection(view_, nullptr));
    EXPECT_EQ(main_->TreeModelGetIndex(), 3) << "two rows leave the current row where it was";
    EXPECT_EQ(main_->TreeModelGetSelectedIndex(), (std::vector<int>{1, 4}));
    // A right-button press on a selected row, and on one that is not.
    GuiFlush();
    // The press is built by hand from the background area of row 4, the last of five. Its middle
    // height picks the row, and moving by one cell height up or down aims at the neighbouring
    // place.
    GdkRectangle cell;
    GtkTreePath* path = gtk_tree_path_new_from_indices(4, -1);
    gtk_tree_view_get_background_area(view_, path, nullptr, &cell);
    gtk_tree_path_free(path);
    GdkEventButton press{};
    press.type = GDK_BUTTON_PRESS;
    // GDK numbers the right button 3 and the left one 1. The first check insists on button 3,
    // while the second also accepts button 1.
    press.button = 3;
    press.x = cell.x + 2;
    press.y = cell.y + cell.height / 2.0;
    EXPECT_TRUE(main_->IsPressMouseRightButtonOnSelected(view_, &press));
    press.button = 1;
    EXPECT_FALSE(main_->IsPressMouseRightButtonOnSelected(view_, &press));
    EXPECT_TRUE(main_->IsPressMouseButtonOnSelected(view_, &press));
    press.y += cell.height;
    EXPECT_FALSE(main_->IsPressMouseButtonOnSelected(view_, &press)) << "beyond the last row";
    press.y = cell.y - cell.height / 2.0;
    EXPECT_FALSE(main_->IsPressMouseButtonOnSelected(view_, &press)) << "row 3 is not selected";
    // The current row is set to 2 for the two calls below, which take a view but no row.
    main_->ListStoreGetRowIndex(store_, 2);
    main_->TreeViewSetSelection(GTK_TREE_VIEW(main_->GetObject("single_view")));
    main_->TreeViewSetCursor(GTK_TREE_VIEW(main_->GetObject("single_view")));
}

// Walks a tree of one root and one leaf. Nearly every call works on the dialog's current tree row,
// so the order of the steps carries the meaning.
TEST_F(DialogTest, TreeStoreRows) {
    auto* tree = GTK_TREE_STORE(main_->GetObject("tree_store"));
    auto* view = GTK_TREE_VIEW(main_->GetObject("tree_view"));
    main_->TreeStoreAppendRoot(tree);
    main_->TreeStoreSetString(tree, 0, "корень");
    GtkTreeStore* out = nullptr;
    EXPECT_FALSE(main_->TreeStoreAppendChild(view, &out)) << "nothing selected";
    ASSERT_TRUE(main_->TreeStoreGetRootRowIndex(tree, 0));
    // TreeStoreAppendChild takes its parent from the view's selection, not from the current row,
    // so making the root current is not enough and it has to be selected too.
    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(view), &main_->m_tree_iter);
    ASSERT_TRUE(main_->TreeStoreAppendChild(view, &out));
    EXPECT_EQ(out, tree);
    // The new child has become the current row, so this names the leaf and not the root.
    main_->TreeStoreSetString(tree, 0, "лист");
    // The question asked is whether the current row has children: false on the leaf, true on the
    // root once the parent step has moved there.
    EXPECT_FALSE(main_->TreeStoreIsChild(tree));
    ASSERT_TRUE(main_->TreeStoreGetParentRow(tree));
    EXPECT_TRUE(main_->TreeStoreIsChild(tree));
    GtkTreeIter parent;
    // Besides the count, this fills parent, which the child lookup below needs to find the leaf.
    EXPECT_EQ(main_->TreeStoreGetNumChildRows(tree, &parent), 1);
    // Saves the root as the current row; after the detour to the leaf and back up, the pop
    // restores it.
    main_->TreeStorePushIter();
    ASSERT_TRUE(main_->TreeStoreGetChildRowIndex(tree, &parent, 0));
    EXPECT_EQ(main_->TreeStoreGetString(0), "лист");
    // From the leaf one step up reaches the root, and the second must fail because a root has no
    // parent.
    EXPECT_FALSE(main_->TreeStoreGetParentRow(tree) && main_->TreeStoreGetParentRow(tree));
    main_->TreeStorePopIter();
    EXPECT_EQ(main_->TreeStoreGetString(0), "корень");
    EXPECT_FALSE(main_->TreeStoreGetRow(tree, "5"));
    main_->TreeStoreExpandAll(view);
    ASSERT_TRUE(main_->TreeStoreGetRow(tree, "0"));
    // The root is still the selected row, and a GtkTreeStore removes a row's children with it, so
    // the store ends up empty and the root index is -1.
    main_->TreeStoreDeleteSelection(tree);
    EXPECT_EQ(main_->TreeStoreGetNumRootRows(tree), 0);
    EXPECT_EQ(main_->TreeStoreGetRootIndex(), -1);
}

TEST_F(DialogTest, SingleWidgets) {
    main_->SpinSetMax("adjustment_value", 10);
    // The bound lives in the GtkAdjustment, which cuts 20 down to the maximum of 10 set just
    // before.
    main_->SpinSet("adjustment_value", 20);
    EXPECT_EQ(main_->SpinGet("adjustment_value"), 10) << "clamped to the upper bound";
    // Set through GTK itself, since 2.9 must reach the adjustment as a fraction. SpinGet then cuts
    // the fraction off: the result is 2, where rounding would give 3.
    gtk_adjustment_set_value(GTK_ADJUSTMENT(main_->GetObject("adjustment_value")), 2.9);
    EXPECT_EQ(main_->SpinGet("adjustment_value"), 2);
    // Months are 1 to 12 on the dialog's side and shifted by one on the way in and out, so 3 is
    // stored as 2 and read back as 3. The sum below packs the date as 20240000 + 300 + 5.
    main_->SetCalendar("calendar_date", 2024, 3, 5);
    guint y, m, d;
    gtk_calendar_get_date(GTK_CALENDAR(main_->GetObject("calendar_date")), &y, &m, &d);
    EXPECT_EQ(m, 2u) << "GTK counts months from 0";
    int year, month, day;
    main_->GetCalendar("calendar_date", year, month, day);
    EXPECT_EQ(year * 10000 + month * 100 + day, 20240305);
    main_->SetEntry("entry_text", "Привет");
    EXPECT_STREQ(main_->GetEntry("entry_text"), "Привет");
    main_->SetLabel("label_text", "Метка");
    EXPECT_STREQ(main_->GetLabel("label_text"), "Метка");
    main_->SetSensitive("entry_text", 0);
    EXPECT_EQ(main_->GetSensitive("entry_text"), 0);
    main_->SetFocusToProblemWidget("calendar_date");
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(main_->m_dialog_window)), GTK_WIDGET(main_->GetObject("calendar_date")));
}

TEST_F(DialogTest, CombosProgressTogglesAndPages) {
    EXPECT_EQ(main_->ComboBoxGetNum("combo_kind"), -1);
    EXPECT_EQ(main_->ComboBoxTextGet("combo_kind"), nullptr);
    main_->ComboBoxSetId("combo_kind", "SENDFILE");
    EXPECT_EQ(main_->ComboBoxGetNum("combo_kind"), 1);
    // The text returned belongs to the caller, which gives it back through Free; with no active
    // row the result is null, as checked above.
    char* text = main_->ComboBoxTextGet("combo_kind");
    EXPECT_STREQ(text, "Отправка файла");
    main_->Free(text);
    main_->ComboBoxSetNum("combo_kind", 0);
    EXPECT_EQ(main_->ComboBoxGetIdStr("combo_kind"), "CONSOLE");
    main_->ComboBoxSetNum("combo_kind", 7);
    EXPECT_EQ(main_->ComboBoxGetNum("combo_kind"), -1) << "no such row: none active";
    EXPECT_EQ(main_->ComboBoxGetIdStr("combo_kind"), "");
    // The description gives two items, so the appended one gets index 2. It has text but no id,
    // and ComboBoxGetId answers null for it even though the row is active.
    main_->ComboBoxTextAppend("combo_kind", "Наличие файла");
    main_->ComboBoxSetNum("combo_kind", 2);
    EXPECT_EQ(main_->ComboBoxGetId("combo_kind"), nullptr) << "appended without an id";
    main_->ComboBoxTextRemoveAll("combo_kind");
    EXPECT_EQ(main_->ComboBoxGetNum("combo_kind"), -1);

    main_->ToggleButtonSet("toggle_stop", 1);
    // The result is the stop button's state, so a loop can learn that the user pressed it.
    // Position 1 of 4 shows as 0.5, which fits counting from zero: (1 + 1) / 4.
    EXPECT_EQ(main_->SetProgressExt("progress_bar", "toggle_stop", 4, 1), 1);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(main_->GetObject("progress_bar"))), 0.5);
    // Clears both parts for a new run, releasing the stop button as well as emptying the bar.
    main_->SetNullProgressExt("progress_bar", "toggle_stop");
    EXPECT_EQ(main_->ToggleButtonGet("toggle_stop"), 0);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(main_->GetObject("progress_bar"))), 0.0);
    main_->SetSwitch("switch_on", 1);
    EXPECT_EQ(main_->GetSwitch("switch_on"), 1);
    main_->StackSetVisibleChild("stack_pages", "page_two");
    EXPECT_EQ(gtk_stack_get_visible_child(GTK_STACK(main_->GetObject("stack_pages"))),
              GTK_WIDGET(main_->GetObject("page_two")));
    main_->StackSetVisibleChild("stack_pages", "label_text");
    EXPECT_EQ(gtk_stack_get_visible_child(GTK_STACK(main_->GetObject("stack_pages"))),
              GTK_WIDGET(main_->GetObject("page_two")))
        << "a widget outside the stack is no page";
}

// Separates three cases of a bad id. A null id quietly gives an empty value, while an unknown id
// and a widget of the wrong kind give the same empty values but are counted as misses.
TEST_F(DialogTest, NullMissingAndWrongKindGiveZeroValues) {
    GuiLenient lenient;
    EXPECT_STREQ(main_->GetEntry(nullptr), "");
    EXPECT_EQ(main_->GetObject(nullptr), nullptr);
    EXPECT_EQ(main_->GetLabel(nullptr), nullptr);
    EXPECT_EQ(lenient.Misses(), 0) << "a null id is no miss";
    EXPECT_STREQ(main_->GetEntry("no_such_entry"), "");
    EXPECT_STREQ(main_->GetEntry("label_text"), "") << "a label is no entry";
    EXPECT_EQ(main_->SpinGet("entry_text"), 0);
    main_->SetEntry("label_text", "x");
    main_->ToggleButtonSet("label_text", 1);
    EXPECT_EQ(main_->ToggleButtonGet("label_text"), 0);
    EXPECT_EQ(main_->ComboBoxGetNum("label_text"), -1);
    main_->StackSetVisibleChild("label_text", "entry_text");
    main_->ShowPopupMenu(nullptr, "label_text");
    // One miss for each of the nine calls since the zero check, from the unknown entry to the
    // pop-up menu. Adding or removing a call there changes this number.
    EXPECT_EQ(lenient.Misses(), 9);
    EXPECT_STREQ(main_->GetLabel("label_text"), "Проверка");
}

// GTK's message dialogs take a printf format. Text passed as the format itself would make "%s"
// read an argument that is not there, so the sample holds one and must come back unchanged.
TEST_F(DialogTest, MessageBoxShowsTheTextLiterally) {
    std::string text, title;
    GuiOnModal([&](GtkWindow* box) {
        text = GuiMessageText(box);
        title = GuiTitle(box);
        EXPECT_EQ(gtk_window_get_transient_for(box), GTK_WINDOW(main_->m_dialog_window));
        GuiRespond(box, GTK_RESPONSE_YES);
    });
    EXPECT_EQ(main_->MessageBox("Вопрос", "Удалить 100%s?", GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO), GTK_RESPONSE_YES);
    EXPECT_EQ(text, "Удалить 100%s?");
    EXPECT_EQ(title, "Вопрос");
}

// Waits until the chooser lists n files: a chooser closed while it still
// reads its folder leaves GTK's sort keys behind.
void WaitListed(GtkWindow* chooser, int n) {
    // The list view exists only inside the chooser's own widgets, hence the search. A fatal check
    // in a helper leaves just the helper; the calling step goes on.
    GtkTreeView* files = FindTreeView(GTK_WIDGET(chooser));
    ASSERT_NE(files, nullptr);
    // Gives up after three seconds without failing here; a folder never listed then shows up in
    // the caller's own checks.
    gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
        // Fetched again on each round, because the view may have no model yet or get a different
        // one while the folder is loading.
        GtkTreeModel* model = gtk_tree_view_get_model(files);
        if (model != nullptr && gtk_tree_model_iter_n_children(model, nullptr) == n) break;
        // Does not block when no event is waiting; it sleeps 1 ms instead, so the deadline is
        // still checked.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    GuiFlush();
}

// Drives the save and the multiple-file choosers from inside their modal loops, with a known
// number of files in each folder so that WaitListed can tell when the listing is complete.
TEST_F(DialogTest, ChoosersGiveFolderAndNames) {
    std::string folder = MakeTempDir("choose"), other = MakeTempDir("other");
    for (const char* name : {"/a.txt", "/b.txt"}) fclose(fopen((folder + name).c_str(), "w"));
    fclose(fopen((other + "/c.txt").c_str(), "w"));
    struct Case {
        std::string folder;
        int listed;
        std::string expected;
    } cases[] = {{folder, 2, folder + "/a.txt"}, {other + "/", 1, other + "/a.txt"}};
    for (const Case& c : cases) {
        GuiOnModal([&](GtkWindow* chooser) {
            WaitListed(chooser, c.listed);
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "a.txt");
            GuiRespond(chooser, GTK_RESPONSE_ACCEPT);
        });
        std::string path;
        EXPECT_TRUE(main_->GetFileNameSave("Сохранить", c.folder, "x.txt", path));
        EXPECT_EQ(path, c.expected);
    }
    std::string got_folder, got_name;
    GuiOnModal([&](GtkWindow* chooser) {
        EXPECT_EQ(GuiTitle(chooser), "Сохранить как");
        WaitListed(chooser, 2);
        GuiRespond(chooser, GTK_RESPONSE_CANCEL);
    });
    // This overload returns folder and name apart. After a cancel both must stay empty, though a
    // folder and a name were suggested.
    EXPECT_FALSE(main_->GetFileNameSave("Сохранить как", folder, "b.txt", got_folder, got_name));
    EXPECT_TRUE(got_folder.empty() && got_name.empty());

    GuiOnModal([&](GtkWindow* chooser) {
        // Once the folder is listed, choose its two files as Ctrl+A does.
        WaitListed(chooser, 2);
        GtkTreeView* files = FindTreeView(GTK_WIDGET(chooser));
        GtkTreeModel* model = gtk_tree_view_get_model(files);
        GtkTreeIter it;
        for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
            gtk_tree_selection_select_iter(gtk_tree_view_get_selection(files), &it);
        }
        GuiRespond(chooser, GTK_RESPONSE_ACCEPT);
    });
    std::vector<std::string> names;
    EXPECT_TRUE(main_->GetFilesFromDir("Файлы", folder, got_folder, names));
    EXPECT_EQ(got_folder, folder);
    // The order in which the chooser returns the files is not part of the check, so the names are
    // sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
}
}  // namespace
