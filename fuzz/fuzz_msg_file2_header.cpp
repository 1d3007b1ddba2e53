// The header of each file of a queued pair in the file gateway.
// Whatever a peer sends must end in a filled record or a QmErr: any other
// exception, a crash or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qm_err.h"
#include "qm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::string queue, name;
        uint64_t file_size = 0, buf_len = 0;
        read_file2_header(text, queue, name, file_size, buf_len);
        if (!is_plain_file_name(name)) abort();
        if ((buf_len != 0 ? buf_len : file_size) > MAX_BLOCK_LEN) abort();
    } catch (const QmErr&) {
    }
    return 0;
}
