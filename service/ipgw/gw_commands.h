#pragma once
// The host network commands of the IP gateway (ip, iptables, sysctl): the
// checks every value passes before it becomes a word of a command, and the
// runner that starts a command. The commands run without a shell, from the
// system's own folders, with their standard input at /dev/null; tests put a
// runner of their own in place to record or fail commands.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qm_err.h"
#include "qm_model.h"

// Runs one command given as its words (argv[0] is the tool's short name:
// "ip", "iptables" or "sysctl") and returns its exit code 0 to 254. A tool
// that cannot be started, an abnormal end and exit code 255 throw QmErr.
using GwCommandRunner = std::function<int(const std::vector<std::string>& argv)>;

// Puts a runner in place for the whole process; an empty one restores the
// real runner. Tests only.
void SetGwCommandRunner(GwCommandRunner runner);
// The real runner: the tool is looked up in /usr/sbin, /sbin, /usr/bin and
// /bin (never along PATH). A run that has not ended after kGwToolBound
// seconds is ended (killed with what it started, then reaped) and throws.
int GwRunSystemCommand(const std::vector<std::string>& argv);
inline constexpr uint32_t kGwToolBound = 10;
// How long an iptables command waits in all for the firewall lock (the
// xtables lock) that another program holds: it tries with a wait of a
// second (-w 1) and tries again, looking at STOP between tries.
inline constexpr int kGwLockBound = 30;
// How long an end's clean-up, which runs after STOP, waits for the host lock
// that another process holds: a side at its work holds it for a command at
// most, that command's wait for the firewall lock included. A holder that
// keeps it longer (stopped, or not a gateway) does not hold the end up: the
// clean-up leaves what needs the lock to the next side of the namespace.
inline constexpr int kGwCleanUpBound = kGwLockBound + static_cast<int>(kGwToolBound);
// Puts a shorter bound than kGwCleanUpBound in place for the whole process;
// 0 restores it. Tests only.
void SetGwCleanUpBound(int seconds);
int GwCleanUpBound();
// Puts in place what tells the host commands of this process that STOP came
// (the service's stop word); empty: nothing does.
void SetGwStopLook(std::function<bool()> look);
// For its life, what tells the calling thread's host commands and waits for
// the host lock that STOP came, in place of the process's look: a thread
// that must read the service's stop itself, as a side's start on the main
// thread, for which nothing else reads it meanwhile.
class GwStopScope {
public:
    explicit GwStopScope(std::function<bool()> look);
    ~GwStopScope();
    GwStopScope(const GwStopScope&) = delete;
    GwStopScope& operator=(const GwStopScope&) = delete;

private:
    std::function<bool()> m_outer;
};
// Whether STOP came, as the calling thread is told (above); every wait of
// the gateway's host changes for a lock asks here.
bool GwStopSeen();

// An interface name: 1 to 15 characters, the first an ASCII letter or digit,
// each other one an ASCII letter, digit, "_", "-" or ".".
bool gw_is_if_name(const std::string& name);
// An IPv4 address: four decimal numbers 0 to 255 (no leading zeros) joined
// by ".", then, when allowed, "/" and a prefix 0 to 32; need_prefix makes
// the prefix compulsory (a route's network).
bool gw_is_address(const std::string& text, bool prefix_allowed, bool need_prefix);
// An address that a peer may put on this host: well formed, and neither it
// nor its network (with its prefix) lies in 0.0.0.0/8, 127.0.0.0/8 or
// 224.0.0.0/3.
bool gw_is_peer_address(const std::string& text, bool need_prefix);

// What the host already has, as the checks of a peer's addresses see it: the
// IPv4 addresses of its interfaces and the routes of its main table, each
// with the interface it belongs to (addresses and networks in host order).
struct GwHostAddress {
    std::string device;
    uint32_t address = 0;
};
struct GwHostRoute {
    std::string device;
    uint32_t net = 0;
    int prefix = 0;
};
struct GwHostView {
    std::vector<GwHostAddress> addresses;
    std::vector<GwHostRoute> routes;
};
using GwHostReader = std::function<GwHostView()>;
// Puts a reader in place for the whole process; an empty one restores the
// real reader (the calling thread's network namespace). Tests only.
void SetGwHostReader(GwHostReader reader);
GwHostView GwReadHostView();

