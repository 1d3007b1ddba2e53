// Removal and moves by identity: an entry is set aside under a name of its
// own and looked at there before it goes, and put back when it is not the
// one meant; a file of ours is found wherever a swap put it (see qm_fd.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "file_fd_inner.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"

namespace qm_fd_inner {

// The end of the name of an entry that stands aside for a moment while it
// is looked at. A sweep after a kill tells it by this end from a partial
// file of ours: it holds someone's queued file, which goes back, never away.
constexpr std::string_view kAsideEnd = ".aside.tmp";

// "." + name + ".<pid>-<n>" + kAsideEnd. The name is kept whole wherever it
// fits into one file name; a longer one is cut between two characters, so
// that at worst it comes back shortened.
std::string AsideName(const std::string& name) {
    const std::string tail =
        "." + std::to_string(getpid()) + "-" + std::to_string(NextNumber()) + std::string(kAsideEnd);
    size_t keep = name.size();
    const size_t room = NAME_MAX - 1 - tail.size();
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    return "." + name.substr(0, keep) + tail;
}

// The pid in a name that AsideName made (name receives the name the entry
// stood under), 0 for any other name.
long AsidePid(const std::string& aside, std::string& name) {
    if (aside.size() <= kAsideEnd.size() || aside[0] != '.' ||
        aside.compare(aside.size() - kAsideEnd.size(), kAsideEnd.size(), kAsideEnd) != 0) {
        return 0;
    }
    const std::string_view body(aside.data(), aside.size() - kAsideEnd.size());
    const size_t dot = body.rfind('.');
    if (dot == std::string_view::npos || dot < 2) return 0;
    const std::string_view tail = body.substr(dot + 1);
    const size_t dash = tail.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) return 0;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (i != dash && (tail[i] < '0' || tail[i] > '9')) return 0;
    }
    name.assign(body.substr(1, dot - 1));
    if (name == "." || name == "..") return 0;
    return std::strtol(std::string(tail.substr(0, dash)).c_str(), nullptr, 10);
}

// An entry the service never sets aside: another account's, in a folder
// that others may write. While its name stood free, any of them could put a
// file of their own under it, which would then be sent or kept under that
// name, and the entry would come back beside it under another one.
bool NotOursToSetAside(int dir, const struct stat& entry) { return !Ours(entry) && OthersMayWrite(dir); }

// Renames name of the folder dir aside under a fresh AsideName in the same
// folder, never over anything: 0 or errno. Nothing is moved when a look
// finds another entry than expect (when given; ESTALE) or an entry
// NotOursToSetAside (EPERM). A regular file is locked first (held keeps the
// lock), so that a sweep knows it for someone's live work while it stands
// aside; one that cannot be locked (another holds it, or no lock tells of
// it) goes aside all the same.
int SetAside(int dir, const std::string& name, std::string& aside, QmFd& held, const struct stat* expect) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (expect != nullptr && !SameFile(st, *expect)) return ESTALE;
    if (NotOursToSetAside(dir, st)) return EPERM;
    TakeLock(dir, name, held, st);
    int e = EEXIST;
    for (int tries = 0; e == EEXIST && tries < kTempTries; ++tries) {
        aside = AsideName(name);
        e = RenameNoReplace(dir, name, dir, aside);
    }
    return e;
}

// Returns an entry set aside to name in to_dir without replacing anything:
// under name, or, when a newer file holds it by now, beside it under the
// next free numbered name. 0 or errno.
int PutBack(int from_dir, const std::string& aside, int to_dir, const std::string& name) {
    const int e = RenameNoReplace(from_dir, aside, to_dir, name);
    if (e != EEXIST) return e;
    std::string tried;
    return ClaimNumbered(
        to_dir, name, 1, [&](const std::string& cand) { return RenameNoReplace(from_dir, aside, to_dir, cand); },
        tried);
}

}  // namespace qm_fd_inner

using namespace qm_fd_inner;

namespace {

// How many looks through the folder in a row that never meet the file end
// a Discard. A look meets it wherever the directory names it, even under a
// name it has left by the time it is looked at: only a file that left the
// folder, or one moved under a fresh name at every look, escapes a look,
// and twenty a random pause apart all miss one still here hardly ever.
constexpr int kEmptyLooks = 20;

// Between two looks through the folder: a pause of a random length that
// grows with the looks (tens of milliseconds at most in all), so that the
// looks cannot keep step with a mover that swaps the file between two
// names at a steady pace.
void PauseBetweenLooks(int pass) {
    thread_local std::minstd_rand rng(
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid()));
    const long most_us = 10L * (pass + 1);
    const struct timespec pause = {0, static_cast<long>(rng() % (most_us + 1)) * 1000};
    nanosleep(&pause, nullptr);
}

