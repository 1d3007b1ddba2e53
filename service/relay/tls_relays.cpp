// QmTlsRelays: the listeners of the two relays and the set-up of each
// relayed connection (dial, handshake, admission) before the relay pump
// carries its bytes.
#include "relay/tls_relays.h"

#include <string>
#include <utility>
#include <vector>

#include "core/conn_helpers.h"
#include "core/service_records.h"
#include "core/worker_body.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "qm_err.h"
#include "qm_info.h"
#include "qm_krsec.h"
#include "qm_model.h"
#include "qm_socket.h"
#include "relay/relay_pump.h"

namespace {

// The relay's two sides in one worker: which is TLS, and how its records
// and errors name it.
struct RelaySides {
    bool is_server;  // the accepted side is TLS (server relay) or plain (client relay)
    QmWorkerSpec spec;
};

const RelaySides kClientSides{false,
                              {"Ошибка выполнения потока TLS клиента", "ThreadTlsClient", "QmTlsRelays::ThreadTlsClient",
                               "TLS клиента", "debug_socket.log", true}};
const RelaySides kServerSides{true,
                              {"Ошибка выполнения потока TLS сервера", "ThreadTlsServer", "QmTlsRelays::ThreadTlsServer",
                               "TLS сервера", "debug_socket.log", true}};

// The worker of either relay on the one worker skeleton. The server relay's
// TLS clients pass their handshake and the admission list first; the client
// relay admits no one, so a local connection counts as admitted once its
// onward TLS connection is set up, and one that never gets it is a refusal
// of the listener. The ends of a session (codes 1 to 7) leave no trace in
// the main log. Both connections close by a reset unless the relay ends
// them in order (the accepted one from its listener on, the one it dials
// from its start): a session that ends before it is relayed (a server out
// of reach, a handshake cut short, STOP, the process killed) never reads as
// its writer's own end.
template <class Session>
void RelayWorker(QmServiceCtx& ctx, QmWorkerPool& pool, const RelaySides& sides, int sock, uint64_t slot,
                 QmThread& record, Session&& session) {
    RunPoolWorker(ctx, pool.m_refusals, sides.spec, sock, slot, record, false,
                  [&](QmWorkerRun& run) {
                      run.err.err_code = sock;
                      QmSetResetOnClose(run.conn.m_socket.GetSendSock(), true);
                      session(run.conn.m_socket, run.conn.m_krsec, run.err, *run.gate);
                  });
}

// Why a session ended, as its record says it; a side by its place in the
// start record (the receive or the send side).
std::string CauseText(const RelayCut& cut) {
    const std::string side = cut.by_accepted ? "получения" : "отправки";
    switch (cut.cause) {
        case RelayCut::Cause::kStop:
            return "команда STOP";
        case RelayCut::Cause::kIdleLimit:
            return "ограничение неактивности";
        case RelayCut::Cause::kReset:
            return "сброс соединения стороной " + side;
        case RelayCut::Cause::kNoCloseNotify:
            return "конец TCP без уведомления о закрытии TLS";
        case RelayCut::Cause::kFailure:
            break;
    }
    return "ошибка сеанса";
}

// The record of a session that did not end in order both ways
// (relay_pump.h), in the report log before its stop record: the relay, the
// session's number and worker as the stop record names them, why it ended,
// and each side it ended by a reset, by its place in the start record and
// its address, with what the side missed.
void PrintCut(const RelaySides& sides, uint64_t slot, const QmThread& record, const RelayCut& cut) {
    QmInfo info;
    info.AddRow("Прерван сеанс", sides.spec.text);
    info.AddRow("Номер", slot);
    info.AddRow("Идентификатор", record.m_id);
    info.AddRow("Причина", CauseText(cut));
    for (const auto& [side, name] : {std::pair{&cut.accepted, "получения"}, std::pair{&cut.connected, "отправки"}}) {
        if (!side->cut) continue;
        info.AddRow("Сторона", name);
        info.AddRow("Адрес стороны", side->address);
        info.AddRow("Количество недоставленных байт", side->undelivered);
        if (side->unread > 0) info.AddRow("Количество непрочитанных байт другой стороны", side->unread);
        if (side->took_nothing) info.AddRow("Сторона не принимала данные", "таймаут отправки данных");
    }
    LogFileGlobal.PrintInfoInLogFileInput(info);
}

}  // namespace

void QmTlsRelays::PrintStartTlsClient() {
    const QmConfig& c = *m_ctx.config;
    QmInfo info;
    info.AddRow(ARKEM_SERVICE_HEADLINE, "TLS клиента");
    info.AddRow("IP адрес получения", c.client_recv_ip);
    info.AddRow("Порт получения", static_cast<uint32_t>(c.client_recv_port));
    info.AddRow("IP адрес отправки", c.client_send_ip);
    info.AddRow("Доменное имя отправки", c.client_send_domen);
    info.AddRow("Порт отправки", static_cast<uint32_t>(c.client_send_port));
    info.AddRow("Сервер TLS", c.client_tls_server);
    PrintServiceStart(info);
}

