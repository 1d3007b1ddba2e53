// QmFile: construction, whole-file reads and writes, the buffered reader,
// folders, renames, copies and moves.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_sys.h"
#include "qm_file.h"

namespace {

constexpr mode_t kFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH;
constexpr mode_t kDirMode = S_IRWXU | S_IRWXG | S_IROTH | S_IXOTH;
constexpr const char* kWriteOpenFlags = "O_CREAT|O_RDWR|O_TRUNC, S_IRUSR|S_IWUSR|S_IRGRP|S_IWGRP|S_IROTH";
constexpr const char* kAddOpenFlags = "O_CREAT|O_RDWR, S_IRUSR|S_IWUSR|S_IRGRP|S_IWGRP|S_IROTH";
// Large files are copied through one buffer of at most this size.
constexpr uint64_t kCopyPiece = 536870912;

// Closes a descriptor on every way out of a scope.
class FdGuard {
public:
    explicit FdGuard(int fd = -1) : m_fd(fd) {}
    ~FdGuard() {
        if (m_fd >= 0) close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A copy onto its own source would truncate the source before reading it,
// and a move would then delete the only copy: such a call is refused. The
// comparison is by device and inode, so another spelling of the path, a
// symbolic or a hard link are all caught.
void refuse_same_file(QmErr& err, const char* source, const char* target) {
    struct stat s_st, t_st;
    if (stat(source, &s_st) != 0 || stat(target, &t_st) != 0) return;
    if (!same_object(s_st, t_st)) return;
    err.mess_2 = "Исходный и целевой файлы совпадают";
    err.func_2 = "source == target";
    err.str_param = source;
    err.ext_param = target;
    throw err;
}

}  // namespace

bool is_blank_text(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
    }
    return true;
}

QmFile::QmFile() = default;

QmFile::~QmFile() {
    CloseDir();
    CloseFileBuf();
    if (m_lib_handle != nullptr) {
        dlclose(m_lib_handle);
        m_lib_handle = nullptr;
    }
}

void QmFile::Free(void* buffer) { std::free(buffer); }

void QmFile::Copy(void* destination, const void* source, size_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < count; ++i) d[i] = s[i];
}

uint8_t* QmFile::ReadFile(const char* path, size_t& size) {
    return QmLadder("QmFile::ReadFile", [&]() -> uint8_t* {
        QmErr err;
        err.mess_1 = "Ошибка чтения данных из файла";
        err.func_1 = "ReadFile";
        err.str_param = path;
        FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            err.mess_2 = "Ошибка выполнения открытия файла";
            err.func_2 = "open";
            err.opt_param = "O_RDONLY";
            err.SetErrno(errno);
            throw err;
        }
        off_t end = lseek(fd.get(), 0, SEEK_END);
        if (end < 0 || lseek(fd.get(), 0, SEEK_SET) < 0) {
            err.mess_2 = "Ошибка получения размера файла";
            err.func_2 = "lseek";
            err.opt_param = "SEEK_END";
            err.SetErrno(errno);
            throw err;
        }
        size_t n = static_cast<size_t>(end);
        MallocBuffer buf(static_cast<uint8_t*>(std::malloc(n + 1)));
        if (!buf) {
            err.mess_2 = "Ошибка выделения памяти под данные файла";
            err.func_2 = "malloc";
            err.num_param = static_cast<int64_t>(n) + 1;
            throw err;
        }
        ssize_t got = read(fd.get(), buf.get(), n);
        if (got < 0 || static_cast<size_t>(got) != n) {
            err.mess_2 = "Ошибка чтения данных из файла";
            err.func_2 = "read";
            err.num_param = static_cast<int64_t>(n);
            if (got < 0) err.SetErrno(errno);
            throw err;
        }
        buf.get()[n] = 0;
        size = n;
        return buf.release();
    });
}

void QmFile::ReadFileString(const std::string& path, std::string& text) {
    QmLadder("QmFile::ReadFileString", [&] {
        size_t n = 0;
        MallocBuffer buf(ReadFile(path.c_str(), n));
        text.assign(reinterpret_cast<const char*>(buf.get()), n);
    });
}

void QmFile::ReadFileVector(const std::string& path, std::vector<uint8_t>& bytes) {
    QmLadder("QmFile::ReadFileVector", [&] {
        bytes.clear();
        size_t n = 0;
        MallocBuffer buf(ReadFile(path.c_str(), n));
        bytes.assign(buf.get(), buf.get() + n);
    });
}

