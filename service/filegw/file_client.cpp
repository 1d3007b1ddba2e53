// The file client: its two workers and their supervision.
#include <string.h>

#include <algorithm>
#include <string>

#include "core/client_pair.h"
#include "core/conn_helpers.h"
#include "core/service_records.h"
#include "core/worker_body.h"
#include "filegw/fg_names.h"
#include "filegw/file_client.h"

namespace {

const char* const kClientText = "Файл-клиент";

// The password in a text that goes out is wiped once it has gone.
struct WipedText {
    std::string text;
    ~WipedText() { explicit_bzero(text.data(), text.size()); }
};

}  // namespace

void QmFileClient::PrintStartFileClient() {
    const QmConfig& c = Config();
    QmInfo info;
    info.AddRow(ARKEM_SERVICE_HEADLINE, kClientText);
    info.AddRow("IP адрес отправки", c.fc_ip);
    info.AddRow("Доменное имя отправки", c.fc_domen);
    info.AddRow("Порт отправки", static_cast<uint32_t>(c.fc_port));
    info.AddRow("Сервер TLS", c.fc_tls_server);
    info.AddRow("Логин", c.login);
    info.AddRow("Пароль", c.password.empty() ? "Нет" : "Да");
    info.AddRow("Количество очередей", static_cast<uint64_t>(c.fc_queue.size()));
    PrintServiceStart(info);
}

// The client's half of the opening exchange: connect, TLS, the opening
// message of the given type, the server's verdict. Returns the socket.
// Neither the message nor the password reaches a log or an error record:
// the records only ever carry the codes. The server is held to the
// handshake limit from the dial to its verdict, as it holds the client to
// it: one that stays silent lets the next pass try again.
static int OpenFileClient(const QmServiceCtx& ctx, QmErr& err, QmThreadConn& conn, QmThread* t, const char* type) {
    QmConfig& c = *ctx.config;
    WipedText message;
    write_file_client(c.fc_queue, c.login, c.password, type, message.text);
    QmRateFloor floor(conn.m_socket, QmPeerLimit(c));
    InitParamThread(ctx, err, conn, t, c.fc_ip, c.fc_domen, c.fc_port, c.fc_tls_server);
    const int sock = conn.m_socket.GetSendSock();
    SendThruTlsCode(conn, t, sock, message.text.size());
    RecvThruTlsCodeTest(err, conn, t, sock, 1);
    SendThruTlsXml(conn, t, sock, message.text);
    RecvThruTlsCodeTest(err, conn, t, sock, 1);
    conn.m_thread = t;
    t->SetStarted(true);
    return sock;
}

int QmFileClient::OpenWatched(QmErr& err, QmThreadConn& conn, QmThread* t, const char* type) {
    const QmConfig& c = Config();
    const std::string server = (c.fc_ip.empty() ? c.fc_domen : c.fc_ip) + ":" + std::to_string(c.fc_port);
    return m_reach.Watch(conn.m_socket, *t, server, c.timeout_inactivity,
                         [&] { return OpenFileClient(m_ctx, err, conn, t, type); });
}

void QmFileClient::ThreadFileClientSend() {
    static const QmWorkerSpec kSpec{"Ошибка выполнения потока отправки файлов в Файл-клиенте", "ThreadFileClientSend",
                                    "QmFileClient::ThreadFileClientSend", kClientText, "debug_gw_send_socket.log"};
    QmThread* t = &m_thread_1;
    RunClientWorker(m_ctx, kSpec, *t, [&](QmWorkerRun& run) {
        QmErr& err = run.err;
        QmThreadConn& conn = run.conn;
        QmFile file_ops;
        const int sock = OpenWatched(err, conn, t, XML_FC_TYPE_SEND);
        QmFgConn fg_conn(conn);
        for (;;) {
            for (QmQueue& queue : Config().fc_queue) {
                m_fg.SendQueueFiles(file_ops, fg_conn, t, sock, "", queue);
            }
            QmFgExchange::SleepThread(t, static_cast<unsigned int>(std::max(0, Config().timeout_inactivity)));
        }
    });
}

void QmFileClient::ThreadFileClientRecv() {
    static const QmWorkerSpec kSpec{"Ошибка выполнения потока получения файлов в Файл-клиенте", "ThreadFileClientRecv",
                                    "QmFileClient::ThreadFileClientRecv", kClientText, "debug_gw_recv_socket.log"};
    QmThread* t = &m_thread_2;
    RunClientWorker(m_ctx, kSpec, *t, [&](QmWorkerRun& run) {
        QmErr& err = run.err;
        QmThreadConn& conn = run.conn;
        QmFile file_ops;
        // Only this worker uses the "in" work folders: what an
        // earlier worker left there (a pair cut short, a killed
        // process) goes.
        for (QmQueue& queue : Config().fc_queue) {
            QmDirFd(m_fg.GetTmpDir(file_ops, "", queue.id_queue, "in")).UnlinkAllFiles();
        }
        const int sock = OpenWatched(err, conn, t, XML_FC_TYPE_RECV);
        QmFgConn fg_conn(conn);
        // Counts of refused pairs are not left unwritten by the connection's
        // end.
        const FgRefusalsAtEnd flush(m_fg);
        for (;;) {
            if (t->GetSignalStop()) ThrowStop();
            // The server sends a pair when it has one: the wait for the next
            // has the idle limit, each pair its rate floor.
            m_fg.AwaitPair(fg_conn, t, sock);
            m_fg.RecvFilePair(err, file_ops, fg_conn, t, sock, "", Config().fc_queue);
        }
    });
}

void QmFileClient::RunFcTls() {
    QmLadder("QmFileClient::RunFcTls", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска Файл-клиента";
        err.func_1 = "RunFcTls";
        QmConfig& c = *m_ctx.config;
        m_ctx.TestInitCryptoCtx(err, true);
        if (!m_ctx.TestConfigTlsClient(err, c.fc_ip, c.fc_domen, c.fc_port, c.fc_tls_server)) return;
        if (c.login.empty()) {
            err.mess_2 = "Для работы Файл-клиента необходимо в конфигурации задать логин";
            err.func_2 = "m_config->login.empty()";
            throw err;
        }
        QmFgExchange::TestQueue(err, c.fc_queue);
        if (c.tls_turn_off) WarnFgTlsOff("Файл-клиент");
        // What a killed client left half delivered goes before any worker
        // writes again.
        m_fg.SweepFgTempFiles(false);
        QmClientPair(m_thread_1, m_thread_2)
            .Run(m_ctx, [this] { ThreadFileClientSend(); }, [this] { ThreadFileClientRecv(); });
    });
}
