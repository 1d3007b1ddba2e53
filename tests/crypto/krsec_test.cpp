// The crypto binding over the provider stand-in: TLS sessions between two
// bindings in two threads, errors converted with the provider's text and
// location, borrowed copies, the code-page conversion, and the edge cases
// where the provider has to be made to fail on purpose.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "arkem_paths.h"
#include "folder_attacker.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_krsec.h"
#include "test_env.h"
#include "test_files.h"
#include "test_pki.h"

namespace {

using Bytes = std::vector<uint8_t>;

using testfiles::ReadText;
using testfiles::WriteText;

// Whether a descriptor of this process still holds the file at path open.
bool HeldOpen(const std::string& path) {
    // Each entry here is a link to what the descriptor has open. The check needs the Linux proc
    // file system; without it the answer is false.
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return false;
    bool held = false;
    char target[4096];
    while (dirent* e = readdir(d)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminating NUL, so the text is built from the returned length. The
        // entries "." and ".." are no links; they return -1 and are passed over.
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // The kernel gives the resolved path, so the path asked for must be absolute and free of
        // links to match.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) held = true;
    }
    closedir(d);
    return held;
}

// Lines of the provider's call trace that start with the name.
int Calls(const std::string& trace, const std::string& name) {
    std::istringstream in(ReadText(trace));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        // The name must fill the line or be followed by a space, so a call whose name merely
        // begins the same is not counted. This also lets a test look for a line such as "flags
        // 0x14".
        if (line == name || line.rfind(name + " ", 0) == 0) ++n;
    }
    return n;
}

// The texts the init record points into live as long as the owner.
struct Owner {
    // The strings are declared before k, so they are destroyed after it: members go in reverse
    // order, and k never outlives the texts it points to.
    std::string psp, lsp, ldap, fourth;
    QmKrsec k;
    explicit Owner(const std::string& folder, uint32_t flags = 0) : psp(folder) {
        // The order matters: load the library, fill the record, then make the context from both. A
        // context that cannot be made throws out of this constructor, which the key folder test
        // relies on.
        k.InitLib();
        k.InitConnect(flags, psp, lsp, ldap, fourth);
        k.Initialize();
    }
};

// Keeps the provider's test switches in order. They are environment variables and so belong to the
// whole process: TRESK_TRACE names a file that collects calls, TRESK_INJECT makes named calls
// fail. Members are public because the edge cases reach them from lambdas.
class KrsecTest : public ::testing::Test {
public:
    void SetUp() override {
        QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
        ASSERT_FALSE(TestPki().empty());
        // Cleared here as well as in TearDown, so a switch set outside the tests has no effect
        // either.
        unsetenv("TRESK_INJECT");
        trace_ = TestHome() + "/trace.txt";
        unlink(trace_.c_str());
        unsetenv("TRESK_TRACE");
    }
    void TearDown() override {
        unsetenv("TRESK_INJECT");
        unsetenv("TRESK_TRACE");
    }
public:
    void StartTrace() {
        // Removing the old file starts the counts at zero. Tests call this right before the step
        // they measure, so that setup calls stay out of the trace.
        unlink(trace_.c_str());
        setenv("TRESK_TRACE", trace_.c_str(), 1);
    }
    std::string trace_;
};

// ---- TLS ---------------------------------------------------------------------

void SendBytes(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        // send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
        // closed peer into an error return; otherwise SIGPIPE would end the whole test program.
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        off += static_cast<size_t>(n);
    }
}

// Returns whatever one recv delivers: part of a TLS record, or several at once. A closed peer (0)
// and an error (-1) both throw, so the loops built on this cannot spin on empty input.
Bytes Recv(int fd) {
    uint8_t buf[17408];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("peer closed");
    return Bytes(buf, buf + n);
}

// The handshake as the network layer runs it: the client opens with an empty
// step; every received piece goes in once; the output is sent when there is any.
void KrsecHandshake(QmKrsec& k, int fd, bool client) {
    Bytes in, out;
    if (client) {
        // in is still empty, which tells the session to produce the first message. A server has
        // nothing to say yet and goes straight to receiving.
        k.TlsHandshake(in, out);
        SendBytes(fd, out);
    }
    for (;;) {
        in = Recv(fd);
        k.TlsHandshake(in, out);
        // Sending comes before the completion check, because the step that completes this side can
        // also yield bytes the peer still waits for. Leaving first would make the peer hang.
        if (!out.empty()) SendBytes(fd, out);
        if (k.TlsComplete()) return;
    }
}

// Receives until `want` bytes of plaintext are in; asks the session first,
// since records may have come in behind the handshake.
Bytes Receive(QmKrsec& k, int fd, size_t want) {
    Bytes data, in;
    bool ask_first = true;
    while (data.size() < want) {
        // The first pass feeds empty input, so data already inside the session is taken out before
        // the socket is read. Reading the socket first could block for ever if the peer has sent
        // everything.
        if (!ask_first) in = Recv(fd);
        ask_first = false;
        // Plaintext is appended to data. If there was none and the session has stopped being
        // complete, it has handshake work to do: a write of no data collects the bytes it wants to
        // send, and they go out before the next receive.
        if (!k.TlsRead(in, data, true) && !k.TlsComplete()) {
            Bytes none, pending;
            k.TlsWrite(none, pending);
            SendBytes(fd, pending);
        }
        in.clear();
    }
    return data;
}

void Send(QmKrsec& k, int fd, Bytes data) {
    Bytes out;
    k.TlsWrite(data, out);
    SendBytes(fd, out);
}

