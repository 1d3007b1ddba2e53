// List stores and their views: the current row, columns, selections,
// deleting and moving rows.
#include "dialog_model.h"
#include "qm_dialog.h"

// Makes a row the current one, which the setters, getters and single-row moves then work on. The
// iterator is copied but no reference to the model is taken, so the store must outlive its use
// here. m_iter has meaning only while m_iter_set is true.
void QmDialog::SetRow(GtkTreeModel* model, const GtkTreeIter& iter) {
    m_model = model;
    m_iter = iter;
    m_iter_set = true;
}

// The new row is empty and becomes the current row, so the ListStoreSet calls that follow fill it
// in. Null means the argument was not a list store, and the earlier current row is then kept.
GtkTreeModel* QmDialog::ListStoreAppend(GtkListStore* store) {
    if (!GTK_IS_LIST_STORE(store)) return nullptr;
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    SetRow(GTK_TREE_MODEL(store), iter);
    return m_model;
}

// A position of -1, or one past the end, appends. As with ListStoreAppend, the new row becomes
// current.
GtkTreeModel* QmDialog::ListStoreInsert(GtkListStore* store, int position) {
    if (!GTK_IS_LIST_STORE(store)) return nullptr;
    GtkTreeIter iter;
    gtk_list_store_insert(store, &iter, position);
    SetRow(GTK_TREE_MODEL(store), iter);
    return m_model;
}

// Does nothing without a current row for this store or when the column is not a string column. The
// type check matters because gtk_list_store_set reads its variable arguments according to the
// column type; -1 ends them.
void QmDialog::ListStoreSetString(GtkListStore* store, int column, const char* value) {
    if (HasRow(store) && dialog_column_is(m_model, column, G_TYPE_STRING)) {
        gtk_list_store_set(store, &m_iter, column, value, -1);
    }
}

void QmDialog::ListStoreSetBoolean(GtkListStore* store, int column, int value) {
    if (!HasRow(store)) return;
    // The column type decides what is stored: 5 becomes TRUE in a boolean column but stays 5 in an
    // integer one. Other column types are left untouched.
    if (dialog_column_is(m_model, column, G_TYPE_BOOLEAN)) {
        gtk_list_store_set(store, &m_iter, column, value != 0, -1);
    } else if (dialog_column_is(m_model, column, G_TYPE_INT)) {
        gtk_list_store_set(store, &m_iter, column, value, -1);
    }
}

void QmDialog::ListStoreSetNum(GtkListStore* store, int column, int value) { ListStoreSetBoolean(store, column, value); }

// Without a current row *text becomes null. Otherwise the caller frees the string with g_free, as
// TreeModelGetStringExt does.
void QmDialog::TreeModelGetString(int column, char** text) {
    if (text == nullptr) return;
    *text = m_iter_set ? dialog_get_string(m_model, &m_iter, column) : nullptr;
}

// A missing row and an empty cell both come back as an empty string.
std::string QmDialog::TreeModelGetStringExt(int column) {
    char* text = nullptr;
    TreeModelGetString(column, &text);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// Gives 0 when there is no current row, which a caller cannot tell from a stored 0.
void QmDialog::TreeModelGetBoolean(int column, int* value) {
    if (value != nullptr) *value = m_iter_set ? dialog_get_int(m_model, &m_iter, column) : 0;
}

void QmDialog::TreeModelGetNum(int column, int* value) { TreeModelGetBoolean(column, value); }

// The path is GTK's text form, such as "3" for the fourth row. A bad store or null path changes
// nothing; after that check the old row is dropped before the lookup, so a failed lookup does not
// leave it current.
bool QmDialog::ListStoreGetRow(GtkListStore* store, const char* path) {
    if (!GTK_IS_LIST_STORE(store) || path == nullptr) return false;
    m_model = GTK_TREE_MODEL(store);
    DropRow();
    GtkTreeIter iter;
    if (!dialog_is_path(path) || !gtk_tree_model_get_iter_from_string(m_model, &iter, path)) return false;
    SetRow(m_model, iter);
    return true;
}

bool QmDialog::ListStoreGetRowIndex(GtkListStore* store, int index) {
    if (!GTK_IS_LIST_STORE(store)) return false;
    m_model = GTK_TREE_MODEL(store);
    DropRow();
    GtkTreeIter iter;
    // Rows count from 0. A negative index is refused here because GTK expects a non-negative one;
    // an index past the end makes the lookup itself fail.
    if (index < 0 || !gtk_tree_model_iter_nth_child(m_model, &iter, nullptr, index)) return false;
    SetRow(m_model, iter);
    return true;
}

int QmDialog::ListStoreGetNumRows(GtkListStore* store) {
    return GTK_IS_LIST_STORE(store) ? gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store), nullptr) : 0;
}

