// QmCert: construction, parsing of certificates and requests, getters.

#include "qm_cert.h"

#include <cstring>

#include "der_oid_table.h"

namespace {

// Tests class, form and tag together. A SEQUENCE matches only in constructed form (first byte
// 0x30) and an identifier only in primitive form (0x06), so an element with the right tag number
// but another class or form is passed over by the callers.
bool is_universal(const DER_S_ENCODING& e, uint8_t constructed, uint8_t tag) {
    return der_is_elem(e, DER_CLASS_UNIVERSAL, constructed, tag);
}
bool is_sequence(const DER_S_ENCODING& e) { return is_universal(e, 1, DER_TAG_SEQUENCE); }
bool is_oid(const DER_S_ENCODING& e) { return is_universal(e, 0, DER_TAG_OID); }
// Validity dates are UTCTime up to 2049 and GeneralizedTime from 2050 on.
bool is_validity_time(const DER_S_ENCODING& e) {
    // Both forms are accepted here, and der_get_time is later given the tag to tell them apart.
    return is_universal(e, 0, DER_TAG_UTC_TIME) || is_universal(e, 0, DER_TAG_GENERALIZED_TIME);
}

// Decodes the identifier just read into `id` unless `has` is already set.
uint32_t take_oid(DER_S_OBJ_ID& id, uint8_t& has, const DER_S_ENCODING& e) {
    // The first identifier wins: with the flag set, later ones are passed over as success. The
    // flag is raised only after a full decode, so a failed one is not handed out by the getters.
    if (has) return 0;
    uint32_t rc = der_get_obj_id_of(&id, &e);
    if (rc) return rc;
    has = 1;
    return 0;
}

// The element just read with its header, as a pointer into the walked bytes.
const uint8_t* header_start(const DER_S_POINTER& ptr, const DER_S_ENCODING& e) { return e.content - ptr.consumed; }

// The outer SEQUENCE of a certificate, request or wrapper: it must take
// exactly `length` bytes, else `length_error`.
uint32_t open_outer_sequence(DER_S_POINTER& ptr, DER_S_ENCODING& enc, const uint8_t* data, uint32_t length,
                             uint32_t length_error) {
    der_init_parsing(&ptr, data, length);
    uint32_t rc = der_parsing_next(&ptr, &enc);
    // The walker returns 0 for an element, 1 for the end of the data and larger values for errors.
    // The parsers here turn 1 into an error of their own where something still had to follow.
    if (rc == 1) return DER_ERR_NO_FIRST_SEQUENCE;
    if (rc) return rc;
    if (!is_sequence(enc)) return DER_ERR_FIRST_SEQUENCE;
    // The sum is made in 64 bits so that a huge declared length cannot wrap around to a match. A
    // header of 4 bytes and a content of 1000 match a length of 1004; one byte more or less in the
    // input is refused.
    if (uint64_t(ptr.consumed) + enc.length != length) return length_error;
    return 0;
}

// A Name element (issuer or subject) just read: it must leave data after
// itself (else `length_error`); copied with its header and jumped over.
uint32_t take_name_der(DER_S_POINTER& ptr, DER_S_ENCODING& enc, uint8_t*& copy, uint32_t& copy_len, uint8_t& has,
                       uint32_t length_error) {
    // Equality is refused as well, since in a certificate or a request more fields follow a name.
    if (ptr.remaining <= enc.length) return length_error;
    copy_len = ptr.consumed + enc.length;
    copy = mem_alloc_copy(header_start(ptr, enc), copy_len);
    has = 1;
    // The walker steps into constructed elements, so without this jump the name's inner parts
    // would come up next. In a subject these include attribute identifiers, which TakeKeyInfo
    // would take for the key's algorithm.
    return der_parsing_skip(&ptr, &enc);
}

// The flag goes up only when the whole name has been decoded.
uint32_t parse_name(DER_S_FULL_NAME& name, const uint8_t* der, uint32_t der_len, uint8_t& parsed) {
    uint32_t rc = der_get_name(&name, der, der_len);
    if (rc) return rc;
    parsed = 1;
    return 0;
}

// A request attribute's value: a SET, then an element of the given shape in
// it; anything else, or the end of the data, is `error`.
uint32_t attribute_value(DER_S_POINTER& ptr, DER_S_ENCODING& enc, uint8_t constructed, uint8_t tag, uint32_t error) {
    uint32_t rc = der_parsing_next(&ptr, &enc);
    // Walker errors are returned as they are, while the end of the data becomes the caller's own
    // error, because here it means that the attribute has no value.
    if (rc > 1) return rc;
    if (rc == 1 || !is_universal(enc, 1, DER_TAG_SET)) return error;
    rc = der_parsing_next(&ptr, &enc);
    if (rc > 1) return rc;
    if (rc == 1 || !is_universal(enc, constructed, tag)) return error;
    return 0;
}

// ---- what the getters hand out, each only when its flag says it exists -----

char* empty_text() { return const_cast<char*>(""); }

// An identifier that is not in the table still has its dotted text, and then sn and ln come out
// empty. The pointers are borrowed from the record and end with it.
bool give_oid(bool ok, const DER_S_OBJ_ID& id, char*& sn, char*& ln, char*& dotted) {
    if (!ok) return false;
    sn = id.found && id.sn ? const_cast<char*>(id.sn) : empty_text();
    ln = id.found && id.ln ? const_cast<char*>(id.ln) : empty_text();
    dotted = id.dotted ? id.dotted : empty_text();
    return true;
}

// Hands out a view, not a copy: the bytes stay owned by the certificate object and last until its
// next Init or Free. The outputs are left unchanged when the answer is false.
bool give_bytes(bool ok, const uint8_t* data, uint32_t len, uint8_t*& bytes, uint32_t& length) {
    if (!ok) return false;
    bytes = const_cast<uint8_t*>(data);
    length = len;
    return true;
}

template <class T>
bool give(bool ok, const T& value, T& out) {
    if (!ok) return false;
    out = value;
    return true;
}

// One item of a subjectAltName list.
bool give_item_text(bool ok, const der_name_item* items, uint32_t count, uint32_t index, char*& text) {
    // The count is compared before the item is touched, so an index past the end gives false.
    if (!ok || index >= count) return false;
    text = items[index].text;
    return true;
}

// Dotted texts for compare_oid. The first two lead SkipReq through a signed wrapper to its
// content, and the last two select attributes in ParsReqCommon.
constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidSigningTime = "1.2.840.113549.1.9.5";
constexpr const char* kOidExtensionRequest = "1.2.840.113549.1.9.14";

}  // namespace

