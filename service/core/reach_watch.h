#pragma once
// QmReachWatch: what a client of the service says of a server it cannot
// reach. The client's workers dial the server again at every pass of their
// supervision; a dial that never reached the server (refused, no route to
// it, no answer to the connection in time) is said once in the main log,
// with its cause, and the first dial that reaches the server after it is
// said once again, with the count of the attempts between. The attempts
// themselves are counted, not written; the start and stop records of the
// workers in the report log stay as they are. The two workers of a client
// share one watch.
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "core/qm_thread.h"
#include "qm_err.h"
#include "qm_socket.h"

// What a dial that failed left behind.
struct QmDialEnd {
    bool stopped = false;  // the worker was asked to stop
    int con_err = 0;       // the connection's error (QmSocket::m_con_err)
    bool pending = false;  // the connection still waited for the server's answer
};

// Why a dial never reached its server, as an errno value: the connection's
// error where it tells of a server out of reach (refused, no route, no
// answer), ETIMEDOUT where the connection still waited for the server's
// answer when the dial gave up; 0 for a dial that reached the server, or
// that a stop request or anything after the connection ended.
int QmUnreachedCause(const QmDialEnd& end);
// The words of such a cause in the records.
std::string QmUnreachedText(int cause);

class QmReachWatch {
public:
    // client: the client in the genitive, as its records name it
    // ("Файл-клиента").
    explicit QmReachWatch(const char* client) : m_client(client) {}
    QmReachWatch(const QmReachWatch&) = delete;
    QmReachWatch& operator=(const QmReachWatch&) = delete;

    // A dial to server ("address:port" as the profile gives them) never
    // reached it, for cause (non-zero); the supervision dials again every
    // pass_seconds. The first such dial since the server was last reached
    // writes an error record in the main log.
    void Unreached(const std::string& server, int cause, int64_t pass_seconds);
    // A dial reached server: the first since it was unreachable writes an
    // information record in the main log.
    void Reached(const std::string& server);

    // Runs dial (the connection, its handshake and the opening exchange on
    // sct, for the worker t) and returns what it returns, the server
    // reached. A dial that never reached the server is told to the watch
    // and ends as the ordinary end QmExit 3 (not connected), written
    // nowhere else; every other failure passes on as it was.
    template <class Dial>
    auto Watch(QmSocket& sct, QmThread& t, const std::string& server, int64_t pass_seconds, Dial&& dial)
        -> decltype(dial()) {
        int cause = 0;
        try {
            auto result = std::forward<Dial>(dial)();
            Reached(server);
            return result;
        } catch (const QmErr&) {
            cause = QmUnreachedCause(EndOf(sct, t, 0));
            if (cause == 0) throw;
        } catch (const QmExit& e) {
            cause = QmUnreachedCause(EndOf(sct, t, e.GetCode()));
            if (cause == 0) throw;
        }
        Unreached(server, cause, pass_seconds);
        throw QmExit(QMSK_EXIT_WAIT_TIMEOUT);
    }

private:
    static QmDialEnd EndOf(const QmSocket& sct, QmThread& t, int32_t exit_code);

    std::mutex m_mutex;
    const char* m_client;
    bool m_unreached = false;
    time_t m_since = 0;
    uint64_t m_attempts = 0;
    int m_last_cause = 0;
};
