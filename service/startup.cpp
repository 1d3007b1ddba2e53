// The life of one service process: the profile chosen from the command line,
// the single-instance guard, the turn into a background process and the outer
// loop, which in cluster mode runs again after every PROCEED.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "arkem.h"
#include "core/service_records.h"
#include "qm_config_file.h"
#include "qm_daemon.h"
#include "qm_guard.h"
#include "qm_program.h"
#include "qm_start_report.h"
#include "qm_validators.h"
#include "profile_file.h"

namespace {

constexpr uint64_t kClusterLookMicro = 8ULL * 1000 * 1000;

// The last error of an earlier run goes, through its folder's descriptor,
// and only as the service's own regular file (QmDirFd::RemoveOwn).
void RemoveOldErrorFile(const std::string& path) {
    QmErr err;
    err.mess_1 = "Ошибка функции удаления файла";
    err.func_1 = "DelErrorFile";
    err.str_param = path;
    QmDirFd folder;
    std::string name;
    QmWalkFail fail;
    if (const int e = folder.TryOpenParent(path, name, &fail); e != 0) {
        if (e == ENOENT && !fail.Refused()) return;
        qm_fail_walk(err, e, fail, "Ошибка удаления файла", "unlink");
    }
    if (const int e = folder.RemoveOwn(name); e != 0) {
        err.mess_2 = "Ошибка удаления файла";
        err.func_2 = "unlinkat";
        err.SetErrno(e);
        throw err;
    }
}

// Every folder the profile names is reached from "/": a path that does not
// start with "/" would be taken from whatever folder the service was
// started in, which whoever started it chose. Refused before anything is
// opened, naming the field.
void RefuseRelativeFolders(const QmConfig& config) {
    profile_folders(config, [](const std::string& field, const std::string& path) {
        if (!string_is_relative_path(path.c_str())) return;
        QmErr err;
        err.mess_1 = "Ошибка инициализации";
        err.func_1 = "Arkem::Init";
        err.mess_2 = "Путь к каталогу в профиле задан не от корня: он должен начинаться с \"/\"";
        err.func_2 = "string_is_relative_path";
        err.str_param = field;
        err.ext_param = path;
        throw err;
    });
}

// The programs the service starts (RUNPROG, CONSOLE) look names up along
// PATH after every check of ours (a shell, a launcher on a "#!" line): PATH
// keeps only the entries that the program's rule passes, and one record
// names the others.
void KeepTheWalkedPath() {
    const char* env = getenv("PATH");
    if (env == nullptr) return;
    std::vector<std::string> dropped;
    const std::string kept = qm_walked_search(env, &dropped);
    if (dropped.empty()) return;
    setenv("PATH", kept.c_str(), 1);
    std::string names;
    for (const std::string& entry : dropped) names += (names.empty() ? "" : ":") + entry;
    QmErr err;
    err.mess_1 = "Из переменной окружения PATH запускаемых программ исключены каталоги";
    err.func_1 = "Arkem::Init";
    err.mess_2 = "Каталог задан не от корня, отсутствует, принадлежит другой учетной записи или доступен для записи "
                 "другим учетным записям";
    err.func_2 = "qm_walked_search";
    err.str_param = names;
    LogFileGlobal.PrintErrInLogFile(err);
}

}  // namespace

