// Folder listings on 10 000 files next to `find -maxdepth 1 -name`, in the
// same run on the same folder: the stable listing (two listings and their
// comparison; the pause itself is skipped through the sleep seam) and the
// numbered-copy list, newest first.
//   bench_listing [files] [rounds]     (default 10000 files, 5 rounds)
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "qm_file.h"

namespace {

// Runs find with its output thrown away; the count of lines it printed.
size_t Find(const std::string& dir, const char* pattern) {
    std::string cmd = "find '" + dir + "' -maxdepth 1 -name '" + pattern + "' | wc -l";
    FILE* p = popen(cmd.c_str(), "r");
    size_t n = 0;
    if (p != nullptr) {
        if (fscanf(p, "%zu", &n) != 1) n = 0;
        pclose(p);
    }
    return n;
}

// `find` alone, without the pipe, for the timing.
void FindQuiet(const std::string& dir, const char* pattern) {
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        execlp("find", "find", dir.c_str(), "-maxdepth", "1", "-name", pattern, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    char templ[] = "/tmp/arkem-bench-listing.XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    const std::string dir = templ;
    QmFile f;
    f.WriteFile(dir + "/f.log", "x", 1);
    for (int i = 1; i < files; ++i) {
        const std::string name = dir + "/" + QmFile::SameFileName("f.log", static_cast<uint32_t>(i));
        f.WriteFile(name, "data", 4);
    }
    QmSetSleep([](uint64_t) { return 0; });

    std::vector<std::string> list;
    size_t stable_count = 0, numbered_count = 0;
    const double t_stable = BestSeconds(rounds, [&] {
        f.GetListFilesFromDirTimeout(dir, "f~*.log", true, list, 1, 0);
        stable_count = list.size();
    });
    const double t_numbered = BestSeconds(rounds, [&] {
        list.clear();
        f.GetListFilesFromDir(dir, "f", ".log", list);
        numbered_count = list.size();
    });
    const double t_find = BestSeconds(rounds, [&] { FindQuiet(dir, "f~*.log"); });
    const size_t find_count = Find(dir, "f~*.log");

    std::printf("%d files, best of %d rounds\n", files, rounds);
    std::printf("find -maxdepth 1 -name   %8.2f ms  (%zu names)\n", t_find * 1e3, find_count);
    std::printf("stable listing (2 lists) %8.2f ms  (%zu names)  ratio to find %.2f\n", t_stable * 1e3,
                stable_count, t_stable / t_find);
    std::printf("numbered copies          %8.2f ms  (%zu names)  ratio to find %.2f\n", t_numbered * 1e3,
                numbered_count, t_numbered / t_find);

    f.DelAllFilesFromDir(dir);
    f.RemoveDir(dir);
    return stable_count == find_count && numbered_count == static_cast<size_t>(files) ? 0 : 1;
}
