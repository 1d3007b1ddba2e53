#pragma once
// The blocks of one file over a framed connection, written once for both
// file transfers (the single-file transfer and the file gateway). On the
// wire each block is one framed message followed by its CRC record, and
// each message is answered with the two codes of the framed exchange.
//   - QmBlockSender sends one file: its header record, then its blocks,
//     each with its CRC record; large blocks are read and summed one ahead
//     on a helper thread while the current one travels and waits for its
//     answers.
//   - QmBlockReceiver receives one file, from its header record to its last
//     CRC record, into a temporary file of the receiving folder: a block in
//     bounded pieces straight through the file's descriptor, its CRC taken
//     over the pieces, the block cut off again when its CRC record refuses
//     it. At the end the file takes its name in one step (an empty file as
//     soon as its header is in), or the receiver drops it; it alone knows
//     what of the file is on disk. The time a file may take is one rate
//     floor (QmRateFloor) over the whole file, header included.
// Each lives with its connection and keeps its buffers from file to file.
// Neither knows the service: they take the connection and a folder; the
// caller writes the header, checks it and says where the file goes.

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm_err.h"
#include "qm_fd.h"
#include "qm_krsec.h"
#include "qm_messages.h"
#include "qm_socket.h"

// The connection a block stream runs on: krsec holds its TLS session, tls
// selects the TLS variant of the framing, signal is the stop request that
// the TLS waits watch.
struct QmBlockLink {
    QmSocket& sct;
    QmKrsec& krsec;
    QmSignal* signal;
    int sock;
    bool tls;
};

// The per-message steps of both transfers. A send that the framing reports
// as not done ends the exchange with QmExit 3; a receive's result is the
// framing's. With hold_second the message's second code is left for
// qm_block_answer, which answers 0 when the message passed its checks and
// non-zero when it failed, which the sender's framed send reports as an
// error.
void qm_block_send_data(const QmBlockLink& link, std::vector<uint8_t>& data);
bool qm_block_recv_data(const QmBlockLink& link, std::vector<uint8_t>& data, uint64_t only_equal,
                        uint64_t less_then, bool hold_second);
void qm_block_answer(const QmBlockLink& link, uint64_t code);
// Answers a held second code with a refusal; a connection already gone
// changes nothing about the error that the caller passes on.
void qm_block_refuse(const QmBlockLink& link) noexcept;

// The largest header record and CRC record a receiver takes.
inline constexpr uint64_t MAX_RECV_HEADER = 2048;
inline constexpr uint64_t MAX_RECV_CRC = 1024;
// The second code of a record that failed the receiver's checks.
inline constexpr uint64_t QM_BLOCK_REFUSED = 1;
// The most of a block that a receiver holds in memory at a time.
inline constexpr size_t QM_BLOCK_PIECE = 1024 * 1024;
// A file being received is written to RECV_TEMP_PREFIX + "<pid>-<n>" +
// RECV_TEMP_SUFFIX in the receiving folder and renamed when complete.
inline constexpr const char* RECV_TEMP_PREFIX = ".arkemd-recv-";
inline constexpr const char* RECV_TEMP_SUFFIX = ".tmp";
// A fresh temporary name of this process for a file being received, and the
// pid that a name of that form carries (0: a name of another form), side by
// side so that the sweep after a kill reads what the receiver wrote.
std::string qm_recv_temp_name();
long qm_recv_temp_pid(const std::string& name);

// A file of size bytes in blocks of buf_len bytes (0: the whole file as one
// block): num full blocks, then a short last one of last bytes when that is
// not 0; count blocks in all. An empty file has none.
struct QmBlockSplit {
    uint64_t num = 0;
    uint64_t last = 0;
    uint64_t count = 0;
};
QmBlockSplit qm_block_split(uint64_t size, uint64_t buf_len);

// Fails ("Не соответствуют количесво записанных байт ...") when the bytes
// written differ from the size the header announced.
void qm_test_written_size(const QmRecvFile& file);

class QmBlockSender {
public:
    QmBlockSender() = default;
    ~QmBlockSender() { End(); }
    QmBlockSender(const QmBlockSender&) = delete;
    QmBlockSender& operator=(const QmBlockSender&) = delete;

    // Sends one file open for reading at fd, from its current offset: the
    // header record, then every block with its CRC record; path names it in
    // errors. Blocks of buf_len bytes (0: the whole file as one block) of a
    // file of size bytes. after, when set, runs after each block has been
    // answered (full: not the short last one). Ends the file (End) however
    // it ends.
    using After = std::function<void(uint64_t i, bool full)>;
    void SendFile(const QmBlockLink& link, std::vector<uint8_t>& header, int fd, const std::string& path,
                  uint64_t buf_len, uint64_t size, const After& after = {});
    // True when the message that failed last was one of the file's last
    // (the header of an empty file, the last block or its CRC record): a
    // refusal then is the receiver's verdict on the whole file.
    bool AtLast() const { return m_at_last; }

