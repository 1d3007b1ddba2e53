// Provider stand-in: handles, key store of a context, error texts and
// locations, memory blocks, and the entry points this stand-in leaves out.
#include <fcntl.h>
#include <gcrypt.h>
#include <iconv.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qm_fd.h"
#include "qm_keys.h"
#include "tresk_internal.h"

namespace tresk {
namespace {

struct ErrorPlace {
    bool set = false;
    std::string function;
    std::string file;
    uint32_t line = 0;
    std::string detail;
};
thread_local ErrorPlace last_error;

// UTF-8 → CP1251 for the texts this library hands out.
std::string ToCp1251(const std::string& utf8) {
    iconv_t cd = iconv_open("CP1251//TRANSLIT", "UTF-8");
    if (cd == (iconv_t)-1) return utf8;
    std::string out(utf8.size() + 8, '\0');
    char* in_ptr = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == (size_t)-1) {
            if (errno != EILSEQ || out_left == 0) break;
            // A character CP1251 lacks becomes "?".
            *out_ptr++ = '?';
            --out_left;
            ++in_ptr;
            --in_left;
            while (in_left > 0 && (static_cast<unsigned char>(*in_ptr) & 0xC0) == 0x80) {
                ++in_ptr;
                --in_left;
            }
        }
    }
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

struct StatusText {
    uint32_t status;
    const char* text;
};

const StatusText kTexts[] = {
    {TRESK_ST_OK, "Операция выполнена успешно"},
    {TRESK_ST_VERIFY_FAILED, "Подпись не прошла проверку"},
    {TRESK_ST_TLS_INCOMPLETE, "Установление TLS соединения не завершено"},
    {TRESK_ST_NEED_MORE_DATA, "Для расшифрования записи TLS нужны ещё данные"},
    {TRESK_ST_NO_MORE_PROFILES, "Больше нет криптографических профилей"},
    {TRESK_ST_BAD_PARAMETER, "Неверный параметр функции"},
    {TRESK_ST_NOT_SUPPORTED, "Функция не поддерживается"},
    {TRESK_ST_NO_MEMORY, "Недостаточно памяти"},
    {TRESK_ST_BAD_HANDLE, "Неверный криптографический контекст"},
    {TRESK_ST_NO_ERROR_INFO, "Нет сведений о последней ошибке"},
    {TRESK_ST_KEY_STORE, "Ошибка загрузки сертификатов или ключа из хранилища"},
    {TRESK_ST_NO_KEY, "Закрытый ключ не загружен"},
    {TRESK_ST_TLS_FAILED, "Ошибка протокола TLS"},
    {TRESK_ST_TLS_PEER_REJECTED, "Сертификат другой стороны не прошёл проверку"},
    {TRESK_ST_TLS_CLOSED, "Другая сторона закрыла TLS соединение"},
    {TRESK_ST_TLS_STATE, "Неверное состояние TLS соединения"},
    {TRESK_ST_NO_PEER_CERT, "Другая сторона не предъявила сертификат"},
    {TRESK_ST_CMS_FORMAT, "Неверный формат подписи"},
    {TRESK_ST_CMS_FAILED, "Ошибка формирования подписи"},
    {TRESK_ST_HASH_ALGORITHM, "Неизвестный алгоритм хэширования"},
    {TRESK_ST_HASH_FAILED, "Ошибка вычисления хэша"},
    {TRESK_ST_REGISTRY, "Ошибка чтения реестра криптографических профилей"},
    {TRESK_VR_DIGEST_MISMATCH, "Хэш данных не совпадает с подписанным"},
    {TRESK_VR_BAD_SIGNATURE, "Значение подписи неверно"},
    {TRESK_VR_SIGNER_UNTRUSTED, "Сертификат подписанта не прошёл проверку"},
    {TRESK_VR_NO_SIGNER_CERT, "Сертификат подписанта не найден"},
};

// Error injection for tests: TRESK_INJECT="NAME=HEX[,NAME=HEX...]" makes the
// named entry points answer that status.
uint32_t Injected(const char* function, const char* spec) {
    if (spec == nullptr || *spec == '\0') return 0;
    size_t name_len = strlen(function);
    for (const char* p = spec; p != nullptr && *p != '\0';) {
        const char* end = strchr(p, ',');
        size_t item_len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (item_len > name_len && strncmp(p, function, name_len) == 0 && p[name_len] == '=') {
            return static_cast<uint32_t>(strtoul(p + name_len + 1, nullptr, 16));
        }
        p = end ? end + 1 : nullptr;
    }
    return 0;
}

}  // namespace

