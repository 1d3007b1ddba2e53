// The life of a daemon program, run in a process of the test's own that
// plays the program: the starting process's exit code and stderr, and what
// the background process finds (standard streams, signal mask).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "qm_daemon.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_start_report.h"
#include "test_env.h"
#include "test_files.h"

namespace {

using testfiles::ReadText;

QmErr Failure(const char* headline, const char* reason) {
    QmErr err;
    err.mess_1 = headline;
    err.func_1 = "test";
    err.mess_2 = reason;
    err.func_2 = "test";
    return err;
}

// The background process's view of itself: where descriptors 0, 1 and 2
// lead, and its blocked signals.
void RecordSelf(const std::string& path) {
    std::ofstream out(path + ".tmp");
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        out << fd << '=' << (n > 0 ? target : "?") << '\n';
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) out << line << '\n';
    }
    out.close();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

struct Case {
    const char* title;
    int closed;  // standard descriptors closed from 0 on before the start
    bool start_fails;
    bool run_fails;  // before the start is complete
    int code;
    const char* stderr_head;  // nullptr: stderr stays empty
    bool log_refused = false;  // the background process meets a log it cannot write before its start is complete
};

TEST(Daemon, TheStartingProcessWaitsForItsBackgroundProcess) {
    const Case cases[] = {
        {"a start that completes", 0, false, false, 0, nullptr},
        {"started with its standard input closed", 1, false, false, 0, nullptr},
        {"started with its standard input and output closed", 2, false, false, 0, nullptr},
        {"the start fails before the fork", 0, true, false, 1, "Ошибка инициализации\nНет профиля\n"},
        {"the background process fails before its start is complete", 0, false, true, 1,
         "Ошибка запуска службы\nНет файла\n"},
        {"a log the background process cannot write is told, and the start completes", 0, false, false, 0,
         "Журнал не записывается: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string dir = MakeTempDir("daemon");
        ASSERT_FALSE(dir.empty());
        const std::string record = dir + "/record", err_file = dir + "/stderr";

        const pid_t program = fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            // The program: stderr into a file the test reads.
            FILE* err_out = std::freopen(err_file.c_str(), "w", stderr);
            if (err_out == nullptr) _exit(99);
            LogFileGlobal.SetLogFile((dir + "/log").c_str());
            for (int fd = 0; fd < c.closed; ++fd) close(fd);
            const int code = QmDaemonMain(
                [&] {
                    if (c.start_fails) throw Failure("Ошибка инициализации", "Нет профиля");
                },
                [&] {
                    QmErr err;
                    err.mess_1 = "Ошибка запуска службы";
                    err.func_1 = "Fork";
                    return QmDaemonFork(err);
                },
                [&] {
                    if (c.run_fails) throw Failure("Ошибка запуска службы", "Нет файла");
                    if (c.log_refused) {
                        const std::string report = dir + "/report.log";
                        if (mkdir(report.c_str(), 0700) != 0) _exit(98);
                        QmFile log;
                        log.SetLogFile(report.c_str());
                        QmInfo row;
                        row.AddRow("Запись", "1");
                        log.PrintInfoInLogFile(row);
                    }
                    RecordSelf(record);
                    QmStartReport::Process().Started();
                });
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(program, &status, 0), program);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        const std::string err_text = ReadText(err_file);
        if (c.stderr_head == nullptr) {
            EXPECT_EQ(err_text, "");
        } else {
            EXPECT_EQ(err_text.rfind(c.stderr_head, 0), 0u) << err_text;
        }
        if (c.code != 0) {
            EXPECT_FALSE(std::ifstream(record).good()) << "a failed start ran";
            continue;
        }
        // Started() comes after the record: it is complete once the starting
        // process has ended with 0.
        const std::string seen = ReadText(record);
        EXPECT_EQ(seen.substr(0, seen.find("SigBlk:")), "0=/dev/null\n1=/dev/null\n2=/dev/null\n");
        const size_t blk = seen.find("SigBlk:");
        ASSERT_NE(blk, std::string::npos) << seen;
        // All but SIGKILL, SIGSTOP and the C library's own two (32, 33).
        const uint64_t unblockable = (1ULL << 8) | (1ULL << 18) | (1ULL << 31) | (1ULL << 32);
        EXPECT_EQ(std::stoull(seen.substr(blk + 7), nullptr, 16) | unblockable, ~0ULL) << seen;
    }
}

}  // namespace
