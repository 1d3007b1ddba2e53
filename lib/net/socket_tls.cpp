// QmSocket: TLS over the TCP connection. The session lives in the caller's
// QmKrsec; this layer moves bytes between the socket and the session, loops
// until a handshake is complete and turns every end of a connection into a
// QmExit code or a QmErr, destroying the session on the way out.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "qm_krsec.h"
#include "qm_socket.h"
#include "qm_tls_leg.h"
#include "socket_exit.h"
#include "socket_frame_code.h"

namespace {

// The protected part of a TLS operation: any failure destroys the session
// (when TLS is on) before it leaves. A QmErr passes on, the session-ending
// exit codes pass on; code 3 is the client's "not connected" (result false);
// any other code is a fault of the program.
struct TlsGuard {
    QmSocket& s;
    QmKrsec& krsec;
    QmErr& err;
    bool destroy;
    bool is_client;
    const char* row_err;
    const char* row_exit;

    template <class Body>
    bool Run(Body&& body) {
        try {
            body();
            return true;
        } catch (const QmErr& e) {
            if (destroy) krsec.TlsDestroy();
            // A peer that closes the session in order has simply gone, as
            // after a hang-up; only real failures leave as errors.
            if (!QmKrsecIsPeerClosed(e)) {
                s.ExtDebugRow(row_err, static_cast<int64_t>(e.err_code));
                throw;
            }
            s.ExtDebugRow(row_exit, int64_t{QMSK_EXIT_CLOSE_CONNECT});
            throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
        } catch (const QmExit& et) {
            if (destroy) krsec.TlsDestroy();
            int32_t code = et.GetCode();
            s.ExtDebugRow(row_exit, static_cast<int64_t>(code));
            if (QmIsSessionEnd(code)) throw QmExit(code);
            if (is_client && code == QMSK_EXIT_WAIT_TIMEOUT) return false;
            err.mess_2 = "Ошибка в логике программы";
            err.func_2 = "et.GetCode()";
            if (is_client) err.err_code = code;
            throw err;
        } catch (...) {
            // Library exceptions become errors in the ladder outside; the
            // session goes first all the same.
            if (destroy) krsec.TlsDestroy();
            throw;
        }
    }
};

// One receive of at most QMSK_RECV_BUF_LEN bytes into buf, the core of
// RecvAuth: what the wait before it found, or, should it find nothing, the
// steps that wait for it under the handshake limit. A hang-up, and a reset
// (the peer leaving as well), is QmExit 1.
size_t RecvPiece(QmSocket& s, int sock, uint8_t* buf) {
    for (;;) {
        const int64_t got = s.RecvStep(sock, buf, QMSK_RECV_BUF_LEN);
        if (got > 0) return static_cast<size_t>(got);
        if (got != QMSK_STEP_EMPTY) break;
        s.TestLimitAuth();
    }
    s.ExtDebugRow("RecvAuth.QMSK_EXIT_CLOSE_CONNECT", int64_t{QMSK_EXIT_CLOSE_CONNECT});
    throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
}

// The next piece of the session's input, waited for step by step: each
// step is one receive, and one that stays empty looks at the stop request
// and the idle limit, as an empty poll did. A hang-up or a reset is QmExit 1.
size_t RecvSessionPiece(QmSocket& s, QmSignal* signal, int sock, uint8_t* buf) {
    if (signal->GetSignalExit()) {
        s.ExtDebugRow("RecvPollWait.first.signal->GetSignalExit()", true);
        throw QmExit(QMSK_EXIT_SIGNAL);
    }
    for (;;) {
        int64_t got = s.RecvStep(sock, buf, QMSK_SESSION_PIECE_LEN);
        if (got > 0) return static_cast<size_t>(got);
        if (got != QMSK_STEP_EMPTY) {
            s.ExtDebugRow("RecvAuth.QMSK_EXIT_CLOSE_CONNECT", int64_t{QMSK_EXIT_CLOSE_CONNECT});
            throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
        }
        if (signal->GetSignalExit()) {
            s.ExtDebugRow("RecvPollWait.loop.signal->GetSignalExit()", true);
            throw QmExit(QMSK_EXIT_SIGNAL);
        }
        s.TestLimitInactive();
    }
}

// Plaintext encrypted and sent in one step of a send.
constexpr size_t kTlsSendSlice = 256 * 1024;

// The debug rows of one side's handshake loop.
struct HandshakeRows {
    const char* out_size;
    const char* send_poll;
    const char* send_all;
    const char* complete;
    const char* side;
};

constexpr HandshakeRows kClientRows{
    "while.TlsClientAuth.krsec.TlsHandshake.out_data.size()", "while.TlsClientAuth.SendPoll.QMSK_EXIT_CLOSE_TIMEOUT",
    "while.TlsClientAuth.SendAll.QMSK_EXIT_CLOSE_CONNECT", "while.TlsClientAuth.krsec.TlsComplete", "TlsClientAuth"};

constexpr HandshakeRows kServerRows{
    "while.TlsServerAuth.krsec.TlsHandshake.out_data.size()", "while.TlsServerAuth.SendPoll.QMSK_EXIT_CLOSE_TIMEOUT",
    "while.TlsServerAuth.SendAll.QMSK_EXIT_CLOSE_CONNECT", "while.TlsServerAuth.krsec.TlsComplete", "TlsServerAuth"};

// The handshake after the first flight, the same on both sides: each piece
// from the peer goes into the session, whatever the session answers goes
// back, until the session is complete. The handshake limit counts from here.
void HandshakeLoop(QmSocket& s, QmSignal* signal, QmKrsec& krsec, int sock, const HandshakeRows& rows) {
    std::vector<uint8_t> in_data;
    std::vector<uint8_t> out_data;
    s.m_begin_time_for_auth = 0;
    for (;;) {
        s.RecvPollWait(sock, signal, false, true);
        s.RecvAuth(sock, krsec, in_data, false);
        krsec.TlsHandshake(in_data, out_data);
        s.ExtDebugRow(rows.out_size, static_cast<int64_t>(out_data.size()));
        if (!out_data.empty()) {
            if (!s.SendPoll(sock)) {
                s.ExtDebugRow(rows.send_poll, int64_t{QMSK_EXIT_CLOSE_TIMEOUT});
                throw QmExit(QMSK_EXIT_CLOSE_TIMEOUT);
            }
            if (!s.SendAll(sock, out_data)) {
                s.ExtDebugRow(rows.send_all, int64_t{QMSK_EXIT_CLOSE_CONNECT});
                throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
            }
        }
        if (krsec.TlsComplete()) {
            s.ExtDebugRow(rows.complete, "OK");
            s.ExtDebugRow(rows.side, "END");
            return;
        }
        s.ExtDebugRow(rows.complete, "CONTINUE");
    }
}

}  // namespace

