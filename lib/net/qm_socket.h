#pragma once
// QmSocket: one network endpoint (the main socket of a client or a listener,
// the connection accepted on it, a raw IPv4 socket and a TUN device) with its
// poll timeouts, connection limits and TLS switch. One header, one source
// file per topic (socket_tcp.cpp, socket_poll.cpp, socket_wait.cpp,
// socket_tls.cpp, socket_frame.cpp, ...).
//
// QmSignal: the stop request that a worker's owner shares with the waits of
// the worker's socket.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qm_devs.h"
#include "qm_err.h"
#include "qm_debug_log.h"
#include "qm_info.h"

class QmKrsec;
class QmIp;

// The ends of a network exchange that are not errors (QmExit codes).
inline constexpr int32_t QMSK_EXIT_CLOSE_CONNECT = 1;   // the peer closed or takes no more data
inline constexpr int32_t QMSK_EXIT_SIGNAL = 2;          // stop requested
inline constexpr int32_t QMSK_EXIT_WAIT_TIMEOUT = 3;    // the exchange did not start or was refused
inline constexpr int32_t QMSK_EXIT_CLOSE_TIMEOUT = 4;   // socket error while a send waited
inline constexpr int32_t QMSK_EXIT_LIMIT_AUTH = 5;      // handshake took longer than its limit
inline constexpr int32_t QMSK_EXIT_LIMIT_INACTIVE = 6;  // no input on a relayed pair for too long
inline constexpr int32_t QMSK_EXIT_RESET_TIMEOUT = 7;   // relayed connection older than its limit

// One raw receive of a handshake piece or of plain codes takes at most this much.
inline constexpr uint64_t QMSK_RECV_BUF_LEN = 17408;

// One receive of a TLS session's input while data flows takes at most this
// much: a 64 KiB message with its records and codes in one system call, and
// the provider's output for it stays below the allocator's mmap threshold.
inline constexpr uint64_t QMSK_SESSION_PIECE_LEN = 96 * 1024;

// The rate floor of a whole file or message from a peer: after its grace
// of limit seconds every further second must be paid for with this many
// bytes received since the start (QmSocket::StartRateFloor).
inline constexpr uint64_t QMSK_FLOOR_RATE = 64 * 1024;

// RecvStep's results beside a count of bytes.
inline constexpr int64_t QMSK_STEP_EMPTY = -1;
inline constexpr int64_t QMSK_STEP_CLOSED = -2;

// A bind to a port that is still held is tried again this many times, with
// this pause between attempts (13 attempts in all, 120 seconds). Tests lower
// both; the pause goes through the sleep seam QmSleepMicro as well.
inline constexpr int QMSK_BIND_RETRIES = 12;
inline constexpr uint64_t QMSK_BIND_PAUSE_MICRO = 10ULL * 1000 * 1000;
// The seam: set both for a test, QmResetBindRetry() returns to the defaults.
void QmSetBindRetry(int retries, uint64_t pause_micro);
void QmResetBindRetry();

class QmSignal {
public:
    QmSignal() = default;
    QmSignal(const QmSignal&) = delete;
    QmSignal& operator=(const QmSignal&) = delete;

    // Reads the stop request under the mutex.
    bool GetSignalExit() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_exit.load();
    }
    // Sets or clears it under the same mutex; only the owner calls this.
    void SetSignalExit(bool value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exit.store(value);
    }

    std::mutex m_mutex;
    std::atomic<bool> m_exit{false};
};

class QmSocket : public QmDebugLog {
public:
    QmSocket();
    ~QmSocket();
    QmSocket(const QmSocket&) = delete;
    QmSocket& operator=(const QmSocket&) = delete;

    // ---- TCP connections: lifecycle and fields -----------------------------
    void Init();
    void InitSocketExt(QmErr& err, int& sock, int domain, int type, int protocol);
    void ClearSock(int& sock);
    void Clear();
    void ClearRecvSock();
    int GetSendSock() const { return m_sock; }
    void SetSendSock(int sock) {
        ForgetSteps(m_sock);
        ForgetSteps(sock);
        m_sock = sock;
    }
    int GetRecvSock() const { return m_recv_sock; }
    void SetRecvSock(int sock) {
        ForgetSteps(m_recv_sock);
        ForgetSteps(sock);
        m_recv_sock = sock;
    }
    void SetInputTimeout(uint32_t seconds);
    void SetOutputTimeout(uint32_t seconds);
    void IfErrSockExt(QmErr& err, int sock);
    void IfErrSock(QmErr& err) { IfErrSockExt(err, m_sock); }

