/*
 * Works real GTK windows from inside a test by hanging its own callbacks on the main loop. A
 * global test environment starts GTK, then installs a hook on "map" and a watchdog timer; the hook
 * has each new top-level window photographed after its first draw and marked as done. Steps for
 * modal windows are timers that poll for an unmarked modal window, claim it with a second mark,
 * wait for its picture and then run. The watchdog keeps quiet while a step is pending. Counters
 * and flags are plain globals, so all of this belongs on the main loop's thread.
 */
#include "gui_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// Raised when a step is scheduled and lowered when it finds its window or gives up, so it does not
// cover the time the step itself runs.
int g_pending = 0;
bool g_lenient = false;
int g_misses = 0;
// Runs on through the whole program instead of restarting with each test, so two pictures of one
// run cannot share a name.
int g_shot_number = 0;
// Keys for marks kept as object data on the window itself: they vanish with it, and a new window
// starts without them.
const char* const kShotDone = "arkem-gui-shot-done";
const char* const kHandled = "arkem-gui-handled";

void strict_miss(const char* id, const char* kind) {
    if (g_lenient) {
        ++g_misses;
        return;
    }
    ADD_FAILURE() << "the description has no " << kind << " with the id '" << id << "'";
}

// googletest has no current test while an environment is being set up, hence the fallback name.
std::string test_stem() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "setup";
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Windows built in code may have no builder id and go by their type, such as GtkMessageDialog. A
// slash must go, or the name would point into another folder.
std::string shot_name(GtkWidget* window) {
    const char* id = gtk_buildable_get_name(GTK_BUILDABLE(window));
    std::string name = id && *id ? id : G_OBJECT_TYPE_NAME(window);
    for (char& c : name) {
        if (c == '/' || c == ' ') c = '_';
    }
    return name;
}

// Saves the window as it shows now; the tag is added to its name.
void save_shot(GtkWidget* window, const std::string& tag) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !gtk_widget_get_mapped(window)) return;
    // Waits until the X server has carried out the drawing requests sent so far; otherwise the
    // pixels read next could be older than the draw.
    gdk_display_sync(gdk_window_get_display(gdk_window));
    int w = gdk_window_get_width(gdk_window), h = gdk_window_get_height(gdk_window);
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(gdk_window, 0, 0, w, h);
    if (picture == nullptr) return;
    char number[16];
    // Counted up only once there is a picture, so a window that could not be read leaves no gap.
    // Number 7 becomes "07", 100 stays "100".
    snprintf(number, sizeof number, "%02d", ++g_shot_number);
    std::string path = GuiArtefactDir() + "/" + test_stem() + "-" + number + "-" + shot_name(window) +
                       (tag.empty() ? "" : "-" + tag) + ".png";
    GError* error = nullptr;
    // The fastest compression: a test photographs every window it opens,
    // and the default level made deflating a good part of each shot.
    if (!gdk_pixbuf_save(picture, path.c_str(), "png", &error, "compression", "1", nullptr)) {
        ADD_FAILURE() << "cannot save " << path << ": " << (error ? error->message : "?");
        if (error) g_error_free(error);
    }
    g_object_unref(picture);
}

gboolean take_shot(gpointer data) {
    auto* window = static_cast<GtkWidget*>(data);
    save_shot(window, "");
    // Set even when no picture could be saved, so that GuiWaitShot does not sit out its deadline.
    // It also keeps on_map from photographing the window again when it is hidden and shown once
    // more.
    g_object_set_data(G_OBJECT(window), kShotDone, GINT_TO_POINTER(1));
    g_object_unref(window);
    return G_SOURCE_REMOVE;
}

gboolean after_draw(GtkWidget* window, cairo_t*, gpointer) {
    // Disconnecting first makes this a one-time handler. It removes every such connection, so a
    // window mapped twice before its first draw still gets one picture.
    g_signal_handlers_disconnect_by_func(window, (gpointer)after_draw, nullptr);
    // The frame reaches the X window at the end of the paint; photograph it
    // once the main loop is idle again.
    g_idle_add(take_shot, g_object_ref(window));
    // FALSE lets the remaining draw handlers run.
    return FALSE;
}

