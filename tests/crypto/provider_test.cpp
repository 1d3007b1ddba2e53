// The crypto provider stand-in on its own, loaded the way the program loads
// it: TLS sessions against each other and against the openssl tool, detached
// signatures both ways with the openssl tool, GOST hashing, the profile
// registry, errors with text and location per thread.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arkem_paths.h"
#include "test_env.h"
#include "test_files.h"
#include "test_pki.h"
#include "tresk1.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The provider's entry points as function pointers with the same names. They stay null until the
// constructor resolves them, and remain null if the library can't be loaded. The other helpers
// reach the provider through the single instance that T() returns.
struct Tresk {
    void* lib = nullptr;
// The leading :: picks the global declaration from the header, not the member being declared, so
// each pointer gets its type from the header and follows a changed signature on the next build.
#define TRESK_FN(name) decltype(&::name) name = nullptr;
    TRESK_FN(KRSEC_InitMinimal)
    TRESK_FN(KRSEC_InitializeEx)
    TRESK_FN(KRSEC_Uninitialize)
    TRESK_FN(KRSEC_FreeMem)
    TRESK_FN(KRSEC_GetErrorText)
    TRESK_FN(KRSEC_GetErrorLineEx)
    TRESK_FN(KRSEC_TlsSessionCreate)
    TRESK_FN(KRSEC_TlsSessionDestroy)
    TRESK_FN(KRSEC_TlsSessionHandshake)
    TRESK_FN(KRSEC_TlsSessionComplete)
    TRESK_FN(KRSEC_TlsSessionQuery)
    TRESK_FN(KRSEC_TlsSessionWrite)
    TRESK_FN(KRSEC_TlsSessionRead)
    TRESK_FN(KRSEC_CmsStrDetSignInitMem)
    TRESK_FN(KRSEC_CmsStrDetSignUpdateMem)
    TRESK_FN(KRSEC_CmsStrDetSignFinalMem)
    TRESK_FN(KRSEC_CmsStrDetVerifyInitMem)
    TRESK_FN(KRSEC_CmsStrDetVerifyUpdateMem)
    TRESK_FN(KRSEC_CmsStrDetVerifyFinalMem)
    TRESK_FN(KRSEC_FreeVerifyResult)
    TRESK_FN(KRSEC_StrHashInitMem)
    TRESK_FN(KRSEC_StrHashUpdateMem)
    TRESK_FN(KRSEC_StrHashFinalMem)
    TRESK_FN(KRSEC_QueryRegistryProfileEx)
#undef TRESK_FN
    Tresk() {
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test;
        // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later. A
        // failed load leaves lib null, which SetUp turns into a test failure.
        lib = dlopen(ARKEM_TEST_PROVIDER_LIB, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return;
// One token serves as both the member and the looked-up string, so the two can't drift apart. A
// name the library lacks leaves a null pointer.
#define TRESK_LOAD(name) name = reinterpret_cast<decltype(name)>(dlsym(lib, #name));
        TRESK_LOAD(KRSEC_InitMinimal)
        TRESK_LOAD(KRSEC_InitializeEx)
        TRESK_LOAD(KRSEC_Uninitialize)
        TRESK_LOAD(KRSEC_FreeMem)
        TRESK_LOAD(KRSEC_GetErrorText)
        TRESK_LOAD(KRSEC_GetErrorLineEx)
        TRESK_LOAD(KRSEC_TlsSessionCreate)
        TRESK_LOAD(KRSEC_TlsSessionDestroy)
        TRESK_LOAD(KRSEC_TlsSessionHandshake)
        TRESK_LOAD(KRSEC_TlsSessionComplete)
        TRESK_LOAD(KRSEC_TlsSessionQuery)
        TRESK_LOAD(KRSEC_TlsSessionWrite)
        TRESK_LOAD(KRSEC_TlsSessionRead)
        TRESK_LOAD(KRSEC_CmsStrDetSignInitMem)
        TRESK_LOAD(KRSEC_CmsStrDetSignUpdateMem)
        TRESK_LOAD(KRSEC_CmsStrDetSignFinalMem)
        TRESK_LOAD(KRSEC_CmsStrDetVerifyInitMem)
        TRESK_LOAD(KRSEC_CmsStrDetVerifyUpdateMem)
        TRESK_LOAD(KRSEC_CmsStrDetVerifyFinalMem)
        TRESK_LOAD(KRSEC_FreeVerifyResult)
        TRESK_LOAD(KRSEC_StrHashInitMem)
        TRESK_LOAD(KRSEC_StrHashUpdateMem)
        TRESK_LOAD(KRSEC_StrHashFinalMem)
        TRESK_LOAD(KRSEC_QueryRegistryProfileEx)
#undef TRESK_LOAD
    }
    ~Tresk() {
        if (lib) dlclose(lib);
    }
    // Copies the block, hands the buffer back to the provider that allocated it, and clears the
    // block so that a second Take can't free it twice. A block still at {0, nullptr} gives an
    // empty vector, which lets callers use this after a failed call too; its null pointer still
    // goes to KRSEC_FreeMem.
    Bytes Take(tresk_mem_blk& b) {
        Bytes out(b.data, b.data + b.len);
        KRSEC_FreeMem(nullptr, b.data);
        b = {0, nullptr};
        return out;
    }
};

// The library is loaded on the first call and closed at program exit. The language makes this
// initialisation happen once even if threads arrive together.
Tresk& T() {
    static Tresk t;
    return t;
}

std::string Cp1251ToUtf8(const std::string& in) {
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    // Room for four output bytes per input byte. iconv counts ol down as it writes, so the final
    // size is the capacity minus what is left: the single byte for "Д" gets a buffer of 8, leaves
    // ol at 6, and the string is cut to 2 bytes.
    std::string out(in.size() * 4 + 4, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

std::string ErrorText(uint32_t status) {
    // Zero-filled, so the buffer reads as an empty string if the call writes nothing.
    char buffer[4096] = {};
    T().KRSEC_GetErrorText(status, buffer, sizeof buffer);
    return Cp1251ToUtf8(buffer);
}

// Function name and detail of the calling thread's last error, in UTF-8.
std::pair<std::string, std::string> ErrorPlace() {
    tresk_mem_blk f{}, file{}, d{};
    uint32_t line = 0;
    // With no error recorded this gives a pair of empty strings, so callers can search the result
    // without checking first.
    if (T().KRSEC_GetErrorLineEx(nullptr, &f, &file, &line, &d) != 0) return {};
    Bytes fb = T().Take(f), db = T().Take(d);
    // The source file name isn't reported; it is taken just to give its buffer back.
    T().Take(file);
    return {std::string(fb.begin(), fb.end()), Cp1251ToUtf8(std::string(db.begin(), db.end()))};
}

void* Context(const std::string& folder, uint32_t flags = 0) {
    // The record and the characters it points to need only last for this call; callers often pass
    // a temporary string. The returned context belongs to the caller, who ends it with
    // KRSEC_Uninitialize.
    tresk_init_record rec{sizeof(tresk_init_record), flags, folder.c_str(), "", "", nullptr};
    void* ctx = nullptr;
    uint32_t st = T().KRSEC_InitializeEx(1, &rec, &ctx);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failure the test goes on with whatever ctx holds.
    EXPECT_EQ(st, 0u) << ErrorText(st) << " " << ErrorPlace().second;
    return ctx;
}

// One TLS session with its transport done by the test.
struct Session {
    // Borrowed: the destructor passes it to the provider again, so the context must outlive the
    // session. That is why the tests close their sessions in an inner block or loop body before
    // calling KRSEC_Uninitialize.
    void* ctx;
    void* s = nullptr;
    Session(void* c, const char* name, uint32_t flags) : ctx(c) {
        uint32_t st = T().KRSEC_TlsSessionCreate(ctx, name, &s, flags);
        EXPECT_EQ(st, 0u) << ErrorText(st);
    }
    ~Session() {
        // Null when creation failed, and then there is nothing to destroy.
        if (s) {
            EXPECT_EQ(T().KRSEC_TlsSessionDestroy(ctx, s), 0u);
        }
    }
    // Feeds the peer's bytes in and replaces out with what must be sent back. out is overwritten
    // on failure as well, so it never keeps bytes of an earlier step. Empty input goes in as
    // length 0 with a null pointer; the const_cast is there because the block type has no const
    // form.
    uint32_t Step(const Bytes& in, Bytes& out) {
        tresk_mem_blk i{static_cast<uint32_t>(in.size()), in.empty() ? nullptr : const_cast<uint8_t*>(in.data())};
        tresk_mem_blk o{};
        uint32_t st = T().KRSEC_TlsSessionHandshake(ctx, s, &i, &o);
        out = T().Take(o);
        return st;
    }
    // Any nonzero status counts as not done, so a real error also looks like an unfinished
    // handshake here; the status of Step tells them apart.
    bool Done() { return T().KRSEC_TlsSessionComplete(ctx, s) == 0; }
    // Empty input is a valid call: it hands out what the session still has to send, and ReadUntil
    // uses it that way.
    Bytes Write(const Bytes& in) {
        tresk_mem_blk i{static_cast<uint32_t>(in.size()), in.empty() ? nullptr : const_cast<uint8_t*>(in.data())};
        tresk_mem_blk o{};
        EXPECT_EQ(T().KRSEC_TlsSessionWrite(ctx, s, &i, &o), 0u);
        return T().Take(o);
    }
    // Returns the raw status, because TRESK_ST_NEED_MORE_DATA is an ordinary result that the
    // callers act on.
    uint32_t Read(const Bytes& in, Bytes& out) {
        tresk_mem_blk i{static_cast<uint32_t>(in.size()), in.empty() ? nullptr : const_cast<uint8_t*>(in.data())};
        tresk_mem_blk o{};
        uint32_t st = T().KRSEC_TlsSessionRead(ctx, s, &i, &o);
        out = T().Take(o);
        return st;
    }
    // Expects a certificate to be there. Where its absence is the point of a test,
    // KRSEC_TlsSessionQuery is called directly.
    Bytes PeerCert() {
        tresk_mem_blk o{};
        EXPECT_EQ(T().KRSEC_TlsSessionQuery(ctx, s, 1, &o), 0u);
        return T().Take(o);
    }
};

// Runs both handshakes in memory; returns the first failing status.
uint32_t Handshake(Session& client, Session& server) {
    Bytes to_server, to_client;
    uint32_t st = client.Step({}, to_server);
    for (int round = 0; st == 0 && round < 20; ++round) {
        // Both sides being done isn't enough, since a last message may still be on its way. In a
        // plain TLS 1.3 run the client is done after round 0 with its final message in to_server;
        // round 1 delivers that to the server, and the check at the top of round 2 returns 0.
        if (client.Done() && server.Done() && to_server.empty() && to_client.empty()) return 0;
        st = server.Step(to_server, to_client);
        to_server.clear();
        if (st != 0) return st;
        st = client.Step(to_client, to_server);
        // Step doesn't empty its input, so a delivered batch must be cleared here, or the check
        // above would take it for one still waiting.
        to_client.clear();
    }
    // A failing client step leaves through the loop condition with its own status. 0xFFFFFFFF
    // means that 20 rounds passed with no error and no finished handshake.
    return st != 0 ? st : 0xFFFFFFFFu;
}

std::string Der(const Bytes& b) { return std::string(b.begin(), b.end()); }

using testfiles::ReadText;

std::string CertDer(const std::string& pem) {
    // One fixed path, overwritten at each call, so two calls must not overlap. The result is
    // compared byte for byte with what PeerCert returns.
    std::string der = TestHome() + "/cert.der";
    EXPECT_EQ(RunShell("openssl x509 -in '" + pem + "' -outform der -out '" + der + "'"), 0);
    return ReadText(der);
}

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // function pointers without checking them for null.
        ASSERT_NE(T().lib, nullptr) << dlerror();
        ASSERT_FALSE(TestPki().empty());
        // These variables change how the provider behaves. They may come from the developer's
        // shell or from an earlier test that stopped at a fatal assertion before its own unsetenv.
        unsetenv("TRESK_INJECT");
        unsetenv("TRESK_TRACE");
    }
};

TEST_F(ProviderTest, ExportsEveryEntryPointAndNothingElse) {
    const char* names[] = {"KRSEC_InitMinimal", "KRSEC_InitializeEx", "KRSEC_Uninitialize", "KRSEC_FreeMem",
                           "KRSEC_GetErrorText", "KRSEC_VerifyCert", "KRSEC_FreeCert", "KRSEC_GetErrorLineEx",
                           "KRSEC_VerifyCertificatePolicy", "KRSEC_ParseCert", "KRSEC_ImportMem",
                           "KRSEC_ParseBasicConstraintsEx", "KRSEC_ParseCrl", "KRSEC_FreeCrl",
                           "KRSEC_VerifyCrlPolicy", "KRSEC_TlsSessionCreate", "KRSEC_TlsSessionDestroy",
                           "KRSEC_TlsSessionHandshake", "KRSEC_TlsSessionComplete", "KRSEC_TlsSessionQuery",
                           "KRSEC_TlsSessionWrite", "KRSEC_TlsSessionRead", "KRSEC_CmsStrDetSignInitMem",
                           "KRSEC_CmsStrDetSignUpdateMem", "KRSEC_CmsStrDetSignFinalMem",
                           "KRSEC_CmsStrDetVerifyInitMem", "KRSEC_CmsStrDetVerifyUpdateMem",
                           "KRSEC_CmsStrDetVerifyFinalMem", "KRSEC_FreeVerifyResult", "KRSEC_StrHashInitMem",
                           "KRSEC_StrHashUpdateMem", "KRSEC_StrHashFinalMem", "KRSEC_QueryRegistryProfileEx",
                           "KRSEC_TlsSessionShutdown"};
    // Looked up by name and not through Tresk, because the list holds entry points that Tresk has
    // no member for, such as KRSEC_VerifyCert.
    for (const char* n : names) EXPECT_NE(dlsym(T().lib, n), nullptr) << n;
    // The mangled name of a C++ function, tresk::SetError, which has to stay hidden. The spelling
    // follows the exact parameter types, so a changed signature would need a new string here.
    EXPECT_EQ(dlsym(T().lib, "_ZN5tresk8SetErrorEPKcS1_iRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"),
              nullptr);
    std::string out = TestHome() + "/nm.txt";
    // grep -v exits with 1 when it prints nothing, which is the wanted outcome; "|| true" keeps
    // that from looking like a failed command. The verdict comes from the file being empty.
    ASSERT_EQ(RunShell("nm -D --defined-only '" ARKEM_TEST_PROVIDER_LIB "' | grep -v ' KRSEC_' > '" + out + "' || true"), 0);
    EXPECT_EQ(ReadText(out), "");
    // An entry point that this provider leaves out says so.
    auto parse = reinterpret_cast<uint32_t (*)(void*, ...)>(dlsym(T().lib, "KRSEC_ParseCert"));
    EXPECT_EQ(parse(nullptr), TRESK_ST_NOT_SUPPORTED);
}

// One pairing of client and server flags, with the name the client expects in the server's
// certificate.
struct TlsCase {
    uint32_t client_flags;
    uint32_t server_flags;
    const char* name;
};

TEST_F(ProviderTest, HandshakeAndDataBothWaysInEveryMode) {
    void* sctx = Context(TestPki() + "/server");
    void* cctx = Context(TestPki() + "/client");
    // Crosses both client flags with an optional and a required client certificate, and uses a
    // host name as well as an IP address as the expected peer name.
    const TlsCase cases[] = {{TRESK_TLS_CLIENT, TRESK_TLS_SERVER, "localhost"},
                             {TRESK_TLS_CLIENT, TRESK_TLS_SERVER_NEED_CERT, "localhost"},
                             {TRESK_TLS_CLIENT_TLS12, TRESK_TLS_SERVER, "127.0.0.1"},
                             {TRESK_TLS_CLIENT_TLS12, TRESK_TLS_SERVER_NEED_CERT, "localhost"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client_flags);
        Session client(cctx, c.name, c.client_flags), server(sctx, nullptr, c.server_flags);
        EXPECT_FALSE(client.Done());
        ASSERT_EQ(Handshake(client, server), 0u) << ErrorText(0) << ErrorPlace().second;
        EXPECT_EQ(Der(client.PeerCert()), CertDer(TestPki() + "/server/cert.pem"));
        // Holds also for the cases that don't require a client certificate: the client's context
        // has one, and it is sent when the server asks.
        EXPECT_EQ(Der(server.PeerCert()), CertDer(TestPki() + "/client/cert.pem"));

        // A record split in two: the first half is kept, only new bytes follow.
        Bytes msg(40000, 'a');
        // 40000 bytes don't fit in one TLS record, which carries at most 16384 bytes of plaintext,
        // so wire holds at least three records. The cut after 10 bytes falls inside the first one:
        // its 5-byte header and a little of its body.
        Bytes wire = client.Write(msg), plain;
        Bytes half(wire.begin(), wire.begin() + 10), rest(wire.begin() + 10, wire.end());
        EXPECT_EQ(server.Read(half, plain), TRESK_ST_NEED_MORE_DATA);
        EXPECT_TRUE(plain.empty());
        // A single call must return the text of all the records at once, joined to the bytes kept
        // from the read before.
        ASSERT_EQ(server.Read(rest, plain), 0u);
        EXPECT_EQ(plain, msg);
        // Nothing buffered: an empty read needs more data.
        EXPECT_EQ(server.Read({}, plain), TRESK_ST_NEED_MORE_DATA);
        Bytes back = server.Write(Bytes{'o', 'k'});
        ASSERT_EQ(client.Read(back, plain), 0u);
        EXPECT_EQ(plain, (Bytes{'o', 'k'}));
        EXPECT_TRUE(client.Write({}).empty());  // nothing pending
    }
    // That the TLS 1.2 flag really limits the version is checked against the
    // openssl tool below.
    T().KRSEC_Uninitialize(sctx);
    T().KRSEC_Uninitialize(cctx);
}

TEST_F(ProviderTest, PeerIsAlwaysVerified) {
    void* sctx = Context(TestPki() + "/server");
    void* cctx = Context(TestPki() + "/client");
    void* rogue = Context(TestPki() + "/rogue");
    void* nokey = Context(TestPki() + "/client", TRESK_INIT_NO_KEY);
    {  // wrong server name
        Session client(cctx, "other.example", TRESK_TLS_CLIENT), server(sctx, nullptr, TRESK_TLS_SERVER);
        EXPECT_EQ(Handshake(client, server), TRESK_ST_TLS_PEER_REJECTED);
        // Read inside the block, before the session destructors make further provider calls that
        // could replace this thread's last error.
        auto place = ErrorPlace();
        EXPECT_EQ(place.first, "KRSEC_TlsSessionHandshake");
        EXPECT_NE(place.second.find("hostname mismatch"), std::string::npos) << place.second;
        EXPECT_EQ(ErrorText(TRESK_ST_TLS_PEER_REJECTED), "Сертификат другой стороны не прошёл проверку");
    }
    {  // a server whose certificate comes from an unknown root
        Session client(cctx, "localhost", TRESK_TLS_CLIENT), server(rogue, nullptr, TRESK_TLS_SERVER);
        EXPECT_EQ(Handshake(client, server), TRESK_ST_TLS_PEER_REJECTED);
    }
    for (uint32_t flags : {TRESK_TLS_SERVER, TRESK_TLS_SERVER_NEED_CERT}) {
        // a client from an unknown root is refused also when no certificate is required
        Session client(rogue, "localhost", TRESK_TLS_CLIENT), server(sctx, nullptr, flags);
        // Just a failure is expected and no exact status, because either side may be the one that
        // reports it: in TLS 1.3 the client can finish its part before the server has judged its
        // certificate.
        EXPECT_NE(Handshake(client, server), 0u);
    }
    {  // no client certificate at all
        Session c1(nokey, "localhost", TRESK_TLS_CLIENT), s1(sctx, nullptr, TRESK_TLS_SERVER_NEED_CERT);
        EXPECT_NE(Handshake(c1, s1), 0u);
        // The same client without a certificate gets through when the server doesn't insist on
        // one. The query afterwards must then say so with TRESK_ST_NO_PEER_CERT and not return an
        // empty success.
        Session c2(nokey, "localhost", TRESK_TLS_CLIENT), s2(sctx, nullptr, TRESK_TLS_SERVER);
        EXPECT_EQ(Handshake(c2, s2), 0u);
        tresk_mem_blk o{};
        EXPECT_EQ(T().KRSEC_TlsSessionQuery(sctx, s2.s, 1, &o), TRESK_ST_NO_PEER_CERT);
    }
    void* s = nullptr;
    // Three refusals at creation, before a handshake can begin: a server without a key, a client
    // without a name to check, and an unaccepted flag value.
    EXPECT_EQ(T().KRSEC_TlsSessionCreate(nokey, nullptr, &s, TRESK_TLS_SERVER), TRESK_ST_NO_KEY);
    EXPECT_EQ(T().KRSEC_TlsSessionCreate(cctx, "", &s, TRESK_TLS_CLIENT), TRESK_ST_BAD_PARAMETER);
    EXPECT_EQ(T().KRSEC_TlsSessionCreate(cctx, "x", &s, 0x02), TRESK_ST_BAD_PARAMETER);
    for (void* c : {sctx, cctx, rogue, nokey}) EXPECT_EQ(T().KRSEC_Uninitialize(c), 0u);
}

TEST_F(ProviderTest, SeveralThreadsShareOneContext) {
    void* sctx = Context(TestPki() + "/server");
    void* cctx = Context(TestPki() + "/client");
    std::vector<std::thread> threads;
    // int and not bool: vector<bool> packs its elements into shared bytes, so threads setting
    // neighbouring elements would race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                // Odd threads use the plain client flag and even ones the TLS 1.2 flag, so both
                // kinds of session run on the shared contexts at the same time.
                Session client(cctx, "localhost", i % 2 ? TRESK_TLS_CLIENT : TRESK_TLS_CLIENT_TLS12);
                Session server(sctx, nullptr, TRESK_TLS_SERVER_NEED_CERT);
                // An early return leaves this thread's element at 0, and the comparison after the
                // joins shows which thread failed.
                if (Handshake(client, server) != 0) return;
                Bytes msg(1000 + i, static_cast<uint8_t>(i)), plain;
                if (server.Read(client.Write(msg), plain) != 0 || plain != msg) return;
            }
            ok[i] = 1;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(8, 1));
    T().KRSEC_Uninitialize(sctx);
    T().KRSEC_Uninitialize(cctx);
}

