// QmFile: storing a file under a name that may already exist in the target
// folder, as the same-name mode says: "REPLACE" overwrites, "ERROR" refuses,
// "ADD_NUM" (and any other text) stores it as the next free stem~N.ext.
// Copies may go into year/month/day folders, take their ".p7d" companion,
// and keep a set number of older versions as numbered copies.
//
// The target folder is often one that other accounts write to (people drop
// and collect files there): it is opened once by the walk from "/", the date
// folders below it are walked one level at a time without following a link,
// every copy is written to a temporary file of its own and takes its name
// only when complete, and the name must hold that file afterwards. The
// copy's name is a bare name in that folder: one with "/", "." or ".." is
// refused before anything is made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_fd_inner.h"
#include "file_numbered.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_numbered.h"

namespace {

constexpr const char* kReplace = "REPLACE";
constexpr const char* kSameErrorTag = "ERROR";
// The numbered copies stem~N.ext of the folder that are versions
// (qm_list_versions): in a folder that others may write only the service's
// own entries (root's or its account's) with no other name count: anyone
// there may give a file of theirs such a name, and it is neither a version
// of ours nor a reason to remove one.
void ListNumbered(const QmDirFd& dir, const std::string& stem, const std::string& ext,
                  std::vector<QmFileNumExt>& records, std::vector<QmFileNumExt>& linked) {
    const int e = qm_list_versions(dir, stem, ext, records, &linked);
    if (e == 0) return;
    QmErr err;
    err.mess_1 = "Ошибка функции открытия каталога";
    err.func_1 = "OpenDir";
    err.str_param = dir.Path();
    qm_fail(err, "Ошибка открытия каталога", "opendir", e);
}

// A name that stands for one entry of the folder it is given for: no "/"
// (a way through folders, whoever made them), not "." nor "..", not empty.
bool IsBareName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A non-folder under name in the folder (links followed), as IsFile sees it.
bool IsFileIn(const QmDirFd& dir, const std::string& name) {
    struct stat st;
    return fstatat(dir.Fd(), name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode);
}

// The error of a copy: the headline of CopyLongFile (data) or CopyFile
// (companion), with the source and the target.
QmErr CopyErr(const char* func, const std::string& source, const std::string& target) {
    QmErr err;
    err.mess_1 = "Ошибка копирования файла";
    err.func_1 = func;
    err.str_param = source;
    err.ext_param = target;
    return err;
}

void OpenSource(QmErr& err, QmSourceFd& in, const std::string& path) {
    const int e = in.TryOpen(path);
    if (e == 0) return;
    err.opt_param = "O_RDONLY";
    qm_fail_source(err, in, e);
}

// One call of CopySameFile: its source, the folder it copies into, and the
// steps of the copy. Every step leaves the names in the folder as they were
// and nothing of ours there when it fails.
struct SameCopy {
    QmErr err;  // the headline of CopySameFile
    std::string source_dir;
    std::string name;
    std::string source;  // source_dir + name
    QmDirFd target;
    bool with_sign = false;
    bool check_size = false;
    uint64_t size = 0;

    // The folder copied into, as the walk from "/" reaches base_path, with
    // its year/month/day folders below it when dated (made as needed, never
    // through a link).
    void OpenTarget(const std::string& base_path, bool dated) {
        QmDirFd base;
        {
            QmErr open_err = CopyErr("CopyLongFile", source, base_path + name);
            QmWalkFail fail;
            if (const int e = base.TryOpen(base_path, false, &fail); e != 0) {
                open_err.opt_param = "O_RDONLY|O_DIRECTORY|O_NOFOLLOW";
                qm_fail_walk(open_err, e, fail, "Ошибка открытия каталога", "open");
            }
        }
        if (!dated) {
            target = base.OpenBelow(err, "", false);
            return;
        }
        std::string folders;
        QmFile::AddYearMonDayToDir(folders, true, true, true);
        QmErr walk;
        walk.mess_1 = "Ошибка функции создания директории";
        walk.func_1 = "CopySameFile";
        target = base.OpenBelow(walk, folders, true);
    }

