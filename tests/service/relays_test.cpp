// The TLS relays over loopback with real TLS through the provider stand-in:
// the client relay against openssl s_server, openssl s_client through the
// server relay, the admission of certificate owners, both relays in a row,
// the start-up checks, and how sessions end on STOP and when a target dies.

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "movable_clock.h"
#include "relay_test_util.h"

using namespace relaytest;
using svctest::ReadText;

namespace {

// The subject of the test client's certificate as the admission list holds it.
const std::string kClientOwner = "CN=Клиент,O=Test,C=RU";

struct RelayFixture : ::testing::Test {
    static void SetUpTestSuite() {
        ASSERT_FALSE(TestPki().empty());
        client_owner = new QmKrsec;
        LoadKrsec(*client_owner, TestPki() + "/client");
    }
    static void TearDownTestSuite() {
        delete client_owner;
        client_owner = nullptr;
    }
    void SetUp() override {
        logs = MakeTempDir("logs");
        LogFileGlobal.SetLogFile((logs + "/main.log").c_str());
        LogFileGlobal.SetLogFileInput((logs + "/report.log").c_str());
    }
    void TearDown() override {
        LogFileGlobal.SetLogFileInput("");
        LogFileGlobal.SetLogFile("");
    }
    std::string MainLog() { return ReadText(logs + "/main.log"); }
    std::string Report() { return ReadText(logs + "/report.log"); }

    // A server relay with the server's keys, listening on a port of its own.
    void ServerRelay(RelayService& r, uint16_t target) {
        LoadKrsec(r.s.rig.m_krsec, TestPki() + "/server");
        r.s.cfg.server_recv_ip = "127.0.0.1";
        r.s.cfg.server_recv_port = ClosedPort();
        r.s.cfg.server_send_ip = "127.0.0.1";
        r.s.cfg.server_send_port = target;
    }
    void ClientRelay(RelayService& r, uint16_t remote) {
        LoadKrsec(r.s.rig.m_krsec, TestPki() + "/client");
        r.s.cfg.client_recv_ip = "127.0.0.1";
        r.s.cfg.client_recv_port = ClosedPort();
        r.s.cfg.client_send_ip = "127.0.0.1";
        r.s.cfg.client_send_port = remote;
        r.s.cfg.client_tls_server = "localhost";
    }

    // A server relay that needs a client certificate, in front of target,
    // and a client relay in front of it; true once both listen.
    bool StartPair(RelayService& server, RelayService& client, uint16_t target) {
        ServerRelay(server, target);
        server.s.cfg.server_need_cert = true;
        ClientRelay(client, server.s.cfg.server_recv_port);
        server.Start(true);
        client.Start(false);
        return WaitListening(server.s.cfg.server_recv_port) && WaitListening(client.s.cfg.client_recv_port);
    }

    static QmKrsec* client_owner;
    std::string logs;
};
QmKrsec* RelayFixture::client_owner = nullptr;

// A client key folder whose certificate the test root signs: the request
// made with the openssl options given (its subject), valid for days.
std::string SameRootLeaf(const char* tag, const std::string& request, const char* serial, int days = 3) {
    const std::string pki = TestPki(), dir = MakeTempDir(tag);
    const int made = RunShell(
        "umask 022 && cd '" + dir + "' && openssl req -new -utf8 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-keyout key.pem -out req.csr " + request + " 2>/dev/null && "
        "printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature,keyAgreement\\n' >ext.cnf && "
        "openssl x509 -req -in req.csr -CA '" + pki + "/ca.pem' -CAkey '" + pki + "/ca.key' -set_serial " + serial +
        " -days " + std::to_string(days) + " -extfile ext.cnf -out cert.pem 2>/dev/null && cp '" + pki + "/ca.pem' ca.pem");
    return made == 0 ? dir : std::string();
}

std::vector<uint8_t> RelayPattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

}  // namespace