void QmFile::ReadFileVectorEx(const std::string& path, size_t piece, std::vector<uint8_t>& bytes) {
    QmLadder("QmFile::ReadFileVectorEx", [&] {
        bytes.clear();
        if (piece == 0) return;
        std::vector<uint8_t> scratch(piece);
        OpenFileBuf(path);
        try {
            for (;;) {
                size_t got = ReadFileBufEx(scratch.data(), piece);
                if (got == 0) break;
                bytes.insert(bytes.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(got));
            }
        } catch (...) {
            CloseFileBuf();
            throw;
        }
        CloseFileBuf();
    });
}

void QmFile::OpenFileBuf(const std::string& path) {
    QmLadder("QmFile::OpenFileBuf", [&] {
        QmErr err;
        err.mess_1 = "Ошибка открытия файла для чтения данных";
        err.func_1 = "OpenFileBuf";
        err.str_param = path;
        CloseFileBuf();
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err.mess_2 = "Ошибка выполнения открытия файла";
            err.func_2 = "open";
            err.opt_param = "O_RDONLY";
            err.SetErrno(errno);
            throw err;
        }
        m_file_handle = fd;
        m_file_name = path;
    });
}

size_t QmFile::ReadFileBufEx(void* buffer, size_t n) {
    return QmLadder("QmFile::ReadFileBufEx", [&]() -> size_t {
        QmErr err;
        err.mess_1 = "Ошибка чтения данных из файла без определения размера файла";
        err.func_1 = "ReadFileBufEx";
        if (m_file_handle < 0) {
            err.mess_2 = "Файл не был открыт";
            err.func_2 = "( m_file_handle < 0 )";
            throw err;
        }
        ssize_t got = read(m_file_handle, buffer, n);
        if (got < 0) {
            err.mess_2 = "Ошибка чтения данных";
            err.func_2 = "read";
            err.num_param = static_cast<int64_t>(n);
            err.SetErrno(errno);
            throw err;
        }
        return static_cast<size_t>(got);
    });
}

void QmFile::ReadFileBuf(size_t n, std::vector<uint8_t>& bytes) {
    QmLadder("QmFile::ReadFileBuf", [&] {
        QmErr err;
        err.mess_1 = "Ошибка чтения данных из файла";
        err.func_1 = "ReadFileBuf";
        bytes.clear();
        if (m_file_handle < 0) {
            err.mess_2 = "Файл не был открыт";
            err.func_2 = "( m_file_handle < 0 )";
            throw err;
        }
        bytes.resize(n);
        ssize_t got = read(m_file_handle, bytes.data(), n);
        if (got < 0 || static_cast<size_t>(got) != n) {
            int e = errno;
            bytes.clear();
            err.mess_2 = "Ошибка чтения данных";
            err.func_2 = "read";
            err.num_param = static_cast<int64_t>(n);
            if (got < 0) err.SetErrno(e);
            throw err;
        }
    });
}

void QmFile::CloseFileBuf() {
    if (m_file_handle >= 0) close(m_file_handle);
    m_file_handle = -1;
    m_file_name.clear();
}

void QmFile::WriteFile(const char* path, const void* data, size_t n) {
    QmLadder("QmFile::WriteFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции записи данных в файл";
        err.func_1 = "WriteFile";
        err.str_param = path;
        FdGuard fd(open(path, O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, kFileMode));
        if (fd.get() < 0) {
            err.mess_2 = "Ошибка создания файла";
            err.func_2 = "open";
            err.opt_param = kWriteOpenFlags;
            err.SetErrno(errno);
            throw err;
        }
        if (n == 0) return;
        ssize_t put = write(fd.get(), data, n);
        if (put < 0 || static_cast<size_t>(put) != n) {
            err.mess_2 = "Ошибка записи данных в файл";
            err.func_2 = "write";
            err.num_param = static_cast<int64_t>(n);
            if (put < 0) err.SetErrno(errno);
            throw err;
        }
    });
}

