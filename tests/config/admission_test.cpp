// Mask searches over the list editors' lists and the admission lookups by
// certificate subject and owner.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_admission.h"
#include "qm_file.h"

namespace {

QmAdmit Admit(const std::string& subject) {
    QmAdmit a;
    a.subject = subject;
    a.crc = QmFile::MakeCrc32Lower(subject);
    return a;
}

TEST(AdmissionMask, FindAndFindNext) {
    std::vector<QmAdmit> admit = {Admit("alpha"), Admit("beta"), Admit("alphabet")};
    int32_t pos = -1;
    ASSERT_TRUE(find_num_in_admit(admit, "alpha*", pos));
    EXPECT_EQ(pos, 0);
    ASSERT_TRUE(find_num_in_admit(admit, "alpha*", pos));
    EXPECT_EQ(pos, 2);
    EXPECT_FALSE(find_num_in_admit(admit, "alpha*", pos));
    EXPECT_EQ(pos, 2);

    pos = -1;
    ASSERT_TRUE(find_num_in_admit(admit, "alpha", pos));
    EXPECT_EQ(pos, 0);
    EXPECT_FALSE(find_num_in_admit(admit, "alpha", pos));  // a mask without "*" matches whole fields

    const struct {
        const char* mask;
        int32_t found;
    } cases[] = {{"?eta", 1}, {"BETA", 1}, {"*", 0}, {"*bet", 2}, {"gamma", -1}};
    for (const auto& c : cases) {
        pos = -1;
        bool hit = find_num_in_admit(admit, c.mask, pos);
        EXPECT_EQ(hit, c.found >= 0) << c.mask;
        EXPECT_EQ(pos, c.found) << c.mask;
    }

    // From the last index, from far below -1, over an empty list.
    pos = 2;
    EXPECT_FALSE(find_num_in_admit(admit, "*", pos));
    pos = -1000;
    EXPECT_TRUE(find_num_in_admit(admit, "*", pos));
    EXPECT_EQ(pos, 0);
    pos = -1;
    EXPECT_FALSE(find_num_in_admit({}, "*", pos));
    EXPECT_EQ(pos, -1);
}

TEST(AdmissionMask, QueuesAndClients) {
    std::vector<QmQueue> queues(3);
    queues[0].id_queue = "вход";
    queues[1].id_queue = "ВЫХОД";
    queues[2].id_queue = "выход_2";
    int32_t pos = -1;
    ASSERT_TRUE(find_num_in_queue(queues, "выход*", pos));
    EXPECT_EQ(pos, 1);
    ASSERT_TRUE(find_num_in_queue(queues, "выход*", pos));
    EXPECT_EQ(pos, 2);

    std::vector<QmAllow> clients(2);
    clients[0].name = "Филиал Север";
    clients[1].name = "Филиал Юг";
    pos = -1;
    ASSERT_TRUE(find_num_in_allow(clients, "*юг", pos));
    EXPECT_EQ(pos, 1);
    pos = -1;
    EXPECT_FALSE(find_num_in_allow({}, "*", pos));
}

TEST(AdmissionLookup, KeyFirstThenTextWithoutCase) {
    std::vector<QmAdmit> admit = {Admit("CN=gate1,O=Acme,C=RU"), Admit("CN=Шлюз №1,O=Рога и копыта,C=RU"),
                                  Admit("CN=шлюз №1,O=рога и копыта,C=RU")};
    uint64_t index = 99;
    ASSERT_TRUE(find_subject_in_admit(admit, "cn=GATE1,o=acme,c=ru", index));
    EXPECT_EQ(index, 0u);
    ASSERT_TRUE(find_subject_in_admit(admit, "CN=ШЛЮЗ №1,O=РОГА И КОПЫТА,C=RU", index));
    EXPECT_EQ(index, 1u);  // the lower of two equal entries
    index = 99;
    EXPECT_FALSE(find_subject_in_admit(admit, "CN=gate1, O=Acme,C=RU", index));
    EXPECT_FALSE(find_subject_in_admit(admit, "CN=gate2,O=Acme,C=RU", index));
    EXPECT_EQ(index, 99u);

    // An entry whose key does not belong to its subject is not found.
    std::vector<QmAdmit> stale = {Admit("CN=gate1,O=Acme,C=RU")};
    stale[0].crc = 0;
    EXPECT_FALSE(find_subject_in_admit(stale, "CN=gate1,O=Acme,C=RU", index));
    stale[0].crc = QmFile::MakeCrc32Lower("CN=gate9,O=Acme,C=RU");
    EXPECT_FALSE(find_subject_in_admit(stale, "CN=gate1,O=Acme,C=RU", index));

    std::vector<QmAdmit> empty = {Admit("")};
    ASSERT_TRUE(find_subject_in_admit(empty, "", index));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(find_subject_in_admit({}, "", index));
}

// An owner as the certificate parser gives it: attributes in the order of
// the owner text and that text joined from them.
QmOwner Owner(std::vector<QmOwnerAttr> attrs) {
    QmOwner owner;
    for (const QmOwnerAttr& a : attrs) {
        if (!owner.text.empty()) owner.text += ',';
        owner.text += a.type + "=" + a.value;
    }
    owner.attrs = std::move(attrs);
    return owner;
}

// A list entry admits an owner only when it reads as exactly the owner's own
// attributes; a value that reads like a boundary is never admitted.
TEST(AdmissionOwner, EntryMustReadAsTheOwnersOwnAttributes) {
    const struct {
        std::vector<QmOwnerAttr> owner;
        const char* entry;
        bool admitted;
        const char* escaped;
    } cases[] = {
        {{{"CN", "Клиент"}, {"O", "Test"}, {"C", "RU"}}, "CN=Клиент,O=Test,C=RU", true, "CN=Клиент,O=Test,C=RU"},
        {{{"CN", "Клиент"}, {"O", "Test"}, {"C", "RU"}}, "cn=КЛИЕНТ,o=test,c=ru", true, nullptr},
        // One common name holding the rest of a real subject.
        {{{"CN", "Клиент,O=Test,C=RU"}}, "CN=Клиент,O=Test,C=RU", false, "CN=Клиент\\,O=Test\\,C=RU"},
        {{{"CN", "Клиент,O=Test"}, {"C", "RU"}}, "CN=Клиент,O=Test,C=RU", false, nullptr},
        {{{"CN", "Клиент"}, {"O", "Test,C=RU"}}, "CN=Клиент,O=Test,C=RU", false, nullptr},
        {{{"CN", "Клиент"}, {"O", "Test, C = RU"}}, "CN=Клиент,O=Test, C = RU", false, nullptr},
        // Real values holding a comma with no "=" after it.
        {{{"CN", "Клиент"}, {"O", "Company, Inc."}, {"C", "RU"}}, "CN=Клиент,O=Company, Inc.,C=RU", true,
         "CN=Клиент,O=Company\\, Inc.,C=RU"},
        {{{"O", "a,b"}, {"C", "RU"}}, "O=a,b,C=RU", true, "O=a\\,b,C=RU"},
        {{{"O", "a,"}, {"C", "RU"}}, "O=a,,C=RU", true, nullptr},
        {{{"CN", "Клиент"}, {"O", "Company, Inc."}, {"C", "RU"}}, "CN=Клиент,O=Company,C=RU", false, nullptr},
        // "=" without a comma before it is a plain character of the value.
        {{{"CN", "a=b"}}, "CN=a=b", true, "CN=a=b"},
        {{{"CN", "a\\,O=b"}}, "CN=a\\,O=b", false, "CN=a\\\\\\,O=b"},
        {{{"2.5.4.97", "x"}, {"CN", "y"}}, "2.5.4.97=x,CN=y", true, nullptr},
        {{}, "", false, ""},
    };
    for (const auto& c : cases) {
        const QmOwner owner = Owner(c.owner);
        std::vector<QmAdmit> admit = {Admit("CN=other"), Admit(c.entry)};
        uint64_t index = 99;
        EXPECT_EQ(find_owner_in_admit(admit, owner, index), c.admitted) << c.entry << " for " << owner.Escaped();
        EXPECT_EQ(index, c.admitted ? 1u : 99u) << c.entry;
        if (c.escaped) {
            EXPECT_EQ(owner.Escaped(), c.escaped) << c.entry;
        }
    }
}

}  // namespace