// Every top-level window that maps gets photographed after its first draw.
gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    // The first value of a signal emission is the object that emits it. The hook sees the "map" of
    // buttons and labels too, and menus and tooltips are popup windows, so the test below lets
    // just real top-level windows through.
    GObject* object = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (GTK_IS_WINDOW(object) && gtk_window_get_window_type(GTK_WINDOW(object)) == GTK_WINDOW_TOPLEVEL &&
        g_object_get_data(object, kShotDone) == nullptr) {
        // Connected after the default handler, so the content is already painted when after_draw
        // runs. The queued draw makes sure one comes.
        g_signal_connect_after(object, "draw", G_CALLBACK(after_draw), nullptr);
        gtk_widget_queue_draw(GTK_WIDGET(object));
    }
    // TRUE keeps the hook installed; FALSE would remove it after the first widget.
    return TRUE;
}

// When modal dialog A has opened modal dialog B on top of itself, A is blocked until B closes. A
// is therefore passed over, and a step or the watchdog gets B.
bool is_transient_parent_of_visible_modal(GtkWindow* window, GList* all) {
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* other = GTK_WINDOW(l->data);
        if (other != window && gtk_widget_get_visible(GTK_WIDGET(other)) && gtk_window_get_modal(other) &&
            gtk_window_get_transient_for(other) == window) {
            return true;
        }
    }
    return false;
}

// The newest modal window nobody answered yet.
GtkWindow* unanswered_modal() {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* window = GTK_WINDOW(l->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_modal(window) &&
            g_object_get_data(G_OBJECT(window), kHandled) == nullptr && !is_transient_parent_of_visible_modal(window, all)) {
            found = window;
        }
    }
    // Frees the list alone: the windows in it carry no reference for the caller, and neither does
    // the returned pointer.
    g_list_free(all);
    return found;
}

// Drawing, and a modal window a step waits for, wait with room for a loaded
// machine.
constexpr gint64 kDrawSeconds = 30;

// Belongs to the timeout source made in GuiOnModal, whose destroy callback deletes it after
// run_step has asked for removal.
struct StepSource {
    GuiStep step;
    gint64 deadline;
};

gboolean run_step(gpointer data) {
    auto* source = static_cast<StepSource*>(data);
    GtkWindow* modal = unanswered_modal();
    if (modal == nullptr) {
        // Not open yet: look again at the next tick, until the deadline set when the step was
        // scheduled.
        if (g_get_monotonic_time() < source->deadline) return G_SOURCE_CONTINUE;
        ADD_FAILURE() << "no modal window opened for a step";
        --g_pending;
        return G_SOURCE_REMOVE;
    }
    // The mark must come before the wait. GuiWaitShot turns the main loop, where other steps and
    // the watchdog run, and without the mark they would pick this same window.
    g_object_set_data(G_OBJECT(modal), kHandled, GINT_TO_POINTER(1));
    --g_pending;
    EXPECT_TRUE(GuiWaitShot(GTK_WIDGET(modal))) << "the modal window was never drawn";
    // The step may block in a nested gtk_dialog_run. GLib does not dispatch a source again while
    // its callback is running, so the nested window needs a step from another source.
    source->step(modal);
    return G_SOURCE_REMOVE;
}

// A modal window that no step answers within a few seconds fails the test
// and is closed, so the test ends instead of hanging.
gboolean watchdog(gpointer) {
    static GtkWindow* seen = nullptr;
    static gint64 since = 0;
    // A pending step counts as no modal window, which also resets the clock: the 4 seconds start
    // once no step is pending any more.
    GtkWindow* modal = g_pending == 0 ? unanswered_modal() : nullptr;
    if (modal != seen) {
        seen = modal;
        since = g_get_monotonic_time();
    } else if (modal != nullptr && g_get_monotonic_time() - since > 4 * G_USEC_PER_SEC) {
        ADD_FAILURE() << "a modal window nobody answers: " << GuiTitle(modal) << " " << GuiMessageText(modal);
        // Keeps the next ticks from reporting the same window again while it is still closing.
        g_object_set_data(G_OBJECT(modal), kHandled, GINT_TO_POINTER(1));
        // The response GTK gives when the user closes the window, so a blocked gtk_dialog_run
        // returns.
        if (GTK_IS_DIALOG(modal)) gtk_dialog_response(GTK_DIALOG(modal), GTK_RESPONSE_DELETE_EVENT);
        seen = nullptr;
    }
    return G_SOURCE_CONTINUE;
}