    // The data file (or its companion) into a finished temporary file.
    QmFd CopyData(std::string& tmp) const {
        QmErr cerr = CopyErr("CopyLongFile", source, target.PathOf(name));
        QmSourceFd in;
        OpenSource(cerr, in, source);
        cerr.str_param = source;
        return qm_copy_to_temp(cerr, in.Fd(), source, target, name, tmp, check_size, size, false);
    }
    QmFd CopySign(std::string& tmp) const {
        QmErr serr = CopyErr("CopyFile", source + ".p7d", target.PathOf(name + ".p7d"));
        QmSourceFd in;
        OpenSource(serr, in, source + ".p7d");
        serr.str_param = source + ".p7d";
        return qm_copy_to_temp(serr, in.Fd(), source + ".p7d", target, name + ".p7d", tmp, false, 0, false);
    }

    // A finished temporary file closed (a delayed write error shows here):
    // the file it is, or a failure. held keeps its lock until it has its
    // name (or is gone), so that no sweep takes it meanwhile.
    struct stat Finish(QmFd& out, const std::string& tmp, const char* func, const std::string& from,
                       QmFd& held) const {
        struct stat st;
        int e = fstat(out.Get(), &st) == 0 ? 0 : errno;
        held.Reset(fcntl(out.Get(), F_DUPFD_CLOEXEC, 0));
        if (e == 0) e = out.Close();
        if (e == 0) return st;
        out.Reset();
        target.Discard(tmp, st, held.Get());
        QmErr cerr = CopyErr(func, from, target.PathOf(tmp));
        cerr.str_param = target.PathOf(tmp);
        qm_fail(cerr, "Ошибка записи данных в файл", "close", e);
    }

    // The numbered name a copy under "ADD_NUM" is meant for, found before
    // the copy is made (qm_free_numbered_name); a search that finds none
    // fails the copy with its cause, nothing copied.
    std::string FreeName() const {
        std::string free_name;
        QmBelowNewest below;
        const int e = qm_free_numbered_name(target, name, free_name, &below);
        if (e == 0) return free_name;
        QmErr serr = err;
        serr.opt_param = source_dir;
        serr.str_param = target.Path();
        serr.ext_param = name;
        // No number left above the newest version: the record names it.
        if (below.below && !below.top.empty()) serr.ext_2_param = target.PathOf(below.top);
        if (e == EEXIST) qm_fail(serr, "Нет свободного номера для имени файла", "qm_free_numbered_name");
        qm_fail(serr, "Ошибка формирования имени файла", "qm_free_numbered_name", e);
    }

    // The failure of "ERROR" on a name that is taken.
    [[noreturn]] void FailTaken() const {
        QmErr taken = err;
        taken.mess_2 = "Файл с таким именем уже существует в каталоге назначения";
        taken.func_2 = "(mode_same == ERROR)";
        taken.opt_param = source_dir;
        taken.str_param = target.Path();
        taken.ext_param = name;
        throw taken;
    }

    // Places the data file (and its companion when sign_tmp is set) under
    // the name that the mode chooses, the companion claimed together with
    // the data's name (qm_place_pair): the name taken. held and sign_held
    // hold the two files (Finish).
    std::string Place(const std::string& tmp, const struct stat& st, std::string* sign_tmp,
                      const struct stat* sign_st, const std::string& how, int held, int sign_held) const {
        std::string taken = name;
        const int e = sign_tmp == nullptr ? qm_place_same(target, tmp, st, name, how, taken)
                                          : qm_place_pair(target, tmp, st, *sign_tmp, *sign_st, name, how, taken);
        if (e == 0) return taken;
        // Each as the file written, wherever it stands (a swap caught by the
        // placement took that one away already).
        target.Discard(tmp, st, held);
        if (sign_tmp != nullptr) target.Discard(*sign_tmp, *sign_st, sign_held);
        if (e == EEXIST && how == kSameErrorTag) FailTaken();
        QmErr perr = CopyErr("CopyLongFile", source, target.PathOf(taken));
        qm_fail_if_refused(perr, e, "renameat");
        perr.str_param = target.PathOf(tmp);
        perr.opt_param = target.PathOf(taken);
        if (e == ESTALE) qm_fail(perr, QM_REPLACED_TEXT, "fstatat");
        qm_fail(perr, "Ошибка переименования файла", "renameat", e);
    }

