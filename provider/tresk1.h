/*
 * Declares the C interface between a program and the crypto library: contexts, TLS sessions,
 * detached CMS signatures and hashes in a stream, and error details. A caller first gets a context
 * from KRSEC_InitializeEx, passes it to the working calls and ends it with KRSEC_Uninitialize.
 * Signing, checking and hashing follow one order: an init call stores a state through a void**,
 * updates feed it chunks, and the final call gives the result and closes the state. Output blocks
 * are allocated by the library and go back through KRSEC_FreeMem; a verification result goes back
 * through KRSEC_FreeVerifyResult.
 */
#pragma once
// Entry points of the crypto provider stand-in libtresk1.so, with the records
// they exchange. Every entry point returns a status, 0 for success. Texts
// that cross this interface are CP1251.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Keeps the entry points exported even when the library is built with hidden visibility by
// default.
#define TRESK_API __attribute__((visibility("default")))

// A counted run of bytes with no terminating zero. Empty output is len 0 with a null data pointer,
// so len has to be looked at before data.
typedef struct tresk_mem_blk {
    uint32_t len;
    uint8_t* data;
} tresk_mem_blk;

// Codes of what failed in a check, in an array owned by the caller until KRSEC_FreeVerifyResult.
// One signer can add several codes.
typedef struct tresk_verify_result {
    int32_t count;
    uint32_t* codes;
} tresk_verify_result;

// Record of KRSEC_InitializeEx, version 1.
typedef struct tresk_init_record {
    // Where pointers take 8 bytes: 8 for this field, 4 for flags, 4 of padding and 4 * 8 for the
    // texts make 48. KRSEC_InitializeEx compares it with its own sizeof and answers
    // TRESK_ST_BAD_PARAMETER when they differ.
    uint64_t record_size;  // 48
    uint32_t flags;        // TRESK_INIT_NO_KEY: load no private key
    // Must be neither null nor empty, else the answer is TRESK_ST_KEY_STORE.
    const char* text_1;    // folder with cert.pem (leaf first, then the chain), key.pem, ca.pem
    const char* text_2;
    const char* text_3;
    const char* text_4;
} tresk_init_record;

// With this flag only ca.pem is read, so signatures can be checked, but KRSEC_CmsStrDetSignInitMem
// answers TRESK_ST_NO_KEY.
#define TRESK_INIT_NO_KEY 0x80000000u

// Session kinds of KRSEC_TlsSessionCreate.
#define TRESK_TLS_CLIENT 0x01u
#define TRESK_TLS_CLIENT_TLS12 0x41u
#define TRESK_TLS_SERVER 0x14u
#define TRESK_TLS_SERVER_NEED_CERT 0x18u

// Statuses.
#define TRESK_ST_OK 0x00000000u
// The check ran to its end and found faults; their codes are in the tresk_verify_result.
#define TRESK_ST_VERIFY_FAILED 0xE0700019u
#define TRESK_ST_TLS_INCOMPLETE 0xE0700184u
#define TRESK_ST_NEED_MORE_DATA 0xE0700190u
#define TRESK_ST_NO_MORE_PROFILES 0xE0D5001Au
#define TRESK_ST_BAD_PARAMETER 0xE0700001u
#define TRESK_ST_NOT_SUPPORTED 0xE0700002u
#define TRESK_ST_NO_MEMORY 0xE0700003u
#define TRESK_ST_BAD_HANDLE 0xE0700004u
#define TRESK_ST_NO_ERROR_INFO 0xE0700005u
#define TRESK_ST_KEY_STORE 0xE0700010u
#define TRESK_ST_NO_KEY 0xE0700011u
#define TRESK_ST_TLS_FAILED 0xE0700180u
#define TRESK_ST_TLS_PEER_REJECTED 0xE0700181u
#define TRESK_ST_TLS_CLOSED 0xE0700182u
#define TRESK_ST_TLS_STATE 0xE0700183u
#define TRESK_ST_NO_PEER_CERT 0xE0700185u
#define TRESK_ST_CMS_FORMAT 0xE0700020u
#define TRESK_ST_CMS_FAILED 0xE0700021u
#define TRESK_ST_HASH_ALGORITHM 0xE0700030u
#define TRESK_ST_HASH_FAILED 0xE0700031u
#define TRESK_ST_REGISTRY 0xE0D50001u
// Codes of a verification result.
#define TRESK_VR_DIGEST_MISMATCH 0xE070001Au
#define TRESK_VR_BAD_SIGNATURE 0xE070001Bu
#define TRESK_VR_SIGNER_UNTRUSTED 0xE070001Cu
#define TRESK_VR_NO_SIGNER_CERT 0xE070001Du

