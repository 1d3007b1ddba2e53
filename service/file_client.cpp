// Arkem: the file client. Two workers keep one connection each to the file
// server: the send worker ("SEND") signs and sends the files that appear in
// the outgoing folders of the client's queues, the receive worker ("RECV")
// takes the pairs the server holds for the client and delivers them. The
// supervision on the service's main thread restarts whichever has ended.
#include <string.h>

#include <algorithm>

#include "arkem.h"
#include "filegw/fg_names.h"
#include "core/client_pair.h"
#include "core/worker_body.h"

namespace {

const char* const kClientText = "Файл-клиент";

// The password in a text that goes out is wiped once it has gone.
struct WipedText {
    std::string text;
    ~WipedText() { explicit_bzero(text.data(), text.size()); }
};

}  // namespace

// The client's half of the opening exchange: connect, TLS, the opening
// message of the given type, the server's verdict. Returns the socket.
// Neither the message nor the password reaches a log or an error record:
// the records only ever carry the codes.
static int OpenFileClient(Arkem& a, QmErr& err, QmThreadConn& conn, QmThread* t, const char* type) {
    QmConfig& c = *a.m_config;
    WipedText message;
    write_file_client(c.fc_queue, c.login, c.password, type, message.text);
    a.InitParamThread(err, conn, t, c.fc_ip, c.fc_domen, c.fc_port, c.fc_tls_server);
    const int sock = conn.m_socket.GetSendSock();
    a.SendThruTlsCode(conn, t, sock, message.text.size());
    a.RecvThruTlsCodeTest(err, conn, t, sock, 1);
    a.SendThruTlsXml(conn, t, sock, message.text);
    a.RecvThruTlsCodeTest(err, conn, t, sock, 1);
    conn.m_thread = t;
    t->SetStarted(true);
    return sock;
}

void Arkem::ThreadFileClientSend() {
    static const QmWorkerSpec kSpec{"Ошибка выполнения потока отправки файлов в Файл-клиенте", "ThreadFileClientSend",
                                    "Arkem::ThreadFileClientSend", kClientText, "debug_gw_send_socket.log"};
    QmThread* t = &m_thread_1;
    RunClientWorker(m_ctx, kSpec, *t, [&](QmWorkerRun& run) {
        QmErr& err = run.err;
        QmThreadConn& conn = run.conn;
        QmFile file_ops;
        const int sock = OpenFileClient(*this, err, conn, t, XML_FC_TYPE_SEND);
        for (;;) {
            for (QmQueue& queue : m_config->fc_queue) {
                m_fg.SendQueueFiles(file_ops, conn, t, sock, "", queue);
            }
            QmFgExchange::SleepThread(t, static_cast<unsigned int>(std::max(0, m_config->timeout_inactivity)));
        }
    });
}

void Arkem::ThreadFileClientRecv() {
    static const QmWorkerSpec kSpec{"Ошибка выполнения потока получения файлов в Файл-клиенте", "ThreadFileClientRecv",
                                    "Arkem::ThreadFileClientRecv", kClientText, "debug_gw_recv_socket.log"};
    QmThread* t = &m_thread_2;
    RunClientWorker(m_ctx, kSpec, *t, [&](QmWorkerRun& run) {
        QmErr& err = run.err;
        QmThreadConn& conn = run.conn;
        QmFile file_ops;
        // Only this worker uses the "in" work folders: what an
        // earlier worker left there (a pair cut short, a killed
        // process) goes.
        for (QmQueue& queue : m_config->fc_queue) {
            QmDirFd(m_fg.GetTmpDir(file_ops, "", queue.id_queue, "in")).UnlinkAllFiles();
        }
        const int sock = OpenFileClient(*this, err, conn, t, XML_FC_TYPE_RECV);
        for (;;) {
            if (t->GetSignalStop()) ThrowStop();
            conn.m_socket.RecvPollWait(sock, &t->m_signal_stop, false, false);
            m_fg.RecvFilePair(err, file_ops, conn, t, sock, "", m_config->fc_queue);
        }
    });
}

void Arkem::RunFcTls() {
    QmLadder("Arkem::RunFcTls", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска Файл-клиента";
        err.func_1 = "RunFcTls";
        QmConfig& c = *m_config;
        m_ctx.TestInitCryptoCtx(err, true);
        m_ctx.TestConfigTlsClient(err, c.fc_ip, c.fc_domen, c.fc_port, c.fc_tls_server);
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
        QmClientPair workers(m_thread_1, m_thread_2);
        try {
            workers.RunPasses(m_ctx, [this] { ThreadFileClientSend(); }, [this] { ThreadFileClientRecv(); });
        } catch (...) {
            try {
                workers.Stop();
            } catch (...) {
            }
            throw;
        }
        workers.Stop();
    });
}
