// The file server in-process over loopback with real TLS through the
// provider stand-in: admission, both directions of transfer with signatures,
// receipts and archives, hostile input, broken connections and a second
// connection of one login.
#include <chrono>
#include <iostream>
#include <sstream>

#include "fs_test_util.h"
#include "test_files.h"
#include "planted_links.h"

using namespace fstest;

namespace {

const char* const kServerPassword = "Pw-secret-7731";

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// A server side with login "alice" (password, queue "Q1") and a client side
// with the same queue.
struct ServerPair {
    ServerPair() : srv("srv", TestPki() + "/server"), cli("cli", TestPki() + "/client") {
        subject = Subject(TestPki() + "/client");
        srv_q = MakeQueue("Q1", srv.root + "/q1");
        cli_q = MakeQueue("Q1", cli.root + "/q1");
        srv.cfg.fs_allow.push_back(Entry("alice", kServerPassword, true, subject, {srv_q}));
        cli.cfg.login = "alice";
        cli.cfg.fc_queue = {cli_q};
    }
    Side srv, cli;
    std::string subject;
    QmQueue srv_q, cli_q;
};

// Signs and sends one pair the way the sending loop does, without its scan.
void SendPair(Client& c, QmQueue& q, const std::string& data) {
    std::string sign = data + ".p7d";
    std::string d = data;
    c.conn.m_krsec.SignFileDetached(d, sign, 5120 * 1024);
    c.side.fg.SendFile2(c.file_ops, c.fg_conn, &c.t, c.fd, q, sign);
    c.side.fg.SendFile2(c.file_ops, c.fg_conn, &c.t, c.fd, q, d);
}

using testfiles::CountOf;

}  // namespace

TEST(FileServer, AdmissionVerdictsAndTheirRecords) {
    ServerPair p;
    p.srv.cfg.debug_log = true;
    p.srv.cfg.ext_debug_log = true;
    p.srv.cfg.fs_allow.push_back(Entry("bob", "x", false, p.subject, {p.srv_q}));
    p.srv.cfg.fs_allow.push_back(Entry("carol", "", true, "CN=Someone Else", {p.srv_q}));
    p.srv.cfg.fs_allow.push_back(Entry("dave", "", true, p.subject, {p.srv_q}));
    Server server(p.srv);
    MovableClock clock;
    struct Case {
        const char* type;
        const char* login;
        std::string password;
        std::vector<std::string> queues;
        uint64_t verdict;
        const char* reason;
    };
    // A type and a login as long as an opening message may hold them: the
    // refusal shows each as any value a peer chose, its first 64 bytes.
    const std::string long_type(60000, 'z'), long_login(60000, 'z');
    const std::vector<Case> cases = {
        {"send", "alice", kServerPassword, {"Q1"}, 5, "задан неправильный тип"},
        {long_type.c_str(), "alice", kServerPassword, {"Q1"}, 5, "задан неправильный тип"},
        {"SEND", long_login.c_str(), kServerPassword, {}, 2, "логин, которого нет в конфигурации"},
        {"SEND", "", kServerPassword, {}, 6, "не задан логин"},
        {"SEND", "nobody", kServerPassword, {}, 2, "логин, которого нет в конфигурации"},
        {"SEND", "bob", "wrong", {}, 9, "запрещен доступ"},
        {"SEND", "alice", "", {}, 7, "не задан пароль"},
        {"SEND", "alice", "wrong", {}, 3, "не соответствут паролю"},
        {"SEND", "carol", "", {}, 8, "нет имени владельца сертификата"},
        {"SEND", "alice", kServerPassword, {"Q1", "zz"}, 4, "Ошибка поиска параметров очереди"},
        {"RECV", "ALICE", kServerPassword, {"q1"}, 1, nullptr},
        {"SEND", "dave", "anything", {"Q1"}, 1, nullptr},
    };
    size_t started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(qm_peer_shown(c.login) + " " + qm_peer_shown(c.type));
        g_clock_offset += 2;
        const size_t log_before = MainLog().size();
        {
            Client client(p.cli, server.port);
            ASSERT_TRUE(client.ok);
            EXPECT_EQ(client.Open(c.type, c.login, c.password, c.queues), c.verdict);
            if (c.verdict != 1) {
                EXPECT_TRUE(client.Closed());
            }
        }
        ++started;
        ASSERT_TRUE(server.AllEnded(started));
        const std::string added = MainLog().substr(log_before);
        EXPECT_EQ(added.find(std::string(65, 'z')), std::string::npos) << qm_peer_shown(added.substr(0, 64));
        if (c.reason != nullptr) {
            EXPECT_NE(added.find("Ошибка выполнения Файл-сервера"), std::string::npos) << added;
            EXPECT_NE(added.find(c.reason), std::string::npos) << added;
            EXPECT_NE(added.find("Адрес клиента: 127.0.0.1:"), std::string::npos) << added;
            EXPECT_NE(added.find("адрес приема соединений: 127.0.0.1:" + std::to_string(server.port)),
                      std::string::npos)
                << added;
        } else {
            EXPECT_EQ(added.find("____ERROR____"), std::string::npos) << added;
        }
    }
    server.Stop();
    EXPECT_NE(RunShell("grep -rqa -- '" + std::string(kServerPassword) + "' '" + TestHome() + "'"), 0);
}

