/*
 * Encodes from the inside out: each element helper returns a finished element as a byte vector,
 * and the enclosing call to tlv computes its length from those bytes, so nothing is patched
 * afterwards. CertParts keeps its fields already encoded and joins them only when tbs() or der()
 * is called, so a field replaced before that is reflected in all outer lengths. Values are not
 * validated, which lets tests build malformed certificates from the same pieces.
 */
#pragma once
// A small DER writer for building test inputs by hand.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes tlv(uint8_t id, const Bytes& content) {
    Bytes out{id};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        Bytes len;
        // Writes the length in as few bytes as possible, high byte first. For 300 (0x012C) that
        // gives 01 2C, preceded by 0x82 for two length bytes.
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v & 0xFF));
        out.push_back(uint8_t(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }
inline Bytes text(uint8_t tag, const std::string& s) { return tlv(tag, Bytes(s.begin(), s.end())); }
inline Bytes utf8(const std::string& s) { return text(12, s); }
inline Bytes printable(const std::string& s) { return text(19, s); }
inline Bytes utc(const std::string& s) { return text(23, s); }
inline Bytes integer(uint8_t v) { return tlv(0x02, Bytes{v}); }
inline Bytes octets(const Bytes& b) { return tlv(0x04, b); }
// The count of unused bits is the first content byte and is written unchecked: 0x80 with 7 unused
// becomes 03 02 07 80.
inline Bytes bits(const Bytes& b, uint8_t unused = 0) {
    Bytes c{unused};
    c.insert(c.end(), b.begin(), b.end());
    return tlv(0x03, c);
}
inline Bytes boolean(bool v) { return tlv(0x01, Bytes{uint8_t(v ? 0xFF : 0)}); }

inline Bytes oid_content(const std::string& dotted) {
    std::vector<uint64_t> arcs;
    size_t pos = 0;
    while (pos <= dotted.size()) {
        size_t dot = dotted.find('.', pos);
        if (dot == std::string::npos) dot = dotted.size();
        arcs.push_back(std::strtoull(dotted.substr(pos, dot - pos).c_str(), nullptr, 10));
        pos = dot + 1;
    }
    Bytes out{uint8_t(arcs[0] * 40 + arcs[1])};
    for (size_t i = 2; i < arcs.size(); ++i) {
        Bytes group;
        uint64_t v = arcs[i];
        group.insert(group.begin(), uint8_t(v & 0x7F));
        // Base 128, high group first, with the top bit set on all but the last byte: 840 is 6 *
        // 128 + 72, giving 86 48.
        for (v >>= 7; v; v >>= 7) group.insert(group.begin(), uint8_t(0x80 | (v & 0x7F)));
        out.insert(out.end(), group.begin(), group.end());
    }
    return out;
}
inline Bytes oid(const std::string& dotted) { return tlv(0x06, oid_content(dotted)); }

// A Name from (type, value element) pairs in encoding order.
inline Bytes name(std::initializer_list<std::pair<std::string, Bytes>> attrs) {
    Bytes rdns;
    for (const auto& [type, value] : attrs) {
        Bytes r = set({seq({oid(type), value})});
        rdns.insert(rdns.end(), r.begin(), r.end());
    }
    return tlv(0x30, rdns);
}

inline Bytes extension(const std::string& dotted, const Bytes& value, bool critical = false) {
    // DER leaves out a value equal to its default, so a non-critical extension has no BOOLEAN.
    return critical ? seq({oid(dotted), boolean(true), octets(value)}) : seq({oid(dotted), octets(value)});
}

// The parts of a version 3 certificate; every part can be replaced.
struct CertParts {
    Bytes version = tlv(0xA0, integer(2));
    Bytes serial = integer(7);
    Bytes tbs_alg = seq({oid("1.2.643.7.1.1.3.2")});
    Bytes issuer = name({{"2.5.4.3", utf8("ca")}});
    Bytes validity = seq({utc("250101000000Z"), utc("350101000000Z")});
    Bytes subject = name({{"2.5.4.6", printable("RU")}, {"2.5.4.10", utf8("Acme")}, {"2.5.4.3", utf8("gate1")}});
    Bytes spki = seq({seq({oid("1.2.643.7.1.1.1.1"), seq({oid("1.2.643.7.1.2.1.1.1"), oid("1.2.643.7.1.1.2.2")})}),
                      bits(octets(Bytes(64, 0x5A)))});
    std::vector<Bytes> extensions;
    Bytes sign_alg = seq({oid("1.2.643.7.1.1.3.2")});
    Bytes signature = bits(Bytes{1, 2, 3, 4});

    Bytes tbs() const {
        Bytes exts;
        for (const Bytes& e : extensions) exts.insert(exts.end(), e.begin(), e.end());
        Bytes body = cat({version, serial, tbs_alg, issuer, validity, subject, spki});
        // With no extensions the [3] element is left out altogether instead of being written
        // empty.
        if (!extensions.empty()) {
            Bytes wrapped = tlv(0xA3, tlv(0x30, exts));
            body.insert(body.end(), wrapped.begin(), wrapped.end());
        }
        return tlv(0x30, body);
    }
    Bytes der() const { return seq({tbs(), sign_alg, signature}); }
};
