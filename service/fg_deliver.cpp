// Delivery of received files through a temporary name and a rename.
#include "fg_deliver.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "qm_fd.h"

namespace {

// Bounds the search for a free numbered name in fg_deliver_file; since the count starts at 0 and
// the test comes after the attempt, up to 1001 renames are tried.
constexpr uint32_t kNumberTries = 1000;

QmErr DeliverErr() {
    QmErr err;
    err.mess_1 = "Ошибка функции копирования файлов";
    err.func_1 = "fg_deliver_file";
    return err;
}

// Takes the record by value, so the caller's err keeps only its headline. The error number is a
// parameter because clean-up calls made before the throw can overwrite errno.
[[noreturn]] void ThrowSys(QmErr err, const char* mess, const char* call, const std::string& path, int e) {
    err.mess_2 = mess;
    err.func_2 = call;
    err.str_param = path;
    err.SetErrno(e);
    throw err;
}

// Process id, thread id and a process-wide counter keep concurrent deliveries apart: "a.txt" may
// become ".a.txt.1200-1203-0.tmp". With a 200-byte stem and the longest possible numbers the
// result is 248 bytes, under the usual 255-byte limit.
std::string UniqueTmpName(const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = counter.fetch_add(1);
    // Long names are cut so that the temporary name stays a valid name.
    std::string stem = name.size() > 200 ? name.substr(0, 200) : name;
    return "." + stem + "." + std::to_string(getpid()) + "-" + std::to_string(gettid()) + "-" + std::to_string(n) +
           ".tmp";
}

// Puts src into dir under a fresh temporary name and returns that name: a
// second link to src where dir lies on the same file system (src is a work
// file that the caller removes), else a copy made through descriptors. Either
// way the data are on disk before the name is handed back.
std::string PutTmp(const std::string& src, const QmDirFd& dir, const std::string& name, bool check_size,
                   uint64_t size) {
    QmErr err = DeliverErr();
    QmSourceFd in;
    const int open_err = in.TryOpen(src);
    if (open_err != 0) ThrowSys(err, "Ошибка открытия файла", "open", src, open_err);
    // This is the only size check on the link path; the copy path compares again with the bytes it
    // really copied.
    if (check_size && in.Size() != size) {
        err.mess_2 = "Размер скопированного файла не равен заданному";
        err.func_2 = "(copied != size)";
        err.str_param = src;
        err.num_param = static_cast<int64_t>(in.Size());
        err.num_2_param = static_cast<int64_t>(size);
        throw err;
    }
    // Only a taken temporary name is worth another round. Any other link error, such as EXDEV when
    // dir is on another file system, leaves the loop for the copy below, and so do 100 collisions.
    for (int tries = 0; tries < 100; ++tries) {
        const std::string tmp = UniqueTmpName(name);
        if (linkat(AT_FDCWD, src.c_str(), dir.Fd(), tmp.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            break;
        }
        // The name linked must be the file opened (src may have been swapped
        // meanwhile).
        struct stat st;
        if (fstatat(dir.Fd(), tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != in.Stat().st_dev ||
            st.st_ino != in.Stat().st_ino) {
            // The copy that follows reads from the descriptor already open, so it delivers the
            // file that was checked and not whatever src names now.
            dir.Unlink(tmp);
            break;
        }
        // The new link and the open descriptor share one inode, so syncing the descriptor covers
        // the data under the temporary name.
        if (fsync(in.Fd()) != 0) {
            const int e = errno;
            dir.Unlink(tmp);
            ThrowSys(err, "Ошибка записи в файл", "fsync", dir.PathOf(tmp), e);
        }
        return tmp;
    }
    std::string tmp;
    QmFd out = dir.CreateTemp(name, tmp, 0664);
    try {
        const uint64_t copied = qm_copy_fd(err, in.Fd(), out.Get(), src, dir.PathOf(tmp));
        if (check_size && copied != size) {
            err.mess_2 = "Размер скопированного файла не равен заданному";
            err.func_2 = "(copied != size)";
            err.str_param = src;
            err.num_param = static_cast<int64_t>(copied);
            err.num_2_param = static_cast<int64_t>(size);
            throw err;
        }
        if (fsync(out.Get()) != 0) ThrowSys(err, "Ошибка записи в файл", "fsync", dir.PathOf(tmp), errno);
        // Closed explicitly because a late write error can surface only here, while the temporary
        // file can still be dropped.
        const int e = out.Close();
        if (e != 0) ThrowSys(err, "Ошибка записи в файл", "close", dir.PathOf(tmp), e);
        return tmp;
    } catch (...) {
        out.Reset();
        dir.Unlink(tmp);
        throw;
    }
}

}  // namespace

// Both files are first completed under temporary names inside the target folder, then renamed, so
// a reader never finds a half-written file under a final name. On failure the temporary and placed
// names are removed and the error goes on to the caller.
QmDelivered fg_deliver_file(const std::string& src, const std::string& folder_in, const std::string& name,
                            const std::string& mode, const std::string& sign_src, bool check_size, uint64_t size) {
    return QmLadder("fg_deliver_file", [&] {
        QmErr err = DeliverErr();
        QmDelivered out;
        out.folder = folder_in;
        QmFile::DirAddSlash(out.folder);
        out.with_sign = !sign_src.empty();
        QmDirFd dir;
        if (!dir.TryOpenQuiet(out.folder)) ThrowSys(err, "Ошибка открытия каталога", "open", out.folder, errno);
        // Stays outside the try block: when PutTmp throws, it has already removed its own
        // temporary file.
        const std::string tmp_data = PutTmp(src, dir, name, check_size, size);
        std::string tmp_sign;
        bool placed = false;
        try {
            if (out.with_sign) tmp_sign = PutTmp(sign_src, dir, name + ".p7d", false, 0);
            if (mode == "REPLACE") {
                const int e = dir.Rename(tmp_data, name, true);
                if (e != 0) ThrowSys(err, "Ошибка переименования файла", "rename", out.folder + name, e);
                out.name = name;
            } else if (mode == "ERROR") {
                const int e = dir.Rename(tmp_data, name, false);
                if (e == EEXIST) {
                    err.mess_2 = "Файл с таким именем уже существует в каталоге назначения";
                    err.func_2 = "(mode_same == ERROR)";
                    err.opt_param = QmFile::GetDirFromFile(src);
                    err.str_param = out.folder;
                    err.ext_param = name;
                    throw err;
                }
                if (e != 0) ThrowSys(err, "Ошибка переименования файла", "renameat2", out.folder + name, e);
                out.name = name;
            } else {
                // Every mode other than REPLACE and ERROR lands here, among them the ADD_NUM that
                // RecvFilePair passes for receipts.
                std::string stem, ext;
                QmFile::SplitFileNameToNameAndExt(name, stem, ext);
                std::string candidate = name;
                uint32_t n = 0;
                // The rename itself tests whether a name is free, so two deliveries cannot both
                // take it. The plain name goes first; after a collision the folder is searched
                // once for a starting number. If that gives 4, the names numbered 4, 5, 6 follow;
                // if it gives 0, counting starts at 1.
                for (uint32_t tries = 0;; ++tries) {
                    const int e = dir.Rename(tmp_data, candidate, false);
                    if (e == 0) break;
                    if (e != EEXIST || tries >= kNumberTries) {
                        ThrowSys(err, "Ошибка переименования файла", "renameat2", out.folder + candidate, e);
                    }
                    if (n == 0) {
                        QmFile probe;
                        n = QmFile::GetNumberFromFileName(probe.MaxSameFileName(out.folder, name), stem, ext);
                        if (n == 0) n = 1;
                    } else {
                        ++n;
                    }
                    // Built from the original name each time, so numbers do not pile up on one
                    // another.
                    candidate = QmFile::SameFileName(name, n);
                }
                out.name = candidate;
            }
            // From here the data file is under its final name, and a later failure must remove
            // that name too.
            placed = true;
            if (out.with_sign) {
                // The signature follows the name the data file really got, so a numbered file and
                // its signature still match.
                const int e = dir.Rename(tmp_sign, out.name + ".p7d", true);
                if (e != 0) ThrowSys(err, "Ошибка переименования файла", "rename", out.Path() + ".p7d", e);
            }
            // The fsync in PutTmp covers file contents only; the new names are entries of the
            // folder, which is synced separately.
            dir.Sync();
            return out;
        } catch (...) {
            // After a successful rename the temporary name is gone, and out.name is what has to be
            // removed.
            dir.Unlink(tmp_data);
            if (!tmp_sign.empty()) dir.Unlink(tmp_sign);
            if (placed) dir.Unlink(out.name);
            throw;
        }
    });
}

// Takes back a finished delivery, as RecvFilePair does when the receipt cannot be placed after its
// data file. An empty name means nothing was delivered; unlink results are ignored, so the
// caller's own error stays the one reported.
void fg_undeliver(const QmDelivered& delivered) {
    if (delivered.name.empty()) return;
    unlink(delivered.Path().c_str());
    if (delivered.with_sign) unlink((delivered.Path() + ".p7d").c_str());
}
