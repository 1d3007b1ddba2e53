// The DER walker and decoders: lengths, identifiers, times, names, extension
// bodies and error texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "der_build.h"
#include "der_parser.h"

namespace {

// One row of the walker table. rc is the walker's code, or the identifier decoder's when the
// element walked cleanly and is a plain OBJECT IDENTIFIER. length is compared only in rows that
// expect 0.
struct WalkCase {
    const char* what;
    Bytes input;
    uint32_t rc;
    uint32_t length;  // of the element, when rc is 0
};

TEST(DerWalker, EdgeCasesGiveTheirCodes) {
    // Long form: in 04 83 00 00 01 AA the byte 0x83 announces three length bytes, 00 00 01 make 1,
    // and one content byte follows. BIT STRING: 03 03 07 80 01 has three content bytes, the first
    // (7 unused bits) is taken off, so the length given is 2. The same shape under the context tag
    // 0x83 keeps its first byte and is not checked for unused bits.
    const WalkCase cases[] = {
        {"short length", {0x04, 0x02, 0xAA, 0xBB}, 0, 2},
        {"length 0x80 (indefinite)", {0x30, 0x80, 0x00, 0x00}, 0xEEEE0002, 0},
        {"length 0x85 (five bytes)", {0x04, 0x85, 1, 0, 0, 0, 0}, 0xEEEE0003, 0},
        {"long form with leading zeros", {0x04, 0x83, 0x00, 0x00, 0x01, 0xAA}, 0, 1},
        {"length bytes beyond the data", {0x04, 0x82, 0x01}, 0xEEEE0004, 0},
        {"primitive content beyond the data", {0x04, 0x05, 0xAA}, 0xEEEE0001, 0},
        {"constructed content beyond the data is not consumed", {0x30, 0x7F, 0x02}, 0, 0x7F},
        {"empty BIT STRING", {0x03, 0x00}, 0xEEEE0005, 0},
        {"BIT STRING with 8 unused bits", {0x03, 0x02, 0x08, 0xFF}, 0xEEEE0006, 0},
        {"BIT STRING loses its first byte", {0x03, 0x03, 0x07, 0x80, 0x01}, 0, 2},
        {"context BIT STRING tag keeps its bytes", {0x83, 0x02, 0x08, 0xFF}, 0, 2},
        {"lone identifier byte is the end", {0x30}, 1, 0},
        {"no data", {}, 1, 0},
        {"identifier whose last byte keeps the high bit", {0x06, 0x02, 0x2B, 0x86}, 0xEEEE0008, 0},
        {"empty identifier", {0x06, 0x00}, 0xEEEE0007, 0},
        {"identifier 1.3.6.1", {0x06, 0x03, 0x2B, 0x06, 0x01}, 0, 3},
    };
    for (const WalkCase& c : cases) {
        DER_S_POINTER ptr;
        DER_S_ENCODING enc;
        der_init_parsing(&ptr, c.input.data(), uint32_t(c.input.size()));
        uint32_t rc = der_parsing_next(&ptr, &enc);
        // A good length says nothing about the arcs inside an identifier, so its content goes
        // through der_get_obj_id and that code replaces the walker's. Other elements keep the
        // walker's own code.
        if (rc == 0 && enc.cls == 0 && !enc.constructed && enc.tag == DER_TAG_OID) {
            DER_S_OBJ_ID id{};
            id.der = enc.content;
            id.der_len = enc.length;
            rc = der_get_obj_id(&id);
            mem_free_oid(&id);
        }
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc == 0) {
            EXPECT_EQ(enc.length, c.length) << c.what;
        }
    }
}

