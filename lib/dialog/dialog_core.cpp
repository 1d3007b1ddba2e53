// Loading a description, the window stack, the lifetime of a dialog, the
// typed lookup of widgets and the message box.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "qm_dialog.h"

std::vector<GtkWidget*> g_dialog_stack;
std::stack<QmDialog*, std::deque<QmDialog*>> stackAdmitDialog;

namespace {
QmDialogMissHook g_miss_hook = nullptr;
enum { LOAD_RESOURCE, LOAD_FILE, LOAD_TEXT };

// The builder made every window of the description (a failed load, those
// before the fault); a dialog shows at most one of them, the others would
// live on hidden until the program ends.
void destroy_windows_except(GtkBuilder* builder, GObject* keep) {
    GSList* objects = gtk_builder_get_objects(builder);
    for (GSList* o = objects; o != nullptr; o = o->next) {
        if (GTK_IS_WINDOW(o->data) && o->data != keep && gtk_widget_get_parent(GTK_WIDGET(o->data)) == nullptr) {
            gtk_widget_destroy(GTK_WIDGET(o->data));
        }
    }
    g_slist_free(objects);
}

// The top-level objects of a description, id and class, in their order.
using TopObjects = std::vector<std::pair<std::string, std::string>>;

TopObjects top_objects(const char* text, gssize length) {
    struct Scan {
        int depth = 0;
        TopObjects tops;
    } scan;
    GMarkupParser parser{};
    parser.start_element = [](GMarkupParseContext*, const gchar* name, const gchar** names, const gchar** values,
                              gpointer data, GError**) {
        auto* s = static_cast<Scan*>(data);
        if (s->depth++ == 1 && strcmp(name, "object") == 0) {
            const char *id = nullptr, *cls = nullptr;
            for (int i = 0; names[i] != nullptr; ++i) {
                if (strcmp(names[i], "id") == 0) id = values[i];
                if (strcmp(names[i], "class") == 0) cls = values[i];
            }
            if (id != nullptr && cls != nullptr) s->tops.emplace_back(id, cls);
        }
    };
    parser.end_element = [](GMarkupParseContext*, const gchar*, gpointer data, GError**) {
        --static_cast<Scan*>(data)->depth;
    };
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &scan, nullptr);
    // A text that does not parse is reported by the builder itself.
    g_markup_parse_context_parse(context, text, length, nullptr);
    g_markup_parse_context_free(context);
    return scan.tops;
}

// The objects of the description a dialog of that window needs: the window
// itself and every top-level object that is not a window (models,
// adjustments, menus). The other windows are never built: a description
// holds all the windows of a program, and building them all for every
// dialog made most of the cost of opening one.
std::vector<std::string> wanted_objects(GtkBuilder* builder, const TopObjects& tops, const char* window_id) {
    std::vector<std::string> wanted;
    for (const auto& [id, cls] : tops) {
        GType type = gtk_builder_get_type_from_name(builder, cls.c_str());
        bool window = type != G_TYPE_INVALID && g_type_is_a(type, GTK_TYPE_WINDOW);
        if (!window || (window_id != nullptr && id == window_id)) wanted.push_back(id);
    }
    return wanted;
}

const TopObjects& resource_top_objects(const std::string& path) {
    // Resources never change while the program runs: each is scanned once.
    static std::map<std::string, TopObjects> scanned;
    auto it = scanned.find(path);
    if (it != scanned.end()) return it->second;
    TopObjects tops;
    if (GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
        gsize size = 0;
        const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        tops = top_objects(text, static_cast<gssize>(size));
        g_bytes_unref(bytes);
    }
    return scanned.emplace(path, std::move(tops)).first->second;
}
}  // namespace

void QmDialogSetMissHook(QmDialogMissHook hook) { g_miss_hook = hook; }

QmDialog::QmDialog(const char* resource_dir, const char* file_name, const char* window_id) {
    Load(LOAD_RESOURCE, resource_dir, file_name, -1, window_id);
}

QmDialog::QmDialog(const char* file_path, const char* window_id) { Load(LOAD_FILE, file_path, nullptr, -1, window_id); }

QmDialog::QmDialog(const char* text, gssize length, const char* window_id) {
    Load(LOAD_TEXT, text, nullptr, length, window_id);
}

