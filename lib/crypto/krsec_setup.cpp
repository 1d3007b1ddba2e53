// QmKrsec: loading the provider, the crypto context, borrowed copies and
// teardown.
#include "arkem_paths.h"
#include "qm_fd.h"
#include "qm_keys.h"
#include "qm_krsec.h"

// The order must follow the KRSEC_E_ indexes: InitLib stores the address of name i in
// entry_points[i], and Entry picks it by index and casts it to the type the caller names. A name
// out of place would be called with another function's arguments. The array size is fixed, so a
// forgotten name would compile and leave a null at the end.
const char* const krsec_entry_names[KRSEC_E_COUNT] = {
    "KRSEC_InitMinimal",
    "KRSEC_InitializeEx",
    "KRSEC_Uninitialize",
    "KRSEC_FreeMem",
    "KRSEC_GetErrorText",
    "KRSEC_VerifyCert",
    "KRSEC_FreeCert",
    "KRSEC_GetErrorLineEx",
    "KRSEC_VerifyCertificatePolicy",
    "KRSEC_ParseCert",
    "KRSEC_ImportMem",
    "KRSEC_ParseBasicConstraintsEx",
    "KRSEC_ParseCrl",
    "KRSEC_FreeCrl",
    "KRSEC_VerifyCrlPolicy",
    "KRSEC_TlsSessionCreate",
    "KRSEC_TlsSessionDestroy",
    "KRSEC_TlsSessionHandshake",
    "KRSEC_TlsSessionComplete",
    "KRSEC_TlsSessionQuery",
    "KRSEC_TlsSessionWrite",
    "KRSEC_TlsSessionRead",
    "KRSEC_CmsStrDetSignInitMem",
    "KRSEC_CmsStrDetSignUpdateMem",
    "KRSEC_CmsStrDetSignFinalMem",
    "KRSEC_CmsStrDetVerifyInitMem",
    "KRSEC_CmsStrDetVerifyUpdateMem",
    "KRSEC_CmsStrDetVerifyFinalMem",
    "KRSEC_FreeVerifyResult",
    "KRSEC_StrHashInitMem",
    "KRSEC_StrHashUpdateMem",
    "KRSEC_StrHashFinalMem",
};

namespace {

std::string& LibPath() {
    // A static inside a function is built at the first call, so the path is ready even for code
    // that runs before main.
    static std::string path = ARKEM_LOADED_PROVIDER_LIB;
    return path;
}

using InitMinimalFn = uint32_t (*)(void**);
using InitializeExFn = uint32_t (*)(uint32_t, const krsec_init_record*, void**);
using UninitializeFn = uint32_t (*)(void*);

}  // namespace

const std::string& QmKrsecLibPath() { return LibPath(); }
// The path is read when a library is loaded, so a change has no effect on objects that have
// already run InitLib.
void QmKrsecSetLibPath(const std::string& path) { LibPath() = path; }

// A new object has no context and counts as the owner of what it loads, until CopyKrsec marks it
// as borrowed.
QmKrsec::QmKrsec()
    : init_record{0, 0, nullptr, nullptr, nullptr, nullptr},
      crypto_context(nullptr),
      minimal_context(nullptr),
      tls_session(nullptr),
      borrowed(0) {}

QmKrsec::~QmKrsec() {
    try {
        // Clear stops at its first error, so a failing TlsDestroy would skip the context and the
        // library. The handler repeats those two steps without the session, and its own catch
        // keeps exceptions from leaving the destructor.
        Clear();
    } catch (...) {
        // A session the provider refused to destroy cannot be helped here;
        // the context and the library are still released below.
        try {
            tls_session = nullptr;
            UnInitialize();
            if (!borrowed) m_lib.Unload();
        } catch (...) {
        }
    }
}

void QmKrsec::InitLib() {
    QmLadder("QmKrsec::InitLib", [&] {
        m_lib.Load(QmKrsecLibPath().c_str());
        for (int i = 0; i < KRSEC_E_COUNT; ++i) entry_points[i] = m_lib.Func(krsec_entry_names[i]);
        // This entry is optional: it is kept outside the name table, and TlsShutdown does nothing
        // when it is null.
        tls_shutdown_entry = m_lib.Find("KRSEC_TlsSessionShutdown");
    });
}