TEST(FileServer, AcceptToVerdictWithinTheHandshakeLimit) {
    ServerPair p;
    p.srv.cfg.limit_auth = 2;
    Server server(p.srv);
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling" : "silent");
        const size_t mark = MainLog().size();
        Client client(p.cli, server.port);
        ASSERT_TRUE(client.ok);
        const auto t0 = std::chrono::steady_clock::now();
        if (trickle) {
            client.Code(500);
            ASSERT_EQ(client.Code(), 1u);
            // One byte at a time, never silent for long.
            for (int i = 0; i < 40 && !client.Closed(0); ++i) {
                try {
                    client.Bytes("<");
                } catch (...) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trickle's pace
            }
        }
        EXPECT_TRUE(client.Closed(10));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The deadline (on a clock of whole seconds), and one receive step
        // for the wait to see it.
        EXPECT_LT(took, p.srv.cfg.limit_auth + 1 + p.srv.cfg.recv_timeout + 0.5);
        EXPECT_TRUE(WaitFor([&] { return MainLog().find("не прошел допуск за отведенное время", mark) != std::string::npos; }));
    }
    server.Stop();
}

namespace {

// A field of this process's /proc status in KiB (VmRSS, VmHWM).
long StatusKib(const char* field) {
    std::istringstream in(ReadText("/proc/self/status"));
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return 0;
}

// The first code of an opening of len bytes: 1 when its length was taken,
// 0 when the server closed the connection instead.
uint64_t Announce(Client& c, uint64_t len) {
    try {
        c.Code(len);
        return c.Code();
    } catch (const QmExit&) {
        return 0;
    }
}

}  // namespace

// What a peer without credentials makes the server hold is small: an
// opening over 64 KiB is refused at its length, with its record, before
// anything is reserved; many connections that announce a large opening and
// send all of it but its last byte leave the memory of the process as it
// was, and those within the cap end at the floor of the handshake limit.
TEST(FileServer, OpeningsBeforeAdmissionHoldLittleMemoryAndEndInTime) {
    ServerPair p;
    p.srv.cfg.tls_turn_off = true;
    p.cli.cfg.tls_turn_off = true;
    p.srv.cfg.limit_auth = 2;
    Server server(p.srv);
    MovableClock clock;
    struct Case {
        uint64_t len;
        uint64_t first_code;
    };
    size_t started = 0;
    for (const Case& c : {Case{64 * 1024 + 1, 0}, Case{1u << 20, 0}, Case{64 * 1024, 1}}) {
        SCOPED_TRACE(c.len);
        g_clock_offset += 2;  // each refusal on record
        const size_t mark = MainLog().size();
        {
            Client client(p.cli, server.port);
            ASSERT_TRUE(client.ok);
            EXPECT_EQ(Announce(client, c.len), c.first_code);
        }
        ASSERT_TRUE(server.AllEnded(++started));
        if (c.first_code == 0) {
            EXPECT_NE(MainLog().find("Размер сообщения Файл-клиента больше допустимого", mark), std::string::npos)
                << MainLog().substr(mark);
        }
    }

    // Many openings of 1 MiB, each cut one byte short, then as many of the
    // largest size taken, stalled the same way.
    constexpr size_t kConnections = 64;
    const long rss_before = StatusKib("VmRSS");
    long rss_most = rss_before;
    std::vector<std::unique_ptr<Client>> clients;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t len : {uint64_t{1} << 20, uint64_t{64} * 1024}) {
        const std::string opening(len - 1, '<');
        for (size_t i = 0; i < kConnections; ++i) {
            clients.push_back(std::make_unique<Client>(p.cli, server.port));
            Client& client = *clients.back();
            ASSERT_TRUE(client.ok);
            if (Announce(client, len) != 1) continue;
            try {
                client.Bytes(opening);
            } catch (...) {
            }
            rss_most = std::max(rss_most, StatusKib("VmRSS"));
        }
    }
    EXPECT_TRUE(WaitFor([&] {
        rss_most = std::max(rss_most, StatusKib("VmRSS"));
        return server.Ended() == server.Started();
    }, 30));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << kConnections << " openings of 1 MiB and " << kConnections << " of 64 KiB, stalled: VmRSS +"
              << (rss_most - rss_before) / 1024 << " MiB, all ended after " << took << " s\n";
    // For each connection its opening of at most 64 KiB, the buffers of the
    // connection and its worker's thread (more under the sanitizers); with
    // openings of 1 MiB held it was over 5 MiB each.
    EXPECT_LT(rss_most - rss_before, static_cast<long>(2 * kConnections) * 768);
    // The handshake limit (on a clock of whole seconds) and 1 s at the floor
    // rate, one receive step to see it, and the time to open them all.
    EXPECT_LT(took, p.srv.cfg.limit_auth + 2 + p.srv.cfg.recv_timeout + 10.0);
    for (auto& client : clients) EXPECT_TRUE(client->Closed(1));
    server.Stop();
}