TEST_F(RelayFixture, ServerRelayAdmitsOwnersByTheList) {
    EchoServer main_target, own_target;
    struct Case {
        bool need_cert, use_list, listed, use_server, everyone, tls_off;
        const char* result;  // "main", "own" or "refused"
    } cases[] = {
        {false, false, false, false, false, false, "main"},
        {true, false, false, false, false, false, "main"},
        {true, true, true, false, false, false, "main"},
        {true, true, true, true, false, false, "own"},
        {true, true, false, false, false, false, "refused"},
        {true, true, false, false, true, false, "main"},
        {false, true, true, true, false, false, "refused"},  // no certificate: nobody is listed
        {false, true, true, true, true, false, "main"},
        {true, true, true, true, false, true, "refused"},  // TLS off: no owner is known
        {true, false, false, false, false, true, "main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "need_cert=" << c.need_cert << " use_list=" << c.use_list
                                        << " listed=" << c.listed << " use_server=" << c.use_server
                                        << " everyone=" << c.everyone << " tls_off=" << c.tls_off);
        RelayService r;
        ServerRelay(r, main_target.port());
        QmConfig& cfg = r.s.cfg;
        cfg.server_need_cert = c.need_cert;
        cfg.server_use_list = c.use_list;
        cfg.admit_everyone = c.everyone;
        cfg.tls_turn_off = c.tls_off;
        if (c.listed) {
            // Listed in other letter case: the lookup ignores it.
            QmAdmit entry{"cn=КЛИЕНТ,o=test,c=ru", c.use_server, "127.0.0.1", "", own_target.port(), 0};
            entry.crc = AdmitKey(entry.subject);
            cfg.admit.push_back(entry);
        }
        std::remove((logs + "/main.log").c_str());
        std::remove((logs + "/report.log").c_str());
        r.Start(true);
        ASSERT_TRUE(WaitListening(cfg.server_recv_port));
        int main_before = main_target.accepted(), own_before = own_target.accepted();

        std::vector<uint8_t> hello = {'p', 'i', 'n', 'g'}, back;
        int rc = 0;
        if (c.tls_off) {
            int fd = DialRelay(cfg.server_recv_port);
            ASSERT_GE(fd, 0);
            SendAllBytes(fd, hello.data(), hello.size());
            back = ReadBytes(fd, hello.size(), 5);
            if (back.empty()) rc = -1;
            close(fd);
        } else {
            TlsClient client(*client_owner);
            ASSERT_TRUE(client.Open(cfg.server_recv_port));
            client.Send(hello);
            rc = client.Recv(hello.size(), back);
        }
        EXPECT_LT(r.Stop(), 4.0);
        ASSERT_FALSE(r.failed) << r.error.GetString();
        std::string main_log = MainLog();
        if (std::string(c.result) == "refused") {
            EXPECT_NE(rc, 0);
            EXPECT_TRUE(back.empty());
            EXPECT_EQ(main_target.accepted(), main_before);
            EXPECT_EQ(own_target.accepted(), own_before);
            EXPECT_NE(main_log.find("В списке допущенных нет имени владельца сертификата клиента"), std::string::npos);
            EXPECT_NE(main_log.find("!m_config->admit_everyone"), std::string::npos);
            // The refusal names the client and the listener; the report log
            // holds nothing of a connection that was never admitted.
            EXPECT_NE(main_log.find("Адрес клиента: 127.0.0.1:"), std::string::npos) << main_log;
            EXPECT_NE(main_log.find("адрес приема соединений: 127.0.0.1:" + std::to_string(cfg.server_recv_port)),
                      std::string::npos)
                << main_log;
            EXPECT_EQ(Report().find("TLS сервера"), std::string::npos) << Report();
            continue;
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(back, hello);
            bool own = std::string(c.result) == "own";
            EXPECT_EQ(main_target.accepted() - main_before, own ? 0 : 1);
            EXPECT_EQ(own_target.accepted() - own_before, own ? 1 : 0);
            EXPECT_EQ(main_log.find("____ERROR____"), std::string::npos) << main_log;
        }
        std::string report = Report();
        EXPECT_EQ(report.find("Владелец сертификата") != std::string::npos, c.need_cert) << report;
        if (c.need_cert && !c.tls_off) {
            EXPECT_NE(report.find("Владелец сертификата: " + kClientOwner), std::string::npos);
        }
        EXPECT_NE(report.find("Запущен поток: TLS сервера\nНомер: 0"), std::string::npos);
        EXPECT_NE(report.find("Остановлен поток: TLS сервера"), std::string::npos);
    }
}

