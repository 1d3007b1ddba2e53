// The gateway server against clients that break the protocol, each on a
// connection of its own, through real TLS with the test PKI, inside a
// network namespace that the test made. Every broken client ends only its
// own worker, with its error in the main log; the server lives on and
// leaves the host as it was. Either side's waits on a peer that stays
// silent end at their bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "wait_until.h"
#include "gw_test_util.h"
#include "ipgw/ip_gateway.h"
#include "movable_clock.h"
#include "netns.h"
#include "ipgw/gw_host_parts.h"
#include "ipgw/gw_stream.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"

using namespace gwtest;
using namespace svctest;

namespace {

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

// The count of the rule of this namespace's OUTPUT chain whose text begins
// with rule (addresses with their prefix), or -1 when there is none. The
// chain sees every packet the raw socket hands to the host.
long OutputCount(const TestNetns& ns, const std::string& rule) {
    std::istringstream lines(ns.Out("iptables -w -v -S OUTPUT"));
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find(" -c ");
        if (line.find(rule + " -c ") != std::string::npos && at != std::string::npos)
            return std::stol(line.substr(at + 4));
    }
    return -1L;
}

// A gateway server for a namespace of the test, with the test PKI: it
// admits the owner of the "client" key folder and writes its main, report
// and debug logs into its own folder. The test fills in its device.
struct NsServer {
    NsServer() {
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 2;
        s.cfg.log_catalog = s.dir;
        s.cfg.debug_log = true;
        s.cfg.is_crypto_init = true;
        s.cfg.gw_server_recv_ip = "127.0.0.1";
        Keys("client");  // makes the test PKI
        QmAdmit admit;
        admit.subject = ClientSubject("client");
        admit.crc = QmFile::MakeCrc32Lower(admit.subject);
        s.cfg.gw_admit = {admit};
        Keys("server").CopyKrsec(s.rig.m_krsec);
        LogFileGlobal.SetLogFile(log.c_str());
        LogFileGlobal.SetLogFileInput(report.c_str());
        LogFileGlobal.SetDebugLogFile(debug.c_str());
        LogFileGlobal.SetDebugLog(true, false);
    }
    ~NsServer() {
        LogFileGlobal.SetLogFile("");
        LogFileGlobal.SetLogFileInput("");
        LogFileGlobal.SetDebugLogFile("");
        LogFileGlobal.SetDebugLog(false, false);
    }
    size_t Stops() { return Count(ReadText(report), "Остановлен поток: Шлюза сервера"); }
    // Runs the server inside ns (never in the namespace the test was
    // started in) and body against its port once a first client has come
    // and gone; STOP at the end.
    void Serve(const TestNetns& ns, const std::function<void(uint16_t port)>& body) {
        const std::string outside = TestNetns::Link("/proc/thread-self/ns/net");
        ASSERT_FALSE(outside.empty());
        ASSERT_TRUE(ns.Run([&] {
            try {
                const std::string self = TestNetns::Link("/proc/thread-self/ns/net");
                ASSERT_FALSE(self.empty());
                ASSERT_NE(self, outside) << "refusing to run in the namespace the test was started in";
                {
                    Listener probe;
                    s.cfg.gw_server_recv_port = probe.port;
                }
                auto server = std::async(std::launch::async, [&] { QmIpGatewaySeam::RunServer(s.ipgw); });
                // The listener is up once a handshake passes (without TLS, a
                // send connection's opening); with TLS that client's worker
                // has ended before the test's counts begin. Without, it
                // carried no packet: it is never admitted and writes no
                // record.
                ASSERT_TRUE(testwait::Until([&] { return Opened(s.cfg.gw_server_recv_port); }, testwait::kDeadline,
                                            20));
                if (!s.cfg.tls_turn_off) EXPECT_TRUE(testwait::Until([&] { return Stops() > 0; }));
                body(s.cfg.gw_server_recv_port);
                WriteWord(s.input, "STOP");
                ASSERT_EQ(server.wait_for(std::chrono::seconds(10)), std::future_status::ready);
                server.get();
            } catch (const QmErr& e) {
                ADD_FAILURE() << e.GetString();
            } catch (const QmExit& e) {
                ADD_FAILURE() << "QmExit " << e.GetCode();
            }
        }));
    }
    // A connection of the server's own kind that it admits.
    bool Opened(uint16_t port) {
        const bool tls = !s.cfg.tls_turn_off;
        Peer p(port, "client", tls);
        if (tls || !p.ok) return p.ok;
        try {
            p.Code(0);
            const uint64_t len = p.RecvCode();
            if (len == 0) return false;
            p.Code(1);
            return p.Recv(len).size() == len;
        } catch (const QmErr&) {
            return false;
        } catch (const QmExit&) {
            return false;
        }
    }
    GwSide s;
    const std::string log = s.dir + "/main.log", report = s.dir + "/report.log", debug = s.dir + "/debug.log";
};

// The server's internal network 192.0.2.0/24: its own end 192.0.2.1 on
// gwint0, a host of that network at 192.0.2.5 on the veth's other end.
bool InternalLan(const TestNetns& ns) {
    return ns.Ip("link add gwint0 type veth peer name gwint1") == 0 &&
           ns.Ip("address add 192.0.2.1/24 dev gwint0") == 0 && ns.Ip("address add 192.0.2.5/24 dev gwint1") == 0 &&
           ns.Ip("link set gwint0 up") == 0 && ns.Ip("link set gwint1 up") == 0;
}

long RssKib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

TEST(GwServerPeers, BrokenClientsEndOnlyTheirOwnWorker) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwpeer");
    ASSERT_TRUE(ns.Ok());
    ASSERT_EQ(ns.Ip("link add gwveth0 type veth peer name gwveth1"), 0);
    ASSERT_EQ(ns.Ip("link set gwveth0 up"), 0);
    ASSERT_EQ(ns.Ip("link set gwveth1 up"), 0);
    const std::string links_before = ns.Out("ip -o link");

    NsServer srv;
    GwSide& s = srv.s;
    s.cfg.gw_server_dev = Local("tunp0", "10.77.0.1", "10.77.0.1/30");
    // A peer that stalls in its device message is ended soon.
    s.cfg.limit_auth = 3;
    // ICMP only: a UDP packet of the peer must not reach the host either.
    s.cfg.gw_server_dev.ip_all = false;
    s.cfg.gw_server_dev.ip_select = true;
    s.cfg.gw_server_dev.ip_icmp = true;
    s.cfg.gw_server_dev.ip_udp = false;
    ASSERT_FALSE(s.cfg.gw_admit[0].subject.empty());
    const std::string& log = srv.log;
    const std::string& report = srv.report;
    const std::string& debug = srv.debug;
    srv.Serve(ns, [&](uint16_t port) {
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
            {"message length 64 KiB + 1", [](Peer& p) { p.Code(64 * 1024 + 1); },
             "Недопустимая длина XML данных адресов шлюза"},
            {"a length, part of the message and silence",
             [&](Peer& p) {
                 p.Code(64 * 1024);
                 ASSERT_EQ(p.RecvCode(), 1u);
                 p.Send(std::vector<uint8_t>(1000, '<'));
                 // The handshake limit and 1 s at the floor rate, one
                 // receive step to see it, and load.
                 const auto t0 = std::chrono::steady_clock::now();
                 EXPECT_TRUE(p.Closed());
                 EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                           s.cfg.limit_auth + 2 + s.cfg.recv_timeout + 3.0);
             },
             ""},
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
            {"2000 virtual addresses",
             [](Peer& p) {
                 // Each would be a route on this host: refused as it is read.
                 std::string text = "<gwc mark=\"ARKMDGWC\"><header device=\"tunbig\" is_router=\"1\" "
                                    "is_local=\"0\"/><adrs quantity=\"0\"/><virt quantity=\"2000\">";
                 for (int i = 0; i < 2000; ++i)
                     text += "<adr ip=\"10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32\"/>";
                 text += "</virt></gwc>";
                 p.Code(text.size());
                 p.RecvCode();
                 p.Send(std::vector<uint8_t>(text.begin(), text.end()));
             },
             "Количество адресов в данных адресов шлюза превышает допустимое значение"},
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
            const size_t at = text.rfind("В списке допущенных нет имени владельца сертификата клиента");
            ASSERT_NE(at, std::string::npos);
            // The refusal names the client and the listener.
            EXPECT_NE(text.find("Адрес клиента: 127.0.0.1:", at), std::string::npos) << text.substr(at);
            EXPECT_NE(text.find("адрес приема соединений: 127.0.0.1:" + std::to_string(port), at), std::string::npos);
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
            auto count = [&](const std::string& rule) { return OutputCount(ns, rule); };
            for (const char* rule : {"-s 10.77.0.99", "-s 10.77.0.2 -p udp", "-s 10.77.0.2 -p icmp"})
                ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT " + rule), 0);
            // Before the peer has announced anything, nothing is injected.
            Peer sender(port);
            ASSERT_TRUE(sender.ok);
            sender.Code(0);
            uint64_t len = sender.RecvCode();
            sender.Code(1);
            sender.Recv(len);
            const std::string drop_row = "ThreadGwTlsServer:drop.m_dst: 10.77.0.1\n";
            sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, 1));
            // Dropped before the announcement starts: a worker that took it
            // only afterwards would inject it.
            EXPECT_TRUE(testwait::Until([&] { return Count(ReadText(debug), drop_row) >= 1; }));
            EXPECT_EQ(Count(ReadText(debug), drop_row), 1u);
            EXPECT_NE(ReadText(debug).find(drop_row + "m_src: 10.77.0.2\nm_prot: 1\npeer_announced: 0\n"),
                      std::string::npos);
            // The announcement: the receive connection with the peer's message.
            {
                Peer receiver(port);
                ASSERT_TRUE(receiver.ok);
                std::vector<uint8_t> m = device_message("tunok");
                receiver.Code(m.size());
                ASSERT_EQ(receiver.RecvCode(), 1u);
                receiver.Send(m);
                // The sender's worker knows the peer's networks before the
                // device comes up: a packet sent once it is up is judged by
                // them, never dropped for want of them.
                ASSERT_TRUE(testwait::Until([&] { return ns.Out("ip -o link show tunok").find(",UP") != std::string::npos; }));
                EXPECT_NE(GwFindPeerNets(GwServerPairKey("127.0.0.1", s.cfg.gw_admit[0].subject)), nullptr);
                sender.Send(Packet(17, "10.77.0.2", "10.77.0.1", 8, 2));   // UDP: not selected
                sender.Send(Packet(1, "10.77.0.99", "10.77.0.1", 8, 3));  // not the peer's source
                sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, 4));   // admitted
                // The packets are taken in order: once the admitted one is
                // out, the two before it have been judged.
                EXPECT_TRUE(testwait::Until([&] { return count("-s 10.77.0.2/32 -p icmp") >= 1; }));
                EXPECT_EQ(count("-s 10.77.0.2/32 -p icmp"), 1);
                EXPECT_EQ(count("-s 10.77.0.99/32"), 0);
                EXPECT_EQ(count("-s 10.77.0.2/32 -p udp"), 0);
                EXPECT_EQ(Count(ReadText(debug), drop_row), 3u);
            }
            sender.sock.Clear();
            // Every worker has ended, those of the sections before included:
            // the sender's stop record is among them.
            EXPECT_TRUE(testwait::Until([&] {
                const std::string text = ReadText(report);
                return Count(text, "Остановлен поток: Шлюза сервера") == Count(text, "Запущен поток: Шлюза сервера");
            }));
            EXPECT_NE(ReadText(report).find("Количество отброшенных пакетов: 3"), std::string::npos)
                << ReadText(report).substr(ReadText(report).size() > 2000 ? ReadText(report).size() - 2000 : 0);
        }
    });
    EXPECT_EQ(ns.Out("ip -o link"), links_before);
    EXPECT_EQ(ns.Out("ip link show tunp0"), "");
}

