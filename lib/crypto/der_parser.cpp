// The tag-length-value walker and the decoders of the DER parser.

#include "der_parser.h"

#include <cstdio>
#include <cstring>
#include <string>

// ---- walker ----------------------------------------------------------------

void der_init_parsing(DER_S_POINTER* ptr, const uint8_t* buffer, uint32_t length) {
    // A null buffer counts as empty, so the first read reports the end without touching the
    // pointer. The walk hands out pointers into the buffer and copies nothing, so the buffer must
    // outlive the records decoded from it.
    ptr->p = buffer;
    ptr->remaining = buffer ? length : 0;
    ptr->consumed = 0;
}

// Returns 0 for an element, 1 for the end of the data and an error code otherwise. After a
// primitive element the cursor stands behind its content, after a constructed one at the start of
// it, so repeated calls give nested elements as one flat sequence.
uint32_t der_parsing_next(DER_S_POINTER* ptr, DER_S_ENCODING* enc) {
    *enc = DER_S_ENCODING{};
    ptr->consumed = 0;
    if (ptr->remaining == 0) return 1;

    const uint8_t id = ptr->p[0];
    // Two class bits, one constructed bit and five tag bits: 0x30 gives class 0, constructed 1 and
    // tag 16, a SEQUENCE.
    enc->cls = id >> 6;
    enc->constructed = (id >> 5) & 1;
    enc->tag = id & 0x1F;  // high tag numbers are not decoded
    ptr->p++;
    ptr->remaining--;
    ptr->consumed = 1;
    // A lone identifier byte counts as the end of the data.
    if (ptr->remaining == 0) return 1;

    const uint8_t first = ptr->p[0];
    ptr->p++;
    ptr->remaining--;
    ptr->consumed++;
    uint32_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        const uint32_t n = first & 0x7F;
        if (n == 0) return DER_ERR_ZERO_LENGTH;  // indefinite length is not DER
        if (n > 4) return DER_ERR_LENGTH_OVER_4;
        if (n > ptr->remaining) return DER_ERR_LENGTH_2;
        // Length bytes come most significant first: 82 01 0A gives n = 2 and a length of 0x010A,
        // which is 266. The check against remaining must come before these reads.
        for (uint32_t i = 0; i < n; ++i) length = (length << 8) | ptr->p[i];
        ptr->p += n;
        ptr->remaining -= n;
        ptr->consumed += n;
    }
    enc->length = length;
    enc->content = ptr->p;

    // A constructed element's content is read by the next calls: that is how
    // every walk descends into SEQUENCE, SET and tagged elements.
    if (enc->constructed) return 0;

    // Only primitive content is checked here. Code that uses the content of a constructed element
    // as a buffer must first compare its length with the bytes left, as content_fits does.
    if (length > ptr->remaining) return DER_ERR_LENGTH_1;
    ptr->p += length;
    ptr->remaining -= length;
    ptr->consumed += length;

    if (enc->cls == DER_CLASS_UNIVERSAL && enc->tag == DER_TAG_BIT_STRING) {
        if (length == 0) return DER_ERR_LENGTH_3;
        // The first content byte of a bit string tells how many bits at its end are unused. It is
        // taken out of content and length, so decoders see only the data bytes.
        enc->unused_bits = enc->content[0];
        enc->content++;
        enc->length--;
        if (enc->unused_bits >= 8) return DER_ERR_BIT_SHIFT;
    }
    return 0;
}

// Steps over the content of the constructed element just read. It must run before any further
// read, because the content is taken to start at the cursor. consumed then holds the skipped
// length alone, without the header.
uint32_t der_parsing_skip(DER_S_POINTER* ptr, DER_S_ENCODING* enc) {
    if (!enc->constructed) return DER_ERR_SKIP_TYPE;
    if (enc->length > ptr->remaining) return DER_ERR_LENGTH_4;
    ptr->p += enc->length;
    ptr->remaining -= enc->length;
    ptr->consumed = enc->length;
    return 0;
}

// Counts matching elements in the flat sequence, so nested ones count too. With skip set, a match
// is passed over whole and matches inside it are not counted. That works only for constructed
// elements, since der_parsing_skip refuses primitive ones.
uint32_t der_number_tag(const uint8_t* buffer, uint32_t length, uint8_t cls, uint8_t constructed, uint8_t tag,
                        uint32_t* count, bool skip) {
    DER_S_POINTER ptr;
    der_init_parsing(&ptr, buffer, length);
    uint32_t n = 0;
    *count = 0;
    for (;;) {
        DER_S_ENCODING enc;
        uint32_t rc = der_parsing_next(&ptr, &enc);
        if (rc == 1) break;
        if (rc) return rc;
        if (!der_is_elem(enc, cls, constructed, tag)) continue;
        ++n;
        *count = n;
        if (skip) {
            rc = der_parsing_skip(&ptr, &enc);
            if (rc) return rc;
        }
    }
    *count = n;
    return 0;
}