void QmTlsRelays::PrintStartTlsServer() {
    const QmConfig& c = *m_ctx.config;
    QmInfo info;
    info.AddRow(ARKEM_SERVICE_HEADLINE, "TLS сервера");
    info.AddRow("IP адрес получения", c.server_recv_ip);
    info.AddRow("Порт получения", static_cast<uint32_t>(c.server_recv_port));
    info.AddRow("Требовать сертификат", c.server_need_cert);
    info.AddRow("Использовать список допуска", c.server_use_list);
    info.AddRow("Допускать всех", c.admit_everyone);
    info.AddRow("IP адрес отправки", c.server_send_ip);
    info.AddRow("Доменное имя отправки", c.server_send_domen);
    info.AddRow("Порт отправки", static_cast<uint32_t>(c.server_send_port));
    PrintServiceStart(info);
}

void QmTlsRelays::RunTlsClient() {
    QmLadder("QmTlsRelays::RunTlsClient", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS клиента";
        err.func_1 = "RunTlsClient";
        const QmConfig& c = *m_ctx.config;
        m_ctx.TestInitCryptoCtx(err, false);
        if (!m_ctx.TestConfigTlsClient(err, c.client_send_ip, c.client_send_domen, c.client_send_port,
                                       c.client_tls_server))
            return;
        m_pool.Listen(m_ctx, "debug_socket.log", c.client_recv_ip, c.client_recv_port);
        m_pool.CloseTakenByReset();
        m_pool.Accept(m_ctx, QmWorkerKind::kRelayClient,
                      [this](int sock, uint64_t slot, QmThread& record) { ThreadTlsClient(sock, slot, record); });
    });
}

void QmTlsRelays::RunTlsServer() {
    QmLadder("QmTlsRelays::RunTlsServer", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS сервера";
        err.func_1 = "RunTlsServer";
        const QmConfig& c = *m_ctx.config;
        m_ctx.TestInitCryptoCtx(err, true);
        m_pool.Listen(m_ctx, "debug_socket.log", c.server_recv_ip, c.server_recv_port);
        m_pool.CloseTakenByReset();
        // Its clients open with their ClientHello. With TLS off it relays
        // whatever its clients speak, who may wait for the server first.
        if (!c.tls_turn_off) m_pool.AwaitFirstBytes();
        m_pool.Accept(m_ctx, QmWorkerKind::kRelayServer,
                      [this](int sock, uint64_t slot, QmThread& record) { ThreadTlsServer(sock, slot, record); });
    });
}

void QmTlsRelays::ThreadTlsClient(int sock, uint64_t slot, QmThread& record) {
    RelayWorker(m_ctx, m_pool, kClientSides, sock, slot, record, [&](QmSocket& sct, QmKrsec& krsec, QmErr& err,
                                                             ServerAdmission& gate) {
        const QmConfig& c = *m_ctx.config;
        {
            // A remote server that never finishes its handshake holds the
            // local connection's worker no longer than the grace, whether
            // the profile sets a handshake limit or not.
            QmRateFloor floor(sct, QmPeerLimit(c));
            // The relay has no second attempt: a remote server it cannot
            // reach is said, naming the server dialled; the admission names
            // the local program and the listener it came through.
            QmDialServer(m_ctx, err, sct, krsec, &record.m_signal_stop,
                         {.ip = c.client_send_ip,
                          .domen = c.client_send_domen,
                          .port = c.client_send_port,
                          .tls_server = c.client_tls_server,
                          .tls = true,
                          .unreached_is_error = true});
        }
        gate.Admit();
        RelayConnection(sct, krsec, record, false,
                        [&](const RelayCut& cut) { PrintCut(kClientSides, slot, record, cut); });
    });
}

void QmTlsRelays::ThreadTlsServer(int sock, uint64_t slot, QmThread& record) {
    RelayWorker(m_ctx, m_pool, kServerSides, sock, slot, record, [&](QmSocket& sct, QmKrsec& krsec, QmErr& err,
                                                             ServerAdmission& gate) {
        const QmConfig& c = *m_ctx.config;
        {
            // A peer without credentials that never finishes its handshake
            // holds a worker no longer than the grace, whether the profile
            // sets a handshake limit or not: all the workers of the
            // listener are not to be had by waiting.
            QmRateFloor floor(sct, QmPeerLimit(c));
            sct.TlsServerAuth(&record.m_signal_stop, krsec, c.server_need_cert);
        }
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
        // The target is spoken to in clear.
        QmDialServer(m_ctx, err, sct, krsec, &record.m_signal_stop,
                     {.ip = ip, .domen = domen, .port = port, .tls_server = {}, .tls = false});
        RelayConnection(sct, krsec, record, true,
                        [&](const RelayCut& cut) { PrintCut(kServerSides, slot, record, cut); });
    });
}
