// QmFile: listings of one folder (by mask, with sizes and name checksums),
// the stable listing that holds back files still being written, numbered
// copies newest first, list filters and bulk deletion.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <unordered_map>

#include "file_numbered.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_viewed.h"

namespace {

// Closes the object's listing on every way out, so no handle survives an error.
class DirGuard {
public:
    explicit DirGuard(QmFile& file) : m_file(file) {}
    ~DirGuard() { m_file.CloseDir(); }
    DirGuard(const DirGuard&) = delete;
    DirGuard& operator=(const DirGuard&) = delete;

private:
    QmFile& m_file;
};

// The caller's folder text is left alone; listings work on a copy that ends with "/".
std::string Slashed(const std::string& dir) {
    std::string folder = dir;
    QmFile::DirAddSlash(folder);
    return folder;
}

// Keeps the names for which keep(name) holds, testing from the last name to
// the first; the names left keep their order.
template <class Keep>
void FilterFromEnd(std::vector<std::string>& list, Keep&& keep) {
    std::vector<char> kept(list.size());
    for (size_t i = list.size(); i-- > 0;) kept[i] = keep(list[i]) ? 1 : 0;
    size_t out = 0;
    for (size_t i = 0; i < list.size(); ++i)
        if (kept[i]) {
            if (out != i) list[out] = std::move(list[i]);
            ++out;
        }
    list.resize(out);
}

}  // namespace

void QmFile::GetListFilesFromDirExt2(const std::string& dir, const std::string& mask, bool exact,
                                     std::vector<QmFileAndSize>& list, bool full_path) {
    QmLadder("QmFile::GetListFilesFromDirExt2", [&] {
        list.clear();
        const std::string folder = Slashed(dir);
        OpenDir(folder);
        DirGuard guard(*this);
        std::string path;
        while (const char* entry = ReadDir()) {
            const std::string name = entry;
            if (!CompareMaskUtf8(name, mask, exact)) continue;
            path.assign(folder).append(name);
            // One examination, in the folder listed, tells a file (links
            // followed; anything but a folder) and its size; an entry gone
            // meanwhile is skipped.
            struct stat st;
            if (fstatat(dirfd(m_dir), entry, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
            QmFileAndSize record;
            record.name = full_path ? path : name;
            record.size = static_cast<uint64_t>(st.st_size);
            record.crc = MakeCrc32Ext(record.name);
            list.push_back(std::move(record));
        }
    });
}

void QmFile::GetListFilesFromDirExt(const std::string& dir, const std::string& mask, bool exact,
                                    std::vector<std::string>& list, bool full_path) {
    QmLadder("QmFile::GetListFilesFromDirExt", [&] {
        list.clear();
        std::vector<QmFileAndSize> records;
        GetListFilesFromDirExt2(dir, mask, exact, records, full_path);
        list.reserve(records.size());
        for (QmFileAndSize& r : records) list.push_back(std::move(r.name));
    });
}

void QmFile::GetListFilesFromDir(const std::string& dir, const std::string& mask, bool exact,
                                 std::vector<std::string>& list) {
    GetListFilesFromDirExt(dir, mask, exact, list, false);
}

void QmFile::GetListFullFilesFromDir(const std::string& dir, const std::string& mask, bool exact,
                                     std::vector<std::string>& list) {
    GetListFilesFromDirExt(dir, mask, exact, list, true);
}

void QmFile::GetListFilesFromDirTimeout(const std::string& dir, const std::string& mask, bool exact,
                                        std::vector<std::string>& list, uint32_t seconds, uint32_t milliseconds) {
    list.clear();
    std::vector<QmFileAndSize> first, second;
    GetListFilesFromDirExt2(dir, mask, exact, first, false);
    SleepTimeout(seconds, milliseconds);
    GetListFilesFromDirExt2(dir, mask, exact, second, false);
    // The second listing indexed by the names' CRC-32: bytes are compared
    // only where the checksums agree; the first record of a name counts.
    std::unordered_multimap<uint32_t, const QmFileAndSize*> by_crc;
    by_crc.reserve(second.size());
    for (const QmFileAndSize& r : second) by_crc.emplace(r.crc, &r);
    for (const QmFileAndSize& r : first) {
        const QmFileAndSize* found = nullptr;
        auto range = by_crc.equal_range(r.crc);
        for (auto it = range.first; it != range.second; ++it) {
            const QmFileAndSize* candidate = it->second;
            // (string equality compares the lengths before the bytes)
            if (candidate->name == r.name && (found == nullptr || candidate < found)) found = candidate;
        }
        if (found != nullptr && found->size == r.size) list.push_back(r.name);
    }
}

void qm_list_numbered_records(QmFile& file, const std::string& folder, const std::string& stem,
                              const std::string& ext, std::vector<QmFileNumExt>& records) {
    std::vector<std::string> names;
    const std::string prefix = stem + "~";
    file.OpenDir(folder);
    {
        DirGuard guard(file);
        std::string path;
        while (const char* entry = file.ReadDir()) {
            const std::string name = entry;
            if (name.size() < prefix.size() + ext.size()) continue;
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
            path.assign(folder).append(name);
            if (!file.IsFile(path)) continue;
            names.push_back(name);
        }
    }
    QmFile::CopyListFileToListNumFile(names, stem, ext, records);
}

namespace {

// Appends stem + ext when plain, then the numbered copies: highest number
// first; on a tie the one listed first; names without a number are left out.
void append_newest_first(std::vector<QmFileNumExt>& numbered, bool plain, const std::string& stem,
                         const std::string& ext, std::vector<std::string>& list) {
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const QmFileNumExt& a, const QmFileNumExt& b) { return a.num > b.num; });
    if (plain) list.push_back(stem + ext);
    for (QmFileNumExt& r : numbered) {
        if (r.num == 0) break;
        list.push_back(std::move(r.name));
    }
}

// A log as the monitor lists it and hands it to a viewer that may run as
// root: a regular file of root or this account with no other name. A second
// name may be any file of the system linked into a folder others may write.
bool own_log_entry(const struct stat& st) {
    return S_ISREG(st.st_mode) && qm_trusted_owner(st.st_uid) && st.st_nlink == 1;
}

}  // namespace