namespace {

// The two test hooks are read from the environment at every call (tests set
// them while the library is loaded), in one pass over it: every TLS piece
// enters the library, and two lookups per call cost more than the rest of
// the entry.
struct TestHooks {
    const char* inject = nullptr;
    const char* trace = nullptr;
};

TestHooks ReadTestHooks() {
    TestHooks hooks;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* v = *e;
        if (v[0] != 'T' || strncmp(v, "TRESK_", 6) != 0) continue;
        // The first of two equal names counts, as for getenv.
        if (hooks.inject == nullptr && strncmp(v + 6, "INJECT=", 7) == 0) hooks.inject = v + 13;
        if (hooks.trace == nullptr && strncmp(v + 6, "TRACE=", 6) == 0) hooks.trace = v + 12;
    }
    return hooks;
}

void TraceTo(const char* path, const char* function, const std::string& note) {
    if (path == nullptr || *path == '\0') return;
    // A path from the environment is a configured path, written as root:
    // only into root's own file on a way of root's (never through a link,
    // never into another account's file or a second name of any file).
    int fd = qm_open_trusted_append(path, 0644);
    if (fd < 0) return;
    std::string line = std::string(function) + (note.empty() ? "" : " " + note) + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

}  // namespace

// Call trace for tests: TRESK_TRACE names a file that gets one line per call.
void Trace(const char* function, const std::string& note) { TraceTo(getenv("TRESK_TRACE"), function, note); }

namespace {

X509* ReadOneCert(BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); }

}  // namespace

void InitEngines() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

void SetError(const char* function, const char* file, int line, const std::string& detail) {
    last_error.set = true;
    last_error.function = function;
    const char* slash = strrchr(file, '/');
    last_error.file = slash ? slash + 1 : file;
    last_error.line = static_cast<uint32_t>(line);
    last_error.detail = detail;
}

std::string OpensslDetail() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

uint32_t Enter(const char* function) {
    last_error = ErrorPlace{};
    ERR_clear_error();
    TestHooks hooks = ReadTestHooks();
    TraceTo(hooks.trace, function, std::string());
    uint32_t status = Injected(function, hooks.inject);
    if (status != 0) SetError(function, "injected", 0, "ошибка, заданная TRESK_INJECT");
    return status;
}

uint32_t FillBlock(tresk_mem_blk* block, const void* data, size_t len) {
    block->len = 0;
    block->data = nullptr;
    if (len == 0) return 0;
    if (len > UINT32_MAX) return TRESK_ST_BAD_PARAMETER;
    block->data = static_cast<uint8_t*>(malloc(len));
    if (block->data == nullptr) return TRESK_ST_NO_MEMORY;
    memcpy(block->data, data, len);
    block->len = static_cast<uint32_t>(len);
    return 0;
}

Context* AsContext(void* handle, const char* function, const char* file, int line) {
    auto* h = static_cast<Handle*>(handle);
    if (h == nullptr || h->kind != Kind::context) {
        SetError(function, file, line, handle == nullptr ? "контекст не задан" : "это не полный контекст");
        return nullptr;
    }
    return static_cast<Context*>(h);
}

Context::~Context() {
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    X509_STORE_free(store);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
    kind = Kind::minimal;
}

std::string TextOf(uint32_t status) {
    for (const auto& t : kTexts) {
        if (t.status == status) return ToCp1251(t.text);
    }
    char buffer[96];
    snprintf(buffer, sizeof buffer, "Неизвестный код ошибки 0x%08X", status);
    return ToCp1251(buffer);
}

// A key file holds a few certificates; a system's whole bundle of roots is
// some hundreds of KiB.
constexpr size_t kMaxKeyFile = 4 * 1024 * 1024;

// Why a key file or the key folder could not be taken, for the error detail.
std::string Why(const char* refusal, int e, const struct stat& st) {
    if (refusal != nullptr) {
        return std::string(refusal) + " (" + qm_owner_text(st.st_uid) + ", " + qm_mode_text(st.st_mode) + ")";
    }
    if (e == ELOOP || e == EINVAL) return "Файл не является обычным файлом";
    if (e == EFBIG) return QM_TOO_LARGE_TEXT;
    return strerror(e);
}

