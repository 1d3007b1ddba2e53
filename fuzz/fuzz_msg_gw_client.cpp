// The gateway device message exchanged when a gateway connection opens.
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
        QmDev dev;
        read_gw_client(text, dev);
    } catch (const QmErr&) {
    }
    return 0;
}
