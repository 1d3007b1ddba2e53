// The owner of a DER certificate, as the admission lists store it.

#include "qm_cert_owner.h"

#include <memory>

#include "qm_cert.h"
#include "qm_err.h"
#include "qm_file.h"

namespace {

// Parses the certificate and takes its owner; the error record names the
// public function that was called.
QmOwner read_owner(const std::vector<uint8_t>& der, const char* func) {
    QmErr err;
    err.mess_1 = "Ошибка получения имени владельца сертификата из сертификата в der кодировке";
    err.func_1 = func;

    // This code stays in place when the data is too long for the 32-bit length of Init, so that
    // case is reported like a parse failure.
    uint32_t rc = DER_ERR_LENGTH;
    auto cert = std::make_unique<QmCert>();
    if (der.size() <= UINT32_MAX) {
        cert->Init(der.data(), uint32_t(der.size()));
        rc = cert->ParsCert();
    }
    if (rc != 0) {
        err.mess_2 = "Не получилось разобрать формат сертификата";
        err.func_2 = "cert->ParsCert()";
        err.err_code = int32_t(rc);
        err.err_description = QmCert::Error2String(rc);
        throw err;
    }
    char* text = nullptr;
    const der_name_attr* attrs = nullptr;
    uint32_t count = 0;
    if (!cert->GetSubjectFullName(text) || !cert->GetSubjectAttrs(attrs, count)) {
        err.mess_2 = "В сертификате отсутствует имя владельца";
        err.func_2 = "cert->GetSubjectFullName()";
        throw err;
    }
    // The text is copied into the owner, which must not depend on cert, as cert is destroyed on
    // return.
    QmOwner owner;
    owner.text = text;
    // Goes from the last attribute to the first, the direction in which der_get_name builds its
    // text.
    for (uint32_t i = count; i-- > 0;) {
        const der_name_attr& a = attrs[i];
        QmOwnerAttr attr;
        // The short name is used when the table has one, else the dotted number, else an empty
        // type.
        attr.type = (a.type.found && a.type.sn) ? a.type.sn : (a.type.dotted ? a.type.dotted : "");
        // The value carries its own length and is not read as a terminated string.
        if (a.value_len) attr.value.assign(reinterpret_cast<const char*>(a.value), a.value_len);
        owner.attrs.push_back(std::move(attr));
    }
    return owner;
}

}  // namespace

QmOwner get_owner_from_der_cert(const std::vector<uint8_t>& der) {
    return QmLadder("get_owner_from_der_cert", [&] { return read_owner(der, "get_owner_from_der_cert"); });
}

// Calls read_owner directly, so that the error record names this function and not
// get_owner_from_der_cert.
std::string get_subject_from_der_cert(const std::vector<uint8_t>& der) {
    return QmLadder("get_subject_from_der_cert", [&] { return read_owner(der, "get_subject_from_der_cert").text; });
}

// A certificate that cannot be parsed is reported under get_subject_from_der_cert, which does the
// work once the file is read.
std::string get_subject_from_parsed_cert(std::string path) {
    return QmLadder("get_subject_from_parsed_cert", [&] {
        std::vector<uint8_t> bytes;
        QmFile file;
        file.ReadFileVector(path, bytes);
        return get_subject_from_der_cert(bytes);
    });
}