    // ---- TCP connections: descriptor flags ---------------------------------
    int GetFcntl(QmErr& err, int sock);
    void SetFcntl(QmErr& err, int sock, int flags);
    int SetNonBlock(QmErr& err, int sock, bool is_non_block);
    int SetNonBlock(int sock, bool is_non_block);

    // ---- TCP connections: addresses and listening --------------------------
    void SetAddress(QmErr& err, const std::string& ip, uint16_t port, struct sockaddr_in& addr);
    void BindExt(const std::string& ip, uint16_t port, int sock);
    void ListenExt(int sock, int len_que);
    void BindAndListen(const std::string& ip, uint16_t port);

    // ---- TCP connections: lookups ------------------------------------------
    void GetLocalIps(std::vector<std::string>& ips);
    void GetIps(const std::string& host, std::vector<std::string>& ips);

    // ---- TCP connections: byte and text utilities --------------------------
    static void ClearMem(void* buffer, uint64_t n);
    static void CopyMem(void* destination, const void* source, uint64_t n);
    static std::string SprintfBuf(const void* buffer, uint64_t n);

    // ---- socket polls and transfers ----------------------------------------
    bool RecvPoll(int sock, bool& is_close);
    bool RecvPoll2(int sock_1, int sock_2, bool& is_close, bool& from_1, bool& from_2);
    // Waits up to the output timeout until the socket takes data; false with
    // m_con_err on a pending socket error. A wait that runs out is an error,
    // or, with timeout_ends (a send inside an exchange: the peer has stopped
    // reading), the end code QMSK_EXIT_CLOSE_TIMEOUT.
    bool SendPoll(int sock, bool timeout_ends = false);
    bool RecvAccept();
    void Connect(const std::string& ip, uint16_t port);
    int64_t Recv(int sock, void* buffer, uint64_t len_buf);
    int64_t Send(int sock, const void* buffer, uint64_t len_buf);
    // Sends every byte; a peer that takes nothing for the output timeout ends
    // it with QMSK_EXIT_CLOSE_TIMEOUT; a failed send is Send's error.
    bool SendAll(int sock, const std::vector<uint8_t>& data);
    bool SendAll(int sock, const uint8_t* data, uint64_t len);
    void ConnSend(int sock, const std::vector<uint8_t>& in_data);
    // Sends what the kernel takes at once, without a wait: the number of
    // bytes taken (0 when the socket is full). A peer that is gone (reset,
    // broken pipe) is QmExit 1; any other failure is Send's error.
    uint64_t SendNoWait(int sock, const uint8_t* data, uint64_t len);

    // ---- one system call per step of an exchange ---------------------------
    // The receive of one step: what arrived (up to len), 0 when the peer
    // closed, QMSK_STEP_EMPTY when the input timeout passed with nothing,
    // QMSK_STEP_CLOSED on a hang-up or reset. On a blocking connection the
    // wait is the receive itself (the socket's receive timeout is the input
    // timeout), so a step costs one system call whether the data is there or
    // not; other descriptors take the poll first. The step hook and the
    // deadline of the whole receive are asked after every step, as after
    // every poll.
    int64_t RecvStep(int sock, void* buffer, uint64_t len);
    // Sends every byte of one step. On a connection a first SendPoll found
    // connected, the send is tried at once and waits only when the kernel
    // takes nothing (at most the output timeout, then QMSK_EXIT_CLOSE_TIMEOUT);
    // an error the socket holds comes back from that send as SendPoll would
    // have reported it. kStepSocketError: SendPoll's false (m_con_err set);
    // kStepClosed: SendAll's false.
    enum SendStepResult { kStepSent, kStepSocketError, kStepClosed };
    SendStepResult SendStep(int sock, const uint8_t* data, uint64_t len, bool timeout_ends);
    // Forgets what the steps learned about a descriptor (it is closed or
    // handed over; the number may come back as another connection).
    void ForgetSteps(int sock);