    // Runs the step that must come before the copy takes its name (nothing
    // when there is none); when it fails, the finished temporary files go.
    void Ready(const std::function<void()>& before_place, const std::string& tmp, const struct stat& st,
               const std::string* sign_tmp, const struct stat* sign_st, int held, int sign_held) const {
        if (!before_place) return;
        try {
            before_place();
        } catch (...) {
            target.Discard(tmp, st, held);
            if (sign_tmp != nullptr) target.Discard(*sign_tmp, *sign_st, sign_held);
            throw;
        }
    }

    // The whole copy, stored as how says; stored receives the name taken.
    // before_place runs once the copy is complete, right before it takes
    // its name; born, when given, receives the birth of the data's file.
    void Store(const std::string& how, std::string& stored, const std::function<void()>& before_place = nullptr,
               int64_t* born = nullptr) const {
        std::string tmp;
        QmFd out = CopyData(tmp);
        QmFd held, sign_held;
        const struct stat st = Finish(out, tmp, "CopyLongFile", source, held);
        if (born != nullptr) *born = qm_birth_of(held.Get(), "");
        if (!with_sign) {
            Ready(before_place, tmp, st, nullptr, nullptr, held.Get(), -1);
            stored = Place(tmp, st, nullptr, nullptr, how, held.Get(), -1);
            return;
        }
        std::string sign_tmp;
        QmFd sign_out;
        try {
            sign_out = CopySign(sign_tmp);
        } catch (...) {
            // A companion that cannot be read fails the copy after the data
            // file has been stored, as without a claim of both.
            Ready(before_place, tmp, st, nullptr, nullptr, held.Get(), -1);
            stored = Place(tmp, st, nullptr, nullptr, how, held.Get(), -1);
            throw;
        }
        struct stat sign_st;
        try {
            sign_st = Finish(sign_out, sign_tmp, "CopyFile", source + ".p7d", sign_held);
        } catch (...) {
            target.Discard(tmp, st, held.Get());
            throw;
        }
        Ready(before_place, tmp, st, &sign_tmp, &sign_st, held.Get(), sign_held.Get());
        stored = Place(tmp, st, &sign_tmp, &sign_st, how, held.Get(), sign_held.Get());
    }

    // A rotation, planned before anything moves: the number from which the
    // version in place looks for its own (past every numbered copy
    // counted), the copies counted, and how many of the oldest go once it
    // has joined them; where the folder was listed, the service's own files
    // that no version is only for a second name (linked, a bounded number);
    // the versions this process made that have a second name now (aside:
    // not counted, they keep their place among those made); where the plan
    // comes from the family's memory, those made here that are no longer
    // at their names (strayed: renamed or removed by another account, not
    // counted until a listing finds them, they keep their place too); the
    // number of copies kept.
    struct Rotation {
        uint32_t next = 1;
        std::vector<QmFileNumExt> counted;
        size_t drop = 0;
        bool listed = false;
        std::vector<QmMadeVersion> linked;
        std::vector<QmMadeVersion> aside;
        std::vector<QmMadeVersion> strayed;
        size_t kept = 0;
    };
    Rotation PlanRotation(int32_t kept) const {
        Rotation plan;
        if (!Remembered(plan)) ListRotation(plan);
        plan.kept = static_cast<size_t>(kept);
        // Past the last number (a version at 2147483647) the claim takes a
        // free one below the newest, and says so.
        plan.next = QmFile::GetMaxNumFromListNumFile(plan.counted) + 1;
        const size_t total = plan.counted.size() + 1;
        if (total > static_cast<size_t>(kept)) plan.drop = total - static_cast<size_t>(kept);
        return plan;
    }

