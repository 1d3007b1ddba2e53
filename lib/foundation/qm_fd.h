#pragma once
// Files that the service writes or reads on behalf of others go through
// descriptors opened once. A folder that another account may write to can
// have any of its entries swapped for a link at any moment, so nothing in it
// is reopened by path after the first open:
//   - QmDirFd: a folder opened as a descriptor; new files are created in it
//     exclusively (never through a link) and renamed within it;
//   - QmSourceFd: a file to read, opened once and checked with fstat;
//   - qm_copy_fd / qm_write_all: streaming between descriptors.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "qm_err.h"

// An owned descriptor, closed on every way out of its scope.
class QmFd {
public:
    QmFd() = default;
    explicit QmFd(int fd) : m_fd(fd) {}
    ~QmFd() { Reset(); }
    QmFd(const QmFd&) = delete;
    QmFd& operator=(const QmFd&) = delete;
    QmFd(QmFd&& other) noexcept : m_fd(other.Release()) {}
    QmFd& operator=(QmFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);
    // close() with its result: 0 or errno (a delayed write error shows here).
    int Close();

private:
    int m_fd = -1;
};

// A folder opened O_DIRECTORY|O_NOFOLLOW. Names given to its methods are
// plain names inside the folder.
class QmDirFd {
public:
    QmDirFd() = default;
    // Opens the folder; a failure (missing, not a folder, a link) throws a
    // QmErr that names the folder and errno.
    explicit QmDirFd(const std::string& path) { Open(path); }
    QmDirFd(QmDirFd&&) noexcept = default;
    QmDirFd& operator=(QmDirFd&&) noexcept = default;

    void Open(const std::string& path);
    // The same without throwing: false (errno set) when it failed.
    bool TryOpenQuiet(const std::string& path);
    bool IsOpen() const { return m_fd.IsOpen(); }
    int Fd() const { return m_fd.Get(); }
    // The folder as given, with one trailing "/".
    const std::string& Path() const { return m_path; }
    std::string PathOf(const std::string& name) const { return m_path + name; }

    // Creates name exclusively, write-only, never through a link: the
    // descriptor, or -1 with errno set.
    int CreateExclusive(const std::string& name, mode_t mode) const;
    // Creates a fresh temporary file for name ("." + name + unique tail +
    // ".tmp") and returns its descriptor; tmp_name gets the name it took.
    // Throws on failure.
    QmFd CreateTemp(const std::string& name, std::string& tmp_name, mode_t mode) const;
    // 0 or errno. Without replace an existing entry at to is never touched
    // (EEXIST).
    int Rename(const std::string& from, const std::string& to, bool replace) const;
    // 0 or errno.
    int Unlink(const std::string& name) const;
    // Makes the folder's entries durable; errors are ignored.
    void Sync() const;

private:
    QmFd m_fd;
    std::string m_path;
};

// A file to read, opened once. A symbolic link is followed only when the
// link itself and the file it names both belong to this process's own user
// (as the kernel's protected_symlinks rule does); the file must be a regular
// file. Every later step (size, hash, signature, send, copy) uses Fd().
class QmSourceFd {
public:
    QmSourceFd() = default;
    explicit QmSourceFd(const std::string& path) { Open(path); }
    QmSourceFd(QmSourceFd&&) noexcept = default;
    QmSourceFd& operator=(QmSourceFd&&) noexcept = default;

    // Throws a QmErr naming the path: "Файл не является обычным файлом" for
    // a link that may not be followed or anything but a regular file.
    void Open(const std::string& path);
    // The same without throwing: 0, or errno (ELOOP for a refused link,
    // EINVAL for something other than a regular file).
    int TryOpen(const std::string& path);
    bool IsOpen() const { return m_fd.IsOpen(); }
    int Fd() const { return m_fd.Get(); }
    const struct stat& Stat() const { return m_st; }
    uint64_t Size() const { return static_cast<uint64_t>(m_st.st_size); }
    const std::string& Path() const { return m_path; }
    void Close() { m_fd.Reset(); }

private:
    QmFd m_fd;
    struct stat m_st {};
    std::string m_path;
};

// Writes all n bytes, finishing short writes and retrying EINTR: 0, or the
// errno of the call that failed (a full device shows as ENOSPC).
int qm_write_all(int fd, const void* data, size_t n);

// Copies from in's current offset to its end into out at out's current
// offset, through the kernel (copy_file_range) where it can, else in pieces
// of at most 1 MiB; never holds the file in memory. Returns the bytes
// copied; a failure fills err's reason, call and errno (str_param: the side
// that failed) and throws it.
uint64_t qm_copy_fd(QmErr& err, int in, int out, const std::string& in_name, const std::string& out_name);

// Copies the file open at in, from its start, into dir under name: through a
// fresh temporary file in dir, written by the descriptor that created it and
// renamed over name when complete (a reader never sees half a file, a link at
// name is replaced, never written through). With check the bytes copied must
// equal expect ("Ошибка проверки размера сохраненного файла"); with sync the
// data reach the disk before the rename. A failure leaves name as it was and
// throws err (filled as qm_copy_fd does). Returns the bytes copied.
uint64_t qm_copy_into(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                      bool check, uint64_t expect, bool sync);

// Moves name of from into to under to_name by one rename when both lie on one
// file system: 0, or errno (EXDEV: another file system; the caller copies).
// An existing to_name is replaced.
int qm_move_within_fs(const QmDirFd& from, const std::string& name, const QmDirFd& to, const std::string& to_name);

// True when the text holds a character below 0x20 or 0x7F.
bool qm_has_control_chars(const std::string& text);
// A copy of a value that came from outside, fit for a log record, a report
// or syslog: characters below 0x20 and 0x7F as \xNN.
std::string qm_escape_control(const std::string& text);