int QmDialog::TreeModelGetIndex() { return m_iter_set ? dialog_iter_index(m_model, &m_iter) : -1; }

// Takes a snapshot of the view's selection: mode, model and either the current row or the list of
// paths. The counting, deleting and moving methods use this snapshot, so call it before them and
// again after the rows change. *store is set even when nothing is selected and the result is
// false; it stays null for a model that is not a list store.
bool QmDialog::TreeViewGetSelection(GtkTreeView* view, GtkListStore** store) {
    if (store != nullptr) *store = nullptr;
    m_selection = GTK_IS_TREE_VIEW(view) ? gtk_tree_view_get_selection(view) : nullptr;
    GtkTreeModel* model = m_selection ? gtk_tree_view_get_model(view) : nullptr;
    if (model != nullptr) {
        m_model = model;
        if (store != nullptr && GTK_IS_LIST_STORE(model)) *store = GTK_LIST_STORE(model);
        m_selection_mode = gtk_tree_selection_get_mode(m_selection);
        if (m_selection_mode == GTK_SELECTION_MULTIPLE) {
            int count = gtk_tree_selection_count_selected_rows(m_selection);
            // The list and its paths belong to this object, so the previous ones are freed before
            // the pointer is replaced.
            FreeSelectedRows();
            m_selected_rows = gtk_tree_selection_get_selected_rows(m_selection, nullptr);
            if (m_selected_rows != nullptr) {
                GtkTreeIter iter;
                // Only a lone selected row becomes the current row; with several, callers work
                // from m_selected_rows.
                if (count == 1 && gtk_tree_model_get_iter(model, &iter, static_cast<GtkTreePath*>(m_selected_rows->data))) {
                    SetRow(model, iter);
                }
                return true;
            }
        } else if (m_selection_mode != GTK_SELECTION_NONE) {
            GtkTreeIter iter;
            if (gtk_tree_selection_get_selected(m_selection, nullptr, &iter)) {
                SetRow(model, iter);
                return true;
            }
        }
    }
    m_selection = nullptr;
    m_model = nullptr;
    DropRow();
    return false;
}

// Unlike TreeViewGetSelection, this leaves the current row and the recorded selection alone.
bool QmDialog::GetListStoreFromTreeView(GtkTreeView* view, GtkListStore** store) {
    if (store != nullptr) *store = nullptr;
    GtkTreeModel* model = GTK_IS_TREE_VIEW(view) ? gtk_tree_view_get_model(view) : nullptr;
    if (!GTK_IS_LIST_STORE(model)) return false;
    if (store != nullptr) *store = GTK_LIST_STORE(model);
    return true;
}

// Counts the recorded selection, not the live one, so the number is meaningful only after
// TreeViewGetSelection has returned true.
int QmDialog::TreeViewGetCountSelection() {
    if (m_selection_mode == GTK_SELECTION_NONE) return 0;
    if (m_selection_mode == GTK_SELECTION_MULTIPLE) return static_cast<int>(g_list_length(m_selected_rows));
    return 1;
}

