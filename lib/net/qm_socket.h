#pragma once
// QmSocket: one network endpoint (the main socket of a client or a listener,
// the connection accepted on it, a raw IPv4 socket and a TUN device) with its
// poll timeouts, connection limits and TLS switch. One header, one source
// file per topic (socket_tcp.cpp, socket_lookup.cpp, socket_poll.cpp,
// socket_wait.cpp, socket_tls.cpp, socket_frame.cpp, ...).
//
// QmSignal: the stop request that a worker's owner shares with the waits of
// the worker's socket.

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

// The rate floor of a whole file or message from or to a peer: after its
// grace of limit seconds every further second must be paid for with this
// many bytes received (or sent) since the start (QmSocket::StartRateFloor).
inline constexpr uint64_t QMSK_FLOOR_RATE = 64 * 1024;

// The grace of a send that no floor of its socket covers when the socket
// has no handshake limit either (QmSocket::SendStep).
inline constexpr int64_t QMSK_DEFAULT_GRACE = 60;

// Every wait of a socket looks at its stop request, its step hook and the
// deadlines of its receive at least this often (seconds), however long the
// wait's own bound: STOP is seen within a second whatever the peer does.
inline constexpr uint32_t QMSK_STOP_LOOK = 1;

// RecvStep's results beside a count of bytes.
inline constexpr int64_t QMSK_STEP_EMPTY = -1;
inline constexpr int64_t QMSK_STEP_CLOSED = -2;

// A bind to a port that is still held is tried again this many times, with
// this pause between attempts (13 attempts in all, 120 seconds). Tests lower
// both; the pause goes through the sleep seam QmSleepMicro as well.
inline constexpr int QMSK_BIND_RETRIES = 12;
inline constexpr uint64_t QMSK_BIND_PAUSE_MICRO = 10ULL * 1000 * 1000;
// The seam: set both for a test, QmResetBindRetry() returns to the defaults.
// Resets the TCP connection on sock at once (the peer reads what it has
// acknowledged, then a reset, not a clean end); the descriptor stays open,
// unconnected, for its owner to close.
void QmResetConnection(int sock);
// Whether the close of sock resets its connection (SO_LINGER with a zero
// time) instead of ending its stream in order: so a process killed outright,
// whose sockets the kernel closes, leaves a reset at each peer, never an end
// that reads as the writer's own. A shutdown still ends the stream in order.
void QmSetResetOnClose(int sock, bool on);
// Whether sock closes by a reset (QmSetResetOnClose, or what its listener
// set for the connections it takes).
bool QmClosesByReset(int sock);
// Ends sock's connection at once, both ways, as its close would: by a reset
// where the socket closes by a reset, else in order (a shutdown, which also
// ends a wait of another thread on it). The descriptor stays for its owner
// to close.
void QmEndConnection(int sock);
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

