#pragma once
// The configurator started in-process in a fresh HOME, with helpers that
// compare its files with what the library writers make of an expected
// context.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arkemcfg.h"
#include "gui_driver.h"
#include "profile_file.h"
#include "qm_config_file.h"
#include "test_env.h"
#include "test_files.h"

// Modification time in nanoseconds; 0 when there is no file.
inline int64_t CfgMtime(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The rows of a list store, the columns of a row joined by "|" (booleans
// as 0 and 1).
inline std::vector<std::string> StoreRows(GtkTreeModel* model) {
    std::vector<std::string> rows;
    GtkTreeIter it;
    int columns = gtk_tree_model_get_n_columns(model);
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        std::string row;
        for (int c = 0; c < columns; ++c) {
            GValue value = G_VALUE_INIT;
            gtk_tree_model_get_value(model, &it, c, &value);
            if (c > 0) row += "|";
            if (G_VALUE_HOLDS_BOOLEAN(&value)) {
                row += g_value_get_boolean(&value) ? "1" : "0";
            } else if (const char* text = g_value_get_string(&value)) {
                row += text;
            }
            g_value_unset(&value);
        }
        rows.push_back(row);
    }
    return rows;
}

// Presses the secondary icon of an entry of the dialog.
inline void PressEntryIcon(QmDialog* dialog, const char* entry_id) {
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    g_signal_emit_by_name(GuiObject(dialog, entry_id, GTK_TYPE_ENTRY), "icon-press", GTK_ENTRY_ICON_SECONDARY, event);
    gdk_event_free(event);
}

// Puts the path into a chooser and waits until the chooser gives it back
// (it loads folders in the background).
inline void ChoosePath(GtkWindow* chooser, const std::string& path) {
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_filename(fc, path.c_str());
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    for (;;) {
        gchar* now = gtk_file_chooser_get_filename(fc);
        bool same = now != nullptr && path == now;
        g_free(now);
        if (same) return;
        if (g_get_monotonic_time() > deadline) {
            ADD_FAILURE() << "the chooser never took " << path;
            return;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
}

inline QmProfile CfgProfile(bool is_default, const char* name, const char* id, bool active) {
    QmProfile p;
    p.is_default = is_default;
    p.name = name;
    p.id = id;
    p.is_active = active;
    return p;
}

// Puts the configuration file and the profile files of these profiles
// into the folder, as an earlier run of the program would have left them.
inline void CfgWriteFiles(const std::string& dir, const std::vector<QmProfile>& profiles) {
    // Folders the tests' umask (002) would leave open to the group: the
    // programs go through no folder others may write without the sticky bit.
    std::string cmd = "umask 022; mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    QmContext ctx;
    ctx.dir_config = dir;
    ctx.config_file = dir + "/arkemd_config.xml";
    ctx.editor = "/usr/bin/kate";
    ctx.profiles = profiles;
    write_config_file(&ctx);
    for (size_t i = 0; i < profiles.size(); ++i) write_profile_file(&ctx, static_cast<int32_t>(i));
}

class ConfiguratorTest : public ::testing::Test {
protected:
    // Runs before the configurator starts: a test may put files in place.
    virtual void Prepare() {}
    // A folder path below the fresh temporary folder that becomes HOME.
    virtual std::string HomeBelow() { return ""; }

    void SetUp() override {
        home_ = MakeTempDir("home") + HomeBelow();
        ASSERT_EQ(system(("umask 022; mkdir -p '" + home_ + "'").c_str()), 0);
        setenv("HOME", home_.c_str(), 1);
        config_ = home_ + "/.korvenia/arkemd/config";
        Prepare();
        init_config_gui_globals();
        Context = new QmContext();
        started_ = configurator_start();
        if (started_) GuiWaitShot(ProfileDialog->m_dialog_window);
    }
    void TearDown() override {
        configurator_stop();
        GuiFlush();
    }

    GtkListStore* Store() { return GTK_LIST_STORE(GuiObject(ProfileDialog, "profile_list_store", GTK_TYPE_LIST_STORE)); }

    // The rows of the profile list, one "default|name|id|active" text each.
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        GtkTreeModel* model = GTK_TREE_MODEL(Store());
        GtkTreeIter it;
        for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
            gboolean def = FALSE, act = FALSE;
            gchar *name = nullptr, *id = nullptr;
            gtk_tree_model_get(model, &it, 0, &def, 1, &name, 2, &id, 3, &act, -1);
            rows.push_back(std::string(def ? "1" : "0") + "|" + (name ? name : "") + "|" + (id ? id : "") + "|" +
                           (act ? "1" : "0"));
            g_free(name);
            g_free(id);
        }
        return rows;
    }

    // The configuration file and every profile file as the library writes
    // them for these profiles and this viewer.
    void ExpectFiles(const std::vector<QmProfile>& profiles, const std::string& editor = "/usr/bin/kate") {
        std::string dir = MakeTempDir("expected");
        QmContext expected;
        expected.dir_config = dir;
        expected.config_file = dir + "/arkemd_config.xml";
        expected.editor = editor;
        expected.profiles = profiles;
        write_config_file(&expected);
        EXPECT_EQ(testfiles::ReadText(config_ + "/arkemd_config.xml"), testfiles::ReadText(expected.config_file)) << "configuration file";
        for (size_t i = 0; i < profiles.size(); ++i) {
            write_profile_file(&expected, static_cast<int32_t>(i));
            std::string name = "/" + profiles[i].id + ".xml";
            EXPECT_EQ(testfiles::ReadText(config_ + name), testfiles::ReadText(dir + name)) << "profile file " << profiles[i].id;
        }
    }

    // Opens the create (or rename) dialog and answers it with the texts and
    // OK, or with Cancel when ok is false.
    void EnterProfile(const char* button, const char* name, const char* id, bool ok = true) {
        GuiOnModal([=](GtkWindow*) {
            if (name != nullptr) GuiSetEntry(Enter2Dialog, "entry_enter_2_name", name);
            if (id != nullptr) GuiSetEntry(Enter2Dialog, "entry_enter_2_id", id);
            GuiClick(Enter2Dialog, ok ? "button_enter_2_ok" : "button_enter_2_cancel");
        });
        GuiClick(ProfileDialog, button);
        EXPECT_EQ(Enter2Dialog, nullptr);
    }

    std::string home_;
    std::string config_;
    bool started_ = false;
};
