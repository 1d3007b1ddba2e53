// How relayed sessions carry a half-close at their edges: a request with no
// bytes before the target's connection is up, a side that resets after its
// end was passed on, and a session that fails with bytes still on their way
// to a side that reads late.

#include <gtest/gtest.h>
#include <fcntl.h>

#include "relay_test_util.h"
#include "transfer_util.h"

using namespace relaytest;
using svctest::ReadText;

namespace halfclose {

struct RelayHalfClose : RelayLogFixture {
    // An outside TLS client of the server relay, its handshake done.
    std::unique_ptr<TlsClient> OpenTlsClient(uint16_t port) {
        LoadKrsec(client_keys, pki + "/client");
        auto c = std::make_unique<TlsClient>(client_keys);
        EXPECT_TRUE(c->Open(port));
        return c;
    }
    QmKrsec client_keys;
};

}  // namespace halfclose

using namespace halfclose;

// A client that connects and at once shuts its write side, without a byte
// (`nc -N host port </dev/null` to read what a service says first), in front
// of a target that takes a moment to accept (its queue full: the server
// relay's SYN waits for its retry; a target farther away than loopback is
// the same). The end is passed on once the connection is up: the target
// gets the connection and its end, and the client the target's answer. A
// request of one byte, passed on the same way, is the case beside it.
TEST_F(RelayHalfClose, AnEndWithoutABytePassedOnOnceTheTargetsConnectionIsUp) {
    for (const std::string request : {"", "x"}) {
        for (bool tls : {true, false}) {
            SCOPED_TRACE(std::string(tls ? "TLS on" : "TLS off") + ", a request of " +
                         std::to_string(request.size()) + " bytes");
            const size_t mark = Report().size();
            std::atomic<size_t> target_got{SIZE_MAX};
            ScriptedTarget target(
                [&](int fd) {
                    target_got = ReadUntilEnd(fd).size();
                    SendAllBytes(fd, "answer", 6);
                },
                0, false);
            int filler = DialRelay(target.port());
            ASSERT_GE(filler, 0);
            RelayService server, client;
            uint16_t port = Pair(server, client, target.port(), tls);
            int fd = DialRelay(port);
            ASSERT_GE(fd, 0);
            if (!request.empty()) {
                ASSERT_TRUE(SendAllBytes(fd, request.data(), request.size()));
            }
            shutdown(fd, SHUT_WR);
            // The target stays busy until the server relay has admitted the
            // session (its connect to the target follows) and a little
            // longer, while the end reaches it; then it takes its queue.
            EXPECT_TRUE(testwait::Until(
                [&] { return Report().find("Запущен поток: TLS сервера", mark) != std::string::npos; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            target.DropOne();
            close(filler);
            target.Start();
            std::vector<uint8_t> got = ReadUntilEnd(fd);
            EXPECT_EQ(std::string(got.begin(), got.end()), "answer");
            EXPECT_TRUE(testwait::Until([&] { return target_got.load() == request.size(); }, 10))
                << "the target's connection: " << target.accepted.load() << ", bytes it got: " << target_got.load();
            close(fd);
            EXPECT_LT(client.Stop(), 4.0);
            EXPECT_LT(server.Stop(), 4.0);
        }
    }
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}

// A side whose end was passed on and which then resets its connection (its
// program killed, SO_LINGER 0) while the other side is silent: the reset
// ends the session of the relay it is a side of (its stop record) within a
// few seconds, as a reset before any end does, instead of holding it, a
// worker and the other side's connection until the idle limit (with none,
// for good). The client of the client relay resets after its half-close
// (TLS on and off), the server relay's outside TLS client after its close
// notice, the server relay's target after its half-close; a client that
// resets without an end first is the case beside them.
TEST_F(RelayHalfClose, AResetAfterAnEndEndsTheSession) {
    enum class Who { kClient, kClientWithoutEnd, kTlsClientOfServerRelay, kTarget };
    struct Case {
        const char* name;
        Who who;
        bool tls;
    };
    for (const Case& c : {Case{"the client, TLS on", Who::kClient, true},
                          Case{"the client, TLS off", Who::kClient, false},
                          Case{"the client without an end first", Who::kClientWithoutEnd, true},
                          Case{"the server relay's TLS client after its close notice", Who::kTlsClientOfServerRelay, true},
                          Case{"the target", Who::kTarget, true}}) {
        SCOPED_TRACE(c.name);
        const size_t mark = Report().size();
        const bool target_resets = c.who == Who::kTarget;
        std::atomic<bool> ready{false}, release{false};
        ScriptedTarget target(
            [&](int fd) {
                if (target_resets) {
                    SendAllBytes(fd, "answer", 6);
                    shutdown(fd, SHUT_WR);
                } else {
                    ReadBytes(fd, 3, 10);
                }
                ready = true;
                // Silent, its side open, until the case is over.
                testwait::Until([&] { return release.load(); }, 60, 20);
                if (target_resets) {
                    linger l{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                }
            },
            16, false);
        target.Start();
        RelayService server, client;
        int fd = -1;
        std::unique_ptr<TlsClient> tls_client;
        if (c.who == Who::kTlsClientOfServerRelay) {
            ServerRelay(server, target.port());
            server.Start(true);
            ASSERT_TRUE(WaitListening(server.s.cfg.server_recv_port));
            tls_client = OpenTlsClient(server.s.cfg.server_recv_port);
            tls_client->Send({'a', 's', 'k'});
            std::vector<uint8_t> notice;
            tls_client->krsec.TlsShutdown(notice);
            ASSERT_FALSE(notice.empty());
            fd = tls_client->sock.GetSendSock();
            ASSERT_TRUE(SendAllBytes(fd, notice.data(), notice.size()));
        } else {
            fd = DialRelay(Pair(server, client, target.port(), c.tls));
            ASSERT_GE(fd, 0);
            if (!target_resets) {
                ASSERT_TRUE(SendAllBytes(fd, "ask", 3));
            }
            if (c.who == Who::kClient) shutdown(fd, SHUT_WR);
        }
        ASSERT_TRUE(testwait::Until([&] { return ready.load(); }, 10));
        // The stop record of the relay the resetting side is a side of.
        const std::string stop_record = std::string("Остановлен поток: TLS ") +
                                        (c.who == Who::kClient || c.who == Who::kClientWithoutEnd ? "клиента" : "сервера");
        if (target_resets) {
            // The client has the answer and its end; then the target goes.
            EXPECT_EQ(ReadUntilEnd(fd).size(), 6u);
            release = true;
        } else if (tls_client != nullptr) {
            // Its socket closes with the client, by a reset.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            tls_client.reset();
            fd = -1;
        } else {
            nettest::ResetClose(fd);
            fd = -1;
        }
        EXPECT_TRUE(testwait::Until(
            [&] { return Occurrences(Report().substr(mark), stop_record) >= 1; }, 10))
            << "no \"" << stop_record << "\" 10 s after the reset";
        release = true;
        if (fd >= 0) close(fd);
        EXPECT_LT(client.Stop(), 4.0);
        EXPECT_LT(server.Stop(), 4.0);
    }
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}

// The server relay's TLS client sends good records, then a damaged one,
// while the target does not read yet: the session fails (its error record)
// once the relay reaches the damaged record, and the target, reading late,
// still gets every byte of the good records the relay took for it.
TEST_F(RelayHalfClose, ASessionThatFailsStillDeliversWhatItTook) {
    const std::vector<uint8_t> good = svctest::Pattern(2 << 20, 6);
    std::atomic<bool> failed{false};
    std::atomic<size_t> target_got{0};
    std::atomic<bool> target_done{false};
    ScriptedTarget target(
        [&](int fd) {
            testwait::Until([&] { return failed.load(); }, 30, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            target_got = ReadUntilEnd(fd).size();
            target_done = true;
        },
        16, false);
    target.Start();
    RelayService server;
    ServerRelay(server, target.port());
    server.Start(true);
    ASSERT_TRUE(WaitListening(server.s.cfg.server_recv_port));
    std::unique_ptr<TlsClient> c = OpenTlsClient(server.s.cfg.server_recv_port);
    c->Send(good);
    const std::vector<uint8_t> more = {'m', 'o', 'r', 'e'};
    std::vector<uint8_t> damaged;
    c->krsec.TlsWrite(more.data(), more.size(), [&](const uint8_t* r, size_t n) { damaged.assign(r, r + n); });
    ASSERT_GT(damaged.size(), 8u);
    damaged[damaged.size() - 3] ^= 0x55;
    ASSERT_TRUE(SendAllBytes(c->sock.GetSendSock(), damaged.data(), damaged.size()));
    failed = true;
    EXPECT_TRUE(testwait::Until([&] { return target_done.load(); }));
    EXPECT_EQ(target_got.load(), good.size());
    EXPECT_TRUE(testwait::Until([&] { return MainLog().find("KRSEC_TlsSessionRead") != std::string::npos; }));
    EXPECT_LT(server.Stop(), 4.0);
}