void QmSocket::RecvAuth(int sock, QmKrsec& krsec, std::vector<uint8_t>& data, bool is_add) {
    (void)krsec;
    QmLadder("QmSocket::RecvAuth", [&] {
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("RecvAuth.data.size()", static_cast<uint64_t>(data.size()));
            info.AddRow("RecvAuth.is_add", is_add);
            PrintExtDebug(info);
        }
        uint8_t buf[QMSK_RECV_BUF_LEN];
        size_t got = RecvPiece(*this, sock, buf);
        if (!is_add) data.clear();
        data.insert(data.end(), buf, buf + got);
        ExtDebugRow("RecvAuth", "OK");
    });
}

bool QmSocket::TlsClientAuth(QmSignal* signal, QmKrsec& krsec, std::string server, bool use_tls_12) {
    return QmLadder("QmSocket::TlsClientAuth", [&] {
        QmErr err;
        err.mess_1 = "Ошибка установки TLS соединения клиента";
        err.func_1 = "TlsClientAuth";
        if (m_turn_off_tls) return true;
        if (server.empty()) {
            err.mess_2 = "Отсутствует имя сервера";
            err.func_2 = "server.empty()";
            throw err;
        }
        TlsGuard guard{*this, krsec, err, true, true, "TlsClientAuth.krsec.TlsDestroy.err.err_code",
                       "TlsClientAuth.krsec.TlsDestroy.et.GetCode()"};
        return guard.Run([&] {
            ExtDebugRow("TlsClientAuth", "BEGIN");
            krsec.TlsCreate(server, use_tls_12, false);
            ExtDebugRow("TlsClientAuth.krsec.TlsCreate", server);
            std::vector<uint8_t> in_data;
            std::vector<uint8_t> out_data;
            krsec.TlsHandshake(in_data, out_data);
            ExtDebugRow("TlsClientAuth.krsec.TlsHandshake.out_data.size()", static_cast<int64_t>(out_data.size()));
            // The pending connect completes here.
            if (!SendPoll(m_sock)) {
                ExtDebugRow("TlsClientAuth.SendPoll.QMSK_EXIT_WAIT_TIMEOUT", int64_t{QMSK_EXIT_WAIT_TIMEOUT});
                throw QmExit(QMSK_EXIT_WAIT_TIMEOUT);
            }
            if (!SendAll(m_sock, out_data)) {
                ExtDebugRow("TlsClientAuth.SendAll.QMSK_EXIT_CLOSE_CONNECT", int64_t{QMSK_EXIT_CLOSE_CONNECT});
                throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
            }
            HandshakeLoop(*this, signal, krsec, m_sock, kClientRows);
        });
    });
}

