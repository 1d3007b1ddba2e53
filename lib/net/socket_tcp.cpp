// QmSocket: creating and closing descriptors, the blocking switch, IPv4
// addresses, binding with retries, listening, the local addresses and the
// small byte utilities. Name look-ups wait as the stepped calls do
// (socket_lookup.cpp).

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qm_socket.h"

namespace {
// Both settings belong to the whole process, not to one QmSocket. They are atomics because BindExt
// may read them on one thread while another stores new ones. The two are stored separately, so a
// bind already retrying can see the new count with the old pause.
std::atomic<int> g_bind_retries{QMSK_BIND_RETRIES};
std::atomic<uint64_t> g_bind_pause{QMSK_BIND_PAUSE_MICRO};
}  // namespace

void QmSetBindRetry(int retries, uint64_t pause_micro) {
    // The count is of retries, not of attempts: 3 allows four bind calls. A negative count becomes
    // 0, and BindExt then fails on the first EADDRINUSE.
    g_bind_retries.store(retries < 0 ? 0 : retries);
    g_bind_pause.store(pause_micro);
}

void QmResetBindRetry() { QmSetBindRetry(QMSK_BIND_RETRIES, QMSK_BIND_PAUSE_MICRO); }

QmSocket::QmSocket() = default;

QmSocket::~QmSocket() {
    // Nothing may leave a destructor; Clear itself only closes descriptors.
    try {
        // An exception that left a destructor would end the program, so whatever Clear throws is
        // swallowed here.
        Clear();
    } catch (...) {
    }
}

