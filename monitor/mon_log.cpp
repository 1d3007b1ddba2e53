// The log viewer: the logs of the selected profile's service and of both GUI
// programs, each opened in the viewer program; and the clearing of the debug
// logs.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "mon_handler.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_guard.h"
#include "qm_program.h"
#include "qm_viewed.h"

namespace {

constexpr int kProfileFolder = 0;
constexpr int kCommonFolder = 1;

// The viewer's lists: combo box, its entry, file stem and folder kind, in the
// order they are read.
struct LogList {
    const char* combo;
    const char* entry;
    const char* stem;
    int kind;
};
const LogList kLists[] = {
    {"combo_view_log_error", "entry_view_log_error", "arkemd", kProfileFolder},
    {"combo_view_log_input", "entry_view_log_input", "arkemd_report", kProfileFolder},
    {"combo_view_log_cfg", "entry_view_log_cfg", "arkemdcfg", kCommonFolder},
    {"combo_view_log_mon", "entry_view_log_mon", "arkemdmon", kCommonFolder},
    {"combo_debug_log", "entry_debug_log", "debug_arkd", kProfileFolder},
};

// The folder of a kind for the open viewer, ending with "/".
std::string log_folder(int kind) {
    std::string folder;
    if (kind == kCommonFolder) {
        folder = Context->dir_log;
    } else if (ViewLogDialog != nullptr && ViewLogDialog->m_user_data != nullptr) {
        folder = static_cast<const QmConfig*>(ViewLogDialog->m_user_data)->log_catalog;
    }
    QmFile::DirAddSlash(folder);
    return folder;
}

// The logs of a list in its folder: only the regular files of root (or of
// the monitor's own account) at the list's names. A monitor run as root
// hands them to a viewer that runs as root, and in a folder others may write
// anything else at such a name is theirs: a link to a file only root may
// read, or their own text posing as the service's. A folder that does not
// exist yet (the service never ran) has no logs.
std::vector<std::string> own_logs(const LogList& list) {
    std::vector<std::string> names;
    qm_list_own_logs(log_folder(list.kind), list.stem, ".log", names);
    return names;
}

const LogList* list_of(const char* entry_id) {
    for (const LogList& list : kLists) {
        if (std::string(entry_id) == list.entry) return &list;
    }
    return nullptr;
}

void show_notice(QmDialog* d, const std::string& text) {
    d->MessageBox("Сообщение", text.c_str(), GTK_MESSAGE_INFO, GTK_BUTTONS_OK);
}

// The viewer runs as the monitor's user, root too, with the log as its
// argument (a copy, see start_viewer_copying): it must be named by an
// absolute path (a bare or relative name would be found from whatever
// folder the monitor was started in) and pass the program rule
// (QmProgramFd), or a notice says why it does not start.
bool viewer_may_run(QmDialog* d, const std::string& viewer) {
    if (!viewer.empty() && viewer[0] != '/' && viewer.find_first_not_of(" \t") != std::string::npos) {
        show_notice(d, "Путь к программе просмотра задан не от корня: он должен начинаться с \"/\": " + viewer);
        return false;
    }
    if (!test_exist_start_program(d, viewer)) return false;
    QmProgramFd program;
    if (program.TryOpen(viewer) != EPERM) return true;
    show_notice(d, std::string("Программа просмотра не может быть запущена: ") + program.Refusal() + ": " +
                       program.Level());
    return false;
}

}  // namespace

extern "C" {

void profile_view_log(GtkButton*, GtkTreeView* view) {
    mon_handler("profile_view_log", [&] {
        int32_t i = selected_profile(view);
        if (i < 0) return;
        MonDialogSlot slot(ViewLogDialog, "dialog_view_log");
        ViewLogDialog->WindowSetName("Окно просмотра протоколов");
        const QmProfile& profile = Context->profiles[i];
        LogFileGlobal.SetProfileId(profile.id);
        ViewLogDialog->SetLabel("view_log_profile_name", profile.name.c_str());
        ViewLogDialog->SetLabel("view_log_profile_id", profile.id.c_str());
        QmConfig config = profile.profile_config;
        ViewLogDialog->m_user_data = &config;
        for (const LogList& list : kLists) {
            const std::vector<std::string> names = own_logs(list);
            init_combo_box(ViewLogDialog, list.combo, names);
            if (!names.empty()) ViewLogDialog->SetEntry(list.entry, names.front().c_str());
        }
        ViewLogDialog->Run();
        ViewLogDialog->m_user_data = nullptr;
        LogFileGlobal.ClearProfileId();
    });
}

void view_log(const char* entry_id, int folder_kind) {
    QmDialog* d = ViewLogDialog;
    if (d == nullptr) return;
    mon_handler(
        "view_log",
        [&] {
            std::string name = d->GetEntry(entry_id);
            if (name.empty()) return;
            std::string path = log_folder(folder_kind) + name;
            // A name typed into the entry, or one whose file changed since
            // the list was made, is held to the list's rule; the viewer gets
            // the file opened here, since the name may hold another by the
            // time it would open it.
            const LogList* list = list_of(entry_id);
            std::vector<std::string> names;
            if (list != nullptr) names = own_logs(*list);
            QmSourceFd log;
            if (std::find(names.begin(), names.end(), name) == names.end() || qm_open_viewed(path, log) != 0) {
                show_notice(d, "Файл не является протоколом службы: " + path);
                return;
            }
            if (!viewer_may_run(d, Context->editor)) return;
            start_viewer_copying(Context->editor, std::move(log));
        },
        d);
}

void view_log_error(GtkButton*, gpointer) { view_log("entry_view_log_error", kProfileFolder); }
void view_log_input(GtkButton*, gpointer) { view_log("entry_view_log_input", kProfileFolder); }
void view_debug_log(GtkButton*, gpointer) { view_log("entry_debug_log", kProfileFolder); }
void view_log_cfg_error(GtkButton*, gpointer) { view_log("entry_view_log_cfg", kCommonFolder); }
void view_log_mon_error(GtkButton*, gpointer) { view_log("entry_view_log_mon", kCommonFolder); }

void clear_log(const char* entry_id, const char* combo_id, const char* stem) {
    QmDialog* d = ViewLogDialog;
    if (d == nullptr) return;
    mon_handler(
        "clear_log",
        [&] {
            std::string folder = log_folder(kProfileFolder);
            std::vector<std::string> names;
            if (LogFileGlobal.IsDir(folder)) {
                LogFileGlobal.GetListFilesFromDir(folder, std::string(stem) + "*" + ".log", true, names);
                LogFileGlobal.DelFilesFromDir(folder, names);
            }
            d->SetEntry(entry_id, "");
            d->ComboBoxTextRemoveAll(combo_id);
        },
        d);
}

void clear_debug_log(GtkButton*, gpointer) { clear_log("entry_debug_log", "combo_debug_log", "debug_arkd"); }

}  // extern "C"
