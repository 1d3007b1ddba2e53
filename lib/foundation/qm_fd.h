#pragma once
// Files that the service writes or reads on behalf of others go through
// descriptors opened once. A folder that another account may write to can
// have any of its entries swapped for a link at any moment, so nothing in it
// is reopened by path after the first open:
//   - qm_walk_dir: the one way from a path to a folder, a walk from "/" one
//     level at a time that follows only the links an administrator made;
//   - QmDirFd: a folder opened as a descriptor by that walk; folders below
//     it are walked one level at a time (never through a link); new files
//     are created in it exclusively (never through a link), renamed within
//     it, and after each rename into place the name must hold the file that
//     was written; a file is removed only while the name still is that file;
//   - QmSourceFd: a file to read, opened once (relative to its walked
//     folder) and checked with fstat;
//   - qm_copy_fd / qm_write_all: streaming between descriptors.
// What is built on the walk has a header of its own beside this one:
// qm_numbered.h the numbered names (stem~N.ext) and the placement under the
// name a same-name mode chooses; qm_program.h the programs the service
// starts; qm_keys.h key folders and the other files root relies on;
// qm_viewed.h the logs and result files handed to a viewer.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qm_err.h"

// An owned descriptor, closed on every way out of its scope.
class QmFd {
public:
    QmFd() = default;
    explicit QmFd(int fd) : m_fd(fd) {}
    ~QmFd() { Reset(); }
    QmFd(const QmFd&) = delete;
    QmFd& operator=(const QmFd&) = delete;
    QmFd(QmFd&& other) noexcept : m_fd(other.Release()) {}
    QmFd& operator=(QmFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);
    // close() with its result: 0 or errno (a delayed write error shows here).
    int Close();

private:
    int m_fd = -1;
};

// The reason of a step that renamed or linked a file into place and then
// found another entry under the name: someone who may write the folder
// swapped it meanwhile, and nothing may be reported as stored.
inline constexpr const char* QM_REPLACED_TEXT = "Файл в каталоге был подменен другим файлом";

// The reason of a step that met, on the way to a folder, a symbolic link it
// may not follow (see qm_walk_dir); the record names the link.
inline constexpr const char* QM_LINK_TEXT = "Каталог является символической ссылкой";

// The reason of a step that met, on the way to a folder, a folder of another
// account in a folder that others may write (see qm_walk_dir); the record
// names the folder and its owner.
inline constexpr const char* QM_FOREIGN_TEXT = "Каталог принадлежит другой учетной записи";

// The reasons of a step that met, at the last name of a path in a folder
// that others may write (group- or world-writable, sticky or not), an entry
// it may not write into, replace or remove: another account's (the record
// names it and its owner), or a file that has other names as well, which
// may be any file of the system linked in. Whatever stands at such a name
// is the service's own (root's or its account's) or it stays as it is.
inline constexpr const char* QM_FOREIGN_FILE_TEXT = "Файл принадлежит другой учетной записи";
inline constexpr const char* QM_LINKED_FILE_TEXT = "Файл имеет другие жесткие ссылки";
// The reason of a step that found a symbolic link at the name of a file it
// writes into and never follows (a log).
inline constexpr const char* QM_FILE_LINK_TEXT = "Файл является символической ссылкой";

// The entry that the last refused step of this thread met at such a name
// (the step returned EPERM): its path, its owner, and whether it was refused
// only for its other names.
struct QmRefusedEntry {
    std::string path;
    uid_t owner = 0;
    bool linked = false;
    // QM_LINKED_FILE_TEXT or QM_FOREIGN_FILE_TEXT.
    const char* Reason() const { return linked ? QM_LINKED_FILE_TEXT : QM_FOREIGN_FILE_TEXT; }
    // The reason with the owner, as a record shows it.
    std::string Text() const;
};
// Hands out (and forgets) that entry: false when the last step of this
// thread that keeps to the rule refused nothing, so that an EPERM of the
// system itself is never taken for a refusal.
bool qm_take_refused(QmRefusedEntry& out);
// Completes err for a step that returned e and throws it when e is such a
// refusal: reason QM_FOREIGN_FILE_TEXT or QM_LINKED_FILE_TEXT, str_param the
// file, opt_param its owner (qm_owner_text). Returns otherwise.
void qm_fail_if_refused(QmErr& err, int e, const char* call);

