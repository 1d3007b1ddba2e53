// Provider stand-in: TLS sessions over a memory BIO for the input and an
// output buffer that is handed out whole. The caller moves the bytes between
// the session and the network; the session never touches a socket. The peer
// is always verified against the context's trusted roots.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tresk_internal.h"

namespace tresk {
namespace {

// The bytes the engine wants sent collect in one malloc'd buffer that the
// caller then gets as its block, as it stands: no copy out of a memory BIO.
struct OutSink {
    uint8_t* data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    ~OutSink() { free(data); }

    bool Reserve(size_t want) {
        if (want <= cap) return true;
        auto* bigger = static_cast<uint8_t*>(realloc(data, want));
        if (bigger == nullptr) return false;
        data = bigger;
        cap = want;
        return true;
    }
};

int SinkWrite(BIO* bio, const char* buf, int n) {
    auto* sink = static_cast<OutSink*>(BIO_get_data(bio));
    if (n <= 0) return 0;
    size_t need = sink->len + static_cast<size_t>(n);
    if (need > sink->cap && !sink->Reserve(std::max(need, sink->cap * 2))) return -1;
    memcpy(sink->data + sink->len, buf, static_cast<size_t>(n));
    sink->len = need;
    return n;
}

long SinkCtrl(BIO* bio, int cmd, long, void*) {
    auto* sink = static_cast<OutSink*>(BIO_get_data(bio));
    switch (cmd) {
        case BIO_CTRL_PENDING:
        case BIO_CTRL_WPENDING:
            return static_cast<long>(sink->len);
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

int SinkCreate(BIO* bio) {
    BIO_set_data(bio, new (std::nothrow) OutSink());
    BIO_set_init(bio, BIO_get_data(bio) != nullptr);
    return BIO_get_data(bio) != nullptr ? 1 : 0;
}

int SinkDestroy(BIO* bio) {
    delete static_cast<OutSink*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* SinkMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tresk output");
        if (m != nullptr) {
            BIO_meth_set_write(m, SinkWrite);
            BIO_meth_set_ctrl(m, SinkCtrl);
            BIO_meth_set_create(m, SinkCreate);
            BIO_meth_set_destroy(m, SinkDestroy);
        }
        return m;
    }();
    return method;
}

struct Session {
    uint32_t magic = 0x544C5331u;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // bytes from the network, read by the engine
    BIO* out = nullptr;  // bytes the engine wants sent (an OutSink)
    bool server = false;
    // A read that failed after it had plaintext to hand out: the plaintext
    // goes first, the failure with every read after it.
    uint32_t held_status = 0;
    std::string held_detail;
    ~Session() {
        SSL_free(ssl);  // frees both BIOs
        magic = 0;
    }
    OutSink& Sink() { return *static_cast<OutSink*>(BIO_get_data(out)); }
};

Session* AsSession(void* session) {
    auto* s = static_cast<Session*>(session);
    return (s != nullptr && s->magic == 0x544C5331u) ? s : nullptr;
}

// The session of an entry point that hands out a block, or null when either
// is missing; the block starts empty, so a failing call leaves nothing in it.
Session* SessionWithBlock(void* session, tresk_mem_blk* out) {
    Session* s = AsSession(session);
    if (s == nullptr || out == nullptr) return nullptr;
    out->len = 0;
    out->data = nullptr;
    return s;
}

uint32_t Feed(Session* s, const tresk_mem_blk* in) {
    if (in == nullptr || in->len == 0 || in->data == nullptr) return 0;
    int n = BIO_write(s->in, in->data, static_cast<int>(in->len));
    return n == static_cast<int>(in->len) ? 0 : TRESK_ST_NO_MEMORY;
}

// The pending output becomes the caller's block as it is; the session
// starts a new buffer.
uint32_t Drain(Session* s, tresk_mem_blk* out) {
    OutSink& sink = s->Sink();
    if (sink.len == 0) return 0;
    if (sink.len > UINT32_MAX) return TRESK_ST_NO_MEMORY;
    out->data = sink.data;
    out->len = static_cast<uint32_t>(sink.len);
    sink.data = nullptr;
    sink.len = sink.cap = 0;
    return 0;
}

// The largest plaintext of one record. Plaintext never exceeds the
// ciphertext it comes from: what waits in the input BIO, what the engine
// already decrypted, and at most one record it holds half-read.
constexpr size_t kMaxRecordPlain = 16384;

// Status and detail of a failed SSL call.
uint32_t Failure(Session* s, int ret, std::string& detail) {
    int code = SSL_get_error(s->ssl, ret);
    long verify = SSL_get_verify_result(s->ssl);
    std::string engine = OpensslDetail();
    if (code == SSL_ERROR_ZERO_RETURN) {
        detail = "получено уведомление о закрытии";
        return TRESK_ST_TLS_CLOSED;
    }
    if (verify != X509_V_OK) {
        detail = std::string("проверка сертификата: ") + X509_verify_cert_error_string(verify);
        if (!engine.empty()) detail += "; " + engine;
        return TRESK_ST_TLS_PEER_REJECTED;
    }
    detail = engine.empty() ? "SSL_get_error " + std::to_string(code) : engine;
    if (engine.find("peer did not return a certificate") != std::string::npos ||
        engine.find("certificate required") != std::string::npos) {
        return TRESK_ST_NO_PEER_CERT;
    }
    if (engine.find("alert") != std::string::npos && engine.find("certificate") != std::string::npos) {
        return TRESK_ST_TLS_PEER_REJECTED;
    }
    return TRESK_ST_TLS_FAILED;
}

SSL_CTX* NewCtx(Context* ctx, const SSL_METHOD* method, std::string& detail) {
    SSL_CTX* c = SSL_CTX_new(method);
    if (c == nullptr) {
        detail = OpensslDetail();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_cert_store(c, ctx->store);
    X509_STORE_up_ref(ctx->store);
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    if (ctx->cert != nullptr) {
        if (SSL_CTX_use_certificate(c, ctx->cert) != 1 || SSL_CTX_use_PrivateKey(c, ctx->key) != 1) {
            detail = OpensslDetail();
            SSL_CTX_free(c);
            return nullptr;
        }
        // add1 takes a reference of its own; the context keeps the chain.
        for (int i = 0; i < sk_X509_num(ctx->chain); ++i) SSL_CTX_add1_chain_cert(c, sk_X509_value(ctx->chain, i));
    }
    return c;
}

}  // namespace

uint32_t MakeTlsContexts(Context* ctx, std::string& detail) {
    ctx->client_ctx = NewCtx(ctx, TLS_client_method(), detail);
    if (ctx->client_ctx == nullptr) return TRESK_ST_KEY_STORE;
    ctx->server_ctx = NewCtx(ctx, TLS_server_method(), detail);
    if (ctx->server_ctx == nullptr) return TRESK_ST_KEY_STORE;
    return 0;
}

}  // namespace tresk

using namespace tresk;

extern "C" {

uint32_t KRSEC_TlsSessionCreate(void* context, const char* server_name, void** session, uint32_t flags) {
    if (uint32_t st = Enter(__func__)) return st;
    char note[16];
    snprintf(note, sizeof note, "0x%02X", flags);
    Trace("flags", note);
    Context* ctx = AsContext(context, __func__, __FILE__, __LINE__);
    if (ctx == nullptr) return TRESK_ST_BAD_HANDLE;
    if (session == nullptr) TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "session == NULL");
    bool client = flags == TRESK_TLS_CLIENT || flags == TRESK_TLS_CLIENT_TLS12;
    bool server = flags == TRESK_TLS_SERVER || flags == TRESK_TLS_SERVER_NEED_CERT;
    if (!client && !server) TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "неизвестные флаги сессии " + std::to_string(flags));
    if (client && (server_name == nullptr || server_name[0] == '\0')) {
        TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "клиенту не задано имя сервера");
    }
    if (server && ctx->key == nullptr) TRESK_FAIL(TRESK_ST_NO_KEY, "серверу нужен сертификат с ключом");

