// The file client's workers and supervision in-process against the file
// server's pool workers over loopback, real TLS through the provider
// stand-in: both directions with receipts, a refused password, a pair
// changed after signing, the queue checks and STOP.
#include <future>

#include "core/conn_helpers.h"
#include "fs_test_util.h"
#include "test_files.h"

using namespace fstest;

namespace {

const char* const kClientPassword = "Pw-client-4419";

const auto* const g_client_env = ::testing::AddGlobalTestEnvironment(new Env);

// A file server with login "alice" and queue "Q1", and a file client of it
// whose signal files lie in its own folder.
struct ClientPair {
    ClientPair() : srv("fcs", TestPki() + "/server"), cli("fcc", TestPki() + "/client"), server(srv) {
        const std::string subject = Subject(TestPki() + "/client");
        srv_q = MakeQueue("Q1", srv.root + "/q1");
        cli_q = MakeQueue("Q1", cli.root + "/q1");
        srv.cfg.fs_allow.push_back(Entry("alice", kClientPassword, true, subject, {srv_q}));
        cli.cfg.login = "alice";
        cli.cfg.password = kClientPassword;
        cli.cfg.fc_queue = {cli_q};
        cli.cfg.fc_ip = "127.0.0.1";
        cli.cfg.fc_port = server.port;
        cli.cfg.fc_tls_server = "localhost";
        cli.cfg.is_crypto_init = true;
        const std::string sig = cli.root + "/signal";
        fs::create_directories(sig + "/fgw");
        OursAlone(sig);
        cli.rig.m_context.dir_signal = sig;
        input = sig + "/fgw/arkemd.in";
        cli.rig.m_signal.SetSignalFile(input.c_str(), (sig + "/fgw/arkemd.out").c_str());
    }
    ~ClientPair() { Stop(); }
    void Start() {
        run = std::async(std::launch::async, [this] {
            try {
                QmFileGatewayTestSeam::RunClient(cli.fgw);
            } catch (const QmErr& e) {
                ADD_FAILURE() << e.mess_1 << " / " << e.mess_2 << " / " << e.func_2;
            }
        });
    }
    // STOP, then the seconds until the supervision returned.
    double Stop() {
        if (!run.valid()) return 0;
        auto t0 = std::chrono::steady_clock::now();
        WriteText(input, "STOP");
        EXPECT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        run.get();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    Side srv, cli;
    Server server;
    QmQueue srv_q, cli_q;
    std::string input;
    std::future<void> run;
};

using testfiles::CountOf;

// A file server that the test plays: it takes one connection, makes the
// server's side of the handshake (with TLS on) and says what the test
// asks it to.
struct PlayedServer {
    PlayedServer(Side& keys, bool tls) {
        if (tls) {
            keys.rig.m_krsec.CopyKrsec(krsec);
        } else {
            conn.TurnOffTls();
        }
        listener.Init();
        listener.BindAndListen("127.0.0.1", 0);
        port = nettest::LocalPort(listener.GetSendSock());
        listener.SetInputTimeout(1);
    }
    bool Accept() {
        if (!WaitFor([&] { return listener.RecvAccept(); })) return false;
        conn.SetRecvSock(listener.GetRecvSock());
        listener.SetRecvSock(-1);
        conn.SetInputTimeout(1);
        try {
            conn.TlsServerAuth(&sig, krsec, true);
        } catch (...) {
            return false;
        }
        return true;
    }
    void Code(uint64_t v) { nettest::SendCode(conn, conn.GetRecvSock(), krsec, v); }
    std::vector<uint8_t> Recv(uint64_t n) { return nettest::RecvBytes(conn, conn.GetRecvSock(), &sig, krsec, n); }
    uint64_t RecvCode() { return nettest::RecvCode(conn, conn.GetRecvSock(), &sig, krsec); }
    bool Closed(double seconds) {
        return WaitFor([&] { return nettest::PeerClosed(conn.GetRecvSock()); }, seconds);
    }
    QmSocket listener;
    QmSocket conn;
    QmKrsec krsec;
    QmSignal sig;
    uint16_t port = 0;
};

}  // namespace

// The client's send worker on a server that takes its connection and falls
// silent: before its answer to the opening's length, before its verdict, or
// once admitted, before its answer to the client's first file. The client
// leaves the connection itself at the handshake limit (for a file, and a
// second for every 64 KiB of it), quietly, and tries again on a later pass.
TEST(FileClient, ASilentServerIsLeftAtTheHandshakeLimit) {
    struct Case {
        const char* name;
        bool tls;
        int answered;  // the server's answers before it falls silent
    };
    for (const Case& c : {Case{"no answer to the length, plain", false, 0}, Case{"no answer to the length", true, 0},
                          Case{"no verdict", true, 1}, Case{"no answer to a file", true, 2}}) {
        SCOPED_TRACE(c.name);
        const size_t mark = MainLog().size();
        ClientPair p;
        p.cli.cfg.limit_auth = 2;
        p.cli.cfg.tls_turn_off = !c.tls;
        WriteText(p.cli_q.out_dir + "/a.txt", Pattern(1000, 2));
        PlayedServer played(p.srv, c.tls);
        p.cli.cfg.fc_port = played.port;
        p.Start();
        ASSERT_TRUE(played.Accept());
        try {
            if (c.answered >= 1) {
                const uint64_t len = played.RecvCode();
                played.Code(1);
                ASSERT_EQ(played.Recv(len).size(), len);
            }
            if (c.answered >= 2) {
                played.Code(1);
                // The length of the first file's first message.
                EXPECT_GT(played.RecvCode(), 0u);
            }
        } catch (const QmExit& e) {
            FAIL() << "the client left early: " << e.GetCode();
        }
        const auto t0 = std::chrono::steady_clock::now();
        // The limit (on a clock of whole seconds), one receive step to see
        // it, and load.
        const double bound = p.cli.cfg.limit_auth + 1 + p.cli.cfg.recv_timeout + 3.0;
        EXPECT_TRUE(played.Closed(bound + 10));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), bound);
        p.Stop();
        // The file stays for a later pass.
        EXPECT_EQ(FilesBelow(p.cli_q.out_dir), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(MainLog().substr(mark).find("____ERROR____"), std::string::npos) << MainLog().substr(mark);
    }
}

