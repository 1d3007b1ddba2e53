#pragma once
// The object table of the DER parser: object identifiers with their short and
// long names, compiled in (der_oid_table.inc is generated, see gen/).

#include <cstdint>

struct der_oid_row {
    const char* sn;      // nullptr in the rows without names
    const char* ln;
    uint32_t number;     // the row's own number; 0 in the empty rows
    uint32_t der_len;    // content bytes of the identifier; 0 when it has none
    const uint8_t* der;
    uint32_t flags;      // always 0
};

inline constexpr uint32_t DER_OID_TABLE_SIZE = 1090;
extern const der_oid_row der_oid_table[DER_OID_TABLE_SIZE];

// Row numbers that the certificate model looks up.
inline constexpr uint32_t DER_NID_SUBJECT_KEY_ID = 82;
inline constexpr uint32_t DER_NID_KEY_USAGE = 83;
inline constexpr uint32_t DER_NID_PRIVATE_KEY_USAGE_PERIOD = 84;
inline constexpr uint32_t DER_NID_SUBJECT_ALT_NAME = 85;
inline constexpr uint32_t DER_NID_BASIC_CONSTRAINTS = 87;
inline constexpr uint32_t DER_NID_CERTIFICATE_POLICIES = 89;
inline constexpr uint32_t DER_NID_EXT_KEY_USAGE = 126;
inline constexpr uint32_t DER_NID_PREV_CERT_LINK = 923;
