// Tree stores and their views, mouse presses on views and pop-up menus.
#include "dialog_model.h"
#include "qm_dialog.h"

// The model, iter and flag change together because HasTreeRow trusts the three as a set. A later
// setter, delete or move acts only when the store it is given is this same model, so a row found
// in one store is never used on another.
void QmDialog::SetTreeRow(GtkTreeModel* model, const GtkTreeIter& iter) {
    m_tree_model = model;
    m_tree_iter = iter;
    m_tree_iter_set = true;
}

// The null parent makes a top-level row at the end. It becomes the current row, so the column
// setters called next with the same store fill it.
GtkTreeModel* QmDialog::TreeStoreAppendRoot(GtkTreeStore* store) {
    if (!GTK_IS_TREE_STORE(store)) return nullptr;
    GtkTreeIter iter;
    gtk_tree_store_append(store, &iter, nullptr);
    SetTreeRow(GTK_TREE_MODEL(store), iter);
    return m_tree_model;
}

// On success the selected row becomes current. On failure the selection, model and flag are all
// cleared, so the setters do nothing until a row is found again.
bool QmDialog::TreeStoreGetSelection(GtkTreeView* view, GtkTreeStore** store) {
    if (store != nullptr) *store = nullptr;
    m_tree_selection = GTK_IS_TREE_VIEW(view) ? gtk_tree_view_get_selection(view) : nullptr;
    m_tree_model = m_tree_selection ? gtk_tree_view_get_model(view) : nullptr;
    GtkTreeIter iter;
    // Only a single or browse selection names one row.
    if (m_tree_model != nullptr && GTK_IS_TREE_STORE(m_tree_model) &&
        gtk_tree_selection_get_mode(m_tree_selection) != GTK_SELECTION_MULTIPLE &&
        gtk_tree_selection_get_selected(m_tree_selection, nullptr, &iter)) {
        SetTreeRow(m_tree_model, iter);
        if (store != nullptr) *store = GTK_TREE_STORE(m_tree_model);
        return true;
    }
    m_tree_selection = nullptr;
    m_tree_model = nullptr;
    m_tree_iter_set = false;
    return false;
}

// The view's selection is not moved to the new child, so a second call adds a sibling under the
// same selected row, not a grandchild.
bool QmDialog::TreeStoreAppendChild(GtkTreeView* view, GtkTreeStore** store) {
    if (!TreeStoreGetSelection(view, store)) return false;
    GtkTreeIter child;
    // m_tree_iter still holds the selected parent here; SetTreeRow below overwrites it with the
    // child, so the order matters.
    gtk_tree_store_append(GTK_TREE_STORE(m_tree_model), &child, &m_tree_iter);
    SetTreeRow(m_tree_model, child);
    return true;
}

void QmDialog::TreeStoreSetString(GtkTreeStore* store, int column, const char* value) {
    if (HasTreeRow(store) && dialog_column_is(m_tree_model, column, G_TYPE_STRING)) {
        gtk_tree_store_set(store, &m_tree_iter, column, value, -1);
    }
}

// The column's type decides what is stored: 5 becomes TRUE in a boolean column and stays 5 in an
// integer one. Columns of other types are left alone.
void QmDialog::TreeStoreSetBoolean(GtkTreeStore* store, int column, int value) {
    if (!HasTreeRow(store)) return;
    if (dialog_column_is(m_tree_model, column, G_TYPE_BOOLEAN)) {
        gtk_tree_store_set(store, &m_tree_iter, column, value != 0, -1);
    } else if (dialog_column_is(m_tree_model, column, G_TYPE_INT)) {
        gtk_tree_store_set(store, &m_tree_iter, column, value, -1);
    }
}

void QmDialog::TreeStoreSetNum(GtkTreeStore* store, int column, int value) { TreeStoreSetBoolean(store, column, value); }

// The store keeps the bare address and neither copies nor frees what it points to, so the caller
// must keep that object alive while the row can be read.
void QmDialog::TreeStoreSetPointer(GtkTreeStore* store, int column, void* value) {
    if (HasTreeRow(store) && dialog_column_is(m_tree_model, column, G_TYPE_POINTER)) {
        gtk_tree_store_set(store, &m_tree_iter, column, value, -1);
    }
}

