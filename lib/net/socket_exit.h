#pragma once
// The exit codes that end a session and pass through the TLS layer and the
// TLS framed exchange unchanged, and the error of a failed send. Internal to
// the network library.

#include <cstdint>

#include "qm_socket.h"

inline bool QmIsSessionEnd(int32_t code) {
    return code == QMSK_EXIT_CLOSE_CONNECT || code == QMSK_EXIT_SIGNAL || code == QMSK_EXIT_CLOSE_TIMEOUT ||
           code == QMSK_EXIT_LIMIT_AUTH || code == QMSK_EXIT_LIMIT_INACTIVE || code == QMSK_EXIT_RESET_TIMEOUT;
}

// A failed send of a connection: the error Send and SendAll give
// ("Ошибка отправки данных в сетевое соединение"), with the errno e.
[[noreturn]] void QmThrowSendError(int e);
