// Writes der_oid_table.inc, the object table of the DER parser, from the
// object registry of the installed OpenSSL (libcrypto's OBJ_ calls) and the
// rows of own_oids.txt. Run it through make_der_oid_table.sh.
//
// Layout of the table (1090 rows, row number = position unless said otherwise):
//   row 0                      UNDEF
//   rows 1..804                registry objects 1..804 (row = registry number)
//   rows 805..862 (not 846)    registry objects 855..911
//   rows 1022..1067            registry objects 912..957
//   rows 907..949, 1087        our own arc (private rows of own_oids.txt)
//   the other free rows        the public rows of own_oids.txt, in order
// Empty rows (no names, number 0, no bytes): 102, 118, 350, 511, 772, 774,
// 775, 846, 924, 935..941, 943. Rows 393 and 404 have no names and no bytes
// but keep their numbers. The registry's GOST and Cryptocom objects 805..854
// and its object 102 are left out.

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "der_oid_layout.h"

namespace {

constexpr int kRows = 1090;

struct Row {
    bool has_names = false;
    std::string sn, ln;
    unsigned number = 0;
    std::vector<unsigned char> der;
    std::string dotted;  // for the comment only
};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "gen_der_oid_table: %s\n", why.c_str());
    std::exit(1);
}

std::vector<unsigned char> encode(const std::string& dotted) {
    ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
    if (!o) die("bad identifier " + dotted);
    const unsigned char* d = OBJ_get0_data(o);
    std::vector<unsigned char> v(d, d + OBJ_length(o));
    ASN1_OBJECT_free(o);
    return v;
}

struct OwnRow {
    std::string sn, ln, dotted;
};