// What a client announces and injects, against a server in router mode
// whose internal network is 192.0.2.0/24 on gwint0. Announcements that would
// take over the server's own addresses or networks are refused before any
// command; once a sound one is in, a packet the filter or the kernel turns
// away is dropped alone and the tunnel goes on. Counters of this
// namespace's OUTPUT chain see every packet the raw socket hands to the host.
TEST(GwServerPeers, AnnouncementsAreCheckedAndRefusedPacketsDropAlone) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwann");
    ASSERT_TRUE(ns.Ok());
    ASSERT_TRUE(InternalLan(ns));

    NsServer srv;
    GwSide& s = srv.s;
    s.cfg.gw_server_dev = Router("gwint0", "unused0", {"10.66.0.1/30"});
    // The second network has no route here: the kernel refuses it.
    s.cfg.gw_server_dev.list_adrs = {NetEntry("192.0.2.0/24"), NetEntry("203.0.113.0/24")};
    const std::string& log = srv.log;
    const std::string& report = srv.report;
    const std::string& debug = srv.debug;
    auto count = [&](const std::string& rule) { return OutputCount(ns, rule); };
    for (const char* rule : {"-d 192.0.2.5 -p icmp", "-s 192.0.2.1", "-d 192.0.2.255", "-d 192.0.2.9 -j DROP"})
        ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT " + rule), 0);
    const auto stops = [&] { return srv.Stops(); };

    srv.Serve(ns, [&](uint16_t port) {
        // A receive connection: the client's device message, router mode.
        auto announce = [&](Peer& p, std::vector<QmListAdrs> list) {
            QmDev d = Router("eth9", "tunq0", {"10.66.0.2/30"});
            d.list_adrs = std::move(list);
            std::string text;
            write_gw_client(d, text);
            p.Code(text.size());
            EXPECT_EQ(p.RecvCode(), 1u);
            p.Send(std::vector<uint8_t>(text.begin(), text.end()));
        };
        const std::string forward_before = ns.Out("iptables -w -S FORWARD");

        // The attack: everything announced, then a packet from the server's
        // own internal address on the send connection.
        Peer sender(port);
        ASSERT_TRUE(sender.ok);
        sender.Code(0);
        uint64_t len = sender.RecvCode();
        sender.Code(1);
        sender.Recv(len);
        struct Bad {
            const char* name;
            std::vector<QmListAdrs> list;
        } bad[] = {
            {"everything", {NetEntry("0.0.0.0/0")}},
            {"loopback", {NetEntry("127.0.0.0/8")}},
            {"the internal address", {IpEntry("192.0.2.1")}},
            {"inside the internal network", {NetEntry("192.0.2.128/25")}},
            {"the own virtual address", {IpEntry("10.66.0.1")}},
            {"a network holding it", {NetEntry("10.66.0.0/16")}},
        };
        for (Bad& b : bad) {
            SCOPED_TRACE(b.name);
            const size_t errors = Count(ReadText(log), "полученной конфигурации");
            Peer receiver(port);
            ASSERT_TRUE(receiver.ok);
            announce(receiver, b.list);
            EXPECT_TRUE(receiver.Closed());
            EXPECT_TRUE(testwait::Until([&] { return Count(ReadText(log), "полученной конфигурации") > errors; }))
                << ReadText(log);
            sender.Send(Packet(1, "192.0.2.1", "192.0.2.5", 8));
        }
        EXPECT_EQ(ns.Out("ip link show tunq0"), "");
        EXPECT_EQ(ns.Out("iptables -w -S FORWARD"), forward_before);
        // One sound announcement, so that later packets count; the ones of
        // the attack went nowhere.
        Peer receiver(port);
        ASSERT_TRUE(receiver.ok);
        announce(receiver, {NetEntry("198.51.100.0/24")});
        ASSERT_TRUE(testwait::Until([&] { return ns.Out("ip -o link show tunq0").find("UP") != std::string::npos; }));
        // The announcement counts from a moment after the device is up: a
        // packet before it is dropped, so the first one goes until one passes.
        int tries = 0;
        while (tries < 100 && count("-d 192.0.2.5/32 -p icmp") < 1) {
            sender.Send(Packet(1, "198.51.100.7", "192.0.2.5", 8, 1));
            ++tries;
            testwait::Until([&] { return count("-d 192.0.2.5/32 -p icmp") >= 1; }, 0.5);
        }
        const long passed = count("-d 192.0.2.5/32 -p icmp");
        ASSERT_GE(passed, 1);
        EXPECT_EQ(count("-s 192.0.2.1/32"), 0);

        // The directed broadcast never reaches the host; a packet its filter
        // drops and one without a route are refused by the kernel; the
        // packet after them still goes.
        sender.Send(Packet(17, "198.51.100.7", "192.0.2.255", 8, 2));
        sender.Send(Packet(17, "198.51.100.7", "192.0.2.9", 8, 3));
        sender.Send(Packet(17, "198.51.100.7", "203.0.113.9", 8, 4));
        sender.Send(Packet(1, "198.51.100.7", "192.0.2.5", 8, 5));
        EXPECT_TRUE(testwait::Until([&] { return count("-d 192.0.2.5/32 -p icmp") == passed + 1; }))
            << ReadText(log).substr(ReadText(log).size() > 2000 ? ReadText(log).size() - 2000 : 0);
        EXPECT_EQ(count("-d 192.0.2.255/32"), 0);
        EXPECT_EQ(count("-d 192.0.2.9/32"), 1);
        const std::string rows = ReadText(debug);
        EXPECT_NE(rows.find("ThreadGwTlsServer:drop.m_dst: 192.0.2.255"), std::string::npos);
        EXPECT_NE(rows.find("ThreadGwTlsServer:refused.m_dst: 192.0.2.9"), std::string::npos);
        EXPECT_NE(rows.find("ThreadGwTlsServer:refused.m_dst: 203.0.113.9"), std::string::npos);
        const size_t before_end = stops();
        sender.sock.Clear();
        EXPECT_TRUE(testwait::Until([&] { return stops() > before_end; }));
        // The six packets of the attack, those before the announcement
        // counted, the broadcast and the two refusals.
        const std::string dropped = "Количество отброшенных пакетов: " + std::to_string(6 + (tries - passed) + 3);
        EXPECT_NE(ReadText(report).find(dropped), std::string::npos) << dropped << "\n"
            << ReadText(report).substr(ReadText(report).size() > 2000 ? ReadText(report).size() - 2000 : 0);
        receiver.sock.Clear();
    });
    EXPECT_EQ(ns.Out("ip link show tunq0"), "");
}

