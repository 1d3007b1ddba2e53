// The single-file transfer between two services over loopback, plain and
// through TLS (provider stand-in, test keys), and against a scripted peer:
// what arrives, what a refusal tells the sender, what stays on disk, and how
// waits end on the header deadline and on STOP.

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "folder_attacker.h"
#include "planted_links.h"
#include "qm_fd.h"
#include "transfer_util.h"
#include "wait_until.h"

using namespace svctest;
using nettest::CatchErr;
using Clock = std::chrono::steady_clock;

namespace {

using testwait::Since;

// Sends one file from a new sender to the receiver; both results and the
// receiver's error, if any.
struct Outcome {
    bool sent = false;
    bool received = false;
    QmErr send_err;
    QmErr recv_err;
};

Outcome Transfer(Receiver& r, Sender& snd) {
    Outcome o;
    auto rx = std::async(std::launch::async, [&] {
        o.recv_err = CatchErr([&] { o.received = r.Run(); });
    });
    o.send_err = CatchErr([&] { o.sent = snd.Run(); });
    rx.get();
    return o;
}

// After a sender that was ended, the receiver serves the next one.
// The receiver's pass, run beside the test's peer: whether a file came in,
// and the error it ended with.
std::future<std::pair<bool, QmErr>> ReceiveBeside(Receiver& r) {
    return std::async(std::launch::async, [&r] {
        bool got = true;
        QmErr err = CatchErr([&] { got = r.Run(); });
        return std::make_pair(got, err);
    });
}

// The end of that pass once the peer stopped sending: a pass still held
// half a minute later is a failure, and the peer's connection goes then.
std::pair<bool, QmErr> EndOfPass(std::future<std::pair<bool, QmErr>>& rx, ScriptedPeer& peer,
                                 Clock::time_point t0) {
    if (rx.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the trickling sender still holds the receiver after " << Since(t0) << " s";
        peer.Close();
    }
    return rx.get();
}

void ExpectTheNextSenderServed(Receiver& r, bool tls) {
    Sender snd(tls, r.port, "next.bin", 4);
    std::vector<uint8_t> data = Pattern(10000, 3);
    WriteBin(snd.folder + "/next.bin", data);
    Outcome o = Transfer(r, snd);
    EXPECT_TRUE(o.sent && o.received) << o.send_err.GetString() << o.recv_err.GetString();
    EXPECT_TRUE(ReadBin(r.folder + "/next.bin") == data);
}

class TransferBothWays : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(TransferBothWays, EverySizeAndBlockLengthArrivesIdentical) {
    bool tls = GetParam();
    Receiver r(tls);
    for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1536}, size_t{3072},
                        size_t{1024 * 1024 + 7}}) {
        // 512 KiB blocks are read one ahead of the one on the wire.
        for (int32_t buf_len : {0, 1, 64, 512}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " buf_len " << buf_len);
            std::string name = "f_" + std::to_string(size) + "_" + std::to_string(buf_len) + ".bin";
            Sender snd(tls, r.port, name, buf_len);
            std::vector<uint8_t> data = Pattern(size, static_cast<uint8_t>(buf_len));
            WriteBin(snd.folder + "/" + name, data);
            Outcome o = Transfer(r, snd);
            EXPECT_TRUE(o.sent) << o.send_err.GetString();
            EXPECT_TRUE(o.received) << o.recv_err.GetString();
            EXPECT_EQ(snd.size, size);
            EXPECT_TRUE(r.rf.m_complete);
            EXPECT_EQ(r.rf.m_path, r.folder + "/" + name);
            EXPECT_TRUE(ReadBin(r.folder + "/" + name) == data);
        }
    }
    // Only the files themselves: no temporary name is left behind.
    EXPECT_EQ(Listing(r.folder).size(), 28u);
}

// Each byte comes in time for the idle limit, but the block as a whole comes
// far below the floor rate: the receive ends at the file's floor with the
// same exit as a silent peer, leaves nothing, and the next sender is served.
TEST_P(TransferBothWays, ATricklingSenderEndsAtTheFloorOfItsFileAndTheNextIsServed) {
    const bool tls = GetParam();
    Receiver r(tls);
    r.s.cfg.limit_auth = 3;  // the grace of the floor: 3 s, and a second per 64 KiB
    auto rx = ReceiveBeside(r);
    ScriptedPeer peer(tls, r.port);
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(peer.Message(HeaderRecord("slow.bin", 4096, 4)));
    ASSERT_EQ(peer.Length(4096), 0u);
    // One byte every 200 ms: 4 KiB would take 800 s.
    auto t0 = Clock::now();
    while (rx.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready && Since(t0) < 60) {
        if (!peer.Byte()) break;
    }
    auto [got, err] = EndOfPass(rx, peer, t0);
    EXPECT_FALSE(got);
    EXPECT_EQ(err.mess_1, "<no error>") << err.GetString();
    EXPECT_LT(Since(t0), 30.0);
    EXPECT_TRUE(Listing(r.folder).empty());
    EXPECT_EQ(r.s.rig.m_ctx.StopWord(), QmStopWord::kNone);
    peer.Close();

    ExpectTheNextSenderServed(r, tls);
}