    // The steps of SendFile. Starts a file open for reading at fd, at the
    // offset it is to be sent from.
    void Begin(int fd, const std::string& path, uint64_t buf_len, uint64_t size);
    // The file's blocks: the full ones first, then a short last one.
    uint64_t Count() const { return m_count; }
    // Sends block i, in order, and its CRC record.
    void Send(const QmBlockLink& link, uint64_t i);
    // Ends the file (the helper thread is joined); the buffers stay for the
    // next file, unless they are very large.
    void End();

private:
    enum State { kEmpty, kFull, kFailed };
    struct Slot {
        std::vector<uint8_t> data;
        uint32_t crc = 0;
        State state = kEmpty;
        std::exception_ptr error;
    };

    void Load(Slot& slot, uint64_t i);
    void Fill();
    Slot& Take(uint64_t i);
    void Done(uint64_t i);

    int m_fd = -1;
    std::string m_path;
    uint64_t m_buf_len = 0, m_buf_num = 0, m_buf_last = 0, m_count = 0;
    bool m_at_last = false;
    Slot m_slots[2];
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_quit = false;
    std::thread m_thread;
    std::string m_crc_text;
    std::vector<uint8_t> m_crc_record;
};

class QmBlockReceiver {
public:
    QmBlockReceiver() = default;
    // What it still holds is dropped; the record may be gone by then.
    ~QmBlockReceiver() {
        m_file = nullptr;
        Drop();
    }
    QmBlockReceiver(const QmBlockReceiver&) = delete;
    QmBlockReceiver& operator=(const QmBlockReceiver&) = delete;

    // What the caller does with a file's header record: reads it into the
    // record and checks it, then starts the file (Begin) where it goes. A
    // failure refuses the header.
    using TakeHeader = std::function<void(const std::vector<uint8_t>& header)>;
    // What the caller writes about each block, before it comes (the record
    // as it stands) and after it came (its length).
    struct Rows {
        std::function<void(const QmRecvFile&)> before;
        std::function<void(uint64_t len)> after;
    };
    // Receives one file on link, from its header record to its last CRC
    // record, under one rate floor of floor_limit seconds (plus one second a
    // 64 KiB received) over the whole of it: however small its blocks, each
    // message in time is not enough to hold the receiver. hold_header keeps
    // the header's second code until take has passed it (then 0, or non-zero
    // when it failed); with hold_last the file's last answer is left to the
    // caller, and so is a held header's when the header fails or announces
    // an empty file. The file is complete when this returns; a failure leaves
    // what was written to Drop.
    void RecvFile(const QmBlockLink& link, QmRecvFile& record, int64_t floor_limit, bool hold_header, bool hold_last,
                  const TakeHeader& take, const Rows& rows = {});
    // A file's header record alone, into header (its second code held with
    // hold_header), for a caller that takes the file later.
    static void RecvHeader(const QmBlockLink& link, std::vector<uint8_t>& header, bool hold_header);
    // The rest of RecvFile once RecvHeader has taken the header: the rate
    // floor counts from now.
    void RecvAfterHeader(const QmBlockLink& link, QmRecvFile& record, int64_t floor_limit,
                         const std::vector<uint8_t>& header, bool hold_header, bool hold_last, const TakeHeader& take,
                         const Rows& rows = {});

    // Starts the file that the record's header announced: a fresh temporary
    // file in dir, written only through its own descriptor. base carries the
    // headline and name of the caller's errors. The record's m_path names
    // the temporary file until the file takes its name. What an earlier
    // file left with the receiver is dropped first.
    void Begin(const QmErr& base, QmDirFd dir, QmRecvFile& record);
    // Receives the record's next block and its CRC record, and answers the
    // record: 0 once it passed its checks, non-zero when it failed (the
    // failure then passes on). The last block completes the file first; its
    // answer is left to the caller with hold_last. The block's length.
    uint64_t RecvNext(const QmBlockLink& link, bool hold_last);
    // Gives the complete file its name in the folder, replacing an entry of
    // that name (never through a link), and checks that the name then holds
    // it: after the last block, or at once for an empty file. A failure
    // leaves the temporary file to Drop.
    void Complete();
    // The file is the caller's from now on: nothing of it is dropped later.
    void Keep();
    // Removes what the receiver still holds of its file: the temporary
    // file, or the named file that nobody took over, the latter only while
    // its name still holds the file written. Never fails.
    void Drop();

private:
    enum class State { kNone, kReceiving, kNamed };

    void Settle(const QmBlockLink& link, QmRecvFile& record, const std::vector<uint8_t>& header, bool hold_header,
                bool hold_last, const TakeHeader& take, const Rows& rows);
    void RecvBlock(const QmBlockLink& link, uint64_t len, bool last, bool hold_last);
    void CutOff(uint64_t size);

    State m_state = State::kNone;
    QmErr m_base;
    QmDirFd m_dir;
    QmFd m_out;
    std::string m_temp;
    std::string m_named;
    struct stat m_written {};
    QmRecvFile* m_file = nullptr;
    std::vector<uint8_t> m_piece;
    std::vector<uint8_t> m_crc_record;
};
