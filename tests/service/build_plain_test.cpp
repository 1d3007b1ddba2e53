// The installation's build (scripts/build-plain.sh, which scripts/build.sh
// runs in build/) is a plain one even in a build folder that a sanitizer,
// ThreadSanitizer or fuzz build configured before: a cache keeps every
// switch it was given, so the script sets each of those off, not only the
// switches it adds. Otherwise the first command of the README, run where a
// developer built with sanitizers, installs that build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "arkem_paths.h"
#include "test_env.h"
#include "test_files.h"

TEST(PlainBuild, AReusedFolderOfASanitizerOrFuzzBuildBuildsPlain) {
    const std::string dir = MakeTempDir("plain");
    const std::string build = dir + "/build", shims = dir + "/bin", out = dir + "/out";
    ASSERT_EQ(mkdir(shims.c_str(), 0700), 0);
    // cmake configures for real; the build step is left out (what is built
    // follows from the configuration, which is what the test reads).
    testfiles::WriteText(shims + "/cmake", std::string("#!/bin/sh\n[ \"$1\" = --build ] && exit 0\nexec '") +
                                               ARKEM_CMAKE + "' \"$@\"\n");
    ASSERT_EQ(chmod((shims + "/cmake").c_str(), 0755), 0);
    const std::string source = ARKEM_SOURCE_DIR;
    const std::string configure = std::string("'") + ARKEM_CMAKE + "' -S '" + source + "' -B '" + build +
                                  "' -DARKEM_SANITIZE=ON -DARKEM_TSAN=ON -DARKEM_FUZZ=ON"
                                  " -DCMAKE_BUILD_TYPE=RelWithDebInfo >'" + out + "' 2>&1";
    ASSERT_EQ(std::system(configure.c_str()), 0) << testfiles::ReadText(out);
    const std::string plain = "PATH='" + shims + "':\"$PATH\" bash '" + source + "/scripts/build-plain.sh' '" + build +
                              "' 1 >'" + out + "' 2>&1";
    ASSERT_EQ(std::system(plain.c_str()), 0) << testfiles::ReadText(out);
    const std::string cache = testfiles::ReadText(build + "/CMakeCache.txt");
    for (const char* entry : {"ARKEM_SANITIZE:BOOL=OFF", "ARKEM_TSAN:BOOL=OFF", "ARKEM_FUZZ:BOOL=OFF",
                              "ARKEM_TESTS:BOOL=OFF", "ARKEM_UNITY:BOOL=OFF", "CMAKE_BUILD_TYPE:STRING=Release"}) {
        EXPECT_NE(cache.find(std::string("\n") + entry + "\n"), std::string::npos) << entry;
    }
    // What the service's library compiles with.
    const std::string flags =
        testfiles::ReadText(build + "/lib/foundation/CMakeFiles/arkem_foundation.dir/flags.make");
    EXPECT_NE(flags.find("CXX_FLAGS"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("-fsanitize"), std::string::npos) << flags;
}
