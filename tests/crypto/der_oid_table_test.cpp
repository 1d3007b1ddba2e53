// Shape of the object table and a cross-check against libcrypto's registry.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "der_build.h"
#include "der_oid_table.h"
#include "der_parser.h"
#include "gen/der_oid_layout.h"

namespace {

TEST(DerOidTable, Shape) {
    // Pins the row count, so adding or dropping a row has to be matched here.
    ASSERT_EQ(DER_OID_TABLE_SIZE, 1090u);
    EXPECT_STREQ(der_oid_table[0].sn, "UNDEF");
    EXPECT_STREQ(der_oid_table[0].ln, "undefined");
    EXPECT_EQ(der_oid_table[0].der_len, 0u);
    for (uint32_t r = 0; r < DER_OID_TABLE_SIZE; ++r) {
        const der_oid_row& row = der_oid_table[r];
        EXPECT_EQ(row.flags, 0u) << r;
        // Bytes and length must agree: a row without an encoding has a null pointer and length 0,
        // never just one of them.
        EXPECT_EQ(row.der_len == 0, row.der == nullptr) << r;
        if (is_empty_row(int(r))) {
            EXPECT_TRUE(row.sn == nullptr && row.ln == nullptr && row.number == 0 && row.der_len == 0) << r;
        } else if (r == 393 || r == 404) {
            // These two rows keep their number but have neither names nor bytes, so code that
            // prints a row's name must allow for null.
            EXPECT_TRUE(row.sn == nullptr && row.ln == nullptr && row.der_len == 0) << r;
            EXPECT_EQ(row.number, r);
        } else {
            // A row's number equals its index, which lets a number be used directly as a position
            // in the table.
            EXPECT_EQ(row.number, r) << r;
            EXPECT_TRUE(row.sn != nullptr && row.ln != nullptr) << r;
        }
    }
}

TEST(DerOidTable, LookupsByBytesAndNumber) {
    // Expected names are the table's own spelling, which ends up in the name text, as with Email.
    // The OID 1.3 has two rows, checked in the last test, and this lookup must return the one
    // named ORG.
    const struct {
        const char* dotted;
        const char* sn;
    } attrs[] = {
        {"2.5.4.3", "CN"},  {"2.5.4.4", "SN"},   {"2.5.4.5", "serialNumber"}, {"2.5.4.6", "C"},
        {"2.5.4.7", "L"},   {"2.5.4.8", "ST"},   {"2.5.4.9", "street"},       {"2.5.4.10", "O"},
        {"2.5.4.11", "OU"}, {"2.5.4.12", "T"},   {"2.5.4.13", "description"}, {"2.5.4.17", "postalCode"},
        {"2.5.4.41", "name"}, {"2.5.4.42", "GN"}, {"2.5.4.43", "initials"}, {"2.5.4.44", "generationQualifier"},
        {"2.5.4.46", "dnQualifier"}, {"2.5.4.65", "pseudonym"}, {"2.5.4.72", "role"},
        {"1.2.840.113549.1.9.1", "Email"}, {"1.2.840.113549.1.9.2", "unstructuredName"},
        {"0.9.2342.19200300.100.1.1", "UID"}, {"0.9.2342.19200300.100.1.25", "DC"},
        {"1.2.643.3.131.1.1", "INN"}, {"1.2.643.100.1", "OGRN"}, {"1.2.643.100.2", "OGRNIP"},
        {"1.2.643.100.3", "SNILS"}, {"1.2.643.100.4", "INNLE"},
        {"1.3.6.1.4.1.311.60.2.1.1", "jurisdictionL"}, {"1.3.6.1.4.1.311.60.2.1.2", "jurisdictionST"},
        {"1.3.6.1.4.1.311.60.2.1.3", "jurisdictionC"}, {"1.3", "ORG"}, {"1.1.1.1.666.1", "RLE"},
        {"1.2.643.7.1.1.2.2", "tc26-GOST-R3411-12-256"},
    };
    for (const auto& a : attrs) {
        Bytes b = oid_content(a.dotted);
        const char *sn = nullptr, *ln = nullptr;
        ASSERT_TRUE(get_name_oid(b.data(), uint32_t(b.size()), &sn, &ln)) << a.dotted;
        EXPECT_STREQ(sn, a.sn) << a.dotted;
    }
    const char *sn = nullptr, *ln = nullptr;
    Bytes unknown = oid_content("1.2.3.4.5.6.7");
    EXPECT_FALSE(get_name_oid(unknown.data(), uint32_t(unknown.size()), &sn, &ln));
    // Zero bytes match row 0, so an empty identifier counts as found and yields UNDEF. Callers
    // that need a real object have to check the length themselves.
    EXPECT_TRUE(get_name_oid(nullptr, 0, &sn, &ln));
    EXPECT_STREQ(sn, "UNDEF");

    const struct {
        uint32_t number;
        const char* dotted;
    } numbered[] = {{82, "2.5.29.14"},  {83, "2.5.29.15"},  {84, "2.5.29.16"}, {85, "2.5.29.17"},
                    {87, "2.5.29.19"},  {89, "2.5.29.32"},  {126, "2.5.29.37"}};
    for (const auto& n : numbered) {
        const uint8_t* bytes = nullptr;
        uint32_t len = 0;
        ASSERT_TRUE(get_nid_oid(n.number, &bytes, &len)) << n.number;
        Bytes want = oid_content(n.dotted);
        ASSERT_EQ(len, want.size());
        EXPECT_EQ(std::memcmp(bytes, want.data(), len), 0) << n.number;
        // Only the bytes and their length are filled in; the rest stays zero, so the comparison
        // must work from these two. The next higher number is tried as well, to show that a
        // mismatch is refused.
        DER_S_OBJ_ID id{};
        id.der = want.data();
        id.der_len = len;
        EXPECT_TRUE(compare_nid_oid(n.number, &id));
        EXPECT_FALSE(compare_nid_oid(n.number + 1, &id));
    }
    // The previous-certificate link lives in our own arc.
    const uint8_t* bytes = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(get_nid_oid(923, &bytes, &len));
    EXPECT_GT(len, 0u);
    // A number past the table's 1090 rows fails, while 0 is a valid row without bytes and succeeds
    // with length 0. Success alone therefore does not mean that there are bytes to compare.
    EXPECT_FALSE(get_nid_oid(5000, &bytes, &len));
    EXPECT_TRUE(get_nid_oid(0, &bytes, &len));
    EXPECT_EQ(len, 0u);
}

TEST(DerOidTable, AgreesWithLibcryptoExceptOurDifferences) {
    // Deliberate differences are keyed by dotted OID, and any name not listed here must equal
    // libcrypto's exactly.
    const std::map<std::string, std::string> sn_differs = {{"1.2.840.113549.1.9.1", "Email"}, {"2.5.4.12", "T"}};
    const std::map<std::string, std::string> ln_differs = {
        {"1.3.6.1.4.1.311.20.2.2", "Microsoft Smartcardlogin"},
        {"1.3.6.1.4.1.311.20.2.3", "Microsoft Universal Principal Name"},
        {"2.5.29.28", "X509v3 Issuing Distrubution Point"}};
    const std::set<std::string> no_bytes = {"AES-128-XTS", "AES-256-XTS"};
    int compared = 0;
    for (int nid = 1; nid <= 957; ++nid) {
        int r = row_of_registry(nid);
        // A negative result means the registry number has no row here. The listed numbers are left
        // out of the comparison, and 393 and 404 are the nameless rows from the Shape test.
        if (r < 0 || nid == 124 || nid == 393 || nid == 404) continue;
        const der_oid_row& row = der_oid_table[r];
        // Asking libcrypto for a number it does not know adds an entry to its error queue. The
        // mark and pop remove it again, so these probes leave no errors behind.
        ERR_set_mark();
        const ASN1_OBJECT* o = OBJ_nid2obj(nid);
        ERR_pop_to_mark();
        if (!o) {
            EXPECT_TRUE(is_empty_row(int(r))) << nid;
            continue;
        }
        const std::string dotted = dotted_of(o);
        auto sn = sn_differs.find(dotted);
        auto ln = ln_differs.find(dotted);
        EXPECT_STREQ(row.sn, sn != sn_differs.end() ? sn->second.c_str() : OBJ_nid2sn(nid)) << nid;
        EXPECT_STREQ(row.ln, ln != ln_differs.end() ? ln->second.c_str() : OBJ_nid2ln(nid)) << nid;
        if (no_bytes.count(OBJ_nid2sn(nid))) {
            EXPECT_EQ(row.der_len, 0u) << nid;
        } else {
            // A fatal check, because the memcmp below reads row.der_len bytes from both sides.
            ASSERT_EQ(row.der_len, uint32_t(OBJ_length(o))) << nid;
            if (row.der_len) {
                EXPECT_EQ(std::memcmp(row.der, OBJ_get0_data(o), row.der_len), 0) << nid;
            }
        }
        ++compared;
    }
    // Comes to 897. Without this total, a mapping that wrongly skipped rows would compare less and
    // still pass.
    EXPECT_EQ(compared, 957 - 1 - 50 - 6 - 3);

    // Rows named as carrying no bytes, so that no lookup finds them.
    for (const char* sn : {"ISO", "ITU-T", "JOINT-ISO-ITU-T", "DES-EDE3", "MD5-SHA1", "AES-128-CTR", "AES-128-XTS",
                           "HMAC", "CMAC", "RC4-HMAC-MD5", "dh-std-kdf", "cp-GOST-28147-OFB", "Oakley-EC2N-4"}) {
        // Makes a missing name fail; otherwise a row removed from the table would pass without any
        // check.
        bool seen = false;
        for (uint32_t r = 0; r < DER_OID_TABLE_SIZE; ++r) {
            if (der_oid_table[r].sn && std::strcmp(der_oid_table[r].sn, sn) == 0) {
                seen = true;
                EXPECT_EQ(der_oid_table[r].der_len, 0u) << sn;
            }
        }
        EXPECT_TRUE(seen) << sn;
    }

    // Only 1.3 has two rows.
    std::map<std::string, int> rows;
    for (uint32_t r = 1; r < DER_OID_TABLE_SIZE; ++r) {
        const der_oid_row& row = der_oid_table[r];
        if (!row.der_len) continue;
        // The key is built with an explicit length, so a zero byte inside an OID does not cut it
        // short. On a duplicate, emplace keeps the earlier row, so it->second is the lower index:
        // 379 when r is 676.
        auto [it, fresh] = rows.emplace(std::string(reinterpret_cast<const char*>(row.der), row.der_len), r);
        if (!fresh) {
            EXPECT_EQ(it->second, 379) << r;
            EXPECT_EQ(r, 676u);
        }
    }
}

}  // namespace
