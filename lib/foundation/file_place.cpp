// Placement: a finished file takes its name by a rename or a link, and the
// name must hold it afterwards; files written whole, copies and second
// links placed so (see qm_fd.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>

#include "file_fd_inner.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

namespace qm_fd_inner {


// After a rename or link into place: the name holds the file (0), or holds
// nothing any more (0 too: a reader took it at once, and nobody else's entry
// stands under it), or holds another entry (ESTALE: a swap won).
int Verify(int dir, const std::string& name, const struct stat& st) {
    struct stat now;
    if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : ESTALE;
    return SameFile(now, st) ? 0 : ESTALE;
}

}  // namespace qm_fd_inner

using namespace qm_fd_inner;

int QmDirFd::Place(const std::string& tmp, const std::string& name, bool replace, const struct stat& st,
                   int held, nlink_t others) const {
    // Before: the entry renamed must still be the file written, so that no
    // entry someone else put under the temporary name takes the final name
    // on our behalf. After: the name must hold it, or a swap in between won.
    // Either way a swap left our file under a name of the swapper's choice,
    // where nobody expects it: it goes, wherever it stands.
    qm_forget_refused();
    if (!Holds(tmp, st)) {
        Discard("", st, held, others);
        return ESTALE;
    }
    const int e = Rename(tmp, name, replace);
    if (e != 0) return e;
    const int after = Verify(m_fd.Get(), name, st);
    if (after == ESTALE) Discard("", st, held, others);
    return after;
}

int QmDirFd::Place(QmFd& file, const std::string& tmp, const std::string& name, bool replace,
                   const char** call) const {
    struct stat st;
    const char* step = "fstat";
    int e = fstat(file.Get(), &st) == 0 ? 0 : errno;
    const QmFd held = KeepLock(file.Get());
    if (e == 0) {
        step = "close";
        e = file.Close();
    }
    if (e == 0) {
        e = Place(tmp, name, replace, st, held.Get());
        step = e == ESTALE ? "fstatat" : (replace ? "renameat" : "renameat2");
    }
    if (call != nullptr) *call = step;
    return e;
}

int QmDirFd::LinkFrom(int fd, const std::string& name) const {
    if (const int e = LinkFd(m_fd.Get(), fd, name); e != 0) return e;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    const int after = Verify(m_fd.Get(), name, st);
    // The names the file had before this link are its own, not the swapper's.
    if (after == ESTALE) Discard("", st, fd, st.st_nlink - 1);
    return after;
}

int QmDirFd::LinkTemp(int fd, const std::string& name, std::string& tmp) const {
    // Held as every temporary file is, on the caller's descriptor; a lock
    // someone else holds on the file tells the same.
    flock(fd, LOCK_EX | LOCK_NB);
    for (int tries = 0;; ++tries) {
        tmp = TempName(name);
        const int e = LinkFrom(fd, tmp);
        if (e != EEXIST || tries >= kTempTries) {
            // After a swap the name holds the swapper's entry, which stays;
            // LinkFrom took ours away.
            if (e != 0) tmp.clear();
            return e;
        }
    }
}

namespace {

// The failure of a placement: the reason for a swapped entry, else the
// rename's own.
[[noreturn]] void FailPlace(QmErr& err, const QmDirFd& dir, const std::string& tmp, const std::string& name, int e,
                            const char* call) {
    qm_fail_if_refused(err, e, call);
    err.str_param = dir.PathOf(tmp);
    err.opt_param = dir.PathOf(name);
    if (e == ESTALE) qm_fail(err, QM_REPLACED_TEXT, "fstatat");
    qm_fail(err, e == EEXIST ? "Файл с таким именем уже существует" : "Ошибка переименования файла", call, e);
}

// A temporary file that will not be placed goes, as the file written,
// wherever it stands; after ESTALE the placement took it away already. held
// and others as for Discard.
void DropTemp(const QmDirFd& dir, const std::string& tmp, const struct stat& st, int e, int held,
              nlink_t others = 0) {
    if (e != ESTALE) dir.Discard(tmp, st, held, others);
}

}  // namespace

