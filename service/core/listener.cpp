// The listener of the service: its set-up from the profile, its accept wait
// and the texts that name a connection's peer and listener.
#include "core/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "qm_info.h"

namespace {

// An accept that fails for want of resources, or because the client gave up
// before it was taken, does not end the service: it is logged and the wait
// goes on after a pause.
bool IsPassingAcceptError(int code) {
    return code == ECONNABORTED || code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

constexpr uint64_t kAcceptErrorPauseMicro = 1000 * 1000;

}  // namespace

void QmListener::Listen(const QmServiceCtx& ctx, const char* debug_file, const std::string& ip, uint16_t port) {
    ctx.PrepareSocket(m_server_socket, debug_file);
    m_server_socket.Init();
    m_server_socket.BindAndListen(ip, port);
    m_refusals.Reset();
    m_refusals.SetListenerLog(&m_server_socket);
}

void QmListener::CloseTakenByReset() {
    // A connection taken inherits the listening socket's setting.
    QmSetResetOnClose(m_server_socket.GetSendSock(), true);
}

bool QmListener::Take() {
    // The debug rows of an accept belong to the connection it takes: they
    // wait for its admission or refusal. A wait that took none writes its
    // own at once.
    (void)m_server_socket.TakeHeldDebug();
    m_server_socket.HoldDebugLog(true);
    bool taken = false;
    try {
        taken = m_server_socket.RecvAccept();
    } catch (const QmErr& e) {
        m_server_socket.HoldDebugLog(false);
        m_server_socket.WriteHeldDebug(m_server_socket.TakeHeldDebug());
        if (!IsPassingAcceptError(e.err_code)) throw;
        LogFileGlobal.PrintErrInLogFile(e);
        QmSleepMicro(kAcceptErrorPauseMicro);
        return false;
    }
    m_server_socket.HoldDebugLog(false);
    QmHeldDebug rows = m_server_socket.TakeHeldDebug();
    if (taken)
        m_refusals.KeepAcceptRows(m_server_socket.GetRecvSock(), std::move(rows), m_server_socket.m_accepted_peer);
    else
        m_server_socket.WriteHeldDebug(rows);
    return taken;
}

void QmListener::AwaitFirstBytes() {
    const int seconds = 1;
    m_server_socket.SetSockOpt(m_server_socket.m_sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
}

std::string ArkemSockAddrText(int sock, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                  : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.sin_family != AF_INET) return "";
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr) return "";
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

std::string ArkemConnText(int sock, const std::string& peer) {
    return "Адрес клиента: " + (peer.empty() ? ArkemSockAddrText(sock, true) : peer) +
           "; адрес приема соединений: " + ArkemSockAddrText(sock, false);
}

void ArkemAddConnToErr(QmErr& err, int sock, const std::string& peer) {
    const std::string where = ArkemConnText(sock, peer);
    err.ext_3_param = err.ext_3_param.empty() ? where : err.ext_3_param + "; " + where;
}
