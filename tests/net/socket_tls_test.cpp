// TLS sessions over loopback through the crypto binding and the provider
// stand-in: handshakes of both versions, the framed exchange through the
// session, what a peer sees on the wire, and every way a session ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include <openssl/ssl.h>

#include "arkem_paths.h"
#include "net_test_util.h"
#include "qm_krsec.h"
#include "qm_socket.h"
#include "qm_tls_leg.h"
#include "test_pki.h"
#include "wait_until.h"

using namespace nettest;
using Clock = std::chrono::steady_clock;

namespace {

using testwait::Since;

std::vector<uint8_t> TlsPattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One initialised binding per key folder, for the whole test program; every
// connection works on a borrowed copy with its own session.
struct Owner {
    explicit Owner(const std::string& folder) : psp(folder) {
        krsec.InitLib();
        krsec.InitConnect(0, psp, lsp, ldap, extra);
        krsec.Initialize();
    }
    std::string psp, lsp, ldap, extra;
    QmKrsec krsec;
};

Owner* g_server = nullptr;
Owner* g_client = nullptr;

class TlsEnv : public ::testing::Environment {
public:
    void SetUp() override {
        QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
        ASSERT_FALSE(TestPki().empty());
        g_server = new Owner(TestPki() + "/server");
        g_client = new Owner(TestPki() + "/client");
    }
    void TearDown() override {
        delete g_client;
        delete g_server;
    }
};
const auto* const g_tls_env = ::testing::AddGlobalTestEnvironment(new TlsEnv);

// A listener on 127.0.0.1 and an ephemeral port.
struct TlsListener {
    TlsListener() {
        sock.Init();
        sock.BindAndListen("127.0.0.1", 0);
        port = LocalPort(sock.m_sock);
        sock.SetInputTimeout(5);
    }
    // Hands the next connection to a socket of its own, as the service does.
    void Accept(QmSocket& conn) {
        ASSERT_TRUE(sock.RecvAccept());
        conn.SetRecvSock(sock.GetRecvSock());
        sock.SetRecvSock(-1);
    }
    QmSocket sock;
    uint16_t port = 0;
};

// Both ends of one TLS connection, each with its own binding copy.
struct TlsLink {
    QmSocket server, client;
    QmKrsec server_krsec, client_krsec;
    QmSignal server_sig, client_sig;
    int s_fd() const { return server.GetRecvSock(); }
    int c_fd() const { return client.GetSendSock(); }

    void Open(bool tls12, bool need_cert = true) {
        g_server->krsec.CopyKrsec(server_krsec);
        g_client->krsec.CopyKrsec(client_krsec);
        TlsListener l;
        client.SetInputTimeout(1);
        server.SetInputTimeout(1);
        client.Init();
        client.Connect("127.0.0.1", l.port);
        auto srv = std::async(std::launch::async, [&] {
            l.Accept(server);
            server.TlsServerAuth(&server_sig, server_krsec, need_cert);
        });
        ASSERT_TRUE(client.TlsClientAuth(&client_sig, client_krsec, "localhost", tls12));
        srv.get();
    }
};

class TlsVersions : public ::testing::TestWithParam<bool> {};

// A plain TCP connection to the port, connected when it returns true, for
// the test's own peer, which reads and writes it blocking (the service's
// sockets never block).
bool ConnectRaw(QmSocket& raw, uint16_t port) {
    raw.Init();
    raw.Connect("127.0.0.1", port);
    if (!raw.SendPoll(raw.m_sock)) return false;
    raw.SetNonBlock(raw.m_sock, false);
    return true;
}

}  // namespace