// The client's receive worker, admitted, waits for the server's pairs,
// which never come: it ends at the idle limit (on a clock the test moves),
// and the server's worker of that connection with it.
TEST(FileClient, AnIdleServerEndsTheReceiveWorkerAtTheIdleLimit) {
    ClientPair p;
    p.cli.cfg.limit_inactive = 1;
    p.Start();
    ASSERT_TRUE(WaitFor([&] {
        return QmFileGatewayTestSeam::ClientSendWorker(p.cli.fgw).GetStarted() &&
               QmFileGatewayTestSeam::ClientRecvWorker(p.cli.fgw).GetStarted() && p.server.Started() == 2;
    }));
    EXPECT_EQ(p.server.Ended(), 0u);
    EXPECT_TRUE(testclock::EndsOnAMovedClock([&] { return p.server.Ended() >= 1; }));
    p.Stop();
}

TEST(FileClient, FilesAndReceiptsTravelBothWays) {
    ClientPair p;
    const std::string odd = "отчёт за год.txt";
    const std::string one = "x";
    const std::string big = Pattern(5 * 1024 * 1024 + 1, 3);
    const std::string back = Pattern(70000, 9);
    WriteText(p.cli_q.out_dir + "/" + odd, one);
    WriteText(p.cli_q.out_dir + "/big.bin", big);
    WriteText(p.cli_q.out_dir + "/empty", "");
    WriteText(p.cli_q.out_dir + "/half.tmp", "being written");
    WriteText(p.srv_q.out_dir + "/из сервера.dat", back);
    p.Start();

    // Delivered files appear under their names only once complete.
    const std::vector<std::string> delivered = {"big.bin", "big.bin.p7d", odd, odd + ".p7d"};
    ASSERT_TRUE(WaitFor([&] { return FilesBelow(p.srv_q.in_dir) == delivered; }, 60)) << MainLog();
    EXPECT_TRUE(ReadText(p.srv_q.in_dir + "/" + odd) == one);
    EXPECT_TRUE(ReadText(p.srv_q.in_dir + "/big.bin") == big);
    for (const char* f : {"big.bin", "отчёт за год.txt"}) {
        const std::string path = p.srv_q.in_dir + "/" + f;
        EXPECT_EQ(RunShell("openssl cms -verify -binary -inform DER -in '" + path + ".p7d' -content '" + path +
                           "' -CAfile '" + TestPki() + "/ca.pem' -purpose any -out /dev/null 2>/dev/null"),
                  0)
            << f;
    }
    // The server's file reaches the client, and each side's receipts reach
    // the other's receipt folder, with the hash of the file they answer.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(p.cli_q.in_dir + "/из сервера.dat"); }, 60)) << MainLog();
    EXPECT_TRUE(ReadText(p.cli_q.in_dir + "/из сервера.dat") == back);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(p.cli_q.ticket_dir + "/big.bin.rcp"); }, 60)) << MainLog();
    EXPECT_NE(ReadText(p.cli_q.ticket_dir + "/big.bin.rcp").find(Rhash(p.srv_q.in_dir + "/big.bin")),
              std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(p.srv_q.ticket_dir + "/из сервера.dat.rcp"); }, 60)) << MainLog();
    ASSERT_TRUE(WaitFor([&] { return FilesBelow(p.cli_q.out_dir).size() == 2; }, 30));
    EXPECT_LT(p.Stop(), 10.0);
    // Only what must never go is left: the empty file and the ".tmp" one.
    EXPECT_EQ(FilesBelow(p.cli_q.out_dir), (std::vector<std::string>{"empty", "half.tmp"}));
    EXPECT_TRUE(FilesBelow(p.srv_q.out_dir).empty());
    EXPECT_TRUE(FilesBelow(p.cli.WorkDir()).empty());
    EXPECT_EQ(MainLog().find("Файл-клиенте"), std::string::npos) << MainLog();
    EXPECT_FALSE(QmFileGatewayTestSeam::ClientSendWorker(p.cli.fgw).m_thread.joinable());
    EXPECT_FALSE(QmFileGatewayTestSeam::ClientRecvWorker(p.cli.fgw).m_thread.joinable());
}