    auto* s = new (std::nothrow) Session();
    if (s == nullptr) TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
    s->server = server;
    s->ssl = SSL_new(server ? ctx->server_ctx : ctx->client_ctx);
    s->in = BIO_new(BIO_s_mem());
    s->out = SinkMethod() != nullptr ? BIO_new(SinkMethod()) : nullptr;
    if (s->ssl == nullptr || s->in == nullptr || s->out == nullptr) {
        BIO_free(s->in);
        BIO_free(s->out);
        s->in = s->out = nullptr;
        delete s;
        TRESK_FAIL(TRESK_ST_NO_MEMORY, OpensslDetail());
    }
    BIO_set_mem_eof_return(s->in, -1);  // an empty input means "wait", not end of stream
    SSL_set_bio(s->ssl, s->in, s->out);
    bool ok = true;
    if (client) {
        SSL_set_connect_state(s->ssl);
        SSL_set_verify(s->ssl, SSL_VERIFY_PEER, nullptr);
        if (flags == TRESK_TLS_CLIENT_TLS12) ok = SSL_set_max_proto_version(s->ssl, TLS1_2_VERSION) == 1;
        // The server's name is checked against its certificate; an address
        // text is checked against the certificate's IP entries.
        unsigned char addr[16];
        bool is_ip = inet_pton(AF_INET, server_name, addr) == 1 || inet_pton(AF_INET6, server_name, addr) == 1;
        if (is_ip) {
            ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), server_name) == 1;
        } else {
            ok = ok && SSL_set_tlsext_host_name(s->ssl, server_name) == 1 && SSL_set1_host(s->ssl, server_name) == 1;
        }
    } else {
        SSL_set_accept_state(s->ssl);
        // A client certificate is always asked for and checked when given;
        // 0x18 also refuses a client without one.
        int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
        if (flags == TRESK_TLS_SERVER_NEED_CERT) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_set_verify(s->ssl, mode, nullptr);
    }
    if (!ok) {
        std::string detail = OpensslDetail();
        delete s;
        TRESK_FAIL(TRESK_ST_BAD_PARAMETER, detail);
    }
    *session = s;
    return 0;
}