// An admitted client that falls silent holds its worker no longer than a
// bound: on its sending connection it sends no pair, and the wait for one
// ends at the idle limit (on a clock the test moves); on its receiving
// connection it never answers the server's first file, and the wait for
// the answer ends at the handshake limit and a second for every 64 KiB of
// the file.
TEST(FileServer, AnAdmittedClientThatFallsSilentIsLeft) {
    struct Case {
        const char* name;
        const char* type;
        bool moved_clock;
    };
    for (const Case& c : {Case{"sending connection, no pair", "SEND", true},
                          Case{"receiving connection, no answer to a file", "RECV", false}}) {
        SCOPED_TRACE(c.name);
        const size_t mark = MainLog().size();
        ServerPair p;
        p.srv.cfg.limit_auth = 2;
        p.srv.cfg.limit_inactive = 1;
        WriteText(p.srv_q.out_dir + "/a.txt", Pattern(1000, 1));
        Server server(p.srv);
        Client client(p.cli, server.port);
        ASSERT_TRUE(client.ok);
        ASSERT_EQ(client.Open(c.type, "alice", kServerPassword, {"Q1"}), 1u);
        if (c.moved_clock) {
            EXPECT_TRUE(testclock::EndsOnAMovedClock([&] { return client.Closed(0); }));
        } else {
            // The first message of the signature file is on its way.
            ASSERT_TRUE(nettest::WaitReadable(client.fd, 1));
            const auto t0 = std::chrono::steady_clock::now();
            // The limit (on a clock of whole seconds), one receive step to
            // see it, and load.
            const double bound = p.srv.cfg.limit_auth + 1 + p.srv.cfg.recv_timeout + 3.0;
            EXPECT_TRUE(client.Closed(bound + 10));
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), bound);
            // The pair stays for a later connection.
            EXPECT_EQ(FilesBelow(p.srv_q.out_dir), std::vector<std::string>{"a.txt"});
        }
        EXPECT_TRUE(server.AllEnded(1));
        server.Stop();
        EXPECT_EQ(MainLog().substr(mark).find("____ERROR____"), std::string::npos) << MainLog().substr(mark);
    }
}

TEST(FileServer, SendDeliversPairsWithSignaturesAndReceipts) {
    const size_t mark = MainLog().size();
    ServerPair p;
    Server server(p.srv);
    const std::vector<std::pair<std::string, size_t>> files = {
        {"f0.bin", 0}, {"f1.bin", 1}, {"f5.bin", 5u << 20}, {"f5p1.bin", (5u << 20) + 1}, {"f10.bin", 10u << 20}};
    for (size_t i = 0; i < files.size(); ++i) {
        WriteText(p.cli_q.out_dir + "/" + files[i].first, Pattern(files[i].second, static_cast<unsigned>(i)));
    }
    // A receipt coming back (its extension in capitals) is kept, not delivered.
    WriteText(p.cli_q.out_dir + "/back.txt.RCP", "receipt");
    {
        Client client(p.cli, server.port);
        ASSERT_TRUE(client.ok);
        ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
        // An empty file is no candidate of the scan: it goes out on its own.
        std::string empty = p.cli.root + "/f0.bin";
        fs::rename(p.cli_q.out_dir + "/f0.bin", empty);
        SendPair(client, p.cli_q, empty);
        p.cli.fg.SendQueueFiles(client.file_ops, client.fg_conn, &client.t, client.fd, "", p.cli_q);
    }
    ASSERT_TRUE(server.AllEnded(1));
    EXPECT_TRUE(FilesBelow(p.cli_q.out_dir).empty());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        const std::string data = p.srv_q.in_dir + "/" + files[i].first;
        EXPECT_EQ(ReadText(data), Pattern(files[i].second, static_cast<unsigned>(i)));
        EXPECT_EQ(RunShell("openssl cms -verify -binary -inform DER -in '" + data + ".p7d' -content '" + data +
                           "' -CAfile '" + TestPki() + "/ca.pem' -purpose any -out /dev/null 2>/dev/null"),
                  0);
        const std::string receipt = ReadText(p.srv_q.out_dir + "/" + files[i].first + ".rcp");
        const std::string hash = Rhash(data);
        ASSERT_FALSE(hash.empty());
        EXPECT_NE(receipt.find(hash), std::string::npos) << receipt;
        if (i > 0) {
            EXPECT_TRUE(fs::exists(p.cli.cfg.catalog_archive_out + "/" + files[i].first));
        }
        EXPECT_TRUE(fs::exists(p.srv.cfg.catalog_archive_in + "/" + files[i].first));
    }
    EXPECT_EQ(FilesBelow(p.srv_q.in_dir).size(), 2 * files.size());
    EXPECT_EQ(FilesBelow(p.srv_q.ticket_dir), std::vector<std::string>{"back.txt.RCP"});
    EXPECT_EQ(FilesBelow(p.srv_q.out_dir).size(), files.size());
    EXPECT_TRUE(FilesBelow(p.srv.WorkDir()).empty());
    EXPECT_EQ(MainLog().substr(mark).find("____ERROR____"), std::string::npos) << MainLog().substr(mark);
}

TEST(FileServer, RecvSendsQueuedFilesAndArchivesThem) {
    const size_t mark = MainLog().size();
    ServerPair p;
    p.cli.cfg.use_ticket = false;
    const std::string a = Pattern(1000, 1), b = Pattern((5u << 20) + 3, 2);
    WriteText(p.srv_q.out_dir + "/a.txt", a);
    WriteText(p.srv_q.out_dir + "/b.bin", b);
    Server server(p.srv);
    {
        Client client(p.cli, server.port);
        ASSERT_TRUE(client.ok);
        ASSERT_EQ(client.Open("RECV", "alice", kServerPassword, {"Q1"}), 1u);
        QmErr err;
        for (int i = 0; i < 2; ++i) {
            client.conn.m_socket.RecvPollWait(client.fd, &client.t.m_signal_stop, false, false);
            p.cli.fg.RecvFilePair(err, client.file_ops, client.fg_conn, &client.t, client.fd, "", p.cli.cfg.fc_queue);
        }
    }
    EXPECT_EQ(ReadText(p.cli_q.in_dir + "/a.txt"), a);
    EXPECT_EQ(ReadText(p.cli_q.in_dir + "/b.bin"), b);
    EXPECT_TRUE(fs::exists(p.cli_q.in_dir + "/b.bin.p7d"));
    // A sent pair leaves the out folder with its data file; its signature
    // follows into the archive a moment later.
    const std::vector<std::string> archived = {"a.txt", "a.txt.p7d", "b.bin", "b.bin.p7d"};
    EXPECT_TRUE(WaitFor([&] { return FilesBelow(p.srv.cfg.catalog_archive_out) == archived; }))
        << ::testing::PrintToString(FilesBelow(p.srv.cfg.catalog_archive_out));
    EXPECT_TRUE(FilesBelow(p.srv_q.out_dir).empty());
    EXPECT_EQ(ReadText(p.srv.cfg.catalog_archive_out + "/b.bin"), b);
    server.Stop();
    EXPECT_EQ(MainLog().substr(mark).find("____ERROR____"), std::string::npos) << MainLog().substr(mark);
}

