// QmFile: signal files, the pid file, external programs, the loaded library
// and the single-instance guard on an abstract local socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sched.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_program.h"

extern char** environ;

namespace {

// Bytes of a guard name that reach the address; a longer name is cut.
constexpr size_t kGuardNameMax = 106;

std::atomic<uint64_t> g_signal_tmp_counter{0};

std::atomic<QmProgramCheckedFunc> g_program_checked{nullptr};

}  // namespace

std::mutex& QmFile::ChildProcessMutex() {
    static std::mutex m;
    return m;
}

void QmFile::SetSignalFile(const char* input, const char* output) {
    if (input != nullptr) m_input_signal_file = input;
    if (output != nullptr) m_output_signal_file = output;
}

std::string QmFile::GetInputSignalFile() { return m_input_signal_file; }

std::string QmFile::GetOutputSignalFile() { return m_output_signal_file; }

bool QmFile::WriteSignal(const std::string& word) {
    return QmLadder("QmFile::WriteSignal", [&] {
        if (m_output_signal_file.empty() || word.empty()) return false;
        std::lock_guard<std::mutex> lock(m_output_signal_mutex);
        // The word is written under a name of its own in the same folder and
        // renamed into place, so a reader never takes a half-written word.
        // A failure names the signal file itself, the same at every attempt.
        WriteFileReplace(m_output_signal_file, word.data(), word.size());
        return true;
    });
}

namespace {

// A word is a few bytes; a file that says or holds more than this is no
// word, and is never read whole (its writer may claim a terabyte for free).
constexpr size_t kSignalWordMax = 4096;

// The content of a file taken by a reader, read through the one descriptor
// opened in its folder (never through another account's link, never a
// FIFO), up to kSignalWordMax bytes. A failure names the signal file.
void read_taken_word(const QmDirFd& dir, const std::string& name, const std::string& signal, std::string& text) {
    QmSourceFd source;
    if (const int e = source.TryOpenAt(dir, name); e != 0) {
        QmErr err;
        err.mess_1 = "Ошибка выполнения открытия файла";
        err.func_1 = "QmSourceFd::Open";
        err.opt_param = "O_RDONLY|O_NOFOLLOW";
        qm_fail_source(err, source, e);
    }
    QmErr err;
    err.mess_1 = "Ошибка чтения данных из файла";
    err.func_1 = "ReadFile";
    qm_read_capped(err, source.Fd(), signal, kSignalWordMax, text);
}

}  // namespace

bool QmFile::ReadSignal(std::string& word, bool keep) {
    return QmLadder("QmFile::ReadSignal", [&] {
        if (m_input_signal_file.empty()) return false;
        if (!IsFile(m_input_signal_file)) return false;
        {
            std::lock_guard<std::mutex> lock(m_input_signal_mutex);
            const std::string& path = m_input_signal_file;
            // Every step works in the signal folder as the walk from "/"
            // reaches it, once.
            QmDirFd dir;
            std::string name;
            QmWalkFail fail;
            if (const int e = dir.TryOpenParent(path, name, &fail); e != 0) {
                if (e == ENOENT) return false;
                QmErr err;
                err.mess_1 = "Ошибка функции открытия каталога";
                err.func_1 = "ReadSignal";
                qm_fail_walk(err, e, fail, "Ошибка открытия каталога");
            }
            // The word is moved aside first: a writer that writes again makes
            // a new file, which the next take finds. Each take moves it to a
            // name of its own, so a reader killed half-way leaves nothing
            // that blocks the next one; an existing entry is never replaced.
            std::string taken;
            for (int tries = 0;; ++tries) {
                taken = name + ".r" + std::to_string(getpid()) + "_" + std::to_string(g_signal_tmp_counter.fetch_add(1));
                const int e = dir.Rename(name, taken, false);
                if (e == 0) break;
                if (e == ENOENT) return false;  // taken in the meantime
                if (e != EEXIST || tries >= 100) qm_throw_rename_error(path, dir.PathOf(taken), e);
            }
            try {
                read_taken_word(dir, taken, path, word);
            } catch (...) {
                // What cannot be read as a word is not left in the way.
                dir.Unlink(taken);
                throw;
            }
            const int e = keep ? dir.Rename(taken, name, false) : EEXIST;
            if (e != 0) {
                // A word written meanwhile replaces the one put back, as a
                // writer replaces the content of the file.
                if (e != EEXIST) qm_throw_rename_error(dir.PathOf(taken), path, e);
                if (const int u = dir.Unlink(taken); u != 0) {
                    QmErr err;
                    err.mess_1 = "Ошибка функции удаления файла";
                    err.func_1 = "RemoveFile";
                    err.str_param = dir.PathOf(taken);
                    qm_fail_if_refused(err, u, "unlink");
                    qm_fail(err, "Ошибка удаления файла", "unlink", u);
                }
            }
        }
        TrancatedLeft(word);
        TrancatedRight(word);
        word = UpperUtf8(word);
        return true;
    });
}

