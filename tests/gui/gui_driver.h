#pragma once
// Drives real GTK windows inside a test program (which runs under the private
// X server of xvfb_run.sh): finds widgets by builder id, sets them, presses
// buttons, answers modal dialogs from timeout sources of their own and saves
// a PNG of every window that opens into the build tree's gui-artefacts/.
//
// Linking this library makes the dialog toolkit strict: a builder id that the
// description lacks, or a widget of another kind, fails the running test.
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "qm_dialog.h"

// Lets pending GTK events run (draws, idle sources) without blocking.
void GuiFlush();

// A widget below root (root included) whose builder id is id; null when none.
GtkWidget* GuiFindIn(GtkWidget* root, const char* id);
// The object with that id of the dialog's builder, which must be of that
// kind; a missing or wrong one fails the test and gives null.
gpointer GuiObject(QmDialog* dialog, const char* id, GType type);

void GuiSetEntry(QmDialog* dialog, const char* id, const char* text);
void GuiSetToggle(QmDialog* dialog, const char* id, bool on);
// Emits "clicked" as a press of the button does.
void GuiClick(QmDialog* dialog, const char* id);
void GuiClickWidget(GtkWidget* button);
// Activates a menu item as choosing it does.
void GuiActivate(QmDialog* dialog, const char* id);
// Toggles the cell of a GtkCellRendererToggle for the row at path.
void GuiToggleCell(QmDialog* dialog, const char* renderer_id, const char* path);
// Delivers a press (or release) of pointer button 1 over the cell of the
// row in the column, as GTK gets it from the X server: through its event
// handling, grabs of modal windows included, with the current time.
void GuiPointerButton(QmDialog* dialog, const char* view_id, const char* column_id, int row, bool press);
// True when the entry of the shown dialog shows its whole text: the text's
// width fits the entry's text area.
bool GuiEntryShowsAll(QmDialog* dialog, const char* entry_id);
// Selects the row with that index in a tree view (and only it).
void GuiSelectRow(QmDialog* dialog, const char* view_id, int index);

// A step that answers the next modal window which opens (a dialog run by
// gtk_dialog_run, a message box, a chooser). Each call adds a timeout source
// of its own, so a step that opens a nested modal schedules the step for it
// first. The step sees the window once it has been drawn and photographed.
using GuiStep = std::function<void(GtkWindow* modal)>;
void GuiOnModal(GuiStep step);
// Steps added but not yet run.
int GuiPendingSteps();

// The primary text of a GtkMessageDialog and its window title.
std::string GuiMessageText(GtkWindow* box);
std::string GuiTitle(GtkWindow* window);
// Ends a running dialog with the response, as its buttons do.
void GuiRespond(GtkWindow* dialog, int response);

// Waits until the window has been drawn and its PNG written; true when so.
bool GuiWaitShot(GtkWidget* window);
// Draws the window again as it shows now (another page of a notebook) and
// saves its PNG with the tag in the name; true when so.
bool GuiShot(GtkWidget* window, const std::string& tag);
// The folder of the PNGs.
std::string GuiArtefactDir();

// Suspends the strict toolkit check for tests of missing ids; counts the
// misses that happen meanwhile.
class GuiLenient {
public:
    GuiLenient();
    ~GuiLenient();
    int Misses() const;
};

// Number of top-level windows GTK knows (popup windows included).
int GuiToplevelCount();