// The reason of a step whose way runs through a folder that other accounts
// may write without the sticky bit (see qm_walk_dir): there they can
// exchange even root's own folders, which no owner tells apart. The record
// names that folder; the text says what makes it sound.
inline constexpr const char* QM_EXPOSED_TEXT =
    "Каталог доступен для записи другим учетным записям без бита sticky: установите бит sticky или снимите право "
    "записи для группы и остальных";
// A path that does not start at "/" would be reached from whatever folder
// the program was started in, which whoever started it chose.
inline constexpr const char* QM_RELATIVE_TEXT = "Путь задан не от корня: он должен начинаться с \"/\"";

// Where a walk stopped: the path of the level that failed (for a refused
// link, the link's own path; for a way through a folder that others may
// write without the sticky bit, that folder), the call that failed, and
// whether the walk refused there: a link it may not follow, another
// account's folder it may not use (foreign, owner its owner), or a folder it
// may not go through (exposed).
struct QmWalkFail {
    std::string level;
    const char* call = "openat";
    bool link = false;
    bool foreign = false;
    bool exposed = false;
    bool relative = false;
    uid_t owner = 0;
    // The walk refused a level it reached, or a path not from "/".
    bool Refused() const { return link || foreign || exposed || relative; }
    // The reason of that refusal: QM_LINK_TEXT, QM_FOREIGN_TEXT,
    // QM_EXPOSED_TEXT or QM_RELATIVE_TEXT.
    const char* Reason() const {
        return foreign ? QM_FOREIGN_TEXT : exposed ? QM_EXPOSED_TEXT : relative ? QM_RELATIVE_TEXT : QM_LINK_TEXT;
    }
};

// The owner of a refused folder as a record shows it: "владелец: name (uid)".
std::string qm_owner_text(uid_t uid);
// The mode of a refused file as a record shows it: "права: 0664".
std::string qm_mode_text(mode_t mode);

enum : unsigned {
    // A missing level is made (mkdirat, mode 0755 less the umask).
    QM_WALK_MAKE = 1u,
    // Below a folder: no link is followed at all, and "." and ".." are
    // refused (EINVAL), so the walk never leaves the folder it starts in.
    QM_WALK_BELOW = 2u,
    // Every level, wherever it stands, must belong to root or this process's
    // account (else EPERM, fail.foreign set), the administrator's user
    // folders included: the way to a program that runs as root, where the
    // owner of any folder on it could exchange what it holds.
    QM_WALK_OWNED = 4u,
};

// The one way from a path to a folder. Opens path one level at a time, each
// level by openat(O_PATH|O_NOFOLLOW) relative to the one above, from "/" for
// an absolute path (from start, whose path is start_path, for a relative
// one; a relative path from AT_FDCWD, the current folder, is refused with
// EPERM and fail.relative set). A symbolic link on the way
// (above the folder or the folder itself) is followed only when root or this
// process's account owns both the link and the folder that holds it, and no
// other account may write that folder (no S_IWGRP, no S_IWOTH): such a link
// is an administrator's, while one in a folder that others may write could
// have been put there, or moved in from elsewhere, by any of them. The same
// holds for a folder: in a folder that others may write (group- or
// world-writable, sticky or not) a level must belong to root or this
// process's account, whether it was there or the walk would make it (another
// account may have made it first); else the walk ends there (EPERM,
// fail.foreign and fail.owner set). Whom the level belongs to is read from
// the descriptor the walk goes on from, never from a path. A folder of
// another account in a folder only its owner may write (a user's queue in a
// root-only folder) is the administrator's choice and is used. And in a
// folder that others may write without the sticky bit they may exchange any
// two entries, root's own folders too, so no level is reached through it:
// the walk ends at that folder (EPERM, fail.exposed set, fail.level naming
// it) before it looks for, makes or enters anything in it, wherever the walk
// started (a link's target walked from such a folder included). That folder
// may itself be the last level (a folder its group fills), and ".." leaves
// it. A link's target is walked the same way (relative to the folder holding
// the link, absolute from "/"), at most 40 links in all. ".." goes to the
// folder above the one reached. An empty path is the start itself. With
// QM_WALK_MAKE (outside QM_WALK_BELOW) an entry in the way that is no folder
// fails as the next level, which cannot be made (mkdirat, ENOTDIR), as
// mkdir -p says it. A level made is made 0755 less the umask: never one that
// others may write, which the walk would refuse to go through.
// Returns 0 with out holding the folder (O_RDONLY|O_DIRECTORY) and reached,
// when given, its path as reached (ending in "/"); or errno: ELOOP for a
// refused link (fail.link set) or too many links, EPERM for another
// account's folder (fail.foreign set) or a way through a folder others may
// write without the sticky bit (fail.exposed set), ENOTDIR, ENOENT, EINVAL
// ("." or ".." below a folder) and kin; fail tells where.
int qm_walk_dir(int start, const std::string& start_path, const std::string& path, unsigned flags, QmFd& out,
                QmWalkFail& fail, std::string* reached = nullptr);