// The file name of the key folder, read whole through the programs' own
// door: opened in the folder reached by the walk, held to the rule of the
// keys (root's or the service's, none that its group or others may write,
// the private key for its owner alone), within a cap. Never opened by its
// path.
uint32_t ReadKeyFile(const QmDirFd& folder, const char* name, std::string& pem, std::string& detail) {
    QmSourceFd file;
    const char* refusal = nullptr;
    int e = qm_open_key_file(folder, name, std::strcmp(name, QM_KEY_SECRET_FILE) == 0, file, refusal);
    if (e == 0) e = qm_read_capped(file.Fd(), kMaxKeyFile, pem);
    if (e == 0) return 0;
    const std::string path = file.FolderLink().empty() ? folder.PathOf(name) : file.FolderLink();
    detail = "не удалось прочитать " + path + ": " + Why(refusal, e, file.Stat());
    return TRESK_ST_KEY_STORE;
}

// The certificates and revocation lists of a PEM text into the store, as
// X509_STORE_load_file takes them from a file: at least one of them.
bool LoadStore(X509_STORE* store, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (infos == nullptr) return false;
    int count = 0;
    bool ok = true;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) ok = ok && X509_STORE_add_cert(store, info->x509) == 1 && ++count > 0;
        if (info->crl != nullptr) ok = ok && X509_STORE_add_crl(store, info->crl) == 1 && ++count > 0;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return ok && count > 0;
}

// Loads cert.pem, key.pem and ca.pem of a profile folder, reached by the
// walk as the programs reach a key folder (qm_open_key_folder).
uint32_t LoadKeyStore(Context* ctx, const std::string& folder, bool with_key, std::string& detail) {
    QmDirFd dir;
    QmWalkFail fail;
    if (const int e = qm_open_key_folder(folder, dir, fail); e != 0) {
        detail = "не удалось открыть каталог хранилища " + folder + ": " +
                 (fail.Refused() ? std::string(fail.Reason()) + " (" + fail.level +
                                       (fail.foreign ? ", " + qm_owner_text(fail.owner) : std::string()) + ")"
                                 : std::string(strerror(e)) + " (" + fail.level + ")");
        return TRESK_ST_KEY_STORE;
    }
    ctx->store = X509_STORE_new();
    if (ctx->store == nullptr) return TRESK_ST_NO_MEMORY;
    std::string pem;
    if (uint32_t st = ReadKeyFile(dir, "ca.pem", pem, detail)) return st;
    if (!LoadStore(ctx->store, pem)) {
        detail = "не удалось прочитать " + dir.PathOf("ca.pem") + ": " + OpensslDetail();
        return TRESK_ST_KEY_STORE;
    }
    // OpenSSL fills a certificate's extension cache lazily on first use; the store
    // is shared by every session of the context, so fill it here, on one thread.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(ctx->store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(x, -1, 0);
    }
    if (!with_key) return 0;
    const std::string cert_path = dir.PathOf("cert.pem");
    if (uint32_t st = ReadKeyFile(dir, "cert.pem", pem, detail)) return st;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr || (ctx->cert = ReadOneCert(bio)) == nullptr) {
        BIO_free(bio);
        detail = "не удалось прочитать " + cert_path + ": " + OpensslDetail();
        return TRESK_ST_KEY_STORE;
    }
    ctx->chain = sk_X509_new_null();
    while (X509* extra = ReadOneCert(bio)) sk_X509_push(ctx->chain, extra);
    ERR_clear_error();  // the end of the text reads as an error
    X509_check_purpose(ctx->cert, -1, 0);
    for (int i = 0; i < sk_X509_num(ctx->chain); ++i) X509_check_purpose(sk_X509_value(ctx->chain, i), -1, 0);
    BIO_free(bio);
    const std::string key_path = dir.PathOf("key.pem");
    if (uint32_t st = ReadKeyFile(dir, "key.pem", pem, detail)) return st;
    bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio != nullptr) ctx->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (ctx->key == nullptr) {
        detail = "не удалось прочитать " + key_path + ": " + OpensslDetail();
        return TRESK_ST_KEY_STORE;
    }
    if (X509_check_private_key(ctx->cert, ctx->key) != 1) {
        detail = "ключ " + key_path + " не подходит к сертификату " + cert_path;
        return TRESK_ST_KEY_STORE;
    }
    return 0;
}

uint32_t MakeTlsContexts(Context* ctx, std::string& detail);  // tresk_tls.cpp

}  // namespace tresk

using namespace tresk;

extern "C" {

uint32_t KRSEC_InitMinimal(void** handle) {
    if (uint32_t st = Enter(__func__)) return st;
    if (handle == nullptr) TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "handle == NULL");
    InitEngines();
    *handle = new (std::nothrow) Minimal();
    if (*handle == nullptr) TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
    return 0;
}