TEST_P(TlsVersions, FramedPayloadsBothWaysAndThePeerCertificate) {
    TlsLink link;
    link.Open(GetParam());
    ASSERT_NE(link.server_krsec.tls_session, nullptr);

    std::vector<uint8_t> cert{1};
    link.server.TlsServerAuthCert(link.server_krsec, cert);
    std::string der_path = TestHome() + "/client_cert.der";
    ASSERT_EQ(RunShell("openssl x509 -in '" + TestPki() + "/client/cert.pem' -outform DER -out '" + der_path + "'"), 0);
    EXPECT_EQ(cert, ReadAll(der_path));

    for (size_t n : {size_t{0}, size_t{1}, size_t{17408}, size_t{5} << 20}) {
        for (int dir = 0; dir < 2; ++dir) {
            QmSocket& tx = dir ? link.server : link.client;
            QmSocket& rx = dir ? link.client : link.server;
            QmKrsec& tk = dir ? link.server_krsec : link.client_krsec;
            QmKrsec& rk = dir ? link.client_krsec : link.server_krsec;
            QmSignal& ts = dir ? link.server_sig : link.client_sig;
            QmSignal& rs = dir ? link.client_sig : link.server_sig;
            int tfd = dir ? link.s_fd() : link.c_fd();
            int rfd = dir ? link.c_fd() : link.s_fd();
            std::vector<uint8_t> out = TlsPattern(n, static_cast<uint8_t>(dir + 3));
            auto sent = std::async(std::launch::async, [&] { return tx.TlsSendData(tk, &ts, tfd, out); });
            std::vector<uint8_t> in{7};
            EXPECT_TRUE(rx.TlsRecvData(rk, &rs, rfd, in, 0, (5u << 20)));
            EXPECT_TRUE(sent.get());
            EXPECT_EQ(in.size(), n);
            EXPECT_TRUE(in == out) << "payload of " << n << " bytes, direction " << dir;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsVersions, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tls12" : "Tls13"; });

TEST(TlsSession, HandshakeWritesItsDebugRowsOnBothSides) {
    TlsLink link;
    std::string client_log = TestHome() + "/tls_client_debug.log";
    std::string server_log = TestHome() + "/tls_server_debug.log";
    link.client.SetDebugLogFile(client_log.c_str());
    link.client.SetDebugLog(true, true);
    link.server.SetDebugLogFile(server_log.c_str());
    link.server.SetDebugLog(true, true);
    link.Open(false);
    std::vector<uint8_t> c = ReadAll(client_log);
    std::vector<uint8_t> s = ReadAll(server_log);
    std::string client_text(c.begin(), c.end());
    std::string server_text(s.begin(), s.end());
    for (const char* row : {"TlsClientAuth: BEGIN", "TlsClientAuth.krsec.TlsHandshake.out_data.size(): ",
                            "while.TlsClientAuth.krsec.TlsHandshake.out_data.size(): ",
                            "while.TlsClientAuth.krsec.TlsComplete: OK", "TlsClientAuth: END"}) {
        EXPECT_NE(client_text.find(row), std::string::npos) << row;
    }
    // The server needs at least two pieces from the client (hello, finished).
    for (const char* row : {"TlsServerAuth: BEGIN", "TlsServerAuth.krsec.TlsCreate: OK",
                            "while.TlsServerAuth.krsec.TlsHandshake.out_data.size(): ",
                            "while.TlsServerAuth.krsec.TlsComplete: CONTINUE",
                            "while.TlsServerAuth.krsec.TlsComplete: OK", "TlsServerAuth: END"}) {
        EXPECT_NE(server_text.find(row), std::string::npos) << row;
    }
    EXPECT_EQ(client_text.find("TlsServerAuth"), std::string::npos);
    EXPECT_EQ(server_text.find("TlsClientAuth"), std::string::npos);
}

// Every raw piece of a payload writes the rows of its receive, whether it
// was waited for or already queued.
TEST(TlsSession, EveryPieceOfAPayloadWritesItsReceiveRows) {
    TlsLink link;
    link.Open(false);
    std::string server_log = TestHome() + "/tls_pieces_debug.log";
    link.server.SetDebugLogFile(server_log.c_str());
    link.server.SetDebugLog(true, true);
    std::vector<uint8_t> out(1 << 20, 0x3C);
    auto sent = std::async(std::launch::async, [&] {
        return link.client.TlsSendData(link.client_krsec, &link.client_sig, link.c_fd(), out);
    });
    std::vector<uint8_t> in;
    ASSERT_TRUE(link.server.TlsRecvData(link.server_krsec, &link.server_sig, link.s_fd(), in, 0, 0));
    ASSERT_TRUE(sent.get());
    EXPECT_EQ(in, out);
    std::vector<uint8_t> raw = ReadAll(server_log);
    std::string text(raw.begin(), raw.end());
    auto count = [&](const std::string& row) {
        size_t n = 0;
        for (size_t at = text.find(row); at != std::string::npos; at = text.find(row, at + 1)) ++n;
        return n;
    };
    EXPECT_GE(count("RecvAuth: OK"), (1u << 20) / QMSK_SESSION_PIECE_LEN);  // 1 MiB in bounded pieces
    EXPECT_EQ(count("Recv.recv.bytes_read: "), count("RecvAuth: OK"));
}

TEST(TlsSession, DataRightAfterTheHandshakeIsReadAtOnce) {
    // A TLS 1.3 client that puts 8 bytes of data into the same piece as its
    // last handshake message: the server must deliver them without waiting
    // for more from the network.
    QmKrsec server_krsec, client_krsec;
    g_server->krsec.CopyKrsec(server_krsec);
    g_client->krsec.CopyKrsec(client_krsec);
    TlsListener l;
    QmSocket server;
    server.SetInputTimeout(1);
    QmSignal sig;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        auto t0 = Clock::now();
        while (!done && Since(t0) < 30.0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!done) sig.SetSignalExit(true);
    });
    auto srv = std::async(std::launch::async, [&] {
        l.Accept(server);
        std::vector<uint8_t> got;
        try {
            server.TlsServerAuth(&sig, server_krsec, true);
            server.TlsConnRecv(server.GetRecvSock(), &sig, server_krsec, 8, got, false);
        } catch (const QmExit& e) {
            ADD_FAILURE() << "session ended with code " << e.GetCode();
        }
        return got;
    });

    QmSocket raw;
    ASSERT_TRUE(ConnectRaw(raw, l.port));
    int fd = raw.m_sock;
    client_krsec.TlsCreate("localhost", false, false);
    std::vector<uint8_t> in, out;
    client_krsec.TlsHandshake(in, out);
    WriteBytes(fd, out.data(), out.size());
    std::vector<uint8_t> eight{'8', 'b', 'y', 't', 'e', 's', '!', '!'};
    bool sent = false;
    while (!sent) {
        in.resize(QMSK_RECV_BUF_LEN);
        ssize_t r = recv(fd, in.data(), in.size(), 0);
        ASSERT_GT(r, 0);
        in.resize(static_cast<size_t>(r));
        client_krsec.TlsHandshake(in, out);
        if (client_krsec.TlsComplete() || !out.empty()) {
            if (!client_krsec.TlsComplete()) {
                WriteBytes(fd, out.data(), out.size());
                continue;
            }
            std::vector<uint8_t> records;
            std::vector<uint8_t> plain = eight;
            client_krsec.TlsWrite(plain, records);
            out.insert(out.end(), records.begin(), records.end());
            WriteBytes(fd, out.data(), out.size());  // Finished and data, one piece
            sent = true;
        }
    }
    auto t0 = Clock::now();
    std::vector<uint8_t> got = srv.get();
    done = true;
    watchdog.join();
    EXPECT_EQ(got, eight);
    EXPECT_LT(Since(t0), 5.0);
}

TEST(TlsSession, RefusedConnectGivesFalseAndNoSession) {
    QmKrsec k;
    g_client->krsec.CopyKrsec(k);
    QmSocket s;
    s.SetOutputTimeout(5);
    s.Init();
    s.Connect("127.0.0.1", ClosedPort());
    QmSignal sig;
    EXPECT_FALSE(s.TlsClientAuth(&sig, k, "localhost", false));
    EXPECT_EQ(k.tls_session, nullptr);
    EXPECT_EQ(s.m_con_err, ECONNREFUSED);

    // An empty server name fails before anything else.
    QmSocket t;
    QmErr e = CatchErr([&] { t.TlsClientAuth(&sig, k, "", false); });
    EXPECT_EQ(e.mess_1, "Ошибка установки TLS соединения клиента");
    EXPECT_EQ(e.mess_2, "Отсутствует имя сервера");
    EXPECT_EQ(e.func_2, "server.empty()");
}

TEST(TlsSession, StopDuringReceiveGivesCode2AndNoSession) {
    TlsLink link;
    link.Open(false);
    // The stop comes while the receive waits (or before it: the same end).
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        link.server_sig.SetSignalExit(true);
    });
    std::vector<uint8_t> in{1, 2};
    auto t0 = Clock::now();
    EXPECT_EQ(CatchExit([&] { link.server.TlsRecvData(link.server_krsec, &link.server_sig, link.s_fd(), in, 0, 0); }),
              QMSK_EXIT_SIGNAL);
    stopper.join();
    EXPECT_LT(Since(t0), 3.0);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(link.server_krsec.tls_session, nullptr);

    // The sending side of a session that ends: false, session gone.
    link.client_sig.SetSignalExit(true);
    std::vector<uint8_t> out{1};
    EXPECT_FALSE(link.client.TlsSendData(link.client_krsec, &link.client_sig, link.c_fd(), out));
    EXPECT_EQ(link.client_krsec.tls_session, nullptr);
}