TEST(DerWalker, DescendsIntoConstructedAndSkipsOnRequest) {
    // An outer SEQUENCE that holds 1, an inner SEQUENCE with 2, and 3. The nesting tells a walk
    // that enters constructed elements from one that steps over them.
    Bytes data = seq({integer(1), seq({integer(2)}), integer(3)});
    DER_S_POINTER ptr;
    DER_S_ENCODING enc;
    der_init_parsing(&ptr, data.data(), uint32_t(data.size()));
    std::vector<int> tags;
    while (der_parsing_next(&ptr, &enc) == 0) tags.push_back(enc.tag);
    // For a constructed element only the header is consumed, so the next call returns its first
    // child: outer 16, integer 2, inner 16, then the integers 2 and 3, both with tag 2.
    EXPECT_EQ(tags, (std::vector<int>{16, 2, 16, 2, 2}));

    uint32_t n = 0;
    // The arguments after the size are class, constructed flag and tag. Without skip the count
    // takes in all depths, so the three integers are found at two levels.
    EXPECT_EQ(der_number_tag(data.data(), uint32_t(data.size()), 0, 0, 2, &n, false), 0u);
    EXPECT_EQ(n, 3u);
    // With skip only matches outside other matches count.
    EXPECT_EQ(der_number_tag(data.data(), uint32_t(data.size()), 0, 1, 16, &n, true), 0u);
    // The outer SEQUENCE matches and its whole content is stepped over, so the inner one is not
    // counted. Without skip the answer would be 2.
    EXPECT_EQ(n, 1u);
    // Skip is asked for together with a primitive tag here; the same count without skip gave 3,
    // while this one ends in an error code.
    EXPECT_EQ(der_number_tag(data.data(), uint32_t(data.size()), 0, 0, 2, &n, true), 0xEEEE001Au);

    // The outer header promises 5 bytes and only 3 follow. The walker lets such a constructed
    // header pass, as the table above shows, but skipping has to jump over all 5 bytes, and that
    // is where the lie is found.
    Bytes lying{0x30, 0x05, 0x30, 0x7F, 0x01};
    EXPECT_EQ(der_number_tag(lying.data(), uint32_t(lying.size()), 0, 1, 16, &n, true), 0xEEEE0019u);

    // A single byte cannot hold both tag and length. It counts as the end (code 1), yet it is
    // consumed, so the pointer stands at the end with nothing remaining.
    Bytes one{0x05};
    der_init_parsing(&ptr, one.data(), 1);
    EXPECT_EQ(der_parsing_next(&ptr, &enc), 1u);
    EXPECT_EQ(ptr.consumed, 1u);
    EXPECT_EQ(ptr.remaining, 0u);
}

// Decodes bare identifier content, without tag and length, into text. A failure gives an empty
// string; a test that cares about the code passes rc_out.
std::string decode_oid(const Bytes& content, uint32_t* rc_out = nullptr) {
    DER_S_OBJ_ID id{};
    id.der = content.data();
    id.der_len = uint32_t(content.size());
    uint32_t rc = der_get_obj_id(&id);
    if (rc_out) *rc_out = rc;
    // The text is read only after success and copied before mem_free_oid runs on the record that
    // holds it.
    std::string dotted = rc ? "" : id.dotted;
    mem_free_oid(&id);
    return dotted;
}

