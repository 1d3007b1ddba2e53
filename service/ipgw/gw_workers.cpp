// The IP gateway's workers. The client runs two connections to the
// server, one per direction: the send worker reads packets from its TUN
// device and sends them, the receive worker takes the server's packets and
// hands them to the host's IP layer. The server serves each accepted
// connection in a pool worker that plays the other end of one of them.
//
// Both connections open with 8-byte codes and one device message:
//   send connection:    code 0 ->, <- code L, GW_CODE_1 ->, <- L bytes, packets ->
//   receive connection: code L ->, <- GW_CODE_1, L bytes ->, <- packets
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/worker_body.h"
#include "gw_filter.h"
#include "gw_icmp.h"
#include "gw_stream.h"
#include "ip_gateway.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "qm_file.h"
#include "qm_messages.h"

namespace {

constexpr uint64_t GW_CODE_1 = 1;
// A device message is held whole: a longer announcement is refused before
// anything is reserved or confirmed. The server takes it before it knows
// the peer's networks: what a peer makes it hold stays small.
constexpr uint64_t kMaxDevMessage = 64 * 1024;
const char* const kGwClientText = "Шлюза клиента";
const char* const kServerText = "Шлюза сервера";

void CheckMessageLength(QmErr& err, uint64_t len) {
    if (len != 0 && len <= kMaxDevMessage) return;
    err.mess_2 = "Недопустимая длина XML данных адресов шлюза";
    err.func_2 = "(len_xml == 0 || len_xml > 65536)";
    err.num_param = static_cast<int64_t>(len);
    throw QmErr(err);
}

// A device message of the peer. Whatever fails in it, the error says that
// the message could not be loaded.
void ReadDevMessage(const std::vector<uint8_t>& text, QmDev& dev) {
    const char* headline = "Ошибка загрузки данных адресов клиентского щлюза";
    try {
        read_gw_client(reinterpret_cast<const char*>(text.data()), dev);
    } catch (const QmErr& e) {
        if (e.mess_1 == headline) throw;
        QmErr err = e;
        err.mess_1 = headline;
        err.func_1 = "read_gw_client";
        throw err;
    }
}

// The side that receives the peer's device message: confirms the announced
// length, takes the message and creates and opens the TUN device that it
// names (created is set as soon as the device exists). checked runs once the
// peer's values are claimed, before the first command: the pair's other
// worker, which injects the peer's packets, learns the peer's networks
// there, so no packet that follows the device coming up is dropped for want
// of them. The server runs admit once every check that can refuse the
// connection passed, before its device's name is claimed: without TLS that
// is where the connection is admitted, as a message it can read but not use
// (no address it can fill, a device or networks it refuses) is as much a
// refusal as one it cannot read, so a peer without credentials costs the
// main log one record a second however often it sends one, and only an
// admitted connection takes its peer's earlier one over. limit is the grace
// of the message's rate floor (QmPeerLimit).
void RecvDevAndOpenTun(QmGwHost& host, QmErr& err, QmThreadConn& conn, QmThread* t, int sock, uint64_t len,
                       int64_t limit, QmDev& local, QmDev& peer, bool& created,
                       const std::function<void()>& checked, const std::function<void()>& admit = {},
                       const GwConnRef* me = nullptr) {
    CheckMessageLength(err, len);
    std::vector<uint8_t> text;
    {
        // The message as a whole keeps the rate floor; the packets that
        // follow have the profile's limits only.
        QmRateFloor floor(conn.m_socket, limit);
        SendThruTlsCode(conn, t, sock, GW_CODE_1);
        RecvThruTlsXml(conn, t, sock, len, text);
    }
    ReadDevMessage(text, peer);
    // The peer's names are looked up as the connection's waits go: its
    // bound, its stop request.
    GwFillIpFromDomen(peer, &conn.m_socket);
    host.DevTunOpen(err, local, peer, checked, me, admit);
    created = true;
    conn.m_socket.OpenTun(peer.device.c_str());
}

// The address and port of the peer of sock, as text.
void PeerOf(int sock, std::string& host, uint16_t& port) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        if (peer.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<sockaddr_in*>(&peer);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
            port = ntohs(in->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            const auto* in = reinterpret_cast<sockaddr_in6*>(&peer);
            inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
            port = ntohs(in->sin6_port);
        }
    }
    host = text;
}

// A connection of the server in records: its worker's number and its peer.
std::string ConnName(uint64_t slot, const std::string& host, uint16_t port) {
    return "поток " + std::to_string(slot) + ", " + host + ":" + std::to_string(port);
}

// The connections that carry each client's packets to this server, one per
// client pair: a client that comes back after a silent drop opens a new one
// and its stale one, which would wait on a dead link for ever without an
// idle limit, is ended at once (its connection shut down); of two, the newer
// stays. Records are dropped by their own workers before the worker's record
// is freed, so an end always reaches a live worker.
struct Injector {
    uint64_t seq = 0;
    QmThread* thread = nullptr;
    std::string name;
    uint64_t age = 0;
};
std::mutex g_injector_mutex;
std::map<std::string, Injector> g_injectors;
uint64_t g_injector_seq = 0;

