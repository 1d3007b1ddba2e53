// Text validators, number texts, the hexadecimal dump and IPv4 address texts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qm_err.h"
#include "qm_file.h"
#include "qm_validators.h"

namespace {

// Checks texts and converts between numbers and text, with a digits-only test under the numeric
// checks. A network text goes to string_is_net_n, which cuts it at the slash and hands the left
// side to string_is_ip_n, which reads four parts with string_to_int. An address is held as one
// 32-bit number with the first part in the top byte. The bool return tells whether the text was
// accepted, and parsed values come back through reference parameters.
bool IsDigitText(const char* text) {
    if (text == nullptr || *text == 0) return false;
    for (const char* p = text; *p != 0; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The mask with prefix leading one bits; 0 gives no bits (a shift by 32
// would be undefined).
uint32_t PrefixMask(int32_t prefix) { return prefix <= 0 ? 0u : 0xFFFFFFFFu << (32 - prefix); }

}  // namespace

// The blank bytes are those of the text utilities.
bool string_is_empty(const char* text) { return QmFile::IsEmptyString(text); }

bool string_is_ansi(const char* text) { return text != nullptr && QmFile::IsAnsiString(text); }

bool string_is_oid(const char* text) {
    if (text == nullptr || *text == 0 || !string_is_ansi(text)) return false;
    bool dot = false, digit = false;
    char prev = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '.') {
            if (prev == '.') return false;
            dot = true;
        } else if (*p >= '0' && *p <= '9') {
            digit = true;
        } else {
            return false;
        }
        prev = *p;
    }
    size_t n = std::strlen(text);
    // At least one dot and one digit are needed, and no dot may stand at either end: "1.2.643"
    // passes, "12" and ".1.2" fail. The empty check at the top makes n - 1 a valid index.
    return dot && digit && text[0] != '.' && text[n - 1] != '.';
}

bool string_is_num(const char* text) { return IsDigitText(text); }

// An empty text passes, since the loop finds no byte to refuse; null fails.
bool string_is_id(const char* text) {
    if (text == nullptr) return false;
    for (const char* p = text; *p != 0; ++p)
        if (std::strchr(id_allow_only, *p) == nullptr) return false;
    return true;
}

bool string_is_relative_path(const char* text) { return text != nullptr && *text != 0 && *text != '/'; }

std::string int_to_string(int32_t value) {
    return QmLadder("int_to_string", [&] {
        // The longest text, "-2147483648", takes 11 characters and the terminator.
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%d", value);
        return std::string(buf);
    });
}

std::string uint32_to_string(uint32_t value) {
    return QmLadder("uint32_to_string", [&] {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%u", value);
        return std::string(buf);
    });
}

std::string uint64_to_string(uint64_t value) {
    return QmLadder("uint64_to_string", [&] {
        // The largest 64-bit value has 20 digits, so 21 bytes are needed.
        char buf[24];
        std::snprintf(buf, sizeof(buf), "%lu", static_cast<unsigned long>(value));
        return std::string(buf);
    });
}

bool string_to_int(const char* text, int32_t& value) {
    if (!IsDigitText(text)) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value must be
    // removed first. The digit test has already refused the signs and blanks that strtoll would
    // take. 2147483647 passes, 2147483648 fails and leaves value unchanged.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == nullptr || *end != 0 || v < 0 || v > 2147483647LL) return false;
    value = static_cast<int32_t>(v);
    return true;
}

std::string sprintf_buf(const void* bytes, size_t count) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    std::string out;
    // Three characters per byte, a line end per full row and one more for the last row: 17 bytes
    // need 51 + 1 + 1 = 53.
    out.reserve(count * 3 + count / 16 + 1);
    char group[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(group, sizeof(group), "%02X ", b[i]);
        out += group;
        if ((i + 1) % 16 == 0) out += '\n';
    }
    // A full last row already got its line end in the loop. Zero bytes give a single line end.
    if (count == 0 || count % 16 != 0) out += '\n';
    return out;
}

bool string_is_ip_n(const char* text, uint32_t& value) {
    return QmLadder("string_is_ip_n", [&] {
        if (string_is_empty(text)) return false;
        // Empty parts are kept, so "1..2.3" has four parts and fails on one.
        std::vector<std::string> parts;
        QmFile::SplitStringLeft(text, ".", parts);
        if (parts.size() != 4) return false;
        uint32_t v = 0;
        for (const std::string& part : parts) {
            int32_t n = 0;
            if (!string_to_int(part.c_str(), n) || n > 255) return false;
            v = (v << 8) | static_cast<uint32_t>(n);
        }
        value = v;
        return true;
    });
}

bool string_is_ip(const char* text) {
    uint32_t value = 0;
    return string_is_ip_n(text, value);
}

bool string_is_net_n(const char* text, uint32_t& value, int32_t& prefix, bool host_bits_allowed) {
    return QmLadder("string_is_net_n", [&] {
        if (string_is_empty(text)) return false;
        const char* slash = std::strchr(text, '/');
        if (slash == nullptr) return false;
        int32_t p = 0;
        if (!string_to_int(slash + 1, p) || p > 32) return false;
        uint32_t v = 0;
        if (!string_is_ip_n(std::string(text, slash).c_str(), v)) return false;
        value = v;
        prefix = p;
        if (host_bits_allowed) return true;
        return (v & PrefixMask(p)) == v;
    });
}

bool string_is_net(const char* text) {
    uint32_t value = 0;
    int32_t prefix = 0;
    return string_is_net_n(text, value, prefix, false);
}

bool string_is_ip_net(const char* text) {
    uint32_t value = 0;
    int32_t prefix = 0;
    return string_is_net_n(text, value, prefix, true);
}

bool convert_ip_to_net(const char* text, std::string& result) {
    uint32_t value = 0;
    int32_t prefix = 0;
    if (!string_is_net_n(text, value, prefix, true)) return false;
    value &= PrefixMask(prefix);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d/%d", static_cast<int>(value >> 24),
                  static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                  static_cast<int>(value & 0xFF), static_cast<int>(prefix));
    result = buf;
    return true;
}
