// QmFile: the CRC-32 of every transferred block and of the lookup keys,
// hexadecimal and Base64 texts, and the NUL-ended texts of the network.
#include <zlib.h>
#ifdef ARKEM_HAVE_ISAL
#include <isa-l/crc.h>
#endif

#include <array>
#include <cstring>

#include "qm_file.h"

namespace {

// A character's position here is its six-bit value. The encoder indexes the array directly and
// Base64ToData builds its reverse table from it, so one change of order alters both directions
// together.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The standard CRC-32 (that of zlib), which every transferred block passes:
// ISA-L's carry-less multiplication where the build has it (several times
// zlib's speed), else zlib's.
uint32_t QmFile::MakeCrc32(const void* data, size_t n) { return AddCrc32(0, data, n); }

// Carries a checksum on over further data: start with 0 and pass each result back in, and the last
// one equals the CRC of all the pieces joined.
uint32_t QmFile::AddCrc32(uint32_t crc, const void* data, size_t n) {
    // An empty piece leaves the running value as it was. Without this test zlib would answer a
    // null pointer with its initial value 0 and the sum so far would be lost.
    if (data == nullptr || n == 0) return crc;
#ifdef ARKEM_HAVE_ISAL
    return crc32_gzip_refl(crc, static_cast<const uint8_t*>(data), static_cast<uint64_t>(n));
#else
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), n));
#endif
}

uint32_t QmFile::MakeCrc32(std::string text) { return MakeCrc32(text.data(), text.size()); }

uint32_t QmFile::MakeCrc32Ext(const std::string& text) { return MakeCrc32(text.data(), text.size()); }

uint32_t QmFile::MakeCrc32Ext(const std::vector<uint8_t>& bytes) { return MakeCrc32(bytes.data(), bytes.size()); }

// The text is lowercased before the sum is taken, so keys that differ only in letter case give the
// same number.
uint32_t QmFile::MakeCrc32Lower(const std::string& text) {
    return QmLadder("QmFile::MakeCrc32Lower", [&] { return MakeCrc32Ext(LowerUtf8(text)); });
}

bool QmFile::CompareBinary(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return a == b; }

// Two lowercase digits for each byte, high half first: 0x3f becomes "3f". The caller's text is
// replaced only once the whole result is built.
void QmFile::BinToHex(const std::vector<uint8_t>& bytes, std::string& text) {
    QmLadder("QmFile::BinToHex", [&] {
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        out.resize(bytes.size() * 2);
        for (size_t i = 0; i < bytes.size(); ++i) {
            out[2 * i] = kHex[bytes[i] >> 4];
            out[2 * i + 1] = kHex[bytes[i] & 15];
        }
        text = std::move(out);
    });
}

void QmFile::DataToBase64(const std::vector<uint8_t>& bytes, std::string& text) {
    QmLadder("QmFile::DataToBase64", [&] {
        const size_t n = bytes.size();
        std::string out;
        // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
        out.reserve((n + 2) / 3 * 4);
        size_t i = 0;
        for (; i + 3 <= n; i += 3) {
            const uint8_t b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
            out += kBase64[b0 >> 2];
            out += kBase64[((b0 & 3) << 4) | (b1 >> 4)];
            out += kBase64[((b1 & 15) << 2) | (b2 >> 6)];
            out += kBase64[b2 & 63];
        }
        // One byte left over fills two characters, the second padded with four zero bits: 0x4D
        // gives 19 and 16, thus "TQ==". Two bytes, 0x4D 0x61, give "TWE=".
        if (n - i == 1) {
            const uint8_t b0 = bytes[i];
            out += kBase64[b0 >> 2];
            out += kBase64[(b0 & 3) << 4];
            out += "==";
        } else if (n - i == 2) {
            const uint8_t b0 = bytes[i], b1 = bytes[i + 1];
            out += kBase64[b0 >> 2];
            out += kBase64[((b0 & 3) << 4) | (b1 >> 4)];
            out += kBase64[(b1 & 15) << 2];
            out += '=';
        }
        text = std::move(out);
    });
}

