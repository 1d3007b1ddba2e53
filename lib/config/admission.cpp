// Admission lookups: mask searches of the list editors and the admission of
// a certificate's owner.

#include "qm_admission.h"

#include "qm_err.h"
#include "qm_file.h"

namespace {

// The search starts after the previous hit; a position below -1 counts as
// -1, so no entry outside the list is ever read.
template <class List, class Field>
bool find_by_mask(const List& list, const std::string& mask, int32_t& position, Field field) {
    const int64_t n = int64_t(list.size());
    // Position -1 or -7 starts at 0, and 4 starts at 5. The addition is done in 64 bits, so the
    // largest int32_t cannot overflow; it just starts past the end and finds nothing.
    const int64_t start = position < 0 ? 0 : int64_t(position) + 1;
    for (int64_t i = start; i < n; ++i) {
        if (QmFile::CompareMaskUtf8(field(list[size_t(i)]), mask, false)) {
            // The position is written only on a hit, so a caller can pass the same variable back
            // to get the next one; after a miss it keeps its old value.
            position = int32_t(i);
            return true;
        }
    }
    return false;
}

}  // namespace

bool find_num_in_admit(const std::vector<QmAdmit>& list, const std::string& mask, int32_t& position) {
    return QmLadder("find_num_in_admit", [&] {
        // The explicit reference return type avoids a copy of the subject for each entry compared.
        return find_by_mask(list, mask, position, [](const QmAdmit& a) -> const std::string& { return a.subject; });
    });
}

bool find_num_in_queue(const std::vector<QmQueue>& list, const std::string& mask, int32_t& position) {
    return QmLadder("find_num_in_queue", [&] {
        return find_by_mask(list, mask, position, [](const QmQueue& q) -> const std::string& { return q.id_queue; });
    });
}

bool find_num_in_allow(const std::vector<QmAllow>& list, const std::string& mask, int32_t& position) {
    return QmLadder("find_num_in_allow", [&] {
        return find_by_mask(list, mask, position, [](const QmAllow& a) -> const std::string& { return a.name; });
    });
}

// Folds case for comparison, so both sides of a comparison must go through it.
std::string admitted_subject_key(const std::string& subject) {
    return QmLadder("admitted_subject_key", [&] { return QmFile::UpperUtf8(subject); });
}

bool same_admitted_subject(const std::string& a, const std::string& b) {
    return QmLadder("same_admitted_subject", [&] { return admitted_subject_key(a) == admitted_subject_key(b); });
}

bool find_subject_in_admit(const std::vector<QmAdmit>& list, const std::string& subject, uint64_t& index) {
    return QmLadder("find_subject_in_admit", [&] {
        // One CRC for the presented subject; texts are compared only where
        // the keys agree.
        const uint32_t key = QmFile::MakeCrc32Lower(subject);
        const std::string wanted = admitted_subject_key(subject);
        for (size_t i = 0; i < list.size(); ++i) {
            // Relies on crc having been made from the entry's subject by the same MakeCrc32Lower;
            // an entry with another value is skipped even if its text is equal. Equal CRCs prove
            // nothing alone, as different texts can share one, so the text decides.
            if (list[i].crc != key) continue;
            if (admitted_subject_key(list[i].subject) == wanted) {
                // With duplicates the lowest index wins; when nothing matches, index is left
                // untouched.
                index = i;
                return true;
            }
        }
        return false;
    });
}

bool find_owner_in_admit(const std::vector<QmAdmit>& list, const QmOwner& owner, uint64_t& index) {
    return QmLadder("find_owner_in_admit", [&] {
        // An owner without attributes, or an ambiguous one, is refused before its text is looked
        // up, so no list entry can admit it.
        if (owner.attrs.empty() || owner.Ambiguous()) return false;
        return find_subject_in_admit(list, owner.text, index);
    });
}