class QmMtuBook;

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
    // Appends the IPv4 addresses of host. The look-up is a wait like a
    // connect's (socket_lookup.cpp): at most the output timeout (at least
    // QMSK_STOP_LOOK) by the clock, signals or not, past which it fails as a
    // resolver that gave up does (EAI_AGAIN), and in slices after each of
    // which the stop request, the step hook and the deadlines are looked at
    // (AfterStep). The resolver works in a process of its own, one for all
    // the look-ups of the same name under way, ended with its group within
    // a tenth of a second once none of them waits for it. An IPv6 address
    // written out (::1) appends nothing and asks nobody. A name that could
    // read as an option (a leading '-'), holds a control character or is
    // longer than 253 bytes is refused before anything starts; the rest is
    // the resolver's to judge.
    void GetIps(const std::string& host, std::vector<std::string>& ips);

    // ---- TCP connections: byte and text utilities --------------------------
    static void ClearMem(void* buffer, uint64_t n);
    static void CopyMem(void* destination, const void* source, uint64_t n);
    static std::string SprintfBuf(const void* buffer, uint64_t n);

    // ---- socket polls and transfers ----------------------------------------
    // Every socket of a connection is non-blocking from its creation (Init)
    // or accept (RecvAccept), and every send and receive of the service goes
    // through the calls below (the stepped calls): each takes what the
    // kernel has at once, waits only in slices of QMSK_STOP_LOOK, and after
    // each slice looks at the socket's stop request, its step hook and its
    // deadlines (AfterStep), then at the wait's own bound. A guard among the
    // tests (socket_calls_test) fails on a socket call anywhere else.
    // Waits up to the input timeout for input: true with input there (or a
    // hang-up, is_close), false when the input timeout passed.
    bool RecvPoll(int sock, bool& is_close);
    // RecvPoll for a wait of the given seconds instead of the input timeout.
    bool RecvPollFor(int sock, bool& is_close, uint32_t seconds);
    bool RecvPoll2(int sock_1, int sock_2, bool& is_close, bool& from_1, bool& from_2);
    // Waits up to the output timeout until the socket takes data; false with
    // m_con_err on a pending socket error. A wait that runs out is an error,
    // or, with timeout_ends (a send inside an exchange: the peer has stopped
    // reading), the end code QMSK_EXIT_CLOSE_TIMEOUT.
    bool SendPoll(int sock, bool timeout_ends = false);
    // One accept wait (a slice: at most QMSK_STOP_LOOK, so that the loop
    // around it looks at STOP that often); the connection taken is
    // non-blocking.
    bool RecvAccept();
    // Starts a non-blocking connect; a connect that fails at once (no route,
    // refused) throws with m_con_err set to its error, as a connect that
    // fails later leaves it for SendPoll.
    void Connect(const std::string& ip, uint16_t port);
    // The connection started by Connect still waits for the server's answer
    // to its SYN (a dial that ended meanwhile ran out of time).
    bool ConnectPending() const;
    // One receive of what is there now (after a wait that found input);
    // one send of what the kernel takes now.
    int64_t Recv(int sock, void* buffer, uint64_t len_buf);
    int64_t Send(int sock, const void* buffer, uint64_t len_buf);
    // Sends every byte; a peer that takes nothing for the output timeout ends
    // it with QMSK_EXIT_CLOSE_TIMEOUT; a failed send is Send's error. Each
    // wait for room looks at STOP and the floor as every wait does.
    bool SendAll(int sock, const std::vector<uint8_t>& data);
    // `more` as for SendNoWait: the message goes on right behind these bytes.
    bool SendAll(int sock, const uint8_t* data, uint64_t len, bool more = false);
    void ConnSend(int sock, const std::vector<uint8_t>& in_data);
    // Sends what the kernel takes at once, without a wait: the number of
    // bytes taken (0 when the socket is full). A peer that is gone (reset,
    // broken pipe) is QmExit 1; any other failure is Send's error.
    // `more`: the caller has more for this socket right behind these bytes
    // (a bulk stream that filled its read), so a last piece shorter than a
    // segment waits for them (MSG_MORE), or for the next acknowledgement,
    // instead of going out as a small segment of its own; PushHeld sends
    // such a piece when nothing followed after all.
    uint64_t SendNoWait(int sock, const uint8_t* data, uint64_t len, bool more = false);
    void PushHeld(int sock);
    // Receives what is there now, without a wait: the bytes received, 0 when
    // the peer has closed or reset the connection (a reset also sets *reset
    // where given), QMSK_STEP_EMPTY when nothing is there yet. Any other
    // failure is Recv's error.
    int64_t RecvNoWait(int sock, void* buffer, uint64_t len, bool* reset = nullptr);
    // Waits until the peer has acknowledged every byte sent on sock, reading
    // and dropping whatever it still sends meanwhile, so that the close that
    // follows (even a reset) loses nothing still on its way. With shut, the
    // send side is shut first (a half-close: the peer reads the end of the
    // stream). The wait goes on while the peer takes bytes and ends after
    // output_timeout seconds without progress, or at the stop request.
    void AwaitDelivered(int sock, const std::function<bool()>& stop, bool shut);

    // One wait on several descriptors (a relay's sides): a poll of at most
    // seconds, and never more than QMSK_STOP_LOOK, after which an empty
    // wait looks at STOP as every wait does (AfterStep). The count of
    // entries with events; 0 when the slice passed (or a signal cut it).
    int PollStep(struct pollfd* fds, size_t count, uint32_t seconds);

    // ---- one system call per step of an exchange ---------------------------
    // The receive of one step: what arrived (up to len), 0 when the peer
    // closed, QMSK_STEP_EMPTY when the input timeout passed with nothing,
    // QMSK_STEP_CLOSED on a hang-up or reset. What is there is taken at once
    // (one system call), and the poll waits only when nothing is; the first
    // receive after a send on the descriptor, an answer, waits first. The stop
    // request, the step hook and the deadline of the whole receive are asked
    // after every step, as after every poll.
    int64_t RecvStep(int sock, void* buffer, uint64_t len);
    // Sends every byte of one step. On a connection a first SendPoll found
    // connected, the send is tried at once and waits only when the kernel
    // takes nothing (at most the output timeout, then QMSK_EXIT_CLOSE_TIMEOUT);
    // an error the socket holds comes back from that send as SendPoll would
    // have reported it. kStepSocketError: SendPoll's false (m_con_err set);
    // kStepClosed: SendAll's false. A send that waits is held to the rate
    // floor of its socket, or, where none runs, to one of its own: the
    // handshake limit (QMSK_DEFAULT_GRACE when none) plus a second for every
    // QMSK_FLOOR_RATE bytes it sent, from its first wait
    // (QMSK_EXIT_LIMIT_AUTH past it). `more` as for SendNoWait: a piece of a
    // message whose next piece follows at once (a slice of a block).
    enum SendStepResult { kStepSent, kStepSocketError, kStepClosed };
    SendStepResult SendStep(int sock, const uint8_t* data, uint64_t len, bool timeout_ends, bool more = false);
    // Forgets what the steps learned about a descriptor (it is closed or
    // handed over; the number may come back as another connection).
    void ForgetSteps(int sock);
    // What every wait looks at after each step or slice, told whether it
    // stayed empty: the stop request (QMSK_EXIT_SIGNAL), the step hook, and
    // the deadline and rate floor of the receive (TestRecvDeadline).
    void AfterStep(bool empty);
    // The stop request that every wait of this socket looks at, beside the
    // signal a call is given (a worker's: InitParamThread sets it); null:
    // none, the owner's step hook looks for its own.
    void SetStopSignal(QmSignal* signal) { m_stop = signal; }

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
    // socket has received since (codes, records and payloads alike), or with
    // sent, of a file sent, bytes it has sent. Any wait of the socket past
    // it, a receive's or a send's, ends with QMSK_EXIT_LIMIT_AUTH, as the
    // wait on a silent peer does. The owner stops it when the file or message
    // is done (QmRateFloor does both).
    void StartRateFloor(int64_t limit, bool sent = false);
    void StopRateFloor() { m_floor_start.store(0, std::memory_order_relaxed); }
    // The owner's own pause (a sender's between blocks) is no time of the
    // peer's: the floor's start moves on by it.
    void ShiftRateFloor(int64_t seconds) {
        if (m_floor_start.load(std::memory_order_relaxed) != 0 && seconds > 0)
            m_floor_start.fetch_add(seconds, std::memory_order_relaxed);
    }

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
    // path refuses the size (for the path's MTU, 1500 bytes at most; the
    // fragments as SendCut sends them), unless it fits 1500 bytes and may not
    // be fragmented. len when sent whole, 0 when fragmented or dropped.
    int64_t SendIp(int sock, const void* buf, size_t len);
    // SendIp for several whole packets in their order, as few system calls
    // as the kernel takes them in: a packet that may be fragmented and is
    // too big for its path (the kernel refuses it, or the book knows) is cut
    // for the path and its fragments take its place in the batch, so that it
    // costs the calls of as many packets that fit; fragments of one datagram
    // that follow each other, with the same header, are cut together, as
    // the datagram would be. A packet the batch cannot take otherwise goes
    // through SendIp (errors). Given refused, a packet that the kernel turns
    // away (no route, a filter, a broadcast not allowed: any failure but one
    // of the socket itself), or one too big for its path that may not be
    // fragmented (EMSGSIZE), is handed to it with its errno (where a
    // fragment is refused, each packet whose payload it or a later fragment
    // of the cut carries, likewise, once; those fragments are not sent) and
    // the packets after it still go; without it, or for a fault of the
    // socket, the error is thrown. mtu is the path's MTU where the
    // sender of a packet too big for it is still to be told (see
    // SilentMtuRefusal), else 0. Given book as well, a packet that may not be
    // fragmented and is bigger than the book's MTU for its destination is
    // handed to refused (EMSGSIZE) before the others are sent, so that it
    // breaks no batch of theirs, and mtu is the book's answer for it (its
    // bucket limits them; without a token, 0): no packet costs a system call
    // of its own for its size.
    struct IpPiece {
        const uint8_t* data;
        size_t len;
    };
    using IpRefused = std::function<void(const IpPiece& packet, int error, uint16_t mtu)>;
    void SendIpMany(int sock, const std::vector<IpPiece>& packets, const IpRefused& refused = nullptr,
                    QmMtuBook* book = nullptr);
    // The packet p (may be fragmented) cut for a path of mtu bytes (1500 at
    // most) and sent in fragments, in as few calls as the kernel takes them
    // in (a batch of their own); a refusal is handed to refused, or thrown
    // without it. False where
    // its header does not allow a cut (the single path tells why).
    bool SendCut(int sock, const IpPiece& p, size_t mtu, const IpRefused& refused);
    // For a packet of len bytes that sock refused with EMSGSIZE: the MTU of
    // its path when the outgoing device itself is smaller than the packet,
    // a refusal the host tells its sender nothing of (it answers one that
    // only the path's route or a path MTU it learned refuses itself, with
    // "fragmentation needed"); 0 otherwise.
    static uint16_t SilentMtuRefusal(int sock, const uint8_t* packet, size_t len);
    // The MTU the host's routing gives for the way to dst (network order);
    // 0 when it tells none. PathMtuOn asks on udp, a datagram socket of the
    // caller's that it connects to dst (a book keeps one open).
    static size_t PathMtu(uint32_t dst);
    static size_t PathMtuOn(int udp, uint32_t dst);
    void MakeFragment(const unsigned char* buf, QmIp& fragment, uint16_t index, bool partial, uint16_t rest,
                      bool last, size_t mtu = 1500);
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
    // "a.b.c.d:port" of the peer of the connection the last RecvAccept took,
    // as accept returned it; empty when it named none.
    std::string m_accepted_peer;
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
    QmSignal* m_stop = nullptr;
    time_t m_recv_deadline = 0;
    int64_t m_answer_limit = 0;
    uint64_t m_answer_covers = 0;
    // What the steps know of their descriptors, so that no step asks again:
    // the connection a SendPoll found connected, and the one that was sent
    // on last (its next receive waits for an answer, which cannot be there
    // yet: the step polls first instead of trying a receive in vain). The
    // sending and the receiving thread of a gateway share the object, hence
    // atomics.
    std::atomic<int32_t> m_step_send_sock{-1};
    std::atomic<int32_t> m_step_answer_sock{-1};
    // The rate floor: its start (0: none), grace, whether it counts bytes
    // sent rather than received, and the bytes counted since its start.
    // Atomics for the same reason as the steps' fields.
    std::atomic<int64_t> m_floor_start{0};
    int64_t m_floor_limit = 0;
    std::atomic<bool> m_floor_sent{false};
    std::atomic<uint64_t> m_floor_bytes{0};
    void CountFloorBytes(int64_t n, bool sent = false) {
        if (n > 0 && m_floor_start.load(std::memory_order_relaxed) != 0 &&
            m_floor_sent.load(std::memory_order_relaxed) == sent)
            m_floor_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    // The room of one receive of the session's input, kept with the
    // connection (made once, never per message).
    std::vector<uint8_t> m_session_piece;
};