// The file a Discard takes away, held by a descriptor of its own once it
// has been seen in the folder: its count of names then tells when the name
// it had here has gone, wherever a swap moved it meanwhile. Held through the
// caller's descriptor, it is gone only with no names left but the others
// the caller keeps: a name someone else linked it under elsewhere keeps it
// as much as a move would. Held only through a descriptor opened where it
// was seen, with nothing known of its other names (it may have some of the
// service's own), a name lost since then has to tell.
class Pinned {
public:
    Pinned(int held, nlink_t others) : m_given(held >= 0), m_others(others) {
        if (m_given) m_fd.Reset(fcntl(held, F_DUPFD_CLOEXEC, 0));
    }
    bool Seen() const { return m_seen; }
    // The file was seen under name of dir: from now on its count of names
    // is watched (held through a descriptor opened there, unless the caller
    // gave one).
    void See(int dir, const std::string& name, const struct stat& st) {
        if (m_seen) return;
        if (!m_fd.IsOpen()) {
            QmFd fd(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat now;
            if (!fd.IsOpen() || fstat(fd.Get(), &now) != 0 || !SameFile(now, st)) return;
            m_fd = std::move(fd);
        }
        struct stat now;
        if (fstat(m_fd.Get(), &now) != 0) return;
        m_links = now.st_nlink;
        m_seen = true;
    }
    // True once the file has no names left but the caller's others, or
    // (held without the caller's descriptor) has lost a name since it was
    // seen here, or has none left.
    bool Gone() const {
        struct stat now;
        if (!m_fd.IsOpen() || fstat(m_fd.Get(), &now) != 0) return false;
        if (m_given) return now.st_nlink <= m_others;
        return now.st_nlink == 0 || (m_seen && now.st_nlink < m_links);
    }
    // True while the file held has a name anywhere but the caller's others
    // (false when none is held).
    bool Named() const {
        struct stat now;
        return m_fd.IsOpen() && fstat(m_fd.Get(), &now) == 0 && now.st_nlink > (m_given ? m_others : 0);
    }

private:
    bool m_given;
    nlink_t m_others;
    QmFd m_fd;
    nlink_t m_links = 0;
    bool m_seen = false;
};

}  // namespace

namespace {

// The look the thread holds now (QmStopLook).
thread_local const QmStopLook* t_stop_look = nullptr;

}  // namespace

QmStopLook::QmStopLook(std::function<bool()> look) : m_look(std::move(look)), m_outer(t_stop_look) {
    t_stop_look = this;
}

QmStopLook::~QmStopLook() { t_stop_look = m_outer; }

bool QmStopLook::Seen() { return t_stop_look != nullptr && t_stop_look->m_look && t_stop_look->m_look(); }

std::function<bool()> QmStopLook::Held() { return t_stop_look != nullptr ? t_stop_look->m_look : nullptr; }

