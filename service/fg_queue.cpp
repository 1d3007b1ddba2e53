// Arkem: the small helpers that every worker of the file gateway shares: its
// work folders under tmp, the queue look-up, the stoppable pause and the
// quiet deletion of the clean-up paths.
#include "arkem.h"
#include "fg_names.h"

std::string Arkem::GetTmpDir(QmFile& file, std::string login, std::string queue, std::string direction) {
    return QmLadder("Arkem::GetTmpDir", [&] {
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
        std::string path = m_context.dir_tmp;
        QmFile::DirDelSlash(path);
        path += "/" + m_context.use_id;
        if (!login.empty()) path += "/" + QmFile::LowerUtf8(login);
        if (!queue.empty()) path += "/" + QmFile::LowerUtf8(queue);
        if (!direction.empty()) path += "/" + direction;
        file.IfNotExistMakeDirRecursive(path);
        return path;
    });
}

QmQueue* Arkem::FindQueue(std::vector<QmQueue>& queues, std::string& id) {
    const uint32_t key = LogFileGlobal.MakeCrc32Lower(id);
    for (QmQueue& queue : queues) {
        if (queue.crc == key && QmFile::CompareUtf8(queue.id_queue, id, false)) return &queue;
    }
    return nullptr;
}

void Arkem::SleepThread(QmThread* thread, unsigned int seconds) {
    const unsigned int slices = seconds / 8 + (seconds % 8 != 0 ? 1 : 0);
    for (unsigned int i = 0; i < slices; ++i) {
        const unsigned int slice = (i + 1 == slices && seconds % 8 != 0) ? seconds % 8 : 8;
        QmSleepMicro(static_cast<uint64_t>(slice) * 1000 * 1000);
        if (thread->GetSignalStop()) ThrowStop();
    }
}

void Arkem::DelFileIfNamed(QmFile& file, std::string& path) {
    if (path.empty()) return;
    try {
        file.IfIsFileDelIt(path);
    } catch (...) {
        // Clean-up never hides the failure that led to it.
    }
}