    // Whether v is the file a (device and inode) is.
    static bool SameMade(const QmMadeVersion& a, const QmMadeVersion& v) {
        return a.ino != 0 && a.dev == v.dev && a.ino == v.ino;
    }
    static bool AnySame(const std::vector<QmMadeVersion>& list, const QmMadeVersion& v) {
        return std::any_of(list.begin(), list.end(), [&](const QmMadeVersion& a) { return SameMade(a, v); });
    }

    // The copies to count from a listing of the folder: the service's own
    // files with a second name are the versions made here set aside (their
    // place kept) or, a bounded number of them, files to look at again. A
    // version made here that the listing does not find is not forgotten
    // (KeptInOrder): it may be back under a name of the family later.
    void ListRotation(Rotation& plan) const {
        std::string stem, ext;
        QmFile::SplitFileNameToNameAndExt(name, stem, ext);
        QmFamily family = qm_family_recall(target, name, "");
        family.relist_versions = false;
        family.copies_since_listing = 0;
        qm_family_keep(target, name, "", family);
        std::vector<QmFileNumExt> linked;
        ListNumbered(target, stem, ext, plan.counted, linked);
        plan.listed = true;
        for (const QmFileNumExt& each : linked) {
            const QmMadeVersion v = Made(each.name);
            if (AnySame(family.versions, v)) {
                plan.aside.push_back(v);
            } else if (plan.linked.size() < QM_FAMILY_LINKED_KEPT) {
                plan.linked.push_back(v);
            }
        }
    }

    // The copies to count from the family's memory, without a listing (the
    // cost of a copy does not grow with what others put in the folder):
    // the versions this process knows of that still are the files they
    // were, and the files of its own it saw with a second name, once that
    // is gone (they count as made before its own, as the numbers tell); a
    // version made here with a second name now is set aside, not counted.
    // False where it knows none yet (the folder is listed: the first copy
    // of the family, or one after a restart), where a claim met a version
    // of the service's own it did not make, or where a version made here is
    // no longer at its name and the family's last listing is
    // QM_FAMILY_COPIES_PER_STRAY_LISTING copies ago: only a listing finds
    // the name another account gave it, and until one does it strays
    // (neither counted nor forgotten: its file may be under another name),
    // so that one who renames every copy makes few copies pay a listing.
    bool Remembered(Rotation& plan) const {
        QmFamily family = qm_family_recall(target, name, "");
        if (!family.versions_known || family.relist_versions) return false;
        if (family.copies_since_listing < UINT32_MAX) ++family.copies_since_listing;
        const bool shared = qm_fd_inner::OthersMayWrite(target.Fd());
        Rotation found;
        std::vector<QmMadeVersion> linked;
        for (const QmMadeVersion& v : family.versions) LookAt(v, true, shared, found, linked);
        for (const QmMadeVersion& v : family.linked) LookAt(v, false, shared, found, linked);
        if (!found.strayed.empty() && family.copies_since_listing >= QM_FAMILY_COPIES_PER_STRAY_LISTING) return false;
        family.linked = std::move(linked);
        qm_family_keep(target, name, "", family);
        plan = std::move(found);
        return true;
    }

