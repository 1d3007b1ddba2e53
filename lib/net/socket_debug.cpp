// The socket's debug log: every socket operation writes its rows there, and
// only while both the debug log and the extended debug log are on.

#include "qm_socket.h"

bool QmSocket::IsExtDebug() { return GetExtDebugLog(); }

void QmSocket::PrintExtDebug(QmInfo& info) { PrintDebugLogFile(info, true); }
