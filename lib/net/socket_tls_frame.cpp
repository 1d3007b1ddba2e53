// QmSocket: the framed exchange through the TLS session of the connection.
// The decrypted byte stream is exactly that of the plain exchange.

#include <algorithm>

#include "qm_krsec.h"
#include "qm_socket.h"
#include "socket_exit.h"
#include "socket_frame_code.h"

// Moves one message as a length code, a first answer, the payload and a second answer, where an
// answer of 0 means accepted. TlsSendData drives the sending side; on the other side
// TlsRecvDataHold takes the length, answers it and collects the payload, and TlsRecvData adds the
// second answer. Codes are 8-byte units sent through TlsConnSend and TlsConnRecv like payload
// bytes, with no mark to tell them apart, so both ends must keep this exact order. A QmExit
// becomes false on the sending side, while the receiving side passes the ends of a session on.
void QmSocket::TlsSendCode(QmKrsec& krsec, int sock, uint64_t code) {
    QmLadder("QmSocket::TlsSendCode", [&] {
        uint8_t unit[8];
        QmPutFrameCode(code, unit);
        std::vector<uint8_t> code_data;
        Data2Vector(unit, sizeof(unit), code_data);
        ExtDebugRow("TlsSendCode.code", code);
        TlsConnSend(sock, krsec, code_data);
        ExtDebugRow("TlsSendCode", "OK");
    });
}

// The caller fills mess_1 and func_1 of err beforehand; only the second level is added here. A
// QmExit from the receive passes through untouched.
uint64_t QmSocket::TlsRecvCode(QmErr& err, QmSignal* signal, QmKrsec& krsec, int sock) {
    return QmLadder("QmSocket::TlsRecvCode", [&] {
        ExtDebugRow("RecvCode.sock", sock);
        std::vector<uint8_t> code_data;
        // Asking for exactly 8 bytes leaves anything that arrived behind the code in m_recv_rest
        // for the next receive on this socket.
        TlsConnRecv(sock, signal, krsec, sizeof(uint64_t), code_data, false);
        if (code_data.size() != sizeof(uint64_t)) {
            err.mess_2 = "Размер кода возврата не равен 8";
            err.func_2 = "(code_data.size() != sizeof(uint64_t))";
            err.num_param = static_cast<int64_t>(code_data.size());
            throw err;
        }
        uint64_t ret = QmGetFrameCode(code_data.data());
        ExtDebugRow("TlsRecvCode.ret", ret);
        return ret;
    });
}

// True means the second answer was 0, so the receiver has taken the whole payload. A non-zero
// answer throws err with that code in num_param, and func_2 tells which of the two it was.
bool QmSocket::TlsSendData(QmKrsec& krsec, QmSignal* signal, int sock, std::vector<uint8_t>& out_data) {
    return QmLadder("QmSocket::TlsSendData", [&] {
        QmErr err;
        err.mess_1 = "Ошибка отправки данных через сетевое соединение по протоколу TLS";
        err.func_1 = "TlsSendData";
        ExtDebugRow("TlsSendData.out_data.size()", static_cast<uint64_t>(out_data.size()));
        // An empty payload still travels as a message (length 0 and both
        // codes, no payload bytes), so the receiver's sequence of messages
        // stays in step with the sender's.
        const uint64_t covers = QmTakeAnswerCovers(*this, out_data.size());
        try {
            TlsSendCode(krsec, sock, out_data.size());
            uint64_t code = 0;
            bool second_in = false;
            uint64_t second = 0;
            {
                QmAnswerWait answer(*this, 0);
                if (out_data.empty()) {
                    // Without a payload the receiver answers both codes at
                    // once, and both may come in one piece.
                    std::vector<uint8_t> code_data;
                    // If both answers arrive as 16 bytes, TlsConnRecv returns the first 8 and
                    // keeps the other 8, so the later TlsRecvCode gets the second answer without a
                    // new receive.
                    TlsConnRecv(sock, signal, krsec, sizeof(uint64_t), code_data, false);
                    if (code_data.size() != sizeof(uint64_t) && code_data.size() != 2 * sizeof(uint64_t)) {
                        err.mess_2 = "Размер кода возврата не равен 8";
                        err.func_2 = "(code_data.size() != sizeof(uint64_t))";
                        err.num_param = static_cast<int64_t>(code_data.size());
                        throw err;
                    }
                    code = QmGetFrameCode(code_data.data());
                    if (code_data.size() > sizeof(uint64_t)) {
                        second_in = true;
                        second = QmGetFrameCode(code_data.data() + sizeof(uint64_t));
                    }
                } else {
                    code = TlsRecvCode(err, signal, krsec, sock);
                }
            }
            // The payload leaves only after a 0 here; the receiver reads it straight after sending
            // that answer.
            if (code != 0) {
                err.mess_2 = "Первый код возврата не равен нулю";
                err.func_2 = "RecvCode 1";
                err.num_param = static_cast<int64_t>(code);
                throw err;
            }
            // For an empty payload TlsConnSend returns at once and puts nothing on the wire.
            TlsConnSend(sock, krsec, out_data);
            if (!second_in) {
                QmAnswerWait answer(*this, covers);
                second = TlsRecvCode(err, signal, krsec, sock);
            }
            code = second;
            if (code != 0) {
                err.mess_2 = "Второй код возврата не равен нулю";
                err.func_2 = "RecvCode 2";
                err.num_param = static_cast<int64_t>(code);
                throw err;
            }
        } catch (const QmExit&) {
            ExtDebugRow("TlsSendData", false);
            // Hang-up, stop request and passed limit all end as the same false; the exit code is
            // not handed on.
            return false;
        }
        ExtDebugRow("TlsSendData", "OK");
        return true;
    });
}