TEST_F(RelayFixture, ClientRelayTalksToOpensslServer) {
    uint16_t remote = ClosedPort();
    std::string pki = TestPki();
    std::string out = logs + "/s_server.out";
    Child server("openssl s_server -quiet -rev -accept " + std::to_string(remote) + " -cert " + pki +
                     "/server/cert.pem -key " + pki + "/server/key.pem -CAfile " + pki + "/ca.pem -Verify 1",
                 out);
    RelayService r;
    ClientRelay(r, remote);
    // The server's own output is buffered: its listening socket tells when it is up.
    const std::string listening = "ss -Hltn 'sport = :" + std::to_string(remote) + "' | grep -q .";
    ASSERT_TRUE(testwait::Until([&] { return system(listening.c_str()) == 0; })) << ReadText(out);
    r.Start(false);
    ASSERT_TRUE(WaitListening(r.s.cfg.client_recv_port));
    for (int round = 0; round < 2; ++round) {
        int fd = DialRelay(r.s.cfg.client_recv_port);
        ASSERT_GE(fd, 0);
        std::string line = "hello relay\n";
        SendAllBytes(fd, line.data(), line.size());
        std::vector<uint8_t> back = ReadBytes(fd, line.size());
        EXPECT_EQ(std::string(back.begin(), back.end()), "yaler olleh\n");
        close(fd);
    }
    EXPECT_LT(r.Stop(), 4.0);
    EXPECT_FALSE(r.failed) << r.error.GetString();
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
    std::string report = Report();
    EXPECT_NE(report.find("Запущен поток: TLS клиента"), std::string::npos);
    EXPECT_NE(report.find("Количество отправленных байт: 12\nКоличество принятых байт: 12"), std::string::npos)
        << report;
}

TEST_F(RelayFixture, OpensslClientThroughServerRelay) {
    EchoServer target;
    RelayService r;
    ServerRelay(r, target.port());
    r.s.cfg.server_need_cert = true;
    r.s.cfg.server_use_list = true;
    QmAdmit entry{kClientOwner, false, "", "", 0, 0};
    entry.crc = AdmitKey(entry.subject);
    r.s.cfg.admit.push_back(entry);
    r.Start(true);
    ASSERT_TRUE(WaitListening(r.s.cfg.server_recv_port));
    std::string pki = TestPki();
    std::string out = logs + "/s_client.out";
    // The client's input stays open until the echo is back (or 15 s pass):
    // s_client ends the session as soon as its input ends.
    int rc = RunShell("(printf 'through the relay\\n'; for i in $(seq 150); do grep -q 'through the relay' " + out +
                      " 2>/dev/null && break; sleep 0.1; done) | timeout 20 openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" +
                      std::to_string(r.s.cfg.server_recv_port) + " -cert " + pki + "/client/cert.pem -key " + pki +
                      "/client/key.pem -CAfile " + pki + "/ca.pem -verify_return_error >" + out + " 2>" + out + ".err");
    EXPECT_EQ(rc, 0);
    EXPECT_NE(ReadText(out).find("through the relay"), std::string::npos) << ReadText(out) << ReadText(out + ".err") << MainLog();
    EXPECT_LT(r.Stop(), 4.0);
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}

