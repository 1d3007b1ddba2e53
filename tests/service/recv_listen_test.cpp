// The listener of a file received over the network, as a pooled server's
// listener: every record that a connection causes before its header is
// taken (a failed TLS handshake, a frame that is no header, an over-long
// header, a name that is refused) names the peer and the listener and goes
// through the listener's limit of one record a second, the rest counted.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "room_seams.h"
#include "transfer_util.h"

using namespace svctest;

namespace {

time_t g_frozen = 0;
time_t Frozen() { return g_frozen; }

std::string PeerText(int fd) {
    return "127.0.0.1:" + std::to_string(nettest::LocalPort(fd));
}

// What a peer without credentials sends before it goes.
struct Refused {
    const char* what;
    std::vector<uint8_t> wire;
};

std::vector<Refused> Kinds(bool tls) {
    if (tls) {
        const std::vector<uint8_t> hello = {0x16, 0x03, 0x01, 0x00, 0x31, 0x01, 0x00, 0x00, 0x2d, 0x03, 0x03};
        std::vector<uint8_t> junk = hello;
        junk.resize(60, 0x01);
        return {{"a broken client hello", junk}, {"a record that is no handshake", Pattern(64, 9)}};
    }
    std::vector<uint8_t> long_header = Code(MAX_RECV_HEADER + 1);
    std::vector<uint8_t> no_header = Code(40);
    const std::vector<uint8_t> junk = Pattern(40, 7);
    no_header.insert(no_header.end(), junk.begin(), junk.end());
    std::vector<uint8_t> bad_name = Code(0);
    const std::vector<uint8_t> header = HeaderRecord("../x", 5, 1);
    bad_name = Code(header.size());
    bad_name.insert(bad_name.end(), header.begin(), header.end());
    return {{"an over-long header", long_header}, {"a frame that is no header", no_header},
            {"a name that is no plain name", bad_name}};
}

}  // namespace

TEST(RecvListen, RefusalsNameThePeerAndTheListenerAndAreLimited) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        Service s;
        const std::string log = ReceiveOnLoopback(s);
        s.cfg.recv_tls = tls;
        s.cfg.recv_need_cert = tls;
        // The debug rows of refused connections are limited with their
        // records.
        s.cfg.debug_log = true;
        s.cfg.ext_debug_log = true;
        LogFileGlobal.SetDebugLogFile((s.cfg.log_catalog + "/debug.log").c_str());
        LogFileGlobal.SetDebugLog(true, true);
        if (tls) BindServerKeys(s);
        s.svc.m_transfer.Listen();
        const uint16_t port = ListenPort(s);
        const std::string listener = "адрес приема соединений: 127.0.0.1:" + std::to_string(port);
        // Every refusal within one second of the clock.
        g_frozen = time(nullptr);
        QmSetClock(Frozen);
        std::string first_peer;
        size_t sent = 0;
        for (const Refused& r : Kinds(tls)) {
            for (int i = 0; i < 2; ++i, ++sent) {
                SCOPED_TRACE(r.what);
                const int fd = Dial(port);
                ASSERT_GE(fd, 0);
                if (first_peer.empty()) first_peer = PeerText(fd);
                nettest::WriteBytes(fd, r.wire.data(), r.wire.size());
                shutdown(fd, SHUT_WR);
                // Refused in a worker of the listener, which closes it after
                // its record; no pass of the service is spent on it.
                EXPECT_TRUE(testwait::Until([&] { return nettest::PeerClosed(fd); }));
                close(fd);
            }
        }
        QmSetClock(nullptr);
        std::string text = ReadText(log);
        EXPECT_EQ(CountOf(text, "____ERROR____"), 1u) << text;
        // The rows of the one refusal written: its accept and its receive.
        const std::string sock_rows = ReadText(s.cfg.log_catalog + "/debug_socket.log");
        EXPECT_EQ(CountOf(sock_rows, "RecvAccept.accept.m_recv_sock"), 1u) << sock_rows;
        const std::string rows = ReadText(s.cfg.log_catalog + "/debug.log");
        EXPECT_EQ(CountOf(rows, "RecvFile: BEGIN"), 1u) << rows;
        EXPECT_NE(text.find("Адрес клиента: " + first_peer + "; " + listener), std::string::npos) << text;
        EXPECT_TRUE(Listing(s.cfg.recv_catalog).empty());
        // At its end the listener writes the last one left out, with the
        // count of the others.
        s.svc.m_transfer.EndListen();
        text = ReadText(log);
        EXPECT_EQ(CountOf(text, "____ERROR____"), 2u) << text;
        EXPECT_NE(text.find("пропущено записей об отказах: " + std::to_string(sent - 2)), std::string::npos) << text;
        LogFileGlobal.SetLogFile("");
        LogFileGlobal.SetDebugLog(false, false);
        LogFileGlobal.SetDebugLogFile("");
    }
}