// A file of 10^9 bytes announced in the smallest blocks (a block length of
// 1, one KiB), each block and its CRC record whole and in time for every
// wait: no single message is ever late, but the file as a whole comes far
// below the floor rate. The receive ends at the handshake limit and a few
// seconds, as a silent peer's does, leaves nothing, and the next sender is
// served.
TEST_P(TransferBothWays, SmallBlocksEndAtTheFloorOfTheWholeFile) {
    const bool tls = GetParam();
    Receiver r(tls);
    r.s.cfg.limit_auth = 3;
    auto rx = ReceiveBeside(r);
    ScriptedPeer peer(tls, r.port);
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(peer.Message(HeaderRecord("tiny.bin", 1000000000, 1)));
    const auto t0 = Clock::now();
    const std::vector<uint8_t> block = Pattern(1024, 5);
    const std::vector<uint8_t> crc = CrcRecord(QmFile::MakeCrc32Ext(block));
    size_t blocks = 0;
    while (rx.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready && Since(t0) < 20) {
        bool taken = false;
        try {
            taken = peer.Message(block) && peer.Message(crc);
        } catch (...) {
        }
        if (!taken) break;
        ++blocks;
    }
    const double held = Since(t0);
    auto [got, err] = EndOfPass(rx, peer, t0);
    std::cout << "blocks of 1 KiB: held " << held << " s, " << blocks << " blocks taken\n";
    EXPECT_GT(blocks, 2u);  // each message in time: the sender was served for a while
    EXPECT_FALSE(got);
    EXPECT_EQ(err.mess_1, "<no error>") << err.GetString();
    EXPECT_LT(held, r.s.cfg.limit_auth + 4.0);
    EXPECT_TRUE(Listing(r.folder).empty());
    EXPECT_EQ(r.s.rig.m_ctx.StopWord(), QmStopWord::kNone);
    peer.Close();

    ExpectTheNextSenderServed(r, tls);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TransferBothWays, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(Transfer, SameNameFileIsReplacedAndASymlinkThereLeavesItsTargetAlone) {
    Receiver r(false);
    std::string outside = MakeTempDir("outside") + "/keep.txt";
    WriteText(outside, "keep");
    ASSERT_EQ(symlink(outside.c_str(), (r.folder + "/a.txt").c_str()), 0);
    WriteText(r.folder + "/b.txt", "old content");
    for (const char* name : {"a.txt", "b.txt"}) {
        Sender snd(false, r.port, name, 1);
        std::vector<uint8_t> data = Pattern(2000, 3);
        WriteBin(snd.folder + "/" + name, data);
        Outcome o = Transfer(r, snd);
        ASSERT_TRUE(o.sent && o.received) << o.send_err.GetString() << o.recv_err.GetString();
        struct stat st;
        ASSERT_EQ(lstat((r.folder + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(ReadBin(r.folder + "/" + name) == data);
    }
    EXPECT_EQ(ReadText(outside), "keep");
}

// In a receive folder that every account may write (sticky, 1777), another
// account's file at the name received stays as it is: the receive fails
// naming it and its owner, the sender hears of it, and nothing of the
// transfer is left.
TEST(Transfer, AnotherAccountsFileAtTheNameReceivedStays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a file of another account";
    Receiver r(false);
    ASSERT_EQ(chmod(r.folder.c_str(), 01777), 0);
    const std::string at = r.folder + "/data.bin";
    WriteText(at, "theirs");
    ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
    Sender snd(false, r.port, "data.bin", 1);
    WriteBin(snd.folder + "/data.bin", Pattern(3000, 5));
    Outcome o = Transfer(r, snd);
    EXPECT_FALSE(o.sent);
    EXPECT_FALSE(o.received);
    EXPECT_EQ(o.recv_err.mess_2, QM_FOREIGN_FILE_TEXT) << o.recv_err.GetString();
    EXPECT_EQ(o.recv_err.str_param, at);
    EXPECT_EQ(o.recv_err.opt_param, qm_owner_text(65534));
    EXPECT_EQ(ReadText(at), "theirs");
    struct stat st;
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(Listing(r.folder), std::vector<std::string>{"data.bin"});
}

TEST(Transfer, ARefusedHeaderFailsTheSender) {
    // The receiving folder is gone: the header is answered non-zero.
    Receiver r(false);
    r.s.cfg.recv_catalog = r.folder + "/missing";
    Sender snd(false, r.port, "x.bin", 1);
    WriteBin(snd.folder + "/x.bin", Pattern(3000, 1));
    Outcome o = Transfer(r, snd);
    EXPECT_FALSE(o.sent);
    EXPECT_EQ(o.send_err.mess_2, "Второй код возврата не равен нулю");
    EXPECT_EQ(o.send_err.num_2_param, 1);
    EXPECT_FALSE(o.recv_err.mess_2.empty());
    EXPECT_TRUE(Listing(r.folder).empty());
}

TEST(Transfer, ScriptedSenderWithABadCrcLeavesNothingBehind) {
    for (int bad : {1, 2}) {  // block 2 of 3, and the last one
        SCOPED_TRACE(bad);
        Receiver r(false);
        WriteText(r.folder + "/data.bin", "previous");
        std::vector<uint8_t> data = Pattern(3072, 9);
        std::vector<int64_t> codes;
        auto rx = std::async(std::launch::async, [&] { return CatchErr([&] { r.Run(); }); });
        int fd = Dial(r.port);
        codes.push_back(Frame(fd, HeaderRecord("data.bin", data.size(), 1)));
        for (int i = 0; i < 3 && codes.back() == 0; ++i) {
            std::vector<uint8_t> block(data.begin() + i * 1024, data.begin() + (i + 1) * 1024);
            uint32_t crc = QmFile::MakeCrc32Ext(block) + (i == bad ? 1 : 0);
            codes.push_back(Frame(fd, block));
            codes.push_back(Frame(fd, CrcRecord(crc)));
        }
        QmErr err = rx.get();
        close(fd);
        EXPECT_EQ(err.mess_1, "Ошибка проверки контрольной суммы блока данных");
        std::vector<int64_t> expected(2 + 2 * bad, 0);
        expected.push_back(1);
        EXPECT_EQ(codes, expected);
        EXPECT_EQ(Listing(r.folder), std::vector<std::string>{"data.bin"});
        EXPECT_EQ(ReadText(r.folder + "/data.bin"), "previous");
    }
}

TEST(Transfer, NamesThatAreNotPlainAndAnOversizedHeaderWriteNothing) {
    for (const char* name : {"../x", "a/b", ".", ""}) {
        SCOPED_TRACE(name);
        Receiver r(false);
        auto rx = std::async(std::launch::async, [&] { return CatchErr([&] { r.Run(); }); });
        int fd = Dial(r.port);
        int64_t code = Frame(fd, HeaderRecord(name, 5, 1));
        QmErr err = rx.get();
        close(fd);
        EXPECT_NE(code, 0);
        EXPECT_FALSE(err.mess_1.empty());
        EXPECT_TRUE(Listing(r.folder).empty());
    }
    Receiver r(false);
    auto rx = std::async(std::launch::async, [&] { return CatchErr([&] { r.Run(); }); });
    int fd = Dial(r.port);
    std::vector<uint8_t> big(2049, 'a');
    int64_t code = Frame(fd, big);
    QmErr err = rx.get();
    close(fd);
    EXPECT_EQ(code, -1);  // not even the first code
    EXPECT_NE(err.mess_2.find("превысило"), std::string::npos) << err.GetString();
    EXPECT_TRUE(Listing(r.folder).empty());
}

TEST(Transfer, RefusedPortEndsTheAttemptWithFalse) {
    Sender snd(false, nettest::ClosedPort(), "x.bin", 1);
    WriteBin(snd.folder + "/x.bin", Pattern(10, 1));
    EXPECT_FALSE(snd.Run());
    EXPECT_EQ(snd.sock.m_con_err, 111);
    EXPECT_EQ(snd.sock.GetSendSock(), -1);
}

// A server whose certificate comes from another root: the attempt fails
// with the error every dialler of the service gives, naming the server
// dialled, and the session's own text.
TEST(Transfer, AFailedHandshakeNamesTheServerDialled) {
    QmSocket server;
    server.Init();
    server.BindAndListen("127.0.0.1", 0);
    server.SetInputTimeout(5);
    const uint16_t port = nettest::LocalPort(server.GetSendSock());
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    std::string psp = TestPki() + "/rogue", lsp, ldap, extra;
    QmKrsec rogue;
    rogue.InitLib();
    rogue.InitConnect(0, psp, lsp, ldap, extra);
    rogue.Initialize();
    auto srv = std::async(std::launch::async, [&] {
        QmSignal sig;
        try {
            if (server.RecvAccept()) server.TlsServerAuth(&sig, rogue, false);
        } catch (...) {
        }
        server.ClearRecvSock();
    });
    Sender snd(true, port, "x.bin", 1);
    WriteBin(snd.folder + "/x.bin", Pattern(100, 1));
    // The failure is the provider's on the sender's thread, which is not
    // this one: the test's bindings outlive this thread's error record.
    QmErr err = std::async(std::launch::async, [&] { return CatchErr([&] { snd.Run(); }); }).get();
    srv.get();
    EXPECT_EQ(err.mess_1, "Ошибка отправки файла") << err.GetString();
    EXPECT_EQ(err.func_1, "SendFile");
    EXPECT_EQ(err.mess_2, "Ошибка установки защищенного TLS соединения");
    EXPECT_EQ(err.func_2, "TlsClientAuth");
    EXPECT_EQ(err.opt_param, "127.0.0.1");
    EXPECT_EQ(err.str_param, "localhost");
    EXPECT_EQ(err.uint32_param, port);
    // The handshake's own error goes with it whole.
    ASSERT_TRUE(err.nested) << err.GetString();
    EXPECT_FALSE(err.nested->mess_1.empty());
}

TEST(Transfer, SenderRefusesBadSettingsBeforeConnecting) {
    uint16_t port = 0;
    int lfd = nettest::Listener(port);
    struct Case {
        int32_t buf_len;
        const char* file;
        const char* reason;
    } cases[] = {
        {-1, "x.bin", "Размер блока передачи файла меньше нуля"},
        {512 * 1024 + 1, "x.bin", "Размер блока передачи файла превышает допустимый"},
        {1, "none.bin", "Отправляемого файла нет в заданном каталоге"},
    };
    for (const Case& c : cases) {
        Sender snd(false, port, c.file, c.buf_len);
        WriteBin(snd.folder + "/x.bin", Pattern(10, 1));
        QmErr err = CatchErr([&] { snd.Run(); });
        EXPECT_EQ(err.mess_1, "Ошибка отправки файла");
        EXPECT_EQ(err.func_1, "SendFile");
        EXPECT_EQ(err.mess_2, c.reason);
    }
    // Nobody ever connected.
    pollfd pfd{lfd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    close(lfd);
}

TEST(Transfer, SilentPeerIsDroppedAfterTheHeaderDeadline) {
    Receiver r(false);
    r.s.cfg.limit_auth = 0;  // twice the receive step: 2 seconds
    r.s.cfg.limit_inactive = 0;
    int fd = Dial(r.port);
    auto t0 = Clock::now();
    bool got = true;
    QmErr err = CatchErr([&] { got = r.Run(); });
    EXPECT_FALSE(got) << err.GetString();
    EXPECT_LT(Since(t0), 6.0);  // 2 s, a second past, one receive step, load
    // Kept in whole seconds and ended only once past by a whole one: never
    // before the 2 seconds are over.
    EXPECT_GE(Since(t0), 2.0);
    EXPECT_EQ(r.s.rig.m_ctx.StopWord(), QmStopWord::kNone);
    close(fd);
}

TEST(Transfer, StopEndsAWaitingReceiverWithinOneStep) {
    Receiver r(false);
    r.s.cfg.limit_auth = 3600;
    auto rx = std::async(std::launch::async, [&] { return CatchErr([&] { EXPECT_FALSE(r.Run()); }); });
    int fd = Dial(r.port);
    ASSERT_EQ(Frame(fd, HeaderRecord("slow.bin", 5000, 1)), 0);
    // STOP comes while the receiver waits for the data (or a moment before:
    // the bound and the clean folder hold either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    WriteWord(r.s.input, "STOP");
    QmErr err = rx.get();
    EXPECT_TRUE(err.mess_1 == "<no error>") << err.GetString();
    EXPECT_LT(Since(t0), 2.5);
    EXPECT_EQ(r.s.rig.m_ctx.StopWord(), QmStopWord::kStop);
    EXPECT_TRUE(Listing(r.folder).empty());
    close(fd);
}

TEST(Transfer, StopEndsASenderWhoseReceiverGoesSilent) {
    uint16_t port = 0;
    int lfd = nettest::Listener(port);
    Sender snd(false, port, "x.bin", 1);
    WriteBin(snd.folder + "/x.bin", Pattern(5000, 1));
    auto tx = std::async(std::launch::async, [&] { return snd.Run(); });
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    uint64_t len = 0;
    ASSERT_TRUE(ReadCode(fd, len));  // the header's length, never answered
    auto t0 = Clock::now();
    WriteWord(snd.s.input, "STOP");
    EXPECT_FALSE(tx.get());
    EXPECT_LT(Since(t0), 2.5);
    EXPECT_EQ(snd.s.rig.m_ctx.StopWord(), QmStopWord::kStop);
    close(fd);
    close(lfd);
}

// A receiver that takes the sender's messages up to one it never answers:
// the header, a block, or the CRC record of the last block (whose answer
// comes once the whole file is settled). Without a handshake limit the
// sender waits twice its receive step from the end of what it sent, then
// the attempt fails as one with a silent peer does (false, no error), and
// its connection closes.
TEST(Transfer, ASenderLeavesAReceiverThatNeverAnswers) {
    struct Case {
        const char* name;
        bool tls;
        int answered;  // whole messages answered before the silent one
    };
    for (const Case& c : {Case{"the header, plain", false, 0}, Case{"the header", true, 0},
                          Case{"a block, plain", false, 1}, Case{"the last CRC record", true, 4}}) {
        SCOPED_TRACE(c.name);
        QmSocket listener;
        listener.Init();
        listener.BindAndListen("127.0.0.1", 0);
        listener.SetInputTimeout(1);
        Sender snd(c.tls, nettest::LocalPort(listener.m_sock), "x.bin", 1);
        snd.s.cfg.limit_auth = 0;  // twice the receive step: 2 seconds
        snd.s.cfg.limit_inactive = 0;
        WriteBin(snd.folder + "/x.bin", Pattern(1500, 6));  // a full block and a short one
        auto tx = std::async(std::launch::async, [&] {
            bool sent = true;
            QmErr err = CatchErr([&] { sent = snd.Run(); });
            return std::make_pair(sent, err);
        });
        // The played receiver: its session, and every message but the
        // silent one answered.
        QmSocket conn;
        QmKrsec session;
        QmSignal sig;
        if (c.tls) {
            Owner("server").CopyKrsec(session);
        } else {
            conn.TurnOffTls();
        }
        Clock::time_point t0;
        try {
            ASSERT_TRUE(testwait::Until([&] { return listener.RecvAccept(); }));
            conn.SetRecvSock(listener.GetRecvSock());
            listener.SetRecvSock(-1);
            conn.SetInputTimeout(1);
            conn.TlsServerAuth(&sig, session, false);
            const int fd = conn.GetRecvSock();
            for (int i = 0; i <= c.answered; ++i) {
                std::vector<uint8_t> message;
                ASSERT_TRUE(conn.TlsRecvDataHold(session, &sig, fd, message, 0, 0));
                if (i < c.answered) conn.TlsSendCode(session, fd, 0);
            }
            t0 = Clock::now();
        } catch (const QmExit& e) {
            FAIL() << "the sender left early: " << e.GetCode();
        }
        // Two seconds, a second past (a clock of whole seconds), one receive
        // step to see it, and load.
        const double bound = 2 + 1 + 1 + 4.0;
        if (tx.wait_for(std::chrono::duration<double>(bound + 10)) != std::future_status::ready) {
            ADD_FAILURE() << "the sender still waits after " << Since(t0) << " s";
            WriteWord(snd.s.input, "STOP");
        }
        const auto [sent, err] = tx.get();
        EXPECT_LT(Since(t0), bound);
        EXPECT_FALSE(sent);
        EXPECT_EQ(err.mess_1, "<no error>") << err.GetString();
        EXPECT_TRUE(nettest::PeerClosed(conn.GetRecvSock()));
    }
}

// The sender's own pause after a block is not the receiver's time: with a
// pause longer than the sender's bound on an answer, the file arrives.
TEST(Transfer, TheSendersPauseAfterABlockIsNotCountedAgainstTheReceiver) {
    Receiver r(false);
    r.s.cfg.limit_auth = 10;
    Sender snd(false, r.port, "p.bin", 1);
    snd.s.cfg.limit_auth = 0;  // an answer within 2 seconds
    snd.send.inactivity = 3;
    const std::vector<uint8_t> data = Pattern(1500, 7);
    WriteBin(snd.folder + "/p.bin", data);
    Outcome o = Transfer(r, snd);
    EXPECT_TRUE(o.sent && o.received) << o.send_err.GetString() << o.recv_err.GetString();
    EXPECT_TRUE(ReadBin(r.folder + "/p.bin") == data);
}

TEST(Transfer, SenderKilledMidTransferLeavesNoFile) {
    Receiver r(false);
    std::string out = MakeTempDir("out");
    WriteBin(out + "/big.bin", Pattern(64 * 1024, 5));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A sender that pauses a second after every block.
        RoomRig rig;
        QmConfig cfg;
        rig.m_config = &cfg;
        QmFileTransfer transfer{rig.m_ctx};
        QmSocket sock;
        QmSend send;
        send.ip = "127.0.0.1";
        send.port = r.port;
        send.catalog = out;
        send.file = "big.bin";
        send.buf_len = 1;
        send.inactivity = 1;
        uint64_t size = 0;
        try {
            transfer.SendFile(sock, send, size);
        } catch (...) {
        }
        _exit(0);
    }
    // The sender dies part way through its slow send.
    auto killer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
    });
    bool got = true;
    QmErr err = CatchErr([&] { got = r.Run(); });
    killer.get();
    EXPECT_FALSE(got && err.mess_1 == "<no error>");
    EXPECT_TRUE(Listing(r.folder).empty());
}

// The pause after a block looks for STOP every second: the attempt ends in
// the second STOP came, and the receiver is left with nothing.
TEST(Transfer, StopDuringThePauseAfterABlockEndsTheAttempt) {
    Receiver r(false);
    Sender snd(false, r.port, "p.bin", 1);
    snd.send.inactivity = 30;
    WriteBin(snd.folder + "/p.bin", Pattern(3000, 4));
    SleepSeam seam;
    g_stop_file = snd.s.input;
    QmSetSleep(StopOnFirstPause);
    Outcome o = Transfer(r, snd);
    EXPECT_FALSE(o.sent);
    EXPECT_EQ(o.send_err.mess_1, "<no error>") << o.send_err.GetString();
    EXPECT_EQ(g_pauses, std::vector<uint64_t>{1000000});
    EXPECT_FALSE(o.received);
    EXPECT_TRUE(Listing(r.folder).empty());
}

TEST(Transfer, ConnectionsThatBreakOffLeaveNoDescriptors) {
    Receiver plain(false);
    Receiver tls(true);
    size_t before = OpenFds();
    const std::vector<uint8_t> hello = {0x16, 0x03, 0x01, 0x00, 0x31, 0x01, 0x00, 0x00, 0x2d, 0x03, 0x03};
    for (int i = 0; i < 1000; ++i) {
        int kind = i % 4;
        Receiver& r = kind == 3 ? tls : plain;
        int fd = Dial(r.port);
        if (kind == 1) {
            std::vector<uint8_t> junk = Pattern(40, static_cast<uint8_t>(i));
            nettest::WriteBytes(fd, junk.data(), junk.size());
        } else if (kind == 2) {
            std::vector<uint8_t> h = HeaderRecord("half.bin", 2048, 1);
            std::vector<uint8_t> wire = Code(h.size());
            wire.insert(wire.end(), h.begin(), h.end());
            std::vector<uint8_t> len = Code(1024);
            wire.insert(wire.end(), len.begin(), len.end());
            std::vector<uint8_t> part = Pattern(512, 1);
            wire.insert(wire.end(), part.begin(), part.end());
            nettest::WriteBytes(fd, wire.data(), wire.size());
        } else if (kind == 3) {
            nettest::WriteBytes(fd, hello.data(), hello.size());
        }
        if (kind == 3) {
            nettest::ResetClose(fd);
        } else {
            shutdown(fd, SHUT_WR);
        }
        CatchErr([&] { r.Run(); });
        if (kind != 3) close(fd);
    }
    EXPECT_EQ(OpenFds(), before);
    EXPECT_TRUE(Listing(plain.folder).empty());
    EXPECT_TRUE(Listing(tls.folder).empty());
}

TEST(Transfer, ExtendedDebugRowsOfBothEnds) {
    Receiver r(false);
    std::string log = r.folder + "/../debug_arkd.log";
    LogFileGlobal.SetDebugLog(true, true);
    LogFileGlobal.SetDebugLogFile(log.c_str());
    Sender snd(false, r.port, "d.bin", 1);
    WriteBin(snd.folder + "/d.bin", Pattern(1536, 2));
    Outcome o = Transfer(r, snd);
    LogFileGlobal.SetDebugLog(false, false);
    LogFileGlobal.SetDebugLogFile("");
    ASSERT_TRUE(o.sent && o.received);
    std::string text = ReadText(log);
    for (const char* row : {"SendFile: BEGIN", "SendFile:file_size: 1536", "SendFile:SendBlock:buf_len: 1024",
                            "SendFile:SendBlock:buf_last: 512", "SendFile: OK", "RecvFile: BEGIN",
                            "RecvFile:recv_file.m_buf_num: 1", "RecvFile:recv_file.m_buf_last: 512",
                            "GetCrcAndWriteFile:RecvDataExt:MAX_RECV_CRC: 1024",
                            "GetCrcAndWriteFile:RecvDataExt:MAX_RECV_CRC: END", "RecvFile: OK"}) {
        EXPECT_NE(text.find(row), std::string::npos) << row;
    }
}

// ---- outside input: links, names, silent and hostile peers -------------------

namespace {

uid_t NobodyUid() {
    struct passwd* pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

// The temporary file of the transfer under way, or "" when there is none.
std::string TempName(const std::string& folder) {
    for (const std::string& n : Listing(folder)) {
        if (n.rfind(RECV_TEMP_PREFIX, 0) == 0) return n;
    }
    return "";
}

// Waits for a receive started with std::async; a receive still running
// after the deadline is a failure, ended by closing the peer's side.
QmErr Finish(std::future<QmErr>& rx, int fd, double seconds) {
    if (rx.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "the receiver still waits after " << seconds << " s";
        shutdown(fd, SHUT_RDWR);
    }
    return rx.get();
}

bool HasControl(const QmErr& e) {
    for (const std::string* f : {&e.opt_param, &e.str_param, &e.ext_param, &e.ext_2_param, &e.ext_3_param}) {
        if (qm_has_control_chars(*f)) return true;
    }
    return false;
}

}  // namespace

TEST(TransferOutside, ALinkSwappedForTheTemporaryFileIsNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the link belongs to another user";
    Receiver r(false);
    std::string outside = MakeTempDir("victim") + "/victim.txt";
    WriteText(outside, "keep");
    std::vector<uint8_t> data = Pattern(3072, 4);
    auto rx = std::async(std::launch::async, [&] { return CatchErr([&] { r.Run(); }); });
    int fd = Dial(r.port);
    std::vector<int64_t> codes;
    codes.push_back(Frame(fd, HeaderRecord("data.bin", data.size(), 1)));
    // Another user who may write into the folder puts a link of their own
    // where the temporary file was, after the first block too.
    for (int i = 0; i < 3 && codes.back() == 0; ++i) {
        std::string temp = TempName(r.folder);
        if (i < 2 && !temp.empty()) {
            std::string path = r.folder + "/" + temp;
            unlink(path.c_str());
            EXPECT_EQ(symlink(outside.c_str(), path.c_str()), 0);
            EXPECT_EQ(lchown(path.c_str(), NobodyUid(), NobodyUid()), 0);
        }
        std::vector<uint8_t> block(data.begin() + i * 1024, data.begin() + (i + 1) * 1024);
        codes.push_back(Frame(fd, block));
        codes.push_back(Frame(fd, CrcRecord(QmFile::MakeCrc32Ext(block))));
    }
    QmErr err = Finish(rx, fd, 30);
    close(fd);
    EXPECT_EQ(ReadText(outside), "keep");
    struct stat st;
    if (lstat((r.folder + "/data.bin").c_str(), &st) == 0) {
        // Whatever the outcome, the name never takes the link.
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // The swap is seen: the last record is refused and nothing of ours stays;
    // the other user's link under the temporary name is theirs, and stays.
    EXPECT_EQ(codes.back(), 1) << err.GetString();
    const std::string left = TempName(r.folder);
    if (!left.empty()) {
        ASSERT_EQ(lstat((r.folder + "/" + left).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << left;
        EXPECT_EQ(st.st_uid, NobodyUid()) << left;
    }
}

TEST(TransferOutside, SenderTakesALinkOnlyWhenItAndItsTargetAreItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the link belongs to another user";
    uint16_t port = 0;
    int lfd = nettest::Listener(port);
    std::string secret = MakeTempDir("secret") + "/shadow";
    WriteText(secret, "secret");
    Sender snd(false, port, "x.bin", 1);
    std::string link = snd.folder + "/x.bin";
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), NobodyUid(), NobodyUid()), 0);
    // A sender that connected after all is ended by closing the listener.
    auto tx = std::async(std::launch::async, [&] { return CatchErr([&] { snd.Run(); }); });
    if (tx.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the sender connected and waits";
        shutdown(lfd, SHUT_RDWR);
    }
    QmErr err = tx.get();
    EXPECT_EQ(err.mess_1, "Ошибка отправки файла");
    EXPECT_EQ(err.mess_2, "Файл не является обычным файлом");
    Sender fifo(false, port, "pipe", 1);
    ASSERT_EQ(mkfifo((fifo.folder + "/pipe").c_str(), 0600), 0);
    err = CatchErr([&] { fifo.Run(); });
    EXPECT_EQ(err.mess_2, "Файл не является обычным файлом");
    pollfd pfd{lfd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);  // nobody connected
    close(lfd);
    // The service's own link to its own file is sent.
    Receiver r(false);
    Sender own(false, r.port, "own.bin", 1);
    std::vector<uint8_t> data = Pattern(1500, 8);
    WriteBin(secret + ".own", data);
    ASSERT_EQ(symlink((secret + ".own").c_str(), (own.folder + "/own.bin").c_str()), 0);
    Outcome o = Transfer(r, own);
    EXPECT_TRUE(o.sent && o.received) << o.send_err.GetString() << o.recv_err.GetString();
    EXPECT_TRUE(ReadBin(r.folder + "/own.bin") == data);
}

TEST(TransferOutside, NamesWithControlCharactersAreRefusedAndNeverReachARecord) {
    for (const std::string& name : {std::string("a\nb.txt"), std::string("tab\there"), std::string("esc\x1b[31m"), std::string("del\x7f"),
                                   std::string("cr\r")}) {
        SCOPED_TRACE(qm_escape_control(name));
        Receiver r(false);
        auto rx = std::async(std::launch::async, [&] { return CatchErr([&] { r.Run(); }); });
        int fd = Dial(r.port);
        int64_t code = Frame(fd, HeaderRecord(name, 5, 1));
        QmErr err = Finish(rx, fd, 30);
        close(fd);
        EXPECT_NE(code, 0);
        EXPECT_TRUE(Listing(r.folder).empty());
        EXPECT_FALSE(HasControl(err)) << err.GetString();
        // A name that survives the XML is refused by the receive itself.
        if (name.find('\x1b') == std::string::npos && name.find('\x7f') == std::string::npos) {
            EXPECT_EQ(err.mess_1, "Ошибка получения файла");
            EXPECT_EQ(err.func_1, "RecvFile");
            EXPECT_NE(err.opt_param.find("\\x"), std::string::npos) << err.opt_param;
        }
    }
}

TEST(TransferOutside, AHeaderThenSilenceEndsAtTheIdleLimitAndFreesTheReceiver) {
    struct Case {
        const char* what;
        size_t sent_of_block;  // bytes of the first block's frame sent after the header
    } cases[] = {{"nothing", 0}, {"the length only", 8}, {"half a block", 8 + 512}};
    Receiver r(false);
    r.s.cfg.limit_auth = 0;  // twice the receive step: 2 seconds
    r.s.cfg.limit_inactive = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rx = std::async(std::launch::async, [&] {
            return CatchErr([&] { EXPECT_FALSE(r.Run()); });
        });
        int fd = Dial(r.port);
        // Before the last byte the receiver sees: its idle deadline starts
        // at the header or at the bytes after it, never before this.
        auto t0 = Clock::now();
        ASSERT_EQ(Frame(fd, HeaderRecord("slow.bin", 4096, 1)), 0);
        std::vector<uint8_t> wire = Code(1024);
        std::vector<uint8_t> part = Pattern(512, 1);
        wire.insert(wire.end(), part.begin(), part.end());
        nettest::WriteBytes(fd, wire.data(), c.sent_of_block);
        QmErr err = Finish(rx, fd, 30);
        EXPECT_TRUE(err.mess_1 == "<no error>") << err.GetString();
        // Kept in whole seconds and ended only once past by a whole one:
        // never before the 2 seconds are over.
        EXPECT_GE(Since(t0), 2.0);
        EXPECT_EQ(r.s.rig.m_ctx.StopWord(), QmStopWord::kNone);
        EXPECT_TRUE(Listing(r.folder).empty());
        close(fd);
    }
    ExpectTheNextSenderServed(r, false);
}

TEST(TransferOutside, ARenameThatFailsIsTheSendersFailureAndLeavesNoTemporaryFile) {
    Receiver r(false);
    ASSERT_EQ(mkdir((r.folder + "/data.bin").c_str(), 0755), 0);
    WriteText(r.folder + "/data.bin/inside", "x");
    for (size_t size : {size_t{0}, size_t{2500}}) {
        SCOPED_TRACE(size);
        Sender snd(false, r.port, "data.bin", 1);
        WriteBin(snd.folder + "/data.bin", Pattern(size, 1));
        Outcome o = Transfer(r, snd);
        EXPECT_FALSE(o.sent);
        EXPECT_EQ(o.send_err.mess_2, "Второй код возврата не равен нулю") << o.send_err.GetString();
        EXPECT_FALSE(o.received);
        EXPECT_EQ(o.recv_err.func_2, "renameat") << o.recv_err.GetString();
        EXPECT_EQ(Listing(r.folder), std::vector<std::string>{"data.bin"});
    }
}

TEST(TransferOutside, AFullReceiveFolderNamesTheCause) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs";
    // The receiver runs in a child with a mount namespace of its own, over a
    // tmpfs of 64 KiB; it reports its error through a pipe.
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    Receiver r(false);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fd[0]);
        std::string line = "setup";
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", r.folder.c_str(), "tmpfs", 0, "size=64k") == 0) {
            QmErr err = CatchErr([&] { r.Run(); });
            line = std::to_string(err.err_code) + "|" + err.func_2 + "|" + err.err_description + "|" +
                   std::to_string(Listing(r.folder).size());
        }
        (void)!write(pipe_fd[1], line.data(), line.size());
        _exit(0);
    }
    close(pipe_fd[1]);
    // Blocks of 40 KiB: the second finds only part of its room, and the
    // write that is cut short is finished by a call that names the cause.
    Sender snd(false, r.port, "big.bin", 40);
    WriteBin(snd.folder + "/big.bin", Pattern(512 * 1024, 3));
    QmErr send_err = CatchErr([&] { EXPECT_FALSE(snd.Run()); });
    std::string line;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof(buf))) > 0;) line.append(buf, static_cast<size_t>(n));
    close(pipe_fd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(line, "28|write|No space left on device|0") << send_err.GetString();
}