// The injector's turn, or 0 when a newer connection of the client holds it.
uint64_t RegisterInjector(const std::string& key, QmThread* t, const std::string& name) {
    std::lock_guard<std::mutex> lock(g_injector_mutex);
    auto it = g_injectors.find(key);
    if (it != g_injectors.end()) {
        if (it->second.age > t->m_age) return 0;
        QmInfo info;
        info.AddRow("Предупреждение", "Прежнее соединение того же клиента завершается");
        info.AddRow("Прежнее соединение", qm_escape_control(it->second.name));
        info.AddRow("Новое соединение", qm_escape_control(name));
        LogFileGlobal.PrintInfoInLogFile(info);
        it->second.thread->EndAtOnce();
    }
    g_injectors[key] = {++g_injector_seq, t, name, t->m_age};
    return g_injector_seq;
}

void DropInjector(const std::string& key, uint64_t seq) {
    std::lock_guard<std::mutex> lock(g_injector_mutex);
    auto it = g_injectors.find(key);
    if (it != g_injectors.end() && it->second.seq == seq) g_injectors.erase(it);
}

// Without TLS nothing but its traffic tells a client's connection from
// anybody's. One that carried a packet the filter passes is a candidate of
// its pair, and so is a receive connection whose device message passed
// every check that can refuse it: a send candidate's packets go out at once,
// but it takes the turn (ending the one that holds it), a receive
// candidate's device is claimed (taking over the one that holds it), and
// the candidate's records become its own, only once it is admitted: once it
// has been a candidate for ARKEM_GW_CLEAR_TURN_MS (its time), no newer one
// of its kind (its pair's send connections; its pair's receive connections
// naming the same device) has been one as long, and its pair had none
// admitted within that time. Its admission ends the older ones of its kind,
// quietly (they would give way to it); no candidate ends another before.
// So connections that each carry a packet, or send a sound message, and go
// before their time, however many and however fast, cost the logs what
// refusals cost, take nothing over, end no one and keep no candidate from
// its admission; those that stay are admitted one a pair in that time, the
// newest winning, as a client's new connection does; kinds take the pace in
// the order their oldest candidates came. A candidate that waits longer than
// its handshake limit beyond twice its time ends quietly.
struct Candidate {
    QmThread* thread = nullptr;
    std::string kind;
    std::chrono::steady_clock::time_point since{};
};
struct PairCandidates {
    // By sequence number: in the order they came.
    std::map<uint64_t, Candidate> waiting;
    std::chrono::steady_clock::time_point last_admitted{};
};
std::map<std::string, PairCandidates> g_candidates;

// The candidacy, or 0 when a newer connection holds the turn already (this
// one ends quietly). kind: empty for a send connection; for a receive
// connection, the device it names (its device is claimed by name, not by a
// turn). Both kinds of a pair keep one pace.
uint64_t NameCandidate(const std::string& key, QmThread* t, const std::string& kind = {}) {
    std::lock_guard<std::mutex> lock(g_injector_mutex);
    auto held = g_injectors.find(key);
    if (kind.empty() && held != g_injectors.end() && held->second.age > t->m_age) return 0;
    g_candidates[key].waiting[++g_injector_seq] = {t, kind, std::chrono::steady_clock::now()};
    return g_injector_seq;
}

// Ends the candidacy; with admit, only when it is still one, no newer one
// of its kind has waited its time out, the pair's oldest candidate is of
// its kind, and its pair had none admitted within ARKEM_GW_CLEAR_TURN_MS:
// the older ones of its kind end then.
// Whether it was ended (with admit: admitted).
bool DropCandidate(const std::string& key, uint64_t seq, bool admit = false) {
    std::lock_guard<std::mutex> lock(g_injector_mutex);
    auto pair = g_candidates.find(key);
    if (pair == g_candidates.end()) return false;
    auto& waiting = pair->second.waiting;
    auto it = waiting.find(seq);
    if (it == waiting.end()) return false;
    if (admit) {
        const auto now = std::chrono::steady_clock::now();
        if (now - pair->second.last_admitted < std::chrono::milliseconds(ARKEM_GW_CLEAR_TURN_MS)) return false;
        const auto time = std::chrono::milliseconds(ARKEM_GW_CLEAR_TURN_MS);
        const std::string kind = it->second.kind;
        for (auto newer = std::next(it); newer != waiting.end(); ++newer)
            if (newer->second.kind == kind && now - newer->second.since >= time) return false;
        // Kinds take the pace in the order their oldest candidates came,
        // however often each looks: the first one waiting (of any kind) is
        // of its kind's turn.
        if (waiting.begin()->second.kind != kind) return false;
        for (auto older = waiting.begin(); older != it;) {
            if (older->second.kind != kind) {
                ++older;
                continue;
            }
            older->second.thread->EndAtOnce();
            older = waiting.erase(older);
        }
        pair->second.last_admitted = now;
    }
    waiting.erase(it);
    // The pair's pace is kept while one of it waits; one that comes later
    // waits its own time.
    if (waiting.empty()) g_candidates.erase(pair);
    return true;
}

