#pragma once
// What every handler of the monitor shares: the guard that keeps an error
// from leaving a handler, and the slot that holds a secondary dialog in its
// global pointer for the time of one handler.
#include "arkemmon.h"
#include "qm_file.h"

// Runs a handler's body; an error it lets out is logged and shown over the
// parent, since nothing may leave a handler back into GTK. Handlers of the
// main window (no parent given) also clear the logger's profile id; those of
// the log viewer leave it to the viewer's handler.
template <class Body>
void mon_handler(const char* name, Body body, QmDialog* parent = nullptr) {
    try {
        QmLadder(name, body);
    } catch (const QmErr& err) {
        show_error(parent != nullptr ? parent : ProfileDialog, err);
        if (parent == nullptr) LogFileGlobal.ClearProfileId();
    } catch (...) {
        if (parent == nullptr) LogFileGlobal.ClearProfileId();
    }
}

// A secondary dialog held in its global pointer: deleted and the pointer
// cleared however the handler ends.
class MonDialogSlot {
public:
    MonDialogSlot(QmDialog*& slot, const char* window_id) : m_slot(slot) { m_slot = make_dialog(window_id); }
    ~MonDialogSlot() {
        delete m_slot;
        m_slot = nullptr;
    }
    MonDialogSlot(const MonDialogSlot&) = delete;
    MonDialogSlot& operator=(const MonDialogSlot&) = delete;

private:
    QmDialog*& m_slot;
};

// The selected row of a view of the main window: its index into profiles,
// -1 when none. Leaves the main window's current row on it.
int32_t selected_profile(GtkTreeView* view);
