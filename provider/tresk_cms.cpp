// Provider stand-in: detached CMS signatures made and checked in a stream
// (init, one update per chunk, final), and streamed hashing.
#include <gcrypt.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <new>
#include <vector>

#include "tresk_internal.h"

namespace tresk {
namespace {

// Tags that tell the three kinds of state apart behind the caller's void*. A hash state given to a
// signing call shows 0x48534831 where 0x53474E31 is wanted and is refused.
constexpr uint32_t kSignMagic = 0x53474E31u;
constexpr uint32_t kVerifyMagic = 0x56524631u;
constexpr uint32_t kHashMagic = 0x48534831u;

// A signature being made. It owns both pointers, and since the OpenSSL free functions accept null,
// a half-built state can simply be deleted.
struct SignState {
    uint32_t magic = kSignMagic;
    CMS_ContentInfo* cms = nullptr;
    BIO* data = nullptr;  // digest BIOs over a sink; the content goes nowhere
    ~SignState() {
        BIO_free_all(data);
        CMS_ContentInfo_free(cms);
        magic = 0;
    }
};

struct VerifyState {
    uint32_t magic = kVerifyMagic;
    // Borrowed, not freed here: the final call checks certificate paths against this context's
    // store, so the context must outlive the state.
    Context* ctx = nullptr;
    CMS_ContentInfo* cms = nullptr;
    BIO* chain = nullptr;  // one digest BIO per signer over a sink
    ~VerifyState() {
        BIO_free_all(chain);
        CMS_ContentInfo_free(cms);
        magic = 0;
    }
};

struct HashState {
    uint32_t magic = kHashMagic;
    gcry_md_hd_t md = nullptr;
    // Kept because reading the digest and asking for its length both need the algorithm again.
    int algo = 0;
    ~HashState() {
        gcry_md_close(md);
        magic = 0;
    }
};

// Gives the state behind the caller's pointer, or null when the pointer is null, holds nothing or
// holds a state of another kind. Callers turn null into TRESK_ST_BAD_HANDLE, and a state of
// another kind stays open.
template <class State>
State* AsState(void** state, uint32_t magic) {
    if (state == nullptr || *state == nullptr) return nullptr;
    auto* s = static_cast<State*>(*state);
    return s->magic == magic ? s : nullptr;
}

// Takes a state already accepted by AsState. Nulling the caller's variable makes a later call with
// it end in TRESK_ST_BAD_HANDLE instead of reaching freed memory.
template <class State>
void CloseState(void** state) {
    delete static_cast<State*>(*state);
    *state = nullptr;
}

// Enter for a call on an open state: an injected failure closes the state,
// as a real failure of that call does.
template <class State>
uint32_t EnterOnState(const char* function, void** state, uint32_t magic) {
    uint32_t st = Enter(function);
    // The kind is checked before closing, so an injected status cannot delete a state as the wrong
    // type.
    if (st != 0 && AsState<State>(state, magic) != nullptr) CloseState<State>(state);
    return st;
}

// A missing or empty chunk counts as written; a length without data, or a short write, is a
// failure. The missing-data case leaves nothing in OpenSSL's error queue, so the detail may be
// empty.
bool WriteAll(BIO* bio, const tresk_mem_blk* chunk) {
    if (chunk == nullptr || chunk->len == 0) return true;
    if (chunk->data == nullptr) return false;
    size_t written = 0;
    return BIO_write_ex(bio, chunk->data, chunk->len, &written) == 1 && written == chunk->len;
}

// Checks every signer: the signed attributes, the content digest and the
// signer's certificate path to a trusted root, for the purpose of signing
// e-mail (OpenSSL's "smime_sign": a key usage, when the certificate names
// any, that allows digital signatures or non-repudiation; an extended key
// usage, when it names any, that holds e-mail protection, in the chain's CA
// certificates as well). Returns the codes of what failed; why gets
// OpenSSL's own reason for each.
std::vector<uint32_t> CheckSigners(VerifyState* v, std::string& why) {
    std::vector<uint32_t> codes;
    auto tell = [&why](const char* what, const std::string& reason) {
        // Without a reason the text is skipped, but the code pushed beside it still counts as a
        // failure.
        if (reason.empty()) return;
        if (!why.empty()) why += "; ";
        why += std::string(what) + ": " + reason;
    };
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(v->cms);
    // Without this test a signature with no signers would skip the loop and come back with no
    // codes, which the final call takes for success. The count is -1 for a null list, hence "<=
    // 0".
    if (sk_CMS_SignerInfo_num(signers) <= 0) {
        codes.push_back(TRESK_VR_NO_SIGNER_CERT);
        return codes;
    }
    // Matches signers with the certificates carried in the signature. A failure here is not final:
    // a signer left without a certificate is reported in the loop, and the cleared queue keeps
    // this error out of later details.
    if (CMS_set1_signers_certs(v->cms, nullptr, 0) <= 0) ERR_clear_error();
    // These certificates only help to build a path and give no trust by themselves. The list holds
    // its own references, released after the loop.
    STACK_OF(X509)* untrusted = CMS_get1_certs(v->cms);
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
        X509* signer = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
        if (signer == nullptr) {
            codes.push_back(TRESK_VR_NO_SIGNER_CERT);
            tell("подписант", "сертификат не найден в подписи");
            continue;
        }
        X509_STORE_CTX* sctx = X509_STORE_CTX_new();
        bool trusted = sctx != nullptr && X509_STORE_CTX_init(sctx, v->ctx->store, signer, untrusted) == 1 &&
                       X509_STORE_CTX_set_default(sctx, "smime_sign") == 1 && X509_verify_cert(sctx) == 1;
        // An untrusted certificate does not end the checks of this signer: the signature and the
        // digest are still examined, so the caller gets all the faults at once.
        if (!trusted) {
            codes.push_back(TRESK_VR_SIGNER_UNTRUSTED);
            tell("сертификат подписанта",
                 sctx != nullptr ? X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx)) : "нет памяти");
        }
        X509_STORE_CTX_free(sctx);
        // Errors left by the path check would otherwise show up as the reason of the next one.
        ERR_clear_error();
        // With signed attributes the signature value covers them, and it is checked here. Without
        // them the count is negative and the value covers the content itself, which
        // CMS_SignerInfo_verify_content checks.
        if (CMS_signed_get_attr_count(si) >= 0 && CMS_SignerInfo_verify(si) != 1) {
            codes.push_back(TRESK_VR_BAD_SIGNATURE);
            tell("подпись атрибутов", OpensslDetail());
        }
        // Uses the digest gathered in the chain by the updates. With signed attributes it is
        // compared with the digest they name, so content altered after signing gives
        // TRESK_VR_DIGEST_MISMATCH while the attributes still verify.
        if (CMS_SignerInfo_verify_content(si, v->chain) != 1) {
            codes.push_back(TRESK_VR_DIGEST_MISMATCH);
            tell("хэш данных", OpensslDetail());
        }
    }
    sk_X509_pop_free(untrusted, X509_free);
    ERR_clear_error();
    return codes;
}

}  // namespace
}  // namespace tresk