namespace {

// Everything below a side's root but its logs: what the server wrote.
std::vector<std::string> Written(const Side& s) {
    std::vector<std::string> out;
    for (auto& f : FilesBelow(s.root)) {
        if (f.rfind("log/", 0) != 0) out.push_back(f);
    }
    return out;
}

// Sends a framed message; false when the server ended the connection.
bool TryFrame(Client& c, const std::string& payload) {
    try {
        c.Frame(payload);
        return true;
    } catch (const QmExit&) {
        return false;
    } catch (const QmErr&) {
        return false;
    }
}

}  // namespace

TEST(FileServer, APairTheClientCannotSettleStaysOnTheServer) {
    const size_t mark = MainLog().size();
    ServerPair p;
    p.cli.cfg.use_error_in = false;
    WriteText(p.srv_q.out_dir + "/kept.txt", "kept");
    Server server(p.srv);
    {
        Client client(p.cli, server.port);
        ASSERT_EQ(client.Open("RECV", "alice", kServerPassword, {"Q1"}), 1u);
        QmErr err;
        std::vector<QmQueue> none;
        client.conn.m_socket.RecvPollWait(client.fd, &client.t.m_signal_stop, false, false);
        // No queue of that id on this side, and no error folder: refused.
        p.cli.fg.RecvFilePair(err, client.file_ops, client.fg_conn, &client.t, client.fd, "", none);
        EXPECT_TRUE(WaitFor([&] { return MainLog().substr(mark).find(FG_REFUSED_TEXT) != std::string::npos; }));
        // The server goes on: the same pair comes again on the same connection.
        client.conn.m_socket.RecvPollWait(client.fd, &client.t.m_signal_stop, false, false);
        p.cli.fg.RecvFilePair(err, client.file_ops, client.fg_conn, &client.t, client.fd, "", p.cli.cfg.fc_queue);
    }
    EXPECT_EQ(ReadText(p.cli_q.in_dir + "/kept.txt"), "kept");
    EXPECT_TRUE(WaitFor([&] { return FilesBelow(p.srv_q.out_dir).empty(); }));
    server.Stop();
}

