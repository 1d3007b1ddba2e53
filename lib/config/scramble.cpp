// Password scrambling of profile files: the substitution table of the
// installation, the block cipher with its cipher-feedback mode, the stored
// text form and its Base64.
#include "qm_keys.h"
#include "scramble.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "arkem_paths.h"
#include "qm_err.h"
#include "qm_fd.h"
#include "qm_info.h"

namespace {

// ---- the table ------------------------------------------------------------

std::mutex g_table_mutex;
// Both globals are read and written only under g_table_mutex. An empty g_table means that the next
// get_subst_table has to load the file.
std::string g_table_path;  // empty: the default path
std::shared_ptr<const QmSubstTable> g_table;

// The path set by the program, else the one that the environment names
// (programs started by tests run under a table of their own), else the
// installation's.
std::string table_path_locked() {
    // The caller must already hold g_table_mutex. The mutex is not recursive, so code under the
    // lock has to use this function and not get_subst_table_path, which locks it again. A variable
    // that is set but empty counts as unset.
    if (!g_table_path.empty()) return g_table_path;
    const char* env = getenv("ARKEM_SUBST_TABLE");
    return env != nullptr && env[0] != '\0' ? std::string(env) : std::string(ARKEM_SUBST_TABLE);
}

// Only builds the error with the fields that the load failures share. The caller adds an errno or
// a size where there is one, and throws it.
QmErr table_error(const std::string& path, const char* reason, const char* call) {
    QmErr err;
    err.mess_1 = "Ошибка загрузки таблицы замен для шифрования паролей";
    err.mess_2 = reason;
    err.func_1 = "get_subst_table";
    err.func_2 = call;
    err.opt_param = path;
    return err;
}

std::shared_ptr<const QmSubstTable> load_table(const std::string& path) {
    // The table decides what every stored password turns into: root takes
    // it as a login daemon takes its keys, root's (or the account's the
    // program runs as) on a way of theirs, that no other account may write,
    // whoever named it (the program, the environment, the installation).
    QmSourceFd src;
    QmWalkFail fail;
    const char* refusal = nullptr;
    if (const int e = qm_open_trusted(path, src, fail, refusal); e != 0) {
        QmErr err = table_error(path, "Не удалось открыть файл таблицы замен", "open");
        qm_fail_if_untrusted(err, e, src, fail, refusal);
        qm_fail_source(err, src, e, "Не удалось открыть файл таблицы замен");
    }
    const int fd = src.Fd();
    // One byte more than a table may hold tells a longer file from a good one.
    uint8_t buffer[QM_SUBST_TABLE_SIZE + 1];
    size_t got = 0;
    // read may return fewer bytes than asked for, so the pieces are gathered until the buffer is
    // full or the file ends. An interrupted call is simply repeated.
    while (got < sizeof(buffer)) {
        ssize_t n = read(fd, buffer + got, sizeof(buffer) - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first, because building the strings of the error may change it.
            int saved = errno;
            QmErr err = table_error(path, "Не удалось прочесть файл таблицы замен", "read");
            err.SetErrno(saved);
            throw err;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != QM_SUBST_TABLE_SIZE) {
        QmErr err = table_error(path, "Размер файла таблицы замен не равен 1024 байтам", "size != 1024");
        // The count stops at 1025, the size of the buffer: a file of 5000 bytes is reported as
        // 1025, a short one with its real size.
        err.num_param = static_cast<int64_t>(got);
        throw err;
    }
    if (!is_valid_subst_table(buffer, got)) {
        throw table_error(path, "Таблица замен не состоит из перестановок, составленных из двух 4-битных замен",
                          "is_valid_subst_table");
    }
    auto table = std::make_shared<QmSubstTable>();
    std::memcpy(table->data(), buffer, QM_SUBST_TABLE_SIZE);
    return table;
}

// ---- words and the round function -------------------------------------------

inline uint32_t load_le(const uint8_t* p) {
    // Built from single bytes, so the result depends neither on the host's byte order nor on the
    // alignment of p: the bytes 01 02 03 04 give 0x04030201. The casts come before the shifts to
    // keep the top byte out of signed arithmetic.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le(uint32_t v, uint8_t* p) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Each byte of x goes through a table of its own, the lowest through the first 256 bytes of t and
// the highest through the last, and stays in its position. The joined word is then rotated left by
// 11 bits, so that 0x80000000 becomes 0x00000400.
inline uint32_t round_f(const uint8_t* t, uint32_t x) {
    uint32_t y = static_cast<uint32_t>(t[x & 0xFF]) | static_cast<uint32_t>(t[256 + ((x >> 8) & 0xFF)]) << 8 |
                 static_cast<uint32_t>(t[512 + ((x >> 16) & 0xFF)]) << 16 |
                 static_cast<uint32_t>(t[768 + (x >> 24)]) << 24;
    return y << 11 | y >> 21;
}

void block_encrypt(const uint8_t* t, const uint32_t key[8], uint32_t& n1, uint32_t& n2) {
    // Rounds 1 to 24 take K0..K7 three times, rounds 25 to 32 K7 down to K0;
    // odd rounds change N2, even rounds N1.
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < 8; i += 2) {
            // The sum of half and key word wraps modulo 2^32, as the cipher requires. The halves
            // are never swapped; the two lines exchange their roles instead, which is why the
            // result ends up with its first word in n2.
            n2 ^= round_f(t, n1 + key[i]);
            n1 ^= round_f(t, n2 + key[i + 1]);
        }
    }
    for (int i = 7; i > 0; i -= 2) {
        n2 ^= round_f(t, n1 + key[i]);
        n1 ^= round_f(t, n2 + key[i - 1]);
    }
}

// Encrypts the feedback register and XORs the result with the input, so both directions use
// block_encrypt and differ only in what is fed back. The vector is updated at the end, which lets
// the next call go on where this one stopped.
void cfb_blocks(const uint8_t* t, uint32_t vector[2], const uint32_t* in, uint32_t* out, size_t blocks,
                const uint32_t key[8], bool decrypt) {
    uint32_t r1 = vector[0];
    uint32_t r2 = vector[1];
    for (size_t b = 0; b < blocks; ++b) {
        uint32_t n1 = r1;
        uint32_t n2 = r2;
        block_encrypt(t, key, n1, n2);
        // Both input words are copied before the output is written, so in and out may be the same
        // array even when decrypting, where the register still needs the input words.
        uint32_t x1 = in[2 * b];
        uint32_t x2 = in[2 * b + 1];
        // The halves are crossed on purpose: block_encrypt leaves the first word of its result in
        // n2 and the second in n1.
        uint32_t y1 = x1 ^ n2;
        uint32_t y2 = x2 ^ n1;
        out[2 * b] = y1;
        out[2 * b + 1] = y2;
        // The register always takes the encrypted block.
        r1 = decrypt ? x1 : y1;
        r2 = decrypt ? x2 : y2;
    }
    vector[0] = r1;
    vector[1] = r2;
}

// Has to stay a multiple of 8. Only the last piece may then end inside a block, and the zero
// padding never reaches the feedback of a later block.
constexpr size_t PIECE = 1024;
constexpr size_t PIECE_WORDS = PIECE / 4;

void cfb_buffer(const uint8_t vector[8], const uint8_t* in, uint8_t* out, size_t length, bool decrypt) {
    // Returns before the table is needed, so empty input works even when no table file can be
    // loaded.
    if (length == 0) return;
    // The local pointer keeps this table alive for the whole call, even if set_subst_table_path
    // drops the shared one meanwhile.
    std::shared_ptr<const QmSubstTable> table = get_subst_table();
    const uint8_t* t = table->data();
    uint32_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = load_le(t + 4 * i);
    // The register is a local copy, which is how the caller's vector stays unchanged while the
    // feedback runs on from piece to piece.
    uint32_t reg[2] = {load_le(vector), load_le(vector + 4)};

    // Two fixed work buffers: the stack use does not grow with the input.
    uint32_t in_words[PIECE_WORDS];
    uint32_t out_words[PIECE_WORDS];
    uint8_t bytes[PIECE];
    size_t done = 0;
    while (done < length) {
        size_t r = length - done < PIECE ? length - done : PIECE;
        // Clears what the previous piece left, so a short last block is padded with zeros. With
        // 1030 bytes the first pass handles 1024 bytes in 128 blocks. The second has r = 6,
        // rounded up to one block, and copies only 6 bytes out.
        std::memset(bytes, 0, sizeof(bytes));
        std::memcpy(bytes, in + done, r);
        size_t blocks = (r + 7) / 8;
        for (size_t w = 0; w < blocks * 2; ++w) in_words[w] = load_le(bytes + 4 * w);
        cfb_blocks(t, reg, in_words, out_words, blocks, key, decrypt);
        for (size_t w = 0; w < blocks * 2; ++w) store_le(out_words[w], bytes + 4 * w);
        std::memcpy(out + done, bytes, r);
        done += r;
    }
}

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of a character, or -1 for one outside the alphabet; "=" also gives -1.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// ---- the table ------------------------------------------------------------

void set_subst_table_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    g_table_path = path;
    // Dropped even when the path is the same, so this call also forces the file to be read again.
    // Callers that still hold the old table keep it through their shared_ptr.
    g_table.reset();
}

