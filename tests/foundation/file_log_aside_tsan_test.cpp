// Writers of one log in a folder others may write, while the logs moved
// aside are numbered by the process's numbering thread: no record is lost
// or split, and the versions are numbered in the order they were moved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

// The records "w: <writer>-<n>" found in the files of dir, each once.
std::set<std::string> RecordsIn(const std::string& dir, size_t& repeated) {
    std::set<std::string> found;
    repeated = 0;
    for (const std::string& name : FolderNames(dir)) {
        const std::string body = Slurp(dir + "/" + name);
        for (size_t at = body.find("\nw: "); at != std::string::npos; at = body.find("\nw: ", at + 1)) {
            const size_t end = body.find('\n', at + 1);
            if (!found.insert(body.substr(at + 1, end - at - 1)).second) ++repeated;
        }
    }
    return found;
}

}  // namespace

TEST(LogAside, WritersLoseNothingWhileLogsAsideAreNumbered) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of another account need root";
    const std::string dir = MakeTempDir("log_aside_tsan");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string path = dir + "/x.log";
    {
        QmFile start;
        start.SetLogFile(path.c_str());
        start.SetLogMaxSize(1);
        start.TestLogFiles();
    }
    // Another account's run at the next numbers: each rotation moves the
    // log aside behind the one being numbered.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int n = 1; n <= 1100; ++n) {
        const std::string name = "x~" + std::to_string(n) + ".log";
        ASSERT_EQ(mknodat(fd, name.c_str(), S_IFREG | 0644, 0), 0);
        ASSERT_EQ(fchownat(fd, name.c_str(), 65534, 65534, 0), 0);
    }
    close(fd);
    constexpr int kWriters = 4, kRecords = 150;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            QmFile f;
            f.SetLogFile(path.c_str());
            f.SetLogMaxSize(1);
            for (int n = 0; n < kRecords; ++n) {
                QmInfo info;
                info.AddRow("w", std::to_string(w) + "-" + std::to_string(n));
                f.PrintInfoInLogFile(info);
            }
        });
    }
    for (std::thread& t : writers) t.join();
    ASSERT_TRUE(QmFile::AwaitMovedLogs(30000));
    size_t repeated = 0;
    EXPECT_EQ(RecordsIn(dir, repeated).size(), static_cast<size_t>(kWriters * kRecords));
    EXPECT_EQ(repeated, 0u);
    // Each writer's records come in its own order through the versions,
    // taken by number, and the log last.
    std::vector<std::string> files;
    for (int n = 1101;; ++n) {
        const std::string name = dir + "/x~" + std::to_string(n) + ".log";
        struct stat st;
        if (lstat(name.c_str(), &st) != 0) break;
        files.push_back(name);
    }
    ASSERT_GT(files.size(), 3u);
    files.push_back(path);
    std::vector<int> last(kWriters, -1);
    for (const std::string& file : files) {
        const std::string body = Slurp(file);
        for (size_t at = body.find("\nw: "); at != std::string::npos; at = body.find("\nw: ", at + 1)) {
            const int w = body[at + 4] - '0';
            const int n = std::stoi(body.substr(body.find('-', at) + 1));
            EXPECT_GT(n, last[static_cast<size_t>(w)]) << file;
            last[static_cast<size_t>(w)] = n;
        }
    }
}
