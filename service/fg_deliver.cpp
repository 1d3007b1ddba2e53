// Delivery of received files through a temporary name and a rename.
#include "fg_deliver.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace {

constexpr size_t kCopyChunk = 1024 * 1024;
constexpr uint32_t kNumberTries = 1000;

QmErr DeliverErr() {
    QmErr err;
    err.mess_1 = "Ошибка функции копирования файлов";
    err.func_1 = "fg_deliver_file";
    return err;
}

[[noreturn]] void ThrowSys(QmErr err, const char* mess, const char* call, const std::string& path, int e) {
    err.mess_2 = mess;
    err.func_2 = call;
    err.str_param = path;
    err.SetErrno(e);
    throw err;
}

std::string UniqueTmpName(const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = counter.fetch_add(1);
    // Long names are cut so that the temporary name stays a valid name.
    std::string stem = name.size() > 200 ? name.substr(0, 200) : name;
    return "." + stem + "." + std::to_string(getpid()) + "-" + std::to_string(gettid()) + "-" + std::to_string(n) +
           ".tmp";
}

// Writes a copy of src as folder + a fresh temporary name; returns that path.
std::string CopyToTmp(const std::string& src, const std::string& folder, const std::string& name, bool check_size,
                      uint64_t size) {
    QmErr err = DeliverErr();
    const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) ThrowSys(err, "Ошибка открытия файла", "open", src, errno);
    std::string tmp;
    int out = -1;
    for (int tries = 0; out < 0; ++tries) {
        tmp = folder + UniqueTmpName(name);
        out = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0664);
        if (out < 0 && (errno != EEXIST || tries > 100)) {
            const int e = errno;
            close(in);
            ThrowSys(err, "Ошибка создания файла", "open", tmp, e);
        }
    }
    try {
        std::vector<uint8_t> buf(kCopyChunk);
        uint64_t copied = 0;
        for (;;) {
            const ssize_t got = read(in, buf.data(), buf.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                ThrowSys(err, "Ошибка чтения файла", "read", src, errno);
            }
            if (got == 0) break;
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = write(out, buf.data() + done, static_cast<size_t>(got - done));
                if (put < 0) {
                    if (errno == EINTR) continue;
                    ThrowSys(err, "Ошибка записи в файл", "write", tmp, errno);
                }
                done += put;
            }
            copied += static_cast<uint64_t>(got);
        }
        if (check_size && copied != size) {
            err.mess_2 = "Размер скопированного файла не равен заданному";
            err.func_2 = "(copied != size)";
            err.str_param = src;
            err.num_param = static_cast<int64_t>(copied);
            err.num_2_param = static_cast<int64_t>(size);
            throw err;
        }
        if (fsync(out) != 0) ThrowSys(err, "Ошибка записи в файл", "fsync", tmp, errno);
        if (close(out) != 0) {
            out = -1;
            ThrowSys(err, "Ошибка записи в файл", "close", tmp, errno);
        }
        out = -1;
        close(in);
        return tmp;
    } catch (...) {
        if (out >= 0) close(out);
        close(in);
        unlink(tmp.c_str());
        throw;
    }
}

// rename without replacing: 0, or errno (EEXIST when the name is taken).
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link refuses a taken name too.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

QmDelivered fg_deliver_file(const std::string& src, const std::string& folder_in, const std::string& name,
                            const std::string& mode, const std::string& sign_src, bool check_size, uint64_t size) {
    return QmLadder("fg_deliver_file", [&] {
        QmErr err = DeliverErr();
        QmDelivered out;
        out.folder = folder_in;
        QmFile::DirAddSlash(out.folder);
        out.with_sign = !sign_src.empty();
        const std::string tmp_data = CopyToTmp(src, out.folder, name, check_size, size);
        std::string tmp_sign;
        bool placed = false;
        try {
            if (out.with_sign) tmp_sign = CopyToTmp(sign_src, out.folder, name + ".p7d", false, 0);
            if (mode == "REPLACE") {
                if (rename(tmp_data.c_str(), (out.folder + name).c_str()) != 0) {
                    ThrowSys(err, "Ошибка переименования файла", "rename", out.folder + name, errno);
                }
                out.name = name;
            } else if (mode == "ERROR") {
                const int e = RenameNoReplace(tmp_data, out.folder + name);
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
                std::string stem, ext;
                QmFile::SplitFileNameToNameAndExt(name, stem, ext);
                std::string candidate = name;
                uint32_t n = 0;
                for (uint32_t tries = 0;; ++tries) {
                    const int e = RenameNoReplace(tmp_data, out.folder + candidate);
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
                    candidate = QmFile::SameFileName(name, n);
                }
                out.name = candidate;
            }
            placed = true;
            if (out.with_sign && rename(tmp_sign.c_str(), (out.Path() + ".p7d").c_str()) != 0) {
                ThrowSys(err, "Ошибка переименования файла", "rename", out.Path() + ".p7d", errno);
            }
            SyncFolder(out.folder);
            return out;
        } catch (...) {
            unlink(tmp_data.c_str());
            if (!tmp_sign.empty()) unlink(tmp_sign.c_str());
            if (placed) unlink(out.Path().c_str());
            throw;
        }
    });
}

void fg_undeliver(const QmDelivered& delivered) {
    if (delivered.name.empty()) return;
    unlink(delivered.Path().c_str());
    if (delivered.with_sign) unlink((delivered.Path() + ".p7d").c_str());
}
