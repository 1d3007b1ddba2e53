#pragma once
// Searches over a profile's admission, queue and client lists, and the
// admission of a certificate's owner (read by qm_cert_owner.h).

#include <cstdint>
#include <string>
#include <vector>

#include "qm_model.h"
#include "qm_owner.h"

// Mask searches of the list editors: the next entry after `position` (-1:
// from the first) whose field matches the mask ("*", "?", letters without
// case). True and the entry's index in `position`; false leaves it alone.
bool find_num_in_admit(const std::vector<QmAdmit>& list, const std::string& mask, int32_t& position);
bool find_num_in_queue(const std::vector<QmQueue>& list, const std::string& mask, int32_t& position);
bool find_num_in_allow(const std::vector<QmAllow>& list, const std::string& mask, int32_t& position);

// An owner text as admission tells owners apart: two texts name the same
// owner when their forms here are equal (the texts without regard to letter
// case). Whatever else must tell one owner from another (a takeover by the
// same client) goes by it too.
std::string admitted_subject_key(const std::string& subject);
bool same_admitted_subject(const std::string& a, const std::string& b);

// Admission lookup: the first entry whose key (`crc`) equals the key of the
// subject and whose subject names the same owner (same_admitted_subject).
bool find_subject_in_admit(const std::vector<QmAdmit>& list, const std::string& subject, uint64_t& index);

// Admission of a presented certificate. A list entry is the owner text,
// joined without escapes; an entry admits the owner only when it reads as
// exactly the owner's own attributes: the texts are equal (the key first,
// then without regard to letter case) and no value of the owner reads like a
// boundary, so the entry splits into attributes at the owner's boundaries
// and nowhere else.
bool find_owner_in_admit(const std::vector<QmAdmit>& list, const QmOwner& owner, uint64_t& index);
