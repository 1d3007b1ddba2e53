// Arkem: construction, destruction and the small operations that the other
// topics share: clearing for a new run, debug logs, the last-error file,
// cluster mode, signal words, sliced sleeps and the main-log record.
#include "arkem.h"
#include "core/service_records.h"

namespace {

// One debug record of the service's global logger; nothing is built while
// its debug log is off.
template <class T>
void debug_row(const char* name, T value) {
    if (!LogFileGlobal.GetDebugLog()) return;
    QmInfo info;
    info.AddRow(name, value);
    LogFileGlobal.PrintDebugLogFile(info);
}

}  // namespace

Arkem::Arkem() {
    m_ctx.krsec = &m_krsec;
    // STOP read by any wait of the service (an accept loop, a client's
    // supervision, a transfer) ends the run after the pass that reads it.
    m_ctx.stop_requested = [this] {
        if (!IsSignal("STOP", false)) return false;
        m_stop = true;
        return true;
    };
}

Arkem::~Arkem() {
    // A gateway or file client that ended without joining its workers, or a
    // pool that was not freed, would otherwise abort the process here.
    m_thread_2.StopAndJoin();
    m_thread_1.StopAndJoin();
    // Before any member goes: the workers use them.
    m_pool.JoinAll();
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
        m_transfer.Clear();
        m_pool.Clear();
        m_thread_1.Reset();
        m_thread_2.Reset();
        if (release_crypto) m_krsec.Clear();
    });
}

void Arkem::SetDebudLog(QmFile& file, bool debug_log, bool ext_debug_log, const std::string& folder,
                        const std::string& file_name) {
    QmSetDebugLog(file, m_config, debug_log, ext_debug_log, folder, file_name);
}

void Arkem::SetDebudLog(QmDebugLog& file, bool debug_log, bool ext_debug_log, const std::string& folder,
                        const std::string& file_name) {
    QmSetDebugLog(file, m_config, debug_log, ext_debug_log, folder, file_name);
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

bool Arkem::Sleep(uint32_t seconds) { return m_ctx.Sleep(seconds); }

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
