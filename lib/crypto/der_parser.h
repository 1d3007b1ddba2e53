#pragma once
// Our own DER parser (ITU-T X.690 distinguished encoding) for certificates and
// certificate requests: a tag-length-value walker, decoders for identifiers,
// times, key usage, names and the known extension bodies, and the error codes
// with their texts. Free functions over plain records; nothing here throws
// except on exhausted memory. Every function that can fail returns 0 or one of
// the codes below; the walker returns 1 when no data is left.
//
// Borrowed pointers point into the caller's buffer, which must outlive the
// records; owned memory is freed by the record's owner (mem_free, mem_free_oid,
// der_free_* below).

#include <cstddef>
#include <cstdint>

// ---- error codes -----------------------------------------------------------
inline constexpr uint32_t DER_ERR_LENGTH_1 = 0xEEEE0001;
inline constexpr uint32_t DER_ERR_ZERO_LENGTH = 0xEEEE0002;
inline constexpr uint32_t DER_ERR_LENGTH_OVER_4 = 0xEEEE0003;
inline constexpr uint32_t DER_ERR_LENGTH_2 = 0xEEEE0004;
inline constexpr uint32_t DER_ERR_LENGTH_3 = 0xEEEE0005;
inline constexpr uint32_t DER_ERR_BIT_SHIFT = 0xEEEE0006;
inline constexpr uint32_t DER_ERR_OID_EMPTY = 0xEEEE0007;
inline constexpr uint32_t DER_ERR_OID_FORMAT = 0xEEEE0008;
inline constexpr uint32_t DER_ERR_UTC_SIZE = 0xEEEE0009;
inline constexpr uint32_t DER_ERR_UTC_FORMAT = 0xEEEE000A;
inline constexpr uint32_t DER_ERR_ISSUER_LENGTH = 0xEEEE000B;
inline constexpr uint32_t DER_ERR_STRING = 0xEEEE000C;
inline constexpr uint32_t DER_ERR_NO_END_DATE = 0xEEEE000D;
inline constexpr uint32_t DER_ERR_SUBJECT_LENGTH = 0xEEEE000E;
inline constexpr uint32_t DER_ERR_KEY_USAGE_SIZE = 0xEEEE000F;
inline constexpr uint32_t DER_ERR_FIRST_SEQUENCE = 0xEEEE0010;
inline constexpr uint32_t DER_ERR_SECOND_SEQUENCE = 0xEEEE0011;
inline constexpr uint32_t DER_ERR_LENGTH = 0xEEEE0012;
inline constexpr uint32_t DER_ERR_SIGNED_LENGTH = 0xEEEE0013;
inline constexpr uint32_t DER_ERR_SIGN_SHIFT = 0xEEEE0014;
inline constexpr uint32_t DER_ERR_NO_FIRST_SEQUENCE = 0xEEEE0015;
inline constexpr uint32_t DER_ERR_NO_SECOND_SEQUENCE = 0xEEEE0016;
inline constexpr uint32_t DER_ERR_NO_SIGN = 0xEEEE0017;
inline constexpr uint32_t DER_ERR_NO_SIGNED = 0xEEEE0018;
inline constexpr uint32_t DER_ERR_LENGTH_4 = 0xEEEE0019;
inline constexpr uint32_t DER_ERR_SKIP_TYPE = 0xEEEE001A;
inline constexpr uint32_t DER_ERR_NO_END_DATE_2 = 0xEEEE001B;
inline constexpr uint32_t DER_ERR_NO_PUBLIC_KEY = 0xEEEE001C;
inline constexpr uint32_t DER_ERR_NO_EXT_1 = 0xEEEE001D;
inline constexpr uint32_t DER_ERR_NO_EXT_2 = 0xEEEE001E;
inline constexpr uint32_t DER_ERR_EXT_NO_OCTETS = 0xEEEE001F;
inline constexpr uint32_t DER_ERR_KIND = 0xEEEE0020;
inline constexpr uint32_t DER_ERR_KEY_PERIOD_SIZE = 0xEEEE0021;
inline constexpr uint32_t DER_ERR_REQ_PSE_LENGTH = 0xEEEE0022;
inline constexpr uint32_t DER_ERR_REQ_PSE_NO_OID = 0xEEEE0023;
inline constexpr uint32_t DER_ERR_REQ_PSE_OID = 0xEEEE0024;
inline constexpr uint32_t DER_ERR_REQ_PSE_NO_DATA = 0xEEEE0025;
inline constexpr uint32_t DER_ERR_REQ_PSE_NO_REQ = 0xEEEE0026;
inline constexpr uint32_t DER_ERR_NO_REQ_DATA = 0xEEEE0027;
inline constexpr uint32_t DER_ERR_REQ_LENGTH = 0xEEEE0028;
inline constexpr uint32_t DER_ERR_NO_SIGNING_TIME = 0xEEEE0029;
inline constexpr uint32_t DER_ERR_NO_REQ_EXT = 0xEEEE002A;
inline constexpr uint32_t DER_ERR_LINK_NO_4 = 0xEEEE002B;
inline constexpr uint32_t DER_ERR_LINK_NO_ISSUER = 0xEEEE002C;

