// arkemd_subst_table PATH
// Creates the substitution table with which the programs scramble the
// passwords of profile files: 1024 random bytes of the required form (four
// tables, each a permutation made of two 4-bit substitutions). The file must
// not exist yet: replacing a table would make every stored password
// unreadable. It is created readable by everyone (mode 0644), since every
// user's configurator, monitor and service read it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qm_err.h"
#include "scramble.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Использование: %s ПУТЬ_К_ТАБЛИЦЕ\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    try {
        QmSubstTable table;
        generate_subst_table(table);
        // The folder of the table, like the rest of the installation, is made
        // by whoever installs; the file itself is never overwritten.
        std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
        for (size_t pos = 1; !dir.empty() && pos <= dir.size(); ++pos) {
            if (pos == dir.size() || dir[pos] == '/') {
                std::string part = dir.substr(0, pos);
                if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                    std::fprintf(stderr, "%s: %s: %s\n", argv[0], part.c_str(), std::strerror(errno));
                    return 1;
                }
            }
        }
        mode_t old_mask = umask(022);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        umask(old_mask);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], path.c_str(), std::strerror(errno));
            return 1;
        }
        errno = 0;
        bool ok = write(fd, table.data(), table.size()) == static_cast<ssize_t>(table.size());
        int saved = errno != 0 ? errno : ENOSPC;
        if (ok && fsync(fd) != 0) {
            ok = false;
            saved = errno;
        }
        if (close(fd) != 0 && ok) {
            ok = false;
            saved = errno;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], path.c_str(), std::strerror(saved));
            unlink(path.c_str());
            return 1;
        }
        return 0;
    } catch (const QmErr& e) {
        std::fprintf(stderr, "%s", e.GetTextString().c_str());
        return 1;
    }
}
