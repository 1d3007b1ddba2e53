// QmSocket: one framed message received in pieces, plain or through the TLS
// session: the payload goes to the caller a bounded piece at a time, so that
// a peer announcing a large message costs no more memory than one piece,
// whatever it sends.

#include <algorithm>

#include "qm_krsec.h"
#include "qm_socket.h"
#include "socket_exit.h"
#include "socket_frame_code.h"

void QmSocket::RecvDataPieces(QmKrsec& krsec, QmSignal* signal, int sock, bool tls, uint64_t only_equal,
                              uint64_t less_then, std::vector<uint8_t>& piece, size_t piece_len,
                              const PieceTaker& take) {
    QmLadder("QmSocket::RecvDataPieces", [&] {
        // The errors of the whole-message receives of each variant.
        QmErr err;
        err.mess_1 = tls ? "Ошибка получения данных из сетевого соединения по протоколу TLS"
                         : "Ошибка получения данных из сетевого соединения";
        err.func_1 = tls ? "TlsRecvData" : "RecvData";
        err.num_param = static_cast<int64_t>(only_equal);
        err.uint32_param = static_cast<uint32_t>(less_then);
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvDataPieces.only_equal", only_equal);
            info.AddRow("RecvDataPieces.less_then", less_then);
            PrintExtDebug(info);
        }
        try {
            TestEqualAndLess(err, only_equal, less_then);
            const uint64_t len = tls ? TlsRecvCode(err, signal, krsec, sock) : RecvCode(sock);
            // A refused length is never answered.
            TestEqualAndLessForRecv(err, only_equal, less_then, len);
            if (tls) {
                TlsSendCode(krsec, sock, 0);
            } else {
                SendCode(sock, 0);
            }
            const size_t first = static_cast<size_t>(std::min<uint64_t>(len, piece_len));
            if (tls) {
                // Room for a piece and the records that come with its end,
                // which wait in the socket's rest for the next piece.
                piece.clear();
                piece.reserve(first + QMSK_SESSION_PIECE_LEN);
            } else if (piece.size() < first) {
                // Made ready once for the connection; later pieces reuse it.
                piece.resize(first);
            }
            for (uint64_t left = len; left > 0;) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece_len));
                size_t got = 0;
                if (tls) {
                    TlsConnRecv(sock, signal, krsec, want, piece, false);
                    got = piece.size();
                    // The sender sends nothing more before the second code.
                    if (got != want) {
                        err.mess_2 = "Прочитанное количество данных превышает требуемое занчение";
                        err.func_2 = "(in_data.size() != recv_byte)";
                        err.num_param = static_cast<int64_t>(len - left + got);
                        throw err;
                    }
                } else {
                    got = QmRecvInto(*this, sock, piece.data(), want);
                    // A connection hung up in the middle of the payload must
                    // not pass for a whole message.
                    if (got != want) {
                        err.mess_2 = "Требуемое количество данных не было получено";
                        err.func_2 = "(last_equal > 0)";
                        err.uint32_param = static_cast<uint32_t>(left - got);
                        throw err;
                    }
                }
                // Bytes that keep coming, however slowly, never outlast the
                // deadline of the whole receive.
                TestRecvDeadline();
                take(piece.data(), want);
                left -= want;
            }
        } catch (const QmExit& et) {
            const int32_t code = et.GetCode();
            ExtDebugRow("RecvDataPieces.et.GetCode()", code);
            if (QmIsSessionEnd(code)) throw QmExit(code);
            err.mess_2 = "Ошибка в логике программы";
            err.func_2 = "et.GetCode()";
            err.err_code = code;
            throw err;
        }
        ExtDebugRow("RecvDataPieces", "OK");
    });
}