std::string get_subst_table_path() {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    return table_path_locked();
}

std::shared_ptr<const QmSubstTable> get_subst_table() {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    // The lock is held during the load, so threads that arrive together read the file once. If
    // load_table throws, g_table stays empty and the next call tries again. The path is worked out
    // only here, so a later change of the environment variable does not affect a table already
    // loaded.
    if (!g_table) g_table = load_table(table_path_locked());
    return g_table;
}

bool is_valid_subst_table(const uint8_t* table, size_t size) {
    if (table == nullptr || size != QM_SUBST_TABLE_SIZE) return false;
    for (size_t k = 0; k < 4; ++k) {
        const uint8_t* t = table + 256 * k;
        // The two 4-bit substitutions as the first column and the first row show them.
        uint8_t high[16];
        uint8_t low[16];
        bool seen_high[16] = {};
        bool seen_low[16] = {};
        // Repeated values are refused here: 16 different values out of 16 make each half a
        // permutation, and so the whole byte mapping one too.
        for (int i = 0; i < 16; ++i) {
            high[i] = t[i << 4] >> 4;
            low[i] = t[i] & 0x0F;
            if (seen_high[high[i]] || seen_low[low[i]]) return false;
            seen_high[high[i]] = true;
            seen_low[low[i]] = true;
        }
        for (int x = 0; x < 256; ++x) {
            // Every entry must be the combination of its two halves. If t[0x30] has the high half
            // A and t[0x05] the low half 2, t[0x35] must be 0xA2.
            if (t[x] != static_cast<uint8_t>(high[x >> 4] << 4 | low[x & 0x0F])) return false;
        }
    }
    return true;
}

