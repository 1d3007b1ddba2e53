#pragma once
// Names and limits of the file gateway that peers decide: header names, queue
// ids and logins become folder and file names, announced lengths become
// memory and disk use.
#include <cstdint>
#include <string>

#include "qm_messages.h"

// The opening message of a file client.
inline constexpr uint64_t FG_MAX_OPENING_LEN = 1024ull * 1024;
// The block that a file header implies (its block length, or the whole size
// when the block length is 0): one such block is held in memory.
inline constexpr uint64_t FG_MAX_BLOCK_LEN = 64ull * 1024 * 1024;
// The signature file of a pair.
inline constexpr uint64_t FG_MAX_SIGN_LEN = 1024ull * 1024;
// The reason a sender gets when the receiver could not settle a pair and
// answered its last message with a non-zero code; the pair stays with it.
inline constexpr const char* FG_REFUSED_TEXT = "Получатель не смог принять пару файлов";
// Accept to verdict when the profile sets no handshake limit.
inline constexpr uint32_t FG_DEFAULT_LIMIT_AUTH = 60;

// A plain file name (is_plain_file_name) that holds no control character.
inline bool fg_is_plain_name(const std::string& name) {
    if (!is_plain_file_name(name)) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// A peer's name as it may go into a log record: control characters become
// "?", and long names are cut.
inline std::string fg_printable(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (out.size() >= 256) {
            out += "...";
            break;
        }
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    return out;
}

// The warning record of a file-gateway side started with TLS off.
void WarnFgTlsOff(const char* side);