void Arkem::Init(int argc, char* argv[]) {
    QmLadder("Arkem::Init", [&] {
        QmErr err;
        err.mess_1 = "Ошибка инициализации";
        err.func_1 = "Arkem::Init";

        init_arkem_catalogs(&m_context, "arkemd.log");
        LogFileGlobal.SetLogFile(m_context.log_file.c_str());

        if (!find_config_file(&m_context)) fail_config_missing(err, m_context.config_file);
        QmDaemonProfileArg(err, argc, argv, m_context.use_id);

        read_config_file(&m_context);

        const auto index = static_cast<int32_t>(QmDaemonChooseProfile(err, m_context.profiles, m_context.use_id));

        read_profile_file(&m_context, index);
        QmProfile& profile = m_context.profiles[static_cast<size_t>(index)];
        m_context.use_id = profile.id;
        m_context.use_num = index;

        QmConfig& config = profile.profile_config;
        RefuseRelativeFolders(config);
        KeepTheWalkedPath();
        QmSetDebugLog(LogFileGlobal, m_config, config.debug_log, config.ext_debug_log, config.log_catalog,
                      "debug_arkd.log");
        if (config.timeout_inactivity < 1) config.timeout_inactivity = 60;
        m_config = &config;
        m_socket_name = std::string(ARKEM_SERVICE_PREFIX) + m_context.use_id;

        if (LogFileGlobal.GetDebugLog()) {
            QmInfo info;
            info.AddRow("m_context.use_num", m_context.use_num);
            info.AddRow("m_context.use_id", m_context.use_id);
            info.AddRow("timeout_inactivity", config.timeout_inactivity);
            info.AddRow("m_socket_name", m_socket_name);
            LogFileGlobal.PrintDebugLogFile(info);
        }
    });
}

void Arkem::Reloading() {
    QmLadder("Arkem::Reloading", [&] {
        ServiceDebugRows({{"Arkem::Reloading", "BEGIN"}});
        // Only the holder of the name touches the profile's signal files.
        protection_reloading(m_socket_name, false);
        DelSignal();
        ServiceDebugRows({{"Arkem::Reloading", "OK"}});
    });
}

bool Arkem::Fork() {
    return QmLadder("Arkem::Fork", [&] {
        ServiceDebugRows({{"Arkem::Fork", "BEGIN"}});
        QmErr err;
        err.mess_1 = "Ошибка запуска службы";
        err.func_1 = "Fork";

        if (!QmDaemonFork(err)) return false;
        ServiceDebugRows({{"Arkem::Fork", "OK"}});
        return true;
    });
}

void Arkem::RunExtInit() {
    QmLadder("Arkem::RunExtInit", [&] {
        ServiceDebugRows({{"Arkem::RunExtInit", "BEGIN"}});
        const QmConfig& c = *m_config;
        const std::string dir = m_context.dir_signal + "/" + m_context.use_id;
        const std::string input = dir + "/arkemd.in";
        const std::string output = dir + "/arkemd.out";
        m_signal.SetSignalFile(input.c_str(), output.c_str());
        ServiceDebugRows({{"input_file", input}, {"output_file", output}, {"SetSignalFile", "OK"}});

        const std::string pid_file = dir + "/arkemd.pid";
        m_signal.SetPidFile(pid_file.c_str());
        m_signal.WritePid();
        ServiceDebugRows({{"pid_file", pid_file}, {"WritePid", "OK"}});

        std::string error_file;
        if (GetSaveErrorFile(error_file)) {
            // A side channel like its writes: a file that cannot be removed
            // (its folder reached through a link that may not be followed)
            // ends nothing.
            try {
                RemoveOldErrorFile(error_file);
            } catch (const QmErr& e) {
                SyslogLastErrorFailure("DelErrorFile", error_file, e);
            }
        }

        // Every connection a listener serves holds descriptors: the whole
        // hard limit is the service's, and the listeners' caps follow it.
        if (!ArkemRaiseDescriptorLimit()) {
            QmErr err;
            err.mess_1 = "Ошибка установки предела числа открытых файлов";
            err.func_1 = "Arkem::RunExtInit";
            err.mess_2 = "Ошибка функции установки предела ресурса";
            err.func_2 = "setrlimit(RLIMIT_NOFILE)";
            err.SetErrno(errno);
            LogFileGlobal.PrintErrInLogFile(err);
        }

        if (!c.tls_turn_off && c.is_crypto_init) {
            m_krsec.InitLib();
            ServiceDebugRows({{"m_krsec.InitLib", "OK"}});
            std::string psp = c.crypto_psp;
            std::string lsp = c.crypto_lsp;
            std::string ldap = c.crypto_ldap;
            std::string fourth;
            m_krsec.InitConnect(c.without_key ? 0x80000000u : 0u, psp, lsp, ldap, fourth);
            ServiceDebugRows({{"m_krsec.InitConnect", "OK"}});
            m_krsec.Initialize();
            ServiceDebugRows({{"m_krsec.Initialize", "OK"}});
        }
        if (IsClusterMode()) {
            WriteToLog("Запущена программа в кластерном режиме", "arkemd", true, "Версия", ARKEM_PROG_VERSION);
        }
        ServiceDebugRows({{"Arkem::RunExtInit", "END"}});
    });
}

