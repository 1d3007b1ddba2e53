// arkemd: the service of one profile. Started with the profile id (or none for
// the default profile), it turns into a background process and serves the
// profile until STOP arrives in the profile's input signal file.
//
// Exit status: the starting process waits until the service has started in
// the background (single-instance name, pid file, logs, crypto provider) and
// ends with 0, or ends with 1 and the error's text on stderr (headline,
// reason, details, one per line) when the start failed. A service that ends
// normally gives 0, a run that fails gives 1.

#include "arkem.h"
#include "arkem_paths.h"
#include "qm_daemon.h"

namespace {

int ServiceMain(int argc, char* argv[]) {
    Arkem arkem;
    return QmDaemonMain(
        [&] {
            arkem.Init(argc, argv);
            arkem.Reloading();
        },
        [&] { return arkem.Fork(); }, [&] { arkem.RunExt(); });
}

}  // namespace

int main(int argc, char* argv[]) {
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