// Completes err with a failed walk (e its errno) and throws it: QM_LINK_TEXT
// for a refused link, QM_FOREIGN_TEXT for another account's folder (its
// owner in opt_param, qm_owner_text), "Имя каталога не является простым
// именем" for "." or "..", "Ошибка создания директории" for a level that
// could not be made
// (str_param: the level, for each of these); anything else is reason with
// the call that failed, or the caller's own name of its step (call), with
// str_param as the caller set it (when empty and without call, the level).
// opt_param, when empty, names the flags of the walk (unless call is given
// and the walk met no link).
[[noreturn]] void qm_fail_walk(QmErr& err, int e, const QmWalkFail& fail, const char* reason,
                               const char* call = nullptr);

// Opens the file path relative to its folder, which is reached by
// qm_walk_dir: openat(folder, name, flags | O_CLOEXEC | O_NOFOLLOW, mode).
// A link at the last name is taken only as the walk takes a link (root's or
// this account's, in a folder nobody else may write), its target's folder
// walked in turn; any other link there fails with ELOOP, and so does every
// link there when flags hold O_NOFOLLOW themselves (a log). Opened for
// writing (O_WRONLY, O_RDWR, O_APPEND or O_TRUNC) in a folder that others
// may write, the file opened must be the service's own (root's or this
// account's) and have no other name: the descriptor itself is looked at, and
// any other file is closed unwritten (EPERM, qm_take_refused tells what it
// was); O_TRUNC cuts the file only once it passed. The descriptor, or -1 with
// errno set (fail, when given, tells where a walk failed).
int qm_open_walked(const std::string& path, int flags, mode_t mode, QmWalkFail* fail = nullptr);

// A look at what path names, by the path itself (links followed, or the
// last one not with follow false), that reads no content: whether a folder
// or file is there, its size, whether two names are one file. Whatever it
// finds, an open through the walk decides what may be done with the name.
// 0 with st filled, or errno.
int qm_look(const std::string& path, struct stat& st, bool follow = true);


// What ends the longer looks of the file helpers (the looks of a Discard
// through a folder) on the thread that holds one: look is asked between two
// looks and every few thousand entries within one, and once it says so the step ends, failing, with nothing more
// removed. The service holds one around each run and each worker, with the
// stop request the thread's other waits see, so that STOP is seen there
// too. They nest: the innermost counts.
class QmStopLook {
public:
    explicit QmStopLook(std::function<bool()> look);
    ~QmStopLook();
    QmStopLook(const QmStopLook&) = delete;
    QmStopLook& operator=(const QmStopLook&) = delete;
    // True when the look the calling thread holds says STOP (never without one).
    static bool Seen();
    // A copy of the look the calling thread holds (empty without one), for
    // another thread that works for it while it waits: asked there only
    // while this thread waits, as its own look would be.
    static std::function<bool()> Held();

private:
    std::function<bool()> m_look;
    const QmStopLook* m_outer;
};

// A folder opened O_DIRECTORY by qm_walk_dir. Names given to its methods are
// plain names inside the folder. In a folder that others may write (group-
// or world-writable, sticky or not) the steps that replace, move by name or
// remove an entry touch only the service's own entries (root's or this
// account's): another account's entry stays as it is and the step returns
// EPERM (qm_take_refused tells what stood there). In a folder only its
// owner may write, what stands there is the administrator's choice.
class QmDirFd {
public:
    QmDirFd() = default;
    // Opens the folder (Open); a failure (missing, not a folder, a link that
    // may not be followed) throws a QmErr.
    explicit QmDirFd(const std::string& path) { Open(path); }
    QmDirFd(QmDirFd&&) noexcept = default;
    QmDirFd& operator=(QmDirFd&&) noexcept = default;