// Selected paths 1 and 4 give {1, 4}. In the single-row modes the answer comes from the current
// row, and the vector is empty if there is none.
std::vector<int> QmDialog::TreeModelGetSelectedIndex() {
    std::vector<int> indices;
    if (m_selection_mode == GTK_SELECTION_NONE) return indices;
    if (m_selection_mode == GTK_SELECTION_MULTIPLE) {
        for (GList* p = m_selected_rows; p != nullptr; p = p->next) {
            auto* path = static_cast<GtkTreePath*>(p->data);
            // A path of depth 0 has no indices to read.
            if (gtk_tree_path_get_depth(path) > 0) indices.push_back(gtk_tree_path_get_indices(path)[0]);
        }
        return indices;
    }
    int index = TreeModelGetIndex();
    if (index >= 0) indices.push_back(index);
    return indices;
}

void QmDialog::TreeViewSetSelection(GtkTreeView* view) {
    if (!GTK_IS_TREE_VIEW(view)) return;
    m_selection = gtk_tree_view_get_selection(view);
    // An iterator is valid only for the model it came from, so a view showing another model gets
    // no selection.
    if (m_iter_set && gtk_tree_view_get_model(view) == m_model) gtk_tree_selection_select_iter(m_selection, &m_iter);
}

void QmDialog::TreeViewSetCursor(GtkTreeView* view) {
    if (!GTK_IS_TREE_VIEW(view) || !m_iter_set || gtk_tree_view_get_model(view) != m_model) return;
    // The path is a temporary built from the current row and is freed here after the cursor is
    // set.
    GtkTreePath* path = gtk_tree_model_get_path(m_model, &m_iter);
    gtk_tree_view_set_cursor(view, path, nullptr, FALSE);
    gtk_tree_path_free(path);
}

void QmDialog::ListStoreDeleteIter(GtkListStore* store) {
    if (HasRow(store)) gtk_list_store_remove(store, &m_iter);
    // gtk_list_store_remove moves the iterator on to the next row. Dropping it keeps a second call
    // from deleting that follower.
    DropRow();
}

void QmDialog::ListStoreDeleteSelection(GtkListStore* store) {
    if (!GTK_IS_LIST_STORE(store) || m_selection_mode == GTK_SELECTION_NONE) return;
    if (m_selection_mode != GTK_SELECTION_MULTIPLE) {
        ListStoreDeleteIter(store);
        return;
    }
    // From the last path to the first, so that every earlier path still
    // names the row it named when the selection was read.
    for (GList* p = g_list_last(m_selected_rows); p != nullptr; p = p->prev) {
        GtkTreeIter iter;
        // A path that no longer leads to a row is skipped.
        if (gtk_tree_model_get_iter(GTK_TREE_MODEL(store), &iter, static_cast<GtkTreePath*>(p->data))) {
            gtk_list_store_remove(store, &iter);
        }
    }
    DropRow();
}

void QmDialog::ListStoreDeleteAll(GtkListStore* store) {
    if (GTK_IS_LIST_STORE(store)) gtk_list_store_clear(store);
    DropRow();
}

namespace {
// Index of the first, or the last, path of a selection; -1 when empty.
int first_index(GList* rows) {
    return rows ? gtk_tree_path_get_indices(static_cast<GtkTreePath*>(rows->data))[0] : -1;
}
// An empty list gives -1, which the callers refuse together with a selection already at the edge.
int last_index(GList* rows) {
    GList* last = g_list_last(rows);
    return last ? gtk_tree_path_get_indices(static_cast<GtkTreePath*>(last->data))[0] : -1;
}
}  // namespace

// The multiple-mode moves share one step: the row at each selected path is
// moved before (or after) the row that lies `shift` places away; forward
// walks the paths from the first, otherwise from the last. m_iter ends on
// the last target.
void QmDialog::MoveSelected(GtkListStore* store, bool forward, int shift, bool before) {
    // Each move disturbs only the rows between source and target. Walking forward with a negative
    // shift, or backward with a positive one, therefore leaves the paths still to come valid. With
    // rows A B C D E, paths 2 and 4 and shift -2, C goes before A, then E before B, giving C A E B
    // D: the gap between the selected rows is kept.
    for (GList* p = forward ? m_selected_rows : g_list_last(m_selected_rows); p != nullptr;
         p = forward ? p->next : p->prev) {
        int at = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(p->data))[0];
        GtkTreeIter row;
        if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &row, nullptr, at)) continue;
        // This call overwrites m_iter with the target, which is why the row to move is held in its
        // own iterator. A target outside the store skips the row.
        if (!ListStoreGetRowIndex(store, at + shift)) continue;
        if (before) {
            gtk_list_store_move_before(store, &row, &m_iter);
        } else {
            gtk_list_store_move_after(store, &row, &m_iter);
        }
    }
}

