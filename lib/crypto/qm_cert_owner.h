#pragma once
// The owner (subject) of a DER certificate: the peer's after a handshake, or
// a certificate file's that the configurator puts into an admission list.

#include <cstdint>
#include <string>
#include <vector>

#include "qm_owner.h"

// The owner of a DER certificate; throws QmErr as get_subject_from_der_cert.
QmOwner get_owner_from_der_cert(const std::vector<uint8_t>& der);

// The owner text of a DER certificate; throws QmErr when it cannot be read
// or has none.
std::string get_subject_from_der_cert(const std::vector<uint8_t>& der);
// The same for a certificate file.
std::string get_subject_from_parsed_cert(std::string path);
