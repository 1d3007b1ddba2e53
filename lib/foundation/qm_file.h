#pragma once
// QmFile: the utility object of the library. One header, one source file per
// topic (file_io.cpp, file_dates.cpp, file_paths.cpp, file_log.cpp, ...).

#include <dirent.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "qm_err.h"
#include "qm_info.h"
#include "qm_lib.h"

// true when the text is empty or made only of space, tab, LF and CR.
bool is_blank_text(const char* text);

// Texts that go into a log record, a report, an error file or the system log
// may hold values from outside (peer names, file names, certificate fields).
// One escaping serves every writer: C0 controls, DEL, C1 controls (U+0080 to
// U+009F, which a terminal may take as CSI and kin), the line and paragraph
// separators (U+2028, U+2029), the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069: they make a name read
// otherwise than it is) and every byte that is not part of valid UTF-8
// become \xNN, byte by byte; everything else stays.
std::string qm_escape_control(const std::string& text);
// The first shown bytes of a text from outside, escaped, and "..." when
// there was more: a peer's value in a record costs the record no more than
// that, whatever the peer sent.
std::string qm_escape_shown(const std::string& text, size_t shown);
// How much of a value a peer chose (a name, an address, a login, a header's
// file name: anything it sent) any record shows.
inline constexpr size_t QM_PEER_SHOWN = 64;
// A value a peer chose as every record shows it, whichever record that is
// (a refusal, an error of the look-up of a name it gave, a debug row):
// escaped, and its first QM_PEER_SHOWN bytes only, "..." after a longer one.
// A peer that makes its values as large as its message may be makes no
// larger record.
std::string qm_peer_shown(const std::string& value);
// True when qm_escape_control would change the text: it holds a control
// character of C0 or C1, DEL, a separator or bidirectional control of the
// list above, or bytes that are not UTF-8. Names from peers that hold any of
// them are refused.
bool qm_has_control_chars(const std::string& text);

// The most a file read whole (ReadFile and its kin: a configuration kept as
// a reserve copy, a certificate, a detached signature, a value of /proc)
// may hold; a larger one is refused (QM_TOO_LARGE_TEXT), never read.
inline constexpr uint64_t QM_WHOLE_FILE_MAX = uint64_t{16} << 20;

// The descriptor a started program finds the file handed to it at (see
// QmFile::StartFromFdNoWait), and the name it opens it by.
inline constexpr int QM_PASSED_FD = 3;
inline constexpr const char* QM_PASSED_PATH = "/dev/fd/3";

// The logs moved aside a process holds locked at once (each lock is a
// descriptor; past them a log aside waits unlocked), and the descriptors
// the logs' work in the background may hold at once: those locks, and the
// few of the move and of the numbering under way (a folder, a listing of
// it, the log looked at, the fresh log). A program that budgets its
// descriptors keeps these for itself.
inline constexpr int QM_LOG_ASIDES_HELD = 32;
inline constexpr int QM_LOG_DESCRIPTORS = QM_LOG_ASIDES_HELD + 8;

// Records of the folder listings.
struct QmFileAndSize {
    std::string name;   // bare name, or folder + "/" + name in full-path listings
    uint64_t size = 0;  // 0 when the file could not be examined
    uint32_t crc = 0;   // CRC-32 of name, for quick comparisons
};

// One numbered copy stem~N.ext.
struct QmFileNumExt {
    std::string name;  // bare name
    uint32_t num = 0;  // N; 0 when the name holds no number there
};

// Ascending number, for std::sort.
inline bool QmFileNumExtCompare(const QmFileNumExt& a, const QmFileNumExt& b) { return a.num < b.num; }

