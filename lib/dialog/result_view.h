#pragma once
// The result window's view button, shared by the configurator and the
// monitor: both programs link this object library (not a copy) and bind
// "Посмотреть" of their dialog_result to result_view.
//
// The program that opens dialog_result puts it into ResultDialog and keeps
// the full path of the result file in m_str_1 and the viewer program of its
// configuration in m_str_2.
#include <gtk/gtk.h>

#include <string>

#include "qm_dialog.h"

extern QmDialog* ResultDialog;

// True when the program path is not blank and names an existing executable
// regular file; otherwise shows why in a "Сообщение" box over the dialog.
bool test_exist_start_program(QmDialog* dialog, const std::string& program);

// Puts the result file's name and folder into the window's entries, each
// wide enough to show its whole text as far as the screen allows (a longer
// one shows its end, where the names differ).
void result_set_paths(QmDialog* dialog, const std::string& name, const std::string& dir);

extern "C" {
// Starts the viewer with the result file, opened here (qm_open_viewed), as
// its only argument (start_viewer: detached, no shell); a file that may not
// be handed to it is named in a "Сообщение" box, an error is logged and
// shown in an "Ошибка" box.
void result_view(GtkButton* button, gpointer data);
}
