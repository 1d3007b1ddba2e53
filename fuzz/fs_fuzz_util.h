#pragma once
// The file server's worker fed in clear over a socketpair: a server profile
// with TLS turned off, one login "alice" without a password and one queue
// "Q1", folders in a temporary folder of the fuzz run.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "filegw/file_gateway.h"
#include "room_rig.h"
#include "room_seams.h"

namespace fsfuzz {

// The file gateway on a rig, for the file server's workers.
struct FuzzServer {
    RoomRig rig;
    QmFileGateway fgw{rig.m_ctx, rig.m_context.dir_tmp, rig.m_context.use_id};
};

inline QmFileGateway& Server() {
    static QmConfig cfg;
    static FuzzServer* svc = [] {
        char templ[] = "/tmp/fuzz-fs.XXXXXX";
        static std::string root = mkdtemp(templ);
        std::atexit([] { std::filesystem::remove_all(root); });
        auto* a = new FuzzServer;
        a->rig.m_context.dir_tmp = root + "/tmp";
        a->rig.m_context.use_id = "fz";
        a->rig.m_config = &cfg;
        cfg.tls_turn_off = true;
        cfg.recv_timeout = 1;
        cfg.send_timeout = 1;
        cfg.limit_auth = 2;
        cfg.timeout_inactivity = 0;
        cfg.sleep_sec = 0;
        cfg.sleep_millisec = 0;
        cfg.use_archive_in = false;
        cfg.use_archive_out = false;
        cfg.use_error_in = false;
        cfg.use_ticket = true;
        cfg.mode_same_file = "ADD_NUM";
        QmQueue q;
        q.id_queue = "Q1";
        q.crc = QmFile::MakeCrc32Lower(q.id_queue);
        q.in_dir = root + "/in";
        q.out_dir = root + "/out";
        q.ticket_dir = root + "/ticket";
        QmFile f;
        for (auto* d : {&q.in_dir, &q.out_dir, &q.ticket_dir}) f.IfNotExistMakeDirRecursive(*d);
        QmAllow allow;
        allow.is_active = true;
        allow.login = "alice";
        allow.crc = QmFile::MakeCrc32Lower(allow.login);
        allow.fs_queue.push_back(q);
        cfg.fs_allow.push_back(allow);
        return a;
    }();
    return svc->fgw;
}

inline void PutCode(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Reads one 8-byte answer; false when the server closed or stayed silent.
inline bool Answer(int fd, uint64_t& code) {
    uint8_t b[8];
    size_t got = 0;
    while (got < 8) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) return false;
        ssize_t n = recv(fd, b + got, 8 - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    code = 0;
    for (int i = 7; i >= 0; --i) code = (code << 8) | b[i];
    return true;
}

// Sends the next n bytes of s; false when s holds fewer (the client then
// has nothing more to say) or the server is gone.
inline bool Put(int fd, const std::string& s, size_t& pos, uint64_t n) {
    const bool whole = n <= s.size() - pos;
    n = std::min<uint64_t>(n, s.size() - pos);
    while (n > 0) {
        ssize_t w = send(fd, s.data() + pos, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        pos += static_cast<size_t>(w);
        n -= static_cast<uint64_t>(w);
    }
    return whole;
}

// A client in lockstep with the server, as the exchange asks: the opening
// length, its answer, the opening message, the verdict, then framed messages
// (length, answer, payload, answer), all cut from stream.
inline void Client(int fd, const std::string& stream) {
    size_t pos = 0;
    uint64_t code = 0;
    auto length = [&](uint64_t& len) {
        if (stream.size() - pos < 8) return false;
        len = 0;
        for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(stream[pos + i]);
        return Put(fd, stream, pos, 8);
    };
    uint64_t len = 0;
    if (length(len) && Answer(fd, code) && code == 1 && Put(fd, stream, pos, len) && Answer(fd, code) &&
        code == 1) {
        while (pos < stream.size()) {
            if (!length(len) || !Answer(fd, code) || code != 0) break;
            if (!Put(fd, stream, pos, len) || !Answer(fd, code)) break;
        }
    }
    shutdown(fd, SHUT_WR);
    char sink[4096];
    for (;;) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0 || recv(fd, sink, sizeof(sink), 0) <= 0) break;
    }
}

// Runs one worker on a connection whose client plays stream.
inline void Feed(const std::string& stream) {
    QmFileGateway& fgw = Server();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::thread client([&] { Client(sv[1], stream); });
    QmThread record;
    // The worker owns and closes its descriptor.
    QmFileGatewayTestSeam::ServeConnection(fgw, sv[0], 0, record);
    client.join();
    close(sv[1]);
}

}  // namespace fsfuzz