TEST_F(KrsecTest, SessionsInTwoThreadsCarryDataBothWays) {
    Owner server(TestPki() + "/server"), client(TestPki() + "/client");
    ASSERT_TRUE(server.k.IsInitialize());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Far more than one TLS record holds, and with 17 odd bytes at the end, so both sides must
    // deal with many records and a short last one.
    Bytes big(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
    // Written by the worker and read by this thread only after join, so they need no lock.
    Bytes client_cert, server_got;
    std::string server_error;
    std::thread worker([&] {
        // An exception that left the thread function would end the program, so its text is carried
        // out in server_error and checked after the join.
        try {
            QmKrsec copy;  // a connection thread works on a borrowed copy
            server.k.CopyKrsec(copy);
            // An empty name makes this the server side. The last argument asks the client for its
            // certificate, and the query below needs it to have one to return.
            copy.TlsCreate("", false, true);
            KrsecHandshake(copy, fds[0], false);
            // Query 1 returns the certificate of the other side: here the client's, in the main
            // thread the server's.
            copy.TlsQuery(1, client_cert);
            // The server takes in everything before it answers. With both sides sending large data
            // at once, each could block on a full socket buffer.
            server_got = Receive(copy, fds[0], big.size());
            Send(copy, fds[0], Bytes{'o', 'k'});
        } catch (const QmErr& e) {
            server_error = e.GetString();
        } catch (const std::exception& e) {
            server_error = e.what();
        }
    });
    QmKrsec copy;
    client.k.CopyKrsec(copy);
    Bytes server_cert, reply;
    try {
        copy.TlsCreate("localhost", false, false);
        KrsecHandshake(copy, fds[1], true);
        copy.TlsQuery(1, server_cert);
        Send(copy, fds[1], big);
        reply = Receive(copy, fds[1], 2);
    } catch (const QmErr& e) {
        ADD_FAILURE() << e.GetString();
    }
    // The sockets are closed only after the worker is done with its end, and its results can be
    // read from here on.
    worker.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(server_error, "");
    EXPECT_TRUE(server_got == big);
    EXPECT_EQ(reply, (Bytes{'o', 'k'}));
    // The certificates read as DER by the openssl tool.
    const std::string dir = MakeTempDir("certs");
    WriteText(dir + "/server.der", std::string(server_cert.begin(), server_cert.end()));
    WriteText(dir + "/client.der", std::string(client_cert.begin(), client_cert.end()));
    for (const char* who : {"server", "client"}) {
        // The utf8 name option keeps Cyrillic letters as they are; by default the tool would print
        // them as escapes and the search below would not match.
        std::string cmd = "openssl x509 -inform der -in '" + dir + "/" + who + ".der' -noout -subject -nameopt utf8 > '" +
                          dir + "/" + who + ".txt'";
        ASSERT_EQ(RunShell(cmd), 0) << who;
    }
    EXPECT_NE(ReadText(dir + "/server.txt").find("CN=Сервер"), std::string::npos) << ReadText(dir + "/server.txt");
    EXPECT_NE(ReadText(dir + "/client.txt").find("CN=Клиент"), std::string::npos);
}

// Runs two sessions against each other in memory until both are complete.
void HandshakeInMemory(QmKrsec& client, QmKrsec& server) {
    Bytes to_server, to_client, none;
    // An empty input opens the handshake, as over a socket. After that the two buffers are passed
    // back and forth, each call taking one and filling the other.
    client.TlsHandshake(none, to_server);
    for (int i = 0; i < 20; ++i) {
        server.TlsHandshake(to_server, to_client);
        client.TlsHandshake(to_client, to_server);
        // Both sides complete is not enough: a last client message still in to_server has to reach
        // the server in another round. Twenty rounds bound the loop if the two never agree.
        if (client.TlsComplete() && server.TlsComplete() && to_server.empty()) return;
    }
    FAIL() << "handshake did not finish";
}

TEST_F(KrsecTest, UntrustedCertificateFailsWithStatusAndText) {
    // The client works from the rogue folder, whose trusted root did not issue the server's
    // certificate, so it is the client's step that throws.
    Owner server(TestPki() + "/server"), rogue(TestPki() + "/rogue");
    QmKrsec s, c;
    server.k.CopyKrsec(s);
    rogue.k.CopyKrsec(c);
    s.TlsCreate("", false, true);
    c.TlsCreate("localhost", true, false);
    try {
        HandshakeInMemory(c, s);
        FAIL() << "a server from an unknown root was accepted";
    } catch (const QmErr& e) {
        // The first message and function name the binding's method, the second pair names the
        // provider call inside it. Code, description and location come from the provider.
        EXPECT_EQ(e.mess_1, "Ошибка TLS аутентификации");
        EXPECT_EQ(e.func_1, "QmKrsec::TlsHandshake");
        EXPECT_EQ(e.mess_2, "Ошибка функции TLS аутентификации");
        EXPECT_EQ(e.func_2, "KRSEC_TlsSessionHandshake");
        EXPECT_EQ(e.err_code, TLS_ERR_CODE);
        EXPECT_EQ(e.uint32_param, 0xE0700181u);
        EXPECT_EQ(e.err_description, "Сертификат другой стороны не прошёл проверку");
        EXPECT_EQ(e.opt_param, "KRSEC_TlsSessionHandshake");
        // Only the beginning is compared, so the line number inside the provider may change.
        EXPECT_EQ(e.str_param.rfind("Файл:[tresk_tls.cpp], Строка:[", 0), 0u) << e.str_param;
        EXPECT_NE(e.ext_param.find("unable to get local issuer certificate"), std::string::npos) << e.ext_param;
    }
    // The failed sessions are still there until the caller destroys them.
    EXPECT_NE(c.tls_session, nullptr);
    // The sessions are destroyed by hand, because an error in the handshake leaves tls_session
    // set. Destroying sets it to null.
    c.TlsDestroy();
    s.TlsDestroy();
    EXPECT_EQ(c.tls_session, nullptr);
}

// ---- signatures ------------------------------------------------------------

void MakeFile(const std::string& path, size_t size) {
    std::ofstream f(path, std::ios::binary);
    std::string block(65536, '\0');
    // The shifted part makes neighbouring runs of 256 bytes differ; i * 131 alone would repeat
    // after 256.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 8));
    for (size_t done = 0; done < size; done += block.size()) {
        // The last block is cut to what is left: 2000 bytes are one short write, and a size of 0
        // leaves an empty file.
        f.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
}

std::string HexOf(const Bytes& b) {
    // Lower case, because the result is compared as text with what rhash prints.
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

std::string Rhash(const std::string& path) {
    std::string out = path + ".gost";
    // An outside tool computes the same GOST R 34.11-2012 hash of 256 bits, so the provider's
    // digest is not checked against itself. cut drops the file name that follows the hash.
    EXPECT_EQ(RunShell("rhash --gost12-256 --simple '" + path + "' | cut -d' ' -f1 > '" + out + "'"), 0);
    std::string h = ReadText(out);
    // 256 bits are 64 hex digits; this takes off the line end. A shorter output would be padded
    // with NULs and fail the comparison.
    h.resize(64);
    return h;
}

TEST_F(KrsecTest, LargeFileSignedVerifiedAndHashed) {
    Owner owner(TestPki() + "/client");
    QmKrsec k;
    owner.k.CopyKrsec(k);
    const std::string dir = MakeTempDir("sign");
    std::string data = dir + "/data.bin", sig = dir + "/data.bin.p7d";
    // 12 MiB in chunks of 5242880 bytes (5 MiB) make two full chunks and one of 2 MiB.
    MakeFile(data, 12 * 1024 * 1024);
    k.SignFileDetached(data, sig, 5242880);
    // The openssl tool checks the signature against the test root, which shows that it is a
    // standard detached CMS signature. With -binary the tool does not touch line ends.
    EXPECT_EQ(RunShell("openssl cms -verify -binary -inform DER -in '" + sig + "' -content '" + data + "' -CAfile '" +
                       TestPki() + "/ca.pem' -out /dev/null 2>/dev/null"),
              0);
    // Filled beforehand, to show that the digest replaces old content and is not appended to it.
    Bytes digest{1, 2, 3};
    k.VerifyFileDetached(data, sig, 5242880, digest);
    EXPECT_EQ(HexOf(digest), Rhash(data));

    // One byte flipped: the error fields of a failed check, no digest.
    {
        // Opened for reading and writing, which keeps the content; an output stream alone would
        // empty the file.
        std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
        // 7 MiB lies in the second chunk and is a multiple of 65536, so the pattern has its first
        // byte there, 0. Writing 0x5A therefore does change the data, and the size stays the same.
        f.seekp(7 * 1024 * 1024);
        f.put('\x5A');
    }
    try {
        k.VerifyFileDetached(data, sig, 5242880, digest);
        FAIL() << "a changed file verified";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка проверки отсоединенной подписи файла");
        EXPECT_EQ(e.func_1, "VerifyFileDetached");
        EXPECT_EQ(e.mess_2, "Ошибка проверки подписи");
        EXPECT_EQ(e.func_2, "KRSEC_CmsStrDetVerifyFinalMem");
        // The number of codes in the verification result; uint32_param below is the code itself.
        EXPECT_EQ(e.uint32_2_param, 1u);
        EXPECT_EQ(e.uint32_param, 0xE070001Au);
        EXPECT_EQ(e.err_description, "Хэш данных не совпадает с подписанным");
        // The error carries the inputs of the call: data file, signature file and chunk size.
        EXPECT_EQ(e.ext_2_param, data);
        EXPECT_EQ(e.ext_3_param, sig);
        EXPECT_EQ(e.num_3_param, 5242880);
        // The provider's own account follows its code.
        EXPECT_EQ(e.ext_param.rfind("ошибок проверки: 1; хэш данных", 0), 0u) << e.ext_param;
    }
    // digest still held the hash of the earlier good check, so a failed check has to empty it.
    EXPECT_TRUE(digest.empty());

    // A signature the openssl tool made verifies here.
    std::string small = dir + "/small.txt", theirs = dir + "/small.txt.p7d";
    // The text is 35 bytes in UTF-8, so the chunk size of 4 below gives nine updates, the last
    // with 3 bytes. The signer is the server while the checker is the client; they share only the
    // root.
    WriteText(small, "данные для подписи\n");
    ASSERT_EQ(RunShell("openssl cms -sign -binary -outform DER -in '" + small + "' -signer '" + TestPki() +
                       "/server/cert.pem' -inkey '" + TestPki() + "/server/key.pem' -out '" + theirs + "'"),
              0);
    k.VerifyFileDetached(small, theirs, 4, digest);
    EXPECT_EQ(HexOf(digest), Rhash(small));
}

// A certificate made for TLS only (extended key usage serverAuth and
// clientAuth) signs, and its signature is refused with the library's reason:
// the stand-in checks signers for e-mail protection.
TEST_F(KrsecTest, ASignerWithoutEmailProtectionIsRefusedWithTheReason) {
    const std::string pki = TestPki(), dir = MakeTempDir("tls_only");
    WriteText(dir + "/ext.cnf",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\n");
    // A key folder that only its owner may write, as the programs require.
    ASSERT_EQ(RunShell("umask 022 && cd '" + dir + "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout key.pem -out req.csr -subj /CN=TLS-only 2>/dev/null && openssl x509 -req -in req.csr "
                       "-CA '" + pki + "/ca.pem' -CAkey '" + pki + "/ca.key' -set_serial 7 -days 3 -extfile ext.cnf "
                       "-out cert.pem 2>/dev/null && cp '" + pki + "/ca.pem' ca.pem"),
              0);
    Owner signer(dir);
    Owner checker(pki + "/client");
    std::string data = dir + "/data.txt", sig = dir + "/data.txt.p7d";
    WriteText(data, "pair");
    // Signing does not look at the purpose of the signer's own certificate. The refusal comes from
    // the side that verifies.
    signer.k.SignFileDetached(data, sig, 4096);
    Bytes digest;
    try {
        checker.k.VerifyFileDetached(data, sig, 4096, digest);
        FAIL() << "a TLS-only signer verified";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_2, "Ошибка проверки подписи");
        EXPECT_EQ(e.uint32_2_param, 1u);
        EXPECT_EQ(e.err_description, "Сертификат подписанта не прошёл проверку");
        // The reason must be in the provider's text and also in the full error string, which is
        // what a reader of a log gets to see.
        EXPECT_NE(e.ext_param.find("сертификат подписанта: unsuitable certificate purpose"), std::string::npos)
            << e.GetString();
        EXPECT_NE(e.GetString().find("unsuitable certificate purpose"), std::string::npos);
    }
}

TEST_F(KrsecTest, UpdateCallsFollowTheChunks) {
    Owner owner(TestPki() + "/client");
    const std::string dir = MakeTempDir("chunks");
    // Expected update calls for a chunk of 1000 bytes. 2000 bytes give two and no third empty one;
    // 1999 give 1000 and 999; an empty file gives none.
    struct Case {
        size_t size;
        int updates;
    } cases[] = {{0, 0}, {2000, 2}, {1999, 2}, {1000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = dir + "/d" + std::to_string(c.size), sig = data + ".p7d";
        MakeFile(data, c.size);
        // One trace covers both calls below: signing accounts for the sign updates, verifying for
        // the verify and hash updates, so each count comes from a single pass over the file.
        StartTrace();
        owner.k.SignFileDetached(data, sig, 1000);
        Bytes digest;
        owner.k.VerifyFileDetached(data, sig, 1000, digest);
        EXPECT_EQ(Calls(trace_, "KRSEC_CmsStrDetSignUpdateMem"), c.updates);
        EXPECT_EQ(Calls(trace_, "KRSEC_CmsStrDetVerifyUpdateMem"), c.updates);
        EXPECT_EQ(Calls(trace_, "KRSEC_StrHashUpdateMem"), c.updates);
        // The final calls happen even for the empty file, which therefore still gets a signature
        // and a digest.
        EXPECT_EQ(Calls(trace_, "KRSEC_CmsStrDetSignFinalMem"), 1);
        EXPECT_EQ(Calls(trace_, "KRSEC_StrHashFinalMem"), 1);
        EXPECT_EQ(HexOf(digest), Rhash(data));
    }
}

// ---- edge cases ----------------------------------------------------------------

struct EdgeCase {
    // name is shown with a failure. run gets the fixture for the trace and the one initialized
    // owner.
    const char* name;
    std::function<void(KrsecTest&, Owner&)> run;
};

// Runs f and hands back the error it threw. If nothing was thrown the test is marked as failed and
// an empty error returned, so the caller's checks still run without a crash.
QmErr Caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const QmErr& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return QmErr();
}

TEST_F(KrsecTest, EdgeCases) {
    // All cases share this owner and its context. A case must therefore leave it initialized,
    // without a session and with the injection switched off, or the next ones start from a wrong
    // state.
    Owner owner(TestPki() + "/server");
    const std::string dir = MakeTempDir("edge");
    std::string data = dir + "/data";
    WriteText(data, "some data");
    const EdgeCase cases[] = {
        {"Clear on a borrowed copy ends only its session; a second Clear does nothing",
         [](KrsecTest& t, Owner& o) {
             QmKrsec copy;
             o.k.CopyKrsec(copy);
             copy.TlsCreate("", false, false);
             // Started after the session was made, so the trace holds only what Clear does.
             t.StartTrace();
             copy.Clear();
             EXPECT_EQ(Calls(t.trace_, "KRSEC_TlsSessionDestroy"), 1);
             // The context belongs to the owner. The copy just drops its pointer; uninitializing
             // here would take the context from the owner and every other copy.
             EXPECT_EQ(Calls(t.trace_, "KRSEC_Uninitialize"), 0);
             EXPECT_EQ(copy.tls_session, nullptr);
             EXPECT_EQ(copy.crypto_context, nullptr);
             EXPECT_TRUE(o.k.IsInitialize());
             EXPECT_TRUE(o.k.m_lib.IsLoaded());
             copy.Clear();
             EXPECT_EQ(Calls(t.trace_, "KRSEC_TlsSessionDestroy"), 1);
             o.k.TlsCreate("", false, false);  // the shared context still works
             o.k.TlsDestroy();
         }},
        {"TlsDestroy without a session makes no call",
         [](KrsecTest& t, Owner& o) {
             t.StartTrace();
             // If TlsDestroy did reach the provider, the injected code would make it throw, and
             // the call would also show up in the trace.
             setenv("TRESK_INJECT", "KRSEC_TlsSessionDestroy=E0700004", 1);
             o.k.TlsDestroy();
             unsetenv("TRESK_INJECT");
             EXPECT_EQ(ReadText(t.trace_), "");
         }},
        {"TlsCreate picks the flags from the name, then tls12 or need_cert",
         [](KrsecTest& t, Owner& o) {
             // Without a name need_cert decides first: tls12 alone gives 0x14, but with need_cert
             // it is 0x18 whatever tls12 says. With a name tls12 makes the difference: 0x41
             // against 0x01.
             struct {
                 const char* name;
                 bool tls12, need_cert;
                 const char* flags;
             } rows[] = {{"", true, false, "0x14"},
                         {"", true, true, "0x18"},
                         {"", false, true, "0x18"},
                         {"localhost", true, true, "0x41"},
                         {"localhost", false, true, "0x01"}};
             for (const auto& r : rows) {
                 t.StartTrace();
                 o.k.TlsCreate(r.name, r.tls12, r.need_cert);
                 o.k.TlsDestroy();
                 // The provider writes the flags it received as a trace line of their own, so this
                 // checks the value passed on and not a field of the binding.
                 EXPECT_EQ(Calls(t.trace_, std::string("flags ") + r.flags), 1) << r.name << r.tls12 << r.need_cert;
             }
         }},
        {"IfError with 0 changes nothing",
         [](KrsecTest&, Owner& o) {
             QmErr err;
             err.mess_2 = "before";
             // Code 0 means success: the call returns without throwing and even the texts given to
             // it are not stored.
             o.k.IfError(0, err, "after", "call");
             EXPECT_EQ(err.mess_2, "before");
             EXPECT_EQ(err.func_2, "");
         }},
        {"IfKrsecEVerify always throws; with no codes it leaves code and text",
         [](KrsecTest&, Owner& o) {
             QmErr err;
             // Set beforehand to tell "left alone" from "set to zero". With no codes in the result
             // there is nothing to replace them, but the count is written as 0 and the messages
             // are set.
             err.uint32_param = 77;
             err.err_description = "kept";
             verify_result r{0, nullptr};
             QmErr e = Caught([&] { o.k.IfKrsecEVerify(&r, err, "m2", "f2"); });
             EXPECT_EQ(e.uint32_param, 77u);
             EXPECT_EQ(e.err_description, "kept");
             EXPECT_EQ(e.uint32_2_param, 0u);
             EXPECT_EQ(e.mess_2, "m2");
         }},
        {"Blocks {5, null} and {0, data} are empty",
         [](KrsecTest&, Owner& o) {
             uint8_t byte = 'x';
             // A length without a pointer and a pointer without a length. In both cases not one
             // byte may be read.
             for (mem_blk b : {mem_blk{5, nullptr}, mem_blk{0, &byte}}) {
                 EXPECT_EQ(o.k.MemBlkToString(b), "");
                 // Starts with one byte, since the plain copy has to clear the target. The
                 // appending copy then has nothing to add.
                 Bytes v{1};
                 copy_mem_blk_to_data(b, v);
                 EXPECT_TRUE(v.empty());
                 copy_mem_blk_add_to_data(b, v);
                 EXPECT_TRUE(v.empty());
             }
             Bytes none;
             // Holds a length and a pointer beforehand, and both must be overwritten. A pointer
             // left in place would refer to data that is not part of the empty vector.
             mem_blk b{9, &byte};
             fill_mem_blk_from_data(b, none);
             EXPECT_EQ(b.len, 0u);
             EXPECT_EQ(b.data, nullptr);
         }},
        {"InitConnect: an empty fourth text is null, the others stay texts",
         [](KrsecTest&, Owner&) {
             // No library is loaded here: filling the record makes no provider call.
             QmKrsec k;
             std::string a, b, c, d;
             k.InitConnect(0x80000000u, a, b, c, d);
             EXPECT_EQ(k.init_record.record_size, 48u);
             EXPECT_EQ(k.init_record.flags, 0x80000000u);
             // The addresses are compared, not the texts: the record borrows the caller's strings,
             // so they must stay alive and unchanged while it is in use.
             EXPECT_EQ(k.init_record.text_1, a.c_str());
             EXPECT_STREQ(k.init_record.text_3, "");
             EXPECT_EQ(k.init_record.text_4, nullptr);
             d = "x";
             // The choice between null and text is made when the record is filled, so it must be
             // filled again after d has changed.
             k.InitConnect(0, a, b, c, d);
             EXPECT_STREQ(k.init_record.text_4, "x");
         }},
        {"A failed error location leaves the location fields as they were",
         [](KrsecTest&, Owner& o) {
             // Two calls fail at once: creating the session, and the query for file and line that
             // follows the error.
             setenv("TRESK_INJECT", "KRSEC_GetErrorLineEx=E0700005,KRSEC_TlsSessionCreate=E0700001", 1);
             QmErr e = Caught([&] { o.k.TlsCreate("name.example", false, false); });
             unsetenv("TRESK_INJECT");
             // With a location the provider's function name would stand here, as in the untrusted
             // certificate test. Without one the name given to TlsCreate stays. Code and
             // description do not depend on the location.
             EXPECT_EQ(e.opt_param, "name.example");
             EXPECT_EQ(e.str_param, "");
             EXPECT_EQ(e.uint32_param, 0xE0700001u);
             EXPECT_EQ(e.err_description, "Неверный параметр функции");
             EXPECT_EQ(o.k.tls_session, nullptr);
         }},
        {"CP1251 byte 0x98 ends the conversion",
         [](KrsecTest&, Owner&) {
             // CF F0 E8 are the first three letters. 0x98 has no character in CP1251, so the
             // conversion stops there and the valid bytes behind it are dropped as well.
             EXPECT_EQ(Ansi1251toUtf8("\xCF\xF0\xE8\x98\xE2\xE5\xF2"), "При");
             EXPECT_EQ(Ansi1251toUtf8("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
             EXPECT_EQ(Utf8toAnsi1251("Привет"), "\xCF\xF0\xE8\xE2\xE5\xF2");
             // The euro sign is 0x88 in CP1251; the check mark has no place there and ends the
             // text, so c is lost too. The literal is split because b would otherwise be read as
             // another hex digit of the escape.
             EXPECT_EQ(Utf8toAnsi1251("a€b✓c"), "a\x88" "b");
             std::string low;
             conv_krsec_ansy1251_to_lower_utf8(reinterpret_cast<const uint8_t*>("\xCF\xD0\xC8 AB"), low);
             EXPECT_EQ(low, "при ab");
             // Only two bytes are converted although more follow. The result also replaces what
             // low held, and a null input below clears it.
             conv_krsec_ansy1251_to_lower_utf8_len(reinterpret_cast<const uint8_t*>("\xDF\xDFZZ"), 2, low);
             EXPECT_EQ(low, "яя");
             conv_krsec_ansy1251_to_lower_utf8(nullptr, low);
             EXPECT_EQ(low, "");
         }},
        {"TlsRead that needs more input leaves the output alone, also appending",
         [](KrsecTest&, Owner& o) {
             Owner client(TestPki() + "/client");
             // The server side is a session on a copy of the shared owner, so the owner itself
             // stays without one.
             QmKrsec s;
             o.k.CopyKrsec(s);
             s.TlsCreate("", false, false);
             client.k.TlsCreate("localhost", false, false);
             HandshakeInMemory(client.k, s);
             Bytes plain{'a', 'b'}, wire, out{'x'};
             client.k.TlsWrite(plain, wire);
             // Three bytes are less than the five-byte header of a TLS record, so the session
             // cannot even know the record's length yet.
             Bytes head(wire.begin(), wire.begin() + 3), tail(wire.begin() + 3, wire.end());
             EXPECT_FALSE(s.TlsRead(head, out, true));
             EXPECT_EQ(out, Bytes{'x'});
             // Only the rest is passed in: the session kept the first three bytes itself. Feeding
             // them again would break the record.
             EXPECT_TRUE(s.TlsRead(tail, out, true));
             EXPECT_EQ(out, (Bytes{'x', 'a', 'b'}));
             client.k.TlsWrite(plain, wire);
             // Without appending the output is replaced: the earlier x, a, b are gone and just a,
             // b remain.
             EXPECT_TRUE(s.TlsRead(wire, out, false));
             EXPECT_EQ(out, plain);
         }},
        {"A failed hash is an error, not an empty digest",
         [&](KrsecTest& t, Owner& o) {
             std::string sig = dir + "/data.p7d";
             // Signed before the injection is set, so a valid signature exists and the
             // verification can fail only at the hash.
             o.k.SignFileDetached(data, sig, 4);
             setenv("TRESK_INJECT", "KRSEC_StrHashFinalMem=E0700031", 1);
             Bytes digest;
             QmErr e = Caught([&] { o.k.VerifyFileDetached(data, sig, 4, digest); });
             unsetenv("TRESK_INJECT");
             EXPECT_EQ(e.func_2, "KRSEC_StrHashFinalMem");
             EXPECT_EQ(e.uint32_param, 0xE0700031u);
             // The signature itself was good, but without a hash the caller gets neither success
             // nor a digest that could be taken for one.
             EXPECT_TRUE(digest.empty());
             EXPECT_FALSE(HeldOpen(data));
         }},
        {"An update that fails closes the states once and the file",
         [&](KrsecTest& t, Owner& o) {
             std::string sig = dir + "/data.p7d";
             o.k.SignFileDetached(data, sig, 4);
             t.StartTrace();
             setenv("TRESK_INJECT", "KRSEC_StrHashUpdateMem=E0700031", 1);
             Bytes digest;
             // The data is 9 bytes, so three updates would be due. The trace must show one: the
             // first failure ends the loop.
             QmErr e = Caught([&] { o.k.VerifyFileDetached(data, sig, 4, digest); });
             unsetenv("TRESK_INJECT");
             EXPECT_EQ(e.mess_2, "Ошибка функции вычисления хэширования");
             EXPECT_EQ(Calls(t.trace_, "KRSEC_StrHashUpdateMem"), 1);
             EXPECT_EQ(Calls(t.trace_, "KRSEC_StrHashFinalMem"), 0);  // the failed update closed it
             // The verification state is still open when the hash fails and can be closed only by
             // its final call. The error thrown stays that of the hash.
             EXPECT_EQ(Calls(t.trace_, "KRSEC_CmsStrDetVerifyFinalMem"), 1);
             EXPECT_FALSE(HeldOpen(data));
         }},
        {"A failing TlsDestroy keeps the session",
         [](KrsecTest&, Owner& o) {
             o.k.TlsCreate("", false, false);
             setenv("TRESK_INJECT", "KRSEC_TlsSessionDestroy=E0700004", 1);
             // The provider refused to destroy the session, so the pointer is kept. Setting it to
             // null would lose the session, while this way the second call can still release it.
             QmErr e = Caught([&] { o.k.TlsDestroy(); });
             unsetenv("TRESK_INJECT");
             EXPECT_EQ(e.mess_2, "Ошибка функции удаления TLS контекста");
             EXPECT_EQ(e.err_code, TLS_ERR_CODE);
             EXPECT_NE(o.k.tls_session, nullptr);
             o.k.TlsDestroy();
             EXPECT_EQ(o.k.tls_session, nullptr);
         }},
        {"A signature file that cannot be written: the write's error, all closed",
         [&](KrsecTest& t, Owner& o) {
             // The folder does not exist, so the signature is finished first and fails only when
             // it is written out.
             std::string sig = dir + "/missing-folder/data.p7d";
             t.StartTrace();
             QmErr e = Caught([&] { o.k.SignFileDetached(data, sig, 4); });
             EXPECT_EQ(e.mess_1, "Ошибка функции записи данных в файл");
             // The final call closed the signing state before the write was tried, so the failure
             // leaves neither a state nor the data file open.
             EXPECT_EQ(Calls(t.trace_, "KRSEC_CmsStrDetSignFinalMem"), 1);
             EXPECT_FALSE(HeldOpen(data));
         }},
        {"A missing signature file fails before anything is opened",
         [&](KrsecTest& t, Owner& o) {
             std::string sig = dir + "/none.p7d";
             t.StartTrace();
             // Holds a byte beforehand: the digest is emptied even when the call fails at its very
             // first step.
             Bytes digest{1};
             Caught([&] { o.k.VerifyFileDetached(data, sig, 4, digest); });
             EXPECT_EQ(ReadText(t.trace_), "");
             EXPECT_TRUE(digest.empty());
             EXPECT_FALSE(HeldOpen(data));
         }},
        {"A chunk size of 0 is refused",
         [&](KrsecTest&, Owner& o) {
             std::string sig = dir + "/zero.p7d";
             QmErr e = Caught([&] { o.k.SignFileDetached(data, sig, 0); });
             // The failed condition itself is given as the function text. The check comes before
             // any output, so no signature file is left.
             EXPECT_EQ(e.func_2, "( buffer_size == 0 )");
             EXPECT_FALSE(QmFile().IsFile(sig));
         }},
        {"A context that cannot be made keeps the minimal one until Clear",
         [&](KrsecTest&, Owner&) {
             QmKrsec k;
             // This folder has data and signature files but no certificate or key, so the library
             // loads and the context then fails.
             std::string psp = dir, e1, e2, e3;
             k.InitLib();
             k.InitConnect(0, psp, e1, e2, e3);
             QmErr e = Caught([&] { k.Initialize(); });
             EXPECT_EQ(e.mess_1, "Ошибка функции инициализации криптографического контекста");
             EXPECT_EQ(e.mess_2, "Ошибка получения криптографического контекста");
             EXPECT_EQ(e.func_2, "KRSEC_InitializeEx");
             EXPECT_EQ(e.opt_param, "KRSEC_InitializeEx");
             EXPECT_EQ(e.err_description, "Ошибка загрузки сертификатов или ключа из хранилища");
             EXPECT_FALSE(k.IsInitialize());
             // The minimal context was made before the full one and outlives the failure. Clear
             // releases it and the library, although the object never became initialized.
             EXPECT_NE(k.minimal_context, nullptr);
             k.Clear();
             EXPECT_EQ(k.minimal_context, nullptr);
             EXPECT_FALSE(k.m_lib.IsLoaded());
         }},
        {"A library that is not there: the loader's error",
         [](KrsecTest&, Owner&) {
             QmKrsecSetLibPath("/nonexistent/libtresk1.so");
             QmKrsec k;
             QmErr e = Caught([&] { k.InitLib(); });
             // The path is shared by the whole process, so it is put back before the checks. The
             // owner of the other cases has its library loaded already and does not notice the
             // change.
             QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
             EXPECT_EQ(e.mess_1, "Ошибка функции загрузки внешней библиотеки");
             EXPECT_EQ(e.opt_param, "/nonexistent/libtresk1.so");
             EXPECT_FALSE(k.m_lib.IsLoaded());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops tracing left on by the case before, so a case that does not ask for a trace writes
        // none.
        unsetenv("TRESK_TRACE");
        c.run(*this, owner);
    }
}

// The maker's provider where the machine had it at configure time, else the
// stand-in installed under the installation root.
TEST_F(KrsecTest, InstalledProgramsLoadTheMakersProviderOrTheInstalledStandIn) {
    // The path is spelled out, so a change in the build settings shows up here.
    EXPECT_STREQ(ARKEM_PROVIDER_LIB, "/opt/Korvenia/TRESK/lib/amd64/libtresk1.so");
    // The choice was made at configure time but the file is looked for again now, so both must
    // describe the same machine.
    if (access(ARKEM_PROVIDER_LIB, F_OK) == 0)
        EXPECT_STREQ(ARKEM_LOADED_PROVIDER_LIB, ARKEM_PROVIDER_LIB);
    else
        EXPECT_STREQ(ARKEM_LOADED_PROVIDER_LIB, ARKEM_ROOT "/lib/libtresk1.so");
}

// ---- crypto profile list -------------------------------------------------------

// The key folder (psp) holds the certificate that root presents and the key
// it signs with: whoever may change the folder, a level on its way or a file
// in it chooses them. Another account's folder (made first in a sticky
// folder, or exchanged in for root's own in a folder its group may write), a
// way through a folder others may write without the sticky bit, another
// account's key file, and a private key others may read are refused before
// the provider reads anything, naming the level or the file.
TEST_F(KrsecTest, AKeyFolderThatOthersMayChangeIsRefused) {
    // Only root may give files to another account, and the cases are built on that.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: folders and files of another account";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    const std::string kForeign = "Каталог принадлежит другой учетной записи";
    const std::string kExposed =
        "Каталог доступен для записи другим учетным записям без бита sticky: установите бит sticky или снимите право "
        "записи для группы и остальных";
    // What is done to the key folder after a sound copy has been made. Every setup other than
    // kSound breaks one thing, so the refusal can be tied to it.
    enum Setup { kSound, kMadeByNobody, kExchanged, kOpenFolder, kTheirCert, kOpenKey, kGroupWrites };
    const std::string kWritable = "Файл хранилища ключей доступен для записи другим учетным записям";
    struct Case {
        const char* what;
        mode_t parent_mode;   // root's, group nogroup
        Setup setup;
        std::string refusal;  // empty: the context is made
        const char* level;    // what the refusal names, below the parent ("" the parent)
        uid_t owner;          // and whose it is
        mode_t file_mode = 0; // kGroupWrites: the mode of the file named
    };
    // The expected level matters as much as the text. A root folder inside an open parent is
    // refused naming the parent, while a folder exchanged within the same kind of parent is
    // refused naming the folder, whose foreign owner is reported first.
    const Case cases[] = {
        {"root's key folder in a folder only root writes", 0755, kSound, "", "", 0},
        {"root's key folder in a 1777 folder", 01777, kSound, "", "", 0},
        {"nobody's key folder made first in a 1777 folder", 01777, kMadeByNobody, kForeign, "keys", kNobody},
        {"root's key folder exchanged by nobody for its own in a root:nogroup 0775 folder", 0775, kExchanged, kForeign,
         "keys", kNobody},
        {"root's key folder in a root:nogroup 0775 folder", 0775, kSound, kExposed, "", 0},
        {"a key folder its group may write without the sticky bit", 0755, kOpenFolder, kExposed, "keys", 0},
        {"nobody's certificate in root's sticky key folder", 0755, kTheirCert,
         "Файл хранилища ключей принадлежит другой учетной записи", "keys/cert.pem", kNobody},
        {"a private key that others may read", 0755, kOpenKey, "Файл закрытого ключа доступен другим учетным записям",
         "keys/key.pem", 0},
        {"a trusted root that its group may write", 0755, kGroupWrites, kWritable, "keys/ca.pem", 0, 0664},
        {"a trusted root that others may write", 0755, kGroupWrites, kWritable, "keys/ca.pem", 0, 0646},
        {"a certificate that its group may write", 0755, kGroupWrites, kWritable, "keys/cert.pem", 0, 0664},
        {"a private key that its group may write", 0755, kGroupWrites,
         "Файл закрытого ключа доступен другим учетным записям", "keys/key.pem", 0, 0620},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent = MakeTempDir("psp");
        ASSERT_EQ(chown(parent.c_str(), 0, kNogroup), 0);
        // Set with chmod because the mode given at creation is narrowed by the umask; the cases
        // need exact bits, the sticky one included.
        ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
        const std::string keys = parent + "/keys";
        const auto copy = [&](const std::string& to, const char* from) {
            ASSERT_EQ(RunShell("mkdir -m 0755 '" + to + "' && cp '" + TestPki() + "/" + from + "/'*.pem '" + to + "/'"), 0);
        };
        copy(keys, "server");
        if (c.setup == kMadeByNobody) {
            ASSERT_EQ(RunShell("chown -R 65534:65534 '" + keys + "'"), 0);
        } else if (c.setup == kExchanged) {
            // A second, complete key folder of nobody's beside root's. Exchanging the two names
            // needs write permission only in the parent, which nobody has through the group, so
            // "keys" then leads to the other folder.
            copy(parent + "/theirs", "rogue");
            ASSERT_EQ(RunShell("chown -R 65534:65534 '" + parent + "/theirs'"), 0);
            ASSERT_TRUE(ExchangeAsNobody(parent, "keys", "theirs"));
        } else if (c.setup == kOpenFolder) {
            ASSERT_EQ(chown(keys.c_str(), 0, kNogroup), 0);
            ASSERT_EQ(chmod(keys.c_str(), 0775), 0);
        } else if (c.setup == kTheirCert) {
            // The sticky bit makes the open folder itself acceptable, which leaves the owner of
            // the certificate as the sole reason to refuse.
            ASSERT_EQ(chmod(keys.c_str(), 01777), 0);
            ASSERT_EQ(chown((keys + "/cert.pem").c_str(), kNobody, kNobody), 0);
        } else if (c.setup == kOpenKey) {
            // Read permission for the group is enough for a private key to be refused;
            // certificates are refused over write permission.
            ASSERT_EQ(chmod((keys + "/key.pem").c_str(), 0640), 0);
        } else if (c.setup == kGroupWrites) {
            // The group is changed too, so that the group bits in the mode speak for another
            // account. In 0646 the group may only read and the others may write.
            ASSERT_EQ(chown((parent + "/" + c.level).c_str(), 0, kNogroup), 0);
            ASSERT_EQ(chmod((parent + "/" + c.level).c_str(), c.file_mode), 0);
        }
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(Owner owner(keys));
            continue;
        }
        try {
            Owner owner(keys);
            ADD_FAILURE() << "the provider took the key folder";
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка функции инициализации криптографического контекста") << e.GetString();
            EXPECT_EQ(e.mess_2, c.refusal) << e.GetString();
            // An empty level stands for the parent itself, without a trailing slash.
            EXPECT_EQ(e.str_param, std::string(c.level).empty() ? parent : parent + "/" + c.level) << e.GetString();
            // Rows with owner 0 and no file mode do not fix this field, so it is compared only
            // where a foreign owner is the point.
            if (c.owner != 0) {
                EXPECT_EQ(e.opt_param, qm_owner_text(c.owner)) << e.GetString();
            }
            if (c.file_mode != 0) {
                // The record names the file, its owner and its mode.
                EXPECT_EQ(e.opt_param, qm_owner_text(0)) << e.GetString();
                EXPECT_EQ(e.ext_param, qm_mode_text(S_IFREG | c.file_mode)) << e.GetString();
            }
        }
    }
}

TEST_F(KrsecTest, CryptoProfileList) {
    // The registry is a plain text file here, one profile a line with its fields divided by "|".
    // The environment variable points the provider to it.
    const std::string reg = MakeTempDir("reg") + "/tresk1.reg";
    setenv("TRESK_REGISTRY", reg.c_str(), 1);
    std::vector<QmCrypto> list;
    WriteText(reg, "# nothing\n");
    // Root's own list, that no other account may write, as the provider takes it.
    ASSERT_EQ(chmod(reg.c_str(), 0644), 0);
    // A line that starts with # is no profile, so a file with nothing else gives an empty list and
    // no error.
    get_krsec_context(list);
    EXPECT_TRUE(list.empty());

    // "Рабочий" in CP1251, a profile without its directory text, then a
    // broken fourth line.
    WriteText(reg, "\xD0\xE0\xE1\xEE\xF7\xE8\xE9|/keys/\xE0|lsp|ldap://dir\nsecond|/keys/b|lsp-b\nthird|p|l|d\nbroken\n");
    // An entry from before the call, to show that profiles are appended and that a failure does
    // not clear the list.
    list.push_back(QmCrypto{"kept", "", "", ""});
    try {
        get_krsec_context(list);
        FAIL() << "the broken line was accepted";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка функции получения списка криптографических профилей");
        EXPECT_EQ(e.mess_2, "Ошибка получения криптографического профиля");
        EXPECT_EQ(e.func_2, "KRSEC_QueryRegistryProfileEx");
        // The position of the broken line counted from 0: three profiles were read before it.
        EXPECT_EQ(e.err_code, 3);
        EXPECT_EQ(e.num_param, 0xE0D50001);
    }
    // One entry from before plus the three good lines. What was read before the error stays with
    // the caller.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "kept");
    EXPECT_EQ(list[1].name, "Рабочий");
    // The name is turned into UTF-8 but the folder keeps its CP1251 byte, so psp must not be shown
    // or compared as UTF-8.
    EXPECT_EQ(list[1].psp, "/keys/\xE0");  // not converted
    EXPECT_EQ(list[1].ldap, "ldap://dir");
    // The second line has three fields; the missing last one becomes an empty text and does not
    // count as broken.
    EXPECT_EQ(list[2].ldap, "");
    EXPECT_EQ(list[2].lsp, "lsp-b");
    unsetenv("TRESK_REGISTRY");
}

}  // namespace