void QmFile::AddFile(const char* path, const void* data, size_t n) {
    QmLadder("QmFile::AddFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции добавления данных в файл";
        err.func_1 = "AddFile";
        err.str_param = path;
        // Append mode: every write lands at the end, also when other
        // processes append to the same file at the same moment.
        FdGuard fd(open(path, O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, kFileMode));
        if (fd.get() < 0) {
            err.mess_2 = "Ошибка открытия файла";
            err.func_2 = "open";
            err.opt_param = kAddOpenFlags;
            err.SetErrno(errno);
            throw err;
        }
        if (lseek(fd.get(), 0, SEEK_END) < 0) {
            err.mess_2 = "Ошибка установки указателя в конец файла";
            err.func_2 = "lseek";
            err.opt_param = "SEEK_END";
            err.SetErrno(errno);
            throw err;
        }
        ssize_t put = write(fd.get(), data, n);
        if (put < 0 || static_cast<size_t>(put) != n) {
            err.mess_2 = "Ошибка записи данных в файл";
            err.func_2 = "write";
            err.num_param = static_cast<int64_t>(n);
            if (put < 0) err.SetErrno(errno);
            throw err;
        }
    });
}

void QmFile::AddStringToFile(const std::string& path, const std::string& text) {
    AddFile(path.c_str(), text.data(), text.size());
}

bool QmFile::IsFile(const char* path) {
    if (path == nullptr || is_blank_text(path)) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

bool QmFile::IsDir(const char* path) {
    if (path == nullptr || is_blank_text(path)) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

int64_t QmFile::SizeFile(const char* path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

void QmFile::MakeDir(const char* path) {
    QmLadder("QmFile::MakeDir", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции создания директории";
        err.func_1 = "MakeDir";
        err.str_param = path;
        if (mkdir(path, kDirMode) != 0 && errno != EEXIST) {
            err.mess_2 = "Ошибка создания директории";
            err.func_2 = "mkdir";
            err.opt_param = "S_IRWXU|S_IRWXG|S_IROTH|S_IXOTH";
            err.SetErrno(errno);
            throw err;
        }
    });
}

void QmFile::IfNotExistMakeDirRecursive(const std::string& path) {
    QmLadder("QmFile::IfNotExistMakeDirRecursive", [&] {
        std::string copy = path;
        std::vector<std::string> pieces;
        while (!copy.empty()) {
            if (copy.back() == '/') copy.pop_back();
            // "/" alone: the root always exists.
            if (copy.empty()) break;
            if (IsDir(copy)) break;
            size_t slash = copy.rfind('/');
            if (slash == std::string::npos) {
                pieces.push_back(copy);
                copy.clear();
            } else {
                pieces.push_back(copy.substr(slash));
                copy.erase(slash);
                if (copy.empty()) break;
            }
        }
        while (!pieces.empty()) {
            copy += pieces.back();
            pieces.pop_back();
            MakeDir(copy);
        }
    });
}

void QmFile::RemoveDir(const char* path) {
    QmLadder("QmFile::RemoveDir", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции удаления директории";
        err.func_1 = "RemoveDir";
        err.str_param = path;
        if (rmdir(path) != 0) {
            err.mess_2 = "Ошибка удаления директории";
            err.func_2 = "rmdir";
            err.SetErrno(errno);
            throw err;
        }
    });
}

void QmFile::RemoveFile(const char* path) {
    QmLadder("QmFile::RemoveFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции удаления файла";
        err.func_1 = "RemoveFile";
        err.str_param = path;
        if (unlink(path) != 0) {
            err.mess_2 = "Ошибка удаления файла";
            err.func_2 = "unlink";
            err.SetErrno(errno);
            throw err;
        }
    });
}

void QmFile::RenameFile(const char* old_path, const char* new_path) {
    QmLadder("QmFile::RenameFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции переименования файла";
        err.func_1 = "RenameFile";
        err.str_param = old_path;
        err.opt_param = new_path;
        if (rename(old_path, new_path) != 0) {
            err.mess_2 = "Ошибка переименования файла";
            err.func_2 = "rename";
            err.SetErrno(errno);
            throw err;
        }
    });
}

void QmFile::OpenDir(const char* path) {
    QmLadder("QmFile::OpenDir", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции открытия каталога";
        err.func_1 = "OpenDir";
        err.str_param = path;
        // A listing still open is closed rather than leaked.
        CloseDir();
        // opendir opens its descriptor close-on-exec.
        m_dir = opendir(path);
        if (m_dir == nullptr) {
            err.mess_2 = "Ошибка открытия каталога";
            err.func_2 = "opendir";
            err.SetErrno(errno);
            throw err;
        }
    });
}

