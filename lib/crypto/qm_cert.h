#pragma once
// QmCert: a private copy of one DER-encoded X.509 certificate or certificate
// request, parsed by our DER parser into fields that the getters hand out.
// The parser is positional and forgiving: it picks fields by their order and
// type and checks no signature and no validity date. Parsing returns 0 or a
// DER parser code; nothing throws except on exhausted memory.

#include <cstdint>

#include "der_parser.h"

// The data of QmCert, every field cleared until parsing fills it. Pointers
// point into `der` unless QmCert::Free frees them (the owned copies).
struct QmCertFields {
    uint8_t* der{};
    uint32_t der_len{};
    const uint8_t* signed_data{};
    uint32_t signed_len{};
    uint8_t has_signed{};
    DER_S_OBJ_ID sign_alg{};
    uint8_t* signature{};
    uint32_t signature_len{};
    uint8_t has_sign_alg{};
    uint8_t has_signature{};
    uint32_t version{};
    uint8_t has_version{};
    uint8_t* serial{};
    uint32_t serial_len{};
    uint8_t has_serial{};
    DER_S_OBJ_ID tbs_sign_alg{};
    uint8_t has_tbs_sign_alg{};
    uint8_t* issuer_der{};
    uint32_t issuer_der_len{};
    uint8_t has_issuer_der{};
    DER_S_UTC_TIME not_before{};
    DER_S_UTC_TIME not_after{};
    uint8_t has_not_before{};
    uint8_t has_not_after{};
    uint8_t* subject_der{};
    uint32_t subject_der_len{};
    uint8_t has_subject_der{};
    DER_S_OBJ_ID key_alg{};
    DER_S_OBJ_ID key_param_1{};
    DER_S_OBJ_ID key_param_2{};
    uint8_t* public_key{};
    uint32_t public_key_len{};
    const uint8_t* key_bits{};
    uint32_t key_bits_len{};
    uint8_t has_key_alg{};
    uint8_t has_key_param_1{};
    uint8_t has_key_param_2{};
    uint8_t has_public_key{};
    uint8_t has_key_bits{};
    uint8_t key_info_done{};
    der_extension_list extensions{};
    uint8_t has_extensions{};
    DER_S_FULL_NAME issuer_name{};
    uint8_t issuer_name_parsed{};
    DER_S_FULL_NAME subject_name{};
    uint8_t subject_name_parsed{};
    DER_S_KEY_USAGE key_usage{};
    uint8_t key_usage_parsed{};
    der_key_period key_period{};
    uint8_t key_period_parsed{};
    der_oid_list ext_key_usage{};
    uint8_t ext_key_usage_parsed{};
    der_oid_list policies{};
    uint8_t policies_parsed{};
    der_basic_constraints basic_constraints{};
    uint8_t basic_constraints_parsed{};
    der_alt_names alt_names{};
    uint8_t alt_names_parsed{};
    der_octets subject_key_id{};
    uint8_t subject_key_id_parsed{};
    DER_S_PREV_CERT_LINK prev_cert_link{};
    uint8_t prev_cert_link_parsed{};
    der_request_data request_data{};
    DER_S_UTC_TIME signing_time{};
    uint8_t has_signing_time{};
};

class QmCert : public QmCertFields {
public:
    QmCert();
    QmCert(const uint8_t* bytes, uint32_t length);
    ~QmCert();
    QmCert(const QmCert&) = delete;
    QmCert& operator=(const QmCert&) = delete;

    void Init(const uint8_t* bytes, uint32_t length);
    uint32_t Free();
    static const char* Error2String(uint32_t code);

    // ---- parsing -----------------------------------------------------------
    uint32_t ParsCert();
    uint32_t ParsSign();
    uint32_t ParsCommon();
    uint32_t ParsIssuer();
    uint32_t ParsSubject();
    uint32_t ParsExtensions();
    bool IsReqPse();
    uint32_t SkipReqPse();
    uint32_t SkipReqR2c();
    uint32_t ParsReqSign();
    uint32_t ParsReqCommon();
    uint32_t ParsReq();

    // ---- getters -----------------------------------------------------------
    bool GetVer(uint32_t& ver);
    bool GetSerial(uint8_t*& bytes, uint32_t& length);
    bool GetSignHashAlg(char*& sn, char*& ln, char*& dotted);
    bool GetIssuerFullName(char*& text);
    bool GetSubjectFullName(char*& text);
    // The subject's attributes in the order they are encoded (the owner text
    // lists them from the last one); false when there are none.
    bool GetSubjectAttrs(const der_name_attr*& attrs, uint32_t& count);
    bool GetBeginCert(DER_S_UTC_TIME*& time);
    bool GetEndCert(DER_S_UTC_TIME*& time);
    bool GetPublSignAlg(char*& sn, char*& ln, char*& dotted);
    bool GetPublInitAlg(char*& sn, char*& ln, char*& dotted);
    bool GetPublHashAlg(char*& sn, char*& ln, char*& dotted);
    bool GetPublKey(uint8_t*& bytes, uint32_t& length);
    bool GetSignedData(uint8_t*& bytes, uint32_t& length);
    bool GetSignAlg(char*& sn, char*& ln, char*& dotted);
    bool GetSign(uint8_t*& bytes, uint32_t& length);
    bool GetKeyUsage(uint32_t index, char*& display, char*& identifier, char*& russian);
    bool GetBeginKey(DER_S_UTC_TIME*& time);
    bool GetEndKey(DER_S_UTC_TIME*& time);
    bool GetNumberExtKeyUsage(uint32_t& count);
    bool GetExtKeyUsage(uint32_t index, char*& sn, char*& ln, char*& dotted);
    bool GetNumberCertPolicies(uint32_t& count);
    bool GetCertPolicies(uint32_t index, char*& sn, char*& ln, char*& dotted);
    bool GetBasicConstraints(bool& ca, char& path_len);
    bool GetNumberEmail(uint32_t& count);
    bool GetEmail(uint32_t index, char*& text);
    bool GetNumberDns(uint32_t& count);
    bool GetDns(uint32_t index, char*& text);
    bool GetNumberUrl(uint32_t& count);
    bool GetUrl(uint32_t index, char*& text);
    bool GetNumberIp(uint32_t& count);
    bool GetIp(uint32_t index, char*& text, uint8_t*& bytes, uint32_t& length);
    bool GetNumberOther(uint32_t& count);
    bool GetOther(uint32_t index, char*& sn, char*& ln, char*& dotted, char*& text);
    bool GetNameOther(const char* dotted, char*& text);
    bool GetSubjKeyId(uint8_t*& bytes, uint32_t& length);
    bool GetPrevCertLink(DER_S_PREV_CERT_LINK*& link);
    bool GetSigningTime(DER_S_UTC_TIME*& time);
    bool GetReqData(uint8_t*& bytes, uint32_t& length);

private:
    void Clear();
    uint32_t TakeSignedPart(DER_S_POINTER& ptr, DER_S_ENCODING& enc);
    uint32_t TakeKeyInfo(const DER_S_ENCODING& enc);
    uint32_t TakeExtensionList(DER_S_POINTER& ptr, const DER_S_ENCODING& enc);
    uint32_t SkipReq(bool r2c);
};
