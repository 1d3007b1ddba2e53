// The connection object: descriptors and their hand-over, the blocking
// switch, addresses, binding with retries, listening, lookups, polls,
// accepting, connecting and plain transfers.

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "net_test_util.h"
#include "test_env.h"
#include "qm_socket.h"

using namespace nettest;

namespace {

// F_GETFD only asks the descriptor table, so the check has no effect on the descriptor. The kernel
// hands out closed numbers again, so ask before anything else opens a descriptor, or a closed one
// will look open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// On a closed descriptor F_GETFL gives -1, which has the O_NONBLOCK bit set, so the answer is
// false, the same as for a non-blocking one. Where that matters, check first that the descriptor
// is open.
bool IsBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// A failed getsockopt counts as false, so a true answer also shows that fd is a live TCP socket.
bool SendsAtOnce(int fd) {
    int on = 0;
    socklen_t len = sizeof(on);
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// Counts the pauses between bind attempts. A bind that succeeds after n pauses took n + 1
// attempts.
int g_sleeps = 0;
uint64_t g_last_pause = 0;
// Returns at once and reports success, so a retry loop runs through all its pauses without
// waiting. The pause is in microseconds.
int CountingSleep(uint64_t micro) {
    ++g_sleeps;
    g_last_pause = micro;
    return 0;
}

// The sleep function and the retry settings outlive a single QmSocket, so TearDown puts both back.
// It runs even when an ASSERT ends the test early, so a test may call QmSetSleep or QmSetBindRetry
// in its body without cleaning up itself.
class BindSeam : public ::testing::Test {
protected:
    void SetUp() override {
        g_sleeps = 0;
        g_last_pause = 0;
        QmSetSleep(CountingSleep);
    }
    void TearDown() override {
        QmSetSleep(nullptr);
        QmResetBindRetry();
    }
};

}  // namespace

TEST(SocketObject, NewObjectHasNoDescriptorsAndDefaultTimeouts) {
    QmSocket s;
    EXPECT_EQ(s.m_sock, -1);
    EXPECT_EQ(s.m_recv_sock, -1);
    EXPECT_EQ(s.m_raw_sock, -1);
    EXPECT_EQ(s.m_tun_sock, -1);
    EXPECT_EQ(s.m_input_timeout, 15u);
    EXPECT_EQ(s.m_output_timeout, 15u);
    EXPECT_EQ(s.m_con_err, 0);
    EXPECT_FALSE(s.m_turn_off_tls);
    EXPECT_FALSE(s.m_is_listen);
    EXPECT_EQ(s.m_limit_auth + s.m_limit_inactive + s.m_reset_timeout, 0);
    EXPECT_EQ(s.m_begin_time_for_auth + s.m_begin_time_for_inactive + s.m_begin_time_for_reset, 0);
}

TEST(SocketObject, ExtendedDebugRowsOnlyWhenSwitchedOn) {
    const std::string log = MakeTempDir("sockdebug") + "/debug_socket.log";
    QmSocket s;
    s.SetDebugLogFile(log.c_str());
    s.SetDebugLog(true, false);
    s.SetInputTimeout(5);  // the extended log is still off: nothing is written
    // The log must not even be created while the second switch is off, so the check is on the file
    // and not on its text.
    EXPECT_FALSE(QmFile().IsFile(log));
    s.SetDebugLog(true, true);
    s.SetInputTimeout(6);
    std::string text;
    QmFile().ReadFileString(log, text);
    EXPECT_NE(text.find("____DEBUG____"), std::string::npos);
    EXPECT_NE(text.find("QmSocket::SetInputTimeout.m_input_timeout: 6\n"), std::string::npos) << text;
    // The value 5 was set while the extended log was off. Its row must not turn up later either,
    // which would mean that rows were kept back and written once the switch came on.
    EXPECT_EQ(text.find(": 5\n"), std::string::npos);
}

TEST(SocketObject, InitReplacesMainAndAcceptedButKeepsRawAndTun) {
    QmSocket s;
    s.Init();
    int old_main = s.m_sock;
    ASSERT_GE(old_main, 0);
    // Non-blocking from its creation: every wait on it is a step's.
    EXPECT_FALSE(IsBlocking(old_main));
    EXPECT_NE(fcntl(old_main, F_GETFD) & FD_CLOEXEC, 0);
    auto [c, a] = TcpPair();
    s.SetRecvSock(a);
    // The two ends of a pipe serve as the raw and the tun descriptor: here they are only stored
    // and closed, so any open descriptor will do, and no root rights are needed.
    int raw[2];
    ASSERT_EQ(pipe2(raw, O_CLOEXEC), 0);
    s.m_raw_sock = raw[0];
    s.m_tun_sock = raw[1];

    s.Init();
    // Not compared with old_main: the kernel gives out the lowest free number, so the new socket
    // may well carry the number of the one just closed.
    EXPECT_GE(s.m_sock, 0);
    EXPECT_EQ(s.m_recv_sock, -1);
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(raw[0]));
    EXPECT_TRUE(IsOpen(raw[1]));