void QmSocket::TlsServerAuth(QmSignal* signal, QmKrsec& krsec, bool need_cert) {
    QmLadder("QmSocket::TlsServerAuth", [&] {
        QmErr err;
        err.mess_1 = "Ошибка установки TLS соединения сервера";
        err.func_1 = "TlsServerAuth";
        if (m_turn_off_tls) return;
        TlsGuard guard{*this, krsec, err, true, false, "TlsServerAuth.krsec.TlsDestroy.err.err_code",
                       "TlsServerAuth.krsec.TlsDestroy.et.GetCode()"};
        guard.Run([&] {
            ExtDebugRow("TlsServerAuth", "BEGIN");
            krsec.TlsCreate("", false, need_cert);
            ExtDebugRow("TlsServerAuth.krsec.TlsCreate", "OK");
            HandshakeLoop(*this, signal, krsec, m_recv_sock, kServerRows);
        });
    });
}

void QmSocket::TlsServerAuthCert(QmKrsec& krsec, std::vector<uint8_t>& cert) {
    QmLadder("QmSocket::TlsServerAuthCert", [&] {
        cert.clear();
        if (!m_turn_off_tls) krsec.TlsQuery(1, cert);
    });
}

void QmSocket::TlsConnSend(int sock, QmKrsec& krsec, std::vector<uint8_t>& in_data) {
    QmLadder("QmSocket::TlsConnSend", [&] {
        QmErr err;
        err.mess_1 = "Ошибка TLS зашифрования и отпарвки данных";
        err.func_1 = "TlsConnSend";
        ExtDebugRow("TlsConnSend.in_data.size()", static_cast<int64_t>(in_data.size()));
        if (in_data.empty()) return;
        TlsGuard guard{*this, krsec, err, !m_turn_off_tls, false, "TlsConnSend.krsec.TlsDestroy.err.err_code",
                       "TlsConnSend.krsec.TlsDestroy.et.GetCode()"};
        guard.Run([&] {
            // One step per piece: a socket error before it is the end code 4,
            // a send that the kernel takes nothing of is the peer's leaving.
            auto send_step = [&](const uint8_t* p, size_t n, bool more) {
                SendStepResult sent = SendStep(sock, p, n, true, more);
                if (sent == kStepSocketError) {
                    ExtDebugRow("TlsConnSend.SendPoll.QMSK_EXIT_CLOSE_TIMEOUT", int64_t{QMSK_EXIT_CLOSE_TIMEOUT});
                    throw QmExit(QMSK_EXIT_CLOSE_TIMEOUT);
                }
                if (sent == kStepClosed) {
                    ExtDebugRow("TlsConnSend.SendAll.QMSK_EXIT_CLOSE_CONNECT", int64_t{QMSK_EXIT_CLOSE_CONNECT});
                    throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
                }
            };
            if (m_turn_off_tls) {
                send_step(in_data.data(), in_data.size(), false);
                return;
            }
            // Encrypted and sent a slice at a time, straight from the block the
            // session fills: no buffer grows with the message and none is
            // made afresh for it; the records on the wire are the same.
            QmTlsLeg leg(*this, krsec);
            for (size_t done = 0; done < in_data.size();) {
                size_t n = std::min(in_data.size() - done, kTlsSendSlice);
                // A slice's last record rarely fills a segment: it waits for
                // the next slice, and the last slice sends the message out.
                const bool more = done + n < in_data.size();
                leg.Seal(in_data.data() + done, n, [&](const uint8_t* records, size_t len) {
                    ExtDebugRow("TlsConnSend.out_data.size()", static_cast<int64_t>(len));
                    send_step(records, len, more);
                });
                done += n;
            }
        });
    });
}