    // Opens the folder by qm_walk_dir (with make, a missing level is made):
    // 0, or errno, with fail (when given) telling where.
    int TryOpen(const std::string& path, bool make, QmWalkFail* fail = nullptr, unsigned flags = 0u);
    // The folder that holds the file path, opened as TryOpen does (make
    // none); name receives the file's plain name ("." for a path ending in
    // "/"). A path without "/" lies in the current folder. flags are more
    // walk flags (QM_WALK_OWNED).
    int TryOpenParent(const std::string& path, std::string& name, QmWalkFail* fail = nullptr, unsigned flags = 0u);
    // TryOpen, throwing a QmErr that names the folder, or the link that may
    // not be followed (QM_LINK_TEXT), and errno.
    void Open(const std::string& path);
    // The same, completing the caller's err (qm_fail_walk).
    void Open(QmErr err, const std::string& path, bool make);
    // TryOpen without throwing: false (errno set) when it failed.
    bool TryOpenQuiet(const std::string& path);
    // The same for a folder of the service's own tree or one an
    // administrator configured; an empty path is "/".
    bool TryOpenAsConfigured(const std::string& path);
    // The same for a folder that may not exist yet: every missing folder of
    // the path is made first (mode 0755 less the umask). Throws a QmErr
    // naming the folder (or the refused link) when it cannot be opened.
    void OpenOrMake(const std::string& path);
    bool IsOpen() const { return m_fd.IsOpen(); }
    int Fd() const { return m_fd.Get(); }
    // The folder as given, with one trailing "/".
    const std::string& Path() const { return m_path; }
    std::string PathOf(const std::string& name) const { return m_path + name; }

    // Opens the folders of rel ("a/b/c"; doubled "/" count once) below this
    // one by qm_walk_dir with QM_WALK_BELOW: a link at any level ends the
    // walk, so nothing below it is ever made or entered elsewhere. With make
    // a missing level is made (mkdirat, 0755 less the umask). "." and ".."
    // are refused: the walk never leaves this folder. An empty rel gives this
    // folder again. 0, or errno (ELOOP: a link, ENOTDIR: not a folder,
    // EINVAL: "." or ".."); level receives the path of the level that failed
    // and call the call that failed.
    int TryOpenBelow(const std::string& rel, bool make, QmDirFd& out, std::string& level,
                     const char** call = nullptr) const;
    // The same, throwing err completed by qm_fail_walk (QM_LINK_TEXT for a
    // link), the level in str_param.
    QmDirFd OpenBelow(QmErr err, const std::string& rel, bool make) const;

    // Creates name exclusively, write-only, never through a link: the
    // descriptor, or -1 with errno set (EEXIST: the name is taken). The file
    // is held locked (flock) on that descriptor from the moment it has its
    // name, so that a sweep never takes it for a leftover while it is
    // written: made unnamed (O_TMPFILE), locked, then linked in; where the
    // file system refuses that, made under its name and locked at once.
    int CreateExclusive(const std::string& name, mode_t mode) const;
    // A fresh name for a temporary file of name in this folder: "." + name
    // (cut to 200 bytes) + ".<pid>-<tid>-<n>.tmp".
    static std::string TempName(const std::string& name);
    // Creates a fresh temporary file for name (TempName) and returns its
    // descriptor, which holds it locked (CreateExclusive) until it is closed;
    // tmp_name gets the name it took. Throws on failure.
    QmFd CreateTemp(const std::string& name, std::string& tmp_name, mode_t mode) const;
    // 0 or errno. Without replace an existing entry at to is never touched
    // (EEXIST), and whatever stands at from is moved (a word taken, a claim
    // given back). With replace, in a folder that others may write, only an
    // entry of the service's own is replaced: it is looked at and, in a
    // sticky folder of root's or the service's (where nobody else may move
    // or remove it), renamed over in one step; elsewhere exchanged with from
    // in one step (RENAME_EXCHANGE, so that nothing put there meanwhile is
    // ever destroyed unseen) and then removed as the entry looked at.
    // Another's stays (EPERM).
    int Rename(const std::string& from, const std::string& to, bool replace) const;
    // Moves the entry from, an entry of the service's own, to the free name
    // to (never replacing: EEXIST), as a rotation moves its file to a
    // numbered name. In a folder that others may write another account's
    // entry stays (EPERM), and an entry that turns out to be another after
    // the move goes back (ESTALE). 0 or errno.
    int MoveOwn(const std::string& from, const std::string& to) const;
    // Exchanges the entries a and b in one step (RENAME_EXCHANGE), both
    // there: so a name is never free in between. 0 or errno.
    int Exchange(const std::string& a, const std::string& b) const;
    // 0 or errno; in a folder that others may write, only an entry of the
    // service's own goes (as UnlinkIfSame removes it), else EPERM.
    int Unlink(const std::string& name) const;
    // Removes name unless it is a folder; a link is removed, never followed.
    // 0 or errno (ENOENT when there is none; EPERM as Unlink).
    int UnlinkFile(const std::string& name) const;
    // Removes every entry of the folder that is not a folder (as UnlinkFile
    // does); the first failure other than a vanished entry is returned (0:
    // none). With below, the same in every folder below it, each entered as
    // TryOpenBelow does (a link is removed, never followed); the folders
    // stay, and a failure ends nothing but is returned when it is the first.
    int UnlinkAllFiles(bool below = false) const;
    // Makes the folder's entries durable; errors are ignored.
    void Sync() const;

