// QmSocket: the framed exchange over a plain TCP connection. One message is
// an 8-byte little-endian length, a zero return code from the receiver, the
// payload and a second zero return code.

#include <algorithm>
#include <cstring>

#include "qm_socket.h"
#include "socket_exit.h"
#include "socket_frame_code.h"

namespace {

// The first room made ready for a payload; later the room doubles.
constexpr size_t kFirstPayloadStep = 64 * 1024;

// Receives a payload of len bytes straight into the vector. The room grows
// with the bytes that arrived, so a length that is announced and never sent
// costs nothing, and each byte is made ready once. The room the vector
// already has (a buffer reused from message to message) is taken as it is,
// without being filled first.
void RecvPayload(QmSocket& s, int sock, std::vector<uint8_t>& data, uint64_t len) {
    if (data.size() > len) data.resize(static_cast<size_t>(len));
    size_t filled = 0;
    while (filled < len) {
        if (filled == data.size()) {
            // Only the room of the next step is made ready (zero-filled).
            uint64_t step = std::min<uint64_t>(len - filled, std::max(kFirstPayloadStep, filled));
            QmGrowForArrival(data, static_cast<size_t>(step), len);
            data.resize(filled + static_cast<size_t>(step));
        }
        size_t want = data.size() - filled;
        size_t got = QmRecvInto(s, sock, data.data() + filled, want);
        filled += got;
        if (got < want) break;
    }
    data.resize(filled);
}

}  // namespace

size_t QmRecvInto(QmSocket& s, int sock, uint8_t* buf, size_t n) {
    size_t filled = 0;
    while (filled < n) {
        int64_t got = s.RecvStep(sock, buf + filled, n - filled);
        if (got == QMSK_STEP_EMPTY) {
            s.TestLimitInactive();
            continue;
        }
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
        s.ClearBeginTimeForInactive();
    }
    return filled;
}

void QmSocket::TestEqualAndLess(QmErr& err, uint64_t only_equal, uint64_t less_then) {
    if (only_equal != 0 && less_then != 0) {
        err.mess_2 = "Нельзя задавать два параметра одновременно";
        err.func_2 = "(only_equal != 0) && (less_then != 0)";
        throw err;
    }
}

void QmSocket::TestEqualAndLessForRecv(QmErr& err, uint64_t only_equal, uint64_t less_then, uint64_t recv_byte) {
    if (only_equal != 0 && recv_byte != only_equal) {
        err.mess_2 =
            "Количество полученных байт не совпадает с количеством байт, заданным параметром с точным значением";
        err.func_2 = "( recv_byte != only_equal )";
        err.uint32_param = static_cast<uint32_t>(recv_byte);
        throw err;
    }
    if (less_then != 0 && recv_byte > less_then) {
        err.mess_2 =
            "Количество полученных байт превысило количество байт, заданное ограничением, которое нельзя превышать";
        err.func_2 = "( recv_byte > less_then )";
        err.num_param = static_cast<int64_t>(recv_byte);
        throw err;
    }
}

void QmSocket::Data2Vector(const void* data, uint64_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (data != nullptr && n != 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        out.assign(p, p + n);
    }
}

int64_t QmSocket::RecvInVector(int sock, std::vector<uint8_t>& data, uint64_t n) {
    return QmLadder("QmSocket::RecvInVector", [&] {
        data.resize(n);
        int64_t got = Recv(sock, data.data(), n);
        data.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return got;
    });
}

void QmSocket::SendCode(int sock, uint64_t code) {
    QmLadder("QmSocket::SendCode", [&] {
        QmErr err;
        err.mess_1 = "Ошибка отправки кода возврата";
        err.func_1 = "SendCode";
        uint8_t unit[8];
        QmPutFrameCode(code, unit);
        // A step, as every send: a peer that never reads the answers holds
        // it no longer than the output timeout (QmExit 4), nor past STOP.
        const SendStepResult sent = SendStep(sock, unit, sizeof(unit), true);
        // A connection the peer reset is the error a send to it gives.
        if (sent == kStepSocketError) QmThrowSendError(m_con_err);
        const int64_t bytes_write = sent == kStepSent ? static_cast<int64_t>(sizeof(unit)) : 0;
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("SendCode.code", code);
            info.AddRow("SendCode.bytes_write", bytes_write);
            PrintExtDebug(info);
        }
        if (bytes_write != static_cast<int64_t>(sizeof(int64_t))) {
            err.mess_2 = "Ошибка количества отправленных байт";
            err.func_2 = "( bytes_write != sizeof(int64_t) )";
            err.num_param = bytes_write;
            err.uint32_param = 8;
            throw err;
        }
    });
}

