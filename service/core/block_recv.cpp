// The block stream's receiving half: a file received into a temporary file
// of the receiving folder, each block in bounded pieces straight through the
// file's descriptor, checked against its CRC record and answered; at the end
// the file takes its name, or it is dropped.
//
// A block is written before its CRC record arrives, so that a peer that
// announces a large block costs one piece of memory, not the block: a block
// that its CRC record then refuses is cut off again. A peer trickling its
// bytes meets the rate floor that the caller holds over the whole file: a
// deadline per block would let many small blocks, each in time, hold the
// receiver for good.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/block_stream.h"
#include "qm_file.h"
#include "core/service_records.h"

namespace {

std::atomic<uint64_t> g_temp_counter{0};

// The mode of a received file, as QmFile::WriteFile gives one.
constexpr mode_t kRecvMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH;

}  // namespace

std::string qm_recv_temp_name() {
    return std::string(RECV_TEMP_PREFIX) + std::to_string(getpid()) + "-" +
           std::to_string(g_temp_counter.fetch_add(1)) + RECV_TEMP_SUFFIX;
}

long qm_recv_temp_pid(const std::string& name) {
    // Exactly the form the writer above gives, digits and all: a look-alike
    // name is nobody's leftover of ours.
    return qm_prefixed_temp_pid(name, RECV_TEMP_PREFIX, RECV_TEMP_SUFFIX);
}

void qm_test_written_size(const QmRecvFile& file) {
    if (file.m_size == file.m_writed_size) return;
    QmErr err;
    err.mess_1 = "Ошибка получения данных по сети";
    err.func_1 = "qm_test_written_size";
    err.mess_2 = "Не соответствуют количесво записанных байт в файл и размера файла из заголовка";
    err.func_2 = "( recv_file.m_size != recv_file.m_writed_size )";
    err.num_param = static_cast<int64_t>(file.m_size);
    err.num_2_param = static_cast<int64_t>(file.m_writed_size);
    throw err;
}

void QmBlockReceiver::Begin(const QmErr& base, QmDirFd dir, QmRecvFile& record) {
    Drop();
    m_base = base;
    m_dir = std::move(dir);
    // A new, empty file; never an existing entry followed or reused. The
    // descriptor is the only way it is written: an entry swapped for a link
    // later changes nothing.
    for (int attempt = 0; attempt < 100; ++attempt) {
        m_temp = qm_recv_temp_name();
        int fd = m_dir.CreateExclusive(m_temp, kRecvMode);
        if (fd >= 0) {
            m_out.Reset(fd);
            // The file as created: it is removed as this file only,
            // wherever it stands by then.
            m_written = {};
            fstat(fd, &m_written);
            m_state = State::kReceiving;
            m_file = &record;
            record.m_path = m_dir.PathOf(m_temp);
            record.m_writed_size = 0;
            return;
        }
        if (errno == EEXIST) continue;
        int e = errno;
        QmErr err(m_base);
        err.mess_2 = "Ошибка создания временного файла для получаемого файла";
        err.func_2 = "open";
        err.opt_param = m_dir.PathOf(m_temp);
        err.SetErrno(e);
        m_temp.clear();
        throw err;
    }
    m_temp.clear();
    QmErr err(m_base);
    err.mess_2 = "Ошибка создания временного файла для получаемого файла";
    err.func_2 = "O_EXCL";
    err.opt_param = m_dir.Path();
    throw err;
}

void QmBlockReceiver::RecvFile(const QmBlockLink& link, QmRecvFile& record, int64_t floor_limit, bool hold_header,
                               bool hold_last, const TakeHeader& take, const Rows& rows) {
    QmRateFloor floor(link.sct, floor_limit);
    RecvHeader(link, m_crc_record, hold_header);
    Settle(link, record, m_crc_record, hold_header, hold_last, take, rows);
}

