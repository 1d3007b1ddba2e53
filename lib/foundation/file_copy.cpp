// Copies through descriptors (holes kept, a source read no further than
// it was long), whole writes and capped reads (see qm_fd.h).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "file_fd_inner.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

using namespace qm_fd_inner;

namespace {

constexpr size_t kCopyPiece = 1024 * 1024;
// How far a copy reads past the size its source gave at the start, where
// that size is no length (procfs, sysfs): a longer source is refused.
constexpr uint64_t kPastSizeMax = uint64_t{64} << 20;

}  // namespace

bool qm_data_past(int fd, uint64_t at) {
    char byte;
    ssize_t got;
    do {
        got = pread(fd, &byte, 1, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    return got > 0;
}

int qm_read_capped(int fd, size_t cap, std::string& text) {
    text.clear();
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > cap) return EFBIG;
    // Never more than one byte past the cap, whatever the file says (procfs
    // says 0) or holds.
    char buf[16384];
    while (text.size() <= cap) {
        const ssize_t got = read(fd, buf, std::min(sizeof buf, cap + 1 - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        text.append(buf, static_cast<size_t>(got));
    }
    text.clear();
    return EFBIG;
}

void qm_read_capped(QmErr& err, int fd, const std::string& name, size_t cap, std::string& text) {
    const int e = qm_read_capped(fd, cap, text);
    if (e == 0) return;
    err.str_param = name;
    err.num_param = static_cast<int64_t>(cap);
    if (e == EFBIG) qm_fail(err, QM_TOO_LARGE_TEXT, "size > max");
    qm_fail(err, "Ошибка чтения данных из файла", "read", e);
}

int qm_write_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (put == 0) return ENOSPC;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

namespace {

// Copies n bytes at in_at of in to out_at of out, the kernel's way while it
// takes it, else in pieces through buf. Returns the bytes copied, fewer when
// the source ended early.
uint64_t CopyRange(QmErr& err, int in, off_t in_at, int out, off_t out_at, uint64_t n, bool& kernel,
                   std::unique_ptr<uint8_t[]>& buf, const std::string& in_name, const std::string& out_name) {
    uint64_t copied = 0;
    while (copied < n && kernel) {
        loff_t from = in_at + static_cast<off_t>(copied);
        loff_t to = out_at + static_cast<off_t>(copied);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - copied, 1u << 30));
        const ssize_t got = copy_file_range(in, &from, out, &to, want, 0);
        if (got > 0) {
            copied += static_cast<uint64_t>(got);
            continue;
        }
        if (got == 0) return copied;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
            kernel = false;
            break;
        }
        const int e = errno;
        err.str_param = out_name;
        err.ext_param = in_name;
        qm_fail(err, "Ошибка копирования данных файла", "copy_file_range", e);
    }
    if (!buf) buf.reset(new uint8_t[kCopyPiece]);
    while (copied < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - copied, kCopyPiece));
        const ssize_t got = pread(in, buf.get(), want, in_at + static_cast<off_t>(copied));
        if (got < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            err.str_param = in_name;
            qm_fail(err, "Ошибка чтения данных из файла", "read", e);
        }
        if (got == 0) return copied;
        for (size_t put = 0; put < static_cast<size_t>(got);) {
            const ssize_t w = pwrite(out, buf.get() + put, static_cast<size_t>(got) - put,
                                     out_at + static_cast<off_t>(copied + put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const int e = w < 0 ? errno : ENOSPC;
                err.str_param = out_name;
                qm_fail(err, "Ошибка записи данных в файл", "write", e);
            }
            put += static_cast<size_t>(w);
        }
        copied += static_cast<uint64_t>(got);
    }
    return copied;
}

// A source on a file system whose sizes are not lengths (procfs says 0,
// sysfs a page whatever it holds): told by the file system, not by a size.
bool SizeIsNoLength(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
}

[[noreturn]] void FailPastBound(QmErr& err, const std::string& in_name) {
    err.str_param = in_name;
    err.num_param = static_cast<int64_t>(kPastSizeMax);
    qm_fail(err, QM_TOO_LARGE_TEXT, "size > max");
}

// A stream (a pipe, a device) has no holes to keep: read to its end, or
// read at most most bytes (a regular source that a target of its own kind
// cannot take by ranges); with refuse, a source holding more fails.
uint64_t CopyStream(QmErr& err, int in, int out, const std::string& in_name, const std::string& out_name,
                    uint64_t most, bool refuse) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyPiece]);
    uint64_t copied = 0;
    // A refusing read asks for whole pieces: some procfs files take only
    // reads of whole records.
    while (copied < most || refuse) {
        const size_t want = refuse ? kCopyPiece : static_cast<size_t>(std::min<uint64_t>(kCopyPiece, most - copied));
        const ssize_t got = read(in, buf.get(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            err.str_param = in_name;
            qm_fail(err, "Ошибка чтения данных из файла", "read", e);
        }
        if (got == 0) break;
        if (copied + static_cast<uint64_t>(got) > most) FailPastBound(err, in_name);
        const int e = qm_write_all(out, buf.get(), static_cast<size_t>(got));
        if (e != 0) {
            err.str_param = out_name;
            qm_fail(err, "Ошибка записи данных в файл", "write", e);
        }
        copied += static_cast<uint64_t>(got);
    }
    return copied;
}

