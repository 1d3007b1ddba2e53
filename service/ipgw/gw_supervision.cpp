// The IP gateway's start on the service's main thread. The client
// keeps its two workers up, pass after pass, until STOP; the server takes
// connections into the worker pool until STOP. Whatever ends either (STOP
// or an error), its workers are stopped and joined and the forwarding that
// the start switched on is switched off again before it returns.
#include <functional>

#include "core/client_pair.h"
#include "gw_stream.h"
#include "ip_gateway.h"
#include "qm_info.h"

namespace {

void WarnTlsOff(const char* side) {
    QmInfo info;
    info.AddRow("Предупреждение", "Защита TLS отключена: подлинность шлюзов не проверяется");
    info.AddRow("Служба", side);
    LogFileGlobal.PrintInfoInLogFile(info);
}

// The end of a gateway start, also after an error: an error here is logged
// so that the one that ended the loop is the one that leaves.
template <class Step>
void Quietly(Step&& step) {
    try {
        step();
    } catch (const QmErr& e) {
        LogFileGlobal.PrintErrInLogFile(e);
    } catch (...) {
    }
}

}  // namespace

void QmIpGateway::RunGwTlsClient() {
    QmLadder("Arkem::RunGwTlsClient", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS клиента шлюза";
        err.func_1 = "RunGwTlsClient";
        QmConfig& c = *m_ctx.config;
        m_ctx.TestInitCryptoCtx(err, true);
        m_ctx.TestConfigTlsClient(err, c.gw_client_send_ip, c.gw_client_send_domen, c.gw_client_send_port,
                            c.gw_client_tls_server);
        FillIpFromDomen(c.gw_client_dev);
        if (c.tls_turn_off) WarnTlsOff("Клиент шлюза");
        const bool router = c.gw_client_dev.is_router;
        if (router) IpForwardTurn(err, true);
        // What a server announced lives as long as this run of the client.
        GwForgetPeerNets(GwClientPairKey(this));
        QmClientPair workers(m_thread_1, m_thread_2);
        auto finish = [&] {
            workers.Stop();
            GwForgetPeerNets(GwClientPairKey(this));
            if (router) IpForwardTurn(err, false);
        };
        try {
            workers.RunPasses(m_ctx, [this] { ThreadGwTlsClientSend(); }, [this] { ThreadGwTlsClientRecv(); });
        } catch (...) {
            Quietly(finish);
            throw;
        }
        finish();
    });
}

void QmIpGateway::RunGwTlsServer() {
    QmLadder("Arkem::RunGwTlsServer", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS сервера шлюза";
        err.func_1 = "RunGwTlsServer";
        QmConfig& c = *m_ctx.config;
        m_ctx.TestInitCryptoCtx(err, true);
        FillIpFromDomen(c.gw_server_dev);
        if (c.tls_turn_off) WarnTlsOff("Сервер шлюза");
        m_pool.Listen(m_ctx, "debug_gw_socket.log", c.gw_server_recv_ip, c.gw_server_recv_port);
        const bool router = c.gw_server_dev.is_router;
        if (router) IpForwardTurn(err, true);
        try {
            // Stops, joins and frees every pool worker at STOP.
            m_pool.Accept(m_ctx, QmWorkerKind::kGwServer,
                          [this](int sock, uint64_t slot, QmThread& record) { ThreadGwTlsServer(sock, slot, record); });
        } catch (...) {
            Quietly([&] { m_pool.Stop(); });
            Quietly([&] { m_pool.Free(); });
            if (router) Quietly([&] { IpForwardTurn(err, false); });
            throw;
        }
        if (router) IpForwardTurn(err, false);
    });
}