// The content of a constructed element just read lies within the data left.
static bool content_fits(const DER_S_POINTER& ptr, const DER_S_ENCODING& enc) {
    return enc.length <= ptr.remaining;
}

// ---- identifiers -----------------------------------------------------------

char* get_oid_str(const uint32_t* arcs, uint32_t count) {
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        if (i) text += '.';
        text += std::to_string(arcs[i]);
    }
    // The caller owns this copy and releases it with mem_free.
    return str_alloc_copy(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
}

// Decodes der and der_len, which must be set beforehand, into arcs, names and dotted text. The
// results of an earlier call are released first, so arcs and dotted must be null or owned by the
// record; a fresh record has to be zeroed.
uint32_t der_get_obj_id(DER_S_OBJ_ID* id) {
    mem_free_oid(id);
    id->found = 0;
    id->sn = nullptr;
    id->ln = nullptr;
    if (id->der_len == 0 || !id->der) return DER_ERR_OID_EMPTY;

    // The first byte yields two arcs and each further byte at most one, so der_len + 1 entries are
    // enough.
    uint32_t* arcs = static_cast<uint32_t*>(mem_alloc_array(id->der_len + 1, sizeof(uint32_t)));
    // The first byte gives the first two arcs; it is taken alone even when
    // its high bit is set.
    const uint8_t b = id->der[0];
    if (b < 40) {
        arcs[0] = 0;
        arcs[1] = b;
    } else if (b < 80) {
        arcs[0] = 1;
        arcs[1] = b - 40;
    } else {
        arcs[0] = 2;
        arcs[1] = b - 80;
    }
    uint32_t count = 2;
    uint32_t i = 1;
    while (i < id->der_len) {
        uint32_t value = 0;
        for (;;) {
            const uint8_t byte = id->der[i++];
            // Each byte adds seven bits, and a set high bit means that more follow. The bytes 2A
            // 85 03 give 1.2 from 42, then 5 * 128 + 3 = 643, so 1.2.643.
            value = (value << 7) | (byte & 0x7F);  // kept to its low 32 bits
            if (!(byte & 0x80)) break;
            // The last byte asked for another one and none is left. The record does not hold arcs
            // yet, so it has to be released here.
            if (i == id->der_len) {
                mem_free(arcs);
                return DER_ERR_OID_FORMAT;
            }
        }
        arcs[count++] = value;
    }
    id->arcs = arcs;
    id->arc_count = count;
    const char* sn = nullptr;
    const char* ln = nullptr;
    // A row can match and still have no short name, which is why der_get_name tests both found and
    // sn before it falls back to dotted.
    id->found = get_name_oid(id->der, id->der_len, &sn, &ln) ? 1 : 0;
    id->sn = id->found ? sn : nullptr;
    id->ln = id->found ? ln : nullptr;
    id->dotted = get_oid_str(arcs, count);
    return 0;
}

uint32_t der_get_obj_id_of(DER_S_OBJ_ID* id, const DER_S_ENCODING* enc) {
    id->der = enc->content;
    id->der_len = enc->length;
    return der_get_obj_id(id);
}

uint32_t compare_oid(const DER_S_ENCODING* enc, const char* dotted, bool* equal) {
    *equal = false;
    DER_S_OBJ_ID id{};
    uint32_t rc = der_get_obj_id_of(&id, enc);
    if (rc) return rc;
    *equal = std::strncmp(id.dotted, dotted, std::strlen(dotted)) == 0;
    mem_free_oid(&id);
    return 0;
}

// ---- times -----------------------------------------------------------------

uint32_t get_num(uint8_t character, uint32_t* digit) {
    if (character < '0' || character > '9') return DER_ERR_UTC_FORMAT;
    *digit = character - '0';
    return 0;
}

// Reads twelve digits as YYMMDDhhmmss and gives years from 2000 to 2099, leaving the century to
// the caller. The caller must also make sure that twelve bytes can be read. time is written only
// after all digits were accepted.
uint32_t der_parse_utc_digits(DER_S_UTC_TIME* time, const uint8_t* text) {
    uint32_t values[6];
    for (int i = 0; i < 6; ++i) {
        uint32_t hi = 0, lo = 0;
        uint32_t rc = get_num(text[2 * i], &hi);
        if (!rc) rc = get_num(text[2 * i + 1], &lo);
        if (rc) return rc;
        values[i] = hi * 10 + lo;
    }
    time->year = 2000 + values[0];
    time->month = values[1];
    time->day = values[2];
    time->hour = values[3];
    time->minute = values[4];
    time->second = values[5];
    return 0;
}