void QmDialog::Load(int how, const char* first, const char* second, gssize length, const char* window_id) {
    m_builder = gtk_builder_new();
    if (m_builder == nullptr) return;
    GError* error = nullptr;
    gboolean added = FALSE;
    // The ids wanted, null-terminated as the builder takes them; none (a
    // text that does not parse, or one without objects) loads it whole, so
    // the builder reports what is wrong with it.
    std::vector<std::string> wanted;
    std::vector<gchar*> ids;
    auto want = [&](const TopObjects& tops) -> gchar** {
        wanted = wanted_objects(m_builder, tops, window_id);
        if (wanted.empty()) return nullptr;
        for (std::string& id : wanted) ids.push_back(id.data());
        ids.push_back(nullptr);
        return ids.data();
    };
    if (how == LOAD_RESOURCE) {
        std::string path = std::string(first ? first : "") + "/" + (second ? second : "");
        if (gchar** some = want(resource_top_objects(path))) {
            added = gtk_builder_add_objects_from_resource(m_builder, path.c_str(), some, &error);
        } else {
            added = gtk_builder_add_from_resource(m_builder, path.c_str(), &error);
        }
    } else if (how == LOAD_FILE && first != nullptr) {
        gchar* text = nullptr;
        gsize size = 0;
        TopObjects tops;
        if (g_file_get_contents(first, &text, &size, nullptr)) {
            tops = top_objects(text, static_cast<gssize>(size));
            g_free(text);
        }
        if (gchar** some = want(tops)) {
            added = gtk_builder_add_objects_from_file(m_builder, first, some, &error);
        } else {
            added = gtk_builder_add_from_file(m_builder, first, &error);
        }
    } else if (how == LOAD_TEXT && first != nullptr) {
        if (gchar** some = want(top_objects(first, length))) {
            added = gtk_builder_add_objects_from_string(m_builder, first, length, some, &error);
        } else {
            added = gtk_builder_add_from_string(m_builder, first, length, &error);
        }
    }
    if (!added) {
        fprintf(stderr, "%s\n", error ? error->message : "no description");
        if (error) g_error_free(error);
        destroy_windows_except(m_builder, nullptr);
        return;
    }
    GObject* window = window_id ? gtk_builder_get_object(m_builder, window_id) : nullptr;
    if (window != nullptr && !GTK_IS_WINDOW(window)) window = nullptr;
    destroy_windows_except(m_builder, window);
    if (window == nullptr) return;
    m_dialog_window = GTK_WIDGET(window);
    gtk_builder_connect_signals(m_builder, nullptr);
    if (!g_dialog_stack.empty()) gtk_window_set_transient_for(GTK_WINDOW(m_dialog_window), GTK_WINDOW(g_dialog_stack.back()));
    g_dialog_stack.push_back(m_dialog_window);
}

QmDialog::~QmDialog() { Destroy(); }

void QmDialog::Destroy() {
    if (m_dialog_window != nullptr) {
        auto it = std::find(g_dialog_stack.rbegin(), g_dialog_stack.rend(), m_dialog_window);
        if (it != g_dialog_stack.rend()) g_dialog_stack.erase(std::next(it).base());
    }
    if (m_builder != nullptr) {
        // With the window go the other top-levels of the description that
        // live as long as the builder: pop-up menus (each sits in a window
        // of its own; a top-level when nothing attached it) and unparented
        // widgets. Its other windows went when the dialog was made.
        GSList* objects = gtk_builder_get_objects(m_builder);
        std::vector<GtkWidget*> tops;
        if (m_dialog_window != nullptr) tops.push_back(GTK_WIDGET(g_object_ref(m_dialog_window)));
        for (GSList* o = objects; o != nullptr; o = o->next) {
            if (GTK_IS_WINDOW(o->data)) continue;
            bool top = GTK_IS_MENU(o->data) ? gtk_menu_get_attach_widget(GTK_MENU(o->data)) == nullptr
                                            : GTK_IS_WIDGET(o->data) && gtk_widget_get_parent(GTK_WIDGET(o->data)) == nullptr;
            if (top) tops.push_back(GTK_WIDGET(g_object_ref(o->data)));
        }
        g_slist_free(objects);
        for (GtkWidget* w : tops) {
            gtk_widget_destroy(w);
            g_object_unref(w);
        }
        g_object_unref(m_builder);
        m_builder = nullptr;
    }
    m_dialog_window = nullptr;
    FreeSelectedRows();
    m_selection = nullptr;
    m_model = nullptr;
    m_tree_model = nullptr;
    m_tree_selection = nullptr;
    m_iter_set = m_tree_iter_set = m_saved_tree_iter_set = false;
}

void QmDialog::FreeSelectedRows() {
    if (m_selected_rows != nullptr) {
        g_list_free_full(m_selected_rows, (GDestroyNotify)gtk_tree_path_free);
        m_selected_rows = nullptr;
    }
}

gpointer QmDialog::Find(const char* id, GType type) {
    if (id == nullptr || m_builder == nullptr) return nullptr;
    GObject* object = gtk_builder_get_object(m_builder, id);
    if (object == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(object, type)) {
        if (g_miss_hook != nullptr) g_miss_hook(id, g_type_name(type));
        return nullptr;
    }
    return object;
}

void QmDialog::Show() {
    if (m_dialog_window != nullptr) gtk_widget_show(m_dialog_window);
}

int QmDialog::Run() {
    if (m_dialog_window == nullptr || !GTK_IS_DIALOG(m_dialog_window)) return -1;
    return gtk_dialog_run(GTK_DIALOG(m_dialog_window));
}

void QmDialog::Quit() { gtk_main_quit(); }

GObject* QmDialog::GetObject(const char* id) { return G_OBJECT(Find(id, G_TYPE_OBJECT)); }

void QmDialog::WindowSetName(const char* title) {
    if (m_dialog_window != nullptr && title != nullptr) gtk_window_set_title(GTK_WINDOW(m_dialog_window), title);
}

void QmDialog::WindowSetFileIcon(const char* path) {
    if (m_dialog_window == nullptr || path == nullptr) return;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(path, nullptr);
    if (icon == nullptr) return;
    gtk_window_set_icon(GTK_WINDOW(m_dialog_window), icon);
    g_object_unref(icon);
}

void QmDialog::Free(void* text) { g_free(text); }

int QmDialog::MessageBox(const char* title, const char* text, GtkMessageType type, GtkButtonsType buttons) {
    if (m_dialog_window == nullptr) return -1;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(m_dialog_window), GTK_DIALOG_MODAL, type, buttons, "%s",
                                            text ? text : "");
    if (box == nullptr) return -1;
    if (title != nullptr) gtk_window_set_title(GTK_WINDOW(box), title);
    int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return response;
}
