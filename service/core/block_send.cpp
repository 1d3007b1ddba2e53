// The block stream's framed steps and its sending half: a file's blocks read
// (one ahead for large blocks), summed and sent, each followed by its CRC
// record. The blocks and their order on the wire are those of a plain
// read-send loop.
#include <unistd.h>

#include <cerrno>

#include "core/block_stream.h"
#include "qm_file.h"

namespace {

// Blocks from this length on are read one ahead.
constexpr uint64_t kAheadBlock = 512 * 1024;

// A block buffer larger than this is not kept for the next file.
constexpr size_t kKeptBlockBuffer = 64ULL * 1024 * 1024;

// Reads exactly n bytes at the file's current offset.
void read_block(int fd, const std::string& path, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int e = r < 0 ? errno : 0;
            QmErr err;
            err.mess_1 = "Ошибка чтения данных из файла";
            err.func_1 = "ReadFileBuf";
            err.mess_2 = "Ошибка чтения данных";
            err.func_2 = "read";
            err.str_param = path;
            err.num_param = static_cast<int64_t>(n);
            if (e != 0) err.SetErrno(e);
            throw err;
        }
        got += static_cast<size_t>(r);
    }
}

}  // namespace

// ---- framed steps -------------------------------------------------------------

void qm_block_send_data(const QmBlockLink& link, std::vector<uint8_t>& data) {
    const bool ok = link.tls ? link.sct.TlsSendData(link.krsec, link.signal, link.sock, data)
                             : link.sct.SendData(link.sock, data);
    if (!ok) throw QmExit(QMSK_EXIT_WAIT_TIMEOUT);
}

bool qm_block_recv_data(const QmBlockLink& link, std::vector<uint8_t>& data, uint64_t only_equal,
                        uint64_t less_then, bool hold_second) {
    QmSocket& s = link.sct;
    if (hold_second) {
        return link.tls ? s.TlsRecvDataHold(link.krsec, link.signal, link.sock, data, only_equal, less_then)
                        : s.RecvDataHold(link.sock, data, only_equal, less_then);
    }
    return link.tls ? s.TlsRecvData(link.krsec, link.signal, link.sock, data, only_equal, less_then)
                    : s.RecvData(link.sock, data, only_equal, less_then);
}

void qm_block_answer(const QmBlockLink& link, uint64_t code) {
    if (link.tls) {
        link.sct.TlsSendCode(link.krsec, link.sock, code);
    } else {
        link.sct.SendCode(link.sock, code);
    }
}

void qm_block_refuse(const QmBlockLink& link) noexcept {
    try {
        qm_block_answer(link, QM_BLOCK_REFUSED);
    } catch (...) {
    }
}

QmBlockSplit qm_block_split(uint64_t size, uint64_t buf_len) {
    QmBlockSplit split;
    split.num = buf_len != 0 ? size / buf_len : 0;
    split.last = buf_len != 0 ? size % buf_len : size;
    split.count = split.num + (split.last > 0 ? 1 : 0);
    return split;
}

// ---- the sender -----------------------------------------------------------------

void QmBlockSender::SendFile(const QmBlockLink& link, std::vector<uint8_t>& header, int fd, const std::string& path,
                             uint64_t buf_len, uint64_t size, const After& after) {
    struct Ender {
        QmBlockSender& s;
        ~Ender() { s.End(); }
    } ender{*this};
    Begin(fd, path, buf_len, size);
    m_at_last = m_count == 0;
    qm_block_send_data(link, header);
    for (uint64_t i = 0; i < m_count; ++i) {
        m_at_last = i + 1 == m_count;
        Send(link, i);
        if (after) after(i, i < m_buf_num);
    }
    m_at_last = false;
}

void QmBlockSender::Begin(int fd, const std::string& path, uint64_t buf_len, uint64_t size) {
    End();
    m_fd = fd;
    m_path = path;
    m_buf_len = buf_len;
    const QmBlockSplit split = qm_block_split(size, buf_len);
    m_buf_num = split.num;
    m_buf_last = split.last;
    m_count = split.count;
    m_quit = false;
    for (Slot& slot : m_slots) {
        slot.state = kEmpty;
        slot.error = nullptr;
    }
    // Small blocks are read and summed in less time than a wake-up of
    // another thread takes: they are read in turn.
    if (m_count > 1 && buf_len >= kAheadBlock) m_thread = std::thread([this] { Fill(); });
}

void QmBlockSender::End() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_cond.notify_all();
    if (m_thread.joinable()) m_thread.join();
    for (Slot& slot : m_slots) {
        if (slot.data.capacity() > kKeptBlockBuffer) std::vector<uint8_t>().swap(slot.data);
    }
    m_fd = -1;
    m_count = 0;
}

void QmBlockSender::Send(const QmBlockLink& link, uint64_t i) {
    QmLadder("QmBlockSender::Send", [&] {
        Slot& block = Take(i);
        qm_block_send_data(link, block.data);
        write_file_crc(block.crc, m_crc_text);
        QmFile::ConvertStringWithNullToBinary(m_crc_text, m_crc_record);
        Done(i);
        // The receiver settles the whole file (writes it out and names it)
        // before it answers the last CRC record: that answer may take the
        // file's bytes at the floor rate.
        if (i + 1 == m_count) link.sct.SetNextAnswerCovers(m_buf_num * m_buf_len + m_buf_last);
        qm_block_send_data(link, m_crc_record);
    });
}

QmBlockSender::Slot& QmBlockSender::Take(uint64_t i) {
    Slot& slot = m_slots[i % 2];
    if (!m_thread.joinable()) {
        Load(slot, i);
        return slot;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [&] { return slot.state != kEmpty; });
    if (slot.state == kFailed) std::rethrow_exception(slot.error);
    return slot;
}

void QmBlockSender::Done(uint64_t i) {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots[i % 2].state = kEmpty;
    }
    m_cond.notify_all();
}

void QmBlockSender::Load(Slot& slot, uint64_t i) {
    size_t len = static_cast<size_t>(i < m_buf_num ? m_buf_len : m_buf_last);
    // A buffer reused for blocks of one size is not filled again first.
    slot.data.resize(len);
    read_block(m_fd, m_path, slot.data.data(), len);
    slot.crc = QmFile::MakeCrc32Ext(slot.data);
}

void QmBlockSender::Fill() {
    for (uint64_t i = 0; i < m_count; ++i) {
        Slot& slot = m_slots[i % 2];
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [&] { return m_quit || slot.state == kEmpty; });
            if (m_quit) return;
        }
        std::exception_ptr error;
        try {
            Load(slot, i);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            slot.error = error;
            slot.state = error ? kFailed : kFull;
        }
        m_cond.notify_all();
        if (error) return;
    }
}