// A server without TLS admits a connection only once the peer's device
// message is read and its values taken. Messages it reads but cannot use,
// sent by thousands of peers without credentials, are refusals: the main log
// grows by about a record a second, the record after those left out names
// the address they came from, and nothing of them reaches the report log,
// while the admitted peer keeps its device and its traffic. A name given
// where a network is expected is named in the refusal.
TEST(GwServerPeers, WithoutTlsMessagesItCannotUseAreRefusedAtOneRecordASecond) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwclear");
    ASSERT_TRUE(ns.Ok());
    NsServer srv;
    GwSide& s = srv.s;
    s.cfg.tls_turn_off = true;
    s.cfg.limit_auth = 3;
    s.cfg.gw_server_dev = Local("tunc0", "10.77.0.1", "10.77.0.1/30");
    ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT -s 10.77.0.2 -p icmp"), 0);
    const auto passed = [&] { return OutputCount(ns, "-s 10.77.0.2/32 -p icmp"); };
    const auto message = [](QmDev d) {
        std::string text;
        write_gw_client(d, text);
        return text;
    };
    const auto unusable = [&](const char* net) {
        QmDev d = Router("eth9", "tunz0", {"10.78.0.2/30"});
        d.list_adrs = {NetEntry(net)};
        return message(d);
    };
    srv.Serve(ns, [&](uint16_t port) {
        // The admitted peer: its send connection, then its receive
        // connection with a sound message.
        Peer sender(port, "client", false);
        ASSERT_TRUE(sender.ok);
        sender.Code(0);
        const uint64_t len = sender.RecvCode();
        sender.Code(1);
        ASSERT_EQ(sender.Recv(len).size(), len);
        Peer receiver(port, "client", false);
        ASSERT_TRUE(receiver.ok);
        const std::string sound = message(Local("tunok", "10.77.0.2", "10.77.0.2/30"));
        receiver.Code(sound.size());
        ASSERT_EQ(receiver.RecvCode(), 1u);
        receiver.Send(std::vector<uint8_t>(sound.begin(), sound.end()));
        const auto up = [&] { return ns.Out("ip -o link show tunok").find(",UP") != std::string::npos; };
        ASSERT_TRUE(testwait::Until(up)) << ReadText(srv.log);
        sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, 1));
        ASSERT_TRUE(testwait::Until([&] { return passed() == 1; }));
        // Both its connections admitted: the send connection once it has
        // been the newest with traffic for a while.
        ASSERT_TRUE(testwait::Until([&] { return Count(ReadText(srv.report), "Запущен поток") == 2; }));

        // The first refusal of its second is written: it names what was
        // given where a network is expected, and the peer.
        EXPECT_TRUE(ClearDevMessage(port, unusable("gw.example")));
        EXPECT_TRUE(testwait::Until([&] { return ReadText(srv.log).find("Подсеть: gw.example") != std::string::npos; }))
            << ReadText(srv.log);
        EXPECT_NE(ReadText(srv.log).find("Адрес клиента: 127.0.0.1:"), std::string::npos);

        // Floods of messages it cannot use: one with no address, and one
        // whose values the host refuses, each time from the same address
        // and for the same device, so that, with TLS off, every connection
        // could say it is the newer one of the one before.
        const struct {
            const char* what;
            std::string message;
        } floods[] = {{"no address", unusable("")},
                      {"a virtual address in this side's network, one device",
                       message(Local("tuny0", "10.77.0.1", "10.77.0.1/30"))}};
        for (const auto& f : floods) {
            SCOPED_TRACE(f.what);
            const std::string text_before = ReadText(srv.log);
            const size_t records_before = Count(text_before, "____ERROR____") + Count(text_before, "____INFO____");
            const size_t starts_before = Count(ReadText(srv.report), "Запущен поток");
            const auto t0 = std::chrono::steady_clock::now();
            std::atomic<int> refused{0};
            std::vector<std::thread> peers;
            // Threads made here are in the server's namespace, as this one is.
            for (int i = 0; i < 4; ++i) {
                peers.emplace_back([&] {
                    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
                        refused += ClearDevMessage(port, f.message) ? 1 : 0;
                });
            }
            for (auto& p : peers) p.join();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const std::string text = ReadText(srv.log);
            const size_t records = Count(text, "____ERROR____") + Count(text, "____INFO____") - records_before;
            std::cout << f.what << ": " << refused.load() << " refusals in " << seconds << " s, " << records
                      << " records, " << text.size() - text_before.size() << " bytes of the main log\n";
            EXPECT_GT(refused.load(), 200);
            // A record a second, generously: twice as many, and the last one.
            EXPECT_LE(records, static_cast<size_t>(2 * seconds) + 3) << text.substr(text_before.size(), 4000);
            EXPECT_NE(text.find("пропущено записей об отказах: ", text_before.size()), std::string::npos);
            EXPECT_NE(text.find("; чаще всего с адреса: 127.0.0.1 (", text_before.size()), std::string::npos);
            EXPECT_EQ(Count(ReadText(srv.report), "Запущен поток"), starts_before);
        }

        // The admitted peer kept its device and its traffic.
        EXPECT_TRUE(up());
        sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, 2));
        EXPECT_TRUE(testwait::Until([&] { return passed() == 2; }));
        receiver.sock.Clear();
        sender.sock.Clear();
    });
    EXPECT_EQ(ns.Out("ip link show tunok"), "");
}

namespace {

// The records of a main or report log.
size_t Records(const std::string& text) { return Count(text, "____ERROR____") + Count(text, "____INFO____"); }

// What a flood of one kind of connection added to a server's logs: the
// connections made, over how many seconds, the records added to the main
// and report logs together, and the main log's new text.
struct FloodAdded {
    int connections = 0;
    double seconds = 0;
    size_t records = 0;
    std::string main;
};

// 8 threads make connections of one kind (one: true when it was made and
// ended) for 3 s; what the logs hold is read once a moment has passed for
// what the last of them writes.
FloodAdded FloodOf(const NsServer& srv, const std::function<bool()>& one) {
    const std::string main_before = ReadText(srv.log), report_before = ReadText(srv.report);
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<int> done{0};
    std::vector<std::thread> peers;
    // Threads made here are in the server's namespace, as this one is.
    for (int i = 0; i < 8; ++i) {
        peers.emplace_back([&] {
            while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) done += one() ? 1 : 0;
        });
    }
    for (auto& p : peers) p.join();
    FloodAdded added;
    added.connections = done.load();
    added.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The records of the flood's last connections are written once their
    // workers end: the logs are read once they stand still.
    std::string main = ReadText(srv.log), report = ReadText(srv.report);
    int still = 0;
    testwait::Until(
        [&] {
            std::string m = ReadText(srv.log), r = ReadText(srv.report);
            still = m.size() == main.size() && r.size() == report.size() ? still + 1 : 0;
            main.swap(m);
            report.swap(r);
            return still >= 3;
        },
        10, 50);
    added.records = Records(main) + Records(report) - Records(main_before) - Records(report_before);
    added.main = main.substr(main_before.size());
    return added;
}

}  // namespace

