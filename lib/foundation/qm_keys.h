#pragma once
// What the service trusts besides its programs, reached as a login daemon
// reaches its keys (lib/foundation/file_private.cpp): the key folders of
// the crypto profiles and their files, the per-user root of the
// configuration and the profiles, and the files root relies on named by a
// path from the environment or the installation (the substitution table,
// the provider stand-in's list of profiles and its trace).

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "qm_err.h"
#include "qm_fd.h"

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
