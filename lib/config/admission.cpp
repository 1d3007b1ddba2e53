// Admission lookups and certificate subjects.

#include "qm_admission.h"

#include <memory>

#include "qm_cert.h"
#include "qm_err.h"
#include "qm_file.h"

namespace {

// The search starts after the previous hit; a position below -1 counts as
// -1, so no entry outside the list is ever read.
template <class List, class Field>
bool find_by_mask(const List& list, const std::string& mask, int32_t& position, Field field) {
    const int64_t n = int64_t(list.size());
    const int64_t start = position < 0 ? 0 : int64_t(position) + 1;
    for (int64_t i = start; i < n; ++i) {
        if (QmFile::CompareMaskUtf8(field(list[size_t(i)]), mask, false)) {
            position = int32_t(i);
            return true;
        }
    }
    return false;
}

}  // namespace

bool find_num_in_admit(const std::vector<QmAdmit>& list, const std::string& mask, int32_t& position) {
    return QmLadder("find_num_in_admit", [&] {
        return find_by_mask(list, mask, position, [](const QmAdmit& a) -> const std::string& { return a.subject; });
    });
}

bool find_num_in_queue(const std::vector<QmQueue>& list, const std::string& mask, int32_t& position) {
    return QmLadder("find_num_in_queue", [&] {
        return find_by_mask(list, mask, position, [](const QmQueue& q) -> const std::string& { return q.id_queue; });
    });
}

bool find_num_in_allow(const std::vector<QmAllow>& list, const std::string& mask, int32_t& position) {
    return QmLadder("find_num_in_allow", [&] {
        return find_by_mask(list, mask, position, [](const QmAllow& a) -> const std::string& { return a.name; });
    });
}

bool find_subject_in_admit(const std::vector<QmAdmit>& list, const std::string& subject, uint64_t& index) {
    return QmLadder("find_subject_in_admit", [&] {
        // One CRC for the presented subject; texts are compared only where
        // the keys agree.
        const uint32_t key = QmFile::MakeCrc32Lower(subject);
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].crc != key) continue;
            if (QmFile::CompareUtf8(list[i].subject, subject, false)) {
                index = i;
                return true;
            }
        }
        return false;
    });
}

namespace {

// Parses the certificate and takes its owner; the error record names the
// public function that was called.
QmOwner read_owner(const std::vector<uint8_t>& der, const char* func) {
    QmErr err;
    err.mess_1 = "Ошибка получения имени владельца сертификата из сертификата в der кодировке";
    err.func_1 = func;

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
    QmOwner owner;
    owner.text = text;
    for (uint32_t i = count; i-- > 0;) {
        const der_name_attr& a = attrs[i];
        QmOwnerAttr attr;
        attr.type = (a.type.found && a.type.sn) ? a.type.sn : (a.type.dotted ? a.type.dotted : "");
        if (a.value_len) attr.value.assign(reinterpret_cast<const char*>(a.value), a.value_len);
        owner.attrs.push_back(std::move(attr));
    }
    return owner;
}

}  // namespace

bool QmOwner::Ambiguous() const {
    for (const QmOwnerAttr& attr : attrs) {
        const std::string& v = attr.value;
        for (size_t comma = v.find(','); comma != std::string::npos;) {
            const size_t next = v.find(',', comma + 1);
            const size_t equals = v.find('=', comma + 1);
            if (equals != std::string::npos && equals < next) return true;
            comma = next;
        }
    }
    return false;
}

std::string QmOwner::Escaped() const {
    std::string out;
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (i) out += ',';
        out += attrs[i].type;
        out += '=';
        for (char c : attrs[i].value) {
            if (c == '\\' || c == ',') out += '\\';
            out += c;
        }
    }
    return out;
}

bool find_owner_in_admit(const std::vector<QmAdmit>& list, const QmOwner& owner, uint64_t& index) {
    return QmLadder("find_owner_in_admit", [&] {
        if (owner.attrs.empty() || owner.Ambiguous()) return false;
        return find_subject_in_admit(list, owner.text, index);
    });
}

QmOwner get_owner_from_der_cert(const std::vector<uint8_t>& der) {
    return QmLadder("get_owner_from_der_cert", [&] { return read_owner(der, "get_owner_from_der_cert"); });
}

std::string get_subject_from_der_cert(const std::vector<uint8_t>& der) {
    return QmLadder("get_subject_from_der_cert", [&] { return read_owner(der, "get_subject_from_der_cert").text; });
}

std::string get_subject_from_parsed_cert(std::string path) {
    return QmLadder("get_subject_from_parsed_cert", [&] {
        std::vector<uint8_t> bytes;
        QmFile file;
        file.ReadFileVector(path, bytes);
        return get_subject_from_der_cert(bytes);
    });
}
