// The object table and its lookups.

#include "der_oid_table.h"

#include <cstring>

#include "der_parser.h"

#include "der_oid_table.inc"

// Looks up object identifiers in the compiled table by linear search, either from content bytes to
// names or from a row number to content bytes. The first matching row wins, and the names and
// bytes handed out belong to the table, so callers must not free them. Output pointers may be null
// when a result is not wanted.
bool get_name_oid(const uint8_t* bytes, uint32_t length, const char** sn, const char** ln) {
    for (uint32_t i = 0; i < DER_OID_TABLE_SIZE; ++i) {
        const der_oid_row& row = der_oid_table[i];
        if (row.der_len != length) continue;
        if (length != 0 && std::memcmp(row.der, bytes, length) != 0) continue;
        if (sn) *sn = row.sn;
        if (ln) *ln = row.ln;
        return true;
    }
    return false;
}

static const der_oid_row* find_number(uint32_t number) {
    // Empty rows also carry the number 0, so 0 is tied to the first row and the search starts
    // behind it.
    if (number == 0) return &der_oid_table[0];
    for (uint32_t i = 1; i < DER_OID_TABLE_SIZE; ++i)
        if (der_oid_table[i].number == number) return &der_oid_table[i];
    return nullptr;
}

bool get_nid_oid(uint32_t number, const uint8_t** bytes, uint32_t* length) {
    const der_oid_row* row = find_number(number);
    if (!row) return false;
    if (bytes) *bytes = row->der;
    if (length) *length = row->der_len;
    return true;
}

bool compare_nid_oid(uint32_t number, const DER_S_OBJ_ID* id) {
    const der_oid_row* row = find_number(number);
    if (!row || !id) return false;
    return row->der_len == id->der_len && memory_compare(row->der, id->der, id->der_len);
}
