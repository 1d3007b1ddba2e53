#pragma once
// Helpers of the gateway tests: a service object with a profile of the
// test's own, crypto bindings of the test PKI, a listener that hands its
// connection to a socket of its own, a recording command runner and IPv4
// packets made to measure.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../net/net_test_util.h"
#include "../service/service_test_util.h"
#include "arkem_paths.h"
#include "core/client_pair.h"
#include "core/conn_helpers.h"
#include "filegw/file_gateway.h"
#include "ipgw/gw_commands.h"
#include "ipgw/gw_filter.h"
#include "ipgw/gw_host_claims.h"
#include "ipgw/ip_gateway.h"
#include "qm_cert_owner.h"
#include "qm_krsec.h"
#include "test_pki.h"

namespace svctest {

// The IP gateway on a rig, and the host commands it uses.
struct GwSide : Rig {
    QmIpGateway ipgw{rig.m_ctx};
    QmGwHost host;
};

// The file gateway on a rig; its work folders lie below the rig's tmp
// folder.
struct FgSide : Rig {
    QmFileGateway fgw{rig.m_ctx, rig.m_context.dir_tmp, rig.m_context.use_id};
};

}  // namespace svctest

namespace gwtest {

// Loads and initialises a binding with a key folder of the test PKI
// ("server", "client", "rogue") through the provider stand-in.
inline void LoadKeys(QmKrsec& k, const char* which) {
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    std::string folder = TestPki() + "/" + which, lsp, ldap, extra;
    k.InitLib();
    k.InitConnect(0, folder, lsp, ldap, extra);
    k.Initialize();
}

// One binding per key folder for the whole test program; connections take
// copies (QmKrsec::CopyKrsec). They are released while the program still
// runs (the provider keeps per-thread state that static destruction has
// already taken away).
struct KeysStore {
    std::mutex m;
    std::map<std::string, std::unique_ptr<QmKrsec>> loaded;
};
inline KeysStore& Store() {
    static KeysStore* store = new KeysStore;
    return *store;
}
class KeysEnv : public ::testing::Environment {
public:
    void TearDown() override { Store().loaded.clear(); }
};
inline ::testing::Environment* const g_keys_env = ::testing::AddGlobalTestEnvironment(new KeysEnv);

// The gateways of a test program keep their host-wide claims in a folder
// of the test: the installation's folder needs root.
class ClaimsEnv : public ::testing::Environment {
public:
    void SetUp() override { SetGwClaimDir(MakeTempDir("gwclaims")); }
    void TearDown() override { SetGwClaimDir(""); }
};
inline ::testing::Environment* const g_claims_env = ::testing::AddGlobalTestEnvironment(new ClaimsEnv);

inline QmKrsec& Keys(const char* which) {
    std::lock_guard<std::mutex> lock(Store().m);
    std::unique_ptr<QmKrsec>& k = Store().loaded[which];
    if (!k) {
        k = std::make_unique<QmKrsec>();
        LoadKeys(*k, which);
    }
    return *k;
}

// The record of a worker that calls the helpers.
inline QmErr Caller() {
    QmErr err;
    err.mess_1 = "Ошибка выполнения потока отправки IP пакетов в TLS шлюзе клиента";
    err.func_1 = "ThreadGwTlsClientSend";
    return err;
}

// Device records of both modes.
inline QmDev Router(const char* internal, const char* device, std::vector<const char*> virtuals) {
    QmDev d;
    d.internal_device = internal;
    d.device = device;
    d.is_router = true;
    d.is_local = false;
    for (const char* v : virtuals) {
        QmListAdrs a;
        a.ip = v;
        d.list_virtual.push_back(a);
    }
    return d;
}

inline QmDev Local(const char* device, const char* local_adr, const char* virtual_adr) {
    QmDev d;
    d.device = device;
    d.is_router = false;
    d.is_local = true;
    d.local_adr = local_adr;
    d.virtual_adr = virtual_adr;
    return d;
}

// A listener on 127.0.0.1 and an ephemeral port.
struct Listener {
    Listener() {
        sock.Init();
        sock.BindAndListen("127.0.0.1", 0);
        port = nettest::LocalPort(sock.m_sock);
        sock.SetInputTimeout(5);
    }
    bool Accept(QmSocket& conn) {
        if (!sock.RecvAccept()) return false;
        conn.SetRecvSock(sock.GetRecvSock());
        sock.SetRecvSock(-1);
        return true;
    }
    QmSocket sock;
    uint16_t port = 0;
};

// Records every command; the command whose number (from 1) is fail_at gets
// exit code fail_code, every other one 0.
struct Recorder {
    Recorder() {
        SetGwCommandRunner([this](const std::vector<std::string>& argv) {
            std::lock_guard<std::mutex> lock(m);
            calls.push_back(argv);
            return static_cast<int>(calls.size()) == fail_at ? fail_code : 0;
        });
        // A host with nothing that a peer's addresses could collide with.
        SetGwHostReader([this] { return host; });
    }
    ~Recorder() {
        SetGwCommandRunner(nullptr);
        SetGwHostReader(nullptr);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (const auto& argv : calls) {
            std::string line;
            for (const auto& w : argv) line += (line.empty() ? "" : " ") + w;
            out.push_back(line);
        }
        return out;
    }
    std::mutex m;
    std::vector<std::vector<std::string>> calls;
    int fail_at = 0;
    int fail_code = 1;
    GwHostView host;
};

inline uint32_t Addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

inline uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 packet with a 20-byte header and payload bytes of a pattern.
inline std::vector<uint8_t> Packet(uint8_t prot, const char* src, const char* dst, size_t payload,
                                   uint8_t seed = 0) {
    std::vector<uint8_t> p(20 + payload);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = prot;
    uint32_t s = htonl(Addr(src)), d = htonl(Addr(dst));
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    uint16_t c = Checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    for (size_t i = 20; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + seed);
    return p;
}

// An ICMP error (type, code) from src to dst that quotes the first bytes
// of quoted (its header and 8 more, as routers quote at least), or fewer.
inline std::vector<uint8_t> IcmpError(uint8_t type, uint8_t code, const char* src, const char* dst,
                                      const std::vector<uint8_t>& quoted, size_t quote = 28) {
    std::vector<uint8_t> p = Packet(1, src, dst, 8 + quote);
    std::fill(p.begin() + 20, p.end(), 0);
    p[20] = type;
    p[21] = code;
    std::copy(quoted.begin(), quoted.begin() + static_cast<std::ptrdiff_t>(quote), p.begin() + 28);
    const uint16_t c = Checksum(p.data() + 20, p.size() - 20);
    p[22] = static_cast<uint8_t>(c >> 8);
    p[23] = static_cast<uint8_t>(c);
    return p;
}

inline QmListAdrs IpEntry(const char* ip) {
    QmListAdrs a;
    a.ip = ip;
    return a;
}
inline QmListAdrs NetEntry(const char* net) {
    QmListAdrs a;
    a.net = net;
    return a;
}
inline QmListAdrs DomenEntry(const char* domen) {
    QmListAdrs a;
    a.domen = domen;
    return a;
}

// Pauses pass ten times faster: the 1-ms polls and the 8-s slices of a
// supervision are kept, only shorter.
inline int FastSleep(uint64_t micro) { return usleep(static_cast<useconds_t>(micro / 10)); }

// A client's supervision (IP gateway or file client) on a thread of its own,
// with stand-in workers, TLS off and one pass per second (0.1 s here). The
// setup fills the rest of the profile before the supervision starts.
// Side: the rig with the subsystem whose client it is.
template <class Side>
struct SupervisedClient {
    SupervisedClient(ArkemGwClientWorker send, ArkemGwClientWorker recv, const std::function<void(Side&)>& supervise,
                     const std::function<void(Side&)>& setup) {
        s.cfg.tls_turn_off = true;
        s.cfg.timeout_inactivity = 1;
        setup(s);
        log = s.dir + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
        QmSetSleep(FastSleep);
        ArkemSetGwClientWorkers(send, recv);
        run = std::async(std::launch::async, [this, supervise] { supervise(s); });
    }
    ~SupervisedClient() {
        // A test that gave up early still ends its supervision.
        if (run.valid()) {
            svctest::WriteWord(s.input, "STOP");
            run.wait();
        }
        ArkemSetGwClientWorkers(nullptr, nullptr);
        QmSetSleep(nullptr);
        LogFileGlobal.SetLogFile("");
    }
    // STOP, then the time until the supervision returned.
    double Stop() {
        auto t0 = std::chrono::steady_clock::now();
        svctest::WriteWord(s.input, "STOP");
        EXPECT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        run.get();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    Side s;
    std::string log;
    std::future<void> run;
};

// A stand-in worker's body: it runs until its stop request.
inline void WaitForStop(QmThread& t) {
    while (!t.GetSignalStop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.SetStoped(true);
}

// A gateway client that speaks the exchange by hand, through TLS with a key
// folder of the test PKI.
struct Peer {
    // tls false: a client of a server without TLS, in clear.
    Peer(uint16_t port, const char* keys = "client", bool tls = true) {
        Keys(keys).CopyKrsec(krsec);
        if (!tls) sock.TurnOffTls();
        sock.SetInputTimeout(1);
        sock.Init();
        sock.Connect("127.0.0.1", port);
        ok = sock.TlsClientAuth(&sig, krsec, "localhost", false);
    }
    void Send(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> copy = bytes;
        sock.TlsConnSend(sock.GetSendSock(), krsec, copy);
    }
    void Code(uint64_t code) { nettest::SendCode(sock, sock.GetSendSock(), krsec, code); }
    std::vector<uint8_t> Recv(uint64_t n) { return nettest::RecvBytes(sock, sock.GetSendSock(), &sig, krsec, n); }
    uint64_t RecvCode() { return nettest::RecvCode(sock, sock.GetSendSock(), &sig, krsec); }
    // Waits until the server has closed this connection.
    bool Closed() {
        try {
            for (int i = 0; i < 50; ++i) Recv(0);
        } catch (const QmExit&) {
            return true;
        } catch (const QmErr&) {
            return true;
        }
        return false;
    }
    QmKrsec krsec;
    QmSocket sock;
    QmSignal sig;
    bool ok = false;
};

// The owner of a key folder of the test PKI, as admission compares it.
inline std::string OwnerOfKeys(const char* which) {
    Keys(which);  // makes the test PKI
    const std::string der = TestHome() + "/" + which + ".der";
    if (RunShell("openssl x509 -in '" + TestPki() + "/" + which + "/cert.pem' -outform DER -out '" + der +
                          "'") != 0)
        return "";
    const std::string bytes = testfiles::ReadText(der);
    return get_subject_from_der_cert(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Waits for the server to close fd, then closes it; true when the server did.
inline bool ClosedByServer(int fd) {
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[256];
            closed = recv(fd, buf, sizeof(buf), 0) <= 0;
        }
    }
    close(fd);
    return closed;
}

// Waits ms, or less once *cut is set (an attack that is over): true when
// the whole time passed.
inline bool HoldFor(int ms, const std::atomic<bool>* cut) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (cut != nullptr && cut->load()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
    }
}

// A gateway client of a server without TLS, on a receive connection: it
// announces the length of message, takes the server's confirmation and
// sends message; true when the server then closed the connection, or with
// hold_ms, when the client closes it that long after the message (sooner
// once *cut is set).
inline bool ClearDevMessage(uint16_t port, const std::string& message, int hold_ms = -1,
                            const std::atomic<bool>* cut = nullptr) {
    const int fd = nettest::Dial(port, 2);
    if (fd < 0) return false;
    uint8_t code[8] = {};
    const uint64_t len = message.size();
    for (int i = 0; i < 8; ++i) code[i] = static_cast<uint8_t>(len >> (8 * i));
    (void)!send(fd, code, sizeof(code), MSG_NOSIGNAL);
    uint8_t answer[8];
    size_t got = 0;
    for (int i = 0; i < 200 && got < sizeof(answer); ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        const ssize_t r = recv(fd, answer + got, sizeof(answer) - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got == sizeof(answer)) (void)!send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (hold_ms >= 0) {
        HoldFor(hold_ms, cut);
        close(fd);
        return got == sizeof(answer);
    }
    return ClosedByServer(fd);
}

// A gateway client of a server without TLS, on a send connection: its first
// code, the server's length, its confirmation and the server's message, then
// after (nothing: it closes at once), and hold_ms later then; true when the
// server then closed the connection, or the client did. Once *cut is set
// the hold ends and the client closes, then unsent.
inline bool ClearSendConn(uint16_t port, const std::vector<uint8_t>& after, int hold_ms = 0,
                          const std::vector<uint8_t>& then = {}, const std::atomic<bool>* cut = nullptr) {
    const int fd = nettest::Dial(port, 2);
    if (fd < 0) return false;
    const auto code = [fd](uint64_t value) {
        uint8_t bytes[8] = {};
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        return send(fd, bytes, sizeof(bytes), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(bytes));
    };
    // The server's length, then its message: read whole before the next step.
    const auto take = [fd](size_t n, std::vector<uint8_t>& into) {
        into.assign(n, 0);
        size_t got = 0;
        for (int i = 0; i < 200 && got < n; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t r = recv(fd, into.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        return got == n;
    };
    std::vector<uint8_t> length, message;
    bool ok = code(0) && take(8, length);
    uint64_t len = 0;
    for (int i = 0; ok && i < 8; ++i) len |= uint64_t{length[i]} << (8 * i);
    ok = ok && len > 0 && len <= 64 * 1024 && code(1) && take(len, message);
    if (!ok || after.empty()) {
        close(fd);
        return ok;
    }
    (void)!send(fd, after.data(), after.size(), MSG_NOSIGNAL);
    if (hold_ms > 0) {
        if (!HoldFor(hold_ms, cut)) {
            close(fd);
            return true;
        }
        (void)!send(fd, then.data(), then.size(), MSG_NOSIGNAL);
    }
    return ClosedByServer(fd);
}

}  // namespace gwtest
