// Arkem: the gateway services and their server workers that this build does
// not carry yet. A service refuses to start with an error; a worker keeps
// the worker contract (start record, its own socket, the error in the main
// log, stop record, socket closed, stopped flag last). Each function stands
// in its own block and goes away when the real one lands.
#include "arkem.h"

namespace {

[[noreturn]] void refuse(const char* headline, const char* name) {
    QmErr err;
    err.mess_1 = headline;
    err.func_1 = name;
    err.mess_2 = "Служба не поддерживается этой сборкой программы";
    err.func_2 = name;
    throw err;
}

}  // namespace

// ---- Arkem::RunFcTls -------------------------------------------------------
void Arkem::RunFcTls() { refuse("Ошибка запуска Файл-клиента", "RunFcTls"); }

// ---- Arkem::ThreadFileClientSend, Arkem::ThreadFileClientRecv ---------------
// Client workers: the error goes to the main log and the record is marked
// ended, as a real worker leaves it.
namespace {

void RefusingClientWorker(QmThread& record, const char* name) {
    try {
        refuse("Ошибка в потоке Файл-клиента", name);
    } catch (const QmErr& e) {
        LogFileGlobal.PrintErrInLogFile(e);
    }
    record.SetStoped(true);
}

}  // namespace

void Arkem::ThreadFileClientSend() { RefusingClientWorker(m_thread_1, "ThreadFileClientSend"); }
void Arkem::ThreadFileClientRecv() { RefusingClientWorker(m_thread_2, "ThreadFileClientRecv"); }