// Symbolic icons (check marks, spin buttons, entry icons) drawn from the
// PNGs the Adwaita theme ships rendered ahead, through an icon theme of the
// tests' own that lists only those folders and inherits the rest: loading
// the scalable SVGs through librsvg for every new widget took a third of a
// test's CPU under AddressSanitizer. The theme is a folder of links; it goes
// when the program ends.
class PngSymbolicIcons {
public:
    // The theme is switched on in the last two lines, once everything is in place. Whatever fails
    // earlier returns and leaves the tests with the icons they would have had anyway.
    void Install() {
        gchar** paths = nullptr;
        gint count = 0;
        GtkIconTheme* icons = gtk_icon_theme_get_default();
        gtk_icon_theme_get_search_path(icons, &paths, &count);
        std::string adwaita;
        // The first folder on the search path that holds Adwaita wins.
        for (gint i = 0; i < count && adwaita.empty(); ++i) {
            std::string candidate = std::string(paths[i]) + "/Adwaita";
            if (g_file_test((candidate + "/index.theme").c_str(), G_FILE_TEST_EXISTS)) adwaita = candidate;
        }
        g_strfreev(paths);
        if (adwaita.empty()) return;
        GKeyFile* index = g_key_file_new();
        if (!g_key_file_load_from_file(index, (adwaita + "/index.theme").c_str(), G_KEY_FILE_NONE, nullptr)) {
            g_key_file_free(index);
            return;
        }
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char folder[] = "/tmp/arkemd-gui-icons.XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            g_key_file_free(index);
            return;
        }
        // From here on the destructor has something to clean up; an empty root_ tells it that no
        // folder was made.
        root_ = folder;
        theme_ = root_ + "/arkemd-test";
        mkdir(theme_.c_str(), 0755);
        GKeyFile* ours = g_key_file_new();
        g_key_file_set_string(ours, "Icon Theme", "Name", "arkemd-test");
        g_key_file_set_string(ours, "Icon Theme", "Comment", "Adwaita with its symbolic PNGs first");
        g_key_file_set_string(ours, "Icon Theme", "Inherits", "Adwaita,hicolor");
        gsize n = 0;
        gchar** dirs = g_key_file_get_string_list(index, "Icon Theme", "Directories", &n, nullptr);
        std::string listed;
        for (gsize i = 0; i < n; ++i) {
            gchar* type = g_key_file_get_string(index, dirs[i], "Type", nullptr);
            // Folders of other types, the scalable ones among them, stay out and are reached
            // through the inherited theme.
            bool fixed = type != nullptr && strcmp(type, "Fixed") == 0;
            g_free(type);
            if (!fixed || !has_symbolic_png(adwaita + "/" + dirs[i])) continue;
            // "16x16/actions": the size folder, then the link to the context.
            std::string link = theme_ + "/" + dirs[i];
            // For "16x16/actions" this is the theme's "16x16". Several contexts share one size, so
            // the mkdir may find the folder there already, and its result is not looked at.
            std::string size_folder = link.substr(0, link.rfind('/'));
            mkdir(size_folder.c_str(), 0755);
            if (symlink((adwaita + "/" + dirs[i]).c_str(), link.c_str()) != 0) continue;
            links_.push_back(link);
            sizes_.push_back(size_folder);
            gsize keys_n = 0;
            gchar** keys = g_key_file_get_keys(index, dirs[i], &keys_n, nullptr);
            for (gsize k = 0; k < keys_n; ++k) {
                // Copies the folder's whole description (size, context, type) as raw text, so that
                // GTK matches the linked folder by the same rules as Adwaita's own.
                gchar* value = g_key_file_get_value(index, dirs[i], keys[k], nullptr);
                if (value != nullptr) g_key_file_set_value(ours, dirs[i], keys[k], value);
                g_free(value);
            }
            g_strfreev(keys);
            listed += (listed.empty() ? "" : ",") + std::string(dirs[i]);
        }
        g_strfreev(dirs);
        g_key_file_free(index);
        g_key_file_set_string(ours, "Icon Theme", "Directories", listed.c_str());
        // GTK looks just into folders named under "Directories", so without any the theme would be
        // of no use and is not written.
        bool saved = !listed.empty() && g_key_file_save_to_file(ours, (theme_ + "/index.theme").c_str(), nullptr);
        g_key_file_free(ours);
        if (!saved) return;
        // The search path gets the parent folder: GTK adds the theme's name and finds
        // arkemd-test/index.theme below it.
        gtk_icon_theme_prepend_search_path(icons, root_.c_str());
        g_object_set(gtk_settings_get_default(), "gtk-icon-theme-name", "arkemd-test", nullptr);
    }

    // rmdir takes empty folders only, so the order runs from the inside out: links, size folders,
    // index, theme, root. unlink removes the link and leaves Adwaita's folder alone. A size listed
    // twice just fails the second time.
    ~PngSymbolicIcons() {
        if (root_.empty()) return;
        for (const std::string& link : links_) unlink(link.c_str());
        for (const std::string& size : sizes_) rmdir(size.c_str());
        unlink((theme_ + "/index.theme").c_str());
        rmdir(theme_.c_str());
        rmdir(root_.c_str());
    }