void QmFile::Base64ToData(const std::string& text, std::vector<uint8_t>& bytes) {
    QmLadder("QmFile::Base64ToData", [&] {
        // Lenient by design: bytes outside the alphabet are skipped, the
        // first "=" (or byte 0) ends the text, and a last group of 2 or 3
        // characters gives 1 or 2 bytes.
        static const auto kValue = [] {
            // Maps each possible byte to its six-bit value, or to -1 outside the alphabet. It is
            // built once, at the first call.
            std::array<int8_t, 256> v;
            v.fill(-1);
            for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
            return v;
        }();
        std::vector<uint8_t> out;
        out.reserve(text.size() / 4 * 3 + 3);
        uint32_t group = 0;
        int count = 0;
        // The unsigned type matters: a byte of 0x80 or more would otherwise become a negative
        // index where char is signed.
        for (unsigned char c : text) {
            if (c == 0 || c == '=') break;
            const int8_t v = kValue[c];
            if (v < 0) continue;
            group = (group << 6) | static_cast<uint32_t>(v);
            if (++count == 4) {
                out.push_back(static_cast<uint8_t>(group >> 16));
                out.push_back(static_cast<uint8_t>(group >> 8));
                out.push_back(static_cast<uint8_t>(group));
                group = 0;
                count = 0;
            }
        }
        // Two characters hold 12 bits, of which the low 4 are padding: "TQ" gives 19 * 64 + 16 =
        // 1232, and 1232 >> 4 = 0x4D. Three hold 18 bits with 2 of padding. A single leftover
        // character has too few bits for a byte and is dropped.
        if (count == 2) {
            out.push_back(static_cast<uint8_t>(group >> 4));
        } else if (count == 3) {
            out.push_back(static_cast<uint8_t>(group >> 10));
            out.push_back(static_cast<uint8_t>(group >> 2));
        }
        bytes = std::move(out);
    });
}

void QmFile::ConvertStringWithNullToBinary(const std::string& text, std::vector<uint8_t>& bytes) {
    QmLadder("QmFile::ConvertStringWithNullToBinary", [&] {
        bytes.assign(text.begin(), text.end());
        bytes.push_back(0);
    });
}

// Accepts only bytes whose one NUL is the last byte and whose text is valid UTF-8. On false the
// text is left empty, so an earlier value never survives a refusal.
bool QmFile::GetUtf8StringFromBinary(const std::vector<uint8_t>& bytes, std::string& text) {
    return QmLadder("QmFile::GetUtf8StringFromBinary", [&] {
        text.clear();
        const size_t n = bytes.size();
        if (n == 0 || bytes[n - 1] != 0) return false;
        // A NUL inside would cut the text short for whoever reads it as a C string.
        if (std::memchr(bytes.data(), 0, n - 1) != nullptr) return false;
        text.assign(reinterpret_cast<const char*>(bytes.data()), n - 1);
        if (!IsUtf8String(text)) {
            text.clear();
            return false;
        }
        return true;
    });
}

void QmFile::GetUtf8StringFromBinaryExt(const std::vector<uint8_t>& bytes, std::string& text) {
    QmLadder("QmFile::GetUtf8StringFromBinaryExt", [&] {
        if (!GetUtf8StringFromBinary(bytes, text)) {
            QmErr err;
            err.mess_1 = "Ошибка преобразования данных в строку";
            err.mess_2 = "Полученные данные не являются строкой в формате UTF-8";
            err.func_1 = "GetUtf8StringFromBinaryExt";
            err.func_2 = "GetUtf8StringFromBinary";
            throw err;
        }
    });
}

// The file must hold the same form as a network text, its final NUL included: a plain text file
// without that byte ends in the exception.
void QmFile::ReadFileStringEx(const std::string& path, size_t piece, std::string& text) {
    std::vector<uint8_t> bytes;
    ReadFileVectorEx(path, piece, bytes);
    GetUtf8StringFromBinaryExt(bytes, text);
}
