// CRC-32 against zlib, Base64 against coreutils, hex texts and network texts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <random>

#include "file_test_util.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the characters without a terminating zero, so B("") is an empty vector.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Output of a shell command.
std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A command that could not be started gives an empty text.
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for the command to end and frees the stream.
    pclose(p);
    return out;
}

}  // namespace

TEST(Codes, Crc32) {
    // The pointer, string and byte vector forms must agree on the same nine bytes.
    EXPECT_EQ(QmFile::MakeCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(QmFile::MakeCrc32(std::string("123456789")), 0xCBF43926u);
    EXPECT_EQ(QmFile::MakeCrc32Ext(std::string("123456789")), 0xCBF43926u);
    EXPECT_EQ(QmFile::MakeCrc32Ext(B("123456789")), 0xCBF43926u);
    EXPECT_EQ(QmFile::MakeCrc32("x", 0), 0u);
    // A null pointer is accepted together with length 0.
    EXPECT_EQ(QmFile::MakeCrc32(nullptr, 0), 0u);
    EXPECT_EQ(QmFile::MakeCrc32(std::string()), 0u);
    EXPECT_EQ(QmFile::MakeCrc32Ext(Bytes()), 0u);
    // Taken piece by piece, as a block that arrives in pieces.
    EXPECT_EQ(QmFile::AddCrc32(QmFile::AddCrc32(QmFile::AddCrc32(0, "1234", 4), "", 0), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(QmFile::MakeCrc32Lower(""), 0u);

    EXPECT_EQ(QmFile::MakeCrc32Lower("ОТЧЁТ"), QmFile::MakeCrc32Lower("отчёт"));
    // The text is lowered first, Cyrillic letters included, and then hashed as plain UTF-8 bytes,
    // so the result equals the CRC of the lower-case text.
    EXPECT_EQ(QmFile::MakeCrc32Lower("ОТЧЁТ"), QmFile::MakeCrc32Ext(std::string("отчёт")));
    EXPECT_EQ(QmFile::MakeCrc32Lower("ABC"), QmFile::MakeCrc32Lower("abc"));
    // MakeCrc32Ext does not change case, so upper-case input must give another value.
    EXPECT_NE(QmFile::MakeCrc32Lower("ABC"), QmFile::MakeCrc32Ext(std::string("ABC")));

    // The fixed seed yields the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    for (size_t len = 0; len <= 1000; ++len) {
        Bytes data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // zlib is the reference. At length 0 the vector may hand over a null pointer, for which
        // zlib returns 0.
        const uint32_t want = static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(len)));
        ASSERT_EQ(QmFile::MakeCrc32Ext(data), want) << len;
        // The same at any alignment of the start.
        if (len > 3) {
            // Starting three bytes in moves the start to an odd offset; len > 3 leaves at least
            // one byte to hash.
            ASSERT_EQ(QmFile::MakeCrc32(data.data() + 3, len - 3), crc32(0L, data.data() + 3, len - 3));
        }
    }
}

TEST(Codes, HexAndCompare) {
    // Old content in the output must be replaced, not appended to; the "stale" texts and the {9}
    // vectors below serve the same purpose.
    std::string hex = "stale";
    QmFile::BinToHex({0x0A, 0xFF}, hex);
    EXPECT_EQ(hex, "0aff");
    QmFile::BinToHex({}, hex);
    EXPECT_EQ(hex, "");
    // Each of the 256 byte values goes to hex and back, so a wrong digit for a single value shows.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    QmFile::BinToHex(all, hex);
    Bytes back;
    QmFile::String2Binary(hex, back);
    EXPECT_EQ(back, all);

    EXPECT_TRUE(QmFile::CompareBinary({}, {}));
    EXPECT_TRUE(QmFile::CompareBinary({1, 2}, {1, 2}));
    EXPECT_FALSE(QmFile::CompareBinary({1, 2}, {1, 2, 3}));
    EXPECT_FALSE(QmFile::CompareBinary({1, 2}, {1, 3}));
}

