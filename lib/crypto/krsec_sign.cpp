// QmKrsec: detached signatures of files and their check, with the file's
// GOST R 34.11-2012 digest computed in the same pass. The data file is read
// once, in chunks of the caller's size, and never held whole in memory.
#include <cstring>
#include <memory>

#include "qm_file.h"
#include "qm_krsec.h"

namespace {

using SignInitFn = uint32_t (*)(void*, void*, mem_blk*, void**);
using StreamUpdateFn = uint32_t (*)(void*, void*, void**, mem_blk*);
using SignFinalFn = uint32_t (*)(void*, void*, void**, mem_blk*);
using VerifyInitFn = uint32_t (*)(void*, void*, mem_blk*, void**);
using VerifyFinalFn = uint32_t (*)(void*, void*, void**, void*, verify_result*);
using FreeVerifyResultFn = uint32_t (*)(void*, verify_result*);
using HashInitFn = uint32_t (*)(void*, const char*, void**);
using HashUpdateFn = uint32_t (*)(void*, void**, mem_blk*);
using HashFinalFn = uint32_t (*)(void*, void**, mem_blk*);

// Fills the part of the error record that is the same for each failure of a file operation, so
// later steps add just the failing call. It throws by itself for a zero buffer size, before any
// file is opened.
void FileErr(QmErr& err, const char* mess_1, const char* func_1, const std::string& data_file,
             const std::string& signature_file, uint32_t buffer_size) {
    err.mess_1 = mess_1;
    err.func_1 = func_1;
    err.ext_2_param = data_file;
    err.ext_3_param = signature_file;
    err.num_3_param = buffer_size;
    if (buffer_size == 0) {
        // A chunk of 0 bytes would read as the end of the file and sign or
        // check empty content in place of the file's.
        err.mess_2 = "Неверный размер буфера чтения файла";
        err.func_2 = "( buffer_size == 0 )";
        throw err;
    }
}

// The buffer a file is read through, a block at a time. Never filled
// beforehand: only what a read put there is used, and zeroing a block of
// megabytes for every small file signed or checked (a queue of receipts)
// would cost more than the crypto.
class ReadBuffer {
public:
    // new without parentheses leaves the bytes uninitialized, where a vector or make_unique would
    // zero them.
    explicit ReadBuffer(uint32_t size) : m_data(new uint8_t[size]) {}
    uint8_t* data() { return m_data.get(); }

private:
    std::unique_ptr<uint8_t[]> m_data;
};

}  // namespace

void QmKrsec::SignFileDetached(std::string& data_file, std::string& signature_file, uint32_t buffer_size) {
    // A descriptor of -1 selects opening by path in the shared routine.
    SignFileDetachedFd(-1, data_file, signature_file, buffer_size);
}

