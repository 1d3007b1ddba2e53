#pragma once
// QmFile: the utility object of the library. One header, one source file per
// topic (file_io.cpp, file_dates.cpp, file_paths.cpp, file_log.cpp, ...).

#include <dirent.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "qm_err.h"
#include "qm_info.h"

// true when the text is empty or made only of space, tab, LF and CR.
bool is_blank_text(const char* text);

class QmFile {
public:
    QmFile();
    ~QmFile();
    QmFile(const QmFile&) = delete;
    QmFile& operator=(const QmFile&) = delete;

    // ---- files and folders -------------------------------------------------
    static void Free(void* buffer);
    static void Copy(void* destination, const void* source, size_t count);
    uint8_t* ReadFile(const char* path, size_t& size);
    void ReadFileString(const std::string& path, std::string& text);
    void ReadFileVector(const std::string& path, std::vector<uint8_t>& bytes);
    void ReadFileVectorEx(const std::string& path, size_t piece, std::vector<uint8_t>& bytes);
    void OpenFileBuf(const std::string& path);
    size_t ReadFileBufEx(void* buffer, size_t n);
    void ReadFileBuf(size_t n, std::vector<uint8_t>& bytes);
    void CloseFileBuf();
    void WriteFile(const char* path, const void* data, size_t n);
    void WriteFile(const std::string& path, const void* data, size_t n) { WriteFile(path.c_str(), data, n); }
    void AddFile(const char* path, const void* data, size_t n);
    void AddFile(const std::string& path, const void* data, size_t n) { AddFile(path.c_str(), data, n); }
    void AddStringToFile(const std::string& path, const std::string& text);
    bool IsFile(const char* path);
    bool IsFile(const std::string& path) { return IsFile(path.c_str()); }
    bool IsDir(const char* path);
    bool IsDir(const std::string& path) { return IsDir(path.c_str()); }
    int64_t SizeFile(const char* path);
    int64_t SizeFile(const std::string& path) { return SizeFile(path.c_str()); }
    void MakeDir(const char* path);
    void MakeDir(const std::string& path) { MakeDir(path.c_str()); }
    void IfNotExistMakeDirRecursive(const std::string& path);
    void RemoveDir(const char* path);
    void RemoveDir(const std::string& path) { RemoveDir(path.c_str()); }
    void RemoveFile(const char* path);
    void RemoveFile(const std::string& path) { RemoveFile(path.c_str()); }
    void RenameFile(const char* old_path, const char* new_path);
    void RenameFile(const std::string& old_path, const std::string& new_path) {
        RenameFile(old_path.c_str(), new_path.c_str());
    }
    void OpenDir(const char* path);
    void OpenDir(const std::string& path) { OpenDir(path.c_str()); }
    const char* ReadDir();
    void CloseDir();
    void CopyFile(const std::string& source, const std::string& target);
    void MoveFile(const std::string& source, const std::string& target);
    void CopyLongFile(const char* source, const char* target, bool check, uint64_t test_size);
    void CopyLongFile(const std::string& source, const std::string& target) {
        CopyLongFile(source.c_str(), target.c_str(), false, 0);
    }
    void MoveLongFile(const std::string& source, const std::string& target);
    void GetEnv(const char* name, std::string& value);
    bool IsRenamedFile(const std::string& path);
    void SleepTimeout(uint32_t seconds, uint32_t milliseconds);
    bool IsFileCopiedForEnd(const std::string& path, uint32_t seconds, uint32_t milliseconds);
    int GetNumProc(const std::string& path);

    // ---- dates, times and number texts -------------------------------------

    // ---- paths and numbered file names -------------------------------------

    // ---- log files and result files ----------------------------------------

    // ---- UTF-8 texts -------------------------------------------------------

    // ---- CRC-32, Base64 and hex --------------------------------------------

    // ---- signal files, pid file, external programs, library handle ---------

    // ---- folder listings and bulk deletion ---------------------------------

    // ---- same-name writes and copies ---------------------------------------

public:
    void* m_lib_handle = nullptr;
    DIR* m_dir = nullptr;
    struct dirent* m_dirent = nullptr;
    std::string m_log_file;
    std::mutex m_log_mutex;
    bool m_protect_repeat = false;
    bool m_log_input_off = false;
    std::string m_log_file_input;
    std::mutex m_log_input_mutex;
    bool m_log_output_off = false;
    std::string m_log_file_output;
    std::mutex m_log_output_mutex;
    int32_t m_log_max_size = 0;
    std::string m_prog_version;
    std::string m_debug_log_file;
    std::mutex m_debug_log_mutex;
    std::string m_debug_log_file_input;
    std::mutex m_debug_log_input_mutex;
    std::string m_debug_log_file_output;
    std::mutex m_debug_log_output_mutex;
    bool m_debug_log = false;
    bool m_ext_debug_log = false;
    std::string m_profile_id;
    bool m_syslog = false;
    std::string m_result_dir;
    std::string m_result_file;
    std::mutex m_result_file_mutex;
    std::string m_result_file_name;
    std::string m_input_signal_file;
    std::mutex m_input_signal_mutex;
    std::string m_output_signal_file;
    std::mutex m_output_signal_mutex;
    std::string m_pid_file;
    int32_t m_file_handle = -1;
    std::string m_file_name;
    std::mutex m_repeat_mutex;
    std::list<QmErr> m_repeat_list;
    int64_t m_repeat_begin = 0;
};

// The one global object of each program.
extern QmFile LogFileGlobal;

// Pauses go through one seam so that tests of long waits take milliseconds.
// The function receives the pause in microseconds and returns 0 or -1 with
// errno set, like usleep.
using QmSleepFunc = int (*)(uint64_t microseconds);
void QmSetSleep(QmSleepFunc sleep_func);
int QmSleepMicro(uint64_t microseconds);