TEST(DerObjectId, DecodesArcsAndRefusesBrokenOnes) {
    // The first byte packs two arcs as 40 * first + second: 0x2B is 43, so 1 and 3. In the next
    // rows 39 gives 0 and 39, and 79 gives 1 and 39, the last values before the first arc changes.
    EXPECT_EQ(decode_oid({0x2B, 0x06, 0x01}), "1.3.6.1");
    EXPECT_EQ(decode_oid({39}), "0.39");
    EXPECT_EQ(decode_oid({79}), "1.39");
    // 0x81 is 129, and 129 - 80 = 49 under the first arc 2. In later bytes the same high bit would
    // mean that the arc goes on.
    EXPECT_EQ(decode_oid({0x81}), "2.49");  // the first byte stands alone
    EXPECT_EQ(decode_oid(oid_content("1.2.643.7.1.1.2.2")), "1.2.643.7.1.1.2.2");
    // The largest arc that fits in 32 bits; it takes five content bytes of seven bits each.
    EXPECT_EQ(decode_oid(oid_content("2.5.4.4294967295")), "2.5.4.4294967295");

    uint32_t rc = 0;
    // 0x86 has its high bit set, which promises another byte of the arc, but the content ends
    // there.
    decode_oid({0x2B, 0x86}, &rc);
    EXPECT_EQ(rc, 0xEEEE0008u);
    decode_oid({}, &rc);
    EXPECT_EQ(rc, 0xEEEE0007u);

    // 0x2A gives the arcs 1 and 2, and 299 bytes below 128 give one arc each: 301 arcs, so 300
    // dots. The text must not be bound to a small fixed size.
    Bytes long_id{0x2A};
    for (int i = 0; i < 299; ++i) long_id.push_back(uint8_t(i % 100));
    std::string dotted = decode_oid(long_id, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(std::count(dotted.begin(), dotted.end(), '.'), 300);

    DER_S_OBJ_ID id{};
    Bytes cn = oid_content("2.5.4.3");
    id.der = cn.data();
    id.der_len = uint32_t(cn.size());
    ASSERT_EQ(der_get_obj_id(&id), 0u);
    EXPECT_TRUE(id.found);
    EXPECT_STREQ(id.sn, "CN");
    EXPECT_EQ(id.arc_count, 4u);
    mem_free_oid(&id);

    Bytes element = oid("1.2.840.113549.1.9.14");
    DER_S_POINTER ptr;
    DER_S_ENCODING enc;
    der_init_parsing(&ptr, element.data(), uint32_t(element.size()));
    ASSERT_EQ(der_parsing_next(&ptr, &enc), 0u);
    // The first comparison has to turn this to true and the second back to false, so both results
    // are written by compare_oid and not left over.
    bool equal = false;
    EXPECT_EQ(compare_oid(&enc, "1.2.840.113549.1.9.1", &equal), 0u);
    EXPECT_TRUE(equal);  // a prefix of the dotted text is enough
    EXPECT_EQ(compare_oid(&enc, "1.2.840.113549.1.9.5", &equal), 0u);
    EXPECT_FALSE(equal);
}

TEST(DerTime, ReadsUtcAndGeneralizedTime) {
    // Both helpers below write into this one record, so the field checks speak of the latest call
    // and must directly follow it.
    DER_S_UTC_TIME t{};
    auto utc = [&](const char* s) { return der_get_utc_time(&t, reinterpret_cast<const uint8_t*>(s), uint32_t(strlen(s))); };
    auto gen = [&](const char* s) {
        return der_get_generalized_time(&t, reinterpret_cast<const uint8_t*>(s), uint32_t(strlen(s)));
    };
    EXPECT_EQ(utc("991231235959Z"), 0u);
    EXPECT_EQ(t.year, 1999u);  // UTCTime 50-99 is the twentieth century
    EXPECT_EQ(t.month, 12u);
    EXPECT_EQ(t.second, 59u);
    EXPECT_EQ(utc("491231235959Z"), 0u);
    EXPECT_EQ(t.year, 2049u);
    EXPECT_EQ(utc("500101000000Z"), 0u);
    EXPECT_EQ(t.year, 1950u);
    // Thirteen characters are wanted and the first twelve must be digits. The last one is not held
    // to be Z, so a plus sign passes. Fifteen characters fail on the length, an x among the digits
    // fails on the content.
    EXPECT_EQ(utc("250102030405+"), 0u);
    EXPECT_EQ(t.day, 2u);
    EXPECT_EQ(utc("20250102030405Z"), 0xEEEE0009u);
    EXPECT_EQ(utc("2501020304x5Z"), 0xEEEE000Au);

    // GeneralizedTime has a four-digit year and so fifteen characters. The thirteen of a UTCTime
    // are refused by length, with the same code as the opposite mix-up above.
    EXPECT_EQ(gen("20600229120000Z"), 0u);
    EXPECT_EQ(t.year, 2060u);
    EXPECT_EQ(t.month, 2u);
    EXPECT_EQ(t.hour, 12u);
    EXPECT_EQ(gen("19991231235959Z"), 0u);
    EXPECT_EQ(t.year, 1999u);
    EXPECT_EQ(gen("250102030405Z"), 0xEEEE0009u);
    EXPECT_EQ(gen("2x250102030405Z"), 0xEEEE000Au);
    // der_get_time picks the decoder by the tag; the year 2100 could not be had from a two-digit
    // form.
    EXPECT_EQ(der_get_time(&t, DER_TAG_GENERALIZED_TIME, reinterpret_cast<const uint8_t*>("21000101000000Z"), 15), 0u);
    EXPECT_EQ(t.year, 2100u);
}

// Copies of what der_get_name left, so the checks can run after the name itself has been freed.
struct NameResult {
    uint32_t rc;
    std::string text;
    bool built;
};

NameResult parse_name(const Bytes& der) {
    DER_S_FULL_NAME n{};
    NameResult r;
    r.rc = der_get_name(&n, der.data(), uint32_t(der.size()));
    r.built = n.built;
    // A name that was not built may have no text, and a std::string must not be made from a null
    // pointer.
    r.text = n.text ? n.text : "";
    der_free_name(&n);
    return r;
}

TEST(DerName, BuildsOwnerTextFromLastToFirst) {
    // The encoding runs from country to common name, and the text is put together from the other
    // end.
    NameResult r = parse_name(
        name({{"2.5.4.6", printable("RU")}, {"2.5.4.10", utf8("Acme")}, {"2.5.4.3", utf8("gate1")}}));
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.text, "CN=gate1,O=Acme,C=RU");

    r = parse_name(name({{"2.5.4.3", utf8("solo")}}));
    EXPECT_EQ(r.text, "CN=solo");

    // Types outside the table are written dotted; values pass unescaped.
    r = parse_name(name({{"1.2.3.4.5", text(22, "a,b=c")}, {"1.2.840.113549.1.9.1", text(22, "x@y")},
                         {"1.2.643.3.131.1.1", text(18, "007")}}));
    EXPECT_EQ(r.text, "INN=007,Email=x@y,1.2.3.4.5=a,b=c");

    // A name without parts is no error. Callers learn from built, not from the code, that there is
    // no text.
    r = parse_name(tlv(0x30, {}));
    EXPECT_EQ(r.rc, 0u);
    EXPECT_FALSE(r.built);
}