void QmFile::SetPidFile(const char* path) {
    if (path != nullptr) m_pid_file = path;
}

void QmFile::WritePid() {
    QmLadder("QmFile::WritePid", [&] {
        QmErr err;
        err.mess_1 = "Ошибка записи файла с номером программы PID";
        err.func_1 = "WritePid";
        if (m_pid_file.empty()) qm_fail(err, "Отсутствует имя файла", "m_pid_file.empty()");
        std::string text = Int32toString(static_cast<int32_t>(getpid())) + "\n";
        // A new file renamed into place: a link planted at the name is
        // replaced, never written through.
        WriteFileReplace(m_pid_file, text.data(), text.size());
    });
}

void QmFile::DeletePid() {
    QmLadder("QmFile::DeletePid", [&] {
        if (m_pid_file.empty()) return;
        IfIsFileDelIt(m_pid_file);
    });
}

bool QmFile::StringIsEmpty(const char* text) { return text == nullptr || is_blank_text(text); }

namespace {

// The environment of a program the service starts: the service's own, but
// PATH holds only the entries that the program's rule passes
// (qm_children_path), so that what a shell or a launcher looks up is found
// only where root decides, and is there even when the service has none;
// extra, when given, is one more variable ("NAME=value", replacing one of
// that name). Built before a fork: the child only reads it.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::string* extra = nullptr) : m_path("PATH=" + qm_children_path()) {
        const size_t cut = extra != nullptr ? extra->find('=') + 1 : 0;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            if (extra != nullptr && std::strncmp(*e, extra->c_str(), cut) == 0) continue;
            if (std::strncmp(*e, "PATH=", 5) == 0) continue;
            m_ptrs.push_back(*e);
        }
        m_ptrs.push_back(m_path.data());
        if (extra != nullptr) m_ptrs.push_back(const_cast<char*>(extra->c_str()));
        m_ptrs.push_back(nullptr);
    }
    char* const* Get() const { return m_ptrs.data(); }

private:
    std::string m_path;
    std::vector<char*> m_ptrs;
};

// The kernel's own record of a signal action: the processes below set their
// dispositions by the system call itself, as they make no library call.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

// What the watcher below reports of the program: kind 1, its exec failed
// (value: errno); kind 2, it ended (value: its wait status).
struct ChildReport {
    int32_t kind = 0;
    int32_t value = 0;
};

// A program the service waits for is a step of the service: killed with it,
// the service's next start undoes what it left, and an orphan going on
// (an iptables still waiting for its lock) would change the host after that.
// The watcher dies with the service, the program with the watcher. A parent
// gone before the request was made left the child to another already.
void die_with_parent(long parent) {
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (syscall(SYS_getppid) != parent) syscall(SYS_exit_group, 127);
}

