#pragma once
// A pid that no process has: a child that has ended and been collected. A
// temporary name holding it is one that a process which is gone left.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The pid, or -1 when no child could be started.
inline pid_t DeadPid() {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    if (gone > 0) waitpid(gone, nullptr, 0);
    return gone;
}
