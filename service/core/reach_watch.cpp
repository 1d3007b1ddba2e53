// What a client of the service says of a server it cannot reach
// (reach_watch.h).
#include "core/reach_watch.h"

#include <cerrno>

#include "qm_file.h"
#include "qm_info.h"

// Sorts the end of a dial into an errno that counts as "server not reached", or 0 for an end that
// says nothing of the kind. A stop is looked at first, so a dial cut short by it yields 0 even
// when con_err holds ECONNREFUSED.
int QmUnreachedCause(const QmDialEnd& end) {
    if (end.stopped) return 0;
    switch (end.con_err) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case ETIMEDOUT:
            return end.con_err;
        case 0:
            // No error is recorded, yet the connect was still under way when the dial ended: that
            // counts as a timeout. With con_err 0 and nothing pending the result is 0.
            return end.pending ? ETIMEDOUT : 0;
        default:
            // A reset, a broken pipe: the server was reached first.
            return 0;
    }
}

// Covers each non-zero cause QmUnreachedCause returns; the default text takes 0 and other values.
std::string QmUnreachedText(int cause) {
    switch (cause) {
        case ECONNREFUSED:
            return "Сервер отказал в соединении: по адресу и порту сервера соединения никто не принимает (сервер не "
                   "запущен или слушает другой порт)";
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
            return "Адрес сервера недостижим: нет маршрута до сервера или сеть недоступна";
        case ETIMEDOUT:
            return "Сервер не ответил на соединение за отведенное время (адрес не отвечает или соединения "
                   "отбрасываются по пути)";
        default:
            return "Соединение с сервером не установлено";
    }
}

QmDialEnd QmReachWatch::EndOf(const QmSocket& sct, QmThread& t, int32_t exit_code) {
    QmDialEnd end;
    // Either sign of a stop is enough: the exit code, or the request still up in the worker's
    // record.
    end.stopped = exit_code == QMSK_EXIT_SIGNAL || t.GetSignalStop();
    end.con_err = sct.m_con_err;
    end.pending = sct.ConnectPending();
    return end;
}

// Only the first failure of an outage is logged; later ones just raise the count and replace the
// last cause. Refused, refused, timed out gives one record naming the refusal, and Reached then
// reports 3 attempts with the timeout as last cause.
void QmReachWatch::Unreached(const std::string& server, int cause, int64_t pass_seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_attempts;
    m_last_cause = cause;
    if (m_unreached) return;
    m_unreached = true;
    m_since = QmNow();
    m_attempts = 1;
    QmErr err;
    err.mess_1 = std::string("Сервер ") + m_client + " недоступен";
    err.func_1 = "QmDialServer";
    err.mess_2 = QmUnreachedText(cause);
    err.func_2 = "connect";
    err.str_param = server;
    err.ext_param = "Попытки соединения повторяются каждые " + std::to_string(pass_seconds) +
                    " сек. и до восстановления соединения в журнал не записываются";
    err.SetErrno(cause);
    // Written under the lock: a worker that reaches the server next finds
    // the record there before its own.
    LogFileGlobal.PrintErrInLogFile(err);
}

// Does nothing unless an outage is open, so repeated successes log one recovery.
void QmReachWatch::Reached(const std::string& server) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_unreached) return;
    m_unreached = false;
    QmInfo info;
    info.AddRow(("Соединение " + std::string(m_client) + " с сервером восстановлено").c_str(), server);
    info.AddRow("Сервер был недоступен с", QmInfo::GetDateAndTime(m_since));
    info.AddRow("Неудачных попыток соединения", m_attempts);
    info.AddRow("Последняя причина", QmUnreachedText(m_last_cause));
    LogFileGlobal.PrintInfoInLogFile(info);
    m_attempts = 0;
}
