#pragma once
// QmFgExchange: what both sides of the file gateway do with file pairs, on
// the file server's connections and on the file client's alike: one file of
// a pair over an established connection (header, then the block stream that
// the connection keeps), the pairs of a queue's outgoing folder signed, sent
// and let go, the pairs received, verified, archived and delivered with
// their receipts, and the small helpers of its work folders and queues.
//
// Error records name the steps by this class ("QmFgExchange::SendFile2",
// ...).
#include <string>
#include <vector>

#include "core/block_stream.h"
#include "qm_err.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_messages.h"
#include "qm_model.h"
#include "core/qm_thread.h"
#include "core/qm_thread_conn.h"
#include "core/service_ctx.h"
#include "filegw/fg_refusals.h"

// QmFgConn: one file-gateway connection as the pair exchange works on it:
// the worker's socket and crypto copy (its QmThreadConn's, which outlives
// this) and the block stream, whose buffers serve every file of the
// connection (a pair's signature has a receiver of its own: both files of a
// pair stay with their receivers until the pair is settled). The worker's
// body holds it, so the block stream goes before the socket closes the
// connection.
struct QmFgConn {
    explicit QmFgConn(QmThreadConn& conn) : m_socket(conn.m_socket), m_krsec(conn.m_krsec) {}
    QmFgConn(const QmFgConn&) = delete;
    QmFgConn& operator=(const QmFgConn&) = delete;

    QmSocket& m_socket;
    QmKrsec& m_krsec;
    QmBlockSender m_block_sender;
    QmBlockReceiver m_block_receiver;
    QmBlockReceiver m_sign_receiver;
};

class QmFgExchange {
public:
    // The work folders lie below tmp_folder, in the folder named after the
    // profile's id; both are read when a work folder is wanted (the service
    // learns them at its start).
    QmFgExchange(const QmServiceCtx& ctx, const std::string& tmp_folder, const std::string& profile_id)
        : m_ctx(ctx), m_tmp_folder(tmp_folder), m_profile_id(profile_id) {}
    QmFgExchange(const QmFgExchange&) = delete;
    QmFgExchange& operator=(const QmFgExchange&) = delete;

    // ---- one file of a pair, and the archive copies (fg_transfer.cpp) ------
    // With source_fd the file open there is sent (its size and bytes come
    // from the descriptor); path then only names it.
    uint64_t SendFile2(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock, QmQueue& queue,
                       std::string& path, int source_fd = -1);
    void RecvFile2(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock, std::string login,
                   std::string& queue_id, QmRecvFile& file);
    // The same with a cap on the file's size (0: none) and, with hold_last,
    // the second code of the file's last framed message left unanswered: the
    // caller answers it (AnswerSecondCode) once it has settled the file.
    // With known, a file of a queue not among them is received into the
    // login's common work folder: no folder is ever named after it. With
    // holder the file is received through it and stays its own: the caller
    // drops it (else the connection's receiver lets the complete file go).
    void RecvFile2(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock, std::string login,
                   std::string& queue_id, QmRecvFile& file, uint64_t max_size, bool hold_last,
                   std::vector<QmQueue>* known = nullptr, QmBlockReceiver* holder = nullptr);
    // With move the pair leaves its folder: by one rename where the target
    // lies on the same file system, else copied and then removed.
    void CopyFileToArchiveOrError(QmFile& file_ops, std::string& data_path, std::string& sign_path,
                                  std::string login, std::string& queue_id, bool is_error, bool is_in,
                                  bool move = false);
    // The archive (or error) folder of a pair: the configured folder (made
    // when missing) and below it the sub-folder of the template, walked and
    // made one level at a time without ever following a link. False when
    // that copy is off.
    bool ArchiveFolder(QmFile& file_ops, const std::string& login, const std::string& queue_id, bool is_error,
                       bool is_in, QmDirFd& folder);
    // The report record of one transferred file.
    void PrintStopThread(const char* title, std::string& path, std::string login, std::string& queue_id,
                         uint64_t length);