    // True when name (not followed) is the file st describes.
    bool Holds(const std::string& name, const struct stat& st) const;
    // Gives the finished temporary file tmp, which st describes, the name
    // name by one rename in this folder (over an existing entry with
    // replace, as Rename replaces it: never over another account's where
    // others may write, EPERM; never over one without replace: EEXIST), and
    // then checks that name holds that file. 0, or errno; ESTALE when tmp
    // was no longer that file before the rename or name holds another entry
    // after it (the entry was swapped in the folder meanwhile); the file
    // written is then taken away wherever the swap put it (Discard), so that
    // no file of ours stays in the folder under a name nobody chose. A name
    // that holds nothing any more counts as placed: a reader took the file
    // at once.
    // held, when given, is a descriptor of the file (see Discard).
    // others: the names the file held has besides those this step gave it
    // (see Discard).
    int Place(const std::string& tmp, const std::string& name, bool replace, const struct stat& st,
              int held = -1, nlink_t others = 0) const;
    // The same for a temporary file still open: the descriptor is closed
    // first (so that a delayed write error shows), its lock kept until the
    // rename is done. call receives the step that failed ("fstat", "close",
    // "renameat", "renameat2", "fstatat").
    int Place(QmFd& file, const std::string& tmp, const std::string& name, bool replace,
              const char** call = nullptr) const;
    // A new entry name in this folder for the file open at fd: a hard link
    // made from the descriptor, so it is that file whatever its old name
    // holds by now. Never replaces (EEXIST); EXDEV when the file lies on
    // another file system; ESTALE when name holds another entry right after
    // (the link made is then taken away wherever it stands, as Place does:
    // every name of that file in this folder goes, so the file linked must
    // not have a name of its own here).
    int LinkFrom(int fd, const std::string& name) const;
    // LinkFrom under a fresh temporary name of name (tmp receives it). The
    // file is locked on fd first, as a temporary file is held: keep fd open
    // until the temporary name is placed or gone.
    int LinkTemp(int fd, const std::string& name, std::string& tmp) const;
    // Takes the file st describes out of this folder wherever it stands:
    // under hint when it is there (as UnlinkIfSame removes it), else under
    // any entry of the folder that holds it (someone who may write the
    // folder can have moved it under a name of their choice), each removed
    // right after a look shows it there; another entry stays whatever it
    // is. Once seen here the file is held by a descriptor (held, when the
    // caller gives one of the file, else one opened where it was seen), and
    // the folder is looked through again until the file has lost its name
    // here, even while someone keeps moving or exchanging it (a bounded
    // number of times); never seen, until a few looks in a row have not met
    // it (a look meets it wherever the folder's listing names it, and reads
    // the entries it was last exchanged with too). STOP (QmStopLook) is
    // looked at between two looks and within one.
    // With held, the file counts as gone only when it has no names left but
    // others, the names of the service's own the caller knows it keeps
    // elsewhere (a second link the step made from a work file); without, it
    // counts as gone once it lost a name after it was seen here, and a file
    // never seen that the looks no longer meet counts as gone: give held
    // wherever the step has one. 0 when
    // no name of it is left here; errno of a removal that failed; EAGAIN
    // when it kept being moved, or when the looks ended while the
    // descriptor held shows it still has a name (moved or linked to another
    // folder of the same file system); ECANCELED when STOP ended the looks.
    // A failure is recorded in the log (the file is left where it stands).
    int Discard(const std::string& hint, const struct stat& st, int held = -1, nlink_t others = 0) const;
    // Removes name only while it is the file st describes. Another file
    // under name (a look shows it) stays untouched (ESTALE). The service's
    // own entry is first renamed aside (under a name marked as set aside,
    // held locked meanwhile, which a sweep after a kill returns, see
    // SweepDeadTemps), looked at there and removed only when it is that
    // file; another file goes back under name (or, when a newer one took the
    // name meanwhile, beside it under the next free numbered name) and
    // stays. Another account's entry in a folder that others may write is
    // never set aside, since any of them could take its name meanwhile: it
    // is removed right after the look (in a sticky folder only its owner
    // can move it away in between). 0; ENOENT when there is
    // none; ESTALE when it was another file; errno.
    int UnlinkIfSame(const std::string& name, const struct stat& st) const;
    // Removes name only while it holds this account's own regular file (as
    // UnlinkIfSame does); whatever else stands there (a link, another
    // account's file, a folder) someone else put there, and stays. 0 also
    // when there is nothing to remove; errno.
    int RemoveOwn(const std::string& name) const;
    // Moves name, while it is the file st describes, into the folder to
    // under to_name by renames alone, so that there is no moment in which
    // the file stands under both names: first set aside in this folder and
    // looked at there (as UnlinkIfSame does), then under a temporary name of
    // to, looked at again, then placed over to_name (Place). Another file
    // goes back under name (or beside it under the next free numbered name)
    // and stays. Another account's entry in a folder that others may write
    // is never set aside, and so not moved here (EPERM). A kill at any step
    // leaves a queued file where the next sweep returns it; only the file sent, killed while it stood under its
    // temporary name in to, is swept with that temporary file. moved tells whether the file left this folder. 0; ENOENT
    // when there is none; ESTALE when it was another file (not moved) or
    // to_name holds another entry after the placement (moved); EXDEV when
    // to lies on another file system (nothing moved); errno.
    int MoveIfSame(const std::string& name, const struct stat& st, const QmDirFd& to, const std::string& to_name,
                   bool& moved) const;
    // True when name can be renamed aside (as UnlinkIfSame does) and back,
    // neither rename replacing anything (a file still held by a writer on a
    // file system that refuses it, a name taken meanwhile: false; the file
    // then stays beside it under the next free numbered name). Another
    // account's entry in a folder that others may write is never set aside
    // (see UnlinkIfSame): it is not moved, and counts as renamable.
    bool IsRenamable(const std::string& name) const;
    // Removes the temporary files that processes no longer running left in
    // the folder: every regular file of this process's own account (its
    // effective uid) whose name is of a temporary form (pid_of gives it a
    // pid) and whose lock nobody holds. Whoever works on a temporary file
    // holds its lock (flock) while it stands under that name, so a lock that
    // can be taken tells a leftover whatever pid its name carries, and one
    // held is live work that stays (of this process too). Another account's
    // file stays whatever its name. An entry that a process had set aside
    // (killed between two steps: nobody holds it, or it is no regular file
    // with a lock to tell by) is someone's file: it goes back under the name
    // it stood under, never over another entry (else beside it under the
    // next free numbered name), unless it is a file of our own that stood
    // under a temporary form, which goes like one. In a folder that others
    // may write only the service's own entries are ever set aside: another
    // account's entry that looks set aside is that account's, and stays. A name too long to be
    // kept whole in its aside name comes back cut between two characters.
    // on_error hears of an entry that could not be removed or returned.
    void SweepDeadTemps(const std::function<long(const std::string&)>& pid_of,
                        const std::function<void(const std::string&, int)>& on_error) const;

private:
    // Rename with replace in a folder that others may write.
    int ReplaceOwn(const std::string& from, const std::string& to) const;