// The lengths cover each remainder by three: "foo" fills a group, "fo" needs one "=" and "f" needs
// two.
TEST(Codes, Base64Table) {
    struct Case {
        const char* data;
        const char* text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        std::string text = "stale";
        QmFile::DataToBase64(B(c.data), text);
        EXPECT_EQ(text, c.text);
        Bytes data = {9};
        QmFile::Base64ToData(c.text, data);
        EXPECT_EQ(data, B(c.data));
    }

    // Lenient reading: stray bytes skipped, "=" and NUL end the text, short
    // last groups give what they can.
    struct Loose {
        // A std::string, because one case has a NUL in the middle: its length 9 is given
        // explicitly, where a plain C string would end after "Zm9v".
        std::string text;
        const char* data;
    } loose[] = {
        {"Zm9v\nYmFy\r\n", "foobar"}, {"Zm9*vYmFy", "foobar"}, {" Z m 9 v ", "foo"}, {"Zm9vYg", "foob"},
        {"Zm9vYmE", "fooba"},         {"Zm9vY", "foo"},        {"Zg==Zm9v", "f"},     {std::string("Zm9v\0YmFy", 9), "foo"},
        {"-_", ""},                   {"", ""},
    };
    // Each character carries six bits. "Zm9vYg" leaves two after the full group, 12 bits, enough
    // for "b"; "Zm9vY" leaves one, too little for a byte, so only "foo" comes out. "-" and "_"
    // count as stray bytes.
    for (const Loose& c : loose) {
        Bytes data = {9};
        QmFile::Base64ToData(c.text, data);
        EXPECT_EQ(data, B(c.data)) << c.text;
    }
}

TEST(Codes, Base64AgreesWithCoreutils) {
    std::mt19937 rng(11);
    const std::string dir = MakeTempDir("b64");
    // Goes through 0 to 16 one by one, then in steps of 37 (53, 90 and so on), which keeps the
    // number of started commands low.
    for (size_t len = 0; len <= 1000; len += (len < 16 ? 1 : 37)) {
        Bytes data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const std::string path = dir + "/d" + std::to_string(len);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (len) fwrite(data.data(), 1, len, f);
        // Closing flushes the buffered bytes; the command below would otherwise read an incomplete
        // file.
        fclose(f);
        // -w0 turns off line wrapping, so the output can be compared as it is.
        std::string want = Shell("base64 -w0 " + path);
        std::string got;
        QmFile::DataToBase64(data, got);
        ASSERT_EQ(got, want) << len;
        Bytes back;
        QmFile::Base64ToData(got, back);
        ASSERT_EQ(back, data) << len;
    }
}

TEST(Codes, NetworkTexts) {
    Bytes bytes;
    QmFile::ConvertStringWithNullToBinary("abc", bytes);
    EXPECT_EQ(bytes, (Bytes{'a', 'b', 'c', 0}));
    QmFile::ConvertStringWithNullToBinary("", bytes);
    // Even an empty text is sent as one byte, its terminating zero.
    EXPECT_EQ(bytes, (Bytes{0}));

    for (const std::string& text : {std::string("отчёт"), std::string(""), std::string("a b\n")}) {
        QmFile::ConvertStringWithNullToBinary(text, bytes);
        std::string back = "stale";
        EXPECT_TRUE(QmFile::GetUtf8StringFromBinary(bytes, back));
        EXPECT_EQ(back, text);
        // The Ext form reports failure by throwing instead of by a return value.
        QmFile::GetUtf8StringFromBinaryExt(bytes, back);
        EXPECT_EQ(back, text);
    }

    // Refused in turn: no bytes at all, no final zero, a zero inside the text, a two-byte lead
    // 0xC3 without its continuation byte, and a second zero at the end.
    const Bytes bad[] = {{}, {'a', 'b'}, {'a', 0, 'b', 0}, {0xC3, 'x', 0}, {0, 0}};
    for (const Bytes& b : bad) {
        std::string text = "stale";
        EXPECT_FALSE(QmFile::GetUtf8StringFromBinary(b, text));
        // A failed conversion also clears the output, so no old text survives it.
        EXPECT_EQ(text, "");
        QmErr e = Caught([&] { QmFile::GetUtf8StringFromBinaryExt(b, text); });
        EXPECT_EQ(e.mess_1, "Ошибка преобразования данных в строку");
        EXPECT_EQ(e.mess_2, "Полученные данные не являются строкой в формате UTF-8");
        // func_1 names the function called and func_2 the check inside it that failed.
        EXPECT_EQ(e.func_1, "GetUtf8StringFromBinaryExt");
        EXPECT_EQ(e.func_2, "GetUtf8StringFromBinary");
    }
}

TEST(Codes, TextFileWithItsZeroByte) {
    QmFile f;
    const std::string dir = MakeTempDir("txt");
    const std::string good = dir + "/good";
    const char body[] = "строка";  // with its terminating zero
    // sizeof counts the terminating zero: six letters of two bytes each plus one, 13 bytes.
    f.WriteFile(good, body, sizeof body);
    std::string text;
    f.ReadFileStringEx(good, 5, text);
    EXPECT_EQ(text, "строка");

    const std::string bad = dir + "/bad";
    // Length 7 stops right before the literal's terminating zero, so the file ends without one.
    f.WriteFile(bad, "no zero", 7);
    QmErr e = Caught([&] { f.ReadFileStringEx(bad, 5, text); });
    EXPECT_EQ(e.mess_2, "Полученные данные не являются строкой в формате UTF-8");
}