void QmFile::GetListFilesFromDir(const std::string& dir, const std::string& stem, const std::string& ext,
                                 std::vector<std::string>& list) {
    QmLadder("QmFile::GetListFilesFromDir", [&] {
        const std::string folder = Slashed(dir);
        std::vector<QmFileNumExt> numbered;
        qm_list_numbered_records(*this, folder, stem, ext, numbered);
        append_newest_first(numbered, IsFile(folder + stem + ext), stem, ext, list);
    });
}

int qm_list_own_logs(const std::string& dir, const std::string& stem, const std::string& ext,
                     std::vector<std::string>& list) {
    QmDirFd folder;
    if (const int e = folder.TryOpen(dir, false); e != 0) return e;
    QmFd copy(fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0));
    DIR* listing = copy.IsOpen() ? fdopendir(copy.Get()) : nullptr;
    if (listing == nullptr) return errno;
    copy.Release();
    bool plain = false;
    std::vector<std::string> names;
    const std::string prefix = stem + "~";
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        const bool numbered = name.size() >= prefix.size() + ext.size() &&
                              name.compare(0, prefix.size(), prefix) == 0 &&
                              name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
        if (!numbered && name != stem + ext) continue;
        // The entry itself, never what a link names: a link, a folder or
        // another account's file at a log's name is someone else's.
        struct stat st;
        if (fstatat(folder.Fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !own_log_entry(st)) continue;
        if (numbered) names.push_back(name);
        plain = plain || !numbered;
    }
    closedir(listing);
    std::vector<QmFileNumExt> records;
    QmFile::CopyListFileToListNumFile(names, stem, ext, records);
    append_newest_first(records, plain, stem, ext, list);
    return 0;
}

int qm_open_viewed(const std::string& path, QmSourceFd& out) {
    QmDirFd folder;
    std::string name;
    if (const int e = folder.TryOpenParent(path, name); e != 0) return e;
    if (const int e = out.TryOpenAt(folder, name); e != 0) return e;
    if (out.ViaLink() || !own_log_entry(out.Stat())) {
        out.Close();
        return EPERM;
    }
    return 0;
}

