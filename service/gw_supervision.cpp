// Arkem: the IP gateway's start on the service's main thread. The client
// keeps its two workers up, pass after pass, until STOP; the server takes
// connections into the worker pool until STOP. Whatever ends either (STOP
// or an error), its workers are stopped and joined and the forwarding that
// the start switched on is switched off again before it returns.
#include <functional>

#include "arkem.h"
#include "gw_stream.h"

namespace {

void (Arkem::*g_client_workers[2][2])() = {
    {&Arkem::ThreadGwTlsClientSend, &Arkem::ThreadGwTlsClientRecv},
    {&Arkem::ThreadFileClientSend, &Arkem::ThreadFileClientRecv},
};

ArkemGwClientWorker g_test_workers[2] = {nullptr, nullptr};

// How many 1-ms pauses of the started-or-stopped wait pass between two looks
// for STOP: a send worker whose server never answers must not make the
// client unstoppable.
constexpr int kStartWaitLook = 8000;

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

void ArkemSetGwClientWorkers(ArkemGwClientWorker send, ArkemGwClientWorker recv) {
    g_test_workers[0] = send;
    g_test_workers[1] = recv;
}

void Arkem::RunGwThreadTls(QmThread* t, bool receive, bool file) {
    QmLadder("Arkem::RunGwThreadTls", [&] {
        if (t->m_thread.joinable() || t->GetStoped()) return;
        ArkemGwClientWorker stand_in = g_test_workers[receive ? 1 : 0];
        if (stand_in != nullptr)
            t->m_thread = std::thread(stand_in, std::ref(*this));
        else
            t->m_thread = std::thread(g_client_workers[file ? 1 : 0][receive ? 1 : 0], this);
    });
}

void Arkem::ClearGwThreadTls(QmThread* t) {
    QmLadder("Arkem::ClearGwThreadTls", [&] {
        if (!t->m_thread.joinable() || !t->GetStoped()) return;
        t->m_thread.join();
        t->m_id = 0;
        t->m_recv_bytes = 0;
        t->m_send_bytes = 0;
        t->SetSignalStop(false);
        t->SetStoped(false);
        t->SetStarted(false);
    });
}

void Arkem::StopGwThreadTls(QmThread* t) {
    QmLadder("Arkem::StopGwThreadTls", [&] {
        if (t->m_thread.joinable()) t->SetSignalStop(true);
    });
}

void Arkem::FreeGwThreadTls(QmThread* t) {
    QmLadder("Arkem::FreeGwThreadTls", [&] {
        if (t->m_thread.joinable()) t->m_thread.join();
    });
}

void Arkem::RunGwTlsClient() {
    QmLadder("Arkem::RunGwTlsClient", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS клиента шлюза";
        err.func_1 = "RunGwTlsClient";
        QmConfig& c = *m_config;
        TestInitCryptoCtx(err, true);
        TestConfigTlsClient(err, c.gw_client_send_ip, c.gw_client_send_domen, c.gw_client_send_port,
                            c.gw_client_tls_server);
        FillIpFromDomen(c.gw_client_dev);
        if (c.tls_turn_off) WarnTlsOff("Клиент шлюза");
        const bool router = c.gw_client_dev.is_router;
        if (router) IpForwardTurn(err, true);
        // What a server announced lives as long as this run of the client.
        GwForgetPeerNets(GwClientPairKey(this));
        auto finish = [&] {
            StopClientWorkers();
            GwForgetPeerNets(GwClientPairKey(this));
            if (router) IpForwardTurn(err, false);
        };
        try {
            RunClientPasses(false);
        } catch (...) {
            Quietly(finish);
            throw;
        }
        finish();
    });
}

void Arkem::RunClientPasses(bool file) {
    for (;;) {
        try {
            ClearGwThreadTls(&m_thread_1);
            ClearGwThreadTls(&m_thread_2);
            RunGwThreadTls(&m_thread_1, false, file);
            for (int n = 1; !m_thread_1.GetStarted() && !m_thread_1.GetStoped(); ++n) {
                QmSleepMicro(1000);
                if (n % kStartWaitLook == 0 && IsSignal("STOP", false)) return;
            }
            RunGwThreadTls(&m_thread_2, true, file);
            if (Sleep(static_cast<uint32_t>(m_config->timeout_inactivity))) return;
        } catch (const QmErr& e) {
            LogFileGlobal.PrintErrInLogFile(e);
            // No hot loop on a lasting failure, and STOP is still read.
            if (Sleep(1)) return;
        }
    }
}

void Arkem::StopClientWorkers() {
    Quietly([&] { StopGwThreadTls(&m_thread_1); });
    Quietly([&] { StopGwThreadTls(&m_thread_2); });
    FreeGwThreadTls(&m_thread_1);
    FreeGwThreadTls(&m_thread_2);
}

void Arkem::RunGwTlsServer() {
    QmLadder("Arkem::RunGwTlsServer", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска TLS сервера шлюза";
        err.func_1 = "RunGwTlsServer";
        QmConfig& c = *m_config;
        TestInitCryptoCtx(err, true);
        FillIpFromDomen(c.gw_server_dev);
        SetDebudLog(m_server_socket, c.debug_log, c.ext_debug_log, c.log_catalog, "debug_gw_socket.log");
        if (c.tls_turn_off) {
            m_server_socket.TurnOffTls();
            WarnTlsOff("Сервер шлюза");
        }
        m_server_socket.Init();
        m_server_socket.BindAndListen(c.gw_server_recv_ip, c.gw_server_recv_port);
        m_server_socket.SetInputTimeout(static_cast<uint32_t>(c.recv_timeout));
        const bool router = c.gw_server_dev.is_router;
        if (router) IpForwardTurn(err, true);
        try {
            // Stops, joins and frees every pool worker at STOP.
            AcceptThreadTls(false, true, false);
        } catch (...) {
            Quietly([&] { StopThreadTls(); });
            Quietly([&] { FreeThreadTls(); });
            if (router) Quietly([&] { IpForwardTurn(err, false); });
            throw;
        }
        if (router) IpForwardTurn(err, false);
    });
}
