#pragma once
// QmIp: one IPv4 packet as a copy of its bytes, with the fields of its IPv4
// header and, when parsed that far, of its TCP or UDP header. The IP gateway
// reads packets from its TUN device into it, and cuts the packets out of the
// tunnel's byte stream with GetIpLen.
//
// Numeric fields hold host-order values; m_data holds the bytes in network
// order. Nothing here reads or writes outside m_data, whatever the bytes say.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qm_err.h"

// One TCP option as found in the packet.
struct QmIpOpt {
    uint8_t kind = 0;
    uint8_t len = 0;            // the length byte, 0 for a no-operation option
    std::vector<uint8_t> data;  // the bytes after kind and length
};

class QmIp {
public:
    QmIp();
    ~QmIp();
    // m_hdr and m_udp_data point into m_data, so a copy points into its own.
    QmIp(const QmIp& other);
    QmIp& operator=(const QmIp& other);

    // ---- what the gateways use ----------------------------------------------
    void Init(const void* buf, size_t n);
    bool IsIp();
    // IsIp for the n bytes at buf, without taking a copy of them.
    static bool IsIpAt(const unsigned char* buf, size_t n);
    void Parse() { Parse(true, false); }
    void Parse(bool check) { Parse(check, false); }
    void Parse(bool check, bool header_only);
    // Length of the packet that starts at buf, 0 while it is not whole yet.
    static size_t GetIpLen(const unsigned char* buf, size_t n);
    static uint32_t IpStrToUint32(const char* text, bool network_order);
    static std::string IpUint32ToStr(uint32_t address, bool network_order);
    static void CopyMem(void* dst, const void* src, size_t n);
    void Clear();

    // ---- internal ----------------------------------------------------------
    void ClearParse();
    // Internet checksum: the pseudo-header's six words (when given), count
    // words of data and the odd byte (when given). Words are read byte by
    // byte in network order, so no alignment is needed.
    static uint16_t CheckSum(const uint16_t* words, int count, const unsigned char* odd_byte,
                             const uint16_t* pseudo);
    void Pseudo(unsigned char* out) const;
    static void Data2Vector(const void* buf, size_t n, std::vector<uint8_t>& out);
    static void ClearMem(void* p, size_t n);

    // ---- helpers and builders ----------------------------------------------
    static uint32_t IpCharToInt(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    static void Append2Vector(std::vector<uint8_t>& v, const void* buf, size_t n);
    uint16_t SkipEthernet();
    void MakeIp();
    void MakeUdp();
    void MakeUdpForExit(const char* ip);
    void Change(uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port);
    std::string Print2String();
    void Print();

    // Checksum of the held IPv4 header (bytes 10-11 counted as zero).
    uint16_t HeaderCheckSum() const;
    // The same of the header of header_len bytes (20 at least) at hdr.
    static uint16_t HeaderCheckSumAt(const unsigned char* hdr, size_t header_len);
    // Checksum of the held TCP or UDP segment with its pseudo-header; the
    // checksum field at check_offset within the segment counts as zero.
    uint16_t TransportCheckSum(size_t check_offset) const;

public:
    std::vector<uint8_t> m_data;
    uint8_t* m_hdr = nullptr;
    uint64_t m_size = 0;
    uint8_t m_eth_dst[6] = {0, 0, 0, 0, 0, 0};
    uint8_t m_eth_src[6] = {0, 0, 0, 0, 0, 0};
    uint16_t m_eth_type = 0;
    uint8_t m_ver = 0;
    uint8_t m_ihl = 0;
    uint8_t m_dscp = 0;
    uint8_t m_ecn = 0;
    uint16_t m_len = 0;
    uint16_t m_id = 0;
    uint8_t m_flags = 0;
    uint16_t m_offset = 0;
    uint8_t m_ttl = 0;
    uint8_t m_prot = 0;
    uint16_t m_checksum = 0;
    uint32_t m_src = 0;
    uint32_t m_dst = 0;
    uint16_t m_src_port = 0;
    uint16_t m_dst_port = 0;
    uint16_t m_tcp_udp_checksum = 0;
    uint32_t m_seq = 0;
    uint32_t m_ack = 0;
    uint8_t m_data_offset = 0;
    uint8_t m_reserved = 0;
    uint16_t m_tcp_flags = 0;
    uint16_t m_window = 0;
    uint16_t m_urgent = 0;
    std::vector<QmIpOpt> m_options;
    uint16_t m_udp_len = 0;
    const uint8_t* m_udp_data = nullptr;

private:
    void Rebase(const QmIp& other);
    // Whether m_udp_data points into m_data (not at a builder's payload).
    bool HoldsUdpData() const;
};
