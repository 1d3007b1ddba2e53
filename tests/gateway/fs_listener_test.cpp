// The file server's listener: it empties the work folders, serves clients in
// both directions through the pool, and at STOP ends every worker and itself
// within two receive timeouts, leaving threads and descriptors as they were.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include "fs_test_util.h"
#include "listening.h"

using namespace fstest;

namespace {

const auto* const g_listener_env = ::testing::AddGlobalTestEnvironment(new Env);

size_t CountEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

uint16_t FreePort() {
    QmSocket s;
    s.Init();
    s.BindAndListen("127.0.0.1", 0);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(s.GetSendSock(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(FileServerListener, ServesClientsAndStopsWithinTwoReceiveTimeouts) {
    Side srv("srv", TestPki() + "/server");
    Side cli("cli", TestPki() + "/client");
    const std::string subject = Subject(TestPki() + "/client");
    QmQueue q = MakeQueue("Q1", srv.root + "/q1");
    srv.cfg.fs_allow.push_back(Entry("alice", "", true, subject, {q}));
    srv.cfg.recv_timeout = 2;
    srv.cfg.fs_ip = "127.0.0.1";
    srv.cfg.fs_port = FreePort();
    srv.cfg.is_crypto_init = true;
    srv.rig.m_context.dir_signal = srv.root + "/signal";
    fs::create_directories(srv.root + "/signal/fgw");
    OursAlone(srv.root + "/signal");
    const std::string input = srv.root + "/signal/fgw/arkemd.in";
    srv.rig.m_signal.SetSignalFile(input.c_str(), (srv.root + "/signal/fgw/arkemd.out").c_str());
    // A file left behind by an earlier run.
    QmFile f;
    const std::string stale = srv.fg.GetTmpDir(f, "alice", "Q1", "in") + "/stale.bin";
    WriteText(stale, "old");
    WriteText(q.out_dir + "/to-client.txt", "to the client");

    // A thread first, so that helpers of the runtime (a sanitizer's) are there
    // before the count.
    std::thread([] {}).join();
    const size_t threads_before = CountEntries("/proc/self/task");
    const size_t fds_before = CountEntries("/proc/self/fd");
    std::atomic<bool> ended{false};
    std::string failure;
    std::thread run([&] {
        try {
            QmFileGatewayTestSeam::RunServer(srv.fgw);
        } catch (const QmErr& e) {
            failure = e.GetString();
        }
        ended = true;
    });
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(stale); }));
    // The sweep comes before the listener is set up: the clients wait for
    // the listener itself.
    ASSERT_TRUE(testnet::WaitListening(srv.cfg.fs_port));
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.emplace_back(new Client(cli, srv.cfg.fs_port));
            ASSERT_TRUE(clients.back()->ok);
        }
        ASSERT_EQ(clients[0]->Open("SEND", "alice", "", {"Q1"}), 1u);
        ASSERT_EQ(clients[1]->Open("RECV", "alice", "", {"Q1"}), 1u);
        // One pair each way while all five are connected.
        std::string data = cli.root + "/up.txt";
        WriteText(data, "to the server");
        std::string sign = data + ".p7d";
        clients[0]->conn.m_krsec.SignFileDetached(data, sign, 5120 * 1024);
        QmQueue cq = MakeQueue("Q1", cli.root + "/q1");
        cli.fg.SendFile2(clients[0]->file_ops, clients[0]->fg_conn, &clients[0]->t, clients[0]->fd, cq, sign);
        cli.fg.SendFile2(clients[0]->file_ops, clients[0]->fg_conn, &clients[0]->t, clients[0]->fd, cq, data);
        EXPECT_EQ(ReadText(q.in_dir + "/up.txt"), "to the server");
        QmErr err;
        std::vector<QmQueue> cqs{cq};
        cli.fg.RecvFilePair(err, clients[1]->file_ops, clients[1]->fg_conn, &clients[1]->t, clients[1]->fd, "", cqs);
        EXPECT_EQ(ReadText(cq.in_dir + "/to-client.txt"), "to the client");
        // Two more wait in their opening, one in its TLS session only.
        clients[2]->Code(100);
        ASSERT_EQ(clients[2]->Code(), 1u);

        const auto t0 = std::chrono::steady_clock::now();
        WriteText(input, "STOP");
        ASSERT_TRUE(WaitFor([&] { return ended.load(); }, 30));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, 2.0 * srv.cfg.recv_timeout + 0.5);
        for (auto& c : clients) EXPECT_TRUE(c->Closed(2));
    }
    run.join();
    EXPECT_TRUE(failure.empty()) << failure;
    EXPECT_TRUE(QmFileGatewayTestSeam::ServerPool(srv.fgw).m_threads.empty());
    // The listener stays open until the service clears its run state.
    QmFileGatewayTestSeam::ServerPool(srv.fgw).m_server_socket.Clear();
    EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
}

TEST(FileServerListener, OneThreadPerConnectionUpToTheCap) {
    // Each connection holds a descriptor on either side, all in this process.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    const size_t cap = ArkemWorkerCap(QmWorkerKind::kFileServer);
    if (lim.rlim_cur < 2 * cap + 256) GTEST_SKIP() << "needs " << 2 * cap + 256 << " descriptors";
    Side srv("srv", TestPki() + "/server");
    srv.cfg.tls_turn_off = true;
    srv.cfg.limit_auth = 600;
    srv.cfg.recv_timeout = 1;
    srv.cfg.fs_ip = "127.0.0.1";
    srv.cfg.fs_port = FreePort();
    srv.rig.m_context.dir_signal = srv.root + "/signal";
    fs::create_directories(srv.root + "/signal/fgw");
    OursAlone(srv.root + "/signal");
    const std::string input = srv.root + "/signal/fgw/arkemd.in";
    srv.rig.m_signal.SetSignalFile(input.c_str(), (srv.root + "/signal/fgw/arkemd.out").c_str());
    std::thread([] {}).join();
    const size_t threads_before = CountEntries("/proc/self/task");
    std::atomic<bool> ended{false};
    std::thread run([&] {
        try {
            QmFileGatewayTestSeam::RunServer(srv.fgw);
        } catch (const QmErr&) {
        }
        ended = true;
    });
    // Clients that connect and never finish their opening message: one
    // byte of it, so that the listener, which waits for a client's first
    // bytes, takes them at once.
    std::vector<int> clients;
    auto dial = [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(srv.cfg.fs_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return false;
        }
        clients.push_back(fd);
        return send(fd, "\0", 1, MSG_NOSIGNAL) == 1;
    };
    ASSERT_TRUE(WaitFor(dial));
    for (size_t i = 1; i <= cap; ++i) ASSERT_TRUE(dial());
    // One worker thread per connection up to the cap; beyond it, one
    // connection is closed (the newcomer, or the oldest that gave way to it).
    auto hung_up = [&] {
        size_t n = 0;
        for (int fd : clients) {
            pollfd p{fd, POLLIN, 0};
            n += poll(&p, 1, 0) > 0 ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return hung_up() == 1; }, 60)) << hung_up();
    // The connection that gave way ends its worker while the newcomer's
    // starts: the count settles at one worker per connection up to the cap.
    EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") == threads_before + 1 + cap; }, 60))
        << CountEntries("/proc/self/task") << " threads, " << threads_before + 1 + cap << " expected";
    WriteText(input, "STOP");
    EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 60));
    run.join();
    for (int fd : clients) close(fd);
}