uint64_t qm_copy_into(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                      bool check, uint64_t expect, bool sync) {
    return qm_copy_into(err, in, in_name, dir, name, check, expect, sync, nullptr);
}

uint64_t qm_copy_into(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                      bool check, uint64_t expect, bool sync, const std::function<void()>& before_place) {
    std::string tmp;
    QmFd out = qm_copy_to_temp(err, in, in_name, dir, name, tmp, check, expect, sync);
    struct stat st;
    fstat(out.Get(), &st);
    const uint64_t copied = static_cast<uint64_t>(st.st_size);
    if (before_place) {
        try {
            before_place();
        } catch (...) {
            DropTemp(dir, tmp, st, 0, out.Get());
            throw;
        }
    }
    const char* call = "renameat";
    const QmFd held = KeepLock(out.Get());
    const int e = dir.Place(out, tmp, name, true, &call);
    if (e != 0) {
        DropTemp(dir, tmp, st, e, held.Get());
        if (std::string_view(call) == "close") {
            err.str_param = dir.PathOf(tmp);
            qm_fail(err, "Ошибка записи данных в файл", "close", e);
        }
        FailPlace(err, dir, tmp, name, e, call);
    }
    return copied;
}

void qm_put_file(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                 bool link) {
    if (link) {
        std::string tmp;
        const int e = dir.LinkTemp(in, name, tmp);
        if (e == 0) {
            struct stat st;
            int placed = fstat(in, &st) == 0 ? 0 : errno;
            if (placed == 0 && fsync(in) != 0) placed = errno;
            // A second name of the file in: the names it had before are its own.
            if (placed == 0) placed = dir.Place(tmp, name, true, st, in, st.st_nlink - 1);
            if (placed == 0) return;
            DropTemp(dir, tmp, st, placed, in, st.st_nlink - 1);
            FailPlace(err, dir, tmp, name, placed, "renameat");
        }
        // Another file system, or a file that can no longer be linked: a copy.
    }
    qm_copy_into(err, in, in_name, dir, name, false, 0, link);
}

void qm_write_into(QmErr& err, const QmDirFd& dir, const std::string& name, const void* data, size_t n, mode_t mode,
                   bool verify, bool sync) {
    std::string tmp;
    err.str_param = dir.PathOf(name);
    QmFd out;
    try {
        out = dir.CreateTemp(name, tmp, mode);
    } catch (const QmErr& e) {
        err.opt_param = "O_CREAT|O_EXCL|O_WRONLY|O_NOFOLLOW";
        qm_fail(err, "Ошибка создания файла", "openat", e.err_code);
    }
    struct stat st {};
    int e = fstat(out.Get(), &st) == 0 ? 0 : errno;
    const char* call = "fstat";
    if (e == 0) {
        call = "write";
        e = qm_write_all(out.Get(), data, n);
    }
    if (e == 0 && sync && fsync(out.Get()) != 0) {
        call = "fsync";
        e = errno;
    }
    if (e != 0) {
        DropTemp(dir, tmp, st, 0, out.Get());
        out.Reset();
        err.num_param = static_cast<int64_t>(n);
        qm_fail(err, "Ошибка записи данных в файл", call, e);
    }
    call = "renameat";
    const QmFd held = KeepLock(out.Get());
    if (!verify) {
        call = "close";
        e = out.Close();
        if (e == 0) {
            call = "renameat";
            e = dir.Rename(tmp, name, true);
        }
    } else {
        e = dir.Place(out, tmp, name, true, &call);
    }
    if (e == 0) return;
    DropTemp(dir, tmp, st, e, held.Get());
    qm_fail_if_refused(err, e, call);
    if (e == ESTALE) qm_fail(err, QM_REPLACED_TEXT, call);
    if (std::string_view(call) == "close") qm_fail(err, "Ошибка записи данных в файл", call, e);
    qm_fail(err, "Ошибка переименования файла", call, e);
}