QmCert::QmCert() = default;

QmCert::QmCert(const uint8_t* bytes, uint32_t length) { Init(bytes, length); }

QmCert::~QmCert() { Free(); }

// Resets the fields without releasing what they point to, so owned memory must be freed first, as
// Free does.
void QmCert::Clear() { static_cast<QmCertFields&>(*this) = QmCertFields{}; }

// The input is copied, so the caller may drop its buffer afterwards. It must not point into this
// object's own data, because Free releases that before the copy is made. A null input counts as
// length 0, whatever length was passed.
void QmCert::Init(const uint8_t* bytes, uint32_t length) {
    Free();
    der = mem_alloc_copy(bytes, bytes ? length : 0);
    der_len = bytes ? length : 0;
    // A bare request can be parsed at once.
    request_data.found = 1;
    // The request view points into the object's own copy. For a wrapped request it is narrowed
    // later by SkipReqPse or SkipReqR2c.
    request_data.data = der;
    request_data.len = der_len;
}

// The signed part, the key bits and the request data are views into der or its content, so they
// are not released on their own. All of them become invalid here, together with the pointers that
// the getters handed out.
uint32_t QmCert::Free() {
    mem_free(der);
    mem_free(signature);
    mem_free(serial);
    mem_free(issuer_der);
    mem_free(subject_der);
    mem_free(public_key);
    mem_free_oid(&sign_alg);
    mem_free_oid(&tbs_sign_alg);
    mem_free_oid(&key_alg);
    mem_free_oid(&key_param_1);
    mem_free_oid(&key_param_2);
    der_free_extensions(&extensions);
    der_free_name(&issuer_name);
    der_free_name(&subject_name);
    der_free_oid_list(&ext_key_usage);
    der_free_oid_list(&policies);
    der_free_alt_names(&alt_names);
    der_free_prev_cert_link(&prev_cert_link);
    // Resetting the pointers after the releases lets Free run again, as it does when the
    // destructor follows an explicit call.
    Clear();
    return 0;
}

const char* QmCert::Error2String(uint32_t code) { return err2str(code); }

// ---- certificates ----------------------------------------------------------

uint32_t QmCert::ParsCert() {
    // The order carries the data: ParsSign finds the signed part, ParsCommon cuts the names and
    // the extension list out of it, and the last three decode those pieces. The first error ends
    // the chain, and what was found before it stays readable through its flags.
    uint32_t rc = ParsSign();
    if (!rc) rc = ParsCommon();
    if (!rc) rc = ParsIssuer();
    if (!rc) rc = ParsSubject();
    if (!rc) rc = ParsExtensions();
    return rc;
}