// A receive of a long stream takes queued pieces without waiting on the
// socket; a stop request must end it all the same, while bytes still flow.
TEST(TlsSession, StopEndsAReceiveWhileTheStreamStillFlows) {
    TlsLink link;
    link.Open(false);
    link.client.SetOutputTimeout(2);
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
        std::vector<uint8_t> slice(1 << 20, 0x5A);
        try {
            while (sending) {
                link.client.TlsConnSend(link.c_fd(), link.client_krsec, slice);
                sent += slice.size();
            }
        } catch (...) {
        }
    });
    std::thread stopper([&] {
        auto begin = Clock::now();
        while (sent < (4u << 20) && Since(begin) < 5.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        link.server_sig.SetSignalExit(true);
    });
    std::vector<uint8_t> in;
    auto t0 = Clock::now();
    EXPECT_EQ(CatchExit([&] {
                  link.server.TlsConnRecv(link.s_fd(), &link.server_sig, link.server_krsec, 1ULL << 30, in, false);
              }),
              QMSK_EXIT_SIGNAL);
    EXPECT_LT(Since(t0), 5.0);
    EXPECT_EQ(link.server_krsec.tls_session, nullptr);
    stopper.join();
    sending = false;
    // Nobody reads any more: the sender's next send runs into its time limit.
    sender.join();
}

