// Arkem: the TLS relays. The client relay listens for local programs in
// clear and carries each connection to a remote server over TLS; the server
// relay takes TLS clients, checks the owner of their certificate against the
// admission list and carries each to a target server in clear. Every
// connection runs in a worker of the pool and passes bytes unchanged both
// ways until a side closes, a limit ends it or its stop request is set.

#include <unistd.h>

#include "arkem.h"
#include "qm_admission.h"

namespace {

// The relay's two sides in one worker: which is TLS, and where each counts.
struct RelaySides {
    bool is_server;     // the accepted side is TLS (server relay) or plain (client relay)
    const char* text;   // "TLS клиента" / "TLS сервера"
    const char* name;   // the worker's own function name, for its errors
};

constexpr RelaySides kClientSides{false, "TLS клиента", "ThreadTlsClient"};
constexpr RelaySides kServerSides{true, "TLS сервера", "ThreadTlsServer"};

// The listener of a relay: its socket debug log, TLS switch, address and
// accept wait.
void SetUpListener(Arkem& a, const std::string& ip, uint16_t port) {
    const QmConfig& c = *a.m_config;
    a.SetDebudLog(a.m_server_socket, c.debug_log, c.ext_debug_log, c.log_catalog, "debug_socket.log");
    if (c.tls_turn_off) a.m_server_socket.TurnOffTls();
    a.m_server_socket.Init();
    a.m_server_socket.BindAndListen(ip, port);
    a.m_server_socket.SetInputTimeout(c.recv_timeout);
}

// The rounds of a relay after its connection is set up: each round waits on
// both sides (idle limit on, age limit off) and moves at most one read's
// worth each way, the accepted side first. The plain side reads at most
// QMSK_RECV_BUF_LEN bytes; 0 bytes there is its orderly close and ends the
// relay normally. The buffers live for the whole connection.
void Relay(QmSocket& sct, QmKrsec& krsec, QmThread& record, bool accepted_is_tls) {
    QmSignal* stop = &record.m_signal_stop;
    int tls_sock = accepted_is_tls ? sct.GetRecvSock() : sct.GetSendSock();
    int plain_sock = accepted_is_tls ? sct.GetSendSock() : sct.GetRecvSock();
    std::vector<uint8_t> plain;
    std::vector<uint8_t> clear;
    plain.reserve(QMSK_RECV_BUF_LEN);
    // Data that came with the peer's last handshake piece is already inside
    // the session: no wait on the socket would ever report it.
    if (sct.TlsConnPending(krsec, clear)) {
        sct.ConnSend(plain_sock, clear);
        record.m_recv_bytes += clear.size();
    }
    sct.ClearBeginTimeForInactive();
    for (;;) {
        if (record.GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
        bool from_accepted = false, from_opened = false;
        sct.RecvPollWait2(sct.GetRecvSock(), sct.GetSendSock(), stop, from_accepted, from_opened, true, false);
        bool from_tls = accepted_is_tls ? from_accepted : from_opened;
        bool from_plain = accepted_is_tls ? from_opened : from_accepted;
        auto serve_plain = [&]() -> bool {
            int64_t got = sct.RecvInVector(plain_sock, plain, QMSK_RECV_BUF_LEN);
            if (got <= 0) return false;
            sct.TlsConnSend(tls_sock, krsec, plain);
            record.m_send_bytes += static_cast<uint64_t>(got);
            return true;
        };
        auto serve_tls = [&] {
            // One piece from the socket; a piece that held only messages of
            // the session itself passes nothing on.
            sct.TlsConnRecv(tls_sock, stop, krsec, 0, clear, false, true);
            if (clear.empty()) return;
            sct.ConnSend(plain_sock, clear);
            record.m_recv_bytes += clear.size();
        };
        if (accepted_is_tls) {
            if (from_tls) serve_tls();
            if (from_plain && !serve_plain()) return;
        } else {
            if (from_plain && !serve_plain()) return;
            if (from_tls) serve_tls();
        }
    }
}

// The worker of either relay, keeping the worker contract: id and start
// record, its own socket holding the accepted descriptor, the stop request
// in every wait, the counters, and in every case the stop record, the
// socket closed and, last, the stopped flag. Nothing leaves it: errors go to
// the main log, the ends of a session (codes 1 to 7) leave no trace there.
template <class Session>
void RelayWorker(Arkem& a, const RelaySides& sides, int sock, uint64_t slot, QmThread& record, Session&& session) {
    QmErr err;
    err.mess_1 = sides.is_server ? "Ошибка выполнения потока TLS сервера" : "Ошибка выполнения потока TLS клиента";
    err.func_1 = sides.name;
    err.num_param = static_cast<int64_t>(slot);
    err.err_code = sock;
    std::string qualified = std::string("Arkem::") + sides.name;
    auto log = [](const QmErr& e) { LogFileGlobal.PrintErrInLogFile(e); };
    {
        QmSocket sct;
        QmKrsec krsec;
        bool given = false;
        try {
            try {
                a.SetThreadId(&record);
                err.num_3_param = static_cast<int64_t>(record.m_id);
                a.PrintStartThread(&record, "Запущен поток", sides.text, true, slot);
                const QmConfig& c = *a.m_config;
                a.SetDebudLog(sct, c.debug_log, c.ext_debug_log, c.log_catalog, "debug_socket.log");
                if (c.tls_turn_off) sct.TurnOffTls();
                sct.Init();
                a.SetSocketParam(sct);
                sct.SetRecvSock(sock);
                given = true;
                a.m_krsec.CopyKrsec(krsec);
                session(sct, krsec, err);
            } catch (const QmExit& et) {
                a.TestExitCode(err, et);
            }
        } catch (const QmErr& e) {
            log(e);
        } catch (const std::exception& e) {
            log(QmErrFromStd(qualified.c_str(), e));
        } catch (...) {
            log(QmErrFromAny(qualified.c_str()));
        }
        if (!given) close(sock);
        try {
            a.PrintStopThread(&record, sides.text, true, slot);
        } catch (const QmErr& e) {
            log(e);
        } catch (...) {
            log(QmErrFromAny(qualified.c_str()));
        }
        try {
            sct.Clear();
        } catch (const QmErr& e) {
            log(e);
        } catch (...) {
            log(QmErrFromAny(qualified.c_str()));
        }
        // The session copy and the socket go before the record says so.
    }
    record.SetStoped(true);
}

}  // namespace

void Arkem::RunTlsClient() {
    QmLadder("Arkem::RunTlsClient", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS клиента";
        err.func_1 = "RunTlsClient";
        const QmConfig& c = *m_config;
        TestInitCryptoCtx(err, false);
        TestConfigTlsClient(err, c.client_send_ip, c.client_send_domen, c.client_send_port, c.client_tls_server);
        SetUpListener(*this, c.client_recv_ip, c.client_recv_port);
        AcceptThreadTls(false, false, false);
    });
}

