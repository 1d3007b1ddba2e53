// CRC-32 throughput of QmFile::MakeCrc32 next to zlib's crc32 and a plain
// byte-at-a-time table on the same buffer, in the same run.
//   bench_crc32 [MiB] [rounds]     (default 64 MiB, 10 rounds)
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "qm_file.h"

namespace {

uint32_t g_table[256];

uint32_t BytewiseCrc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = g_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        g_table[i] = c;
    }
    std::vector<uint8_t> buf(mib << 20);
    std::mt19937_64 rng(1);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());

    volatile uint32_t sink = 0;
    uint32_t ours = 0, theirs = 0, plain = 0;
    const double t_ours = BestSeconds(rounds, [&] { sink = ours = QmFile::MakeCrc32(buf.data(), buf.size()); });
    const double t_zlib = BestSeconds(rounds, [&] { sink = theirs = static_cast<uint32_t>(crc32_z(0L, buf.data(), buf.size())); });
    const double t_byte = BestSeconds(std::min(rounds, 3), [&] { sink = plain = BytewiseCrc32(buf.data(), buf.size()); });
    (void)sink;
    if (ours != theirs || ours != plain) {
        std::printf("MISMATCH: ours %08x zlib %08x bytewise %08x\n", ours, theirs, plain);
        return 1;
    }
    const double mb = static_cast<double>(buf.size()) / 1e6;
    std::printf("buffer %zu MiB, best of %d rounds, crc %08x\n", mib, rounds, ours);
    std::printf("QmFile::MakeCrc32   %8.0f MB/s\n", mb / t_ours);
    std::printf("zlib crc32_z        %8.0f MB/s\n", mb / t_zlib);
    std::printf("byte-at-a-time      %8.0f MB/s\n", mb / t_byte);
    std::printf("ratio ours/zlib     %8.2f\n", t_zlib / t_ours);
    std::printf("ratio ours/bytewise %8.2f\n", t_byte / t_ours);
    return 0;
}
