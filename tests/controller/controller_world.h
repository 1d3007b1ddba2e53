#pragma once
// The world around a controller in tests: a HOME with the per-user tree and
// a configuration file, a stand-in of the running service that holds the
// service's abstract name and answers in its signal files as the service
// does, and helpers that read the controller's log with the dates masked.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "signal_word.h"
#include "profile_file.h"
#include "qm_err.h"
#include "qm_file.h"
#include "qm_model.h"
#include "test_env.h"
#include "test_files.h"

// ---- files ------------------------------------------------------------------

inline std::optional<std::string> ReadIfAny(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}


// ---- the per-user tree ------------------------------------------------------

struct ConfigEntry {
    int is_default;
    std::string name;
    std::string id;
};

// The configuration file as the configurator writes it.
inline std::string ConfigXml(int quantity, const std::vector<ConfigEntry>& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<config version=\"1\" release=\"3\" mark=\"ARKMDCFG\">\n"
        "  <profiles quantity=\"" +
        std::to_string(quantity) + "\">\n";
    for (const ConfigEntry& e : entries)
        xml += "    <profile default=\"" + std::to_string(e.is_default) + "\" name=\"" + e.name + "\" id=\"" + e.id +
               "\" active=\"0\"/>\n";
    xml += "  </profiles>\n  <settings>\n    <editor path=\"/usr/bin/kate\"/>\n  </settings>\n</config>\n";
    return xml;
}

// A fresh HOME of its own for one case; HOME is set to it.
class ControllerHome {
public:
    explicit ControllerHome(const char* tag) : m_home(MakeTempDir(tag)) {
        setenv("HOME", m_home.c_str(), 1);
        m_root = m_home + "/.korvenia/arkemd";
    }
    const std::string& Home() const { return m_home; }
    std::string Root() const { return m_root; }
    std::string ConfigFile() const { return m_root + "/config/arkemd_config.xml"; }
    std::string CommonLog() const { return m_root + "/log/arkemd_d.log"; }
    std::string ProfileLog(const std::string& id) const { return m_root + "/log/" + id + "/arkemd_d.log"; }
    std::string SignalDir(const std::string& id) const { return m_root + "/signal/" + id; }
    std::string Signal(const std::string& id, const char* name) const { return SignalDir(id) + "/" + name; }

    // The configurator's part: the configuration file and the profiles'
    // signal folders.
    void WriteConfig(const std::string& xml) const {
        QmFile f;
        f.IfNotExistMakeDirRecursive(m_root + "/config");
        testfiles::WriteText(ConfigFile(), xml);
    }
    void MakeSignalDir(const std::string& id) const {
        QmFile f;
        f.IfNotExistMakeDirRecursive(SignalDir(id));
    }
    // The profile file of each entry, as the configurator writes it beside
    // a configuration file of ConfigXml (version 1, release 3): in cluster
    // mode (crypto initialisation and key preloading on) or not.
    void WriteProfiles(const std::vector<ConfigEntry>& entries, bool cluster = true) const {
        QmFile f;
        f.IfNotExistMakeDirRecursive(m_root + "/config");
        QmContext ctx;
        ctx.dir_config = m_root + "/config";
        ctx.version = 1;
        ctx.release = 3;
        for (const ConfigEntry& e : entries) {
            QmProfile p;
            p.id = e.id;
            p.name = e.name;
            p.is_default = e.is_default != 0;
            p.profile_config.is_crypto_init = cluster;
            p.profile_config.preloading_key = cluster;
            ctx.profiles.push_back(p);
        }
        for (size_t i = 0; i < ctx.profiles.size(); ++i) write_profile_file(&ctx, static_cast<int32_t>(i));
    }

private:
    std::string m_home;
    std::string m_root;
};

// ---- the stand-in of the service -----------------------------------------------

