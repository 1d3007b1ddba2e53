// The file gateway: the small helpers that every worker of the file gateway shares: its
// work folders under tmp, the queue look-up, the stoppable pause and the
// quiet deletion of the clean-up paths.
#include <sys/stat.h>

#include <algorithm>

#include "filegw/fg_exchange.h"
#include "filegw/fg_names.h"
#include "core/service_records.h"

// Joins the profile id, login, queue and direction into a folder path under m_tmp_folder and
// returns it without a trailing slash. Profile "p", login "Bob", queue "Q1" and direction "out"
// give the relative path "p/bob/q1/out". An empty part adds no level.
std::string QmFgExchange::GetTmpDir(QmFile& file, std::string login, std::string queue, std::string direction) {
    return QmLadder("QmFgExchange::GetTmpDir", [&] {
        QmErr err;
        err.mess_1 = "Ошибка создания рабочего каталога файлового шлюза";
        err.func_1 = "GetTmpDir";
        // Login and queue come from peers: each must stay one folder level.
        for (const std::string* part : {&login, &queue, &direction}) {
            if (!part->empty() && !fg_is_plain_name(*part)) {
                err.mess_2 = "Имя рабочего каталога не является простым именем";
                err.func_2 = "fg_is_plain_name";
                err.str_param = fg_printable(*part);
                throw err;
            }
        }
        std::string rel = m_profile_id;
        // Lower-cased, so that spellings of one login or queue that differ only in case share a
        // work folder.
        if (!login.empty()) rel += "/" + QmFile::LowerUtf8(login);
        if (!queue.empty()) rel += "/" + QmFile::LowerUtf8(queue);
        if (!direction.empty()) rel += "/" + direction;
        // The service's own tree; below it, one level at a time.
        QmDirFd tmp;
        tmp.OpenOrMake(m_tmp_folder);
        QmDirFd made = tmp.OpenBelow(err, rel, true);
        std::string path = made.Path();
        QmFile::DirDelSlash(path);
        return path;
    });
}

// The result points into the caller's vector and holds only until that vector is resized or
// destroyed. An unknown id gives nullptr, which RecvFilePair checks before it makes any folder for
// the queue.
QmQueue* QmFgExchange::FindQueue(std::vector<QmQueue>& queues, std::string& id) {
    const uint32_t key = LogFileGlobal.MakeCrc32Lower(id);
    for (QmQueue& queue : queues) {
        // The checksum cheaply rules out most queues. The ids are still compared, because two
        // different ids can share a CRC-32. The stored crc must come from the same calculation as
        // key, or the queue is not found.
        if (queue.crc == key && QmFile::CompareUtf8(queue.id_queue, id, false)) return &queue;
    }
    return nullptr;
}

// A stop signal leaves by the QmExit exception, not by a return value, so a caller that catches
// everything must pass it on.
void QmFgExchange::SleepThread(QmThread* thread, unsigned int seconds) {
    if (QmSleepLooking(seconds, [thread] { return thread->GetSignalStop(); })) throw QmExit(QMSK_EXIT_SIGNAL);
}

void QmFgExchange::DelFileIfNamed(QmFile&, std::string& path) {
    // Clean-up never hides the failure that led to it: nothing is thrown.
    if (path.empty()) return;
    // The slash stays with the folder part: "/f" opens "/" and removes "f" there. A path without a
    // slash is left alone.
    const size_t slash = path.rfind('/');
    QmDirFd folder;
    if (slash == std::string::npos || !folder.TryOpenQuiet(path.substr(0, slash + 1))) return;
    folder.UnlinkFile(path.substr(slash + 1));
}

// Gathers the folders of the configured queues, plus the archive and error folders that are both
// switched on and named, then sweeps each one that opens.
void QmFgExchange::SweepFgTempFiles(bool server) {
    const QmConfig& c = Config();
    std::vector<std::string> folders;
    auto add_queues = [&](const std::vector<QmQueue>& queues) {
        for (const QmQueue& queue : queues) {
            for (const std::string* f : {&queue.in_dir, &queue.out_dir, &queue.ticket_dir}) {
                if (!f->empty()) folders.push_back(*f);
            }
        }
    };
    if (server) {
        for (const QmAllow& allow : c.fs_allow) add_queues(allow.fs_queue);
    } else {
        add_queues(c.fc_queue);
    }
    if (c.use_archive_in && !c.catalog_archive_in.empty()) folders.push_back(c.catalog_archive_in);
    if (c.use_archive_out && !c.catalog_archive_out.empty()) folders.push_back(c.catalog_archive_out);
    if (c.use_error_in && !c.catalog_error_in.empty()) folders.push_back(c.catalog_error_in);
    // std::unique drops only neighbouring duplicates, hence the sort: "/b", "/a", "/b" becomes
    // "/a", "/b", and a folder shared by several queues is swept once.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& path : folders) {
        QmDirFd folder;
        if (!folder.TryOpenQuiet(path)) continue;
        folder.SweepDeadTemps(qm_temp_name_pid, RecordSweepFailure);
    }
}

// Stops at the first queue that breaks a rule, by throwing a copy of err with the details filled
// in. The caller sets the leading fields of err beforehand.
void QmFgExchange::TestQueue(QmErr& err, std::vector<QmQueue>& queues) {
    QmFile file_ops;
    auto fail = [&](const char* mess, const char* cond) {
        err.mess_2 = mess;
        err.func_2 = cond;
        throw QmErr(err);
    };
    if (queues.empty()) {
        fail("Для работы Файлового шлюза в конфигурации необходимо задать одну или несколько очередей", "n == 0");
    }
    for (QmQueue& q : queues) {
        if (q.id_queue.empty()) {
            fail("Для работы Файлового шлюза в конфигурации необходимо задать идентификатр очереди",
                 "queues[i].id_queue.empty()");
        }
        // Set only once the id is known not to be empty, so that the failures below name their
        // queue.
        err.ext_param = q.id_queue;
        if (q.in_dir.empty()) {
            fail("Для работы Файлового шлюза в конфигурации необходимо задать каталог входящих файлов",
                 "queues[i].in_dir.empty()");
        }
        if (q.out_dir.empty()) {
            fail("Для работы Файлового шлюза в конфигурации необходимо задать каталог исходящих файлов",
                 "queues[i].out_dir.empty()");
        }
        if (!file_ops.IsDir(q.in_dir)) {
            err.ext_2_param = q.in_dir;
            fail("В конфигурации задан каталог входящих файлов, которого нет в файловой системе", "IsDir");
        }
        if (!file_ops.IsDir(q.out_dir)) {
            err.ext_2_param = q.out_dir;
            fail("В конфигурации задан каталог исходящих файлов, которого нет в файловой системе", "IsDir");
        }
        // err belongs to the caller: without this, the id of a queue that passed would show up in
        // a later error.
        err.ext_param.clear();
    }
}