TEST_F(RelayFixture, CertificateValidUntil2060IsAdmitted) {
    // A client certificate whose end date is a GeneralizedTime.
    const std::string dir = SameRootLeaf("late", "-subj '/C=RU/O=Test/CN=Late'", "0x77", 12500);
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(RunShell("openssl x509 -in '" + dir + "/cert.pem' -noout -enddate | grep -q ' 20[5-9][0-9] '"), 0);
    QmKrsec late;
    LoadKrsec(late, dir);

    EchoServer target;
    RelayService r;
    ServerRelay(r, target.port());
    r.s.cfg.server_need_cert = true;
    r.s.cfg.server_use_list = true;
    QmAdmit entry{"CN=Late,O=Test,C=RU", false, "", "", 0, 0};
    entry.crc = AdmitKey(entry.subject);
    r.s.cfg.admit.push_back(entry);
    r.Start(true);
    ASSERT_TRUE(WaitListening(r.s.cfg.server_recv_port));
    TlsClient client(late);
    ASSERT_TRUE(client.Open(r.s.cfg.server_recv_port));
    std::vector<uint8_t> hello = {'l', 'a', 't', 'e'}, back;
    client.Send(hello);
    EXPECT_EQ(client.Recv(hello.size(), back), 0);
    EXPECT_EQ(back, hello);
    r.Stop();
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
    EXPECT_NE(Report().find("Владелец сертификата: CN=Late,O=Test,C=RU"), std::string::npos);
}

// A certificate from the same root whose only attribute is a common name
// holding ",O=Test,C=RU" has the owner text of the listed client, and is
// refused; the refusal names it with the commas of its value escaped.
TEST_F(RelayFixture, AForgedOwnerFromTheSameRootIsRefused) {
    const std::string dir = SameRootLeaf("forged", "-subj '/CN=Клиент,O=Test,C=RU'", "0x78");
    ASSERT_FALSE(dir.empty());
    QmKrsec forged;
    LoadKrsec(forged, dir);

    EchoServer target;
    RelayService r;
    ServerRelay(r, target.port());
    r.s.cfg.server_need_cert = true;
    r.s.cfg.server_use_list = true;
    QmAdmit entry{kClientOwner, false, "", "", 0, 0};
    entry.crc = AdmitKey(entry.subject);
    r.s.cfg.admit.push_back(entry);
    r.Start(true);
    ASSERT_TRUE(WaitListening(r.s.cfg.server_recv_port));
    int before = target.accepted();
    {
        TlsClient client(forged);
        ASSERT_TRUE(client.Open(r.s.cfg.server_recv_port));
        std::vector<uint8_t> hello = {'f', 'a', 'k', 'e'}, back;
        client.Send(hello);
        EXPECT_NE(client.Recv(hello.size(), back), 0);
        EXPECT_TRUE(back.empty());
    }
    EXPECT_LT(r.Stop(), 4.0);
    EXPECT_EQ(target.accepted(), before);
    const std::string log = MainLog();
    EXPECT_NE(log.find("В списке допущенных нет имени владельца сертификата клиента"), std::string::npos) << log;
    EXPECT_NE(log.find("CN=Клиент\\,O=Test\\,C=RU"), std::string::npos) << log;
    // A refused connection leaves nothing in the report log.
    EXPECT_EQ(Report().find("Владелец сертификата"), std::string::npos) << Report();
}

