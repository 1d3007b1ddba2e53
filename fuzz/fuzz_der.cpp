// Any bytes through the certificate and request parsers: they must end with
// a code or 0 and read nothing outside their buffer.
//
// Seeds in corpus/fuzz_der were made with (ec.key: openssl genpkey -algorithm EC
// -pkeyopt ec_paramgen_curve:P-256):
//   openssl req -x509 -new -key ec.key -subj /C=RU/O=Acme/CN=gate1 -days 3650 -outform DER -out cert_ec.der
//     -addext subjectAltName=DNS:gate1.example,IP:10.1.2.3,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@x
//     -addext keyUsage=digitalSignature -addext extendedKeyUsage=clientAuth
//     -addext certificatePolicies=1.2.643.100.113.1
//   openssl req -x509 -new -key ec.key -subj /C=RU/O=Acme/CN=late -days 12500 -outform DER -out cert_2060.der
//     (its end date is a GeneralizedTime)
//   openssl req -new -key ec.key -subj /CN=gate2 -addext subjectAltName=DNS:gate2 -outform DER -out req.der
//   openssl cms -sign -binary -nodetach -in req.der -signer <cert_ec as PEM> -inkey ec.key -outform DER
//     -out req_cms.der

#include <cstddef>
#include <cstdint>

#include "qm_cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const uint32_t n = uint32_t(size);
    {
        QmCert cert(data, n);
        if (cert.ParsCert() == 0) {
            char* text = nullptr;
            uint32_t count = 0;
            cert.GetSubjectFullName(text);
            cert.GetIssuerFullName(text);
            if (cert.GetNumberOther(count))
                for (uint32_t i = 0; i < count; ++i) {
                    char *a, *b, *c, *d;
                    cert.GetOther(i, a, b, c, d);
                }
        }
    }
    {
        QmCert req(data, n);
        req.IsReqPse();
        req.ParsReq();
    }
    {
        QmCert req(data, n);
        if (req.SkipReqPse() == 0) req.ParsReq();
    }
    {
        QmCert req(data, n);
        if (req.SkipReqR2c() == 0) req.ParsReq();
    }
    return 0;
}
