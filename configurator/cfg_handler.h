#pragma once
// What every GUI handler of the configurator shares: the guard that keeps an
// error from leaving a handler, and the slot that holds a secondary dialog
// in its global pointer for the time of one handler.
#include "arkemcfg.h"

// Runs a handler's body; an error it lets out is logged and shown over the
// main window, since nothing may leave a handler back into GTK.
template <class Body>
void handler(const char* name, Body body) {
    try {
        QmLadder(name, body);
    } catch (const QmErr& err) {
        show_error(ProfileDialog, err);
    } catch (...) {
    }
}

// A secondary dialog held in its global pointer: deleted and the pointer
// cleared however the handler ends.
class DialogSlot {
public:
    DialogSlot(QmDialog*& slot, const char* window_id) : m_slot(slot) { m_slot = make_dialog(window_id); }
    ~DialogSlot() {
        delete m_slot;
        m_slot = nullptr;
    }
    DialogSlot(const DialogSlot&) = delete;
    DialogSlot& operator=(const DialogSlot&) = delete;

private:
    QmDialog*& m_slot;
};