// A certificate from the same root whose owner the parser refuses (its name
// is a BMPString): the refusal names the client and the listener, like any
// other refusal.
TEST_F(RelayFixture, ACertificateTheParserRefusesIsNamed) {
    const std::string conf = MakeTempDir("bmp_req") + "/req.cnf";
    std::ofstream(conf) << "[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\nprompt=no\n[dn]\nCN=Bmp peer\n";
    const std::string dir = SameRootLeaf("bmp", "-config '" + conf + "'", "0x79");
    ASSERT_FALSE(dir.empty());
    QmKrsec bmp;
    LoadKrsec(bmp, dir);
    EchoServer target;
    RelayService r;
    ServerRelay(r, target.port());
    r.s.cfg.server_need_cert = true;
    r.Start(true);
    ASSERT_TRUE(WaitListening(r.s.cfg.server_recv_port));
    {
        TlsClient client(bmp);
        ASSERT_TRUE(client.Open(r.s.cfg.server_recv_port));
        std::vector<uint8_t> hello = {'b', 'm', 'p'}, back;
        client.Send(hello);
        EXPECT_NE(client.Recv(hello.size(), back), 0);
    }
    EXPECT_LT(r.Stop(), 4.0);
    EXPECT_EQ(target.accepted(), 0);
    const std::string log = MainLog();
    EXPECT_NE(log.find("Ошибка получения имени владельца сертификата"), std::string::npos) << log;
    EXPECT_NE(log.find("Адрес клиента: 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("адрес приема соединений: 127.0.0.1:" + std::to_string(r.s.cfg.server_recv_port)),
              std::string::npos)
        << log;
    EXPECT_EQ(Report().find("TLS сервера"), std::string::npos) << Report();
}

// A remote server whose certificate another root signed: the client relay
// says so with the error that every dialler of the service gives, naming
// the server dialled and the local program's connection.
TEST_F(RelayFixture, ClientRelayNamesARemoteServerItCannotTrust) {
    QmSocket rogue;
    rogue.Init();
    rogue.BindAndListen("127.0.0.1", 0);
    rogue.SetInputTimeout(1);
    const uint16_t remote = LocalPort(rogue.GetSendSock());
    QmKrsec rogue_keys;
    LoadKrsec(rogue_keys, TestPki() + "/rogue");
    std::atomic<bool> done{false};
    std::thread server([&] {
        QmSignal sig;
        while (!done) {
            try {
                if (rogue.RecvAccept()) rogue.TlsServerAuth(&sig, rogue_keys, false);
            } catch (...) {
            }
            rogue.ClearRecvSock();
        }
    });
    RelayService r;
    ClientRelay(r, remote);
    r.Start(false);
    ASSERT_TRUE(WaitListening(r.s.cfg.client_recv_port));
    const int fd = DialRelay(r.s.cfg.client_recv_port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedByPeer(fd));
    EXPECT_TRUE(testwait::Until([&] { return MainLog().find("____ERROR____") != std::string::npos; }));
    EXPECT_LT(r.Stop(), 4.0);
    done = true;
    server.join();
    close(fd);
    const std::string log = MainLog();
    EXPECT_NE(log.find("Ошибка выполнения потока TLS клиента"), std::string::npos) << log;
    EXPECT_NE(log.find("Ошибка установки защищенного TLS соединения"), std::string::npos) << log;
    EXPECT_NE(log.find("\n127.0.0.1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\n" + std::to_string(remote) + " [0x"), std::string::npos) << log;
    EXPECT_NE(log.find("адрес приема соединений: 127.0.0.1:" + std::to_string(r.s.cfg.client_recv_port)),
              std::string::npos)
        << log;
    // The handshake's own error goes with it, its lines broken as the
    // record's own are.
    const size_t inner = log.find("\nОшибка TLS аутентификации\nОшибка функции TLS аутентификации\n");
    EXPECT_NE(inner, std::string::npos) << log;
    EXPECT_NE(log.find("\nСертификат другой стороны не прошёл проверку\n", inner), std::string::npos) << log;
    EXPECT_EQ(log.find("\\x0A"), std::string::npos) << log;
}

// A remote server that refuses the connection at once: the record keeps its
// reason and says beside it, in words, what happened and where.
TEST_F(RelayFixture, ClientRelayNamesARemoteServerThatRefuses) {
    const uint16_t remote = ClosedPort();
    RelayService r;
    ClientRelay(r, remote);
    r.Start(false);
    ASSERT_TRUE(WaitListening(r.s.cfg.client_recv_port));
    const int fd = DialRelay(r.s.cfg.client_recv_port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedByPeer(fd));
    EXPECT_TRUE(testwait::Until([&] { return MainLog().find("____ERROR____") != std::string::npos; }));
    EXPECT_LT(r.Stop(), 4.0);
    close(fd);
    const std::string log = MainLog();
    EXPECT_NE(log.find("\nЗавершился таймаут установки защищенного TLS соединения\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\n111 [0x0000006F]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nСервер отказал в соединении: 127.0.0.1:" + std::to_string(remote) + " (" +
                       std::strerror(ECONNREFUSED) + ")\n"),
              std::string::npos)
        << log;
}

TEST_F(RelayFixture, BothRelaysCarryOneMebibyteUnchanged) {
    EchoServer target;
    RelayService server, client;
    ASSERT_TRUE(StartPair(server, client, target.port()));
    std::vector<uint8_t> data = RelayPattern(1 << 20);
    int fd = DialRelay(client.s.cfg.client_recv_port);
    ASSERT_GE(fd, 0);
    std::thread writer([&] { SendAllBytes(fd, data.data(), data.size()); });
    std::vector<uint8_t> back = ReadBytes(fd, data.size(), 30);
    writer.join();
    close(fd);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_LT(client.Stop(), 4.0);
    EXPECT_LT(server.Stop(), 4.0);
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
    EXPECT_NE(Report().find("Количество отправленных байт: 1048576\nКоличество принятых байт: 1048576"),
              std::string::npos);
}

// The connected TCP sockets of this process with a local port in `local` or
// a peer port in `peer`, and whether each sends small writes at once.
std::vector<bool> NoDelayOfSockets(const std::vector<uint16_t>& local, const std::vector<uint16_t>& peer) {
    std::vector<bool> found;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        const int fd = atoi(e->d_name);
        struct stat st {};
        if (e->d_name[0] == '.' || fd == dirfd(d) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0, listening = 0, on = 0;
        socklen_t len = sizeof(int);
        sockaddr_in me{}, them{};
        socklen_t me_len = sizeof(me), them_len = sizeof(them);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        len = sizeof(int);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len) != 0 || me.sin_family != AF_INET) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&them), &them_len) != 0) continue;
        auto in = [](const std::vector<uint16_t>& v, uint16_t p) { return std::find(v.begin(), v.end(), p) != v.end(); };
        if (!in(local, ntohs(me.sin_port)) && !in(peer, ntohs(them.sin_port))) continue;
        len = sizeof(int);
        found.push_back(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0);
    }
    closedir(d);
    return found;
}