TEST(TlsSession, LengthAboveTheMaximumIsRefusedBeforeThePayload) {
    TlsLink link;
    link.Open(false);
    std::vector<uint8_t> big = TlsPattern(100, 1);
    auto sent = std::async(std::launch::async,
                           [&] { return link.client.TlsSendData(link.client_krsec, &link.client_sig, link.c_fd(), big); });
    std::vector<uint8_t> in;
    QmErr e = CatchErr([&] { link.server.TlsRecvData(link.server_krsec, &link.server_sig, link.s_fd(), in, 0, 99); });
    EXPECT_EQ(e.mess_1, "Ошибка получения данных из сетевого соединения по протоколу TLS");
    EXPECT_EQ(e.func_2, "( recv_byte > less_then )");
    EXPECT_EQ(e.num_param, 100);
    EXPECT_TRUE(in.empty());
    // Nothing was answered; the sender learns of it when the connection goes.
    link.server.Clear();
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(link.client_krsec.tls_session, nullptr);
}

TEST(TlsSession, HandshakeEnds) {
    QmSignal sig;
    {
        // A peer that connects and says nothing: the handshake limit.
        QmKrsec k;
        g_server->krsec.CopyKrsec(k);
        TlsListener l;
        QmSocket peer;
        peer.Init();
        peer.Connect("127.0.0.1", l.port);
        ASSERT_TRUE(peer.SendPoll(peer.m_sock));
        QmSocket server;
        l.Accept(server);
        server.SetInputTimeout(1);
        server.SetLimitAuth(1);
        auto t0 = Clock::now();
        EXPECT_EQ(CatchExit([&] { server.TlsServerAuth(&sig, k, true); }), QMSK_EXIT_LIMIT_AUTH);
        EXPECT_LT(Since(t0), 3.5);
        EXPECT_EQ(k.tls_session, nullptr);
    }
    {
        // A server that accepts and closes without a word.
        QmKrsec k;
        g_client->krsec.CopyKrsec(k);
        TlsListener l;
        QmSocket client;
        client.SetInputTimeout(1);
        client.Init();
        client.Connect("127.0.0.1", l.port);
        QmSocket server;
        l.Accept(server);
        server.Clear();
        EXPECT_EQ(CatchExit([&] { client.TlsClientAuth(&sig, k, "localhost", false); }), QMSK_EXIT_CLOSE_CONNECT);
        EXPECT_EQ(k.tls_session, nullptr);
    }
    {
        // A client of another root is refused by the provider: an error, and
        // the session is gone.
        QmKrsec k;
        g_server->krsec.CopyKrsec(k);
        Owner rogue(TestPki() + "/rogue");
        QmKrsec rk;
        rogue.krsec.CopyKrsec(rk);
        TlsListener l;
        QmSocket client;
        client.SetInputTimeout(1);
        client.Init();
        client.Connect("127.0.0.1", l.port);
        QmSocket server;
        server.SetInputTimeout(1);
        auto srv = std::async(std::launch::async, [&] {
            l.Accept(server);
            QmErr e = CatchErr([&] { server.TlsServerAuth(&sig, k, true); });
            server.Clear();  // a refused peer is hung up on
            return e;
        });
        // TLS 1.2: the client learns of the refusal before its handshake ends.
        try {
            client.TlsClientAuth(&sig, rk, "localhost", true);
        } catch (...) {
        }
        QmErr e = srv.get();
        EXPECT_EQ(e.mess_1, "Ошибка TLS аутентификации");
        EXPECT_EQ(k.tls_session, nullptr);
        EXPECT_EQ(rk.tls_session, nullptr);
        client.Clear();
        server.Clear();
    }
}