TEST(DerName, RefusesOtherStringTypesAndNulBytes) {
    // 0x8C and 0x2C both carry the number 12 of UTF8String, one in the context class and one with
    // the constructed bit 0x20, so comparing the number alone would let them in. The NUL rows give
    // an explicit length, since a plain literal would be cut at the NUL.
    const struct {
        const char* what;
        Bytes value;
    } bad[] = {
        {"BMPString", tlv(30, Bytes{0x04, 0x10})},
        {"T61String", text(20, "x")},
        {"context class", text(0x8C, "x")},
        {"constructed UTF8String", tlv(0x2C, utf8("x"))},
        {"NUL inside", utf8(std::string("gate1\0evil", 10))},
        {"NUL at the end", printable(std::string("RU\0", 3))},
    };
    for (const auto& c : bad) {
        // A good country comes first in the encoding, so a refused value has to make the whole
        // name fail and not just drop one part.
        NameResult r = parse_name(name({{"2.5.4.6", printable("RU")}, {"2.5.4.3", c.value}}));
        EXPECT_EQ(r.rc, 0xEEEE000Cu) << c.what;
        EXPECT_FALSE(r.built) << c.what;
    }
    // An attribute that has its type but no value after it. The code is the one the extension list
    // gives when data ends after the identifier.
    Bytes cut = cat({tlv(0x30, cat({set({seq({oid("2.5.4.3")})})}))});
    EXPECT_EQ(parse_name(cut).rc, 0xEEEE001Du);
}

