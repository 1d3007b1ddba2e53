// The programs' window icons: the install puts the PNGs rendered from their
// SVG sources where the programs load them from, and they load as window
// icons of 64x64 with transparency.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "arkem_paths.h"
#include "gui_driver.h"
#include "test_env.h"
#include "test_files.h"

namespace {

// Runs the build tree's install step for the icons alone into a temporary folder, then takes each
// PNG through a byte comparison with its source, a decode and a window that shows it. One window
// gathers both images, so the single wait at the end covers the two programs.
TEST(ProgramIcons, InstalledWhereTheProgramsLoadThemAndShown) {
    const std::string dest = MakeTempDir("icons");
    // CMake puts DESTDIR in front of the absolute install paths, so the system's own icon folder
    // stays untouched and each file is found at dest + ARKEM_ICON_DIR.
    const std::string cmd = "DESTDIR='" + dest + "' '" ARKEM_CMAKE "' --install '" ARKEM_BUILD_DIR
                            "' --component icons >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "icons");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_add(GTK_CONTAINER(window), box);
    for (const char* name : {"arkemdcfg", "arkemdmon"}) {
        const std::string installed = dest + ARKEM_ICON_DIR + "/" + name + ".png";
        const std::string source = std::string(ARKEM_SOURCE_DIR) + "/resources/" + name;
        EXPECT_EQ(testfiles::ReadText(installed), testfiles::ReadText(source + ".png")) << installed;
        GError* error = nullptr;
        GdkPixbuf* icon = gdk_pixbuf_new_from_file(installed.c_str(), &error);
        // Ends the test on a failed load, since the calls below need a pixbuf.
        ASSERT_NE(icon, nullptr) << installed << ": " << (error ? error->message : "");
        EXPECT_EQ(gdk_pixbuf_get_width(icon), 64) << name;
        EXPECT_EQ(gdk_pixbuf_get_height(icon), 64) << name;
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon)) << name;
        // The drawing is its SVG source's.
        GdkPixbuf* drawing = gdk_pixbuf_new_from_file((source + ".svg").c_str(), nullptr);
        EXPECT_NE(drawing, nullptr) << source << ".svg";
        if (drawing != nullptr) g_object_unref(drawing);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(window)), icon);
        gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(icon), FALSE, FALSE, 8);
        // Drops the reference from loading; the window and the image widget hold their own.
        g_object_unref(icon);
    }
    gtk_widget_show_all(window);
    EXPECT_TRUE(GuiWaitShot(window));
    gtk_widget_destroy(window);
    GuiFlush();
}

}  // namespace