using namespace tresk;

extern "C" {

uint32_t KRSEC_CmsStrDetSignInitMem(void* context, void* parameters, const tresk_mem_blk* unused, void** state) {
    if (uint32_t st = Enter(__func__)) return st;
    Context* ctx = AsContext(context, __func__, __FILE__, __LINE__);
    // AsContext has already recorded the error, so the status is returned without TRESK_FAIL.
    if (ctx == nullptr) return TRESK_ST_BAD_HANDLE;
    if (state == nullptr) TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "state == NULL");
    *state = nullptr;
    if (ctx->key == nullptr) TRESK_FAIL(TRESK_ST_NO_KEY, "контекст создан без ключа");
    auto* s = new (std::nothrow) SignState();
    if (s == nullptr) TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
    // CMS_BINARY keeps line ends as they are, CMS_DETACHED leaves the content out of the result,
    // and CMS_STREAM puts the signing off until the final call, since no content has arrived yet.
    s->cms = CMS_sign(ctx->cert, ctx->key, ctx->chain, nullptr, CMS_BINARY | CMS_DETACHED | CMS_STREAM);
    if (s->cms != nullptr) s->data = CMS_dataInit(s->cms, nullptr);
    if (s->cms == nullptr || s->data == nullptr) {
        std::string detail = OpensslDetail();
        delete s;
        TRESK_FAIL(TRESK_ST_CMS_FAILED, detail);
    }
    *state = s;
    return 0;
}