// An interactive exchange through a relay pair must not wait for a delayed
// ACK (40 ms a time): every socket of both relays, accepted or connected,
// sends a small write at once.
TEST_F(RelayFixture, EverySocketOfThePairSendsSmallWritesAtOnce) {
    EchoServer target;
    RelayService server, client;
    ASSERT_TRUE(StartPair(server, client, target.port()));
    int fd = DialRelay(client.s.cfg.client_recv_port);
    ASSERT_GE(fd, 0);
    // Two small writes, then the answer: the whole road is up once it came.
    ASSERT_TRUE(SendAllBytes(fd, "ping", 4));
    ASSERT_TRUE(SendAllBytes(fd, "pong", 4));
    EXPECT_EQ(ReadBytes(fd, 8, 30).size(), 8u);
    // Accepted by the client relay, its connection to the server relay, the
    // server relay's accepted one and its connection to the target.
    const std::vector<bool> on = NoDelayOfSockets(
        {client.s.cfg.client_recv_port, server.s.cfg.server_recv_port},
        {server.s.cfg.server_recv_port, target.port()});
    close(fd);
    EXPECT_EQ(on.size(), 4u);
    EXPECT_EQ(std::count(on.begin(), on.end(), true), static_cast<long>(on.size()));
    EXPECT_LT(client.Stop(), 4.0);
    EXPECT_LT(server.Stop(), 4.0);
}

