#pragma once
// The controller daemon arkemd_d: it lets another product resume and suspend
// a running service profile. The other product talks to it through the
// control files arkemd_d.in / arkemd_d.out of the profile's signal folder, the
// controller talks to the service through the service's signal files
// arkemd.in / arkemd.out in the same folder.

#include <cstdint>
#include <string>
#include <vector>

#include "qm_file.h"

// One entry of the configuration file's profile list.
struct ProfileRef {
    bool is_default = false;  // the `default` attribute is non-zero
    std::string name;
    std::string id;  // exactly as stored in the file
};

// The controller's reduced copy of the configuration: folders, files, the
// chosen profile and the profile list.
struct SelvarContext {
    std::string dir_root;
    std::string dir_config;
    std::string dir_log;
    std::string dir_signal;
    std::string log_file;     // the common controller log, until a profile is chosen
    std::string config_file;
    bool config_found = false;
    std::string use_id;       // id of the chosen profile
    int32_t use_num = 0;      // its index in profiles
    int32_t version = 1;      // as read; never compared
    int32_t release = 1;      // as read; never compared
    int32_t quantity = 0;
    std::vector<ProfileRef> profiles;
};

// Names of the controller's own files.
inline constexpr const char* SELVAR_D_PROGRAM = "arkemd_d";
inline constexpr const char* SELVAR_D_VERSION = "1.0.1";
inline constexpr const char* SELVAR_D_LOG = "arkemd_d.log";
inline constexpr const char* SELVAR_D_CONTROL_IN = "arkemd_d.in";
inline constexpr const char* SELVAR_D_CONTROL_OUT = "arkemd_d.out";
inline constexpr const char* SELVAR_D_PID = "arkemd_d.pid";
inline constexpr const char* SELVAR_D_SERVICE_IN = "arkemd.out";   // what the service answers
inline constexpr const char* SELVAR_D_SERVICE_OUT = "arkemd.in";   // what the service is told
// Seconds before each pass of the relay loop.
inline constexpr uint32_t SELVAR_D_PASS_SECONDS = 8;

class SelvarGw_D {
public:
    SelvarGw_D() = default;
    SelvarGw_D(const SelvarGw_D&) = delete;
    SelvarGw_D& operator=(const SelvarGw_D&) = delete;

    // Command line, folders, log, configuration, choice of the profile, the
    // check that it is in cluster mode and that its service runs.
    void Init(int argc, char** argv);
    // Holds "AKD" + profile id for the life of the process: one controller
    // per profile.
    void Reloading();
    // Goes to the background: true in the child, false in the parent.
    bool Fork();
    // The relay loop; returns when the controller's work is over.
    void Run();
    // One information record in the controller log: title/value, then
    // label/value2 when second is set, then the profile id.
    void WriteToLog(const char* title, const std::string& value, bool second, const char* label,
                    const std::string& value2);

    SelvarContext m_context;
    QmFile m_control_channel;  // arkemd_d.in, arkemd_d.out and arkemd_d.pid
    QmFile m_service_channel;  // arkemd.out (read), arkemd.in (written)
    std::string m_socket_name;

private:
    // The steps of one pass; each returns true when the controller's work
    // is over.
    bool TakeServiceWord();
    bool TakeControlWord();
    bool ServiceLost();
};

// Builds $HOME/.korvenia/arkemd with its config, signal and log folders and
// sets log_file to dir_log + "/" + log_name.
void init_selvar_d_catalogs(SelvarContext* context, const char* log_name);
// Sets config_file; true (and config_found) when the file exists.
bool find_config_file(SelvarContext* context);
// Reads version, release, quantity and the profile list of config_file.
void read_config_file(SelvarContext* context);
// Whether the chosen profile (use_id) is in cluster mode, from its profile
// file in dir_config (read as the service reads it: its version and release
// those of the configuration file).
bool profile_in_cluster_mode(const SelvarContext* context);

// The whole program: builds the controller, starts it and, in the background
// process, runs it. Returns the exit code: 0 for a normal end and for the
// starting process once the background process has written its pid file; 1
// when the start or the run failed (the error is in the log and, while the
// start is not complete, on the starting process's stderr).
int selvar_d_main(int argc, char** argv);
