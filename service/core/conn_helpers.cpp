// The helpers that every connection worker shares: its thread id, its start
// and stop records, and the judgement of a session end.
#include "core/conn_helpers.h"

#include "qm_info.h"

// Reads the id of the calling thread, so it must run on the worker's own thread and before any
// record that prints m_id.
void SetThreadId(QmThread* t) { t->m_id = QmThread::ThreadIdToNumber(std::this_thread::get_id()); }

// InitParamThread may hand this call to an admission that runs it later: title and text are bare
// pointers and must still be valid then.
void PrintStartThread(QmThread* t, const char* title, const char* text, bool with_number, uint64_t number) {
    QmLadder("PrintStartThread", [&] {
        QmInfo info;
        info.AddRow(title, text);
        if (with_number) info.AddRow("Номер", number);
        info.AddRow("Идентификатор", t->m_id);
        LogFileGlobal.PrintInfoInLogFileInput(info);
    });
}

// The byte counters are printed as they stand at the call. A null dropped leaves its row out,
// while a count of 0 still prints one.
void PrintStopThread(QmThread* t, const char* text, bool with_number, uint64_t number,
                            const uint64_t* dropped) {
    QmLadder("PrintStopThread", [&] {
        QmInfo info;
        info.AddRow("Остановлен поток", text);
        if (with_number) info.AddRow("Номер", number);
        info.AddRow("Идентификатор", t->m_id);
        info.AddRow("Количество отправленных байт", t->m_send_bytes);
        info.AddRow("Количество принятых байт", t->m_recv_bytes);
        // The IP gateway's relaying workers tell how many packets they dropped.
        if (dropped != nullptr) info.AddRow("Количество отброшенных пакетов", *dropped);
        LogFileGlobal.PrintInfoInLogFileInput(info);
    });
}

// Both bounds pass: 1 and 7 return, 0 or 8 throws. Only the second-level texts and the code are
// set, so a headline already in err is kept.
void TestExitCode(QmErr& err, const QmExit& et) {
    int32_t code = et.GetCode();
    if (code >= QMSK_EXIT_CLOSE_CONNECT && code <= QMSK_EXIT_RESET_TIMEOUT) return;
    err.mess_2 = "Ошибка в логике программы";
    err.func_2 = "et.GetCode()";
    err.err_code = code;
    throw QmErr(err);
}

int64_t QmPeerLimit(const QmConfig& config) {
    return config.limit_auth != 0 ? int64_t{config.limit_auth} : QM_DEFAULT_PEER_LIMIT;
}

// Throws the same code as ThrowStop, within the range TestExitCode passes, so the code alone does
// not tell a takeover from a stop.
void QmGiveWay(const char* text, std::initializer_list<std::pair<const char*, std::string>> rows) {
    QmInfo info;
    info.AddRow("Предупреждение", text);
    for (const auto& [name, value] : rows) info.AddRow(name, value);
    LogFileGlobal.PrintInfoInLogFile(info);
    throw QmExit(QMSK_EXIT_SIGNAL);
}
