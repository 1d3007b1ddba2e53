// QmSocket: the framed receive through the TLS session that leaves the
// second code to its caller, and the per-step hook of the receive waits.

#include <algorithm>

#include "qm_krsec.h"
#include "qm_socket.h"
#include "socket_exit.h"
#include "socket_frame_code.h"

void QmSocket::RunStepHook(bool empty) {
    int32_t code = m_step_hook(empty);
    if (code != 0) {
        ExtDebugRow("RunStepHook.code", code);
        throw QmExit(code);
    }
}

bool QmSocket::TlsRecvDataHold(QmKrsec& krsec, QmSignal* signal, int sock, std::vector<uint8_t>& in_data,
                               uint64_t only_equal, uint64_t less_then) {
    return QmLadder("QmSocket::TlsRecvDataHold", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения данных из сетевого соединения по протоколу TLS";
        err.func_1 = "TlsRecvData";
        err.num_param = static_cast<int64_t>(only_equal);
        err.uint32_param = static_cast<uint32_t>(less_then);
        in_data.clear();
        try {
            TestEqualAndLess(err, only_equal, less_then);
            uint64_t len = TlsRecvCode(err, signal, krsec, sock);
            // A refused length is never answered, and no memory is set aside for it.
            TestEqualAndLessForRecv(err, only_equal, less_then, len);
            TlsSendCode(krsec, sock, 0);
            if (len > 0) {
                in_data.reserve(std::min(len, QMSK_RESERVE_CAP));
                TlsConnRecv(sock, signal, krsec, len, in_data, false);
                if (in_data.size() != len) {
                    err.mess_2 = "Прочитанное количество данных превышает требуемое занчение";
                    err.func_2 = "(in_data.size() != recv_byte)";
                    err.num_param = static_cast<int64_t>(in_data.size());
                    throw err;
                }
            }
        } catch (const QmExit& et) {
            in_data.clear();
            in_data.shrink_to_fit();
            int32_t code = et.GetCode();
            if (code == QMSK_EXIT_WAIT_TIMEOUT) return false;
            if (QmIsSessionEnd(code)) throw QmExit(code);
            err.mess_2 = "Ошибка в логике программы";
            err.func_2 = "et.GetCode()";
            err.err_code = code;
            throw err;
        } catch (...) {
            in_data.clear();
            in_data.shrink_to_fit();
            throw;
        }
        return true;
    });
}
