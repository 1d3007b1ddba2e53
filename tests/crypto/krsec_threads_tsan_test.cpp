// Borrowed copies of two owners in several threads at once, each with its own
// TLS session and its own signature run, on the shared provider contexts.
// Meant for the ThreadSanitizer build as well as the ordinary one.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "arkem_paths.h"
#include "qm_krsec.h"
#include "test_env.h"
#include "test_pki.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Loads the library, connects with the folder as psp and three empty strings, then initialises, in
// that order and before a worker thread starts, so the threads only copy from a finished owner.
struct Owner {
    std::string psp, lsp, ldap, fourth;
    QmKrsec k;
    explicit Owner(const std::string& folder) : psp(folder) {
        k.InitLib();
        k.InitConnect(0, psp, lsp, ldap, fourth);
        k.Initialize();
    }
};

// Failures leave as exceptions, because the thread's lambda catches them and stores the text in
// its own slot of errors.
void Work(Owner& server_owner, Owner& client_owner, const std::string& dir, int id) {
    QmKrsec server, client;
    server_owner.k.CopyKrsec(server);
    client_owner.k.CopyKrsec(client);
    for (int round = 0; round < 3; ++round) {
        server.TlsCreate("", false, round % 2 == 0);
        client.TlsCreate("localhost", round == 1, false);
        Bytes to_server, to_client, none;
        client.TlsHandshake(none, to_server);
        // The client can be complete while its last message still waits in to_server, so that
        // buffer must be empty too before the loop may end.
        for (int i = 0; i < 10 && !(client.TlsComplete() && server.TlsComplete() && to_server.empty()); ++i) {
            server.TlsHandshake(to_server, to_client);
            client.TlsHandshake(to_client, to_server);
        }
        // Length and fill both depend on id: thread 3 sends 5003 bytes of value 3, so bytes mixed
        // in from another thread would show.
        Bytes msg(5000 + id, static_cast<uint8_t>(id)), wire, got;
        client.TlsWrite(msg, wire);
        if (!server.TlsRead(wire, got, false) || got != msg) throw std::runtime_error("data differs");
        Bytes cert;
        server.TlsQuery(1, cert);
        if (cert.empty()) throw std::runtime_error("no client certificate");
        server.TlsDestroy();
        client.TlsDestroy();
    }
    std::string data = dir + "/data" + std::to_string(id), sig = data + ".p7d";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is signed.
    std::ofstream(data) << std::string(100000 + id, 'x');
    client.SignFileDetached(data, sig, 4096);
    Bytes digest;
    server.VerifyFileDetached(data, sig, 4096, digest);
    if (digest.size() != 32) throw std::runtime_error("no digest");
}

TEST(KrsecThreads, CopiesShareTheContextsSafely) {
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    ASSERT_FALSE(TestPki().empty());
    Owner server(TestPki() + "/server"), client(TestPki() + "/client");
    const std::string dir = MakeTempDir("threads");
    std::atomic<int> done{0};
    // Sized before the threads start: each writes its own element, so no lock is needed.
    std::vector<std::string> errors(6);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            try {
                Work(server, client, dir, i);
                ++done;
            } catch (const QmErr& e) {
                errors[i] = e.GetString();
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    // Joining comes first, since errors is read and the owners are destroyed afterwards.
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 6);
    for (const auto& e : errors) EXPECT_EQ(e, "");
}

}  // namespace
