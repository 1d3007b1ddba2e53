// QmSocket: the framed receives, plain and through the TLS session, that
// leave the second code to their caller, and the per-step hook of the
// receive waits.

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

bool QmSocket::RecvDataHold(int sock, std::vector<uint8_t>& in_data, uint64_t only_equal, uint64_t less_then) {
    return QmLadder("QmSocket::RecvDataHold", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения данных из сетевого соединения";
        err.func_1 = "RecvData";
        err.num_param = static_cast<int64_t>(only_equal);
        err.uint32_param = static_cast<uint32_t>(less_then);
        in_data.clear();
        TestEqualAndLess(err, only_equal, less_then);
        try {
            uint64_t len = RecvCode(sock);
            // A refused length is never answered.
            TestEqualAndLessForRecv(err, only_equal, less_then, len);
            in_data.reserve(std::min(len, QMSK_RESERVE_CAP));
            SendCode(sock, 0);
            while (in_data.size() < len) {
                size_t before = in_data.size();
                if (RecvAll(sock, in_data, len - in_data.size(), 0)) break;
                if (in_data.size() == before) {
                    TestLimitInactive();
                } else {
                    ClearBeginTimeForInactive();
                }
            }
            if (in_data.size() != len) {
                err.mess_2 = "Требуемое количество данных не было получено";
                err.func_2 = "(last_equal > 0)";
                err.uint32_param = static_cast<uint32_t>(len - in_data.size());
                throw err;
            }
        } catch (...) {
            in_data.clear();
            in_data.shrink_to_fit();
            throw;
        }
        return true;
    });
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
