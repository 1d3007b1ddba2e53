// QmSocket: the per-step hook of the receive waits. (The framed receives
// that leave the second code to their caller stand beside their full forms
// in socket_frame.cpp and socket_tls_frame.cpp.)

#include "qm_socket.h"

void QmSocket::RunStepHook(bool empty) {
    int32_t code = m_step_hook(empty);
    if (code != 0) {
        ExtDebugRow("RunStepHook.code", code);
        throw QmExit(code);
    }
}
