// Delivery of received files through a temporary name and a rename.
#include "filegw/fg_deliver.h"
#include "qm_numbered.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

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
    if (e != 0) err.SetErrno(e);
    throw err;
}

// A temporary file of dir, the file it is, and a descriptor that holds it
// locked until it has its name (no sweep takes it meanwhile); others: the
// names a second link's file had before it (the work file's, and earlier
// deliveries'), which its removal leaves.
struct Temp {
    std::string name;
    struct stat st {};
    QmFd held;
    nlink_t others = 0;
};

// Puts src into dir under a fresh temporary name: a second link to the very
// file opened (src is a work file that the caller removes) where dir lies on
// the same file system, else a copy made through descriptors. Either way the
// data are on disk before the name is handed back.
Temp PutTmp(const std::string& src, const QmDirFd& dir, const std::string& name, bool check_size, uint64_t size) {
    QmErr err = DeliverErr();
    QmSourceFd in;
    const int open_err = in.TryOpen(src);
    if (open_err != 0) ThrowSys(err, "Ошибка открытия файла", "open", src, open_err);
    auto check = [&](uint64_t got) {
        if (!check_size || got == size) return;
        err.mess_2 = "Размер скопированного файла не равен заданному";
        err.func_2 = "(copied != size)";
        err.str_param = src;
        err.num_param = static_cast<int64_t>(got);
        err.num_2_param = static_cast<int64_t>(size);
        throw err;
    };
    check(in.Size());
    Temp tmp;
    if (dir.LinkTemp(in.Fd(), name, tmp.name) == 0) {
        tmp.st = in.Stat();
        tmp.others = tmp.st.st_nlink;
        tmp.held.Reset(fcntl(in.Fd(), F_DUPFD_CLOEXEC, 0));
        if (fsync(in.Fd()) != 0) {
            const int e = errno;
            dir.Discard(tmp.name, tmp.st, tmp.held.Get(), tmp.others);
            ThrowSys(err, "Ошибка записи в файл", "fsync", dir.PathOf(tmp.name), e);
        }
        return tmp;
    }
    QmFd out = qm_copy_to_temp(err, in.Fd(), src, dir, name, tmp.name, false, 0, true);
    try {
        if (fstat(out.Get(), &tmp.st) != 0) ThrowSys(err, "Ошибка записи в файл", "fstat", dir.PathOf(tmp.name), errno);
        check(static_cast<uint64_t>(tmp.st.st_size));
        tmp.held.Reset(fcntl(out.Get(), F_DUPFD_CLOEXEC, 0));
        const int e = out.Close();
        if (e != 0) ThrowSys(err, "Ошибка записи в файл", "close", dir.PathOf(tmp.name), e);
        return tmp;
    } catch (...) {
        out.Reset();
        // As the file written, wherever it stands: the name may hold
        // someone else's entry by now. Unknown (fstat failed), it is left
        // under its name to the start's sweep.
        if (tmp.st.st_ino != 0) dir.Discard(tmp.name, tmp.st, tmp.held.Get());
        throw;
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
        out.dir = std::make_shared<QmDirFd>();
        const QmDirFd& dir = *out.dir;
        out.dir->Open(err, out.folder, false);
        const Temp data = PutTmp(src, dir, name, check_size, size);
        Temp sign;
        try {
            if (out.with_sign) sign = PutTmp(sign_src, dir, name + ".p7d", false, 0);
            // The pair's two names are claimed together: neither ever takes
            // the name of a file that is not the pair's own.
            std::string stored;
            const int e = out.with_sign
                              ? qm_place_pair(dir, data.name, data.st, sign.name, sign.st, name, mode, stored)
                              : qm_place_same(dir, data.name, data.st, name, mode, stored);
            if (e == EEXIST && mode == "ERROR") {
                err.mess_2 = "Файл с таким именем уже существует в каталоге назначения";
                err.func_2 = "(mode_same == ERROR)";
                err.opt_param = QmFile::GetDirFromFile(src);
                err.str_param = out.folder;
                err.ext_param = name;
                throw err;
            }
            qm_fail_if_refused(err, e, "renameat");
            if (e == ESTALE) ThrowSys(err, QM_REPLACED_TEXT, "fstatat", out.folder + stored, 0);
            if (e != 0) ThrowSys(err, "Ошибка переименования файла", "renameat2", out.folder + stored, e);
            out.name = stored;
            out.data_st = data.st;
            out.sign_st = sign.st;
            dir.Sync();
            return out;
        } catch (...) {
            // Only the files this delivery wrote, as the files written,
            // wherever they stand; nothing else in the folder.
            dir.Discard(data.name, data.st, data.held.Get(), data.others);
            if (!sign.name.empty()) dir.Discard(sign.name, sign.st, sign.held.Get(), sign.others);
            throw;
        }
    });
}

void fg_undeliver(const QmDelivered& delivered) {
    if (delivered.name.empty() || !delivered.dir) return;
    delivered.dir->UnlinkIfSame(delivered.name, delivered.data_st);
    if (delivered.with_sign) delivered.dir->UnlinkIfSame(delivered.name + ".p7d", delivered.sign_st);
}