// Fills only the caller's array; the loaded table and its file are not touched. After an exception
// the array may be partly filled.
void generate_subst_table(QmSubstTable& table) {
    return QmLadder("generate_subst_table", [&] {
        uint8_t pool[256];
        size_t pool_left = 0;
        // Hands out the pool from its end and refills it when it is used up. The four tables take
        // 8 permutations of 15 accepted bytes, 120 in all, so one fill of 256 is enough unless
        // very many bytes are rejected.
        auto random_byte = [&]() -> uint8_t {
            if (pool_left == 0) {
                size_t got = 0;
                while (got < sizeof(pool)) {
                    ssize_t n = getrandom(pool + got, sizeof(pool) - got, 0);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        QmErr err;
                        err.mess_1 = "Ошибка создания таблицы замен для шифрования паролей";
                        err.mess_2 = "Не удалось получить случайные данные";
                        err.func_1 = "generate_subst_table";
                        err.func_2 = "getrandom";
                        err.SetErrno(errno);
                        throw err;
                    }
                    got += static_cast<size_t>(n);
                }
                pool_left = sizeof(pool);
            }
            return pool[--pool_left];
        };
        // A uniform permutation of 0..15 (Fisher-Yates, rejection keeps it unbiased).
        auto permutation = [&](uint8_t p[16]) {
            for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(i);
            for (int i = 15; i > 0; --i) {
                const unsigned span = static_cast<unsigned>(i) + 1;
                // The largest multiple of span that fits in 256. For span 10 it is 250: bytes 250
                // to 255 are drawn again, as they would make the remainders 0 to 5 more likely.
                // For span 16 it is 256 and nothing is rejected.
                const unsigned limit = 256 - 256 % span;
                unsigned b;
                do {
                    b = random_byte();
                } while (b >= limit);
                std::swap(p[i], p[b % span]);
            }
        };
        for (size_t k = 0; k < 4; ++k) {
            uint8_t low[16];
            uint8_t high[16];
            permutation(low);
            permutation(high);
            // Joins the two permutations into one byte table, the form that is_valid_subst_table
            // checks.
            for (int x = 0; x < 256; ++x) table[256 * k + x] = static_cast<uint8_t>(high[x >> 4] << 4 | low[x & 0x0F]);
        }
        std::memset(pool, 0, sizeof(pool));
    });
}