// The rate floor of one file or message for as long as it lives.
class QmRateFloor {
public:
    QmRateFloor(QmSocket& sct, int64_t limit, bool sent = false) : m_sct(sct) { m_sct.StartRateFloor(limit, sent); }
    ~QmRateFloor() { m_sct.StopRateFloor(); }
    QmRateFloor(const QmRateFloor&) = delete;
    QmRateFloor& operator=(const QmRateFloor&) = delete;

private:
    QmSocket& m_sct;
};

// A token bucket, as a router limits the ICMP errors it sends: rate tokens
// a second, burst at most held (full at the start). Take spends one where
// there is one at now_ms (a steady clock, milliseconds). Safe between
// threads: a gateway side's connections share one.
class QmTokenBucket {
public:
    QmTokenBucket(uint32_t rate, uint32_t burst);
    QmTokenBucket(const QmTokenBucket&) = delete;
    QmTokenBucket& operator=(const QmTokenBucket&) = delete;
    bool Take(int64_t now_ms);

private:
    std::mutex m_mutex;
    const int64_t m_rate;
    // Tokens in thousandths: a millisecond adds rate of them.
    const int64_t m_full;
    int64_t m_level;
    int64_t m_last_ms = 0;
    bool m_started = false;
};

// What a connection that sends packets through a raw socket knows of the
// MTU toward their destinations, so that a packet too big for its path
// costs no system call of its own and breaks no batch (QmSocket::SendIpMany):
// the MTU the host's routing gives for the path (a route's MTU and a path
// MTU the host learned included), kept per destination and asked again once
// a second old, and the least size the host refused since toward a
// destination whose MTU said it fit (a device smaller than its route
// says). The asks are limited too (a token bucket), so that packets to ever
// new destinations do not cost one each: past it a destination not yet
// asked is held to the least MTU the book learned within the second (asked
// or refused), so that its too-big packet is still taken out before its
// batch and a refusal of the host ends at most one batch. The destinations
// are kept in sets of a few, by a hash keyed at random, and a newcomer takes
// the place of the one of its set used least lately. The "fragmentation
// needed" its senders are told is limited by each sender's own share, kept
// likewise, and by answers, the side's bucket.
// Owned by one thread; clock (steady milliseconds) and lookup (the routing's
// MTU toward a destination in network order, 0 for none) are the tests'
// seams.
class QmMtuBook {
public:
    using Clock = std::function<int64_t()>;
    using Lookup = std::function<size_t(uint32_t dst)>;
    // The book's answers per second at most, and its burst, where no
    // bucket is given; asks of the routing likewise.
    static constexpr uint32_t kAnswerRate = 1000;
    static constexpr uint32_t kAnswerBurst = 20;
    static constexpr uint32_t kAskRate = 1000;
    static constexpr uint32_t kAskBurst = 64;
    // Each sender's own share of the answers, as a router answers one host
    // (a second's worth and a small burst), so that one host's flood of
    // too-big packets leaves the others theirs.
    static constexpr uint32_t kSenderRate = 10;
    static constexpr uint32_t kSenderBurst = 20;
    // How long an MTU asked is believed (ms).
    static constexpr int64_t kKeepMs = 1000;
    explicit QmMtuBook(QmTokenBucket* answers = nullptr, Clock clock = nullptr, Lookup lookup = nullptr);
    ~QmMtuBook();
    QmMtuBook(const QmMtuBook&) = delete;
    QmMtuBook& operator=(const QmMtuBook&) = delete;