    // Clear goes further than Init and closes the raw and tun descriptors as well. Code that must
    // keep them over a reconnect has to call Init.
    s.Clear();
    EXPECT_EQ(s.m_sock, -1);
    EXPECT_EQ(s.m_raw_sock, -1);
    EXPECT_EQ(s.m_tun_sock, -1);
    EXPECT_FALSE(IsOpen(raw[0]));
    EXPECT_FALSE(IsOpen(raw[1]));
    // The client end was never given to s, so the test closes it itself.
    close(c);
}

TEST(SocketObject, HandOverDoesNotCloseAndClearKeepsIdleAndAgeClocks) {
    auto [c, a] = TcpPair();
    {
        QmSocket listener;
        listener.SetRecvSock(a);
        QmSocket worker;
        worker.SetRecvSock(listener.GetRecvSock());
        // For a moment both objects hold the same number. The listener must forget it before its
        // Clear, which would otherwise close the connection under the worker.
        listener.SetRecvSock(-1);
        listener.Clear();
        EXPECT_TRUE(IsOpen(a));
        worker.SetInputTimeout(3);
        worker.SetLimitAuth(10);
        worker.SetLimitInactive(20);
        worker.SetResetTimeout(30);
        // Three different values, so that a clock that is reset or copied in place of another
        // shows up in the checks below.
        worker.m_begin_time_for_auth = 111;
        worker.m_begin_time_for_inactive = 222;
        worker.m_begin_time_for_reset = 333;
        worker.TurnOffTls();
        worker.Clear();
        EXPECT_FALSE(IsOpen(a));
        // Of the three clocks Clear resets only the one for auth. The limits, the input timeout
        // and the TLS switch are settings of the object and also survive, so an object used again
        // starts with the old ones.
        EXPECT_EQ(worker.m_begin_time_for_auth, 0);
        EXPECT_EQ(worker.m_begin_time_for_inactive, 222);
        EXPECT_EQ(worker.m_begin_time_for_reset, 333);
        EXPECT_EQ(worker.m_limit_auth, 10);
        EXPECT_EQ(worker.m_input_timeout, 3u);
        EXPECT_TRUE(worker.IsTurnOffTls());
    }
    close(c);
}

TEST(SocketObject, ClearSockOnNoneMakesNoCall) {
    QmSocket s;
    int fd = -1;
    s.ClearSock(fd);
    EXPECT_EQ(fd, -1);
    QmErr err;
    err.mess_1 = "head";
    // The caller fills in the first half of the error (mess_1, the operation) and the check adds
    // the second (mess_2 and func_2, the step that failed). The caller's half must come through
    // unchanged.
    QmErr e = CatchErr([&] { s.IfErrSock(err); });
    EXPECT_EQ(e.mess_1, "head");
    EXPECT_EQ(e.mess_2, "Не выполнена инициализация соединения");
    EXPECT_EQ(e.func_2, "(sock < 0)");
    EXPECT_EQ(e.err_code, -1);
}