// ---- the cipher -----------------------------------------------------------

void gost_block_encrypt(const uint32_t key[8], uint32_t& n1, uint32_t& n2) {
    // The key comes from the caller; unlike in the buffer functions, it is not taken from the
    // table.
    return QmLadder("gost_block_encrypt", [&] {
        std::shared_ptr<const QmSubstTable> table = get_subst_table();
        block_encrypt(table->data(), key, n1, n2);
    });
}

void encrypt_(uint32_t vector[2], const uint32_t* in, uint32_t* out, size_t blocks, const uint32_t key[8]) {
    return QmLadder("encrypt_", [&] {
        // With no blocks the vector stays as it is and the table is not loaded.
        if (blocks == 0) return;
        std::shared_ptr<const QmSubstTable> table = get_subst_table();
        cfb_blocks(table->data(), vector, in, out, blocks, key, false);
    });
}

void decrypt_(uint32_t vector[2], const uint32_t* in, uint32_t* out, size_t blocks, const uint32_t key[8]) {
    return QmLadder("decrypt_", [&] {
        if (blocks == 0) return;
        std::shared_ptr<const QmSubstTable> table = get_subst_table();
        cfb_blocks(table->data(), vector, in, out, blocks, key, true);
    });
}

void cfb_encrypt_buffer(const uint8_t vector[8], const uint8_t* in, uint8_t* out, size_t length) {
    return QmLadder("cfb_encrypt_buffer", [&] { cfb_buffer(vector, in, out, length, false); });
}

void cfb_decrypt_buffer(const uint8_t vector[8], const uint8_t* in, uint8_t* out, size_t length) {
    return QmLadder("cfb_decrypt_buffer", [&] { cfb_buffer(vector, in, out, length, true); });
}

std::string code_string(std::string password) {
    return QmLadder("code_string", [&] {
        if (password.empty()) return std::string();
        // The vector: the low 32 bits of the time of scrambling, twice.
        uint32_t now = static_cast<uint32_t>(static_cast<uint64_t>(QmNow()));
        // The vector takes the first 8 bytes and the scrambled password follows, so decode_string
        // finds the vector in the text itself. A password of 5 bytes makes 13 bytes, which become
        // 20 characters.
        std::vector<uint8_t> binary(8 + password.size());
        store_le(now, binary.data());
        store_le(now, binary.data() + 4);
        cfb_encrypt_buffer(binary.data(), reinterpret_cast<const uint8_t*>(password.data()), binary.data() + 8,
                           password.size());
        std::string text;
        vector_data_to_base64_string(binary, text);
        return text;
    });
}