private:
    static bool has_symbolic_png(const std::string& dir) {
        GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
        if (d == nullptr) return false;
        bool found = false;
        while (const char* name = g_dir_read_name(d)) {
            if (g_str_has_suffix(name, ".symbolic.png")) {
                found = true;
                break;
            }
        }
        g_dir_close(d);
        return found;
    }

    std::string root_, theme_;
    std::vector<std::string> links_, sizes_;
};

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Unlike gtk_init, this reports a missing display instead of ending the program, which
        // leaves room for a message that tells what to do.
        if (!gtk_init_check(nullptr, nullptr)) {
            fprintf(stderr, "no display: GUI tests run under tests/gui/xvfb_run.sh\n");
            exit(1);
        }
        // Comes before any test builds a window, so that their widgets load icons from the new
        // theme from the start.
        icons_.Install();
        mkdir(GuiArtefactDir().c_str(), 0775);
        QmDialogSetMissHook(strict_miss);
        g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
        g_timeout_add(200, watchdog, nullptr);
    }

private:
    PngSymbolicIcons icons_;
};

// Registers during static initialisation, before main can call RUN_ALL_TESTS, so a test program
// needs no setup call of its own. googletest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

void collect(GtkWidget* widget, gpointer data);

struct FindState {
    const char* id;
    GtkWidget* found;
};

// Searches depth first. gtk_container_forall cannot be stopped halfway, so once a widget is found
// the remaining calls return at once and the first match stands. Unlike foreach, forall also
// visits a container's internal children.
void collect(GtkWidget* widget, gpointer data) {
    auto* state = static_cast<FindState*>(data);
    if (state->found != nullptr) return;
    const char* name = gtk_buildable_get_name(GTK_BUILDABLE(widget));
    if (name != nullptr && strcmp(name, state->id) == 0) {
        state->found = widget;
        return;
    }
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collect, state);
}
}  // namespace

std::string GuiArtefactDir() { return ARKEM_GUI_ARTEFACTS; }

// Ends when no source is ready at that moment; a timer due later is not waited for.
void GuiFlush() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Finding nothing is no failure here, unlike in GuiObject, so a test can also check that a widget
// is absent.
GtkWidget* GuiFindIn(GtkWidget* root, const char* id) {
    FindState state{id, nullptr};
    if (root != nullptr && id != nullptr) collect(root, &state);
    return state.found;
}

