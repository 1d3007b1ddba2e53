#pragma once
// The README's examples as a user runs them: the scripts under examples/,
// run by bash from the top of the tree with the build tree's programs
// (ARKEMD, ARKEMD_D) and a folder of their own (EX). An ExampleRun kills, by
// the pid files they wrote, the daemons its scripts left running, and
// reports what a sanitizer wrote. ExampleBlocks reads the README's copies of
// the scripts, so a test can hold them to the files it runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "arkem_paths.h"
#include "process_alive.h"
#include "test_env.h"
#include "test_files.h"
#include "test_pki.h"

namespace exampletest {

using testfiles::ReadText;

inline const std::string kSource = ARKEM_SOURCE_DIR;

// The entries of a folder, "." and ".." left out.
inline std::vector<std::string> FolderNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// The README's copy of each example: the fenced block that follows a line
// "<!-- examples/NAME.sh -->", by the file's path.
inline std::map<std::string, std::string> ExampleBlocks(const std::string& readme) {
    std::map<std::string, std::string> blocks;
    const std::string mark = "<!-- examples/";
    for (size_t at = readme.find(mark); at != std::string::npos; at = readme.find(mark, at + 1)) {
        const size_t name_end = readme.find(" -->", at);
        if (name_end == std::string::npos) break;
        const std::string path = readme.substr(at + 5, name_end - at - 5);
        const std::string fence = "\n```sh\n";
        const size_t open = readme.find(fence, name_end);
        const size_t close = open == std::string::npos ? open : readme.find("\n```\n", open + fence.size());
        // The block must follow its mark at once.
        if (open != name_end + 4 || close == std::string::npos) {
            blocks[path] = "(no block right after the mark)";
            continue;
        }
        blocks[path] = readme.substr(open + fence.size(), close + 1 - open - fence.size());
    }
    return blocks;
}

class ExampleRun {
public:
    ExampleRun() : ex(MakeTempDir("example")) {}
    ~ExampleRun() {
        for (const std::string& home : FolderNames(ex)) {
            const std::string signal = ex + "/" + home + "/.korvenia/arkemd/signal";
            for (const std::string& id : FolderNames(signal)) {
                for (const char* file : {"arkemd_d.pid", "arkemd.pid"}) {
                    const std::string text = ReadText(signal + "/" + id + "/" + file);
                    const pid_t pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
                    if (pid > 0 && ProcessAlive(pid)) {
                        ADD_FAILURE() << id << " (" << file << ") still runs: killed";
                        kill(pid, SIGKILL);
                    }
                }
            }
        }
        // A daemon's standard streams are /dev/null: sanitizer reports go
        // to files of the example's folder.
        for (const std::string& name : FolderNames(ex)) {
            if (name.rfind("sanitizer", 0) == 0) ADD_FAILURE() << ReadText(ex + "/" + name);
        }
    }

    // Runs examples/NAME.sh as the README says, from a root shell's umask,
    // with `prefix` before it (an "ip netns exec NS "); its output goes to
    // out. The exit status.
    int Run(const std::string& name, std::string& out, const std::string& prefix = "") const {
        const std::string log_path = ":log_path=" + ex + "/sanitizer";
        const char* asan = getenv("ASAN_OPTIONS");
        const char* ubsan = getenv("UBSAN_OPTIONS");
        const std::string file = ex + "/" + name + ".out";
        const int rc = RunShell("cd '" + kSource + "' && umask 022 && " + prefix + "env EX='" + ex + "' ARKEMD='" +
                                ARKEM_BUILD_DIR "/service/arkemd-standin' ARKEMD_D='" ARKEM_BUILD_DIR
                                "/controller/arkemd_d' ASAN_OPTIONS='" + (asan ? asan : "") + log_path +
                                "' UBSAN_OPTIONS='" + (ubsan ? ubsan : "") + log_path + "' bash examples/" + name +
                                ".sh >'" + file + "' 2>&1");
        out = ReadText(file);
        return rc;
    }
    // The signal folder, main log and report log of a profile of the example.
    std::string Signal(const std::string& id) const { return ex + "/" + id + "/.korvenia/arkemd/signal/" + id; }
    std::string Log(const std::string& id) const { return ReadText(ex + "/" + id + "/log/arkemd.log"); }
    std::string Report(const std::string& id) const { return ReadText(ex + "/" + id + "/log/arkemd_report.log"); }
    // The per-user log of the HOME of a profile (cluster mode's records).
    std::string CommonLog(const std::string& id) const {
        return ReadText(ex + "/" + id + "/.korvenia/arkemd/log/arkemd.log");
    }

    const std::string ex;
};

}  // namespace exampletest