bool QmDialog::ListStoreMoveTop(GtkListStore* store) {
    if (!GTK_IS_LIST_STORE(store) || m_selection_mode == GTK_SELECTION_NONE) return false;
    if (m_selection_mode != GTK_SELECTION_MULTIPLE) {
        if (!HasRow(store)) return false;
        // A null position for move_after means the start of the store; for move_before, used in
        // ListStoreMoveBottom, it means the end.
        gtk_list_store_move_after(store, &m_iter, nullptr);
        return true;
    }
    // The topmost selected row sets the distance for all. If it is already at 0 nothing moves,
    // even when lower selected rows have room above them.
    int f = first_index(m_selected_rows);
    if (f <= 0) return false;
    MoveSelected(store, true, -f, true);
    return true;
}

bool QmDialog::ListStoreMoveBottom(GtkListStore* store) {
    if (!GTK_IS_LIST_STORE(store) || m_selection_mode == GTK_SELECTION_NONE) return false;
    if (m_selection_mode != GTK_SELECTION_MULTIPLE) {
        if (!HasRow(store)) return false;
        gtk_list_store_move_before(store, &m_iter, nullptr);
        return true;
    }
    int n = ListStoreGetNumRows(store);
    int l = last_index(m_selected_rows);
    if (l < 0 || n < 1 || l >= n - 1) return false;
    // With 5 rows and the last selected at 2, the shift is 2: that row lands on 4 and a selected
    // row 0 lands on 2.
    int s = n - 1 - l;
    MoveSelected(store, false, s, false);
    return true;
}

bool QmDialog::ListStoreMoveUp(GtkListStore* store) {
    if (!GTK_IS_LIST_STORE(store) || m_selection_mode == GTK_SELECTION_NONE) return false;
    if (m_selection_mode != GTK_SELECTION_MULTIPLE) {
        int i = HasRow(store) ? TreeModelGetIndex() : -1;
        // Covers both no current row (-1) and a row already at the top (0).
        if (i < 1) return false;
        // The copy is needed because the next call makes the neighbour the current row. It remains
        // current afterwards, so read the selection again before another move.
        GtkTreeIter row = m_iter;
        ListStoreGetRowIndex(store, i - 1);
        gtk_list_store_move_before(store, &row, &m_iter);
        return true;
    }
    int f = first_index(m_selected_rows);
    if (f <= 0) return false;
    MoveSelected(store, true, -1, true);
    return true;
}

// Mirrors ListStoreMoveUp: false means nothing moved, because there is no row or the last selected
// one is already at the bottom.
bool QmDialog::ListStoreMoveDown(GtkListStore* store) {
    if (!GTK_IS_LIST_STORE(store) || m_selection_mode == GTK_SELECTION_NONE) return false;
    int n = ListStoreGetNumRows(store);
    if (m_selection_mode != GTK_SELECTION_MULTIPLE) {
        int i = HasRow(store) ? TreeModelGetIndex() : -1;
        if (i < 0 || n < 1 || i >= n - 1) return false;
        GtkTreeIter row = m_iter;
        ListStoreGetRowIndex(store, i + 1);
        gtk_list_store_move_after(store, &row, &m_iter);
        return true;
    }
    int l = last_index(m_selected_rows);
    if (l < 0 || n < 1 || l >= n - 1) return false;
    // Walks from the last path so that adjacent rows stay together: with A B C and the first two
    // selected, B goes after C, then A after C, giving C A B.
    MoveSelected(store, false, 1, false);
    return true;
}