// Names the receiving side refuses (DEL, C1, bytes that are not UTF-8, a
// direction override) are never offered, in either direction: each is
// refused once with a record naming it escaped, stays where it is, and the
// plain files queued with it all arrive.
TEST(FileClient, ANameTheReceiverWouldRefuseIsNeverOfferedAndTheQueueGoesOn) {
    ClientPair p;
    struct Hostile {
        std::string name, escaped;
    };
    const std::vector<Hostile> hostile = {
        {"0del\x7F.txt", "0del\\x7F.txt"},
        {"0csi\u009b2J.txt", "0csi\\xC2\\x9B2J.txt"},
        {"0raw\xff.txt", "0raw\\xFF.txt"},
        {"0evil\u202Etxt.exe", "0evil\\xE2\\x80\\xAEtxt.exe"},
    };
    std::vector<std::string> plain;
    for (int i = 1; i <= 6; ++i) plain.push_back("p" + std::to_string(i) + ".txt");
    for (const std::string& side : {std::string("c"), std::string("s")}) {
        const std::string& out = side == "c" ? p.cli_q.out_dir : p.srv_q.out_dir;
        for (const Hostile& h : hostile) WriteText(out + "/" + side + h.name, "hostile");
        for (const std::string& n : plain) WriteText(out + "/" + side + n, side + n);
    }
    const size_t mark = MainLog().size();
    p.Start();
    // Every plain file arrives; its receipt coming back means the side that
    // sent it listed its queue again after it, past the hostile names.
    for (const std::string& side : {std::string("c"), std::string("s")}) {
        const std::string& in = side == "c" ? p.srv_q.in_dir : p.cli_q.in_dir;
        const std::string& tickets = side == "c" ? p.cli_q.ticket_dir : p.srv_q.ticket_dir;
        for (const std::string& n : plain) {
            ASSERT_TRUE(WaitFor([&] { return fs::exists(in + "/" + side + n); }, 60)) << side + n << MainLog();
            EXPECT_EQ(ReadText(in + "/" + side + n), side + n);
            ASSERT_TRUE(WaitFor([&] { return fs::exists(tickets + "/" + side + n + ".rcp"); }, 60)) << side + n;
        }
    }
    p.Stop();
    const std::string log = MainLog().substr(mark);
    for (const std::string& side : {std::string("c"), std::string("s")}) {
        const std::string& out = side == "c" ? p.cli_q.out_dir : p.srv_q.out_dir;
        for (const Hostile& h : hostile) {
            SCOPED_TRACE(side + h.escaped);
            EXPECT_EQ(CountOf(log, out + "/" + side + h.escaped), 1u) << log;
            EXPECT_EQ(ReadText(out + "/" + side + h.name), "hostile") << "left where it is";
        }
    }
    for (const char* raw : {"\x7F", "\xc2\x9b", "\xff", "\u202E"}) EXPECT_EQ(log.find(raw), std::string::npos);
    // The receivers refused nothing: no connection ended over a name.
    EXPECT_EQ(log.find("не являются простыми именами"), std::string::npos) << log;
}

