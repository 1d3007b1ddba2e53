#pragma once
// QmFileTransfer: one file sent to another service over TCP or TLS, or
// received from one: a header record, then every block of the file followed
// by its CRC record, each one framed message. The blocks travel through the
// block stream (block_stream.h), which the file gateway shares, as it shares
// the per-message steps.
//
// The receiver keeps the second code of a header or CRC record until the
// record has passed its checks (hold_second), then answers it with
// AnswerSecondCode: 0 when it passed, non-zero when it failed, which the
// sender's framed send reports as an error. RecvFile receives through the
// transfer's own block receiver, which drops what it wrote on every failure
// and leaves a complete file to the receiving folder. The file that the
// service's listener receives is recorded here too, and only the transfer
// ever drops it.
//
// Error records name the steps as the service has always named them
// ("Arkem::RecvFile", ...): the logs read the same as before.
#include <cstdint>
#include <string>
#include <vector>

#include "core/block_stream.h"
#include "core/service_ctx.h"
#include "qm_err.h"
#include "qm_krsec.h"
#include "qm_messages.h"
#include "qm_model.h"
#include "qm_socket.h"

// Limits of the single-file transfer's records on the receiving side.
inline constexpr uint64_t MAX_RECV_HEADER = 2048;

class QmFileTransfer {
public:
    // ctx: the service that runs the transfer. Its stop request is looked
    // for while the transfer waits (the service ends its run when STOP was
    // read); its crypto checks come before TLS.
    explicit QmFileTransfer(QmServiceCtx& ctx) : m_ctx(ctx) {}
    QmFileTransfer(const QmFileTransfer&) = delete;
    QmFileTransfer& operator=(const QmFileTransfer&) = delete;

    bool SendFile(const QmConfig& config, QmSocket& sct, QmKrsec& krsec, QmSignal* signal, const QmSend& send,
                  uint64_t& file_size);
    bool RecvFile(const QmConfig& config, QmSocket& sct, QmKrsec& krsec, QmSignal* signal, QmRecvFile& recv_file);

    // The record of the file that the service's listener receives.
    QmRecvFile& Received() { return m_recv_file; }
    // The receiver drops what it still holds of a file that did not arrive
    // (through its folder's descriptor, as the file it wrote), and the
    // record is forgotten. A name is never removed by its path.
    void Drop();
    // Deletes the temporary files that a receiver killed mid-transfer left
    // in the receiving folder.
    void DelRecvTempFiles();

    // The per-message steps; krsec is the binding that holds the
    // connection's TLS session.
    static bool SendData(QmSocket& sct, QmKrsec& krsec, QmSignal* signal, int sock, bool tls,
                         std::vector<uint8_t>& data);
    static bool RecvDataExt(QmSocket& sct, QmKrsec& krsec, QmSignal* signal, int sock, bool tls,
                            std::vector<uint8_t>& data, uint64_t only_equal, uint64_t less_then,
                            bool hold_second = false);
    static void AnswerSecondCode(QmSocket& sct, QmKrsec& krsec, int sock, bool tls, uint64_t code);

private:
    // One receive: its connection, its record and its deadlines.
    struct Inbound;

    // STOP read while the transfer waits: the step hook's exit code.
    int32_t StopStep(bool empty);
    void WatchInbound(Inbound& in);
    void RecvHeader(Inbound& in, QmErr& err);
    void TakeHeader(Inbound& in, QmErr& err, const std::vector<uint8_t>& in_data);
    void RecvBlocks(Inbound& in);
    void Refuse(Inbound& in);

    QmServiceCtx& m_ctx;
    // The block stream of the file received over the network: it alone
    // knows what of the file is on disk.
    QmBlockReceiver m_receiver;
    QmRecvFile m_recv_file;
};
