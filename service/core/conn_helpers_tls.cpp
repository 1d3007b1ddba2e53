// What every gateway worker does with its one connection: the start
// of a worker, the client side of a connection (address, connect, TLS
// handshake) that every client of the service shares, 8-byte codes and XML
// texts through the TLS session with the worker's byte counters, the check
// of an expected code and the stop end.
#include <errno.h>
#include <string.h>

#include "core/conn_helpers.h"

namespace {

// A peer's XML text is held whole in memory: its announced size is checked
// before anything is reserved for it. Such texts (an opening, a device
// message) come before the peer is admitted or known: they stay small.
constexpr uint64_t kMaxXmlSize = 64 * 1024;

// The 8 bytes of a code, least significant first.
void code_to_bytes(uint64_t code, std::vector<uint8_t>& out) {
    out.resize(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(code >> (8 * i));
}

uint64_t bytes_to_code(const std::vector<uint8_t>& in) {
    uint64_t code = 0;
    for (int i = 7; i >= 0; --i) code = (code << 8) | in[i];
    return code;
}

// The verdict texts of a refused code.
const char* refused_code_text(uint64_t code) {
    switch (code) {
        case 2: return "Неправильный логин";
        case 3: return "Неправильный пароль";
        case 4: return "Неправильная очередь";
        case 5: return "Неправильный тип";
        case 6: return "Не задан логин";
        case 7: return "Не задан пароль";
        case 8: return "Неправильное имя владельца сертификата";
        case 9: return "Логин заблокирован на сервере";
        default: return "Некорректный код подтверждения получения данных";
    }
}

// A receive for exactly n bytes may hand back more when the peer sent more
// than the exchange allows; those bytes are neither cut off nor used.
void require_exact(const char* headline, const char* func, uint64_t wanted, uint64_t got) {
    if (got == wanted) return;
    QmErr err;
    err.mess_1 = headline;
    err.func_1 = func;
    err.mess_2 = "Количество полученных байт не равно ожидаемому";
    err.func_2 = "(data.size() != size)";
    err.num_param = static_cast<int64_t>(got);
    err.num_2_param = static_cast<int64_t>(wanted);
    throw err;
}

// What a connect that failed met, in words: the address and port dialled
// and the system's text of its error.
std::string unreached_text(const std::string& address, uint16_t port, int con_err) {
    QmErr sys;
    sys.SetErrno(con_err);
    const char* what = con_err == ECONNREFUSED ? "Сервер отказал в соединении" : "Соединение не установлено";
    return std::string(what) + ": " + address + ":" + std::to_string(port) + " (" + sys.err_description + ")";
}

}  // namespace

void InitParamThread(const QmServiceCtx& ctx, QmErr& err, QmThreadConn& conn, QmThread* t, const char* text,
                     const char* debug_file, const uint64_t* slot, ServerAdmission* gate) {
    QmLadder("InitParamThread", [&] {
        SetThreadId(t);
        err.num_3_param = static_cast<int64_t>(t->m_id);
        // The admission may write the record later, once this call is gone.
        auto start = [t, text, numbered = slot != nullptr, number = slot != nullptr ? *slot : 0] {
            PrintStartThread(t, "Запущен поток", text, numbered, number);
        };
        if (gate != nullptr) {
            gate->Report(start);
            gate->Attach(conn.m_socket);
        } else {
            start();
        }
        ctx.PrepareSocket(conn.m_socket, debug_file);
        // Every wait of the connection looks at the worker's stop request,
        // a send or a receive in the middle of a stream as much as a wait
        // for the next message.
        conn.m_socket.SetStopSignal(&t->m_signal_stop);
        ctx.krsec->CopyKrsec(conn.m_krsec);
    });
}

void InitParamThread(const QmServiceCtx& ctx, QmErr& err, QmThreadConn& conn, QmThread* t, const std::string& ip,
                     const std::string& domen, uint16_t port, const std::string& tls_server) {
    QmLadder("InitParamThread", [&] {
        conn.m_socket.Init();
        QmDialServer(ctx, err, conn.m_socket, conn.m_krsec, &t->m_signal_stop,
                     {.ip = ip, .domen = domen, .port = port, .tls_server = tls_server});
    });
}

std::string QmDialServer(const QmServiceCtx& ctx, QmErr& err, QmSocket& sct, QmKrsec& session, QmSignal* signal,
                         const QmDial& to) {
    return QmLadder("QmDialServer", [&] {
        const std::string address = QmIpFromIpAndDomen(err, sct, to.ip, to.domen);
        sct.Connect(address, to.port);
        if (!to.tls) return address;
        auto name_server = [&](const char* reason) {
            err.mess_2 = reason;
            err.func_2 = "TlsClientAuth";
            err.opt_param = address;
            err.str_param = to.tls_server;
            err.uint32_param = to.port;
            err.uint32_2_param = static_cast<uint32_t>(sct.m_con_err);
        };
        try {
            if (sct.TlsClientAuth(signal, session, to.tls_server, ctx.config->use_tls_1_2)) return address;
        } catch (const QmErr& e) {
            // The session's own error goes with it whole.
            name_server("Ошибка установки защищенного TLS соединения");
            err.err_code = e.err_code;
            err.Nest(e);
            throw QmErr(err);
        }
        // The socket layer answers false only when the connection itself was
        // never established: the caller tries again, or says so.
        if (sct.m_con_err != 0 && !to.unreached_is_error) throw QmExit(QMSK_EXIT_WAIT_TIMEOUT);
        name_server("Завершился таймаут установки защищенного TLS соединения");
        // The reason says no more than that the handshake never started; a
        // connect refused at once is no time-out, so what the connect met
        // is said beside it, with the address and port dialled.
        if (sct.m_con_err != 0) err.err_description = unreached_text(address, to.port, sct.m_con_err);
        throw QmErr(err);
    });
}

void SendThruTlsCode(QmThreadConn& conn, QmThread* t, int sock, uint64_t code) {
    QmLadder("SendThruTlsCode", [&] {
        std::vector<uint8_t> data;
        code_to_bytes(code, data);
        conn.m_socket.TlsConnSend(sock, conn.m_krsec, data);
        t->m_send_bytes += data.size();
    });
}

uint64_t RecvThruTlsCode(QmThreadConn& conn, QmThread* t, int sock) {
    return QmLadder("RecvThruTlsCode", [&] {
        std::vector<uint8_t> data;
        conn.m_socket.TlsConnRecv(sock, &t->m_signal_stop, conn.m_krsec, 8, data, false);
        require_exact("Ошибка получения кода через TLS соединение", "RecvThruTlsCode", 8, data.size());
        t->m_recv_bytes += data.size();
        return bytes_to_code(data);
    });
}

void SendThruTlsXml(QmThreadConn& conn, QmThread* t, int sock, const std::string& xml) {
    QmLadder("SendThruTlsXml", [&] {
        std::vector<uint8_t> data(xml.begin(), xml.end());
        conn.m_socket.TlsConnSend(sock, conn.m_krsec, data);
        t->m_send_bytes += data.size();
        // An opening message carries a password: the copy goes with it.
        explicit_bzero(data.data(), data.size());
    });
}

void RecvThruTlsXml(QmThreadConn& conn, QmThread* t, int sock, uint64_t size, std::vector<uint8_t>& data) {
    QmLadder("RecvThruTlsXml", [&] {
        const char* headline = "Ошибка получения XML данных через TLS соединение";
        if (size == 0 || size > kMaxXmlSize) {
            QmErr err;
            err.mess_1 = headline;
            err.func_1 = "RecvThruTlsXml";
            err.mess_2 = "Недопустимый размер XML данных";
            err.func_2 = "(size == 0 || size > 65536)";
            err.num_param = static_cast<int64_t>(size);
            throw err;
        }
        conn.m_socket.TlsConnRecv(sock, &t->m_signal_stop, conn.m_krsec, size, data, false);
        require_exact(headline, "RecvThruTlsXml", size, data.size());
        t->m_recv_bytes += data.size();
        data.push_back(0);
    });
}

void RecvThruTlsCodeTest(QmErr& err, QmThreadConn& conn, QmThread* t, int sock, uint64_t test_code) {
    QmLadder("RecvThruTlsCodeTest", [&] {
        uint64_t code = RecvThruTlsCode(conn, t, sock);
        if (code == test_code) return;
        err.mess_2 = refused_code_text(code);
        err.func_2 = "(code != test_code)";
        err.num_param = static_cast<int64_t>(code);
        err.num_2_param = static_cast<int64_t>(test_code);
        throw QmErr(err);
    });
}

[[noreturn]] void ThrowStop() { throw QmExit(QMSK_EXIT_SIGNAL); }