uint64_t QmSocket::RecvCode(int sock) {
    return QmLadder("QmSocket::RecvCode", [&] {
        QmErr err;
        err.mess_1 = "Ошибка полчения кода возврата";
        err.func_1 = "RecvCode";
        std::vector<uint8_t> in_data;
        in_data.reserve(8);
        // A code may come in pieces with long pauses; a silent peer is ended
        // by the idle limit when the socket has one.
        for (;;) {
            size_t before = in_data.size();
            if (RecvAll(sock, in_data, 8 - in_data.size(), 0) || in_data.size() >= 8) break;
            if (in_data.size() != before) {
                ClearBeginTimeForInactive();
            } else {
                TestLimitInactive();
            }
        }
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvCode.fd", sock);
            info.AddRow("RecvCode.num", static_cast<uint64_t>(in_data.size()));
            PrintExtDebug(info);
        }
        if (in_data.size() != sizeof(uint64_t)) {
            err.mess_2 = "Ошибка количества полученных байт";
            err.func_2 = "(in_data.size() != sizeof(uint64_t))";
            err.num_param = static_cast<int64_t>(in_data.size());
            err.uint32_param = 8;
            throw err;
        }
        return QmGetFrameCode(in_data.data());
    });
}

bool QmSocket::RecvAll(int sock, std::vector<uint8_t>& in_data, uint64_t only_equal, uint64_t less_then) {
    return QmLadder("QmSocket::RecvAll", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения данных из сетевого соединения";
        err.func_1 = "RecvAll";
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvAll.only_equal", only_equal);
            info.AddRow("RecvAll.less_then", less_then);
            PrintExtDebug(info);
        }
        if (only_equal != 0 && less_then != 0) {
            err.mess_2 = "Нельзя задавать два параметра одновременно";
            err.func_2 = "(only_equal != 0) && (less_then != 0)";
            err.num_param = static_cast<int64_t>(only_equal);
            err.uint32_param = static_cast<uint32_t>(less_then);
            throw err;
        }
        uint64_t last_equal = only_equal != 0 ? only_equal : QMSK_RECV_BUF_LEN + 1;
        uint64_t read_all = 0;
        // On the stack: an 8-byte code costs no allocation of its own.
        uint8_t buf[QMSK_RECV_BUF_LEN];
        for (;;) {
            int64_t got = RecvStep(sock, buf, std::min<uint64_t>(last_equal, QMSK_RECV_BUF_LEN));
            if (got == QMSK_STEP_EMPTY) return false;
            if (got == QMSK_STEP_CLOSED) return true;
            if (got == 0) {
                if (only_equal != 0) {
                    err.mess_2 = "Требуемое количество данных не было получено";
                    err.func_2 = "(last_equal > 0)";
                    err.uint32_param = static_cast<uint32_t>(last_equal);
                    throw err;
                }
                return true;
            }
            in_data.insert(in_data.end(), buf, buf + got);
            read_all += static_cast<uint64_t>(got);
            if (IsExtDebug()) {
                QmInfo info;
                info.AddRow("RecvAll.read_all", read_all);
                info.AddRow("RecvAll.in_data.size()", static_cast<uint64_t>(in_data.size()));
                PrintExtDebug(info);
            }
            if (only_equal != 0) {
                last_equal -= static_cast<uint64_t>(got);
                if (last_equal == 0) return true;
            }
            if (less_then != 0 && read_all > less_then) {
                err.mess_2 = "Прочитанное количество данных превышает требуемое занчение";
                err.func_2 = "(read_all > less_then)";
                err.num_param = static_cast<int64_t>(read_all & 0xFFFFFFFFu);
                throw err;
            }
        }
    });
}

