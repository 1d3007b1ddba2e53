// The framed exchange over TLS as a receiver sees it: after a real handshake
// through the provider stand-in, the peer's stream is made of records the
// peer's session really encrypted, raw bytes and flipped bytes, in any mix.
// Whatever comes must end in a message, a clear error or an exit code, never
// in a read outside the bytes or an unbounded reservation.
//
// Input: one mode byte (the receiver's limits), then steps:
//   0 n <n bytes>      plaintext the peer's session encrypts into records
//   1 n <n bytes>      raw bytes on the wire
//   2 hi lo x          the wire byte at (hi lo) modulo its length xor x
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "arkem_paths.h"
#include "qm_krsec.h"
#include "qm_socket.h"

namespace {

struct Owner {
    explicit Owner(const std::string& folder) : psp(folder) {
        krsec.InitLib();
        krsec.InitConnect(0, psp, lsp, ldap, extra);
        krsec.Initialize();
    }
    std::string psp, lsp, ldap, extra;
    QmKrsec krsec;
};

Owner* g_server = nullptr;
Owner* g_client = nullptr;

// Both sessions talk in memory until both are complete.
bool Handshake(QmKrsec& client, QmKrsec& server) {
    std::vector<uint8_t> to_server, to_client, none;
    client.TlsCreate("localhost", false, false);
    server.TlsCreate("", false, true);
    client.TlsHandshake(none, to_server);
    for (int i = 0; i < 8; ++i) {
        server.TlsHandshake(to_server, to_client);
        to_server.clear();
        if (!to_client.empty()) client.TlsHandshake(to_client, to_server);
        to_client.clear();
        if (client.TlsComplete() && server.TlsComplete() && to_server.empty()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char templ[] = "/tmp/arkem-fuzz-tls.XXXXXX";
    const char* dir = mkdtemp(templ);
    if (dir == nullptr) std::abort();
    std::string pki = std::string(dir) + "/pki";
    std::string cmd = "bash '" ARKEM_SOURCE_DIR "/tests/common/make_test_pki.sh' '" + pki + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    g_server = new Owner(pki + "/server");
    g_client = new Owner(pki + "/client");
    // The keys are loaded; the folder is not needed any more.
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    QmKrsec client, server;
    g_client->krsec.CopyKrsec(client);
    g_server->krsec.CopyKrsec(server);
    try {
        if (!Handshake(client, server)) std::abort();
    } catch (const QmErr&) {
        std::abort();  // the stand-in's own handshake must work
    }
    std::vector<uint8_t> wire;
    size_t off = 1;
    while (off < size) {
        uint8_t op = data[off++] % 3;
        if (op == 2) {
            if (off + 3 > size) break;
            size_t pos = (static_cast<size_t>(data[off]) << 8) | data[off + 1];
            if (!wire.empty()) wire[pos % wire.size()] ^= data[off + 2];
            off += 3;
            continue;
        }
        if (off >= size) break;
        size_t want = data[off++];
        size_t n = std::min(want, size - off);
        std::vector<uint8_t> piece(data + off, data + off + n);
        off += n;
        if (op == 0) {
            std::vector<uint8_t> records;
            client.TlsWrite(piece, records);
            wire.insert(wire.end(), records.begin(), records.end());
        } else {
            wire.insert(wire.end(), piece.begin(), piece.end());
        }
    }
    client.TlsDestroy();

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    // The whole stream is written at once and the peer's side then closed for
    // writing, so every wait of the receiver ends at once; the receiver's
    // answers pile up unread in the pair.
    for (size_t w = 0; w < wire.size();) {
        ssize_t n = send(sv[1], wire.data() + w, wire.size() - w, MSG_NOSIGNAL);
        if (n <= 0) break;
        w += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    QmSocket s;
    s.SetInputTimeout(0);
    QmSignal sig;
    uint64_t only_equal = 0, less_then = 0;
    switch (data[0] % 4) {
        case 1: only_equal = 3; break;
        case 2: less_then = 2048; break;
        case 3: less_then = 1; break;
        default: break;
    }
    std::vector<uint8_t> in;
    for (int i = 0; i < 64 && server.tls_session != nullptr; ++i) {
        try {
            s.TlsRecvData(server, &sig, sv[0], in, only_equal, less_then);
        } catch (const QmErr&) {
            break;
        } catch (const QmExit&) {
            break;
        }
    }
    server.TlsDestroy();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
