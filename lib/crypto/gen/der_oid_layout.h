#pragma once
// Where the rows of the object table come from: shared by the generator of
// der_oid_table.inc and the test that checks the table against libcrypto.

#include <openssl/objects.h>

#include <string>

// The dotted text of a registry object ("" when it has none).
inline std::string dotted_of(const ASN1_OBJECT* o) {
    char buf[256];
    return OBJ_obj2txt(buf, sizeof buf, o, 1) > 0 ? std::string(buf) : std::string();
}

// Where registry object `nid` lands, or -1 when it is left out.
inline int row_of_registry(int nid) {
    if (nid == 102 || (nid >= 805 && nid <= 854)) return -1;
    if (nid <= 804) return nid;
    if (nid <= 911) {
        int r = 805 + (nid - 855);
        return r >= 846 ? r + 1 : r;
    }
    return 1022 + (nid - 912);
}

// Rows without names, number and bytes.
inline bool is_empty_row(int r) {
    switch (r) {
    case 102: case 118: case 350: case 511: case 772: case 774: case 775: case 846: case 924:
    case 935: case 936: case 937: case 938: case 939: case 940: case 941: case 943: return true;
    default: return false;
    }
}

// Rows of our own arc.
inline bool is_private_row(int r) { return (r >= 907 && r <= 949 && !is_empty_row(r)) || r == 1087; }

// Rows that hold registry objects.
inline bool is_registry_row(int r) { return (r >= 1 && r <= 862) || (r >= 1022 && r <= 1067); }