// A descriptor of 0 or more is read in place of opening data_file, which then still serves as the
// name given to the reader and the error record. The signature goes to signature_file in both
// cases, and is written only after the whole file has been signed.
void QmKrsec::SignFileDetachedFd(int fd, std::string& data_file, std::string& signature_file, uint32_t buffer_size) {
    QmLadder("QmKrsec::SignFileDetached", [&] {
        QmErr err;
        FileErr(err, "Ошибка выполнения отсоединенной подписи файла", "SignFileDetached", data_file,
                signature_file, buffer_size);
        // The data is read, and the signature written, by path.
        QmFile file;
        ReadBuffer buffer(buffer_size);
        uint8_t parameters[16] = {};
        const uint32_t kind = 8;
        // The kind fills the first four bytes of the parameter block and the other twelve stay
        // zero. memcpy writes it without assuming that the byte array is aligned for a 32-bit
        // number. The same block must go to the init, update and final calls.
        memcpy(parameters, &kind, sizeof kind);
        void* state = nullptr;
        // Tells the handler whether the provider still holds a signing state that has to be
        // finished. It is true only between a successful init and the first failed update or the
        // final call.
        bool state_open = false;
        mem_blk signature{0, nullptr};
        try {
            if (fd >= 0) {
                file.OpenFileBufFd(fd, data_file);
            } else {
                file.OpenFileBuf(data_file);
            }
            mem_blk empty{0, nullptr};
            uint32_t status =
                Entry<SignInitFn>(KRSEC_E_CmsStrDetSignInitMem)(crypto_context, parameters, &empty, &state);
            IfError(status, err, "Ошибка функции инициализации отсоединенной подпси", "KRSEC_CmsStrDetSignInitMem");
            state_open = true;
            for (;;) {
                size_t n = file.ReadFileBufEx(buffer.data(), buffer_size);
                if (n == 0) break;
                // The block is a view over the buffer, so the provider has to be done with it
                // before the next read overwrites the bytes. With a buffer of 1000 bytes and reads
                // that fill it, a file of 2500 bytes gives updates of 1000, 1000 and 500, and then
                // a read of 0 ends the loop.
                mem_blk chunk{static_cast<uint32_t>(n), buffer.data()};
                status = Entry<StreamUpdateFn>(KRSEC_E_CmsStrDetSignUpdateMem)(crypto_context, parameters, &state,
                                                                               &chunk);
                // After a failed update the state is not finished again, so the flag drops before
                // IfError throws.
                if (status != 0) state_open = false;
                IfError(status, err, "Ошибка функции вычисления подписи", "KRSEC_CmsStrDetSignUpdateMem");
            }
            file.CloseFileBuf();
            // The flag drops before the final call, not after it: that call ends the state even
            // when it fails, and the handler must not repeat it.
            state_open = false;
            status =
                Entry<SignFinalFn>(KRSEC_E_CmsStrDetSignFinalMem)(crypto_context, parameters, &state, &signature);
            IfError(status, err, "Ошибка функции получения подписи", "KRSEC_CmsStrDetSignFinalMem");
            // If this write throws, the signature block is still held, and the handler gives it
            // back.
            file.WriteFile(signature_file, signature.data, signature.len);
            MemBlkFree(crypto_context, signature);
        } catch (...) {
            if (state_open) {
                // An error while reading the file leaves a live state. The final call is the way
                // used here to close it, and the signature it makes over the partial data is
                // thrown away.
                mem_blk discard{0, nullptr};
                Entry<SignFinalFn>(KRSEC_E_CmsStrDetSignFinalMem)(crypto_context, parameters, &state, &discard);
                MemBlkFree(crypto_context, discard);
            }
            MemBlkFree(crypto_context, signature);
            file.CloseFileBuf();
            throw;
        }
    });
}