// Uses ADD_FAILURE because the ASSERT macros need a function that returns nothing. The test goes
// on, so callers must check for null. The object stays the builder's: no reference is added.
gpointer GuiObject(QmDialog* dialog, const char* id, GType type) {
    if (dialog == nullptr || dialog->m_builder == nullptr) {
        ADD_FAILURE() << "no dialog for '" << id << "'";
        return nullptr;
    }
    GObject* object = gtk_builder_get_object(dialog->m_builder, id);
    if (object == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(object, type)) {
        ADD_FAILURE() << "no " << g_type_name(type) << " '" << id << "'";
        return nullptr;
    }
    return object;
}

void GuiSetEntry(QmDialog* dialog, const char* id, const char* text) {
    if (auto* entry = static_cast<GtkEntry*>(GuiObject(dialog, id, GTK_TYPE_ENTRY))) gtk_entry_set_text(entry, text);
}

void GuiSetToggle(QmDialog* dialog, const char* id, bool on) {
    auto* button = static_cast<GtkToggleButton*>(GuiObject(dialog, id, GTK_TYPE_TOGGLE_BUTTON));
    // Setting the state the button already has emits no signal, so the program's handler runs on a
    // real change only.
    if (button != nullptr) gtk_toggle_button_set_active(button, on);
}

void GuiClickWidget(GtkWidget* button) {
    ASSERT_TRUE(GTK_IS_BUTTON(button));
    // gtk_button_clicked would emit the signal even on a greyed-out button, which a user cannot
    // press. The assertion leaves this helper, not the calling test.
    ASSERT_TRUE(gtk_widget_is_sensitive(button)) << "button is not sensitive";
    gtk_button_clicked(GTK_BUTTON(button));
}

void GuiClick(QmDialog* dialog, const char* id) {
    if (auto* button = static_cast<GtkWidget*>(GuiObject(dialog, id, GTK_TYPE_BUTTON))) GuiClickWidget(button);
}

void GuiActivate(QmDialog* dialog, const char* id) {
    if (auto* item = static_cast<GtkMenuItem*>(GuiObject(dialog, id, GTK_TYPE_MENU_ITEM))) gtk_menu_item_activate(item);
}

void GuiToggleCell(QmDialog* dialog, const char* renderer_id, const char* path) {
    auto* renderer = GuiObject(dialog, renderer_id, GTK_TYPE_CELL_RENDERER_TOGGLE);
    // The signal alone changes nothing in the model; that is the work of the connected handler.
    // The path is text, such as "2" for the third top-level row.
    if (renderer != nullptr) g_signal_emit_by_name(renderer, "toggled", path);
}

void GuiPointerButton(QmDialog* dialog, const char* view_id, const char* column_id, int row, bool press) {
    auto* view = static_cast<GtkTreeView*>(GuiObject(dialog, view_id, GTK_TYPE_TREE_VIEW));
    auto* column = static_cast<GtkTreeViewColumn*>(GuiObject(dialog, column_id, GTK_TYPE_TREE_VIEW_COLUMN));
    if (view == nullptr || column == nullptr) return;
    // Rows are drawn in the bin window, below the headers, and the cell area is measured in its
    // coordinates, so the event must name this window. It exists once the view is realised.
    GdkWindow* bin = gtk_tree_view_get_bin_window(view);
    ASSERT_NE(bin, nullptr) << view_id << " is not shown";
    GdkRectangle cell{};
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_get_cell_area(view, path, column, &cell);
    gtk_tree_path_free(path);
    ASSERT_GT(cell.width, 0) << "no cell at row " << row << " of " << column_id;

    GdkEvent* event = gdk_event_new(press ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    event->button.window = GDK_WINDOW(g_object_ref(bin));
    event->button.send_event = FALSE;
    event->button.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
    // Aims at the middle of the cell: x 10 and width 21 give 20.5.
    event->button.x = cell.x + cell.width / 2.0;
    event->button.y = cell.y + cell.height / 2.0;
    int root_x = 0, root_y = 0;
    gdk_window_get_root_coords(bin, int(event->button.x), int(event->button.y), &root_x, &root_y);
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    event->button.button = 1;
    // X reports the buttons held just before the event: none for the press, button 1 for its
    // release.
    event->button.state = press ? 0 : GDK_BUTTON1_MASK;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(bin)));
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Compares pixel widths, so the dialog must be laid out first. A text 120 pixels wide in an area
// of 110 gives false.
bool GuiEntryShowsAll(QmDialog* dialog, const char* entry_id) {
    auto* entry = static_cast<GtkEntry*>(GuiObject(dialog, entry_id, GTK_TYPE_ENTRY));
    if (entry == nullptr) return false;
    GdkRectangle area{};
    gtk_entry_get_text_area(entry, &area);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(gtk_entry_get_layout(entry), &width, &height);
    EXPECT_GT(area.width, 0) << entry_id << " is not shown";
    return width <= area.width;
}

