// The gateway server against clients that break the protocol, each on a
// connection of its own, through real TLS with the test PKI, inside a
// network namespace that the test made. Every broken client ends only its
// own worker, with its error in the main log; the server lives on and
// leaves the host as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "wait_until.h"
#include "gw_test_util.h"
#include "netns.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"

using namespace gwtest;
using namespace svctest;

namespace {

std::string NsLink(const char* path) {
    char buf[128] = {0};
    ssize_t n = readlink(path, buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ClientSubject(const char* which) {
    std::string der = TestHome() + "/" + which + ".der";
    TestNetns::Sh("openssl x509 -in '" + TestPki() + "/" + which + "/cert.pem' -outform DER -out '" + der + "'");
    std::ifstream in(der, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return get_subject_from_der_cert(bytes);
}

size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

long RssKib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// A client that speaks the exchange by hand.
struct Peer {
    Peer(uint16_t port, const char* keys = "client") {
        Keys(keys).CopyKrsec(krsec);
        sock.SetInputTimeout(1);
        sock.Init();
        sock.Connect("127.0.0.1", port);
        ok = sock.TlsClientAuth(&sig, krsec, "localhost", false);
    }
    void Send(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> copy = bytes;
        sock.TlsConnSend(sock.GetSendSock(), krsec, copy);
    }
    void Code(uint64_t code) {
        std::vector<uint8_t> b(8);
        for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(code >> (8 * i));
        Send(b);
    }
    std::vector<uint8_t> Recv(uint64_t n) {
        std::vector<uint8_t> in;
        sock.TlsConnRecv(sock.GetSendSock(), &sig, krsec, n, in, false);
        return in;
    }
    uint64_t RecvCode() {
        std::vector<uint8_t> b = Recv(8);
        uint64_t code = 0;
        for (int i = 7; i >= 0; --i) code = (code << 8) | b[static_cast<size_t>(i)];
        return code;
    }
    // Waits until the server has closed this connection.
    bool Closed() {
        try {
            for (int i = 0; i < 50; ++i) Recv(0);
        } catch (const QmExit&) {
            return true;
        } catch (const QmErr&) {
            return true;
        }
        return false;
    }
    QmKrsec krsec;
    QmSocket sock;
    QmSignal sig;
    bool ok = false;
};

}  // namespace

TEST(GwServerPeers, BrokenClientsEndOnlyTheirOwnWorker) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwpeer");
    ASSERT_TRUE(ns.Ok());
    ASSERT_EQ(ns.Ip("link add gwveth0 type veth peer name gwveth1"), 0);
    ASSERT_EQ(ns.Ip("link set gwveth0 up"), 0);
    ASSERT_EQ(ns.Ip("link set gwveth1 up"), 0);
    const std::string links_before = ns.Out("ip -o link");

    Service s;
    s.cfg.recv_timeout = 1;
    s.cfg.send_timeout = 2;
    s.cfg.log_catalog = s.dir;
    s.cfg.debug_log = true;
    s.cfg.is_crypto_init = true;
    s.cfg.gw_server_recv_ip = "127.0.0.1";
    s.cfg.gw_server_dev = Local("tunp0", "10.77.0.1", "10.77.0.1/30");
    // ICMP only: a UDP packet of the peer must not reach the host either.
    s.cfg.gw_server_dev.ip_all = false;
    s.cfg.gw_server_dev.ip_select = true;
    s.cfg.gw_server_dev.ip_icmp = true;
    s.cfg.gw_server_dev.ip_udp = false;
    Keys("client");  // makes the test PKI
    QmAdmit admit;
    admit.subject = ClientSubject("client");
    ASSERT_FALSE(admit.subject.empty());
    admit.crc = QmFile::MakeCrc32Lower(admit.subject);
    s.cfg.gw_admit = {admit};
    Keys("server").CopyKrsec(s.svc.m_krsec);
    const std::string log = s.dir + "/main.log", report = s.dir + "/report.log", debug = s.dir + "/debug.log";
    LogFileGlobal.SetLogFile(log.c_str());
    LogFileGlobal.SetLogFileInput(report.c_str());
    LogFileGlobal.SetDebugLogFile(debug.c_str());
    LogFileGlobal.SetDebugLog(true, false);

    // The namespace the test was started in, compared with the one it made.
    const std::string outside = NsLink("/proc/thread-self/ns/net");
    ASSERT_FALSE(outside.empty());
    ASSERT_TRUE(ns.Run([&] {
      try {
        std::string self = NsLink("/proc/thread-self/ns/net");
        ASSERT_FALSE(self.empty());
        ASSERT_NE(self, outside) << "refusing to run in the namespace the test was started in";
        {
            Listener probe;
            s.cfg.gw_server_recv_port = probe.port;
        }
        auto server = std::async(std::launch::async, [&] { s.svc.RunGwTlsServer(); });
        // The listener is up once a handshake passes.
        const bool up = testwait::Until([&] {
            Peer p(s.cfg.gw_server_recv_port);
            return p.ok;
        }, testwait::kDeadline, 20);
        ASSERT_TRUE(up);
        // The probe's worker has ended before the counts begin.
        EXPECT_TRUE(testwait::Until([&] { return Count(ReadText(report), "Остановлен поток: Шлюза сервера") > 0; }));
        const uint16_t port = s.cfg.gw_server_recv_port;

        auto device_message = [](const char* device) {
            QmDev d = Local("tunok", "10.77.0.2", "10.77.0.2/30");
            std::string text;
            write_gw_client(d, text);
            size_t at = text.find("tunok");
            text.replace(at, 5, device);
            return std::vector<uint8_t>(text.begin(), text.end());
        };
        struct Case {
            const char* name;
            std::function<void(Peer&)> play;
            const char* error;  // empty: no error record, the stop record only
        };
        std::vector<Case> cases = {
            {"garbage after the confirmation",
             [](Peer& p) {
                 p.Code(0);
                 uint64_t len = p.RecvCode();
                 p.Code(1);
                 p.Recv(len);
                 p.Send({0x60, 1, 2, 3, 4, 5, 6, 7});
             },
             "Заголовок IP пакета не содержит 4 версию"},
            {"bad device message",
             [](Peer& p) {
                 p.Code(10);
                 EXPECT_EQ(p.RecvCode(), 1u);
                 p.Send(std::vector<uint8_t>(10, 'x'));
             },
             "Ошибка загрузки данных адресов клиентского щлюза"},
            {"confirmation 5",
             [](Peer& p) {
                 p.Code(0);
                 p.RecvCode();
                 p.Code(5);
             },
             "Некорректный код подтверждения получения количества XML данных"},
            {"message length 2^40", [](Peer& p) { p.Code(uint64_t{1} << 40); },
             "Недопустимая длина XML данных адресов шлюза"},
            {"device lo",
             [&](Peer& p) {
                 std::vector<uint8_t> m = device_message("lo");
                 p.Code(m.size());
                 p.RecvCode();
                 p.Send(m);
             },
             "Устройство не является виртуальным"},
            {"device x;id",
             [&](Peer& p) {
                 std::vector<uint8_t> m = device_message("x;id");
                 p.Code(m.size());
                 p.RecvCode();
                 p.Send(m);
             },
             "x;id"},
            {"running veth",
             [&](Peer& p) {
                 std::vector<uint8_t> m = device_message("gwveth0");
                 p.Code(m.size());
                 p.RecvCode();
                 p.Send(m);
             },
             "Устройство не является виртуальным"},
            {"hang-up mid-message",
             [](Peer& p) {
                 p.Code(100);
                 p.RecvCode();
                 p.Send(std::vector<uint8_t>(10, '<'));
                 p.sock.Clear();
             },
             ""},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            size_t errors_before = Count(ReadText(log), "____ERROR____");
            size_t stops_before = Count(ReadText(report), "Остановлен поток: Шлюза сервера");
            const long rss_before = RssKib();
            {
                Peer p(port);
                ASSERT_TRUE(p.ok);
                try {
                    k.play(p);
                } catch (const QmExit&) {
                }
                if (p.sock.GetSendSock() >= 0) {
                    EXPECT_TRUE(p.Closed());
                }
            }
            testwait::Until([&] { return Count(ReadText(report), "Остановлен поток: Шлюза сервера") > stops_before; });
            EXPECT_EQ(Count(ReadText(report), "Остановлен поток: Шлюза сервера"), stops_before + 1);
            std::string text = ReadText(log);
            if (k.error[0] == '\0') {
                EXPECT_EQ(Count(text, "____ERROR____"), errors_before) << text;
            } else {
                EXPECT_EQ(Count(text, "____ERROR____"), errors_before + 1);
                EXPECT_NE(text.rfind(k.error), std::string::npos) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
            }
            EXPECT_LT(RssKib() - rss_before, 16 * 1024);
        }

        {
            SCOPED_TRACE("certificate not admitted");
            size_t errors_before = Count(ReadText(log), "____ERROR____");
            Peer p(port, "server");
            ASSERT_TRUE(p.ok);
            EXPECT_TRUE(p.Closed());
            testwait::Until([&] { return Count(ReadText(log), "____ERROR____") > errors_before; });
            std::string text = ReadText(log);
            EXPECT_EQ(Count(text, "____ERROR____"), errors_before + 1);
            EXPECT_NE(text.rfind("В списке допущенных нет имени владельца сертификата клиента"), std::string::npos);
        }

        {
            SCOPED_TRACE("packet to 127.0.0.1 dropped, the next one served");
            Peer p(port);
            ASSERT_TRUE(p.ok);
            p.Code(0);
            uint64_t len = p.RecvCode();
            p.Code(1);
            p.Recv(len);
            p.Send(Packet(17, "10.77.0.2", "127.0.0.1", 10));
            testwait::Until(
                [&] { return ReadText(debug).find("ThreadGwTlsServer:drop.m_dst: 127.0.0.1") != std::string::npos; });
            EXPECT_NE(ReadText(debug).find("ThreadGwTlsServer:drop.m_dst: 127.0.0.1"), std::string::npos);
        }

        {
            SCOPED_TRACE("packets from outside the peer's networks or of a protocol not selected");
            // Counters in this namespace's OUTPUT chain see every packet the
            // raw socket hands to the host.
            auto count = [&](const std::string& rule) {
                std::istringstream lines(ns.Out("iptables -w -v -S OUTPUT"));
                std::string line;
                while (std::getline(lines, line)) {
                    size_t at = line.find(" -c ");
                    if (line.find(rule + " -c ") != std::string::npos && at != std::string::npos)
                        return std::stol(line.substr(at + 4));
                }
                return -1L;
            };
            for (const char* rule : {"-s 10.77.0.99", "-s 10.77.0.2 -p udp", "-s 10.77.0.2 -p icmp"})
                ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT " + rule), 0);
            // Before the peer has announced anything, nothing is injected.
            Peer sender(port);
            ASSERT_TRUE(sender.ok);
            sender.Code(0);
            uint64_t len = sender.RecvCode();
            sender.Code(1);
            sender.Recv(len);
            sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, 1));
            // The announcement: the receive connection with the peer's message.
            const size_t stops = Count(ReadText(report), "Остановлен поток: Шлюза сервера");
            {
                Peer receiver(port);
                ASSERT_TRUE(receiver.ok);
                std::vector<uint8_t> m = device_message("tunok");
                receiver.Code(m.size());
                ASSERT_EQ(receiver.RecvCode(), 1u);
                receiver.Send(m);
                for (int i = 0; i < 500 && ns.Out("ip -o link show tunok").find("UP") == std::string::npos; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_NE(ns.Out("ip -o link show tunok").find("UP"), std::string::npos);
                sender.Send(Packet(17, "10.77.0.2", "10.77.0.1", 8, 2));   // UDP: not selected
                sender.Send(Packet(1, "10.77.0.99", "10.77.0.1", 8, 3));  // not the peer's source
                sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, 4));   // admitted
                for (int i = 0; i < 500 && count("-s 10.77.0.2/32 -p icmp") < 1; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(count("-s 10.77.0.2/32 -p icmp"), 1);
                EXPECT_EQ(count("-s 10.77.0.99/32"), 0);
                EXPECT_EQ(count("-s 10.77.0.2/32 -p udp"), 0);
                EXPECT_NE(ReadText(debug).find("ThreadGwTlsServer:drop.m_dst: 10.77.0.1"), std::string::npos);
            }
            sender.sock.Clear();
            for (int i = 0; i < 500 && Count(ReadText(report), "Остановлен поток: Шлюза сервера") < stops + 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_NE(ReadText(report).find("Количество отброшенных пакетов: 3"), std::string::npos)
                << ReadText(report).substr(ReadText(report).size() > 2000 ? ReadText(report).size() - 2000 : 0);
        }

        WriteWord(s.input, "STOP");
        ASSERT_EQ(server.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        server.get();
      } catch (const QmErr& e) {
        ADD_FAILURE() << e.GetString();
      } catch (const QmExit& e) {
        ADD_FAILURE() << "QmExit " << e.GetCode();
      }
    }));
    LogFileGlobal.SetLogFile("");
    LogFileGlobal.SetLogFileInput("");
    LogFileGlobal.SetDebugLogFile("");
    LogFileGlobal.SetDebugLog(false, false);
    EXPECT_EQ(ns.Out("ip -o link"), links_before);
    EXPECT_EQ(ns.Out("ip link show tunp0"), "");
}
