#pragma once
// QmServiceCtx: what every subsystem of a profile's service needs of the
// service itself, and nothing more: the profile's settings, the crypto
// binding that every connection copies, and whether the service is asked to
// stop. The service object owns one and fills it; the relays, the gateways
// and the file gateway take it by reference, so none of them depends on the
// service object or on each other.
//
// Beside the fields, the few steps that only need them: the checks before
// a TLS connection, a socket set up as the profile sets it, and a sleep that
// STOP cuts short.

#include <cstdint>
#include <functional>
#include <string>

#include "qm_err.h"
#include "qm_file.h"
#include "qm_krsec.h"
#include "qm_model.h"
#include "qm_socket.h"

struct QmServiceCtx {
    // The profile's settings of the current run; null before a profile is
    // loaded.
    QmConfig* config = nullptr;
    // The crypto binding loaded for the profile. A connection works on its
    // own copy of it (CopyKrsec), never on this one.
    QmKrsec* krsec = nullptr;
    // True when STOP has been asked for (looked at by the main thread's
    // waits: accept loops, a client's supervision, a single-file transfer);
    // the service then ends its run. Unset: never.
    std::function<bool()> stop_requested;

    bool StopRequested() const { return stop_requested && stop_requested(); }
    // Sleeps the given seconds in slices, looking for STOP after each;
    // true when STOP came.
    bool Sleep(uint32_t seconds) const;

    // A socket as the profile sets it, whatever it is for (a listener, a
    // worker's connection, a sender's): its debug log, named debug_file in
    // the log folder, when the profile's debug log is on; clear text when
    // TLS is switched off; the receive and send timeouts; the handshake
    // limit; the idle limit (minutes) and the age limit (hours) in seconds.
    void PrepareSocket(QmSocket& sock, const char* debug_file) const;

    // The checks made before a TLS connection is opened or a configured
    // peer is dialled. Each completes the caller's error record (its
    // headline and name) and throws a copy of it.
    void TestInitCryptoCtx(QmErr& err, bool need_key) const;
    void TestConfigTlsClient(QmErr& err, const std::string& ip, const std::string& domen, uint16_t port,
                             const std::string& tls_server) const;
};

// A debug log for file in folder when debug_log is on; with config, it
// rotates over the profile's size limit with the version record first.
void QmSetDebugLog(QmFile& file, const QmConfig* config, bool debug_log, bool ext_debug_log,
                   const std::string& folder, const std::string& file_name);
void QmSetDebugLog(QmDebugLog& file, const QmConfig* config, bool debug_log, bool ext_debug_log,
                   const std::string& folder, const std::string& file_name);

// The address to dial: ip when set, else the first address of domen; an
// error (through err) when neither gives one.
std::string QmIpFromIpAndDomen(QmErr& err, QmSocket& sock, const std::string& ip, const std::string& domen);