void Arkem::RunExtFinish() {
    try {
        QmLadder("Arkem::RunExtFinish", [&] {
            ServiceDebugRows({{"Arkem::RunExtFinish", "BEGIN"}});
            if (IsClusterMode()) {
                LogFileGlobal.SetLogFile(m_context.log_file.c_str());
                WriteToLog("Завершена программа в кластерном режиме", "arkemd", false, "", "");
            }
            m_signal.DeletePid();
            ServiceDebugRows({{"DeletePid", "OK"}, {"Arkem::RunExtFinish", "END"}});
        });
    } catch (const QmErr& err) {
        LogFileGlobal.PrintErrInLogFile(err);
        DeletePidQuietly();
    } catch (const QmExit&) {
        DeletePidQuietly();
    }
}

// The pid file names a running service: whatever ends the service takes it
// away. A failure here is logged and goes no further.
void Arkem::DeletePidQuietly() {
    QmQuietly([this] { m_signal.DeletePid(); });
}

// Cluster mode: waits for PROCEED (true) or STOP (false), looking at once and
// then every 8 seconds; any other word is consumed and dropped.
bool Arkem::WaitClusterWord() {
    for (;;) {
        std::string word;
        if (m_signal.ReadSignal(word)) {
            if (LogFileGlobal.GetExtDebugLog()) {
                QmInfo info;
                info.AddRow("ReadSignal(cluster_signal)", word);
                LogFileGlobal.PrintDebugLogFile(info, true);
            }
            if (word == "PROCEED") {
                ServiceDebugRows({{"PROCEED", word}});
                m_signal.WriteSignal("PROCEEDED");
                WriteToLog("Работа программы продолжена в кластерном режиме", "PROCEEDED", false, "", "");
                return true;
            }
            if (word == "STOP") {
                m_signal.WriteSignal("EXIT");
                WriteToLog("Выполнен выход из кластерного режима программы", "EXIT", false, "", "");
                return false;
            }
        }
        QmSleepMicro(kClusterLookMicro);
    }
}

void Arkem::RunExt() {
    QmLadder("Arkem::RunExt", [&] {
        ServiceDebugRows({{"Arkem::RunExt", "BEGIN"}});
        try {
            RunExtInit();
            const bool cluster = IsClusterMode();
            // A cluster service has started once it waits for PROCEED; any
            // other has started once its run has its logs (Arkem::Run).
            if (cluster) QmStartReport::Process().Started();
            while (!cluster || WaitClusterWord()) {
                Run();
                if (!(cluster && m_ctx.StopWord() == QmStopWord::kSuspend)) break;
                m_signal.WriteSignal("SUSPENDED");
                // The next run starts with nothing read.
                Clear(false);
                LogFileGlobal.SetLogFile(m_context.log_file.c_str());
                WriteToLog("Работа программы приостановлена в кластерном режиме", "SUSPENDED", false, "", "");
            }
        } catch (...) {
            DeletePidQuietly();
            throw;
        }
        RunExtFinish();
        Clear(true);
        ServiceDebugRows({{"Arkem::RunExt", "END"}});
    });
}
