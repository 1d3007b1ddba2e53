// The single-file receiver as a peer drives it: whatever arrives (headers,
// names, lengths, blocks, CRC records, early ends) must end in a complete
// file, a clear error or an exit code, and leave no temporary file behind.
#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "room_rig.h"
#include "transfer/file_transfer.h"

namespace {

const std::string& Folder() {
    static const std::string dir = [] {
        char templ[] = "/tmp/arkemd-fuzz-recv.XXXXXX";
        const char* made = mkdtemp(templ);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

size_t CountEntries(const std::string& dir) {
    size_t count = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") ++count;
    }
    closedir(d);
    return count;
}

void EmptyFolder(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") unlink((dir + "/" + n).c_str());
    }
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    // The sender's whole stream goes in at once and its side is closed, so
    // every wait of the receiver ends at once; the answers stay unread.
    size_t off = 0;
    while (off < size) {
        ssize_t w = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    shutdown(sv[1], SHUT_WR);
    {
        RoomRig rig;
        QmConfig cfg;
        cfg.recv_catalog = Folder();
        cfg.recv_timeout = 0;
        cfg.limit_auth = 0;
        rig.m_config = &cfg;
        QmFileTransfer transfer{rig.m_ctx};
        QmSocket sock;
        sock.SetInputTimeout(0);
        sock.SetRecvSock(sv[0]);
        const QmRecvFile& rf = transfer.Received();
        bool complete = false;
        try {
            complete = transfer.RecvFile(sock);
        } catch (const QmErr&) {
        }
        // Only a complete file may stay, under its own name.
        const size_t left = CountEntries(Folder());
        if (!complete && left != 0) abort();
        if (complete && (left != 1 || rf.m_path != Folder() + "/" + rf.m_name)) abort();
    }
    close(sv[1]);
    EmptyFolder(Folder());
    return 0;
}