void Arkem::RunTlsServer() {
    QmLadder("Arkem::RunTlsServer", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS сервера";
        err.func_1 = "RunTlsServer";
        const QmConfig& c = *m_config;
        TestInitCryptoCtx(err, true);
        SetUpListener(*this, c.server_recv_ip, c.server_recv_port);
        AcceptThreadTls(true, false, false);
    });
}

void Arkem::ThreadTlsClient(int sock, uint64_t slot, QmThread& record) {
    RelayWorker(*this, kClientSides, sock, slot, record, [&](QmSocket& sct, QmKrsec& krsec, QmErr& err) {
        const QmConfig& c = *m_config;
        std::string ip = GetIpFromIpAndDomen(err, sct, c.client_send_ip, c.client_send_domen);
        sct.Connect(ip, c.client_send_port);
        if (!sct.TlsClientAuth(&record.m_signal_stop, krsec, c.client_tls_server, c.use_tls_1_2)) {
            err.mess_2 = "Завершился таймаут установки защищенного TLS соединения";
            err.func_2 = "TlsClientAuth";
            err.opt_param = ip;
            err.str_param = c.client_tls_server;
            err.uint32_param = c.client_send_port;
            throw QmErr(err);
        }
        Relay(sct, krsec, record, false);
    });
}

void Arkem::ThreadTlsServer(int sock, uint64_t slot, QmThread& record) {
    RelayWorker(*this, kServerSides, sock, slot, record, [&](QmSocket& sct, QmKrsec& krsec, QmErr& err) {
        const QmConfig& c = *m_config;
        sct.TlsServerAuth(&record.m_signal_stop, krsec, c.server_need_cert);
        std::string ip = c.server_send_ip;
        std::string domen = c.server_send_domen;
        uint16_t port = c.server_send_port;
        // The owner is known only when a certificate was asked for and TLS is on.
        std::string owner;
        QmOwner peer;
        bool owner_known = false;
        if (c.server_need_cert) {
            std::vector<uint8_t> cert;
            sct.TlsServerAuthCert(krsec, cert);
            if (!c.tls_turn_off) {
                peer = get_owner_from_der_cert(cert);
                owner = peer.text;
                owner_known = true;
            }
            QmInfo info;
            info.AddRow("Владелец сертификата", owner);
            info.AddRow("Номер", slot);
            info.AddRow("Идентификатор", record.m_id);
            LogFileGlobal.PrintInfoInLogFileInput(info);
        }
        if (c.server_use_list) {
            uint64_t index = 0;
            if (owner_known && find_owner_in_admit(c.admit, peer, index)) {
                const QmAdmit& entry = c.admit[index];
                if (entry.use_server) {
                    ip = entry.ip;
                    domen = entry.domen;
                    port = entry.port;
                }
            } else if (!c.admit_everyone) {
                err.mess_2 = "В списке допущенных нет имени владельца сертификата клиента";
                err.func_2 = "!m_config->admit_everyone";
                err.opt_param = owner_known ? peer.Escaped() : owner;
                throw QmErr(err);
            }
        }
        std::string target = GetIpFromIpAndDomen(err, sct, ip, domen);
        sct.Connect(target, port);
        Relay(sct, krsec, record, true);
    });
}