void QmSocket::Init() {
    QmLadder("QmSocket::Init", [&] {
        QmErr err;
        err.mess_1 = "Ошибка инициализации сетевого подключения";
        err.func_1 = "Init";
        // Both stream descriptors are closed before a new one is opened, so a repeated Init leaks
        // none. The raw and tun descriptors are left alone.
        ClearSock(m_sock);
        ClearSock(m_recv_sock);
        // Non-blocking from the start: its every wait is a step's, with its
        // bound and a look at STOP (socket_step.cpp).
        InitSocketExt(err, m_sock, AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ExtDebugRow("Init.socket", m_sock);
    });
}

void QmSocket::InitSocketExt(QmErr& err, int& sock, int domain, int type, int protocol) {
    QmLadder("QmSocket::InitSocketExt", [&] {
        // Programs started by actions must not inherit our sockets.
        sock = socket(domain, type | SOCK_CLOEXEC, protocol);
        // The kernel reuses the numbers of closed descriptors. A note left under this number would
        // let SendStep skip the wait for the connection to be up, or make RecvStep poll for an
        // answer to nothing.
        ForgetSteps(sock);
        if (sock < 0) {
            int e = errno;
            sock = -1;
            err.mess_2 = "Не удалось создать сетевое подключение";
            err.func_2 = "socket";
            err.num_param = domain;
            err.num_2_param = type;
            err.uint32_param = static_cast<uint32_t>(protocol);
            err.SetErrno(e);
            throw err;
        }
    });
}

// Takes the descriptor by reference and leaves it at -1, so a second call closes nothing. That
// matters because the old number may belong to another socket by then.
void QmSocket::ClearSock(int& sock) {
    // Done before the close: once the number is free, another thread may get it for a socket of
    // its own.
    ForgetSteps(sock);
    // The rest kept from earlier receives is tied to one descriptor. It goes with that descriptor,
    // or a later socket with the same number would be handed it.
    if (sock >= 0 && sock == m_recv_rest_sock) {
        m_recv_rest.clear();
        m_recv_rest_sock = -1;
    }
    if (sock >= 0) {
        int closed = sock;
        // Ending the connection before the close wakes a thread that waits on this socket, which a
        // close alone does not promise. On a descriptor that is not a socket the calls inside fail
        // without effect, and the close still follows.
        QmEndConnection(sock);
        close(sock);
        sock = -1;
        ExtDebugRow("ClearSock.shutdown", closed);
    }
    sock = -1;
}

// Brings the object back to having no descriptors; the timeouts set earlier stay in force for the
// next Init.
void QmSocket::Clear() {
    ClearSock(m_sock);
    ClearSock(m_recv_sock);
    ClearSock(m_raw_sock);
    ClearSock(m_tun_sock);
    m_is_listen = false;
    m_begin_time_for_auth = 0;
}

void QmSocket::ClearRecvSock() { ClearSock(m_recv_sock); }

void QmSocket::SetInputTimeout(uint32_t seconds) {
    m_input_timeout = seconds;
    ExtDebugRow("QmSocket::SetInputTimeout.m_input_timeout", m_input_timeout);
}

// Bounds each wait for room in WaitRoom, and in AwaitDelivered the time without progress. With 0,
// WaitRoom polls once and gives up, while AwaitDelivered counts it as one second.
void QmSocket::SetOutputTimeout(uint32_t seconds) {
    m_output_timeout = seconds;
    ExtDebugRow("SetOutputTimeout.m_output_timeout", m_output_timeout);
}

// The caller has already filled in the outer message and function; only the inner cause is added
// before the throw. The other helpers that take err work the same way.
void QmSocket::IfErrSockExt(QmErr& err, int sock) {
    if (sock < 0) {
        err.mess_2 = "Не выполнена инициализация соединения";
        err.func_2 = "(sock < 0)";
        err.err_code = sock;
        throw err;
    }
}

int QmSocket::GetFcntl(QmErr& err, int sock) {
    return QmLadder("QmSocket::GetFcntl", [&] {
        int flags = fcntl(sock, F_GETFL);
        if (flags < 0) {
            int e = errno;
            err.mess_2 = "Не удалось получить флаги соединения";
            err.func_2 = "fcntl";
            err.SetErrno(e);
            throw err;
        }
        return flags;
    });
}

void QmSocket::SetFcntl(QmErr& err, int sock, int flags) {
    QmLadder("QmSocket::SetFcntl", [&] {
        if (fcntl(sock, F_SETFL, flags) < 0) {
            int e = errno;
            err.mess_2 = "Не удалось установить флаги соединения";
            err.func_2 = "fcntl";
            err.str_param = "F_SETFL";
            err.SetErrno(e);
            throw err;
        }
    });
}

// Returns the flags as they were before the change, so a caller can tell or restore the earlier
// mode.
int QmSocket::SetNonBlock(QmErr& err, int sock, bool is_non_block) {
    return QmLadder("QmSocket::SetNonBlock", [&] {
        int flags = GetFcntl(err, sock);
        int next = is_non_block ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        // Every send of a message asks for blocking mode again; writing
        // flags that are already set would only cost a system call.
        if (next != flags) {
            // After a change of mode the next SendStep goes through SendPoll again instead of
            // sending at once.
            ForgetSteps(sock);
            SetFcntl(err, sock, next);
        }
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("SetNonBlock.sock", sock);
            info.AddRow("SetNonBlock.is_non_block", is_non_block);
            PrintExtDebug(info);
        }
        return flags;
    });
}

int QmSocket::SetNonBlock(int sock, bool is_non_block) {
    QmErr err;
    err.mess_1 = "Ошибка установки блокирующего сокет параметра";
    err.func_1 = "SetNonBlock";
    return SetNonBlock(err, sock, is_non_block);
}

void QmSocket::SetAddress(QmErr& err, const std::string& ip, uint16_t port, struct sockaddr_in& addr) {
    QmLadder("QmSocket::SetAddress", [&] {
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (ip.empty()) {
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
        } else if (inet_aton(ip.c_str(), &addr.sin_addr) == 0) {
            err.mess_2 = "Не удалось преобразовать IP адрес из строки в число";
            err.func_2 = "inet_aton";
            throw err;
        }
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow("SetAddress.ip", ip);
            info.AddRow("SetAddress.port", static_cast<uint32_t>(port));
            PrintExtDebug(info);
        }
    });
}