// On success the digest holds the hash of the bytes whose signature was checked. On failure it is
// empty and an error is thrown, so a caller cannot take a digest left from an earlier file for
// this one.
void QmKrsec::VerifyFileDetached(std::string& data_file, std::string& signature_file, uint32_t buffer_size,
                                 std::vector<uint8_t>& digest) {
    QmLadder("QmKrsec::VerifyFileDetached", [&] {
        digest.clear();
        QmErr err;
        FileErr(err, "Ошибка проверки отсоединенной подписи файла", "VerifyFileDetached", data_file,
                signature_file, buffer_size);
        QmFile file;
        std::vector<uint8_t> signature;
        // The signature is loaded whole before the data file is opened, because the init call
        // needs it and the data is streamed afterwards.
        file.ReadFileVector(signature_file, signature);
        ReadBuffer buffer(buffer_size);
        uint8_t parameters[80] = {};
        void* verify_state = nullptr;
        // Two provider states run side by side and can fail at different steps, so each has its
        // own flag for the handler.
        bool verify_open = false;
        void* hash_state = nullptr;
        bool hash_open = false;
        mem_blk digest_blk{0, nullptr};
        try {
            file.OpenFileBuf(data_file);
            mem_blk signature_blk;
            // The block refers to the vector's bytes, so the vector is declared outside the try
            // block and outlives the calls that use it.
            fill_mem_blk_from_data(signature_blk, signature);
            uint32_t status = Entry<VerifyInitFn>(KRSEC_E_CmsStrDetVerifyInitMem)(crypto_context, parameters,
                                                                                 &signature_blk, &verify_state);
            IfError(status, err, "Ошибка функции инициализации проверки отсоединенной подпси",
                    "KRSEC_CmsStrDetVerifyInitMem");
            verify_open = true;
            status = Entry<HashInitFn>(KRSEC_E_StrHashInitMem)(crypto_context, KRSEC_OID_GOST12_256, &hash_state);
            IfError(status, err, "Ошибка функции инициализации хэширования", "KRSEC_StrHashInitMem");
            hash_open = true;
            for (;;) {
                size_t n = file.ReadFileBufEx(buffer.data(), buffer_size);
                if (n == 0) break;
                mem_blk chunk{static_cast<uint32_t>(n), buffer.data()};
                // Both states get the same chunk before the next read. This ties the digest to the
                // content that was verified, even if the file changes on disk between two runs.
                status = Entry<StreamUpdateFn>(KRSEC_E_CmsStrDetVerifyUpdateMem)(crypto_context, parameters,
                                                                                 &verify_state, &chunk);
                if (status != 0) verify_open = false;
                IfError(status, err, "Ошибка функции вычисления проверки подписи", "KRSEC_CmsStrDetVerifyUpdateMem");
                status = Entry<HashUpdateFn>(KRSEC_E_StrHashUpdateMem)(crypto_context, &hash_state, &chunk);
                if (status != 0) hash_open = false;
                IfError(status, err, "Ошибка функции вычисления хэширования", "KRSEC_StrHashUpdateMem");
            }
            file.CloseFileBuf();
            verify_result result{0, nullptr};
            verify_open = false;
            status = Entry<VerifyFinalFn>(KRSEC_E_CmsStrDetVerifyFinalMem)(crypto_context, parameters, &verify_state,
                                                                           nullptr, &result);
            // A failed check is told apart from other errors because its result record carries
            // details for the error. This has to come before the general IfError, which sees just
            // the status.
            if (status == KRSEC_ST_VERIFY_FAILED) {
                IfKrsecEVerify(&result, err, "Ошибка проверки подписи", "KRSEC_CmsStrDetVerifyFinalMem");
            }
            IfError(status, err, "Ошибка функции получения результата проверки подписи",
                    "KRSEC_CmsStrDetVerifyFinalMem");
            Entry<FreeVerifyResultFn>(KRSEC_E_FreeVerifyResult)(crypto_context, &result);
            // Until this point a rejected signature leaves the hash state open, and the handler
            // closes it. No digest is asked for before the signature has passed.
            hash_open = false;
            status = Entry<HashFinalFn>(KRSEC_E_StrHashFinalMem)(crypto_context, &hash_state, &digest_blk);
            // A hash that failed gives no digest; it is an error, not an
            // empty digest reported as success.
            IfError(status, err, "Ошибка функции получения значения хэширования", "KRSEC_StrHashFinalMem");
            if (digest_blk.len == 0 || digest_blk.data == nullptr) {
                err.mess_2 = "Ошибка функции получения значения хэширования";
                err.func_2 = "( digest.empty() )";
                throw err;
            }
            copy_mem_blk_to_data(digest_blk, digest);
            MemBlkFree(crypto_context, digest_blk);
        } catch (...) {
            if (verify_open) {
                // The verification state is closed by its final call and the verdict is ignored,
                // since the error that led here is the one reported. The result is freed for
                // success and for a failed check, the two statuses after which it is taken as
                // filled.
                verify_result result{0, nullptr};
                uint32_t s = Entry<VerifyFinalFn>(KRSEC_E_CmsStrDetVerifyFinalMem)(crypto_context, parameters,
                                                                                   &verify_state, nullptr, &result);
                if (s == 0 || s == KRSEC_ST_VERIFY_FAILED) {
                    Entry<FreeVerifyResultFn>(KRSEC_E_FreeVerifyResult)(crypto_context, &result);
                }
            }
            if (hash_open) {
                // The hash state is closed in the same way, and the digest of the partial data is
                // dropped.
                mem_blk discard{0, nullptr};
                Entry<HashFinalFn>(KRSEC_E_StrHashFinalMem)(crypto_context, &hash_state, &discard);
                MemBlkFree(crypto_context, discard);
            }
            MemBlkFree(crypto_context, digest_blk);
            file.CloseFileBuf();
            // Clears what may have been copied before a later step failed.
            digest.clear();
            throw;
        }
    });
}