// The first child of the outer SEQUENCE: the signed part, which must leave
// room for what follows it (the signature).
uint32_t QmCert::TakeSignedPart(DER_S_POINTER& ptr, DER_S_ENCODING& enc) {
    uint32_t rc = der_parsing_next(&ptr, &enc);
    if (rc == 1) return DER_ERR_NO_SECOND_SEQUENCE;
    if (rc) return rc;
    if (!is_sequence(enc)) return DER_ERR_SECOND_SEQUENCE;
    // At this point remaining counts from the start of the content. Equality would mean that the
    // signed part fills the outer sequence to the end, with nothing after it.
    if (enc.length >= ptr.remaining) return DER_ERR_SIGNED_LENGTH;
    if (!has_signed) {
        // The signed part is kept with its own header, because the signature covers the header
        // bytes too. It is a view into the walked data.
        signed_data = header_start(ptr, enc);
        signed_len = ptr.consumed + enc.length;
        has_signed = 1;
    }
    return 0;
}

uint32_t QmCert::ParsSign() {
    DER_S_POINTER ptr;
    DER_S_ENCODING enc;
    uint32_t rc = open_outer_sequence(ptr, enc, der, der_len, DER_ERR_LENGTH);
    if (!rc) rc = TakeSignedPart(ptr, enc);
    if (rc) return rc;

    // The signed part is skipped by starting a second walk behind it. Otherwise the walker would
    // step into it and meet the identifiers and the key's BIT STRING there before the real
    // signature. TakeSignedPart has made sure that at least one byte is left.
    const uint8_t* rest = enc.content + enc.length;
    DER_S_POINTER tail;
    der_init_parsing(&tail, rest, uint32_t(der_len - (rest - der)));
    rc = der_parsing_next(&tail, &enc);
    if (rc == 1) return DER_ERR_NO_SIGN;
    if (rc) return rc;
    bool bit_string_seen = false;
    for (;;) {
        if (is_oid(enc)) {
            // The first identifier is the algorithm. Later ones, such as algorithm parameters, are
            // passed over by take_oid.
            rc = take_oid(sign_alg, has_sign_alg, enc);
            if (rc) return rc;
        } else if (is_universal(enc, 0, DER_TAG_BIT_STRING) && !bit_string_seen) {
            bit_string_seen = true;
            // A signature is whole bytes, so a BIT STRING that leaves bits of its last byte unused
            // is refused.
            if (enc.unused_bits != 0) return DER_ERR_SIGN_SHIFT;
            if (!has_signature) {
                signature = mem_alloc_copy(enc.content, enc.length);
                signature_len = enc.length;
                // The conversion works on the private copy, so the bytes of the certificate itself
                // stay as they were read.
                convert_sign(signature, signature_len);
                has_signature = 1;
            }
        }
        rc = der_parsing_next(&tail, &enc);
        // The end of the data is success even if no signature was seen. The flags stay down then,
        // and GetSign and GetSignAlg answer false.
        if (rc == 1) return 0;
        if (rc) return rc;
    }
}

// Key information: the first three identifiers, then the key BIT STRING.
uint32_t QmCert::TakeKeyInfo(const DER_S_ENCODING& enc) {
    if (is_oid(enc)) {
        // Identifiers are sorted purely by arrival. A key with one identifier sets just the
        // algorithm, a key with three fills all the fields, and a fourth would be ignored by
        // take_oid.
        if (!has_key_alg) return take_oid(key_alg, has_key_alg, enc);
        if (!has_key_param_1) return take_oid(key_param_1, has_key_param_1, enc);
        return take_oid(key_param_2, has_key_param_2, enc);
    }
    // Other elements, such as the NULL that follows an RSA identifier, are passed over, and the
    // caller keeps sending elements here.
    if (!is_universal(enc, 0, DER_TAG_BIT_STRING)) return 0;
    // The raw bits are kept as a view, apart from the unwrapped key copied below, so they are
    // there for kinds of key that have no OCTET STRING inside.
    key_bits = enc.content;
    key_bits_len = enc.length;
    has_key_bits = 1;
    DER_S_POINTER inner;
    DER_S_ENCODING first;
    der_init_parsing(&inner, enc.content, enc.length);
    uint32_t rc = der_parsing_next(&inner, &first);
    if (rc == 1) return DER_ERR_NO_PUBLIC_KEY;
    // Key bits need not be DER (an EC point is not): what does not read as
    // an element is simply no OCTET STRING.
    if (rc == 0 && is_universal(first, 0, DER_TAG_OCTET_STRING) && !has_public_key) {
        public_key = mem_alloc_copy(first.content, first.length);
        public_key_len = first.length;
        has_public_key = 1;
    }
    // Set for any BIT STRING with content, wrapped or not. An RSA key starts with a SEQUENCE, so
    // it gets key bits and no public_key, and parsing still moves on to the extensions.
    key_info_done = 1;
    return 0;
}