// Copies the data extents of in between in_start and end to out from
// out_start on; the holes between them stay holes. Returns where the copy
// ended: end, or sooner where the source ended meanwhile.
off_t CopyExtents(QmErr& err, int in, off_t in_start, off_t end, int out, off_t out_start, bool& kernel,
                  std::unique_ptr<uint8_t[]>& buf, const std::string& in_name, const std::string& out_name) {
    for (off_t pos = in_start; pos < end;) {
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            // No data from pos on: a hole to end, or the source was cut
            // shorter meanwhile; then the copy ends where the source does,
            // no hole standing in for what was cut off.
            struct stat st;
            if (fstat(in, &st) == 0 && st.st_size < end) return std::max(pos, st.st_size);
            break;
        }
        off_t hole = data < 0 ? end : lseek(in, data, SEEK_HOLE);
        if (data < 0) data = pos;
        if (hole < 0 || hole > end) hole = end;
        if (data >= end) break;
        const uint64_t want = static_cast<uint64_t>(hole - data);
        const uint64_t got =
            CopyRange(err, in, data, out, out_start + (data - in_start), want, kernel, buf, in_name, out_name);
        // The source ended meanwhile: the copy ends where it did (a sysfs
        // file ends here, short of the page its size says).
        if (got < want) return data + static_cast<off_t>(got);
        pos = hole;
    }
    return end;
}

}  // namespace

uint64_t qm_copy_fd(QmErr& err, int in, int out, const std::string& in_name, const std::string& out_name,
                    uint64_t most) {
    // Only the data extents are copied: a sparse file of a user's costs the
    // copy no more blocks than it costs the user. The holes stay holes, the
    // length is kept by setting it at the end (a hole at the end has no
    // extent to copy).
    struct stat ist, ost;
    const off_t in_start = lseek(in, 0, SEEK_CUR);
    const off_t out_start = lseek(out, 0, SEEK_CUR);
    // A target opened O_APPEND writes at its end whatever offset is given.
    const int out_flags = fcntl(out, F_GETFL);
    const bool regular = fstat(in, &ist) == 0 && S_ISREG(ist.st_mode);
    // What the source held when the copy began: a file its owner keeps
    // growing is not followed to its end (each hole past the size would
    // cost the copy blocks at the owner's pace). Only where sizes are not
    // lengths, and no bound is asked, is the source read past its size, and
    // never by more than kPastSizeMax.
    const bool past_size = regular && most == QM_COPY_ALL && SizeIsNoLength(in);
    off_t end = regular ? std::max(ist.st_size, std::max<off_t>(in_start, 0)) : 0;
    if (regular && in_start >= 0 && static_cast<uint64_t>(end - in_start) > most) {
        end = in_start + static_cast<off_t>(most);
    }
    if (in_start < 0 || out_start < 0 || !regular || fstat(out, &ost) != 0 || !S_ISREG(ost.st_mode) ||
        out_flags < 0 || (out_flags & O_APPEND) != 0) {
        if (regular) {
            most = std::min(most, static_cast<uint64_t>(end - std::max<off_t>(in_start, 0)) +
                                      (past_size ? kPastSizeMax : 0));
        }
        return CopyStream(err, in, out, in_name, out_name, most, past_size);
    }
    std::unique_ptr<uint8_t[]> buf;
    bool kernel = true;
    end = CopyExtents(err, in, in_start, end, out, out_start, kernel, buf, in_name, out_name);
    if (past_size) {
        // What a read finds past the size is copied too, to the source's
        // end, so that a copy never holds less than was there to read. One
        // piece more tells a longer source (some procfs files take only
        // reads of whole records, never of a byte).
        const uint64_t past = CopyRange(err, in, end, out, out_start + (end - in_start), kPastSizeMax + kCopyPiece,
                                        kernel, buf, in_name, out_name);
        if (past > kPastSizeMax) FailPastBound(err, in_name);
        end += static_cast<off_t>(past);
    }
    const off_t length = end - in_start;
    if (fstat(out, &ost) != 0 || ost.st_size < out_start + length) {
        if (ftruncate(out, out_start + length) != 0) {
            const int e = errno;
            err.str_param = out_name;
            qm_fail(err, "Ошибка записи данных в файл", "ftruncate", e);
        }
    }
    lseek(in, end, SEEK_SET);
    lseek(out, out_start + length, SEEK_SET);
    return static_cast<uint64_t>(length);
}

QmFd qm_copy_to_temp(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                     std::string& tmp, bool check, uint64_t expect, bool sync) {
    if (lseek(in, 0, SEEK_SET) < 0) {
        const int e = errno;
        err.str_param = in_name;
        qm_fail(err, "Ошибка чтения данных из файла", "lseek", e);
    }
    QmFd out = dir.CreateTemp(name, tmp, S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH);
    try {
        const uint64_t copied = qm_copy_fd(err, in, out.Get(), in_name, dir.PathOf(tmp));
        if (check && copied != expect) {
            err.opt_param = std::to_string(expect);
            err.num_param = static_cast<int64_t>(copied);
            qm_fail(err, "Ошибка проверки размера сохраненного файла", "Size != test_size");
        }
        if (sync && fsync(out.Get()) != 0) {
            const int e = errno;
            err.str_param = dir.PathOf(tmp);
            qm_fail(err, "Ошибка записи данных в файл", "fsync", e);
        }
        return out;
    } catch (...) {
        struct stat st;
        // Removed while its descriptor still holds it: only that tells a
        // file someone moved out of the folder from one gone for good.
        if (fstat(out.Get(), &st) == 0) dir.Discard(tmp, st, out.Get());
        out.Reset();
        tmp.clear();
        throw;
    }
}