// Feeds one chunk to the digests. A failed write closes the state, so the caller has to start
// again from init.
uint32_t KRSEC_CmsStrDetSignUpdateMem(void* context, void* parameters, void** state, const tresk_mem_blk* chunk) {
    if (uint32_t st = EnterOnState<SignState>(__func__, state, kSignMagic)) return st;
    SignState* s = AsState<SignState>(state, kSignMagic);
    if (s == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "состояние подписи не задано");
    if (!WriteAll(s->data, chunk)) {
        std::string detail = OpensslDetail();
        CloseState<SignState>(state);
        TRESK_FAIL(TRESK_ST_CMS_FAILED, detail);
    }
    return 0;
}

uint32_t KRSEC_CmsStrDetSignFinalMem(void* context, void* parameters, void** state, tresk_mem_blk* signature) {
    if (uint32_t st = EnterOnState<SignState>(__func__, state, kSignMagic)) return st;
    SignState* s = AsState<SignState>(state, kSignMagic);
    if (s == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "состояние подписи не задано");
    // Emptied before the work, so that a failure below does not leave an old pointer for the
    // caller to free.
    if (signature != nullptr) {
        signature->len = 0;
        signature->data = nullptr;
    }
    uint32_t st = 0;
    std::string detail;
    BIO* der = BIO_new(BIO_s_mem());
    // The order matters: CMS_dataFinal completes the digests and signs, and only then is there a
    // finished structure to write as DER.
    if (der == nullptr || CMS_dataFinal(s->cms, s->data) != 1 || i2d_CMS_bio(der, s->cms) != 1) {
        st = TRESK_ST_CMS_FAILED;
        detail = OpensslDetail();
    } else if (signature != nullptr) {
        BUF_MEM* mem = nullptr;
        BIO_get_mem_ptr(der, &mem);
        // Copied, because the bytes belong to the memory BIO freed just below.
        st = FillBlock(signature, mem->data, mem->length);
    }
    BIO_free(der);
    CloseState<SignState>(state);
    if (st != 0) TRESK_FAIL(st, detail);
    return 0;
}

