// QmCert over certificates and requests made by the openssl command and over
// hand-built DER; cut and corrupted bytes must only ever give an error code.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "der_build.h"
#include "qm_cert.h"
#include "test_env.h"

namespace {

// SetUpTestSuite fills this before the first OpensslCert test runs, so Shell, ReadAll and MakeCert
// work only from that fixture; the QmCertBuilt tests use no files. Shell puts the path in single
// quotes, so it must not contain one itself.
std::string g_dir;

// The command runs only if the cd succeeds. Its error output goes to openssl.err in the same
// directory, which the next call overwrites, so after a failure that file describes the last
// command run. ASSERT_EQ returns from Shell alone: the test is marked failed, but the caller goes
// on to its next statement.
void Shell(const std::string& cmd) {
    std::string full = "cd '" + g_dir + "' && " + cmd + " >/dev/null 2>openssl.err";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// Binary mode keeps the DER bytes unchanged on any platform. A file that cannot be opened gives an
// empty vector rather than an error, and it is then up to the caller's parse check to notice.
Bytes ReadAll(const std::string& name) {
    std::ifstream in(g_dir + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OpensslCert : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share both keys and none of them may change ec.key or
    // rsa.key. The P-256 key is what FieldsAndExtensions later sees as id-ecPublicKey with
    // prime256v1.
    static void SetUpTestSuite() {
        g_dir = MakeTempDir("certs");
        Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key");
        Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.key");
        // The pkix string mask lets openssl choose BMPString for text that PrintableString cannot
        // hold, whereas its usual mask would give UTF8String. Only the BMPString test passes this
        // file with -config; the other commands use openssl's default configuration.
        std::ofstream(g_dir + "/bmp.cnf") << "[req]\ndistinguished_name = dn\nstring_mask = pkix\nx509_extensions = ext\n[dn]\n"
                                                "[ext]\nsubjectKeyIdentifier = hash\n";
    }

    // A self-signed certificate in DER made by `openssl req -x509`.
    static Bytes MakeCert(const std::string& subject, const std::string& extra = "", const char* key = "ec.key") {
        // The subject goes inside single quotes, so it may hold spaces and Cyrillic but no quote.
        // The extra options are appended as they are and must bring their own quoting. Each call
        // overwrites cert.der, so a command that reads that file, like the x509 conversion in the
        // request test, gets the newest certificate.
        Shell(std::string("openssl req -x509 -new -key ") + key + " -days 30 -utf8 -subj '" + subject +
              "' -outform DER -out cert.der " + extra);
        return ReadAll("cert.der");
    }
};

TEST_F(OpensslCert, OwnerTextListsAttributesLastFirst) {
    const struct {
        const char* subject;
        const char* text;
    } cases[] = {
        {"/C=RU/O=Acme/CN=gate1", "CN=gate1,O=Acme,C=RU"},
        {"/CN=gate1/O=Acme/C=RU", "C=RU,O=Acme,CN=gate1"},
        {"/C=RU/ST=Moscow/L=Moscow/O=Acme Ltd/OU=Net/CN=gate1/emailAddress=admin@acme.ru",
         "Email=admin@acme.ru,CN=gate1,OU=Net,O=Acme Ltd,L=Moscow,ST=Moscow,C=RU"},
        {"/C=RU/O=Рога и копыта/CN=Шлюз №1", "CN=Шлюз №1,O=Рога и копыта,C=RU"},
        {"/CN=solo", "CN=solo"},
        {"/C=RU/1.2.643.100.1=1027700132195/2.5.4.97=VATRU-1/CN=x", "CN=x,2.5.4.97=VATRU-1,OGRN=1027700132195,C=RU"},
    };
    for (const auto& c : cases) {
        Bytes der = MakeCert(c.subject);
        QmCert cert(der.data(), uint32_t(der.size()));
        ASSERT_EQ(cert.ParsCert(), 0u) << c.subject;
        char* text = nullptr;
        // The getter sets the pointer it is given and the test does not free it. The same variable
        // is then reused for the issuer, so the subject has to be compared first.
        ASSERT_TRUE(cert.GetSubjectFullName(text)) << c.subject;
        EXPECT_STREQ(text, c.text);
        ASSERT_TRUE(cert.GetIssuerFullName(text));
        EXPECT_STREQ(text, c.text);  // self-signed
    }
}

TEST_F(OpensslCert, BmpStringValueFailsTheWholeCertificate) {
    Shell("openssl req -x509 -new -key ec.key -days 30 -utf8 -config bmp.cnf -subj '/C=RU/CN=Шлюз' "
          "-outform DER -out bmp.der");
    Bytes der = ReadAll("bmp.der");
    QmCert cert(der.data(), uint32_t(der.size()));
    // One unreadable name value fails the parse with a code, yet fields read before it stay
    // available: GetVer still succeeds below while the subject getter returns false. A caller
    // therefore cannot take one successful getter as proof that the parse went through.
    EXPECT_EQ(cert.ParsCert(), 0xEEEE000Cu);
    uint32_t ver = 0;
    EXPECT_TRUE(cert.GetVer(ver));  // a version 3 certificate, so its names were reached
    char* text = nullptr;
    EXPECT_FALSE(cert.GetSubjectFullName(text));
    EXPECT_STREQ(QmCert::Error2String(0xEEEE000C), "Ошибка получения строки");
}

TEST_F(OpensslCert, FieldsAndExtensions) {
    // Serial 4660 is 0x1234, so its content is the two bytes 0x12 0x34 checked below. The
    // alternative names cover each kind that has a getter, plus an IPv6 address that must be left
    // out of the IP list.
    Bytes der = MakeCert("/C=RU/CN=gate1",
                         "-set_serial 4660 -addext 'keyUsage=critical,digitalSignature,keyEncipherment' "
                         "-addext 'extendedKeyUsage=serverAuth,clientAuth' "
                         "-addext 'subjectAltName=DNS:gate1.example,IP:10.1.2.3,IP:::1,email:a@acme.ru,"
                         "URI:http://acme.ru/,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@acme' "
                         "-addext 'certificatePolicies=1.2.643.100.113.1'");
    QmCert cert(der.data(), uint32_t(der.size()));
    ASSERT_EQ(cert.ParsCert(), 0u);

    uint32_t ver = 0, n = 0, len = 0;
    uint8_t* bytes = nullptr;
    char *sn = nullptr, *ln = nullptr, *dotted = nullptr, *text = nullptr, *ru = nullptr;
    ASSERT_TRUE(cert.GetVer(ver));
    // X.509 encodes version 3 as the integer 2, and GetVer returns the encoded value without
    // adding one.
    EXPECT_EQ(ver, 2u);
    ASSERT_TRUE(cert.GetSerial(bytes, len));
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    ASSERT_TRUE(cert.GetSignHashAlg(sn, ln, dotted));
    EXPECT_STREQ(sn, "ecdsa-with-SHA256");
    EXPECT_STREQ(dotted, "1.2.840.10045.4.3.2");
    ASSERT_TRUE(cert.GetSignAlg(sn, ln, dotted));
    EXPECT_STREQ(dotted, "1.2.840.10045.4.3.2");
    ASSERT_TRUE(cert.GetSign(bytes, len));
    EXPECT_EQ(bytes[len - 1], 0x30);  // reversed: the ECDSA SEQUENCE header comes last
    DER_S_UTC_TIME* t = nullptr;
    ASSERT_TRUE(cert.GetBeginCert(t));
    // The certificate is dated when the test runs, so only a lower bound can be checked here.
    // Exact dates are left to the hand-built certificates below.
    EXPECT_GE(t->year, 2024u);
    ASSERT_TRUE(cert.GetEndCert(t));
    ASSERT_TRUE(cert.GetPublSignAlg(sn, ln, dotted));
    EXPECT_STREQ(sn, "id-ecPublicKey");
    ASSERT_TRUE(cert.GetPublInitAlg(sn, ln, dotted));
    EXPECT_STREQ(sn, "prime256v1");
    // The key parameters of an EC key are a single curve OID. That fills the parameter algorithm
    // checked above and leaves nothing for a hash algorithm, so this getter has to report absence.
    EXPECT_FALSE(cert.GetPublHashAlg(sn, ln, dotted));
    ASSERT_TRUE(cert.GetSignedData(bytes, len));
    // The signed data begins with its own SEQUENCE tag 0x30, so the pointer covers the header as
    // well as the content. A signature is computed over exactly that range.
    EXPECT_EQ(bytes[0], 0x30);

    // The index is the bit number of the KeyUsage extension: 0 is digitalSignature, 2 is
    // keyEncipherment and 5 is keyCertSign, which was not requested and so gives false.
    ASSERT_TRUE(cert.GetKeyUsage(0, text, sn, ru));
    EXPECT_STREQ(sn, "digitalSignature");
    EXPECT_TRUE(cert.GetKeyUsage(2, text, sn, ru));
    EXPECT_FALSE(cert.GetKeyUsage(5, text, sn, ru));
    ASSERT_TRUE(cert.GetNumberExtKeyUsage(n));
    ASSERT_EQ(n, 2u);
    // Here the index is a position in the list, counted from zero in encoding order. With two
    // usages, 1 is the last valid index and 2 must be refused.
    ASSERT_TRUE(cert.GetExtKeyUsage(1, sn, ln, dotted));
    EXPECT_STREQ(sn, "clientAuth");
    EXPECT_FALSE(cert.GetExtKeyUsage(2, sn, ln, dotted));
    ASSERT_TRUE(cert.GetNumberCertPolicies(n));
    ASSERT_EQ(n, 1u);
    ASSERT_TRUE(cert.GetCertPolicies(0, sn, ln, dotted));
    EXPECT_STREQ(sn, "mmcToolClassKC1");

    ASSERT_TRUE(cert.GetNumberDns(n));
    EXPECT_EQ(n, 1u);
    ASSERT_TRUE(cert.GetDns(0, text));
    EXPECT_STREQ(text, "gate1.example");
    ASSERT_TRUE(cert.GetNumberIp(n));
    EXPECT_EQ(n, 1u);  // the IPv6 address is not an item
    ASSERT_TRUE(cert.GetIp(0, text, bytes, len));
    EXPECT_STREQ(text, "10.1.2.3");
    EXPECT_FALSE(cert.GetIp(1, text, bytes, len));
    ASSERT_TRUE(cert.GetEmail(0, text));
    EXPECT_STREQ(text, "a@acme.ru");
    ASSERT_TRUE(cert.GetUrl(0, text));
    EXPECT_STREQ(text, "http://acme.ru/");
    ASSERT_TRUE(cert.GetNumberOther(n));
    EXPECT_EQ(n, 1u);
    ASSERT_TRUE(cert.GetOther(0, sn, ln, dotted, text));
    EXPECT_STREQ(ln, "Microsoft Universal Principal Name");
    EXPECT_STREQ(text, "user@acme");
    // Looks the value up by dotted type instead of position, and a type that is not in the
    // certificate gives false.
    ASSERT_TRUE(cert.GetNameOther("1.3.6.1.4.1.311.20.2.3", text));
    EXPECT_FALSE(cert.GetNameOther("1.2.3", text));

    bool ca = false;
    char path_len = 0;
    // Neither basicConstraints nor subjectKeyIdentifier is asked for on the command line. Both
    // come from openssl's default configuration for self-signed certificates, so these checks
    // depend on the configuration installed on the test machine.
    EXPECT_TRUE(cert.GetBasicConstraints(ca, path_len));
    EXPECT_TRUE(ca);
    EXPECT_TRUE(cert.GetSubjKeyId(bytes, len));
    DER_S_PREV_CERT_LINK* link = nullptr;
    EXPECT_FALSE(cert.GetPrevCertLink(link));
}

TEST_F(OpensslCert, RsaKeyGivesKeyBitsButNoPublicKey) {
    Bytes der = MakeCert("/CN=rsa", "", "rsa.key");
    QmCert cert(der.data(), uint32_t(der.size()));
    ASSERT_EQ(cert.ParsCert(), 0u);
    uint8_t* bytes = nullptr;
    uint32_t len = 0;
    EXPECT_TRUE(cert.has_key_bits);
    // An RSA key is a SEQUENCE of modulus and exponent inside the BIT STRING. The parse succeeds
    // and the bits are recorded, but GetPublKey gives nothing, so a caller must test its result
    // even after ParsCert returned 0.
    EXPECT_FALSE(cert.GetPublKey(bytes, len));
    char *sn = nullptr, *ln = nullptr, *dotted = nullptr;
    ASSERT_TRUE(cert.GetPublSignAlg(sn, ln, dotted));
    EXPECT_STREQ(sn, "rsaEncryption");
}

TEST_F(OpensslCert, RequestsBareAndWrapped) {
    Shell("openssl req -new -key ec.key -utf8 -subj '/C=RU/O=Acme/CN=gate2' -addext 'subjectAltName=DNS:gate2' "
          "-outform DER -out req.der");
    Bytes der = ReadAll("req.der");
    {
        QmCert req(der.data(), uint32_t(der.size()));
        EXPECT_FALSE(req.IsReqPse());
        ASSERT_EQ(req.ParsReq(), 0u);
        char* text = nullptr;
        ASSERT_TRUE(req.GetSubjectFullName(text));
        EXPECT_STREQ(text, "CN=gate2,O=Acme,C=RU");
        ASSERT_TRUE(req.GetDns(0, text));
        EXPECT_STREQ(text, "gate2");
        // Starts at 9 so that the expected 0, the only version a PKCS#10 request has, can come
        // only from GetVer writing it.
        uint32_t ver = 9;
        ASSERT_TRUE(req.GetVer(ver));
        EXPECT_EQ(ver, 0u);
    }

    // The request signed into a CMS envelope: its content is the request.
    MakeCert("/CN=signer");
    Shell("openssl x509 -inform DER -in cert.der -out signer.pem");
    // The option -nodetach puts the request inside the envelope and -binary stops openssl from
    // converting line ends, so the content can be compared byte for byte with req.der. The signer
    // certificate was just made with ec.key, which is why that key matches it.
    Shell("openssl cms -sign -binary -nodetach -in req.der -signer signer.pem -inkey ec.key -outform DER -out "
          "req.p7");
    Bytes p7 = ReadAll("req.p7");
    {
        QmCert req(p7.data(), uint32_t(p7.size()));
        EXPECT_TRUE(req.IsReqPse());
        // The envelope has to be removed before ParsReq, which then works on the inner request.
        // GetReqData shows in between that exactly the original request is left.
        ASSERT_EQ(req.SkipReqR2c(), 0u);
        uint8_t* data = nullptr;
        uint32_t len = 0;
        ASSERT_TRUE(req.GetReqData(data, len));
        EXPECT_EQ(Bytes(data, data + len), der);
        ASSERT_EQ(req.ParsReq(), 0u);
        char* text = nullptr;
        ASSERT_TRUE(req.GetSubjectFullName(text));
        EXPECT_STREQ(text, "CN=gate2,O=Acme,C=RU");
    }
    {
        // The other wrapping keeps the request in a [2] element of the content.
        QmCert req(p7.data(), uint32_t(p7.size()));
        // Unwrapping with the wrong method fails, and ParsReq afterwards reports 0xEEEE0027, the
        // code an empty QmCert gives from ParsReqSign. A failed skip thus leaves no request to
        // parse.
        EXPECT_EQ(req.SkipReqPse(), 0xEEEE0026u);
        EXPECT_EQ(req.ParsReq(), 0xEEEE0027u);
    }
}

TEST(QmCertBuilt, PseWrappedRequestAndRequestAttributes) {
    // A request with two attributes: a signing time and an extension request
    // (1.2.840.113549.1.9.14) that carries one subject key identifier. Both sit in the [0] element
    // after the key.
    Bytes info = seq({integer(0), name({{"2.5.4.3", utf8("req")}}),
                      seq({seq({oid("1.2.643.7.1.1.1.1"), seq({oid("1.2.643.7.1.2.1.1.1")})}),
                           bits(octets(Bytes(64, 1)))}),
                      tlv(0xA0, cat({seq({oid("1.2.840.113549.1.9.5"), set({utc("240305101112Z")})}),
                                     seq({oid("1.2.840.113549.1.9.14"),
                                          set({seq({extension("2.5.29.14", octets(Bytes{7, 7}))})})})}))});
    Bytes request = seq({info, seq({oid("1.2.643.7.1.1.3.2")}), bits(Bytes{1, 2})});
    // A CMS signedData shell with only what leads to the request. Its OCTET STRING holds a
    // SEQUENCE whose [2] element contains the request, the layout SkipReqPse expects where
    // SkipReqR2c takes the content itself.
    Bytes wrapped = seq({oid("1.2.840.113549.1.7.2"),
                         tlv(0xA0, seq({integer(1), set({}), seq({oid("1.2.840.113549.1.7.1"),
                                                                   tlv(0xA0, octets(seq({tlv(0x82, request)})))})}))});
    QmCert req(wrapped.data(), uint32_t(wrapped.size()));
    ASSERT_EQ(req.SkipReqPse(), 0u);
    ASSERT_EQ(req.ParsReq(), 0u);
    char* text = nullptr;
    ASSERT_TRUE(req.GetSubjectFullName(text));
    EXPECT_STREQ(text, "CN=req");
    DER_S_UTC_TIME* t = nullptr;
    ASSERT_TRUE(req.GetSigningTime(t));
    EXPECT_EQ(t->year, 2024u);
    EXPECT_EQ(t->second, 12u);
    uint8_t* id = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(req.GetSubjKeyId(id, len));
    // The extension value is an OCTET STRING inside another one. Length 2 for the bytes 7, 7 shows
    // that the inner header was removed too; with it the length would be 4.
    EXPECT_EQ(len, 2u);

    // The signing time attribute holds an INTEGER where a time belongs. An attribute that is
    // recognised but malformed fails the whole request instead of being skipped.
    Bytes bad_time = seq({seq({integer(0), name({{"2.5.4.3", utf8("r")}}),
                               seq({seq({oid("1.2.840.113549.1.1.1")}), bits(Bytes{0x30, 0})}),
                               tlv(0xA0, seq({oid("1.2.840.113549.1.9.5"), set({integer(1)})}))}),
                          seq({oid("1.2.840.113549.1.1.11")}), bits(Bytes{1})});
    QmCert r2(bad_time.data(), uint32_t(bad_time.size()));
    EXPECT_EQ(r2.ParsReq(), 0xEEEE0029u);
}

uint32_t ParseBuilt(const CertParts& parts, std::string* subject = nullptr) {
    Bytes der = parts.der();
    QmCert cert(der.data(), uint32_t(der.size()));
    uint32_t rc = cert.ParsCert();
    char* text = nullptr;
    if (subject) *subject = cert.GetSubjectFullName(text) ? text : "<none>";
    return rc;
}

TEST(QmCertBuilt, PositionalFieldsAndTheirAbsence) {
    CertParts base;
    std::string subject;
    EXPECT_EQ(ParseBuilt(base, &subject), 0u);
    EXPECT_EQ(subject, "CN=gate1,O=Acme,C=RU");

    // Without the version element each later field moves up one place. ParsCert still returns 0,
    // but no subject is found, so a zero code alone does not promise that a name exists.
    CertParts no_version = base;
    no_version.version.clear();
    EXPECT_EQ(ParseBuilt(no_version, &subject), 0u);
    EXPECT_EQ(subject, "<none>");

    // Dates from 2050 on are GeneralizedTime (RFC 5280); either form is read,
    // and a UTCTime year 50-99 is 1950-1999.
    const struct {
        Bytes validity;
        uint32_t begin, end;
    } dates[] = {
        {seq({text(24, "20250101000000Z"), text(24, "20350101000000Z")}), 20250101, 20350101},
        {seq({utc("250101000000Z"), text(24, "20600101000000Z")}), 20250101, 20600101},
        {seq({utc("991231000000Z"), utc("491231000000Z")}), 19991231, 20491231},
    };
    for (const auto& d : dates) {
        CertParts dated = base;
        dated.validity = d.validity;
        Bytes der = dated.der();
        QmCert cert(der.data(), uint32_t(der.size()));
        ASSERT_EQ(cert.ParsCert(), 0u) << d.end;
        char* text = nullptr;
        // The subject follows the validity in the encoding, so finding it intact shows that
        // neither time form disturbed the position of later fields.
        ASSERT_TRUE(cert.GetSubjectFullName(text));
        EXPECT_STREQ(text, "CN=gate1,O=Acme,C=RU");
        // Packs the date into one decimal number to compare it at once: 2025, 1, 1 gives 20250000
        // + 100 + 1 = 20250101.
        EXPECT_EQ(cert.not_before.year * 10000 + cert.not_before.month * 100 + cert.not_before.day, d.begin);
        EXPECT_EQ(cert.not_after.year * 10000 + cert.not_after.month * 100 + cert.not_after.day, d.end);
    }
    CertParts short_end = base;  // a GeneralizedTime of the wrong length
    // This value has 13 characters, the length of a UTCTime with seconds, while a GeneralizedTime
    // needs 15. The length must therefore be judged by the tag.
    short_end.validity = seq({utc("250101000000Z"), text(24, "205501010000Z")});
    EXPECT_EQ(ParseBuilt(short_end), 0xEEEE0009u);
    CertParts octets_end = base;  // neither time form
    octets_end.validity = seq({utc("250101000000Z"), tlv(0x04, Bytes{1, 2})});
    EXPECT_EQ(ParseBuilt(octets_end), 0xEEEE000Du);

    // An empty name is accepted by the parse, but the getter returns false rather than an empty
    // string.
    CertParts empty_subject = base;
    empty_subject.subject = seq({});
    EXPECT_EQ(ParseBuilt(empty_subject, &subject), 0u);
    EXPECT_EQ(subject, "<none>");

    CertParts nul = base;
    // The explicit length 7 keeps the zero byte and the x after it. A C string of this value would
    // read as plain gate1, so the parser rejects it, with the same code as a BMPString value.
    nul.subject = name({{"2.5.4.3", utf8(std::string("gate1\0x", 7))}});
    EXPECT_EQ(ParseBuilt(nul, &subject), 0xEEEE000Cu);
    EXPECT_EQ(subject, "<none>");

    CertParts shifted = base;
    // Seven unused bits are correct for a last byte of 0x80, so the encoding itself is valid. It
    // is refused because a signature has to be whole bytes.
    shifted.signature = bits(Bytes{1, 2, 3, 0x80}, 7);
    EXPECT_EQ(ParseBuilt(shifted), 0xEEEE0014u);

    CertParts empty_key = base;
    // The BIT STRING still has its unused-bits octet, so its content is one byte long and the key
    // in it is empty.
    empty_key.spki = seq({seq({oid("1.2.643.7.1.1.1.1")}), bits(Bytes{})});
    EXPECT_EQ(ParseBuilt(empty_key), 0xEEEE001Cu);
}

TEST(QmCertBuilt, ExtensionsTakeTheFirstOfEachKind) {
    CertParts parts;
    // Bits count from the top of the byte: 0x80 is bit 0 and 0x04 is bit 5. The checks of
    // GetKeyUsage(0) and GetKeyUsage(5) below thus tell which of the two extensions was used.
    parts.extensions = {extension("2.5.29.15", bits(Bytes{0x80}, 7)),  // digitalSignature
                        extension("2.5.29.15", bits(Bytes{0x04}, 2)),  // keyCertSign, ignored
                        extension("2.5.29.17", seq({tlv(0x87, Bytes(16, 0x20))})),
                        extension("1.3.6.1.4.1.57264.2.1",
                                  seq({tlv(0x80, Bytes{5}), tlv(0xA1, tlv(0xA4, name({{"2.5.4.3", utf8("old")}}))),
                                       tlv(0x82, Bytes{1})})),
                        extension("2.5.29.37", seq({oid("1.3.6.1.5.5.7.3.1")}), true),
                        extension("2.5.29.16", seq({text(0x80, "20250102030405Z"), text(0x81, "19991231235959Z")}))};
    Bytes der = parts.der();
    QmCert cert(der.data(), uint32_t(der.size()));
    ASSERT_EQ(cert.ParsCert(), 0u);
    char *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_TRUE(cert.GetKeyUsage(0, a, b, c));
    EXPECT_FALSE(cert.GetKeyUsage(5, a, b, c));
    uint32_t n = 7;
    uint8_t* bytes = nullptr;
    // Accepts either answer for a list without IPv4 addresses, false or a count of zero.
    EXPECT_FALSE(cert.GetNumberIp(n) && n > 0);  // IPv6 only
    EXPECT_FALSE(cert.GetIp(0, a, bytes, n));
    EXPECT_FALSE(cert.GetSubjKeyId(bytes, n));
    DER_S_PREV_CERT_LINK* link = nullptr;
    ASSERT_TRUE(cert.GetPrevCertLink(link));
    EXPECT_STREQ(link->issuer.text, "CN=old");
    ASSERT_TRUE(cert.GetNumberExtKeyUsage(n));
    // This extension is marked critical, so a BOOLEAN stands between its type and value; the count
    // shows that the value is still found.
    EXPECT_EQ(n, 1u);
    EXPECT_FALSE(cert.GetExtKeyUsage(1, a, b, c));
    DER_S_UTC_TIME *begin = nullptr, *end = nullptr;
    ASSERT_TRUE(cert.GetBeginKey(begin));
    ASSERT_TRUE(cert.GetEndKey(end));
    EXPECT_EQ(begin->year * 100 + begin->month, 202501u);
    EXPECT_EQ(end->year * 10000 + end->month * 100 + end->day, 20991231u);  // the century becomes 20
}

TEST(QmCertBuilt, EnvelopeShapeErrors) {
    CertParts parts;
    Bytes good = parts.der();
    // The outer length must fit the buffer exactly, so one byte too many and one too few give the
    // same code. The other rows stop the parse at successive steps: no input, wrong outer tag,
    // empty outer SEQUENCE, wrong inner tag, missing signature.
    const struct {
        const char* what;
        Bytes der;
        uint32_t rc;
    } cases[] = {
        {"empty", {}, 0xEEEE0015},
        {"not a SEQUENCE", integer(1), 0xEEEE0010},
        {"trailing byte", cat({good, Bytes{0}}), 0xEEEE0012},
        {"cut short", Bytes(good.begin(), good.end() - 1), 0xEEEE0012},
        {"nothing after the header", seq({}), 0xEEEE0016},
        {"signed part not a SEQUENCE", seq({integer(1), integer(2)}), 0xEEEE0011},
        {"no room for a signature", seq({parts.tbs()}), 0xEEEE0013},
        {"garbage", Bytes{0xFF, 0xFF, 0xFF}, 0xEEEE0003},
    };
    for (const auto& c : cases) {
        QmCert cert(c.der.data(), uint32_t(c.der.size()));
        EXPECT_EQ(cert.ParsCert(), c.rc) << c.what;
    }
    // An object without data must answer with codes from the later parse steps, and Free must
    // succeed on it.
    QmCert empty;
    EXPECT_EQ(empty.ParsCommon(), 0xEEEE0018u);
    EXPECT_EQ(empty.ParsReqSign(), 0xEEEE0027u);
    EXPECT_EQ(empty.Free(), 0u);
}

// Every prefix and many single-byte corruptions of real certificates and
// requests: each parse ends with a code or 0, never outside the buffer
// (the sanitizers watch every read).
TEST_F(OpensslCert, CutAndCorruptedBytesOnlyGiveCodes) {
    Bytes cert = MakeCert("/C=RU/O=Acme/CN=gate1",
                          "-addext 'subjectAltName=DNS:a,IP:1.2.3.4,otherName:1.2.3;UTF8:x' "
                          "-addext 'keyUsage=digitalSignature' -addext 'certificatePolicies=1.2.3.4'");
    Shell("openssl req -new -key ec.key -subj '/CN=r' -addext 'extendedKeyUsage=clientAuth' -outform DER -out r.der");
    Bytes req = ReadAll("r.der");
    CertParts parts;
    // The openssl samples carry no previous-certificate link, so this hand-built one brings its
    // nested parser into the runs below.
    parts.extensions = {extension("1.3.6.1.4.1.57264.2.1",
                                  seq({tlv(0x80, Bytes{5}), tlv(0xA1, tlv(0xA4, name({{"2.5.4.3", utf8("o")}}))),
                                       tlv(0x82, Bytes{1})}))};
    Bytes built = parts.der();

    // Tries each way into the parser on a fresh object, so that no state passes from one attempt
    // to the next. Only the ParsCert code is returned; the request parses run for their memory
    // accesses, and ParsReq follows an unwrapping only if that succeeded.
    auto parse_all = [](const Bytes& b) {
        QmCert c(b.data(), uint32_t(b.size()));
        uint32_t rc = c.ParsCert();
        char* text = nullptr;
        if (rc == 0 && c.GetSubjectFullName(text)) {
            EXPECT_NE(std::string(text), "");
        }
        QmCert r(b.data(), uint32_t(b.size()));
        r.ParsReq();
        QmCert w(b.data(), uint32_t(b.size()));
        if (w.SkipReqPse() == 0) w.ParsReq();
        QmCert x(b.data(), uint32_t(b.size()));
        if (x.SkipReqR2c() == 0) x.ParsReq();
        return rc;
    };
    for (const Bytes* sample : {&cert, &req, &built}) {
        // This holds for the request as well: it has the same outer shape of signed part,
        // algorithm and signature, and ParsCert accepts it.
        EXPECT_EQ(parse_all(*sample), 0u);
        for (size_t cut = 0; cut < sample->size(); ++cut) {
            // Each prefix gets a buffer of its own size. A shorter length over the original bytes
            // would hide an overrun, since the memory after the cut would still be valid.
            Bytes part(sample->begin(), sample->begin() + cut);
            EXPECT_NE(parse_all(part), 0u) << cut;
        }
        for (size_t i = 0; i < sample->size(); ++i) {
            // In a length position 0x80 means indefinite length, 0x84 announces four length bytes
            // and 0xFF is reserved; the last value flips the lowest bit. No code is expected,
            // because some changes, such as one inside the signature, still parse.
            for (uint8_t v : {uint8_t(0x00), uint8_t(0x80), uint8_t(0x84), uint8_t(0xFF), uint8_t((*sample)[i] ^ 1)}) {
                Bytes bad = *sample;
                bad[i] = v;
                parse_all(bad);
            }
        }
    }
}

}  // namespace