    QmFd m_fd;
    std::string m_path;
};

// A file to read, opened once, relative to its folder, which is reached by
// qm_walk_dir. A symbolic link in place of the file itself is followed only
// when the link and the file it names both belong to this process's own
// user (as the kernel's protected_symlinks rule does); the folder of its
// target is walked the same way. The file must be a regular file. Every
// later step (size, hash, signature, send, copy) uses Fd().
class QmSourceFd {
public:
    QmSourceFd() = default;
    explicit QmSourceFd(const std::string& path) { Open(path); }
    QmSourceFd(QmSourceFd&&) noexcept = default;
    QmSourceFd& operator=(QmSourceFd&&) noexcept = default;

    // Throws a QmErr (qm_fail_source): QM_LINK_TEXT naming a link on the way
    // that may not be followed, "Файл не является обычным файлом" naming the
    // path for a link in its place that may not be followed or anything but
    // a regular file.
    void Open(const std::string& path);
    // The same without throwing: 0, or errno (ELOOP for a refused link, of
    // the file or, with FolderLink() set, on the way to it; EINVAL for
    // something other than a regular file). Entry() then tells what the name
    // held.
    int TryOpen(const std::string& path);
    // The same for the file name of the folder dir (already walked).
    int TryOpenAt(const QmDirFd& dir, const std::string& name);
    // The level on the way to the file that the walk refused, a link or
    // another account's folder ("" when none), and how the walk failed there.
    const std::string& FolderLink() const { return m_folder_fail.level; }
    const QmWalkFail& FolderFail() const { return m_folder_fail; }
    bool IsOpen() const { return m_fd.IsOpen(); }
    int Fd() const { return m_fd.Get(); }
    const struct stat& Stat() const { return m_st; }
    // The entry that was opened, not followed: the file itself, or the
    // service's own link that led to it. A queued name is removed only while
    // it still is this entry.
    const struct stat& Entry() const { return m_entry; }
    // True when the file was reached through a link.
    bool ViaLink() const { return m_entry.st_ino != m_st.st_ino || m_entry.st_dev != m_st.st_dev; }
    uint64_t Size() const { return static_cast<uint64_t>(m_st.st_size); }
    const std::string& Path() const { return m_path; }
    void Close() { m_fd.Reset(); }

private:
    QmFd m_fd;
    struct stat m_st {};
    struct stat m_entry {};
    std::string m_path;
    QmWalkFail m_folder_fail;
};