// The program, a copy of the watcher: its standard input /dev/null with
// null_stdin, its standard output out when one is given (>= 0), no
// descriptor above the standard streams, then path; a failed exec is
// reported. Only system calls here and in the watcher: they are copies of a
// thread of a process whose other threads may hold any lock.
[[noreturn]] void exec_program(int report, const char* path, char* const argv[], char* const envp[],
                               bool null_stdin, int out, long watcher) {
    die_with_parent(watcher);
    if (null_stdin) {
        const long fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd > 0) syscall(SYS_dup3, fd, 0, 0);
        if (fd == 0) syscall(SYS_fcntl, 0, F_SETFD, 0);
    }
    if (out > 1) syscall(SYS_dup3, out, 1, 0);
    if (out == 1) syscall(SYS_fcntl, 1, F_SETFD, 0);
    // Nothing of the service beyond the standard streams reaches the
    // command, even a descriptor some library opened without close-on-exec.
    syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
    syscall(SYS_execve, path, argv, envp);
    const ChildReport r{1, errno};
    syscall(SYS_write, report, &r, sizeof(r));
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Closes every descriptor above the standard streams but a and b (-1: none).
void close_all_but(int a, int b) {
    const int low = a < b ? a : b;
    const int high = a < b ? b : a;
    unsigned from = 3;
    for (int keep : {low, high}) {
        if (keep < static_cast<int>(from)) continue;
        if (keep > static_cast<int>(from)) syscall(SYS_close_range, from, keep - 1, 0);
        from = static_cast<unsigned>(keep) + 1;
    }
    syscall(SYS_close_range, from, ~0U, 0);
}

// The watcher: the service's own child, which never execs, so an ignored
// SIGCHLD (a start without waiting leaves it so) never takes the program's
// status away: the watcher waits for the program and writes its status to
// report. It leads a process group of its own, which the program and
// whatever it starts inherit, with the default dispositions and an empty
// signal mask (a daemon blocks its own signals and must not hand that on).
[[noreturn]] void run_watcher(int report, const char* path, char* const argv[], char* const envp[],
                              bool null_stdin, int out, long service) {
    die_with_parent(service);
    // It holds nothing of the service but its report and the program's
    // output: a lock or a socket the service lets go is let go while the
    // program runs.
    close_all_but(report, out);
    syscall(SYS_setpgid, 0, 0);
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    for (int s : {SIGCHLD, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
        syscall(SYS_rt_sigaction, s, &dfl, nullptr, sizeof(dfl.mask));
    uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));
    const long self = syscall(SYS_getpid);
    const long pid = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) exec_program(report, path, argv, envp, null_stdin, out, self);
    ChildReport r{1, errno};
    // The program holds the only writer of its output: the reader sees its
    // end when the program (and whatever it started with it) ends.
    if (out >= 0) syscall(SYS_close, out);
    if (pid > 0) {
        int status = 0;
        while (syscall(SYS_wait4, pid, &status, 0, nullptr) < 0 && errno == EINTR) {
        }
        r = ChildReport{2, status};
    }
    syscall(SYS_write, report, &r, sizeof(r));
    syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

// The program's standard output as its wait takes it in: up to cap bytes
// into text; none taken when text is null.
struct OutputCapture {
    std::string* text = nullptr;
    size_t cap = 0;
};

