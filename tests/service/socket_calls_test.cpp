// Every send and receive of the service, and every wait on a peer, goes
// through the stepped calls of the network library (lib/net/socket_step.cpp
// and socket_poll.cpp), which take only what the kernel has at once, wait in
// slices of a second and look at the wait's bound and at STOP after each;
// the provider's TLS session is driven only by the library's session layer
// (socket_tls.cpp, tls_leg.cpp), whose every byte moves through those calls.
// A name look-up waits the same way (socket_lookup.cpp: the resolver runs
// in a process of its own, ended at the look-up's bound), and a look-up that
// waits for the resolver alone (getaddrinfo, gethostbyname, ...) has no
// place in the process at all. This test reads the sources of the library, the service and
// the controller and fails on a call that can block on a peer anywhere else:
// such a call would wait without a bound or unseen by STOP.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "arkem_paths.h"
#include "source_scan.h"

namespace {

// Calls of the C library that send, receive or wait on a socket, or wait
// for a look-up that the stepped calls wait for in slices.
const std::set<std::string> kSocketCalls = {
    "send",   "sendto",  "sendmsg", "sendmmsg", "recv",    "recvfrom",   "recvmsg",    "recvmmsg", "connect",
    "accept", "accept4", "poll",    "ppoll",    "select",  "pselect",    "epoll_wait", "epoll_pwait",
    "getaddrinfo_a", "gai_suspend",
};
// Look-ups that wait for the resolver as long as it likes, unseen by STOP:
// nowhere, not even in the stepped calls.
const std::set<std::string> kBlockingLookups = {
    "getaddrinfo",   "gethostbyname",   "gethostbyname2", "gethostbyname_r", "gethostbyname2_r",
    "gethostbyaddr", "gethostbyaddr_r", "getnameinfo",    "res_query",       "res_search",
    "res_nquery",    "res_nsearch",     "res_send",       "res_nsend",
};
// Of those, the ones that move bytes: in the stepped calls each carries
// MSG_DONTWAIT, so that even a descriptor handed in blocking never blocks.
const std::set<std::string> kByteCalls = {"send", "sendto", "sendmsg", "recv", "recvfrom", "recvmsg"};
// Reads and writes count on a socket: a descriptor whose name says so.
const std::set<std::string> kFileCalls = {"read", "write", "readv", "writev", "pread", "pwrite"};
// The provider's TLS session (QmKrsec), reached through any object.
const std::set<std::string> kTlsMembers = {"TlsCreate", "TlsHandshake", "TlsComplete", "TlsQuery",
                                           "TlsWrite",  "TlsRead",      "TlsShutdown", "TlsDestroy"};

// The stepped calls (the look-up among them), and the session layer above them.
const std::set<std::string> kSteps = {"lib/net/socket_step.cpp", "lib/net/socket_poll.cpp",
                                      "lib/net/socket_lookup.cpp"};
const std::set<std::string> kSession = {"lib/net/socket_tls.cpp", "lib/net/tls_leg.cpp"};

// The few calls that stay, each with its reason: one call at one place,
// named by its file, the function whose body holds it and the name called.
// An entry allows that many such calls (one unless it says more), no other
// call on its line or in its function; an entry that matches fewer fails
// the test as well, so that the list never outlives its calls.
struct SocketAllowed {
    const char* file;      // below the source folder
    const char* function;  // as its definition names it
    const char* call;      // the name called
    const char* reason;
    size_t times = 1;
};
constexpr const char* kTun =
    "a TUN device, opened non-blocking, read only once a stepped wait found a packet on it; no peer behind it";
const std::vector<SocketAllowed> kSocketAllowed = {
    {"lib/net/socket_raw.cpp", "QmSocket::SendIp", "sendto",
     "a raw IP socket hands a packet of the tunnel to the host's own IP layer: no peer reads it, and the send "
     "waits for nothing but the host's device queue"},
    {"lib/net/socket_raw_batch.cpp", "IpBatch::Run", "sendmmsg",
     "several such packets, or fragments of such a packet, in one call, the same way"},
    {"lib/net/socket_raw.cpp", "QmSocket::SilentMtuRefusal", "sendto",
     "a probe (MSG_PROBE) of such a packet: the host checks its size against the outgoing device and sends "
     "nothing"},
    {"service/core/pool.cpp", "QmWorkerPool::Knocks", "poll",
     "a look whether the listener has a connection waiting, for the accept loop's look interval at most: no "
     "peer is waited on"},
    {"lib/net/socket_raw.cpp", "QmSocket::PathMtuOn", "connect",
     "a datagram socket connected only to ask the host's routing for a path's MTU: nothing is sent, no peer "
     "answers"},
    {"lib/net/socket_raw.cpp", "QmSocket::ReadTunReady", "read", kTun},
    {"lib/net/socket_raw.cpp", "QmSocket::ReadTun", "read", kTun},
    {"lib/net/socket_link.cpp", "QmSocket::GetLinkKind", "sendto",
     "a routing netlink request to the host's own kernel"},
    {"lib/net/socket_link.cpp", "QmSocket::GetLinkKind", "recv",
     "the kernel's answer to it, which the kernel gives at once"},
    {"lib/foundation/file_signal.cpp", "await_program", "poll",
     "the pipes through which the watcher of a waited-for program reports its end and the program's output "
     "comes: no peer behind them, and the wait looks at its bound and at STOP each second"},
    {"lib/foundation/start_report.cpp", "QmStartReport::Send", "send",
     "the start report of a daemon to the process that started it, over their own socket pair"},
};

using sourcescan::Finding;

bool Contains(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

// The first argument of a call's text: what it sends, receives or reads on.
std::string FirstArgument(const std::string& call_text) {
    const size_t open = call_text.find('(');
    if (open == std::string::npos) return "";
    const size_t comma = call_text.find(',', open);
    return call_text.substr(open + 1, comma == std::string::npos ? std::string::npos : comma - open - 1);
}

bool NamesASocket(const std::string& argument) {
    for (size_t i = 0; i + 4 <= argument.size(); ++i) {
        std::string word = argument.substr(i, 4);
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word == "sock") return true;
    }
    return false;
}

// The calls of one source file (named as below the source folder) that
// may block on a peer outside the stepped calls.
std::vector<Finding> ScanSocketCalls(const std::string& file, const std::string& text) {
    std::vector<Finding> found;
    const std::vector<std::string> original = sourcescan::Lines(text);
    const std::vector<std::string> code = sourcescan::CodeLines(text);
    const bool steps = kSteps.count(file) != 0;
    const bool session = kSession.count(file) != 0;
    for (const sourcescan::Call& c : sourcescan::CallsIn(code)) {
        const std::string args = sourcescan::CallText(code, c.line, c.pos);
        bool hit = false;
        if (c.member) {
            hit = !session && kTlsMembers.count(c.name) != 0;
        } else if (!c.qualified) {
            if (kSocketCalls.count(c.name) != 0)
                hit = !steps || (kByteCalls.count(c.name) != 0 && !Contains(args, "MSG_DONTWAIT"));
            if (kFileCalls.count(c.name) != 0) hit = NamesASocket(FirstArgument(args));
            if (kBlockingLookups.count(c.name) != 0) hit = true;
        }
        if (hit) {
            found.push_back({file, c.line + 1, c.name, c.line < original.size() ? original[c.line] : "", c.function});
        }
    }
    return found;
}

std::vector<std::string> Calls(const std::vector<Finding>& found) {
    std::vector<std::string> calls;
    for (const Finding& f : found) calls.push_back(f.call);
    return calls;
}

}  // namespace