uint32_t KRSEC_TlsSessionDestroy(void* context, void* session) {
    if (uint32_t st = Enter(__func__)) return st;
    Session* s = AsSession(session);
    if (s == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "сессия не задана");
    delete s;
    return 0;
}

uint32_t KRSEC_TlsSessionHandshake(void* context, void* session, const tresk_mem_blk* in, tresk_mem_blk* out) {
    if (uint32_t st = Enter(__func__)) return st;
    Session* s = SessionWithBlock(session, out);
    if (s == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "сессия не задана");
    if (uint32_t st = Feed(s, in)) TRESK_FAIL(st, "");
    int ret = SSL_do_handshake(s->ssl);
    if (ret != 1) {
        int code = SSL_get_error(s->ssl, ret);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            std::string detail;
            uint32_t st = Failure(s, ret, detail);
            TRESK_FAIL(st, detail);
        }
    }
    if (uint32_t st = Drain(s, out)) TRESK_FAIL(st, "");
    return 0;
}

uint32_t KRSEC_TlsSessionComplete(void* context, void* session) {
    if (uint32_t st = Enter(__func__)) return st;
    Session* s = AsSession(session);
    if (s == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "сессия не задана");
    if (SSL_is_init_finished(s->ssl) && BIO_ctrl_pending(s->out) == 0) return 0;
    return TRESK_ST_TLS_INCOMPLETE;
}

uint32_t KRSEC_TlsSessionQuery(void* context, void* session, uint32_t kind, tresk_mem_blk* out) {
    if (uint32_t st = Enter(__func__)) return st;
    Session* s = SessionWithBlock(session, out);
    if (s == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "сессия не задана");
    if (kind != 1) TRESK_FAIL(TRESK_ST_NOT_SUPPORTED, "вид запроса " + std::to_string(kind));
    if (!SSL_is_init_finished(s->ssl)) TRESK_FAIL(TRESK_ST_TLS_STATE, "установление соединения не завершено");
    X509* peer = SSL_get0_peer_certificate(s->ssl);
    if (peer == nullptr) TRESK_FAIL(TRESK_ST_NO_PEER_CERT, "");
    unsigned char* der = nullptr;
    int len = i2d_X509(peer, &der);
    if (len <= 0) TRESK_FAIL(TRESK_ST_TLS_FAILED, OpensslDetail());
    uint32_t st = FillBlock(out, der, static_cast<size_t>(len));
    OPENSSL_free(der);
    if (st != 0) TRESK_FAIL(st, "");
    return 0;
}

