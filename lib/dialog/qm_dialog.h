#pragma once
// The one class through which the GUI programs reach GTK 3. One object is one
// open window or dialog of a GtkBuilder description: it loads the
// description, takes its top-level by builder id, connects the handlers the
// description names, stacks the window over the one opened before it, and
// gives the handlers typed access to the widgets by their builder ids.
//
// The toolkit never throws and never logs. A description that cannot be
// loaded is reported on stderr; any other failure (null id, unknown id, a
// widget of another kind, no current row) shows as a null, 0, false or empty
// result and never raises a GTK critical.
//
// Lists and trees keep a current row (m_iter in m_model, m_tree_iter in
// m_tree_model) which the positioning operations set and the column, delete
// and move operations use.

#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <stack>
#include <string>
#include <vector>

class QmDialog {
public:
    // From the resource folder_path + "/" + file_name, from a file, or from
    // a text of length bytes (-1: up to its NUL).
    QmDialog(const char* resource_dir, const char* file_name, const char* window_id);
    QmDialog(const char* file_path, const char* window_id);
    QmDialog(const char* text, gssize length, const char* window_id);
    ~QmDialog();
    QmDialog(const QmDialog&) = delete;
    QmDialog& operator=(const QmDialog&) = delete;

    // ---- lifetime and window ------------------------------------------------
    // Removes the window from the window stack and destroys it together with
    // the pop-up menus and other top-levels of the builder; releases the
    // builder. Safe to call twice. (The description's other windows are
    // destroyed as soon as the dialog is made: a dialog shows one window.)
    void Destroy();
    void Show();
    int Run();
    void Quit();
    GObject* GetObject(const char* id);
    void WindowSetName(const char* title);
    void WindowSetFileIcon(const char* path);
    void Free(void* text);

    // ---- single widgets -----------------------------------------------------
    void SetLabel(const char* id, const char* text);
    const char* GetLabel(const char* id);
    void SetEntry(const char* id, const char* text);
    const char* GetEntry(const char* id);
    void SetEntryVisible(const char* id);
    void SetEntryInvisible(const char* id);
    void ComboBoxTextAppend(const char* id, const char* text);
    void ComboBoxTextRemoveAll(const char* id);
    char* ComboBoxTextGet(const char* id);
    void ComboBoxSetNum(const char* id, int num);
    int ComboBoxGetNum(const char* id);
    void ComboBoxSetId(const char* id, const char* entry_id);
    const char* ComboBoxGetId(const char* id);
    std::string ComboBoxGetIdStr(const char* id);
    void ToggleButtonSet(const char* id, int state);
    int ToggleButtonGet(const char* id);
    void SetSwitch(const char* id, int state);
    int GetSwitch(const char* id);
    void SetSensitive(const char* id, int flag);
    int GetSensitive(const char* id);
    void SetFocusToProblemWidget(const char* id);
    void WidgetShow(const char* id);
    void WidgetHide(const char* id);
    void StackSetVisibleChild(const char* stack_id, const char* child_id);
    void SpinSetMax(const char* id, int value);
    void SpinSetMin(const char* id, int value);
    void SpinSet(const char* id, int value);
    int SpinGet(const char* id);
    void SetCalendar(const char* id, int year, int month, int day);
    void GetCalendar(const char* id, int& year, int& month, int& day);
    void SetProgress(const char* id, double fraction);
    int SetProgressExt(const char* bar_id, const char* stop_id, uint64_t total, uint64_t step);
    void SetNullProgressExt(const char* bar_id, const char* stop_id);
    void SetBuffer(const char* id, const char* text);
    void SetBufferString(const char* id, const std::string& text);
    void FileChooserTitleSet(const char* id, const char* title);
    char* FileChooserGetFilename(const char* id);
    void FileChooserSetFilename(const char* id, const char* path);
    int ListBoxGetIndexRow(GtkListBoxRow* row);
    void ListBoxSetSingleClick(const char* id, int flag);

    // ---- list stores and list views -----------------------------------------
    GtkTreeModel* ListStoreAppend(GtkListStore* store);
    GtkTreeModel* ListStoreInsert(GtkListStore* store, int position);
    void ListStoreSetString(GtkListStore* store, int column, const char* value);
    void ListStoreSetBoolean(GtkListStore* store, int column, int value);
    void ListStoreSetNum(GtkListStore* store, int column, int value);
    void TreeModelGetString(int column, char** text);
    std::string TreeModelGetStringExt(int column);
    void TreeModelGetBoolean(int column, int* value);
    void TreeModelGetNum(int column, int* value);
    bool ListStoreGetRow(GtkListStore* store, const char* path);
    bool ListStoreGetRowIndex(GtkListStore* store, int index);
    int ListStoreGetNumRows(GtkListStore* store);
    int TreeModelGetIndex();
    bool TreeViewGetSelection(GtkTreeView* view, GtkListStore** store);
    bool GetListStoreFromTreeView(GtkTreeView* view, GtkListStore** store);
    int TreeViewGetCountSelection();
    std::vector<int> TreeModelGetSelectedIndex();
    void TreeViewSetSelection(GtkTreeView* view);
    void TreeViewSetCursor(GtkTreeView* view);
    void ListStoreDeleteIter(GtkListStore* store);
    void ListStoreDeleteSelection(GtkListStore* store);
    void ListStoreDeleteAll(GtkListStore* store);
    bool ListStoreMoveTop(GtkListStore* store);
    bool ListStoreMoveBottom(GtkListStore* store);
    bool ListStoreMoveUp(GtkListStore* store);
    bool ListStoreMoveDown(GtkListStore* store);

