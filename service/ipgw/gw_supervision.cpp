// The IP gateway's start on the service's main thread: its start record,
// and the life of its workers. The client keeps its two workers up, pass
// after pass, until STOP; the server takes connections into its worker pool
// until STOP. In router mode a side takes its share of the namespace's
// forwarding at its start (the first side switches it on) and, whatever
// ends it (STOP or an error), gives it back once its workers are stopped
// and joined (the last side switches it off).
#include <functional>

#include "core/client_pair.h"
#include "core/service_records.h"
#include "gw_filter.h"
#include "gw_stream.h"
#include "ip_gateway.h"
#include "qm_info.h"
#include "qm_reports.h"

namespace {

void WarnTlsOff(const char* side) {
    QmInfo info;
    info.AddRow("Предупреждение", "Защита TLS отключена: подлинность шлюзов не проверяется");
    info.AddRow("Служба", side);
    LogFileGlobal.PrintInfoInLogFile(info);
}

}  // namespace

QmIpGateway::QmIpGateway(QmServiceCtx& ctx) : m_ctx(ctx) {
    // A host command's wait for the firewall lock ends at STOP.
    SetGwStopLook([this] { return m_ctx.StopWord() != QmStopWord::kNone; });
}

QmIpGateway::~QmIpGateway() {
    m_thread_2.StopAndJoin();
    m_thread_1.StopAndJoin();
    // Before any member goes: the workers use them.
    m_pool.JoinAll();
    SetGwStopLook(nullptr);
}

void QmIpGateway::Clear() {
    m_pool.Clear();
    m_thread_1.Reset();
    m_thread_2.Reset();
}

void QmIpGateway::JoinForwarding(QmErr& err) {
    // Nothing else reads the stop while the main thread waits here for the
    // locks of its commands: these waits read it themselves.
    GwStopScope reads_stop([this] { return m_ctx.StopRequested(); });
    m_host.IpForwardJoin(err);
}

void QmIpGateway::RunClient() {
    PrintStartGwClient();
    RunGwTlsClient();
}

void QmIpGateway::RunServer() {
    PrintStartGwServer();
    RunGwTlsServer();
}

void QmIpGateway::Stop() { m_pool.StopPool(); }

void QmIpGateway::PrintStartGwClient() {
    const QmConfig& c = *m_ctx.config;
    QmInfo info;
    info.AddRow(ARKEM_SERVICE_HEADLINE, "Шлюза клиента");
    print_info_dev(info, m_ctx.config->gw_client_dev);
    info.AddRow("IP адрес отправки", c.gw_client_send_ip);
    info.AddRow("Доменное имя отправки", c.gw_client_send_domen);
    info.AddRow("Порт отправки", static_cast<uint32_t>(c.gw_client_send_port));
    info.AddRow("Сервер TLS", c.gw_client_tls_server);
    PrintServiceStart(info);
}

void QmIpGateway::PrintStartGwServer() {
    const QmConfig& c = *m_ctx.config;
    QmInfo info;
    info.AddRow(ARKEM_SERVICE_HEADLINE, "Шлюза сервера");
    info.AddRow("IP адрес получения", c.gw_server_recv_ip);
    info.AddRow("Порт получения", static_cast<uint32_t>(c.gw_server_recv_port));
    print_info_dev(info, m_ctx.config->gw_server_dev);
    PrintServiceStart(info);
}

void QmIpGateway::RunGwTlsClient() {
    QmLadder("QmIpGateway::RunGwTlsClient", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS клиента шлюза";
        err.func_1 = "RunGwTlsClient";
        QmConfig& c = *m_ctx.config;
        m_ctx.TestInitCryptoCtx(err, true);
        if (!m_ctx.TestConfigTlsClient(err, c.gw_client_send_ip, c.gw_client_send_domen, c.gw_client_send_port,
                                       c.gw_client_tls_server))
            return;
        if (!m_ctx.LookUp([&](QmSocket& resolver) { GwFillIpFromDomen(c.gw_client_dev, &resolver); })) return;
        if (c.tls_turn_off) WarnTlsOff("Клиент шлюза");
        const bool router = c.gw_client_dev.is_router;
        if (router) JoinForwarding(err);
        // What a server announced lives as long as this run of the client.
        GwForgetPeerNets(GwClientPairKey(this));
        QmClientPair(m_thread_1, m_thread_2)
            .Run(m_ctx, [this] { ThreadGwTlsClientSend(); }, [this] { ThreadGwTlsClientRecv(); }, [&] {
                GwForgetPeerNets(GwClientPairKey(this));
                if (router) m_host.IpForwardLeave(err);
            });
    });
}

void QmIpGateway::RunGwTlsServer() {
    QmLadder("QmIpGateway::RunGwTlsServer", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS сервера шлюза";
        err.func_1 = "RunGwTlsServer";
        QmConfig& c = *m_ctx.config;
        m_ctx.TestInitCryptoCtx(err, true);
        if (!m_ctx.LookUp([&](QmSocket& resolver) { GwFillIpFromDomen(c.gw_server_dev, &resolver); })) return;
        if (c.tls_turn_off) WarnTlsOff("Сервер шлюза");
        m_pool.Listen(m_ctx, "debug_gw_socket.log", c.gw_server_recv_ip, c.gw_server_recv_port);
        // Its clients speak first, TLS on or off.
        m_pool.AwaitFirstBytes();
        const bool router = c.gw_server_dev.is_router;
        if (router) JoinForwarding(err);
        try {
            // Stops, joins and frees every pool worker at STOP.
            m_pool.Accept(m_ctx, QmWorkerKind::kGwServer,
                          [this](int sock, uint64_t slot, QmThread& record) { ThreadGwTlsServer(sock, slot, record); });
        } catch (...) {
            QmQuietly([&] { m_pool.Stop(); });
            QmQuietly([&] { m_pool.Free(); });
            if (router) QmQuietly([&] { m_host.IpForwardLeave(err); });
            throw;
        }
        if (router) m_host.IpForwardLeave(err);
    });
}