TEST_F(RelayFixture, StartUpChecks) {
    struct Case {
        bool server;
        std::function<void(QmConfig&)> change;
        const char* reason;
    } cases[] = {
        {false, [](QmConfig& c) { c.client_send_ip.clear(); },
         "Для работы протокола TLS необходимо в конфигурации задать IP адрес или доменное имя"},
        {false, [](QmConfig& c) { c.client_send_port = 0; },
         "Для работы протокола TLS необходимо в конфигурации задать номер порта"},
        {false, [](QmConfig& c) { c.client_tls_server.clear(); },
         "Для работы протокола TLS необходимо в конфигурации задать имя сервера для TLS"},
        {true, [](QmConfig& c) { c.without_key = true; },
         "Для работы протокола TLS в необходимо загружать ключ. Выключите параметр \"Без загрузки ключа\" в "
         "конфигурации"},
        {true, [](QmConfig& c) { c.is_crypto_init = false; },
         "Для работы протокола TLS необходимо в конфигурации включить загрузку криптографического контекста"},
    };
    for (const Case& c : cases) {
        RelayService r;
        ServerRelay(r, 1);
        r.s.cfg.client_send_ip = "127.0.0.1";
        r.s.cfg.client_send_port = 1;
        r.s.cfg.client_tls_server = "localhost";
        c.change(r.s.cfg);
        try {
            if (c.server)
                QmTlsRelaysTestSeam::RunTlsServer(r.relays);
            else
                QmTlsRelaysTestSeam::RunTlsClient(r.relays);
            ADD_FAILURE() << c.reason;
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, c.server ? "Ошибка запуска TLS сервера" : "Ошибка запуска TLS клиента");
            EXPECT_EQ(e.func_1, c.server ? "RunTlsServer" : "RunTlsClient");
            EXPECT_EQ(e.mess_2, c.reason);
        }
        EXPECT_EQ(QmTlsRelaysTestSeam::Pool(r.relays).m_server_socket.GetSendSock(), -1);  // failed before it listened
    }
    // Without the key the client relay starts all the same.
    RelayService r;
    ClientRelay(r, 1);
    r.s.cfg.without_key = true;
    r.Start(false);
    EXPECT_TRUE(WaitListening(r.s.cfg.client_recv_port));
    r.Stop();
    EXPECT_FALSE(r.failed);
}

TEST_F(RelayFixture, StopEndsIdleHandshakingAndBlockedWorkers) {
    EchoServer target;
    RelayService r;
    ServerRelay(r, target.port());
    r.Start(true);
    uint16_t port = r.s.cfg.server_recv_port;
    ASSERT_TRUE(WaitListening(port));
    size_t fds_before = OpenFds();

    {
        // Idle: a session that sends nothing.
        TlsClient idle(*client_owner);
        ASSERT_TRUE(idle.Open(port));
        // Mid-handshake: a connection that never says a word.
        int silent = DialRelay(port);
        ASSERT_GE(silent, 0);
        // Blocked: the target stops reading while the client floods it.
        TlsClient flood(*client_owner);
        ASSERT_TRUE(flood.Open(port));
        target.stop_reading = true;
        std::atomic<bool> flooding{true};
        std::thread pump([&] {
            std::vector<uint8_t> block(64 * 1024, 'x');
            try {
                while (flooding) flood.Send(block);
            } catch (...) {
            }
        });
        // The flood fills the buffers for a while: STOP comes to a worker
        // blocked in its send (the bound holds whatever state it is in).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        double took = r.Stop();  // within recv_timeout 1 + send_timeout 1 + 2
        EXPECT_LT(took, 4.0);
        flooding = false;
        shutdown(flood.sock.GetSendSock(), SHUT_RDWR);
        pump.join();
        EXPECT_TRUE(ClosedByPeer(silent, 2));
        close(silent);
    }
    EXPECT_TRUE(QmTlsRelaysTestSeam::Pool(r.relays).m_threads.empty());
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
    target.stop_reading = false;
    testwait::Until([&] { return OpenFds() <= fds_before; });
    EXPECT_LE(OpenFds(), fds_before);
}