    // ---- connection limits and stop-aware waits ----------------------------
    void SetLimitAuth(int64_t seconds) { m_limit_auth = seconds; }
    void SetLimitInactive(int64_t seconds) { m_limit_inactive = seconds; }
    void SetResetTimeout(int64_t seconds) { m_reset_timeout = seconds; }
    void ClearBeginTimeForAuth() { m_begin_time_for_auth = 0; }
    void ClearBeginTimeForInactive() { m_begin_time_for_inactive = 0; }
    void TestLimitAuth();
    void TestLimitInactive();
    void TestResetTimeout();
    bool RecvPollWait(int sock, QmSignal* signal, bool exit_if_timeout, bool test_limit_auth);
    // The wait of an established session for the peer's next message or
    // packets, which may be long in coming: it ends with input (or input
    // held), and otherwise as RecvPollWait does, or on the idle limit
    // (QMSK_EXIT_LIMIT_INACTIVE) when one is set.
    void RecvIdleWait(int sock, QmSignal* signal);
    // A deadline for a whole receive (QmNow() time, 0: none), however the
    // bytes trickle in: every receive poll of this socket, and every piece
    // of RecvDataPieces, past it ends with QMSK_EXIT_LIMIT_AUTH. The owner
    // sets it around the receive and clears it afterwards.
    void SetRecvDeadline(time_t at) { m_recv_deadline = at; }
    time_t GetRecvDeadline() const { return m_recv_deadline; }
    void TestRecvDeadline();
    // The bound of a framed send (SendData, TlsSendData) on each code of the
    // receiver: limit seconds from the end of what the code answers (0: none
    // of its own; the idle limit and the step hook still end the wait), and
    // for the code after a payload a second more for every QMSK_FLOOR_RATE
    // bytes of it, which may still be on its way. Past it the send ends with
    // QMSK_EXIT_LIMIT_AUTH, as the wait on a silent peer does. A pause of
    // the sender between its messages is never counted.
    void SetAnswerLimit(int64_t limit) { m_answer_limit = limit; }
    // The code after the next framed send's payload answers for more than
    // the payload: the receiver settles that many bytes first (a whole file
    // before its last answer). Counted for that one code, then forgotten.
    void SetNextAnswerCovers(uint64_t bytes) { m_answer_covers = bytes; }
    void RecvPollWait2(int sock_1, int sock_2, QmSignal* signal, bool& from_1, bool& from_2,
                       bool test_limit_inactive, bool test_reset_timeout);
    // The rate floor of one whole file or message, however it is cut into
    // blocks, records and reads: from StartRateFloor on, the peer may take
    // limit seconds plus one second for every QMSK_FLOOR_RATE bytes that this
    // socket has received since (codes, records and payloads alike). A
    // receive poll or step past it ends with QMSK_EXIT_LIMIT_AUTH, as the
    // wait on a silent peer does. The owner stops it when the file or message
    // is in (QmRateFloor does both).
    void StartRateFloor(int64_t limit);
    void StopRateFloor() { m_floor_start.store(0, std::memory_order_relaxed); }

    // ---- TLS session layer -------------------------------------------------
    void TurnOffTls() { m_turn_off_tls = true; }
    bool IsTurnOffTls() const { return m_turn_off_tls; }
    void RecvAuth(int sock, QmKrsec& krsec, std::vector<uint8_t>& data, bool is_add);
    bool TlsClientAuth(QmSignal* signal, QmKrsec& krsec, std::string server, bool use_tls_12);
    void TlsServerAuth(QmSignal* signal, QmKrsec& krsec, bool need_cert);
    void TlsServerAuthCert(QmKrsec& krsec, std::vector<uint8_t>& cert);
    void TlsConnSend(int sock, QmKrsec& krsec, std::vector<uint8_t>& in_data);
    // Receives and decrypts until data holds at least only_equal bytes (with
    // 0: until any plaintext came); bytes beyond them stay for the next
    // receive on sock. The session is read through a QmTlsLeg.
    void TlsConnRecv(int sock, QmSignal* signal, QmKrsec& krsec, uint64_t only_equal,
                     std::vector<uint8_t>& data, bool append);