// A client's send connections that confirmed the server's message and
// carried no packet the filter passes yet, by sequence number (in the order
// they came), with when they came: nothing tells them from anybody's, and a
// silent one would wait for its idle limit. None ends another: one that has
// waited ARKEM_GW_CLEAR_TURN_MS while ARKEM_GW_CLEAR_UNPROVEN_MAX newer ones
// of its client wait too ends quietly by itself (UnprovenOverstays), so a
// client's new connection keeps its place for that time whatever comes after
// it; the first packet that passes makes one a candidate.
std::map<std::string, std::map<uint64_t, std::chrono::steady_clock::time_point>> g_unproven;

uint64_t NameUnproven(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_injector_mutex);
    g_unproven[key][++g_injector_seq] = std::chrono::steady_clock::now();
    return g_injector_seq;
}

// Whether the connection seq of the client key has waited its time with
// enough newer ones of its client waiting behind it.
bool UnprovenOverstays(const std::string& key, uint64_t seq) {
    std::lock_guard<std::mutex> lock(g_injector_mutex);
    const auto it = g_unproven.find(key);
    if (it == g_unproven.end()) return false;
    const auto me = it->second.find(seq);
    if (me == it->second.end()) return false;
    if (std::chrono::steady_clock::now() - me->second < std::chrono::milliseconds(ARKEM_GW_CLEAR_TURN_MS)) return false;
    size_t newer = 0;
    for (auto r = it->second.rbegin(); r != it->second.rend() && r->first > seq; ++r)
        if (++newer >= ARKEM_GW_CLEAR_UNPROVEN_MAX) return true;
    return false;
}

// Whether it was still waiting (not ended for a newer one).
bool DropUnproven(const std::string& key, uint64_t seq) {
    std::lock_guard<std::mutex> lock(g_injector_mutex);
    auto it = g_unproven.find(key);
    if (it == g_unproven.end()) return false;
    const bool was = it->second.erase(seq) != 0;
    if (it->second.empty()) g_unproven.erase(it);
    return was;
}

// Whether a candidate since `since` is admitted now; it ends quietly once
// it has waited limit seconds beyond twice its time (its own, and the pace
// of another kind's turn before it).
bool CandidateAdmitted(const std::string& key, uint64_t seq, std::chrono::steady_clock::time_point since,
                       int64_t limit) {
    const auto waited = std::chrono::steady_clock::now() - since;
    const auto time = std::chrono::milliseconds(ARKEM_GW_CLEAR_TURN_MS);
    if (waited < time) return false;
    if (DropCandidate(key, seq, true)) return true;
    if (waited > 2 * time + std::chrono::seconds(limit)) throw QmExit(QMSK_EXIT_LIMIT_AUTH);
    return false;
}

