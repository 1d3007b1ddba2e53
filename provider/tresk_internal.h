#pragma once
// Inner parts of the provider stand-in shared by its source files.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "tresk1.h"

namespace tresk {

enum class Kind : uint32_t { minimal = 0x4D494E31u, context = 0x43545831u };

struct Handle {
    Kind kind;
};

struct Minimal : Handle {
    Minimal() { kind = Kind::minimal; }
};

// A full context: the key store of one crypto profile. Read-only after
// KRSEC_InitializeEx, so any number of threads may use it at once.
struct Context : Handle {
    Context() { kind = Kind::context; }
    ~Context();
    X509_STORE* store = nullptr;         // trusted roots (ca.pem)
    X509* cert = nullptr;                // own leaf certificate, null without key
    STACK_OF(X509)* chain = nullptr;     // certificates after the leaf in cert.pem
    EVP_PKEY* key = nullptr;             // own private key, null without key
    SSL_CTX* client_ctx = nullptr;
    SSL_CTX* server_ctx = nullptr;
};

// Validates a context handle; records an error and returns null when it is
// not one.
Context* AsContext(void* handle, const char* function, const char* file, int line);

// The last error of the calling thread: where it happened and what the
// engine underneath said.
void SetError(const char* function, const char* file, int line, const std::string& detail);
// Detail text from the OpenSSL error queue of this thread (emptied).
std::string OpensslDetail();
// Starts an entry point: clears the thread's error location, writes the
// trace line and answers an injected status (0 when none).
uint32_t Enter(const char* function);
// Writes one line to the call trace (TRESK_TRACE names its file), for tests.
void Trace(const char* function, const std::string& note = std::string());

// Copies bytes into a block that KRSEC_FreeMem releases.
uint32_t FillBlock(tresk_mem_blk* block, const void* data, size_t len);

void InitEngines();

}  // namespace tresk

#define TRESK_FAIL(status, detail)                    \
    do {                                              \
        tresk::SetError(__func__, __FILE__, __LINE__, (detail)); \
        return (status);                              \
    } while (0)
