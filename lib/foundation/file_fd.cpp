// Descriptor-based folders, sources and copies (see qm_fd.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

namespace {

constexpr size_t kCopyPiece = 1024 * 1024;
constexpr int kTempTries = 100;
constexpr const char* kNotRegular = "Файл не является обычным файлом";

QmErr FdErr(const char* headline, const char* func, const std::string& path) {
    QmErr err;
    err.mess_1 = headline;
    err.func_1 = func;
    err.str_param = path;
    return err;
}

std::string UniqueTail() {
    static std::atomic<uint64_t> counter{0};
    return "." + std::to_string(getpid()) + "-" + std::to_string(gettid()) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
}

bool IsOwn(const struct stat& st) { return st.st_uid == geteuid(); }

}  // namespace

void QmFd::Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
}

int QmFd::Close() {
    if (m_fd < 0) return 0;
    const int rc = close(m_fd);
    m_fd = -1;
    return rc == 0 || errno == EINTR ? 0 : errno;
}

void QmDirFd::Open(const std::string& path) {
    QmLadder("QmDirFd::Open", [&] {
        QmErr err = FdErr("Ошибка открытия каталога", "QmDirFd::Open", path);
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            err.opt_param = "O_RDONLY|O_DIRECTORY|O_NOFOLLOW";
            qm_fail(err, "Ошибка выполнения открытия каталога", "open", e);
        }
        m_fd.Reset(fd);
        m_path = path;
        QmFile::DirAddSlash(m_path);
    });
}

bool QmDirFd::TryOpenQuiet(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    m_fd.Reset(fd);
    m_path = path;
    QmFile::DirAddSlash(m_path);
    return true;
}

int QmDirFd::CreateExclusive(const std::string& name, mode_t mode) const {
    return openat(m_fd.Get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
}

QmFd QmDirFd::CreateTemp(const std::string& name, std::string& tmp_name, mode_t mode) const {
    return QmLadder("QmDirFd::CreateTemp", [&] {
        // Long names are cut so that the temporary name stays a valid name.
        const std::string stem = "." + (name.size() > 200 ? name.substr(0, 200) : name);
        for (int tries = 0;; ++tries) {
            tmp_name = stem + UniqueTail();
            const int fd = CreateExclusive(tmp_name, mode);
            if (fd >= 0) return QmFd(fd);
            if (errno != EEXIST || tries >= kTempTries) {
                const int e = errno;
                QmErr err = FdErr("Ошибка создания файла", "QmDirFd::CreateTemp", PathOf(tmp_name));
                qm_fail(err, "Ошибка создания файла", "openat", e);
            }
        }
    });
}

int QmDirFd::Rename(const std::string& from, const std::string& to, bool replace) const {
    const int dir = m_fd.Get();
    if (replace) return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
    if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without the flag: a hard link refuses a taken name too.
    if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
    unlinkat(dir, from.c_str(), 0);
    return 0;
}

int QmDirFd::Unlink(const std::string& name) const {
    return unlinkat(m_fd.Get(), name.c_str(), 0) == 0 ? 0 : errno;
}

void QmDirFd::Sync() const {
    if (m_fd.IsOpen()) fsync(m_fd.Get());
}

int QmSourceFd::TryOpen(const std::string& path) {
    m_fd.Reset();
    m_path = path;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP) {
        // A link: taken only when it and its target are this user's own. The
        // link is pinned first, so the text read is that of the link checked.
        QmFd link(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!link.IsOpen()) return errno;
        struct stat lst;
        if (fstatat(link.Get(), "", &lst, AT_EMPTY_PATH) != 0) return errno;
        if (!S_ISLNK(lst.st_mode) || !IsOwn(lst)) return ELOOP;
        char target[4096];
        const ssize_t n = readlinkat(link.Get(), "", target, sizeof(target) - 1);
        if (n <= 0) return n < 0 ? errno : ELOOP;
        target[n] = '\0';
        std::string full = target;
        if (full[0] != '/') {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) full = path.substr(0, slash + 1) + full;
        }
        fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno;
        struct stat tst;
        if (fstat(fd, &tst) != 0 || !IsOwn(tst)) {
            close(fd);
            return ELOOP;
        }
    } else if (fd < 0) {
        return errno;
    }
    QmFd guard(fd);
    if (fstat(fd, &m_st) != 0) return errno;
    if (!S_ISREG(m_st.st_mode)) return EINVAL;
    // O_NONBLOCK only kept a FIFO from holding the open; reads block as usual.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_fd = std::move(guard);
    return 0;
}

