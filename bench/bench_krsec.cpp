// Signs or verifies one file with the crypto binding, as the file gateway
// does, so that a script can measure time and peak memory of either.
//   bench_krsec sign|verify <provider library> <key folder> <data> <signature> [chunk bytes]
// verify prints the file's GOST R 34.11-2012 256-bit digest in hex.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qm_krsec.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s sign|verify <library> <key folder> <data> <signature> [chunk]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1], data = argv[4], signature = argv[5];
    uint32_t chunk = argc > 6 ? static_cast<uint32_t>(strtoul(argv[6], nullptr, 10)) : 5242880u;
    QmKrsecSetLibPath(argv[2]);
    std::string psp = argv[3], lsp, ldap, fourth;
    try {
        QmKrsec krsec;
        krsec.InitLib();
        krsec.InitConnect(0, psp, lsp, ldap, fourth);
        krsec.Initialize();
        if (mode == "sign") {
            krsec.SignFileDetached(data, signature, chunk);
        } else {
            std::vector<uint8_t> digest;
            krsec.VerifyFileDetached(data, signature, chunk, digest);
            for (uint8_t b : digest) printf("%02x", b);
            printf("\n");
        }
    } catch (const QmErr& e) {
        fprintf(stderr, "%s\n", e.GetString().c_str());
        return 1;
    }
    return 0;
}