std::string decode_string(std::string text) {
    return QmLadder("decode_string", [&] {
        if (text.empty()) return std::string();
        std::vector<uint8_t> binary(2 * text.size() + 16);
        size_t m = 0;
        base64_to_binary(text.c_str(), binary.data(), m);
        // Without this check m - 8 would wrap round to a huge size, as it is unsigned.
        if (m <= 8) return std::string();
        std::string password(m - 8, '\0');
        cfb_decrypt_buffer(binary.data(), binary.data() + 8, reinterpret_cast<uint8_t*>(password.data()), m - 8);
        // The password ends at the first NUL byte, so bytes after a NUL do not survive storing and
        // reading back.
        size_t nul = password.find('\0');
        if (nul != std::string::npos) password.resize(nul);
        return password;
    });
}

// ---- Base64 ---------------------------------------------------------------

void binary_to_base64(const uint8_t* in, size_t length, char* out) {
    size_t o = 0;
    size_t i = 0;
    // Written as i + 3 <= length because length - 3 would wrap for inputs shorter than 3 bytes.
    for (; i + 3 <= length; i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        out[o++] = ALPHABET[v >> 18];
        out[o++] = ALPHABET[(v >> 12) & 63];
        out[o++] = ALPHABET[(v >> 6) & 63];
        out[o++] = ALPHABET[v & 63];
    }
    // One byte left over gives two characters and "==": 0x4D becomes "TQ==". Two bytes give three
    // characters and one "=": 0x4D 0x61 becomes "TWE=". With nothing left only the NUL is added.
    if (length - i == 1) {
        out[o++] = ALPHABET[in[i] >> 2];
        out[o++] = ALPHABET[(in[i] & 3) << 4];
        out[o++] = '=';
        out[o++] = '=';
    } else if (length - i == 2) {
        out[o++] = ALPHABET[in[i] >> 2];
        out[o++] = ALPHABET[(in[i] & 3) << 4 | in[i + 1] >> 4];
        out[o++] = ALPHABET[(in[i + 1] & 15) << 2];
        out[o++] = '=';
    }
    out[o] = '\0';
}

void base64_to_binary(const char* text, uint8_t* out, size_t& length) {
    size_t n = 0;
    // The position within a group of four characters, which picks how the 6 bits are split over
    // the output bytes. Skipped characters do not advance it, so line breaks inside the text do no
    // harm.
    int group = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0' && *p != '='; ++p) {
        int v = base64_value(*p);
        if (v < 0) continue;
        switch (group) {
            case 0:
                out[n] = static_cast<uint8_t>(v << 2);
                break;
            case 1:
                out[n] = static_cast<uint8_t>(out[n] | v >> 4);
                ++n;
                // The low bits open the next byte before it is known whether more text follows,
                // hence the one spare byte in out. For "TQ==" out[0] becomes 0x4C | 1 = 0x4D and
                // out[1] is set to 0, but only one byte is counted.
                out[n] = static_cast<uint8_t>((v & 15) << 4);
                break;
            case 2:
                out[n] = static_cast<uint8_t>(out[n] | v >> 2);
                ++n;
                out[n] = static_cast<uint8_t>((v & 3) << 6);
                break;
            default:
                out[n] = static_cast<uint8_t>(out[n] | v);
                ++n;
                break;
        }
        group = (group + 1) & 3;
    }
    length = n;
}

void vector_data_to_base64_string(const std::vector<uint8_t>& data, std::string& text) {
    text.clear();
    if (data.empty()) return;
    // Four characters for each started group of three bytes, plus the NUL: 13 bytes need 4 * 5 + 1
    // = 21.
    std::vector<char> buffer(4 * ((data.size() + 2) / 3) + 1);
    binary_to_base64(data.data(), data.size(), buffer.data());
    text.assign(buffer.data());
}

void base64_string_to_vector_data(const std::string& text, std::vector<uint8_t>& data) {
    data.clear();
    if (text.empty()) return;
    // Sized for the worst case first, then cut to the count actually decoded. Text with no
    // character of the alphabet leaves data empty.
    data.resize(2 * text.size() + 16);
    size_t n = 0;
    base64_to_binary(text.c_str(), data.data(), n);
    data.resize(n);
}
