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

// ---- Arkem::RunGwTlsClient -------------------------------------------------
void Arkem::RunGwTlsClient() { refuse("Ошибка запуска клиента шлюза", "RunGwTlsClient"); }

// ---- Arkem::RunGwTlsServer -------------------------------------------------
void Arkem::RunGwTlsServer() { refuse("Ошибка запуска сервера шлюза", "RunGwTlsServer"); }

// ---- Arkem::RunFcTls -------------------------------------------------------
void Arkem::RunFcTls() { refuse("Ошибка запуска Файл-клиента", "RunFcTls"); }

// ---- Arkem::RunFsTls -------------------------------------------------------
void Arkem::RunFsTls() { refuse("Ошибка запуска Файл-сервера", "RunFsTls"); }

// ---- Arkem::ThreadGwTlsServer ----------------------------------------------
void Arkem::ThreadGwTlsServer(int sock, uint64_t slot, QmThread& record) {
    {
        QmSocket conn;
        try {
            conn.SetRecvSock(sock);
            SetThreadId(&record);
            PrintStartThread(&record, "Запущен поток", "Сервер шлюза", true, slot);
            refuse("Ошибка в потоке сервера шлюза", "ThreadGwTlsServer");
        } catch (const QmErr& e) {
            LogFileGlobal.PrintErrInLogFile(e);
        } catch (...) {
        }
        try {
            PrintStopThread(&record, "Сервер шлюза", true, slot);
        } catch (...) {
        }
    }
    record.SetStoped(true);
}

// ---- Arkem::ThreadFileServer -----------------------------------------------
void Arkem::ThreadFileServer(int sock, uint64_t slot, QmThread& record) {
    {
        QmSocket conn;
        try {
            conn.SetRecvSock(sock);
            SetThreadId(&record);
            PrintStartThread(&record, "Запущен поток", "Файл-сервер", true, slot);
            refuse("Ошибка в потоке Файл-сервера", "ThreadFileServer");
        } catch (const QmErr& e) {
            LogFileGlobal.PrintErrInLogFile(e);
        } catch (...) {
        }
        try {
            PrintStopThread(&record, "Файл-сервер", true, slot);
        } catch (...) {
        }
    }
    record.SetStoped(true);
}
