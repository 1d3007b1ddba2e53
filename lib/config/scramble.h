#pragma once
// Scrambling of the passwords that profile files store: the 64-bit block
// cipher of GOST 28147-89 in cipher-feedback mode, keyed and parameterised by
// the installation's substitution table, with the result in Base64.
//
// The substitution table (1024 bytes) belongs to the installation: it is a
// file at ARKEM_SUBST_TABLE (arkem_paths.h), made at install time by the
// program arkemd_subst_table. Four tables of 256 bytes, T0..T3; each is a
// permutation of 0..255 made of two 4-bit substitutions (the high half of an
// output byte depends only on the high half of the input byte, the low half
// only on the low half). The key is the table's first 32 bytes read as eight
// little-endian words.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr size_t QM_SUBST_TABLE_SIZE = 1024;
using QmSubstTable = std::array<uint8_t, QM_SUBST_TABLE_SIZE>;

// ---- the installation's substitution table --------------------------------

// The file that the programs read the table from: the environment variable
// ARKEM_SUBST_TABLE when it is set and not empty (programs that tests start),
// else the installation's ARKEM_SUBST_TABLE, unless a program (or a test)
// points elsewhere with set_subst_table_path (an empty path goes back to the
// default). Changing it drops a table loaded before; the next use loads the
// file again.
void set_subst_table_path(const std::string& path);
std::string get_subst_table_path();

// The loaded table, read from the file at its first use. A missing or
// unreadable file, a file that is not exactly 1024 bytes and a table not of
// the form above are a QmErr.
std::shared_ptr<const QmSubstTable> get_subst_table();

// true when every one of the four tables is a permutation made of two 4-bit
// substitutions.
bool is_valid_subst_table(const uint8_t* table, size_t size);

// Fills a new table of the stated form from the system's random source
// (getrandom); a failing source is a QmErr.
void generate_subst_table(QmSubstTable& table);

// ---- the cipher -----------------------------------------------------------

// 32 rounds in place; after them N2 holds the first word of the result and N1
// the second. The substitution comes from the loaded table.
void gost_block_encrypt(const uint32_t key[8], uint32_t& n1, uint32_t& n2);

// Cipher feedback over whole 8-byte blocks (two little-endian words each).
// The vector words are replaced by the final feedback register, so a further
// call continues the stream.
void encrypt_(uint32_t vector[2], const uint32_t* in, uint32_t* out, size_t blocks, const uint32_t key[8]);
void decrypt_(uint32_t vector[2], const uint32_t* in, uint32_t* out, size_t blocks, const uint32_t key[8]);

// Any number of bytes, keyed by the table's first eight words; the output is
// exactly as long as the input and the caller's vector is left unchanged.
void cfb_encrypt_buffer(const uint8_t vector[8], const uint8_t* in, uint8_t* out, size_t length);
void cfb_decrypt_buffer(const uint8_t vector[8], const uint8_t* in, uint8_t* out, size_t length);

// A password as stored in a profile file and back. An empty password is an
// empty text and the other way round; a text that decodes to 8 bytes or
// fewer reads as an empty password.
std::string code_string(std::string password);
std::string decode_string(std::string text);

// ---- Base64 of the stored passwords -------------------------------------

// out must hold 4 * ceil(length / 3) + 1 characters; the text ends with NUL.
void binary_to_base64(const uint8_t* in, size_t length, char* out);
// Lenient: characters outside the alphabet are skipped, the first "=" or the
// NUL ends the text. out must hold one byte more than the count returned
// (2 * strlen(text) + 16 always does).
void base64_to_binary(const char* text, uint8_t* out, size_t& length);
void vector_data_to_base64_string(const std::vector<uint8_t>& data, std::string& text);
void base64_string_to_vector_data(const std::string& text, std::vector<uint8_t>& data);
