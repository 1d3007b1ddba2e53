#pragma once
// The programs the service starts as root: found as execvp finds them,
// each folder of the way and the file itself held to the rule of a
// program, opened once and started as the very file checked, with the
// interpreter or loader the kernel would start in its stead held to the
// same rule (lib/foundation/file_program.cpp); the PATH the programs get.

#include <sys/types.h>

#include <string>
#include <vector>

#include "qm_err.h"
#include "qm_fd.h"

// The reasons a program may not run (QmProgramFd); the record names the
// file (or the link, or the folder on its way) and its owner.
inline constexpr const char* QM_PROG_LINK_TEXT = "Файл программы является символической ссылкой";
inline constexpr const char* QM_PROG_OWNER_TEXT = "Файл программы принадлежит другой учетной записи";
inline constexpr const char* QM_PROG_WRITABLE_TEXT = "Файл программы доступен для записи другим учетным записям";
inline constexpr const char* QM_PROG_FOLDER_TEXT =
    "Каталог программы доступен для записи другим учетным записям без бита sticky";
inline constexpr const char* QM_PROG_NOT_REGULAR_TEXT = "Файл не является обычным файлом";
// The same for the interpreter of a script or the loader of a binary (the
// record names it as well), and for an interpreter that cannot be held to
// the rule: named by a relative path, or one of a chain longer than the
// kernel follows (the record names the file whose line names it).
inline constexpr const char* QM_INTERP_LINK_TEXT = "Интерпретатор программы является символической ссылкой";
inline constexpr const char* QM_INTERP_OWNER_TEXT = "Интерпретатор программы принадлежит другой учетной записи";
inline constexpr const char* QM_INTERP_WRITABLE_TEXT =
    "Интерпретатор программы доступен для записи другим учетным записям";
inline constexpr const char* QM_INTERP_FOLDER_TEXT =
    "Каталог интерпретатора программы доступен для записи другим учетным записям без бита sticky";
inline constexpr const char* QM_INTERP_NOT_REGULAR_TEXT = "Интерпретатор программы не является обычным файлом";
inline constexpr const char* QM_INTERP_RELATIVE_TEXT = "Интерпретатор программы задан не абсолютным путем";
inline constexpr const char* QM_INTERP_DEPTH_TEXT = "Слишком много вложенных интерпретаторов программы";
// A "#!" line with a zero byte before its end (a file without a line end
// is padded with zeros): the kernel cuts the line there.
inline constexpr const char* QM_INTERP_ZERO_TEXT = "Строка \"#!\" программы содержит нулевой байт";
// A launcher (#!/usr/bin/env ...) whose words are read otherwise than here,
// that would leave the program it starts without PATH, or that names no
// program (env would start the script again and again).
inline constexpr const char* QM_LAUNCHER_WORDS_TEXT =
    "Программа запуска в строке \"#!\" получает параметры, которые не проверяются, или оставляет программу без PATH";
// A folder of the PATH that a launcher's words give fails the program's rule.
inline constexpr const char* QM_LAUNCHER_PATH_TEXT =
    "Каталог PATH, заданного программе запуска в строке \"#!\", не проходит проверку каталогов программ";

