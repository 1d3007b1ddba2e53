// Provider stand-in: the crypto profile registry. It is a small text file in
// CP1251, one profile a line: name|psp|lsp|ldap (ldap may be left out);
// empty lines and lines starting with "#" are skipped. TRESK_REGISTRY names
// the file; without it the file "tresk1.reg" beside this library is read.
// A missing file means no profiles; one over 1 MiB is refused, and so is one
// that another account owns or may write, or that lies on a way of theirs.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qm_fd.h"
#include "qm_keys.h"
#include "tresk_internal.h"

namespace tresk {
namespace {

constexpr size_t kRegistryMax = 1 << 20;

std::string RegistryPath() {
    const char* env = getenv("TRESK_REGISTRY");
    if (env != nullptr && *env != '\0') return env;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&KRSEC_QueryRegistryProfileEx), &info) != 0 && info.dli_fname != nullptr) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "tresk1.reg";
    }
    return "tresk1.reg";
}

uint32_t FillText(tresk_mem_blk* block, const std::string& text) {
    if (text.empty()) {
        block->len = 0;
        block->data = nullptr;
        return 0;
    }
    return FillBlock(block, text.c_str(), text.size() + 1);  // with its NUL
}

}  // namespace
}  // namespace tresk

using namespace tresk;

extern "C" uint32_t KRSEC_QueryRegistryProfileEx(void* handle, tresk_mem_blk* name, tresk_mem_blk* psp,
                                                 tresk_mem_blk* lsp, tresk_mem_blk* ldap, uint32_t index) {
    if (uint32_t st = Enter(__func__)) return st;
    auto* h = static_cast<Handle*>(handle);
    if (h == nullptr || (h->kind != Kind::minimal && h->kind != Kind::context)) {
        TRESK_FAIL(TRESK_ST_BAD_HANDLE, "контекст не задан");
    }
    if (name == nullptr || psp == nullptr || lsp == nullptr || ldap == nullptr) {
        TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "блок не задан");
    }
    std::string path = RegistryPath();
    // Read as the key files are, root's own on a way of root's that no other
    // account may write (it names the key folders root trusts), and whole: a
    // list of a few profiles, refused past its cap before a line of it is
    // looked at.
    QmSourceFd file;
    std::string all;
    QmWalkFail fail;
    const char* refusal = nullptr;
    int e = qm_open_trusted(path, file, fail, refusal);
    if (e == EPERM && fail.Refused()) {
        TRESK_FAIL(TRESK_ST_REGISTRY, path + ": " + fail.Reason() + " (" + fail.level +
                                          (fail.foreign ? ", " + qm_owner_text(fail.owner) : std::string()) + ")");
    }
    if (e == EPERM && refusal != nullptr) {
        TRESK_FAIL(TRESK_ST_REGISTRY, path + ": " + refusal + " (" + qm_owner_text(file.Stat().st_uid) + ", " +
                                          qm_mode_text(file.Stat().st_mode) + ")");
    }
    if (e == ENOENT) TRESK_FAIL(TRESK_ST_NO_MORE_PROFILES, "реестр " + path + " отсутствует");
    if (e == 0) e = qm_read_capped(file.Fd(), kRegistryMax, all);
    if (e == EFBIG) TRESK_FAIL(TRESK_ST_REGISTRY, path + ": размер файла превышает допустимое значение");
    if (e != 0) TRESK_FAIL(TRESK_ST_REGISTRY, path + ": " + strerror(e));
    uint32_t current = 0;
    uint32_t line_no = 0;
    uint32_t st = TRESK_ST_NO_MORE_PROFILES;
    std::string detail = "профилей в реестре: " + std::to_string(index);
    for (size_t at = 0; at < all.size();) {
        const size_t end = std::min(all.find('\n', at), all.size());
        std::string text = all.substr(at, end - at);
        at = end + 1;
        ++line_no;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        if (current++ != index) continue;
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t bar = text.find('|', start);
            fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (fields.size() < 3 || fields.size() > 4 || fields[0].empty() || text.find('\0') != std::string::npos) {
            st = TRESK_ST_REGISTRY;
            detail = path + ": неверная строка " + std::to_string(line_no);
            break;
        }
        fields.resize(4);
        st = FillText(name, fields[0]);
        if (st == 0) st = FillText(psp, fields[1]);
        if (st == 0) st = FillText(lsp, fields[2]);
        if (st == 0) st = FillText(ldap, fields[3]);
        break;
    }
    if (st != 0) {
        SetError(__func__, __FILE__, __LINE__, detail);
        return st;
    }
    return 0;
}