bool QmSocket::SendData(int sock, std::vector<uint8_t>& out_data) {
    return QmLadder("QmSocket::SendData", [&] {
        QmErr err;
        err.mess_1 = "Ошибка отправки данных через сетевое соединение";
        err.func_1 = "SendData";
        ExtDebugRow("SendData.out_data.size()", static_cast<uint64_t>(out_data.size()));
        uint64_t len = out_data.size();
        const uint64_t covers = QmTakeAnswerCovers(*this, len);
        // The length goes in the step that finds the connection ready (or
        // waits for it), so a message starts with a single send.
        uint8_t unit[8];
        QmPutFrameCode(len, unit);
        SendStepResult sent = SendStep(sock, unit, sizeof(unit), false);
        if (sent == kStepSocketError) return false;
        if (sent == kStepClosed) {
            err.mess_1 = "Ошибка отправки кода возврата";
            err.func_1 = "SendCode";
            err.mess_2 = "Ошибка количества отправленных байт";
            err.func_2 = "( bytes_write != sizeof(int64_t) )";
            err.num_param = 0;
            err.uint32_param = 8;
            throw err;
        }
        ExtDebugRow("SendCode.code", len);
        uint64_t code = 0;
        {
            QmAnswerWait answer(*this, 0);
            code = RecvCode(sock);
        }
        if (code != 0) {
            err.mess_2 = "Первый код возврата не равен нулю";
            err.func_2 = "RecvCode 1";
            err.num_param = static_cast<int64_t>(len);
            err.num_2_param = static_cast<int64_t>(code);
            throw err;
        }
        if (!SendAll(sock, out_data)) {
            err.mess_2 = "Данные не отправлены из-за разрыва соединения";
            err.func_2 = "SendAll";
            err.num_param = static_cast<int64_t>(len);
            throw err;
        }
        {
            QmAnswerWait answer(*this, covers);
            code = RecvCode(sock);
        }
        if (code != 0) {
            err.mess_2 = "Второй код возврата не равен нулю";
            err.func_2 = "RecvCode 2";
            err.num_param = static_cast<int64_t>(len);
            err.num_2_param = static_cast<int64_t>(code);
            throw err;
        }
        ExtDebugRow("SendData", "OK");
        return true;
    });
}

bool QmSocket::RecvDataHold(int sock, std::vector<uint8_t>& in_data, uint64_t only_equal, uint64_t less_then) {
    return QmLadder("QmSocket::RecvDataHold", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения данных из сетевого соединения";
        err.func_1 = "RecvData";
        err.num_param = static_cast<int64_t>(only_equal);
        err.uint32_param = static_cast<uint32_t>(less_then);
        // The vector's earlier bytes are only room for the payload: on every
        // way out it holds the whole payload or nothing.
        try {
            TestEqualAndLess(err, only_equal, less_then);
            uint64_t len = RecvCode(sock);
            // A refused length is never answered.
            TestEqualAndLessForRecv(err, only_equal, less_then, len);
            SendCode(sock, 0);
            // An empty payload has no bytes on the wire: nothing to wait for.
            RecvPayload(*this, sock, in_data, len);
            // A connection hung up in the middle of the payload must not pass
            // for a whole message.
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

bool QmSocket::RecvData(int sock, std::vector<uint8_t>& in_data, uint64_t only_equal, uint64_t less_then) {
    return QmLadder("QmSocket::RecvData", [&] {
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvData.only_equal", only_equal);
            info.AddRow("RecvData.less_then", less_then);
            PrintExtDebug(info);
        }
        RecvDataHold(sock, in_data, only_equal, less_then);
        try {
            SendCode(sock, 0);
        } catch (...) {
            in_data.clear();
            in_data.shrink_to_fit();
            throw;
        }
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvData.in_data.size()", static_cast<uint64_t>(in_data.size()));
            info.AddRow("RecvData", "OK");
            PrintExtDebug(info);
        }
        return true;
    });
}
