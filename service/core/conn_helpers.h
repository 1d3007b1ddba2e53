#pragma once
// What every connection worker does with its one connection: its thread id,
// its start and stop records, the judgement of a session end, the client
// side of a connection (address, connect, TLS handshake) for every client
// of the service, and 8-byte codes and XML texts through the TLS session
// with the worker's byte counters.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/qm_thread.h"
#include "core/qm_thread_conn.h"
#include "core/refusals.h"
#include "core/service_ctx.h"
#include "qm_err.h"

void SetThreadId(QmThread* t);
void PrintStartThread(QmThread* t, const char* title, const char* text, bool with_number, uint64_t number);
// The IP gateway's relaying workers tell how many packets they dropped
// (dropped): refused by their filter, or turned away by the host.
void PrintStopThread(QmThread* t, const char* text, bool with_number, uint64_t number,
                     const uint64_t* dropped = nullptr);
// An ordinary end of a session (codes 1 to 7) passes; any other code is a
// fault of the program, thrown through err.
void TestExitCode(QmErr& err, const QmExit& et);
[[noreturn]] void ThrowStop();

// The start of every worker: id, start record, the connection's debug
// log, TLS switch, limits and its own copy of the crypto binding. A pooled
// worker's start record carries its slot and goes through its connection's
// admission (gate), whose debug rows wait for it from the first one.
void InitParamThread(const QmServiceCtx& ctx, QmErr& err, QmThreadConn& conn, QmThread* t, const char* text,
                     const char* debug_file, const uint64_t* slot = nullptr, ServerAdmission* gate = nullptr);
// The client side of the connection: a fresh socket dialled to the server
// (QmDialServer) with the worker's stop request.
void InitParamThread(const QmServiceCtx& ctx, QmErr& err, QmThreadConn& conn, QmThread* t, const std::string& ip,
                     const std::string& domen, uint16_t port, const std::string& tls_server);

// The server that a client of the service dials.
struct QmDial {
    // Its address; when empty, the first address of domen.
    std::string ip;
    std::string domen;
    uint16_t port = 0;
    // The name its TLS certificate must carry.
    std::string tls_server;
    // False: no TLS handshake (the single-file transfer's plain send).
    bool tls = true;
    // A server that cannot be reached is the error below, for a caller
    // that has no second attempt (a relay); otherwise it ends as the
    // socket layer ends it, for callers that try again.
    bool unreached_is_error = false;
};

// Every client of the service (a gateway's or file client's worker, the
// client relay, the single-file sender) dials here: sct, made by Init,
// connects to the server and, with TLS, makes the client handshake in
// session, its waits watching signal. It ends in one of two ways: a
// connection that never came about is QmExit 3 (not connected), and any
// handshake that fails, or that ran out of time, is err completed with the
// reason, the address and port dialled (opt_param, uint32_param), the
// server's name (str_param), the connection's error (uint32_2_param, and
// in words with the address and port in err_description) and the session's
// own error (err_code, and the whole error nested). The address dialled.
std::string QmDialServer(const QmServiceCtx& ctx, QmErr& err, QmSocket& sct, QmKrsec& session, QmSignal* signal,
                         const QmDial& to);

// The grace of a wait on a peer that has no limit of its own (a relay's
// handshake, a gateway's opening codes and messages, a file, the answers to
// a file sent): the profile's handshake limit, or QM_DEFAULT_PEER_LIMIT
// seconds when it sets none. A rate floor (QmRateFloor) holds the peer to it.
inline constexpr int64_t QM_DEFAULT_PEER_LIMIT = 60;
int64_t QmPeerLimit(const QmConfig& config);

// A connection that gives way to a newer one of its own peer (a takeover
// that a newer connection won, or an older connection come late): the peer
// is served by the newer one, so this is an ordinary end (QmExit 2), told
// by one record in the main log, text with the rows given; never an error.
[[noreturn]] void QmGiveWay(const char* text, std::initializer_list<std::pair<const char*, std::string>> rows);

void SendThruTlsCode(QmThreadConn& conn, QmThread* t, int sock, uint64_t code);
uint64_t RecvThruTlsCode(QmThreadConn& conn, QmThread* t, int sock);
void SendThruTlsXml(QmThreadConn& conn, QmThread* t, int sock, const std::string& xml);
void RecvThruTlsXml(QmThreadConn& conn, QmThread* t, int sock, uint64_t size, std::vector<uint8_t>& data);
// A code that must be test_code; any other is refused with its verdict text.
void RecvThruTlsCodeTest(QmErr& err, QmThreadConn& conn, QmThread* t, int sock, uint64_t test_code);
