// A peer's device message on its way to the host's network commands: the
// message is parsed, its addresses filled and the TUN device opened and
// closed on a recording runner (nothing runs). Every word of every command
// must be one of the commands' own words or a value that passed the checks;
// anything else, a crash or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "ipgw/gw_commands.h"
#include "ipgw/gw_filter.h"
#include "ipgw/gw_host_claims.h"
#include "qm_messages.h"
#include "room_rig.h"

namespace {

const std::set<std::string>& fixed_words() {
    static const std::set<std::string> words = {
        "ip",  "iptables", "sysctl", "-w",   "-A",      "-D",  "-F",   "-P",   "FORWARD", "DROP",  "-i",
        "-o",  "-j",       "ACCEPT", "tuntap", "add",   "dev", "mode", "tun",  "address", "link",  "set",
        "up",  "down",     "delete", "route"};
    return words;
}

int record(const std::vector<std::string>& argv) {
    for (const std::string& w : argv) {
        if (fixed_words().count(w) != 0 || gw_is_if_name(w) || gw_is_address(w, true, false)) continue;
        std::fprintf(stderr, "unchecked command word: [%s]\n", w.c_str());
        std::abort();
    }
    return 0;
}

QmDev local_side(bool router) {
    QmDev d;
    d.internal_device = "eth1";
    d.device = "gwc0";
    d.is_router = router;
    d.is_local = !router;
    d.local_adr = "10.1.1.1";
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetGwCommandRunner(record);
    // The claims of the opened devices go to a folder of the run, not the
    // host's registry.
    static char dir[] = "/tmp/fuzz_gw_claims_XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        SetGwClaimDir(dir);
        std::atexit([] {
            std::remove((std::string(dir) + "/lock").c_str());
            std::remove(dir);
        });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static RoomRig* rig = new RoomRig();
    (void)rig;
    static QmGwHost* host = new QmGwHost();
    const std::string text(reinterpret_cast<const char*>(data), size);
    QmDev remote;
    try {
        read_gw_client(text, remote);
    } catch (const QmErr&) {
        return 0;
    }
    try {
        GwFillIpFromDomen(remote);
    } catch (const QmErr&) {
    }
    for (bool router : {true, false}) {
        QmDev local = local_side(router);
        QmErr err;
        try {
            host->DevTunOpen(err, local, remote);
        } catch (const QmErr&) {
            continue;
        }
        try {
            host->DevTunClose(err, local, remote);
        } catch (const QmErr&) {
        }
    }
    return 0;
}
