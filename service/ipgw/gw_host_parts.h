#pragma once
// What the files of the gateway's host changes share among themselves (not
// outside the gateway): the checks that put a value into a command, the
// claims of this process's devices and forwarding shares with their lock,
// and the host lock as a gateway side takes it.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/succession.h"
#include "gw_commands.h"
#include "gw_host_claims.h"
#include "qm_err.h"
#include "qm_model.h"

namespace gw_host {

// iptables's exit code when another program still holds the firewall lock
// at the end of its wait; a command whose wait for the lock ended (at its
// bound or at STOP) fails with it as its error code.
inline constexpr int kLockBusy = 4;

// ---- checks of values (gw_peer_checks.cpp) ----

uint32_t prefix_mask(int prefix);
bool nets_overlap(uint32_t a, int pa, uint32_t b, int pb);
// An address text with or without a prefix as its host part and prefix (32
// without one); false for a text that is none.
bool address_and_prefix(const std::string& text, uint32_t& address, int& prefix);
// Each fills the caller's record for a value that fails its check and
// throws it.
void check_if_name(QmErr& err, const std::string& name);
void check_address(QmErr& err, const std::string& address, bool need_prefix);
void check_peer_address(QmErr& err, const std::string& address, bool need_prefix);

// What the peer's device message makes this host take on. Virtual addresses
// become addresses of the TUN device (router mode) or routes into it (local
// mode); announced networks (the peer's internal list and, in local mode,
// its tunnel end) are the sources whose packets are handed to the host's IP
// layer. Both kinds must not take over anything the host or this side
// already has: an address of a local interface, the side's own internal
// networks, its virtual addresses, a route of the host other than the
// default one (those of the other live devices included), and any network
// that another live device carries for its peer: the first peer keeps its
// networks. Both sides of a tunnel share its network, so
// a virtual address only may not be one of ours; an announced network may
// not even hold one. A device that is about to be replaced does not count.
struct PeerValue {
    std::string text;
    bool announced = false;
};

std::vector<PeerValue> peer_values(const QmDev& remote);

// A network that a live device carries for its peer (host order).
struct ClaimedNet {
    uint32_t net = 0;
    int prefix = 32;
    std::string text;
};

// Who holds a device and who waits to take it over, by their connections.
using TunTurn = QmSuccession<GwConnRef>;

// A device claimed by a connection of this process: the namespace it lives
// in (its key and cookie), the networks its peer announced once they passed
// their checks, the internal device of a router-mode side (the FORWARD rules
// between the two go with the device), and the connection that holds it
// with the newest of its peer's connections that waits to take it over.
struct TunHolder {
    std::string ns, cookie;
    std::vector<ClaimedNet> nets;
    std::string internal;
    TunTurn turn;
};

// TUN devices that a connection of this process is setting up or relaying
// on, from the start of DevTunOpen to the end of DevTunClose: a second
// connection naming the same device must not delete it in between, and no
// other peer may announce a network that overlaps one of them (the traffic
// for it would go to whichever device the longer route names, and the
// packets of the other peer would pass the filter with its sources). The
// same holds between processes through the host-wide registry, which always
// carries what this map holds (written under g_tun_mutex and the host lock).
extern std::mutex g_tun_mutex;
extern std::condition_variable g_tun_released;
extern std::map<std::string, TunHolder> g_tun_claimed;
// The router-mode gateway sides of this process that hold a share of a
// namespace's forwarding, counted by namespace; under g_tun_mutex, and in
// the host-wide registry beside the devices.
extern std::map<std::string, int> g_forward_held;

// Runs under g_tun_mutex: the networks of the other live devices are those
// claimed so far, and what the host reader sees matches them (a device's
// networks are withdrawn only after the device is gone).
void check_peer_networks(QmErr& err, const QmDev& local, const std::vector<PeerValue>& values,
                         const std::string& device, const std::string& replaced,
                         const std::vector<GwHostClaim>& others);

// ---- claims (gw_dev_claims.cpp) ----

// Under g_tun_mutex and the host lock. A device and its rules are recorded
// before the commands that make them: a process killed in between leaves no
// more than its records tell.
void write_own_claims(GwHostLock& host);

// The host lock as a gateway side takes it: what this process's ends could
// not write to the registry is handed on first (leave_behind), then what
// processes that are gone left in its namespace goes. A side at its work
// waits for the lock until STOP (GwStopSeen); an end's clean-up, which runs
// after STOP, waits without it.
// A clean-up waits no longer than GwCleanUpBound: the ends that follow one
// that gave up share its wait, and each tries the lock once at least.
class SideHostLock : public GwHostLock {
public:
    enum Wait { kUntilStop, kCleanUp };
    explicit SideHostLock(QmErr& err, Wait wait = kUntilStop);
};

// Under g_tun_mutex, for an end that could not take the host lock or write
// the registry (err tells why): what it leaves (left, and what stays
// switched on) is kept in this process's own records until the next hold of
// the host lock that succeeds hands it to the leftovers and rewrites them,
// with one record in the log.
void leave_behind(const QmErr& err, const std::string& ns, const std::string& cookie, const GwLeftovers& left,
                  bool forwarding);

// The claim of one device name; released unless kept (an open that
// succeeded hands the claim on to DevTunClose).
struct TunClaim {
    enum Result { kTaken, kHeld, kReplaced, kStuck };
    std::string name;
    bool held = false;
    bool keep = false;
    // What the connection could not undo of its device (the device, its
    // FORWARD rules): it stays recorded, among the leftovers, once the
    // claim is let go, for the next side of the namespace to undo.
    GwLeftovers left;
    ~TunClaim() {
        if (held && !keep) Release(name, left);
    }
    // Takes the name for the connection me (none: nobody takes it over). A
    // device held here by a connection of the same peer goes to the newest
    // of them (kReplaced for the others): a holder at work is ended at once
    // under the lock, while its record is sure to be alive, and hands the
    // device on as it lets go. A device held by another peer's connection,
    // here or in another process of the host, is kHeld.
    static Result Take(QmErr& err, const std::string& n, const GwConnRef* me);
    static void Release(const std::string& n, const GwLeftovers& left = {});

private:
    // Under g_tun_mutex: a name no connection of this process holds.
    static Result TakeFree(QmErr& err, const std::string& n, TunTurn::Claim mine);
    // The heir's wait for the device, until it holds it or gives way to a
    // newer one; its own stop and the deadline end the wait too.
    static Result AwaitTurn(std::unique_lock<std::mutex>& lock, const std::string& n, uint64_t ticket,
                            const GwConnRef& me);
};

// The checks of the peer's values and the claim of its networks for device
// in one step, so that of two peers announcing overlapping networks at the
// same time only one passes. The claim goes with the device's name claim.
void claim_peer_networks(QmErr& err, const QmDev& local, const std::vector<PeerValue>& values,
                         const std::string& device, const std::string& replaced);
// Every check that can refuse the peer, before its device's name is claimed:
// the name held by another peer's connection, here or in another process;
// what stands under the name (check_kind: held tells that a connection of
// the same peer holds it, at work on a device of ours); and the networks,
// with whatever stands under the name taken as replaced (the peer's own
// earlier connection may still be letting it go). A peer refused so takes
// no connection over and writes no record of a take-over: with TLS off any
// peer may say a connection is its own. claim_device and
// claim_peer_networks check again, exactly, once the name is claimed.
void precheck_claim(QmErr& err, const QmDev& local, const std::vector<PeerValue>& values, const std::string& device,
                    const GwConnRef* me, const std::function<void(bool held)>& check_kind);

// The device's name for the connection me, or the reason it is refused: held
// by another peer, gone to a newer connection of the same peer, or still
// not let go by the holder.
void claim_device(QmErr& err, TunClaim& claim, const GwConnRef* me);

// Whether a command run as clean-up (an exit code, or a throw when it could
// not be run) undid what it was to undo.
bool undone(const std::function<int()>& command);

}  // namespace gw_host
