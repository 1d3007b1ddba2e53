#pragma once
#include <string>

// The temporary HOME of this test program.
const std::string& TestHome();
// A new empty folder below HOME.
std::string MakeTempDir(const char* tag);

// Tests that need root (network namespaces, TUN, iptables) call this first.
#define ARKEM_REQUIRE_ROOT()                                                        \
    do {                                                                            \
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN)"; \
    } while (0)
