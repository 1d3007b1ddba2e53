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

// The logs stem + ext and stem~N + ext in the folder dir (reached by the
// walk), appended to list as QmFile::GetListFilesFromDir orders them, but
// only the regular files of root or this account that have no other name,
// each looked at in the folder without following a link: in a folder others
// may write, a link, a folder or another account's file at a log's name is
// theirs, what a link names may be any file of the system, and so may a
// file with a second name (linked in where the kernel lets anyone link any
// file). 0, or errno of the walk (ENOENT: no such folder).
int qm_list_own_logs(const std::string& dir, const std::string& stem, const std::string& ext,
                     std::vector<std::string>& list);

class QmSourceFd;

// Opens the file path for a viewer (a log, a result file), which may run as
// root and gets the descriptor, never the name: its folder reached by the
// walk, the file itself (QmSourceFd::TryOpenAt) held to the rule of
// qm_list_own_logs, no link, a regular file of root or this account with no
// other name. 0; EPERM for a file that rule refuses (out closed); else the
// walk's or the source's errno.
int qm_open_viewed(const std::string& path, QmSourceFd& out);

// The most of a file a viewer's copy holds (qm_sealed_copy): its last part.
inline constexpr uint64_t QM_VIEWED_MOST = uint64_t{64} << 20;

// A copy of file in memory, sealed against any change, for a viewer that
// may run as root: the file it gets then names no entry of a folder others
// may write ("/dev/fd/3" of the log itself reads "FOLDER/NAME (deleted)"
// once the log is removed, a name anyone may then make there, and reopened
// for writing writes the log). It is the file as it was when the copy
// began, its holes kept as holes (a sparse log costs the data it holds);
// of a file longer than QM_VIEWED_MOST it holds the last QM_VIEWED_MOST
// bytes at most, from the first whole record on (where none starts within
// 64 KiB of the cut, from the first whole character), after the line
// "Показаны последние 64 МиБ файла; пропущены первые N байт" (N: every byte
// left out). A file cut shorter meanwhile ends the copy where its data
// ends. 0 and out, or errno.
int qm_sealed_copy(const QmSourceFd& file, QmFd& out);

// A seam for tests: called by qm_sealed_copy on the thread that copies, once
// the part of the file to copy is fixed and before any byte of it is copied
// (nothing when null); a return other than 0 fails the copy with that errno.
using QmSealedCopyFunc = int (*)();
void QmSetSealedCopyBegun(QmSealedCopyFunc func);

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

// Same-name placement of a finished temporary file tmp of dir (the file st
// describes) under name. mode "REPLACE": over whatever is there (but
// another account's entry in a folder others may write: EPERM); "ERROR":
// never over an existing entry (EEXIST); any other text ("ADD_NUM"): under
// name when it is free, else under the next free numbered name stem~N.ext
// (qm_claim_version: in a folder others may write, above the newest version
// of the service's own; a number below it where none is left above, told
// once, qm_tell_below_newest), each name claimed by a rename that never
// replaces, so no other writer and no reader ever meets an empty or
// half-written file under it. stored receives the name taken (or, on
// failure, the last one tried). 0, EEXIST, ESTALE, EPERM (QmDirFd::Place)
// or errno.
int qm_place_same(const QmDirFd& dir, const std::string& tmp, const struct stat& st, const std::string& name,
                  const std::string& mode, std::string& stored);

// The same for a file with its companion: the finished temporary file
// sign_tmp (sign_st) goes beside it as the name taken + ".p7d", claimed as
// the data's name is, so that the pair never takes the name of a file that
// is not its own. "ADD_NUM" takes the first of name and its numbered names
// under which both names are free, each claimed by a rename that never
// replaces, the companion's first; a companion's claim whose data name is
// taken is given back (sign_tmp then names the fresh temporary name it went
// back to) and the next number is tried. "ERROR" claims name alone. In
// "REPLACE" the companion replaces first and the data then: a companion that
// cannot be placed leaves the data's name untouched, and a data file that
// cannot be placed takes its companion back (as the file placed). On
// failure nothing of ours stands under either name and what stood there
// stays, but for the companion that "REPLACE" replaced; the temporary files
// are left to the caller unless a swap took them away (ESTALE). stored
// receives the data's name taken, or the name whose claim failed. 0, EEXIST,
// ESTALE or errno.
int qm_place_pair(const QmDirFd& dir, const std::string& tmp, const struct stat& st, std::string& sign_tmp,
                  const struct stat& sign_st, const std::string& name, const std::string& mode, std::string& stored);

// Where the number of a new version came from: below is set when no number
// above the newest version was free (another account linked some file of
// root's in at the last number, or a name that high was delivered), so that
// the number taken, found below it, breaks the order of the versions; top
// names that newest version, the entry at the top ("" where no listing saw
// it).
struct QmBelowNewest {
    bool below = false;
    std::string top;
};

