// Validators, number texts, the hexadecimal dump and IPv4 address texts.
// The build with UndefinedBehaviorSanitizer runs these tables too (the
// prefix 0 must not shift by 32).
#include <gtest/gtest.h>

#include <string>

#include "qm_validators.h"

namespace {

// Drives the text validators and converters with fixed inputs and compares the results with
// literal expectations. Yes/no checks go through a shared table runner that calls the function on
// each row and names the failing text. It looks at return values alone, so results handed back
// through reference arguments are checked by separate lines in the tests. Those lines preset the
// variable to a marker value, which shows whether a call wrote to it. The tests share no state and
// can run in any order.
template <class F>
void CheckTable(const char* name, F f, std::initializer_list<std::pair<const char*, bool>> cases) {
    // A null row still reaches f as null; only the message swaps in the word, because streaming a
    // null char pointer is undefined. EXPECT_EQ lets the remaining rows run after a mismatch.
    for (const auto& [text, want] : cases) EXPECT_EQ(f(text), want) << name << "(\"" << (text ? text : "null") << "\")";
}

}  // namespace

TEST(Validators, TextChecks) {
    CheckTable("string_is_empty", string_is_empty,
               {{nullptr, true}, {"", true}, {" \t\r\n ", true}, {" x ", false}, {"\v", false}});
    // An empty id passes while null fails, unlike string_is_num below, which rejects both.
    CheckTable("string_is_id", string_is_id,
               {{"profile_01", true}, {"", true}, {"Profile", false}, {"my-id", false}, {"a.b", false},
                {"я", false}, {nullptr, false}});
    CheckTable("string_is_num", string_is_num,
               {{"007", true}, {"-1", false}, {"+1", false}, {"1 ", false}, {"", false}, {nullptr, false}});
    CheckTable("string_is_oid", string_is_oid,
               {{"1.2.643", true}, {"1.2.643.7.1.1.2.2", true}, {"12", false}, {".1.2", false}, {"1.2.", false},
                {"1..2", false}, {"1.a", false}, {"", false}, {"1.2\xc3\xa9", false}});
    CheckTable("string_is_ansi", string_is_ansi, {{"", true}, {"abc ~", true}, {"a\x80", false}, {"я", false}});
}

TEST(Validators, NumberTexts) {
    int32_t n = 7;
    EXPECT_TRUE(string_to_int("2147483647", n));
    EXPECT_EQ(n, 2147483647);
    // The first text is one above the int32_t maximum, and the 23-digit one would overflow 64 bits
    // too. A rejected text must leave n at 7.
    for (const char* bad : {"2147483648", "-5", "99999999999999999999999", "", " 1", "1x"}) {
        n = 7;
        EXPECT_FALSE(string_to_int(bad, n)) << bad;
        EXPECT_EQ(n, 7) << bad;
    }
    EXPECT_FALSE(string_to_int(nullptr, n));
    // A leading zero does not mean octal, which would give 8.
    EXPECT_TRUE(string_to_int("010", n));
    EXPECT_EQ(n, 10);
    // Written as a subtraction because 2147483648 does not fit a 32-bit int.
    EXPECT_EQ(int_to_string(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(uint32_to_string(4294967295u), "4294967295");
    EXPECT_EQ(uint64_to_string(18446744073709551615ull), "18446744073709551615");
}

TEST(Validators, HexDump) {
    unsigned char b[20];
    for (int i = 0; i < 20; ++i) b[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(sprintf_buf(b, 20),
              "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n10 11 12 13 \n");
    // A full last row ends in one line break, not two.
    std::string sixteen = sprintf_buf(b, 16);
    EXPECT_EQ(sixteen.back(), '\n');
    EXPECT_EQ(sixteen.find('\n'), sixteen.size() - 1);
    EXPECT_EQ(sprintf_buf(b, 17), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n10 \n");
    EXPECT_EQ(sprintf_buf(b, 0), "\n");
    unsigned char ff = 0xff;
    EXPECT_EQ(sprintf_buf(&ff, 1), "FF \n");
}

TEST(Validators, Ipv4Addresses) {
    CheckTable("string_is_ip", string_is_ip,
               {{"0.0.0.0", true}, {"255.255.255.255", true}, {"010.001.000.009", true}, {"256.1.1.1", false},
                {"1.2.3", false}, {"1.2.3.4.5", false}, {"1..2.3", false}, {"1.2.3.4.", false}, {" 1.2.3.4", false},
                {"1.2.3.4 ", false}, {"1.2.3.x", false}, {"1.2.3.-4", false}, {"1.2.3.99999999999", false},
                {"", false}, {nullptr, false}});
    uint32_t v = 0;
    ASSERT_TRUE(string_is_ip_n("192.168.1.10", v));
    // The first octet lands in the highest byte: 192 is C0, 168 is A8, 1 is 01, 10 is 0A.
    EXPECT_EQ(v, 0xC0A8010Au);
    ASSERT_TRUE(string_is_ip_n("010.001.000.009", v));
    EXPECT_EQ(v, 0x0A010009u);
    v = 5;
    EXPECT_FALSE(string_is_ip_n("1.2.3.256", v));
    EXPECT_EQ(v, 5u);
}

TEST(Validators, Ipv4Networks) {
    CheckTable("string_is_net", string_is_net,
               {{"10.0.0.0/8", true}, {"0.0.0.0/0", true}, {"10.1.2.3/32", true}, {"10.1.0.0/16", true},
                {"10.1.2.3/8", false}, {"10.1.2.3/0", false}, {"10.0.0.0/33", false}, {"10.0.0.0/", false},
                {"10.0.0.0", false}, {"/8", false}, {"10.0.0.0/-1", false}, {"", false}, {nullptr, false}});
    CheckTable("string_is_ip_net", string_is_ip_net,
               {{"10.1.2.3/8", true}, {"10.1.2.3/0", true}, {"10.1.2.3/032", true}, {"10.1.2.3/33", false},
                {"10.1.2.3/8/1", false}, {"10.1.2/8", false}});
    uint32_t v = 0;
    // -1 is no valid prefix, so the 12 below must come from the call.
    int32_t prefix = -1;
    ASSERT_TRUE(string_is_net_n("172.16.0.0/12", v, prefix, false));
    EXPECT_EQ(v, 0xAC100000u);
    EXPECT_EQ(prefix, 12);

    // With /9 the second octet keeps only its top bit, so 255 becomes 128. Prefix 024 is decimal:
    // octal would mean 20 and give 192.168.0.0.
    struct {
        const char* text;
        const char* want;
    } conv[] = {{"192.168.1.77/24", "192.168.1.0/24"}, {"10.1.2.3/0", "0.0.0.0/0"},
                {"10.1.2.3/32", "10.1.2.3/32"},      {"192.168.001.077/024", "192.168.1.0/24"},
                {"255.255.255.255/1", "128.0.0.0/1"}, {"10.255.2.3/9", "10.128.0.0/9"}};
    for (const auto& c : conv) {
        std::string out = "old";
        EXPECT_TRUE(convert_ip_to_net(c.text, out)) << c.text;
        EXPECT_EQ(out, c.want) << c.text;
    }
    // Both failures share one string, so the last check covers them together.
    std::string out = "old";
    EXPECT_FALSE(convert_ip_to_net("10.1.2.3", out));
    EXPECT_FALSE(convert_ip_to_net("10.1.2.3/33", out));
    EXPECT_EQ(out, "old");
}
