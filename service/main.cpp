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
#include "qm_start_report.h"

namespace {

// Into the log, and to whoever started the service while its start is not
// complete.
void Fail(const QmErr& err) {
    LogFileGlobal.PrintErrInLogFile(err);
    QmStartReport::Process().Failed(err);
}

int ServiceMain(int argc, char* argv[]) {
    Arkem arkem;
    try {
        arkem.Init(argc, argv);
        arkem.Reloading();
        if (!arkem.Fork()) return QmStartReport::Process().WaitForChild();
        arkem.RunExt();
        return 0;
    } catch (const QmErr& err) {
        Fail(err);
    } catch (const QmExit& e) {
        // A session end that escaped the run: no peer is left to tell.
        QmErr err;
        err.mess_1 = "Ошибка запуска службы";
        err.func_1 = "main";
        err.mess_2 = "Непредвиденное завершение сеанса связи";
        err.func_2 = "QmExit";
        err.err_code = e.GetCode();
        Fail(err);
    } catch (const std::exception& e) {
        Fail(QmErrFromStd("main", e));
    } catch (...) {
        Fail(QmErrFromAny("main"));
    }
    return 1;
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
