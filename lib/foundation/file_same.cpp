// QmFile: storing a file under a name that may already exist in the target
// folder, as the same-name mode says: "REPLACE" overwrites, "ERROR" refuses,
// "ADD_NUM" (and any other text) stores it as the next free stem~N.ext.
// Copies may go into year/month/day folders, take their ".p7d" companion,
// and keep a set number of older versions as numbered copies.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file_numbered.h"
#include "qm_file.h"

namespace {

constexpr const char* kReplace = "REPLACE";
constexpr const char* kError = "ERROR";

// How many numbers past the first choice are tried when other writers keep
// taking them.
constexpr uint32_t kReserveTries = 1000;

// Picks a free numbered name of name in folder (which ends with "/") and
// creates it empty and exclusively, so that a writer that chose the same
// number at the same moment gets the next one instead of sharing the file.
std::string ReserveNumberedName(QmFile& file, const std::string& folder, const std::string& name, QmErr err) {
    std::string chosen = file.MaxSameFileName(folder, name);
    std::string stem, ext;
    QmFile::SplitFileNameToNameAndExt(name, stem, ext);
    uint32_t n = QmFile::GetNumberFromFileName(chosen, stem, ext);
    for (uint32_t tries = 0; tries < kReserveTries; ++tries, ++n) {
        chosen = QmFile::SameFileName(name, n);
        const std::string path = folder + chosen;
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0664);
        if (fd >= 0) {
            close(fd);
            return chosen;
        }
        if (errno != EEXIST) {
            err.mess_2 = "Ошибка создания файла";
            err.func_2 = "open";
            err.opt_param = "O_CREAT|O_EXCL|O_WRONLY, S_IRUSR|S_IWUSR|S_IRGRP|S_IWGRP|S_IROTH";
            err.str_param = path;
            err.SetErrno(errno);
            throw err;
        }
    }
    err.mess_2 = "Нет свободного номера для имени файла";
    err.func_2 = "open";
    err.opt_param = "O_CREAT|O_EXCL";
    err.str_param = folder + name;
    err.SetErrno(EEXIST);
    throw err;
}

// Fills a name that ReserveNumberedName created. When that fails, the empty
// placeholder goes again (the name was ours alone), so a failed store leaves
// no empty file behind; a partly written one stays, as with any other name.
template <class Fill>
void FillReserved(QmFile& file, const std::string& path, Fill&& fill) {
    try {
        fill();
    } catch (...) {
        if (file.IsFile(path) && file.SizeFile(path) == 0) unlink(path.c_str());
        throw;
    }
}

// Extends a folder by the current year, month and day and creates it.
void IntoDateFolders(QmFile& file, std::string& folder) {
    QmFile::AddYearMonDayToDir(folder, true, true, true);
    file.IfNotExistMakeDirRecursive(folder);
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
        std::string target_dir = dst_dir;
        if (date_dirs) IntoDateFolders(*this, target_dir);
        DirAddSlash(target_dir);
        const std::string source = source_dir + name;
        const std::string target = target_dir + name;
        // The data file, then its companion beside it.
        auto copy_data = [&](const std::string& to) { CopyLongFile(source.c_str(), to.c_str(), check_size, size); };
        auto copy_sign = [&](const std::string& to) {
            if (with_sign) CopyFile(source + ".p7d", to + ".p7d");
        };
        // Under the file's own name, over what is there.
        auto store_in_place = [&] {
            copy_data(target);
            stored_name = name;
            copy_sign(target);
        };

        if (keep_last && kept >= 1 && IsFile(target)) {
            // Rotation: the version in place becomes the newest numbered copy,
            // the oldest copies beyond the kept number go.
            std::string stem, ext;
            SplitFileNameToNameAndExt(name, stem, ext);
            std::vector<QmFileNumExt> numbered;
            qm_list_numbered_records(*this, target_dir, stem, ext, numbered);
            const uint32_t n = GetMaxNumFromListNumFile(numbered) + 1;
            RenameFile(target, target_dir + SameFileName(name, n));

            qm_list_numbered_records(*this, target_dir, stem, ext, numbered);
            std::sort(numbered.begin(), numbered.end(), QmFileNumExtCompare);
            if (numbered.size() > static_cast<size_t>(kept)) {
                numbered.resize(numbered.size() - static_cast<size_t>(kept));
                DelFilesFromDirExt(target_dir, numbered);
            }
            store_in_place();
            return;
        }

        if (!IsFile(target) || mode == kReplace) {
            store_in_place();
            return;
        }

        if (mode == kError) {
            err.mess_2 = "Файл с таким именем уже существует в каталоге назначения";
            err.func_2 = "(mode_same == ERROR)";
            err.opt_param = source_dir;
            err.str_param = target_dir;
            err.ext_param = name;
            throw err;
        }

        stored_name = ReserveNumberedName(*this, target_dir, name, err);
        const std::string numbered = target_dir + stored_name;
        FillReserved(*this, numbered, [&] { copy_data(numbered); });
        copy_sign(numbered);
    });
}

std::string QmFile::WriteSameFile(const std::string& path, const void* data, uint64_t n, const std::string& mode,
                                  bool date_dirs) {
    return QmLadder("QmFile::WriteSameFile", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции записи файла";
        err.func_1 = "WriteSameFile";

        std::string folder = GetDirFromFile(path);
        const std::string name = GetNameFromFile(path);
        if (date_dirs) IntoDateFolders(*this, folder);
        DirAddSlash(folder);
        std::string target = folder + name;
        if (!IsFile(target) || mode == kReplace) {
            WriteFile(target, data, n);
            return target;
        }
        if (mode == kError) {
            err.mess_2 = "Файл с таким именем уже существует";
            err.func_2 = "(mode_same == ERROR)";
            err.opt_param = path;
            err.str_param = target;
            throw err;
        }
        target = folder + ReserveNumberedName(*this, folder, name, err);
        FillReserved(*this, target, [&] { WriteFile(target, data, n); });
        return target;
    });
}
