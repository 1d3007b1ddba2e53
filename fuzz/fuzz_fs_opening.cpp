// The file server's opening exchange as a client in clear may send it: the
// announced length, the opening message, then anything. Every input must end
// the worker with a verdict, a clear error or an exit code.
#include "fs_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    fsfuzz::Feed(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