// The reason of a record that says so, once for each entry at the top (see
// qm_tell_below_newest): str_param the entry at the top, ext_param the name
// the version took.
inline constexpr const char* QM_BELOW_NEWEST_TEXT =
    "Нет свободного номера выше версии файла с наибольшим номером: новая версия сохранена под свободным номером ниже";

// A numbered name of name (stem~N.ext) in dir under which nothing at all
// stands: looked at through the folder's descriptor without following a
// link, so that a link (even one that leads nowhere), a folder or another
// account's entry takes its number and is passed over. Every numbered name
// the service takes (log rotation, copies under "ADD_NUM", the versions
// kept, an entry put back beside a newer one) is found by this search. In a
// folder others may write it is the smallest number above the newest
// version of the service's own at which the folder's listing shows nothing,
// or one below it where none is left above (qm_claim_numbered; below, when
// given, says so). 0 with free_name set; else the search's failure
// (EEXIST: no number free; ENAMETOOLONG: none whose name fits is; a look's
// or the listing's errno), free_name left as it was.
int qm_free_numbered_name(const QmDirFd& dir, const std::string& name, std::string& free_name,
                          QmBelowNewest* below = nullptr);

// Claims the free numbered name of name in dir from the number from on with
// claim, which takes a name without replacing anything (0, EEXIST when it was
// taken since the look, or errno); a name taken meanwhile sends the search on
// past it (a bounded number of times). tried receives the last name tried
// or looked at (never a number past 2147483647). 0; EEXIST when no free
// name was found or the tries ran out; ENAMETOOLONG when every number whose
// name fits is taken; the errno of a look that met another thing than
// nothing there (a folder that may not be read); ECANCELED when STOP came
// during the listing; or claim's errno. With a companion
// suffix (".p7d") a number counts as taken when either stem~N.ext or its
// companion's name stands: a pair is claimed under names both free. In a
// folder others may write, and wherever from is past 1, the folder is
// listed once (each entry of the numbered form looked at once, only the
// numbers kept): the number is the smallest from from on, above the newest
// version (the service's own where others may write, whatever other names
// its file has), at which no entry of any kind stands, and a name taken
// meanwhile gives the next such number. Whoever plants at the numbers moves
// the versions on by one number an entry planted, never by a jump. Where
// no number is left above the newest version (an entry at 2147483647, or
// at the last number whose name fits), a number is taken all the same:
// the first free one above the highest version that has one free above it
// (from 1 when none has), so that the versions made from then on keep their
// order among themselves; below, when given, says so and names the newest
// version. Where only the service may write and from is 1: the first free
// number above a taken one, searched from 1.
int qm_claim_numbered(const QmDirFd& dir, const std::string& name, uint32_t from,
                      const std::function<int(const std::string&)>& claim, std::string& tried,
                      const std::string& companion = "", QmBelowNewest* below = nullptr);

// qm_claim_numbered for a new version of name: from 1 in a folder only the
// service may write; in a folder others may write, from one above the
// newest version of the service's own there (its own numbered files,
// whatever other names they have), so that whatever others plant at the
// numbers no version is numbered below an older one while a number above it
// is free. Also the errno of a listing that fails.
int qm_claim_version(const QmDirFd& dir, const std::string& name, const std::function<int(const std::string&)>& claim,
                     std::string& tried, const std::string& companion = "", QmBelowNewest* below = nullptr);

// Tells, in the main log (LogFileGlobal), that the version taken (the name
// taken in dir) was numbered below the newest one as below says: once for
// each entry at the top (QM_BELOW_NEWEST_TEXT), however many versions
// follow it; nothing when below is not set.
void qm_tell_below_newest(const QmDirFd& dir, const QmBelowNewest& below, const std::string& taken);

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

// ---- what the service trusts besides its programs ----------------------------
// (lib/foundation/file_private.cpp)

// Reads the whole of the file path, opened as a source (QmSourceFd: reached
// by the walk, a regular file, a link only of this account's own), at most
// cap bytes. A failure completes err and throws it: the source's refusals
// (qm_fail_source), QM_TOO_LARGE_TEXT with the cap in num_param, reason with
// the call and errno; str_param the path.
void qm_read_whole(QmErr& err, const std::string& path, size_t cap, std::string& text, const char* reason);

// Opens the per-user root at path (absolute), making what is missing: every
// level from "/" to it must belong to root or this account, and none may be
// writable by others without the sticky bit, the root itself included
// (QM_WALK_OWNED, as a login daemon holds a user's key folder): whoever may
// rename an entry on the way chooses the configuration and the profiles the
// service runs. A level made is 0755 (less the umask), the root 0700; a root
// of ours that others may enter is closed to 0700, and the folder above it,
// when ours, to the writes of others (an older version left them so). 0, or
// errno with fail telling the level: EPERM for another account's level
// (fail.foreign) or one others may write without the sticky bit
// (fail.exposed), ELOOP for a link not followed, EINVAL for a relative path.
int qm_open_private_root(const std::string& path, QmDirFd& out, QmWalkFail& fail);