// With no handshake limit set, a handshake that never ends holds its worker
// only until the default grace, here on a clock the test moves: a peer of
// the server relay that says nothing, or sends its first flight and falls
// silent, and the TLS server of the client relay's onward connection that
// takes it and never answers. The worker ends quietly and closes both of
// its connections; until the grace it holds them.
TEST_F(RelayFixture, AHandshakeThatNeverEndsIsEndedAtTheGrace) {
    enum class Peer { kSilent, kFirstFlight, kSilentServer };
    struct Case {
        const char* name;
        Peer peer;
    };
    for (const Case& c : {Case{"server relay, a peer that says nothing", Peer::kSilent},
                          Case{"server relay, a first flight, then silence", Peer::kFirstFlight},
                          Case{"client relay, a server that never answers", Peer::kSilentServer}}) {
        SCOPED_TRACE(c.name);
        const bool server = c.peer != Peer::kSilentServer;
        const size_t mark = MainLog().size();
        EchoServer target;
        uint16_t remote_port = 0;
        const int remote = server ? -1 : Listener(remote_port);
        RelayService r;
        if (server) {
            ServerRelay(r, target.port());
            r.s.cfg.server_need_cert = true;
        } else {
            ClientRelay(r, remote_port);
        }
        r.s.cfg.limit_auth = 0;
        r.Start(server);
        const uint16_t port = server ? r.s.cfg.server_recv_port : r.s.cfg.client_recv_port;
        ASSERT_TRUE(WaitListening(port));
        const int fd = DialRelay(port);
        ASSERT_GE(fd, 0);
        int onward = -1;
        if (c.peer == Peer::kFirstFlight) {
            QmKrsec hello;
            client_owner->CopyKrsec(hello);
            hello.TlsCreate("localhost", false, false);
            std::vector<uint8_t> in, out;
            hello.TlsHandshake(in, out);
            ASSERT_FALSE(out.empty());
            ASSERT_TRUE(SendAllBytes(fd, out.data(), out.size()));
        }
        if (!server) {
            pollfd p{remote, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, static_cast<int>(testwait::kDeadline * 1000)), 1);
            onward = accept4(remote, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(onward, 0);
        }
        EXPECT_FALSE(ClosedByPeer(fd, 1.5));
        EXPECT_TRUE(testclock::EndsOnAMovedClock(
            [&] { return nettest::PeerClosed(fd) && (onward < 0 || nettest::PeerClosed(onward)); }));
        EXPECT_LT(r.Stop(), 4.0);
        EXPECT_FALSE(r.failed) << r.error.GetString();
        EXPECT_EQ(MainLog().substr(mark).find("____ERROR____"), std::string::npos) << MainLog().substr(mark);
        EXPECT_EQ(target.accepted(), 0);
        for (int s : {fd, onward, remote}) {
            if (s >= 0) close(s);
        }
    }
}

TEST_F(RelayFixture, TargetKilledEndsItsWorkerQuietly) {
    uint16_t tport = 0;
    pid_t echo = ForkEchoProcess(tport);
    ASSERT_GT(echo, 0);
    RelayService r;
    ServerRelay(r, tport);
    r.Start(true);
    ASSERT_TRUE(WaitListening(r.s.cfg.server_recv_port));
    TlsClient client(*client_owner);
    ASSERT_TRUE(client.Open(r.s.cfg.server_recv_port));
    std::vector<uint8_t> hello = {'a', 'b'}, back;
    client.Send(hello);
    ASSERT_EQ(client.Recv(hello.size(), back), 0);
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    // The target's end reaches the client: it sees its session closed and,
    // as a TLS client does then, closes its connection; the worker ends.
    EXPECT_LT(client.Recv(1, back), 0);
    client.sock.Clear();
    testwait::Until([&] { return Report().find("Остановлен поток") != std::string::npos; });
    EXPECT_NE(Report().find("Остановлен поток: TLS сервера"), std::string::npos);
    r.Stop();
    EXPECT_EQ(MainLog().find("____ERROR____"), std::string::npos) << MainLog();
}
