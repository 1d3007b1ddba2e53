// The file header of a single-file transfer, as the receiver reads it.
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
        QmRecvFile rf;
        read_file_header(text, rf);
        // An accepted header names a block that may be held in memory (the
        // name is the receiver's to judge).
        if ((rf.m_buf_len != 0 ? rf.m_buf_len : rf.m_size) > MAX_BLOCK_LEN) abort();
        if (rf.m_buf_len != 0 && rf.m_buf_num * rf.m_buf_len + rf.m_buf_last != rf.m_size) abort();
    } catch (const QmErr&) {
    }
    return 0;
}
