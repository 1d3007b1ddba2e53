// The receiving block stream on its own, against a scripted peer over
// loopback: a block reaches the disk before its CRC record, a block that its
// CRC record refuses is cut off again, and what the receiver drops is only
// ever the file it wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "core/block_stream.h"
#include "transfer_util.h"
#include "wait_until.h"

using namespace svctest;
using nettest::CatchErr;

namespace {

struct Link {
    Link() {
        auto p = nettest::TcpPair();
        peer = p.first;
        sock = p.second;
        sct.SetInputTimeout(1);
    }
    ~Link() {
        close(peer);
        close(sock);
    }
    QmBlockLink Get() { return QmBlockLink{sct, krsec, &sig, sock, false}; }
    QmSocket sct;
    QmKrsec krsec;
    QmSignal sig;
    int peer = -1;
    int sock = -1;
};

// The record of a file of blocks of 1024 bytes, as its header announces it.
QmRecvFile Record(const std::string& name, uint64_t size) {
    QmRecvFile r;
    r.m_name = name;
    r.m_size = size;
    r.m_buf_len = 1024;
    r.m_buf_num = size / 1024;
    r.m_buf_last = size % 1024;
    r.m_header = true;
    return r;
}

QmErr Base() {
    QmErr e;
    e.mess_1 = "Ошибка получения файла";
    e.func_1 = "RecvFile";
    return e;
}

uint64_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

}  // namespace

TEST(BlockReceiver, ABlockIsOnDiskBeforeItsCrcRecordAndOneItRefusesIsCutOffAgain) {
    const std::string folder = MakeTempDir("blocks");
    Link link;
    QmRecvFile record = Record("data.bin", 3 * 1024);
    QmBlockReceiver rx;
    rx.Begin(Base(), QmDirFd(folder), record);
    const std::string temp = record.m_path;
    const std::vector<uint8_t> data = Pattern(3 * 1024, 7);
    std::promise<void> crc_may_go;
    auto peer = std::async(std::launch::async, [&] {
        std::vector<int64_t> codes;
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> block(data.begin() + i * 1024, data.begin() + (i + 1) * 1024);
            codes.push_back(Frame(link.peer, block));
            if (i == 0) crc_may_go.get_future().wait();
            // The second block's record announces another sum.
            codes.push_back(Frame(link.peer, CrcRecord(QmFile::MakeCrc32Ext(block) + (i == 1 ? 1 : 0))));
            if (codes.back() != 0) break;
        }
        return codes;
    });
    auto first = std::async(std::launch::async, [&] { return CatchErr([&] { rx.RecvNext(link.Get(), false); }); });
    // The first block is written while its CRC record has not come yet.
    EXPECT_TRUE(testwait::Until([&] { return SizeOf(temp) == 1024; })) << SizeOf(temp);
    crc_may_go.set_value();
    EXPECT_EQ(first.get().mess_1, "<no error>");
    QmErr err = CatchErr([&] { rx.RecvNext(link.Get(), false); });
    EXPECT_EQ(err.mess_1, "Ошибка проверки контрольной суммы блока данных");
    EXPECT_EQ(peer.get(), (std::vector<int64_t>{0, 0, 0, 1}));
    // The refused block is no part of the file; the first one stays until
    // the file is dropped.
    EXPECT_EQ(SizeOf(temp), 1024u);
    EXPECT_TRUE(ReadBin(temp) == std::vector<uint8_t>(data.begin(), data.begin() + 1024));
    rx.Drop();
    EXPECT_TRUE(Listing(folder).empty());
    EXPECT_TRUE(record.m_path.empty());
}

TEST(BlockReceiver, ADroppedFileIsOnlyEverTheFileItWrote) {
    struct Case {
        const char* what;
        bool replaced;  // another file took the name after the rename
        bool kept;      // the caller took the file over
        std::vector<std::string> left;
    } cases[] = {
        {"named, as written", false, false, {}},
        {"named, then replaced", true, false, {"e.bin"}},
        {"taken over", false, true, {"e.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = MakeTempDir("drop");
        QmRecvFile record = Record("e.bin", 0);
        QmBlockReceiver rx;
        rx.Begin(Base(), QmDirFd(folder), record);
        rx.Complete();
        EXPECT_EQ(record.m_path, folder + "/e.bin");
        EXPECT_TRUE(record.m_complete);
        if (c.replaced) {
            WriteText(folder + "/other", "someone else's");
            ASSERT_EQ(rename((folder + "/other").c_str(), (folder + "/e.bin").c_str()), 0);
        }
        if (c.kept) rx.Keep();
        rx.Drop();
        EXPECT_EQ(Listing(folder), c.left);
        if (c.replaced) {
            EXPECT_EQ(ReadText(folder + "/e.bin"), "someone else's");
        }
    }
}

// The sweep after a kill reads the pid that the receiver wrote into its
// temporary names, and takes no other name for one of them.
TEST(BlockStream, TemporaryNamesCarryThePidTheSweepReads) {
    const std::string first = qm_recv_temp_name();
    const std::string second = qm_recv_temp_name();
    EXPECT_NE(first, second);
    EXPECT_EQ(qm_recv_temp_pid(first), getpid());
    EXPECT_EQ(qm_recv_temp_pid(second), getpid());
    const struct {
        const char* name;
        long pid;
    } cases[] = {
        {".arkemd-recv-4242-7.tmp", 4242},
        {".arkemd-recv-.tmp", 0},
        {".arkemd-recv-4242-7.tmp.bak", 0},
        {"arkemd-recv-4242-7.tmp", 0},
        {"data.bin", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(qm_recv_temp_pid(c.name), c.pid) << c.name;
}
