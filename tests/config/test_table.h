#pragma once
// Tests scramble under a substitution table of their own, never the
// installation's: a fresh random table in the test's HOME.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "scramble.h"
#include "test_env.h"

inline std::string WriteTableFile(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = write(fd, data, size);
        close(fd);
    }
    return path;
}

// Makes (once per program) a random table and points the scrambler at it.
inline const std::string& UseTestSubstTable() {
    static const std::string path = [] {
        QmSubstTable table;
        generate_subst_table(table);
        return WriteTableFile(TestHome() + "/test_subst.tbl", table.data(), table.size());
    }();
    set_subst_table_path(path);
    return path;
}
