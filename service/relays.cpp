// Arkem: the TLS relays. The client relay listens for local programs in
// clear and carries each connection to a remote server over TLS; the server
// relay takes TLS clients, checks the owner of their certificate against the
// admission list and carries each to a target server in clear. Every
// connection runs in a worker of the pool and passes bytes unchanged both
// ways until a side closes, a limit ends it or its stop request is set.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "arkem.h"
#include "core/worker_body.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"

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

// Bytes on their way to one side that the side has not taken yet. Reading
// from the opposite side stops while kPendingRoom or more wait here, so a
// direction holds at most that plus one read's worth (back-pressure).
constexpr size_t kPendingRoom = 16384;
// A plain-side read: within the largest read allowed (QMSK_RECV_BUF_LEN),
// the plaintext of one full TLS record.
constexpr size_t kPlainRead = 16384;

struct Pending {
    std::vector<uint8_t> buf;
    size_t off = 0;
    time_t since = 0;  // when the side last took bytes, or the first wait began

    size_t Size() const { return buf.size() - off; }
    bool HasRoom() const { return Size() < kPendingRoom; }
    // Moves the rest to the front before bytes are added behind it.
    void Compact() {
        if (off == 0) return;
        if (off == buf.size()) {
            buf.clear();
        } else {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
        }
        off = 0;
    }
};

// Sends what the side takes now; true when the side took anything.
bool FlushNoWait(QmSocket& sct, int sock, Pending& p) {
    if (p.Size() == 0) return false;
    uint64_t n = sct.SendNoWait(sock, p.buf.data() + p.off, p.Size());
    p.off += n;
    if (p.Size() == 0) p.Compact();
    if (n > 0) p.since = QmNow();
    return n > 0;
}

// The end of a relay whose one side has closed: the other side gets every
// byte still on its way, as long as it keeps taking them (a side that takes
// nothing for the output timeout, or the stop request, ends the wait).
void FlushAll(QmSocket& sct, int sock, Pending& p, QmThread& record) {
    p.since = QmNow();
    while (p.Size() > 0) {
        if (FlushNoWait(sct, sock, p)) continue;
        if (record.GetSignalStop()) return;
        time_t idle = QmNow() - p.since;
        if (idle >= static_cast<time_t>(sct.m_output_timeout)) return;
        uint32_t step = std::min(sct.m_input_timeout, sct.m_output_timeout);
        pollfd w{sock, POLLOUT, 0};
        int r = poll(&w, 1, static_cast<int>(std::max<uint32_t>(step, 1)) * 1000);
        if (r > 0 && (w.revents & (POLLERR | POLLHUP)) != 0 && (w.revents & POLLOUT) == 0) return;
    }
}

// One read of a side into buf: the bytes read, 0 when the side has closed
// (an orderly close, a reset, or a failed connect that the poll reported as
// a hang-up), -1 when nothing is there yet.
int64_t ReadSide(QmSocket& sct, int sock, uint8_t* buf, size_t len, bool hung_up) {
    for (;;) {
        ssize_t got = recv(sock, buf, len, MSG_DONTWAIT);
        if (got >= 0) return got;
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return hung_up ? 0 : -1;
        if (e == ECONNRESET || hung_up) return 0;
        // The same error as a waited receive gives.
        return sct.Recv(sock, buf, len);
    }
}