// The connection that holds a TUN device: the identity of its peer (the
// admitted owner of its certificate, or with TLS off its address; empty:
// nobody takes the device over), its name in records, and how it is asked
// to end. A live connection of the same peer takes the device over; of two
// such connections the newer wins.
struct GwConnRef {
    std::string identity;
    std::string name;
    std::function<void()> end;
    // Of two connections of the same peer, the one with the greater age is
    // the newer; of equal ages, the one that asks later.
    uint64_t age = 0;
    // Whether it is asked to stop while it waits for the device.
    std::function<bool()> stopped = nullptr;
};

// The alias that marks a TUN device this system created: only such a device
// is ever deleted and made anew.
extern const char* const kGwTunMarker;

// The gateway's changes of the host: forwarding and the FORWARD chain of a
// side in router mode, and per relaying connection its TUN device with the
// addresses, routes and FORWARD rules it needs. Every change is one command
// (see the runner above), judged by its exit code; the values of a peer are
// checked, and claimed for the whole host, before the first command. Before
// a side adds anything under the host lock, what processes that are gone
// left in its namespace (their devices and FORWARD rules) is removed.
class QmGwHost {
public:
    // The command is given as its words and runs without a shell; returns
    // its exit code. With text and label, a code other than 0 throws err
    // completed with them.
    int RunExtenProg(QmErr& err, const char* text, const char* label, const std::vector<std::string>& command);
    void IptablesForwardClear(QmErr& err);
    void IptablesForwardDrop(QmErr& err);
    void IptablesAddForwardDevAccept(QmErr& err, const std::string& dev_in, const std::string& dev_out);
    // With ignore, a failure is no error: the exit code tells it.
    int IptablesDelForwardDevAccept(QmErr& err, const std::string& dev_in, const std::string& dev_out,
                                    bool ignore);
    void IpTuntapAddDev(QmErr& err, const std::string& device);
    void IpAddressAddIpDev(QmErr& err, const std::string& address, const std::string& device);
    void IpLinkSetDevUp(QmErr& err, const std::string& device);
    void IpLinkSetDevDown(QmErr& err, const std::string& device);
    int IpLinkDeleteDev(QmErr& err, const std::string& device, bool ignore);
    void IpRouteAddIpDev(QmErr& err, const std::string& network, const std::string& device);
    void IpRouteDeleteIpDev(QmErr& err, const std::string& network, const std::string& device);
    bool GetIpForward(QmErr& err);
    // The switch itself: on empties the FORWARD chain with policy DROP and
    // switches forwarding on; off switches it off and empties the chain.
    void IpForwardTurn(QmErr& err, bool on);
    // A router-mode side's share of its namespace's forwarding, which every
    // router-mode gateway side of the namespace shares, in any process of
    // the host: the first to join switches it on (IpForwardTurn), a later
    // one only checks that it is on; the last to leave switches it off, the
    // others leave it and the chain as they are. Decision and commands are
    // one step under the host-wide lock. A side joins once; leaving without
    // a share does nothing.
    void IpForwardJoin(QmErr& err);
    void IpForwardLeave(QmErr& err);
    bool IsDevTun(QmErr& err, const std::string& device);
    std::string ConvertIpToNet(QmErr& err, const std::string& address);
    // me, when given, is the connection that opens it: a device held by a
    // live connection of the same peer is taken over. admit runs once every
    // check that can refuse the peer has passed, before the device's name
    // is claimed (so before any take-over); checked once the name and the
    // peer's networks are claimed, before the first command.
    void DevTunOpen(QmErr& err, QmDev& local, QmDev& remote, const std::function<void()>& checked = {},
                    const GwConnRef* me = nullptr, const std::function<void()>& admit = {});
    void DevTunClose(QmErr& err, QmDev& local, QmDev& remote);

private:
    // The read-back of the switch; throws err when it differs from on
    // (code: the exit code of the switch).
    void ExpectIpForward(QmErr& err, bool on, int code);

    // The namespace whose forwarding this side holds a share of; empty:
    // none (under the lock of the process's claims).
    std::string m_forward_ns;
};
