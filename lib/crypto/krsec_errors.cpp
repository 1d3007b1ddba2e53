// QmKrsec: provider statuses into QmErr records, memory blocks, and the
// CP1251 texts of the provider.
#include <iconv.h>

#include <cstring>

#include "qm_file.h"
#include "qm_krsec.h"

namespace {

using GetErrorTextFn = uint32_t (*)(uint32_t, char*, uint32_t);
using GetErrorLineExFn = uint32_t (*)(void*, mem_blk*, mem_blk*, uint32_t*, mem_blk*);
using FreeMemFn = uint32_t (*)(void*, void*);
using FreeVerifyResultFn = uint32_t (*)(void*, verify_result*);

// Converts text (with its terminating NUL) into a buffer of out_size bytes
// and returns what came out before the first NUL. A sequence without a form
// in the target code page ends the conversion there.
std::string Convert(const char* to, const char* from, const std::string& text, size_t out_size) {
    iconv_t cd = iconv_open(to, from);
    // An unsupported pair of code pages gives an empty string, which the caller can't tell from
    // empty input.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    std::vector<char> out(out_size, '\0');
    char* in_ptr = const_cast<char*>(text.c_str());
    size_t in_left = text.size() + 1;
    char* out_ptr = out.data();
    size_t out_left = out.size();
    // The result of iconv is not looked at: it lowers out_left as it writes, so even after a stop
    // at a bad sequence out_left tells how much was converted.
    iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    size_t done = out.size() - out_left;
    return std::string(out.data(), strnlen(out.data(), done));
}

}  // namespace

std::string Ansi1251toUtf8(const std::string& text) {
    // A CP1251 character takes at most 3 bytes in UTF-8, so the room is always enough: 10
    // characters need up to 31 bytes with the NUL and get 52.
    return QmLadder("Ansi1251toUtf8", [&] { return Convert("UTF-8", "CP1251", text, 4 * text.size() + 12); });
}

std::string Utf8toAnsi1251(const std::string& text) {
    // Going to a single-byte code page never lengthens the text, so its own size plus the NUL
    // would do.
    return QmLadder("Utf8toAnsi1251", [&] { return Convert("CP1251", "UTF-8", text, text.size() + 9); });
}

void conv_krsec_ansy1251_to_lower_utf8(const uint8_t* text, std::string& out) {
    QmLadder("conv_krsec_ansy1251_to_lower_utf8", [&] {
        out = text == nullptr ? std::string()
                              : QmFile::LowerUtf8(Ansi1251toUtf8(reinterpret_cast<const char*>(text)));
    });
}

// The bytes need no terminating NUL, but a NUL among them still ends the result, because Convert
// cuts there.
void conv_krsec_ansy1251_to_lower_utf8_len(const uint8_t* text, uint32_t len, std::string& out) {
    QmLadder("conv_krsec_ansy1251_to_lower_utf8_len", [&] {
        out = text == nullptr
                  ? std::string()
                  : QmFile::LowerUtf8(Ansi1251toUtf8(std::string(reinterpret_cast<const char*>(text), len)));
    });
}

// The block borrows the vector's storage: data must outlive it and must not be resized while the
// block is in use.
void fill_mem_blk_from_data(mem_blk& block, std::vector<uint8_t>& data) {
    block.len = static_cast<uint32_t>(data.size());
    block.data = data.empty() ? nullptr : data.data();
}

// The bytes are copied and the block stays as it was, so whoever owns its memory still has to free
// it.
void copy_mem_blk_to_data(mem_blk& block, std::vector<uint8_t>& data) {
    if (block.len == 0 || block.data == nullptr) {
        data.clear();
        return;
    }
    data.assign(block.data, block.data + block.len);
}

// An empty block leaves data unchanged here, while copy_mem_blk_to_data clears it.
void copy_mem_blk_add_to_data(mem_blk& block, std::vector<uint8_t>& data) {
    if (block.len == 0 || block.data == nullptr) return;
    data.insert(data.end(), block.data, block.data + block.len);
}

