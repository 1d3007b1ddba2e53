/*
 * Checks the guard that lets one process at a time hold a profile's name, and the start of other
 * programs. Holding a name means having a Unix socket bound to it, and is_run_program tests an id
 * behind the prefix AKP. Real processes are used: a forked child holds a name until it is killed,
 * and a shell script reports how it was started. A name bound with false stays taken while the
 * test process runs, so apart from the bare prefix the names are built with Id.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "wait_until.h"
#include "qm_err.h"
#include "qm_guard.h"
#include "test_env.h"
#include "test_files.h"

namespace {

// A unique profile id per test, so tests never meet each other's names.
std::string Id(const char* tag) { return std::string(tag) + "_" + std::to_string(getpid()); }

// Waits for a file with a whole line of content.
std::string WaitForFile(const std::string& path) {
    // The newline at the end marks the text as complete. If the wait gives up, the text so far is
    // returned and the caller's comparison fails.
    testwait::Until([&] {
        std::string text = testfiles::ReadText(path);
        return !text.empty() && text.back() == '\n';
    });
    return testfiles::ReadText(path);
}

}  // namespace

TEST(Guard, AChildHoldsTheNameUntilItIsKilled) {
    const std::string id = Id("held");
    // The child reports through this pipe once it holds the name; without it the parent could test
    // too early.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            protection_reloading("AKP" + id, false);
        } catch (...) {
            _exit(1);
        }
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        for (;;) pause();
    }
    // With this end closed, a child that dies early makes the read return 0 instead of blocking.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    EXPECT_TRUE(is_run_program(id));
    EXPECT_TRUE(is_run_program(id));  // the test never keeps the name
    EXPECT_FALSE(is_run_program(id + "_other"));

    ASSERT_EQ(kill(child, SIGKILL), 0);
    waitpid(child, nullptr, 0);
    const bool free = testwait::Until([&] { return !is_run_program(id); });
    EXPECT_TRUE(free) << "a killed holder left its name behind";
}

TEST(Guard, SecondBindInOneProcessFailsWithTheGuardError) {
    const std::string name = "AKD" + Id("twice");
    protection_reloading(name, false);
    try {
        // The guard goes by name and not by process, so even the holder itself is refused.
        protection_reloading(name, false);
        FAIL() << "bound twice";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка повторного запуска программы с одинаковым идентификатором профиля");
        EXPECT_EQ(e.mess_2, "Ошибка функции привязки сокета к адресу");
        EXPECT_EQ(e.func_1, "protection_reloading");
        EXPECT_EQ(e.func_2, "bind");
        EXPECT_EQ(e.opt_param, "AF_UNIX");
        EXPECT_EQ(e.str_param, name);
        EXPECT_EQ(e.err_code, 0);
    }
    try {
        protection_reloading("", true);
        FAIL() << "empty name accepted";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_2, "Не задан идентификатор профиля");
        EXPECT_EQ(e.func_1, "protection_reloading");
        EXPECT_EQ(e.func_2, "m_socket_name.empty()");
    }
    // A test with the close flag leaves the name free.
    const std::string probe = "AKP" + Id("probe");
    protection_reloading(probe, true);
    protection_reloading(probe, true);
}

TEST(Guard, EmptyIdTestsThePrefixAlone) {
    // The bare prefix cannot be made unique with a process id, so a holder elsewhere on the
    // machine means a skip and not a failure.
    try {
        protection_reloading("AKP", false);
    } catch (const QmErr&) {
        GTEST_SKIP() << "another process holds the name AKP";
    }
    EXPECT_TRUE(is_run_program(""));
}

TEST(StartProgram, PassesOneArgumentWithACleanSignalMaskAndNoGuardSocket) {
    const std::string dir = MakeTempDir("start");
    const std::string out = dir + "/out.txt";
    const std::string script = dir + "/prog.sh";
    // The script reports its argument count and first argument, its blocked signals and its number
    // of open sockets. It writes to a second name and renames it, so the reader never meets half a
    // report.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ echo \"$#|$1\"; grep SigBlk /proc/self/status;"
                          << "  for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c socket;"
                          << "} > '" << out << ".tmp'; mv '" << out << ".tmp' '" << out << "'\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    // What the service has when it starts programs: its guard name and every
    // signal blocked.
    protection_reloading("AKP" + Id("starter"), false);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    start_program(script.c_str(), "a b  c");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    std::string text = WaitForFile(out);
    // The two blanks before "c" show that no shell split the argument. The zero mask shows the
    // signals were unblocked, since a blocked mask is inherited, and the last 0 that the guard
    // socket was not.
    EXPECT_EQ(text, "1|a b  c\nSigBlk:\t0000000000000000\n0\n");

    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);  // ended children are never waited for
}

TEST(StartProgram, MissingProgramReturnsNormally) {
    // The caller gets no exception as a sign that nothing was started.
    EXPECT_NO_THROW(start_program("/no/such/program", "x"));
}