TEST(SocketObject, SetNonBlockKeepsOtherFlags) {
    std::string path = MakeTempDir("nb") + "/f";
    // O_APPEND is the witness here. F_SETFL replaces the whole set of changeable status flags, so
    // a call that wrote O_NONBLOCK alone would silently drop it.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    QmSocket s;
    // The return value is the flags as they were before the change, which lets a caller find out
    // the old mode and restore it.
    int before = s.SetNonBlock(fd, true);
    EXPECT_EQ(before & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    before = s.SetNonBlock(fd, false);
    EXPECT_NE(before & O_NONBLOCK, 0);
    int now = fcntl(fd, F_GETFL);
    EXPECT_EQ(now & O_NONBLOCK, 0);
    EXPECT_NE(now & O_APPEND, 0);
    close(fd);

    // fd was closed just above and nothing has been opened since, so fcntl fails with EBADF.
    QmErr e = CatchErr([&] { s.SetNonBlock(fd, true); });
    EXPECT_EQ(e.mess_1, "Ошибка установки блокирующего сокет параметра");
    EXPECT_EQ(e.func_1, "SetNonBlock");
    EXPECT_EQ(e.func_2, "fcntl");
    EXPECT_EQ(e.err_code, EBADF);
}

TEST(SocketObject, SetAddress) {
    QmSocket s;
    struct Case {
        const char* ip;
        const char* want;  // nullptr: refused
    } cases[] = {{"", "0.0.0.0"}, {"10.1.2.3", "10.1.2.3"}, {"127.1", "127.0.0.1"}, {"10.1.2.300", nullptr},
                 {"host.example", nullptr}};
    for (const auto& c : cases) {
        QmErr err;
        err.mess_1 = "head";
        sockaddr_in a{};
        if (c.want) {
            s.SetAddress(err, c.ip, 8080, a);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
            EXPECT_STREQ(text, c.want) << c.ip;
            EXPECT_EQ(a.sin_family, AF_INET);
            EXPECT_EQ(ntohs(a.sin_port), 8080);
        } else {
            QmErr e = CatchErr([&] { s.SetAddress(err, c.ip, 8080, a); });
            EXPECT_EQ(e.mess_1, "head") << c.ip;
            EXPECT_EQ(e.mess_2, "Не удалось преобразовать IP адрес из строки в число");
            EXPECT_EQ(e.func_2, "inet_aton");
        }
    }
}

TEST_F(BindSeam, HeldPortIsTriedThirteenTimesThenFailsWithAddressInUse) {
    QmSocket holder;
    holder.Init();
    // Port 0 lets the kernel pick a free port, so the test doesn't depend on a fixed one.
    // LocalPort then reads which it was.
    holder.BindAndListen("127.0.0.1", 0);
    uint16_t port = LocalPort(holder.m_sock);
    ASSERT_NE(port, 0);

    QmSocket s;
    s.Init();
    QmErr e = CatchErr([&] { s.BindAndListen("127.0.0.1", port); });
    // Pauses lie only between attempts, so 13 attempts make 12 of them and none follows the last.
    // With real pauses of 10 seconds each this would take 120 seconds.
    EXPECT_EQ(g_sleeps, 12);  // 13 attempts
    EXPECT_EQ(g_last_pause, 10u * 1000 * 1000);
    EXPECT_EQ(e.err_code, EADDRINUSE);
    EXPECT_EQ(e.mess_1, "Ошибка подключения IP адреса к созданному сетевому соединению");
    EXPECT_EQ(e.func_1, "BindExt");
    EXPECT_EQ(e.mess_2, "Не удалось привязать IP адрес к соединению");
    EXPECT_EQ(e.func_2, "bind");
    EXPECT_EQ(e.opt_param, "127.0.0.1");
    EXPECT_EQ(e.uint32_param, port);
    EXPECT_EQ(e.num_param, s.m_sock);
    // A failed bind leaves the object with its socket open and still non-blocking, but not marked
    // as listening. Closing it is left to the owner.
    EXPECT_FALSE(s.m_is_listen);
    EXPECT_TRUE(IsOpen(s.m_sock));
    EXPECT_FALSE(IsBlocking(s.m_sock));
}

TEST_F(BindSeam, PortFreedDuringRetriesIsTakenAndOtherErrorsFailAtOnce) {
    QmSetBindRetry(12, 1);
    uint16_t port = 0;
    // Static, so that the lambda below can use it without a capture.
    static int holder_fd = -1;
    holder_fd = Listener(port);
    QmSetSleep([](uint64_t) {
        ++g_sleeps;
        // Attempts one to three find the port held. The third pause frees it and the fourth
        // attempt gets it, which leaves the count at 3.
        if (g_sleeps == 3) close(holder_fd);
        return 0;
    });
    QmSocket s;
    s.Init();
    s.BindAndListen("127.0.0.1", port);
    EXPECT_EQ(g_sleeps, 3);
    EXPECT_TRUE(s.m_is_listen);
    EXPECT_EQ(LocalPort(s.m_sock), port);

    g_sleeps = 0;
    QmSocket t;
    t.Init();
    // Not an address of this host: no retry.
    QmErr e = CatchErr([&] { t.BindAndListen("192.0.2.77", 0); });
    // Waiting doesn't bring a missing address to the host, so this error is reported after a
    // single attempt, unlike a port in use.
    EXPECT_EQ(g_sleeps, 0);
    EXPECT_EQ(e.err_code, EADDRNOTAVAIL);

    // Without Init there is no socket, and the descriptor is checked before anything is bound.
    QmSocket u;
    e = CatchErr([&] { u.BindAndListen("", 0); });
    EXPECT_EQ(e.func_2, "(sock < 0)");
}

TEST_F(BindSeam, ConnectionsOfAnEndedListenerDoNotHoldItsPort) {
    uint16_t port = 0;
    {
        // Declared in its own block, so that its life ends before the second object binds to the
        // same port.
        QmSocket first;
        first.Init();
        first.BindAndListen("127.0.0.1", 0);
        port = LocalPort(first.m_sock);
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        int served = -1;
        // The listener is non-blocking from its Init, so accept may return -1 until the connection
        // is queued. Hence the loop.
        testwait::Until([&] { return (served = accept(first.m_sock, nullptr, nullptr)) >= 0; });
        ASSERT_GE(served, 0);
        // The listener's side closes first: its connection waits in TIME_WAIT.
        close(served);
        // The client's close comes after, never first (either order keeps
        // the listener's side in TIME_WAIT; the pause keeps it plain).
        usleep(50000);
        close(client);
    }
    // With no retries the first attempt has to succeed, so the test can't pass by waiting until
    // TIME_WAIT is over.
    QmSetBindRetry(0, 1);
    QmSocket again;
    again.Init();
    again.BindAndListen("127.0.0.1", port);
    EXPECT_TRUE(again.m_is_listen);
    EXPECT_EQ(g_sleeps, 0);
}

TEST(SocketObject, FailedListenLeavesObjectNotListening) {
    QmSocket s;
    QmErr e = CatchErr([&] { s.ListenExt(-1, 5); });
    EXPECT_EQ(e.mess_1, "Ошибка установки ожидания");
    EXPECT_EQ(e.func_2, "listen");
    EXPECT_EQ(e.num_2_param, 5);
    EXPECT_EQ(e.err_code, EBADF);
    EXPECT_FALSE(s.m_is_listen);
    // RecvAccept asks m_is_listen first, so on an object whose listen failed it raises an error
    // and doesn't wait for connections.
    e = CatchErr([&] { s.RecvAccept(); });
    EXPECT_EQ(e.mess_1, "Ошибка получения сокета чтения данных");
    EXPECT_EQ(e.func_2, "(!m_is_listen)");
}

TEST(SocketObject, LookupsAppend) {
    QmSocket s;
    // The entry placed beforehand shows that the lookups add to the list and don't clear it. A
    // caller that wants only new results must pass an empty one.
    std::vector<std::string> ips{"keep"};
    s.GetLocalIps(ips);
    EXPECT_EQ(ips.front(), "keep");
    EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());

    std::vector<std::string> named{"keep"};
    s.GetIps("127.0.0.1", named);
    // Exactly one new entry. getaddrinfo can return the same address once for each socket type,
    // and such repeats must not reach the list.
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[1], "127.0.0.1");

    std::vector<std::string> none{"keep"};
    QmErr e = CatchErr([&] { s.GetIps("", none); });
    EXPECT_EQ(e.mess_1, "Ошибка получения IP адресов из доменного имени");
    EXPECT_EQ(e.func_2, "getaddrinfo");
    EXPECT_NE(e.err_code, 0);
    EXPECT_FALSE(e.err_description.empty());
    // A failed lookup leaves the caller's list as it was.
    EXPECT_EQ(none.size(), 1u);
}