// Only an image that holds a pixbuf can be used; one set from an icon name is skipped.
void QmDialog::TreeStoreSetIcon(GtkTreeStore* store, int column, const char* image_id) {
    auto* image = static_cast<GtkImage*>(Find(image_id, GTK_TYPE_IMAGE));
    if (image == nullptr || gtk_image_get_storage_type(image) != GTK_IMAGE_PIXBUF) return;
    GdkPixbuf* picture = gtk_image_get_pixbuf(image);
    if (picture != nullptr && HasTreeRow(store) && dialog_column_is(m_tree_model, column, GDK_TYPE_PIXBUF)) {
        // The pixbuf is borrowed from the image and the store takes its own reference, so nothing
        // is released here.
        gtk_tree_store_set(store, &m_tree_iter, column, picture, -1);
    }
}

// The caller owns the text and releases it with g_free. It is null when there is no current row or
// the column is not a string column.
void QmDialog::TreeStoreGetString(int column, char** text) {
    if (text != nullptr) *text = m_tree_iter_set ? dialog_get_string(m_tree_model, &m_tree_iter, column) : nullptr;
}

// Copies the text and frees GTK's allocation. No row, a null cell and an empty text all give "",
// so use the pointer form to tell null apart.
std::string QmDialog::TreeStoreGetString(int column) {
    char* text = nullptr;
    TreeStoreGetString(column, &text);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

void QmDialog::TreeStoreGetBoolean(int column, int* value) {
    if (value != nullptr) *value = m_tree_iter_set ? dialog_get_int(m_tree_model, &m_tree_iter, column) : 0;
}

void QmDialog::TreeStoreGetNum(int column, int* value) { TreeStoreGetBoolean(column, value); }

void QmDialog::TreeStoreGetPointer(int column, void** value) {
    if (value == nullptr) return;
    *value = nullptr;
    if (m_tree_iter_set && dialog_column_is(m_tree_model, column, G_TYPE_POINTER)) {
        gtk_tree_model_get(m_tree_model, &m_tree_iter, column, value, -1);
    }
}

// "3:1" means the second child of the fourth root row. A null path or a wrong store leaves the
// current row as it was.
bool QmDialog::TreeStoreGetRow(GtkTreeStore* store, const char* path) {
    if (!GTK_IS_TREE_STORE(store) || path == nullptr) return false;
    m_tree_model = GTK_TREE_MODEL(store);
    // Dropped before the lookup, so a malformed path or a missing row leaves no current row
    // instead of the old iter paired with the new model.
    m_tree_iter_set = false;
    GtkTreeIter iter;
    if (!dialog_is_path(path) || !gtk_tree_model_get_iter_from_string(m_tree_model, &iter, path)) return false;
    SetTreeRow(m_tree_model, iter);
    return true;
}

int QmDialog::TreeStoreGetNumRootRows(GtkTreeStore* store) {
    return GTK_IS_TREE_STORE(store) ? gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store), nullptr) : 0;
}

bool QmDialog::TreeStoreGetRootRowIndex(GtkTreeStore* store, int index) { return TreeStoreGetChildRowIndex(store, nullptr, index); }

// Gives the position of the top-level ancestor: for a row at "3:1" the result is 3, not 1. Without
// a current row it is -1.
int QmDialog::TreeStoreGetRootIndex() { return m_tree_iter_set ? dialog_iter_index(m_tree_model, &m_tree_iter) : -1; }

// The copy in parent lets a caller walk the children with TreeStoreGetChildRowIndex, which moves
// the current row at each step. It is not written when there is no current row in this store.
int QmDialog::TreeStoreGetNumChildRows(GtkTreeStore* store, GtkTreeIter* parent) {
    if (!HasTreeRow(store)) return 0;
    if (parent != nullptr) *parent = m_tree_iter;
    return gtk_tree_model_iter_n_children(m_tree_model, &m_tree_iter);
}