uint32_t QmCert::TakeExtensionList(DER_S_POINTER& ptr, const DER_S_ENCODING& enc) {
    if (enc.length > ptr.remaining) return DER_ERR_LENGTH_4;
    // Releases a list left by an earlier attempt that failed halfway, since the flag is raised
    // only at the end.
    der_free_extensions(&extensions);
    uint32_t n = 0;
    // An extension begins with its identifier, so the number of identifiers gives the room needed
    // before the list is decoded into the array.
    uint32_t rc = der_number_tag(enc.content, enc.length, DER_CLASS_UNIVERSAL, 0, DER_TAG_OID, &n, false);
    if (rc) return rc;
    extensions.items = static_cast<der_extension*>(mem_alloc_array(n, sizeof(der_extension)));
    extensions.capacity = n;
    // The decoder gets the capacity through the record, so items and capacity have to be set
    // before this call.
    rc = parse_der_struct(&extensions, enc.content, enc.length, DER_KIND_EXTENSIONS);
    if (rc) return rc;
    // The skip takes a changeable element and the parameter is const, hence the copy.
    DER_S_ENCODING copy = enc;
    // Moves the walk behind the list, so the identifiers inside it are not seen by the caller's
    // loop. In a request they would be compared with the attribute identifiers.
    rc = der_parsing_skip(&ptr, &copy);
    if (rc) return rc;
    has_extensions = 1;
    return 0;
}

uint32_t QmCert::ParsCommon() {
    // ParsSign must have run first, as it is what finds the signed part.
    if (!has_signed) return DER_ERR_NO_SIGNED;
    DER_S_POINTER ptr;
    der_init_parsing(&ptr, signed_data, signed_len);
    bool version_announced = false;
    for (;;) {
        // The walk is flat: containers come up as elements of their own and their children follow.
        // A field that is not recognized is waited for, so if it never comes, the fields after it
        // stay unset and the walk still ends with 0.
        DER_S_ENCODING enc;
        uint32_t rc = der_parsing_next(&ptr, &enc);
        if (rc == 1) return 0;
        if (rc) return rc;

        // Each field is taken only once the field before it has been found.
        if (!has_version) {
            // The version sits in a context element 0 around a one-byte INTEGER, which takes
            // exactly 3 bytes: tag, length and value. The announcement keeps another INTEGER from
            // being read as the version.
            if (der_is_elem(enc, DER_CLASS_CONTEXT, 1, 0) && enc.length == 3) {
                version_announced = true;
            } else if (version_announced && is_universal(enc, 0, DER_TAG_INTEGER) && enc.length == 1) {
                // The encoded number is stored as it stands, and X.509 counts from zero: version 3
                // is stored as 2.
                version = enc.content[0];
                has_version = 1;
            }
        } else if (!has_serial) {
            if (is_universal(enc, 0, DER_TAG_INTEGER)) {
                // The content bytes are kept as encoded, so a leading zero byte that marks a
                // positive number stays part of the serial.
                serial = mem_alloc_copy(enc.content, enc.length);
                serial_len = enc.length;
                has_serial = 1;
            }
        } else if (!has_tbs_sign_alg) {
            if (is_oid(enc)) {
                rc = take_oid(tbs_sign_alg, has_tbs_sign_alg, enc);
                if (rc) return rc;
            }
        } else if (!has_issuer_der) {
            // The algorithm's own SEQUENCE has already gone by when its identifier was taken, so
            // the next one is looked at as the issuer.
            if (is_sequence(enc)) {
                rc = take_name_der(ptr, enc, issuer_der, issuer_der_len, has_issuer_der, DER_ERR_ISSUER_LENGTH);
                if (rc) return rc;
            }
        } else if (!has_not_before) {
            if (is_validity_time(enc)) {
                rc = der_get_time(&not_before, enc.tag, enc.content, enc.length);
                if (rc) return rc;
                has_not_before = 1;
                // The end date must be the very next element. Both dates are read in one step, so
                // not_before is not followed by a search that could pick up a time from elsewhere.
                rc = der_parsing_next(&ptr, &enc);
                if (rc == 1) return DER_ERR_NO_END_DATE_2;
                if (rc) return rc;
                if (!is_validity_time(enc)) return DER_ERR_NO_END_DATE;
                rc = der_get_time(&not_after, enc.tag, enc.content, enc.length);
                if (rc) return rc;
                has_not_after = 1;
            }
        } else if (!has_subject_der) {
            // The SEQUENCE around the dates came before them in the walk, so it cannot be mistaken
            // for the subject.
            if (is_sequence(enc)) {
                rc = take_name_der(ptr, enc, subject_der, subject_der_len, has_subject_der, DER_ERR_SUBJECT_LENGTH);
                if (rc) return rc;
            }
        } else if (!key_info_done) {
            rc = TakeKeyInfo(enc);
            if (rc) return rc;
        } else if (!has_extensions) {
            if (is_sequence(enc) && enc.length <= ptr.remaining) {
                rc = TakeExtensionList(ptr, enc);
                if (rc) return rc;
            }
        }
    }
}

