// Starting a profile's service and watching its starting process: the
// service program returns once its background process is ready (0) or has
// failed (non-zero, the error's headline and reason on its standard error).
// A small helper process waits for the program and hands its exit code back
// through a pipe, so that the main loop never waits on it: the monitor's
// other children are reaped by the system and their codes are lost.
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "mon_handler.h"
#include "qm_file.h"
#include "qm_guard.h"

namespace {

// Standard-error text kept from one start; the rest is read and dropped.
constexpr size_t kMaxErrorText = 64 * 1024;

struct ServiceStart {
    std::string id;
    std::string program;
    pid_t helper = -1;
    int status_fd = -1;  // the helper writes the program's exit code here
    int error_fd = -1;   // the program's standard error
    guint status_source = 0;
    guint error_source = 0;
    std::string text;
};

std::vector<ServiceStart*> g_starts;

void read_error_text(ServiceStart* s) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(s->error_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        size_t room = kMaxErrorText - std::min(kMaxErrorText, s->text.size());
        s->text.append(buf, std::min(room, static_cast<size_t>(n)));
    }
}

// The helper ends right after it wrote the code; it is reaped here unless
// the system did (the monitor's SIGCHLD may be ignored). At the monitor's
// end a helper that still waits is left alone.
void release(ServiceStart* s, bool ended = true) {
    if (s->status_source != 0) g_source_remove(s->status_source);
    if (s->error_source != 0) g_source_remove(s->error_source);
    if (s->status_fd >= 0) close(s->status_fd);
    if (s->error_fd >= 0) close(s->error_fd);
    for (int i = 0; ended && s->helper > 0 && i < 5000; ++i) {
        pid_t r = waitpid(s->helper, nullptr, WNOHANG);
        if (r == s->helper || (r < 0 && errno != EINTR)) break;
        g_usleep(1000);
    }
    std::erase(g_starts, s);
    delete s;
}

// Trailing line ends and blanks of the program's text go.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

void mark_running(const std::string& id) {
    if (Context == nullptr || ProfileDialog == nullptr || !is_run_program(id)) return;
    auto* store = GTK_LIST_STORE(ProfileDialog->GetObject("profile_list_store"));
    for (size_t i = 0; i < Context->profiles.size(); ++i) {
        if (Context->profiles[i].id != id) continue;
        GtkTreeIter iter;
        if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, static_cast<gint>(i)))
            gtk_list_store_set(store, &iter, 1, ARKEM_STATUS_RUNNING, -1);
        return;
    }
}

gboolean mark_running_later(gpointer data) {
    auto* id = static_cast<std::string*>(data);
    mark_running(*id);
    delete id;
    return G_SOURCE_REMOVE;
}

// The program has ended: a failure goes into the log and an error box.
void finish(ServiceStart* s, int code) {
    read_error_text(s);
    const std::string id = s->id;
    QmErr err;
    err.mess_1 = "Ошибка запуска службы";
    err.func_1 = "start_program";
    err.opt_param = s->program;
    err.str_param = id;
    err.mess_2 = trimmed(s->text);
    err.err_code = code;
    release(s);
    if (code == 0) {
        // The row shows the service once it has taken its name; a program
        // that returns before that is looked at again a second later.
        if (!is_run_program(id))
            g_timeout_add_seconds(1, mark_running_later, new std::string(id));
        mark_running(id);
        return;
    }
    LogFileGlobal.SetProfileId(id);
    show_error(ProfileDialog, err);
    LogFileGlobal.ClearProfileId();
}

gboolean on_error_text(gint, GIOCondition, gpointer data) {
    auto* s = static_cast<ServiceStart*>(data);
    char buf[4096];
    ssize_t n = read(s->error_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
        s->error_source = 0;
        return G_SOURCE_REMOVE;
    }
    size_t room = kMaxErrorText - std::min(kMaxErrorText, s->text.size());
    s->text.append(buf, std::min(room, static_cast<size_t>(n)));
    return G_SOURCE_CONTINUE;
}

gboolean on_status(gint, GIOCondition, gpointer data) {
    auto* s = static_cast<ServiceStart*>(data);
    int code = -1;
    ssize_t n;
    do {
        n = read(s->status_fd, &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof code)) code = -1;  // the helper died without a word
    s->status_source = 0;  // removed by the return value
    finish(s, code);
    return G_SOURCE_REMOVE;
}

}  // namespace

void start_service_watched(const std::string& program, const std::string& id) {
    QmErr err;
    err.mess_1 = "Ошибка запуска службы";
    err.func_1 = "start_program";
    err.opt_param = program;
    err.str_param = id;

    int status_pipe[2];
    int error_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        err.mess_2 = "Ошибка создания канала";
        err.func_2 = "pipe2";
        err.SetErrno(errno);
        throw err;
    }
    if (pipe2(error_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(status_pipe[0]);
        close(status_pipe[1]);
        err.mess_2 = "Ошибка создания канала";
        err.func_2 = "pipe2";
        err.SetErrno(e);
        throw err;
    }
    // Everything the children use is ready before the fork.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(id.c_str()), nullptr};
    pid_t helper;
    {
        std::lock_guard<std::mutex> lock(QmFile::ChildProcessMutex());
        helper = fork();
        if (helper == 0) {
            // Only async-signal-safe calls: the monitor has threads.
            signal(SIGHUP, SIG_IGN);
            signal(SIGCHLD, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            pid_t child = fork();
            if (child == 0) {
                dup2(error_pipe[1], 2);
                close_range(3, ~0U, 0);
                execv(argv[0], argv);
                _exit(127);
            }
            close(error_pipe[1]);
            int status = 0;
            int code = -1;
            if (child > 0) {
                pid_t r;
                do {
                    r = waitpid(child, &status, 0);
                } while (r < 0 && errno == EINTR);
                if (r == child) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ssize_t w;
            do {
                w = write(status_pipe[1], &code, sizeof code);
            } while (w < 0 && errno == EINTR);
            _exit(0);
        }
    }
    int fork_errno = errno;
    close(status_pipe[1]);
    close(error_pipe[1]);
    if (helper < 0) {
        close(status_pipe[0]);
        close(error_pipe[0]);
        err.mess_2 = "Ошибка запуска дочернего процесса";
        err.func_2 = "fork";
        err.SetErrno(fork_errno);
        throw err;
    }
    fcntl(error_pipe[0], F_SETFL, fcntl(error_pipe[0], F_GETFL) | O_NONBLOCK);
    auto* s = new ServiceStart;
    s->id = id;
    s->program = program;
    s->helper = helper;
    s->status_fd = status_pipe[0];
    s->error_fd = error_pipe[0];
    // The error text is read as it comes, so a talkative program never
    // stalls on a full pipe.
    s->error_source = g_unix_fd_add(s->error_fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_error_text, s);
    s->status_source = g_unix_fd_add(s->status_fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_status, s);
    g_starts.push_back(s);
}

int pending_service_starts() { return static_cast<int>(g_starts.size()); }

void drop_service_starts() {
    while (!g_starts.empty()) release(g_starts.back(), false);
}