TEST(SocketObject, SprintfBuf) {
    std::vector<uint8_t> b(17);
    // The 17th byte is 0xF0 + 16 = 0x100, which the cast cuts to 0x00. That is why the second row
    // of the dump below reads 00.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xF0 + i);
    std::string line16;
    for (int i = 0; i < 16; ++i) {
        char g[4];
        snprintf(g, sizeof(g), "%02X ", 0xF0 + i);
        line16 += g;
    }
    EXPECT_EQ(QmSocket::SprintfBuf(b.data(), 0), "\n");
    EXPECT_EQ(QmSocket::SprintfBuf(b.data(), 2), "F0 F1 \n");
    // A full row of 16 bytes ends with one line break and no empty row after it. Only a 17th byte
    // starts a new row.
    EXPECT_EQ(QmSocket::SprintfBuf(b.data(), 16), line16 + "\n");
    EXPECT_EQ(QmSocket::SprintfBuf(b.data(), 17), line16 + "\n00 \n");
    std::vector<uint8_t> d(3, 7);
    QmSocket::ClearMem(d.data(), 2);
    EXPECT_EQ(d, (std::vector<uint8_t>{0, 0, 7}));
    uint8_t src[2] = {9, 8};
    QmSocket::CopyMem(d.data() + 1, src, 2);
    EXPECT_EQ(d, (std::vector<uint8_t>{0, 9, 8}));
}