    // The largest packet toward dst (network order) known to go whole; 0
    // when nothing is known.
    size_t Limit(uint32_t dst);
    // The MTU a packet of len bytes from src toward dst, too big for it and
    // not to be fragmented, answers its sender with: 0 where none is known
    // below len, or src's share or the side's bucket has no token left (the
    // packet is only dropped).
    // Asked only for a packet that is answered at all (QmSocket::SendIpMany:
    // a whole packet or a first fragment, no ICMP error).
    uint16_t Answer(uint32_t src, uint32_t dst, size_t len);
    // The host refused a packet of len bytes toward dst that Limit let go
    // (EMSGSIZE): the path is asked again (at most once a second) and the
    // size is kept until then.
    void Refused(uint32_t dst, size_t len);
    // How often the routing was asked (the tests count system calls by it).
    uint64_t Asks() const { return m_asks; }

private:
    struct Entry {
        uint32_t dst = 0;
        bool used = false;
        uint16_t mtu = 0;
        uint16_t refused = 0;
        int64_t asked_ms = 0;
        int64_t forced_ms = 0;
        int64_t seen_ms = 0;
    };
    // A sender's share of the answers (thousandths of an answer).
    struct Sender {
        uint32_t src = 0;
        bool used = false;
        int64_t level = 0;
        int64_t last_ms = 0;
    };
    Entry* Find(uint32_t dst, bool& found, int64_t now);
    // Whether src's share holds an answer at now (then spent).
    bool SenderTakes(uint32_t src, int64_t now);
    bool Ask(Entry& e, uint32_t dst, int64_t now);
    // Keeps mtu as the least learned where it is below it or that is old.
    void Learn(size_t mtu, int64_t now);
    // The least MTU learned within the second, 0 for none.
    size_t Least(int64_t now) const;
    int64_t Now() const;

    std::vector<Entry> m_table;
    std::vector<Sender> m_senders;
    QmTokenBucket* m_answers;
    std::unique_ptr<QmTokenBucket> m_own_answers;
    QmTokenBucket m_asks_bucket;
    Clock m_clock;
    Lookup m_lookup;
    int m_udp = -1;
    uint64_t m_asks = 0;
    uint32_t m_key = 0;
    uint16_t m_least = 0;
    int64_t m_least_ms = 0;
};