uint32_t QmCert::ParsIssuer() { return parse_name(issuer_name, issuer_der, issuer_der_len, issuer_name_parsed); }

uint32_t QmCert::ParsSubject() {
    return parse_name(subject_name, subject_der, subject_der_len, subject_name_parsed);
}

uint32_t QmCert::ParsExtensions() {
    // Extensions are optional, and a certificate or request without them parses successfully.
    if (!has_extensions) return 0;
    struct Known {
        uint32_t number;
        uint32_t kind;
        void* record;
        uint8_t* parsed;
    };
    // Each row ties an identifier to its decoder kind, the record it fills and the flag its
    // getters test. The pointers lead into this object. A new extension needs a row here and, if
    // its record owns memory, a release in Free.
    const Known known[] = {
        {DER_NID_KEY_USAGE, DER_KIND_KEY_USAGE, &key_usage, &key_usage_parsed},
        {DER_NID_PRIVATE_KEY_USAGE_PERIOD, DER_KIND_KEY_PERIOD, &key_period, &key_period_parsed},
        {DER_NID_EXT_KEY_USAGE, DER_KIND_EXT_KEY_USAGE, &ext_key_usage, &ext_key_usage_parsed},
        {DER_NID_CERTIFICATE_POLICIES, DER_KIND_POLICIES, &policies, &policies_parsed},
        {DER_NID_BASIC_CONSTRAINTS, DER_KIND_BASIC_CONSTRAINTS, &basic_constraints, &basic_constraints_parsed},
        {DER_NID_SUBJECT_ALT_NAME, DER_KIND_ALT_NAMES, &alt_names, &alt_names_parsed},
        {DER_NID_SUBJECT_KEY_ID, DER_KIND_SUBJECT_KEY_ID, &subject_key_id, &subject_key_id_parsed},
        {DER_NID_PREV_CERT_LINK, DER_KIND_PREV_CERT_LINK, &prev_cert_link, &prev_cert_link_parsed},
    };
    for (uint32_t i = 0; i < extensions.count; ++i) {
        const der_extension& item = extensions.items[i];
        for (const Known& k : known) {
            // A kind that is already parsed is skipped, so of two extensions with the same
            // identifier the first one counts. Identifiers without a row match nothing and are
            // ignored without an error.
            if (*k.parsed || !compare_nid_oid(k.number, &item.id)) continue;
            uint32_t rc = parse_der_struct(k.record, item.value, item.value_len, k.kind);
            if (rc) return rc;
            *k.parsed = 1;
            break;
        }
    }
    return 0;
}

// ---- requests --------------------------------------------------------------

bool QmCert::IsReqPse() {
    DER_S_POINTER ptr;
    DER_S_ENCODING enc;
    if (open_outer_sequence(ptr, enc, der, der_len, DER_ERR_REQ_PSE_LENGTH) != 0) return false;
    if (der_parsing_next(&ptr, &enc) != 0 || !is_oid(enc)) return false;
    bool equal = false;
    if (compare_oid(&enc, kOidSignedData, &equal) != 0) return false;
    return equal;
}

