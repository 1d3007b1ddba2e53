/*
 * Carries one outcome from a forked background process back to the process that started it, over a
 * socket pair. Open makes the pair before the fork; afterwards InParent and InChild each close the
 * other side's end and set the role, which decides what later calls do. In the child, notes gather
 * in m_notes until Started or Failed hands its marked word to Send, which sends everything once
 * and closes the channel. In the parent, WaitForChild reads to the end of the stream, splits the
 * notes from the word and turns the mark into an exit code.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qm_start_report.h"

namespace {

constexpr char kStartedMark = '+';
constexpr char kFailedMark = '-';
// Notes come before the word, each ended by this byte (texts hold none).
constexpr char kNoteEnd = '\0';

// The -1 left behind makes a second call do nothing, so a number the kernel has since given to
// another file is not closed by mistake.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Goes on after short writes and EINTR; any other error drops the rest of the text, and the caller
// is not told.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

QmStartReport& QmStartReport::Process() {
    // The fork copies this object, so from then on each process has its own role and descriptors.
    static QmStartReport report;
    return report;
}

std::string QmStartReport::ErrorText(const QmErr& err) { return err.GetString(); }

void QmStartReport::Open(QmErr& err) {
    int fds[2];
    // A socket pair rather than a pipe: a send to a starting process that has
    // gone fails with EPIPE instead of raising SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        err.mess_2 = "Ошибка создания канала связи с фоновым процессом";
        err.func_2 = "socketpair";
        err.SetErrno(errno);
        throw err;
    }
    // A process started with its standard streams closed gets the channel on
    // 0, 1 or 2, which the background process then points at /dev/null: the
    // word would be lost and a running daemon reported as failed.
    for (int& fd : fds) {
        if (fd > 2) continue;
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        // Saved at once, because the close below may change errno.
        const int e = errno;
        close(fd);
        // On failure this stores -1 over the closed number, so the cleanup loop closes only the
        // other end.
        fd = moved;
        if (moved < 0) {
            for (int other : fds) {
                if (other >= 0) close(other);
            }
            err.mess_2 = "Ошибка создания канала связи с фоновым процессом";
            err.func_2 = "fcntl";
            err.SetErrno(e);
            throw err;
        }
    }
    m_parent_fd = fds[0];
    m_child_fd = fds[1];
}

void QmStartReport::InParent() {
    // While this process held the child's end, the read in WaitForChild would never see the end of
    // the stream, even after the child died.
    CloseFd(m_child_fd);
    m_role = Role::kParent;
}

void QmStartReport::InChild() {
    CloseFd(m_parent_fd);
    m_role = Role::kChild;
}

void QmStartReport::Note(const std::string& text) {
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_role == Role::kNone) {
        // Text still buffered in stdio goes out first, since the write below bypasses those
        // buffers.
        std::fflush(nullptr);
        WriteAll(STDERR_FILENO, line);
    } else if (m_role == Role::kChild) {
        m_notes += line;
        m_notes += kNoteEnd;
    }
}

void QmStartReport::Send(const std::string& bare) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_role != Role::kChild) return;
    // Notes go first: the note "a" followed by a good start is sent as "a\n", a zero byte, then
    // "+".
    const std::string word = m_notes + bare;
    m_notes.clear();
    size_t done = 0;
    while (done < word.size()) {
        const ssize_t n = send(m_child_fd, word.data() + done, word.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The close ends the parent's read loop, and kDone makes a second word return at the role
    // check.
    CloseFd(m_child_fd);
    m_role = Role::kDone;
}

void QmStartReport::Started() { Send(std::string(1, kStartedMark)); }

void QmStartReport::Failed(const QmErr& err) {
    if (m_role == Role::kNone) {
        std::fflush(nullptr);
        WriteAll(STDERR_FILENO, ErrorText(err));
        return;
    }
    Send(kFailedMark + ErrorText(err));
}

int QmStartReport::WaitForChild() {
    if (m_role != Role::kParent) return 0;
    std::string word;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(m_parent_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        word.append(buf, static_cast<size_t>(n));
    }
    CloseFd(m_parent_fd);
    m_role = Role::kDone;
    std::string notes;
    // Each pass cuts off one note with its end byte, so only the marked word, or nothing, is left.
    for (size_t end = word.find(kNoteEnd); end != std::string::npos; end = word.find(kNoteEnd)) {
        notes += word.substr(0, end);
        word.erase(0, end + 1);
    }
    std::fflush(nullptr);
    WriteAll(STDERR_FILENO, notes);
    if (!word.empty() && word[0] == kStartedMark) return 0;
    std::string text;
    if (!word.empty() && word[0] == kFailedMark) {
        text = word.substr(1);
    } else {
        // Ended (or was killed) before it could say a word.
        QmErr err;
        err.mess_1 = "Ошибка запуска службы";
        err.mess_2 = "Фоновый процесс завершился до окончания запуска";
        err.func_1 = "QmStartReport::WaitForChild";
        text = ErrorText(err);
    }
    std::fflush(nullptr);
    WriteAll(STDERR_FILENO, text);
    return 1;
}