namespace {

// How many entries besides the file itself a look reads for its sake: the
// last ones it was exchanged with (see NoteExchanged).
constexpr size_t kExchangedKept = 4;

// A name the last listing gave the file holds another entry by the time it
// is looked at: someone moved the file on, most often by exchanging it with
// that entry. One who keeps exchanging it waits for the folder while it is
// listed and gets it right after, so the file leaves the name the listing
// gave it after every listing. It then stands under that entry's former
// name: the entry's inode is read too from now on, so that the next look
// meets the file under either name. Only an entry with a single name counts
// (as a folder has): one with many would make each look cost a look at
// each of them. The oldest noted entry gives way to a newer one.
void NoteExchanged(const QmDirFd& dir, const std::string& name, std::vector<ino_t>& inos) {
    struct stat now;
    if (fstatat(dir.Fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(now.st_mode) && now.st_nlink != 1) return;
    if (std::find(inos.begin(), inos.end(), now.st_ino) != inos.end()) return;
    if (inos.size() > kExchangedKept) inos.erase(inos.begin() + 1);
    inos.push_back(now.st_ino);
}

// The names a Discard's looks saw the file under (the caller's name for it
// among them), the latest few: a listing that gives the file's inode under
// one of them meets the file even when the name holds something else by
// the time it is looked at (it was moved on from there). The oldest gives
// way to a newer one.
class SeenNames {
public:
    explicit SeenNames(const std::string& hint) {
        if (!hint.empty()) m_names.push_back(hint);
    }
    void Add(const std::string& name) {
        if (Has(name)) return;
        if (m_names.size() > kExchangedKept) m_names.erase(m_names.begin());
        m_names.push_back(name);
    }
    bool Has(const std::string& name) const { return std::find(m_names.begin(), m_names.end(), name) != m_names.end(); }

private:
    std::vector<std::string> m_names;
};

// Discard's looks through the entries of dir for the file st describes,
// each entry that holds it removed at once (see Discard): 0 once the file
// has no name left here, EAGAIN when it may still have one (it kept being
// moved, or the descriptor shows a name where no look reaches: another
// folder of the same file system), ECANCELED when STOP came first. A look
// reads the entries the directory says hold the file's inode, or an entry
// it was exchanged with; it meets the file where a name shows the file's
// device and inode, or where the listing gives the inode under a name the
// file was seen under (hint, the caller's, among them). An inode number
// alone is no file: another file in the folder may hold the same number
// (the file's inode given anew once the file is gone, one of another file
// system mounted there), and taken for the file it would keep the looks
// going until they fail.
int LookThroughFolder(const QmDirFd& dir, const std::string& hint, const struct stat& st, Pinned& file) {
    std::vector<ino_t> inos{st.st_ino};
    SeenNames seen(hint);
    int empty = 0;
    for (int pass = 0; pass < kTempTries && empty < kEmptyLooks; ++pass) {
        if (pass > 0) {
            // A look through a folder that others fill costs what they make
            // it cost: STOP is looked at before each further one.
            if (QmStopLook::Seen()) return ECANCELED;
            PauseBetweenLooks(pass - 1);
        }
        std::vector<ListedEntry> entries;
        if (const int e = ListEntriesOf(dir.Fd(), inos, entries); e != 0) return e;
        bool met = false;
        for (const ListedEntry& entry : entries) {
            if (!dir.Holds(entry.name, st)) {
                if (entry.ino == st.st_ino) {
                    met = met || seen.Has(entry.name);
                    NoteExchanged(dir, entry.name, inos);
                }
                continue;
            }
            met = true;
            seen.Add(entry.name);
            file.See(dir.Fd(), entry.name, st);
            if (unlinkat(dir.Fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT) return errno;
            if (file.Gone()) return 0;
        }
        if (file.Gone()) return 0;
        empty = met || file.Seen() ? 0 : empty + 1;
    }
    if (empty < kEmptyLooks) return EAGAIN;
    // Many looks missed it, which proves nothing of a file that still has
    // a name: moved out of the folder, it stays wherever the mover chose.
    return file.Named() ? EAGAIN : 0;
}

// A file of ours that a Discard could not take away: named in the log, as
// most callers are failing already and record only their own failure.
void RecordNotDiscarded(const QmDirFd& dir, const std::string& hint, const struct stat& st, int e) {
    QmErr err;
    err.mess_1 = "Ошибка удаления временного файла";
    err.func_1 = "QmDirFd::Discard";
    if (e == ECANCELED) {
        err.mess_2 = "Удаление прервано сигналом STOP, файл остался";
    } else if (e == EAGAIN) {
        err.mess_2 = "Файл перемещен другой учетной записью и не удален";
    } else {
        err.mess_2 = "Ошибка удаления файла";
        err.SetErrno(e);
    }
    err.func_2 = "unlinkat";
    err.str_param = hint.empty() ? dir.Path() : dir.PathOf(hint);
    err.num_param = static_cast<int64_t>(st.st_ino);
    LogFileGlobal.PrintErrInLogFile(err);
}

// Discard without its record.
int DiscardHeld(const QmDirFd& dir, const std::string& hint, const struct stat& st, int held, nlink_t others) {
    Pinned file(held, others);
    if (file.Gone()) return 0;
    if (!hint.empty() && dir.Holds(hint, st)) {
        // A name of ours: someone may rename a newer file over it meanwhile,
        // which the removal set aside first (UnlinkIfSame) never takes.
        file.See(dir.Fd(), hint, st);
        // Its name here gone, it may still have one that someone linked it
        // under: looked for through the folder as a moved file is.
        const int e = dir.UnlinkIfSame(hint, st);
        if (file.Gone()) return 0;
        if (e != 0 && e != ENOENT && e != ESTALE) return e;
    }
    // Moved by someone who may write the folder, under a name of their
    // choice, or exchanged with an entry of theirs again and again: looked
    // for among all entries, each entry found removed at once, without a
    // name set aside that the mover could take over in turn (and again at
    // every try). One swapped in between the look and the removal can only
    // be the mover's own or one the mover could remove anyway (an account
    // that can move our entries can remove theirs and everyone's in this
    // folder). A look that meets the file nowhere proves little while it is
    // being moved (it may have gone from a name not yet looked at to one
    // already passed): once seen, the file is looked for until it has lost
    // its name here, else until many looks in a row have not met it.
    return LookThroughFolder(dir, hint, st, file);
}

}  // namespace

int QmDirFd::Discard(const std::string& hint, const struct stat& st, int held, nlink_t others) const {
    const int e = DiscardHeld(*this, hint, st, held, others);
    if (e != 0) RecordNotDiscarded(*this, hint, st, e);
    return e;
}

int QmDirFd::UnlinkIfSame(const std::string& name, const struct stat& st) const {
    const int dir = m_fd.Get();
    struct stat now;
    if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!SameFile(now, st)) return ESTALE;
    // Another account's entry where others may write is never set aside
    // (NotOursToSetAside): it goes right after the look. In a sticky folder
    // only that account (besides root and the folder's owner) may move the
    // entry away in between, a race of its own making; where the folder has
    // no sticky bit, any who may write it could remove every entry anyway.
    if (NotOursToSetAside(dir, now)) return unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
    // A look at the name followed by its removal would leave a moment in
    // which a newer file put there is removed unseen; the service's own
    // entry is moved aside first, so the one looked at is the one removed.
    std::string aside;
    QmFd held;
    const int e = SetAside(dir, name, aside, held, &st);
    if (e != 0) return e;
    if (Holds(aside, st)) {
        const int gone = unlinkat(dir, aside.c_str(), 0) == 0 ? 0 : errno;
        return gone == ENOENT ? 0 : gone;
    }
    PutBack(dir, aside, dir, name);
    return ESTALE;
}

int QmDirFd::MoveIfSame(const std::string& name, const struct stat& st, const QmDirFd& to,
                        const std::string& to_name, bool& moved) const {
    moved = false;
    const int dir = m_fd.Get();
    // Looked at first beside its name in its own folder: a newer file that a
    // producer put at the name never enters the target folder, and a kill
    // meanwhile leaves it marked as set aside, where the next start's sweep
    // returns it to its name.
    std::string aside;
    QmFd held;
    int e = SetAside(dir, name, aside, held, &st);
    if (e != 0) return e;
    if (!Holds(aside, st)) {
        PutBack(dir, aside, dir, name);
        return ESTALE;
    }
    // Whoever writes this folder may still swap the entry set aside; the look
    // that counts is made again under a temporary name in the target folder,
    // before the entry takes its name there.
    std::string tmp;
    e = EEXIST;
    for (int tries = 0; e == EEXIST && tries < kTempTries; ++tries) {
        tmp = TempName(to_name);
        e = RenameNoReplace(dir, aside, to.Fd(), tmp);
    }
    if (e != 0) {
        PutBack(dir, aside, dir, name);
        return e;
    }
    if (!to.Holds(tmp, st)) {
        PutBack(to.Fd(), tmp, dir, name);
        return ESTALE;
    }
    moved = true;
    return to.Place(tmp, to_name, true, st);
}

bool QmDirFd::IsRenamable(const std::string& name) const {
    // The rename there and back goes through a name set aside, so that a
    // kill between the two leaves an entry the next sweep returns. Another
    // account's entry where others may write is never moved: it counts as
    // renamable (a queued file must be complete when it is queued).
    const int dir = m_fd.Get();
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && NotOursToSetAside(dir, st)) return true;
    std::string aside;
    QmFd held;
    if (SetAside(dir, name, aside, held) != 0) return false;
    const int e = RenameNoReplace(dir, aside, dir, name);
    if (e == EEXIST) PutBack(dir, aside, dir, name);
    return e == 0;
}
