// arkemd: the service of one profile. Started with the profile id (or none for
// the default profile), it turns into a background process and serves the
// profile until STOP arrives in the profile's input signal file.
//
// Exit status: the parent after the fork and a service that ends normally
// give 0; a start or a run that fails gives 1 (nothing that starts the service
// waits on it, and 0 would report a failure as success).

#include "arkem.h"
#include "arkem_paths.h"

namespace {

int ServiceMain(int argc, char* argv[]) {
    Arkem arkem;
    try {
        arkem.Init(argc, argv);
        arkem.Reloading();
        if (!arkem.Fork()) return 0;
        arkem.RunExt();
        return 0;
    } catch (const QmErr& err) {
        LogFileGlobal.PrintErrInLogFile(err);
    } catch (const QmExit& e) {
        // A session end that escaped the run: no peer is left to tell.
        QmErr err;
        err.mess_1 = "Ошибка запуска службы";
        err.func_1 = "main";
        err.mess_2 = "Непредвиденное завершение сеанса связи";
        err.func_2 = "QmExit";
        err.err_code = e.GetCode();
        LogFileGlobal.PrintErrInLogFile(err);
    } catch (const std::exception& e) {
        LogFileGlobal.PrintErrInLogFile(QmErrFromStd("main", e));
    } catch (...) {
        LogFileGlobal.PrintErrInLogFile(QmErrFromAny("main"));
    }
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef ARKEM_STANDIN
    // The build tree's copy for tests and the example: it loads the provider
    // stand-in that was built with it, never an installed provider.
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
#endif
    return ServiceMain(argc, argv);
}
