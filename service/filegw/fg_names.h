#pragma once
// Names and limits of the file gateway that peers decide: header names, queue
// ids and logins become folder and file names, announced lengths become
// memory and disk use.
#include <cstdint>
#include <string>

#include "qm_file.h"
#include "qm_messages.h"

// The opening message of a file client. It comes before admission: what a
// peer without credentials makes the server hold stays small.
inline constexpr uint64_t FG_MAX_OPENING_LEN = 64ull * 1024;
// The block that a file header implies (its block length, or the whole size
// when the block length is 0): one such block is held in memory.
inline constexpr uint64_t FG_MAX_BLOCK_LEN = 64ull * 1024 * 1024;
// The signature file of a pair.
inline constexpr uint64_t FG_MAX_SIGN_LEN = 1024ull * 1024;
// The reason a sender gets when the receiver could not settle a pair and
// answered its last message with a non-zero code; the pair stays with it.
inline constexpr const char* FG_REFUSED_TEXT = "Получатель не смог принять пару файлов";

// A plain file name (is_plain_file_name) that holds nothing a record would
// have to escape (qm_has_control_chars).
inline bool fg_is_plain_name(const std::string& name) {
    return is_plain_file_name(name) && !qm_has_control_chars(name);
}

// The longest name of a file the gateway receives or sends: each may get
// ".p7d" (its signature) or ".rcp" (its receipt) appended and must stay a
// valid file name then.
inline constexpr size_t FG_MAX_NAME_LEN = 255 - 4;
// A file whose name ends in ".rcp" is taken for a receipt wherever it
// arrives: kept as one, it gets no receipt of its own.
inline bool fg_is_receipt_name(const std::string& name) { return QmFile::IsFileExt(name, ".rcp", false); }
// The longest name of a file the gateway sends. Its signature travels
// first, under the name with ".p7d" appended, and a data file's receipt
// comes back under its name with ".rcp", itself sent after its signature
// named with ".rcp.p7d"; every header is held to FG_MAX_NAME_LEN. A longer
// name would be refused by the receiver at every offer, or its receipt by
// the side that sends it back; the sender refuses it before.
inline constexpr size_t FG_MAX_SENT_NAME_LEN = FG_MAX_NAME_LEN - 8;
inline constexpr size_t FG_MAX_SENT_RECEIPT_NAME_LEN = FG_MAX_NAME_LEN - 4;
inline size_t fg_max_sent_name_len(const std::string& name) {
    return fg_is_receipt_name(name) ? FG_MAX_SENT_RECEIPT_NAME_LEN : FG_MAX_SENT_NAME_LEN;
}
// How often a sender offers a file whose pair the receiver refused to
// settle (FG_REFUSED_TEXT), one offer a pass, as often as a single file is
// tried over the network; then the file waits between offers, the pauses
// doubling from the pass interval up to FG_REFUSED_MAX_PAUSE, and is offered
// again for as long as it stays queued (fg_staying.h).
inline constexpr int FG_REFUSED_ATTEMPTS = 8;

// A peer's name as it may go into a log record: escaped as every record is
// (qm_escape_control), and long names cut (never inside a character).
inline std::string fg_printable(const std::string& name) { return qm_escape_shown(name, 256); }

// The warning record of a file-gateway side started with TLS off.
void WarnFgTlsOff(const char* side);
