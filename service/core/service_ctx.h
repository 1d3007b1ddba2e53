#pragma once
// QmServiceCtx: what every subsystem of a profile's service needs of the
// service itself, and nothing more: the profile's settings, the crypto
// binding that every connection copies, and the word of the signal file
// that ends the run, once read. The service object owns one and fills it; the relays, the gateways
// and the file gateway take it by reference, so none of them depends on the
// service object or on each other.
//
// Beside the fields, the few steps that only need them: the checks before
// a TLS connection, a socket set up as the profile sets it, and a sleep that
// STOP cuts short.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "qm_err.h"
#include "qm_file.h"
#include "qm_krsec.h"
#include "qm_model.h"
#include "qm_socket.h"

// What a run has read of the service's stop signal: nothing, STOP, or in
// cluster mode SUSPEND, which ends a run as STOP does and then leaves the
// service waiting for PROCEED.
enum class QmStopWord { kNone, kStop, kSuspend };

struct QmServiceCtx {
    // The profile's settings of the current run; null before a profile is
    // loaded.
    QmConfig* config = nullptr;
    // The crypto binding loaded for the profile. A connection works on its
    // own copy of it (CopyKrsec), never on this one.
    QmKrsec* krsec = nullptr;
    // Takes at most one word from the service's input signal file and says
    // whether it ends the run (STOP, or SUSPEND in cluster mode); any other
    // word is taken and dropped. Set by the service; unset: the service has
    // no signal file.
    std::function<QmStopWord()> read_stop_word;

    // True once the run has read a word that ends it. Every wait of the
    // service asks here (accept loops, a client's supervision, a transfer,
    // the actions, the sleep between passes); the signal file is read only
    // until the word is known, and reading it changes nothing else.
    bool StopRequested() const;
    // The word the run has read, without a look at the signal file.
    QmStopWord StopWord() const { return m_stop_word.load(); }
    // A new run starts with nothing read.
    void ForgetStop() { m_stop_word.store(QmStopWord::kNone); }
    // Sleeps the given seconds in slices of slice seconds (the run's 8, or 1
    // for a pause that STOP must cut short within a second), looking for
    // STOP after each; true when STOP came.
    bool Sleep(uint32_t seconds, uint32_t slice = 8) const;

    // Runs lookups (name look-ups, QmSocket::GetIps) on a socket of their
    // own whose waits end as a connect's of the profile would: each look-up
    // at the send timeout, and all of them at STOP within a second, which
    // answers false.
    bool LookUp(const std::function<void(QmSocket&)>& lookups) const;

    // A socket as the profile sets it, whatever it is for (a listener, a
    // worker's connection, a sender's): its debug log, named debug_file in
    // the log folder, when the profile's debug log is on; clear text when
    // TLS is switched off; the receive and send timeouts; the handshake
    // limit; the idle limit (minutes) and the age limit (hours) in seconds.
    void PrepareSocket(QmSocket& sock, const char* debug_file) const;

    // The checks made before a TLS connection is opened or a configured
    // peer is dialled. Each completes the caller's error record (its
    // headline and name) and throws a copy of it. TestConfigTlsClient looks
    // the server's name up (at most the send timeout) and answers false
    // when STOP came meanwhile: the caller ends as on STOP.
    void TestInitCryptoCtx(QmErr& err, bool need_key) const;
    bool TestConfigTlsClient(QmErr& err, const std::string& ip, const std::string& domen, uint16_t port,
                             const std::string& tls_server) const;

private:
    mutable std::atomic<QmStopWord> m_stop_word{QmStopWord::kNone};
};

// Sleeps seconds in slices of slice seconds (the last one shorter) and calls
// look after each: true as soon as look is, false when the time is over.
// Every sleep that a stop request cuts short is this one.
bool QmSleepLooking(uint32_t seconds, const std::function<bool()>& look, uint32_t slice = 8);

// A debug log for file in folder when debug_log is on; with config, it
// rotates over the profile's size limit with the version record first.
void QmSetDebugLog(QmFile& file, const QmConfig* config, bool debug_log, bool ext_debug_log,
                   const std::string& folder, const std::string& file_name);
void QmSetDebugLog(QmDebugLog& file, const QmConfig* config, bool debug_log, bool ext_debug_log,
                   const std::string& folder, const std::string& file_name);

// The address to dial: ip when set, else the first address of domen; an
// error (through err) when neither gives one.
std::string QmIpFromIpAndDomen(QmErr& err, QmSocket& sock, const std::string& ip, const std::string& domen);