// Universal tags and classes the parser looks for.
inline constexpr uint8_t DER_CLASS_UNIVERSAL = 0;
inline constexpr uint8_t DER_CLASS_APPLICATION = 1;
inline constexpr uint8_t DER_CLASS_CONTEXT = 2;
inline constexpr uint8_t DER_CLASS_PRIVATE = 3;
inline constexpr uint8_t DER_TAG_BOOLEAN = 1;
inline constexpr uint8_t DER_TAG_INTEGER = 2;
inline constexpr uint8_t DER_TAG_BIT_STRING = 3;
inline constexpr uint8_t DER_TAG_OCTET_STRING = 4;
inline constexpr uint8_t DER_TAG_OID = 6;
inline constexpr uint8_t DER_TAG_UTF8_STRING = 12;
inline constexpr uint8_t DER_TAG_SEQUENCE = 16;
inline constexpr uint8_t DER_TAG_SET = 17;
inline constexpr uint8_t DER_TAG_NUMERIC_STRING = 18;
inline constexpr uint8_t DER_TAG_PRINTABLE_STRING = 19;
inline constexpr uint8_t DER_TAG_IA5_STRING = 22;
inline constexpr uint8_t DER_TAG_UTC_TIME = 23;
inline constexpr uint8_t DER_TAG_GENERALIZED_TIME = 24;

// Kinds of parse_der_struct.
inline constexpr uint32_t DER_KIND_KEY_USAGE = 1;
inline constexpr uint32_t DER_KIND_KEY_PERIOD = 2;
inline constexpr uint32_t DER_KIND_EXT_KEY_USAGE = 3;
inline constexpr uint32_t DER_KIND_POLICIES = 4;
inline constexpr uint32_t DER_KIND_BASIC_CONSTRAINTS = 5;
inline constexpr uint32_t DER_KIND_ALT_NAMES = 6;
inline constexpr uint32_t DER_KIND_OTHER_NAME = 7;
inline constexpr uint32_t DER_KIND_REQUEST_DATA = 8;
inline constexpr uint32_t DER_KIND_EXTENSIONS = 9;
inline constexpr uint32_t DER_KIND_SUBJECT_KEY_ID = 10;
inline constexpr uint32_t DER_KIND_PREV_CERT_LINK = 11;

// ---- records ---------------------------------------------------------------
struct DER_S_POINTER {
    const uint8_t* p;
    uint32_t remaining;
    uint32_t consumed;
};

struct DER_S_ENCODING {
    uint8_t cls;
    uint8_t constructed;
    uint8_t tag;
    uint32_t length;
    const uint8_t* content;
    uint32_t unused_bits;
};

struct DER_S_OBJ_ID {
    const uint8_t* der;
    uint32_t der_len;
    uint32_t* arcs;
    uint32_t arc_count;
    uint8_t found;
    const char* sn;
    const char* ln;
    char* dotted;
};

struct DER_S_UTC_TIME {
    uint32_t year, month, day, hour, minute, second;
};

struct DER_S_KEY_USAGE {
    uint32_t bits;
    uint32_t length;
    uint8_t unused_bits;
};

struct der_name_attr {
    DER_S_OBJ_ID type;
    const uint8_t* value;
    uint32_t value_len;
    uint32_t value_tag;
};

struct DER_S_FULL_NAME {
    der_name_attr* attrs;
    uint32_t count;
    uint8_t built;
    char* text;
};

struct DER_S_PREV_CERT_LINK {
    const uint8_t* key_id;
    uint32_t key_id_len;
    uint8_t has_key_id;
    DER_S_FULL_NAME issuer;
    uint8_t has_issuer;
    const uint8_t* serial;
    uint32_t serial_len;
    uint8_t has_serial;
};

struct der_key_period {
    DER_S_UTC_TIME not_before;
    DER_S_UTC_TIME not_after;
    uint8_t has_not_before;
    uint8_t has_not_after;
};

// `count` is the number of items filled; `capacity` the number counted for
// the list when it was sized (no list ever takes more).
struct der_oid_list {
    DER_S_OBJ_ID* items;
    uint32_t count;
    uint32_t capacity;
};

struct der_basic_constraints {
    uint8_t present;
    uint8_t ca;
    uint8_t path_len;
};

struct der_name_item {
    const uint8_t* der;
    uint32_t len;
    char* text;
};

struct der_other_name {
    DER_S_OBJ_ID type;
    const uint8_t* value;
    uint32_t value_len;
    char* text;
};

struct der_alt_names {
    uint8_t has_email;
    der_name_item* email;
    uint32_t email_count;
    uint8_t has_dns;
    der_name_item* dns;
    uint32_t dns_count;
    uint8_t has_uri;
    der_name_item* uri;
    uint32_t uri_count;
    uint8_t has_ip;
    der_name_item* ip;
    uint32_t ip_count;
    uint8_t has_other;
    der_other_name* other;
    uint32_t other_count;
    uint8_t sized;
    uint32_t email_capacity, dns_capacity, uri_capacity, ip_capacity, other_capacity;
};