// ---- polls, accept, connect, transfers ----------------------------------

TEST(SocketTransfer, ConnectToClosedPortGivesRefusedInSendPoll) {
    QmSocket s;
    s.SetOutputTimeout(5);
    s.Init();
    // Connect doesn't fail here although nobody listens. On a non-blocking socket it only starts
    // the connection, and SendPoll learns the outcome, returns false and leaves the reason in
    // m_con_err.
    s.Connect("127.0.0.1", ClosedPort());
    EXPECT_FALSE(IsBlocking(s.m_sock));
    EXPECT_FALSE(s.SendPoll(s.m_sock));
    EXPECT_EQ(s.m_con_err, ECONNREFUSED);
    // The end of the connect leaves it non-blocking.
    EXPECT_FALSE(IsBlocking(s.m_sock));

    // The socket error is reported once; a plain send on the dead socket ends
    // the exchange with the code for a failed send.
    QmSocket t;
    t.Init();
    t.Connect("127.0.0.1", ClosedPort());
    // SendPoll is skipped on purpose, so the send is the first to meet the refusal.
    EXPECT_EQ(CatchExit([&] { t.ConnSend(t.m_sock, {1, 2, 3}); }), QMSK_EXIT_CLOSE_TIMEOUT);

    QmSocket u;
    QmErr e = CatchErr([&] { u.Connect("127.0.0.1", 1); });
    EXPECT_EQ(e.mess_1, "Ошибка установки соединения с сервером по IP адресу и порту");
    EXPECT_EQ(e.func_1, "Connect");
    EXPECT_EQ(e.func_2, "(sock < 0)");
    u.Init();
    e = CatchErr([&] { u.Connect("not-an-ip", 1); });
    EXPECT_EQ(e.func_2, "inet_aton");
    EXPECT_EQ(e.opt_param, "not-an-ip");
}

