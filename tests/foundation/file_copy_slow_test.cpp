// Copies of files beyond one 512 MiB piece: byte-identical, and never more
// than about one piece in memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "qm_file.h"
#include "test_env.h"

namespace {

constexpr off_t kPiece = 536870912;

// A sparse file of the given size with marks around the piece boundaries, so
// that a lost, doubled or shifted piece shows in the comparison.
void MakeSparse(const std::string& path, off_t size) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0664);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    for (off_t at : {off_t(0), kPiece - 3, kPiece, 2 * kPiece - 1, size - 1}) {
        if (at < 0 || at >= size) continue;
        char mark = static_cast<char>('A' + (at % 23));
        ASSERT_EQ(pwrite(fd, &mark, 1, at), 1);
    }
    close(fd);
}

long PeakRssKiB() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

TEST(QmFileLongCopy, BeyondOnePieceIsIdenticalAndBounded) {
    std::string dir = MakeTempDir("long");
    QmFile f;
    for (off_t size : {2 * kPiece + 1, kPiece}) {
        SCOPED_TRACE(size);
        std::string src = dir + "/src", dst = dir + "/dst";
        MakeSparse(src, size);
        long before = PeakRssKiB();
        f.CopyLongFile(src.c_str(), dst.c_str(), true, static_cast<uint64_t>(size));
        long grown_mib = (PeakRssKiB() - before) / 1024;
        EXPECT_LT(grown_mib, 700);
        EXPECT_EQ(f.SizeFile(dst), size);
        EXPECT_EQ(system(("cmp -s '" + src + "' '" + dst + "'").c_str()), 0);
        f.RemoveFile(src);
        f.RemoveFile(dst);
    }
}