// A receive candidate's wait, in steps of 50 ms that look for its peer's
// hang-up and its stop request.
void AwaitDeviceAdmission(QmSocket& s, QmThread* t, int sock, const std::string& key, const std::string& kind,
                          int64_t limit, uint64_t& seq) {
    seq = NameCandidate(key, t, kind);
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        if (t->GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
        if (CandidateAdmitted(key, seq, since, limit)) {
            seq = 0;
            return;
        }
        pollfd p{sock, POLLRDHUP, 0};
        if (s.PollStep(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A debug row of a loop: where its connection writes them (the server's
// send connection holds them until it is admitted).
using GwDebugRow = std::function<void(const QmInfo& info, bool extended)>;

// The per-packet rows of the extended debug log.
void PacketDebugRows(QmIp& ip, const char* prot_row, const uint8_t* packet, size_t len, const GwDebugRow& debug) {
    ip.Init(packet, len);
    ip.Parse(false, true);
    QmInfo info;
    info.AddRow(prot_row, static_cast<int>(ip.m_prot));
    info.AddRow("m_len", static_cast<int>(ip.m_len));
    info.AddRow("m_src", QmIp::IpUint32ToStr(ip.m_src, false));
    info.AddRow("m_dst", QmIp::IpUint32ToStr(ip.m_dst, false));
    debug(info, true);
    ip.Clear();
}

// The debug rows of a packet of the peer that does not reach the host: its
// destination under the row's name, its source and its protocol.
QmInfo DroppedRows(const std::string& row, const uint8_t* packet) {
    uint32_t src = 0, dst = 0;
    std::memcpy(&src, packet + 12, 4);
    std::memcpy(&dst, packet + 16, 4);
    QmInfo info;
    info.AddRow(row.c_str(), QmIp::IpUint32ToStr(dst, true));
    info.AddRow("m_src", QmIp::IpUint32ToStr(src, true));
    info.AddRow("m_prot", static_cast<int>(packet[9]));
    return info;
}

// The "fragmentation needed" are limited as a router limits its ICMP
// errors: a token bucket of the side, which its connections share (a
// process runs one side); a too-big packet past it is dropped and counted
// unanswered.
QmTokenBucket& FragNeededBucket() {
    static QmTokenBucket bucket(QmMtuBook::kAnswerRate, QmMtuBook::kAnswerBurst);
    return bucket;
}

// A packet of the peer too big for its path (the MTU the connection's book
// knows toward its destination: the device it leaves by, a route's MTU, a
// path MTU the host learned), which may not be fragmented and which the
// host never saw: the side answers as a router on the path would, with
// "fragmentation needed" back to the sender (through the tunnel, as the
// host routes it), so that path MTU discovery finds the size. An answer the
// host refuses is only told in the debug log: the packet is counted already.
void AnswerTooBig(QmSocket& s, const QmSocket::IpPiece& p, uint16_t mtu, const std::string& row) {
    const std::vector<uint8_t> answer = GwFragNeeded(p.data, p.len, mtu);
    if (answer.empty()) return;
    try {
        s.SendIp(s.GetRawSock(), answer.data(), answer.size());
    } catch (const QmErr& e) {
        if (!LogFileGlobal.GetDebugLog()) return;
        QmInfo info = DroppedRows(row, answer.data());
        info.AddRow("errno", e.err_code);
        LogFileGlobal.PrintDebugLogFile(info);
    }
}

}  // namespace

// Cuts one receive and injects its whole packets; those before a malformed
// header still leave.
template <class Flush>
void CutAndInject(QmErr& err, std::vector<uint8_t>& remainder, std::vector<uint8_t>& bytes, const GwInject& inject,
                  Flush& flush) {
    try {
        CutGwStream(err, remainder, bytes, inject);
    } catch (...) {
        flush();
        throw;
    }
    flush();
}

// What the server's send connection adds to its loop while it is not yet
// admitted: its admission, which the first packet that the filter passes
// makes, and where its debug rows go meanwhile. A client's loop has neither.
struct GwLoopHooks {
    std::function<void()> first_packet;
    GwDebugRow debug;
    // Runs before every wait for the peer's bytes and after every empty
    // step of it: every 50 ms while waiting says so, else every second.
    std::function<void()> tick;
    std::function<bool()> waiting;
};

// Waits for the peer's bytes as the idle limit allows; with a tick, in
// slices of a second (of 50 ms while the hooks say they wait), the tick run
// before the wait and after each empty slice, so that its time comes on
// time.
static void AwaitPeerBytes(QmSocket& s, QmThread& t, int sock, const GwLoopHooks& hooks) {
    if (!hooks.tick) {
        s.RecvIdleWait(sock, &t.m_signal_stop);
        return;
    }
    hooks.tick();
    while (!s.HasRecvRest(sock)) {
        if (t.GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
        if (hooks.waiting && hooks.waiting()) {
            // Bytes, or the peer's end, are read as any are.
            pollfd p{sock, POLLIN, 0};
            if (s.PollStep(&p, 1, 0) > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s.TestLimitInactive();
            hooks.tick();
            continue;
        }
        bool is_close = false;
        if (s.RecvPollFor(sock, is_close, 1)) {
            if (is_close) throw QmExit(QMSK_EXIT_CLOSE_CONNECT);
            break;
        }
        s.TestLimitInactive();
        hooks.tick();
    }
    // Input starts a new idle period.
    s.ClearBeginTimeForInactive();
}

// The packet receiving loop of a connection that carries the peer's packets:
// each whole packet goes out through the raw socket to its own destination.
// Ends only by an exception (stop request, peer's close, malformed stream).
static void GwRecvLoop(QmErr& err, QmThreadConn& conn, QmThread& t, int sock, QmDev& own, const char* prefix,
                       bool debug_len, const std::string& pair, uint64_t& dropped, const GwLoopHooks& hooks = {}) {
    QmSocket& s = conn.m_socket;
    const GwDebugRow debug = hooks.debug ? hooks.debug : [](const QmInfo& info, bool extended) {
        LogFileGlobal.PrintDebugLogFile(info, extended);
    };
    std::function<void()> first_packet = hooks.first_packet;
    // The bytes of an incomplete packet, for the next receive.
    std::vector<uint8_t> remainder;
    // The per-packet debug rows' scratch.
    QmIp debug_ip;
    const std::string len_row = std::string(prefix) + ":len_ip";
    const std::string prot_row = std::string(prefix) + ":GetIpLen.m_prot";
    const std::string drop_row = std::string(prefix) + ":drop.m_dst";
    const std::string refused_row = std::string(prefix) + ":refused.m_dst";
    const std::string answer_row = std::string(prefix) + ":frag_needed.m_dst";
    // The peer's announcement as it stood when the last bytes arrived.
    GwPeerNetsPtr peer;
    // The packets of one receive leave together once it is cut; they point
    // into the received bytes, which stay until the next receive.
    std::vector<QmSocket::IpPiece> ready;
    // A packet the host's IP layer turns away is the peer's loss alone, as
    // on any router: it is counted and the tunnel goes on; its sender hears
    // of one too big for the path.
    QmSocket::IpRefused refused = [&](const QmSocket::IpPiece& p, int error, uint16_t mtu) {
        ++dropped;
        if (mtu != 0) AnswerTooBig(s, p, mtu, answer_row);
        if (!LogFileGlobal.GetDebugLog()) return;
        QmInfo info = DroppedRows(refused_row, p.data);
        info.AddRow("errno", error);
        debug(info, false);
    };
    // The MTU toward each destination, known without a system call per
    // packet: a too-big packet is taken out before its batch goes.
    QmMtuBook mtu_book(&FragNeededBucket());
    auto flush = [&] {
        if (!ready.empty()) s.SendIpMany(s.GetRawSock(), ready, refused, &mtu_book);
        ready.clear();
    };
    GwInject inject = [&](const uint8_t* packet, size_t len) {
        if (LogFileGlobal.GetExtDebugLog()) PacketDebugRows(debug_ip, prot_row.c_str(), packet, len, debug);
        if (!GwPeerPacketAllowed(packet, len, own, peer.get())) {
            ++dropped;
            if (LogFileGlobal.GetDebugLog()) {
                QmInfo info = DroppedRows(drop_row, packet);
                info.AddRow("peer_announced", peer ? "1" : "0");
                debug(info, false);
            }
            return;
        }
        if (first_packet) {
            const std::function<void()> admit = std::move(first_packet);
            first_packet = nullptr;
            admit();
        }
        ready.push_back({packet, len});
    };
    std::vector<uint8_t> bytes;
    for (;;) {
        // Bytes that came with the last code are held by the socket: its
        // wait returns at once for them.
        if (t.GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
        AwaitPeerBytes(s, t, sock, hooks);
        s.TlsConnRecv(sock, &t.m_signal_stop, conn.m_krsec, 0, bytes, false);
        t.m_recv_bytes += bytes.size();
        if (remainder.empty() && bytes.empty()) continue;
        peer = GwFindPeerNets(pair);
        if (debug_len && LogFileGlobal.GetDebugLog()) {
            // The server's side tells the length found at every cut.
            GwInject counted = [&](const uint8_t* packet, size_t len) {
                QmInfo info;
                info.AddRow(len_row.c_str(), static_cast<int64_t>(len));
                debug(info, false);
                inject(packet, len);
            };
            CutAndInject(err, remainder, bytes, counted, flush);
            if (!remainder.empty()) {
                QmInfo info;
                info.AddRow(len_row.c_str(), int64_t{0});
                debug(info, false);
            }
        } else {
            CutAndInject(err, remainder, bytes, inject, flush);
        }
    }
}

void QmIpGateway::ThreadGwTlsClientSend() {
    static const QmWorkerSpec kSpec{"Ошибка выполнения потока отправки IP пакетов в TLS шлюзе клиента",
                                    "ThreadGwTlsClientSend", "QmIpGateway::ThreadGwTlsClientSend", kGwClientText,
                                    "debug_gw_send_socket.log"};
    QmThread* t = &m_thread_1;
    QmDev peer;
    bool created = false;
    uint64_t dropped = 0;
    RunClientWorker(
        m_ctx, kSpec, *t,
        [&](QmWorkerRun& run) {
            QmThreadConn& conn = run.conn;
            QmErr& err = run.err;
            QmConfig& c = *m_ctx.config;
            int sock = -1;
            uint64_t len = 0;
            {
                // The server is held to the handshake limit from the dial
                // to its answer, as it holds this side to it: a server that
                // stays silent lets the next pass try again.
                QmRateFloor floor(conn.m_socket, QmPeerLimit(c));
                InitParamThread(m_ctx, err, conn, t, c.gw_client_send_ip, c.gw_client_send_domen,
                                c.gw_client_send_port, c.gw_client_tls_server);
                sock = conn.m_socket.GetSendSock();
                SendThruTlsCode(conn, t, sock, 0);
                len = RecvThruTlsCode(conn, t, sock);
            }
            // The receive worker injects the server's packets: it checks
            // their sources against this announcement.
            RecvDevAndOpenTun(m_host, err, conn, t, sock, len, QmPeerLimit(c), c.gw_client_dev, peer, created,
                              [&] { GwPublishPeerNets(GwClientPairKey(this), GwMakePeerNets(peer)); });
            t->SetStarted(true);
            GwConn gc(conn);
            gc.thread = t;
            gc.peer_dev = &peer;
            gc.dropped = &dropped;
            RelayTunToPeer(gc);
        },
        [&](QmWorkerRun& run) {
            // Its stop record tells the packets its filter refused.
            run.dropped = &dropped;
            if (created)
                EndStep("QmIpGateway::DevTunClose",
                        [&] { m_host.DevTunClose(run.err, m_ctx.config->gw_client_dev, peer); });
        });
}

void QmIpGateway::ThreadGwTlsClientRecv() {
    static const QmWorkerSpec kSpec{"Ошибка выполнения потока получения IP пакетов в TLS шлюзе клиента",
                                    "ThreadGwTlsClientRecv", "QmIpGateway::ThreadGwTlsClientRecv", kGwClientText,
                                    "debug_gw_recv_socket.log"};
    QmThread* t = &m_thread_2;
    uint64_t dropped = 0;
    RunClientWorker(m_ctx, kSpec, *t, [&](QmWorkerRun& run) {
        QmThreadConn& conn = run.conn;
        QmErr& err = run.err;
        QmConfig& c = *m_ctx.config;
        std::string text;
        write_gw_client(c.gw_client_dev, text);
        int sock = -1;
        {
            // As on the send connection: the server's answer comes within
            // the handshake limit of the dial.
            QmRateFloor floor(conn.m_socket, QmPeerLimit(c));
            InitParamThread(m_ctx, err, conn, t, c.gw_client_send_ip, c.gw_client_send_domen,
                            c.gw_client_send_port, c.gw_client_tls_server);
            conn.m_socket.InitRaw(255);
            sock = conn.m_socket.GetSendSock();
            SendThruTlsCode(conn, t, sock, text.size());
            RecvThruTlsCodeTest(err, conn, t, sock, GW_CODE_1);
        }
        SendThruTlsXml(conn, t, sock, text);
        if (LogFileGlobal.GetDebugLog()) {
            QmInfo info;
            info.AddRow("ThreadGwTlsClientRecv:xml_str", text);
            LogFileGlobal.PrintDebugLogFile(info);
        }
        t->SetStarted(true);
        GwRecvLoop(err, conn, *t, sock, c.gw_client_dev, "ThreadGwTlsClientRecv", false, GwClientPairKey(this),
                   dropped);
    }, [&](QmWorkerRun& run) {
        // Its stop record always tells the packets it refused.
        run.dropped = &dropped;
    });
}

// One connection of the server as its steps share it: the worker's run,
// the peer as the records name it, and what its end steps undo.
struct GwServed {
    GwServed(QmThread& record, int sock, uint64_t slot) : t(&record), sock(sock), slot(slot) {}
    QmWorkerRun* run = nullptr;
    QmThread* t;
    int sock;
    uint64_t slot;
    // The admitted owner (empty with TLS off), the peer's address, the
    // key of the client's pair and the connection's name in records.
    std::string subject;
    std::string host;
    std::string pair;
    std::string name;
    QmDev peer;
    bool created = false;
    GwPeerNetsPtr published;
    uint64_t injector = 0;
    // Its candidacy for the turn without TLS, and when it began; a receive
    // connection's for its device.
    uint64_t candidate = 0;
    uint64_t device_candidate = 0;
    // A send connection's place among its client's that carried no packet
    // that passes yet.
    uint64_t unproven = 0;
    std::chrono::steady_clock::time_point candidate_since{};
    uint64_t dropped = 0;
};

namespace {

// The opening of a server's connection up to its first code, which tells
// which connection of its pair the client opens: with TLS, the handshake
// and the owner's admission first. All of it keeps one rate floor from
// the start of the worker, TLS on or off: a peer that stays silent, or
// trickles, at any point of it is ended as a silent one is (a quiet end, or
// with TLS on an admitted connection's end) and holds its worker no longer.
uint64_t OpenServerConn(const QmConfig& c, GwServed& sv) {
    QmThreadConn& conn = sv.run->conn;
    QmErr& err = sv.run->err;
    ServerAdmission& gate = *sv.run->gate;
    QmThread* t = sv.t;
    uint64_t first = 0;
    {
        QmRateFloor floor(conn.m_socket, QmPeerLimit(c));
        conn.m_socket.TlsServerAuth(&t->m_signal_stop, conn.m_krsec, true);
        std::vector<uint8_t> cert;
        conn.m_socket.TlsServerAuthCert(conn.m_krsec, cert);
        QmOwner owner;
        if (!c.tls_turn_off) owner = get_owner_from_der_cert(cert);
        sv.subject = owner.text;
        gate.Report([t, subject = sv.subject, slot = sv.slot] {
            PrintStartThread(t, "Владелец сертификата", subject.c_str(), true, slot);
        });
        if (!c.tls_turn_off) {
            uint64_t index = 0;
            if (!find_owner_in_admit(c.gw_admit, owner, index)) {
                err.mess_2 = "В списке допущенных нет имени владельца сертификата клиента";
                err.func_2 = "find_subject_in_admit";
                err.opt_param = owner.Escaped();
                throw QmErr(err);
            }
            gate.Admit();
        }
        first = RecvThruTlsCode(conn, t, sv.sock);
    }
    uint16_t port = 0;
    PeerOf(sv.sock, sv.host, port);
    sv.pair = GwServerPairKey(sv.host, sv.subject);
    sv.name = ConnName(sv.slot, sv.host, port);
    // Either way the client waits for the server's answer to its first
    // code before it sends anything more.
    if (conn.m_socket.HasRecvRest(sv.sock)) {
        err.mess_2 = "Клиент передал данные до ответа сервера";
        err.func_2 = "(recv_bytes > 8)";
        throw QmErr(err);
    }
    return first;
}

}  // namespace

// The connections that carry a client's packets to this server are known
// by the client's pair within this gateway.
std::string QmIpGateway::InjectorKey(const GwServed& sv) const {
    return std::to_string(reinterpret_cast<uintptr_t>(this)) + " " + sv.pair;
}

void QmIpGateway::ThreadGwTlsServer(int sock, uint64_t slot, QmThread& record) {
    static const QmWorkerSpec kSpec{"Ошибка выполнения потока TLS шлюза сервера", "ThreadGwTlsServer",
                                    "QmIpGateway::ThreadGwTlsServer", kServerText, "debug_gw_socket.log"};
    GwServed sv(record, sock, slot);
    // Without TLS there is no owner to admit: a connection is admitted once
    // its opening passed (the peer's device message read and its values
    // taken, or its confirmation of ours), and what fails before is a
    // refusal.
    RunPoolWorker(
        m_ctx, m_pool.m_refusals, kSpec, sock, slot, record, false,
        [&](QmWorkerRun& run) {
            sv.run = &run;
            const uint64_t first = OpenServerConn(*m_ctx.config, sv);
            if (first != 0) {
                ServeRecvConn(sv, first);
            } else {
                ServeSendConn(sv);
            }
        },
        [&](QmWorkerRun& run) {
            if (sv.injector != 0) DropInjector(InjectorKey(sv), sv.injector);
            if (sv.unproven != 0) DropUnproven(InjectorKey(sv), sv.unproven);
            if (sv.candidate != 0) DropCandidate(InjectorKey(sv), sv.candidate);
            if (sv.device_candidate != 0) DropCandidate(InjectorKey(sv), sv.device_candidate);
            if (sv.published) GwWithdrawPeerNets(sv.pair, sv.published.get());
            if (sv.created)
                EndStep("QmIpGateway::DevTunClose",
                        [&] { m_host.DevTunClose(run.err, m_ctx.config->gw_server_dev, sv.peer); });
        });
}

void QmIpGateway::ServeRecvConn(GwServed& sv, uint64_t len) {
    // Receive connection: the client's message, then our packets.
    QmThreadConn& conn = sv.run->conn;
    ServerAdmission& gate = *sv.run->gate;
    QmConfig& c = *m_ctx.config;
    QmThread* t = sv.t;
    if (LogFileGlobal.GetDebugLog()) {
        QmInfo info;
        info.AddRow("ThreadGwTlsServer:++++++len_xml", static_cast<int64_t>(len));
        gate.Debug(info, false);
    }
    // The peer is the admitted owner, or with TLS off the address: its own
    // live connection gives the device up to this one, the newest of them.
    GwConnRef me;
    me.identity = c.tls_turn_off ? "address " + sv.host : "owner " + sv.subject;
    me.name = sv.name;
    me.end = [t] { t->EndAtOnce(); };
    me.age = t->m_age;
    me.stopped = [t] { return t->GetSignalStop(); };
    // The client's send connection injects its packets: it checks
    // their sources against this announcement.
    RecvDevAndOpenTun(
        m_host, sv.run->err, conn, t, sv.sock, len, QmPeerLimit(c), c.gw_server_dev, sv.peer, sv.created,
        [&] {
            sv.published = GwMakePeerNets(sv.peer);
            GwPublishPeerNets(sv.pair, sv.published);
        },
        [&] {
            if (!gate.Admitted())
                AwaitDeviceAdmission(conn.m_socket, t, sv.sock, InjectorKey(sv), "device " + sv.peer.device,
                                     QmPeerLimit(c), sv.device_candidate);
            gate.Admit();
        },
        &me);
    GwConn gc(conn);
    gc.is_server = true;
    gc.thread = t;
    gc.peer_dev = &sv.peer;
    gc.dropped = &sv.dropped;
    sv.run->dropped = &sv.dropped;
    RelayTunToPeer(gc);
}

namespace {

// The hooks of the server's send connection, whose pair is known by key.
GwLoopHooks SendConnHooks(GwServed& sv, const std::string& key, int64_t limit) {
    // The newest connection of the client's pair injects its packets; an
    // older one is ended, a newer one holds the turn already. Only an
    // admitted connection takes the turn; without TLS, its candidacy
    // (NameCandidate) admits it, and what it does before (garbage, its
    // close, silence, a newer candidate) is a refusal or a quiet end.
    ServerAdmission& gate = *sv.run->gate;
    QmThread* t = sv.t;
    GwLoopHooks hooks;
    const auto take_turn = [&sv, &gate, t, key] {
        gate.Admit();
        sv.injector = RegisterInjector(key, t, sv.name);
        if (sv.injector == 0) {
            QmGiveWay("Соединение заменено более новым соединением того же клиента",
                      {{"Соединение", qm_escape_control(sv.name)}});
        }
    };
    hooks.debug = [&gate](const QmInfo& info, bool extended) { gate.Debug(info, extended); };
    if (gate.Admitted()) {
        take_turn();
        return hooks;
    }
    // Until its first packet that passes, it is one of its client's
    // connections that carried none (NameUnproven), which looks every 50 ms
    // whether it has overstayed.
    sv.unproven = NameUnproven(key);
    hooks.first_packet = [&sv, t, key] {
        const bool kept = DropUnproven(key, sv.unproven);
        sv.unproven = 0;
        if (!kept) throw QmExit(QMSK_EXIT_SIGNAL);
        sv.candidate = NameCandidate(key, t);
        if (sv.candidate == 0) throw QmExit(QMSK_EXIT_SIGNAL);
        sv.candidate_since = std::chrono::steady_clock::now();
    };
    hooks.waiting = [&sv] { return sv.candidate != 0 || sv.unproven != 0; };
    hooks.tick = [&sv, take_turn, key, limit] {
        if (sv.unproven != 0 && UnprovenOverstays(key, sv.unproven)) throw QmExit(QMSK_EXIT_SIGNAL);
        if (sv.candidate == 0 || !CandidateAdmitted(key, sv.candidate, sv.candidate_since, limit)) return;
        sv.candidate = 0;
        take_turn();
    };
    return hooks;
}

}  // namespace

void QmIpGateway::ServeSendConn(GwServed& sv) {
    // Send connection: our message, then the client's packets.
    QmThreadConn& conn = sv.run->conn;
    QmErr& err = sv.run->err;
    QmConfig& c = *m_ctx.config;
    QmThread* t = sv.t;
    const int sock = sv.sock;
    std::string text;
    write_gw_client(c.gw_server_dev, text);
    uint64_t code = 0;
    {
        // The confirmation is awaited like a device message; nothing
        // of the host (the raw socket) is set up before it.
        QmRateFloor floor(conn.m_socket, QmPeerLimit(c));
        SendThruTlsCode(conn, t, sock, text.size());
        // What the client sent after it stays with the socket for
        // the packet loop.
        code = RecvThruTlsCode(conn, t, sock);
    }
    if (code != GW_CODE_1) {
        err.mess_2 = "Некорректный код подтверждения получения количества XML данных";
        err.func_2 = "code != GW_CODE_1";
        err.num_param = static_cast<int64_t>(code);
        throw QmErr(err);
    }
    ServerAdmission& gate = *sv.run->gate;
    GwLoopHooks hooks = SendConnHooks(sv, InjectorKey(sv), QmPeerLimit(c));
    // Without TLS the host's raw socket is opened for the first packet that
    // passes the filter: a connection that carries none holds none.
    if (hooks.first_packet) {
        hooks.first_packet = [&conn, candidacy = std::move(hooks.first_packet)] {
            candidacy();
            conn.m_socket.InitRaw(255);
        };
    } else {
        conn.m_socket.InitRaw(255);
    }
    SendThruTlsXml(conn, t, sock, text);
    if (LogFileGlobal.GetDebugLog()) {
        QmInfo info;
        info.AddRow("ThreadGwTlsServer:len_xml", int64_t{0});
        info.AddRow("ThreadGwTlsServer:xml_str", text);
        gate.Debug(info, false);
    }
    sv.run->dropped = &sv.dropped;
    try {
        GwRecvLoop(err, conn, *t, sock, c.gw_server_dev, "ThreadGwTlsServer", true, sv.pair, sv.dropped, hooks);
    } catch (...) {
        // A candidate whose time has come as its connection ends was
        // admitted: its end is its own record. One ended (by STOP, or by a
        // newer candidate) takes no turn.
        if (hooks.tick && !t->GetSignalStop()) {
            try {
                hooks.tick();
            } catch (const QmExit&) {
                // An overstaying one ends as it was ending anyway.
            }
        }
        throw;
    }
}