// A started watcher with the ends its parent holds: its report, and the
// program's output when it is taken. Until End, leaving the scope (a
// failure, STOP) kills the watcher's group and reaps the watcher, so
// nothing started outlives its wait.
struct Watched {
    pid_t pid = -1;
    QmFd report;
    QmFd out;
    bool out_open = false;
    Watched() = default;
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched() {
        if (pid > 0) End(true);
    }
    // Ends the watcher's process group (with it the program and what it
    // started) when kill, and reaps the watcher. A watcher that has not
    // made its group yet is killed by itself, before it starts anything.
    void End(bool kill_group) {
        report.Reset();
        out.Reset();
        if (kill_group) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
        int status = 0;
        while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
};

// Starts the watcher of path into w. Its end sends no signal (it never
// execs, so that holds), and no lock of the process is taken. With capture,
// the program's standard output is a pipe whose reading end w keeps
// (non-blocking). A failed start fills err and throws it.
void start_watcher(QmErr& err, const char* path, char* const argv[], bool null_stdin, char* const envp[],
                   bool capture, Watched& w) {
    int ends[2];
    int outs[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) qm_fail(err, "Ошибка функции выполнения системных команд", "system", errno);
    QmFd reading(ends[0]);
    QmFd writing(ends[1]);
    if (capture && pipe2(outs, O_CLOEXEC) != 0)
        qm_fail(err, "Ошибка функции выполнения системных команд", "pipe2", errno);
    QmFd out_reading(outs[0]);
    QmFd out_writing(outs[1]);
    if (capture && fcntl(outs[0], F_SETFL, O_NONBLOCK) != 0)
        qm_fail(err, "Ошибка функции выполнения системных команд", "fcntl", errno);
    // No stack of its own: a copy of this thread, as fork makes. The thread
    // waits for the watcher's report before it goes on, so it cannot end
    // (and take the watcher with it) while the program legitimately runs.
    const long service = getpid();
    const long pid = syscall(SYS_clone, 0, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) run_watcher(ends[1], path, argv, envp != nullptr ? envp : environ, null_stdin, outs[1], service);
    if (pid < 0) qm_fail(err, "Ошибка функции выполнения системных команд", "system", errno);
    // The watcher's group is made here too, before anything can end it: an
    // end that comes before the watcher made it itself still kills the group
    // the program will be started in.
    setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
    w.pid = static_cast<pid_t>(pid);
    w.report = std::move(reading);
    w.out = std::move(out_reading);
    w.out_open = capture;
}

// Takes what the program's output holds now into capture; at its end the
// output is no longer looked at. False once the program wrote more than the
// capture's cap.
bool take_output(Watched& w, const OutputCapture& capture) {
    char piece[4096];
    for (;;) {
        const ssize_t n = read(w.out.Get(), piece, sizeof(piece));
        if (n > 0) {
            if (capture.text->size() + static_cast<size_t>(n) > capture.cap) return false;
            capture.text->append(piece, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) w.out_open = false;
        return true;
    }
}

// Waits for the watcher's report within limit, limit.look_ms at a time, and
// takes the program's output meanwhile when capture has a text: the
// program's wait status, or the program ended and the reason thrown. The
// stop function is looked at after every wake-up that brought no report (a
// signal's included); whatever it throws ends the program first.
int await_program(QmErr& err, Watched& w, const QmChildLimit& limit, const OutputCapture& capture,
                  std::chrono::steady_clock::time_point start) {
    using Clock = std::chrono::steady_clock;
    const auto spent = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    ChildReport r;
    for (;;) {
        struct pollfd p[2] = {{w.report.Get(), POLLIN, 0}, {w.out_open ? w.out.Get() : -1, POLLIN, 0}};
        int64_t slice = std::clamp<int64_t>(limit.look_ms, 1, 1000);
        if (limit.bound > 0) slice = std::min<int64_t>(slice, int64_t{limit.bound} * 1000 - spent());
        const int ready = slice > 0 ? poll(p, 2, static_cast<int>(slice)) : 0;
        if (ready > 0 && p[1].revents != 0 && !take_output(w, capture)) {
            w.End(true);
            err.num_param = static_cast<int64_t>(capture.cap);
            qm_fail(err, "Внешняя программа вывела больше данных, чем ожидалось, и была остановлена", "cap");
        }
        if (ready > 0 && p[0].revents != 0) {
            ssize_t n;
            do {
                n = read(w.report.Get(), &r, sizeof(r));
            } while (n < 0 && errno == EINTR);
            // Nothing reported: the watcher itself was ended.
            if (n != static_cast<ssize_t>(sizeof(r))) r = ChildReport{2, SIGKILL};
            break;
        }
        const bool stopped = limit.stop && limit.stop();
        const bool over = limit.bound > 0 && spent() >= int64_t{limit.bound} * 1000;
        if (!stopped && !over) continue;
        w.End(true);
        if (stopped) throw QmExit(limit.stop_exit);
        err.num_param = limit.bound;
        qm_fail(err, "Внешняя программа не завершилась за отведенное время и была остановлена", "bound");
    }
    // The program has ended: what it wrote is in the pipe.
    if (w.out_open && !take_output(w, capture)) {
        w.End(true);
        err.num_param = static_cast<int64_t>(capture.cap);
        qm_fail(err, "Внешняя программа вывела больше данных, чем ожидалось, и была остановлена", "cap");
    }
    w.End(false);
    if (r.kind == 1) qm_fail(err, "Ошибка функции выполнения системных команд", "system", r.value);
    return r.value;
}

// Starts path with argv and waits for it within limit, its standard output
// taken as capture says. Returns the exit code 0 to 254; a failed start, an
// abnormal end and exit code 255 fill err and throw it.
int spawn_and_wait(QmErr& err, const char* path, char* const argv[], bool null_stdin, char* const envp[] = nullptr,
                   const QmChildLimit& limit = {}, const OutputCapture& capture = {}) {
    // A caller without an environment of its own gives the program the
    // service's, with the walked PATH.
    std::optional<ChildEnvironment> own;
    if (envp == nullptr) own.emplace();
    if (capture.text != nullptr) capture.text->clear();
    // The bound counts from here, the start of the program included (a copy
    // of a large process takes its time where many start at once), and a
    // STOP already there starts nothing.
    const auto start = std::chrono::steady_clock::now();
    if (limit.stop && limit.stop()) throw QmExit(limit.stop_exit);
    Watched w;
    start_watcher(err, path, argv, null_stdin, envp != nullptr ? envp : own->Get(), capture.text != nullptr, w);
    const int status = await_program(err, w, limit, capture, start);
    if (!WIFEXITED(status)) qm_fail(err, "Ошибка получения кода возврата командой процедуры", "!WIFEXITED(ret)");
    int ret = WEXITSTATUS(status);
    if (ret < 0 || ret >= 255) {
        err.err_code = 255;
        qm_fail(err, "Ошибка кода возврата командой процедуры", "(ret < 0) || (ret >= 255)");
    }
    return ret;
}

}  // namespace

int QmFile::RunExtenProgAndWaitExitCode(std::string command, bool hide) {
    return RunExtenProgAndWaitExitCode(std::move(command), hide, QmChildLimit{});
}

int QmFile::RunExtenProgAndWaitExitCode(std::string command, bool hide, const QmChildLimit& limit) {
    return QmLadder("QmFile::RunExtenProgAndWaitExitCode", [&]() -> int {
        QmErr err;
        err.mess_1 = "Ошибка запуска внешней программы";
        err.func_1 = "RunExtenProgAndWaitExitCode";
        if (!hide) err.opt_param = command;
        if (StringIsEmpty(command.c_str())) qm_fail(err, "Не задано имя программы", "StringIsEmpty");
        // The shell runs as system() would run it.
        char sh[] = "sh";
        char dash_c[] = "-c";
        char* argv[] = {sh, dash_c, command.data(), nullptr};
        return spawn_and_wait(err, "/bin/sh", argv, false, nullptr, limit);
    });
}

int QmFile::RunExtenProgAndWaitExitCode(std::string command, bool hide, const std::string& env_name,
                                        const std::string& env_value, const QmChildLimit& limit) {
    return QmLadder("QmFile::RunExtenProgAndWaitExitCode", [&]() -> int {
        QmErr err;
        err.mess_1 = "Ошибка запуска внешней программы";
        err.func_1 = "RunExtenProgAndWaitExitCode";
        if (!hide) err.opt_param = command;
        if (StringIsEmpty(command.c_str())) qm_fail(err, "Не задано имя программы", "StringIsEmpty");
        // The process's environment with the one variable set (replacing one
        // of the same name); its text is wiped when the shell has ended.
        std::string entry = env_name + "=" + env_value;
        struct Wipe {
            std::string& text;
            ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
        } wipe{entry};
        const ChildEnvironment envp(&entry);
        char sh[] = "sh";
        char dash_c[] = "-c";
        char* argv[] = {sh, dash_c, command.data(), nullptr};
        return spawn_and_wait(err, "/bin/sh", argv, false, envp.Get(), limit);
    });
}

bool QmFile::ReplaceMarkByShellVar(std::string& command, const std::string& mark, const std::string& var) {
    if (mark.empty()) return false;
    const size_t at = command.find(mark);
    if (at == std::string::npos) return false;
    // Where the mark stands, as the shell reads the text before it.
    enum { kPlain, kSingle, kDouble } state = kPlain;
    for (size_t i = 0; i < at; ++i) {
        const char c = command[i];
        if (state == kSingle) {
            if (c == '\'') state = kPlain;
        } else if (c == '\\') {
            ++i;  // the next character is taken as it is
        } else if (c == '"') {
            state = state == kDouble ? kPlain : kDouble;
        } else if (c == '\'' && state == kPlain) {
            state = kSingle;
        }
    }
    const std::string ref = "${" + var + "}";
    std::string text;
    if (state == kPlain) {
        text = "\"" + ref + "\"";
    } else if (state == kDouble) {
        text = ref;
    } else {
        // Out of the single quotes, the reference in double quotes, back in.
        text = "'\"" + ref + "\"'";
    }
    command.replace(at, mark.size(), text);
    return true;
}

int QmFile::RunProgArgvAndWaitExitCode(const std::vector<std::string>& argv, bool hide, const QmChildLimit& limit,
                                       std::string* output, size_t output_cap) {
    return QmLadder("QmFile::RunProgArgvAndWaitExitCode", [&]() -> int {
        QmErr err;
        err.mess_1 = "Ошибка запуска внешней программы";
        err.func_1 = "RunProgArgvAndWaitExitCode";
        std::string line;
        for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
        if (!hide) err.opt_param = line;
        if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
            qm_fail(err, "Не задано имя программы", "argv[0][0] != '/'");
        std::vector<std::string> words = argv;
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        return spawn_and_wait(err, words[0].c_str(), args.data(), true, nullptr, limit, {output, output_cap});
    });
}

void QmFile::RunExtenProgNoWait(std::string program, std::string args) {
    QmLadder("QmFile::RunExtenProgNoWait", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска внешней программы";
        err.func_1 = "RunExtenProgNoWait";
        err.opt_param = program;
        err.str_param = args;
        std::vector<std::string> pieces;
        SplitStringLeft(args, "<|>", pieces);
        std::vector<std::string> words;
        std::string name = program;
        TrancatedLeft(name);
        TrancatedRight(name);
        words.push_back(name);
        for (std::string& piece : pieces) {
            if (StringIsEmpty(piece.c_str())) continue;
            TrancatedLeft(piece);
            TrancatedRight(piece);
            words.push_back(piece);
        }
        // The program is found and checked once; what starts is the file
        // checked, never what its name holds by then. One that is not there
        // starts nothing, as a failed exec in the child showed nothing.
        QmProgramFd found;
        const int e = found.TryOpen(name);
        if (e == EPERM) qm_fail_program(err, found);
        if (e != 0) return;
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (const QmProgramCheckedFunc checked = g_program_checked.load()) checked(found.Path());
        StartFromFdNoWait(err, found.Fd(), found.IsScript() ? found.Path().c_str() : nullptr, argv.data());
    });
}