// A sender whose header was taken is admitted: what fails after it is an
// error of the pass, and it names the sender and the listener too.
TEST(RecvListen, AFailureAfterTheHeaderNamesTheSender) {
    struct Case {
        const char* what;
        std::vector<uint8_t> crc_record;
    } cases[] = {
        {"a CRC record that is none", Pattern(24, 3)},
        {"a CRC that does not match", CrcRecord(12345)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Service s;
        const std::string log = ReceiveOnLoopback(s);
        s.svc.m_transfer.Listen();
        const uint16_t port = ListenPort(s);
        const int fd = Dial(port);
        ASSERT_GE(fd, 0);
        const std::string peer = PeerText(fd);
        std::vector<uint8_t> wire;
        auto frame = [&wire](const std::vector<uint8_t>& payload) {
            const std::vector<uint8_t> len = Code(payload.size());
            wire.insert(wire.end(), len.begin(), len.end());
            wire.insert(wire.end(), payload.begin(), payload.end());
        };
        frame(HeaderRecord("f.bin", 5, 5));
        frame(Pattern(5, 1));
        frame(c.crc_record);
        nettest::WriteBytes(fd, wire.data(), wire.size());
        shutdown(fd, SHUT_WR);
        s.svc.RunPass();
        close(fd);
        s.svc.m_transfer.EndListen();
        const std::string text = ReadText(log);
        EXPECT_EQ(CountOf(text, "____ERROR____"), 1u) << text;
        EXPECT_NE(text.find("Адрес клиента: " + peer + "; адрес приема соединений: 127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << text;
        EXPECT_TRUE(Listing(s.cfg.recv_catalog).empty());
        LogFileGlobal.SetLogFile("");
    }
}

// A TLS client whose certificate no trusted root signed is refused in the
// handshake: the record names it and the listener.
TEST(RecvListen, ARefusedCertificateNamesThePeer) {
    Service s;
    const std::string log = ReceiveOnLoopback(s);
    s.cfg.limit_auth = 5;
    s.cfg.recv_tls = true;
    s.cfg.recv_need_cert = true;
    s.cfg.is_crypto_init = true;
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    std::string psp = TestPki() + "/server", rogue_psp = TestPki() + "/rogue", lsp, ldap, extra;
    s.svc.m_krsec.InitLib();
    s.svc.m_krsec.InitConnect(0, psp, lsp, ldap, extra);
    s.svc.m_krsec.Initialize();
    QmKrsec rogue;
    rogue.InitLib();
    rogue.InitConnect(0, rogue_psp, lsp, ldap, extra);
    rogue.Initialize();
    s.svc.m_transfer.Listen();
    const uint16_t port = ListenPort(s);
    std::atomic<int> peer_port{0};
    std::thread peer([&] {
        QmSocket sock;
        QmKrsec session;
        rogue.CopyKrsec(session);
        QmSignal sig;
        sock.SetInputTimeout(1);
        sock.SetLimitAuth(5);
        try {
            sock.Init();
            sock.Connect("127.0.0.1", port);
            peer_port = nettest::LocalPort(sock.GetSendSock());
            // Done or refused, the client waits no longer than the server.
            if (sock.TlsClientAuth(&sig, session, "localhost", false)) {
                std::vector<uint8_t> none;
                sock.TlsConnRecv(sock.GetSendSock(), &sig, session, 1, none, false);
            }
        } catch (...) {
        }
    });
    peer.join();
    // Refused in a worker of the listener.
    EXPECT_TRUE(testwait::Until([&] { return CountOf(ReadText(log), "____ERROR____") > 0; }));
    s.svc.m_transfer.EndListen();
    const std::string text = ReadText(log);
    EXPECT_EQ(CountOf(text, "____ERROR____"), 1u) << text;
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    EXPECT_NE(text.find("Адрес клиента: 127.0.0.1:" + std::to_string(peer_port.load()) +
                        "; адрес приема соединений: 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << text;
    LogFileGlobal.SetLogFile("");
}
