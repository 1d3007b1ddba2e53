#pragma once
// QmKrsec: the program's only door to the crypto provider library libtresk1.
// It loads the library and keeps its entry points, sets up the crypto
// context, turns every non-zero provider status into a thrown QmErr with the
// provider's own text and error location, converts CP1251 texts, drives TLS
// sessions for the network layer, and makes and checks detached signatures.
//
// The owner (one per process) is set up once; every connection thread works
// on a borrowed copy (CopyKrsec) that shares the library and the context and
// holds a TLS session of its own. Copies must die before the owner is cleared.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qm_err.h"
#include "qm_lib.h"

// Provider statuses the binding tells apart.
inline constexpr uint32_t KRSEC_ST_OK = 0;
inline constexpr uint32_t KRSEC_ST_VERIFY_FAILED = 0xE0700019u;
inline constexpr uint32_t KRSEC_ST_TLS_CLOSED = 0xE0700182u;  // the peer sent its close notification
inline constexpr uint32_t KRSEC_ST_TLS_INCOMPLETE = 0xE0700184u;
inline constexpr uint32_t KRSEC_ST_NEED_MORE_DATA = 0xE0700190u;
inline constexpr uint32_t KRSEC_ST_NO_MORE_PROFILES = 0xE0D5001Au;

// err_code of every error of the TLS session operations.
inline constexpr int32_t TLS_ERR_CODE = static_cast<int32_t>(0xF42D327Du);

// Initialisation flag: the profile's key is not loaded.
inline constexpr uint32_t KRSEC_INIT_WITHOUT_KEY = 0x80000000u;

// OID of GOST R 34.11-2012 with a 256-bit digest.
inline constexpr const char* KRSEC_OID_GOST12_256 = "1.2.643.7.1.1.2.2";

// A memory block as the provider passes it; blocks the provider fills are
// released with KRSEC_FreeMem.
struct mem_blk {
    uint32_t len;
    uint8_t* data;
};

// The outcome of a failed signature check: how many checks failed and their codes.
struct verify_result {
    int32_t count;
    uint32_t* codes;
};

// Record handed to KRSEC_InitializeEx (version 1).
struct krsec_init_record {
    uint64_t record_size;
    uint32_t flags;
    const char* text_1;
    const char* text_2;
    const char* text_3;
    const char* text_4;
};
static_assert(sizeof(krsec_init_record) == 48, "the provider expects a 48-byte record");

// Positions in the entry-point table, in the order the names are resolved.
enum KrsecEntry : int {
    KRSEC_E_InitMinimal,
    KRSEC_E_InitializeEx,
    KRSEC_E_Uninitialize,
    KRSEC_E_FreeMem,
    KRSEC_E_GetErrorText,
    KRSEC_E_VerifyCert,
    KRSEC_E_FreeCert,
    KRSEC_E_GetErrorLineEx,
    KRSEC_E_VerifyCertificatePolicy,
    KRSEC_E_ParseCert,
    KRSEC_E_ImportMem,
    KRSEC_E_ParseBasicConstraintsEx,
    KRSEC_E_ParseCrl,
    KRSEC_E_FreeCrl,
    KRSEC_E_VerifyCrlPolicy,
    KRSEC_E_TlsSessionCreate,
    KRSEC_E_TlsSessionDestroy,
    KRSEC_E_TlsSessionHandshake,
    KRSEC_E_TlsSessionComplete,
    KRSEC_E_TlsSessionQuery,
    KRSEC_E_TlsSessionWrite,
    KRSEC_E_TlsSessionRead,
    KRSEC_E_CmsStrDetSignInitMem,
    KRSEC_E_CmsStrDetSignUpdateMem,
    KRSEC_E_CmsStrDetSignFinalMem,
    KRSEC_E_CmsStrDetVerifyInitMem,
    KRSEC_E_CmsStrDetVerifyUpdateMem,
    KRSEC_E_CmsStrDetVerifyFinalMem,
    KRSEC_E_FreeVerifyResult,
    KRSEC_E_StrHashInitMem,
    KRSEC_E_StrHashUpdateMem,
    KRSEC_E_StrHashFinalMem,
    KRSEC_E_COUNT
};
static_assert(KRSEC_E_COUNT == 32);

// The names of the table, in table order.
extern const char* const krsec_entry_names[KRSEC_E_COUNT];

// Where the provider library is loaded from: the installation path of
// arkem_paths.h unless a test points it at the stand-in of the build tree.
const std::string& QmKrsecLibPath();
void QmKrsecSetLibPath(const std::string& path);

class QmKrsec {
public:
    QmKrsec();
    ~QmKrsec();