TEST(TlsSession, TlsOffPassesClearBytes) {
    QmKrsec k;  // never touched with TLS off
    QmSignal sig;
    auto [c, a] = TcpPair();
    QmSocket left, right;
    left.TurnOffTls();
    right.TurnOffTls();
    left.SetSendSock(c);
    right.SetRecvSock(a);
    right.SetInputTimeout(1);
    EXPECT_TRUE(left.TlsClientAuth(&sig, k, "", false));
    right.TlsServerAuth(&sig, k, true);
    std::vector<uint8_t> cert{1};
    right.TlsServerAuthCert(k, cert);
    EXPECT_TRUE(cert.empty());

    std::vector<uint8_t> abc{'a', 'b', 'c'};
    auto sent = std::async(std::launch::async, [&] { return left.TlsSendData(k, &sig, c, abc); });
    std::vector<uint8_t> in;
    EXPECT_TRUE(right.TlsRecvData(k, &sig, a, in, 3, 0));
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(in, abc);

    // Clear pieces are collected until the count is reached.
    std::vector<uint8_t> five{1, 2, 3, 4, 5};
    left.TlsConnSend(c, k, five);
    // The second piece comes later: the pause is what is tested.
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        left.TlsConnSend(c, k, five);
    });
    std::vector<uint8_t> got;
    right.TlsConnRecv(a, &sig, k, 10, got, false);
    later.get();
    EXPECT_EQ(got.size(), 10u);
    EXPECT_EQ(k.tls_session, nullptr);
}

// A code and the next framed length sent back to back reach the receiver in
// one read: each receive gets its own bytes, and a wait for input does not
// hang on bytes the socket already handed over.
TEST_P(TlsVersions, BackToBackRecordsAreSplitBetweenReceives) {
    TlsLink link;
    link.Open(GetParam());
    std::vector<uint8_t> code{1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> length{5, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> payload{'h', 'e', 'l', 'l', 'o'};
    link.client.TlsConnSend(link.c_fd(), link.client_krsec, code);
    link.client.TlsConnSend(link.c_fd(), link.client_krsec, length);
    link.client.TlsConnSend(link.c_fd(), link.client_krsec, payload);
    ASSERT_TRUE(WaitDelivered(link.c_fd()));  // all three are in
    std::vector<uint8_t> got;
    link.server.TlsConnRecv(link.s_fd(), &link.server_sig, link.server_krsec, 8, got, false);
    EXPECT_EQ(got, code);
    EXPECT_TRUE(link.server.RecvPollWait(link.s_fd(), &link.server_sig, true, false));
    link.server.TlsConnRecv(link.s_fd(), &link.server_sig, link.server_krsec, 8, got, false);
    EXPECT_EQ(got, length);
    link.server.TlsConnRecv(link.s_fd(), &link.server_sig, link.server_krsec, 5, got, false);
    EXPECT_EQ(got, payload);
    // Nothing is left over: the next wait runs out.
    EXPECT_FALSE(link.server.RecvPollWait(link.s_fd(), &link.server_sig, true, false));
}

// A message received in pieces that cut through the session's records: each
// piece at most its length, the payload whole, and the bytes that shared the
// payload's last record kept for the next receive.
TEST_P(TlsVersions, APayloadComesInBoundedPiecesAndWhatFollowsItStays) {
    TlsLink link;
    link.Open(GetParam());
    const size_t n = (size_t{3} << 20) + 5;
    std::vector<uint8_t> out = TlsPattern(n, 6);
    std::vector<uint8_t> wire{0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) wire[i] = static_cast<uint8_t>(n >> (8 * i));
    wire.insert(wire.end(), out.begin(), out.end());
    const std::vector<uint8_t> next{77, 0, 0, 0, 0, 0, 0, 0};
    wire.insert(wire.end(), next.begin(), next.end());
    auto sent = std::async(std::launch::async,
                           [&] { link.client.TlsConnSend(link.c_fd(), link.client_krsec, wire); });
    std::vector<size_t> sizes;
    std::vector<uint8_t> got;
    std::vector<uint8_t> piece;
    link.server.RecvDataPieces(link.server_krsec, &link.server_sig, link.s_fd(), true, n, 0, piece, 10000,
                               [&](const uint8_t* p, size_t len) {
                                   sizes.push_back(len);
                                   got.insert(got.end(), p, p + len);
                               });
    sent.get();
    EXPECT_TRUE(got == out);
    EXPECT_EQ(sizes.size(), (n + 9999) / 10000);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), size_t{10000});
    // The piece buffer held a piece and what one receive of the session
    // brought around its end, never the payload.
    EXPECT_LE(piece.capacity(), size_t{10000} + 2 * QMSK_SESSION_PIECE_LEN);
    QmErr err;
    EXPECT_EQ(link.server.TlsRecvCode(err, &link.server_sig, link.server_krsec, link.s_fd()), 77u);
}