// A program to start as root, found as execvp finds it and opened once
// (O_PATH to be checked and started, then to be read as the same file while
// it is checked), so that what starts is the very file checked (execveat on
// Fd(); a script by its path while that still names the file checked, see
// qm_exec_checked), whatever its name holds by then. A name with "/" is the
// program's path;
// any other is looked for in each folder of PATH in turn ("/bin:/usr/bin"
// when unset, an empty entry the current folder), each reached by the walk,
// and the first that holds it as something that can be executed holds the
// program. Its folders are reached as qm_walk_dir reaches them, and its
// own name is a level too: a link there is taken only as the walk takes one.
// The program may run only when it is a regular file of root or this
// account, that neither its group nor others may write, in a folder that
// others may write only with the sticky bit, on a way with no such folder
// (there even root's own files and folders can be exchanged by others),
// every folder of which belongs to root or this account (QM_WALK_OWNED): a
// user's folder, even one the administrator gave, is where that user
// decides what stands under each name. What the kernel starts by a path in
// the file's stead is held to the same rule: the interpreter that a
// script's "#!" line names (and that one's own, to the kernel's depth) and
// the loader of a binary (PT_INTERP), each read from the descriptor checked
// and named by an absolute path, and the program a launcher on a "#!" line
// starts (#!/usr/bin/env NAME), looked for along the PATH the launcher uses,
// with its own chain: the words of the line read as env reads them, that
// PATH is the one it gets (qm_children_path) or one an assignment gives,
// each folder of which must pass as the walked PATH's do; words read
// otherwise than here, or a launcher left without PATH, refuse it.
class QmProgramFd {
public:
    // 0 when found and it may run; EPERM when it may not (Refusal(), Level(),
    // Owner() tell why); ENOENT (or another errno) when there is nothing to
    // run: no such program, or one the walk cannot reach.
    int TryOpen(const std::string& name);
    int Fd() const { return m_fd.Get(); }
    // The file found, as the walk reached it.
    const std::string& Path() const { return m_path; }
    const char* Refusal() const { return m_refusal; }
    // What was refused (the file, its link, or a folder on its way) and whose it is.
    const std::string& Level() const { return m_level; }
    uid_t Owner() const { return m_owner; }
    // The interpreter (or loader, or the program a launcher starts) whose
    // way or file was refused, as the line or the binary names it; "" when
    // the program itself was.
    const std::string& Interpreter() const { return m_interpreter; }
    // The file found starts with "#!": it is started by its path
    // (qm_exec_checked), never through a descriptor of ours.
    bool IsScript() const { return m_script; }

private:
    void Clear();
    void Settle(int e);
    // Looks name up as execvp does, along the search given (PATH when null).
    int Find(const std::string& name, const std::string* along);
    int TryPath(const std::string& path, bool searching);
    int HoldInterpreters();
    // The launcher (env) on a "#!" line of file, with the line's word arg.
    int HoldLaunched(const std::string& interp, const std::string& arg, const std::string& file, uid_t file_owner);
    int Refuse(const char* reason, const std::string& level, uid_t owner);
    int RefuseWalk(const QmWalkFail& fail);
    int RefuseInterpreter(const char* reason, const std::string& level, uid_t owner, const std::string& interpreter);

    // O_PATH: starts the file, reads nothing.
    QmFd m_fd;
    // The same file opened to be read while it is checked, then let go.
    QmFd m_read;
    std::string m_path;
    const char* m_refusal = nullptr;
    std::string m_level;
    uid_t m_owner = 0;
    std::string m_interpreter;
    bool m_script = false;
    // Launchers passed on the way to this program.
    int m_launches = 0;
    // The PATH the last of them hands on ("": none passed, the children's).
    std::string m_launcher_path;
};

// The entries of search (a PATH) that pass the program's rule for a folder
// a program is looked for in, in their order, joined by ":": an absolute
// path that the walk reaches with every level root's or the service's
// (QM_WALK_OWNED), a folder of root's or the service's that nobody else may
// write, even with the sticky bit (whoever may add a name there chooses what
// a look-up finds). ".", an empty entry and any other relative one never
// pass: they name whatever folder a program stands in. The others go into
// dropped, when given, in their order. Where none passes, the system's own
// "/usr/bin:/bin" (as they pass) stand in: an empty PATH is the current
// folder to a look-up. What the programs the service starts
// get as their PATH, so that what a launcher (#!/usr/bin/env NAME) or a
// shell looks up after the check is found only where root decides.
std::string qm_walked_search(const std::string& search, std::vector<std::string>* dropped);

// The PATH every program the service starts gets: the walked one of the
// service's own PATH, the stand-in when the service has none (never none:
// a shell would look names up along a default of its own).
std::string qm_children_path();

// In a child about to become the program checked (QmProgramFd, open at fd;
// script its path when IsScript(), else null): a binary starts from the
// descriptor (execveat, close-on-exec: nothing of it stays), a script by its
// path while that path still names the file checked, so that its
// interpreter and the programs it starts hold no descriptor of ours (where
// root or the service put another file at the name meanwhile, the file
// checked runs through its O_PATH descriptor, which reads nothing).
// Async-signal-safe; returns only when nothing started.
void qm_exec_checked(int fd, const char* script, char* const argv[], char* const envp[]);

// Completes err for a program that TryOpen refused and throws it: the
// reason, what was refused in ext_param and its owner in ext_2_param
// (qm_owner_text), the interpreter, when it was one's, in ext_3_param.
[[noreturn]] void qm_fail_program(QmErr& err, const QmProgramFd& program);