// Makes a handle without keys; calls that need a full context refuse it with TRESK_ST_BAD_HANDLE.
TRESK_API uint32_t KRSEC_InitMinimal(void** handle);
TRESK_API uint32_t KRSEC_InitializeEx(uint32_t version, const tresk_init_record* record, void** context);
TRESK_API uint32_t KRSEC_Uninitialize(void* handle);
TRESK_API uint32_t KRSEC_FreeMem(void* handle, void* data);
TRESK_API uint32_t KRSEC_GetErrorText(uint32_t status, char* buffer, uint32_t size);
TRESK_API uint32_t KRSEC_VerifyCert(void* context, ...);
TRESK_API uint32_t KRSEC_FreeCert(void* context, ...);
// Tells where the last error of the calling thread arose, so it must be called on the same thread
// and before another working call, which clears the record. KRSEC_GetErrorText and KRSEC_FreeMem
// leave the record alone.
TRESK_API uint32_t KRSEC_GetErrorLineEx(void* handle, tresk_mem_blk* function, tresk_mem_blk* file, uint32_t* line,
                                        tresk_mem_blk* detail);
TRESK_API uint32_t KRSEC_VerifyCertificatePolicy(void* context, ...);
TRESK_API uint32_t KRSEC_ParseCert(void* context, ...);
TRESK_API uint32_t KRSEC_ImportMem(void* context, ...);
TRESK_API uint32_t KRSEC_ParseBasicConstraintsEx(void* context, ...);
TRESK_API uint32_t KRSEC_ParseCrl(void* context, ...);
TRESK_API uint32_t KRSEC_FreeCrl(void* context, ...);
TRESK_API uint32_t KRSEC_VerifyCrlPolicy(void* context, ...);
TRESK_API uint32_t KRSEC_TlsSessionCreate(void* context, const char* server_name, void** session, uint32_t flags);
TRESK_API uint32_t KRSEC_TlsSessionDestroy(void* context, void* session);
TRESK_API uint32_t KRSEC_TlsSessionHandshake(void* context, void* session, const tresk_mem_blk* in,
                                             tresk_mem_blk* out);
TRESK_API uint32_t KRSEC_TlsSessionComplete(void* context, void* session);
TRESK_API uint32_t KRSEC_TlsSessionQuery(void* context, void* session, uint32_t kind, tresk_mem_blk* out);
TRESK_API uint32_t KRSEC_TlsSessionWrite(void* context, void* session, const tresk_mem_blk* in, tresk_mem_blk* out);
TRESK_API uint32_t KRSEC_TlsSessionRead(void* context, void* session, const tresk_mem_blk* in, tresk_mem_blk* out);
// The session's close notification: the records to send before the
// connection is closed (none when the session cannot write any more).
// Optional: a caller that does not find it closes without the notice.
TRESK_API uint32_t KRSEC_TlsSessionShutdown(void* context, void* session, tresk_mem_blk* out);
TRESK_API uint32_t KRSEC_CmsStrDetSignInitMem(void* context, void* parameters, const tresk_mem_blk* unused,
                                              void** state);
TRESK_API uint32_t KRSEC_CmsStrDetSignUpdateMem(void* context, void* parameters, void** state,
                                                const tresk_mem_blk* chunk);
// Closes the state and nulls the caller's pointer on success and on failure, so a new signature
// needs a new init.
TRESK_API uint32_t KRSEC_CmsStrDetSignFinalMem(void* context, void* parameters, void** state,
                                               tresk_mem_blk* signature);
TRESK_API uint32_t KRSEC_CmsStrDetVerifyInitMem(void* context, void* parameters, const tresk_mem_blk* signature,
                                                void** state);
TRESK_API uint32_t KRSEC_CmsStrDetVerifyUpdateMem(void* context, void* parameters, void** state,
                                                  const tresk_mem_blk* chunk);
TRESK_API uint32_t KRSEC_CmsStrDetVerifyFinalMem(void* context, void* parameters, void** state, void* reserved,
                                                 tresk_verify_result* result);
TRESK_API uint32_t KRSEC_FreeVerifyResult(void* context, tresk_verify_result* result);
TRESK_API uint32_t KRSEC_StrHashInitMem(void* context, const char* oid, void** state);
TRESK_API uint32_t KRSEC_StrHashUpdateMem(void* context, void** state, const tresk_mem_blk* chunk);
TRESK_API uint32_t KRSEC_StrHashFinalMem(void* context, void** state, tresk_mem_blk* digest);
TRESK_API uint32_t KRSEC_QueryRegistryProfileEx(void* handle, tresk_mem_blk* name, tresk_mem_blk* psp,
                                                tresk_mem_blk* lsp, tresk_mem_blk* ldap, uint32_t index);

#ifdef __cplusplus
}
#endif