// Records and the close notice behind them, fed to the session in one piece
// or in small ones: the leg drains every record the session holds, hands out
// every byte sent before the notice, then says the peer closed, and the
// session still counts as working (a broken one gets no notice of ours).
TEST_P(TlsVersions, ALegHandsOutEveryRecordBeforeTheCloseNotice) {
    const std::vector<uint8_t> sent = TlsPattern(40 * 1024 + 7, 5);
    for (size_t piece : {size_t{0}, size_t{1000}}) {
        SCOPED_TRACE(piece == 0 ? std::string("one piece") : "pieces of " + std::to_string(piece));
        TlsLink link;
        link.Open(GetParam());
        std::vector<uint8_t> wire;
        QmTlsLeg client_leg(link.client, link.client_krsec);
        auto take = [&](const uint8_t* p, size_t n) { wire.insert(wire.end(), p, p + n); };
        client_leg.Seal(sent.data(), 30000, take);
        client_leg.Seal(sent.data() + 30000, sent.size() - 30000, take);
        std::vector<uint8_t> notice;
        link.client_krsec.TlsShutdown(notice);
        ASSERT_FALSE(notice.empty());
        wire.insert(wire.end(), notice.begin(), notice.end());
        WriteBytes(link.c_fd(), wire.data(), wire.size());
        const std::vector<uint8_t> arrived = ReadBytes(link.s_fd(), wire.size());
        ASSERT_EQ(arrived.size(), wire.size());

        QmTlsLeg leg(link.server, link.server_krsec);
        const size_t step = piece == 0 ? arrived.size() : piece;
        std::vector<uint8_t> out;
        for (size_t at = 0; at < arrived.size() && !leg.PeerClosed(); at += step) {
            leg.Feed(arrived.data() + at, std::min(step, arrived.size() - at), out);
            leg.DrainAll(out);
        }
        EXPECT_TRUE(leg.PeerClosed());
        EXPECT_TRUE(leg.Working());
        EXPECT_FALSE(leg.Holds());
        EXPECT_TRUE(out == sent) << out.size() << " bytes out of " << sent.size();
    }
}

