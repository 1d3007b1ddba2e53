#pragma once
// The host-wide registry of what gateway peers claim: every service process
// of the host keeps the devices and networks its live connections hold in a
// file of its own in one root-only folder, and reads the others' files under
// one lock of the whole host, so two processes never hand the same network
// (or device) to two peers. A process holds its file locked (flock) for its
// whole life: a file whose lock can be taken belongs to a process that is
// gone, killed or not, and is removed by whoever finds it. Records are kept
// per network namespace: a claim concerns one network stack. Beside the
// claims of devices and networks, a router-mode gateway side records that it
// holds the forwarding of its namespace, which all of them share.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qm_err.h"
#include "qm_fd.h"

// One record of another live process: a device, and with it (prefix >= 0)
// one network its peer claimed.
struct GwHostClaim {
    std::string device;
    uint32_t net = 0;
    int prefix = -1;
    long pid = 0;
};

// The network namespace of the calling thread as records name it.
std::string GwNetnsKey();

// The record of one router-mode gateway side that holds the forwarding of
// namespace ns (a line of the text WriteOwn takes).
std::string GwForwardRecord(const std::string& ns);

// Puts another registry folder in place for the whole process; an empty one
// restores ARKEM_GW_CLAIM_DIR. Tests only.
void SetGwClaimDir(const std::string& path);

// The host-wide lock, held from construction to destruction. Opening the
// registry or taking the lock fails with a QmErr completing err.
class GwHostLock {
public:
    explicit GwHostLock(QmErr& err);
    ~GwHostLock();
    GwHostLock(const GwHostLock&) = delete;
    GwHostLock& operator=(const GwHostLock&) = delete;

    // The records of the other live processes in namespace ns; the files of
    // processes that are gone are removed on the way.
    std::vector<GwHostClaim> Others(const std::string& ns);
    // The pids of the other live processes, one for each of their gateway
    // sides that holds the forwarding of namespace ns.
    std::vector<long> ForwardHolders(const std::string& ns);
    // Replaces this process's records with text (lines "ns device net/prefix",
    // "ns device -" or GwForwardRecord); an empty text removes its file.
    void WriteOwn(const std::string& text);

private:
    struct LiveFile {
        long pid = 0;
        std::string text;
    };
    // The files of the other live processes; those of processes that are
    // gone are removed on the way.
    std::vector<LiveFile> LiveFiles();
    // One line of those files: "ns device net" or "ns +forward" (net empty).
    struct LiveRecord {
        long pid = 0;
        std::string ns, device, net;
    };
    std::vector<LiveRecord> LiveRecords();

    QmErr& m_err;
    QmDirFd m_dir;
    int m_lock = -1;
};
