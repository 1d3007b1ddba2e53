#pragma once
// The service object for the tests of the service's own steps (its start-up,
// run loop, actions): Arkem with a profile of the test's own and its signal
// files in a fresh folder.
#include <string>

#include "arkem.h"
#include "service_test_util.h"

namespace svctest {

// A service object whose profile lives in the fixture (m_config points at
// cfg) and whose signal files are in a folder of their own.
struct Service {
    Service() {
        PlaceSignalFiles(svc, cfg, dir, input, output);
    }
    QmConfig cfg;
    Arkem svc;
    std::string dir, input, output;
};

}  // namespace svctest