void QmSocket::BindExt(const std::string& ip, uint16_t port, int sock) {
    QmLadder("QmSocket::BindExt", [&] {
        QmErr err;
        err.mess_1 = "Ошибка подключения IP адреса к созданному сетевому соединению";
        err.func_1 = "BindExt";
        err.opt_param = ip;
        err.uint32_param = port;
        IfErrSockExt(err, sock);
        // The socket stays non-blocking after the return, also when the bind fails.
        SetNonBlock(err, sock, true);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        SetAddress(err, ip, port, addr);
        int retries = 0;
        for (;;) {
            if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
                ExtDebugRow("BindExt.bind.sock", sock);
                return;
            }
            int e = errno;
            // A port that is still held (a listener of an earlier run in
            // TIME_WAIT) is waited out instead of failing at once.
            if (e == EADDRINUSE && retries < g_bind_retries.load()) {
                // The limit is read anew on each pass, so a lower one set meanwhile ends the loop
                // early. With 3 retries and a pause of 200000 microseconds, a port that stays held
                // fails after about 0.6 seconds.
                ++retries;
                QmSleepMicro(g_bind_pause.load());
                continue;
            }
            err.mess_2 = "Не удалось привязать IP адрес к соединению";
            err.func_2 = "bind";
            err.num_param = sock;
            err.SetErrno(e);
            throw err;
        }
    });
}

void QmSocket::ListenExt(int sock, int len_que) {
    QmLadder("QmSocket::ListenExt", [&] {
        QmErr err;
        err.mess_1 = "Ошибка установки ожидания";
        err.func_1 = "ListenExt";
        if (listen(sock, len_que) != 0) {
            int e = errno;
            err.mess_2 = "Не удалось установить очередь ожидания соединения";
            err.func_2 = "listen";
            err.num_param = sock;
            err.num_2_param = len_que;
            err.SetErrno(e);
            throw err;
        }
        ExtDebugRow("ListenExt.listen.len_que", len_que);
        // Set only once listen has succeeded; Clear takes it back.
        m_is_listen = true;
    });
}

void QmSocket::BindAndListen(const std::string& ip, uint16_t port) {
    // Connections of an ended listener that wait out TIME_WAIT must not keep
    // a restarted service off its port; a live listener still holds it.
    int on = 1;
    // The option counts only if set before the bind. Its result is ignored, and a missing socket
    // is reported by BindExt.
    if (m_sock >= 0) setsockopt(m_sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    BindExt(ip, port, m_sock);
    ListenExt(m_sock, 64);
}

// Appends to ips without clearing it. Loopback is included, and an interface with two IPv4
// addresses gives two entries.
void QmSocket::GetLocalIps(std::vector<std::string>& ips) {
    QmLadder("QmSocket::GetLocalIps", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения IP адресов своего компьютера";
        err.func_1 = "QmSocket::GetLocalIps";
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            int e = errno;
            err.mess_2 = "Ошибка функции получения списка структур сетевых интерфейсов";
            err.func_2 = "getifaddrs";
            err.SetErrno(e);
            throw err;
        }
        // Frees the list on every way out, also when emplace_back throws.
        struct Guard {
            struct ifaddrs* p;
            ~Guard() { freeifaddrs(p); }
        } guard{list};
        for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            // An interface may have no address at all, so the null test must come before the
            // family is read.
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {0};
            const auto* in = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
            ips.emplace_back(text);
        }
    });
}

void QmSocket::ClearMem(void* buffer, uint64_t n) {
    if (n != 0 && buffer != nullptr) std::memset(buffer, 0, n);
}

void QmSocket::CopyMem(void* destination, const void* source, uint64_t n) {
    // memmove allows the two ranges to overlap. A null pointer on either side makes the call do
    // nothing.
    if (n != 0 && destination != nullptr && source != nullptr) std::memmove(destination, source, n);
}

std::string QmSocket::SprintfBuf(const void* buffer, uint64_t n) {
    std::string out;
    const auto* p = static_cast<const uint8_t*>(buffer);
    // Three characters per byte, a newline per full 16 bytes and one for the end: 20 bytes reserve
    // 60 + 1 + 1 = 62.
    out.reserve(n * 3 + n / 16 + 1);
    bool just_broke = false;
    for (uint64_t i = 0; i < n; ++i) {
        // Two hex digits, a space and the terminator fill the four bytes exactly.
        char group[4];
        std::snprintf(group, sizeof(group), "%02X ", p[i]);
        out += group;
        just_broke = false;
        if ((i + 1) % 16 == 0) {
            out += "\n";
            just_broke = true;
        }
    }
    // The text ends in exactly one newline: 16 bytes already got theirs in the loop, 17 get it
    // here, and empty input gives a lone newline.
    if (!just_broke) out += "\n";
    return out;
}
