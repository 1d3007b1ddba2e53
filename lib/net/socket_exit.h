#pragma once
// The exit codes that end a session and pass through the TLS layer and the
// TLS framed exchange unchanged, the error of a failed send, and the poll
// time-out of a wait in seconds. Internal to the network library.

#include <climits>
#include <cstdint>

#include "qm_socket.h"

inline bool QmIsSessionEnd(int32_t code) {
    return code == QMSK_EXIT_CLOSE_CONNECT || code == QMSK_EXIT_SIGNAL || code == QMSK_EXIT_CLOSE_TIMEOUT ||
           code == QMSK_EXIT_LIMIT_AUTH || code == QMSK_EXIT_LIMIT_INACTIVE || code == QMSK_EXIT_RESET_TIMEOUT;
}

// A failed send of a connection: the error Send and SendAll give
// ("Ошибка отправки данных в сетевое соединение"), with the errno e.
[[noreturn]] void QmThrowSendError(int e);

// Seconds to poll milliseconds, computed in 64 bits; values that do not fit
// a poll timeout wait as long as poll can.
inline int QmPollMillis(uint32_t seconds) {
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
    return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}