void QmBlockReceiver::RecvHeader(const QmBlockLink& link, std::vector<uint8_t>& header, bool hold_header) {
    // A receive that is not done (a wait ran out) is looked at again.
    while (!qm_block_recv_data(link, header, 0, MAX_RECV_HEADER, hold_header)) {
    }
}

void QmBlockReceiver::RecvAfterHeader(const QmBlockLink& link, QmRecvFile& record, int64_t floor_limit,
                                      const std::vector<uint8_t>& header, bool hold_header, bool hold_last,
                                      const TakeHeader& take, const Rows& rows) {
    QmRateFloor floor(link.sct, floor_limit);
    Settle(link, record, header, hold_header, hold_last, take, rows);
}

void QmBlockReceiver::Settle(const QmBlockLink& link, QmRecvFile& record, const std::vector<uint8_t>& header,
                             bool hold_header, bool hold_last, const TakeHeader& take, const Rows& rows) {
    // The record's header answer: 0 once it passed, non-zero when it, or the
    // empty file it announced, failed; the sender learns of the refusal.
    try {
        take(header);
        record.m_header = true;
        // An empty file is complete with its header.
        if (record.m_buf_num == 0 && record.m_buf_last == 0) Complete();
    } catch (...) {
        if (hold_header && !hold_last) qm_block_refuse(link);
        throw;
    }
    if (record.m_complete) {
        if (hold_header && !hold_last) qm_block_answer(link, 0);
        return;
    }
    if (hold_header) qm_block_answer(link, 0);
    while (!record.m_complete) {
        if (rows.before) rows.before(record);
        const uint64_t len = RecvNext(link, hold_last);
        if (rows.after) rows.after(len);
    }
}

uint64_t QmBlockReceiver::RecvNext(const QmBlockLink& link, bool hold_last) {
    QmRecvFile& file = *m_file;
    if (file.m_complete) return 0;
    // Every block came, but one of them without its CRC record was not
    // written: the size check fails.
    if (file.m_buf_num == 0 && file.m_buf_last == 0) {
        qm_test_written_size(file);
        Complete();
        return 0;
    }
    // The full blocks first, then the short last one.
    const bool full = file.m_buf_num > 0;
    const uint64_t len = full ? file.m_buf_len : file.m_buf_last;
    const bool last = !full || (file.m_buf_num == 1 && file.m_buf_last == 0);
    RecvBlock(link, len, last, hold_last);
    if (full) {
        --file.m_buf_num;
    } else {
        file.m_buf_last = 0;
    }
    return len;
}

void QmBlockReceiver::RecvBlock(const QmBlockLink& link, uint64_t len, bool last, bool hold_last) {
    QmLadder("QmBlockReceiver::RecvBlock", [&] {
        QmRecvFile& file = *m_file;
        const uint64_t start = file.m_writed_size;
        uint32_t crc = 0;
        // A failed write is told with the block's CRC record, as when the
        // block was written after it: the sender is in the middle of the
        // block and waits for its codes.
        int write_error = 0;
        link.sct.RecvDataPieces(link.krsec, link.signal, link.sock, link.tls, len, 0, m_piece, QM_BLOCK_PIECE,
                                [&](const uint8_t* data, size_t n) {
                                    crc = QmFile::AddCrc32(crc, data, n);
                                    if (write_error == 0) write_error = qm_write_all(m_out.Get(), data, n);
                                });
        // The block's own codes are answered at once; its verdict goes with
        // its CRC record.
        qm_block_answer(link, 0);
        ServiceExtRow("GetCrcAndWriteFile:RecvDataExt:MAX_RECV_CRC", MAX_RECV_CRC);
        if (!qm_block_recv_data(link, m_crc_record, 0, MAX_RECV_CRC, true)) {
            // No CRC record, no block: the final size check fails.
            CutOff(start);
            return;
        }
        ServiceExtRow("GetCrcAndWriteFile:RecvDataExt:in_data_crc", static_cast<uint64_t>(m_crc_record.size()));
        try {
            std::string text;
            QmFile::GetUtf8StringFromBinaryExt(m_crc_record, text);
            read_file_crc(text, file);
            test_block_crc(crc, file.m_crc);
            if (write_error != 0) {
                QmErr werr;
                werr.mess_1 = "Ошибка функции записи данных в файл";
                werr.func_1 = "WriteFile";
                werr.mess_2 = "Ошибка записи данных в файл";
                werr.func_2 = "write";
                werr.str_param = file.m_path;
                werr.num_param = static_cast<int64_t>(len);
                werr.SetErrno(write_error);
                throw werr;
            }
            file.m_writed_size += len;
            if (last) {
                qm_test_written_size(file);
                // The file takes its name before the sender hears that its
                // last record arrived: a failed rename is a refusal.
                Complete();
            }
        } catch (...) {
            CutOff(start);
            // The sender learns of the refusal.
            qm_block_refuse(link);
            throw;
        }
        if (!(last && hold_last)) qm_block_answer(link, 0);
        ServiceExtRow("GetCrcAndWriteFile:RecvDataExt:MAX_RECV_CRC", "END");
    });
}

