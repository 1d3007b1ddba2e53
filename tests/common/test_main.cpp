// Every test program runs with a HOME of its own (a fresh temporary folder),
// a fixed time zone and umask, so no test touches the user's files or depends
// on the machine's settings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "test_env.h"

namespace {
std::string g_home;
}

const std::string& TestHome() { return g_home; }

std::string MakeTempDir(const char* tag) {
    std::string templ = std::string(g_home.empty() ? "/tmp" : g_home) + "/" + tag + ".XXXXXX";
    char* made = mkdtemp(templ.data());
    return made ? std::string(made) : std::string();
}

int main(int argc, char** argv) {
    char templ[] = "/tmp/arkemd-test.XXXXXX";
    const char* home = mkdtemp(templ);
    if (home == nullptr) return 1;
    g_home = home;
    setenv("HOME", home, 1);
    setenv("TZ", "UTC", 1);
    tzset();
    umask(002);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // The folder is left behind only when something failed, for a look.
    if (rc == 0) {
        std::string cmd = "rm -rf '" + g_home + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    return rc;
}