namespace {

// In the child: pass (-1: none) becomes QM_PASSED_FD, open across exec,
// and keep moves above it. The first descriptor that may be closed, or -1
// when pass could not be placed.
int PlacePassed(int pass, int& keep) {
    if (pass < 0) return STDERR_FILENO + 1;
    if (keep >= 0 && keep <= QM_PASSED_FD) {
        keep = fcntl(keep, F_DUPFD_CLOEXEC, QM_PASSED_FD + 1);
        if (keep < 0) return -1;
    }
    // dup2 leaves the copy open across exec; the same number needs the flag
    // cleared by hand.
    const int placed = pass == QM_PASSED_FD ? fcntl(pass, F_SETFD, 0) : dup2(pass, QM_PASSED_FD);
    return placed < 0 ? -1 : QM_PASSED_FD + 1;
}

// Forks a child that nobody waits for, under the child lock: the child
// ignores SIGHUP, gets the default SIGCHLD, an empty signal mask (a daemon
// blocks its own) and no descriptor above the standard streams but keep
// (-1: none) and pass (placed as PlacePassed places it), then runs exec with
// keep's number; when that returns, or pass could not be placed, the child
// ends with 0. The parent then leaves SIGCHLD ignored, so the system reaps
// the child.
template <class Exec>
void ForkNoWait(QmErr& err, int keep, int pass, Exec&& exec) {
    std::lock_guard<std::mutex> lock(QmFile::ChildProcessMutex());
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls here: the parent may have threads.
        signal(SIGHUP, SIG_IGN);
        signal(SIGCHLD, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int low = PlacePassed(pass, keep);
        if (low < 0) _exit(0);
        if (keep >= 0 && keep < low) keep = fcntl(keep, F_DUPFD_CLOEXEC, low);
        if (keep > low) close_range(static_cast<unsigned>(low), static_cast<unsigned>(keep) - 1, 0);
        close_range(keep >= low ? static_cast<unsigned>(keep) + 1 : static_cast<unsigned>(low), ~0U, 0);
        exec(keep);
        _exit(0);
    }
    if (pid < 0) qm_fail(err, "Ошибка запуска дочернего процесса", "fork", errno);
    signal(SIGCHLD, SIG_IGN);
}

}  // namespace

