#pragma once
// QmFileTransfer: one file sent to another service over TCP or TLS, or
// received from one: a header record, then every block of the file followed
// by its CRC record, each one framed message. The blocks travel through the
// block stream (block_stream.h), which the file gateway shares, as it shares
// the per-message steps.
//
// The whole of a file received over the network is here: the listener of
// the start condition (a QmWorkerPool, as every listener of the service), the
// sweep of what a killed receiver left, the admission of its connections
// apart from the transfer, the pass that receives the file of the next
// sender admitted, and the record of that file, which only the transfer
// writes and only the transfer ever drops.
//
// A connection's wait before its admission (the TLS handshake, its header
// record) is spent in a worker of the listener, under its grace and the
// worker cap, never on the thread that receives files: a silent peer holds
// a worker, not the receiver. A sender whose header passed its checks waits,
// its header unanswered, in a queue in the order of admission; the pass
// takes the first and answers its header, so one file is received at a
// time, on the thread that starts the action list. The sender's wait for its
// turn is the wait for that answer, which its own answer limit bounds, as
// it did when its connection waited to be accepted; at most the worker cap
// of connections wait, and STOP lets them go.
//
// The receiver keeps the second code of a header or CRC record until the
// record has passed its checks (hold_second), then answers it: 0 when it
// passed, non-zero when it failed, which the sender's framed send reports as
// an error. RecvFile receives through the transfer's own block receiver,
// which drops what it wrote on every failure and leaves a complete file to
// the receiving folder.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/block_stream.h"
#include "core/pool.h"
#include "core/service_ctx.h"
#include "qm_err.h"
#include "qm_krsec.h"
#include "qm_messages.h"
#include "qm_model.h"
#include "qm_socket.h"

class QmFileTransfer {
public:
    // ctx: the service that runs the transfer: the profile's settings, the
    // crypto binding every session copies, and the stop request, looked for
    // while the transfer waits (the service ends its run when STOP was
    // read).
    explicit QmFileTransfer(QmServiceCtx& ctx);
    // The admission ends and the senders waiting their turn are let go.
    ~QmFileTransfer();
    QmFileTransfer(const QmFileTransfer&) = delete;
    QmFileTransfer& operator=(const QmFileTransfer&) = delete;

    // ---- sender ---------------------------------------------------------------
    // Sends the file of a SENDFILE action on a socket of its own, set up from
    // the profile: at most 8 attempts, a connection that never came about or
    // an exchange that ended early tried again after a pause of the profile's
    // send_timeout; STOP ends the attempts, seen within a second during any
    // pause. The file's size. Fails with the send's error record ("Ошибка
    // отправки файла по сети") when every attempt failed or STOP came; an
    // attempt's own error ("Ошибка отправки файла": the file, the session or
    // the receiver refused it) at once.
    uint64_t Send(const QmSend& send);
    // One attempt on sct: false when no connection came about or the
    // exchange ended early (STOP included); file_size receives the file's
    // size.
    bool SendFile(QmSocket& sct, const QmSend& send, uint64_t& file_size);

    // ---- the start condition of a file received over the network --------------
    // Sweeps what a killed receiver left in the receiving folder, then
    // listens on the profile's address, says so in the report log and
    // admits connections from then on, until EndListen.
    void Listen();
    // One pass: waits for the next sender admitted until one comes or STOP
    // is read, and receives its file. True when a complete file arrived
    // (Received() names it). Until its header is taken a connection is a
    // peer without credentials: what it makes fail is a refusal of the
    // listener (a record that names peer and listener, through the
    // listener's limit), and costs the pass nothing. A failure after the
    // header passes on, and so does a failure of the listener itself (its
    // next pass listens again).
    bool RecvPass();
    // The listener's end: the admission stops (its workers end), the
    // senders waiting their turn are let go, the last refusal record left
    // out is written and the listener closed.
    void EndListen();

    // Admits the connection that sct has accepted and receives its file, on
    // this thread; true when it arrived, false when the peer went away, a
    // limit or STOP ended it. gate: the connection's admission, given once
    // its header is taken; until then the service's debug rows about it
    // wait there.
    bool RecvFile(QmSocket& sct, ServerAdmission* gate = nullptr);
    // The record of the file last received.
    const QmRecvFile& Received() const { return m_recv_file; }
    // The receiver drops what it still holds of a file that did not arrive
    // (through its folder's descriptor, as the file it wrote), and the
    // record is forgotten. A name is never removed by its path.
    void Drop();
    // A new run: the listener closed (its admission stopped, the senders
    // waiting let go) and the record forgotten; nothing on disk is touched.
    void Clear();

private:
    // Tests reach the listener through it (tests/common/room_seams.h).
    friend struct QmFileTransferTestSeam;

    // One receive: its connection, its header and its deadlines.
    struct Inbound;
    // A connection that a worker admits apart, with the socket and
    // admission it owns.
    struct Accepted;
    // The senders admitted, waiting for their turn.
    struct Turns;

    // Deletes the temporary files that a receiver killed mid-transfer left
    // in the receiving folder.
    void DelRecvTempFiles();

    // STOP read while the transfer waits: the step hook's exit code. Looked
    // for after every empty step and once a second while steps bring bytes.
    int32_t StopStep(bool empty);
    void WatchInbound(Inbound& in);
    void TakeHeader(Inbound& in, QmErr& err, const std::vector<uint8_t>& in_data);
    // The connection's wait before its admission: the TLS handshake and the
    // header record, its second code held, and the header's own checks.
    // False when the peer went, a limit or STOP ended it; a refused header
    // is answered so and its failure passes on.
    bool Greet(Inbound& in);
    // The connection's turn: its file started, its header answered and the
    // file received. As RecvFile.
    bool Serve(Inbound& in);

    // The admission apart (recv_listen.cpp): the thread that takes the
    // listener's connections and the worker of each one.
    void StartAdmission();
    void StopAdmission();
    void AdmitApart(int sock, QmThread& record);
    bool AdmitOn(Accepted& conn, QmThread& record);
    // The next sender whose turn it is; null when none came within a
    // second. A failure of the listener passes on.
    std::unique_ptr<Accepted> NextTurn();
    bool ServeTurn(Accepted& conn);
    // How many senders wait for their turn now.
    size_t WaitingTurns();
    // At the cap: lets go of the queued senders that hung up and, with
    // overdue, of the oldest whose answer limit is over, each kind of look
    // at most every kLetGoLook; how many went.
    size_t LetGoUnused(bool overdue);
    // When LetGoUnused last looked through the queue, for the gone and for
    // the overdue.
    std::chrono::steady_clock::time_point m_let_go_look[2]{};

    QmServiceCtx& m_ctx;
    // The stop request that the TLS waits watch. Nothing sets it: STOP
    // reaches the transfer through its socket's step hook.
    QmSignal m_unset_signal;
    // When StopStep last read the signal file.
    time_t m_stop_look = 0;
    // The listener of the start condition and the workers that admit its
    // connections.
    QmWorkerPool m_listener;
    // The senders waiting their turn, and the thread that takes the
    // listener's connections for its workers.
    std::unique_ptr<Turns> m_turns;
    std::thread m_acceptor;
    // The block streams: the sender's, which keeps its buffers from attempt
    // to attempt, and the one of the file received over the network, which
    // alone knows what of the file is on disk.
    QmBlockSender m_sender;
    QmBlockReceiver m_receiver;
    QmRecvFile m_recv_file;
};
