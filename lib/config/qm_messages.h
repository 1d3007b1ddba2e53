#pragma once
// The XML messages that the service exchanges with its peers during file
// transfers and gateway connections, the receipts of received files, the
// check of a block against its announced CRC and the record of a file being
// received. No state; any thread may call them, each on its own objects.
//
// The readers take text that arrives from the network: names that will name
// files must be plain names, and sizes that will size memory are bounded.
// A reader's only way out is a QmErr.

#include <cstdint>
#include <string>
#include <vector>

#include "qm_err.h"
#include "qm_model.h"

// The largest block a peer may announce, and with a block length of 0 (the
// whole file as one block) the largest file: the sender holds a block in
// memory whole (the receiver takes it in bounded pieces). The same bound as
// the chunks of the long copy.
inline constexpr uint64_t MAX_BLOCK_LEN = 512ull * 1024 * 1024;

// The most entries each list of a gateway device message (the networks
// behind the device, its virtual addresses) may hold: every entry becomes a
// command on the receiving host. A longer list is refused by the reader
// before any entry is read, and by the writer.
inline constexpr uint32_t MAX_GW_DEV_LIST = 256;

// The direction of a file client's connection.
inline constexpr const char* XML_FC_TYPE_SEND = "SEND";
inline constexpr const char* XML_FC_TYPE_RECV = "RECV";

// The record of one file being received: what its header announced and how
// far it has come. Whether a file of it exists on disk, and whose it is, is
// the receiving block stream's to know.
struct QmRecvFile {
    bool m_header = false;
    bool m_complete = false;
    std::string m_name;
    uint64_t m_size = 0;
    uint64_t m_buf_len = 0;
    uint32_t m_crc = 0;
    uint64_t m_buf_num = 0;
    uint64_t m_buf_last = 0;
    std::string m_path;
    uint64_t m_writed_size = 0;

    void Clear() { *this = QmRecvFile(); }
};

// ---- writers (each replaces the whole output text) ------------------------
void write_file_header(QmSend& send, uint64_t size, std::string& text);
void write_file_crc(uint32_t crc32, std::string& text);
void write_file2_header(const std::string& queue, const std::string& name, uint64_t size, uint64_t buf_len,
                        std::string& text);
void write_gw_client(QmDev& dev, std::string& text);
void write_file_client(const std::vector<QmQueue>& queues, const std::string& login, const std::string& password,
                       std::string type, std::string& text);
// The XML form when type is exactly "XML", the text form otherwise.
void write_file_ticket(std::string type, std::string name, uint64_t lenght, const std::vector<uint8_t>& hash,
                       std::string& text);

// ---- readers --------------------------------------------------------------
void read_file_header(const std::string& text, QmRecvFile& recv_file);
void read_file_crc(const std::string& text, QmRecvFile& recv_file);
void read_file2_header(const std::string& text, std::string& queue, std::string& name, uint64_t& size,
                       uint64_t& buf_len);
// Fills device, is_router and is_local; the addresses of local mode when
// is_local is set; appends to both lists (not cleared first) when is_router is set.
void read_gw_client(const char* text, QmDev& dev);
inline void read_gw_client(const std::string& text, QmDev& dev) { read_gw_client(text.c_str(), dev); }
// Clears the outputs first; each queue gets its crc key.
void read_file_client(const char* text, std::vector<QmQueue>& queues, std::string& login, std::string& password,
                      std::string& type);
inline void read_file_client(const std::string& text, std::vector<QmQueue>& queues, std::string& login,
                             std::string& password, std::string& type) {
    read_file_client(text.c_str(), queues, login, password, type);
}

// Returns when the CRC-32 of the block equals the announced one; throws otherwise.
void test_data_crc(const std::vector<uint8_t>& data, uint32_t crc32);
// The same for a block whose CRC-32 was taken as it arrived, piece by piece.
void test_block_crc(uint32_t block_crc, uint32_t crc32);

// The longest file name a folder takes (NAME_MAX of the file systems we use).
inline constexpr size_t QM_MAX_NAME_LEN = 255;

// A name that may name a file in a folder of ours: not empty, not "." or
// "..", no "/" and no NUL, at most QM_MAX_NAME_LEN bytes. The readers of
// file headers refuse a longer one as too long, any other as not plain.
bool is_plain_file_name(const std::string& name);
