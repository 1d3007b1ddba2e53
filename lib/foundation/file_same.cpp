// QmFile: storing a file under a name that may already exist in the target
// folder, as the same-name mode says: "REPLACE" overwrites, "ERROR" refuses,
// "ADD_NUM" (and any other text) stores it as the next free stem~N.ext.
// Copies may go into year/month/day folders, take their ".p7d" companion,
// and keep a set number of older versions as numbered copies.
//
// The target folder is often one that other accounts write to (people drop
// and collect files there): it is opened once by the walk from "/", the date
// folders below it are walked one level at a time without following a link,
// every copy is written to a temporary file of its own and takes its name
// only when complete, and the name must hold that file afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

namespace {

constexpr const char* kReplace = "REPLACE";
constexpr const char* kError = "ERROR";
// How many numbers past the highest one a rotation tries when other writers
// keep taking them.
constexpr uint32_t kRotateTries = 1000;

// The numbered copies stem~N.ext of the folder (files only, links
// followed), read through its descriptor. Stem and extension are compared
// literally: a "*" or "?" in a file name is no wildcard here.
void ListNumbered(const QmDirFd& dir, const std::string& stem, const std::string& ext,
                  std::vector<QmFileNumExt>& records) {
    std::vector<std::string> names;
    const std::string prefix = stem + "~";
    const int fd = fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        const int e = errno;
        if (fd >= 0) close(fd);
        QmErr err;
        err.mess_1 = "Ошибка функции открытия каталога";
        err.func_1 = "OpenDir";
        err.str_param = dir.Path();
        qm_fail(err, "Ошибка открытия каталога", "opendir", e);
    }
    rewinddir(listing);
    while (struct dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() < prefix.size() + ext.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
        struct stat st;
        if (fstatat(dir.Fd(), name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
        names.push_back(name);
    }
    closedir(listing);
    QmFile::CopyListFileToListNumFile(names, stem, ext, records);
}

// A non-folder under name in the folder (links followed), as IsFile sees it.
bool IsFileIn(const QmDirFd& dir, const std::string& name) {
    struct stat st;
    return fstatat(dir.Fd(), name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode);
}

// The error of a copy: the headline of CopyLongFile (data) or CopyFile
// (companion), with the source and the target.
QmErr CopyErr(const char* func, const std::string& source, const std::string& target) {
    QmErr err;
    err.mess_1 = "Ошибка копирования файла";
    err.func_1 = func;
    err.str_param = source;
    err.ext_param = target;
    return err;
}

void OpenSource(QmErr& err, QmSourceFd& in, const std::string& path) {
    const int e = in.TryOpen(path);
    if (e == 0) return;
    err.opt_param = "O_RDONLY";
    qm_fail_source(err, in, e);
}

}  // namespace

void QmFile::CopySameFile(const std::string& src_dir, const std::string& dst_dir, const std::string& name,
                          std::string& stored_name, const std::string& mode, bool with_sign, bool check_size,
                          uint64_t size, bool date_dirs, bool keep_last, int32_t kept) {
    QmLadder("QmFile::CopySameFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции копирования файлов";
        err.func_1 = "CopySameFile";

        std::string source_dir = src_dir;
        DirAddSlash(source_dir);
        std::string base_path = dst_dir;
        DirAddSlash(base_path);
        QmDirFd base;
        {
            QmErr open_err = CopyErr("CopyLongFile", source_dir + name, base_path + name);
            QmWalkFail fail;
            if (const int e = base.TryOpen(base_path, false, &fail); e != 0) {
                open_err.opt_param = "O_RDONLY|O_DIRECTORY|O_NOFOLLOW";
                qm_fail_walk(open_err, e, fail, "Ошибка открытия каталога", "open");
            }
        }
        QmDirFd target;
        if (date_dirs) {
            std::string dated;
            AddYearMonDayToDir(dated, true, true, true);
            QmErr walk;
            walk.mess_1 = "Ошибка функции создания директории";
            walk.func_1 = "CopySameFile";
            target = base.OpenBelow(walk, dated, true);
        } else {
            target = base.OpenBelow(err, "", false);
        }
        const std::string& target_dir = target.Path();
        const std::string source = source_dir + name;

        // The data file into a finished temporary file, then under the name
        // that the mode chooses; its companion likewise, claimed together
        // with the data's name (qm_place_pair).
        auto copy_data = [&](const std::string& to, std::string& tmp) {
            QmErr cerr = CopyErr("CopyLongFile", source, target_dir + to);
            QmSourceFd in;
            OpenSource(cerr, in, source);
            cerr.str_param = source;
            return qm_copy_to_temp(cerr, in.Fd(), source, target, to, tmp, check_size, size, false);
        };
        auto copy_sign = [&](std::string& tmp) {
            QmErr serr = CopyErr("CopyFile", source + ".p7d", target_dir + name + ".p7d");
            QmSourceFd in;
            OpenSource(serr, in, source + ".p7d");
            serr.str_param = source + ".p7d";
            return qm_copy_to_temp(serr, in.Fd(), source + ".p7d", target, name + ".p7d", tmp, false, 0, false);
        };
        // A finished temporary file closed (a delayed write error shows
        // here): the file it is, or a failure. held keeps its lock until it
        // has its name (or is gone), so that no sweep takes it meanwhile.
        auto finish = [&](QmFd& out, const std::string& tmp, const char* func, const std::string& from, QmFd& held) {
            struct stat st;
            int e = fstat(out.Get(), &st) == 0 ? 0 : errno;
            held.Reset(fcntl(out.Get(), F_DUPFD_CLOEXEC, 0));
            if (e == 0) e = out.Close();
            if (e == 0) return st;
            out.Reset();
            target.Discard(tmp, st);
            QmErr cerr = CopyErr(func, from, target.PathOf(tmp));
            cerr.str_param = target.PathOf(tmp);
            qm_fail(cerr, "Ошибка записи данных в файл", "close", e);
        };
        // Places the data file (and its companion when sign_tmp is set);
        // every failure leaves the names as they were and nothing of ours.
        auto place = [&](const std::string& tmp, const struct stat& st, std::string* sign_tmp,
                         const struct stat* sign_st, const std::string& how) {
            std::string taken = name;
            const int e = sign_tmp == nullptr ? qm_place_same(target, tmp, st, name, how, taken)
                                              : qm_place_pair(target, tmp, st, *sign_tmp, *sign_st, name, how, taken);
            if (e == 0) return taken;
            // Each as the file written, wherever it stands (a swap caught by
            // the placement took that one away already).
            target.Discard(tmp, st);
            if (sign_tmp != nullptr) target.Discard(*sign_tmp, *sign_st);
            if (e == EEXIST && how == kError) {
                err.mess_2 = "Файл с таким именем уже существует в каталоге назначения";
                err.func_2 = "(mode_same == ERROR)";
                err.opt_param = source_dir;
                err.str_param = target_dir;
                err.ext_param = name;
                throw err;
            }
            QmErr perr = CopyErr("CopyLongFile", source, target_dir + taken);
            perr.str_param = target.PathOf(tmp);
            perr.opt_param = target.PathOf(taken);
            if (e == ESTALE) qm_fail(perr, QM_REPLACED_TEXT, "fstatat");
            qm_fail(perr, "Ошибка переименования файла", "renameat", e);
        };
        auto store = [&](const std::string& how) {
            std::string tmp;
            QmFd out = copy_data(name, tmp);
            QmFd held, sign_held;
            const struct stat st = finish(out, tmp, "CopyLongFile", source, held);
            if (!with_sign) {
                stored_name = place(tmp, st, nullptr, nullptr, how);
                return;
            }
            std::string sign_tmp;
            QmFd sign_out;
            try {
                sign_out = copy_sign(sign_tmp);
            } catch (...) {
                // A companion that cannot be read fails the copy after the
                // data file has been stored, as without a claim of both.
                stored_name = place(tmp, st, nullptr, nullptr, how);
                throw;
            }
            struct stat sign_st;
            try {
                sign_st = finish(sign_out, sign_tmp, "CopyFile", source + ".p7d", sign_held);
            } catch (...) {
                target.Discard(tmp, st);
                throw;
            }
            stored_name = place(tmp, st, &sign_tmp, &sign_st, how);
        };

        if (keep_last && kept >= 1 && IsFileIn(target, name)) {
            // Rotation: the version in place becomes the newest numbered copy,
            // the oldest copies beyond the kept number go.
            std::string stem, ext;
            SplitFileNameToNameAndExt(name, stem, ext);
            std::vector<QmFileNumExt> numbered;
            ListNumbered(target, stem, ext, numbered);
            uint32_t n = GetMaxNumFromListNumFile(numbered) + 1;
            int e = EEXIST;
            std::string rotated;
            for (uint32_t tries = 0; e == EEXIST && tries < kRotateTries; ++tries, ++n) {
                rotated = SameFileName(name, n);
                e = target.Rename(name, rotated, false);
            }
            if (e != 0) qm_throw_rename_error(target.PathOf(name), target.PathOf(rotated), e);

            ListNumbered(target, stem, ext, numbered);
            std::sort(numbered.begin(), numbered.end(), QmFileNumExtCompare);
            if (numbered.size() > static_cast<size_t>(kept)) {
                numbered.resize(numbered.size() - static_cast<size_t>(kept));
                for (const QmFileNumExt& old : numbered) {
                    e = target.Unlink(old.name);
                    if (e != 0) {
                        QmErr rerr;
                        rerr.mess_1 = "Ошибка функции удаления файла";
                        rerr.func_1 = "RemoveFile";
                        rerr.str_param = target.PathOf(old.name);
                        qm_fail(rerr, "Ошибка удаления файла", "unlink", e);
                    }
                }
            }
            store(kReplace);
            return;
        }

        if (mode == kReplace) {
            store(kReplace);
            return;
        }
        if (mode == kError && IsFileIn(target, name)) {
            // Nothing is copied; the rename below refuses a name taken later.
            err.mess_2 = "Файл с таким именем уже существует в каталоге назначения";
            err.func_2 = "(mode_same == ERROR)";
            err.opt_param = source_dir;
            err.str_param = target_dir;
            err.ext_param = name;
            throw err;
        }
        // The name the copy is meant for is known before the copy: a failed
        // copy still tells which one it was.
        if (mode != kError) stored_name = IsFileIn(target, name) ? qm_free_numbered_name(target, name) : name;
        store(mode == kError ? kError : "ADD_NUM");
    });
}
