// Start-up and end of the configurator.
#include "arkem_paths.h"
#include "arkemcfg.h"
#include "profile_file.h"
#include "qm_config_file.h"
#include "qm_file.h"

// Takes the program from an empty Context to a shown main window, and later takes it down again.
// The window is made first so that an error can be shown over it. The profile files are read after
// the configuration file because the loop runs over the profiles then in Context. On false, main
// skips gtk_main but still calls configurator_stop.
bool configurator_start() {
    ProfileDialog = make_dialog("window_profile");
    try {
        QmLadder("configurator_start", [&] {
            init_arkem_catalogs(Context, ARKEM_CFG_LOG_NAME);
            LogFileGlobal.SetLogFile(Context->log_file.c_str());
            if (find_config_file(Context)) {
                read_config_file(Context);
                for (size_t i = 0; i < Context->profiles.size(); ++i) read_profile_file(Context, static_cast<int32_t>(i));
            }
            init_globsl_combo_box(Context);
            init_profile_dialog();
        });
    } catch (const QmErr& err) {
        show_error(ProfileDialog, err);
        return false;
    }
    ProfileDialog->WindowSetFileIcon(ARKEM_ICON_DIR "/arkemdcfg.png");
    ProfileDialog->SetLabel("lable_profile_base_dir", Context->dir_config.c_str());
    ProfileDialog->WindowSetName("Конфигурационная программа Вельтора");
    ProfileDialog->Show();
    return true;
}

void configurator_stop() {
    // Goes first, while both globals still exist: a pending save writes from Context and shows its
    // error over ProfileDialog.
    finish_deferred_save();
    delete ProfileDialog;
    ProfileDialog = nullptr;
    delete Context;
    Context = nullptr;
}
