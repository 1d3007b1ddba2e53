// Arkem: construction, destruction and the small operations that the other
// topics share: clearing for a new run, debug logs, the last-error file,
// cluster mode, signal words, sliced sleeps and the main-log record.
#include "arkem.h"
#include "service_records.h"

namespace {

constexpr uint32_t kSleepSlice = 8;  // seconds between two looks for STOP

// One debug record of the service's global logger; nothing is built while
// its debug log is off.
template <class T>
void debug_row(const char* name, T value) {
    if (!LogFileGlobal.GetDebugLog()) return;
    QmInfo info;
    info.AddRow(name, value);
    LogFileGlobal.PrintDebugLogFile(info);
}

// Asks a worker still attached to stop and waits for it. Never throws: it
// runs in the destructor.
void join_attached(QmThread& t) noexcept {
    if (!t.m_thread.joinable()) return;
    try {
        t.SetSignalStop(true);
    } catch (...) {
    }
    try {
        t.m_thread.join();
    } catch (...) {
    }
}

void clear_client_record(QmThread& t) {
    t.m_id = 0;
    t.m_recv_bytes = 0;
    t.m_send_bytes = 0;
}

void reset_client_flags(QmThread& t) {
    t.SetSignalStop(false);
    t.SetStoped(false);
    t.SetStarted(false);
}

}  // namespace

Arkem::Arkem() = default;

Arkem::~Arkem() {
    // A gateway or file client that ended without joining its workers, or a
    // pool that was not freed, would otherwise abort the process here.
    join_attached(m_thread_2);
    join_attached(m_thread_1);
    for (QmThread* t : m_threads) {
        if (t == nullptr) continue;
        join_attached(*t);
        delete t;
    }
    m_threads.clear();
}

void Arkem::Clear(bool release_crypto) {
    QmLadder("Arkem::Clear", [&] {
        m_stop = false;
        m_suspend = false;
        m_base_hour = 0;
        m_base_minute = 0;
        m_first_time = 0;
        m_period = 0;
        m_modify_seen = false;
        m_modify_crc = 0;
        m_recv_socket.Clear();
        m_recv_file.Clear();
        m_server_socket.Clear();
        clear_client_record(m_thread_1);
        m_threads.clear();
        reset_client_flags(m_thread_1);
        clear_client_record(m_thread_2);
        reset_client_flags(m_thread_2);
        if (release_crypto) m_krsec.Clear();
    });
}

void Arkem::SetDebudLog(QmFile& file, bool debug_log, bool ext_debug_log, const std::string& folder,
                        const std::string& file_name) {
    QmLadder("Arkem::SetDebudLog", [&] {
        if (!debug_log) return;
        file.SetDebugLog(true, ext_debug_log);
        std::string path = folder;
        QmFile::DirAddSlash(path);
        path += file_name;
        file.SetDebugLogFile(path.c_str());
        // A socket's debug log rotates over the profile's size limit like
        // every other log, with the version record first.
        if (m_config != nullptr) {
            file.SetLogMaxSize(m_config->log_size);
            file.SetProgVersion(std::string("Программа Vaderuv ") + "Версия " + ARKEM_PROG_VERSION);
        }
    });
}

bool Arkem::GetSaveErrorFile(std::string& path) {
    return QmLadder("Arkem::GetSaveErrorFile", [&] {
        if (!m_config->error_need_save) return false;
        if (m_config->error_catalog.empty() || m_config->error_file.empty()) return false;
        std::string p = m_config->error_catalog;
        QmFile::DirAddSlash(p);
        path = p + m_config->error_file;
        return true;
    });
}

bool Arkem::IsClusterMode() {
    return m_config != nullptr && m_config->is_crypto_init && m_config->preloading_key;
}

bool Arkem::IsSignal(const std::string& wanted, bool keep) {
    try {
        return QmLadder("Arkem::IsSignal", [&] {
            std::string word;
            if (!m_signal.ReadSignal(word, keep)) return false;
            if (LogFileGlobal.GetDebugLog()) {
                QmInfo info;
                info.AddRow("IsSignal:input_signal", word);
                info.AddRow("IsSignal:INPUT_SIGNAL", wanted);
                LogFileGlobal.PrintDebugLogFile(info);
            }
            if (IsClusterMode() && wanted == "STOP" && word == "SUSPEND") {
                m_suspend = true;
                debug_row("IsSignal:m_suspend", m_suspend);
                return true;
            }
            if (word == wanted) {
                m_suspend = false;
                return true;
            }
            return false;
        });
    } catch (const QmErr& e) {
        // The next call tries again; a signal file never ends a wait.
        LogFileGlobal.PrintErrInLogFile(e);
    } catch (...) {
    }
    return false;
}

bool Arkem::Sleep(uint32_t seconds) {
    return QmLadder("Arkem::Sleep", [&] {
        uint32_t slices = seconds / kSleepSlice + (seconds % kSleepSlice != 0 ? 1 : 0);
        for (uint32_t i = 0; i < slices; ++i) {
            uint32_t pause = kSleepSlice;
            if (i + 1 == slices && seconds % kSleepSlice != 0) pause = seconds % kSleepSlice;
            QmSleepMicro(static_cast<uint64_t>(pause) * 1000 * 1000);
            if (IsSignal("STOP", false)) return true;
        }
        return false;
    });
}

void Arkem::DelSignal() {
    QmLadder("Arkem::DelSignal", [&] {
        std::string folder = m_context.dir_signal + "/" + m_context.use_id + "/";
        std::string input = folder + "arkemd.in";
        std::string output = folder + "arkemd.out";
        QmDirFd signals;
        if (signals.TryOpenAsConfigured(folder)) {
            // A word left half-taken by an ended service would block every
            // later take of the input file.
            for (const char* name : {"arkemd.in", "arkemd.in.tmp", "arkemd.out"}) {
                const int e = signals.UnlinkFile(name);
                if (e != 0 && e != ENOENT && e != EISDIR) {
                    QmErr err;
                    err.mess_1 = "Ошибка функции удаления файла";
                    err.func_1 = "RemoveFile";
                    err.mess_2 = "Ошибка удаления файла";
                    err.func_2 = "unlink";
                    err.str_param = signals.PathOf(name);
                    err.SetErrno(e);
                    throw err;
                }
            }
        }
        if (LogFileGlobal.GetDebugLog()) {
            QmInfo info;
            info.AddRow("del_input_file", input);
            info.AddRow("del_output_file", output);
            LogFileGlobal.PrintDebugLogFile(info);
        }
    });
}

void Arkem::WriteToLog(const std::string& title, const std::string& value, bool second, const std::string& title2,
                       const std::string& value2) {
    QmLadder("Arkem::WriteToLog", [&] {
        QmInfo info;
        info.AddRow(title.c_str(), value);
        if (second) info.AddRow(title2.c_str(), value2);
        info.AddRow("Идентификатор профиля", m_context.use_id);
        LogFileGlobal.PrintInfoInLogFile(info);
    });
}
