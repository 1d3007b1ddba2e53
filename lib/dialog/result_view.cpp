// The view button of the result window.
#include "qm_viewed.h"
#include "result_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "qm_err.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_guard.h"
#include "qm_validators.h"

QmDialog* ResultDialog = nullptr;

bool test_exist_start_program(QmDialog* dialog, const std::string& program) {
    const char* text = nullptr;
    std::string missing;
    struct stat st;
    if (string_is_empty(program.c_str())) {
        text = "Отсутствует имя запускаемой программы или оно не задано в конфигурации";
    } else if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
        // A file that cannot be started counts as missing: starting it would
        // fail in the child, where nobody would see it.
        missing = "В файловой системе нет такой программы: " + program;
        text = missing.c_str();
    }
    if (text == nullptr) return true;
    if (dialog != nullptr) dialog->MessageBox("Сообщение", text, GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
    return false;
}

namespace {

// The most characters an entry may ask for: the window, with its labels
// and buttons beside the entry, stays within the screen's work area.
gint max_entry_chars(GtkWidget* entry) {
    GdkDisplay* display = gtk_widget_get_display(entry);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 1024, 768};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    PangoFontMetrics* metrics = pango_context_get_metrics(gtk_widget_get_pango_context(entry), nullptr, nullptr);
    const int char_width = std::max(1, pango_font_metrics_get_approximate_char_width(metrics) / PANGO_SCALE);
    pango_font_metrics_unref(metrics);
    constexpr int kBeside = 500;  // labels, the view button, margins
    return std::max(20, (area.width * 9 / 10 - kBeside) / char_width);
}

void set_fitted_entry(QmDialog* dialog, const char* id, const std::string& text) {
    dialog->SetEntry(id, text.c_str());
    GObject* object = dialog->GetObject(id);
    if (object == nullptr || !GTK_IS_ENTRY(object)) return;
    GtkEntry* entry = GTK_ENTRY(object);
    const glong chars = g_utf8_strlen(text.c_str(), -1);
    // One more than the text: the entry's frame and cursor take a little.
    const gint width = static_cast<gint>(std::min<glong>(chars + 1, max_entry_chars(GTK_WIDGET(entry))));
    if (width > gtk_entry_get_width_chars(entry)) gtk_entry_set_width_chars(entry, width);
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
}

}  // namespace

void result_set_paths(QmDialog* dialog, const std::string& name, const std::string& dir) {
    set_fitted_entry(dialog, "entry_result_file", name);
    set_fitted_entry(dialog, "entry_result_dir", dir);
}

extern "C" void result_view(GtkButton*, gpointer) {
    QmDialog* d = ResultDialog;
    if (d == nullptr) return;
    try {
        QmLadder("result_view", [&] {
            if (!test_exist_start_program(d, d->m_str_2)) return;
            // The viewer gets the file opened here, never its name: in a
            // result folder others may write, the name may hold another file
            // by the time the viewer would open it.
            QmSourceFd file;
            if (qm_open_viewed(d->m_str_1, file) != 0) {
                const std::string text = "Файл не может быть передан программе просмотра: " + d->m_str_1;
                d->MessageBox("Сообщение", text.c_str(), GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
                return;
            }
            start_viewer(d->m_str_2.c_str(), file);
        });
    } catch (const QmErr& err) {
        LogFileGlobal.PrintErrInLogFile(err);
        d->MessageBox("Ошибка", err.GetString().c_str(), GTK_MESSAGE_ERROR, GTK_BUTTONS_OK);
    } catch (...) {
    }
}