void GuiSelectRow(QmDialog* dialog, const char* view_id, int index) {
    auto* view = static_cast<GtkTreeView*>(GuiObject(dialog, view_id, GTK_TYPE_TREE_VIEW));
    if (view == nullptr) return;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(view);
    // In a view that allows several selected rows, selecting a path would add to the old
    // selection.
    gtk_tree_selection_unselect_all(selection);
    GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
}

void GuiOnModal(GuiStep step) {
    // Counted at once and not at the first tick, so the watchdog holds back from the moment of
    // scheduling.
    ++g_pending;
    // The modal window may be slow to come on a loaded machine: the step
    // waits as long as a draw does.
    auto* source = new StepSource{std::move(step), g_get_monotonic_time() + kDrawSeconds * G_USEC_PER_SEC};
    g_timeout_add_full(G_PRIORITY_DEFAULT, 20, run_step, source, [](gpointer p) { delete static_cast<StepSource*>(p); });
}

int GuiPendingSteps() { return g_pending; }

// Gives an empty text for other kinds of window, so the watchdog can ask it about any modal
// window.
std::string GuiMessageText(GtkWindow* box) {
    if (!GTK_IS_MESSAGE_DIALOG(box)) return "";
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

std::string GuiTitle(GtkWindow* window) {
    const char* title = window ? gtk_window_get_title(window) : nullptr;
    return title ? title : "";
}

void GuiRespond(GtkWindow* dialog, int response) {
    ASSERT_TRUE(GTK_IS_DIALOG(dialog));
    gtk_dialog_response(GTK_DIALOG(dialog), response);
}

bool GuiWaitShot(GtkWidget* window) {
    gint64 deadline = g_get_monotonic_time() + kDrawSeconds * G_USEC_PER_SEC;
    while (g_object_get_data(G_OBJECT(window), kShotDone) == nullptr) {
        if (g_get_monotonic_time() > deadline) return false;
        // Turns the main loop itself, since the draw and the idle callback that saves the picture
        // run there. The 2 ms pause when nothing was ready keeps the wait from using a full CPU.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

bool GuiShot(GtkWidget* window, const std::string& tag) {
    if (window == nullptr || !gtk_widget_get_mapped(window)) return false;
    bool drawn = false;
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK needs.
    auto on_draw = +[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return FALSE;
    };
    gulong id = g_signal_connect_after(window, "draw", G_CALLBACK(on_draw), &drawn);
    gtk_widget_queue_draw(window);
    gint64 deadline = g_get_monotonic_time() + kDrawSeconds * G_USEC_PER_SEC;
    while (!drawn && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    // Must happen on a timeout too: the handler writes to the local flag, which is gone once this
    // function returns.
    g_signal_handler_disconnect(window, id);
    if (!drawn) return false;
    // The handler runs while the frame is still being painted; this lets the paint finish before
    // the picture is taken.
    GuiFlush();
    save_shot(window, tag);
    return true;
}

// Flag and counter are global, so use one object at a time. Misses restart at 0 here and can still
// be read until the next object is made.
GuiLenient::GuiLenient() {
    g_lenient = true;
    g_misses = 0;
}
GuiLenient::~GuiLenient() { g_lenient = false; }
int GuiLenient::Misses() const { return g_misses; }

int GuiToplevelCount() {
    GList* all = gtk_window_list_toplevels();
    int count = static_cast<int>(g_list_length(all));
    g_list_free(all);
    return count;
}