void QmSocket::TlsConnRecv(int sock, QmSignal* signal, QmKrsec& krsec, uint64_t only_equal,
                           std::vector<uint8_t>& data, bool append) {
    QmLadder("QmSocket::TlsConnRecv", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения и TLS расшифрования данных";
        err.func_1 = "TlsConnRecv";
        TlsGuard guard{*this, krsec, err, !m_turn_off_tls, false, "TlsConnRecv.krsec.TlsDestroy.err.err_code",
                       "TlsConnRecv.krsec.TlsDestroy.et.GetCode()"};
        guard.Run([&] {
            ExtDebugRow("TlsConnRecv.only_equal", static_cast<int64_t>(only_equal));
            if (!append) data.clear();
            // A receive takes what it asked for; the rest waits for the next.
            auto keep_rest = [&] {
                if (only_equal == 0 || data.size() <= only_equal) return;
                m_recv_rest.assign(data.begin() + static_cast<std::ptrdiff_t>(only_equal), data.end());
                m_recv_rest_sock = sock;
                data.resize(only_equal);
                ExtDebugRow("TlsConnRecv.m_recv_rest.size()", static_cast<int64_t>(m_recv_rest.size()));
            };
            if (HasRecvRest(sock)) {
                data.insert(data.end(), m_recv_rest.begin(), m_recv_rest.end());
                m_recv_rest.clear();
                if (only_equal == 0 || data.size() >= only_equal) {
                    keep_rest();
                    return;
                }
            }
            uint64_t read_data = 0;
            // The piece goes from the socket to the session without a copy of
            // its own; the plaintext goes straight behind the caller's bytes.
            if (m_session_piece.size() < QMSK_SESSION_PIECE_LEN) m_session_piece.resize(QMSK_SESSION_PIECE_LEN);
            uint8_t* in_data = m_session_piece.data();
            size_t in_len = 0;
            // Records the session may already hold (under TLS 1.3 data can
            // come in the same piece as the peer's last handshake message; a
            // session may also hand out one record per call) are delivered
            // before any wait: at the start, and after every read that gave
            // data, until the session asks for more input.
            QmTlsLeg leg(*this, krsec);
            // The peer's close notice ends the receive as a hang-up.
            auto peer_closed = [&] {
                ExtDebugRow("TlsConnRecv.krsec.TlsRead.QMSK_EXIT_CLOSE_CONNECT", int64_t{QMSK_EXIT_CLOSE_CONNECT});
            };
            auto session_read = [&](const uint8_t* in, size_t len) {
                bool got = leg.Feed(in, len, data);
                if (leg.PeerClosed()) {
                    peer_closed();
                    throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
                }
                return got;
            };
            for (;;) {
                bool got_data = false;
                if (leg.Holds() && session_read(nullptr, 0)) {
                    ExtDebugRow("TlsConnRecv.krsec.TlsRead.out_data.size()", static_cast<int64_t>(data.size()));
                    ExtDebugRow("TlsConnRecv.krsec.TlsRead", "END");
                    got_data = true;
                } else {
                    // No overall limit of its own: a stop request ends it, and
                    // so does the socket's idle limit when one is set.
                    if (IsExtDebug()) {
                        QmInfo info;
                        info.AddRow("RecvAuth.data.size()", uint64_t{0});
                        info.AddRow("RecvAuth.is_add", m_turn_off_tls);
                        PrintExtDebug(info);
                    }
                    in_len = RecvSessionPiece(*this, signal, sock, in_data);
                    ClearBeginTimeForInactive();
                    if (m_turn_off_tls) {
                        data.insert(data.end(), in_data, in_data + in_len);
                        in_len = 0;
                        ExtDebugRow("RecvAuth", "OK");
                        got_data = true;
                    } else {
                        ExtDebugRow("TlsConnRecv.in_data.size()", static_cast<int64_t>(in_len));
                        ExtDebugRow("RecvAuth", "OK");
                        read_data += in_len;
                        ExtDebugRow("TlsConnRecv.read_data", static_cast<int64_t>(read_data));
                        ExtDebugRow("TlsConnRecv.in_data.size()", static_cast<int64_t>(in_len));
                        QmGrowForArrival(data, in_len, only_equal);
                        if (session_read(in_data, in_len)) {
                            ExtDebugRow("TlsConnRecv.krsec.TlsRead.out_data.size()",
                                static_cast<int64_t>(data.size()));
                            ExtDebugRow("TlsConnRecv.krsec.TlsRead", "END");
                            in_len = 0;
                            got_data = true;
                        } else {
                            ExtDebugRow("TlsConnRecv.krsec.TlsRead.out_data.size()",
                                static_cast<int64_t>(data.size()));
                            ExtDebugRow("TlsConnRecv.krsec.TlsRead", "CONTINUE");
                            in_len = 0;
                            if (leg.NeedsReply()) {
                                // The session has handshake traffic of its own to answer.
                                ExtDebugRow("TlsConnRecv.krsec.TlsComplete", "false");
                                std::vector<uint8_t> ext_out_data;
                                leg.Reply([&](const uint8_t* records, size_t n) {
                                    ext_out_data.assign(records, records + n);
                                });
                                ExtDebugRow("TlsConnRecv.krsec.TlsWrite.ext_out_data.size()",
                                    static_cast<int64_t>(ext_out_data.size()));
                                if (!SendPoll(sock)) throw QmExit(QMSK_EXIT_CLOSE_TIMEOUT);
                                if (!SendAll(sock, ext_out_data)) throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
                            }
                        }
                    }
                }
                if (!got_data) continue;
                // The records the session still holds; a close notice behind
                // them waits for the next receive, which reports it at once
                // (the session keeps it): the data before it is delivered.
                auto drain_session = [&] {
                    leg.DrainAll(data);
                    if (leg.PeerClosed()) peer_closed();
                };
                if (only_equal == 0) {
                    // Whatever arrived is wanted: every record the session
                    // holds goes out now, none is left behind a wait on the
                    // socket.
                    drain_session();
                    return;
                }
                if (data.size() >= only_equal) {
                    // Records the session still holds move behind the wanted
                    // bytes, so that a wait on the socket sees them as held
                    // input instead of waiting for bytes that already came.
                    drain_session();
                    keep_rest();
                    return;
                }
                ExtDebugRow("TlsConnRecv.krsec.TlsRead.only_equal", static_cast<int64_t>(only_equal));
            }
        });
    });
}
