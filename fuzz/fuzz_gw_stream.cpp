// The IP gateway's packet stream cutter on a stream split at places the
// fuzzer chooses. Input: one byte n, then n chunk sizes (1 to 256, used in
// turn), then the stream. Whatever the stream holds, the packets handed over
// are, in order, exactly the stream's leading bytes; the part kept stays
// below 65536 bytes; a malformed header ends the stream with an error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipgw/gw_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t n = data[0] % 16;
    if (size < 1 + n) return 0;
    std::vector<size_t> chunks;
    for (size_t i = 0; i < n; ++i) chunks.push_back(size_t{data[1 + i]} + 1);
    if (chunks.empty()) chunks.push_back(65536);
    const uint8_t* stream = data + 1 + n;
    const size_t len = size - 1 - n;

    std::vector<uint8_t> remainder;
    std::vector<uint8_t> out;
    QmErr err;
    size_t pos = 0;
    try {
        for (size_t k = 0; pos < len; ++k) {
            size_t take = chunks[k % chunks.size()];
            if (take > len - pos) take = len - pos;
            std::vector<uint8_t> bytes(stream + pos, stream + pos + take);
            pos += take;
            CutGwStream(err, remainder, bytes, [&](const uint8_t* p, size_t m) {
                if (m < 20) abort();
                out.insert(out.end(), p, p + m);
            });
            if (remainder.size() >= 65536) abort();
            // Nothing is lost or invented: handed over plus kept is what came.
            if (out.size() + remainder.size() != pos) abort();
        }
    } catch (const QmErr&) {
    }
    if (out.size() > len || (!out.empty() && std::memcmp(out.data(), stream, out.size()) != 0)) abort();
    return 0;
}
