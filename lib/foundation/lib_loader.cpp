// QmLib: loading a shared library and looking up its entry points.

#include <dlfcn.h>

#include "file_sys.h"
#include "qm_err.h"
#include "qm_lib.h"

namespace {

// A failed load or look-up: what was asked for, and the loader's last error
// text ("(null)" when it has none).
[[noreturn]] void fail_with_loader_text(QmErr& err, const char* asked, const char* reason, const char* call) {
    const char* text = dlerror();
    err.opt_param = asked != nullptr ? asked : "";
    err.err_description = text != nullptr ? text : "(null)";
    qm_fail(err, reason, call);
}

}  // namespace

void QmLib::Load(const char* path) {
    QmErr err;
    err.mess_1 = "Ошибка функции загрузки внешней библиотеки";
    err.func_1 = "LoadLibrary";
    Unload();
    m_handle = dlopen(path, RTLD_LAZY);
    if (m_handle == nullptr) fail_with_loader_text(err, path, "Ошибка подключения динамической библиотеки", "dlopen");
}

void* QmLib::Func(const char* name) {
    QmErr err;
    err.mess_1 = "Ошибка получения функции из внешней библиотеки";
    err.func_1 = "GetLibFunc";
    dlerror();
    void* address = m_handle != nullptr ? dlsym(m_handle, name) : nullptr;
    if (address == nullptr)
        fail_with_loader_text(err, name, "Ошибка получения доступа к функции динамической библиотеки", "dlsym");
    return address;
}

void* QmLib::Find(const char* name) { return m_handle != nullptr ? dlsym(m_handle, name) : nullptr; }

void QmLib::Unload() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}
