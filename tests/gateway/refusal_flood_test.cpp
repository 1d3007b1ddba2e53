// A peer without credentials floods each pooled server (TLS server relay,
// gateway server with TLS on or off, file server, client relay) with
// connections that fail before they are admitted: a handshake, a device
// message, an onward TLS connection that never comes about. The logs of a
// listener grow by about 1 KiB a second at most whatever the rate of
// refusals: one record a second, naming peer and listener, the next one
// telling how many were left out, and nothing in the report log of a
// connection never admitted. The debug logs are bounded alike.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gw_test_util.h"
#include "qm_messages.h"
#include "room_seams.h"
#include "relay/tls_relays.h"
#include "wait_until.h"

using namespace gwtest;
using namespace svctest;

namespace {

using Clock = std::chrono::steady_clock;

uint64_t SizeOf(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The bytes of the debug logs in a folder.
uint64_t DebugBytes(const std::string& dir) {
    uint64_t total = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("debug", 0) == 0) total += SizeOf(dir + "/" + name);
    }
    closedir(d);
    return total;
}

// The end of the largest debug log in a folder, to show what fills it.
std::string DebugTail(const std::string& dir) {
    std::string largest;
    uint64_t size = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return "";
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("debug", 0) == 0 && SizeOf(dir + "/" + name) > size) {
            size = SizeOf(dir + "/" + name);
            largest = dir + "/" + name;
        }
    }
    closedir(d);
    if (largest.empty()) return "";
    const std::string text = ReadText(largest);
    return largest + ":\n" + text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

// One connection that sends what no TLS client sends and waits for the
// server to close it; true when the server did.
bool Refused(uint16_t port) {
    const int fd = nettest::Dial(port, 2);
    if (fd < 0) return false;
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    (void)!send(fd, junk, sizeof(junk) - 1, MSG_NOSIGNAL);
    return ClosedByServer(fd);
}

// What is no device message.
bool GarbageDevMessage(uint16_t port) { return ClearDevMessage(port, "<gw><dev>" + std::string(31, 'x')); }

// A device message the server reads but cannot use: its one address entry
// names nothing.
bool UnusableDevMessage(uint16_t port) {
    static const std::string message = [] {
        QmDev d = Router("eth9", "tunz0", {"10.78.0.2/30"});
        d.list_adrs = {QmListAdrs()};
        std::string text;
        write_gw_client(d, text);
        return text;
    }();
    return ClearDevMessage(port, message);
}

}  // namespace

// The three listeners' subsystems on one rig; each case runs one of them.
struct Rooms : Rig {
    QmTlsRelays relays{rig.m_ctx};
    QmIpGateway ipgw{rig.m_ctx};
    QmFileGateway fgw{rig.m_ctx, rig.m_context.dir_tmp, rig.m_context.use_id};
};

