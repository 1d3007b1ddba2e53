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
// holds the forwarding of its namespace, which all of them share, and the
// FORWARD rules it adds for its devices. What a process that is gone had
// set up (its devices and rules) outlives it: the one that finds its file
// moves those records to the folder's list of leftovers, and the next side
// of their namespace undoes them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// What a process that is gone left in one namespace: its TUN devices and
// the FORWARD accept rules it added ("-i first -o second").
struct GwLeftovers {
    std::vector<std::string> devices;
    std::vector<std::pair<std::string, std::string>> rules;
};

// One line of the registry's files (pid: the process whose file it is in):
// "ns device net/prefix", "ns device - [cookie]", "ns +forward -" or
// "ns +accept in out [cookie]" (net: in, more: out and the cookie).
struct GwClaimLine {
    long pid = 0;
    std::string ns, device, net;
    std::vector<std::string> more;
};

// The network namespace of the calling thread as records name it.
std::string GwNetnsKey();
// Its cookie, which no other namespace of this boot ever has: the key above
// is an inode number, which a namespace made after this one is gone may
// get again. Empty where the kernel does not tell it.
std::string GwNetnsCookie();

// The lines of the text WriteOwn takes: one router-mode gateway side that
// holds the forwarding of namespace ns; a device (cookie: GwNetnsCookie of
// ns); a FORWARD accept rule from device in to device out.
std::string GwForwardRecord(const std::string& ns);
std::string GwDeviceRecord(const std::string& ns, const std::string& cookie, const std::string& device);
std::string GwAcceptRecord(const std::string& ns, const std::string& cookie, const std::string& in,
                           const std::string& out);

// Puts another registry folder in place for the whole process; an empty one
// restores ARKEM_GW_CLAIM_DIR. Tests only.
void SetGwClaimDir(const std::string& path);
// Called with a record's name ("claim.<pid>", "leftovers") once its new text
// is written, before that text takes the record's place. Tests only: a hook
// that throws stands for a process killed between the two; empty: none.
void SetGwRegistryWriteHook(std::function<void(const std::string& name)> hook);

// Whether err is that of a wait for the host lock that ended at its bound
// (GwHostLock's deadline) with the lock still kept by another process.
bool GwLockKept(const QmErr& err);

// The host-wide lock, held from construction to destruction. Opening the
// registry or taking the lock fails with a QmErr completing err. With stop,
// the wait for a lock another process holds looks at it a few times a second
// and fails once it is true; without (an end's clean-up, which runs after
// STOP), it lasts as long as the holder's step, or until deadline where one
// is given (the lock is tried once at least). Under one hold the registry
// is read once: what every look of the hold decides on is that one reading,
// and a process gone since is found by the next hold.
class GwHostLock {
public:
    explicit GwHostLock(QmErr& err, const std::function<bool()>& stop = nullptr,
                        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    ~GwHostLock();
    GwHostLock(const GwHostLock&) = delete;
    GwHostLock& operator=(const GwHostLock&) = delete;

    // The records of the other live processes in namespace ns; the files of
    // processes that are gone are removed on the way.
    std::vector<GwHostClaim> Others(const std::string& ns);
    // The pids of the other live processes, one for each of their gateway
    // sides that holds the forwarding of namespace ns.
    std::vector<long> ForwardHolders(const std::string& ns);
    // Replaces this process's records with text (lines "ns device net/prefix"
    // and those above); an empty text removes its file.
    void WriteOwn(const std::string& text);
    // What processes that are gone left in namespace ns (of the given
    // cookie), as far as their records tell: those of an older registry
    // name no cookie and no rules. Those of a namespace that is gone (its
    // key, another cookie) are never given: they are dropped.
    GwLeftovers Leftovers(const std::string& ns, const std::string& cookie);
    // Removes from the leftovers of ns the records of what was undone (or
    // could never be); every other record stays, whoever added it.
    void DropLeftovers(const std::string& ns, const std::string& cookie, const GwLeftovers& undone);
    // Adds more to the leftovers of ns: what a live process could not undo.
    void AddLeftovers(const std::string& ns, const std::string& cookie, const GwLeftovers& more);
    // Adds records, in the lines of GwDeviceRecord and GwAcceptRecord (of
    // any namespace), to the leftovers.
    void AddLeftoverRecords(const std::string& records);

private:
    struct LiveFile {
        long pid = 0;
        std::string text;
    };
    // The files of the other live processes, as the hold's one sweep found
    // them. The sweep removes those of processes that are gone, their
    // devices and rules moved to the leftovers first.
    const std::vector<LiveFile>& LiveFiles();
    std::vector<LiveFile> Sweep();
    std::vector<GwClaimLine> LiveRecords();
    // Removes name while it is still the file open at fd.
    void RemoveIfSame(const std::string& name, const QmFd& fd);
    std::string ReadLeftovers();
    void WriteLeftovers(const std::string& text);
    // Writes text to a temporary file beside name, makes it durable and
    // renames it over name, so that a process killed at any instant leaves
    // the old record or the new one, whole. Returns the new file's
    // descriptor, which holds it locked (flock) until it is closed.
    QmFd Replace(const std::string& name, const std::string& text);

    QmErr& m_err;
    QmDirFd m_dir;
    int m_lock = -1;
    bool m_swept = false;
    std::vector<LiveFile> m_live;
};
