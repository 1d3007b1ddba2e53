/*
 * Tests the scrambling of stored passwords from the block cipher up through its chaining, the
 * base64 text and the substitution table. code_string puts an 8-byte vector taken from the clock
 * before the encrypted password and writes both as base64; decode_string reads the vector back
 * from the text, so it needs the same table but not the same time. The table is found through a
 * process-wide path or the ARKEM_SUBST_TABLE variable, not passed as an argument. A test must
 * therefore choose its table before it uses the cipher: ScrambleTest does so in SetUp, the
 * SubstTable tests do it themselves.
 */
#include "scramble.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arkem_paths.h"
#include "qm_err.h"
#include "qm_fd.h"
#include "qm_info.h"
#include "test_table.h"

namespace {

// QmSetClock is given a plain function, which carries no state of its own, so the time it returns
// lives here and a test can move it between two calls.
time_t g_fake_now = 0;
time_t ScrambleNow() { return g_fake_now; }

class ScrambleTest : public ::testing::Test {
protected:
    // Needed before each test because the table path outlives a test: BlockTransformKnownAnswer
    // leaves it at its own table, and the tests after it must not scramble with that one.
    void SetUp() override { UseTestSubstTable(); }
    void TearDown() override { QmSetClock(nullptr); }
};

std::string RandomPassword(size_t n, std::mt19937& rng) {
    std::string s(n, 'x');
    // The remainder runs from 0 to 254, so the bytes run from 1 to 255 and include values that are
    // not valid UTF-8 text.
    for (auto& c : s) c = static_cast<char>(1 + rng() % 255);  // no NUL byte
    return s;
}

std::vector<uint8_t> Decoded(const std::string& text) {
    std::vector<uint8_t> v;
    base64_string_to_vector_data(text, v);
    return v;
}

// The 64-bit cipher of GOST R 34.12-2015 as substitution tables: byte k of a
// word goes through pi[2k] in its low half and pi[2k+1] in its high half.
QmSubstTable MagmaTable() {
    static const uint8_t pi[8][16] = {
        {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
        {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
        {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
        {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
        {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
        {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
        {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
        {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
    };
    QmSubstTable t;
    // Joins two 4-bit lookups into one byte lookup, which gives 4 * 256 = 1024 entries. For k = 0
    // and x = 0x12 the high half is pi[1][1] = 8 and the low half is pi[0][2] = 6, so t[0x12]
    // becomes 0x86.
    for (int k = 0; k < 4; ++k)
        for (int x = 0; x < 256; ++x) t[256 * k + x] = static_cast<uint8_t>(pi[2 * k + 1][x >> 4] << 4 | pi[2 * k][x & 15]);
    return t;
}

}  // namespace

TEST_F(ScrambleTest, BlockTransformKnownAnswer) {
    QmSubstTable magma = MagmaTable();
    ASSERT_TRUE(is_valid_subst_table(magma.data(), magma.size()));
    set_subst_table_path(WriteTableFile(TestHome() + "/magma.tbl", magma.data(), magma.size()));
    // Key ffeeddcc bbaa9988 ... fcfdfeff, block fedcba98 76543210 (N1 is the low word).
    const uint32_t key[8] = {0xffeeddcc, 0xbbaa9988, 0x77665544, 0x33221100,
                             0xf0f1f2f3, 0xf4f5f6f7, 0xf8f9fafb, 0xfcfdfeff};
    uint32_t n1 = 0x76543210;
    uint32_t n2 = 0xfedcba98;
    // Works in place and takes its table from the path set above. The halves come back exchanged:
    // the low word goes in as n1 and comes out as n2, so code that joins the words has to respect
    // this.
    gost_block_encrypt(key, n1, n2);
    // Result 4ee901e5 c2d8ca3d: the first word (N2) is the low one.
    EXPECT_EQ(n2, 0xc2d8ca3du);
    EXPECT_EQ(n1, 0x4ee901e5u);
}

TEST_F(ScrambleTest, PasswordsOfEveryLengthRoundTrip) {
    std::mt19937 rng(7);
    // The lengths lie around one 8-byte block and around 1024 bytes, where whole blocks turn into
    // whole blocks with a rest.
    for (size_t n : {1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 3000u}) {
        std::string password = RandomPassword(n, rng);
        std::string text = code_string(password);
        // Base64 of the 8-byte vector and n password bytes, rounded up to full groups of three.
        // For n = 1 that is 9 bytes, (1 + 8 + 2) / 3 = 3 groups and 12 characters.
        EXPECT_EQ(text.size(), 4 * ((n + 8 + 2) / 3)) << n;
        EXPECT_EQ(text.find(password), std::string::npos) << n;
        EXPECT_EQ(decode_string(text), password) << n;
    }
    std::string cyrillic = "Пароль &<\"ёЁ";
    EXPECT_EQ(decode_string(code_string(cyrillic)), cyrillic);
}

TEST_F(ScrambleTest, EmptyPasswordAndShortTexts) {
    EXPECT_EQ(code_string(""), "");
    EXPECT_EQ(decode_string(""), "");
    // 8 bytes or fewer: only a vector, no password.
    std::vector<uint8_t> eight(8, 0x41);
    std::string text;
    vector_data_to_base64_string(eight, text);
    EXPECT_EQ(decode_string(text), "");
    // Neither text yields a byte: '=' ends the decoding at once and '!' is skipped. The result is
    // shorter than a vector, just like the case above.
    EXPECT_EQ(decode_string("===="), "");
    EXPECT_EQ(decode_string("!!!"), "");
}

TEST_F(ScrambleTest, TextLengthsAndVector) {
    QmSetClock(ScrambleNow);
    g_fake_now = 0x1234567890LL;  // only the low 32 bits are kept
    std::string one = code_string("a");
    EXPECT_EQ(one.size(), 12u);
    EXPECT_EQ(one.find('='), std::string::npos);
    std::string two = code_string("ab");
    EXPECT_EQ(two.size(), 16u);
    EXPECT_EQ(two.substr(14), "==");

    std::vector<uint8_t> bin = Decoded(two);
    ASSERT_EQ(bin.size(), 10u);
    // The low 32 bits of the time are 0x34567890. Stored with the low byte first they are 90 78 56
    // 34, and the same four bytes are written twice to fill the 8-byte vector.
    const std::vector<uint8_t> vec = {0x90, 0x78, 0x56, 0x34, 0x90, 0x78, 0x56, 0x34};
    EXPECT_EQ(std::vector<uint8_t>(bin.begin(), bin.begin() + 8), vec);

    // The same second gives the same text, another second another one.
    EXPECT_EQ(code_string("ab"), two);
    g_fake_now += 1;
    std::string later = code_string("ab");
    EXPECT_NE(later, two);
    // One second more turns the lowest byte from 0x90 into 0x91, and that byte comes first in the
    // vector.
    EXPECT_NE(Decoded(later)[0], bin[0]);
    EXPECT_EQ(decode_string(later), "ab");
}

TEST_F(ScrambleTest, LenientTextsReadTheSame) {
    std::string password = "secret-пароль";
    std::string text = code_string(password);
    // The pieces of 5 and 7 characters and the rest add up to the whole text, with only foreign
    // characters put between them. The first cut falls inside a group of four, so skipping must
    // not disturb the grouping.
    std::string spaced = text.substr(0, 5) + "\n " + text.substr(5, 7) + "\t*" + text.substr(12);
    EXPECT_EQ(decode_string(spaced), password);
    std::string unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(decode_string(unpadded), password);
}

TEST_F(ScrambleTest, StreamCarriesTheRegisterAcrossPieces) {
    std::mt19937 rng(11);
    // 1025 bytes are 128 blocks of 8 bytes and one byte over, so the stream ends in an incomplete
    // block.
    std::vector<uint8_t> plain(1025);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> whole(1025);
    cfb_encrypt_buffer(iv, plain.data(), whole.data(), whole.size());

    // 128 whole blocks through encrypt_, then the last byte under the carried register.
    auto table = get_subst_table();
    uint32_t key[8];
    // The key is the first 32 bytes of the table itself. The comparison with cfb_encrypt_buffer
    // below holds only if that function takes its key the same way.
    std::memcpy(key, table->data(), 32);  // little-endian host
    uint32_t reg[2];
    std::memcpy(reg, iv, 8);
    std::vector<uint32_t> in(256), out(256);
    std::memcpy(in.data(), plain.data(), 1024);
    // The length is counted in blocks of two words, so 128 stands for the 256 words. reg is
    // changed in place and afterwards holds what the next piece needs as its vector, which is why
    // it can be handed on as carried.
    encrypt_(reg, in.data(), out.data(), 128, key);
    EXPECT_EQ(std::memcmp(out.data(), whole.data(), 1024), 0);
    uint8_t carried[8];
    std::memcpy(carried, reg, 8);
    uint8_t last = 0;
    cfb_encrypt_buffer(carried, &plain[1024], &last, 1);
    EXPECT_EQ(last, whole[1024]);

    // decrypt_ chains the same way and gives the plain blocks back.
    std::memcpy(reg, iv, 8);
    std::vector<uint32_t> back(256);
    decrypt_(reg, out.data(), back.data(), 128, key);
    EXPECT_EQ(std::memcmp(back.data(), plain.data(), 1024), 0);

    std::vector<uint8_t> restored(1025);
    cfb_decrypt_buffer(iv, whole.data(), restored.data(), restored.size());
    EXPECT_EQ(restored, plain);
    // The caller's vector is left as it was.
    EXPECT_EQ(iv[0], 1);
    EXPECT_EQ(iv[7], 8);
}

TEST_F(ScrambleTest, OneChangedByteReachesTheFollowingBlocksOnly) {
    std::vector<uint8_t> plain(40, 'p');
    const uint8_t iv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    std::vector<uint8_t> a(40), b(40);
    cfb_encrypt_buffer(iv, plain.data(), a.data(), a.size());
    // Byte 13 lies in the second block, bytes 8 to 15. The key stream of that block depends on the
    // ciphertext before it, which is unchanged, so only this one byte differs there, and by the
    // same bit.
    plain[13] ^= 1;
    cfb_encrypt_buffer(iv, plain.data(), b.data(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 13, b.begin()));
    EXPECT_EQ(a[13] ^ b[13], 1);
    EXPECT_TRUE(std::equal(a.begin() + 14, a.begin() + 16, b.begin() + 14));  // rest of its block
    // Blocks 2 to 4 are sure to differ: the cipher maps different input blocks to different output
    // blocks, so a changed ciphertext block changes the key stream of the next one, while the
    // plain bytes there are equal.
    for (int block = 2; block < 5; ++block)
        EXPECT_FALSE(std::equal(a.begin() + 8 * block, a.begin() + 8 * block + 8, b.begin() + 8 * block)) << block;
}

TEST(Base64, EncoderAndLenientDecoder) {
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(c.bytes, c.bytes + std::strlen(c.bytes));
        std::string text;
        vector_data_to_base64_string(bytes, text);
        EXPECT_EQ(text, c.text);
        std::vector<uint8_t> back;
        base64_string_to_vector_data(text, back);
        EXPECT_EQ(back, bytes);
    }
    // Decoding: what stops it, what it skips and what it leaves uncounted.
    struct Dec {
        const char* text;
        const char* bytes;
    } decs[] = {{"=QUJD", ""},        {"*=QUJD", ""},      {"Zm9v\r\nYmFy", "foobar"}, {"Zm 9-v_", "foo"},
                {"Zm9v=YmFy", "foo"}, {"Zm9vY", "foo"},    {"Zm9vYm", "foob"},          {"Zm9vYmE", "fooba"},
                {"Q", ""}};
    // '=' ends the decoding even when more text follows, and characters outside the alphabet, here
    // also '-' and '_', are skipped. Of an incomplete last group only full bytes count: one
    // character has 6 bits and gives nothing, two have 12 and give one byte, three have 18 and
    // give two.
    for (const auto& d : decs) {
        std::vector<uint8_t> back;
        base64_string_to_vector_data(d.text, back);
        EXPECT_EQ(std::string(back.begin(), back.end()), d.bytes) << d.text;
    }
    // 48 bytes make one run of 64 characters, without a line break.
    std::vector<uint8_t> run(48, 0xA5);
    std::string text;
    vector_data_to_base64_string(run, text);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Random data of every length from 0 to 300 comes back unchanged.
    std::mt19937 rng(3);
    for (size_t n = 0; n <= 300; ++n) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // text still holds the result of the previous pass, so the size check also shows that the
        // encoder replaces its output string.
        vector_data_to_base64_string(data, text);
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        std::vector<uint8_t> back;
        base64_string_to_vector_data(text, back);
        ASSERT_EQ(back, data) << n;
    }
}

TEST(SubstTable, GeneratedTablesHaveTheRequiredForm) {
    QmSubstTable a, b;
    generate_subst_table(a);
    generate_subst_table(b);
    EXPECT_TRUE(is_valid_subst_table(a.data(), a.size()));
    EXPECT_TRUE(is_valid_subst_table(b.data(), b.size()));
    EXPECT_NE(a, b);
    // Two swapped entries keep a permutation but break the two-halves form.
    QmSubstTable broken = a;
    // In a valid table the low half of an entry depends only on the low half of its index, and the
    // high half only on the high half. After the swap, entry 0x12 has the low half that belongs to
    // index low half 1 instead of 2.
    std::swap(broken[0x12], broken[0x21]);
    EXPECT_FALSE(is_valid_subst_table(broken.data(), broken.size()));
    broken = a;
    // Index 700 lies in the third of the four 256-byte parts. The copied value now occurs twice
    // there, so that part is no longer a permutation.
    broken[700] = broken[701];
    EXPECT_FALSE(is_valid_subst_table(broken.data(), broken.size()));
    EXPECT_FALSE(is_valid_subst_table(a.data(), 1023));
}

TEST(SubstTable, MissingOrMalformedTableIsAClearError) {
    QmSubstTable good;
    generate_subst_table(good);
    QmSubstTable bad = good;
    // Both indexes lie in the last 256-byte part, so the check has to reach the end of the table
    // to find this.
    std::swap(bad[0x312], bad[0x321]);
    std::vector<uint8_t> longer(good.begin(), good.end());
    longer.push_back(0);
    const std::string dir = MakeTempDir("tables");
    struct Case {
        std::string path;
        const char* mess_2;
        const char* func_2;
        int64_t num_param;
        int32_t err_code;
    } cases[] = {
        {dir + "/missing.tbl", "Не удалось открыть файл таблицы замен", "open", 0, ENOENT},
        {WriteTableFile(dir + "/short.tbl", good.data(), 1023), "Размер файла таблицы замен не равен 1024 байтам",
         "size != 1024", 1023, 0},
        {WriteTableFile(dir + "/empty.tbl", good.data(), 0), "Размер файла таблицы замен не равен 1024 байтам",
         "size != 1024", 0, 0},
        {WriteTableFile(dir + "/long.tbl", longer.data(), longer.size()),
         "Размер файла таблицы замен не равен 1024 байтам", "size != 1024", 1025, 0},
        {WriteTableFile(dir + "/bad.tbl", bad.data(), bad.size()),
         "Таблица замен не состоит из перестановок, составленных из двух 4-битных замен", "is_valid_subst_table", 0, 0},
    };
    for (const auto& c : cases) {
        // The table is loaded on demand, so a bad path raises no error here but at the first use.
        // Both passes below must throw, which shows that a failed load leaves nothing behind that
        // the next call could use.
        set_subst_table_path(c.path);
        // Empty passwords need no table.
        EXPECT_EQ(code_string(""), "");
        EXPECT_EQ(decode_string(""), "");
        for (int which = 0; which < 2; ++which) {
            // The 12 characters decode to 9 bytes, one more than the vector. With 8 or fewer,
            // decode_string would return an empty password without needing the table.
            try {
                if (which == 0)
                    code_string("pw");
                else
                    decode_string("AAAAAAAAAAAA");
                ADD_FAILURE() << "no error for " << c.path;
            } catch (const QmErr& e) {
                EXPECT_EQ(e.mess_1, "Ошибка загрузки таблицы замен для шифрования паролей");
                EXPECT_EQ(e.mess_2, c.mess_2) << c.path;
                EXPECT_EQ(e.func_1, "get_subst_table");
                EXPECT_EQ(e.func_2, c.func_2);
                EXPECT_EQ(e.opt_param, c.path);
                EXPECT_EQ(e.num_param, c.num_param);
                EXPECT_EQ(e.err_code, c.err_code);
            }
        }
    }
    // Pointing at a good table again makes it work; the default is the installation's.
    set_subst_table_path(WriteTableFile(dir + "/good.tbl", good.data(), good.size()));
    EXPECT_EQ(decode_string(code_string("pw")), "pw");
    // The default: the environment's table when it names one, else the installation's.
    set_subst_table_path("");
    setenv("ARKEM_SUBST_TABLE", (dir + "/good.tbl").c_str(), 1);
    EXPECT_EQ(get_subst_table_path(), dir + "/good.tbl");
    EXPECT_EQ(decode_string(code_string("pw")), "pw");
    unsetenv("ARKEM_SUBST_TABLE");
    set_subst_table_path("");
    EXPECT_EQ(get_subst_table_path(), ARKEM_SUBST_TABLE);
}

TEST(SubstTable, GeneratorProgramMakesOneTableAndNeverReplacesIt) {
    const std::string dir = MakeTempDir("install");
    // The test does not create the etc folder, so the program has to do it.
    const std::string path = dir + "/etc/arkemd.tbl";
    const std::string prog = std::string(ARKEM_BUILD_DIR) + "/tools/arkemd_subst_table";
    // The quotes keep a path with spaces in one argument. The error output is dropped because the
    // second run is expected to fail.
    const std::string cmd = "'" + prog + "' '" + path + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1024);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    set_subst_table_path(path);
    auto table = get_subst_table();
    EXPECT_TRUE(is_valid_subst_table(table->data(), table->size()));
    EXPECT_EQ(decode_string(code_string("pw")), "pw");
    // A second run refuses and leaves the table as it was.
    EXPECT_NE(std::system(cmd.c_str()), 0);
    set_subst_table_path(path);
    // table was obtained before the path was set again and is still read here, so the pointer from
    // get_subst_table must keep its table alive.
    EXPECT_EQ(*get_subst_table(), *table);
}

// The table decides what every stored password turns into: root takes it
// only as root's (or the service's) file that no other account may write,
// on a way of root's, whether the program or the environment
// (ARKEM_SUBST_TABLE) names it. A user's own table, one its group may write
// and one in a user's folder are refused, naming the file (or the folder),
// its owner and its mode.
TEST(SubstTable, ATableThatAnotherAccountMayChangeIsRefused) {
    // Giving a folder or file to another account with chown needs root, so without it the test is
    // skipped and does not fail.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files and folders of another account";
    constexpr uid_t kNobody = 65534;
    QmSubstTable good;
    generate_subst_table(good);
    struct Case {
        const char* what;
        uid_t folder_owner, owner;
        mode_t mode;
        const char* refusal;  // nullptr: taken
        const char* mode_text;
    };
    const Case cases[] = {
        {"root's table", 0, 0, 0644, nullptr, ""},
        {"a user's own table", 0, kNobody, 0644, "Файл принадлежит другой учетной записи", "права: 0644"},
        {"root's table that its group may write", 0, 0, 0664, "Файл доступен для записи другим учетным записям",
         "права: 0664"},
        {"root's table that others may write", 0, 0, 0646, "Файл доступен для записи другим учетным записям",
         "права: 0646"},
        {"a table in a user's folder", kNobody, 0, 0644, "Каталог принадлежит другой учетной записи", ""},
    };
    for (const bool from_env : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (from_env ? ", named by ARKEM_SUBST_TABLE" : ""));
            const std::string dir = MakeTempDir("tables");
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
            ASSERT_EQ(chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
            const std::string path = WriteTableFile(dir + "/table.tbl", good.data(), good.size());
            ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
            // chmod sets the exact mode, whereas the mode of a newly created file is cut down by
            // the umask, which could remove the write bits that the 0664 and 0646 cases are about.
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            if (from_env) {
                set_subst_table_path("");
                setenv("ARKEM_SUBST_TABLE", path.c_str(), 1);
            } else {
                set_subst_table_path(path);
            }
            // Both outcomes are checked: a row without a refusal must get through the round trip,
            // a row with one must end in the handler. Reaching the line after the round trip means
            // that the table was accepted.
            try {
                EXPECT_EQ(decode_string(code_string("pw")), "pw");
                EXPECT_EQ(c.refusal, nullptr) << "the table was taken";
            } catch (const QmErr& e) {
                ASSERT_NE(c.refusal, nullptr) << e.GetString();
                EXPECT_EQ(e.mess_1, "Ошибка загрузки таблицы замен для шифрования паролей") << e.GetString();
                EXPECT_EQ(e.mess_2, c.refusal) << e.GetString();
                const bool folder = c.folder_owner != 0;
                // A refused folder is reported under its own path, not that of the table inside
                // it, and the owner looked for in the message is likewise the folder's.
                EXPECT_EQ(e.str_param, folder ? dir : path) << e.GetString();
                const std::string owner = qm_owner_text(folder ? c.folder_owner : c.owner);
                EXPECT_NE(e.GetString().find(owner), std::string::npos) << e.GetString();
                EXPECT_NE(e.GetString().find(c.mode_text), std::string::npos) << e.GetString();
            }
            unsetenv("ARKEM_SUBST_TABLE");
        }
    }
    // Later tests in the same process would otherwise go on with the path of the last case.
    UseTestSubstTable();
}