// A pair the server refuses to settle (a name already in its delivery
// folder under the same-name mode "ERROR", no error folder): the client
// says so once, not at every pass, and offers the file again at its next
// passes, 8 times in all; then the file waits, said once, and is offered
// again only when its pause has run out (the pauses' clock stands still
// here until the test moves it), the next pause twice as long. The files
// queued with it arrive at the first pass. The same name queued anew is a
// new file. The server writes its first refusal of the pair in full and
// counts the others (on the same clock, standing still), the count written
// as the client's connection ends.
TEST(FileServer, AFileTheServerRefusesIsSaidOnceAndWaitsAfterItsAttempts) {
    HeldPauses pauses;
    ServerPair p;
    p.srv.cfg.mode_same_file = "ERROR";
    p.srv.cfg.use_error_in = false;
    WriteText(p.srv_q.in_dir + "/dup.txt", "there");
    WriteText(p.cli_q.out_dir + "/dup.txt", "refused");
    WriteText(p.cli_q.out_dir + "/other.txt", "other");
    Server server(p.srv);
    const size_t mark = MainLog().size();
    const char* const server_refusal = "Файл с таким именем уже существует в каталоге назначения";
    const char* const waits = "файл ожидает в очереди";
    {
        Client client(p.cli, server.port);
        ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
        auto pass = [&] { p.cli.fg.SendQueueFiles(client.file_ops, client.fg_conn, &client.t, client.fd, "", p.cli_q); };
        pass();
        EXPECT_EQ(ReadText(p.srv_q.in_dir + "/other.txt"), "other");
        for (int i = 1; i < 12; ++i) pass();
        std::string log = MainLog().substr(mark);
        EXPECT_EQ(CountOf(log, server_refusal), 1u) << log;
        EXPECT_EQ(CountOf(log, "Ошибка приема пары файлов"), 1u) << log;
        EXPECT_EQ(CountOf(log, FG_REFUSED_TEXT), 1u) << log;
        EXPECT_EQ(CountOf(log, waits), 1u) << log;
        EXPECT_EQ(ReadText(p.cli_q.out_dir + "/dup.txt"), "refused");
        // Its pause (the pass interval, a second) run out: offered once
        // more, refused, and waiting twice as long, said no more.
        pauses.Pass(1);
        pass();
        pass();
        pauses.Pass(1);
        pass();
        log = MainLog().substr(mark);
        EXPECT_EQ(CountOf(log, server_refusal), 1u) << log;
        EXPECT_EQ(CountOf(log, waits), 1u) << log;
        // Queued anew under the same name: offered, and said, once more.
        const std::string fresh = p.cli.root + "/dup.txt";
        WriteText(fresh, "refused again");
        fs::rename(fresh, p.cli_q.out_dir + "/dup.txt");
        pass();
        pass();
    }
    ASSERT_TRUE(server.AllEnded(1));
    const std::string log = MainLog().substr(mark);
    // In full once, and in the record of the ten refusals after it.
    EXPECT_EQ(CountOf(log, server_refusal), 2u) << log;
    EXPECT_EQ(CountOf(log, "Ошибка приема пары файлов"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Файл: dup.txt\nОчередь: Q1\nЛогин: alice\n"), 1u) << log;
    EXPECT_NE(log.find("Отказов с предыдущей записи: 10\nОтказов всего: 11\n"), std::string::npos) << log;
    EXPECT_EQ(CountOf(log, FG_REFUSED_TEXT), 2u) << log;
    EXPECT_EQ(CountOf(log, waits), 1u) << log;
    EXPECT_EQ(ReadText(p.srv_q.in_dir + "/dup.txt"), "there");
    EXPECT_EQ(FilesBelow(p.cli_q.out_dir), std::vector<std::string>{"dup.txt"});
    EXPECT_TRUE(FilesBelow(p.cli.WorkDir()).empty());
}

TEST(FileServer, HostileInputEndsTheConnectionAndWritesNothing) {
    ServerPair p;
    Server server(p.srv);
    const uint64_t block = 5u << 20;
    struct Case {
        const char* what;
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        {"dot-dot name", {Header("Q1", "../x", 1, block), "A", CrcRecord("A")}},
        {"name with folder", {Header("Q1", "a/b", 1, block), "A", CrcRecord("A")}},
        {"dot-dot queue", {Header("..", "x", 1, block), "A", CrcRecord("A")}},
        {"control character", {Header("Q1", "a\x01" "b", 1, block), "A"}},
        {"C1 control character", {Header("Q1", "csi\u009b" "b", 1, block), "A"}},
        {"right-to-left override", {Header("Q1", "evil\u202Etxt.exe", 1, block), "A"}},
        {"line separator in the queue id", {Header("Q\u20281", "x", 1, block), "A"}},
        {"name with no room for its extensions", {Header("Q1", std::string(252, 'n'), 1, block), "A"}},
        {"whole 4 GiB as one block", {Header("Q1", "big", 4ull << 30, 0), "A"}},
        {"whole 100 MiB as one block", {Header("Q1", "big", 100ull << 20, 0), "A"}},
        {"2 GiB signature", {Header("Q1", "s.bin.p7d", 2ull << 30, block), "A"}},
    };
    size_t started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = MainLog().size();
        {
            Client client(p.cli, server.port);
            ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
            for (const std::string& f : c.frames) {
                if (!TryFrame(client, f)) break;
            }
            EXPECT_TRUE(client.Closed());
        }
        ASSERT_TRUE(server.AllEnded(++started));
        const std::string log = MainLog().substr(mark);
        EXPECT_NE(log.find("____ERROR____"), std::string::npos);
        EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos) << "a C1 control reached the log";
        EXPECT_EQ(log.find("\u202E"), std::string::npos) << "an override reached the log";
        EXPECT_EQ(log.find("\u2028"), std::string::npos) << "a line separator reached the log";
        if (c.frames[0].find(std::string(252, 'n')) != std::string::npos) {
            EXPECT_NE(log.find("Имя файла в заголовке слишком длинное"), std::string::npos) << log;
        }
        EXPECT_TRUE(Written(p.srv).empty()) << ::testing::PrintToString(Written(p.srv));
    }
    // An opening length far beyond any opening message: no answer at all.
    {
        Client client(p.cli, server.port);
        client.Code(1ull << 40);
        EXPECT_TRUE(client.Closed());
    }
    ASSERT_TRUE(server.AllEnded(++started));
}

TEST(FileServer, ChangedDataFailsItsSignature) {
    for (bool error_folder : {true, false}) {
        SCOPED_TRACE(error_folder ? "error folder" : "no error folder");
        const size_t mark = MainLog().size();
        ServerPair p;
        p.srv.cfg.use_error_in = error_folder;
        Server server(p.srv);
        Client client(p.cli, server.port);
        ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
        std::string data = p.cli.root + "/d.txt", sign = data + ".p7d";
        WriteText(data, Pattern(3000, 5));
        client.conn.m_krsec.SignFileDetached(data, sign, 5120 * 1024);
        std::string changed = ReadText(data);
        changed[1234] ^= 1;
        WriteText(data, changed);
        p.cli.fg.SendFile2(client.file_ops, client.fg_conn, &client.t, client.fd, p.cli_q, sign);
        bool refused = false;
        try {
            p.cli.fg.SendFile2(client.file_ops, client.fg_conn, &client.t, client.fd, p.cli_q, data);
        } catch (const QmErr& e) {
            refused = e.mess_2 == FG_REFUSED_TEXT;
        }
        EXPECT_TRUE(WaitFor([&] { return MainLog().substr(mark).find("Ошибка проверки подписи") != std::string::npos; }));
        EXPECT_TRUE(FilesBelow(p.srv_q.in_dir).empty());
        EXPECT_TRUE(FilesBelow(p.srv_q.out_dir).empty());
        if (error_folder) {
            EXPECT_FALSE(refused);
            EXPECT_EQ(FilesBelow(p.srv.cfg.catalog_error_in), (std::vector<std::string>{"d.txt", "d.txt.p7d"}));
            EXPECT_TRUE(client.Closed());
        } else {
            // The sender keeps the pair, and the connection goes on.
            EXPECT_TRUE(refused);
            EXPECT_TRUE(FilesBelow(p.srv.cfg.catalog_error_in).empty());
            std::string good = p.cli.root + "/g.txt";
            WriteText(good, "good");
            SendPair(client, p.cli_q, good);
            EXPECT_EQ(ReadText(p.srv_q.in_dir + "/g.txt"), "good");
        }
        EXPECT_TRUE(WaitFor([&] { return FilesBelow(p.srv.WorkDir()).empty(); }));
    }
}