// The relay after its connection is set up. Neither direction waits on the
// other: sends never block, each direction keeps what its side has not
// taken yet, a side with bytes pending is polled for room, and the side
// opposite a full direction is not read until it drains. The stop request
// and the idle limit are looked at between polls, at least once per input
// timeout: a side that stops reading holds its direction back (no input
// comes from the other side meanwhile, so the idle limit runs), it does not
// end the relay by itself.
// When either side closes, what came from it before the close reaches the
// other side first; every end of the relay ends the TLS session with its
// close notification. The buffers live for the whole connection.
void Relay(QmSocket& sct, QmKrsec& krsec, QmThread& record, bool accepted_is_tls) {
    const bool tls_on = !sct.IsTurnOffTls();
    const int tls_sock = accepted_is_tls ? sct.GetRecvSock() : sct.GetSendSock();
    const int plain_sock = accepted_is_tls ? sct.GetSendSock() : sct.GetRecvSock();
    Pending to_tls;    // records (or plain bytes with TLS off) for the TLS peer
    Pending to_plain;  // plaintext for the plain side
    to_tls.buf.reserve(kPendingRoom + QMSK_RECV_BUF_LEN + 1024);
    to_plain.buf.reserve(kPendingRoom + 2 * QMSK_RECV_BUF_LEN);
    uint8_t raw[QMSK_RECV_BUF_LEN];
    // Data that came with the peer's last handshake piece is already inside
    // the session: no poll of the socket would ever report it.
    bool session_holds = tls_on;
    bool session_ok = tls_on;
    // tls_closed: the peer's close notice was read (nothing follows it);
    // tls_eof: its socket closed, while the session may still hold records.
    bool tls_closed = false, tls_eof = false, plain_closed = false;
    // A side whose hang-up the poll has reported: polling it again would
    // return at once, so it is read as soon as there is room, without a poll.
    bool tls_hup = false, plain_hup = false;
    std::vector<uint8_t> none;

    auto from_session = [&](const uint8_t* in, size_t len) {
        to_plain.Compact();
        try {
            bool got = krsec.TlsRead(in, len, to_plain.buf);
            if (in == nullptr && !got) session_holds = false;
            if (len > 0) session_holds = true;
        } catch (const QmErr& e) {
            if (!QmKrsecIsPeerClosed(e)) {
                session_ok = false;
                throw;
            }
            // The peer's close notice: what came before it is in to_plain.
            tls_closed = true;
            session_holds = false;
        }
        // A session that has messages of its own to answer (a key update)
        // gets them out with the next send.
        if (!tls_closed && !krsec.TlsComplete()) {
            krsec.TlsWrite(none.data(), 0, [&](const uint8_t* records, size_t n) {
                to_tls.Compact();
                to_tls.buf.insert(to_tls.buf.end(), records, records + n);
            });
        }
    };
    auto deliver = [&] {
        size_t before = to_plain.Size();
        FlushNoWait(sct, plain_sock, to_plain);
        record.m_recv_bytes += before - to_plain.Size();
    };
    auto finish = [&](bool wait) {
        // The plain side gets what the TLS peer sent before the end, the TLS
        // peer what the plain side sent; then the notice, which must follow
        // every record sent before it.
        if (tls_on && session_ok) {
            while (session_holds && !tls_closed) from_session(nullptr, 0);
        }
        if (!plain_closed) {
            size_t before = to_plain.Size();
            try {
                if (wait) FlushAll(sct, plain_sock, to_plain, record); else FlushNoWait(sct, plain_sock, to_plain);
            } catch (const QmExit&) {
            }
            record.m_recv_bytes += before - to_plain.Size();
        }
        bool tls_side_open = true;
        try {
            if (wait) FlushAll(sct, tls_sock, to_tls, record); else FlushNoWait(sct, tls_sock, to_tls);
        } catch (const QmExit&) {
            tls_side_open = false;
        }
        if (tls_on && session_ok && tls_side_open && to_tls.Size() == 0) {
            sct.TlsCloseNotify(tls_sock, krsec, std::min<uint32_t>(sct.m_output_timeout, 1));
        }
    };

    try {
        sct.ClearBeginTimeForInactive();
        to_tls.since = to_plain.since = QmNow();
        for (;;) {
            if (record.GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
            if (session_holds && to_plain.HasRoom()) from_session(nullptr, 0);
            deliver();
            FlushNoWait(sct, tls_sock, to_tls);
            // Either side closing ends the relay once what came from it is on
            // its way to the other.
            if (tls_closed || (tls_eof && !session_holds) || plain_closed) {
                finish(true);
                return;
            }
            // The socket is read only once the session has handed out what
            // it holds: that keeps the session's own buffer to one piece.
            bool read_tls = to_plain.HasRoom() && !session_holds && !tls_eof;
            bool ready_now = (session_holds && to_plain.HasRoom()) || (tls_hup && read_tls) ||
                             (plain_hup && to_tls.HasRoom());
            pollfd fds[2];
            fds[0] = {tls_hup || tls_eof ? -1 : tls_sock, 0, 0};
            fds[1] = {plain_hup ? -1 : plain_sock, 0, 0};
            if (read_tls) fds[0].events |= POLLIN;
            if (to_tls.Size() > 0) fds[0].events |= POLLOUT;
            if (to_tls.HasRoom()) fds[1].events |= POLLIN;
            if (to_plain.Size() > 0) fds[1].events |= POLLOUT;
            if (!ready_now) sct.TestLimitInactive();
            int n = poll(fds, 2, ready_now ? 0 : static_cast<int>(std::max<uint32_t>(sct.m_input_timeout, 1)) * 1000);
            if (n < 0) {
                if (errno == EINTR) continue;
                QmErr err;
                err.mess_1 = "Ошибка ожидания данных в сетевых соединениях";
                err.func_1 = "poll";
                err.SetErrno(errno);
                throw err;
            }
            if (n == 0 && !ready_now) continue;
            tls_hup = tls_hup || (fds[0].revents & (POLLHUP | POLLERR)) != 0;
            plain_hup = plain_hup || (fds[1].revents & (POLLHUP | POLLERR)) != 0;
            bool tls_in = ((fds[0].revents & POLLIN) != 0 || tls_hup) && read_tls;
            bool plain_in = ((fds[1].revents & POLLIN) != 0 || plain_hup) && to_tls.HasRoom();
            if (tls_in || plain_in) sct.ClearBeginTimeForInactive();
            if (plain_in) {
                // One record's worth of plaintext at a time: it goes out as one
                // full record.
                int64_t got = ReadSide(sct, plain_sock, raw, kPlainRead, plain_hup);
                if (got == 0) {
                    plain_closed = true;
                } else if (got > 0) {
                    to_tls.Compact();
                    if (tls_on) {
                        krsec.TlsWrite(raw, static_cast<size_t>(got), [&](const uint8_t* records, size_t len) {
                            to_tls.buf.insert(to_tls.buf.end(), records, records + len);
                        });
                    } else {
                        to_tls.buf.insert(to_tls.buf.end(), raw, raw + got);
                    }
                    record.m_send_bytes += static_cast<uint64_t>(got);
                }
            }
            if (tls_in) {
                int64_t got = ReadSide(sct, tls_sock, raw, QMSK_RECV_BUF_LEN, tls_hup);
                if (got == 0) {
                    // The socket closed; records the session still holds go
                    // out before the relay ends.
                    tls_eof = true;
                } else if (got > 0) {
                    if (tls_on) {
                        from_session(raw, static_cast<size_t>(got));
                    } else {
                        to_plain.Compact();
                        to_plain.buf.insert(to_plain.buf.end(), raw, raw + got);
                    }
                }
            }
        }
    } catch (const QmExit&) {
        // A limit, the stop request or a side gone: what can go without a
        // wait goes, and the TLS peer learns that the session ended.
        try {
            finish(false);
        } catch (...) {
        }
        throw;
    } catch (...) {
        if (session_ok) {
            try {
                finish(false);
            } catch (...) {
            }
        }
        throw;
    }
}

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
        Relay(sct, krsec, record, false);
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
        Relay(sct, krsec, record, true);
    });
}