uint32_t QmCert::SkipReq(bool r2c) {
    // The view that Init set over the whole input is withdrawn first, so after a failure ParsReq
    // reports that there is no request data.
    request_data.found = 0;
    DER_S_POINTER ptr;
    DER_S_ENCODING enc;
    uint32_t rc = open_outer_sequence(ptr, enc, der, der_len, DER_ERR_REQ_PSE_LENGTH);
    if (rc) return rc;
    rc = der_parsing_next(&ptr, &enc);
    if (rc == 1) return DER_ERR_REQ_PSE_NO_OID;
    if (rc) return rc;
    if (!is_oid(enc)) return DER_ERR_REQ_PSE_NO_OID;
    bool equal = false;
    rc = compare_oid(&enc, kOidSignedData, &equal);
    if (rc) return rc;
    if (!equal) return DER_ERR_REQ_PSE_OID;

    bool in_content = false;
    for (;;) {
        rc = der_parsing_next(&ptr, &enc);
        if (rc == 1) return DER_ERR_REQ_PSE_NO_REQ;
        if (rc) return rc;
        if (!in_content) {
            if (is_oid(enc)) {
                rc = compare_oid(&enc, kOidData, &equal);
                if (rc) return rc;
                // The digest algorithms of the wrapper come earlier and have identifiers too.
                // These compare as unequal and leave the flag down, so OCTET STRINGs count only
                // after the identifier of the inner content.
                in_content = equal;
            }
            continue;
        }
        if (!is_universal(enc, 0, DER_TAG_OCTET_STRING)) continue;
        // In this form the OCTET STRING is itself the request and is taken whole. In the other
        // form its content is one more structure, in which the decoder has to find the request.
        if (r2c) {
            request_data.found = 1;
            request_data.data = enc.content;
            request_data.len = enc.length;
            return 0;
        }
        // Decoded into a local record, so a failure halfway leaves request_data marked as not
        // found.
        der_request_data found{};
        rc = parse_der_struct(&found, enc.content, enc.length, DER_KIND_REQUEST_DATA);
        if (rc) return rc;
        if (!found.found) return DER_ERR_REQ_PSE_NO_REQ;
        request_data = found;
        return 0;
    }
}

uint32_t QmCert::SkipReqPse() { return SkipReq(false); }

uint32_t QmCert::SkipReqR2c() { return SkipReq(true); }

// Finds only the signed part. The signature of a request is not read here or in ParsReqCommon, so
// GetSign and GetSignAlg answer false for a request parsed into a fresh object.
uint32_t QmCert::ParsReqSign() {
    if (!request_data.found) return DER_ERR_NO_REQ_DATA;
    DER_S_POINTER ptr;
    DER_S_ENCODING enc;
    uint32_t rc = open_outer_sequence(ptr, enc, request_data.data, request_data.len, DER_ERR_REQ_LENGTH);
    if (rc) return rc;
    return TakeSignedPart(ptr, enc);
}

uint32_t QmCert::ParsReqCommon() {
    if (!has_signed) return DER_ERR_NO_SIGNED;
    DER_S_POINTER ptr;
    der_init_parsing(&ptr, signed_data, signed_len);
    for (;;) {
        DER_S_ENCODING enc;
        uint32_t rc = der_parsing_next(&ptr, &enc);
        if (rc == 1) return 0;
        if (rc) return rc;

        if (!has_version) {
            // In a request the version is a plain INTEGER, without the context element that a
            // certificate puts around it.
            if (is_universal(enc, 0, DER_TAG_INTEGER) && enc.length == 1) {
                version = enc.content[0];
                has_version = 1;
            }
        } else if (!has_subject_der) {
            if (is_sequence(enc)) {
                rc = take_name_der(ptr, enc, subject_der, subject_der_len, has_subject_der, DER_ERR_SUBJECT_LENGTH);
                if (rc) return rc;
            }
        } else if (!key_info_done) {
            rc = TakeKeyInfo(enc);
            if (rc) return rc;
        } else if (is_oid(enc)) {
            // Reached only after the key information, so identifiers here belong to the attributes
            // or their values. An attribute that is neither of the two is walked through without
            // effect.
            bool signing = false, ext_request = false;
            rc = compare_oid(&enc, kOidSigningTime, &signing);
            if (!rc) rc = compare_oid(&enc, kOidExtensionRequest, &ext_request);
            if (rc) return rc;
            // The first signing time and the first extension list count. A repeated attribute is
            // passed over.
            if (signing && !has_signing_time) {
                rc = attribute_value(ptr, enc, 0, DER_TAG_UTC_TIME, DER_ERR_NO_SIGNING_TIME);
                if (!rc) rc = der_get_utc_time(&signing_time, enc.content, enc.length);
                if (rc) return rc;
                has_signing_time = 1;
            } else if (ext_request && !has_extensions) {
                // attribute_value moves enc on to the list itself, and that element is what
                // TakeExtensionList expects.
                rc = attribute_value(ptr, enc, 1, DER_TAG_SEQUENCE, DER_ERR_NO_REQ_EXT);
                if (!rc) rc = TakeExtensionList(ptr, enc);
                if (rc) return rc;
            }
        }
    }
}

// A bare request can be parsed straight after Init, while a wrapped one needs SkipReqPse or
// SkipReqR2c first. The fields keep their first values until the next Init or Free, so an object
// is not reused for a second document without one of them.
uint32_t QmCert::ParsReq() {
    if (!request_data.found) return DER_ERR_NO_REQ_DATA;
    uint32_t rc = ParsReqSign();
    if (!rc) rc = ParsReqCommon();
    if (!rc) rc = ParsSubject();
    if (!rc) rc = ParsExtensions();
    return rc;
}