TEST_F(ProviderTest, ErrorLocationIsKeptPerThread) {
    void* s = nullptr;
    // Leaves an error on the main thread first. The second thread then makes a different one, and
    // reading the main thread's place afterwards must still give this call, not the later one.
    EXPECT_EQ(T().KRSEC_TlsSessionCreate(nullptr, "x", &s, TRESK_TLS_CLIENT), TRESK_ST_BAD_HANDLE);
    std::pair<std::string, std::string> other;
    // Joined in the same statement, so other is fully written before it is read below.
    std::thread([&] {
        void* h = nullptr;
        EXPECT_EQ(T().KRSEC_StrHashInitMem(nullptr, "1.2.3", &h), TRESK_ST_BAD_HANDLE);
        other = ErrorPlace();
    }).join();
    EXPECT_EQ(other.first, "KRSEC_StrHashInitMem");
    EXPECT_EQ(ErrorPlace().first, "KRSEC_TlsSessionCreate");
    // A call that succeeds forgets the last error.
    void* m = nullptr;
    ASSERT_EQ(T().KRSEC_InitMinimal(&m), 0u);
    tresk_mem_blk a{}, b{}, c{};
    uint32_t line = 0;
    EXPECT_EQ(T().KRSEC_GetErrorLineEx(m, &a, &b, &line, &c), TRESK_ST_NO_ERROR_INFO);
    EXPECT_EQ(T().KRSEC_Uninitialize(m), 0u);
    // Texts are CP1251; an unknown status still gets one.
    char raw[4096] = {};
    T().KRSEC_GetErrorText(TRESK_ST_NEED_MORE_DATA, raw, sizeof raw);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xC4u);  // "Д" in CP1251
    EXPECT_EQ(ErrorText(0x12345678), "Неизвестный код ошибки 0x12345678");
    // Filled with 'x' so that the terminator can come only from the call: five bytes hold four
    // characters of text and the zero at index 4.
    char tiny[5] = {'x', 'x', 'x', 'x', 'x'};
    T().KRSEC_GetErrorText(TRESK_ST_NEED_MORE_DATA, tiny, sizeof tiny);
    EXPECT_EQ(tiny[4], '\0');
}