    // ---- framed exchange ---------------------------------------------------
    bool SendData(int sock, std::vector<uint8_t>& out_data);
    bool RecvData(int sock, std::vector<uint8_t>& in_data, uint64_t only_equal, uint64_t less_then);
    bool RecvData(int sock, std::vector<uint8_t>& in_data) { return RecvData(sock, in_data, 0, 0); }
    bool TlsSendData(QmKrsec& krsec, QmSignal* signal, int sock, std::vector<uint8_t>& out_data);
    bool TlsRecvData(QmKrsec& krsec, QmSignal* signal, int sock, std::vector<uint8_t>& in_data,
                     uint64_t only_equal, uint64_t less_then);
    void SendCode(int sock, uint64_t code);
    uint64_t RecvCode(int sock);
    void TlsSendCode(QmKrsec& krsec, int sock, uint64_t code);
    uint64_t TlsRecvCode(QmErr& err, QmSignal* signal, QmKrsec& krsec, int sock);
    bool RecvAll(int sock, std::vector<uint8_t>& in_data, uint64_t only_equal, uint64_t less_then);
    int64_t RecvInVector(int sock, std::vector<uint8_t>& data, uint64_t n);
    // The receives above without their last step: the second code of the
    // message is left to the caller (SendCode, TlsSendCode), who answers it
    // once the message has passed the caller's own checks.
    bool RecvDataHold(int sock, std::vector<uint8_t>& in_data, uint64_t only_equal, uint64_t less_then);
    bool TlsRecvDataHold(QmKrsec& krsec, QmSignal* signal, int sock, std::vector<uint8_t>& in_data,
                         uint64_t only_equal, uint64_t less_then);
    // One framed message whose payload is handed on in pieces as it
    // arrives, never held whole: exactly only_equal bytes, or at most
    // less_then (as RecvDataHold), each piece at most piece_len bytes of the
    // caller's buffer `piece` (kept from message to message), given to take
    // before the next is received. tls selects the variant of
    // TlsRecvDataHold, where bytes beyond the message stay for the next
    // receive as there. The second code is left to the caller.
    using PieceTaker = std::function<void(const uint8_t* data, size_t len)>;
    void RecvDataPieces(QmKrsec& krsec, QmSignal* signal, int sock, bool tls, uint64_t only_equal,
                        uint64_t less_then, std::vector<uint8_t>& piece, size_t piece_len, const PieceTaker& take);
    static void Data2Vector(const void* data, uint64_t n, std::vector<uint8_t>& out);
    void TestEqualAndLess(QmErr& err, uint64_t only_equal, uint64_t less_then);
    void TestEqualAndLessForRecv(QmErr& err, uint64_t only_equal, uint64_t less_then, uint64_t recv_byte);

    // ---- per-step hook of the receive waits --------------------------------
    // Called after every receive poll of this socket, told whether the step
    // stayed empty; a non-zero result ends the wait with that QmExit code.
    // Lets an owner without a stopping thread look for its own stop word or
    // deadline while a wait of its socket has no limit of its own.
    using StepHook = std::function<int32_t(bool empty)>;
    void SetStepHook(StepHook hook) { m_step_hook = std::move(hook); }
    void RunStepHook(bool empty);

    // ---- raw sockets and TUN devices ---------------------------------------
    void InitRaw(int protocol);
    void InitSocket(int domain, int type, int protocol);
    int GetRawSock() const { return m_raw_sock; }
    void SetRawSock(int sock) { m_raw_sock = sock; }
    int GetTunSock() const { return m_tun_sock; }
    void SetTunSock(int sock) { m_tun_sock = sock; }
    // Sends a whole IPv4 packet to its own destination; fragments it when the
    // path refuses the size. len when sent whole, 0 when fragmented or dropped.
    int64_t SendIp(int sock, const void* buf, size_t len);
    // SendIp for several whole packets in their order, as few system calls
    // as the kernel takes them in; a packet the batch cannot take goes
    // through SendIp (fragments, errors). Given refused, a packet that the
    // kernel turns away (no route, a filter, a broadcast not allowed: any
    // failure but one of the socket itself) is handed to it with its errno
    // and the packets after it still go; without it, or for a fault of the
    // socket, the error of SendIp is thrown.
    struct IpPiece {
        const uint8_t* data;
        size_t len;
    };
    using IpRefused = std::function<void(const IpPiece& packet, int error)>;
    void SendIpMany(int sock, const std::vector<IpPiece>& packets, const IpRefused& refused = nullptr);
    void MakeFragment(const unsigned char* buf, QmIp& fragment, uint16_t index, bool partial, uint16_t rest,
                      bool last);
    void OpenTun(const char* dev);
    int64_t ReadTun(int sock, void* buf, size_t len);
    // ReadTun on a non-blocking TUN descriptor that answers -1 when no
    // packet is ready instead of failing.
    int64_t ReadTunReady(int sock, void* buf, size_t len);
    int Ioctl(QmErr& err, int sock, unsigned long request, void* arg, const char* mess, const char* cond);
    void SetSockOpt(int sock, int level, int optname, const void* optval, unsigned int optlen);
    void SetIpHdrIncl(int sock);