// Another account swaps the receiver's temporary file for a link of its own
// (every other transfer): a transfer is reported as received only when the
// name holds the bytes received; otherwise the sender hears a refusal and the
// receiver's error says the file was replaced.
TEST(TransferOutside, AFileIsReportedReceivedOnlyWhenItIsThere) {
    Receiver r(false);
    const std::string secret = MakeTempDir("recv_secret") + "/secret";
    WriteText(secret, "secret");
    std::atomic<bool> attack{false};
    FolderAttacker attacker(
        r.folder, [&](const std::string& n) { return attack && n.rfind(RECV_TEMP_PREFIX, 0) == 0; }, secret);
    ASSERT_TRUE(attacker.WaitReady());
    int received = 0, refused = 0;
    const std::string at = r.folder + "/data.bin";
    for (int round = 0; RaceGoesOn(round, 200, refused); ++round) {
        // A swap that lands between the receiver's last look at its file and
        // the rename leaves the attacker's link under the name, where the
        // service leaves it (the next file for the name is refused for it):
        // it goes before the next round.
        struct stat left;
        if (lstat(at.c_str(), &left) == 0 && S_ISLNK(left.st_mode)) {
            ASSERT_EQ(unlink(at.c_str()), 0);
        }
        attack = round % 2 == 1;
        Sender snd(false, r.port, "data.bin", 1);
        std::vector<uint8_t> data = Pattern(2500, static_cast<uint8_t>(round));
        WriteBin(snd.folder + "/data.bin", data);
        Outcome o = Transfer(r, snd);
        if (o.received) {
            ++received;
            EXPECT_TRUE(o.sent) << o.send_err.GetString();
            struct stat st;
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(ReadBin(at) == data);
        } else {
            ++refused;
            EXPECT_TRUE(attack);
            EXPECT_FALSE(o.sent);
            EXPECT_EQ(o.recv_err.mess_2, QM_REPLACED_TEXT) << o.recv_err.GetString();
        }
    }
    attacker.Stop();
    EXPECT_GE(received, 100);
    EXPECT_GT(refused, 0) << attacker.Swaps() << " swaps";
    EXPECT_EQ(ReadText(secret), "secret");
    // A refused transfer left no file of ours under the name the swap gave
    // it: the one regular file of ours in the folder is the one received.
    std::vector<std::string> ours;
    for (const std::string& n : Listing(r.folder)) {
        struct stat st;
        if (lstat((r.folder + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            n != "data.bin") {
            ours.push_back(n);
        }
    }
    EXPECT_EQ(ours.size(), 0u) << ::testing::PrintToString(ours);
}

// Names that a record would have to escape (C1 controls, which a terminal
// may take as CSI, and bytes that are not UTF-8) are refused like C0 ones;
// the error that reaches the logs holds them escaped. A name too long for a
// folder is refused as too long.
TEST(TransferOutside, NamesWithC1OrBytesThatAreNotUtf8AreRefusedAndEscapedInTheLog) {
    const std::string logs = MakeTempDir("recv_logs");
    LogFileGlobal.SetLogFile((logs + "/arkemd.log").c_str());
    struct Case {
        std::string name;
        const char* reason;  // nullptr: only refused
    };
    const Case cases[] = {
        {"csi\u009b2J.txt", "Имя получаемого файла не является простым именем файла"},
        {"nel\u0085.txt", "Имя получаемого файла не является простым именем файла"},
        {"evil\u202Etxt.exe", "Имя получаемого файла не является простым именем файла"},
        {"two\u2029lines.txt", "Имя получаемого файла не является простым именем файла"},
        {"raw\x9b.txt", nullptr},
        {"surrogate\xed\xa0\x80.txt", nullptr},
        {std::string(256, 'n'), "Имя получаемого файла слишком длинное"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qm_escape_control(c.name.substr(0, 20)));
        Receiver r(false);
        auto rx = std::async(std::launch::async, [&] { return CatchErr([&] { r.Run(); }); });
        int fd = Dial(r.port);
        int64_t code = Frame(fd, HeaderRecord(c.name, 5, 1));
        QmErr err = Finish(rx, fd, 30);
        close(fd);
        EXPECT_NE(code, 0);
        EXPECT_TRUE(Listing(r.folder).empty());
        EXPECT_FALSE(HasControl(err)) << err.GetString();
        if (c.reason != nullptr) {
            EXPECT_EQ(err.mess_2, c.reason) << err.GetString();
            // The name as any value a peer chose: its first 64 bytes,
            // escaped.
            EXPECT_EQ(err.opt_param, qm_peer_shown(c.name)) << err.GetString();
        }
        LogFileGlobal.PrintErrInLogFile(err);
    }
    // A name of 255 bytes is a name like any other.
    Receiver r(false);
    const std::string longest(255, 'l');
    Sender snd(false, r.port, longest, 1);
    WriteBin(snd.folder + "/" + longest, Pattern(100, 1));
    Outcome o = Transfer(r, snd);
    EXPECT_TRUE(o.sent && o.received) << o.send_err.GetString() << o.recv_err.GetString();
    LogFileGlobal.SetLogFile("");
    const std::string log = ReadText(logs + "/arkemd.log");
    EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(log.find("\x9b"), std::string::npos);
    EXPECT_NE(log.find("csi\\xC2\\x9B2J.txt"), std::string::npos) << log;
    EXPECT_EQ(log.find("\u202E"), std::string::npos);
    EXPECT_NE(log.find("evil\\xE2\\x80\\xAEtxt.exe"), std::string::npos) << log;
    EXPECT_EQ(log.find('?'), std::string::npos);
}

// The receive folder and the folder a file is sent from are reached only
// through links the administrator made: through another account's link, or
// root's link in a folder that others may write, at the folder or a level
// above it, the step fails with the text and the link, the other side hears
// of the failure, and nothing behind the link is written or sent.
TEST(TransferOutside, TheReceiveAndSendFoldersAreReachedOnlyThroughTheAdministratorsLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the links belong to other accounts";
    const std::vector<uint8_t> data = Pattern(2500, 7);
    for (bool receive : {true, false}) {
        for (const planted::LinkCase& c : planted::Cases()) {
            SCOPED_TRACE(std::string(receive ? "receive folder: " : "folder sent from: ") + c.what);
            Receiver r(false);
            Sender snd(false, r.port, "data.bin", 1);
            const planted::Layout l = planted::Plant(MakeTempDir("walk"), c, {"data.bin"});
            ASSERT_FALSE(l.link.empty());
            if (receive) {
                r.s.cfg.recv_catalog = l.configured;
                WriteBin(snd.folder + "/data.bin", data);
            } else {
                snd.send.catalog = l.configured;
                if (c.followed) WriteBin(l.behind + "/data.bin", data);
            }
            const auto before = planted::Snapshot(l.target);
            Outcome o;
            auto rx = std::async(std::launch::async, [&] { o.recv_err = CatchErr([&] { o.received = r.Run(); }); });
            o.send_err = CatchErr([&] { o.sent = snd.Run(); });
            // A sender that never connected leaves the receiver waiting: a
            // connection closed at once ends its wait.
            close(Dial(r.port));
            rx.get();
            if (c.followed) {
                EXPECT_TRUE(o.sent && o.received) << o.send_err.GetString() << o.recv_err.GetString();
                EXPECT_TRUE(ReadBin((receive ? l.behind : r.folder) + "/data.bin") == data);
            } else {
                EXPECT_FALSE(o.sent);
                const QmErr& e = receive ? o.recv_err : o.send_err;
                EXPECT_EQ(e.mess_2, planted::Refusal(c)) << e.GetString();
                EXPECT_EQ(e.str_param, l.link) << e.GetString();
                EXPECT_EQ(planted::Snapshot(l.target), before);
                EXPECT_TRUE(Listing(r.folder).empty());
            }
        }
    }
}