TEST(FileServer, ACutPairLeavesNothingAndComesOnceLater) {
    ServerPair p;
    Server server(p.srv);
    // The framed messages of one pair whose data file has a full and a short block.
    std::string data = p.cli.root + "/cut.bin", sign = data + ".p7d";
    const std::string content = Pattern((5u << 20) + 1, 9);
    WriteText(data, content);
    {
        QmKrsec k;
        p.cli.rig.m_krsec.CopyKrsec(k);
        k.SignFileDetached(data, sign, 5120 * 1024);
    }
    const std::string sig = ReadText(sign);
    const std::string b1 = content.substr(0, 5u << 20), b2 = content.substr(5u << 20);
    const std::vector<std::string> frames = {
        Header("Q1", "cut.bin.p7d", sig.size(), 5u << 20), sig, CrcRecord(sig),
        Header("Q1", "cut.bin", content.size(), 5u << 20), b1, CrcRecord(b1), b2, CrcRecord(b2)};
    size_t started = 0;
    for (size_t cut = 0; cut < frames.size(); ++cut) {
        SCOPED_TRACE("cut at message " + std::to_string(cut));
        {
            Client client(p.cli, server.port);
            ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
            for (size_t i = 0; i < cut; ++i) ASSERT_TRUE(TryFrame(client, frames[i]));
            // The length goes out, the payload never completes.
            client.Code(frames[cut].size());
        }
        ASSERT_TRUE(server.AllEnded(++started));
        EXPECT_TRUE(FilesBelow(p.srv_q.in_dir).empty());
        EXPECT_TRUE(FilesBelow(p.srv.WorkDir()).empty());
    }
    {
        Client client(p.cli, server.port);
        ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
        SendPair(client, p.cli_q, data);
    }
    EXPECT_EQ(FilesBelow(p.srv_q.in_dir), (std::vector<std::string>{"cut.bin", "cut.bin.p7d"}));
    EXPECT_EQ(ReadText(p.srv_q.in_dir + "/cut.bin"), content);
}