TEST(DerExtensions, KeyUsageBasicConstraintsAndKinds) {
    DER_S_KEY_USAGE ku{};
    // The first byte goes to the low eight bits and the second to the next eight: 0xA6 | 0x80 << 8
    // = 0x80A6. The last argument of parse_der_struct tells which structure to read; 1 is key
    // usage.
    Bytes body = bits(Bytes{0xA6, 0x80}, 7);  // 0x80 of the second byte is decipherOnly
    ASSERT_EQ(parse_der_struct(&ku, body.data(), uint32_t(body.size()), 1), 0u);
    EXPECT_EQ(ku.bits, 0x80A6u);
    const char *d = nullptr, *i = nullptr, *ru = nullptr;
    // Index 0 is the top bit of the first byte, 0x80, which is set in 0xA6; index 1 is 0x40, which
    // is not. Index 8 is the top bit of the second byte, and 9 lies past the last usage.
    EXPECT_TRUE(get_key_usage_name(&ku, 0, &d, &i, &ru));
    EXPECT_STREQ(i, "digitalSignature");
    EXPECT_STREQ(ru, "Цифровая подпись");
    EXPECT_FALSE(get_key_usage_name(&ku, 1, &d, &i, &ru));
    EXPECT_TRUE(get_key_usage_name(&ku, 8, &d, &i, &ru));
    EXPECT_STREQ(d, "Decipher Only");
    EXPECT_FALSE(get_key_usage_name(&ku, 9, &d, &i, &ru));

    // Three unused bits are cleared even though the encoding sets them: 0xFF becomes 0xF8.
    Bytes low = bits(Bytes{0xFF}, 3);
    ASSERT_EQ(parse_der_struct(&ku, low.data(), uint32_t(low.size()), 1), 0u);
    EXPECT_EQ(ku.bits, 0xF8u);
    Bytes wide = bits(Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(parse_der_struct(&ku, wide.data(), uint32_t(wide.size()), 1), 0xEEEE000Fu);

    der_basic_constraints bc{};
    Bytes ca = seq({boolean(true), integer(3)});
    ASSERT_EQ(parse_der_struct(&bc, ca.data(), uint32_t(ca.size()), 5), 0u);
    EXPECT_TRUE(bc.present && bc.ca);
    EXPECT_EQ(bc.path_len, 3);
    // A fresh record, because bc already has present set by the good parse. An empty SEQUENCE
    // succeeds and leaves present false.
    der_basic_constraints none{};
    Bytes empty = seq({});
    ASSERT_EQ(parse_der_struct(&none, empty.data(), uint32_t(empty.size()), 5), 0u);
    EXPECT_FALSE(none.present);

    // The same bytes were good as kind 5; only the unknown kind is refused.
    EXPECT_EQ(parse_der_struct(&bc, ca.data(), uint32_t(ca.size()), 12), 0xEEEE0020u);

    der_key_period kp{};
    // The end year is written 2130 but comes out as 2030, since only its last two digits are used.
    // The form still needs all fifteen characters, as the short period below shows.
    Bytes period = seq({text(0x80, "20250101000000Z"), text(0x81, "21300101000000Z")});
    ASSERT_EQ(parse_der_struct(&kp, period.data(), uint32_t(period.size()), 2), 0u);
    EXPECT_EQ(kp.not_after.year, 2030u);  // the century is always 20
    der_key_period short_period{};
    Bytes bad_period = seq({text(0x80, "250101000000Z")});
    EXPECT_EQ(parse_der_struct(&short_period, bad_period.data(), uint32_t(bad_period.size()), 2), 0xEEEE0021u);
}

TEST(DerExtensions, ExtensionListNeedsItsValue) {
    // Each body is the inside of one extension, cut or altered at a later point than the one
    // before. The codes tell where it broke: after the identifier, after the critical flag, or at
    // a value that is no OCTET STRING.
    const struct {
        const char* what;
        Bytes body;
        uint32_t rc;
    } cases[] = {
        {"identifier at the end", oid("2.5.29.15"), 0xEEEE001D},
        {"critical flag at the end", cat({oid("2.5.29.15"), boolean(true)}), 0xEEEE001E},
        {"value of another class", cat({oid("2.5.29.15"), tlv(0x80, Bytes{1})}), 0xEEEE001F},
        {"value not an OCTET STRING", cat({oid("2.5.29.15"), integer(1)}), 0xEEEE001F},
        {"critical then another class", cat({oid("2.5.29.15"), boolean(true), tlv(0xA0, {})}), 0xEEEE001F},
        {"complete", cat({oid("2.5.29.15"), boolean(true), octets(Bytes{3, 2, 1, 6})}), 0},
    };
    for (const auto& c : cases) {
        der_extension_list list{};
        // The caller supplies the array and its capacity, and the parser fills items and raises
        // count. It comes from mem_alloc_array because der_free_extensions releases the list,
        // after failed rows too.
        list.items = static_cast<der_extension*>(mem_alloc_array(1, sizeof(der_extension)));
        list.capacity = 1;
        EXPECT_EQ(parse_der_struct(&list, c.body.data(), uint32_t(c.body.size()), 9), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(list.count, 1u);
            EXPECT_TRUE(list.items[0].has_critical);
            EXPECT_EQ(list.items[0].value_len, 4u);
        }
        der_free_extensions(&list);
    }
}

TEST(DerExtensions, AltNamesAndPreviousCertificateLink) {
    // An otherName: its type, then the value inside one more context tag 0. The parser has to open
    // that wrapper to reach the text.
    Bytes other = tlv(0xA0, cat({oid("1.3.6.1.4.1.311.20.2.3"), tlv(0xA0, utf8("user@realm"))}));
    Bytes san = seq({text(0x81, "a@b.ru"), text(0x82, "gate1.example"), tlv(0x87, Bytes{10, 0, 0, 1}),
                     tlv(0x87, Bytes(16, 0xFE)), text(0x86, "http://x/"), other});
    der_alt_names an{};
    ASSERT_EQ(parse_der_struct(&an, san.data(), uint32_t(san.size()), 6), 0u);
    EXPECT_EQ(an.email_count, 1u);
    EXPECT_STREQ(an.dns[0].text, "gate1.example");
    EXPECT_EQ(an.ip_count, 1u);  // the IPv6 address is passed over
    EXPECT_STREQ(an.ip[0].text, "10.0.0.1");
    ASSERT_EQ(an.other_count, 1u);
    EXPECT_STREQ(an.other[0].text, "user@realm");
    EXPECT_STREQ(an.other[0].type.dotted, "1.3.6.1.4.1.311.20.2.3");
    der_free_alt_names(&an);

    // Context tags 0, 1 and 2 hold key identifier, issuer and serial number. The issuer sits one
    // level deeper, under tag 4, the directory name choice.
    Bytes link = seq({tlv(0x80, Bytes{9, 9}), tlv(0xA1, tlv(0xA4, name({{"2.5.4.3", utf8("old ca")}}))),
                      tlv(0x82, Bytes{1, 2, 3})});
    DER_S_PREV_CERT_LINK l{};
    ASSERT_EQ(parse_der_struct(&l, link.data(), uint32_t(link.size()), 11), 0u);
    EXPECT_TRUE(l.has_key_id && l.has_issuer && l.has_serial);
    EXPECT_STREQ(l.issuer.text, "CN=old ca");
    der_free_prev_cert_link(&l);

    // Two ways to lack an issuer: here tag 1 is empty and the directory name is missing, below tag
    // 4 is present but holds no name. They have codes of their own.
    Bytes no4 = seq({tlv(0x80, Bytes{1}), tlv(0xA1, {})});
    DER_S_PREV_CERT_LINK l2{};
    EXPECT_EQ(parse_der_struct(&l2, no4.data(), uint32_t(no4.size()), 11), 0xEEEE002Bu);
    Bytes no_issuer = seq({tlv(0xA1, tlv(0xA4, {}))});
    EXPECT_EQ(parse_der_struct(&l2, no_issuer.data(), uint32_t(no_issuer.size()), 11), 0xEEEE002Cu);
    der_free_prev_cert_link(&l2);
}

TEST(DerTexts, ErrorAndTagNames) {
    EXPECT_STREQ(err2str(0xEEEE0001), "Ошибка формата длины 1");
    EXPECT_STREQ(err2str(0xEEEE000C), "Ошибка получения строки");
    EXPECT_STREQ(err2str(0xEEEE0025), "В подписанном запросе отсутсвуют данные");
    EXPECT_STREQ(err2str(0xEEEE002C), "Отсутствует издатель в ссылке на предыдущий сертификат");
    EXPECT_STREQ(err2str(0), "Нет описания этой ошибки");
    EXPECT_STREQ(err2str(0xEEEE002D), "Нет описания этой ошибки");
    EXPECT_STREQ(err2str(0xEEEE0000), "Нет описания этой ошибки");
    // Walks all 44 codes from 1 to 0x2C, so a code within the range that has no text of its own is
    // caught here. 0, 0xEEEE0000 and 0xEEEE002D lie just outside and get the fallback text.
    for (uint32_t c = 0xEEEE0001; c <= 0xEEEE002C; ++c)
        EXPECT_STRNE(err2str(c), "Нет описания этой ошибки") << std::hex << c;

    EXPECT_STREQ(get_tag_name(6), "OBJECT IDENTIFIER");
    EXPECT_STREQ(get_tag_name(14), "Reserved");
    EXPECT_STREQ(get_tag_name(30), "BMPString");
    // The low five bits of an identifier byte reach 31, which in DER announces a longer tag form
    // and is no type itself.
    EXPECT_STREQ(get_tag_name(31), "undefined");
}

}  // namespace