    // ---- tree stores and tree views -----------------------------------------
    GtkTreeModel* TreeStoreAppendRoot(GtkTreeStore* store);
    bool TreeStoreGetSelection(GtkTreeView* view, GtkTreeStore** store);
    bool TreeStoreAppendChild(GtkTreeView* view, GtkTreeStore** store);
    void TreeStoreSetString(GtkTreeStore* store, int column, const char* value);
    void TreeStoreSetBoolean(GtkTreeStore* store, int column, int value);
    void TreeStoreSetNum(GtkTreeStore* store, int column, int value);
    void TreeStoreSetPointer(GtkTreeStore* store, int column, void* value);
    void TreeStoreSetIcon(GtkTreeStore* store, int column, const char* image_id);
    void TreeStoreGetString(int column, char** text);
    std::string TreeStoreGetString(int column);
    void TreeStoreGetBoolean(int column, int* value);
    void TreeStoreGetNum(int column, int* value);
    void TreeStoreGetPointer(int column, void** value);
    bool TreeStoreGetRow(GtkTreeStore* store, const char* path);
    int TreeStoreGetNumRootRows(GtkTreeStore* store);
    bool TreeStoreGetRootRowIndex(GtkTreeStore* store, int index);
    int TreeStoreGetRootIndex();
    int TreeStoreGetNumChildRows(GtkTreeStore* store, GtkTreeIter* parent);
    bool TreeStoreGetChildRowIndex(GtkTreeStore* store, GtkTreeIter* parent, int n);
    bool TreeStoreGetParentRow(GtkTreeStore* store);
    bool TreeStoreIsChild(GtkTreeStore* store);
    void TreeStoreDeleteSelection(GtkTreeStore* store);
    void TreeStorePushIter();
    void TreeStorePopIter();
    void TreeStoreExpandAll(GtkTreeView* view);
    void TreeStoreExpandRow(GtkTreeView* view);

    // ---- mouse and menus ------------------------------------------------------
    bool IsPressMouseButtonOnSelected(GtkTreeView* view, GdkEventButton* event);
    bool IsPressMouseRightButtonOnSelected(GtkTreeView* view, GdkEventButton* event);
    void ShowPopupMenu(GdkEventButton* event, const char* menu_id);

    // ---- message box and choosers ---------------------------------------------
    int MessageBox(const char* title, const char* text, GtkMessageType type, GtkButtonsType buttons);
    int GetFileNameExt(const char* title, int action, const char* initial, char** path);
    int GetFileName(const char* title, const char* initial, char** path);
    bool GetFileNameSave(const char* title, const std::string& folder, const std::string& name,
                         std::string& out_folder, std::string& out_name);
    bool GetFileNameSave(const char* title, const std::string& folder, const std::string& name, std::string& out_path);
    bool GetFilesFromDir(const char* title, const std::string& folder, std::string& out_folder,
                         std::vector<std::string>& out_names);

    // ---- fields ---------------------------------------------------------------
    void* m_user_data = nullptr;
    void* m_user_data_2 = nullptr;
    bool m_found = false;
    int32_t m_found_index = 0;
    uint32_t m_kind = 0;
    std::string m_str_1;
    std::string m_str_2;
    std::string m_str_3;
    std::string m_str_4;
    std::string m_str_5;
    GtkWidget* m_dialog_window = nullptr;
    GtkBuilder* m_builder = nullptr;
    GtkTreeIter m_iter{};
    GtkTreeSelection* m_selection = nullptr;
    GtkTreeModel* m_model = nullptr;
    GtkTreeModel* m_tree_model = nullptr;
    GtkTreeIter m_tree_iter{};
    GtkTreeIter m_saved_tree_iter{};
    GtkTreeSelection* m_tree_selection = nullptr;
    uint32_t m_selection_mode = 0;
    GList* m_selected_rows = nullptr;

private:
    void Load(int how, const char* first, const char* second, gssize length, const char* window_id);
    // The builder's object with that id when it is of that kind; a missing id
    // or another kind is reported to the strict hook (tests) and gives null.
    gpointer Find(const char* id, GType type);
    // Whether m_iter / m_tree_iter stand on a row of the given model.
    bool HasRow(gpointer store) const { return m_iter_set && m_model != nullptr && m_model == GTK_TREE_MODEL(store); }
    bool HasTreeRow(gpointer store) const {
        return m_tree_iter_set && m_tree_model != nullptr && m_tree_model == GTK_TREE_MODEL(store);
    }
    void SetRow(GtkTreeModel* model, const GtkTreeIter& iter);
    void DropRow() { m_iter_set = false; }
    void SetTreeRow(GtkTreeModel* model, const GtkTreeIter& iter);
    void FreeSelectedRows();
    void MoveSelected(GtkListStore* store, bool forward, int shift, bool before);

    bool m_iter_set = false;
    bool m_tree_iter_set = false;
    bool m_saved_tree_iter_set = false;
};

// The open windows of the program, the newest at the back: each new window
// is transient for the one before it. A vector, so that a window closed out
// of order still takes only itself off.
extern std::vector<GtkWidget*> g_dialog_stack;
// The nested admission-list dialogs; their handlers act on the top one.
extern std::stack<QmDialog*, std::deque<QmDialog*>> stackAdmitDialog;

// Test seam: when set, a lookup of an id the description does not hold, or of
// a widget of another kind, is reported here (id, expected kind name).
using QmDialogMissHook = void (*)(const char* id, const char* expected);
void QmDialogSetMissHook(QmDialogMissHook hook);

// The save chooser shared by both GetFileNameSave forms: empties both outs,
// and on acceptance fills them from the chooser's folder and name.
bool run_save_chooser(QmDialog* dialog, const char* title, const std::string& folder, const std::string& name,
                      std::string& out_folder, std::string& out_name);