    // Where the version v the family remembers stands, for a plan from the
    // family's memory: still the file it was at its name, it is counted,
    // unless others may write the folder and it has another name there (a
    // file someone linked is no version to remove, until that name goes:
    // a version made here is set aside, a file of our own not made here
    // stays in linked). Gone from its name or another file there, a
    // version made here strays; a file not made here is forgotten.
    void LookAt(const QmMadeVersion& v, bool made_here, bool shared, Rotation& plan,
                std::vector<QmMadeVersion>& linked) const {
        struct stat st;
        if (fstatat(target.Fd(), v.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != v.dev ||
            st.st_ino != v.ino || !S_ISREG(st.st_mode)) {
            if (made_here) plan.strayed.push_back(v);
            return;
        }
        if (shared && st.st_nlink > 1) {
            (made_here ? plan.aside : linked).push_back(v);
            return;
        }
        plan.counted.push_back({v.name, v.num});
    }

    // The version in place becomes the newest numbered copy: the first free
    // number from the planned one on (qm_claim_numbered: a link, a folder or
    // another account's entry there is passed over, and so is a number
    // another writer takes meanwhile; where others may write, above every
    // version of the service's own, those with a second name included).
    // Where none is left above the newest version, a free one below it,
    // told once (qm_tell_below_newest). The version it made.
    QmMadeVersion RotateAside(uint32_t n) const {
        std::string rotated;
        QmBelowNewest below;
        const int e = qm_claim_numbered(
            target, name, n, [&](const std::string& cand) { return target.MoveOwn(name, cand); }, rotated, "",
            &below);
        if (e == 0) {
            qm_tell_below_newest(target, below, rotated);
            return Made(rotated);
        }
        QmErr rerr;
        rerr.mess_1 = "Ошибка функции переименования файла";
        rerr.func_1 = "RenameFile";
        qm_fail_if_refused(rerr, e, "rename");
        if (e == EEXIST) {
            // No number free at all: the version in place stays, and no
            // older one goes. The record names the newest version when no
            // number was left above it, else the last name tried.
            rerr.str_param = target.PathOf(name);
            if (below.below && !below.top.empty()) {
                rerr.opt_param = target.PathOf(below.top);
            } else if (!rotated.empty()) {
                rerr.opt_param = target.PathOf(rotated);
            }
            qm_fail(rerr, "Нет свободного номера для версии файла", "rename", e);
        }
        qm_throw_rename_error(target.PathOf(name), target.PathOf(rotated.empty() ? name : rotated), e);
    }

    // The version named numbered in the folder: its number and the file it
    // is now (device and inode 0 where it cannot be looked at); born, when
    // given, receives when that file was made (qm_birth_of).
    QmMadeVersion Made(const std::string& numbered, int64_t* born = nullptr) const {
        std::string stem, ext;
        QmFile::SplitFileNameToNameAndExt(name, stem, ext);
        QmMadeVersion made{numbered, QmFile::GetNumberFromFileName(numbered, stem, ext), 0, 0};
        const int64_t birth = qm_birth_of(target.Fd(), numbered, &made.dev, &made.ino);
        if (born != nullptr) *born = birth;
        return made;
    }

    // The copies the plan counted that the process does not know by their
    // files, the first made first, once the version in place has taken the
    // number taken. Where others may write the folder, and the file system
    // keeps when each file was made, their births tell it: the numbers are
    // what another account fills around or swaps, the birth of a file of
    // the service's own nobody sets (the copies a process makes of a family
    // are born one after the other: qm_wait_past_birth). Copies born at the
    // same time, all of them where no birth is kept, and every copy of a
    // folder only the service writes, go as the numbers tell it (what a
    // process that just started knows there): a copy whose name holds no
    // number first (none of the service's numbering); then by number, those
    // above the number taken before those below it. While a number above
    // the newest copy is free, the version in place takes it, and the
    // numbers alone tell the order; once none is, it takes a free one below
    // the newest (the first free one above the highest copy that has one
    // free above it), and every copy made from then on does too, in order:
    // those still above it were all made before.
    void OldestFirst(std::vector<std::pair<QmMadeVersion, int64_t>>& counted, uint32_t taken) const {
        const bool by_birth =
            qm_fd_inner::OthersMayWrite(target.Fd()) &&
            std::none_of(counted.begin(), counted.end(), [](const auto& c) { return c.second == 0; });
        const auto rank = [taken](uint32_t num) { return num == 0 ? 0 : num > taken ? 1 : 2; };
        std::stable_sort(counted.begin(), counted.end(), [&](const auto& a, const auto& b) {
            if (by_birth && a.second != b.second) return a.second < b.second;
            return rank(a.first.num) != rank(b.first.num) ? rank(a.first.num) < rank(b.first.num)
                                                          : a.first.num < b.first.num;
        });
    }

    // The copies the plan counted, the first made first. Those this process
    // made (the family's memory: the order it made them in, whatever
    // numbers others steered them to or names they were given, told by the
    // file each is) come last, in that order; those it did not make (found
    // by its first listing since it started or forgot the family, or made
    // by another process) come before them (OldestFirst).
    std::vector<QmMadeVersion> Ordered(const Rotation& plan, const QmFamily& family, uint32_t taken) const {
        std::vector<std::pair<QmMadeVersion, int64_t>> unknown;
        std::vector<QmMadeVersion> met(family.versions.size());
        for (const QmFileNumExt& counted : plan.counted) {
            int64_t born = 0;
            const QmMadeVersion now = Made(counted.name, &born);
            const auto at = std::find_if(family.versions.begin(), family.versions.end(),
                                         [&](const QmMadeVersion& v) { return SameMade(now, v); });
            if (!family.versions_known || at == family.versions.end()) {
                unknown.emplace_back(QmMadeVersion{counted.name, counted.num, now.dev, now.ino}, born);
            } else {
                met[static_cast<size_t>(at - family.versions.begin())] = {counted.name, counted.num, now.dev, now.ino};
            }
        }
        OldestFirst(unknown, taken);
        std::vector<QmMadeVersion> order;
        for (const auto& u : unknown) order.push_back(u.first);
        for (const QmMadeVersion& v : met) {
            if (v.ino != 0) order.push_back(v);
        }
        return order;
    }

    // The versions the family's memory holds once the gone oldest of order
    // are removed, oldest first: those of order left that it did not make,
    // then those it made, in the order it made them (those the plan did not
    // count at their place: set aside, strayed, or not found by a listing,
    // which may have met one between two names), then made. A version
    // made here whose file made now is was removed (its inode given
    // again): it is gone. Past QM_FAMILY_STRAYS_PAST_KEPT more than the
    // copies kept, the oldest of those not at their names are forgotten.
    static std::vector<QmMadeVersion> KeptInOrder(const Rotation& plan, const QmFamily& family,
                                                  const std::vector<QmMadeVersion>& order, size_t gone,
                                                  const QmMadeVersion& made) {
        const std::vector<QmMadeVersion> left(order.begin() + static_cast<std::ptrdiff_t>(gone), order.end());
        // Each version kept, and whether it is no longer at its name.
        std::vector<std::pair<QmMadeVersion, bool>> kept;
        for (const QmMadeVersion& v : left) {
            if (!family.versions_known || !AnySame(family.versions, v)) kept.emplace_back(v, false);
        }
        for (const QmMadeVersion& v : family.versions) {
            const auto at =
                std::find_if(left.begin(), left.end(), [&](const QmMadeVersion& l) { return SameMade(l, v); });
            if (family.versions_known && at != left.end()) {
                kept.emplace_back(*at, false);
            } else if (v.ino != 0 && !AnySame(order, v)) {
                kept.emplace_back(v, !AnySame(plan.aside, v));
            }
        }
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&](const std::pair<QmMadeVersion, bool>& k) { return SameMade(k.first, made); }),
                   kept.end());
        const size_t bound = plan.kept + QM_FAMILY_STRAYS_PAST_KEPT;
        size_t over = kept.size() + 1 > bound ? kept.size() + 1 - bound : 0;
        std::vector<QmMadeVersion> versions;
        for (const auto& [v, strayed] : kept) {
            if (strayed && over > 0) {
                --over;
                continue;
            }
            versions.push_back(v);
        }
        versions.push_back(made);
        return versions;
    }

    // The oldest copies the plan counted go, only once the copy has its
    // name (the version in place having become made); the family's memory
    // then holds the copies kept and made last, and born, the birth of the
    // copy's file (0: none known).
    void DropOld(const Rotation& plan, const QmMadeVersion& made, int64_t born) const {
        QmFamily family = qm_family_recall(target, name, "");
        const std::vector<QmMadeVersion> order = Ordered(plan, family, made.num);
        // What stays of order from the first not removed on, and made.
        if (plan.listed) family.linked = plan.linked;
        if (born != 0) family.newest_birth = born;
        const auto remember = [&](size_t gone) {
            family.versions = KeptInOrder(plan, family, order, gone, made);
            family.versions_known = true;
            qm_family_keep(target, name, "", family);
        };
        for (size_t gone = 0; gone < plan.drop && gone < order.size(); ++gone) {
            const std::string& old = order[gone].name;
            const int e = target.Unlink(old);
            if (e == 0 || e == ENOENT) continue;
            remember(gone);
            QmErr rerr;
            rerr.mess_1 = "Ошибка функции удаления файла";
            rerr.func_1 = "RemoveFile";
            rerr.str_param = target.PathOf(old);
            qm_fail_if_refused(rerr, e, "unlink");
            qm_fail(rerr, "Ошибка удаления файла", "unlink", e);
        }
        remember(std::min(plan.drop, order.size()));
    }

    // Rotation: the copy is made complete first, the version in place then
    // becomes the newest numbered copy, the copy takes its name, and only
    // then the oldest copies beyond the kept number go. Only versions of the
    // service's own are counted, moved or removed where others may write the
    // folder, and a step that fails has removed nothing. Where others may
    // write the folder, the copy's file is born after the version in place
    // and after the copy this process made of the family before
    // (qm_wait_past_birth), however fast the copies come.
    void StoreRotating(int32_t kept, std::string& stored) const {
        Rotation plan = PlanRotation(kept);
        const bool shared = qm_fd_inner::OthersMayWrite(target.Fd());
        if (shared) {
            const int64_t before = qm_family_recall(target, name, "").newest_birth;
            qm_wait_past_birth(std::max(before, qm_birth_of(target.Fd(), name)));
        }
        QmMadeVersion made;
        int64_t born = 0;
        Store(kReplace, stored, [&] { made = RotateAside(plan.next); }, shared ? &born : nullptr);
        DropOld(plan, made, born);
    }
};

}  // namespace

