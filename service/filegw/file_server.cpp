// The file server. The listener on the main thread accepts file
// clients; each connection gets a pool worker that admits or refuses the
// client by its opening message and then, by the type the client declared,
// sends the files of the client's queues ("RECV") or receives the client's
// file pairs into them ("SEND").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/conn_helpers.h"
#include "core/worker_body.h"
#include "filegw/file_server.h"
#include "filegw/fg_names.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"

namespace {

// One admission refusal: the code the client gets, the reason and condition
// of the server's record.
void Refuse(QmErr& err, int64_t code, const char* mess, const char* cond) {
    err.mess_2 = mess;
    err.func_2 = cond;
    err.num_2_param = code;
}

// Passwords are compared without an early end, so the time taken tells
// nothing about where they differ.
bool SamePassword(const std::string& a, const std::string& b) {
    const size_t n = std::max(a.size(), b.size());
    volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = diff | static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// A client on a "RECV" connection sends nothing between the server's files;
// anything that arrives while the server pauses is its close (or a breach of
// the exchange), and ends the connection rather than leave the worker to a
// vanished peer. A look, not a wait.
bool ClientSpoke(QmSocket& s, int sock) {
    struct pollfd p{sock, POLLIN | POLLRDHUP, 0};
    return s.PollStep(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The client's address and port as a record shows them.
std::string PeerOf(int sock) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        port = ntohs(in6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

bool QmFileServer::TestXmlParam(QmErr& err, std::vector<QmQueue>& queues, std::string& login, std::string& password,
                         std::string& type, const QmOwner& owner) {
    if (type != XML_FC_TYPE_SEND && type != XML_FC_TYPE_RECV) {
        Refuse(err, 5,
               "В полученном от Файл-клиента XML файле задан неправильный тип. Поддерживается только SEND или RECV",
               "(type != XML_FC_TYPE_SEND) && (type != XML_FC_TYPE_RECV)");
        err.str_param = qm_peer_shown(type);
        return false;
    }
    if (login.empty()) {
        Refuse(err, 6, "В полученном от Файл-клиента XML файле не задан логин", "login.empty()");
        return false;
    }
    const uint32_t key = QmFile::MakeCrc32Lower(login);
    QmAllow* entry = nullptr;
    for (QmAllow& allow : Config().fs_allow) {
        if (allow.crc == key && QmFile::CompareUtf8(allow.login, login, false)) {
            entry = &allow;
            break;
        }
    }
    err.str_param = qm_peer_shown(login);
    if (entry == nullptr) {
        Refuse(err, 2, "В полученном от Файл-клиента XML файле задан логин, которого нет в конфигурации Файл-сервера",
               "!is_login");
        return false;
    }
    if (!entry->is_active) {
        Refuse(err, 9,
               "В полученном от Файл-клиента XML файле задан логин, которому запрещен доступ в конфигурации "
               "Файл-сервера",
               "!m_config->fs_allow[i_login].is_active");
        return false;
    }
    if (!entry->password.empty()) {
        if (password.empty()) {
            Refuse(err, 7, "В полученном от Файл-клиента XML файле не задан пароль",
                   "m_config->fs_allow[i_login].password != password");
            return false;
        }
        if (!SamePassword(entry->password, password)) {
            Refuse(err, 3,
                   "В полученном от Файл-клиента XML файле задан пароль, который не соответствут паролю этого клиента "
                   "на Файл-сервере",
                   "m_config->fs_allow[i_login].password != password");
            return false;
        }
    }
    if (!Config().tls_turn_off) {
        uint64_t index = 0;
        if (!find_owner_in_admit(entry->fs_admit, owner, index)) {
            Refuse(err, 8, "В списке допущенных на Файл-сервер нет имени владельца сертификата Файл-клиента",
                   "find_subject_in_admit");
            err.ext_param = owner.Escaped();
            return false;
        }
    }
    for (QmQueue& queue : queues) {
        QmQueue* found =
            fg_is_plain_name(queue.id_queue) ? QmFgExchange::FindQueue(entry->fs_queue, queue.id_queue) : nullptr;
        if (found == nullptr) {
            Refuse(err, 4, "Ошибка поиска параметров очереди в конфигурации по идентификатору", "FindQueue");
            err.ext_param = qm_peer_shown(queue.id_queue);
            return false;
        }
        // The client names the queue; everything else comes from the server.
        const std::string id = queue.id_queue;
        queue = *found;
        queue.id_queue = id;
    }
    // Work folders and records carry the login as the server knows it.
    login = entry->login;
    return true;
}

void QmFileServer::AdmitClient(QmWorkerRun& run, int sock, uint64_t slot, FsOpening& opening) {
    QmThreadConn& conn = run.conn;
    QmErr& err = run.err;
    ServerAdmission& gate = *run.gate;
    QmThread* t = &run.record;
    // The time from the accept to the verdict. A client that stays silent or
    // trickles its bytes is not held up by any single wait of the
    // connection, so every receive step until the verdict looks at the time
    // since the accept; no thread of its own watches it.
    const int64_t limit = QmPeerLimit(Config());
    const time_t accepted = QmNow();
    auto past_limit = [&] { return static_cast<int64_t>(QmNow() - accepted) > limit; };
    bool late = false;
    conn.m_socket.SetStepHook([&](bool) -> int32_t {
        if (!past_limit()) return 0;
        late = true;
        return QMSK_EXIT_SIGNAL;
    });
    try {
        conn.m_socket.TlsServerAuth(&t->m_signal_stop, conn.m_krsec, true);
        std::vector<uint8_t> der;
        conn.m_socket.TlsServerAuthCert(conn.m_krsec, der);
        QmOwner owner;
        if (!Config().tls_turn_off) owner = get_owner_from_der_cert(der);
        gate.Report([t, subject = owner.text, slot] {
            PrintStartThread(t, "Владелец сертификата", subject.c_str(), true, slot);
        });

        const uint64_t len = RecvThruTlsCode(conn, t, sock);
        if (len > FG_MAX_OPENING_LEN) {
            err.mess_2 = "Размер сообщения Файл-клиента больше допустимого";
            err.func_2 = "(len > FG_MAX_OPENING_LEN)";
            err.num_2_param = static_cast<int64_t>(len);
            throw err;
        }
        std::vector<uint8_t> bytes;
        {
            // The opening as a whole keeps the rate floor.
            QmRateFloor floor(conn.m_socket, limit);
            SendThruTlsCode(conn, t, sock, 1);
            RecvThruTlsXml(conn, t, sock, len, bytes);
        }
        // Logged by its length only: it carries the client's password.
        conn.m_socket.ExtDebugRow("ThreadFileServer.opening.size()", len);
        std::string password;
        read_file_client(reinterpret_cast<const char*>(bytes.data()), opening.queues, opening.login, password,
                         opening.type);
        explicit_bzero(bytes.data(), bytes.size());
        const bool admitted = TestXmlParam(err, opening.queues, opening.login, password, opening.type, owner);
        explicit_bzero(password.data(), password.size());
        conn.m_socket.SetStepHook(nullptr);
        if (past_limit()) {
            late = true;
            throw QmExit(QMSK_EXIT_SIGNAL);
        }
        if (!admitted) {
            SendThruTlsCode(conn, t, sock, static_cast<uint64_t>(err.num_2_param));
            throw err;
        }
        // The byte counts of the end record cover the opening only:
        // every file has a record of its own.
        SendThruTlsCode(conn, t, sock, 1);
        gate.Admit();
    } catch (const QmExit&) {
        conn.m_socket.SetStepHook(nullptr);
        if (!late) throw;
        err.mess_2 = "Файл-клиент не прошел допуск за отведенное время";
        err.func_2 = "(now - accepted > limit_auth)";
        err.num_2_param = limit;
        throw err;
    } catch (...) {
        // The hook looks at this step's clock: it goes with the step.
        conn.m_socket.SetStepHook(nullptr);
        throw;
    }
}

void QmFileServer::TakeSession(QmWorkerRun& run, int sock, const std::string& session, const FsOpening& opening) {
    const std::string peer = PeerOf(sock);
    const bool holds = m_fs_sessions.Take(session, &run.record, peer, [&](const std::string& older) {
        // A newer connection of the login ends the older one: both ends
        // are on record.
        QmInfo info;
        info.AddRow("Файл-сервер", "Новое соединение логина завершает прежнее");
        info.AddRow("Логин", fg_printable(opening.login));
        info.AddRow("Тип соединения", opening.type);
        info.AddRow("Прежнее соединение", older);
        info.AddRow("Новое соединение", peer);
        LogFileGlobal.PrintInfoInLogFile(info);
    });
    if (holds) return;
    QmGiveWay("Соединение заменено более новым соединением того же логина",
              {{"Логин", fg_printable(opening.login)},
               {"Тип соединения", opening.type},
               {"Соединение", peer}});
}

void QmFileServer::ServeClient(QmWorkerRun& run, int sock, FsOpening& opening) {
    QmThreadConn& conn = run.conn;
    QmThread* t = &run.record;
    QmFile file_ops;
    // The block stream of the connection's files, gone before the
    // connection closes.
    QmFgConn fg_conn(conn);
    if (opening.type == XML_FC_TYPE_RECV) {
        for (;;) {
            for (QmQueue& queue : opening.queues)
                m_fg.SendQueueFiles(file_ops, fg_conn, t, sock, opening.login, queue);
            QmFgExchange::SleepThread(t, static_cast<unsigned int>(std::max(0, Config().timeout_inactivity)));
            if (ClientSpoke(conn.m_socket, sock)) throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
        }
    }
    // Counts of refused pairs are not left unwritten by the connection's end.
    const FgRefusalsAtEnd flush(m_fg);
    for (;;) {
        if (t->GetSignalStop()) ThrowStop();
        // The client sends a pair when it has one: the wait for the next
        // has the idle limit, each pair its rate floor.
        m_fg.AwaitPair(fg_conn, t, sock);
        m_fg.RecvFilePair(run.err, file_ops, fg_conn, t, sock, opening.login, opening.queues);
    }
}

void QmFileServer::ThreadFileServer(int sock, uint64_t slot, QmThread& record) {
    static const QmWorkerSpec kSpec{"Ошибка выполнения Файл-сервера", "ThreadFileServer", "QmFileServer::ThreadFileServer",
                                    "Файл-сервер", "debug_gw_socket.log"};
    QmThread* t = &record;
    std::string session;
    // Every client passes its opening message, with TLS or without.
    RunPoolWorker(m_ctx, m_pool.m_refusals, kSpec, sock, slot, record, false, [&](QmWorkerRun& run) {
        run.err.err_code = sock;
        run.conn.m_thread = t;
        FsOpening opening;
        AdmitClient(run, sock, slot, opening);
        session = QmFile::LowerUtf8(opening.login) + "\n" + opening.type;
        TakeSession(run, sock, session, opening);
        ServeClient(run, sock, opening);
    }, QmNoWorkerStep{}, [&] {
        // The connection and its work folders are free once the record is gone.
        if (!session.empty()) m_fs_sessions.Release(session, t);
    });
}