// A server without TLS knows a peer only by its address. From the address of
// an admitted peer, 8 threads flood it for seconds at a time with what no
// credentials are needed for: device messages naming an interface that is
// no TUN device of ours (lo, e0) or the admitted peer's own device with
// values refused; send connections that confirm the server's message and
// then send garbage, or close. None of them takes any connection over, or
// writes a record of one: the main and report logs together grow by a few
// records a second, the record after those left out names the address; the
// admitted peer keeps its device, its traffic and its own records.
TEST(GwServerPeers, WithoutTlsFloodsFromAnAdmittedPeersAddressCostAFewRecordsASecond) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwflood");
    ASSERT_TRUE(ns.Ok());
    ASSERT_EQ(ns.Ip("link add e0 type veth peer name e1"), 0);
    NsServer srv;
    GwSide& s = srv.s;
    s.cfg.tls_turn_off = true;
    s.cfg.limit_auth = 3;
    s.cfg.gw_server_dev = Local("tunc0", "10.77.0.1", "10.77.0.1/30");
    ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT -s 10.77.0.2 -p icmp"), 0);
    const auto passed = [&] { return OutputCount(ns, "-s 10.77.0.2/32 -p icmp"); };
    const auto message = [](QmDev d) {
        std::string text;
        write_gw_client(d, text);
        return text;
    };
    const char* const kTakeOvers[] = {"Устройство занято прежним соединением", "Соединение заменено более новым",
                                      "Прежнее соединение того же клиента завершается"};
    srv.Serve(ns, [&](uint16_t port) {
        // The admitted peer: its send connection, its receive connection
        // with a sound message, and a packet that passes.
        Peer sender(port, "client", false);
        ASSERT_TRUE(sender.ok);
        sender.Code(0);
        const uint64_t len = sender.RecvCode();
        sender.Code(1);
        ASSERT_EQ(sender.Recv(len).size(), len);
        Peer receiver(port, "client", false);
        ASSERT_TRUE(receiver.ok);
        const std::string sound = message(Local("tunok", "10.77.0.2", "10.77.0.2/30"));
        receiver.Code(sound.size());
        ASSERT_EQ(receiver.RecvCode(), 1u);
        receiver.Send(std::vector<uint8_t>(sound.begin(), sound.end()));
        const auto up = [&] { return ns.Out("ip -o link show tunok").find(",UP") != std::string::npos; };
        ASSERT_TRUE(testwait::Until(up)) << ReadText(srv.log);
        uint8_t seed = 0;
        const auto traffic = [&](double wait) {
            const long before = passed();
            sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, ++seed));
            return testwait::Until([&] { return passed() > before; }, wait);
        };
        // The announcement counts from a moment after the device is up.
        ASSERT_TRUE(testwait::Until([&] { return traffic(0.5); }));
        // Both its connections admitted: the send connection once it has
        // been the newest with traffic for a while.
        ASSERT_TRUE(testwait::Until([&] { return Count(ReadText(srv.report), "Запущен поток") == 2; }));
        const size_t starts = Count(ReadText(srv.report), "Запущен поток");

        const std::string lo = message(Local("lo", "10.79.0.2", "10.79.0.2/30"));
        const std::string e0 = message(Local("e0", "10.79.0.2", "10.79.0.2/30"));
        // Its virtual address is this side's own.
        const std::string refused_own = message(Local("tunok", "10.77.0.1", "10.77.0.1/30"));
        const std::string fresh = message(Local("tunr", "10.79.0.2", "10.79.0.2/30"));
        const std::vector<uint8_t> garbage = {0x60, 1, 2, 3, 4, 5, 6, 7};
        // One packet the filter passes, as the admitted peer's own, before
        // the garbage.
        std::vector<uint8_t> passing = Packet(1, "10.77.0.2", "10.77.0.1", 8, 200);
        passing.insert(passing.end(), garbage.begin(), garbage.end());
        const struct {
            const char* what;
            std::function<bool()> one;
            bool refusals;  // whether they are refusals (else quiet ends)
            int least = 150;  // the connections the flood makes at least (fewer on a loaded machine)
        } floods[] = {
            {"device lo", [&] { return ClearDevMessage(port, lo); }, true},
            {"device e0", [&] { return ClearDevMessage(port, e0); }, true},
            {"the admitted peer's device, values refused", [&] { return ClearDevMessage(port, refused_own); }, true},
            {"confirmation, then garbage", [&] { return ClearSendConn(port, garbage); }, true},
            {"confirmation, then its close", [&] { return ClearSendConn(port, {}); }, false},
            {"confirmation, a packet that passes, then garbage", [&] { return ClearSendConn(port, passing); }, true},
            // Sound, and so taken as the client's own new one would be
            // once it has waited its admission out; these go before.
            {"a sound message naming a device of its own, then its close",
             [&] { return ClearDevMessage(port, fresh, 0); }, false},
            {"a sound message naming a device of its own, held just short of the admission",
             [&] { return ClearDevMessage(port, fresh, ARKEM_GW_CLEAR_TURN_MS - 300); }, false, 8},
        };
        for (const auto& f : floods) {
            SCOPED_TRACE(f.what);
            const FloodAdded added = FloodOf(srv, f.one);
            std::cout << f.what << ": " << added.connections << " connections in " << added.seconds << " s, "
                      << added.records << " records\n";
            EXPECT_GT(added.connections, f.least);
            // Two records a second, and the last one.
            EXPECT_LE(added.records, static_cast<size_t>(2 * added.seconds) + 3) << added.main.substr(0, 1500);
            for (const char* take_over : kTakeOvers) EXPECT_EQ(Count(added.main, take_over), 0u) << take_over;
            if (f.refusals) {
                EXPECT_NE(added.main.find("пропущено записей об отказах: "), std::string::npos);
                EXPECT_NE(added.main.find("; чаще всего с адреса: 127.0.0.1 ("), std::string::npos);
            }
            // The admitted peer keeps its device and its traffic.
            EXPECT_TRUE(up());
            EXPECT_TRUE(traffic(testwait::kDeadline));
        }
        // Its own records: no start of anyone else's, and the stop records
        // of both its connections once they end.
        EXPECT_EQ(Count(ReadText(srv.report), "Запущен поток"), starts);
        const size_t stops = srv.Stops();
        size_t admitted = 0;
        // Connections that each carry a packet that passes and hold on past
        // the time an admission takes: of each bunch only the newest stays,
        // the others end quietly, and it takes the turn once its time has
        // come. So few are admitted, and they take the peer's send
        // connection over, as its own new one would.
        {
            const std::vector<uint8_t> one = Packet(1, "10.77.0.2", "10.77.0.1", 8, 201);
            const FloodAdded added =
                FloodOf(srv, [&] { return ClearSendConn(port, one, ARKEM_GW_CLEAR_TURN_MS + 500, garbage); });
            admitted = Count(ReadText(srv.report), "Запущен поток") - starts;
            std::cout << "a packet that passes, held past the admission: " << added.connections << " connections in "
                      << added.seconds << " s, " << added.records << " records, " << admitted << " admitted\n";
            EXPECT_LE(admitted, 2u);
            // Each admitted one: its start, the take-over, its error and its
            // stop, and the one it took over ends; and the refusals.
            EXPECT_LE(added.records, static_cast<size_t>(2 * added.seconds) + 3 + 5 * admitted)
                << added.main.substr(0, 1500);
        }
        receiver.sock.Clear();
        sender.sock.Clear();
        // Those of its two connections (the send connection was taken over)
        // and of the ones admitted.
        EXPECT_TRUE(testwait::Until([&] { return srv.Stops() == stops + 2 + admitted; })) << ReadText(srv.report);
    });
    EXPECT_EQ(ns.Out("ip link show tunok"), "");
}