// n counts from 0, and a null parent means the root rows. A parent must be an iter of this same
// store. On failure the current row stays where it was.
bool QmDialog::TreeStoreGetChildRowIndex(GtkTreeStore* store, GtkTreeIter* parent, int n) {
    if (!GTK_IS_TREE_STORE(store) || n < 0) return false;
    GtkTreeIter iter;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, parent, n)) return false;
    SetTreeRow(GTK_TREE_MODEL(store), iter);
    return true;
}

// Climbs one level. At a root row it returns false and stays there, so it can serve as a loop
// condition.
bool QmDialog::TreeStoreGetParentRow(GtkTreeStore* store) {
    GtkTreeIter parent;
    if (!HasTreeRow(store) || !gtk_tree_model_iter_parent(m_tree_model, &parent, &m_tree_iter)) return false;
    m_tree_iter = parent;
    return true;
}

// Tells whether the current row has children of its own, not whether it has a parent.
bool QmDialog::TreeStoreIsChild(GtkTreeStore* store) {
    return HasTreeRow(store) && gtk_tree_model_iter_has_child(m_tree_model, &m_tree_iter);
}

void QmDialog::TreeStoreDeleteSelection(GtkTreeStore* store) {
    // GTK removes the whole subtree and moves m_tree_iter on to the next sibling when there is
    // one. Clearing the flag below keeps that sibling from being taken as the current row.
    if (HasTreeRow(store)) gtk_tree_store_remove(store, &m_tree_iter);
    // The saved copy may have stood on the removed row or below it.
    m_tree_iter_set = m_saved_tree_iter_set = false;
}

// There is one slot, so a second push replaces the first. The model is not saved: push and pop
// belong around work on a single store.
void QmDialog::TreeStorePushIter() {
    m_saved_tree_iter = m_tree_iter;
    m_saved_tree_iter_set = m_tree_iter_set;
}

void QmDialog::TreeStorePopIter() {
    m_tree_iter = m_saved_tree_iter;
    m_tree_iter_set = m_saved_tree_iter_set;
}

void QmDialog::TreeStoreExpandAll(GtkTreeView* view) {
    if (GTK_IS_TREE_VIEW(view)) gtk_tree_view_expand_all(view);
}

void QmDialog::TreeStoreExpandRow(GtkTreeView* view) {
    // A path is only meaningful in the model it came from, so the view must show m_tree_model
    // itself; elsewhere the same path could name another row.
    if (!GTK_IS_TREE_VIEW(view) || !m_tree_iter_set || gtk_tree_view_get_model(view) != m_tree_model) return;
    GtkTreePath* path = gtk_tree_model_get_path(m_tree_model, &m_tree_iter);
    gtk_tree_view_expand_row(view, path, FALSE);
    gtk_tree_path_free(path);
}

bool QmDialog::IsPressMouseButtonOnSelected(GtkTreeView* view, GdkEventButton* event) {
    if (!GTK_IS_TREE_VIEW(view) || event == nullptr) return false;
    GtkTreePath* path = nullptr;
    // Fails when the press lands on empty space below the rows; no path is allocated then, so
    // there is nothing to free.
    if (!gtk_tree_view_get_path_at_pos(view, static_cast<int>(event->x), static_cast<int>(event->y), &path, nullptr,
                                       nullptr, nullptr)) {
        return false;
    }
    bool selected = gtk_tree_selection_path_is_selected(gtk_tree_view_get_selection(view), path);
    gtk_tree_path_free(path);
    return selected;
}

bool QmDialog::IsPressMouseRightButtonOnSelected(GtkTreeView* view, GdkEventButton* event) {
    // A double click arrives as a different event type, so only the plain press of button 3
    // passes.
    if (event == nullptr || event->type != GDK_BUTTON_PRESS || event->button != 3) return false;
    return IsPressMouseButtonOnSelected(view, event);
}

void QmDialog::ShowPopupMenu(GdkEventButton* event, const char* menu_id) {
    if (auto* menu = static_cast<GtkMenu*>(Find(menu_id, GTK_TYPE_MENU))) {
        gtk_menu_popup_at_pointer(menu, reinterpret_cast<GdkEvent*>(event));
    }
}