TEST(TlsSession, ClearBytesReadTogetherAreSplitBetweenReceives) {
    QmKrsec k;
    QmSignal sig;
    auto [c, a] = TcpPair();
    QmSocket left, right;
    left.TurnOffTls();
    right.TurnOffTls();
    left.SetSendSock(c);
    right.SetRecvSock(a);
    right.SetInputTimeout(1);
    std::vector<uint8_t> sixteen{1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
    left.TlsConnSend(c, k, sixteen);
    ASSERT_TRUE(WaitReadable(a, 16));
    std::vector<uint8_t> got;
    right.TlsConnRecv(a, &sig, k, 8, got, false);
    EXPECT_EQ(got, std::vector<uint8_t>(sixteen.begin(), sixteen.begin() + 8));
    right.TlsConnRecv(a, &sig, k, 8, got, false);
    EXPECT_EQ(got, std::vector<uint8_t>(sixteen.begin() + 8, sixteen.end()));
    // A closed descriptor takes its surplus with it.
    left.TlsConnSend(c, k, sixteen);
    ASSERT_TRUE(WaitReadable(a, 16));
    right.TlsConnRecv(a, &sig, k, 8, got, false);
    EXPECT_TRUE(right.HasRecvRest(a));
    right.Clear();
    EXPECT_FALSE(right.HasRecvRest(a));
}

namespace {

// A client on plain OpenSSL with the client's keys, for what our binding
// never sends itself: an orderly close (close_notify) of the session.
struct OpensslClient {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~OpensslClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    bool Open(int fd) {
        std::string dir = TestPki() + "/client";
        ctx = SSL_CTX_new(TLS_client_method());
        if (SSL_CTX_use_certificate_chain_file(ctx, (dir + "/cert.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(ctx, (dir + "/ca.pem").c_str(), nullptr) != 1) {
            return false;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, "localhost");
        return SSL_connect(ssl) == 1;
    }
    void WriteCode(uint64_t code) {
        uint8_t unit[8];
        for (int i = 0; i < 8; ++i) unit[i] = static_cast<uint8_t>(code >> (8 * i));
        SSL_write(ssl, unit, 8);
    }
};

// The exit code that ends f (0 when it returns); an error, which the
// service would write as a record, fails the test.
template <class F>
int32_t ExitWithoutError(F&& f) {
    try {
        f();
    } catch (const QmExit& e) {
        return e.GetCode();
    } catch (const QmErr& e) {
        ADD_FAILURE() << "error record: " << e.GetString();
        return -1;
    }
    return 0;
}

}  // namespace

TEST(TlsSession, PeerThatLeavesInOrderOrByResetIsAHangUpNotAnError) {
    // How the peer leaves, and whether it does so while the receiver waits
    // for a message or in the middle of its payload.
    struct Case {
        const char* name;
        bool reset;
        bool mid_payload;
    };
    for (const Case& c : {Case{"close_notify, idle", false, false}, Case{"close_notify, mid payload", false, true},
                          Case{"reset, idle", true, false}, Case{"reset, mid payload", true, true}}) {
        SCOPED_TRACE(c.name);
        QmKrsec k;
        g_server->krsec.CopyKrsec(k);
        TlsListener l;
        QmSocket server;
        server.SetInputTimeout(1);
        QmSignal sig;
        std::promise<void> shaken;
        auto srv = std::async(std::launch::async, [&] {
            l.Accept(server);
            server.TlsServerAuth(&sig, k, true);
            shaken.set_value();
            std::vector<uint8_t> in;
            return ExitWithoutError([&] { server.TlsRecvData(k, &sig, server.GetRecvSock(), in, 0, 0); });
        });
        QmSocket raw;
        ASSERT_TRUE(ConnectRaw(raw, l.port));
        OpensslClient peer;
        ASSERT_TRUE(peer.Open(raw.m_sock));
        // The peer leaves only once the server is done with the handshake.
        shaken.get_future().wait();
        if (c.mid_payload) {
            peer.WriteCode(100);
            uint8_t answer[8];
            ASSERT_EQ(SSL_read(peer.ssl, answer, 8), 8);
            uint8_t ten[10] = {};
            SSL_write(peer.ssl, ten, sizeof ten);
        }
        if (c.reset) {
            ResetClose(raw.m_sock);
            raw.m_sock = -1;
        } else {
            // The connection itself stays open: the close alone ends it.
            SSL_shutdown(peer.ssl);
        }
        EXPECT_EQ(srv.get(), QMSK_EXIT_CLOSE_CONNECT);
        EXPECT_EQ(k.tls_session, nullptr);
    }
}

TEST(TlsSession, CloseAlertDuringTheHandshakeIsAHangUp) {
    QmKrsec k;
    g_server->krsec.CopyKrsec(k);
    TlsListener l;
    QmSocket server;
    server.SetInputTimeout(1);
    QmSignal sig;
    auto srv = std::async(std::launch::async, [&] {
        l.Accept(server);
        return ExitWithoutError([&] { server.TlsServerAuth(&sig, k, true); });
    });
    QmSocket raw;
    ASSERT_TRUE(ConnectRaw(raw, l.port));
    // A TLS 1.2 client says hello, reads the server's answer and then closes
    // in order: a close_notify alert, still in the clear; the connection
    // stays open.
    QmKrsec ck;
    g_client->krsec.CopyKrsec(ck);
    ck.TlsCreate("localhost", true, false);
    std::vector<uint8_t> none, hello;
    ck.TlsHandshake(none, hello);
    WriteBytes(raw.m_sock, hello.data(), hello.size());
    uint8_t answer[5];
    ASSERT_EQ(recv(raw.m_sock, answer, sizeof answer, MSG_WAITALL), 5);
    const uint8_t alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00};
    WriteBytes(raw.m_sock, alert, sizeof alert);
    EXPECT_EQ(srv.get(), QMSK_EXIT_CLOSE_CONNECT);
    EXPECT_EQ(k.tls_session, nullptr);
}

namespace {

// A figure of this process from /proc/self/status, in KiB.
long StatusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    }
    return -1;
}

// The echo server in a child process of its own, so that its peak memory is
// its own: one thread per connection sends back every message it gets until
// the client leaves. Writes "growth_kib failures" to fd and ends.
[[noreturn]] void EchoServer(TlsListener& l, int conns, size_t limit, int fd) {
    long base = StatusKb("VmRSS:");
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < conns; ++i) {
        auto conn = std::make_shared<QmSocket>();
        conn->SetInputTimeout(5);
        if (!l.sock.RecvAccept()) {
            ++failures;
            break;
        }
        conn->SetRecvSock(l.sock.GetRecvSock());
        l.sock.SetRecvSock(-1);
        workers.emplace_back([conn, limit, &failures] {
            QmKrsec k;
            g_server->krsec.CopyKrsec(k);
            QmSignal sig;
            int sock = conn->GetRecvSock();
            try {
                conn->TlsServerAuth(&sig, k, true);
                std::vector<uint8_t> in;
                for (;;) {
                    if (!conn->TlsRecvData(k, &sig, sock, in, 0, limit) || !conn->TlsSendData(k, &sig, sock, in)) {
                        ++failures;
                        return;
                    }
                }
            } catch (const QmExit& e) {
                if (e.GetCode() != QMSK_EXIT_CLOSE_CONNECT) ++failures;
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    std::string report = std::to_string(StatusKb("VmHWM:") - base) + " " + std::to_string(failures.load()) + "\n";
    ssize_t n = write(fd, report.data(), report.size());
    _exit(n > 0 ? 0 : 1);
}

}  // namespace

TEST(TlsSession, EchoServerOfManyConnectionsGrowsWithTheMessagesInFlight) {
    // 50 connections at once, 4 echoes of 1 MiB each, all messages sent at
    // the same moment: the server's peak memory grows by at most 2 MiB per
    // message in flight.
    constexpr int kConns = 50;
    constexpr int kEchoes = 4;
    constexpr size_t kMessage = 1 << 20;
    TlsListener l;
    int pipe_fd[2];
    ASSERT_EQ(pipe2(pipe_fd, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fd[0]);
        EchoServer(l, kConns, kMessage, pipe_fd[1]);
    }
    close(pipe_fd[1]);
    std::barrier sync(kConns);
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kConns; ++i) {
        clients.emplace_back([&, i] {
            QmKrsec k;
            g_client->krsec.CopyKrsec(k);
            QmSocket c;
            c.SetInputTimeout(5);
            QmSignal sig;
            bool ok = false;
            try {
                c.Init();
                c.Connect("127.0.0.1", l.port);
                ok = c.TlsClientAuth(&sig, k, "localhost", false);
            } catch (...) {
            }
            for (int e = 0; e < kEchoes; ++e) {
                std::vector<uint8_t> out = TlsPattern(kMessage, static_cast<uint8_t>(i + e));
                std::vector<uint8_t> back;
                sync.arrive_and_wait();
                try {
                    // The server's next message follows its last code at once.
                    ok = ok && c.TlsSendData(k, &sig, c.GetSendSock(), out) &&
                         c.TlsRecvData(k, &sig, c.GetSendSock(), back, 0, kMessage) && back == out;
                } catch (...) {
                    ok = false;
                }
            }
            if (!ok) ++wrong;
            k.TlsDestroy();
            c.Clear();
        });
    }
    for (auto& t : clients) t.join();
    char report[64] = {};
    ssize_t n = read(pipe_fd[0], report, sizeof report - 1);
    close(pipe_fd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_GT(n, 0);
    long growth_kb = -1;
    int failures = -1;
    ASSERT_EQ(std::sscanf(report, "%ld %d", &growth_kb, &failures), 2);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failures, 0);
    std::printf("echo server: peak memory grew by %ld KiB, %.2f MiB per message in flight\n", growth_kb,
                growth_kb / 1024.0 / kConns);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory aside; the figure means nothing there.
    EXPECT_LE(growth_kb, 2L * 1024 * kConns);
#endif
}

TEST(TlsSession, ACodeAndTheNextInOnePieceAreReadOneByOne) {
    // A peer that answers a code and starts its next message at once: both
    // records may come in one piece, and each code is still read whole.
    TlsLink link;
    link.Open(false);
    std::vector<uint8_t> five(8, 0), seven(8, 0);
    five[0] = 5;
    seven[0] = 7;
    std::vector<uint8_t> records, wire;
    link.client_krsec.TlsWrite(five, records);
    wire = records;
    link.client_krsec.TlsWrite(seven, records);
    wire.insert(wire.end(), records.begin(), records.end());
    WriteBytes(link.c_fd(), wire.data(), wire.size());
    QmErr err;
    EXPECT_EQ(link.server.TlsRecvCode(err, &link.server_sig, link.server_krsec, link.s_fd()), 5u);
    EXPECT_EQ(link.server.TlsRecvCode(err, &link.server_sig, link.server_krsec, link.s_fd()), 7u);
}
