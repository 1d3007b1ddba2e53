#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_test_util.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

// The uid of an account that is not ours, for entries an attacker owns.
constexpr uid_t kOtherUid = 65534;

std::string ReadFd(int fd) {
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

}  // namespace

TEST(QmDirFd, TemporaryFileIsWrittenByItsDescriptorAndRenamedWithoutReplacing) {
    const std::string dir = MakeTempDir("dirfd");
    QmDirFd folder(dir);
    EXPECT_EQ(folder.Path(), dir + "/");

    std::string tmp;
    QmFd fd = folder.CreateTemp("data.bin", tmp, 0600);
    ASSERT_TRUE(fd.IsOpen());
    EXPECT_EQ(tmp.rfind(".data.bin.", 0), 0u) << tmp;
    // The entry is swapped for a link after creation: the descriptor still
    // writes the file it created, never the link's target.
    Put(dir + "/victim", "keep");
    ASSERT_EQ(rename((dir + "/" + tmp).c_str(), (dir + "/moved").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/" + tmp).c_str()), 0);
    ASSERT_EQ(qm_write_all(fd.Get(), "peer", 4), 0);
    EXPECT_EQ(Slurp(dir + "/victim"), "keep");
    EXPECT_EQ(Slurp(dir + "/moved"), "peer");

    Put(dir + "/taken", "old");
    EXPECT_EQ(folder.Rename("moved", "taken", false), EEXIST);
    EXPECT_EQ(Slurp(dir + "/taken"), "old");
    EXPECT_EQ(folder.Rename("moved", "taken", true), 0);
    EXPECT_EQ(Slurp(dir + "/taken"), "peer");
    EXPECT_EQ(folder.Unlink("taken"), 0);
    EXPECT_EQ(folder.Unlink("taken"), ENOENT);
}

TEST(QmDirFd, NeverCreatesThroughALinkNorOpensALinkedFolder) {
    const std::string dir = MakeTempDir("dirfd_link");
    Put(dir + "/target", "keep");
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/planted").c_str()), 0);
    QmDirFd folder(dir);
    EXPECT_LT(folder.CreateExclusive("planted", 0600), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Slurp(dir + "/target"), "keep");

    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/linked").c_str()), 0);
    QmErr err = Caught([&] { QmDirFd linked(dir + "/linked"); });
    EXPECT_TRUE(err.err_code == ELOOP || err.err_code == ENOTDIR) << err.GetString();
    EXPECT_EQ(err.str_param, dir + "/linked");
}

TEST(QmSourceFd, FollowsOnlyLinksOfItsOwnUserToFilesOfItsOwnUser) {
    const std::string dir = MakeTempDir("srcfd");
    Put(dir + "/own", "own bytes");
    Put(dir + "/foreign", "foreign bytes");
    ASSERT_EQ(symlink("own", (dir + "/own_link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir + "/foreign").c_str(), kOtherUid, kOtherUid), 0);
        ASSERT_EQ(symlink("own", (dir + "/planted_link").c_str()), 0);
        ASSERT_EQ(lchown((dir + "/planted_link").c_str(), kOtherUid, kOtherUid), 0);
        ASSERT_EQ(symlink("foreign", (dir + "/link_to_foreign").c_str()), 0);
    }
    struct Case {
        const char* name;
        int error;  // 0: opened, its content read
        const char* content;
        bool needs_root;
    };
    const Case cases[] = {
        {"own", 0, "own bytes", false},
        {"own_link", 0, "own bytes", false},
        {"fifo", EINVAL, nullptr, false},
        {"sub", EINVAL, nullptr, false},
        {"missing", ENOENT, nullptr, false},
        {"planted_link", ELOOP, nullptr, true},
        {"link_to_foreign", ELOOP, nullptr, true},
    };
    for (const Case& c : cases) {
        if (c.needs_root && !root) continue;
        SCOPED_TRACE(c.name);
        QmSourceFd src;
        EXPECT_EQ(src.TryOpen(dir + "/" + c.name), c.error);
        if (c.error == 0) {
            ASSERT_TRUE(src.IsOpen());
            EXPECT_EQ(ReadFd(src.Fd()), c.content);
            EXPECT_EQ(src.Size(), std::string(c.content).size());
        } else {
            EXPECT_FALSE(src.IsOpen());
        }
    }
    if (!root) GTEST_SKIP() << "links owned by another account need root";
    QmErr err = Caught([&] { QmSourceFd src(dir + "/planted_link"); });
    EXPECT_EQ(err.mess_2, "Файл не является обычным файлом");
    EXPECT_EQ(err.str_param, dir + "/planted_link");
}

TEST(QmCopyFd, StreamsThroughTheKernelAndThroughPieces) {
    const std::string dir = MakeTempDir("copyfd");
    // A little over 3 MiB with a pattern, so a lost or repeated piece shows.
    std::string body;
    for (int i = 0; body.size() < 3 * 1024 * 1024 + 123; ++i) body += std::to_string(i) + ",";
    Put(dir + "/src", body);
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "pieces (O_APPEND target refuses the kernel copy)" : "kernel copy");
        QmSourceFd src(dir + "/src");
        const std::string out_path = dir + (append ? "/out_append" : "/out");
        QmFd out(open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC | (append ? O_APPEND : 0), 0600));
        ASSERT_TRUE(out.IsOpen());
        QmErr err;
        EXPECT_EQ(qm_copy_fd(err, src.Fd(), out.Get(), "src", "out"), body.size());
        ASSERT_EQ(out.Close(), 0);
        EXPECT_TRUE(Slurp(out_path) == body);
    }
}

TEST(QmEscapeControl, ControlCharactersBecomeHexAndTheRestStays) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"Файл №1", "Файл №1"},
        {"a\nb", "a\\x0Ab"},
        {"\t\x1b[31m", "\\x09\\x1B[31m"},
        {std::string("x\0y", 3), "x\\x00y"},
        {"del\x7f", "del\\x7F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qm_escape_control(c.in), c.out);
        EXPECT_EQ(qm_has_control_chars(c.in), c.in != c.out);
    }
}
