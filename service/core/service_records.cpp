// The service's shared records and the opening of a file that something
// waits for.
#include "core/service_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "qm_err.h"

bool OpenStableFile(const std::string& path, QmSourceFd& source, uint32_t seconds, uint32_t milliseconds,
                    const char* headline, const char* func) {
    const int e = source.TryOpen(path);
    if (e == ENOENT || e == ENOTDIR) return false;
    // What the name held when it was opened (a link is not followed).
    const struct stat& lst = source.Entry();
    // A folder under the name is passed over without a record.
    if (e == EINVAL && S_ISDIR(lst.st_mode)) return false;
    if (e == ELOOP || e == EINVAL || !source.FolderLink().empty()) {
        static std::mutex mutex;
        static std::set<std::string> refused;
        // A link on the way to the file's folder is named once, as such.
        const std::string& link = source.FolderLink();
        const std::string key = !link.empty() ? link + "\n"
                                              : path + "\n" + std::to_string(lst.st_dev) + ":" + std::to_string(lst.st_ino);
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first = refused.insert(key).second;
        }
        if (first) {
            QmErr err;
            err.mess_1 = headline;
            err.func_1 = func;
            err.mess_2 = link.empty() ? "Файл не является обычным файлом" : source.FolderFail().Reason();
            err.func_2 = !link.empty() || S_ISLNK(lst.st_mode) ? "O_NOFOLLOW" : "S_ISREG";
            err.str_param = link.empty() ? path : link;
            if (source.FolderFail().foreign) err.opt_param = qm_owner_text(source.FolderFail().owner);
            LogFileGlobal.PrintErrInLogFile(err);
        }
        return false;
    }
    if (e != 0) source.Open(path);  // throws the open's own error
    const off_t before = source.Stat().st_size;
    QmFile pause;
    pause.SleepTimeout(seconds, milliseconds);
    struct stat now;
    return fstat(source.Fd(), &now) == 0 && now.st_size == before;
}

void RecordSweepFailure(const std::string& path, int e) {
    QmErr err;
    err.mess_1 = "Ошибка функции удаления файла";
    err.func_1 = "RemoveFile";
    err.mess_2 = "Ошибка удаления файла";
    err.func_2 = "unlinkat";
    err.str_param = path;
    err.SetErrno(e);
    LogFileGlobal.PrintErrInLogFile(err);
}

void SyslogLastErrorFailure(const char* step, const std::string& path, const QmErr& e) {
    std::string what = e.err_description;
    if (e.mess_2 == QM_LINK_TEXT || e.mess_2 == QM_EXPOSED_TEXT) what = e.mess_2 + ":(" + e.str_param + ")";
    if (e.mess_2 == QM_FOREIGN_TEXT) what = e.mess_2 + ":(" + e.str_param + "):" + e.opt_param;
    if (e.mess_2 == QM_FOREIGN_FILE_TEXT || e.mess_2 == QM_LINKED_FILE_TEXT) {
        what = e.mess_2 + (e.opt_param.empty() ? "" : ":" + e.opt_param);
    }
    QmFile::SyslogError(std::string("arkemd:") + step + ":(" + path + "):[" + std::to_string(e.err_code) + "]:[" +
                        what + "]");
}