    // ---- set-up and teardown -----------------------------------------------
    void InitLib();
    void InitConnect(uint32_t flags, std::string& text_1, std::string& text_2, std::string& text_3,
                     std::string& text_4);
    // The crypto context. The key folder (text_1, the profile's psp) is first
    // held to the walk's rules (qm_check_key_folder): a refusal throws,
    // naming the level or the key file, before the provider reads it.
    void Initialize();
    bool IsInitialize() const { return crypto_context != nullptr; }
    void CopyKrsec(QmKrsec& destination);
    void UnInitialize();
    void UnInitLib();
    void Clear();

    // ---- error conversion ----------------------------------------------------
    std::string GetErrorText(uint32_t status);
    std::string MemBlkToString(mem_blk& block);
    void FillErrorLineEx(void* handle, QmErr& err);
    void IfError(uint32_t status, QmErr& err, const char* mess_2, const char* func_2);
    void IfKrsecEVerify(verify_result* result, QmErr& err, const char* mess_2, const char* func_2);
    void MemBlkFree(void* handle, mem_blk& block);

    // ---- TLS sessions --------------------------------------------------------
    void TlsCreate(std::string server_name, bool tls12, bool need_cert);
    void TlsHandshake(std::vector<uint8_t>& in, std::vector<uint8_t>& out);
    bool TlsComplete();
    void TlsQuery(uint32_t kind, std::vector<uint8_t>& out);
    void TlsWrite(std::vector<uint8_t>& in, std::vector<uint8_t>& out);
    bool TlsRead(std::vector<uint8_t>& in, std::vector<uint8_t>& out, bool append);
    // The same over a slice of the caller's bytes: TlsWrite replaces out with
    // the records, TlsRead appends the plaintext to out.
    void TlsWrite(const uint8_t* in, size_t len, std::vector<uint8_t>& out);
    bool TlsRead(const uint8_t* in, size_t len, std::vector<uint8_t>& out);
    // Encrypts a slice and hands the records to sink while the provider's
    // block lives, without a copy of its own (sink may throw).
    void TlsWrite(const uint8_t* in, size_t len, const std::function<void(const uint8_t*, size_t)>& sink);
    void TlsDestroy();
    // The records of the session's close notification, to be sent before the
    // connection is closed. Empty when there is no session, the session can
    // write no more, or the provider has no such entry point.
    void TlsShutdown(std::vector<uint8_t>& out);

    // ---- detached signatures and hashing ---------------------------------------
    void SignFileDetached(std::string& data_file, std::string& signature_file, uint32_t buffer_size);
    // The same for a file already open at fd (read from its start);
    // data_file only names it in errors.
    void SignFileDetachedFd(int fd, std::string& data_file, std::string& signature_file, uint32_t buffer_size);
    void VerifyFileDetached(std::string& data_file, std::string& signature_file, uint32_t buffer_size,
                            std::vector<uint8_t>& digest);

    // Typed access to an entry point of the table.
    template <class Fn>
    Fn Entry(KrsecEntry e) const {
        return reinterpret_cast<Fn>(entry_points[e]);
    }

public:
    // Filled by InitLib or CopyKrsec. Cleared here too, so that a table that
    // was never filled cannot be called through.
    void* entry_points[KRSEC_E_COUNT] = {};
    krsec_init_record init_record;
    void* crypto_context;
    void* minimal_context;
    void* tls_session;
    uint8_t borrowed;
    // The provider's optional close-notification entry point (not part of the
    // table: a provider without it still loads); null when missing.
    void* tls_shutdown_entry = nullptr;
    // The provider as InitLib loaded it (nothing in a borrowing copy, whose
    // table points into its owner's).
    QmLib m_lib;
};

// True for the error of a session call that only says the peer closed the
// session in order (close_notify): a hang-up, not a fault.
bool QmKrsecIsPeerClosed(const QmErr& err);

// One crypto profile of the provider: its name (UTF-8) and the three texts
// that a profile's crypto settings take over as they are.
struct QmCrypto {
    std::string name;
    std::string psp;
    std::string lsp;
    std::string ldap;
};

// Appends every crypto profile the provider knows to the list.
void get_krsec_context(std::vector<QmCrypto>& list);

// CP1251 <-> UTF-8. Conversion stops at the first byte sequence the target
// code page has no form for; the result is what was converted before it.
std::string Ansi1251toUtf8(const std::string& text);
std::string Utf8toAnsi1251(const std::string& text);
void conv_krsec_ansy1251_to_lower_utf8(const uint8_t* text, std::string& out);
void conv_krsec_ansy1251_to_lower_utf8_len(const uint8_t* text, uint32_t len, std::string& out);

// Memory blocks and byte vectors.
void fill_mem_blk_from_data(mem_blk& block, std::vector<uint8_t>& data);
void copy_mem_blk_to_data(mem_blk& block, std::vector<uint8_t>& data);
void copy_mem_blk_add_to_data(mem_blk& block, std::vector<uint8_t>& data);