// ---- getters ---------------------------------------------------------------

bool QmCert::GetVer(uint32_t& ver) { return give(bool(has_version), version, ver); }

bool QmCert::GetSerial(uint8_t*& bytes, uint32_t& length) {
    return give_bytes(has_serial, serial, serial_len, bytes, length);
}

// Reads the algorithm named inside the signed part. GetSignAlg reads the one that stands beside
// the signature.
bool QmCert::GetSignHashAlg(char*& sn, char*& ln, char*& dotted) {
    return give_oid(has_tbs_sign_alg, tbs_sign_alg, sn, ln, dotted);
}

bool QmCert::GetIssuerFullName(char*& text) {
    // The text is borrowed from the decoded name and is there only after ParsIssuer has succeeded.
    return give(issuer_name.built && issuer_name.text, issuer_name.text, text);
}

bool QmCert::GetSubjectFullName(char*& text) {
    return give(subject_name.built && subject_name.text, subject_name.text, text);
}

// The array stays owned by the object. A name without attributes gives false, so on true the count
// is at least 1.
bool QmCert::GetSubjectAttrs(const der_name_attr*& attrs, uint32_t& count) {
    if (!subject_name.built || subject_name.count == 0 || subject_name.attrs == nullptr) return false;
    attrs = subject_name.attrs;
    count = subject_name.count;
    return true;
}

// Returns the address of the field, so the time is valid as long as the object and changes with
// its next Init.
bool QmCert::GetBeginCert(DER_S_UTC_TIME*& time) { return give(bool(has_not_before), &not_before, time); }

bool QmCert::GetEndCert(DER_S_UTC_TIME*& time) { return give(bool(has_not_after), &not_after, time); }

bool QmCert::GetPublSignAlg(char*& sn, char*& ln, char*& dotted) {
    return give_oid(has_key_alg, key_alg, sn, ln, dotted);
}

// False when the key had fewer than two identifiers; GetPublHashAlg needs a third.
bool QmCert::GetPublInitAlg(char*& sn, char*& ln, char*& dotted) {
    return give_oid(has_key_param_1, key_param_1, sn, ln, dotted);
}

bool QmCert::GetPublHashAlg(char*& sn, char*& ln, char*& dotted) {
    return give_oid(has_key_param_2, key_param_2, sn, ln, dotted);
}

// Answers only for keys wrapped in an OCTET STRING, so false does not mean that the key was
// missing.
bool QmCert::GetPublKey(uint8_t*& bytes, uint32_t& length) {
    return give_bytes(has_public_key, public_key, public_key_len, bytes, length);
}

// The bytes include the header of the signed part and are the exact input for checking or hashing
// it.
bool QmCert::GetSignedData(uint8_t*& bytes, uint32_t& length) {
    return give_bytes(has_signed, signed_data, signed_len, bytes, length);
}

bool QmCert::GetSignAlg(char*& sn, char*& ln, char*& dotted) {
    // The algorithm is given only together with a signature, so an identifier found without a BIT
    // STRING is not reported.
    return give_oid(has_signature && has_sign_alg, sign_alg, sn, ln, dotted);
}

bool QmCert::GetSign(uint8_t*& bytes, uint32_t& length) {
    return give_bytes(has_signature, signature, signature_len, bytes, length);
}

bool QmCert::GetKeyUsage(uint32_t index, char*& display, char*& identifier, char*& russian) {
    if (!key_usage_parsed) return false;
    // Local pointers take the names first, so the caller's variables are unchanged when the lookup
    // answers false.
    const char *d = nullptr, *i = nullptr, *r = nullptr;
    if (!get_key_usage_name(&key_usage, index, &d, &i, &r)) return false;
    display = const_cast<char*>(d);
    identifier = const_cast<char*>(i);
    russian = const_cast<char*>(r);
    return true;
}

bool QmCert::GetBeginKey(DER_S_UTC_TIME*& time) {
    // The two ends of the key period are separate fields with their own flags, so one can exist
    // without the other.
    return give(key_period_parsed && key_period.has_not_before, &key_period.not_before, time);
}

bool QmCert::GetEndKey(DER_S_UTC_TIME*& time) {
    return give(key_period_parsed && key_period.has_not_after, &key_period.not_after, time);
}

bool QmCert::GetNumberExtKeyUsage(uint32_t& count) {
    // True says that the extension was present and decoded, and false that there was none. The
    // count is set only in the first case.
    return give(bool(ext_key_usage_parsed), ext_key_usage.count, count);
}

bool QmCert::GetExtKeyUsage(uint32_t index, char*& sn, char*& ln, char*& dotted) {
    if (!ext_key_usage_parsed || index >= ext_key_usage.count) return false;
    return give_oid(true, ext_key_usage.items[index], sn, ln, dotted);
}