void QmSourceFd::Open(const std::string& path) {
    QmLadder("QmSourceFd::Open", [&] {
        const int e = TryOpen(path);
        if (e == 0) return;
        QmErr err = FdErr("Ошибка выполнения открытия файла", "QmSourceFd::Open", path);
        if (e == ELOOP || e == EINVAL) {
            err.opt_param = "O_RDONLY|O_NOFOLLOW";
            qm_fail(err, kNotRegular, "fstat", 0);
        }
        err.opt_param = "O_RDONLY|O_NOFOLLOW";
        qm_fail(err, "Ошибка выполнения открытия файла", "open", e);
    });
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

uint64_t qm_copy_fd(QmErr& err, int in, int out, const std::string& in_name, const std::string& out_name) {
    uint64_t copied = 0;
    bool kernel = true;
    for (;;) {
        const ssize_t got = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (got > 0) {
            copied += static_cast<uint64_t>(got);
            continue;
        }
        if (got == 0) break;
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
    if (kernel) return copied;
    // The kernel refused: pieces through one buffer, no larger than 1 MiB.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyPiece]);
    for (;;) {
        const ssize_t got = read(in, buf.get(), kCopyPiece);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            err.str_param = in_name;
            qm_fail(err, "Ошибка чтения данных из файла", "read", e);
        }
        if (got == 0) break;
        const int e = qm_write_all(out, buf.get(), static_cast<size_t>(got));
        if (e != 0) {
            err.str_param = out_name;
            qm_fail(err, "Ошибка записи данных в файл", "write", e);
        }
        copied += static_cast<uint64_t>(got);
    }
    return copied;
}

uint64_t qm_copy_into(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                      bool check, uint64_t expect, bool sync) {
    if (lseek(in, 0, SEEK_SET) < 0) {
        const int e = errno;
        err.str_param = in_name;
        qm_fail(err, "Ошибка чтения данных из файла", "lseek", e);
    }
    std::string tmp;
    QmFd out = dir.CreateTemp(name, tmp, S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH);
    try {
        const uint64_t copied = qm_copy_fd(err, in, out.Get(), in_name, dir.PathOf(tmp));
        if (check && copied != expect) {
            err.opt_param = std::to_string(expect);
            err.num_param = static_cast<int64_t>(copied);
            qm_fail(err, "Ошибка проверки размера сохраненного файла", "Size != test_size");
        }
        int e = sync && fsync(out.Get()) != 0 ? errno : 0;
        const int closed = out.Close();
        if (e == 0) e = closed;
        if (e != 0) {
            err.str_param = dir.PathOf(tmp);
            qm_fail(err, "Ошибка записи данных в файл", sync ? "fsync" : "close", e);
        }
        e = dir.Rename(tmp, name, true);
        if (e != 0) {
            err.str_param = dir.PathOf(tmp);
            err.opt_param = dir.PathOf(name);
            qm_fail(err, "Ошибка переименования файла", "renameat", e);
        }
        return copied;
    } catch (...) {
        out.Reset();
        dir.Unlink(tmp);
        throw;
    }
}

int qm_move_within_fs(const QmDirFd& from, const std::string& name, const QmDirFd& to, const std::string& to_name) {
    return renameat(from.Fd(), name.c_str(), to.Fd(), to_name.c_str()) == 0 ? 0 : errno;
}

bool qm_has_control_chars(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

std::string qm_escape_control(const std::string& text) {
    if (!qm_has_control_chars(text)) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
