#pragma once
// Helpers of the service tests: a rig for one subsystem (and, in
// service_object.h, the service object) with a profile of the test's own and
// its signal files in a fresh folder, and small file helpers.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "room_rig.h"
#include "signal_word.h"
#include "test_files.h"
#include "test_env.h"

namespace svctest {

// Signal words as the programs write them.
using ::WriteWord;

using testfiles::CountOf;
using testfiles::Exists;
using testfiles::ReadText;
using testfiles::WriteText;

// Pauses taken through the sleep seam are recorded here, not slept.
inline std::vector<uint64_t> g_pauses;
inline int RecordPause(uint64_t micro) {
    g_pauses.push_back(micro);
    return 0;
}

// A user who writes STOP into g_stop_file as the first pause begins: the
// pauses after it show how soon it was seen.
inline std::string g_stop_file;
inline int StopOnFirstPause(uint64_t micro) {
    if (g_pauses.empty()) WriteWord(g_stop_file, "STOP");
    return RecordPause(micro);
}

// Records the pauses for the life of the object.
struct SleepSeam {
    SleepSeam() {
        g_pauses.clear();
        QmSetSleep(RecordPause);
    }
    ~SleepSeam() { QmSetSleep(nullptr); }
};

// Gives the service object or a rig the fixture's profile (m_config points
// at cfg) and signal files of profile "p1" in a fresh folder of their own.
template <class Holder>
void PlaceSignalFiles(Holder& h, QmConfig& cfg, std::string& dir, std::string& input, std::string& output) {
    dir = MakeTempDir("svc");
    h.m_context.dir_signal = dir;
    h.m_context.use_id = "p1";
    QmFile maker;
    maker.MakeDir(dir + "/p1");
    input = dir + "/p1/arkemd.in";
    output = dir + "/p1/arkemd.out";
    h.m_signal.SetSignalFile(input.c_str(), output.c_str());
    h.m_config = &cfg;
}

// A rig whose profile lives in the fixture (m_config points at cfg) and
// whose signal files are in a folder of their own; a subsystem is built on
// rig.m_ctx after it.
struct Rig {
    Rig() {
        PlaceSignalFiles(rig, cfg, dir, input, output);
    }
    QmConfig cfg;
    RoomRig rig;
    std::string dir, input, output;
};

}  // namespace svctest