bool QmCert::GetNumberCertPolicies(uint32_t& count) { return give(bool(policies_parsed), policies.count, count); }

bool QmCert::GetCertPolicies(uint32_t index, char*& sn, char*& ln, char*& dotted) {
    if (!policies_parsed || index >= policies.count) return false;
    return give_oid(true, policies.items[index], sn, ln, dotted);
}

bool QmCert::GetBasicConstraints(bool& ca, char& path_len) {
    // The extension has to be decoded and also marked as present by the decoder.
    if (!basic_constraints_parsed || !basic_constraints.present) return false;
    ca = basic_constraints.ca != 0;
    path_len = char(basic_constraints.path_len);
    return true;
}

bool QmCert::GetNumberEmail(uint32_t& count) {
    // Each kind of alternative name has its own flag, so an extension that holds only DNS names
    // gives false here and not a count of 0.
    return give(alt_names_parsed && alt_names.has_email, alt_names.email_count, count);
}

bool QmCert::GetEmail(uint32_t index, char*& text) {
    return give_item_text(alt_names_parsed && alt_names.has_email, alt_names.email, alt_names.email_count, index, text);
}

bool QmCert::GetNumberDns(uint32_t& count) {
    return give(alt_names_parsed && alt_names.has_dns, alt_names.dns_count, count);
}

bool QmCert::GetDns(uint32_t index, char*& text) {
    return give_item_text(alt_names_parsed && alt_names.has_dns, alt_names.dns, alt_names.dns_count, index, text);
}

bool QmCert::GetNumberUrl(uint32_t& count) {
    return give(alt_names_parsed && alt_names.has_uri, alt_names.uri_count, count);
}

bool QmCert::GetUrl(uint32_t index, char*& text) {
    return give_item_text(alt_names_parsed && alt_names.has_uri, alt_names.uri, alt_names.uri_count, index, text);
}

bool QmCert::GetNumberIp(uint32_t& count) {
    return give(alt_names_parsed && alt_names.has_ip, alt_names.ip_count, count);
}

bool QmCert::GetIp(uint32_t index, char*& text, uint8_t*& bytes, uint32_t& length) {
    // The index is checked once by this call, and the line after it relies on that to read the
    // same item's bytes.
    if (!give_item_text(alt_names_parsed && alt_names.has_ip, alt_names.ip, alt_names.ip_count, index, text))
        return false;
    return give_bytes(true, alt_names.ip[index].der, alt_names.ip[index].len, bytes, length);
}

bool QmCert::GetNumberOther(uint32_t& count) {
    return give(alt_names_parsed && alt_names.has_other, alt_names.other_count, count);
}

bool QmCert::GetOther(uint32_t index, char*& sn, char*& ln, char*& dotted, char*& text) {
    if (!alt_names_parsed || index >= alt_names.other_count) return false;
    const der_other_name& o = alt_names.other[index];
    give_oid(true, o.type, sn, ln, dotted);
    // A value without readable text is still listed with its type, and the text is then empty.
    text = o.text ? o.text : empty_text();
    return true;
}

bool QmCert::GetNameOther(const char* dotted, char*& text) {
    if (!alt_names_parsed || !alt_names.has_other || !dotted) return false;
    const size_t n = std::strlen(dotted);
    for (uint32_t i = 0; i < alt_names.other_count; ++i) {
        const der_other_name& o = alt_names.other[i];
        // Items without a type or text are passed over, so a later match can still answer. The
        // text belongs to the object.
        if (o.type.dotted && o.text && std::strncmp(o.type.dotted, dotted, n) == 0) {
            text = o.text;
            return true;
        }
    }
    return false;
}

bool QmCert::GetSubjKeyId(uint8_t*& bytes, uint32_t& length) {
    return give_bytes(subject_key_id_parsed, subject_key_id.data, subject_key_id.len, bytes, length);
}

bool QmCert::GetPrevCertLink(DER_S_PREV_CERT_LINK*& link) {
    return give(bool(prev_cert_link_parsed), &prev_cert_link, link);
}

// Set only by ParsReqCommon, so a certificate gives false.
bool QmCert::GetSigningTime(DER_S_UTC_TIME*& time) { return give(bool(has_signing_time), &signing_time, time); }

// After Init this is the whole input, and after a successful SkipReqPse or SkipReqR2c it is the
// request found inside the wrapper. After a failed one it gives false.
bool QmCert::GetReqData(uint8_t*& bytes, uint32_t& length) {
    return give_bytes(request_data.found, request_data.data, request_data.len, bytes, length);
}