uint32_t KRSEC_CmsStrDetVerifyInitMem(void* context, void* parameters, const tresk_mem_blk* signature,
                                      void** state) {
    if (uint32_t st = Enter(__func__)) return st;
    Context* ctx = AsContext(context, __func__, __FILE__, __LINE__);
    if (ctx == nullptr) return TRESK_ST_BAD_HANDLE;
    if (state == nullptr) TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "state == NULL");
    *state = nullptr;
    if (signature == nullptr || signature->len == 0 || signature->data == nullptr) {
        TRESK_FAIL(TRESK_ST_CMS_FORMAT, "подпись пуста");
    }
    auto* v = new (std::nothrow) VerifyState();
    if (v == nullptr) TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
    v->ctx = ctx;
    // d2i moves the pointer it is given past what it read, so it gets a copy and the caller's
    // block stays unchanged.
    const unsigned char* p = signature->data;
    v->cms = d2i_CMS_ContentInfo(nullptr, &p, signature->len);
    // Refuses, in this order, what does not parse, what is not SignedData, and a signature that
    // carries its own content. Only the first case has an OpenSSL reason to report.
    if (v->cms == nullptr || OBJ_obj2nid(CMS_get0_type(v->cms)) != NID_pkcs7_signed || !CMS_is_detached(v->cms)) {
        std::string detail = v->cms == nullptr ? OpensslDetail() : "это не отсоединённая подпись CMS";
        delete v;
        TRESK_FAIL(TRESK_ST_CMS_FORMAT, detail);
    }
    v->chain = BIO_new(BIO_s_null());
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(v->cms);
    // Puts a digest BIO for each signer on top of the sink. With two signers the chain becomes
    // digest 1, digest 0, sink, and one write passes through both. With no signers only the sink
    // remains, and the final call reports TRESK_VR_NO_SIGNER_CERT.
    for (int i = 0; v->chain != nullptr && i < sk_CMS_SignerInfo_num(signers); ++i) {
        X509_ALGOR* alg = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, nullptr, &alg, nullptr);
        const ASN1_OBJECT* obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
        const EVP_MD* md = EVP_get_digestbyobj(obj);
        BIO* mdbio = md ? BIO_new(BIO_f_md()) : nullptr;
        if (mdbio == nullptr || BIO_set_md(mdbio, md) != 1) {
            // This BIO is not in the chain yet, so deleting the state would not free it.
            BIO_free(mdbio);
            delete v;
            TRESK_FAIL(TRESK_ST_CMS_FORMAT, "неизвестный алгоритм хэширования подписи");
        }
        v->chain = BIO_push(mdbio, v->chain);
    }
    if (v->chain == nullptr) {
        delete v;
        TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
    }
    *state = v;
    return 0;
}

// Only hashes the chunk; whether the signature holds is decided in the final call, after the whole
// content has passed.
uint32_t KRSEC_CmsStrDetVerifyUpdateMem(void* context, void* parameters, void** state, const tresk_mem_blk* chunk) {
    if (uint32_t st = EnterOnState<VerifyState>(__func__, state, kVerifyMagic)) return st;
    VerifyState* v = AsState<VerifyState>(state, kVerifyMagic);
    if (v == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "состояние проверки не задано");
    if (!WriteAll(v->chain, chunk)) {
        std::string detail = OpensslDetail();
        CloseState<VerifyState>(state);
        TRESK_FAIL(TRESK_ST_CMS_FAILED, detail);
    }
    return 0;
}

uint32_t KRSEC_CmsStrDetVerifyFinalMem(void* context, void* parameters, void** state, void* reserved,
                                       tresk_verify_result* result) {
    // The injected status is held back until the result is emptied, so the caller never reads
    // stale codes or frees a stale pointer.
    uint32_t injected = EnterOnState<VerifyState>(__func__, state, kVerifyMagic);
    if (result != nullptr) {
        result->count = 0;
        result->codes = nullptr;
    }
    if (injected) return injected;
    VerifyState* v = AsState<VerifyState>(state, kVerifyMagic);
    if (v == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "состояние проверки не задано");
    std::string why;
    std::vector<uint32_t> codes = CheckSigners(v, why);
    // The codes and reasons are already copied out, so the state can go before the outcome is
    // reported, whatever it is.
    CloseState<VerifyState>(state);
    if (codes.empty()) return 0;
    if (result != nullptr) {
        result->codes = static_cast<uint32_t*>(malloc(codes.size() * sizeof(uint32_t)));
        // If this allocation fails the status is still TRESK_ST_VERIFY_FAILED, with count 0.
        // Callers must therefore judge by the status, not by the count.
        if (result->codes != nullptr) {
            memcpy(result->codes, codes.data(), codes.size() * sizeof(uint32_t));
            result->count = static_cast<int32_t>(codes.size());
        }
    }
    TRESK_FAIL(TRESK_ST_VERIFY_FAILED,
               "ошибок проверки: " + std::to_string(codes.size()) + (why.empty() ? "" : "; " + why));
}