TEST(RefusalFlood, LogsGrowByAboutOneKibibyteASecondPerListener) {
    // A gateway server without TLS: its peers speak in clear.
    const auto clear_gateway = [](Rooms& s, uint16_t port) {
        s.cfg.tls_turn_off = true;
        s.cfg.gw_server_recv_ip = "127.0.0.1";
        s.cfg.gw_server_recv_port = port;
        s.cfg.gw_server_dev = Local("tunf0", "10.77.0.1", "10.77.0.1/30");
    };
    struct Kind {
        const char* name;
        void (*setup)(Rooms& s, uint16_t port);
        void (*run)(Rooms& s);
        bool (*peer)(uint16_t port) = Refused;
    } kinds[] = {
        {"TLS server relay",
         [](Rooms& s, uint16_t port) {
             s.cfg.server_recv_ip = "127.0.0.1";
             s.cfg.server_recv_port = port;
             s.cfg.server_need_cert = true;
             s.cfg.server_send_ip = "127.0.0.1";
             s.cfg.server_send_port = 9;
         },
         [](Rooms& s) { QmTlsRelaysTestSeam::RunTlsServer(s.relays); }},
        {"gateway server",
         [](Rooms& s, uint16_t port) {
             s.cfg.gw_server_recv_ip = "127.0.0.1";
             s.cfg.gw_server_recv_port = port;
             s.cfg.gw_server_dev = Local("tunf0", "10.77.0.1", "10.77.0.1/30");
         },
         [](Rooms& s) { QmIpGatewaySeam::RunServer(s.ipgw); }},
        {"file server",
         [](Rooms& s, uint16_t port) {
             s.cfg.fs_ip = "127.0.0.1";
             s.cfg.fs_port = port;
             s.rig.m_context.dir_tmp = s.dir + "/tmp";
         },
         [](Rooms& s) { QmFileGatewayTestSeam::RunServer(s.fgw); }},
        {"gateway server without TLS, garbage device messages",
         clear_gateway,
         [](Rooms& s) { QmIpGatewaySeam::RunServer(s.ipgw); }, GarbageDevMessage},
        {"gateway server without TLS, device messages naming no address",
         clear_gateway,
         [](Rooms& s) { QmIpGatewaySeam::RunServer(s.ipgw); }, UnusableDevMessage},
        {"client relay, its TLS server down",
         [](Rooms& s, uint16_t port) {
             s.cfg.client_recv_ip = "127.0.0.1";
             s.cfg.client_recv_port = port;
             s.cfg.client_send_ip = "127.0.0.1";
             s.cfg.client_send_port = nettest::ClosedPort();
             s.cfg.client_tls_server = "localhost";
         },
         [](Rooms& s) { QmTlsRelaysTestSeam::RunTlsClient(s.relays); }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        Rooms s;
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 1;
        s.cfg.limit_auth = 5;
        s.cfg.is_crypto_init = true;
        s.cfg.log_catalog = s.dir;
        s.cfg.debug_log = true;
        s.cfg.ext_debug_log = true;
        Keys("server").CopyKrsec(s.rig.m_krsec);
        uint16_t port = 0;
        {
            Listener probe;
            port = probe.port;
        }
        k.setup(s, port);
        const std::string log = s.dir + "/main.log", report = s.dir + "/report.log";
        LogFileGlobal.SetLogFile(log.c_str());
        LogFileGlobal.SetLogFileInput(report.c_str());
        LogFileGlobal.SetDebugLogFile((s.dir + "/debug.log").c_str());
        LogFileGlobal.SetDebugLog(true, true);
        std::thread server([&] {
            try {
                k.run(s);
            } catch (const QmErr& e) {
                ADD_FAILURE() << e.GetString();
            }
        });
        // The listener is up once a refusal is on record.
        ASSERT_TRUE(testwait::Until([&] { return k.peer(port) && SizeOf(log) > 0; }));
        const uint64_t before = SizeOf(log) + SizeOf(report);
        const uint64_t debug_before = DebugBytes(s.dir);
        const auto t0 = Clock::now();
        std::atomic<int> refused{0};
        std::vector<std::thread> peers;
        for (int i = 0; i < 4; ++i) {
            peers.emplace_back([&] {
                while (Clock::now() - t0 < std::chrono::seconds(4)) refused += k.peer(port) ? 1 : 0;
            });
        }
        for (auto& p : peers) p.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const uint64_t grown = SizeOf(log) + SizeOf(report) - before;
        const uint64_t debug_grown = DebugBytes(s.dir) - debug_before;
        const std::string text = ReadText(log);
        std::cout << k.name << ": " << refused.load() << " refusals in " << seconds << " s, " << grown
                  << " bytes of log, " << grown / seconds << " bytes a second; " << debug_grown
                  << " bytes of debug logs, " << debug_grown / seconds << " bytes a second\n";
        EXPECT_GT(refused.load(), 40);
        EXPECT_LT(grown / seconds, 1024.0) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
        // A refusal written carries its connection's debug rows along.
        EXPECT_LT(debug_grown / seconds, 4096.0) << DebugTail(s.dir);
        // The record after those left out names the address they came from.
        EXPECT_NE(text.find("; чаще всего с адреса: 127.0.0.1 ("), std::string::npos);
        EXPECT_NE(text.find("пропущено записей об отказах: "), std::string::npos);
        EXPECT_NE(text.find("Адрес клиента: 127.0.0.1:"), std::string::npos);
        EXPECT_NE(text.find("адрес приема соединений: 127.0.0.1:" + std::to_string(port)), std::string::npos);
        EXPECT_EQ(CountOf(ReadText(report), "Запущен поток"), 0u) << ReadText(report);
        WriteWord(s.input, "STOP");
        server.join();
        LogFileGlobal.SetLogFile("");
        LogFileGlobal.SetLogFileInput("");
        LogFileGlobal.SetDebugLog(false, false);
        LogFileGlobal.SetDebugLogFile("");
    }
}
