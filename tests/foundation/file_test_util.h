#pragma once
// Small helpers shared by the QmFile tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qm_file.h"

// The QmErr that f throws; a test failure when it throws none.
inline QmErr Caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const QmErr& e) {
        return e;
    }
    ADD_FAILURE() << "no QmErr thrown";
    return QmErr();
}

// Creates or overwrites a file with the given content.
inline void Put(const std::string& path, const std::string& body = "x") {
    QmFile f;
    f.WriteFile(path, body.data(), body.size());
}
