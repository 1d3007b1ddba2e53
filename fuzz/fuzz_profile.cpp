// Reads mutated profile files. Only a QmErr may come out of the reader; a
// file that reads must save and read back to the same settings.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "profile_file.h"
#include "qm_err.h"
#include "qm_libxml.h"
#include "qm_model.h"
#include "scramble.h"

namespace {

// LLVMFuzzerInitialize sets this once and the runs share it: in/ takes the mutated file, out/ the
// saved one, and table the substitution table.
std::string g_dir;

void RemoveDir() {
    // The error_code form reports a failed removal without throwing; an exception leaving an
    // atexit handler would terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

// Gives the context one profile, so index 0 is valid for the reader and the writer; its id matches
// the fuzz.xml that each run writes.
void Prepare(QmContext& ctx, const std::string& dir) {
    ctx.dir_config = dir;
    QmProfile p;
    p.id = "fuzz";
    ctx.profiles.push_back(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char templ[] = "/tmp/fuzz_profile.XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    g_dir = templ;
    atexit(RemoveDir);
    std::filesystem::create_directory(g_dir + "/in");
    std::filesystem::create_directory(g_dir + "/out");
    QmSubstTable table;
    generate_subst_table(table);
    const std::string path = g_dir + "/table";
    FILE* f = fopen(path.c_str(), "wbe");
    if (f == nullptr || fwrite(table.data(), 1, table.size(), f) != table.size()) abort();
    fclose(f);
    set_subst_table_path(path);
    init_libxml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        FILE* f = fopen((g_dir + "/in/fuzz.xml").c_str(), "wbe");
        if (f == nullptr) abort();
        // An empty input skips fwrite and leaves an empty file, which is a case for the reader
        // too.
        if (size > 0 && fwrite(data, 1, size, f) != size) abort();
        fclose(f);
    }
    QmContext ctx;
    Prepare(ctx, g_dir + "/in");
    try {
        read_profile_file(&ctx, 0);
    } catch (const QmErr&) {
        // A refused file is a normal result; the round trip is asked only of files that were read.
        return 0;
    }
    QmContext out;
    Prepare(out, g_dir + "/out");
    // Only the settings are carried over, so the save goes to out/ and the comparison below still
    // has the settings as first read.
    out.profiles[0].profile_config = ctx.profiles[0].profile_config;
    QmContext back;
    Prepare(back, g_dir + "/out");
    try {
        write_profile_file(&out, 0);
        read_profile_file(&back, 0);
    } catch (const QmErr& e) {
        fprintf(stderr, "%s", e.GetString().c_str());
        abort();
    }
    if (!(back.profiles[0].profile_config == ctx.profiles[0].profile_config)) abort();
    return 0;
}
