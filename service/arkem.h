#pragma once
// Arkem: the service object of arkemd. One instance per process, on the
// stack of main; it holds what is the service's own: the context with the
// selected profile, the signal and pid files, the state of the start
// conditions, the crypto binding, and one object of each subsystem.
//
// One header, one source file per topic (arkem.cpp, run_loop.cpp,
// actions.cpp, ...); the blocks below follow the topics. The single-file
// transfer (m_transfer, service/transfer/), the TLS relays (m_relays,
// service/relay/), the IP gateway (m_ipgw, service/ipgw/) and the file
// gateway (m_fgw, service/filegw/) are objects of their own, each with its
// workers and its start record behind a narrow door: run (the start record,
// then the service until STOP), stop (its workers) and clear (a new run).
// The run loop starts them through it.

#include <cstdint>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include "core/block_stream.h"
#include "qm_err.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_ip.h"
#include "qm_krsec.h"
#include "qm_messages.h"
#include "qm_model.h"
#include "qm_socket.h"
#include "core/qm_thread.h"
#include "core/pool.h"
#include "core/service_ctx.h"
#include "core/worker_kind.h"
#include "filegw/file_gateway.h"
#include "ipgw/ip_gateway.h"
#include "relay/tls_relays.h"
#include "core/refusals.h"
#include "transfer/file_transfer.h"

class Arkem {
public:
    Arkem();
    Arkem(const Arkem&) = delete;
    Arkem& operator=(const Arkem&) = delete;
    Arkem(Arkem&&) = delete;
    Arkem& operator=(Arkem&&) = delete;

    // ---- service object: shared small operations (arkem.cpp) --------------
    void Clear(bool release_crypto);
    bool GetSaveErrorFile(std::string& path);
    bool IsClusterMode();
    // Takes at most one word from the input signal file: STOP, or SUSPEND in
    // cluster mode, ends the run; any other word is taken and dropped. The
    // context (m_ctx) is the only one that asks, and remembers the word.
    QmStopWord ReadStopWord();
    void DelSignal();
    void WriteToLog(const std::string& title, const std::string& value, bool second, const std::string& title2,
                    const std::string& value2);

    // ---- start-up and process control ---------------------------------------
    void Init(int argc, char** argv);
    void Reloading();
    bool Fork();
    void RunExt();
    void RunExtInit();
    void RunExtFinish();
    // Cluster mode: waits for PROCEED (true) or STOP (false).
    bool WaitClusterWord();
    void DeletePidQuietly();

    // ---- run loop and start conditions --------------------------------------
    void Run();
    void RunInit();
    void RunFinish();
    bool IsTimeToStart();

    // ---- run loop: the steps of one pass (run_loop.cpp) --------------------
    void RunPass();
    // A long-lived service: start writes its start record and runs it.
    void RunService(const std::function<void()>& start);
    // Stops and frees the workers of every subsystem's pool that has any.
    void StopPool();
    void SaveLastError(const QmErr& err);

    // ---- actions --------------------------------------------------------------
    void HandlerActions();
    void ExecuteConsoleAction(const QmConsole& console);
    void ExecuteSendAction(const QmSend& send);
    void ExecuteCopyAction(const QmCopy& copy);
    void ExecuteRunprogAction(const QmRunprog& runprog);
    void ExecuteExistAction(const QmExist& exist);
    bool IsExistFile(const std::string& path, const std::string& content);


public:
    // What the service's subsystems get of it; filled by the constructor
    // (the crypto binding, the reader of the stop word) and by the profile's
    // start (the settings). It also holds the stop word that the run read
    // (STOP, or SUSPEND in cluster mode).
    QmServiceCtx m_ctx;
    // This pass is the run's last: a one-time timer fired, or a long-lived
    // service returned or failed. A stop word read is the context's, not
    // this.
    bool m_stop = false;
    QmContext m_context;
    // The context's settings under the name the service's own steps use.
    QmConfig*& m_config = m_ctx.config;
    QmFile m_signal;
    std::string m_socket_name;
    int32_t m_base_hour = 0;
    int32_t m_base_minute = 0;
    time_t m_first_time = 0;
    int64_t m_period = 0;
    // The single-file transfer: the sends of SEND actions, and the listener
    // of a file received over the network with the file it receives, which
    // only it ever drops.
    QmFileTransfer m_transfer{m_ctx};
    bool m_modify_seen = false;
    uint32_t m_modify_crc = 0;
    QmKrsec m_krsec;
    // The file gateway, server or client side, with its workers; its work
    // folders lie below the service's tmp folder.
    QmFileGateway m_fgw{m_ctx, m_context.dir_tmp, m_context.use_id};
    // The IP gateway, client or server side, with its workers.
    QmIpGateway m_ipgw{m_ctx};
    // The TLS relays, client or server side, with their workers.
    QmTlsRelays m_relays{m_ctx};
};