// ---- TLS against the openssl tool ------------------------------------------

int Listener(int& port) {
    // Close-on-exec keeps the socket out of the openssl process that the test starts; a copy held
    // there would keep the port open after the test closes its own.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    // The address was bound with port 0, so the kernel picked a free port; getsockname reads back
    // which one.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// For a server that opens its own port: the listener is closed again, and nothing holds the number
// after the return. The caller starts s_server on it straight away.
int FreePort() {
    int port = 0;
    close(Listener(port));
    return port;
}

Bytes RecvSome(int fd) {
    // Waits up to 10 seconds. A timeout, an error and a closed connection all come back as empty
    // bytes, and callers treat each as the end of the conversation.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return {};
    // Larger than one full TLS record with its overhead. A read may still end in the middle of a
    // record; the session keeps the part until the rest comes.
    uint8_t buf[17408];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

void SendAll(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        // send may accept fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error return instead of a SIGPIPE that would kill the test
        // process. Such an error ends the sending quietly, and the caller notices when it next
        // receives.
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// Drives a handshake over a socket; the client starts with an empty step.
uint32_t HandshakeOn(int fd, Session& s, bool client) {
    Bytes in, out;
    if (client) {
        uint32_t st = s.Step({}, out);
        if (st) return st;
        SendAll(fd, out);
    }
    for (int i = 0; i < 50; ++i) {
        in = RecvSome(fd);
        // 0xFFFFFFFF stands for a peer that went quiet, while 0xFFFFFFFE below stands for 50
        // rounds used up; neither comes from the provider.
        if (in.empty()) return 0xFFFFFFFFu;
        uint32_t st = s.Step(in, out);
        if (st) return st;
        // Sent before asking Done: the step that completes our side can also produce the last
        // message the peer needs.
        SendAll(fd, out);
        if (s.Done()) return 0;
    }
    return 0xFFFFFFFEu;
}

// Reads until the plaintext holds the text or the peer goes quiet.
std::string ReadUntil(int fd, Session& s, const std::string& want) {
    std::string got;
    // Records that came in behind the handshake's last message are already in
    // the session: ask it first, before waiting on the socket.
    bool first = true;
    for (int i = 0; i < 50 && got.find(want) == std::string::npos; ++i) {
        Bytes in = first ? Bytes{} : RecvSome(fd), plain;
        if (!first && in.empty()) break;
        first = false;
        uint32_t st = s.Read(in, plain);
        // Before waiting for more bytes, the empty write sends what the session may owe the peer,
        // so that both sides don't wait for each other. In the first pass, with nothing buffered,
        // this branch leads on to the socket.
        if (st == TRESK_ST_NEED_MORE_DATA) {
            SendAll(fd, s.Write({}));
            continue;
        }
        if (st != 0) break;
        got.append(plain.begin(), plain.end());
    }
    return got;
}

TEST_F(ProviderTest, ServerTalksToOpensslClient) {
    void* sctx = Context(TestPki() + "/server");
    const std::string pki = TestPki();
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        for (uint32_t flags : {TRESK_TLS_SERVER, TRESK_TLS_SERVER_NEED_CERT}) {
            SCOPED_TRACE(std::string(version) + " " + std::to_string(flags));
            int port = 0;
            int lfd = Listener(port);
            std::string out = TestHome() + "/s_client.out";
            // -ign_eof keeps s_client connected after printf has closed its input, so it is still
            // there for the answer. timeout 20 bounds a hang and reports it as exit status 124,
            // which is checked at the end.
            std::string cmd = "printf 'ping\\n' | timeout 20 openssl s_client -quiet -ign_eof " + std::string(version) +
                              " -connect 127.0.0.1:" + std::to_string(port) + " -servername localhost" +
                              " -verify_hostname localhost -verify_return_error -CAfile '" + pki + "/ca.pem'" +
                              " -cert '" + pki + "/client/cert.pem' -key '" + pki + "/client/key.pem' > '" + out +
                              "' 2>&1";
            int rc = -2;
            // RunShell blocks until the tool ends, so it needs its own thread. The socket is
            // already listening, so s_client can connect before accept4 is reached.
            std::thread peer([&] { rc = RunShell(cmd); });
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            {
                Session s(sctx, nullptr, flags);
                ASSERT_EQ(HandshakeOn(fd, s, false), 0u) << ErrorPlace().second;
                EXPECT_EQ(Der(s.PeerCert()), CertDer(pki + "/client/cert.pem"));
                EXPECT_NE(ReadUntil(fd, s, "ping\n").find("ping\n"), std::string::npos);
                Bytes reply = {'p', 'o', 'n', 'g', '\n'};
                SendAll(fd, s.Write(reply));
            }
            // Must come before the join: because of -ign_eof, s_client leaves only when the
            // connection ends.
            shutdown(fd, SHUT_RDWR);
            close(fd);
            close(lfd);
            // rc and the output file are read only after this, once the thread and the tool have
            // finished with them.
            peer.join();
            // The connection ends without a close notification (the provider
            // has no call for it), which s_client reports as its exit status.
            std::string log = ReadText(out);
            EXPECT_NE(log.find("pong"), std::string::npos) << log;
            EXPECT_EQ(log.find("verify error"), std::string::npos) << log;
            EXPECT_NE(rc, 124) << "s_client timed out";
        }
    }
    T().KRSEC_Uninitialize(sctx);
}

TEST_F(ProviderTest, ClientTalksToOpensslServer) {
    void* cctx = Context(TestPki() + "/client");
    const std::string pki = TestPki();
    for (uint32_t flags : {TRESK_TLS_CLIENT, TRESK_TLS_CLIENT_TLS12}) {
        SCOPED_TRACE(flags);
        int port = FreePort();
        std::string out = TestHome() + "/s_server.out";
        // -rev answers every line reversed; -Verify 1 requires our certificate.
        std::string cmd = "timeout 20 openssl s_server -rev -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                          " -cert '" + pki + "/server/cert.pem' -key '" + pki + "/server/key.pem' -CAfile '" + pki +
                          "/ca.pem' -Verify 1 -verify_return_error > '" + out + "' 2>&1";
        int rc = -2;
        std::thread peer([&] { rc = RunShell(cmd); });
        int fd = -1;
        // The server listens once it has started: connects are tried until then.
        for (int i = 0; i < 600 && fd < 0; ++i) {
            // A fresh socket for each attempt, as one whose connect failed isn't reliably usable
            // again. 600 tries with pauses of 50 ms make about 30 seconds at most.
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
                usleep(50000);
            }
        }
        ASSERT_GE(fd, 0);
        {
            Session s(cctx, "localhost", flags);
            ASSERT_EQ(HandshakeOn(fd, s, true), 0u) << ErrorPlace().second;
            EXPECT_EQ(Der(s.PeerCert()), CertDer(pki + "/server/cert.pem"));
            SendAll(fd, s.Write(Bytes{'a', 'r', 'k', 'e', 'm', '\n'}));
            // The server answers "arkem" reversed, so finding "mekra" proves that the text was
            // decrypted there and that the reply was decrypted here.
            EXPECT_NE(ReadUntil(fd, s, "mekra").find("mekra"), std::string::npos);
        }
        close(fd);
        // Returns because -naccept 1 makes the server leave after this one connection; its log is
        // complete from here on.
        peer.join();
        std::string log = ReadText(out);
        // The server's own log names the negotiated version, which shows from outside that the TLS
        // 1.2 flag limits the client and that the plain flag reaches TLS 1.3.
        EXPECT_NE(log.find(flags == TRESK_TLS_CLIENT ? "TLSv1.3" : "TLSv1.2"), std::string::npos) << log;
    }
    T().KRSEC_Uninitialize(cctx);
}

// ---- detached signatures and hashing --------------------------------------

Bytes SignChunks(void* ctx, const std::string& data, size_t chunk) {
    uint8_t params[16] = {8};
    tresk_mem_blk empty{};
    void* state = nullptr;
    // The provider creates the state here, and the later calls get its address. With empty data
    // the loop makes no update, and the signature is finished straight after this call.
    EXPECT_EQ(T().KRSEC_CmsStrDetSignInitMem(ctx, params, &empty, &state), 0u);
    for (size_t off = 0; off < data.size(); off += chunk) {
        size_t n = std::min(chunk, data.size() - off);
        tresk_mem_blk b{static_cast<uint32_t>(n), reinterpret_cast<uint8_t*>(const_cast<char*>(data.data() + off))};
        EXPECT_EQ(T().KRSEC_CmsStrDetSignUpdateMem(ctx, params, &state, &b), 0u);
    }
    tresk_mem_blk sig{};
    EXPECT_EQ(T().KRSEC_CmsStrDetSignFinalMem(ctx, params, &state, &sig), 0u);
    // The final call uses up the state and must clear the caller's pointer, so there is nothing
    // left to free.
    EXPECT_EQ(state, nullptr);
    return T().Take(sig);
}

// Verifies; returns the status and the codes of a failed verification.
uint32_t VerifyChunks(void* ctx, const std::string& data, const Bytes& signature, std::vector<uint32_t>& codes) {
    uint8_t params[80] = {};
    tresk_mem_blk sig{static_cast<uint32_t>(signature.size()), const_cast<uint8_t*>(signature.data())};
    void* state = nullptr;
    // The signature goes in before the data. If it can't be read as one, the function returns here
    // and codes keeps its old contents, so it means something only after a verification that
    // reached the final step.
    uint32_t st = T().KRSEC_CmsStrDetVerifyInitMem(ctx, params, &sig, &state);
    if (st) return st;
    for (size_t off = 0; off < data.size(); off += 1000) {
        size_t n = std::min<size_t>(1000, data.size() - off);
        tresk_mem_blk b{static_cast<uint32_t>(n), reinterpret_cast<uint8_t*>(const_cast<char*>(data.data() + off))};
        EXPECT_EQ(T().KRSEC_CmsStrDetVerifyUpdateMem(ctx, params, &state, &b), 0u);
    }
    tresk_verify_result result{};
    st = T().KRSEC_CmsStrDetVerifyFinalMem(ctx, params, &state, nullptr, &result);
    // Copied before the result is released, since the array belongs to the provider.
    codes.assign(result.codes, result.codes + result.count);
    T().KRSEC_FreeVerifyResult(ctx, &result);
    return st;
}

using testfiles::WriteText;

TEST_F(ProviderTest, DetachedSignaturesAgreeWithOpensslCms) {
    void* ctx = Context(TestPki() + "/client");
    const std::string dir = MakeTempDir("cms");
    std::string data;
    // Line ends of "\r\n", non-ASCII text and a closing zero byte would show a side that treats
    // the content as text or as a C string. The whole comes to 93891 bytes, so chunks of 4096 end
    // in a short one of 3779.
    for (int i = 0; i < 5000; ++i) data += "строка " + std::to_string(i) + "\r\n";
    data.push_back('\0');
    WriteText(dir + "/data", data);

    // Ours, checked by the openssl tool.
    Bytes sig = SignChunks(ctx, data, 4096);
    WriteText(dir + "/ours.p7d", Der(sig));
    std::string check = "openssl cms -verify -binary -inform DER -in '" + dir + "/ours.p7d' -content '" + dir +
                        "/data' -CAfile '" + TestPki() + "/ca.pem' -out /dev/null 2>/dev/null";
    EXPECT_EQ(RunShell(check), 0);
    std::vector<uint32_t> codes;
    EXPECT_EQ(VerifyChunks(ctx, data, sig, codes), 0u);

    // The openssl tool's, checked by us (with and without signed attributes).
    for (const char* extra : {"", "-noattr"}) {
        ASSERT_EQ(RunShell("openssl cms -sign -binary " + std::string(extra) + " -outform DER -in '" + dir +
                           "/data' -signer '" + TestPki() + "/server/cert.pem' -inkey '" + TestPki() +
                           "/server/key.pem' -out '" + dir + "/theirs.p7d'"),
                  0);
        std::string theirs = ReadText(dir + "/theirs.p7d");
        EXPECT_EQ(VerifyChunks(ctx, data, Bytes(theirs.begin(), theirs.end()), codes), 0u) << extra;
        std::string flipped = data;
        // A single flipped bit is enough to change the digest; the length and the signature stay
        // the same.
        flipped[1234] ^= 0x01;
        EXPECT_EQ(VerifyChunks(ctx, flipped, Bytes(theirs.begin(), theirs.end()), codes), TRESK_ST_VERIFY_FAILED);
        // The signer is still trusted and, with attributes, their signature still holds.
        EXPECT_EQ(codes, std::vector<uint32_t>{TRESK_VR_DIGEST_MISMATCH}) << extra;
    }
    // A signer from an unknown root.
    void* rogue = Context(TestPki() + "/rogue");
    // The chunk is larger than the data, so everything goes in with one update. The signature
    // itself is right for this data, which leaves the untrusted signer as the one code expected.
    Bytes rogue_sig = SignChunks(rogue, data, 100000);
    EXPECT_EQ(VerifyChunks(ctx, data, rogue_sig, codes), TRESK_ST_VERIFY_FAILED);
    EXPECT_EQ(codes, std::vector<uint32_t>{TRESK_VR_SIGNER_UNTRUSTED});
    // Empty content signs and verifies; garbage is no signature.
    EXPECT_EQ(VerifyChunks(ctx, "", SignChunks(ctx, "", 10), codes), 0u);
    EXPECT_EQ(VerifyChunks(ctx, data, Bytes{0x30, 0x03, 0x02, 0x01}, codes), TRESK_ST_CMS_FORMAT);
    EXPECT_EQ(VerifyChunks(ctx, data, {}, codes), TRESK_ST_CMS_FORMAT);
    // Without a key nothing can be signed.
    void* nokey = Context(TestPki() + "/client", TRESK_INIT_NO_KEY);
    uint8_t params[16] = {8};
    void* state = nullptr;
    // Refused at the first step, before a state exists, so no final call follows.
    EXPECT_EQ(T().KRSEC_CmsStrDetSignInitMem(nokey, params, nullptr, &state), TRESK_ST_NO_KEY);
    for (void* c : {ctx, rogue, nokey}) T().KRSEC_Uninitialize(c);
}

std::string Hex(const Bytes& b) {
    std::string s;
    // Two digits and the terminator. The width of 2 keeps leading zeros, so 0x0a gives "0a"; empty
    // input gives an empty string, which the injected failure below relies on.
    char x[3];
    for (uint8_t v : b) {
        snprintf(x, sizeof x, "%02x", v);
        s += x;
    }
    return s;
}

std::string Streebog(void* ctx, const std::string& data, size_t chunk, uint32_t* final_status = nullptr) {
    void* h = nullptr;
    EXPECT_EQ(T().KRSEC_StrHashInitMem(ctx, "1.2.643.7.1.1.2.2", &h), 0u);
    // chunk must not be 0, or off would never move. The last piece is shorter where needed: 3000
    // bytes in chunks of 7 make 428 full updates and one of 4 bytes.
    for (size_t off = 0; off < data.size(); off += chunk) {
        size_t n = std::min(chunk, data.size() - off);
        tresk_mem_blk b{static_cast<uint32_t>(n), reinterpret_cast<uint8_t*>(const_cast<char*>(data.data() + off))};
        EXPECT_EQ(T().KRSEC_StrHashUpdateMem(ctx, &h, &b), 0u);
    }
    tresk_mem_blk d{};
    uint32_t st = T().KRSEC_StrHashFinalMem(ctx, &h, &d);
    if (final_status) *final_status = st;
    // Checked whatever the status was: the final call must give up the handle on failure too.
    EXPECT_EQ(h, nullptr);
    return Hex(T().Take(d));
}

TEST_F(ProviderTest, StreebogMatchesRhash) {
    void* ctx = Context(TestPki() + "/client", TRESK_INIT_NO_KEY);
    const std::string dir = MakeTempDir("hash");
    std::string data;
    // 7919 is odd, so its multiples run through all 256 byte values before they repeat, zero bytes
    // included: i = 0 gives 0x00 and i = 1 gives 0xEF.
    for (int i = 0; i < 3000; ++i) data += static_cast<char>((i * 7919) & 0xFF);
    for (const std::string& content : {std::string(), std::string("abc"), data}) {
        WriteText(dir + "/f", content);
        ASSERT_EQ(RunShell("rhash --gost12-256 --simple '" + dir + "/f' | cut -d' ' -f1 > '" + dir + "/h'"), 0);
        std::string want = ReadText(dir + "/h");
        // Drops the line end that cut leaves; 64 hex digits are the 32 bytes of the digest.
        want.resize(64);
        EXPECT_EQ(Streebog(ctx, content, 1000), want);
        // The digest must not depend on how the data is split. Pieces of 7 bytes don't line up
        // with the hash's 64-byte blocks, so the provider has to carry remainders from one update
        // to the next.
        EXPECT_EQ(Streebog(ctx, content, 7), want);
    }
    void* h = nullptr;
    EXPECT_EQ(T().KRSEC_StrHashInitMem(ctx, "1.2.643.2.2.9", &h), TRESK_ST_HASH_ALGORITHM);
    // An injected failure of the final step reports no digest.
    setenv("TRESK_INJECT", "KRSEC_StrHashFinalMem=E0700031", 1);
    uint32_t st = 0;
    EXPECT_EQ(Streebog(ctx, "abc", 10, &st), "");
    EXPECT_EQ(st, TRESK_ST_HASH_FAILED);
    unsetenv("TRESK_INJECT");
    T().KRSEC_Uninitialize(ctx);
}

// ---- profile registry ------------------------------------------------------

TEST_F(ProviderTest, RegistryListsProfilesInCp1251) {
    const std::string reg = MakeTempDir("reg") + "/tresk1.reg";
    // "Основной" in CP1251, then a profile without its directory text.
    WriteText(reg, "# profiles\n\xCE\xF1\xED\xEE\xE2\xED\xEE\xE9|/keys/a|lsp-a|ldap://a\n\nsecond|/keys/b|lsp-b\n"
                   "broken line\n");
    // Root's own list, as the provider requires of it.
    ASSERT_EQ(chmod(reg.c_str(), 0644), 0);
    setenv("TRESK_REGISTRY", reg.c_str(), 1);
    void* m = nullptr;
    ASSERT_EQ(T().KRSEC_InitMinimal(&m), 0u);
    tresk_mem_blk b[4] = {};
    ASSERT_EQ(T().KRSEC_QueryRegistryProfileEx(m, &b[0], &b[1], &b[2], &b[3], 0), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(b[0].data), "\xCE\xF1\xED\xEE\xE2\xED\xEE\xE9");
    EXPECT_STREQ(reinterpret_cast<char*>(b[3].data), "ldap://a");
    // The next query writes over these four pointers, so the buffers must be given back first.
    for (auto& x : b) T().Take(x);
    ASSERT_EQ(T().KRSEC_QueryRegistryProfileEx(m, &b[0], &b[1], &b[2], &b[3], 1), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(b[2].data), "lsp-b");
    EXPECT_EQ(b[3].data, nullptr);
    for (auto& x : b) T().Take(x);
    // A line that can't be parsed is an error of the list, kept apart from
    // TRESK_ST_NO_MORE_PROFILES, which a caller takes as the normal end of its loop.
    EXPECT_EQ(T().KRSEC_QueryRegistryProfileEx(m, &b[0], &b[1], &b[2], &b[3], 2), TRESK_ST_REGISTRY);
    // Rewritten while m stays open: index 1 must now lie past the end, which shows that the list
    // is read again for each query.
    WriteText(reg, "only|p|l|d\n");
    EXPECT_EQ(T().KRSEC_QueryRegistryProfileEx(m, &b[0], &b[1], &b[2], &b[3], 1), TRESK_ST_NO_MORE_PROFILES);
    // A list longer than 1 MiB (64 MiB, nearly all of it a hole) is refused
    // before a line of it is read: a line is held whole.
    ASSERT_EQ(truncate(reg.c_str(), off_t{64} << 20), 0);
    EXPECT_EQ(T().KRSEC_QueryRegistryProfileEx(m, &b[0], &b[1], &b[2], &b[3], 0), TRESK_ST_REGISTRY);
    EXPECT_NE(ErrorPlace().second.find(reg), std::string::npos) << ErrorPlace().second;
    // A list that doesn't exist counts as one without profiles, not as an error.
    setenv("TRESK_REGISTRY", (reg + ".missing").c_str(), 1);
    EXPECT_EQ(T().KRSEC_QueryRegistryProfileEx(m, &b[0], &b[1], &b[2], &b[3], 0), TRESK_ST_NO_MORE_PROFILES);
    unsetenv("TRESK_REGISTRY");
    EXPECT_EQ(T().KRSEC_Uninitialize(m), 0u);
}

TEST_F(ProviderTest, ContextNeedsItsKeyStore) {
    std::string empty = MakeTempDir("nokeys");
    tresk_init_record rec{sizeof(tresk_init_record), 0, empty.c_str(), "", "", nullptr};
    // Starts as a non-null marker, so the null check after the call proves that the provider
    // cleared it on failure.
    void* ctx = reinterpret_cast<void*>(1);
    EXPECT_EQ(T().KRSEC_InitializeEx(1, &rec, &ctx), TRESK_ST_KEY_STORE);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(ErrorPlace().second.find("ca.pem"), std::string::npos);
    rec.text_1 = TestPki().c_str();  // no key folder: the root folder lacks cert.pem/key.pem
    EXPECT_EQ(T().KRSEC_InitializeEx(1, &rec, &ctx), TRESK_ST_KEY_STORE);
    EXPECT_NE(ErrorPlace().second.find("cert.pem"), std::string::npos);
    rec.record_size = 40;
    EXPECT_EQ(T().KRSEC_InitializeEx(1, &rec, &ctx), TRESK_ST_BAD_PARAMETER);
    // The right size is put back first, so that the count of 2 is the one thing left to refuse in
    // the next call.
    rec.record_size = sizeof rec;
    EXPECT_EQ(T().KRSEC_InitializeEx(2, &rec, &ctx), TRESK_ST_BAD_PARAMETER);
    // A key that does not belong to the certificate.
    std::string mixed = MakeTempDir("mixed");
    // The certificate and the key are each valid alone and merely come from different owners.
    // umask 022 keeps the copies closed to the writes of others, so that the mismatch is the
    // reason for the refusal and not the file modes.
    ASSERT_EQ(RunShell("umask 022 && cp '" + TestPki() + "/client/cert.pem' '" + TestPki() + "/client/ca.pem' '" + mixed +
                       "/' && cp '" + TestPki() + "/server/key.pem' '" + mixed + "/'"),
              0);
    rec.text_1 = mixed.c_str();
    EXPECT_EQ(T().KRSEC_InitializeEx(1, &rec, &ctx), TRESK_ST_KEY_STORE);
}

// The stand-in reads its key files through the programs' own door, not by
// path: a key folder another account made in a sticky folder, and a private
// key that others may read, are refused by the stand-in itself, named in
// its error detail.
TEST_F(ProviderTest, TheKeyFolderIsReadThroughTheWalk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a folder of another account";
    const std::string sticky = MakeTempDir("sticky");
    // chmod and not a mode at creation, because the umask would take the write bits away.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string theirs = sticky + "/keys", open_key = MakeTempDir("openkey");
    // Prepares two folders. The first holds a complete key set but belongs to account 65534 along
    // with its files; in the second the owner is right and just the private key's mode, 0644, is
    // wrong.
    ASSERT_EQ(RunShell("mkdir -m 0755 '" + theirs + "' && cp '" + TestPki() + "/rogue/'*.pem '" + theirs +
                       "/' && chown -R 65534:65534 '" + theirs + "' && cp '" + TestPki() + "/server/'*.pem '" +
                       open_key + "/' && chmod 0644 '" + open_key + "/key.pem'"),
              0);
    const struct {
        std::string folder;
        std::string detail;
    } cases[] = {
        {theirs, "Каталог принадлежит другой учетной записи (" + theirs},
        {open_key, open_key + "/key.pem: Файл закрытого ключа доступен другим учетным записям"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        tresk_init_record rec{sizeof(tresk_init_record), 0, c.folder.c_str(), "", "", nullptr};
        void* ctx = reinterpret_cast<void*>(1);
        EXPECT_EQ(T().KRSEC_InitializeEx(1, &rec, &ctx), TRESK_ST_KEY_STORE);
        EXPECT_EQ(ctx, nullptr);
        // The status is the same for both cases, so it is the detail, with the path in it, that
        // shows which rule refused the folder.
        EXPECT_NE(ErrorPlace().second.find(c.detail), std::string::npos) << ErrorPlace().second;
    }
}

}  // namespace

// A path from the environment is a configured path, and what root relies on
// belongs to root: the list of profiles that TRESK_REGISTRY names is taken
// only as root's (or the service's) file that no other account may write,
// on a way of root's; another account's list, or one its group may write, is
// refused naming it, its owner and its mode, and no profile is listed.
TEST_F(ProviderTest, AListOfProfilesThatAnotherAccountMayChangeIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files and folders of another account";
    constexpr uid_t kNobody = 65534;
    // Who owns the folder and the file, the file's mode, and the text that the refusal must
    // contain.
    struct Case {
        const char* what;
        uid_t folder_owner, owner;
        mode_t mode;
        const char* text;  // nullptr: listed
    };
    // The first case keeps all the rules and must be listed; each of the others breaks one, so a
    // refusal can be traced to that rule.
    const Case cases[] = {
        {"root's list", 0, 0, 0644, nullptr},
        {"a user's own list", 0, kNobody, 0644, "владелец: nobody (65534)"},
        {"root's list that its group may write", 0, 0, 0664, "права: 0664"},
        {"a list in a user's folder", kNobody, 0, 0644, "Каталог принадлежит другой учетной записи"},
    };
    void* m = nullptr;
    ASSERT_EQ(T().KRSEC_InitMinimal(&m), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir("reg");
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
        const std::string reg = dir + "/tresk1.reg";
        WriteText(reg, "theirs|/keys/theirs|lsp|ldap\n");
        ASSERT_EQ(chown(reg.c_str(), c.owner, c.owner), 0);
        // Set explicitly, since a usual umask of 022 would turn the wanted 0664 into 0644 and the
        // case would test nothing.
        ASSERT_EQ(chmod(reg.c_str(), c.mode), 0);
        setenv("TRESK_REGISTRY", reg.c_str(), 1);
        tresk_mem_blk b[4] = {};
        const uint32_t st = T().KRSEC_QueryRegistryProfileEx(m, &b[0], &b[1], &b[2], &b[3], 0);
        // Works after a refusal too, when the blocks are still empty. The detail is read after
        // these frees, so the test relies on KRSEC_FreeMem leaving the last error in place.
        for (auto& x : b) T().Take(x);
        if (c.text == nullptr) {
            EXPECT_EQ(st, 0u) << ErrorPlace().second;
            continue;
        }
        EXPECT_EQ(st, TRESK_ST_REGISTRY);
        const std::string detail = ErrorPlace().second;
        // The message must name what is at fault: the folder when the folder has the wrong owner,
        // otherwise the list itself.
        EXPECT_NE(detail.find(c.folder_owner != 0 ? dir : reg), std::string::npos) << detail;
        EXPECT_NE(detail.find(c.text), std::string::npos) << detail;
    }
    unsetenv("TRESK_REGISTRY");
    EXPECT_EQ(T().KRSEC_Uninitialize(m), 0u);
}

// TRESK_TRACE pointed into a folder that everyone may write, where another
// account planted its links or its own file under the name: root appends to
// nothing behind a link (a root-only file stays as it was, no file is made
// where the link leads), to no file with other names and to no other
// account's file. A name free there gets root's own trace.
TEST_F(ProviderTest, ATraceThatAnotherAccountPlantedIsNeverWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: links and files of another account";
    constexpr uid_t kNobody = 65534;
    const std::string vault = MakeTempDir("vault");
    const std::string secret = vault + "/secret";
    WriteText(secret, "root's own bytes");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    // What waits under the trace's name before the provider starts.
    enum Plant { kNothing, kLinkToFile, kLinkToNewFile, kHardLink, kTheirFile };
    const struct {
        const char* what;
        Plant plant;
    } cases[] = {
        {"a free name", kNothing},
        {"another account's link to a root-only file", kLinkToFile},
        {"another account's link to a name free in a root folder", kLinkToNewFile},
        {"a second name of a root-only file", kHardLink},
        {"another account's own file", kTheirFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = MakeTempDir("shared");
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        const std::string trace = shared + "/trace";
        const std::string made = vault + "/made";
        // Removes what an earlier case may have left, so that the check further down speaks of
        // this case alone.
        unlink(made.c_str());
        if (c.plant == kLinkToFile || c.plant == kLinkToNewFile) {
            ASSERT_EQ(symlink((c.plant == kLinkToFile ? secret : made).c_str(), trace.c_str()), 0);
            // lchown changes the link itself; chown would follow it and give away the file it
            // points to.
            ASSERT_EQ(lchown(trace.c_str(), kNobody, kNobody), 0);
        } else if (c.plant == kHardLink) {
            // This name shows root's own file with mode 0600, so neither owner nor mode gives it
            // away; only the count of its names does.
            ASSERT_EQ(link(secret.c_str(), trace.c_str()), 0);
        } else if (c.plant == kTheirFile) {
            WriteText(trace, "");
            ASSERT_EQ(chown(trace.c_str(), kNobody, kNobody), 0);
            // Open to the writes of all, so the permissions wouldn't stop the write; the owner is
            // the reason to leave the file alone.
            ASSERT_EQ(chmod(trace.c_str(), 0666), 0);
        }
        setenv("TRESK_TRACE", trace.c_str(), 1);
        void* m = nullptr;
        // A trace that can't be used must not fail the call itself, so success is expected in all
        // five cases.
        ASSERT_EQ(T().KRSEC_InitMinimal(&m), 0u);
        EXPECT_EQ(T().KRSEC_Uninitialize(m), 0u);
        unsetenv("TRESK_TRACE");
        // Checked in each case, as both the link and the second name lead to this file.
        EXPECT_EQ(ReadText(secret), "root's own bytes");
        EXPECT_NE(access(made.c_str(), F_OK), 0) << "a file was made behind the link";
        if (c.plant == kTheirFile) {
            EXPECT_EQ(ReadText(trace), "") << "root wrote into another account's file";
        }
        if (c.plant == kNothing) {
            // Shows that tracing works at all; without this case a provider that never writes a
            // trace would pass the others.
            EXPECT_NE(ReadText(trace).find("KRSEC_InitMinimal"), std::string::npos);
            struct stat st {};
            // lstat describes the name itself, so a link there couldn't pass off its target's
            // owner and mode as the trace's.
            ASSERT_EQ(lstat(trace.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            // 022 picks the write bits of group and others: a mode of 0644 leaves 0, while 0664
            // would leave 020.
            EXPECT_EQ(st.st_mode & 022, 0u) << "the trace is open to the writes of others";
        }
    }
}