// A block that did not pass is no part of the file.
void QmBlockReceiver::CutOff(uint64_t size) {
    if (!m_out.IsOpen()) return;
    if (ftruncate(m_out.Get(), static_cast<off_t>(size)) == 0) lseek(m_out.Get(), static_cast<off_t>(size), SEEK_SET);
}

void QmBlockReceiver::Complete() {
    QmLadder("QmBlockReceiver::Complete", [&] {
        QmRecvFile& file = *m_file;
        // The file written, as the name must hold it from now on.
        struct stat ours {};
        const char* call = "fstat";
        int e = fstat(m_out.Get(), &ours) == 0 ? 0 : errno;
        // A failed rename is a refusal, and so is a name that holds another
        // file afterwards (someone who may write the folder swapped an entry
        // in between): nothing is then reported as received.
        if (e == 0) e = m_dir.Place(m_out, m_temp, file.m_name, true, &call);
        // A swap caught after the rename: the placement took the file away
        // wherever the swap put it, and the temporary name is no longer ours.
        if (e == ESTALE) m_temp.clear();
        if (e != 0) {
            QmErr err(m_base);
            // Another account's file under the name stays; the record names it.
            err.ext_param = m_dir.PathOf(file.m_name);
            qm_fail_if_refused(err, e, call);
            err.mess_2 = e == ESTALE ? QM_REPLACED_TEXT : "Ошибка сохранения полученного файла под его именем";
            err.func_2 = call;
            err.str_param = m_dir.PathOf(m_temp);
            err.ext_param = m_dir.PathOf(file.m_name);
            if (e != ESTALE) err.SetErrno(e);
            throw err;
        }
        m_written = ours;
        m_named = file.m_name;
        m_temp.clear();
        m_state = State::kNamed;
        file.m_path = m_dir.PathOf(file.m_name);
        file.m_complete = true;
    });
}

void QmBlockReceiver::Keep() {
    m_out.Reset();
    m_dir = QmDirFd();
    m_temp.clear();
    m_named.clear();
    m_state = State::kNone;
    m_file = nullptr;
}

void QmBlockReceiver::Drop() {
    // The temporary file goes while its descriptor still holds it.
    if (m_state == State::kReceiving && !m_temp.empty()) {
        // As the file created, wherever it stands: the name may hold an entry
        // that someone who may write the folder swapped in.
        m_dir.Discard(m_temp, m_written, m_out.Get());
    } else if (m_state == State::kNamed) {
        // Removed only as the file written, never as whatever the name
        // holds by now.
        m_dir.UnlinkIfSame(m_named, m_written);
    }
    m_out.Reset();
    // The record no longer names a file on disk.
    if (m_file != nullptr) {
        m_file->m_path.clear();
        m_file->m_complete = false;
    }
    Keep();
}
