#pragma once
// Throw-away keys and certificates for tests that need TLS or signatures,
// made once per test process by tests/common/make_test_pki.sh (openssl tool)
// below the test HOME: TestPki() + "/server", "/client", "/rogue" are key
// folders as the crypto provider reads them; "/ca.pem" is the trusted root.
#include <cstdlib>
#include <string>

#include "arkem_paths.h"
#include "test_env.h"

inline const std::string& TestPki() {
    static const std::string dir = [] {
        std::string d = TestHome() + "/pki";
        std::string cmd = "bash '" ARKEM_SOURCE_DIR "/tests/common/make_test_pki.sh' '" + d + "'";
        if (std::system(cmd.c_str()) != 0) return std::string();
        return d;
    }();
    return dir;
}

// Runs a shell command and returns its exit status (-1 when it could not run).
inline int RunShell(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}