    // ---- work folders and queues (fg_queue.cpp) -----------------------------
    std::string GetTmpDir(QmFile& file, std::string login, std::string queue, std::string direction);
    static QmQueue* FindQueue(std::vector<QmQueue>& queues, std::string& id);
    // A pause of a worker that ends (QmExit) when the worker is asked to stop.
    static void SleepThread(QmThread* thread, unsigned int seconds);
    static void DelFileIfNamed(QmFile& file, std::string& path);
    // At the start of a file server or client: the temporary files that
    // processes no longer running left (nobody holds their lock) in the
    // folders the gateway writes (each queue's incoming, outgoing and receipt
    // folder, the archive and error folders) are removed. server: the queues
    // of every client entry, else the file client's own.
    void SweepFgTempFiles(bool server);
    // The queues of a file client's profile: each with its id and its two
    // folders, which must exist.
    static void TestQueue(QmErr& err, std::vector<QmQueue>& queues);

    // ---- pairs (fg_pair.cpp) ------------------------------------------------
    // One pass over a queue's outgoing folder on a sending connection: each
    // stable file is signed, sent as a pair, archived and removed. An entry
    // that may not be sent (a foreign link, not a regular file, a name the
    // receiving side refuses) is said once and stays, and so is an empty
    // file (in the report log); a pair that the receiver could not settle
    // stays for a later pass, said once, and after FG_REFUSED_ATTEMPTS such
    // refusals it waits between offers, the pauses growing (said when it
    // starts to wait, at most once an hour while it waits, and when it
    // goes), for as long as it stays queued. The rest goes on.
    void SendQueueFiles(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock, std::string login,
                        QmQueue& queue);
    // A sent pair leaves the outgoing side as the very files that were sent
    // (data: the entry opened for the send; its signature: sign_name in the
    // work folder): the service's own copy of them archived when that is
    // on (never a link to the queued file), and the queued name removed
    // only while it still is that entry. A newer file put under the name
    // meanwhile stays for the next pass.
    void LetSentPairGo(QmFile& file_ops, const std::string& login, const std::string& queue_id, const QmDirFd& out,
                       const std::string& name, const QmSourceFd& data, const QmDirFd& work,
                       const std::string& sign_name);
    // One pair on a receiving connection: received into the work folder,
    // verified, archived, delivered with its receipt, and only then
    // acknowledged. A pair that cannot be settled (no error folder, a failed
    // copy) is answered non-zero and logged, its refusals after the first
    // counted (fg_refusals.h), and the connection goes on; every other
    // failure passes on and ends the connection.
    void RecvFilePair(QmErr& err, QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock,
                      std::string login, std::vector<QmQueue>& queues);
    // The wait of a receiving connection for its next pair (the idle limit
    // and STOP as for every wait of a session); meanwhile, each second, the
    // counts of refused pairs that are due are written.
    void AwaitPair(QmFgConn& conn, QmThread* worker, int sock);
    // A receiving connection ends: every count of refused pairs not yet
    // written is written.
    void RefusalsFlush() noexcept;

private:
    const QmConfig& Config() const { return *m_ctx.config; }
    // One file of a pass over a queue's outgoing folder (out, whose path is
    // out_dir), its signature made in work: checked, signed, sent as a
    // pair, let go and reported. One that may not be sent, or whose pair
    // the receiver refused, stays (the latter offered again, fg_staying.h).
    void SendQueuedFile(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock, const std::string& login,
                        QmQueue& queue, const QmDirFd& out, const std::string& out_dir, const QmDirFd& work,
                        const std::string& name);

    // The first refusal of a pair for a cause (e: the failure), in full,
    // or its count when that is due.
    void SayRefusedPair(const QmErr& e, const FgPairId& pair);
    // The pair was taken: its refusals before, if any.
    void SayTakenPair(const FgPairId& pair);

    const QmServiceCtx& m_ctx;
    const std::string& m_tmp_folder;
    const std::string& m_profile_id;
    // The pairs this side could not settle.
    FgRefusalLog m_refusals;
};

// Writes the counts of refused pairs not yet written when a receiving
// connection ends, however it ends.
struct FgRefusalsAtEnd {
    explicit FgRefusalsAtEnd(QmFgExchange& fg) : m_fg(fg) {}
    ~FgRefusalsAtEnd() { m_fg.RefusalsFlush(); }
    FgRefusalsAtEnd(const FgRefusalsAtEnd&) = delete;
    FgRefusalsAtEnd& operator=(const FgRefusalsAtEnd&) = delete;
    QmFgExchange& m_fg;
};