struct der_extension {
    DER_S_OBJ_ID id;
    uint8_t has_critical;
    uint8_t critical;
    const uint8_t* value;
    uint32_t value_len;
};

struct der_extension_list {
    der_extension* items;
    uint32_t count;
    uint32_t capacity;
};

struct der_octets {
    const uint8_t* data;
    uint32_t len;
};

struct der_request_data {
    uint8_t found;
    const uint8_t* data;
    uint32_t len;
};

// The element just read has this class, constructed flag and tag.
inline bool der_is_elem(const DER_S_ENCODING& e, uint8_t cls, uint8_t constructed, uint8_t tag) {
    return e.cls == cls && e.constructed == constructed && e.tag == tag;
}

// ---- memory helpers --------------------------------------------------------
// Allocations throw std::bad_alloc when memory runs out.
uint8_t* mem_alloc(uint32_t n);                                // n + 1 bytes, cleared
uint8_t* mem_alloc_copy(const uint8_t* source, uint32_t n);    // n + 1 bytes, n copied
char* str_alloc_copy(const uint8_t* source, uint32_t n);       // n + 2 bytes, NUL at n
void mem_free(void* pointer);
// n cleared records of `size` bytes each (at least one byte).
void* mem_alloc_array(uint32_t n, size_t size);
void mem_free_oid(DER_S_OBJ_ID* id);
void set_mem_val(void* buffer, uint8_t value, uint32_t n);
void copy_byte(void* destination, const void* source, uint32_t n);
bool memory_compare(const void* a, const void* b, uint32_t n);
void convert_sign(uint8_t* buffer, uint32_t n);

// Frees what a record owns and clears it.
void der_free_name(DER_S_FULL_NAME* name);
void der_free_oid_list(der_oid_list* list);
void der_free_alt_names(der_alt_names* names);
void der_free_other_name(der_other_name* other);
void der_free_extensions(der_extension_list* list);
void der_free_prev_cert_link(DER_S_PREV_CERT_LINK* link);

// ---- walker ----------------------------------------------------------------
void der_init_parsing(DER_S_POINTER* ptr, const uint8_t* buffer, uint32_t length);
uint32_t der_parsing_next(DER_S_POINTER* ptr, DER_S_ENCODING* enc);
uint32_t der_parsing_skip(DER_S_POINTER* ptr, DER_S_ENCODING* enc);
uint32_t der_number_tag(const uint8_t* buffer, uint32_t length, uint8_t cls, uint8_t constructed, uint8_t tag,
                        uint32_t* count, bool skip);

// ---- identifiers -----------------------------------------------------------
uint32_t der_get_obj_id(DER_S_OBJ_ID* id);
// der_get_obj_id over the content of the element just read.
uint32_t der_get_obj_id_of(DER_S_OBJ_ID* id, const DER_S_ENCODING* enc);
char* get_oid_str(const uint32_t* arcs, uint32_t count);
bool get_name_oid(const uint8_t* bytes, uint32_t length, const char** sn, const char** ln);
bool get_nid_oid(uint32_t number, const uint8_t** bytes, uint32_t* length);
bool compare_nid_oid(uint32_t number, const DER_S_OBJ_ID* id);
uint32_t compare_oid(const DER_S_ENCODING* enc, const char* dotted, bool* equal);

// ---- names, times, key usage -----------------------------------------------
uint32_t der_get_name(DER_S_FULL_NAME* name, const uint8_t* buffer, uint32_t length);
// UTCTime "YYMMDDhhmmssZ": years 50-99 are 1950-1999, 00-49 are 2000-2049.
uint32_t der_get_utc_time(DER_S_UTC_TIME* time, const uint8_t* text, uint32_t length);
// GeneralizedTime "YYYYMMDDhhmmssZ", the form certificates use from 2050 on.
uint32_t der_get_generalized_time(DER_S_UTC_TIME* time, const uint8_t* text, uint32_t length);
// A validity date in either form, chosen by the element's tag.
uint32_t der_get_time(DER_S_UTC_TIME* time, uint8_t tag, const uint8_t* text, uint32_t length);
uint32_t der_parse_utc_digits(DER_S_UTC_TIME* time, const uint8_t* text);
uint32_t get_num(uint8_t character, uint32_t* digit);
void der_null_bit_shift(uint32_t unused_bits, uint8_t* bytes, uint32_t length);
bool get_key_usage_name(const DER_S_KEY_USAGE* usage, uint32_t index, const char** display, const char** identifier,
                        const char** russian);
const char* get_tag_name(uint32_t tag);

// ---- extension bodies ------------------------------------------------------
uint32_t parse_der_struct(void* record, const uint8_t* buffer, uint32_t length, uint32_t kind);
uint32_t get_der_param(void* record, DER_S_POINTER* ptr, DER_S_ENCODING* enc, uint32_t kind);

const char* err2str(uint32_t code);