uint32_t KRSEC_InitializeEx(uint32_t version, const tresk_init_record* record, void** context) {
    if (uint32_t st = Enter(__func__)) return st;
    if (context == nullptr || record == nullptr) TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "record == NULL || context == NULL");
    *context = nullptr;
    if (version != 1 || record->record_size != sizeof(tresk_init_record)) {
        TRESK_FAIL(TRESK_ST_BAD_PARAMETER, "неверная версия или размер записи инициализации");
    }
    if (record->text_1 == nullptr || record->text_1[0] == '\0') {
        TRESK_FAIL(TRESK_ST_KEY_STORE, "не задан каталог хранилища (psp)");
    }
    InitEngines();
    auto* ctx = new (std::nothrow) Context();
    if (ctx == nullptr) TRESK_FAIL(TRESK_ST_NO_MEMORY, "");
    std::string detail;
    uint32_t st = LoadKeyStore(ctx, record->text_1, (record->flags & TRESK_INIT_NO_KEY) == 0, detail);
    if (st == 0) st = MakeTlsContexts(ctx, detail);
    if (st != 0) {
        delete ctx;
        SetError(__func__, __FILE__, __LINE__, detail);
        return st;
    }
    *context = ctx;
    return 0;
}

uint32_t KRSEC_Uninitialize(void* handle) {
    if (uint32_t st = Enter(__func__)) return st;
    auto* h = static_cast<Handle*>(handle);
    if (h == nullptr) TRESK_FAIL(TRESK_ST_BAD_HANDLE, "handle == NULL");
    if (h->kind == Kind::context) {
        delete static_cast<Context*>(h);
    } else if (h->kind == Kind::minimal) {
        delete static_cast<Minimal*>(h);
    } else {
        TRESK_FAIL(TRESK_ST_BAD_HANDLE, "неизвестный вид контекста");
    }
    return 0;
}

uint32_t KRSEC_FreeMem(void* handle, void* data) {
    Trace(__func__);
    free(data);
    return 0;
}

uint32_t KRSEC_GetErrorText(uint32_t status, char* buffer, uint32_t size) {
    Trace(__func__);
    if (buffer == nullptr || size == 0) return TRESK_ST_BAD_PARAMETER;
    std::string text = TextOf(status);
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return 0;
}

uint32_t KRSEC_GetErrorLineEx(void* handle, tresk_mem_blk* function, tresk_mem_blk* file, uint32_t* line,
                              tresk_mem_blk* detail) {
    Trace(__func__);
    if (uint32_t st = Injected(__func__, getenv("TRESK_INJECT"))) return st;
    if (function == nullptr || file == nullptr || line == nullptr || detail == nullptr) return TRESK_ST_BAD_PARAMETER;
    if (!last_error.set) return TRESK_ST_NO_ERROR_INFO;
    *function = *file = *detail = tresk_mem_blk{0, nullptr};
    std::string f = ToCp1251(last_error.function);
    std::string fl = ToCp1251(last_error.file);
    std::string d = ToCp1251(last_error.detail);
    *line = last_error.line;
    if (FillBlock(function, f.data(), f.size()) || FillBlock(file, fl.data(), fl.size()) ||
        FillBlock(detail, d.data(), d.size())) {
        for (tresk_mem_blk* b : {function, file, detail}) {
            free(b->data);
            b->data = nullptr;
            b->len = 0;
        }
        return TRESK_ST_NO_MEMORY;
    }
    return 0;
}

#define TRESK_UNSUPPORTED(name)                                        \
    uint32_t name(void*, ...) {                                        \
        if (uint32_t st = Enter(#name)) return st;                     \
        SetError(#name, __FILE__, __LINE__, "не поддерживается");      \
        return TRESK_ST_NOT_SUPPORTED;                                 \
    }
TRESK_UNSUPPORTED(KRSEC_VerifyCert)
TRESK_UNSUPPORTED(KRSEC_FreeCert)
TRESK_UNSUPPORTED(KRSEC_VerifyCertificatePolicy)
TRESK_UNSUPPORTED(KRSEC_ParseCert)
TRESK_UNSUPPORTED(KRSEC_ImportMem)
TRESK_UNSUPPORTED(KRSEC_ParseBasicConstraintsEx)
TRESK_UNSUPPORTED(KRSEC_ParseCrl)
TRESK_UNSUPPORTED(KRSEC_FreeCrl)
TRESK_UNSUPPORTED(KRSEC_VerifyCrlPolicy)

}  // extern "C"