// Two admitted peers of one server: X announces 10.88.1.0/24 as the network
// behind it, then Y announces a network that overlaps it. Y must be refused
// before any command, whichever mode the server runs in, while X keeps its
// device and its traffic; once X's connection has ended, Y's announcement is
// taken. Networks that only touch each other stay apart.
TEST(GwServerPeers, APeerCannotTakeTheNetworksOfAnother) {
    ARKEM_REQUIRE_ROOT();
    struct Mode {
        const char* name;
        QmDev own;
        const char* dst;  // an address of this side that the peers' packets may reach
    };
    QmDev router = Router("gwint0", "unused0", {"10.66.0.1/30"});
    router.list_adrs = {NetEntry("192.0.2.0/24")};
    const Mode modes[] = {{"router mode", router, "192.0.2.5"},
                          {"local mode", Local("unused0", "10.66.0.1", "10.66.0.1/30"), "10.66.0.1"}};
    struct Overlap {
        const char* name;
        const char* net;
    };
    const Overlap overlaps[] = {{"a half of X's network", "10.88.1.0/25"}, {"X's network itself", "10.88.1.0/24"}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        TestNetns ns("gwtake");
        ASSERT_TRUE(ns.Ok());
        ASSERT_TRUE(InternalLan(ns));
        const std::string from_x = std::string("-s 10.88.1.5/32 -d ") + mode.dst + "/32";
        ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT -s 10.88.1.5 -d " + mode.dst),
                  0);
        NsServer srv;
        srv.s.cfg.gw_server_dev = mode.own;
        srv.Serve(ns, [&](uint16_t port) {
            // A receive connection that announces net behind device, with a
            // tunnel address of its own.
            auto announce = [&](Peer& p, const char* device, const char* tunnel, const char* net) {
                QmDev d = Router("eth9", device, {tunnel});
                d.list_adrs = {NetEntry(net)};
                std::string text;
                write_gw_client(d, text);
                p.Code(text.size());
                EXPECT_EQ(p.RecvCode(), 1u);
                p.Send(std::vector<uint8_t>(text.begin(), text.end()));
            };
            auto up = [&](const char* device) {
                return ns.Out(std::string("ip -o link show ") + device).find(",UP") != std::string::npos;
            };
            auto traces_of = [&](const std::string& device) {
                return Count(ns.Out("ip -o link") + ns.Out("ip route") + ns.Out("iptables -w -S FORWARD"), device);
            };
            // An end lets its device's claim (its networks) go right after
            // the device itself: the next peer's networks are free only then.
            auto gone = [&](const char* device) {
                if (traces_of(device) != 0) return false;
                std::lock_guard<std::mutex> lock(gw_host::g_tun_mutex);
                return gw_host::g_tun_claimed.count(device) == 0;
            };
            auto passed = [&] { return OutputCount(ns, from_x); };
            for (const Overlap& o : overlaps) {
                SCOPED_TRACE(o.name);
                Peer x_sender(port);
                ASSERT_TRUE(x_sender.ok);
                x_sender.Code(0);
                const uint64_t len = x_sender.RecvCode();
                x_sender.Code(1);
                x_sender.Recv(len);
                Peer x(port);
                ASSERT_TRUE(x.ok);
                announce(x, "tunx", "10.66.1.2/30", "10.88.1.0/24");
                ASSERT_TRUE(testwait::Until([&] { return up("tunx"); })) << ReadText(srv.log);
                const long before = passed();
                x_sender.Send(Packet(1, "10.88.1.5", mode.dst, 8));
                ASSERT_TRUE(testwait::Until([&] { return passed() == before + 1; }));

                const std::string refusal = "пересекается с сетью другого соединения шлюза";
                const size_t refusals = Count(ReadText(srv.log), refusal);
                {
                    Peer y(port);
                    ASSERT_TRUE(y.ok);
                    announce(y, "tuny", "10.66.2.2/30", o.net);
                    // Waits on the refusal first: a connection the server
                    // kept would never read as closed.
                    const bool refused = testwait::Until(
                        [&] { return Count(ReadText(srv.log), refusal) > refusals; });
                    EXPECT_TRUE(refused) << ns.Out("ip route");
                    if (refused) {
                        EXPECT_TRUE(y.Closed());
                    }
                }
                EXPECT_EQ(traces_of("tuny"), 0u) << ns.Out("ip route") << ns.Out("iptables -w -S FORWARD");
                // X keeps its device, its route and its traffic.
                EXPECT_TRUE(up("tunx"));
                x_sender.Send(Packet(1, "10.88.1.5", mode.dst, 8, 1));
                EXPECT_TRUE(testwait::Until([&] { return passed() == before + 2; }));

                // X goes; the same announcement of Y is then taken.
                x.sock.Clear();
                x_sender.sock.Clear();
                ASSERT_TRUE(testwait::Until([&] { return gone("tunx"); }));
                {
                    Peer y(port);
                    ASSERT_TRUE(y.ok);
                    announce(y, "tuny", "10.66.2.2/30", o.net);
                    EXPECT_TRUE(testwait::Until([&] { return up("tuny"); })) << ReadText(srv.log);
                }
                ASSERT_TRUE(testwait::Until([&] { return gone("tuny"); }));
            }
            // Adjacent networks are no overlap: both peers are served at once.
            Peer x(port), y(port);
            ASSERT_TRUE(x.ok && y.ok);
            announce(x, "tunx", "10.66.1.2/30", "10.88.1.0/25");
            ASSERT_TRUE(testwait::Until([&] { return up("tunx"); }));
            announce(y, "tuny", "10.66.2.2/30", "10.88.1.128/25");
            EXPECT_TRUE(testwait::Until([&] { return up("tuny"); })) << ReadText(srv.log);
            EXPECT_TRUE(up("tunx"));
        });
        EXPECT_EQ(ns.Out("ip -o link show tunx") + ns.Out("ip -o link show tuny"), "");
    }
}

namespace {

// One worker of a gateway client (its send or its receive worker), run
// inside ns against a server that the test plays there: it takes the
// connection, with TLS its handshake, and then does what the test says.
struct NsClient {
    NsClient(const TestNetns& ns, bool tls, bool recv_worker, const std::function<void(QmConfig&)>& setup = {})
        : recv_worker(recv_worker) {
        s.cfg.tls_turn_off = !tls;
        s.cfg.is_crypto_init = tls;
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 1;
        s.cfg.limit_auth = 2;
        s.cfg.log_catalog = s.dir;
        s.cfg.gw_client_send_ip = "127.0.0.1";
        s.cfg.gw_client_tls_server = "localhost";
        s.cfg.gw_client_dev = Local("tunh0", "10.9.0.1", "10.9.0.2/30");
        if (tls) {
            Keys("client").CopyKrsec(s.rig.m_krsec);
            Keys("server").CopyKrsec(krsec);
        } else {
            held.TurnOffTls();
        }
        if (setup) setup(s.cfg);
        LogFileGlobal.SetLogFile(log.c_str());
        ns.Run([&] { listener = std::make_unique<Listener>(); });
        s.cfg.gw_client_send_port = listener->port;
        run = std::async(std::launch::async, [this, &ns] {
            ns.Run([this] {
                if (this->recv_worker) {
                    QmIpGatewaySeam::ClientRecvWorker(s.ipgw);
                } else {
                    QmIpGatewaySeam::ClientSendWorker(s.ipgw);
                }
            });
        });
    }
    ~NsClient() {
        // A worker that a test gave up on ends all the same.
        Record().SetSignalStop(true);
        run.wait();
        LogFileGlobal.SetLogFile("");
    }
    QmThread& Record() {
        return recv_worker ? QmIpGatewaySeam::RecvRecord(s.ipgw) : QmIpGatewaySeam::SendRecord(s.ipgw);
    }
    // The client's connection taken, with TLS its handshake made.
    bool Accept() {
        if (!listener->Accept(held)) return false;
        held.SetInputTimeout(1);
        try {
            held.TlsServerAuth(&sig, krsec, false);
        } catch (...) {
            return false;
        }
        return true;
    }
    void Code(uint64_t v) { nettest::SendCode(held, held.GetRecvSock(), krsec, v); }
    std::vector<uint8_t> Recv(uint64_t n) { return nettest::RecvBytes(held, held.GetRecvSock(), &sig, krsec, n); }
    uint64_t RecvCode() { return nettest::RecvCode(held, held.GetRecvSock(), &sig, krsec); }
    bool Ended(double seconds) { return run.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready; }

    bool recv_worker;
    GwSide s;
    const std::string log = s.dir + "/main.log";
    std::unique_ptr<Listener> listener;
    QmSocket held;
    QmKrsec krsec;
    QmSignal sig;
    std::future<void> run;
};

}  // namespace

// A client's worker against a server that takes its connection (with TLS
// its handshake) and then says nothing: the send worker waits for the
// length of the server's device message, the receive worker for the
// confirmation of its own. Either ends by itself at the handshake limit,
// quietly, and the next pass of its supervision tries again.
TEST(GwClientPeers, ASilentServerEndsEitherWorkerAtTheLimit) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwcli");
    ASSERT_TRUE(ns.Ok());
    ASSERT_NE(ns.Out("readlink /proc/self/ns/net"), TestNetns::Link("/proc/self/ns/net") + "\n");
    struct Case {
        const char* name;
        bool tls;
        bool recv_worker;
    };
    for (const Case& c : {Case{"send worker, plain", false, false}, Case{"send worker, TLS", true, false},
                          Case{"receive worker, plain", false, true}, Case{"receive worker, TLS", true, true}}) {
        SCOPED_TRACE(c.name);
        NsClient client(ns, c.tls, c.recv_worker);
        ASSERT_TRUE(client.Accept());
        const auto t0 = std::chrono::steady_clock::now();
        // The handshake limit (on a clock of whole seconds), one receive
        // step to see it, and load.
        const double bound = client.s.cfg.limit_auth + 1 + client.s.cfg.recv_timeout + 5.0;
        EXPECT_TRUE(client.Ended(bound + 10));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), bound);
        EXPECT_TRUE(client.Record().GetStoped());
        EXPECT_EQ(ReadText(client.log).find("____ERROR____"), std::string::npos) << ReadText(client.log);
    }
}

// The client's receive worker has its opening done and waits for the
// server's packets, which never come: it ends at the idle limit.
TEST(GwClientPeers, AnIdleServerEndsTheReceiveWorkerAtTheIdleLimit) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwcid");
    ASSERT_TRUE(ns.Ok());
    ASSERT_NE(ns.Out("readlink /proc/self/ns/net"), TestNetns::Link("/proc/self/ns/net") + "\n");
    NsClient client(ns, false, true, [](QmConfig& c) { c.limit_inactive = 1; });
    ASSERT_TRUE(client.Accept());
    const uint64_t len = client.RecvCode();
    ASSERT_GT(len, 0u);
    client.Code(1);
    ASSERT_EQ(client.Recv(len).size(), len);
    ASSERT_TRUE(testwait::Until([&] { return client.Record().GetStarted(); }));
    EXPECT_TRUE(testclock::EndsOnAMovedClock([&] { return client.Ended(0); }));
    EXPECT_EQ(ReadText(client.log).find("____ERROR____"), std::string::npos) << ReadText(client.log);
}