// The record keeps pointers into the caller's strings, not copies. The strings must stay alive and
// unchanged until Initialize has run.
void QmKrsec::InitConnect(uint32_t flags, std::string& text_1, std::string& text_2, std::string& text_3,
                          std::string& text_4) {
    QmLadder("QmKrsec::InitConnect", [&] {
        init_record.record_size = sizeof(krsec_init_record);
        init_record.flags = flags;
        init_record.text_1 = text_1.c_str();
        init_record.text_2 = text_2.c_str();
        init_record.text_3 = text_3.c_str();
        // An empty fourth text is passed as null, while the first three are passed as empty
        // strings.
        init_record.text_4 = text_4.empty() ? nullptr : text_4.c_str();
    });
}

void QmKrsec::Initialize() {
    QmLadder("QmKrsec::Initialize", [&] {
        QmErr err;
        err.mess_1 = "Ошибка функции инициализации криптографического контекста";
        err.func_1 = "QmKrsec::Initialize";
        // The provider reads its key folder by its path: the folder, its way
        // and the files in it are held to the walk's rules first.
        if (init_record.text_1 != nullptr && init_record.text_1[0] != '\0') {
            qm_check_key_folder(err, init_record.text_1);
        }
        // The minimal context comes first because it is what the error location is read through
        // when the full initialization below fails and leaves no context of its own.
        uint32_t status = Entry<InitMinimalFn>(KRSEC_E_InitMinimal)(&minimal_context);
        if (status != 0) {
            err.mess_2 = "Ошибка получения минимального криптографического контекста";
            err.func_2 = "KRSEC_InitMinimal";
            err.uint32_param = status;
            err.err_description = GetErrorText(status);
            throw err;
        }
        status = Entry<InitializeExFn>(KRSEC_E_InitializeEx)(1, &init_record, &crypto_context);
        if (status != 0) {
            // Whatever the failed call left here is dropped, so that UnInitialize does not hand it
            // back. The minimal context stays and is released there.
            crypto_context = nullptr;
            err.mess_2 = "Ошибка получения криптографического контекста";
            err.func_2 = "KRSEC_InitializeEx";
            FillErrorLineEx(minimal_context, err);
            err.uint32_param = status;
            err.err_description = GetErrorText(status);
            throw err;
        }
    });
}

// The destination gets the entry points and the context, but not the library handle, the minimal
// context or the TLS session. It can therefore run its own session over the shared context, and
// the source must stay initialized and loaded for as long as the copy is used.
void QmKrsec::CopyKrsec(QmKrsec& destination) {
    QmLadder("QmKrsec::CopyKrsec", [&] {
        for (int i = 0; i < KRSEC_E_COUNT; ++i) destination.entry_points[i] = entry_points[i];
        destination.crypto_context = crypto_context;
        destination.tls_shutdown_entry = tls_shutdown_entry;
        destination.borrowed = 1;
    });
}

void QmKrsec::UnInitialize() {
    QmLadder("QmKrsec::UnInitialize", [&] {
        // A borrowed context belongs to the source object, so here it is only forgotten.
        if (!borrowed && crypto_context != nullptr) Entry<UninitializeFn>(KRSEC_E_Uninitialize)(crypto_context);
        crypto_context = nullptr;
        if (minimal_context != nullptr) {
            Entry<UninitializeFn>(KRSEC_E_Uninitialize)(minimal_context);
            // The null makes a second call harmless, for example Clear followed by the destructor.
            minimal_context = nullptr;
        }
    });
}

void QmKrsec::UnInitLib() {
    QmLadder("QmKrsec::UnInitLib", [&] {
        if (!borrowed) m_lib.Unload();
    });
}

void QmKrsec::Clear() {
    QmLadder("QmKrsec::Clear", [&] {
        // The order is fixed: destroying the session needs the context, and both releases call
        // through entry points that lie in the library.
        TlsDestroy();
        UnInitialize();
        if (!borrowed) m_lib.Unload();
    });
}