// Completes err for a source that TryOpen refused with e and throws it:
// QM_LINK_TEXT naming the link for a folder on the way (QM_FOREIGN_TEXT
// naming another account's folder, its owner in opt_param), "Файл не является
// обычным файлом" naming the path for the file's own link or anything but a
// regular file, reason with errno naming the path for anything else.
[[noreturn]] void qm_fail_source(QmErr& err, const QmSourceFd& src, int e,
                                 const char* reason = "Ошибка выполнения открытия файла");

// The reason of a sender that refuses a file whose size says less than it
// holds: announced at that size, it would reach its peer cut short.
inline constexpr const char* QM_MORE_THAN_SIZE_TEXT = "Файл содержит больше данных, чем указывает его размер";

// The reason of a file read whole that holds more than its reader takes.
inline constexpr const char* QM_TOO_LARGE_TEXT = "Размер файла превышает допустимое значение";

// Reads the file open at fd from its current offset to its end into text,
// never more than cap bytes: one whose size says more, or that holds more
// when read (procfs says 0), fills err with QM_TOO_LARGE_TEXT naming name
// and the cap (num_param) and throws it, having read at most cap + 1 bytes.
// A read error fills err's reason ("Ошибка чтения данных из файла") and
// errno and throws it.
void qm_read_capped(QmErr& err, int fd, const std::string& name, size_t cap, std::string& text);
// The same without an error object: 0; EFBIG when the file says or holds
// more than cap bytes (text then empty); errno of a failed read.
int qm_read_capped(int fd, size_t cap, std::string& text);

// True when a read of the file open at fd finds data at offset at: its size
// said less than it holds (procfs says 0). False at its end, or where it
// cannot be read.
bool qm_data_past(int fd, uint64_t at);

// Writes all n bytes, finishing short writes and retrying EINTR: 0, or the
// errno of the call that failed (a full device shows as ENOSPC).
int qm_write_all(int fd, const void* data, size_t n);