// The server's waits that outlast a minute, on a clock the test moves: with
// no handshake limit set, a TLS handshake that never begins ends at the
// default grace; a send connection whose client never sends a packet ends
// at the idle limit.
TEST(GwServerPeers, SilentPeersEndAtTheirBoundOnAMovedClock) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwsid");
    ASSERT_TRUE(ns.Ok());
    NsServer srv;
    srv.s.cfg.gw_server_dev = Local("tuni0", "10.77.0.1", "10.77.0.1/30");
    srv.s.cfg.limit_auth = 0;
    srv.s.cfg.limit_inactive = 1;
    srv.Serve(ns, [&](uint16_t port) {
        {
            SCOPED_TRACE("no handshake");
            const int fd = nettest::Dial(port, 2);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(testclock::EndsOnAMovedClock([&] { return nettest::PeerClosed(fd); }));
            close(fd);
        }
        {
            SCOPED_TRACE("no packets");
            Peer p(port);
            ASSERT_TRUE(p.ok);
            p.Code(0);
            const uint64_t len = p.RecvCode();
            p.Code(1);
            ASSERT_EQ(p.Recv(len).size(), len);
            EXPECT_TRUE(testclock::EndsOnAMovedClock([&] { return nettest::PeerClosed(p.sock.GetSendSock()); }));
        }
    });
    EXPECT_EQ(Count(ReadText(srv.log), "____ERROR____"), 0u) << ReadText(srv.log);
}

namespace {

// A device message as a client writes it.
std::string ClearDevText(QmDev d) {
    std::string text;
    write_gw_client(d, text);
    return text;
}

// A gateway server without TLS, its own device tunc0 at 10.77.0.1.
void ServeClear(NsServer& srv) {
    srv.s.cfg.tls_turn_off = true;
    srv.s.cfg.gw_server_dev = Local("tunc0", "10.77.0.1", "10.77.0.1/30");
}

// A client's receive connection sends text as its device message; whether
// the server confirmed its length first.
bool OfferDevText(Peer& p, const std::string& text) {
    p.Code(text.size());
    if (p.RecvCode() != 1u) return false;
    p.Send(std::vector<uint8_t>(text.begin(), text.end()));
    return true;
}

// 8 threads from a client's address that each make one connection after
// another (one) until stopped. Thread i begins i eighths of spread_ms after
// the first, so that their connections overlap evenly and a newer one is
// always there: that rhythm is the attack under test. one is handed the
// attack's end: a connection that holds on ends once it is set, so that the
// attack stops without waiting its holds out.
class RollingAttack {
public:
    RollingAttack(int spread_ms, std::function<void(const std::atomic<bool>* cut)> one) {
        for (int i = 0; i < kThreads; ++i) {
            m_threads.emplace_back([this, i, spread_ms, one] {
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    if (m_told.wait_for(lock, std::chrono::milliseconds(i * spread_ms / kThreads),
                                        [this] { return m_stop; }))
                        return;
                }
                ++m_begun;
                while (!Stopped()) one(&m_cut);
            });
        }
    }
    ~RollingAttack() { Stop(); }
    RollingAttack(const RollingAttack&) = delete;
    RollingAttack& operator=(const RollingAttack&) = delete;
    // Whether every thread has begun its first connection.
    bool Begun() const { return m_begun.load() == kThreads; }
    void Stop() {
        m_cut = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_told.notify_all();
        for (std::thread& t : m_threads)
            if (t.joinable()) t.join();
    }

private:
    static constexpr int kThreads = 8;
    bool Stopped() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop;
    }
    std::mutex m_mutex;
    std::condition_variable m_told;
    bool m_stop = false;
    std::atomic<int> m_begun{0};
    std::atomic<bool> m_cut{false};
    std::vector<std::thread> m_threads;
};

}  // namespace

// A client's own new send connection, between its first packet and its
// admission, against send connections from its address that carry one
// packet the filter passes and then garbage, at once or a while later. Such
// a connection is never admitted: it costs its refusal alone and ends no
// other connection, so the client's own goes on carrying its packets and is
// admitted in its time.
TEST(GwServerPeers, WithoutTlsAPacketThenGarbageEndsNoSendConnectionOfThePeer) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwcand");
    ASSERT_TRUE(ns.Ok());
    NsServer srv;
    ServeClear(srv);
    ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT -s 10.77.0.2 -p icmp"), 0);
    const auto passed = [&] { return OutputCount(ns, "-s 10.77.0.2/32 -p icmp"); };
    srv.Serve(ns, [&](uint16_t port) {
        Peer receiver(port, "client", false);
        ASSERT_TRUE(receiver.ok);
        ASSERT_TRUE(OfferDevText(receiver, ClearDevText(Local("tunok", "10.77.0.2", "10.77.0.2/30"))));
        ASSERT_TRUE(testwait::Until([&] { return ns.Out("ip -o link show tunok").find(",UP") != std::string::npos; }));
        const std::vector<uint8_t> garbage = {0x60, 1, 2, 3, 4, 5, 6, 7};
        std::vector<uint8_t> passing = Packet(1, "10.77.0.2", "10.77.0.1", 8, 200);
        passing.insert(passing.end(), garbage.begin(), garbage.end());
        const std::vector<uint8_t> one = Packet(1, "10.77.0.2", "10.77.0.1", 8, 201);
        const struct {
            const char* what;
            std::function<bool()> attack;
        } rows[] = {
            {"a packet that passes, then garbage", [&] { return ClearSendConn(port, passing); }},
            {"a packet that passes, garbage 1 s later", [&] { return ClearSendConn(port, one, 1000, garbage); }},
        };
        uint8_t seed = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            // The client's own send connection, a candidate since its first
            // packet passed.
            Peer sender(port, "client", false);
            ASSERT_TRUE(sender.ok);
            sender.Code(0);
            const uint64_t len = sender.RecvCode();
            sender.Code(1);
            ASSERT_EQ(sender.Recv(len).size(), len);
            const auto traffic = [&] {
                const long before = passed();
                try {
                    sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, ++seed));
                } catch (...) {
                    return false;
                }
                return testwait::Until([&] { return passed() > before; }, 1.0);
            };
            ASSERT_TRUE(testwait::Until(traffic));
            EXPECT_TRUE(row.attack());
            // It carries the client's packets past its admission.
            const auto t0 = std::chrono::steady_clock::now();
            bool carried = true;
            while (carried &&
                   std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(ARKEM_GW_CLEAR_TURN_MS + 500))
                carried = traffic();
            EXPECT_TRUE(carried) << ReadText(srv.log).substr(0, 2000);
        }
    });
}

// Connections from a client's address that each become its candidate (a
// sound device message, or a packet that the filter passes) and go before
// their time has come, one after another from 8 threads, so that a newer one
// is always there: the client's own new connection must still be admitted
// about ARKEM_GW_CLEAR_TURN_MS after its message or its first packet, as
// none of them ever holds that long.
TEST(GwServerPeers, WithoutTlsCandidatesThatGoBeforeTheirTimeKeepNoClientFromItsAdmission) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwstarve");
    ASSERT_TRUE(ns.Ok());
    NsServer srv;
    ServeClear(srv);
    const std::string own = ClearDevText(Local("tunok", "10.77.0.2", "10.77.0.2/30"));
    const std::string fresh = ClearDevText(Local("tunr", "10.79.0.2", "10.79.0.2/30"));
    const int hold = ARKEM_GW_CLEAR_TURN_MS * 3 / 4;
    const auto up = [&] { return ns.Out("ip -o link show tunok").find(",UP") != std::string::npos; };
    srv.Serve(ns, [&](uint16_t port) {
        const std::vector<uint8_t> passing = Packet(1, "10.77.0.2", "10.77.0.1", 8, 201);
        const std::vector<uint8_t> garbage = {0x60, 1, 2, 3, 4, 5, 6, 7};
        const auto starts = [&] { return Count(ReadText(srv.report), "Запущен поток"); };
        // The client's receive connection, with its sound message.
        const auto open_receiver = [&] {
            auto p = std::make_unique<Peer>(port, "client", false);
            OfferDevText(*p, own);
            return p;
        };
        const struct {
            const char* what;
            bool send;  // the client's send connection is the one awaited
            std::function<bool(const std::atomic<bool>*)> attack;
        } rows[] = {
            {"sound messages naming the client's own device", false,
             [&](const std::atomic<bool>* cut) { return ClearDevMessage(port, own, hold, cut); }},
            {"sound messages naming a fresh device", false,
             [&](const std::atomic<bool>* cut) { return ClearDevMessage(port, fresh, hold, cut); }},
            {"a packet that passes, garbage before its time", true,
             [&](const std::atomic<bool>* cut) { return ClearSendConn(port, passing, hold, garbage, cut); }},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            std::unique_ptr<Peer> receiver, sender;
            if (row.send) {
                receiver = open_receiver();
                ASSERT_TRUE(testwait::Until(up)) << ReadText(srv.log);
            }
            const size_t before = starts();
            RollingAttack attack(hold, [&](const std::atomic<bool>* cut) { row.attack(cut); });
            // Under way: every thread has a connection on its way.
            ASSERT_TRUE(testwait::Until([&] { return attack.Begun(); }));
            const auto t0 = std::chrono::steady_clock::now();
            if (row.send) {
                sender = std::make_unique<Peer>(port, "client", false);
                sender->Code(0);
                const uint64_t len = sender->RecvCode();
                sender->Code(1);
                sender->Recv(len);
                sender->Send(passing);
            } else {
                receiver = open_receiver();
            }
            const auto admitted = [&] { return row.send ? starts() > before : up(); };
            const bool in_time = testwait::Until(admitted, ARKEM_GW_CLEAR_TURN_MS / 1000.0 + 2.0);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            attack.Stop();
            std::cout << row.what << ": admitted " << (in_time ? "after " : "not in ") << took << " s\n";
            EXPECT_TRUE(in_time) << ReadText(srv.log).substr(0, 1500);
            // Once the flood is over it is admitted all the same.
            EXPECT_TRUE(testwait::Until(admitted));
            sender.reset();
            receiver.reset();
            ASSERT_TRUE(testwait::Until([&] { return ns.Out("ip link show tunok").empty(); }));
        }
    });
}

