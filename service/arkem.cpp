// Arkem: construction, destruction and the small operations that the other
// topics share: clearing for a new run, the last-error file, cluster mode,
// the stop word of the signal file and the main-log record.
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
    // The one reader of the signal file during a run: the context asks it
    // until a word that ends the run has come, and remembers that word.
    m_ctx.read_stop_word = [this] { return ReadStopWord(); };
}

void Arkem::Clear(bool release_crypto) {
    QmLadder("Arkem::Clear", [&] {
        m_stop = false;
        m_ctx.ForgetStop();
        m_base_hour = 0;
        m_base_minute = 0;
        m_first_time = 0;
        m_period = 0;
        m_modify_seen = false;
        m_modify_crc = 0;
        m_transfer.Clear();
        m_relays.Clear();
        m_ipgw.Clear();
        m_fgw.Clear();
        if (release_crypto) m_krsec.Clear();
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

bool Arkem::IsClusterMode() { return m_config != nullptr && qm_is_cluster_mode(*m_config); }

QmStopWord Arkem::ReadStopWord() {
    try {
        return QmLadder("Arkem::ReadStopWord", [&] {
            std::string word;
            if (!m_signal.ReadSignal(word, false)) return QmStopWord::kNone;
            if (LogFileGlobal.GetDebugLog()) {
                QmInfo info;
                info.AddRow("IsSignal:input_signal", word);
                info.AddRow("IsSignal:INPUT_SIGNAL", "STOP");
                LogFileGlobal.PrintDebugLogFile(info);
            }
            if (word == "STOP") return QmStopWord::kStop;
            // SUSPEND ends every wait that STOP ends, and then the run.
            if (IsClusterMode() && word == "SUSPEND") {
                debug_row("IsSignal:m_suspend", true);
                return QmStopWord::kSuspend;
            }
            return QmStopWord::kNone;
        });
    } catch (const QmErr& e) {
        // The next look tries again; a signal file never ends a wait.
        LogFileGlobal.PrintErrInLogFile(e);
    } catch (...) {
    }
    return QmStopWord::kNone;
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
                    qm_fail_if_refused(err, e, "unlink");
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