void read_own(const char* path, std::vector<OwnRow>& pub, std::vector<OwnRow>& priv) {
    std::ifstream in(path);
    if (!in) die(std::string("cannot read ") + path);
    std::string line, arc;
    std::vector<OwnRow>* target = nullptr;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line == "[public]") { target = &pub; continue; }
        if (line == "[private]") { target = &priv; continue; }
        if (line.rfind("@arc ", 0) == 0) { arc = line.substr(5); continue; }
        if (!target) die("row outside a section: " + line);
        size_t a = line.find('|'), b = line.find('|', a + 1);
        if (a == std::string::npos || b == std::string::npos) die("bad row: " + line);
        OwnRow r{line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
        if (r.ln.empty()) r.ln = r.sn;
        if (!r.dotted.empty() && r.dotted[0] == '.') r.dotted = arc + r.dotted;
        target->push_back(r);
    }
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: gen_der_oid_table own_oids.txt der_oid_table.inc");
    std::vector<Row> rows(kRows);
    rows[0].has_names = true;
    rows[0].sn = "UNDEF";
    rows[0].ln = "undefined";

    // Differences from the registry that our table keeps.
    const std::map<std::string, std::string> short_names = {
        {"1.2.840.113549.1.9.1", "Email"}, {"2.5.4.12", "T"}};
    const std::map<std::string, std::string> long_names = {
        {"1.3.6.1.4.1.311.20.2.2", "Microsoft Smartcardlogin"},
        {"1.3.6.1.4.1.311.20.2.3", "Microsoft Universal Principal Name"},
        {"2.5.29.28", "X509v3 Issuing Distrubution Point"}};
    const std::set<std::string> without_bytes = {"AES-128-XTS", "AES-256-XTS"};

    for (int nid = 1; nid <= 957; ++nid) {
        int r = row_of_registry(nid);
        if (r < 0) continue;
        Row& row = rows[r];
        if (nid == 393 || nid == 404) {  // registry aliases without an object of their own
            row.number = r;
            continue;
        }
        if (nid == 124) {  // dropped from later registries; we keep it
            row.has_names = true;
            row.sn = "RLE";
            row.ln = "run length compression";
            row.number = r;
            row.dotted = "1.1.1.1.666.1";
            row.der = encode(row.dotted);
            continue;
        }
        ERR_set_mark();
        const ASN1_OBJECT* o = OBJ_nid2obj(nid);
        ERR_pop_to_mark();
        if (!o) {
            if (!is_empty_row(r)) die("registry gap at a row that should hold it: " + std::to_string(nid));
            continue;
        }
        row.has_names = true;
        row.sn = OBJ_nid2sn(nid);
        row.ln = OBJ_nid2ln(nid);
        row.number = r;
        if (OBJ_length(o) > 0 && !without_bytes.count(row.sn)) {
            const unsigned char* d = OBJ_get0_data(o);
            row.der.assign(d, d + OBJ_length(o));
            row.dotted = dotted_of(o);
        }
        if (auto it = short_names.find(dotted_of(o)); it != short_names.end()) row.sn = it->second;
        if (auto it = long_names.find(dotted_of(o)); it != long_names.end()) row.ln = it->second;
    }

    std::vector<OwnRow> pub, priv;
    read_own(argv[1], pub, priv);
    size_t ip = 0, iv = 0;
    for (int r = 1; r < kRows; ++r) {
        if (is_empty_row(r) || is_registry_row(r)) continue;
        const OwnRow* src = nullptr;
        if (is_private_row(r)) {
            if (iv >= priv.size()) die("too few private rows");
            src = &priv[iv++];
        } else {
            if (ip >= pub.size()) die("too few public rows");
            src = &pub[ip++];
        }
        Row& row = rows[r];
        row.has_names = true;
        row.sn = src->sn;
        row.ln = src->ln;
        row.number = r;
        if (src->dotted != "-") {
            row.dotted = src->dotted;
            row.der = encode(src->dotted);
        }
    }
    if (ip != pub.size() || iv != priv.size()) die("own rows left over");
    if (rows[923].sn != "krvPrevCertLink") die("row 923 is not the previous-certificate link");

    // Only 1.3 may have two rows (ORG before identified-organization).
    std::map<std::vector<unsigned char>, int> seen;
    for (int r = 1; r < kRows; ++r) {
        if (rows[r].der.empty()) continue;
        auto [it, fresh] = seen.emplace(rows[r].der, r);
        if (!fresh && rows[r].dotted != "1.3")
            die("identifier " + rows[r].dotted + " in rows " + std::to_string(it->second) + " and " +
                std::to_string(r));
    }

    std::ostringstream bytes, table;
    size_t offset = 0;
    for (int r = 0; r < kRows; ++r) {
        const Row& row = rows[r];
        std::string ptr = "nullptr";
        if (!row.der.empty()) {
            bytes << "    /* " << r << " */";
            for (unsigned char c : row.der) bytes << " 0x" << std::hex << (c >> 4) << (c & 15) << std::dec << ",";
            bytes << "\n";
            ptr = "der_oid_bytes + " + std::to_string(offset);
            offset += row.der.size();
        }
        table << "    {" << (row.has_names ? c_string(row.sn) : "nullptr") << ", "
              << (row.has_names ? c_string(row.ln) : "nullptr") << ", " << row.number << ", " << row.der.size()
              << ", " << ptr << ", 0},  // " << r;
        if (!row.dotted.empty()) table << " " << row.dotted;
        table << "\n";
    }

    std::ofstream out(argv[2]);
    out << "// Generated by lib/crypto/gen/make_der_oid_table.sh from the object registry of\n"
        << "// " << OpenSSL_version(OPENSSL_VERSION) << " and lib/crypto/gen/own_oids.txt. Do not edit.\n\n"
        << "static const uint8_t der_oid_bytes[] = {\n" << bytes.str() << "};\n\n"
        << "const der_oid_row der_oid_table[DER_OID_TABLE_SIZE] = {\n" << table.str() << "};\n";
    if (!out) die(std::string("cannot write ") + argv[2]);
    return 0;
}