// A receive connection that sent a sound message and waits, silent and
// open, while newer candidates of its client come and go before their time:
// its wait ends within its bounds (its time, the grace, the idle limit),
// not only once the flood ends: as the oldest still waiting it is admitted
// (its device made), or it is ended.
TEST(GwServerPeers, WithoutTlsACandidateOutrunByNewerOnesEndsAtItsBound) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwoutrun");
    ASSERT_TRUE(ns.Ok());
    NsServer srv;
    ServeClear(srv);
    srv.s.cfg.limit_auth = 2;
    srv.s.cfg.limit_inactive = 2;
    const std::string own = ClearDevText(Local("tunok", "10.77.0.2", "10.77.0.2/30"));
    const int hold = ARKEM_GW_CLEAR_TURN_MS * 3 / 4;
    srv.Serve(ns, [&](uint16_t port) {
        RollingAttack newer(hold, [&](const std::atomic<bool>* cut) { ClearDevMessage(port, own, hold, cut); });
        ASSERT_TRUE(testwait::Until([&] { return newer.Begun(); }));
        // The waiting one: its message, then nothing.
        Peer waiting(port, "client", false);
        ASSERT_TRUE(OfferDevText(waiting, own));
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = waiting.sock.GetSendSock();
        const auto ended = [&] {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) > 0 || !ns.Out("ip link show tunok").empty();
        };
        const double bound = srv.s.cfg.limit_auth + srv.s.cfg.limit_inactive + 3.0;
        const bool in_bound = testwait::Until(ended, bound);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        newer.Stop();
        std::cout << "the outrun candidate " << (in_bound ? "ended after " : "still waits after ") << took << " s\n";
        EXPECT_TRUE(in_bound);
    });
}

// A receive connection naming a device of its own and a send connection with
// a packet that passes, from a client's address at the same moment, both
// staying: of a client one candidate is admitted in ARKEM_GW_CLEAR_TURN_MS,
// whatever its kind, so the second is admitted that long after the first.
TEST(GwServerPeers, WithoutTlsCandidatesOfBothKindsAreAdmittedOneAClientInTheirTime) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwpace");
    ASSERT_TRUE(ns.Ok());
    NsServer srv;
    ServeClear(srv);
    srv.Serve(ns, [&](uint16_t port) {
        // The client's receive connection: its networks let the packets pass.
        Peer receiver(port, "client", false);
        ASSERT_TRUE(receiver.ok);
        ASSERT_TRUE(OfferDevText(receiver, ClearDevText(Local("tunok", "10.77.0.2", "10.77.0.2/30"))));
        ASSERT_TRUE(testwait::Until([&] { return ns.Out("ip -o link show tunok").find(",UP") != std::string::npos; }));
        const auto starts = [&] { return Count(ReadText(srv.report), "Запущен поток"); };
        ASSERT_TRUE(testwait::Until([&] { return starts() == 1; }));
        const int stay = 3 * ARKEM_GW_CLEAR_TURN_MS;
        const std::string fresh = ClearDevText(Local("tunr", "10.79.0.2", "10.79.0.2/30"));
        // They stay until the admissions are seen.
        std::atomic<bool> seen{false};
        std::thread recv_stayer([&] { ClearDevMessage(port, fresh, stay, &seen); });
        std::thread send_stayer([&] {
            ClearSendConn(port, Packet(1, "10.77.0.2", "10.77.0.1", 8, 201), stay, {0x60, 1, 2, 3, 4, 5, 6, 7},
                          &seen);
        });
        // Each admission writes its start record: the times of the second
        // and the third, whichever kind comes first.
        using Clock = std::chrono::steady_clock;
        Clock::time_point first_at{}, second_at{};
        testwait::Until(
            [&] {
                const size_t now = starts();
                if (first_at == Clock::time_point{} && now >= 2) first_at = Clock::now();
                if (second_at == Clock::time_point{} && now >= 3) second_at = Clock::now();
                return second_at != Clock::time_point{};
            },
            stay / 1000.0, 20);
        seen = true;
        recv_stayer.join();
        send_stayer.join();
        ASSERT_NE(first_at, Clock::time_point{});
        ASSERT_NE(second_at, Clock::time_point{});
        const double apart = std::chrono::duration<double>(second_at - first_at).count();
        std::cout << "the two admissions came " << apart << " s apart\n";
        EXPECT_GE(apart, ARKEM_GW_CLEAR_TURN_MS / 1000.0 - 0.5) << ReadText(srv.report);
    });
}

// Receive connections from a client's address that stay (each a sound
// message naming the client's own device, kept past its time) are admitted
// one in ARKEM_GW_CLEAR_TURN_MS, and they share that pace with the client's
// send connections. The client's new send connection, idle after the packet
// that made it a candidate, must still take over within 2 to 4 s, not lose
// every turn of the pace to candidates that look for it more often and end
// quietly at its bound.
TEST(GwServerPeers, WithoutTlsStayersOfOneKindKeepNoReconnectOfTheOtherPastItsTurn) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwshare");
    ASSERT_TRUE(ns.Ok());
    NsServer srv;
    ServeClear(srv);
    srv.s.cfg.limit_auth = 3;
    srv.s.cfg.limit_inactive = 30;
    ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT -s 10.77.0.2 -p icmp"), 0);
    const auto passed = [&] { return OutputCount(ns, "-s 10.77.0.2/32 -p icmp"); };
    const std::string own = ClearDevText(Local("tunok", "10.77.0.2", "10.77.0.2/30"));
    const auto closed = [](Peer& p) {
        pollfd fd{p.sock.GetSendSock(), POLLIN, 0};
        return poll(&fd, 1, 0) > 0;
    };
    srv.Serve(ns, [&](uint16_t port) {
        Peer receiver(port, "client", false);
        ASSERT_TRUE(OfferDevText(receiver, own));
        ASSERT_TRUE(testwait::Until([&] { return ns.Out("ip -o link show tunok").find(",UP") != std::string::npos; }));
        uint8_t seed = 0;
        // A send connection of the client: a candidate once a packet passed.
        const auto open_sender = [&] {
            auto p = std::make_unique<Peer>(port, "client", false);
            p->Code(0);
            const uint64_t len = p->RecvCode();
            p->Code(1);
            p->Recv(len);
            return testwait::Until([&] {
                const long before = passed();
                p->Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, ++seed));
                return testwait::Until([&] { return passed() > before; }, 0.3);
            }) ? std::move(p) : nullptr;
        };
        auto stale = open_sender();
        ASSERT_TRUE(stale);
        ASSERT_TRUE(testwait::Until([&] { return Count(ReadText(srv.report), "Запущен поток") >= 2; }));
        const int hold = 2 * ARKEM_GW_CLEAR_TURN_MS + 500;
        RollingAttack stayers(hold, [&](const std::atomic<bool>* cut) { ClearDevMessage(port, own, hold, cut); });
        // Under way, and holding the pace: every thread has begun and a
        // stayer has been admitted.
        ASSERT_TRUE(testwait::Until(
            [&] { return stayers.Begun() && Count(ReadText(srv.report), "Запущен поток") >= 3; }));
        auto fresh = open_sender();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(fresh);
        // Its admission takes the turn from the stale one; its quiet end
        // closes it.
        testwait::Until([&] { return closed(*stale) || closed(*fresh); },
                        ARKEM_GW_CLEAR_TURN_MS / 1000.0 + srv.s.cfg.limit_auth + 2.0);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const bool admitted = closed(*stale) && !closed(*fresh);
        stayers.Stop();
        std::cout << "the reconnecting sender " << (admitted ? "took over after " : "ended unadmitted after ") << took
                  << " s\n";
        EXPECT_TRUE(admitted);
        EXPECT_LE(took, 2 * ARKEM_GW_CLEAR_TURN_MS / 1000.0 + 1.5);
    });
}