TEST(SocketCalls, TheScanFindsEveryKindOfCallThatWaitsOnAPeer) {
    const std::string sample =
        "void f() {\n"
        "    ssize_t n = send(sock, p, len, MSG_NOSIGNAL);\n"
        "    ::recv(fd, buf, sizeof(buf), 0);\n"
        "    int c = accept4(lfd, nullptr, nullptr,\n"
        "                    SOCK_CLOEXEC);\n"
        "    connect(fd, addr, sizeof(addr));\n"
        "    poll(&p, 1, 1000);\n"
        "    read(m_recv_sock, buf, n);\n"
        "    write(conn.GetSendSock(), p, n);\n"
        "    krsec.TlsRead(in, len, out);\n"
        "    session->TlsHandshake(in, out);\n"
        "    rc = getaddrinfo(host, nullptr, &hints, &res);\n"
        "    getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); gai_suspend(list, 1, &t);\n"
        "    gethostbyname(host);\n"
        "}\n";
    EXPECT_EQ(Calls(ScanSocketCalls("service/x.cpp", sample)),
              (std::vector<std::string>{"send", "recv", "accept4", "connect", "poll", "read", "write", "TlsRead",
                                        "TlsHandshake", "getaddrinfo", "getaddrinfo_a", "gai_suspend",
                                        "gethostbyname"}));

    // In the stepped calls a send or receive must not wait; a wait there is
    // the steps' own. The provider's session belongs to the session layer.
    const std::string door =
        "n = recv(sock, buf, len, MSG_DONTWAIT);\n"
        "n = send(sock, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);\n"
        "ret = poll(fds, count, ms);\n"
        "n = recv(sock, buf, len, 0);\n";
    EXPECT_EQ(Calls(ScanSocketCalls("lib/net/socket_step.cpp", door)), (std::vector<std::string>{"recv"}));
    // The look-up waits there in slices; a look-up that waits for the
    // resolver alone belongs nowhere.
    const std::string lookup =
        "rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);\n"
        "rc = gai_suspend(list, 1, &wait);\n"
        "rc = getaddrinfo(name, nullptr, &hints, &res);\n";
    EXPECT_EQ(Calls(ScanSocketCalls("lib/net/socket_lookup.cpp", lookup)), (std::vector<std::string>{"getaddrinfo"}));
    EXPECT_TRUE(ScanSocketCalls("lib/net/tls_leg.cpp", "m_krsec.TlsWrite(in, len, sink);\n").empty());

    // Not calls that wait on a peer: comments, texts, files, the stepped
    // calls themselves and other libraries' names.
    const std::string harmless =
        "// send(sock, p, n, 0) in a comment\n"
        "const char* t = \"recv(sock) in a text\";\n"
        "ssize_t r = read(fd, buf, n);\n"
        "write(m_out.Get(), p, n);\n"
        "s.SendStep(sock, p, n, true); s.RecvStep(sock, buf, n); s.PollStep(&p, 1, 0);\n"
        "sct.TlsConnSend(sock, krsec, data); sct.TlsServerAuth(&sig, krsec, true);\n"
        "std::accept(x); my_send(sock, p); QmSocket::Send(int sock, const void* b, uint64_t n) {\n";
    EXPECT_TRUE(ScanSocketCalls("service/x.cpp", harmless).empty());

    // After the ":" of a condition or a label the name is the C library's.
    const std::string colons =
        "void f() {\n"
        "    n = ready ? kNone: recv(sock, buf, n, 0);\n"
        "    switch (k) { case kGo: send(sock, p, n, 0); break; default: poll(&p, 1, -1); }\n"
        "}\n";
    EXPECT_EQ(Calls(ScanSocketCalls("service/x.cpp", colons)), (std::vector<std::string>{"recv", "send", "poll"}));
}