// Copies from in's current offset to its end into out at out's current
// offset, through the kernel (copy_file_range) where it can, else in pieces
// of at most 1 MiB; never holds the file in memory. A regular file is
// copied as far as its size when the copy begins (a file that grows
// meanwhile is not followed; one cut shorter meanwhile is copied to where
// it ends, no hole standing in for the rest); only on procfs and sysfs, whose sizes are not
// lengths, is it read past that size, by at most 64 MiB (a longer one fails
// with QM_TOO_LARGE_TEXT, the bound in num_param). With most, no more than
// most bytes are copied, and no source is read past its size. Returns the
// bytes copied; a failure fills err's reason, call and errno (str_param:
// the side that failed) and throws it.
inline constexpr uint64_t QM_COPY_ALL = ~uint64_t{0};
uint64_t qm_copy_fd(QmErr& err, int in, int out, const std::string& in_name, const std::string& out_name,
                    uint64_t most = QM_COPY_ALL);

// A fresh temporary file in dir for name, filled from the file open at in
// (from its start). With check the bytes copied must equal expect
// ("Ошибка проверки размера сохраненного файла"); with sync the data reach
// the disk. The temporary file stays open in the result for the caller to
// place (QmDirFd::Place); tmp receives its name. A failure removes it and
// throws err (filled as qm_copy_fd does).
QmFd qm_copy_to_temp(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                     std::string& tmp, bool check, uint64_t expect, bool sync);

// Copies the file open at in, from its start, into dir under name: through a
// fresh temporary file in dir, written by the descriptor that created it and
// renamed over name when complete (a reader never sees half a file, a link at
// name is replaced, never written through; another account's entry in a
// folder others may write stays, QM_FOREIGN_FILE_TEXT); afterwards name must
// hold that file (QM_REPLACED_TEXT otherwise). Check, expect and sync as for
// qm_copy_to_temp. A failure leaves name as it was and throws err. Returns
// the bytes copied.
uint64_t qm_copy_into(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                      bool check, uint64_t expect, bool sync);
// The same, with before_place run once the copy is complete (and with sync
// on the disk) but before it takes its name: a step that must come first,
// such as letting the original go, so that no moment shows both. When it
// throws, the copy is removed and name is left as it was.
uint64_t qm_copy_into(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                      bool check, uint64_t expect, bool sync, const std::function<void()>& before_place);

// Puts the file open at in into dir under name, over whatever is there: as
// a second link to that very file where link is set and dir lies on its file
// system (the data reach the disk first), else as a copy (qm_copy_into).
// Afterwards name must hold what was put; a failure throws err.
void qm_put_file(QmErr& err, int in, const std::string& in_name, const QmDirFd& dir, const std::string& name,
                 bool link);

// Writes n bytes as the whole content of name in dir: through a fresh
// temporary file (mode) renamed over name and, with verify, checked like
// every placement. Without verify the last writer simply wins (a signal or
// control file that a reader takes or another writer replaces at once).
// With sync the data reach the disk before the rename (a stored file that a
// crash must leave whole, old or new).
// Either way another account's entry at name in a folder others may write
// stays (QM_FOREIGN_FILE_TEXT naming it and its owner). A failure leaves
// name as it was and throws err ("Ошибка записи данных в файл" and kin,
// str_param the path of name).
void qm_write_into(QmErr& err, const QmDirFd& dir, const std::string& name, const void* data, size_t n, mode_t mode,
                   bool verify = true, bool sync = false);


// The pid in a temporary name that QmDirFd::TempName made, 0 for any other
// name (exactly that form: a name, then three runs of digits).
long qm_temp_name_pid(const std::string& name);

// The pid in a name of exactly the form prefix + "<pid>-<n>" + suffix (both
// numbers runs of digits), 0 for any other name.
long qm_prefixed_temp_pid(const std::string& name, std::string_view prefix, std::string_view suffix);

// True when the walk follows the link lst in the folder holder: root's or
// this account's link in a folder of theirs that nobody else may write.
bool qm_may_follow(const struct stat& lst, const struct stat& holder);

// A path as the folder that holds its last level ("" when the path has no
// "/", "/" for a level of the root) and that level's name ("." for a path
// ending in "/").
void qm_split_last(const std::string& path, std::string& folder, std::string& name);