// What ends a program that is waited for before it ends itself. The wait
// holds no lock of the process: the program runs in a process group of its
// own and is no child that an ignored SIGCHLD could reap unseen. Once bound
// seconds have passed (0: no bound) its group is killed and the program
// reaped, and the wait fails (QmErr, func_2 "bound"); stop, when set, is
// looked at every look_ms milliseconds, a second unless said otherwise
// (and whenever a signal or the program's output ends the wait early), and
// when it says so the group is killed, the program reaped and
// QmExit(stop_exit) thrown; what stop throws itself goes on once the group
// is killed and the program reaped the same way.
struct QmChildLimit {
    uint32_t bound = 0;
    std::function<bool()> stop;
    int32_t stop_exit = 0;
    uint32_t look_ms = 1000;
};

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
    // The buffered reader on a file already open (a copy of fd, from its
    // start); name is the path its errors carry.
    void OpenFileBufFd(int fd, const std::string& name);
    size_t ReadFileBufEx(void* buffer, size_t n);
    void ReadFileBuf(size_t n, std::vector<uint8_t>& bytes);
    // The descriptor of the buffered reader (-1 when none is open), for a
    // reader that reads it in its own way.
    int GetFileBufFd() const { return m_file_handle; }
    void CloseFileBuf();
    void WriteFile(const char* path, const void* data, size_t n);
    void WriteFile(const std::string& path, const void* data, size_t n) { WriteFile(path.c_str(), data, n); }
    // Replaces the file's content as one step: the bytes go to an exclusive
    // temporary file beside it (never through a link) that is renamed into
    // place. Every error field names path, never the temporary name.
    void WriteFileReplace(const std::string& path, const void* data, size_t n, uint32_t mode = 0664);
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
    // Moments are seconds since the epoch shown in local time. A caller's
    // format receives year, month (1-12), day, hours, minutes, seconds and is
    // cut at 127 characters.
    static std::string GetDateAndTimeFormat(time_t t, const char* format);
    static std::string GetDateAndTime(time_t t);
    static std::string GetLocalDateAndTime();
    static std::string GetDateAndTimeForFile(time_t t);
    static void GetDateFromTime(time_t t, uint32_t& year, uint32_t& mon, uint32_t& day, uint32_t& hour,
                                uint32_t& min, uint32_t& sec);
    static uint32_t GetCurrentYear();
    static std::string GetUint32Format(uint32_t value, const char* format);
    static void GetDateFromTimeStr(time_t t, std::string& year, std::string& mon, std::string& day,
                                   std::string& hour, std::string& min, std::string& sec);
    static void GetCurrentDateTimeStr(std::string& year, std::string& mon, std::string& day, std::string& time);
    static void AddYearMonDayToDir(std::string& dir, bool year, bool mon, bool day);
    static std::string Uint32toString(uint32_t value);
    static std::string Int64toString(int64_t value);
    static std::string Int32toString(int32_t value);
    static std::string Int16toString(int16_t value);
    static int64_t StringToInt64(const char* text);
    static int64_t StringToInt64(const std::string& text) { return StringToInt64(text.c_str()); }
    static int32_t StringToInt32(const char* text);
    static int32_t StringToInt32(const std::string& text) { return StringToInt32(text.c_str()); }
    static int32_t GetNextInt32(std::string& text, const char* separator);
    static time_t StringToTime(std::string text);

    // ---- paths and numbered file names -------------------------------------
    // Numbered names are stem + "~" + N + extension (extension from the last ".").
    static void DirAddSlash(std::string& dir);
    static void DirDelSlash(std::string& dir);
    static std::string GetDirFromFile(const std::string& path);
    static std::string GetNameFromFile(const std::string& path);
    static void SplitFileNameToNameAndExt(const std::string& file, std::string& name, std::string& ext);
    static std::string JoinDirAndFileName(const std::string& dir, const char* name);
    static std::string JoinDirAndFileName(const std::string& dir, const std::string& name) {
        return JoinDirAndFileName(dir, name.c_str());
    }
    static std::string JoinDirAndFileNameExt(const std::string& dir, const char* name, const char* ext);
    void IfIsFileDelIt(const std::string& path);
    bool TestDirOnReadAndWriteAccess(const std::string& dir);
    static uint32_t StrToUint32(const std::string& text);
    static std::string SameFileName(const std::string& name, uint32_t n);
    static std::string GetNameNExt(const char* stem, uint32_t n, const char* ext);
    static std::string ReceiptFileName(const char* prefix, uint32_t n, const char* suffix);
    static uint32_t GetNumberFromFileNameExt(const std::string& name, const std::string& prefix,
                                             const std::string& ext);
    static uint32_t GetNumberFromFileName(const std::string& name, const std::string& stem, const std::string& ext);
    std::string MaxSameFileName(const std::string& dir, const std::string& name);
    static bool DelBeginMaskFromLeftStr(const std::string& prefix, std::string& text);
    static bool DelBeginMaskFromLeftStr(const char* prefix, std::string& text);
    static void DirAddArchiveDateExtTime(time_t t, std::string& dir, uint32_t number);
    static void DirAddArchiveDateExt(std::string& dir, uint32_t number);
    static void DirAddArchiveDate(std::string& dir, uint32_t number);

    // ---- log files and result files ----------------------------------------
    // Every log path has one lock in the whole process, whichever object
    // writes it; the six log mutex members stand for those locks, which are
    // taken by path (LogLock).
    void SetLogFile(const char* path);
    void SetLogFileInput(const char* path);
    void SetLogFileOutput(const char* path);
    void TurnOffLogFileInput(bool off);
    void TurnOffLogFileOutput(bool off);
    void SetDebugLogFile(const char* path);
    void SetDebugLogFileInput(const char* path);
    void SetDebugLogFileOutput(const char* path);
    void SetDebugLog(bool debug, bool extended);
    bool GetDebugLog();
    bool GetExtDebugLog();
    void SetLogMaxSize(int32_t kilobytes);
    void SetProgVersion(const std::string& version);
    void SetProtectRepeat(bool on);
    void SetProfileId(const std::string& id);
    void ClearProfileId();
    void SyslogTurnOn(const char* ident);
    void SyslogTurnOff();
    void PrintInfoInLogFile(const QmInfo& info);
    void PrintInfoInLogFileInput(const QmInfo& info);
    void PrintInfoInLogFileOutput(const QmInfo& info);
    void PrintDebugLogFile(const QmInfo& info, bool extended = false);
    void PrintDebugLogFileInput(const QmInfo& info, bool extended = false);
    void PrintDebugLogFileOutput(const QmInfo& info, bool extended = false);
    void PrintErrInLogFile(QmErr err);
    // A "____WARNING____" record in the main log: something the operator
    // should know of, where the step it tells of succeeded.
    void PrintWarnInLogFile(const QmInfo& info);
    void PrintLogFile(const std::string& path, const char* marker, bool with_date, const std::string& body);
    void RenameLogFileIfMaxSize(const std::string& path);
    // Looks at every log this object writes (the main log, the report logs
    // that are on, the debug logs while the debug log is on) as a record
    // would, writing nothing: a log that cannot be written is told at once,
    // as its first record would tell it. A start calls it while its note
    // still reaches the terminal of whoever starts the service.
    void TestLogFiles();
    bool IsRepeatError(QmErr& err);
    void SetResultDir(const char* dir);
    void SetResultFile(const char* name);
    std::string SetResultFileDate(const char* prefix, bool dated, const char* extension);
    std::string GetResultFile();
    std::string GetResultFileName();
    std::string GetResultFileDir();
    void PrintInfoInResultFile(const QmInfo& info, bool new_file);
    // The process-wide lock of a log path (made on first use, kept for the
    // life of the process).
    static std::mutex& LogLock(const std::string& path);
    // Where system-log lines go: syslog itself, or a test's sink (null
    // restores syslog). Every line is sent with a fixed "%s" format.
    using SyslogFunc = void (*)(int priority, const std::string& text);
    static void SetSyslogSink(SyslogFunc sink);
    // One line to the system log at the error priority (through the sink),
    // control characters escaped: for what could not be written to a log.
    static void SyslogError(const std::string& text);
    // Tells the system log every count of records lost past a log's bound
    // that is not told yet: at the service's stop, so none waits for a
    // record that never comes.
    static void TellLostRecords();
    // Waits until no log this process moved aside awaits its number (one
    // whose numbering failed waits for a later rotation and is not awaited),
    // at most ms milliseconds: true when none does.
    static bool AwaitMovedLogs(int ms);
    // A copy of the error with every text field escaped (control characters
    // as \xNN), its nested error's too, fit for a log record, an error file
    // or the system log.
    static QmErr EscapedErr(const QmErr& err);

    // ---- UTF-8 texts -------------------------------------------------------
    // Positions and lengths are byte offsets; (0, 0) stands before the first
    // character. Character operations stop at the first invalid sequence.
    static bool NextUtf8(const std::string& text, uint64_t& pos, uint64_t& len);
    static uint64_t NumberUtf8(const std::string& text);
    static bool IsUtf8String(const std::string& text);
    static std::string UpperUtf8(const std::string& text);
    static std::string LowerUtf8(const std::string& text);
    static bool CompareUtf8(const std::string& a, const std::string& b, bool exact);
    static bool IsFileExt(const std::string& name, const std::string& ext, bool exact);
    static bool CompareMaskUtf8(const std::string& text, const std::string& mask, bool exact);
    static bool FindMaskWithQuestion(const std::string& text, const std::string& piece, uint64_t& pos,
                                     uint64_t& len);
    static bool CompareMaskWithQuestion(const std::string& text, uint64_t pos, uint64_t len,
                                        const std::string& piece, uint64_t& matched);
    static bool CompareSymbolWithQuestion(const std::string& text, uint64_t pos, uint64_t len,
                                          const std::string& piece, uint64_t piece_pos, uint64_t piece_len);
    static bool MatchMaskWithEndStr(const std::string& text, const std::string& piece);
    static bool IsOnlyAsterisk(const std::string& text);
    static void ShiftBeginUtf8(std::string& text, uint64_t n);
    static void CuttingEndUtf8(std::string& text, uint64_t n);
    static void CuttingEndIfMoreUtf8(std::string& text, uint64_t n);
    static void CutFileNameUpToNChars(std::string& text, uint64_t n);
    static void ReplaceFileNameIllegalSimbos(std::string& name);
    static void TrancatedLeft(std::string& text);
    static void TrancatedRight(std::string& text);
    static void TrancatedAll(std::string& text);
    static std::string DelAllSimbolsFromString(std::string text, char c);
    static std::string InsertSepToString(std::string text, const char* separator, uint64_t n);
    static void CleanSubStr(std::string& text, const char* sub);
    static bool StrReplaceSrcOnDstLeft(std::string& text, std::string src, std::string dst);
    static bool IsEmptyString(const char* text);
    static bool IsAnsiString(const char* text);
    static void SplitStringLeft(std::string text, const char* separator, std::vector<std::string>& list);
    static void SplitStringRight(std::string text, const char* separator, std::vector<std::string>& list);
    static void SplitLowerStringLeft(std::string text, const char* separator, std::vector<std::string>& list);
    static void SplitLowerStringRight(std::string text, const char* separator, std::vector<std::string>& list);
    static bool SplitSubStringLeft(std::string text, std::string separator, std::string& left, std::string& right);
    static void SplitBlockOnSubStrings(std::string block, std::vector<std::string>& lines, bool stop);
    static bool FindNextLine(const std::string& text, uint64_t& pos, std::string& line);
    static bool FindSubString(const std::string& text, uint64_t& pos, std::string open, std::string close,
                              std::string& content, bool escape);
    static bool GetInfoBlockFromEnd(std::string& text, std::string marker, std::string& rest,
                                    std::string& first_line);
    static void String2Binary(const std::string& hex, std::vector<uint8_t>& bytes);

    // ---- CRC-32, Base64 and hex --------------------------------------------
    // The standard CRC-32 (zlib, PNG, Ethernet); 0 for no bytes.
    static uint32_t MakeCrc32(const void* data, size_t n);
    // The CRC-32 of crc's bytes followed by these: a CRC taken piece by
    // piece equals the one of the whole.
    static uint32_t AddCrc32(uint32_t crc, const void* data, size_t n);
    static uint32_t MakeCrc32(std::string text);
    static uint32_t MakeCrc32Ext(const std::string& text);
    static uint32_t MakeCrc32Ext(const std::vector<uint8_t>& bytes);
    static uint32_t MakeCrc32Lower(const std::string& text);
    static bool CompareBinary(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
    static void BinToHex(const std::vector<uint8_t>& bytes, std::string& text);
    static void DataToBase64(const std::vector<uint8_t>& bytes, std::string& text);
    static void Base64ToData(const std::string& text, std::vector<uint8_t>& bytes);
    // A network text: the text's bytes followed by exactly one byte 0.
    static void ConvertStringWithNullToBinary(const std::string& text, std::vector<uint8_t>& bytes);
    static bool GetUtf8StringFromBinary(const std::vector<uint8_t>& bytes, std::string& text);
    static void GetUtf8StringFromBinaryExt(const std::vector<uint8_t>& bytes, std::string& text);
    void ReadFileStringEx(const std::string& path, size_t piece, std::string& text);

    // ---- signal files, pid file, external programs, library handle ---------
    void SetSignalFile(const char* input, const char* output);
    std::string GetInputSignalFile();
    std::string GetOutputSignalFile();
    bool WriteSignal(const std::string& word);
    bool ReadSignal(std::string& word, bool keep);
    bool ReadSignal(std::string& word) { return ReadSignal(word, false); }
    void SetPidFile(const char* path);
    void WritePid();
    void DeletePid();
    static bool StringIsEmpty(const char* text);
    int RunExtenProgAndWaitExitCode(std::string command, bool hide = false);
    int RunExtenProgAndWaitExitCode(std::string command, bool hide, const QmChildLimit& limit);
    // The same with one more variable in the shell's environment (a secret
    // that must stay out of every argv); the variable is not logged.
    int RunExtenProgAndWaitExitCode(std::string command, bool hide, const std::string& env_name,
                                    const std::string& env_value, const QmChildLimit& limit = {});
    // Replaces the first mark in a shell command by a reference to the
    // variable var, quoted for the place where the mark stands (outside
    // quotes, inside double or inside single quotes), so that the value is
    // one word that cannot change the command. True when a mark was found.
    static bool ReplaceMarkByShellVar(std::string& command, const std::string& mark, const std::string& var);
    // The same without a shell: argv[0] is the program's absolute path, the
    // words reach it unchanged, and its standard input is /dev/null. With
    // output, its standard output is a pipe read while it runs into output
    // (replaced), at most output_cap bytes: a program that writes more is
    // ended (its group killed) and the run fails (func_2 "cap").
    int RunProgArgvAndWaitExitCode(const std::vector<std::string>& argv, bool hide = false,
                                   const QmChildLimit& limit = {}, std::string* output = nullptr,
                                   size_t output_cap = 0);
    // Starts program (trimmed) with the pieces of args cut at "<|>" (blank
    // ones left out, each trimmed) and does not wait for it. The program is
    // found and checked as QmProgramFd does and started from the file
    // checked; one that may not run throws (qm_fail_program), one that is
    // not there starts nothing.
    void RunExtenProgNoWait(std::string program, std::string args);
    void LoadLib(const char* path);
    void* GetLibFunc(const char* name);
    void UnloadLib();
    void ProtectionReloading(std::string name, bool close_flag);
    void Reloading(const std::string& name);
    bool IsRunProgram(const std::string& name);
    // The one lock of the process around starting child processes without
    // waiting and changing the disposition of SIGCHLD; whoever forks outside
    // this file takes it too. A waited-for command needs none: its watcher,
    // which never execs, hands its exit status on (QmChildLimit).
    static std::mutex& ChildProcessMutex();
    // Starts the program open at the descriptor program (one that
    // QmProgramFd checked) without waiting for it, under that lock: the child
    // ignores SIGHUP, gets the default SIGCHLD and an empty signal mask, then
    // becomes the program with argv: a binary started from it (execveat),
    // never looked up by name again; a script (script its path) by that path,
    // only while it still names the file checked (qm_exec_checked). Either
    // gets no descriptor above the standard streams, and a PATH of the entries
    // the program's rule passes (qm_walked_search), as every program the
    // service starts does (CONSOLE's shell too). A failed exec ends the child
    // with status 0. The parent then leaves SIGCHLD ignored, so the system
    // reaps the child. No child: the reason and "fork" with errno go into err,
    // which is thrown.
    // With pass (a descriptor, -1: none) the program gets that file as
    // descriptor QM_PASSED_FD, the one descriptor it inherits above the
    // standard streams: a viewer reads the file checked through
    // "/dev/fd/3", never a name looked up again.
    static void StartFromFdNoWait(QmErr& err, int program, const char* script, char* const argv[], int pass = -1);

    // ---- folder listings and bulk deletion ---------------------------------
    // One folder level, files only (links followed), in the order the folder
    // yields them. The folder may be given with or without a trailing "/".
    void GetListFilesFromDirExt2(const std::string& dir, const std::string& mask, bool exact,
                                 std::vector<QmFileAndSize>& list, bool full_path);
    void GetListFilesFromDirExt(const std::string& dir, const std::string& mask, bool exact,
                                std::vector<std::string>& list, bool full_path);
    void GetListFilesFromDir(const std::string& dir, const std::string& mask, bool exact,
                             std::vector<std::string>& list);
    void GetListFullFilesFromDir(const std::string& dir, const std::string& mask, bool exact,
                                 std::vector<std::string>& list);
    void GetListFilesFromDirTimeout(const std::string& dir, const std::string& mask, bool exact,
                                    std::vector<std::string>& list, uint32_t seconds, uint32_t milliseconds);
    // Appends stem + ext when it exists, then its numbered copies, highest number first.
    void GetListFilesFromDir(const std::string& dir, const std::string& stem, const std::string& ext,
                             std::vector<std::string>& list);
    // (without this, a literal extension would pick the mask form above through bool)
    void GetListFilesFromDir(const std::string& dir, const std::string& stem, const char* ext,
                             std::vector<std::string>& list) {
        GetListFilesFromDir(dir, stem, std::string(ext != nullptr ? ext : ""), list);
    }
    uint32_t GetMaxNameNExtFromDir(const std::string& dir, const std::string& stem, const std::string& ext,
                                   std::string& name);
    static void CopyListFileToListNumFile(const std::vector<std::string>& names, const std::string& stem,
                                          const std::string& ext, std::vector<QmFileNumExt>& list);
    static uint32_t GetMaxNumFromListNumFile(const std::vector<QmFileNumExt>& list);
    static void DelListFilesExt(std::vector<std::string>& list, const std::string& ext, bool exact);
    void DelWithoutDetachedSign(std::vector<std::string>& list, const std::string& sign_ext, const std::string& dir);
    void DelNotRenamedFiles(const std::string& dir, std::vector<std::string>& list);
    void DelNullSizeFilesFromList(const std::string& dir, std::vector<std::string>& list);
    void DelFilesFromDir(const std::string& dir, const std::vector<std::string>& list);
    void DelFilesFromDirExt(const std::string& dir, const std::vector<QmFileNumExt>& list);
    void DelAllFilesFromDir(const std::string& dir);

    // ---- same-name writes and copies ---------------------------------------
    // Same-name modes: "REPLACE", "ERROR", "ADD_NUM" (any other text too).
    // The target folder is opened as configured; date folders below it are
    // walked and made one level at a time, never through a link; the copy
    // takes its name only when complete, and a name that must not be
    // replaced is claimed by the complete file itself.
    void CopySameFile(const std::string& src_dir, const std::string& dst_dir, const std::string& name,
                      std::string& stored_name, const std::string& mode, bool with_sign, bool check_size,
                      uint64_t size, bool date_dirs, bool keep_last, int32_t kept);

public:
    QmLib m_lib;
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

// A seam for tests: called with the path of a program that
// RunExtenProgNoWait found and checked, right before it is started (none
// when null).
using QmProgramCheckedFunc = void (*)(const std::string& path);
void QmSetProgramChecked(QmProgramCheckedFunc func);