uint32_t KRSEC_TlsSessionWrite(void* context, void* session, const tresk_mem_blk* in, tresk_mem_blk* out) {
    if (uint32_t st = Enter(__func__)) return st;
    Session* s = SessionWithBlock(session, out);
    if (s == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "сессия не задана");
    if (in != nullptr && in->len > 0 && in->data != nullptr) {
        if (!SSL_is_init_finished(s->ssl)) TRESK_FAIL(TRESK_ST_TLS_STATE, "установление соединения не завершено");
        // Room for the records of the whole input at once: full records of
        // plaintext, each with its header, type byte and tag.
        size_t records = in->len / kMaxRecordPlain + 1;
        if (!s->Sink().Reserve(s->Sink().len + in->len + records * 64 + 512)) TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
        size_t written = 0;
        // The output buffer takes everything, so one call writes all the records.
        if (SSL_write_ex(s->ssl, in->data, in->len, &written) != 1 || written != in->len) {
            std::string detail;
            uint32_t st = Failure(s, 0, detail);
            TRESK_FAIL(st, detail);
        }
    }
    if (uint32_t st = Drain(s, out)) TRESK_FAIL(st, "");
    return 0;
}

uint32_t KRSEC_TlsSessionRead(void* context, void* session, const tresk_mem_blk* in, tresk_mem_blk* out) {
    if (uint32_t st = Enter(__func__)) return st;
    Session* s = SessionWithBlock(session, out);
    if (s == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "сессия не задана");
    if (s->held_status != 0) TRESK_FAIL(s->held_status, s->held_detail);
    if (uint32_t st = Feed(s, in)) TRESK_FAIL(st, "");
    // Nothing fed, nothing held and no close to report: the caller only asks
    // whether a record is left over, and the answer costs no buffer.
    if (BIO_ctrl_pending(s->in) == 0 && SSL_has_pending(s->ssl) == 0 &&
        (SSL_get_shutdown(s->ssl) & SSL_RECEIVED_SHUTDOWN) == 0) {
        return TRESK_ST_NEED_MORE_DATA;
    }
    // The plaintext of complete records is handed out at once, decrypted
    // straight into the block, up to the end of the peer's write: the first
    // record shorter than the largest. A record after it (the peer's next
    // message may come in the same piece) stays in the session for the next
    // call, as does an incomplete record.
    size_t cap = BIO_ctrl_pending(s->in) + static_cast<size_t>(SSL_pending(s->ssl)) + kMaxRecordPlain;
    auto* plain = static_cast<uint8_t*>(malloc(cap));
    if (plain == nullptr) TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
    size_t len = 0;
    for (;;) {
        if (cap - len < kMaxRecordPlain) {
            // Room for a whole record, so that one read takes one record.
            auto* bigger = static_cast<uint8_t*>(realloc(plain, cap + kMaxRecordPlain));
            if (bigger == nullptr) {
                free(plain);
                TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
            }
            plain = bigger;
            cap += kMaxRecordPlain;
        }
        size_t n = 0;
        int ret = SSL_read_ex(s->ssl, plain + len, cap - len, &n);
        if (ret == 1) {
            len += n;
            if (n < kMaxRecordPlain) break;
            continue;
        }
        int code = SSL_get_error(s->ssl, ret);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) break;
        std::string detail;
        uint32_t st = Failure(s, ret, detail);
        if (len > 0) {
            // Data first: the close, or a record that failed its check,
            // comes with the next call.
            s->held_status = st;
            s->held_detail = detail;
            break;
        }
        free(plain);
        TRESK_FAIL(st, detail);
    }
    if (len == 0 || len > UINT32_MAX) {
        free(plain);
        if (len == 0) return TRESK_ST_NEED_MORE_DATA;
        TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
    }
    out->data = plain;
    out->len = static_cast<uint32_t>(len);
    return 0;
}

uint32_t KRSEC_TlsSessionShutdown(void* context, void* session, tresk_mem_blk* out) {
    if (uint32_t st = Enter(__func__)) return st;
    Session* s = SessionWithBlock(session, out);
    if (s == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "сессия не задана");
    // Only a finished handshake has keys to protect the notice with, and a
    // notice goes out once; a session that failed writes nothing more.
    if (SSL_is_init_finished(s->ssl) && (SSL_get_shutdown(s->ssl) & SSL_SENT_SHUTDOWN) == 0) {
        ERR_clear_error();
        SSL_shutdown(s->ssl);
        ERR_clear_error();
    }
    if (uint32_t st = Drain(s, out)) TRESK_FAIL(st, "");
    return 0;
}

}  // extern "C"
