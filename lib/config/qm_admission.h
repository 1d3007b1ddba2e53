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

// The owner text of a DER certificate (the peer's after a handshake, or a
// certificate file's); throws QmErr when it cannot be read or has none.
std::string get_subject_from_der_cert(const std::vector<uint8_t>& der);
std::string get_subject_from_parsed_cert(std::string path);