void QmFile::CopySameFile(const std::string& src_dir, const std::string& dst_dir, const std::string& name,
                          std::string& stored_name, const std::string& mode, bool with_sign, bool check_size,
                          uint64_t size, bool date_dirs, bool keep_last, int32_t kept) {
    QmLadder("QmFile::CopySameFile", [&] {
        SameCopy copy;
        copy.err.mess_1 = "Ошибка функции копирования файлов";
        copy.err.func_1 = "CopySameFile";
        copy.source_dir = src_dir;
        DirAddSlash(copy.source_dir);
        copy.name = name;
        copy.source = copy.source_dir + name;
        copy.with_sign = with_sign;
        copy.check_size = check_size;
        copy.size = size;
        // The copy's name is a name in the target folder (and in the source
        // folder), never a way through folders that whoever made them chose.
        if (!IsBareName(name)) {
            QmErr bad = copy.err;
            bad.mess_2 = "Имя файла не является простым именем";
            bad.func_2 = "IsBareName";
            bad.opt_param = copy.source_dir;
            bad.str_param = dst_dir;
            bad.ext_param = name;
            throw bad;
        }
        std::string base_path = dst_dir;
        DirAddSlash(base_path);
        copy.OpenTarget(base_path, date_dirs);

        if (keep_last && kept >= 1 && IsFileIn(copy.target, name)) {
            copy.StoreRotating(kept, stored_name);
            return;
        }
        if (mode == kReplace) {
            copy.Store(kReplace, stored_name);
            return;
        }
        // Nothing is copied; the rename refuses a name taken later.
        if (mode == kSameErrorTag && IsFileIn(copy.target, name)) copy.FailTaken();
        // The name the copy is meant for is known before the copy: a failed
        // copy still tells which one it was; a search that finds no free
        // name leaves none.
        if (mode != kSameErrorTag) {
            stored_name.clear();
            stored_name = IsFileIn(copy.target, name) ? copy.FreeName() : name;
        }
        copy.Store(mode == kSameErrorTag ? kSameErrorTag : "ADD_NUM", stored_name);
    });
}
