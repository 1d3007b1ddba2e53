// A gateway server with TLS on, its workers all held by connections that
// never say anything, each opened again as soon as the server cuts it: a
// peer with credentials still gets in within seconds. The cap is made small
// through the descriptor limit it follows, the flood twice as large.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/pool.h"
#include "gw_test_util.h"
#include "qm_cert_owner.h"
#include "room_seams.h"
#include "wait_until.h"

using namespace gwtest;
using namespace svctest;

namespace {

using Clock = std::chrono::steady_clock;

// Connections that say nothing, each opened again as soon as it is cut.
struct SilentConnections {
    SilentConnections(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            peers.emplace_back([this, port] {
                while (on) {
                    const int fd = nettest::Dial(port);
                    if (fd < 0) continue;
                    ++opened;
                    pollfd p{fd, POLLIN, 0};
                    while (on && poll(&p, 1, 50) == 0) {
                    }
                    close(fd);
                }
            });
        }
    }
    ~SilentConnections() {
        on = false;
        for (std::thread& t : peers) t.join();
    }
    std::atomic<bool> on{true};
    std::atomic<int> opened{0};
    std::vector<std::thread> peers;
};

// The owner of the "client" key folder, as admission compares it.
std::string ClientOwner() {
    const std::string der = TestHome() + "/client.der";
    if (RunShell("openssl x509 -in '" + TestPki() + "/client/cert.pem' -outform DER -out '" + der + "'") != 0) return "";
    const std::string bytes = ReadText(der);
    return get_subject_from_der_cert(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// One try of an admitted peer: handshake, its first code and the server's
// answer, within seconds.
bool GetsIn(uint16_t port, double seconds) {
    const auto start = Clock::now();
    try {
        Peer p(port);
        if (!p.ok) return false;
        p.Code(0);
        if (p.RecvCode() == 0) return false;
    } catch (const QmExit&) {
        return false;
    } catch (const QmErr&) {
        return false;
    }
    return std::chrono::duration<double>(Clock::now() - start).count() <= seconds;
}

}  // namespace

TEST(AdmissionFlood, SilentConnectionsReopenedAtTheCapKeepNoAdmittedPeerOut) {
    const size_t cap = 16;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lim = saved;
    lim.rlim_cur = static_cast<rlim_t>(ARKEM_RESERVED_FDS + 5 * cap);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    struct Restore {
        rlimit l;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &l); }
    } restore{saved};
    ASSERT_EQ(ArkemWorkerCap(QmWorkerKind::kGwServer), cap);
    GwSide s;
    s.cfg.limit_auth = 2;
    s.cfg.is_crypto_init = true;
    s.cfg.log_catalog = s.dir;
    Keys("client");
    QmAdmit admit;
    admit.subject = ClientOwner();
    admit.crc = QmFile::MakeCrc32Lower(admit.subject);
    s.cfg.gw_admit = {admit};
    Keys("server").CopyKrsec(s.rig.m_krsec);
    {
        Listener probe;
        s.cfg.gw_server_recv_port = probe.port;
    }
    const uint16_t port = s.cfg.gw_server_recv_port;
    s.cfg.gw_server_recv_ip = "127.0.0.1";
    s.cfg.gw_server_dev = Local("tunf0", "10.77.0.1", "10.77.0.1/30");
    const std::string log = s.dir + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    std::thread server([&] {
        try {
            QmIpGatewaySeam::RunServer(s.ipgw);
        } catch (const QmErr& e) {
            ADD_FAILURE() << e.GetString();
        }
    });
    int tries = 0, in = 0;
    {
        SilentConnections silent(port, static_cast<int>(2 * cap));
        // The workers are all held: connections are closed at the cap.
        ASSERT_TRUE(testwait::Until([&] { return ReadText(log).find("Достигнуто наибольшее число") != std::string::npos; }))
            << ReadText(log);
        // Once a second, as a client tries again, until the tries tell.
        for (; tries < 10; ++tries) {
            const auto next = Clock::now() + std::chrono::seconds(1);
            in += GetsIn(port, 3.0) ? 1 : 0;
            std::this_thread::sleep_until(next);
        }
    }
    EXPECT_GE(in, 9) << in << " of " << tries << " tries got in within 3 s";
    WriteWord(s.input, "STOP");
    server.join();
    LogFileGlobal.SetLogFile("");
}