uint32_t der_get_utc_time(DER_S_UTC_TIME* time, const uint8_t* text, uint32_t length) {
    if (length != 13) return DER_ERR_UTC_SIZE;
    uint32_t rc = der_parse_utc_digits(time, text);
    if (rc) return rc;
    // Two-digit years from 50 on belong to the 1900s: 99 arrives as 2099 and becomes 1999, while
    // 49 stays 2049.
    if (time->year >= 2050) time->year -= 100;
    return 0;
}

uint32_t der_get_generalized_time(DER_S_UTC_TIME* time, const uint8_t* text, uint32_t length) {
    if (length != 15) return DER_ERR_UTC_SIZE;
    uint32_t hi = 0, lo = 0;
    uint32_t rc = get_num(text[0], &hi);
    if (!rc) rc = get_num(text[1], &lo);
    if (!rc) rc = der_parse_utc_digits(time, text + 2);
    if (rc) return rc;
    // For "19991231235959Z" the first two digits give 19 and the helper returns 2099 for the next
    // two, so the year is 19 * 100 + 99 = 1999.
    time->year = (hi * 10 + lo) * 100 + (time->year - 2000);
    return 0;
}

// Any tag other than GeneralizedTime takes the 13-character path, so the caller has to check the
// tag if others can occur.
uint32_t der_get_time(DER_S_UTC_TIME* time, uint8_t tag, const uint8_t* text, uint32_t length) {
    if (tag == DER_TAG_GENERALIZED_TIME) return der_get_generalized_time(time, text, length);
    return der_get_utc_time(time, text, length);
}

// ---- names -----------------------------------------------------------------

static bool is_name_string(const DER_S_ENCODING& e) {
    if (e.cls != DER_CLASS_UNIVERSAL || e.constructed) return false;
    return e.tag == DER_TAG_UTF8_STRING || e.tag == DER_TAG_NUMERIC_STRING || e.tag == DER_TAG_PRINTABLE_STRING ||
           e.tag == DER_TAG_IA5_STRING;
}