namespace {

// A send connection of a client without TLS from the address from (in
// 127.0.0.0/8): its first code, the server's length, its confirmation and
// the server's message, and then silence. Its descriptor, or -1.
int SilentSendConn(const std::string& from, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in own{};
    own.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto code = [fd](uint64_t value) {
        uint8_t bytes[8] = {};
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        return send(fd, bytes, sizeof(bytes), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(bytes));
    };
    const auto take = [fd](std::vector<uint8_t>& into) {
        return recv(fd, into.data(), into.size(), MSG_WAITALL) == static_cast<ssize_t>(into.size());
    };
    std::vector<uint8_t> length(8), message;
    bool ok = inet_pton(AF_INET, from.c_str(), &own.sin_addr) == 1 &&
              bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 && code(0) && take(length);
    uint64_t len = 0;
    for (int i = 0; ok && i < 8; ++i) len |= uint64_t{length[i]} << (8 * i);
    if (ok && len > 0 && len <= 64 * 1024) {
        message.resize(len);
        ok = code(1) && take(message);
    } else {
        ok = false;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed (or reset) the connection fd.
bool EndedByServer(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0;
}

// The raw sockets of this thread's network namespace.
size_t RawSockets() {
    std::ifstream in("/proc/thread-self/net/raw");
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) ++n;
    return n > 0 ? n - 1 : 0;
}

// The threads of this process.
long ThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return 0;
}

}  // namespace

// 512 send connections of clients without TLS from 20 addresses, each
// silent once it has confirmed the server's message (no packet ever): a
// client's address keeps at most a few of them waiting (the older ones end,
// quietly), none of them holds a raw socket, and together they hold a few
// dozen workers, within 3 s; the client whose address they share still gets
// its receive and send connections admitted in their time.
TEST(GwServerPeers, WithoutTlsSilentSendConnectionsKeepFewAnAddressAndNoRawSocket) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwsilent");
    ASSERT_TRUE(ns.Ok());
    NsServer srv;
    ServeClear(srv);
    srv.s.cfg.limit_auth = 3;
    // Their idle limit ends none of them in the test's time.
    srv.s.cfg.limit_inactive = 60;
    ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT -s 10.77.0.2 -p icmp"), 0);
    const auto passed = [&] { return OutputCount(ns, "-s 10.77.0.2/32 -p icmp"); };
    constexpr int kAddresses = 20, kConnections = 512;
    // At most a few an address: those the limit keeps, and one on its way out.
    constexpr size_t kFew = 3;
    srv.Serve(ns, [&](uint16_t port) {
        const auto starts = [&] { return Count(ReadText(srv.report), "Запущен поток"); };
        const long threads_before = ThreadCount();
        const long rss_before = RssKib();
        const size_t records_before = Records(ReadText(srv.log));
        // 127.0.0.1, the honest client's address, among them.
        std::vector<std::vector<int>> fds(kAddresses);
        std::atomic<int> opened{0};
        {
            std::vector<std::thread> openers;
            for (int a = 0; a < kAddresses; ++a) {
                openers.emplace_back([&, a] {
                    const std::string from = "127.0.0." + std::to_string(a + 1);
                    for (int i = a; i < kConnections; i += kAddresses) {
                        const int fd = SilentSendConn(from, port);
                        if (fd < 0) continue;
                        fds[a].push_back(fd);
                        ++opened;
                    }
                });
            }
            for (auto& t : openers) t.join();
        }
        const auto t0 = std::chrono::steady_clock::now();
        const auto waiting = [&](int a) {
            return static_cast<size_t>(std::count_if(fds[a].begin(), fds[a].end(), [](int fd) { return !EndedByServer(fd); }));
        };
        const auto few = [&] {
            for (int a = 0; a < kAddresses; ++a)
                if (waiting(a) > kFew) return false;
            return true;
        };
        const bool in_time = testwait::Until(few, 3.0, 20);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        size_t still = 0, most = 0;
        for (int a = 0; a < kAddresses; ++a) {
            still += waiting(a);
            most = std::max(most, waiting(a));
        }
        const size_t raw = RawSockets();
        // The ended ones' workers are joined within the accept loop's second.
        testwait::Until([&] { return ThreadCount() <= threads_before + static_cast<long>(kAddresses * kFew); }, 3.0);
        const long threads = ThreadCount() - threads_before;
        std::cout << opened.load() << " silent send connections from " << kAddresses << " addresses: "
                  << (in_time ? "few an address after " : "too many still after ") << took << " s, " << still
                  << " waiting (at most " << most << " an address), " << raw << " raw sockets, " << threads
                  << " threads more, RSS " << rss_before << " -> " << RssKib() << " KiB\n";
        EXPECT_GE(opened.load(), kConnections - 2 * kAddresses);
        EXPECT_TRUE(in_time);
        EXPECT_EQ(raw, 0u);
        EXPECT_LE(threads, static_cast<long>(kAddresses * kFew));
        // They end quietly: no record of them.
        EXPECT_EQ(Records(ReadText(srv.log)), records_before) << ReadText(srv.log).substr(0, 2000);
        EXPECT_EQ(starts(), 0u);

        // The client at 127.0.0.1, beside its address's silent ones: its
        // receive connection, then its send connection, each admitted in its
        // time.
        const double bound = ARKEM_GW_CLEAR_TURN_MS / 1000.0 + 2.0;
        Peer receiver(port, "client", false);
        ASSERT_TRUE(receiver.ok);
        ASSERT_TRUE(OfferDevText(receiver, ClearDevText(Local("tunok", "10.77.0.2", "10.77.0.2/30"))));
        EXPECT_TRUE(testwait::Until(
            [&] { return ns.Out("ip -o link show tunok").find(",UP") != std::string::npos; }, bound))
            << ReadText(srv.log).substr(0, 2000);
        Peer sender(port, "client", false);
        ASSERT_TRUE(sender.ok);
        sender.Code(0);
        const uint64_t len = sender.RecvCode();
        sender.Code(1);
        ASSERT_EQ(sender.Recv(len).size(), len);
        sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, 1));
        EXPECT_TRUE(testwait::Until([&] { return passed() == 1; }));
        EXPECT_TRUE(testwait::Until([&] { return starts() == 2; }, bound)) << ReadText(srv.report);
        // Admitted, it carries the client's packets on.
        sender.Send(Packet(1, "10.77.0.2", "10.77.0.1", 8, 2));
        EXPECT_TRUE(testwait::Until([&] { return passed() == 2; }));
        for (auto& list : fds)
            for (int fd : list) close(fd);
        receiver.sock.Clear();
        sender.sock.Clear();
    });
}

// Without TLS, connections from a client's own address that confirm the
// server's message and stay silent (or close) end nothing of the client's:
// its new send connection, confirmed and still silent while its host has
// sent nothing, is admitted at its first packet, however many such
// connections came after it, whether its packet comes at once or a while
// after (within the time a newcomer of its address is kept).
TEST(GwServerPeers, WithoutTlsSilentConnectionsOfTheAddressEndNoClientsSendConnection) {
    ARKEM_REQUIRE_ROOT();
    TestNetns ns("gwunproven");
    ASSERT_TRUE(ns.Ok());
    NsServer srv;
    ServeClear(srv);
    srv.s.cfg.limit_inactive = 60;
    ASSERT_EQ(TestNetns::Sh("ip netns exec " + ns.Name() + " iptables -w -A OUTPUT -s 10.77.0.2 -p icmp"), 0);
    const auto passed = [&] { return OutputCount(ns, "-s 10.77.0.2/32 -p icmp"); };
    srv.Serve(ns, [&](uint16_t port) {
        Peer receiver(port, "client", false);
        ASSERT_TRUE(receiver.ok);
        ASSERT_TRUE(OfferDevText(receiver, ClearDevText(Local("tunok", "10.77.0.2", "10.77.0.2/30"))));
        ASSERT_TRUE(testwait::Until([&] { return ns.Out("ip -o link show tunok").find(",UP") != std::string::npos; }));
        struct Row {
            int silent;
            int first_packet_ms;
        };
        int id = 0;
        for (const Row row : {Row{3, 0}, Row{6, 1000}}) {
            SCOPED_TRACE(row.silent);
            const int own = SilentSendConn("127.0.0.1", port);
            ASSERT_GE(own, 0);
            std::vector<int> others;
            for (int i = 0; i < row.silent; ++i) others.push_back(SilentSendConn("127.0.0.1", port));
            std::this_thread::sleep_for(std::chrono::milliseconds(row.first_packet_ms));
            const long before = passed();
            const auto packet = Packet(1, "10.77.0.2", "10.77.0.1", 8, static_cast<uint8_t>(++id));
            (void)!send(own, packet.data(), packet.size(), MSG_NOSIGNAL);
            EXPECT_TRUE(testwait::Until([&] { return passed() == before + 1; }, 2.0))
                << "the client's send connection was ended: " << EndedByServer(own);
            close(own);
            for (int fd : others)
                if (fd >= 0) close(fd);
        }
    });
}