// Holds "AKP" + id as the running service does and takes words from
// arkemd.in, answering in arkemd.out by the service's rules. In cluster mode
// it waits for PROCEED (answer PROCEEDED, run) or STOP (answer EXIT, end);
// while it runs, SUSPEND ends the run with STOPPED then SUSPENDED and it
// waits again, STOP ends it with STOPPED. Outside cluster mode PROCEED and
// SUSPEND are taken and dropped, STOP ends it with STOPPED.
class StandInService {
public:
    StandInService(const std::string& signal_dir, const std::string& id, bool cluster) : m_cluster(cluster) {
        m_files.SetSignalFile((signal_dir + "/arkemd.in").c_str(), (signal_dir + "/arkemd.out").c_str());
        m_sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The same address as the single-instance guard builds.
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        std::string name = "AKP" + id;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        if (m_sock < 0 || bind(m_sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) End();
    }
    ~StandInService() { End(); }
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    bool Running() const { return m_sock >= 0; }
    // The service ends: its name is free again.
    void End() {
        if (m_sock >= 0) close(m_sock);
        m_sock = -1;
    }
    // Writes a word into arkemd.out as the service would.
    void Answer(const std::string& word) { m_files.WriteSignal(word); }

    // One look at arkemd.in, as the service takes it every 8 seconds.
    void Step() {
        if (!Running()) return;
        std::string word;
        if (!m_files.ReadSignal(word)) return;
        m_taken.push_back(word);
        if (m_cluster && !m_in_run) {
            if (word == "PROCEED") {
                Answer("PROCEEDED");
                m_in_run = true;
            } else if (word == "STOP") {
                Answer("EXIT");
                End();
            }
        } else if (word == "STOP") {
            Answer("STOPPED");
            End();
        } else if (m_cluster && word == "SUSPEND") {
            Answer("STOPPED");
            Answer("SUSPENDED");
            m_in_run = false;
        }
    }
    const std::vector<std::string>& Taken() const { return m_taken; }

private:
    bool m_cluster;
    bool m_in_run = false;
    int m_sock = -1;
    QmFile m_files;
    std::vector<std::string> m_taken;
};

// ---- logs ---------------------------------------------------------------------

// A log with every record's date and time replaced by "<date>".
inline std::string MaskedLog(const std::string& path) {
    static const std::regex date("\n(____[A-Z]+____)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n");
    return std::regex_replace(ReadIfAny(path).value_or(""), date, "\n$1<date>\n");
}

// Expected records, in the masked form.
inline std::string InfoRecord(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string out = "\n____INFO____<date>\n";
    for (const auto& [name, value] : rows) out += name + ": " + value + "\n";
    return out;
}

inline std::string ErrorRecord(const QmErr& err) { return "\n____ERROR____<date>\n" + err.GetString(); }

inline QmErr MakeErr(const char* mess_1, const char* func_1, const char* mess_2, const char* func_2,
                     const std::string& str_param = "") {
    QmErr err;
    err.mess_1 = mess_1;
    err.func_1 = func_1;
    err.mess_2 = mess_2;
    err.func_2 = func_2;
    err.str_param = str_param;
    return err;
}

// The repeated-error filter keeps its counts for the process; each case
// starts with none, as a new controller process does.
inline void ResetGlobalLog() {
    std::lock_guard<std::mutex> lock(LogFileGlobal.m_repeat_mutex);
    LogFileGlobal.m_repeat_list.clear();
    LogFileGlobal.m_repeat_begin = 0;
    LogFileGlobal.m_protect_repeat = false;
    LogFileGlobal.m_log_file.clear();
}

// The records of the relay loop.
enum class Rec { Started, ProceedSent, Proceeded, Suspended, SuspendSent, Quit, EndedStop, EndedQuit, EndedError,
                 LostError, Finished };

// A record of the relay loop as the masked log shows it.
inline std::string Expected(Rec r, const std::string& id, const std::string& in_path) {
    using R = std::vector<std::pair<std::string, std::string>>;
    const std::pair<std::string, std::string> idrow{"Идентификатор профиля", id};
    switch (r) {
        case Rec::Started:
            return InfoRecord(R{{"Запущена программа", "arkemd_d"}, {"Версия", "1.0.1"}, idrow});
        case Rec::ProceedSent:
            return InfoRecord(R{{"Программе Vaderuv (arkemd) напрвлен сигнал о продолжении работы", "PROCEED"},
                                {"Файл передачи сигнала", in_path},
                                idrow});
        case Rec::Proceeded:
            return InfoRecord(R{{"Работа программы Vaderuv (arkemd) продолжена", "PROCEEDED"}, idrow});
        case Rec::Suspended:
            return InfoRecord(R{{"Работа программы Vaderuv (arkemd) приостановлена", "SUSPENDED"}, idrow});
        case Rec::SuspendSent:
            return InfoRecord(R{{"Программе Vaderuv (arkemd) напрвлен сигнал о приостановке работы", "SUSPEND"},
                                {"Файл передачи сигнала", in_path},
                                idrow});
        case Rec::Quit:
            return InfoRecord(R{{"Работа программы Vaderuv (arkemd) принудительно завершена", "QUIT"}, idrow});
        case Rec::EndedStop:
            return InfoRecord(R{{"Работа программы Vaderuv (arkemd) завершена", "STOP"}, idrow});
        case Rec::EndedQuit:
            return InfoRecord(R{{"Работа программы Vaderuv (arkemd) завершена", "QUIT"}, idrow});
        case Rec::EndedError:
            return InfoRecord(R{{"Работа программы Vaderuv (arkemd) завершена", "ERROR"}, idrow});
        case Rec::LostError:
            return ErrorRecord(MakeErr("Ошибка запуска службы", "Run",
                                       "Не запущена программа Vaderuv (arkemd) с указанным профилем",
                                       "is_run_ext_program", id));
        case Rec::Finished:
            return InfoRecord(R{{"Завершена программа", "arkemd_d"}, idrow});
    }
    return "";
}