const char* QmFile::ReadDir() {
    return QmLadder("QmFile::ReadDir", [&]() -> const char* {
        QmErr err;
        err.mess_1 = "Ошибка функции чтения имен файлов из открытого каталога";
        err.func_1 = "ReadDir";
        if (m_dir == nullptr) {
            err.mess_2 = "Нет открытого каталога";
            err.func_2 = "m_dir == NULL";
            throw err;
        }
        m_dirent = readdir(m_dir);
        return m_dirent == nullptr ? nullptr : m_dirent->d_name;
    });
}

void QmFile::CloseDir() {
    if (m_dir != nullptr) {
        closedir(m_dir);
        m_dir = nullptr;
        m_dirent = nullptr;
    }
}

void QmFile::CopyFile(const std::string& source, const std::string& target) {
    QmLadder("QmFile::CopyFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка копирования файла";
        err.func_1 = "CopyFile";
        refuse_same_file(err, source.c_str(), target.c_str());
        size_t n = 0;
        MallocBuffer buf(ReadFile(source.c_str(), n));
        WriteFile(target.c_str(), buf.get(), n);
    });
}

void QmFile::MoveFile(const std::string& source, const std::string& target) {
    QmLadder("QmFile::MoveFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка перемещения файла";
        err.func_1 = "MoveFile";
        refuse_same_file(err, source.c_str(), target.c_str());
        CopyFile(source, target);
        RemoveFile(source);
    });
}

void QmFile::CopyLongFile(const char* source, const char* target, bool check, uint64_t test_size) {
    QmLadder("QmFile::CopyLongFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка копирования файла";
        err.func_1 = "CopyLongFile";
        err.str_param = source;
        err.ext_param = target;
        FdGuard in(open(source, O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) {
            err.mess_2 = "Ошибка выполнения открытия файла";
            err.func_2 = "open";
            err.opt_param = "O_RDONLY";
            err.SetErrno(errno);
            throw err;
        }
        // The target is opened without truncation first, so that a target
        // which is the source itself (another path, a link) is recognised
        // before a single byte of it is lost.
        FdGuard out(open(target, O_CREAT | O_RDWR | O_CLOEXEC, kFileMode));
        if (out.get() < 0) {
            err.mess_2 = "Ошибка создания файла";
            err.func_2 = "open";
            err.opt_param = kWriteOpenFlags;
            err.SetErrno(errno);
            throw err;
        }
        struct stat in_st, out_st;
        if (fstat(in.get(), &in_st) == 0 && fstat(out.get(), &out_st) == 0) {
            if (same_object(in_st, out_st)) {
                err.mess_2 = "Исходный и целевой файлы совпадают";
                err.func_2 = "source == target";
                throw err;
            }
            if (S_ISREG(out_st.st_mode) && ftruncate(out.get(), 0) != 0) {
                err.mess_2 = "Ошибка создания файла";
                err.func_2 = "ftruncate";
                err.opt_param = kWriteOpenFlags;
                err.SetErrno(errno);
                throw err;
            }
        }
        off_t end = lseek(in.get(), 0, SEEK_END);
        if (end < 0 || lseek(in.get(), 0, SEEK_SET) < 0) {
            err.mess_2 = "Ошибка получения размера файла";
            err.func_2 = "lseek";
            err.opt_param = "SEEK_END";
            err.SetErrno(errno);
            throw err;
        }
        uint64_t size = static_cast<uint64_t>(end);
        uint64_t buf_size = size < kCopyPiece ? size : kCopyPiece;
        if (size > 0) {
            MallocBuffer buf(static_cast<uint8_t*>(std::malloc(buf_size)));
            if (!buf) {
                err.mess_2 = "Ошибка выделения памяти под данные файла";
                err.func_2 = "malloc";
                err.num_param = static_cast<int64_t>(buf_size);
                throw err;
            }
            uint64_t left = size;
            while (left > 0) {
                size_t piece = static_cast<size_t>(left < kCopyPiece ? left : kCopyPiece);
                ssize_t got = read(in.get(), buf.get(), piece);
                if (got < 0 || static_cast<size_t>(got) != piece) {
                    err.mess_2 = "Ошибка чтения данных из файла";
                    err.func_2 = "read";
                    err.num_param = static_cast<int64_t>(piece);
                    if (got < 0) err.SetErrno(errno);
                    throw err;
                }
                ssize_t put = write(out.get(), buf.get(), piece);
                if (put < 0 || static_cast<size_t>(put) != piece) {
                    err.mess_2 = "Ошибка записи данных в файл";
                    err.func_2 = "write";
                    err.num_param = static_cast<int64_t>(piece);
                    if (put < 0) err.SetErrno(errno);
                    throw err;
                }
                left -= piece;
            }
        }
        in.reset(-1);
        out.reset(-1);
        if (check && size != test_size) {
            RemoveFile(target);
            err.mess_2 = "Ошибка проверки размера сохраненного файла";
            err.func_2 = "Size != test_size";
            err.opt_param = std::to_string(test_size);
            err.num_param = static_cast<int64_t>(size);
            throw err;
        }
    });
}

