#pragma once
// Column access shared by the list and the tree operations: GTK answers a
// column of another type, or one that does not exist, with a critical, so
// every access checks the column first.
#include <gtk/gtk.h>

// true when the model has that column and its type is (derived from) type.
inline bool dialog_column_is(GtkTreeModel* model, int column, GType type) {
    return model != nullptr && column >= 0 && column < gtk_tree_model_get_n_columns(model) &&
           g_type_is_a(gtk_tree_model_get_column_type(model, column), type);
}

// The text of a string column, handed to the caller; null otherwise.
inline char* dialog_get_string(GtkTreeModel* model, GtkTreeIter* iter, int column) {
    if (!dialog_column_is(model, column, G_TYPE_STRING)) return nullptr;
    char* text = nullptr;
    gtk_tree_model_get(model, iter, column, &text, -1);
    return text;
}

// The value of a boolean or integer column; 0 otherwise.
inline int dialog_get_int(GtkTreeModel* model, GtkTreeIter* iter, int column) {
    if (dialog_column_is(model, column, G_TYPE_BOOLEAN)) {
        gboolean value = FALSE;
        gtk_tree_model_get(model, iter, column, &value, -1);
        return value ? 1 : 0;
    }
    if (dialog_column_is(model, column, G_TYPE_INT)) {
        gint value = 0;
        gtk_tree_model_get(model, iter, column, &value, -1);
        return value;
    }
    return 0;
}

// The first index of the row's path (its index among its siblings at the top).
inline int dialog_iter_index(GtkTreeModel* model, GtkTreeIter* iter) {
    GtkTreePath* path = gtk_tree_model_get_path(model, iter);
    int index = path && gtk_tree_path_get_depth(path) > 0 ? gtk_tree_path_get_indices(path)[0] : -1;
    gtk_tree_path_free(path);
    return index;
}

// A path text as GTK writes it ("0", "3:1"); GTK warns on anything else.
inline bool dialog_is_path(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ':' ? (p[1] < '0' || p[1] > '9') : (*p < '0' || *p > '9')) return false;
    }
    return true;
}