// A name the file system holds but the server refuses, because its
// signature's name (the name with ".p7d") is longer than the server takes,
// queued among plain files, and an empty file: the client refuses the long
// name itself with one record and says once that the empty file is not
// sent; both stay where they are. Every plain file arrives over the first
// connection of the send worker, as it would without them: the server
// refuses nothing and no connection ends over them.
TEST(FileClient, AFileTheServerWouldRefuseNeverHoldsUpTheQueue) {
    ClientPair p;
    // 250 bytes, and 254 with ".p7d", against the 251 a header may name.
    const std::string too_long = std::string(246, 'n') + ".txt";
    std::vector<std::string> plain;
    for (int i = 1; i <= 6; ++i) plain.push_back("p" + std::to_string(i) + ".txt");
    for (int i = 0; i < 3; ++i) WriteText(p.cli_q.out_dir + "/" + plain[i], plain[i]);
    WriteText(p.cli_q.out_dir + "/" + too_long, "long");
    WriteText(p.cli_q.out_dir + "/empty.txt", "");
    for (int i = 3; i < 6; ++i) WriteText(p.cli_q.out_dir + "/" + plain[i], plain[i]);
    const size_t mark = MainLog().size();
    const size_t report_mark = ReportLog().size();
    p.Start();
    for (const std::string& n : plain) {
        ASSERT_TRUE(WaitFor([&] { return fs::exists(p.srv_q.in_dir + "/" + n); }, 60)) << n << MainLog().substr(mark);
        EXPECT_EQ(ReadText(p.srv_q.in_dir + "/" + n), n);
    }
    // A file queued once the others went arrives too: the queue was listed
    // again past both, which said nothing more.
    WriteText(p.cli_q.out_dir + "/late.txt", "late");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(p.srv_q.in_dir + "/late.txt"); }, 60)) << MainLog().substr(mark);
    // One connection of each worker: none ended over the refused file.
    EXPECT_EQ(p.server.Started(), 2u);
    p.Stop();
    const std::string log = MainLog().substr(mark);
    EXPECT_EQ(log.find("Имя файла в заголовке слишком длинное"), std::string::npos) << log;
    EXPECT_EQ(CountOf(log, "Имя файла слишком длинное"), 1u) << log;
    EXPECT_EQ(CountOf(log, p.cli_q.out_dir + "/" + too_long), 1u) << log;
    EXPECT_EQ(CountOf(log, "____ERROR____"), 1u) << log;
    const std::string report = ReportLog().substr(report_mark);
    EXPECT_EQ(CountOf(report, "Пустой файл не отправляется"), 1u) << report;
    EXPECT_EQ(CountOf(report, p.cli_q.out_dir + "/empty.txt"), 1u) << report;
    EXPECT_EQ(FilesBelow(p.cli_q.out_dir), (std::vector<std::string>{"empty.txt", too_long}));
    EXPECT_EQ(ReadText(p.cli_q.out_dir + "/" + too_long), "long");
}