void QmFile::MoveLongFile(const std::string& source, const std::string& target) {
    CopyLongFile(source.c_str(), target.c_str(), false, 0);
    RemoveFile(source);
}

void QmFile::GetEnv(const char* name, std::string& value) {
    QmLadder("QmFile::GetEnv", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции получения переменной окружения";
        err.func_1 = "GetEnv";
        const char* v = getenv(name);
        if (v == nullptr) {
            err.mess_2 = "Ошибка получения значения домашнего каталога пользователя";
            err.func_2 = "getenv";
            err.str_param = name;
            throw err;
        }
        value = v;
    });
}

// Where the file system cannot rename without replacing in one step, a hard
// link (which refuses an existing name too) followed by removing the old name
// does it.
bool qm_rename_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    if (link(from.c_str(), to.c_str()) != 0) return false;
    if (unlink(from.c_str()) != 0) {
        int e = errno;
        unlink(to.c_str());
        errno = e;
        return false;
    }
    return true;
}

void qm_throw_rename_error(const std::string& from, const std::string& to, int e) {
    QmErr err;
    err.mess_1 = "Ошибка функции переименования файла";
    err.func_1 = "RenameFile";
    err.str_param = from;
    err.opt_param = to;
    err.mess_2 = "Ошибка переименования файла";
    err.func_2 = "rename";
    err.SetErrno(e);
    throw err;
}

bool QmFile::IsRenamedFile(const std::string& path) {
    // An existing "name.tmp" belongs to someone else (a signal being taken, a
    // file being received): it is never replaced, the answer is then false.
    // The way back does not replace either, so a file that appeared under the
    // old name meanwhile survives (ours then stays under ".tmp").
    std::string tmp = path + ".tmp";
    if (!qm_rename_no_replace(path, tmp)) return false;
    return qm_rename_no_replace(tmp, path);
}

void QmFile::SleepTimeout(uint32_t seconds, uint32_t milliseconds) {
    QmLadder("QmFile::SleepTimeout", [&] {
        QmErr err;
        err.mess_1 = "Ошибка выполнения задержки на заданное время";
        err.func_1 = "QmFile::SleepTimeout";
        // An early wake-up of the seconds' pause is neither resumed nor reported.
        if (seconds != 0) QmSleepMicro(static_cast<uint64_t>(seconds) * 1000000);
        if (milliseconds != 0) {
            if (milliseconds > 1000) milliseconds = 1000;
            if (QmSleepMicro(static_cast<uint64_t>(milliseconds) * 1000) != 0) {
                err.mess_2 = "Ошибка функции ожидания в миллисекундах";
                err.func_2 = "usleep(N*1000)";
                err.num_param = seconds;
                err.uint32_param = milliseconds;
                err.SetErrno(errno);
                throw err;
            }
        }
    });
}

bool QmFile::IsFileCopiedForEnd(const std::string& path, uint32_t seconds, uint32_t milliseconds) {
    return QmLadder("QmFile::IsFileCopiedForEnd", [&] {
        int64_t before = SizeFile(path);
        SleepTimeout(seconds, milliseconds);
        int64_t after = SizeFile(path);
        return before == after;
    });
}

int QmFile::GetNumProc(const std::string& path) {
    return QmLadder("QmFile::GetNumProc", [&] {
        std::vector<uint8_t> bytes;
        ReadFileVectorEx(path, 64, bytes);
        if (bytes.empty()) return -1;
        if (bytes[0] == '0') return 0;
        if (bytes[0] == '1') return 1;
        return -1;
    });
}
