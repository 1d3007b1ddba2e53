#pragma once
// Checks of texts that people type or profiles store (empty fields,
// identifiers, numbers, object identifiers, IPv4 addresses and networks),
// number texts and a hexadecimal dump.
// No state; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <string>

// The characters of a profile identifier.
inline constexpr const char* id_allow_only = "abcdefghijklmnopqrstuvwxyz0123456789_";

// true for a null pointer, an empty text or one of space, tab, LF and CR only.
bool string_is_empty(const char* text);
// true when every byte is below 0x80 (the empty text too).
bool string_is_ansi(const char* text);
// Digits and dots, at least one of each, no dot at either end, no two in a row.
bool string_is_oid(const char* text);
// A text of decimal digits only (no sign, no blanks).
bool string_is_num(const char* text);
// Every byte from id_allow_only (the empty text too).
bool string_is_id(const char* text);
// A path that is given and does not start with "/": it would be taken from
// whatever folder the program runs in. false for a null pointer and the
// empty text (a path left out).
bool string_is_relative_path(const char* text);

std::string int_to_string(int32_t value);
std::string uint32_to_string(uint32_t value);
std::string uint64_to_string(uint64_t value);
// A digit text of at most 2147483647; value is written only on true.
bool string_to_int(const char* text, int32_t& value);
// "%02X " per byte, a line feed after every 16 bytes and at the end.
std::string sprintf_buf(const void* bytes, size_t count);

// Dotted IPv4 address: four decimal parts of 0 to 255, nothing else. The
// value has the first part in its highest byte; written only on true.
bool string_is_ip_n(const char* text, uint32_t& value);
bool string_is_ip(const char* text);
// Address "/" prefix (0 to 32). Unless host bits are allowed the address
// must be the network itself.
bool string_is_net_n(const char* text, uint32_t& value, int32_t& prefix, bool host_bits_allowed);
bool string_is_net(const char* text);
bool string_is_ip_net(const char* text);
// The network "%d.%d.%d.%d/%d" of an address with a prefix; result changes
// only on true.
bool convert_ip_to_net(const char* text, std::string& result);