// Leaves the second answer unsent: after true the caller owes the sender a TlsSendCode of 0, and
// until then the sender keeps waiting. After false or an exception in_data is empty; after true it
// may be empty too, for a message of length 0.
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
            // A refused length is never answered; the payload's memory grows
            // only with the bytes that really arrive.
            TestEqualAndLessForRecv(err, only_equal, less_then, len);
            // This answer releases the payload. Sent after the receive below, it would leave both
            // ends waiting for each other.
            TlsSendCode(krsec, sock, 0);
            // A length of 0 must skip the receive: TlsConnRecv reads only_equal 0 as "whatever
            // arrives" and would wait for bytes the sender never sends.
            if (len > 0) {
                TlsConnRecv(sock, signal, krsec, len, in_data, false);
                // The sender sends nothing more before the second code.
                if (in_data.size() != len) {
                    err.mess_2 = "Прочитанное количество данных превышает требуемое занчение";
                    err.func_2 = "(in_data.size() != recv_byte)";
                    err.num_param = static_cast<int64_t>(in_data.size());
                    throw err;
                }
            }
        } catch (const QmExit& et) {
            in_data.clear();
            // Clearing alone keeps the capacity, which can be as large as the payload received so
            // far.
            in_data.shrink_to_fit();
            int32_t code = et.GetCode();
            ExtDebugRow("TlsRecvData.et.GetCode()", code);
            // Tested before the session ends, so a wait timeout is always false here, whatever
            // QmIsSessionEnd says of it.
            if (code == QMSK_EXIT_WAIT_TIMEOUT) return false;
            if (QmIsSessionEnd(code)) throw QmExit(code);
            err.mess_2 = "Ошибка в логике программы";
            err.func_2 = "et.GetCode()";
            err.err_code = code;
            throw err;
        } catch (...) {
            // Takes the errors thrown in the try block and library exceptions. A throw from the
            // handler above does not land here, so each handler empties in_data itself.
            in_data.clear();
            in_data.shrink_to_fit();
            ExtDebugRow("TlsRecvData", "ERROR");
            throw;
        }
        return true;
    });
}

bool QmSocket::TlsRecvData(QmKrsec& krsec, QmSignal* signal, int sock, std::vector<uint8_t>& in_data,
                           uint64_t only_equal, uint64_t less_then) {
    return QmLadder("QmSocket::TlsRecvData", [&] {
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("TlsRecvData.only_equal", only_equal);
            info.AddRow("TlsRecvData.less_then", less_then);
            PrintExtDebug(info);
        }
        // On false no second answer is sent, and in_data is already empty.
        if (!TlsRecvDataHold(krsec, signal, sock, in_data, only_equal, less_then)) return false;
        try {
            // Ends of the session pass on as they are.
            TlsSendCode(krsec, sock, 0);
        } catch (...) {
            // Without the second answer the sender does not count the message as delivered, so the
            // complete payload is dropped here as well.
            in_data.clear();
            in_data.shrink_to_fit();
            ExtDebugRow("TlsRecvData", "ERROR");
            throw;
        }
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("TlsRecvData.in_data.size()", static_cast<uint64_t>(in_data.size()));
            info.AddRow("TlsRecvData", "OK");
            PrintExtDebug(info);
        }
        return true;
    });
}