std::string QmKrsec::GetErrorText(uint32_t status) {
    return QmLadder("QmKrsec::GetErrorText", [&] {
        // The call's status is ignored; since the buffer starts zeroed, a call that writes nothing
        // yields an empty text.
        std::vector<char> buffer(4096, '\0');
        Entry<GetErrorTextFn>(KRSEC_E_GetErrorText)(status, buffer.data(), 4096);
        return Ansi1251toUtf8(std::string(buffer.data(), strnlen(buffer.data(), buffer.size())));
    });
}

std::string QmKrsec::MemBlkToString(mem_blk& block) {
    return QmLadder("QmKrsec::MemBlkToString", [&] {
        if (block.data == nullptr || block.len == 0) return std::string();
        return Ansi1251toUtf8(std::string(reinterpret_cast<const char*>(block.data), block.len));
    });
}

void QmKrsec::MemBlkFree(void* handle, mem_blk& block) {
    QmLadder("QmKrsec::MemBlkFree", [&] {
        if (block.data != nullptr) Entry<FreeMemFn>(KRSEC_E_FreeMem)(handle, block.data);
        // Clearing the block makes a repeated call skip the provider instead of freeing the same
        // memory twice.
        block.len = 0;
        block.data = nullptr;
    });
}

void QmKrsec::FillErrorLineEx(void* handle, QmErr& err) {
    QmLadder("QmKrsec::FillErrorLineEx", [&] {
        mem_blk function{0, nullptr}, file{0, nullptr}, detail{0, nullptr};
        uint32_t line = 0;
        uint32_t status = Entry<GetErrorLineExFn>(KRSEC_E_GetErrorLineEx)(handle, &function, &file, &line, &detail);
        // On failure the fields of err keep what the caller put there.
        if (status != 0) return;
        err.opt_param = MemBlkToString(function);
        err.str_param = "Файл:[" + MemBlkToString(file) + "], Строка:[" + QmErr::Uint32String(line) + "]";
        err.ext_param = MemBlkToString(detail);
        // The blocks can go only now, after their texts have been copied into err.
        MemBlkFree(handle, function);
        MemBlkFree(handle, file);
        MemBlkFree(handle, detail);
    });
}

void QmKrsec::IfError(uint32_t status, QmErr& err, const char* mess_2, const char* func_2) {
    if (status == 0) return;
    QmLadder("QmKrsec::IfError", [&] {
        err.mess_2 = mess_2;
        err.func_2 = func_2;
        // Runs before GetErrorText, since a further provider call may clear the error details.
        FillErrorLineEx(crypto_context, err);
        err.uint32_param = status;
        err.err_description = GetErrorText(status);
        throw QmErr(err);
    });
}

// Unlike IfError it tests no status, so it must be called only once verification has failed, with
// a non-null result.
void QmKrsec::IfKrsecEVerify(verify_result* result, QmErr& err, const char* mess_2, const char* func_2) {
    QmLadder("QmKrsec::IfKrsecEVerify", [&] {
        err.mess_2 = mess_2;
        err.func_2 = func_2;
        // The provider's own account of why (a certificate's purpose, a
        // digest), taken before the next call clears it.
        FillErrorLineEx(crypto_context, err);
        err.uint32_2_param = static_cast<uint32_t>(result->count);
        // Only the first code is described: with 3 codes, uint32_2_param is 3 and uint32_param is
        // codes[0]. With none, uint32_param keeps the caller's value.
        if (result->count != 0 && result->codes != nullptr) {
            err.uint32_param = result->codes[0];
            err.err_description = GetErrorText(result->codes[0]);
        }
        // Must follow the last read of codes and precede the throw, which would otherwise skip it.
        Entry<FreeVerifyResultFn>(KRSEC_E_FreeVerifyResult)(crypto_context, result);
        throw QmErr(err);
    });
}
