// The file server's receiving loop: an admitted "SEND" client in clear whose
// framed messages (headers, blocks, CRC records) come from the input.
#include "fs_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    QmQueue q;
    q.id_queue = "Q1";
    std::vector<QmQueue> queues{q};
    std::string text;
    write_file_client(queues, "alice", "", "SEND", text);
    std::string stream;
    fsfuzz::PutCode(stream, text.size());
    stream += text;
    stream.append(reinterpret_cast<const char*>(data), size);
    fsfuzz::Feed(stream);
    return 0;
}
