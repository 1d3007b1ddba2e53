// QmFile: construction, whole-file reads and writes, the buffered reader,
// folders, renames, copies and moves.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

namespace {

constexpr mode_t kFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH;
constexpr mode_t kDirMode = S_IRWXU | S_IRWXG | S_IROTH | S_IXOTH;
constexpr const char* kWriteOpenFlags = "O_CREAT|O_RDWR|O_TRUNC, S_IRUSR|S_IWUSR|S_IRGRP|S_IWGRP|S_IROTH";
constexpr const char* kReplaceOpenFlags =
    "O_CREAT|O_EXCL|O_WRONLY|O_NOFOLLOW, S_IRUSR|S_IWUSR|S_IRGRP|S_IWGRP|S_IROTH";
constexpr const char* kAddOpenFlags = "O_CREAT|O_RDWR, S_IRUSR|S_IWUSR|S_IRGRP|S_IWGRP|S_IROTH";

// A path as its folder and its plain name.
void split_path(const std::string& path, std::string& folder, std::string& name) {
    const size_t p = path.rfind('/');
    if (p == std::string::npos) {
        folder = ".";
        name = path;
        return;
    }
    folder = p == 0 ? "/" : path.substr(0, p);
    name = path.substr(p + 1);
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constexpr const char* kOpenReadReason = "Ошибка выполнения открытия файла";
constexpr const char* kCreateReason = "Ошибка создания файла";
constexpr const char* kSameFileReason = "Исходный и целевой файлы совпадают";

// Opens close-on-exec, relative to the file's folder as the walk from "/"
// reaches it; a failure names the flags as the error shows them, or the
// link on the way that may not be followed.
int open_or_fail(QmErr& err, const char* path, int flags, const char* reason, const char* flags_text) {
    QmWalkFail fail;
    int fd = qm_open_walked(path, flags, kFileMode, &fail);
    if (fd < 0) {
        int e = errno;
        qm_fail_if_refused(err, e, "open");
        err.opt_param = flags_text;
        qm_fail_walk(err, e, fail, reason, "open");
    }
    return fd;
}

int open_read_or_fail(QmErr& err, const char* path) {
    return open_or_fail(err, path, O_RDONLY, kOpenReadReason, "O_RDONLY");
}

// Size of an open file by moving to its end; the position is back at the start.
uint64_t seek_size_or_fail(QmErr& err, int fd) {
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        int e = errno;
        err.opt_param = "SEEK_END";
        qm_fail(err, "Ошибка получения размера файла", "lseek", e);
    }
    return static_cast<uint64_t>(end);
}

// A file read whole holds no more than QM_WHOLE_FILE_MAX bytes.
void refuse_larger_than_whole(QmErr& err, uint64_t n) {
    if (n <= QM_WHOLE_FILE_MAX) return;
    err.num_param = static_cast<int64_t>(QM_WHOLE_FILE_MAX);
    qm_fail(err, QM_TOO_LARGE_TEXT, "size > max");
}

MallocBuffer alloc_or_fail(QmErr& err, size_t n) {
    MallocBuffer buf(static_cast<uint8_t*>(std::malloc(n)));
    if (!buf) {
        err.num_param = static_cast<int64_t>(n);
        qm_fail(err, "Ошибка выделения памяти под данные файла", "malloc");
    }
    return buf;
}

// One read call of up to n bytes.
size_t read_or_fail(QmErr& err, int fd, void* buf, size_t n, const char* reason) {
    ssize_t got = read(fd, buf, n);
    if (got < 0) {
        int e = errno;
        err.num_param = static_cast<int64_t>(n);
        qm_fail(err, reason, "read", e);
    }
    return static_cast<size_t>(got);
}

// One read call that must bring exactly n bytes; a short count is a failure
// without errno.
void read_exact_or_fail(QmErr& err, int fd, void* buf, size_t n, const char* reason) {
    if (read_or_fail(err, fd, buf, n, reason) != n) {
        err.num_param = static_cast<int64_t>(n);
        qm_fail(err, reason, "read");
    }
}

// Writes all n bytes; a short write (a nearly full device) is finished with
// further calls, so a failure carries the errno that stopped it (ENOSPC).
void write_exact_or_fail(QmErr& err, int fd, const void* buf, size_t n) {
    const int e = qm_write_all(fd, buf, n);
    if (e != 0) {
        err.num_param = static_cast<int64_t>(n);
        qm_fail(err, "Ошибка записи данных в файл", "write", e);
    }
}

void require_buffered_file(QmErr& err, int fd) {
    if (fd < 0) qm_fail(err, "Файл не был открыт", "( m_file_handle < 0 )");
}

// A copy onto its own source would truncate the source before reading it,
// and a move would then delete the only copy: such a call is refused. The
// comparison is by device and inode, so another spelling of the path, a
// symbolic or a hard link are all caught.
void refuse_same_file(QmErr& err, const char* source, const char* target) {
    struct stat s_st, t_st;
    if (qm_look(source, s_st) != 0 || qm_look(target, t_st) != 0) return;
    if (!same_object(s_st, t_st)) return;
    err.str_param = source;
    err.ext_param = target;
    qm_fail(err, kSameFileReason, "source == target");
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
        QmFd fd(open_read_or_fail(err, path));
        size_t n = static_cast<size_t>(seek_size_or_fail(err, fd.Get()));
        refuse_larger_than_whole(err, n);
        MallocBuffer buf = alloc_or_fail(err, n + 1);
        read_exact_or_fail(err, fd.Get(), buf.get(), n, "Ошибка чтения данных из файла");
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
            QmErr err;
            err.mess_1 = "Ошибка чтения данных из файла";
            err.func_1 = "ReadFileVectorEx";
            err.str_param = path;
            struct stat st;
            if (fstat(m_file_handle, &st) == 0) refuse_larger_than_whole(err, static_cast<uint64_t>(st.st_size));
            for (;;) {
                size_t got = ReadFileBufEx(scratch.data(), piece);
                if (got == 0) break;
                // A file whose size says less (procfs says 0) is held to
                // the cap as it is read.
                refuse_larger_than_whole(err, bytes.size() + got);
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
        m_file_handle = open_read_or_fail(err, path.c_str());
        m_file_name = path;
    });
}

