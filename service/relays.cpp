// Arkem: the TLS relays. The client relay listens for local programs in
// clear and carries each connection to a remote server over TLS; the server
// relay takes TLS clients, checks the owner of their certificate against the
// admission list and carries each to a target server in clear. Every
// connection runs in a worker of the pool, which sets it up here and hands
// it to the relay pump (relay/relay_pump.h).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "arkem.h"
#include "core/worker_body.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "relay/relay_pump.h"

namespace {

// The relay's two sides in one worker: which is TLS, and how its records
// and errors name it.
struct RelaySides {
    bool is_server;  // the accepted side is TLS (server relay) or plain (client relay)
    QmWorkerSpec spec;
};

const RelaySides kClientSides{false,
                              {"Ошибка выполнения потока TLS клиента", "ThreadTlsClient", "Arkem::ThreadTlsClient",
                               "TLS клиента", "debug_socket.log", true}};
const RelaySides kServerSides{true,
                              {"Ошибка выполнения потока TLS сервера", "ThreadTlsServer", "Arkem::ThreadTlsServer",
                               "TLS сервера", "debug_socket.log", true}};

// The worker of either relay on the one worker skeleton. The client relay's
// local programs need no admission; the server relay's TLS clients pass
// their handshake and the admission list first. The ends of a session
// (codes 1 to 7) leave no trace in the main log.
template <class Session>
void RelayWorker(Arkem& a, const RelaySides& sides, int sock, uint64_t slot, QmThread& record, Session&& session) {
    RunPoolWorker(a.m_ctx, a.m_pool.m_refusals, sides.spec, sock, slot, record, !sides.is_server,
                  [&](QmWorkerRun& run) {
                      run.err.err_code = sock;
                      session(run.conn.m_socket, run.conn.m_krsec, run.err, *run.gate);
                  });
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
        m_pool.Listen(m_ctx, "debug_socket.log", c.client_recv_ip, c.client_recv_port);
        m_pool.Accept(m_ctx, QmWorkerKind::kRelayClient,
                      [this](int sock, uint64_t slot, QmThread& record) { ThreadTlsClient(sock, slot, record); });
    });
}

void Arkem::RunTlsServer() {
    QmLadder("Arkem::RunTlsServer", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS сервера";
        err.func_1 = "RunTlsServer";
        const QmConfig& c = *m_config;
        TestInitCryptoCtx(err, true);
        m_pool.Listen(m_ctx, "debug_socket.log", c.server_recv_ip, c.server_recv_port);
        m_pool.Accept(m_ctx, QmWorkerKind::kRelayServer,
                      [this](int sock, uint64_t slot, QmThread& record) { ThreadTlsServer(sock, slot, record); });
    });
}

void Arkem::ThreadTlsClient(int sock, uint64_t slot, QmThread& record) {
    RelayWorker(*this, kClientSides, sock, slot, record, [&](QmSocket& sct, QmKrsec& krsec, QmErr& err,
                                                             ServerAdmission&) {
        const QmConfig& c = *m_config;
        std::string ip = GetIpFromIpAndDomen(err, sct, c.client_send_ip, c.client_send_domen);
        sct.Connect(ip, c.client_send_port);
        bool shaken = false;
        try {
            shaken = sct.TlsClientAuth(&record.m_signal_stop, krsec, c.client_tls_server, c.use_tls_1_2);
        } catch (QmErr& e) {
            // The TLS peer here is the remote server; the local program came
            // through the listener.
            ArkemAddConnToErr(e, sct.GetRecvSock());
            e.ext_3_param += "; адрес сервера: " + ip + ":" + std::to_string(c.client_send_port);
            throw;
        }
        if (!shaken) {
            err.mess_2 = "Завершился таймаут установки защищенного TLS соединения";
            err.func_2 = "TlsClientAuth";
            err.opt_param = ip;
            err.str_param = c.client_tls_server;
            err.uint32_param = c.client_send_port;
            throw QmErr(err);
        }
        RelayConnection(sct, krsec, record, false);
    });
}

void Arkem::ThreadTlsServer(int sock, uint64_t slot, QmThread& record) {
    RelayWorker(*this, kServerSides, sock, slot, record, [&](QmSocket& sct, QmKrsec& krsec, QmErr& err,
                                                             ServerAdmission& gate) {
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
            gate.Report([info] { LogFileGlobal.PrintInfoInLogFileInput(info); });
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
        gate.Admit();
        std::string target = GetIpFromIpAndDomen(err, sct, ip, domen);
        sct.Connect(target, port);
        RelayConnection(sct, krsec, record, true);
    });
}