namespace {

// The bytes of the regular files below a folder.
uint64_t BytesBelow(const std::string& dir) {
    uint64_t n = 0;
    for (const std::string& f : FilesBelow(dir)) {
        struct stat st;
        if (lstat((dir + "/" + f).c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += static_cast<uint64_t>(st.st_size);
    }
    return n;
}

// An admitted sending connection that has sent a pair's signature file and
// announced its data file of one block of the given length: the block's
// length is answered.
void StartDataBlock(Client& client, uint64_t block) {
    ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
    ASSERT_TRUE(TryFrame(client, Header("Q1", "d.bin.p7d", 4, 4096)));
    ASSERT_TRUE(TryFrame(client, "SIGN"));
    ASSERT_TRUE(TryFrame(client, CrcRecord("SIGN")));
    ASSERT_TRUE(TryFrame(client, Header("Q1", "d.bin", block, block)));
    client.Code(block);
    ASSERT_EQ(client.Code(), 0u);
}

}  // namespace

// A large block goes to the disk as it arrives, not after its CRC record.
TEST(FileServer, ABlockReachesTheDiskInPiecesBeforeItsCrcRecord) {
    ServerPair p;
    Server server(p.srv);
    {
        Client client(p.cli, server.port);
        ASSERT_NO_FATAL_FAILURE(StartDataBlock(client, 8u << 20));
        client.Bytes(Pattern(6u << 20, 4));
        EXPECT_TRUE(WaitFor([&] { return BytesBelow(p.srv.WorkDir()) == 4 + (6u << 20); }))
            << BytesBelow(p.srv.WorkDir()) << " bytes in the work folders";
    }
    ASSERT_TRUE(server.AllEnded(1));
    EXPECT_TRUE(FilesBelow(p.srv.WorkDir()).empty());
}

// Each byte comes in time, the block far below the floor rate: the
// connection ends at the file's floor and leaves nothing.
TEST(FileServer, ATrickledBlockEndsTheConnectionAtItsDeadline) {
    ServerPair p;
    Server server(p.srv);
    {
        Client client(p.cli, server.port);
        ASSERT_NO_FATAL_FAILURE(StartDataBlock(client, 4096));
        const auto t0 = std::chrono::steady_clock::now();
        const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
        // One byte every 200 ms: 4 KiB would take 800 s.
        bool sending = true;
        while (sending && server.Ended() == 0 && since() < 60) {
            try {
                client.Bytes("x");
            } catch (...) {
                sending = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(client.Closed());
        // The handshake limit (5 s) and 1 s at the floor rate.
        EXPECT_LT(since(), 30.0);
    }
    ASSERT_TRUE(server.AllEnded(1));
    EXPECT_TRUE(FilesBelow(p.srv.WorkDir()).empty());
    EXPECT_TRUE(FilesBelow(p.srv_q.in_dir).empty());
}

TEST(FileServer, ASecondConnectionOfOneLoginEndsTheFirst) {
    ServerPair p;
    Server server(p.srv);
    std::string data = p.cli.root + "/once.txt", sign = data + ".p7d";
    WriteText(data, Pattern(5000, 3));
    {
        QmKrsec k;
        p.cli.rig.m_krsec.CopyKrsec(k);
        k.SignFileDetached(data, sign, 5120 * 1024);
    }
    const std::string sig = ReadText(sign);
    Client first(p.cli, server.port);
    ASSERT_EQ(first.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
    // The first connection is in the middle of its pair.
    ASSERT_TRUE(TryFrame(first, Header("Q1", "once.txt.p7d", sig.size(), 5u << 20)));
    ASSERT_TRUE(TryFrame(first, sig));
    ASSERT_TRUE(TryFrame(first, CrcRecord(sig)));
    {
        Client second(p.cli, server.port);
        ASSERT_EQ(second.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
        EXPECT_TRUE(first.Closed());
        SendPair(second, p.cli_q, data);
    }
    EXPECT_EQ(FilesBelow(p.srv_q.in_dir), (std::vector<std::string>{"once.txt", "once.txt.p7d"}));
    EXPECT_TRUE(server.AllEnded(2));
    EXPECT_TRUE(FilesBelow(p.srv.WorkDir()).empty());
    // The takeover is on record with the login and both ends.
    const std::string log = MainLog();
    const size_t at = log.rfind("Новое соединение логина завершает прежнее");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string record = log.substr(at, 600);
    EXPECT_NE(record.find("alice"), std::string::npos) << record;
    EXPECT_GE(CountOf(record, "127.0.0.1:"), 2u) << record;
}

// The first connection of a login stops reading in the middle of a queued
// file's block, so the server's send to it waits (send_timeout 30 s): a
// second connection of the login ends it at once and takes the file whole,
// and the first ends without an error.
TEST(FileServer, ASecondConnectionDoesNotWaitForTheFirstsBlockedSend) {
    const size_t mark = MainLog().size();
    ServerPair p;
    p.cli.cfg.use_ticket = false;
    p.srv.cfg.send_timeout = 30;
    const std::string big = Pattern((5u << 20) + 3, 4);
    WriteText(p.srv_q.out_dir + "/big.bin", big);
    Server server(p.srv);
    Client first(p.cli, server.port);
    // A small window: the server's buffers stay far below a block.
    const int small = 8192;
    setsockopt(first.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_EQ(first.Open("RECV", "alice", kServerPassword, {"Q1"}), 1u);
    // The first takes every message of the exchange up to the first large
    // block, answers that block's length and reads nothing of the block.
    for (;;) {
        const uint64_t len = first.Code();
        first.Code(0);
        if (len >= QM_BLOCK_PIECE) break;
        if (len > 0) {
            std::vector<uint8_t> payload;
            first.conn.m_socket.TlsConnRecv(first.fd, &first.t.m_signal_stop, first.conn.m_krsec, len, payload,
                                            false);
        }
        first.Code(0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    Client second(p.cli, server.port);
    ASSERT_EQ(second.Open("RECV", "alice", kServerPassword, {"Q1"}), 1u);
    // The server sends to the second once the first has gone.
    second.conn.m_socket.RecvPollWait(second.fd, &second.t.m_signal_stop, false, false);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.5);
    QmErr err;
    p.cli.fg.RecvFilePair(err, second.file_ops, second.fg_conn, &second.t, second.fd, "", p.cli.cfg.fc_queue);
    EXPECT_EQ(ReadText(p.cli_q.in_dir + "/big.bin"), big);
    server.Stop();
    EXPECT_EQ(MainLog().substr(mark).find("____ERROR____"), std::string::npos) << MainLog().substr(mark);
}

// The outgoing folder is written by others: a link planted there that points
// at a file the service may read but its planter may not is never signed nor
// sent, it stays, and it is on record once however often it is seen. A file
// sent goes into the archive as a copy of its own.
TEST(FileServer, APlantedLinkIsNeverSentAndASentFileIsCopiedIntoTheArchive) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to nobody";
    ServerPair p;
    Server server(p.srv);
    const std::string secret = p.cli.root + "/root only.txt";
    WriteText(secret, "root secret");
    chmod(secret.c_str(), 0600);
    const std::string planted = p.cli_q.out_dir + "/x";
    ASSERT_EQ(symlink(secret.c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
    const std::string sent = p.cli_q.out_dir + "/plain.bin";
    WriteText(sent, Pattern(300000, 4));
    // A name that cannot take the signature's extension is never sent
    // either: it is said once, and it stays.
    const std::string too_long = p.cli_q.out_dir + "/" + std::string(252, 'l');
    WriteText(too_long, "long");
    struct stat before{};
    ASSERT_EQ(stat(sent.c_str(), &before), 0);
    const size_t mark = MainLog().size();
    {
        Client client(p.cli, server.port);
        ASSERT_TRUE(client.ok);
        ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
        for (int pass = 0; pass < 2; ++pass) {
            p.cli.fg.SendQueueFiles(client.file_ops, client.fg_conn, &client.t, client.fd, "", p.cli_q);
        }
    }
    ASSERT_TRUE(server.AllEnded(1));
    EXPECT_EQ(FilesBelow(p.srv_q.in_dir), (std::vector<std::string>{"plain.bin", "plain.bin.p7d"}));
    EXPECT_FALSE(Holds(p.srv.root, "root secret"));
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_FALSE(fs::exists(sent));
    const std::string log = MainLog().substr(mark);
    EXPECT_EQ(CountOf(log, "Файл не является обычным файлом"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Имя файла слишком длинное"), 1u) << log;
    EXPECT_EQ(ReadText(too_long), "long");
    EXPECT_NE(log.find(planted), std::string::npos) << log;
    struct stat after{};
    ASSERT_EQ(stat((p.cli.cfg.catalog_archive_out + "/plain.bin").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the archive holds the service's own copy";
    EXPECT_TRUE(ReadText(p.cli.cfg.catalog_archive_out + "/plain.bin") == Pattern(300000, 4));
    EXPECT_TRUE(fs::exists(p.cli.cfg.catalog_archive_out + "/plain.bin.p7d"));
}

// The one who queued a file may keep a second link to it and write through
// it once the file is sent: the archive is the service's own copy of what
// was sent (one link, the service's owner), never that user's file.
TEST(FileServer, ARewriteThroughAKeptLinkAfterSendingLeavesTheArchiveAsSent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the queued file to nobody";
    ServerPair p;
    Server server(p.srv);
    const std::string sent_bytes = Pattern(6u << 20, 11);
    const std::string queued = p.cli_q.out_dir + "/kept.bin";
    WriteText(queued, sent_bytes);
    ASSERT_EQ(chown(queued.c_str(), 65534, 65534), 0);
    const std::string kept = p.cli.root + "/kept link";
    ASSERT_EQ(link(queued.c_str(), kept.c_str()), 0);
    {
        Client client(p.cli, server.port);
        ASSERT_TRUE(client.ok);
        ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
        p.cli.fg.SendQueueFiles(client.file_ops, client.fg_conn, &client.t, client.fd, "", p.cli_q);
    }
    ASSERT_TRUE(server.AllEnded(1));
    EXPECT_FALSE(fs::exists(queued));
    WriteText(kept, "never sent");
    const std::string archived = p.cli.cfg.catalog_archive_out + "/kept.bin";
    EXPECT_TRUE(ReadText(archived) == sent_bytes) << "the archive changed with the user's file";
    EXPECT_TRUE(ReadText(p.srv_q.in_dir + "/kept.bin") == sent_bytes);
    struct stat st{};
    ASSERT_EQ(stat(archived.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the queued name is gone, the user's own link stays";
    EXPECT_EQ(ReadText(kept), "never sent");
}

// A pair of a queue this side does not know makes no folder of any kind for
// it: no archive, error or work folder is named after it.
TEST(FileServer, AnUnknownQueueCreatesNothing) {
    ServerPair p;
    p.cli.cfg.use_sub_dir = true;
    p.cli.cfg.sub_dir = "%%LOGIN%%/%%QUEUE%%";
    WriteText(p.srv_q.out_dir + "/a.txt", "for the known queue only");
    Server server(p.srv);
    QmQueue other = MakeQueue("Q2", p.cli.root + "/q2");
    std::vector<QmQueue> known = {other};
    {
        Client client(p.cli, server.port);
        ASSERT_TRUE(client.ok);
        ASSERT_EQ(client.Open("RECV", "alice", kServerPassword, {"Q1"}), 1u);
        QmErr err;
        client.conn.m_socket.RecvPollWait(client.fd, &client.t.m_signal_stop, false, false);
        // Refused, not settled: the pair stays with the sender.
        EXPECT_NO_THROW(p.cli.fg.RecvFilePair(err, client.file_ops, client.fg_conn, &client.t, client.fd, "", known));
    }
    server.Stop();
    // Only the client's own folders of the queue's name (its queue root).
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(p.cli.root, ec)) {
        const std::string name = e.path().filename().string();
        if (e.path().string() == p.cli.root + "/q1") continue;
        EXPECT_TRUE(name != "Q1" && name != "q1") << e.path();
    }
    EXPECT_EQ(ReadText(p.srv_q.out_dir + "/a.txt"), "for the known queue only");
}

// The outgoing folder of a queue is reached only through links the
// administrator made: through another account's link, or root's link in a
// folder that others may write, the scan is refused with a record naming
// the link, and no file behind it is sent, archived or removed.
TEST(FileServer, AnOutgoingFolderIsReachedOnlyThroughTheAdministratorsLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the links belong to other accounts";
    ServerPair p;
    p.cli.cfg.use_archive_out = true;
    Server server(p.srv);
    size_t started = 0;
    for (const planted::LinkCase& c : planted::Cases()) {
        SCOPED_TRACE(c.what);
        const planted::Layout l = planted::Plant(MakeTempDir("walk"), c, {"root.bin"});
        ASSERT_FALSE(l.link.empty());
        if (c.followed) WriteText(l.behind + "/sent.bin", "sent");
        QmQueue q = p.cli_q;
        q.out_dir = l.configured;
        const auto before = planted::Snapshot(l.target);
        QmErr err;
        bool failed = false;
        {
            Client client(p.cli, server.port);
            ASSERT_TRUE(client.ok);
            ASSERT_EQ(client.Open("SEND", "alice", kServerPassword, {"Q1"}), 1u);
            failed = planted::Fails(
                [&] { p.cli.fg.SendQueueFiles(client.file_ops, client.fg_conn, &client.t, client.fd, "", q); }, err);
        }
        ASSERT_TRUE(server.AllEnded(++started));
        EXPECT_EQ(failed, !c.followed) << err.GetString();
        if (c.followed) {
            EXPECT_EQ(ReadText(p.srv_q.in_dir + "/sent.bin"), "sent");
            EXPECT_FALSE(fs::exists(l.behind + "/sent.bin"));
            fs::remove(p.srv_q.in_dir + "/sent.bin");
            fs::remove(p.srv_q.in_dir + "/sent.bin.p7d");
        } else {
            EXPECT_EQ(err.mess_2, planted::Refusal(c)) << err.GetString();
            EXPECT_EQ(err.str_param, l.link) << err.GetString();
            EXPECT_EQ(planted::Snapshot(l.target), before);
        }
        EXPECT_FALSE(Holds(p.srv.root, planted::kRootBytes));
        EXPECT_FALSE(Holds(p.cli.cfg.catalog_archive_out, planted::kRootBytes));
    }
}
