#pragma once
// Helpers of the file-gateway tests: a service side (the file gateway on a
// rig, with a profile and folders of its own, its crypto binding loaded from
// a test key folder),
// a file server worked in-process (its listener, or its pool workers on
// accepted connections), and a test client built from the same operations
// that speaks the opening exchange and the framed transfer itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/net_test_util.h"
#include "filegw/file_gateway.h"
#include "movable_clock.h"
#include "room_rig.h"
#include "room_seams.h"
#include "arkem_paths.h"
#include "filegw/fg_names.h"
#include "filegw/fg_staying.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "qm_file.h"
#include "qm_info.h"
#include "test_files.h"
#include "test_pki.h"

namespace fstest {

namespace fs = std::filesystem;

using testfiles::ReadText;
using testfiles::WriteText;

// n bytes of a pattern that differs per seed.
inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u + seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// The regular files below a folder, as paths relative to it.
inline std::vector<std::string> FilesBelow(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    // The service renames and removes its temporary files meanwhile: an
    // entry gone between the listing and its look is skipped, never thrown.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code look;
        if (it->is_regular_file(look) || it->is_symlink(look))
            out.push_back(it->path().lexically_relative(dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline bool WaitFor(const std::function<bool()>& cond, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

inline std::string Subject(const std::string& key_folder) {
    const std::string der = TestHome() + "/subject.der";
    if (RunShell("openssl x509 -in '" + key_folder + "/cert.pem' -outform DER -out '" + der + "'") != 0) return "";
    std::string bytes = ReadText(der);
    return get_subject_from_der_cert(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Takes from a folder the tests made (umask 002) the write of its group and
// others: the service goes through no folder that others may write without
// the sticky bit (they could exchange the folders in it).
inline void OursAlone(const std::string& dir) {
    fs::permissions(dir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
}

inline QmQueue MakeQueue(const std::string& id, const std::string& root) {
    QmQueue q;
    q.id_queue = id;
    q.in_dir = root + "/in";
    q.out_dir = root + "/out";
    q.ticket_dir = root + "/ticket";
    q.out_sign = true;
    q.save_ticket = true;
    q.crc = QmFile::MakeCrc32Lower(id);
    for (auto* d : {&q.in_dir, &q.out_dir, &q.ticket_dir}) fs::create_directories(*d);
    // The queue's folders may be its group's; the folder holding them is
    // ours alone.
    OursAlone(root);
    return q;
}

// The stand-in provider and the test's main and report logs, for a whole
// test program: const auto* const env =
//     ::testing::AddGlobalTestEnvironment(new fstest::Env);
class Env : public ::testing::Environment {
public:
    void SetUp() override {
        QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
        ASSERT_FALSE(TestPki().empty());
        LogFileGlobal.SetLogFile((TestHome() + "/main.log").c_str());
        LogFileGlobal.SetLogFileInput((TestHome() + "/report.log").c_str());
    }
};

inline std::string MainLog() { return ReadText(TestHome() + "/main.log"); }
inline std::string ReportLog() { return ReadText(TestHome() + "/report.log"); }

// A clock that a test moves forward: a listener writes one refusal record
// a second; a test that wants each of its refusals on record moves the
// clock past that second.
using testclock::g_clock_offset;
using testclock::MovableClock;

// A file server's client entry admitting one certificate owner.
inline QmAllow Entry(const std::string& login, const std::string& password, bool active, const std::string& subject,
                     const std::vector<QmQueue>& queues) {
    QmAllow a;
    a.is_active = active;
    a.login = login;
    a.password = password;
    a.crc = QmFile::MakeCrc32Lower(login);
    QmAdmit adm;
    adm.subject = subject;
    adm.crc = QmFile::MakeCrc32Lower(subject);
    a.fs_admit.push_back(adm);
    a.fs_queue = queues;
    return a;
}

// One service side: profile, folders and a loaded crypto binding.
struct Side {
    Side(const char* tag, const std::string& key_folder) {
        root = MakeTempDir(tag);
        rig.m_context.dir_tmp = root + "/tmp";
        rig.m_context.use_id = "fgw";
        rig.m_config = &cfg;
        cfg.recv_timeout = 1;
        cfg.send_timeout = 2;
        cfg.limit_auth = 5;
        cfg.timeout_inactivity = 1;
        cfg.sleep_sec = 0;
        cfg.sleep_millisec = 30;
        cfg.log_catalog = root + "/log";
        cfg.catalog_archive_in = root + "/archive_in";
        cfg.catalog_archive_out = root + "/archive_out";
        cfg.catalog_error_in = root + "/error_in";
        cfg.use_sub_dir = false;
        cfg.mode_same_file = "ADD_NUM";
        cfg.use_ticket = true;
        cfg.ticket_type = "XML";
        psp = key_folder;
        rig.m_krsec.InitLib();
        rig.m_krsec.InitConnect(0, psp, lsp, ldap, extra);
        rig.m_krsec.Initialize();
    }
    std::string WorkDir() const { return root + "/tmp"; }
    QmConfig cfg;
    RoomRig rig;
    QmFileGateway fgw{rig.m_ctx, rig.m_context.dir_tmp, rig.m_context.use_id};
    // The pair exchange both sides share, below the gateway's door.
    QmFgExchange& fg = QmFileGatewayTestSeam::Exchange(fgw);
    std::string root, psp, lsp, ldap, extra;
};

// The file server's pool workers, each on a connection accepted here.
struct Server {
    explicit Server(Side& side) : side(side) {
        listener.Init();
        listener.BindAndListen("127.0.0.1", 0);
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(listener.GetSendSock(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listener.SetInputTimeout(1);
        acceptor = std::thread([this] {
            while (!done) {
                if (!listener.RecvAccept()) continue;
                int fd = listener.GetRecvSock();
                listener.SetRecvSock(-1);
                std::lock_guard<std::mutex> lock(mutex);
                auto* rec = new QmThread;
                records.emplace_back(rec);
                const uint64_t slot = records.size() - 1;
                rec->m_thread = std::thread([this, fd, slot, rec] {
                    QmFileGatewayTestSeam::ServeConnection(this->side.fgw, fd, slot, *rec);
                });
            }
        });
    }
    ~Server() { Stop(); }
    size_t Started() {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
    size_t Ended() {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto& r : records) n += r->GetStoped() ? 1 : 0;
        return n;
    }
    bool AllEnded(size_t started) {
        return WaitFor([&] { return Started() >= started && Ended() == Started(); });
    }
    void Stop() {
        if (done.exchange(true)) return;
        acceptor.join();
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& r : records) r->SetSignalStop(true);
        for (auto& r : records) {
            if (r->m_thread.joinable()) r->m_thread.join();
        }
    }
    Side& side;
    QmSocket listener;
    uint16_t port = 0;
    std::atomic<bool> done{false};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::unique_ptr<QmThread>> records;
};

// A file client's connection, made of the same operations as the service's.
struct Client {
    Client(Side& side, uint16_t port) : side(side) {
        side.rig.m_krsec.CopyKrsec(conn.m_krsec);
        conn.m_thread = &t;
        if (side.cfg.tls_turn_off) conn.m_socket.TurnOffTls();
        conn.m_socket.SetInputTimeout(1);
        conn.m_socket.SetOutputTimeout(2);
        conn.m_socket.Init();
        conn.m_socket.Connect("127.0.0.1", port);
        ok = conn.m_socket.TlsClientAuth(&t.m_signal_stop, conn.m_krsec, "localhost", false);
        fd = conn.m_socket.GetSendSock();
    }
    void Code(uint64_t v) {
        std::vector<uint8_t> b(8);
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        conn.m_socket.TlsConnSend(fd, conn.m_krsec, b);
    }
    uint64_t Code() {
        std::vector<uint8_t> b;
        conn.m_socket.TlsConnRecv(fd, &t.m_signal_stop, conn.m_krsec, 8, b, false);
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
        return v;
    }
    void Bytes(const std::string& s) {
        std::vector<uint8_t> b(s.begin(), s.end());
        conn.m_socket.TlsConnSend(fd, conn.m_krsec, b);
    }
    // The opening exchange; the verdict, or 0 when the length was refused.
    uint64_t Open(const std::string& type, const std::string& login, const std::string& password,
                  const std::vector<std::string>& queue_ids) {
        std::vector<QmQueue> queues;
        for (auto& id : queue_ids) {
            queues.emplace_back();
            queues.back().id_queue = id;
        }
        std::string text;
        write_file_client(queues, login, password, type, text);
        Code(text.size());
        if (Code() != 1) return 0;
        Bytes(text);
        return Code();
    }
    // One framed message.
    void Frame(const std::string& payload) {
        std::vector<uint8_t> b(payload.begin(), payload.end());
        if (!conn.m_socket.TlsSendData(conn.m_krsec, &t.m_signal_stop, fd, b)) throw QmExit(QMSK_EXIT_WAIT_TIMEOUT);
    }
    // true when the server closed the connection within the wait (what it
    // sent before, a TLS close notification among it, is read and dropped).
    bool Closed(double seconds = 10) { return WaitFor([&] { return nettest::PeerClosed(fd); }, seconds); }
    Side& side;
    QmThread t;
    QmThreadConn conn;
    // The connection as the pair exchange works on it.
    QmFgConn fg_conn{conn};
    QmFile file_ops;
    int fd = -1;
    bool ok = false;
};

inline std::string Header(const std::string& queue, const std::string& name, uint64_t size, uint64_t buf_len) {
    std::string xml;
    write_file2_header(queue, name, size, buf_len, xml);
    xml.push_back('\0');
    return xml;
}

inline std::string CrcRecord(const std::string& block) {
    std::string xml;
    write_file_crc(QmFile::MakeCrc32(block.data(), block.size()), xml);
    xml.push_back('\0');
    return xml;
}

// The GOST R 34.11-2012 (256 bit) hash of a file as rhash computes it, in hex.
inline std::string Rhash(const std::string& path) {
    const std::string out = TestHome() + "/rhash.out";
    if (RunShell("rhash --gost12-256 --simple '" + path + "' | cut -d' ' -f1 > '" + out + "'") != 0) return "";
    std::string h = ReadText(out);
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    return h;
}

// Whether a file below dir holds text.
inline bool Holds(const std::string& dir, const std::string& text) {
    for (const std::string& f : FilesBelow(dir)) {
        if (ReadText(dir + "/" + f).find(text) != std::string::npos) return true;
    }
    return false;
}

// The clock of the refusal pauses (fg_set_pause_clock) while one lives: it
// stands still unless the test moves it, so a refused file waits until the
// test lets its pause run out; the other clocks of the service are left
// alone.
inline std::atomic<time_t> g_pause_at{0};
inline time_t PauseAt() { return g_pause_at.load(); }
struct HeldPauses {
    HeldPauses() {
        g_pause_at = QmNow();
        fg_set_pause_clock(PauseAt);
    }
    ~HeldPauses() { fg_set_pause_clock(nullptr); }
    HeldPauses(const HeldPauses&) = delete;
    HeldPauses& operator=(const HeldPauses&) = delete;
    // The pauses' clock moved on by seconds.
    void Pass(time_t seconds) { g_pause_at += seconds; }
};

// The service's sleeps (the pause between passes among them) ten times as
// fast while one lives.
inline int TenthSleep(uint64_t micro) { return usleep(static_cast<useconds_t>(micro / 10)); }
struct QuickPasses {
    QuickPasses() { QmSetSleep(TenthSleep); }
    ~QuickPasses() { QmSetSleep(nullptr); }
    QuickPasses(const QuickPasses&) = delete;
    QuickPasses& operator=(const QuickPasses&) = delete;
};

}  // namespace fstest