uint32_t der_get_name(DER_S_FULL_NAME* name, const uint8_t* buffer, uint32_t length) {
    // A finished name is not decoded again, so pointers already taken to its text and attributes
    // stay valid.
    if (name->built) return 0;
    der_free_name(name);  // what an earlier failed attempt left

    uint32_t n = 0;
    uint32_t rc = der_number_tag(buffer, length, DER_CLASS_UNIVERSAL, 0, DER_TAG_OID, &n, false);
    if (rc) return rc;
    if (n == 0) return 0;
    name->attrs = static_cast<der_name_attr*>(mem_alloc_array(n, sizeof(der_name_attr)));
    // count is set before the entries are filled, so that der_free_name visits all of them after a
    // failure part way. Entries not reached are still zero.
    name->count = n;

    DER_S_POINTER ptr;
    der_init_parsing(&ptr, buffer, length);
    uint32_t filled = 0;
    for (;;) {
        DER_S_ENCODING enc;
        rc = der_parsing_next(&ptr, &enc);
        if (rc == 1) break;
        if (rc) return rc;
        if (!der_is_elem(enc, DER_CLASS_UNIVERSAL, 0, DER_TAG_OID) || filled >= n) continue;
        der_name_attr& attr = name->attrs[filled];
        rc = der_get_obj_id_of(&attr.type, &enc);
        if (rc) return rc;

        DER_S_ENCODING value;
        // The value has to be the very next element. The end of the data at this point means an
        // identifier without a value, which is an error and not the normal end of the walk.
        rc = der_parsing_next(&ptr, &value);
        if (rc == 1) return DER_ERR_NO_EXT_1;
        if (rc) return rc;
        if (!is_name_string(value)) return DER_ERR_STRING;
        // A NUL inside a value would cut the owner text short.
        if (value.length && std::memchr(value.content, 0, value.length)) return DER_ERR_STRING;
        attr.value = value.content;
        attr.value_len = value.length;
        attr.value_tag = value.tag;
        ++filled;
    }

    std::string text;
    // The text runs from the last attribute to the first: C=RU followed by CN=Test in the data
    // gives "CN=Test,C=RU". The attrs array keeps the order of the data.
    for (uint32_t i = filled; i-- > 0;) {
        const der_name_attr& attr = name->attrs[i];
        if (i + 1 != filled) text += ',';
        text += (attr.type.found && attr.type.sn) ? attr.type.sn : attr.type.dotted;
        text += '=';
        text.append(reinterpret_cast<const char*>(attr.value), attr.value_len);
    }
    name->text = str_alloc_copy(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
    name->built = 1;
    return 0;
}

// ---- key usage and tag names -----------------------------------------------

void der_null_bit_shift(uint32_t unused_bits, uint8_t* bytes, uint32_t length) {
    if (length == 0 || unused_bits == 0 || unused_bits > 7) return;
    // With 5 unused bits the mask is 0xE0, which clears the five low bits of the last byte.
    bytes[length - 1] &= uint8_t(0xFF << unused_bits);
}

namespace {
// bit is a mask for DER_S_KEY_USAGE::bits, where get_key_usage puts the first content byte lowest.
// The top bit of the second byte is therefore 0x8000.
struct KeyUsageName {
    uint32_t bit;
    const char* display;
    const char* identifier;
    const char* russian;
};
const KeyUsageName kKeyUsageNames[] = {
    {0x80, "Digital Signature", "digitalSignature", "Цифровая подпись"},
    {0x40, "Non Repudiation", "nonRepudiation", "Неотрекаемость"},
    {0x20, "Key Encipherment", "keyEncipherment", "Шифрование ключей"},
    {0x10, "Data Encipherment", "dataEncipherment", "Шифрование данных"},
    {0x08, "Key Agreement", "keyAgreement", "Согласование ключей"},
    {0x04, "Certificate Sign", "keyCertSign", "Подписывание сертификатов"},
    {0x02, "CRL Sign", "cRLSign", "Подписывание списка отзыва"},
    {0x01, "Encipher Only", "encipherOnly", "Только зашифрование"},
    {0x8000, "Decipher Only", "decipherOnly", "Только расшифрование"},
};

// Indexed by the universal tag number, so the position of each entry matters.
const char* const kTagNames[31] = {
    "End-of-Content", "BOOLEAN",         "INTEGER",          "BIT STRING",      "OCTET STRING",
    "NULL",           "OBJECT IDENTIFIER", "ObjectDescriptor", "EXTERNAL",      "REAL",
    "ENUMERATED",     "EMBEDDED PDV",    "UTF8String",       "RELATIVE-OID",    "Reserved",
    "Reserved",       "SEQUENCE",        "SET",              "NumericString",   "PrintableString",
    "T61String",      "VideotexString",  "IA5String",        "UTCTime",         "GeneralizedTime",
    "GraphicString",  "VisibleString",   "GeneralString",    "UniversalString", "CHARACTER STRING",
    "BMPString",
};
}  // namespace

// index is a row of kKeyUsageNames, not a bit number. False means either an index past the table
// or a usage that is not set, so a loop that lists the usages must not stop at the first false.
// Outputs may be null and are left unchanged on false.
bool get_key_usage_name(const DER_S_KEY_USAGE* usage, uint32_t index, const char** display, const char** identifier,
                        const char** russian) {
    if (index >= sizeof kKeyUsageNames / sizeof kKeyUsageNames[0]) return false;
    const KeyUsageName& k = kKeyUsageNames[index];
    if (!(usage->bits & k.bit)) return false;
    if (display) *display = k.display;
    if (identifier) *identifier = k.identifier;
    if (russian) *russian = k.russian;
    return true;
}

// 31, the largest value that five tag bits can hold, is outside the table.
const char* get_tag_name(uint32_t tag) { return tag <= 30 ? kTagNames[tag] : "undefined"; }

// ---- extension bodies ------------------------------------------------------

static uint32_t get_key_usage(DER_S_KEY_USAGE* ku, const DER_S_ENCODING& e) {
    if (!der_is_elem(e, DER_CLASS_UNIVERSAL, 0, DER_TAG_BIT_STRING)) return 0;
    if (e.length > 4) return DER_ERR_KEY_USAGE_SIZE;
    uint8_t bytes[4] = {0, 0, 0, 0};
    copy_byte(bytes, e.content, e.length);
    der_null_bit_shift(e.unused_bits, bytes, e.length);
    // The first byte goes lowest and bytes not present count as zero. Content 06 with one unused
    // bit keeps its value under the mask 0xFE and gives 0x06, the bits for Certificate Sign and
    // CRL Sign.
    ku->bits = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    ku->length = e.length;
    ku->unused_bits = uint8_t(e.unused_bits);
    return 1;
}

// GeneralizedTime, read from its third character: the century becomes 20.
static uint32_t get_key_time(DER_S_UTC_TIME* time, uint8_t* has, const DER_S_ENCODING& e) {
    // Fifteen characters leave thirteen after the century, enough for the twelve digits read next.
    if (e.length != 15) return DER_ERR_KEY_PERIOD_SIZE;
    uint32_t rc = der_parse_utc_digits(time, e.content + 2);
    if (rc) return rc;
    *has = 1;
    return 0;
}

static uint32_t get_key_period(der_key_period* kp, const DER_S_ENCODING& e) {
    if (e.cls != DER_CLASS_CONTEXT || e.constructed) return 0;
    // Success returns 0 here, so the walk goes on to look for the end date. A period with only a
    // start date ends when the data does.
    if (e.tag == 0 && !kp->has_not_before) return get_key_time(&kp->not_before, &kp->has_not_before, e);
    if (e.tag == 1 && !kp->has_not_after) {
        uint32_t rc = get_key_time(&kp->not_after, &kp->has_not_after, e);
        return rc ? rc : 1;  // the end of the period completes the body
    }
    return 0;
}

static uint32_t get_oid_list(der_oid_list* list, const DER_S_POINTER& ptr, const DER_S_ENCODING& e) {
    // The first SEQUENCE sizes the list by counting ahead over its content without moving the
    // walk, which then enters the same SEQUENCE while later calls fill the list. A non-null items
    // marks the list as sized, even when no identifier was counted.
    if (!list->items) {
        if (!der_is_elem(e, DER_CLASS_UNIVERSAL, 1, DER_TAG_SEQUENCE)) return 0;
        if (!content_fits(ptr, e)) return DER_ERR_LENGTH_4;
        uint32_t n = 0;
        uint32_t rc = der_number_tag(e.content, e.length, DER_CLASS_UNIVERSAL, 0, DER_TAG_OID, &n, false);
        if (rc) return rc;
        list->items = static_cast<DER_S_OBJ_ID*>(mem_alloc_array(n, sizeof(DER_S_OBJ_ID)));
        list->capacity = n;
        list->count = 0;
        return 0;
    }
    if (!der_is_elem(e, DER_CLASS_UNIVERSAL, 0, DER_TAG_OID) || list->count >= list->capacity) return 0;
    uint32_t rc = der_get_obj_id_of(&list->items[list->count], &e);
    if (rc) return rc;
    list->count++;
    return 0;
}

static uint32_t get_basic_constraints(der_basic_constraints* bc, const DER_S_ENCODING& e) {
    // The first BOOLEAN opens the record, and any nonzero byte in it sets ca. An INTEGER is taken
    // only after it and only with a single content byte, which completes the body. With an empty
    // SEQUENCE present stays 0.
    if (der_is_elem(e, DER_CLASS_UNIVERSAL, 0, DER_TAG_BOOLEAN) && !bc->present) {
        bc->present = 1;
        if (e.length >= 1 && e.content[0] != 0) bc->ca = 1;
        return 0;
    }
    if (bc->present && der_is_elem(e, DER_CLASS_UNIVERSAL, 0, DER_TAG_INTEGER) && e.length == 1) {
        bc->path_len = e.content[0];
        return 1;
    }
    return 0;
}

static void add_name_item(der_name_item* items, uint32_t& count, uint32_t capacity, const DER_S_ENCODING& e) {
    if (!items || count >= capacity) return;
    der_name_item& item = items[count++];
    // der points into the parsed buffer, while text is an owned and terminated copy that
    // free_items releases.
    item.der = e.content;
    item.len = e.length;
    item.text = str_alloc_copy(e.content, e.length);
}

static der_name_item* alloc_items(uint32_t n, uint8_t& flag) {
    // Without entries no array is made and the flag stays unset; add_name_item accepts the null
    // array.
    if (n == 0) return nullptr;
    flag = 1;
    return static_cast<der_name_item*>(mem_alloc_array(n, sizeof(der_name_item)));
}

static uint32_t get_alt_names(der_alt_names* an, DER_S_POINTER* ptr, const DER_S_ENCODING& e) {
    // The first SEQUENCE only sizes the arrays, with one counting pass per kind of name, and later
    // calls fill them. The capacities are upper limits, because the passes also count nested
    // matches and addresses of any length: one IPv4 and one IPv6 address give ip_capacity 2 but
    // ip_count 1.
    if (!an->sized) {
        if (!der_is_elem(e, DER_CLASS_UNIVERSAL, 1, DER_TAG_SEQUENCE)) return 0;
        if (!content_fits(*ptr, e)) return DER_ERR_LENGTH_4;
        uint32_t n_email = 0, n_dns = 0, n_uri = 0, n_ip = 0, n_other = 0;
        uint32_t rc = der_number_tag(e.content, e.length, DER_CLASS_CONTEXT, 0, 1, &n_email, false);
        if (!rc) rc = der_number_tag(e.content, e.length, DER_CLASS_CONTEXT, 0, 2, &n_dns, false);
        if (!rc) rc = der_number_tag(e.content, e.length, DER_CLASS_CONTEXT, 0, 6, &n_uri, false);
        if (!rc) rc = der_number_tag(e.content, e.length, DER_CLASS_CONTEXT, 0, 7, &n_ip, false);
        // Other names are counted with skip, so that a constructed [0] inside one is not counted
        // as a further name.
        if (!rc) rc = der_number_tag(e.content, e.length, DER_CLASS_CONTEXT, 1, 0, &n_other, true);
        if (rc) return rc;
        an->email = alloc_items(n_email, an->has_email);
        an->email_capacity = n_email;
        an->dns = alloc_items(n_dns, an->has_dns);
        an->dns_capacity = n_dns;
        an->uri = alloc_items(n_uri, an->has_uri);
        an->uri_capacity = n_uri;
        an->ip = alloc_items(n_ip, an->has_ip);
        an->ip_capacity = n_ip;
        if (n_other) {
            an->other = static_cast<der_other_name*>(mem_alloc_array(n_other, sizeof(der_other_name)));
            an->has_other = 1;
        }
        an->other_capacity = n_other;
        an->sized = 1;
        return 0;
    }
    if (e.cls != DER_CLASS_CONTEXT) return 0;
    if (!e.constructed) {
        switch (e.tag) {
        case 1: add_name_item(an->email, an->email_count, an->email_capacity, e); break;
        case 2: add_name_item(an->dns, an->dns_count, an->dns_capacity, e); break;
        case 6: add_name_item(an->uri, an->uri_count, an->uri_capacity, e); break;
        case 7:
            // IPv4 only; longer addresses (IPv6) are passed over.
            if (e.length == 4 && an->ip && an->ip_count < an->ip_capacity) {
                der_name_item& item = an->ip[an->ip_count++];
                item.der = e.content;
                item.len = 4;
                char text[16];
                int n = std::snprintf(text, sizeof text, "%d.%d.%d.%d", e.content[0], e.content[1], e.content[2],
                                      e.content[3]);
                item.text = str_alloc_copy(reinterpret_cast<const uint8_t*>(text), uint32_t(n));
            }
            break;
        default: break;
        }
        return 0;
    }
    if (e.tag != 0) return 0;
    if (!content_fits(*ptr, e)) return DER_ERR_LENGTH_4;
    if (an->other && an->other_count < an->other_capacity) {
        // The other name is decoded from its own content by a nested parse_der_struct. It is
        // counted only on success, and a half-filled entry is still released because
        // der_free_alt_names goes by capacity.
        uint32_t rc = parse_der_struct(&an->other[an->other_count], e.content, e.length, DER_KIND_OTHER_NAME);
        if (rc) return rc;
        an->other_count++;
    }
    // The content was read through a separate cursor, so this walk must step over it; otherwise
    // its inner context elements would come back here as names. der_parsing_skip takes a non-const
    // element, hence the copy.
    DER_S_ENCODING copy = e;
    return der_parsing_skip(ptr, &copy);
}

static uint32_t get_other_name(der_other_name* o, const DER_S_ENCODING& e) {
    if (der_is_elem(e, DER_CLASS_UNIVERSAL, 0, DER_TAG_OID)) {
        // Only the first identifier is the type, and a later one would replace it.
        if (o->type.der) return 0;
        return der_get_obj_id_of(&o->type, &e);
    }
    if (is_name_string(e)) {
        o->value = e.content;
        o->value_len = e.length;
        o->text = str_alloc_copy(e.content, e.length);
        // The string completes the name. Elements wrapped around it need no code, since the walk
        // enters constructed elements by itself.
        return 1;
    }
    return 0;
}

static uint32_t get_extension(der_extension_list* list, DER_S_POINTER* ptr, const DER_S_ENCODING& e) {
    // An identifier opens an extension, and other elements seen here are passed over. Nothing in
    // this function allocates items, so the caller must set items and capacity before the walk.
    if (!der_is_elem(e, DER_CLASS_UNIVERSAL, 0, DER_TAG_OID) || !list->items || list->count >= list->capacity) return 0;
    der_extension& item = list->items[list->count];
    uint32_t rc = der_get_obj_id_of(&item.id, &e);
    if (rc) return rc;
    list->count++;

    DER_S_ENCODING next;
    rc = der_parsing_next(ptr, &next);
    if (rc == 1) return DER_ERR_NO_EXT_1;
    if (rc) return rc;
    if (next.cls != DER_CLASS_UNIVERSAL) return DER_ERR_EXT_NO_OCTETS;
    // The critical flag is optional. When it is there, one more element is read, so that next
    // should be the OCTET STRING on both paths. critical keeps the raw content byte.
    if (der_is_elem(next, DER_CLASS_UNIVERSAL, 0, DER_TAG_BOOLEAN)) {
        item.has_critical = 1;
        item.critical = next.length ? next.content[0] : 0;
        rc = der_parsing_next(ptr, &next);
        if (rc == 1) return DER_ERR_NO_EXT_2;
        if (rc) return rc;
        if (next.cls != DER_CLASS_UNIVERSAL) return DER_ERR_EXT_NO_OCTETS;
    }
    if (!der_is_elem(next, DER_CLASS_UNIVERSAL, 0, DER_TAG_OCTET_STRING)) return DER_ERR_EXT_NO_OCTETS;
    // The octets are kept undecoded as a pointer into the buffer; the walk does not enter them,
    // because an OCTET STRING is primitive here.
    item.value = next.content;
    item.value_len = next.length;
    return 0;
}

static uint32_t get_prev_cert_link(DER_S_PREV_CERT_LINK* link, DER_S_POINTER* ptr, const DER_S_ENCODING& e) {
    if (e.cls != DER_CLASS_CONTEXT) return 0;
    // The key identifier is [0], the issuer [1] and the serial [2]. The serial completes the
    // record, so anything after it is not read.
    if (!e.constructed && e.tag == 0 && !link->has_key_id) {
        link->key_id = e.content;
        link->key_id_len = e.length;
        link->has_key_id = 1;
        return 0;
    }
    if (!e.constructed && e.tag == 2) {
        link->serial = e.content;
        link->serial_len = e.length;
        link->has_serial = 1;
        return 1;
    }
    if (!e.constructed || e.tag != 1) return 0;
    DER_S_ENCODING next;
    uint32_t rc = der_parsing_next(ptr, &next);
    if (rc == 1) return DER_ERR_LINK_NO_4;
    if (rc) return rc;
    // The issuer is wrapped twice: [1] holds [4], which holds the SEQUENCE of the name. If a layer
    // is of another type, returning 0 lets the walk go on from there.
    if (!der_is_elem(next, DER_CLASS_CONTEXT, 1, 4)) return 0;
    rc = der_parsing_next(ptr, &next);
    if (rc == 1) return DER_ERR_LINK_NO_ISSUER;
    if (rc) return rc;
    if (!der_is_elem(next, DER_CLASS_UNIVERSAL, 1, DER_TAG_SEQUENCE)) return 0;
    if (!content_fits(*ptr, next)) return DER_ERR_LENGTH_4;
    if (!link->has_issuer) {
        rc = der_get_name(&link->issuer, next.content, next.length);
        if (rc) return rc;
        link->has_issuer = 1;
    }
    // der_get_name used its own cursor, so ptr still stands at the start of the name and has to be
    // moved behind it to reach the serial.
    return der_parsing_skip(ptr, &next);
}

// Hands one element to the decoder for kind. Decoders return 0 to go on, 1 when the record is
// complete and an error code otherwise, and those that get ptr may read or skip further elements
// themselves. record must be of the type that belongs to kind, since the casts cannot check it.
uint32_t get_der_param(void* record, DER_S_POINTER* ptr, DER_S_ENCODING* enc, uint32_t kind) {
    switch (kind) {
    case DER_KIND_KEY_USAGE: return get_key_usage(static_cast<DER_S_KEY_USAGE*>(record), *enc);
    case DER_KIND_KEY_PERIOD: return get_key_period(static_cast<der_key_period*>(record), *enc);
    case DER_KIND_EXT_KEY_USAGE:
    case DER_KIND_POLICIES: return get_oid_list(static_cast<der_oid_list*>(record), *ptr, *enc);
    case DER_KIND_BASIC_CONSTRAINTS: return get_basic_constraints(static_cast<der_basic_constraints*>(record), *enc);
    case DER_KIND_ALT_NAMES: return get_alt_names(static_cast<der_alt_names*>(record), ptr, *enc);
    case DER_KIND_OTHER_NAME: return get_other_name(static_cast<der_other_name*>(record), *enc);
    case DER_KIND_REQUEST_DATA: {
        auto* rd = static_cast<der_request_data*>(record);
        if (!der_is_elem(*enc, DER_CLASS_CONTEXT, 0, 2)) return 0;
        rd->found = 1;
        rd->data = enc->content;
        rd->len = enc->length;
        return 1;
    }
    case DER_KIND_EXTENSIONS: return get_extension(static_cast<der_extension_list*>(record), ptr, *enc);
    case DER_KIND_SUBJECT_KEY_ID: {
        auto* o = static_cast<der_octets*>(record);
        if (!der_is_elem(*enc, DER_CLASS_UNIVERSAL, 0, DER_TAG_OCTET_STRING)) return 0;
        o->data = enc->content;
        o->len = enc->length;
        return 1;
    }
    case DER_KIND_PREV_CERT_LINK: return get_prev_cert_link(static_cast<DER_S_PREV_CERT_LINK*>(record), ptr, *enc);
    default: return DER_ERR_KIND;
    }
}

uint32_t parse_der_struct(void* record, const uint8_t* buffer, uint32_t length, uint32_t kind) {
    // Several decoders look at what the record already holds, such as sized, items or the has_
    // flags, to tell the first element from later ones. The record must therefore be zeroed before
    // the call, apart from the extension list with its array.
    if (kind < DER_KIND_KEY_USAGE || kind > DER_KIND_PREV_CERT_LINK) return DER_ERR_KIND;
    DER_S_POINTER ptr;
    der_init_parsing(&ptr, buffer, length);
    for (;;) {
        DER_S_ENCODING enc;
        uint32_t rc = der_parsing_next(&ptr, &enc);
        // Running out of data is a normal end, so a missing field is not an error and the caller
        // has to look at the presence fields. Both uses of 1 become 0 here, so any nonzero result
        // is an error.
        if (rc == 1) return 0;
        if (rc) return rc;
        rc = get_der_param(record, &ptr, &enc, kind);
        if (rc == 1) return 0;
        if (rc) return rc;
    }
}

// ---- error texts -----------------------------------------------------------

const char* err2str(uint32_t code) {
    static const char* const texts[] = {
        "Ошибка формата длины 1",
        "Обнаружена нулевая длина",
        "Длина превосходит 4 байта",
        "Ошибка формата длины 2",
        "Ошибка формата длины 3",
        "Сдвиг в формате битовой строки превосходит 7",
        "Идентификатор имеет нулевой размер",
        "Ошибка в формате идентификатора",
        "Ошибка размера UTC времени",
        "Ошибка формата UTC времени",
        "Ошибка длины имени издателя",
        "Ошибка получения строки",
        "Нет даты завершения действия",
        "Ошибка длины имени владельца",
        "Ошибка размера атрибута использования ключа",
        "Ошибка формата первой последовательности",
        "Ошибка формата второй последовательности",
        "Ошибка длины",
        "Ошибка длины подписанных данных",
        "Не нулевой битовый сдвиг в формате подписи",
        "В отсутствует первая последовательность",
        "В отсутствует вторая последовательность",
        "Отсутствует подпись",
        "Не были найдены подписанные данные",
        "Ошибка формата длины 4",
        "Ошибка типа при пропуске данных",
        "Отсутствует дата завершения действия",
        "Отсутствует открытый ключ",
        "Отсутствует расширение 1 после идентификатора",
        "Отсутствует расширение 2 после идентификатора",
        "В расширении отсутствуют байтовые данные",
        "Ошибка задания имени параметра",
        "Ошибка размера времени действия ключа",
        "Ошибка длины подписанного запроса",
        "В подписанном запросе отсутствует идентификатор подписанных данных",
        "Идентификатор в подписанном запросе не соответствует идентификатору подписанных данных",
        "В подписанном запросе отсутсвуют данные",
        "Данные запроса не найдены в подписанном запросе",
        "Данные запроса отсутствуют",
        "Ошибка длины запроса",
        "Отсутствует дата подписи",
        "Отсутствует расширение запроса",
        "Отсутствует раздел [4] в ссылке на предыдущий сертификат",
        "Отсутствует издатель в ссылке на предыдущий сертификат",
    };
    // The texts are found by position, so their order must follow the error codes from
    // DER_ERR_LENGTH_1 to DER_ERR_LINK_NO_ISSUER. This check notices an added or removed entry but
    // not two that are swapped.
    static_assert(sizeof texts / sizeof texts[0] == 0x2C);
    // The range test keeps the subtraction from wrapping and the index inside the table.
    if (code >= DER_ERR_LENGTH_1 && code <= DER_ERR_LINK_NO_ISSUER) return texts[code - DER_ERR_LENGTH_1];
    return "Нет описания этой ошибки";
}
