// arkemd: the service of one profile. Started with the profile id (or none for
// the default profile), it turns into a background process and serves the
// profile until STOP arrives in the profile's input signal file. "--help"
// prints the usage line on stderr and ends with 0.
//
// Exit status: the starting process waits until the service has started in
// the background (single-instance name, pid file, logs, crypto provider) and
// ends with 0, or ends with 1 and the error's text on stderr (headline,
// reason, details, one per line) when the start failed. A service that ends
// normally gives 0, a run that fails gives 1. A start without a profile id
// whose set-up fails (no configuration file, no profile marked as default)
// ends its error text with the usage line.

#include <cstdio>
#include <cstring>

#include "arkem.h"
#include "arkem_paths.h"
#include "qm_daemon.h"

namespace {

// What the one argument is.
const char* const kUsage =
    "Использование: arkemd [идентификатор профиля] (без идентификатора используется профиль, заданный по "
    "умолчанию)\n";

int ServiceMain(int argc, char* argv[]) {
    Arkem arkem;
    // None, or an empty one: the default profile is wanted.
    const bool no_id = argc < 2 || argv[1] == nullptr || argv[1][0] == '\0';
    bool set_up_failed = false;
    const int status = QmDaemonMain(
        [&] {
            try {
                arkem.Init(argc, argv);
            } catch (...) {
                set_up_failed = true;
                throw;
            }
            arkem.Reloading();
        },
        [&] { return arkem.Fork(); }, [&] { arkem.RunExt(); });
    // Only the starting process sets up: the error is on stderr by now.
    if (set_up_failed && no_id) std::fputs(kUsage, stderr);
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stderr);
        return 0;
    }
#ifdef ARKEM_STANDIN
    // The build tree's copy for tests and the example: it loads the provider
    // stand-in that was built with it, never an installed provider.
#ifndef ARKEM_STANDIN_LIB
#define ARKEM_STANDIN_LIB ARKEM_TEST_PROVIDER_LIB
#endif
    QmKrsecSetLibPath(ARKEM_STANDIN_LIB);
#endif
    return ServiceMain(argc, argv);
}