    // ---- network interfaces ------------------------------------------------
    void FindIndexDevs(std::vector<QmIndexDevs>& list);
    void FindDevs(std::vector<QmDevs>& list);
    bool IsDev(const std::string& name, bool& loopback, bool& up, bool& running, std::vector<std::string>& addrs);
    // Whether a link of that name exists in the calling thread's network
    // namespace (with or without addresses), its IFF_ flags and its kind
    // ("tun", "veth", ...; empty for a plain device); with alias given, also
    // its alias text (empty when it has none).
    bool GetLinkKind(const std::string& name, std::string& kind, uint32_t& flags, std::string* alias = nullptr);
    std::string IpSockAddrToStr(const struct sockaddr_in* addr);
    std::string GetMac(const std::string& device);
    void PrintIndexDevs(std::vector<QmIndexDevs>& list);
    void PrintDevs(std::vector<QmDevs>& list);

    // ---- debug rows (shared by every topic) --------------------------------
    // Extended debug rows are built only when this is true.
    bool IsExtDebug();
    // Appends one extended "____DEBUG____" record to the socket's debug log.
    void PrintExtDebug(QmInfo& info);
    // One extended-debug row; nothing is built while the extended debug log is off.
    template <class T>
    void ExtDebugRow(const char* name, T value) {
        if (IsExtDebug()) {
            QmInfo info;
            info.AddRow(name, value);
            PrintExtDebug(info);
        }
    }

public:
    int32_t m_con_err = 0;
    bool m_turn_off_tls = false;
    // Bytes that one read brought beyond what its receive asked for (two
    // TLS records decrypted at once, or plain bytes read together): the next
    // receive on the same descriptor starts with them, and a wait for input
    // on it returns at once.
    std::vector<uint8_t> m_recv_rest;
    int32_t m_recv_rest_sock = -1;
    bool HasRecvRest(int sock) const { return sock >= 0 && sock == m_recv_rest_sock && !m_recv_rest.empty(); }
    int32_t m_sock = -1;
    int32_t m_recv_sock = -1;
    bool m_is_listen = false;
    uint32_t m_input_timeout = 15;
    uint32_t m_output_timeout = 15;
    int32_t m_raw_sock = -1;
    int64_t m_limit_auth = 0;
    int64_t m_begin_time_for_auth = 0;
    int64_t m_limit_inactive = 0;
    int64_t m_begin_time_for_inactive = 0;
    int64_t m_reset_timeout = 0;
    int64_t m_begin_time_for_reset = 0;
    int32_t m_tun_sock = -1;
    StepHook m_step_hook;
    time_t m_recv_deadline = 0;
    int64_t m_answer_limit = 0;
    uint64_t m_answer_covers = 0;
    // What the steps know of their descriptors, so that no step asks again:
    // the connection a SendPoll found connected and blocking, and the one
    // whose receive timeout is set to the input timeout (with that value;
    // -1: the descriptor does not block, its steps poll). The sending and
    // the receiving thread of a gateway share the object, hence atomics.
    std::atomic<int32_t> m_step_send_sock{-1};
    std::atomic<int32_t> m_step_recv_sock{-1};
    std::atomic<int64_t> m_step_recv_timeout{-1};
    // The rate floor: its start (0: none), grace and the bytes received
    // since its start. Atomics for the same reason as the steps' fields.
    std::atomic<int64_t> m_floor_start{0};
    int64_t m_floor_limit = 0;
    std::atomic<uint64_t> m_floor_bytes{0};
    void CountFloorBytes(int64_t n) {
        if (n > 0 && m_floor_start.load(std::memory_order_relaxed) != 0)
            m_floor_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    // The room of one receive of the session's input, kept with the
    // connection (made once, never per message).
    std::vector<uint8_t> m_session_piece;
};

// The rate floor of one file or message for as long as it lives.
class QmRateFloor {
public:
    QmRateFloor(QmSocket& sct, int64_t limit) : m_sct(sct) { m_sct.StartRateFloor(limit); }
    ~QmRateFloor() { m_sct.StopRateFloor(); }
    QmRateFloor(const QmRateFloor&) = delete;
    QmRateFloor& operator=(const QmRateFloor&) = delete;

private:
    QmSocket& m_sct;
};