// Nulling the pointer lets the same record be passed again. As Enter clears the thread's error
// record, the details of a failed check must be read before this call.
uint32_t KRSEC_FreeVerifyResult(void* context, tresk_verify_result* result) {
    if (uint32_t st = Enter(__func__)) return st;
    if (result == nullptr) return 0;
    free(result->codes);
    result->codes = nullptr;
    result->count = 0;
    return 0;
}

uint32_t KRSEC_StrHashInitMem(void* context, const char* oid, void** state) {
    if (uint32_t st = Enter(__func__)) return st;
    // The context is checked but not kept, so the state does not depend on it later. A full
    // context also means that InitEngines has set up libgcrypt.
    if (AsContext(context, __func__, __FILE__, __LINE__) == nullptr) return TRESK_ST_BAD_HANDLE;
    if (state == nullptr) TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "state == NULL");
    *state = nullptr;
    int algo = 0;
    // The two OIDs name the GOST R 34.11-2012 hashes of 256 and 512 bits, giving digests of 32 and
    // 64 bytes. Any other OID, or null, leaves algo at 0 and is refused.
    if (oid != nullptr && strcmp(oid, "1.2.643.7.1.1.2.2") == 0) algo = GCRY_MD_STRIBOG256;
    else if (oid != nullptr && strcmp(oid, "1.2.643.7.1.1.2.3") == 0) algo = GCRY_MD_STRIBOG512;
    if (algo == 0) TRESK_FAIL(TRESK_ST_HASH_ALGORITHM, std::string("OID ") + (oid ? oid : "(null)"));
    auto* h = new (std::nothrow) HashState();
    if (h == nullptr) TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
    h->algo = algo;
    gcry_error_t e = gcry_md_open(&h->md, algo, 0);
    if (e != 0) {
        delete h;
        TRESK_FAIL(TRESK_ST_HASH_FAILED, gcry_strerror(e));
    }
    *state = h;
    return 0;
}

uint32_t KRSEC_StrHashUpdateMem(void* context, void** state, const tresk_mem_blk* chunk) {
    if (uint32_t st = EnterOnState<HashState>(__func__, state, kHashMagic)) return st;
    HashState* h = AsState<HashState>(state, kHashMagic);
    if (h == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "состояние хэширования не задано");
    // An empty chunk changes nothing and succeeds, while a length without data closes the state.
    if (chunk != nullptr && chunk->len > 0) {
        if (chunk->data == nullptr) {
            CloseState<HashState>(state);
            TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "блок без данных");
        }
        gcry_md_write(h->md, chunk->data, chunk->len);
    }
    return 0;
}

uint32_t KRSEC_StrHashFinalMem(void* context, void** state, tresk_mem_blk* digest) {
    uint32_t injected = EnterOnState<HashState>(__func__, state, kHashMagic);
    if (digest != nullptr) {
        digest->len = 0;
        digest->data = nullptr;
    }
    if (injected) return injected;
    HashState* h = AsState<HashState>(state, kHashMagic);
    if (h == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "состояние хэширования не задано");
    // Even this caller's mistake ends the state, so the digest cannot be asked for again with a
    // proper block.
    if (digest == nullptr) {
        CloseState<HashState>(state);
        TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "digest == NULL");
    }
    // Reading finishes the hash. The value lies inside the libgcrypt handle, so FillBlock must
    // copy it before CloseState.
    const unsigned char* value = gcry_md_read(h->md, h->algo);
    uint32_t st = value ? FillBlock(digest, value, gcry_md_get_algo_dlen(h->algo)) : TRESK_ST_HASH_FAILED;
    CloseState<HashState>(state);
    if (st != 0) TRESK_FAIL(st, "");
    return 0;
}

}  // extern "C"
