#pragma once
// Both ends of the single-file transfer for the tests: a receiving transfer
// on a rig with its listener and folder, a sending one, the test keys through the
// provider stand-in, and scripted peers that speak the framed exchange by
// hand, in clear or through TLS.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "arkem_paths.h"
#include "net_test_util.h"
#include "room_seams.h"
#include "service_object.h"
#include "test_pki.h"
#include "transfer/file_transfer.h"
#include "test_files.h"

namespace svctest {

// One initialised binding per key folder for the whole test program; the
// services borrow copies, as worker threads do.
inline QmKrsec& Owner(const std::string& who) {
    struct Holder {
        explicit Holder(const std::string& folder) : psp(folder) {
            krsec.InitLib();
            krsec.InitConnect(0, psp, lsp, ldap, extra);
            krsec.Initialize();
        }
        std::string psp, lsp, ldap, extra;
        QmKrsec krsec;
    };
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    static Holder server(TestPki() + "/server");
    static Holder client(TestPki() + "/client");
    return who == "server" ? server.krsec : client.krsec;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
    return v;
}

inline void WriteBin(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<uint8_t> ReadBin(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Names in a folder (dot files included), sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Receiver {
    explicit Receiver(bool tls) {
        folder = MakeTempDir("in");
        s.cfg.recv_catalog = folder;
        s.cfg.recv_tls = tls;
        s.cfg.recv_need_cert = tls;
        s.cfg.recv_timeout = 1;
        if (tls) {
            s.cfg.is_crypto_init = true;
            Owner("server").CopyKrsec(s.rig.m_krsec);
        }
        listener.Init();
        listener.BindAndListen("127.0.0.1", 0);
        port = nettest::LocalPort(listener.m_sock);
        listener.SetInputTimeout(1);
    }
    // Takes the next connection (waiting a few steps) and receives on it;
    // the connection is closed afterwards, as the run loop does.
    bool Run() {
        for (int i = 0; i < 10 && !listener.RecvAccept(); ++i) {
        }
        struct Closer {
            QmSocket& l;
            ~Closer() { l.ClearRecvSock(); }
        } closer{listener};
        return transfer.RecvFile(listener);
    }
    Rig s;
    QmFileTransfer transfer{s.rig.m_ctx};
    QmSocket listener;
    // The record of the file received, the transfer's own.
    const QmRecvFile& rf = transfer.Received();
    std::string folder;
    uint16_t port = 0;
};

struct Sender {
    Sender(bool tls, uint16_t port, const std::string& name, int32_t buf_len) {
        folder = MakeTempDir("out");
        send.ip = "127.0.0.1";
        send.port = port;
        send.catalog = folder;
        send.file = name;
        send.buf_len = buf_len;
        send.tls = tls;
        send.tls_server = "localhost";
        s.cfg.recv_timeout = 1;
        if (tls) {
            s.cfg.is_crypto_init = true;
            Owner("client").CopyKrsec(s.rig.m_krsec);
        }
        sock.SetInputTimeout(1);
        sock.SetOutputTimeout(5);
    }
    bool Run() { return transfer.SendFile(sock, send, size); }
    Rig s;
    QmFileTransfer transfer{s.rig.m_ctx};
    QmSocket sock;
    QmSend send;
    uint64_t size = 0;
    std::string folder;
};

// ---- the scripted peer --------------------------------------------------------

inline std::vector<uint8_t> Code(uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

inline bool ReadCode(int fd, uint64_t& v) {
    std::vector<uint8_t> b = nettest::ReadBytes(fd, 8);
    if (b.size() != 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return true;
}

// One framed message sent by hand. The second code, or -1 when the first
// code never came, -2 when the second never came.
inline int64_t Frame(int fd, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> len = Code(payload.size());
    nettest::WriteBytes(fd, len.data(), len.size());
    uint64_t code = 0;
    if (!ReadCode(fd, code)) return -1;
    nettest::WriteBytes(fd, payload.data(), payload.size());
    if (!ReadCode(fd, code)) return -2;
    return static_cast<int64_t>(code);
}

inline std::vector<uint8_t> HeaderRecord(const std::string& name, uint64_t size, int32_t buf_len) {
    QmSend send;
    send.file = name;
    send.buf_len = buf_len;
    std::string text;
    write_file_header(send, size, text);
    std::vector<uint8_t> out;
    QmFile::ConvertStringWithNullToBinary(text, out);
    return out;
}

inline std::vector<uint8_t> CrcRecord(uint32_t crc) {
    std::string text;
    write_file_crc(crc, text);
    std::vector<uint8_t> out;
    QmFile::ConvertStringWithNullToBinary(text, out);
    return out;
}

inline int Dial(uint16_t port) { return nettest::Dial(port); }

// A scripted sender, in clear or through TLS with the client's keys, that
// speaks the framed exchange by hand.
struct ScriptedPeer {
    ScriptedPeer(bool tls, uint16_t port) : tls(tls) {
        if (!tls) {
            fd = nettest::Dial(port);
            return;
        }
        Owner("client").CopyKrsec(session);
        sock.SetInputTimeout(1);
        sock.SetOutputTimeout(30);
        sock.Init();
        sock.Connect("127.0.0.1", port);
        if (sock.TlsClientAuth(&sig, session, "localhost", false)) fd = sock.GetSendSock();
    }
    ~ScriptedPeer() {
        if (!tls && fd >= 0) close(fd);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    // Bytes as they are, whatever the receiver answers meanwhile.
    void Send(std::vector<uint8_t> bytes) {
        if (tls) {
            sock.TlsConnSend(fd, session, bytes);
        } else {
            nettest::WriteBytes(fd, bytes.data(), bytes.size());
        }
    }
    // One whole message; true when both its codes were 0.
    bool Message(const std::vector<uint8_t>& payload) {
        if (!tls) return Frame(fd, payload) == 0;
        std::vector<uint8_t> copy = payload;
        return sock.TlsSendData(session, &sig, fd, copy);
    }
    // The length of a message, and the first code it got.
    uint64_t Length(uint64_t len) {
        if (!tls) {
            std::vector<uint8_t> code = Code(len);
            nettest::WriteBytes(fd, code.data(), code.size());
            uint64_t answer = 1;
            return ReadCode(fd, answer) ? answer : 1;
        }
        sock.TlsSendCode(session, fd, len);
        QmErr err;
        return sock.TlsRecvCode(err, &sig, session, fd);
    }
    // One byte of a payload; false once the receiver has gone.
    bool Byte() {
        if (!tls) return send(fd, "x", 1, MSG_NOSIGNAL) == 1;
        try {
            Send({'x'});
        } catch (...) {
            return false;
        }
        return true;
    }
    void Close() {
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    bool tls;
    int fd = -1;
    QmSocket sock;
    QmKrsec session;
    QmSignal sig;
};


// An empty file named name received by the service's transfer into folder,
// its header played in by hand over a loopback pair: the record then names
// the file received. True when it arrived.
inline bool ReceiveEmptyFile(Service& s, const std::string& folder, const std::string& name) {
    s.cfg.recv_catalog = folder;
    s.cfg.recv_timeout = 1;
    auto [peer, ours] = nettest::TcpPair();
    const std::vector<uint8_t> header = HeaderRecord(name, 0, 1);
    std::vector<uint8_t> wire = Code(header.size());
    wire.insert(wire.end(), header.begin(), header.end());
    nettest::WriteBytes(peer, wire.data(), wire.size());
    QmSocket sock;
    sock.SetInputTimeout(1);
    sock.SetRecvSock(ours);
    const bool got = s.svc.m_transfer.RecvFile(sock);
    close(peer);
    return got;
}

// The receiving service's own binding with the server's keys, TLS on and a
// client certificate required. Released with the service: a binding kept
// until the program's end would outlive the provider's per-thread error
// record of this thread.
inline void BindServerKeys(Service& s) {
    s.cfg.recv_tls = true;
    s.cfg.recv_need_cert = true;
    s.cfg.is_crypto_init = true;
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    std::string psp = TestPki() + "/server", lsp, ldap, extra;
    s.svc.m_krsec.InitLib();
    s.svc.m_krsec.InitConnect(0, psp, lsp, ldap, extra);
    s.svc.m_krsec.Initialize();
}

// A service that receives on a loopback port of the kernel's choice, into a
// fresh folder, its main log in a fresh folder too; the log's path.
inline std::string ReceiveOnLoopback(Service& s) {
    const std::string logs = MakeTempDir("recv_logs");
    const std::string log = logs + "/arkemd.log";
    LogFileGlobal.SetLogFile(log.c_str());
    s.cfg.log_catalog = logs;
    s.cfg.recv_radio = true;
    s.cfg.recv_ip = "127.0.0.1";
    s.cfg.recv_port = 0;
    s.cfg.recv_catalog = MakeTempDir("recv_in");
    s.cfg.recv_timeout = 1;
    return log;
}

// The port the transfer's listener took.
inline uint16_t ListenPort(Service& s) {
    return nettest::LocalPort(QmFileTransferTestSeam::Listener(s.svc.m_transfer).m_server_socket.GetSendSock());
}

using testfiles::OpenFds;

}  // namespace svctest
