// The owner of a DER certificate made by the openssl tool, and what the
// admission lists make of it: the configurator stores the owner text, and a
// peer presenting the certificate is admitted by that entry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

QmAdmit Admit(const std::string& subject) {
    QmAdmit a;
    a.subject = subject;
    a.crc = QmFile::MakeCrc32Lower(subject);
    return a;
}

class CertOwner : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = MakeTempDir("admission");
        Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key");
        std::ofstream(dir_ + "/bmp.cnf") << "[req]\ndistinguished_name = dn\nstring_mask = pkix\n"
                                            "x509_extensions = ext\n[dn]\n[ext]\nsubjectKeyIdentifier = hash\n";
        std::ofstream(dir_ + "/v3.cnf") << "[req]\ndistinguished_name = dn\nx509_extensions = ext\n[dn]\n"
                                           "[ext]\nsubjectKeyIdentifier = hash\n";
    }
    static void Shell(const std::string& cmd) {
        std::string full = "cd '" + dir_ + "' && " + cmd + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
    }
    static std::string MakeCert(const std::string& subject, const char* config = "v3.cnf") {
        Shell(std::string("openssl req -x509 -new -key ec.key -days 30 -utf8 -config ") + config + " -subj '" +
              subject + "' -outform DER -out cert.der");
        return dir_ + "/cert.der";
    }
    static std::vector<uint8_t> Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static QmErr Failure(const std::string& path) {
        try {
            get_subject_from_parsed_cert(path);
        } catch (const QmErr& e) {
            return e;
        }
        ADD_FAILURE() << "no error for " << path;
        return QmErr();
    }
    static std::string dir_;
};
std::string CertOwner::dir_;

TEST_F(CertOwner, SubjectOfACertificateIsFoundInTheList) {
    std::string file = MakeCert("/C=RU/O=Рога и копыта/CN=Шлюз №1");
    EXPECT_EQ(get_subject_from_parsed_cert(file), "CN=Шлюз №1,O=Рога и копыта,C=RU");

    // A list entry typed with other letter case admits the peer presenting
    // the same certificate; a different subject is not admitted.
    std::vector<QmAdmit> admit = {Admit("CN=gate0,O=Acme,C=RU"), Admit("cn=ШЛЮЗ №1,o=РОГА И КОПЫТА,c=ru")};
    uint64_t index = 0;
    std::string peer = get_subject_from_der_cert(Read(file));
    ASSERT_TRUE(find_subject_in_admit(admit, peer, index));
    EXPECT_EQ(index, 1u);

    std::string other = get_subject_from_parsed_cert(MakeCert("/C=RU/O=Рога и копыта/CN=Шлюз №2"));
    EXPECT_FALSE(find_subject_in_admit(admit, other, index));
}

// Certificates from one root: the owner forged with a common name holding
// ",O=Test,C=RU" gives the same text as the real one and is refused by the
// entry written from the real certificate; a real organisation holding a
// comma is admitted by the entry written from its own certificate.
TEST_F(CertOwner, ForgedOwnerFromTheSameRootIsRefused) {
    Shell("openssl req -x509 -new -key ec.key -days 30 -config v3.cnf -subj '/CN=Test Root' -out ca.pem");
    std::ofstream(dir_ + "/leaf.cnf") << "basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\n";
    auto issue = [&](const std::string& subject, const std::string& name) {
        Shell("openssl req -new -utf8 -key ec.key -config v3.cnf -subj '" + subject + "' -out " + name + ".csr");
        Shell("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ec.key -set_serial 0x" +
              std::to_string(name.size()) + "01 -days 3 -extfile leaf.cnf -outform DER -out " + name + ".der");
        return dir_ + "/" + name + ".der";
    };
    const std::string real = issue("/C=RU/O=Test/CN=Клиент", "real");
    const std::string forged = issue("/CN=Клиент,O=Test,C=RU", "forged");
    const std::string company = issue("/C=RU/O=Company, Inc./CN=Клиент", "company");

    // What the configurator stores for the real certificates.
    std::vector<QmAdmit> admit = {Admit(get_subject_from_parsed_cert(company)),
                                  Admit(get_subject_from_parsed_cert(real))};
    EXPECT_EQ(admit[0].subject, "CN=Клиент,O=Company, Inc.,C=RU");
    EXPECT_EQ(admit[1].subject, "CN=Клиент,O=Test,C=RU");

    const QmOwner fake = get_owner_from_der_cert(Read(forged));
    EXPECT_EQ(fake.text, admit[1].subject);  // the texts alone cannot tell them apart
    ASSERT_EQ(fake.attrs.size(), 1u);
    EXPECT_EQ(fake.attrs[0].type, "CN");
    EXPECT_EQ(fake.Escaped(), "CN=Клиент\\,O=Test\\,C=RU");
    uint64_t index = 99;
    EXPECT_FALSE(find_owner_in_admit(admit, fake, index));
    EXPECT_EQ(index, 99u);

    const QmOwner owner = get_owner_from_der_cert(Read(real));
    ASSERT_EQ(owner.attrs.size(), 3u);
    EXPECT_EQ(owner.attrs[2].type, "C");
    ASSERT_TRUE(find_owner_in_admit(admit, owner, index));
    EXPECT_EQ(index, 1u);

    const QmOwner firm = get_owner_from_der_cert(Read(company));
    EXPECT_EQ(firm.text, admit[0].subject);
    ASSERT_TRUE(find_owner_in_admit(admit, firm, index));
    EXPECT_EQ(index, 0u);
}

TEST_F(CertOwner, UnreadableCertificatesGiveTheirErrors) {
    QmErr e = Failure(MakeCert("/C=RU/CN=Шлюз", "bmp.cnf"));
    EXPECT_EQ(e.mess_1, "Ошибка получения имени владельца сертификата из сертификата в der кодировке");
    EXPECT_EQ(e.func_1, "get_subject_from_der_cert");
    EXPECT_EQ(e.mess_2, "Не получилось разобрать формат сертификата");
    EXPECT_EQ(e.func_2, "cert->ParsCert()");
    EXPECT_EQ(uint32_t(e.err_code), 0xEEEE000Cu);
    EXPECT_EQ(e.err_description, "Ошибка получения строки");

    // A PEM file is not DER.
    Shell("openssl x509 -inform DER -in cert.der -out cert.pem");
    e = Failure(dir_ + "/cert.pem");
    EXPECT_EQ(e.mess_2, "Не получилось разобрать формат сертификата");
    EXPECT_NE(e.err_code, 0);

    std::vector<uint8_t> cut = Read(MakeCert("/CN=x"));
    cut.resize(cut.size() / 2);
    try {
        get_subject_from_der_cert(cut);
        ADD_FAILURE() << "cut certificate read";
    } catch (const QmErr& err) {
        EXPECT_EQ(uint32_t(err.err_code), 0xEEEE0012u);
    }

    Shell("openssl req -x509 -new -key ec.key -days 30 -config v3.cnf -subj / -outform DER -out empty.der");
    e = Failure(dir_ + "/empty.der");
    EXPECT_EQ(e.mess_2, "В сертификате отсутствует имя владельца");
    EXPECT_EQ(e.func_2, "cert->GetSubjectFullName()");

    e = Failure(dir_ + "/no-such.der");
    EXPECT_FALSE(e.mess_1.empty());
}

}  // namespace