void QmFile::OpenFileBufFd(int fd, const std::string& name) {
    QmLadder("QmFile::OpenFileBufFd", [&] {
        QmErr err;
        err.mess_1 = "Ошибка открытия файла для чтения данных";
        err.func_1 = "OpenFileBuf";
        err.str_param = name;
        CloseFileBuf();
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) qm_fail(err, "Ошибка выполнения открытия файла", "fcntl", errno);
        if (lseek(copy, 0, SEEK_SET) < 0) {
            const int e = errno;
            close(copy);
            qm_fail(err, "Ошибка выполнения открытия файла", "lseek", e);
        }
        m_file_handle = copy;
        m_file_name = name;
    });
}

size_t QmFile::ReadFileBufEx(void* buffer, size_t n) {
    return QmLadder("QmFile::ReadFileBufEx", [&]() -> size_t {
        QmErr err;
        err.mess_1 = "Ошибка чтения данных из файла без определения размера файла";
        err.func_1 = "ReadFileBufEx";
        require_buffered_file(err, m_file_handle);
        return read_or_fail(err, m_file_handle, buffer, n, "Ошибка чтения данных");
    });
}

void QmFile::ReadFileBuf(size_t n, std::vector<uint8_t>& bytes) {
    QmLadder("QmFile::ReadFileBuf", [&] {
        QmErr err;
        err.mess_1 = "Ошибка чтения данных из файла";
        err.func_1 = "ReadFileBuf";
        if (m_file_handle < 0) bytes.clear();
        require_buffered_file(err, m_file_handle);
        // A buffer reused for blocks of one size is not filled again first.
        bytes.resize(n);
        try {
            read_exact_or_fail(err, m_file_handle, bytes.data(), n, "Ошибка чтения данных");
        } catch (...) {
            bytes.clear();
            throw;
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
        QmFd fd(open_or_fail(err, path, O_CREAT | O_RDWR | O_TRUNC, kCreateReason, kWriteOpenFlags));
        if (n != 0) write_exact_or_fail(err, fd.Get(), data, n);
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
        QmFd fd(open_or_fail(err, path, O_CREAT | O_RDWR | O_APPEND, "Ошибка открытия файла", kAddOpenFlags));
        if (lseek(fd.Get(), 0, SEEK_END) < 0) {
            int e = errno;
            err.opt_param = "SEEK_END";
            qm_fail(err, "Ошибка установки указателя в конец файла", "lseek", e);
        }
        write_exact_or_fail(err, fd.Get(), data, n);
    });
}

void QmFile::AddStringToFile(const std::string& path, const std::string& text) {
    AddFile(path.c_str(), text.data(), text.size());
}

void QmFile::WriteFileReplace(const std::string& path, const void* data, size_t n, uint32_t mode) {
    QmLadder("QmFile::WriteFileReplace", [&] {
        // Every field names the target: a temporary name changes with each
        // attempt and would keep a repeated failure from being recognised.
        QmErr err;
        err.mess_1 = "Ошибка функции записи данных в файл";
        err.func_1 = "WriteFile";
        std::string folder, name;
        split_path(path, folder, name);
        QmDirFd dir;
        QmWalkFail fail;
        const int e = name.empty() ? EISDIR : dir.TryOpen(folder, false, &fail);
        if (e != 0) {
            err.opt_param = kReplaceOpenFlags;
            err.str_param = path;
            qm_fail_walk(err, e, fail, kCreateReason, "open");
        }
        try {
            qm_write_into(err, dir, name, data, n, static_cast<mode_t>(mode), false);
        } catch (QmErr& e) {
            e.str_param = path;
            if (e.mess_2 == kCreateReason) e.opt_param = kReplaceOpenFlags;
            throw;
        }
    });
}

namespace {

// A null or blank path names nothing; links are followed.
bool examine(const char* path, struct stat& st) {
    return path != nullptr && !is_blank_text(path) && qm_look(path, st) == 0;
}

}  // namespace

bool QmFile::IsFile(const char* path) {
    struct stat st;
    return examine(path, st) && !S_ISDIR(st.st_mode);
}

bool QmFile::IsDir(const char* path) {
    struct stat st;
    return examine(path, st) && S_ISDIR(st.st_mode);
}

int64_t QmFile::SizeFile(const char* path) {
    struct stat st;
    if (path == nullptr || qm_look(path, st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

void QmFile::MakeDir(const char* path) {
    QmLadder("QmFile::MakeDir", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции создания директории";
        err.func_1 = "MakeDir";
        err.str_param = path;
        err.opt_param = "S_IRWXU|S_IRWXG|S_IROTH|S_IXOTH";
        // Made in its folder as the walk from "/" reaches it.
        QmDirFd dir;
        std::string name;
        QmWalkFail fail;
        if (const int e = dir.TryOpenParent(path, name, &fail); e != 0) {
            qm_fail_walk(err, e, fail, "Ошибка создания директории", "mkdir");
        }
        if (mkdirat(dir.Fd(), name.c_str(), kDirMode) != 0 && errno != EEXIST) {
            qm_fail(err, "Ошибка создания директории", "mkdir", errno);
        }
    });
}

void QmFile::IfNotExistMakeDirRecursive(const std::string& path) {
    QmLadder("QmFile::IfNotExistMakeDirRecursive", [&] {
        if (path.empty()) return;
        QmErr err;
        err.mess_1 = "Ошибка функции создания директории";
        err.func_1 = "MakeDir";
        err.opt_param = "S_IRWXU|S_IRWXG|S_IROTH|S_IXOTH";
        QmDirFd dir;
        QmWalkFail fail;
        if (const int e = dir.TryOpen(path, true, &fail); e != 0) qm_fail_walk(err, e, fail, "Ошибка создания директории");
    });
}

void QmFile::RemoveDir(const char* path) {
    QmLadder("QmFile::RemoveDir", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции удаления директории";
        err.func_1 = "RemoveDir";
        err.str_param = path;
        // Removed from its folder as the walk from "/" reaches it (a path
        // may end in "/", as rmdir takes it).
        std::string folder = path;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        QmDirFd dir;
        std::string name;
        QmWalkFail fail;
        if (const int e = dir.TryOpenParent(folder, name, &fail); e != 0) {
            qm_fail_walk(err, e, fail, "Ошибка удаления директории", "rmdir");
        }
        if (unlinkat(dir.Fd(), name.c_str(), AT_REMOVEDIR) != 0) qm_fail(err, "Ошибка удаления директории", "rmdir", errno);
    });
}

void QmFile::RemoveFile(const char* path) {
    QmLadder("QmFile::RemoveFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции удаления файла";
        err.func_1 = "RemoveFile";
        err.str_param = path;
        // Removed from its folder as the walk from "/" reaches it.
        QmDirFd dir;
        std::string name;
        QmWalkFail fail;
        if (const int e = dir.TryOpenParent(path, name, &fail); e != 0) {
            qm_fail_walk(err, e, fail, "Ошибка удаления файла", "unlink");
        }
        if (const int e = dir.Unlink(name); e != 0) {
            qm_fail_if_refused(err, e, "unlink");
            qm_fail(err, "Ошибка удаления файла", "unlink", e);
        }
    });
}

void QmFile::RenameFile(const char* old_path, const char* new_path) {
    QmLadder("QmFile::RenameFile", [&] {
        // Renamed between the two folders as the walk from "/" reaches them.
        QmDirFd from, to;
        std::string from_name, to_name;
        int e = from.TryOpenParent(old_path, from_name);
        if (e == 0) e = to.TryOpenParent(new_path, to_name);
        if (e == 0 && renameat(from.Fd(), from_name.c_str(), to.Fd(), to_name.c_str()) != 0) e = errno;
        if (e != 0) qm_throw_rename_error(old_path, new_path, e);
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
        // The folder as the walk from "/" reaches it; the listing takes
        // over its descriptor (close-on-exec).
        QmFd fd;
        QmWalkFail fail;
        // An empty path names nothing, as opendir("") says.
        const int e = *path == '\0' ? ENOENT : qm_walk_dir(AT_FDCWD, "", path, 0u, fd, fail);
        if (e != 0) qm_fail_walk(err, e, fail, "Ошибка открытия каталога", "opendir");
        m_dir = fdopendir(fd.Get());
        if (m_dir == nullptr) qm_fail(err, "Ошибка открытия каталога", "opendir", errno);
        fd.Release();
    });
}

const char* QmFile::ReadDir() {
    return QmLadder("QmFile::ReadDir", [&]() -> const char* {
        QmErr err;
        err.mess_1 = "Ошибка функции чтения имен файлов из открытого каталога";
        err.func_1 = "ReadDir";
        if (m_dir == nullptr) qm_fail(err, "Нет открытого каталога", "m_dir == NULL");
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

namespace {

// The source of a copy, opened once by the link rule of QmSourceFd.
void open_source_or_fail(QmErr& err, QmSourceFd& src, const std::string& path) {
    const int e = src.TryOpen(path);
    if (e == 0) return;
    err.opt_param = "O_RDONLY";
    qm_fail_source(err, src, e, kOpenReadReason);
}

// The folder of a copy's or move's target, opened as a descriptor.
void open_folder_or_fail(QmErr err, QmDirFd& dir, const std::string& folder) {
    QmWalkFail fail;
    const int e = dir.TryOpen(folder, false, &fail);
    if (e == 0) return;
    err.opt_param = kWriteOpenFlags;
    qm_fail_walk(err, e, fail, kCreateReason, "open");
}

// Copies source over target: the source opened once, the target written as a
// temporary file in its folder and renamed over it when complete.
void copy_by_descriptors(QmErr& err, const std::string& source, const std::string& target, bool check,
                         uint64_t test_size) {
    refuse_same_file(err, source.c_str(), target.c_str());
    err.str_param = source;
    err.ext_param = target;
    QmSourceFd in;
    open_source_or_fail(err, in, source);
    std::string folder, name;
    split_path(target, folder, name);
    QmDirFd dir;
    open_folder_or_fail(err, dir, folder);
    if (name.empty() || name == "." || name == "..") {
        err.opt_param = kWriteOpenFlags;
        qm_fail(err, kCreateReason, "open", EISDIR);
    }
    err.str_param = source;
    qm_copy_into(err, in.Fd(), source, dir, name, check, test_size, false);
}

// Moves source to target by one rename where both lie on one file system,
// the source is a file of its own (a link is copied by the link rule instead,
// never moved) and nothing stands at the target; elsewhere copies (over the
// target as a placement replaces it), then removes the source.
void move_by_descriptors(QmFile& file, QmErr& err, const std::string& source, const std::string& target) {
    refuse_same_file(err, source.c_str(), target.c_str());
    std::string from_folder, from_name, to_folder, to_name;
    split_path(source, from_folder, from_name);
    split_path(target, to_folder, to_name);
    struct stat st;
    QmDirFd from, to;
    if (!from_name.empty() && !to_name.empty() && from.TryOpenQuiet(from_folder) && to.TryOpenQuiet(to_folder) &&
        fstatat(from.Fd(), from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        renameat2(from.Fd(), from_name.c_str(), to.Fd(), to_name.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    copy_by_descriptors(err, source, target, false, 0);
    file.RemoveFile(source);
}

}  // namespace

void QmFile::CopyFile(const std::string& source, const std::string& target) {
    QmLadder("QmFile::CopyFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка копирования файла";
        err.func_1 = "CopyFile";
        copy_by_descriptors(err, source, target, false, 0);
    });
}

void QmFile::MoveFile(const std::string& source, const std::string& target) {
    QmLadder("QmFile::MoveFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка перемещения файла";
        err.func_1 = "MoveFile";
        move_by_descriptors(*this, err, source, target);
    });
}

void QmFile::CopyLongFile(const char* source, const char* target, bool check, uint64_t test_size) {
    QmLadder("QmFile::CopyLongFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка копирования файла";
        err.func_1 = "CopyLongFile";
        copy_by_descriptors(err, source, target, check, test_size);
    });
}

void QmFile::MoveLongFile(const std::string& source, const std::string& target) {
    QmLadder("QmFile::MoveLongFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка копирования файла";
        err.func_1 = "CopyLongFile";
        move_by_descriptors(*this, err, source, target);
    });
}

void QmFile::GetEnv(const char* name, std::string& value) {
    QmLadder("QmFile::GetEnv", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции получения переменной окружения";
        err.func_1 = "GetEnv";
        const char* v = getenv(name);
        if (v == nullptr) {
            err.str_param = name;
            qm_fail(err, "Ошибка получения значения домашнего каталога пользователя", "getenv");
        }
        value = v;
    });
}

void qm_fail(QmErr& err, const char* reason, const char* call, int e) {
    err.mess_2 = reason;
    err.func_2 = call;
    if (e != 0) err.SetErrno(e);
    throw err;
}

void qm_throw_rename_error(const std::string& from, const std::string& to, int e) {
    QmErr err;
    err.mess_1 = "Ошибка функции переименования файла";
    err.func_1 = "RenameFile";
    err.str_param = from;
    err.opt_param = to;
    qm_fail(err, "Ошибка переименования файла", "rename", e);
}

bool QmFile::IsRenamedFile(const std::string& path) {
    // An existing "name.tmp" belongs to someone else (a signal being taken, a
    // file being received): it is never replaced, the answer is then false.
    // The way back does not replace either, so a file that appeared under the
    // old name meanwhile survives (ours then stays under ".tmp").
    // Both renames in the file's folder as the walk from "/" reaches it.
    QmDirFd dir;
    std::string name;
    if (dir.TryOpenParent(path, name) != 0) return false;
    const std::string tmp = name + ".tmp";
    return dir.Rename(name, tmp, false) == 0 && dir.Rename(tmp, name, false) == 0;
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
                int e = errno;
                err.num_param = seconds;
                err.uint32_param = milliseconds;
                qm_fail(err, "Ошибка функции ожидания в миллисекундах", "usleep(N*1000)", e);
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