void QmFile::StartFromFdNoWait(QmErr& err, int program, const char* script, char* const argv[], int pass) {
    const ChildEnvironment envp;
    // A binary starts from its descriptor, closed on exec; a script by its
    // path (its interpreter would read it by /dev/fd/N, a descriptor left
    // open in it and in every program it starts): the program gets no
    // descriptor of ours above the standard streams but the one passed.
    ForkNoWait(err, program, pass, [&](int fd) { qm_exec_checked(fd, script, argv, envp.Get()); });
}

void QmSetProgramChecked(QmProgramCheckedFunc func) { g_program_checked = func; }

void QmFile::LoadLib(const char* path) { m_lib.Load(path); }

void* QmFile::GetLibFunc(const char* name) { return m_lib.Func(name); }

void QmFile::UnloadLib() { m_lib.Unload(); }

void QmFile::ProtectionReloading(std::string name, bool close_flag) {
    QmLadder("QmFile::ProtectionReloading", [&] {
        QmErr err;
        err.mess_1 = "Ошибка повторного запуска программы с одинаковым идентификатором профиля";
        err.func_1 = "ProtectionReloading";
        err.str_param = name;
        if (name.empty()) qm_fail(err, "Не задан идентификатор профиля", "m_socket_name.empty()");
        // Close-on-exec: a program started by this process must not keep the
        // name alive after the process ends.
        int sock = socket(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            err.opt_param = "(PF_UNIX, SOCK_STREAM, 0)";
            qm_fail(err, "Ошибка функции установки сокета", "socket");
        }
        // Abstract name: a zero byte, then at most 106 bytes of the name, the
        // rest zero; the whole structure is the address, so every program
        // that builds it this way sees the same name.
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size() < kGuardNameMax ? name.size() : kGuardNameMax);
        if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            close(sock);
            err.opt_param = "AF_UNIX";
            qm_fail(err, "Ошибка функции привязки сокета к адресу", "bind");
        }
        // Without the close flag the descriptor is kept by nobody: the name
        // is held until the process ends, however it ends.
        if (close_flag) close(sock);
    });
}

void QmFile::Reloading(const std::string& name) {
    QmLadder("QmFile::Reloading", [&] { ProtectionReloading(name, false); });
}

bool QmFile::IsRunProgram(const std::string& name) {
    return QmLadder("QmFile::IsRunProgram", [&] {
        try {
            ProtectionReloading(name, true);
        } catch (const QmErr&) {
            return true;
        }
        return false;
    });
}
