// QmFile: construction, whole-file reads and writes, the buffered reader,
// folders, renames, copies and moves.
#include "qm_file.h"

#include <dlfcn.h>

QmFile::QmFile() = default;

QmFile::~QmFile() {
    CloseDir();
    if (m_lib_handle != nullptr) {
        dlclose(m_lib_handle);
        m_lib_handle = nullptr;
    }
}

void QmFile::CloseDir() {
    if (m_dir != nullptr) {
        closedir(m_dir);
        m_dir = nullptr;
        m_dirent = nullptr;
    }
}
