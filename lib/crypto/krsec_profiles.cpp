// The list of crypto profiles that the provider knows, for the configurator.
// It works on its own: a library handle and a minimal provider handle of its
// own, released again before it returns.
#include <cstring>

#include "qm_file.h"
#include "qm_krsec.h"

namespace {

using InitMinimalFn = uint32_t (*)(void**);
using UninitializeFn = uint32_t (*)(void*);
using FreeMemFn = uint32_t (*)(void*, void*);
using QueryProfileFn = uint32_t (*)(void*, mem_blk*, mem_blk*, mem_blk*, mem_blk*, uint32_t);

// The length is an upper limit and the text may end earlier at a zero byte: a block of 10 bytes
// that holds "abc" and then zeros gives "abc". strnlen keeps the search inside the block when it
// has no zero byte. A null or empty block gives an empty string, so a profile with an unset field
// is still listed.
std::string BlockText(const mem_blk& block) {
    if (block.data == nullptr || block.len == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(block.data),
                       strnlen(reinterpret_cast<const char*>(block.data), block.len));
}

}  // namespace

// Profiles are appended and the list is not cleared first. When a later profile fails, the entries
// read before it stay in the list as the error leaves.
void get_krsec_context(std::vector<QmCrypto>& list) {
    QmLadder("get_krsec_context", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции получения списка криптографических профилей";
        err.func_1 = "get_krsec_context";
        QmFile lib;
        lib.LoadLib(QmKrsecLibPath().c_str());
        auto init_minimal = reinterpret_cast<InitMinimalFn>(lib.GetLibFunc("KRSEC_InitMinimal"));
        auto uninitialize = reinterpret_cast<UninitializeFn>(lib.GetLibFunc("KRSEC_Uninitialize"));
        auto free_mem = reinterpret_cast<FreeMemFn>(lib.GetLibFunc("KRSEC_FreeMem"));
        auto query = reinterpret_cast<QueryProfileFn>(lib.GetLibFunc("KRSEC_QueryRegistryProfileEx"));
        void* handle = nullptr;
        uint32_t status = init_minimal(&handle);
        // Without a handle there is nothing to uninitialize, so this path unloads the library
        // itself and throws outside the try block below.
        if (handle == nullptr) {
            lib.UnloadLib();
            err.mess_2 = "Ошибка получения криптографического контекста";
            err.func_2 = "KRSEC_InitMinimal";
            err.num_param = status;
            throw err;
        }
        try {
            // No count is asked for. With three profiles the query runs for 0, 1 and 2, and the
            // call for 3 ends the loop.
            for (uint32_t index = 0;; ++index) {
                // The blocks are set to null in each round, so the release step skips what the
                // query left unfilled and cannot meet a pointer freed in the round before.
                mem_blk blocks[4] = {{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}};
                status = query(handle, &blocks[0], &blocks[1], &blocks[2], &blocks[3], index);
                if (status == KRSEC_ST_NO_MORE_PROFILES) break;
                if (status != 0) {
                    err.mess_2 = "Ошибка получения криптографического профиля";
                    err.func_2 = "KRSEC_QueryRegistryProfileEx";
                    err.num_param = status;
                    // The position of the profile that failed travels in the error code.
                    err.err_code = static_cast<int32_t>(index);
                    throw err;
                }
                // The blocks go back to the provider once read, also when reading fails.
                auto release = [&] {
                    for (auto& b : blocks) {
                        if (b.data != nullptr) free_mem(handle, b.data);
                    }
                };
                QmCrypto entry;
                try {
                    // The name is converted from code page 1251 to UTF-8, while the three texts
                    // after it are taken byte for byte.
                    entry.name = Ansi1251toUtf8(BlockText(blocks[0]));
                    entry.psp = BlockText(blocks[1]);
                    entry.lsp = BlockText(blocks[2]);
                    entry.ldap = BlockText(blocks[3]);
                } catch (...) {
                    release();
                    throw;
                }
                release();
                list.push_back(entry);
            }
        } catch (...) {
            // The handle goes back before the library is unloaded, because uninitialize points
            // into that library.
            uninitialize(handle);
            lib.UnloadLib();
            throw;
        }
        uninitialize(handle);
        lib.UnloadLib();
    });
}
