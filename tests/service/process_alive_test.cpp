// The test helper that tells whether a daemon is still there: a process whose
// main thread has ended lives on in its other threads, with its descriptors
// and their locks, until the last of them is through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "process_alive.h"
#include "test_env.h"
#include "wait_until.h"

namespace {

// Whether another process holds the flock of path.
bool LockedElsewhere(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

}  // namespace

TEST(ProcessAlive, AProcessLivesOnInItsLastThreadAndItsLocksWithIt) {
    const std::string lock = MakeTempDir("alive") + "/lock";
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        // The last thread ends the process when the test says so; the main
        // thread ends first, as it may when a process is killed.
        std::thread last([&] {
            char c = 0;
            (void)read(go[0], &c, 1);
            _exit(0);
        });
        last.detach();
        // This thread alone, without an unwinding that the test body would
        // catch.
        syscall(SYS_exit, 0);
    }
    close(go[0]);
    ASSERT_TRUE(testwait::Until([&] { return ProcessMainState(pid) == 'Z' && LockedElsewhere(lock); }))
        << ProcessMainState(pid);
    EXPECT_TRUE(ProcessAlive(pid)) << "its lock is still held";
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    // A zombie of the test's own that has let everything go.
    EXPECT_TRUE(testwait::Until([&] { return !ProcessAlive(pid); }));
    EXPECT_FALSE(LockedElsewhere(lock));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(ProcessAlive(pid));
}