TEST(SocketTransfer, AcceptConnectAndExchange) {
    QmSocket server;
    // With a timeout of zero the wait in RecvAccept becomes a plain look, so the call below
    // returns at once.
    server.SetInputTimeout(0);
    server.Init();
    server.BindAndListen("127.0.0.1", 0);
    uint16_t port = LocalPort(server.m_sock);
    // Nothing waiting: false at once, accepted descriptor untouched.
    server.m_recv_sock = -1;
    EXPECT_FALSE(server.RecvAccept());
    EXPECT_EQ(server.m_recv_sock, -1);

    QmSocket client;
    client.Init();
    client.Connect("127.0.0.1", port);
    // This succeeds before the server accepts: the kernel completes the handshake for a listening
    // socket by itself and keeps the connection in its queue.
    ASSERT_TRUE(client.SendPoll(client.m_sock));
    server.SetInputTimeout(5);
    ASSERT_TRUE(server.RecvAccept());
    int first = server.m_recv_sock;
    // Non-blocking from its accept.
    EXPECT_FALSE(IsBlocking(first));
    EXPECT_NE(fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    // Both ends of an exchange send a small write at once, never waiting
    // for the peer's delayed ACK of the one before.
    EXPECT_TRUE(SendsAtOnce(first));
    EXPECT_TRUE(SendsAtOnce(client.m_sock));

    std::vector<uint8_t> big(3 * 1024 * 1024);
    // Since 7 is odd, the pattern repeats only after 256 bytes, so lost or swapped pieces of most
    // lengths show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> got;
    // Reads while SendAll writes. A send larger than the socket buffers can finish only if the
    // other end is drained meanwhile, so doing both in turn on one thread could stall.
    std::thread reader([&] { got = ReadBytes(first, big.size()); });
    EXPECT_TRUE(client.SendAll(client.m_sock, big));
    reader.join();
    EXPECT_EQ(got, big);
    // Empty data counts as sent before the descriptor is looked at, so even -1 is accepted.
    EXPECT_TRUE(client.SendAll(-1, {}));
    client.ConnSend(-1, {});  // nothing to send: no call at all

    // A second connection replaces (and closes) the first accepted one.
    QmSocket client2;
    client2.Init();
    client2.Connect("127.0.0.1", port);
    ASSERT_TRUE(client2.SendPoll(client2.m_sock));
    ASSERT_TRUE(server.RecvAccept());
    bool is_close = true;
    uint8_t buf[8];
    EXPECT_TRUE(client.RecvPoll(client.m_sock, is_close));
    EXPECT_EQ(client.Recv(client.m_sock, buf, sizeof(buf)), 0);  // the first one was closed

    // An orderly close shows as input, and the receive returns 0.
    client2.Clear();
    EXPECT_TRUE(server.RecvPoll(server.m_recv_sock, is_close));
    // is_close stays false for an orderly close. A reader therefore has to treat a Recv of 0 as
    // the end too and not rely on the flag alone.
    EXPECT_FALSE(is_close);
    EXPECT_EQ(server.Recv(server.m_recv_sock, buf, sizeof(buf)), 0);
}

// A send told that more follows keeps a short last piece back for it (a
// bulk stream in full segments); PushHeld sends it when nothing came.
TEST(SocketTransfer, ASendWithMoreToComeHoldsItsPieceUntilPushed) {
    QmSocket server;
    server.SetInputTimeout(5);
    server.Init();
    server.BindAndListen("127.0.0.1", 0);
    QmSocket client;
    client.Init();
    client.Connect("127.0.0.1", LocalPort(server.m_sock));
    ASSERT_TRUE(client.SendPoll(client.m_sock));
    ASSERT_TRUE(server.RecvAccept());
    const int fd = client.m_sock;
    // SIOCOUTQNSD counts the bytes not yet sent, leaving out those sent and awaiting an ACK. A
    // failed call gives -1, so it can't pass for an empty queue.
    auto unsent = [fd] {
        int n = -1;
        return ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
    };
    const uint8_t piece[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(client.SendNoWait(fd, piece, sizeof(piece), true), sizeof(piece));
    // Nothing is in flight, so nothing releases it: it stays unsent.
    EXPECT_EQ(unsent(), 10);
    client.PushHeld(fd);
    EXPECT_TRUE(WaitReadable(server.m_recv_sock, 10));
    EXPECT_EQ(unsent(), 0);
    // Without `more` a piece goes at once, and takes a held one along.
    ASSERT_EQ(client.SendNoWait(fd, piece, 4, true), 4u);
    ASSERT_EQ(client.SendNoWait(fd, piece, 4), 4u);
    // 18 bytes are the 10 of the first piece, which were waited for but not read, and the two
    // pieces of 4.
    EXPECT_TRUE(WaitReadable(server.m_recv_sock, 18));
    EXPECT_EQ(ReadBytes(server.m_recv_sock, 18).size(), 18u);
}

TEST(SocketTransfer, RecvPollOutcomes) {
    auto [c, a] = TcpPair();
    QmSocket s;
    s.SetInputTimeout(0);
    bool is_close = true;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.RecvPoll(a, is_close));
    EXPECT_FALSE(is_close);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

    WriteBytes(c, "x", 1);
    // From here data or a hang-up is expected, so the longer timeout is only an upper limit.
    // RecvPoll doesn't take the byte, which is still waiting when the reset comes.
    s.SetInputTimeout(5);
    EXPECT_TRUE(s.RecvPoll(a, is_close));
    EXPECT_FALSE(is_close);
    ResetClose(c);  // data waiting and a hang-up: the hang-up wins
    EXPECT_TRUE(s.RecvPoll(a, is_close));
    EXPECT_TRUE(is_close);
    close(a);

    // The number now names no open descriptor. poll itself doesn't fail for that but marks the
    // entry with POLLNVAL, so the error has to come from looking at revents.
    QmErr e = CatchErr([&] { s.RecvPoll(a, is_close); });
    EXPECT_EQ(e.mess_1, "Ошибка ожидания данных из сетевого соединения");
    EXPECT_EQ(e.func_2, "(m_fds[0].revents & POLLNVAL)");
}

TEST(SocketTransfer, RecvPoll2Outcomes) {
    auto [c1, a1] = TcpPair();
    auto [c2, a2] = TcpPair();
    QmSocket s;
    s.SetInputTimeout(0);
    // All three start as true, so the first call shows that it writes each of them even when it
    // times out.
    bool is_close = true, f1 = true, f2 = true;
    EXPECT_FALSE(s.RecvPoll2(a1, a2, is_close, f1, f2));
    EXPECT_FALSE(is_close || f1 || f2);
    s.SetInputTimeout(5);
    WriteBytes(c2, "y", 1);
    EXPECT_TRUE(s.RecvPoll2(a1, a2, is_close, f1, f2));
    EXPECT_FALSE(f1);
    EXPECT_TRUE(f2);
    WriteBytes(c1, "x", 1);
    EXPECT_TRUE(s.RecvPoll2(a1, a2, is_close, f1, f2));
    // The byte written to the second connection was never read, so that one is still ready beside
    // the first.
    EXPECT_TRUE(f1 && f2 && !is_close);
    ResetClose(c1);
    EXPECT_TRUE(s.RecvPoll2(a1, a2, is_close, f1, f2));
    EXPECT_TRUE(is_close);
    // A hang-up on either connection clears both ready flags, although the second still has its
    // byte waiting. The caller must look at is_close before the flags.
    EXPECT_FALSE(f1 || f2);
    close(a1);
    close(a2);
    close(c2);
}

TEST(SocketTransfer, SendToResetPeerIsAnErrorNotASignal) {
    // The default action of SIGPIPE ends the process. It is set here so that a signal ignored
    // elsewhere in the program can't hide a send that raises it. The old action is restored before
    // the checks.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction old {};
    sigaction(SIGPIPE, &dfl, &old);
    auto [c, a] = TcpPair();
    close(a);
    QmSocket s;
    std::vector<uint8_t> block(64 * 1024, 1);
    QmErr e = CatchErr([&] {
        // The first send usually succeeds, since the kernel only takes the data. The closed peer
        // answers it with a reset, and a later send gets the error. The bound of 100 keeps the
        // test finite.
        for (int i = 0; i < 100; ++i) {
            s.SendAll(c, block);
            // Paced, so that the peer's reset comes back between two sends.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(e.mess_1, "Ошибка отправки данных в сетевое соединение");
    EXPECT_EQ(e.func_1, "Send");
    EXPECT_EQ(e.mess_2, "Ошибка функции записи данных");
    EXPECT_EQ(e.func_2, "send");
    EXPECT_TRUE(e.err_code == EPIPE || e.err_code == ECONNRESET) << e.err_code;
    close(c);
}

TEST(SocketTransfer, PeerThatStopsReadingEndsTheSendAfterTheOutputTimeout) {
    auto [c, a] = TcpPair();  // a never reads
    QmSocket s;
    s.SetOutputTimeout(1);
    // More than the socket buffers of both ends are expected to take, so the send stalls part way
    // and has to wait.
    std::vector<uint8_t> block(8 * 1024 * 1024, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CatchExit([&] { s.ConnSend(c, block); }), QMSK_EXIT_CLOSE_TIMEOUT);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A little under the timeout of one second, to allow for clock rounding. The upper bound shows
    // that the one second set here is used and not the default of 15.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    // The descriptor keeps its blocking mode for the sends that follow.
    EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
    // With the buffers full the send wait itself runs out: the same end code.
    EXPECT_EQ(CatchExit([&] { s.ConnSend(c, {1, 2, 3}); }), QMSK_EXIT_CLOSE_TIMEOUT);
    close(a);
    close(c);
}

TEST(SocketDebug, ExtendedRowsGoToTheSocketDebugLogOnlyWhenBothSwitchesAreOn) {
    std::string path = MakeTempDir("dbg") + "/debug_socket.log";
    QmSocket s;
    s.SetDebugLogFile(path.c_str());
    s.SetDebugLog(true, false);
    s.Init();
    EXPECT_FALSE(QmFile().IsFile(path));
    s.SetDebugLog(true, true);
    // The first Init left a socket in place, so this one has something to shut down and close
    // before it opens its own. Both steps must leave a row.
    s.Init();
    s.SetInputTimeout(7);
    std::string text;
    QmFile().ReadFileString(path, text);
    EXPECT_NE(text.find("____DEBUG____"), std::string::npos);
    EXPECT_NE(text.find("ClearSock.shutdown: "), std::string::npos);
    EXPECT_NE(text.find("Init.socket: " + std::to_string(s.m_sock)), std::string::npos);
    EXPECT_NE(text.find("QmSocket::SetInputTimeout.m_input_timeout: 7"), std::string::npos);
}
