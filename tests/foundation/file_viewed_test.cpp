// The copy a viewer gets of a log (qm_sealed_copy): it costs what the log
// holds, not its length (holes stay holes), it is the log as it was when the
// copy began, and it holds at most the last QM_VIEWED_MOST bytes, after a
// first line that says how much of the start was left out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qm_fd.h"
#include "qm_viewed.h"
#include "test_env.h"

namespace {

// What the seam does to the log once the copy's extent is fixed: appends to
// it, or has it cut shorter (as root may, a log being rotated in place) at
// the copy's next read of it.
std::string g_changed_path;
size_t g_grow_by = 0;
std::atomic<bool> g_cut_armed{false};

int ChangeTheLog() {
    g_cut_armed = true;
    if (g_grow_by == 0) return 0;
    QmFd log(open(g_changed_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const std::string more(g_grow_by, 'g');
    return log.IsOpen() && write(log.Get(), more.data(), more.size()) == static_cast<ssize_t>(more.size()) ? 0 : EIO;
}

// Cuts the log at path to cut_to at the first read of it once the seam has
// run: each read waits on a permission event until it is let on, so the log
// is cut halfway through the copy, after the copy took its size, whatever
// the pace of either thread. The mark is made before the log is opened (a
// file opened before is not watched) and goes before that read is let on.
std::thread CutAtTheCopysRead(const std::string& path, off_t cut_to) {
    QmFd watch(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
    EXPECT_TRUE(watch.IsOpen()) << strerror(errno);
    EXPECT_EQ(fanotify_mark(watch.Get(), FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()), 0) << strerror(errno);
    return std::thread([watch = std::move(watch), path, cut_to] {
        for (bool cut = false; !cut;) {
            fanotify_event_metadata event{};
            if (read(watch.Get(), &event, sizeof event) < static_cast<ssize_t>(sizeof event)) return;
            QmFd reader(event.fd);
            if (g_cut_armed) {
                EXPECT_EQ(truncate(path.c_str(), cut_to), 0) << strerror(errno);
                fanotify_mark(watch.Get(), FAN_MARK_REMOVE, FAN_ACCESS_PERM, AT_FDCWD, path.c_str());
                cut = true;
            }
            const fanotify_response allow{event.fd, FAN_ALLOW};
            EXPECT_EQ(write(watch.Get(), &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
        }
    });
}

std::string Repeated(const std::string& piece, size_t times) {
    std::string all;
    all.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) all += piece;
    return all;
}

std::string ReadAt(int fd, off_t at, size_t n) {
    std::string bytes(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, bytes.data() + got, n - got, at + static_cast<off_t>(got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

struct Extent {
    off_t at;
    std::string bytes;
};

TEST(QmSealedCopy, CostsWhatTheLogHoldsTakesItAsItWasAndKeepsItsLastPartWithALineSayingWhatWasLeftOut) {
    constexpr off_t kMost = static_cast<off_t>(QM_VIEWED_MOST);
    constexpr off_t kGiB = off_t{1} << 30;
    constexpr off_t kCut = kGiB - kMost;  // where the last part of a 1 GiB log begins
    const std::string record(80, 'r');
    // Records of 200 KiB of two-byte characters: none begins within the look
    // past the cut. Written from an odd offset the cut (an even one) falls on
    // the second byte of a character.
    const std::string ya = Repeated("я", 100 * 1024);
    // Four-byte characters, no line end at all: from the cut's first byte
    // after a character's lead the copy skips three.
    const std::string smiles = Repeated("\xF0\x9F\x98\x80", 48 * 1024);
    struct Case {
        const char* what;
        off_t length;
        std::vector<Extent> data;
        size_t grow;       // appended once the copy's extent is fixed
        uint64_t skipped;  // the start left out; 0: the whole log, no line
        off_t cut_to = -1;  // the length the log is cut to halfway through the copy (root only)
    };
    const Case cases[] = {
        {"a sparse log within the bound", off_t{48} << 20,
         {{0, record + "\n"}, {off_t{20} << 20, "middle\n"}, {(off_t{48} << 20) - 5, "end\n"}}, 0, 0},
        {"1 GiB holding 80 bytes", kGiB, {{0, record}}, 0, static_cast<uint64_t>(kCut)},
        // The cut falls inside a record: the copy begins with the next one,
        // so a viewer never meets half a character.
        {"a long log cut inside a record", kGiB,
         {{kCut - 10, std::string(20, 'x') + "\nnext record\n"}, {kGiB - 5, "last\n"}}, 0,
         static_cast<uint64_t>(kCut + 11)},
        {"a long log cut at a record's start", kGiB, {{kCut - 6, "whole\nfirst kept\n"}}, 0,
         static_cast<uint64_t>(kCut)},
        {"a log appended to while it is copied", off_t{1} << 20, {{0, "before\n"}, {(off_t{1} << 20) - 5, "end\n"}},
         size_t{8} << 20, 0},
        {"a long log of long records cut inside a character", kGiB,
         {{kCut - 102401, ya + "\n" + ya + "\n"}, {kGiB - 5, "last\n"}}, 0, static_cast<uint64_t>(kCut + 1)},
        {"a long log with no line end cut after a character's lead", kGiB, {{kCut - 4 * 1024 - 1, smiles}}, 0,
         static_cast<uint64_t>(kCut + 3)},
        // Cut while copied: the copy ends where the log's data now ends, no
        // run of zeros past it stands in for what was cut off.
        {"a sparse log cut shorter while it is copied", off_t{48} << 20,
         {{0, record + "\n"}, {off_t{20} << 20, "middle\n"}, {(off_t{48} << 20) - 5, "end\n"}}, 0, 0,
         off_t{1} << 20},
        {"a long sparse log cut shorter while it is copied", kGiB, {{kCut - 6, "whole\nfirst kept\n"}, {kGiB - 5, "last\n"}},
         0, static_cast<uint64_t>(kCut), kCut + (off_t{1} << 20)},
    };
    const std::string dir = MakeTempDir("viewed");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.cut_to >= 0 && geteuid() != 0) {
            std::printf("skipped \"%s\": watching a file's reads takes root\n", c.what);
            continue;
        }
        const std::string path = dir + "/arkemd.log";
        {
            QmFd log(open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(log.IsOpen());
            for (const Extent& x : c.data) {
                ASSERT_EQ(pwrite(log.Get(), x.bytes.data(), x.bytes.size(), x.at), static_cast<ssize_t>(x.bytes.size()));
            }
            ASSERT_EQ(ftruncate(log.Get(), c.length), 0);
        }
        struct stat lst {};
        ASSERT_EQ(stat(path.c_str(), &lst), 0);
        ASSERT_LT(lst.st_blocks, 1024) << "the file system keeps no holes";

        g_changed_path = path;
        g_grow_by = c.grow;
        g_cut_armed = false;
        std::thread cutter = c.cut_to >= 0 ? CutAtTheCopysRead(path, c.cut_to) : std::thread();
        QmSetSealedCopyBegun(ChangeTheLog);
        QmSourceFd log(path);
        QmFd copy;
        const int e = qm_sealed_copy(log, copy);
        QmSetSealedCopyBegun(nullptr);
        if (cutter.joinable()) cutter.join();
        ASSERT_EQ(e, 0) << strerror(e);

        const std::string line = c.skipped == 0 ? std::string()
                                                : "Показаны последние 64 МиБ файла; пропущены первые " +
                                                      std::to_string(c.skipped) + " байт\n";
        struct stat cst {};
        ASSERT_EQ(fstat(copy.Get(), &cst), 0);
        const uint64_t kept = static_cast<uint64_t>(c.cut_to >= 0 ? c.cut_to : c.length) - c.skipped;
        EXPECT_EQ(static_cast<uint64_t>(cst.st_size), line.size() + kept);
        if (c.skipped != 0) {
            const std::string first = ReadAt(copy.Get(), static_cast<off_t>(line.size()), 1);
            EXPECT_FALSE(first.size() == 1 && (static_cast<unsigned char>(first[0]) & 0xC0) == 0x80)
                << "the copy begins halfway through a character";
        }
        EXPECT_LE(static_cast<uint64_t>(cst.st_size), line.size() + QM_VIEWED_MOST);
        EXPECT_LE(cst.st_blocks * 512, 1 << 20) << "the copy took " << cst.st_blocks / 2048
                                                << " MiB of memory for a few bytes of data";
        EXPECT_EQ(ReadAt(copy.Get(), 0, line.size() + kept) == line + ReadAt(log.Fd(), static_cast<off_t>(c.skipped), kept),
                  true)
            << "the copy is not the line and the log's last part";
        EXPECT_EQ(fcntl(copy.Get(), F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
                  F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    }
}

}  // namespace