namespace {

std::atomic<QmSealedCopyFunc> g_sealed_copy_begun{nullptr};

// How far past the bound's cut a line end is looked for.
constexpr size_t kCutLook = 64 * 1024;

// Where the part of a file of size bytes that a viewer's copy holds begins:
// 0 within QM_VIEWED_MOST; else where its last QM_VIEWED_MOST bytes begin,
// moved on to the next record (the byte after a line end) when one begins
// within kCutLook, else to the next character (past the UTF-8 continuation
// bytes at the cut, three at most), so that the copy never starts halfway
// through a character.
uint64_t ViewedFrom(int fd, uint64_t size) {
    if (size <= QM_VIEWED_MOST) return 0;
    const uint64_t cut = size - QM_VIEWED_MOST;
    // From the byte before the cut: a record that begins at the cut is kept.
    std::string piece(kCutLook, '\0');
    ssize_t got;
    do {
        got = pread(fd, piece.data(), piece.size(), static_cast<off_t>(cut - 1));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return cut;
    piece.resize(static_cast<size_t>(got));
    if (const size_t end = piece.find('\n'); end != std::string::npos) return cut + end;
    size_t skip = 0;
    while (skip < 3 && 1 + skip < piece.size() && (static_cast<unsigned char>(piece[1 + skip]) & 0xC0) == 0x80) ++skip;
    return cut + skip;
}

}  // namespace

void QmSetSealedCopyBegun(QmSealedCopyFunc func) { g_sealed_copy_begun = func; }

int qm_sealed_copy(const QmSourceFd& file, QmFd& out) {
    // Named after the file, as a viewer's title shows it ("/memfd:NAME"); the
    // kernel takes 249 bytes of a name at most.
    const std::string& path = file.Path();
    const std::string name = path.substr(path.rfind('/') + 1).substr(0, 200);
    QmFd copy(memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy.IsOpen()) return errno;
    // The file as it was when the copy began: its size now says how far it
    // is copied, so a log still written to, faster than it is copied, ends
    // the copy all the same. Of a longer log the copy holds the last part,
    // after a line that says how much of its start was left out.
    struct stat st;
    if (fstat(file.Fd(), &st) != 0) return errno;
    const uint64_t size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    const uint64_t from = ViewedFrom(file.Fd(), size);
    if (from > 0) {
        const std::string line = "Показаны последние " + std::to_string(QM_VIEWED_MOST >> 20) +
                                 " МиБ файла; пропущены первые " + std::to_string(from) + " байт\n";
        if (const int e = qm_write_all(copy.Get(), line.data(), line.size()); e != 0) return e;
    }
    if (const QmSealedCopyFunc begun = g_sealed_copy_begun.load(); begun != nullptr) {
        if (const int e = begun(); e != 0) return e;
    }
    // Only the data extents: a sparse log costs the copy no more memory
    // than the data it holds.
    if (lseek(file.Fd(), static_cast<off_t>(from), SEEK_SET) < 0) return errno;
    try {
        QmErr err;
        qm_copy_fd(err, file.Fd(), copy.Get(), path, "/memfd:" + name, size - from);
    } catch (const QmErr& err) {
        return err.err_code != 0 ? err.err_code : EIO;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    if (fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return errno;
    out = std::move(copy);
    return 0;
}

uint32_t QmFile::GetMaxNameNExtFromDir(const std::string& dir, const std::string& stem, const std::string& ext,
                                       std::string& name) {
    return QmLadder("QmFile::GetMaxNameNExtFromDir", [&] {
        name.clear();
        std::vector<QmFileNumExt> numbered;
        qm_list_numbered_records(*this, Slashed(dir), stem, ext, numbered);
        // The highest number; on a tie the one listed first.
        uint32_t best = 0;
        for (const QmFileNumExt& r : numbered) {
            if (r.num > best) {
                best = r.num;
                name = r.name;
            }
        }
        return best;
    });
}

void QmFile::CopyListFileToListNumFile(const std::vector<std::string>& names, const std::string& stem,
                                       const std::string& ext, std::vector<QmFileNumExt>& list) {
    list.clear();
    list.reserve(names.size());
    for (const std::string& n : names) {
        QmFileNumExt record;
        record.name = n;
        record.num = GetNumberFromFileName(n, stem, ext);
        list.push_back(std::move(record));
    }
}

uint32_t QmFile::GetMaxNumFromListNumFile(const std::vector<QmFileNumExt>& list) {
    uint32_t best = 0;
    for (const QmFileNumExt& r : list) best = std::max(best, r.num);
    return best;
}

void QmFile::DelListFilesExt(std::vector<std::string>& list, const std::string& ext, bool exact) {
    QmLadder("QmFile::DelListFilesExt",
             [&] { FilterFromEnd(list, [&](const std::string& n) { return !IsFileExt(n, ext, exact); }); });
}

void QmFile::DelWithoutDetachedSign(std::vector<std::string>& list, const std::string& sign_ext,
                                    const std::string& dir) {
    QmLadder("QmFile::DelWithoutDetachedSign", [&] {
        const std::string folder = Slashed(dir);
        FilterFromEnd(list, [&](const std::string& n) { return IsFile(folder + n + sign_ext); });
    });
}

void QmFile::DelNotRenamedFiles(const std::string& dir, std::vector<std::string>& list) {
    QmLadder("QmFile::DelNotRenamedFiles", [&] {
        const std::string folder = Slashed(dir);
        FilterFromEnd(list, [&](const std::string& n) { return IsRenamedFile(folder + n); });
    });
}

void QmFile::DelNullSizeFilesFromList(const std::string& dir, std::vector<std::string>& list) {
    QmLadder("QmFile::DelNullSizeFilesFromList", [&] {
        const std::string folder = Slashed(dir);
        FilterFromEnd(list, [&](const std::string& n) { return SizeFile(folder + n) > 0; });
    });
}

void QmFile::DelFilesFromDir(const std::string& dir, const std::vector<std::string>& list) {
    QmLadder("QmFile::DelFilesFromDir", [&] {
        const std::string folder = Slashed(dir);
        for (const std::string& n : list) RemoveFile(folder + n);
    });
}

void QmFile::DelFilesFromDirExt(const std::string& dir, const std::vector<QmFileNumExt>& list) {
    QmLadder("QmFile::DelFilesFromDirExt", [&] {
        const std::string folder = Slashed(dir);
        for (const QmFileNumExt& r : list) RemoveFile(folder + r.name);
    });
}

void QmFile::DelAllFilesFromDir(const std::string& dir) {
    QmLadder("QmFile::DelAllFilesFromDir", [&] {
        std::vector<std::string> names;
        GetListFilesFromDirExt(dir, "*", true, names, false);
        DelFilesFromDir(dir, names);
    });
}
