// The file client's receive worker: a server in clear admits its "RECV"
// connection with the verdict 1 and then plays framed messages (headers,
// blocks, CRC records) cut from the input, in lockstep with the worker.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "fs_fuzz_util.h"

namespace {

// Built once and reused for all inputs. The member order matters: fgw is initialised from rig's
// members, so rig must be declared before it.
struct Client {
    QmConfig cfg;
    RoomRig rig;
    QmFileGateway fgw{rig.m_ctx, rig.m_context.dir_tmp, rig.m_context.use_id};
    int listener = -1;
    Client() {
        char templ[] = "/tmp/fuzz-fc.XXXXXX";
        // Static because the exit handler below captures nothing and can still reach it when the
        // process ends.
        static std::string root = mkdtemp(templ);
        std::atexit([] { std::filesystem::remove_all(root); });
        rig.m_context.dir_tmp = root + "/tmp";
        rig.m_context.use_id = "fz";
        rig.m_config = &cfg;
        cfg.tls_turn_off = true;
        cfg.recv_timeout = 1;
        cfg.send_timeout = 1;
        cfg.use_ticket = true;
        cfg.mode_same_file = "ADD_NUM";
        cfg.login = "alice";
        cfg.fc_ip = "127.0.0.1";
        cfg.fc_tls_server = "localhost";
        QmQueue q;
        q.id_queue = "Q1";
        q.crc = QmFile::MakeCrc32Lower(q.id_queue);
        q.in_dir = root + "/in";
        q.out_dir = root + "/out";
        q.ticket_dir = root + "/ticket";
        q.save_ticket = true;
        QmFile f;
        for (auto* d : {&q.in_dir, &q.out_dir, &q.ticket_dir}) f.IfNotExistMakeDirRecursive(*d);
        cfg.fc_queue.push_back(q);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in a is still 0, so the kernel picks a free one; getsockname below reads it
        // back for fc_port.
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 4);
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        cfg.fc_port = ntohs(a.sin_port);
    }
};

// Reads and discards n bytes in pieces of up to 4096. Gives false on a close, an error or 3
// seconds of silence; n of 0 succeeds at once.
bool ReadExactly(int fd, uint64_t n) {
    char buf[4096];
    while (n > 0) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) return false;
        ssize_t got = recv(fd, buf, std::min<uint64_t>(n, sizeof(buf)), 0);
        if (got <= 0) return false;
        n -= static_cast<uint64_t>(got);
    }
    return true;
}

// The server's half: the opening exchange, then the framed messages of the
// input, each answered by the worker's two codes.
void Serve(int fd, const std::string& stream) {
    std::string one;
    fsfuzz::PutCode(one, 1);
    uint64_t len = 0;
    // Send offset into one, not a count. Put moves it to 8, so it must return to 0 before the same
    // eight bytes can go out again as the verdict.
    size_t none = 0;
    if (fsfuzz::Answer(fd, len) && len <= 1024 * 1024 && fsfuzz::Put(fd, one, none, 8) && ReadExactly(fd, len)) {
        none = 0;
        fsfuzz::Put(fd, one, none, 8);
        size_t pos = 0;
        uint64_t code = 0;
        // pos never passes the end, so the subtraction cannot wrap; a tail shorter than a length
        // field is dropped.
        while (stream.size() - pos >= 8) {
            uint64_t n = 0;
            for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(stream[pos + i]);
            if (!fsfuzz::Put(fd, stream, pos, 8) || !fsfuzz::Answer(fd, code) || code != 0) break;
            // A length beyond the remaining input still sends what is left, then Put gives false.
            // With 20 bytes left and a length of 100, the 8-byte length and 12 payload bytes go
            // out and the connection closes mid-message. The second code only has to arrive; its
            // value is not checked.
            if (!fsfuzz::Put(fd, stream, pos, n) || !fsfuzz::Answer(fd, code)) break;
        }
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    static Client* c = new Client;
    std::string stream(reinterpret_cast<const char*>(data), size);
    std::thread server([&] {
        // The wait is bounded so that join below returns even if the worker never connects.
        struct pollfd p{c->listener, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        int fd = accept4(c->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) Serve(fd, stream);
    });
    QmThread& t = QmFileGatewayTestSeam::ClientRecvWorker(c->fgw);
    // The thread record belongs to the gateway kept between inputs, so its flags are set back
    // before each run.
    t.SetStoped(false);
    t.SetStarted(false);
    t.SetSignalStop(false);
    QmFileGatewayTestSeam::RunClientRecvWorker(c->fgw);
    // The server thread uses stream by reference, so it must end before this function returns.
    server.join();
    return 0;
}
