// Printing of profile settings into a result file, and the result window
// that offers the viewer.
#include <string>
#include <vector>

#include "mon_handler.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_reports.h"

namespace {

// Writes a new result file in the folder, its first row the time of the
// print, then the report of every profile whose index is listed; then shows
// where it went until the result window is closed.
void print_profiles(std::string folder, const char* prefix, const std::vector<size_t>& indexes, const char* title) {
    // A profile that never ran has no result folder yet.
    LogFileGlobal.IfNotExistMakeDirRecursive(folder);
    QmFile::DirAddSlash(folder);
    LogFileGlobal.SetResultDir(folder.c_str());
    std::string created = LogFileGlobal.SetResultFileDate(prefix, false, ".result");
    QmInfo info;
    info.AddRow("Дата и время создания", created);
    LogFileGlobal.PrintInfoInResultFile(info, true);
    for (size_t i : indexes) print_selected_profile(Context->profiles[i]);

    MonDialogSlot slot(ResultDialog, "dialog_result");
    ResultDialog->WindowSetName(title);
    ResultDialog->SetLabel("label_result_name", "Распечатать конфигурационные параметры");
    ResultDialog->SetLabel("label_result_message", "Для просмотра распечатки параметров нажмите \"Посмотреть\"");
    result_set_paths(ResultDialog, LogFileGlobal.GetResultFileName(), LogFileGlobal.GetResultFileDir());
    ResultDialog->m_str_1 = LogFileGlobal.GetResultFile();
    ResultDialog->m_str_2 = Context->editor;
    ResultDialog->Run();
}

// The rows of the store, in order, that are printed: all of them, or only
// those whose active column is set.
std::vector<size_t> chosen_rows(GtkListStore* store, bool active_only) {
    std::vector<size_t> indexes;
    int rows = ProfileDialog->ListStoreGetNumRows(store);
    for (int i = 0; i < rows && i < static_cast<int>(Context->profiles.size()); ++i) {
        if (!ProfileDialog->ListStoreGetRowIndex(store, i)) break;
        int active = 1;
        if (active_only) ProfileDialog->TreeModelGetBoolean(4, &active);
        if (active != 0) indexes.push_back(static_cast<size_t>(i));
    }
    return indexes;
}

}  // namespace

extern "C" {

void print_selected(GtkMenuItem*, GtkTreeView* view) {
    mon_handler("print_selected", [&] {
        int32_t i = selected_profile(view);
        if (i < 0) return;
        std::string folder = Context->dir_result;
        QmFile::DirAddSlash(folder);
        print_profiles(folder + Context->profiles[i].id, "selected_profile", {static_cast<size_t>(i)},
                       "Окно просмотра параметров выбранного профиля");
    });
}

void print_actived(GtkMenuItem*, gpointer object) {
    if (!GTK_IS_LIST_STORE(object)) return;
    mon_handler("print_actived", [&] {
        print_profiles(Context->dir_result, "actived_profiles", chosen_rows(GTK_LIST_STORE(object), true),
                       "Окно просмотра параметров активных профилей");
    });
}

void print_all(GtkMenuItem*, gpointer object) {
    if (!GTK_IS_LIST_STORE(object)) return;
    mon_handler("print_all", [&] {
        print_profiles(Context->dir_result, "all_profiles", chosen_rows(GTK_LIST_STORE(object), false),
                       "Окно просмотра параметров всех профилей");
    });
}

}  // extern "C"
