#pragma once
// Searches over a profile's admission, queue and client lists, and the owner
// (subject) text of a DER certificate as the admission lists store it.

#include <cstdint>
#include <string>
#include <vector>

#include "qm_model.h"

// Mask searches of the list editors: the next entry after `position` (-1:
// from the first) whose field matches the mask ("*", "?", letters without
// case). True and the entry's index in `position`; false leaves it alone.
bool find_num_in_admit(const std::vector<QmAdmit>& list, const std::string& mask, int32_t& position);
bool find_num_in_queue(const std::vector<QmQueue>& list, const std::string& mask, int32_t& position);
bool find_num_in_allow(const std::vector<QmAllow>& list, const std::string& mask, int32_t& position);

// Admission lookup: the first entry whose key (`crc`) equals the key of the
// subject and whose subject equals it without regard to letter case.
bool find_subject_in_admit(const std::vector<QmAdmit>& list, const std::string& subject, uint64_t& index);

// The owner of a certificate that a peer presents: its subject attributes in
// the order of the owner text (the last one encoded first), each with the
// type's short name (dotted when the object table lacks it), and that text.
struct QmOwnerAttr {
    std::string type;
    std::string value;
};
struct QmOwner {
    std::vector<QmOwnerAttr> attrs;
    std::string text;  // as shown, printed and stored in the lists

    // A value in which a "," is followed by an "=" before the next "," (or
    // the value's end) reads like an attribute boundary: "CN=a,O=b" could be
    // one attribute or two. Such an owner is never admitted.
    bool Ambiguous() const;
    // The owner for refusals: "\" and "," inside values escaped with "\".
    std::string Escaped() const;
};

// Admission of a presented certificate. A list entry is the owner text,
// joined without escapes; an entry admits the owner only when it reads as
// exactly the owner's own attributes: the texts are equal (the key first,
// then without regard to letter case) and no value of the owner reads like a
// boundary, so the entry splits into attributes at the owner's boundaries
// and nowhere else.
bool find_owner_in_admit(const std::vector<QmAdmit>& list, const QmOwner& owner, uint64_t& index);

// The owner of a DER certificate; throws QmErr as get_subject_from_der_cert.
QmOwner get_owner_from_der_cert(const std::vector<uint8_t>& der);

// The owner text of a DER certificate (the peer's after a handshake, or a
// certificate file's); throws QmErr when it cannot be read or has none.
std::string get_subject_from_der_cert(const std::vector<uint8_t>& der);
std::string get_subject_from_parsed_cert(std::string path);