// The files that the provider stand-in reads from a key folder, and the one
// of them that holds the private key.
inline constexpr const char* QM_KEY_FILES[] = {"ca.pem", "key.pem", "cert.pem"};
inline constexpr const char* QM_KEY_SECRET_FILE = "key.pem";
// The reasons a key file may not be used; the record names it and its owner.
inline constexpr const char* QM_KEY_OWNER_TEXT = "Файл хранилища ключей принадлежит другой учетной записи";
inline constexpr const char* QM_KEY_SECRET_TEXT = "Файл закрытого ключа доступен другим учетным записям";
// A key file that its group or others may write: a trusted root or a
// certificate that another account may add to or replace.
inline constexpr const char* QM_KEY_WRITABLE_TEXT = "Файл хранилища ключей доступен для записи другим учетным записям";

// Opens the key folder of a crypto profile (its psp) as a program's folder is
// reached: every level root's or this account's (QM_WALK_OWNED), a link only
// the administrator's, no way through a folder others may write without the
// sticky bit, and the folder itself none that others may write without it.
// Whoever may exchange the folder or a file in it chooses the certificate
// root presents and the key it signs with. 0, or errno with fail set as
// qm_open_private_root sets it.
int qm_open_key_folder(const std::string& path, QmDirFd& out, QmWalkFail& fail);

// Opens the file name of a key folder to be read (QmSourceFd::TryOpenAt: a
// regular file, no link but this account's own) and holds it to the rule of
// the keys, a login daemon's rule for its keys: root's or this account's,
// writable by neither its group nor others (QM_KEY_WRITABLE_TEXT: whoever
// may write ca.pem chooses whom root trusts), and for a private key (secret)
// not readable by them either (QM_KEY_SECRET_TEXT). 0; EPERM with refusal set
// (out.Path() and out.Stat() tell the file and its owner); else the source's
// errno (ENOENT when it is not there).
int qm_open_key_file(const QmDirFd& folder, const std::string& name, bool secret, QmSourceFd& out,
                     const char*& refusal);

// ---- files root relies on, named by a path from the environment or the
// installation (the substitution table, the provider stand-in's list of
// profiles and its trace) -------------------------------------------------------

// The reason a file root relies on may not be used: its group or others may
// write it (another account's is QM_FOREIGN_FILE_TEXT). The record names the
// file, its owner and its mode.
inline constexpr const char* QM_TRUSTED_WRITABLE_TEXT = "Файл доступен для записи другим учетным записям";

// Opens path, a file that root reads and relies on, as a login daemon takes
// its keys: its folder as the key folder is reached (qm_open_key_folder:
// every level root's or this account's, a link only the administrator's, no
// way through or into a folder others may write without the sticky bit;
// never from the current folder), the file as a source (QmSourceFd::TryOpenAt),
// root's or this account's (else refusal QM_FOREIGN_FILE_TEXT) and writable
// by neither its group nor others (QM_TRUSTED_WRITABLE_TEXT). 0; EPERM with
// refusal set (out.Path() and out.Stat() tell the file) or with
// fail.Refused() (a level of its way, fail telling which); else errno
// (ENOENT when it is not there).
int qm_open_trusted(const std::string& path, QmSourceFd& out, QmWalkFail& fail, const char*& refusal);

// Completes err for a file that qm_open_trusted refused (e its result) and
// throws it: the walk's refusal naming the level (qm_fail_walk), or refusal
// with str_param the file, ext_param its mode (qm_mode_text) and ext_2_param
// its owner (qm_owner_text). Returns for any other result.
void qm_fail_if_untrusted(QmErr& err, int e, const QmSourceFd& file, const QmWalkFail& fail, const char* refusal);

// The same for a file that root appends to (a trace): opened in its folder
// reached as qm_open_trusted reaches it, O_WRONLY|O_APPEND|O_NOFOLLOW, made
// when missing (mode, less the umask, never writable by group or others);
// what is open must be a regular file of root or this account with no other
// name, that neither its group nor others may write (a link planted at the
// name, another account's file or a second name of any file of the system
// are never written). The descriptor (close-on-exec), or -1 with errno
// (EPERM for a refusal).
int qm_open_trusted_append(const std::string& path, mode_t mode);

// Holds the key folder path and the key files in it (QM_KEY_FILES, those
// that are there) to these rules before a provider reads them by their
// paths: a refusal completes err and throws it (the walk's texts naming the
// level, QM_KEY_OWNER_TEXT, QM_KEY_WRITABLE_TEXT or QM_KEY_SECRET_TEXT naming
// the file in str_param, its owner in opt_param and its mode in ext_param
// (qm_mode_text), "Файл не является обычным файлом").
// A folder or file that is not there, or cannot be opened for another
// reason, is left to the provider to report.
void qm_check_key_folder(QmErr& err, const std::string& path);