TEST(SocketCalls, EverySendReceiveAndWaitOnAPeerGoesThroughTheSteppedCalls) {
    std::vector<std::string> files;
    for (const char* folder : {"lib", "service", "controller"}) {
        for (const std::string& name : sourcescan::SourcesBelow(std::string(ARKEM_SOURCE_DIR) + "/" + folder))
            files.push_back(std::string(folder) + "/" + name);
    }
    ASSERT_GT(files.size(), 100u) << "the sources were not found";
    std::vector<size_t> matched(kSocketAllowed.size(), 0);
    std::string unexpected;
    for (const std::string& file : files) {
        for (const Finding& f : ScanSocketCalls(file, sourcescan::Slurp(std::string(ARKEM_SOURCE_DIR) + "/" + file))) {
            bool allowed = false;
            for (size_t a = 0; a < kSocketAllowed.size() && !allowed; ++a) {
                const SocketAllowed& e = kSocketAllowed[a];
                if (file != e.file || f.function != e.function || f.call != e.call || matched[a] == e.times) continue;
                ++matched[a];
                allowed = true;
            }
            if (!allowed) {
                unexpected += f.file + ":" + std::to_string(f.line) + ": " + f.call + " in " +
                              (f.function.empty() ? "(no function)" : f.function) + ": " + f.source + "\n";
            }
        }
    }
    EXPECT_EQ(unexpected, "") << "send, receive and wait through QmSocket's stepped calls (RecvStep, SendStep, "
                                 "SendAll, RecvNoWait, SendNoWait, PollStep, RecvPoll...); drive the TLS session "
                                 "through the socket's TLS calls";
    for (size_t a = 0; a < kSocketAllowed.size(); ++a) {
        EXPECT_EQ(matched[a], kSocketAllowed[a].times) << "an allowed call is gone; drop its entry: " << kSocketAllowed[a].file
                                                 << ": " << kSocketAllowed[a].function << ": " << kSocketAllowed[a].call << " ("
                                                 << kSocketAllowed[a].reason << ")";
    }
}