TEST(FileClient, WrongPasswordMovesNothingAndIsWrittenNowhere) {
    ClientPair p;
    const std::string wrong = "Wrong-pw-5521";
    p.cli.cfg.password = wrong;
    p.cli.cfg.debug_log = true;
    p.cli.cfg.ext_debug_log = true;
    WriteText(p.cli_q.out_dir + "/a.txt", "abc");
    WriteText(p.srv_q.out_dir + "/b.txt", "def");
    p.Start();
    // Both workers are refused in the first pass and again one pause later.
    ASSERT_TRUE(WaitFor([&] { return p.server.Ended() >= 4; }, 30));
    p.Stop();
    const std::string log = MainLog();
    EXPECT_NE(log.find("Ошибка выполнения потока отправки файлов в Файл-клиенте"), std::string::npos);
    EXPECT_NE(log.find("Ошибка выполнения потока получения файлов в Файл-клиенте"), std::string::npos);
    EXPECT_NE(log.find("Неправильный пароль"), std::string::npos);
    EXPECT_NE(log.find("не соответствут паролю"), std::string::npos);
    EXPECT_EQ(FilesBelow(p.cli_q.out_dir), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(FilesBelow(p.srv_q.out_dir), std::vector<std::string>{"b.txt"});
    EXPECT_TRUE(FilesBelow(p.cli_q.in_dir).empty());
    EXPECT_TRUE(FilesBelow(p.srv_q.in_dir).empty());
    for (const std::string& dir : {p.cli.root, p.srv.root, TestHome()}) {
        EXPECT_FALSE(Holds(dir, wrong)) << dir;
        EXPECT_FALSE(Holds(dir, kClientPassword)) << dir;
    }
}

TEST(FileClient, PairChangedAfterSigningIsRefusedIntoTheErrorFolder) {
    ClientPair p;
    p.cli.cfg.use_error_in = true;
    // A server that admits the receive connection and sends one pair whose
    // data changed after it was signed.
    QmSocket listener;
    listener.Init();
    listener.BindAndListen("127.0.0.1", 0);
    listener.SetInputTimeout(1);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(listener.GetSendSock(), reinterpret_cast<sockaddr*>(&a), &len);
    p.cli.cfg.fc_port = ntohs(a.sin_port);
    std::string data = p.srv.root + "/forged.txt";
    std::string sign = data + ".p7d";
    WriteText(data, "the signed text");
    p.srv.rig.m_krsec.SignFileDetached(data, sign, 5120 * 1024);
    WriteText(data, "the forged text");
    std::atomic<bool> done{false};
    auto serve = [&](int accepted) {
        QmThreadConn conn;
        QmFgConn fg_conn{conn};
        QmThread t;
        conn.m_thread = &t;
        conn.m_socket.SetRecvSock(accepted);
        conn.m_socket.SetInputTimeout(1);
        try {
            p.srv.rig.m_krsec.CopyKrsec(conn.m_krsec);
            const int fd = conn.m_socket.GetRecvSock();
            conn.m_socket.TlsServerAuth(&t.m_signal_stop, conn.m_krsec, true);
            const uint64_t n = RecvThruTlsCode(conn, &t, fd);
            SendThruTlsCode(conn, &t, fd, 1);
            std::vector<uint8_t> text;
            RecvThruTlsXml(conn, &t, fd, n, text);
            SendThruTlsCode(conn, &t, fd, 1);
            if (std::string(reinterpret_cast<char*>(text.data())).find("RECV") != std::string::npos) {
                std::string d = data;
                QmFile fo;
                p.srv.fg.SendFile2(fo, fg_conn, &t, fd, p.srv_q, sign);
                p.srv.fg.SendFile2(fo, fg_conn, &t, fd, p.srv_q, d);
            }
        } catch (...) {
        }
        // The connection stays open until the test ends.
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    std::vector<std::thread> served;
    std::thread fake([&] {
        while (!done) {
            if (!listener.RecvAccept()) continue;
            const int fd = listener.GetRecvSock();
            listener.SetRecvSock(-1);
            served.emplace_back(serve, fd);
        }
    });
    struct Joiner {
        std::atomic<bool>& done;
        std::thread& fake;
        std::vector<std::thread>& served;
        ~Joiner() {
            done = true;
            if (fake.joinable()) fake.join();
            for (auto& t : served) t.join();
        }
    } joiner{done, fake, served};
    p.Start();
    const std::string error_dir = p.cli.cfg.catalog_error_in;
    ASSERT_TRUE(WaitFor([&] { return Holds(error_dir, "the forged text"); }, 30)) << MainLog();
    p.Stop();
    EXPECT_NE(MainLog().find("Ошибка проверки подписи"), std::string::npos);
    EXPECT_TRUE(FilesBelow(p.cli_q.in_dir).empty());
    EXPECT_TRUE(FilesBelow(p.cli_q.out_dir).empty());
    EXPECT_TRUE(FilesBelow(p.cli.WorkDir() + "/fgw/q1/in").empty());
}

TEST(FileClient, QueueChecksAndStartErrors) {
    Side s("fcq", TestPki() + "/client");
    const std::string root = s.root;
    fs::create_directories(root + "/in");
    fs::create_directories(root + "/out");
    auto q = [&](const char* id, const std::string& in, const std::string& out) {
        QmQueue x;
        x.id_queue = id;
        x.in_dir = in;
        x.out_dir = out;
        return x;
    };
    struct Case {
        std::vector<QmQueue> queues;
        const char* reason;
        const char* cond;
        std::string ext, ext_2;
    };
    const std::string in = root + "/in", out = root + "/out", none = root + "/none";
    const std::vector<Case> cases = {
        {{}, "одну или несколько очередей", "n == 0", "", ""},
        {{q("A", in, out), q("", in, out)}, "идентификатр очереди", "queues[i].id_queue.empty()", "", ""},
        {{q("A", "", out)}, "каталог входящих файлов", "queues[i].in_dir.empty()", "A", ""},
        {{q("A", in, "")}, "каталог исходящих файлов", "queues[i].out_dir.empty()", "A", ""},
        {{q("A", none, out)}, "каталог входящих файлов, которого нет", "IsDir", "A", none},
        {{q("A", in, out), q("B", in, none)}, "каталог исходящих файлов, которого нет", "IsDir", "B", none},
    };
    for (const Case& c : cases) {
        std::vector<QmQueue> queues = c.queues;
        QmErr err;
        err.mess_1 = "Ошибка запуска Файл-клиента";
        try {
            s.fg.TestQueue(err, queues);
            ADD_FAILURE() << c.cond;
        } catch (const QmErr& e) {
            EXPECT_NE(e.mess_2.find(c.reason), std::string::npos) << e.mess_2;
            EXPECT_EQ(e.func_2, c.cond);
            EXPECT_EQ(e.ext_param, c.ext) << c.cond;
            EXPECT_EQ(e.ext_2_param, c.ext_2) << c.cond;
            EXPECT_EQ(e.mess_1, "Ошибка запуска Файл-клиента");
        }
    }
    std::vector<QmQueue> good = {q("A", in, out)};
    QmErr err;
    EXPECT_NO_THROW(s.fg.TestQueue(err, good));

    // Settings errors leave before any worker starts.
    s.cfg.tls_turn_off = true;
    s.cfg.fc_ip = "127.0.0.1";
    s.cfg.fc_tls_server = "localhost";
    s.cfg.fc_queue = good;
    try {
        QmFileGatewayTestSeam::RunClient(s.fgw);
        ADD_FAILURE();
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка запуска Файл-клиента");
        EXPECT_EQ(e.func_2, "m_config->login.empty()");
    }
    s.cfg.login = "alice";
    s.cfg.fc_queue.clear();
    try {
        QmFileGatewayTestSeam::RunClient(s.fgw);
        ADD_FAILURE();
    } catch (const QmErr& e) {
        EXPECT_EQ(e.func_2, "n == 0");
    }
    EXPECT_FALSE(QmFileGatewayTestSeam::ClientSendWorker(s.fgw).m_thread.joinable());
}
