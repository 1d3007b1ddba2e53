// The IP gateway's changes of the host's network configuration:
// forwarding and the FORWARD chain (router mode, shared by the gateway
// sides of a network namespace), and per
// relaying connection a TUN device with its addresses, routes and FORWARD
// accept rules. Every change is one run of ip, iptables or sysctl, judged by
// its exit code. Values that a peer sends reach these commands, so each one
// is checked before the first command of an operation and again by the
// wrapper that puts it into a command.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <sstream>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "core/conn_helpers.h"
#include "core/service_records.h"
#include "core/succession.h"
#include "gw_commands.h"
#include "gw_host_claims.h"
#include "qm_admission.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_ip.h"
#include "qm_socket.h"
#include "qm_info.h"
#include "qm_validators.h"

const char* const kGwTunMarker = "arkemd-gw";

namespace {

std::mutex g_runner_mutex;
GwCommandRunner g_runner;
GwHostReader g_host_reader;

const char* const kForwardPath = "/proc/sys/net/ipv4/ip_forward";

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
std::mutex g_tun_mutex;
std::condition_variable g_tun_released;
std::map<std::string, TunHolder> g_tun_claimed;
// The router-mode gateway sides of this process that hold a share of a
// namespace's forwarding, counted by namespace; under g_tun_mutex, and in
// the host-wide registry beside the devices.
std::map<std::string, int> g_forward_held;

// How long a connection that takes over its peer's device waits for the
// holder to let it go. The holder is ended at once (its connection shut
// down) and lets go within moments; this bounds only a holder held up
// elsewhere, in a host command say.
constexpr int kTakeOverWait = 30;

// Under g_tun_mutex and the host lock. A device and its rules are recorded
// before the commands that make them: a process killed in between leaves no
// more than its records tell.
void write_own_claims(GwHostLock& host) {
    std::string text;
    for (const auto& [device, h] : g_tun_claimed) {
        text += GwDeviceRecord(h.ns, h.cookie, device);
        for (const ClaimedNet& c : h.nets) text += h.ns + " " + device + " " + c.text + "\n";
        if (h.internal.empty()) continue;
        text += GwAcceptRecord(h.ns, h.cookie, h.internal, device);
        text += GwAcceptRecord(h.ns, h.cookie, device, h.internal);
    }
    for (const auto& [ns, sides] : g_forward_held)
        for (int i = 0; i < sides; ++i) text += GwForwardRecord(ns);
    host.WriteOwn(text);
}

// Under g_tun_mutex and the host lock: the gateway sides of the host, this
// process's included, that hold a share of the forwarding of ns, as the
// pids of their processes.
std::vector<long> forward_holders(GwHostLock& host, const std::string& ns) {
    std::vector<long> pids = host.ForwardHolders(ns);
    auto own = g_forward_held.find(ns);
    if (own != g_forward_held.end()) pids.insert(pids.end(), static_cast<size_t>(own->second), getpid());
    return pids;
}

void drop_forward_share(const std::string& ns) {
    auto own = g_forward_held.find(ns);
    if (own != g_forward_held.end() && --own->second <= 0) g_forward_held.erase(own);
}

// The record of a side that joins forwarding other gateways hold, or
// leaves it to them: what it does not do (empty the chain, switch it off)
// would otherwise go unsaid.
void print_forward_shared(bool joining, const std::vector<long>& holders) {
    std::string pids;
    for (long pid : holders) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
    QmInfo info;
    info.AddRow("Предупреждение",
                joining ? "IP переадресация уже включена другими шлюзами этого сетевого пространства имен: "
                          "таблица FORWARD не очищается"
                        : "IP переадресация остается включенной для других шлюзов этого сетевого пространства "
                          "имен: таблица FORWARD не очищается");
    info.AddRow("Шлюзов с IP переадресацией", static_cast<uint64_t>(holders.size()));
    info.AddRow("Процессы шлюзов", pids);
    LogFileGlobal.PrintInfoInLogFile(info);
}

// Whether device is an idle TUN device that this system made: one that a
// process which is gone can have left. Another interface of the name is
// someone else's, and one that is gone took its addresses and routes with it.
bool idle_own_tun(const std::string& device) {
    QmSocket s;
    std::string kind, alias;
    uint32_t flags = 0;
    return s.GetLinkKind(device, kind, flags, &alias) && kind == "tun" && alias == kGwTunMarker &&
           (flags & (IFF_RUNNING | IFF_LOOPBACK)) == 0;
}

void print_leftovers_undone(const GwLeftovers& done) {
    std::string devices, rules;
    for (const std::string& d : done.devices) devices += (devices.empty() ? "" : " ") + d;
    for (const auto& [in, out] : done.rules) rules += (rules.empty() ? "" : ", ") + in + " -> " + out;
    QmInfo info;
    info.AddRow("Предупреждение",
                "Удалено оставленное завершившимися процессами шлюзов этого сетевого пространства имен");
    info.AddRow("Устройства", devices);
    info.AddRow("Правила FORWARD", rules);
    LogFileGlobal.PrintInfoInLogFile(info);
}

// Under g_tun_mutex and the host lock, before a side adds anything of its
// own: what processes that are gone left in the calling thread's namespace
// goes, the FORWARD rules (the exact rules they added) before the devices.
// Nothing a live side holds is touched: what names a device claimed by a
// live connection, of this process or another, stays recorded until the
// device is let go. A command that cannot be run at all leaves its record
// for the next side.
void undo_leftovers(GwHostLock& host) {
    const std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    const GwLeftovers left = host.Leftovers(ns, cookie);
    if (left.devices.empty() && left.rules.empty()) return;
    std::set<std::string> live;
    for (const GwHostClaim& c : host.Others(ns)) live.insert(c.device);
    for (const auto& [device, h] : g_tun_claimed)
        if (h.ns == ns) live.insert(device);
    QmGwHost commands;
    QmErr err;
    err.mess_1 = "Ошибка удаления оставленного завершившимся процессом шлюза";
    err.func_1 = "undo_leftovers";
    GwLeftovers still, done;
    // A record that names no interface could never be undone: it is dropped.
    for (const auto& rule : left.rules) {
        if (!gw_is_if_name(rule.first) || !gw_is_if_name(rule.second)) continue;
        if (live.count(rule.first) != 0 || live.count(rule.second) != 0) {
            still.rules.push_back(rule);
            continue;
        }
        bool ran = false;
        QmQuietly([&] {
            // Gone already (an emptied chain) is as good.
            commands.IptablesDelForwardDevAccept(err, rule.first, rule.second, true);
            ran = true;
        });
        (ran ? done : still).rules.push_back(rule);
    }
    for (const std::string& device : left.devices) {
        if (!gw_is_if_name(device)) continue;
        if (live.count(device) != 0) {
            still.devices.push_back(device);
            continue;
        }
        bool ran = false;
        QmQuietly([&] {
            if (idle_own_tun(device)) commands.IpLinkDeleteDev(err, device, true);
            ran = true;
        });
        (ran ? done : still).devices.push_back(device);
    }
    host.KeepLeftovers(ns, cookie, still);
    if (!done.devices.empty() || !done.rules.empty()) print_leftovers_undone(done);
}

// The host lock as a gateway side takes it: what processes that are gone
// left in its namespace goes first.
class SideHostLock : public GwHostLock {
public:
    explicit SideHostLock(QmErr& err) : GwHostLock(err) { undo_leftovers(*this); }
};

// The record of a connection that takes over its own peer's device.
void print_take_over(const std::string& device, const GwConnRef& old_conn, const GwConnRef& new_conn) {
    QmInfo info;
    info.AddRow("Предупреждение",
                "Устройство занято прежним соединением того же клиента: оно завершается, устройство будет создано "
                "заново");
    info.AddRow("Устройство", device);
    info.AddRow("Клиент", qm_escape_control(new_conn.identity));
    info.AddRow("Прежнее соединение", qm_escape_control(old_conn.name));
    info.AddRow("Новое соединение", qm_escape_control(new_conn.name));
    LogFileGlobal.PrintInfoInLogFile(info);
}

// Whether a device's holder and a newcomer are connections of one peer:
// owners are told apart as admission tells them apart.
bool same_peer(const GwConnRef& holder, const GwConnRef* me) {
    return me != nullptr && !me->identity.empty() && !holder.identity.empty() &&
           same_admitted_subject(holder.identity, me->identity);
}

// The claim of one device name; released unless kept (an open that
// succeeded hands the claim on to DevTunClose).
struct TunClaim {
    enum Result { kTaken, kHeld, kReplaced, kStuck };
    std::string name;
    bool held = false;
    bool keep = false;
    ~TunClaim() {
        if (held && !keep) Release(name);
    }
    // Takes the name for the connection me (none: nobody takes it over). A
    // device held here by a connection of the same peer goes to the newest
    // of them (kReplaced for the others): a holder at work is ended at once
    // under the lock, while its record is sure to be alive, and hands the
    // device on as it lets go. A device held by another peer's connection,
    // here or in another process of the host, is kHeld.
    static Result Take(QmErr& err, const std::string& n, const GwConnRef* me) {
        std::unique_lock<std::mutex> lock(g_tun_mutex);
        TunTurn::Claim mine{TunTurn::NextTicket(), me != nullptr ? me->age : 0, me != nullptr ? *me : GwConnRef{}};
        auto it = g_tun_claimed.find(n);
        if (it == g_tun_claimed.end()) return TakeFree(err, n, std::move(mine));
        TunTurn& turn = it->second.turn;
        if (!same_peer(turn.holder.who, me)) return kHeld;
        const uint64_t ticket = mine.ticket;
        if (!turn.Bid(std::move(mine))) return kReplaced;
        // An older heir gives way now.
        g_tun_released.notify_all();
        if (turn.working) {
            print_take_over(n, turn.holder.who, *me);
            if (turn.holder.who.end) turn.holder.who.end();
        }
        return AwaitTurn(lock, n, ticket, *me);
    }
    static void Release(const std::string& n) {
        std::lock_guard<std::mutex> lock(g_tun_mutex);
        auto it = g_tun_claimed.find(n);
        if (it != g_tun_claimed.end()) {
            // The heir announces networks of its own once it has the device.
            if (it->second.turn.HandOver())
                it->second.nets.clear();
            else
                g_tun_claimed.erase(it);
        }
        g_tun_released.notify_all();
        // A registry that cannot be written keeps the stale record only as
        // long as this process lives.
        QmQuietly([] {
            QmErr err;
            SideHostLock host(err);
            write_own_claims(host);
        });
    }

private:
    // Under g_tun_mutex: a name no connection of this process holds.
    static Result TakeFree(QmErr& err, const std::string& n, TunTurn::Claim mine) {
        TunHolder h;
        h.ns = GwNetnsKey();
        h.cookie = GwNetnsCookie();
        h.turn.Start(std::move(mine));
        SideHostLock host(err);
        for (const GwHostClaim& c : host.Others(h.ns))
            if (c.device == n) return kHeld;
        g_tun_claimed.emplace(n, std::move(h));
        try {
            write_own_claims(host);
        } catch (...) {
            g_tun_claimed.erase(n);
            throw;
        }
        return kTaken;
    }
    // The heir's wait for the device, until it holds it or gives way to a
    // newer one; its own stop and the deadline end the wait too.
    static Result AwaitTurn(std::unique_lock<std::mutex>& lock, const std::string& n, uint64_t ticket,
                            const GwConnRef& me) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTakeOverWait);
        for (;;) {
            // The stop request is no condition of this lock: it is looked at
            // in short steps.
            g_tun_released.wait_for(lock, std::chrono::milliseconds(100));
            auto it = g_tun_claimed.find(n);
            const TunTurn::Standing standing =
                it == g_tun_claimed.end() ? TunTurn::kGivesWay : it->second.turn.Look(ticket);
            if (standing == TunTurn::kHolds) return kTaken;
            if (standing == TunTurn::kGivesWay) {
                g_tun_released.notify_all();
                return kReplaced;
            }
            const bool stopped = me.stopped && me.stopped();
            if (!stopped && std::chrono::steady_clock::now() < deadline) continue;
            it->second.turn.Withdraw(ticket);
            if (stopped) throw QmExit(QMSK_EXIT_SIGNAL);
            return kStuck;
        }
    }
};

std::string join_words(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

// A decimal number of at most max_digits digits without a leading zero.
bool parse_decimal(const std::string& text, size_t& pos, size_t max_digits, uint32_t max_value, uint32_t& value) {
    size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < max_digits) {
        value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
        ++pos;
    }
    size_t n = pos - start;
    if (n == 0 || (n > 1 && text[start] == '0')) return false;
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') return false;
    return value <= max_value;
}

bool parse_address(const std::string& text, bool prefix_allowed, bool need_prefix, uint32_t& address,
                   int& prefix) {
    size_t pos = 0;
    address = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        uint32_t part = 0;
        if (!parse_decimal(text, pos, 3, 255, part)) return false;
        address = (address << 8) | part;
    }
    prefix = -1;
    if (pos == text.size()) return !need_prefix;
    if (!prefix_allowed || text[pos] != '/') return false;
    ++pos;
    uint32_t p = 0;
    if (!parse_decimal(text, pos, 2, 32, p) || pos != text.size()) return false;
    prefix = static_cast<int>(p);
    return true;
}

uint32_t prefix_mask(int prefix) { return prefix <= 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

bool nets_overlap(uint32_t a, int pa, uint32_t b, int pb) {
    uint32_t mask = prefix_mask(pa < pb ? pa : pb);
    return (a & mask) == (b & mask);
}

// "This network", loopback, multicast and the reserved block up to the
// limited broadcast: no peer's address or network may touch them. A network
// is tested whole, so 96.0.0.0/3 is refused for the loopback block inside it.
bool in_refused_range(uint32_t address, int prefix) {
    return nets_overlap(address, prefix, 0, 8) || nets_overlap(address, prefix, 0x7F000000u, 8) ||
           nets_overlap(address, prefix, 0xE0000000u, 3);
}

// Fills the caller's record for a value that failed its check and throws it.
[[noreturn]] void refuse_value(QmErr& err, const char* reason, const char* check, const std::string& value) {
    err.mess_2 = reason;
    err.func_2 = check;
    err.ext_2_param = value;
    throw QmErr(err);
}

void check_if_name(QmErr& err, const std::string& name) {
    if (!gw_is_if_name(name))
        refuse_value(err, "Недопустимое имя сетевого интерфейса", "gw_is_if_name", name);
}

void check_address(QmErr& err, const std::string& address, bool need_prefix) {
    if (!gw_is_address(address, true, need_prefix))
        refuse_value(err, "Недопустимый IP адрес", "gw_is_address", address);
}

void check_peer_address(QmErr& err, const std::string& address, bool need_prefix) {
    if (!gw_is_peer_address(address, need_prefix))
        refuse_value(err, "Недопустимый IP адрес полученной конфигурации", "gw_is_peer_address", address);
}

// An address text with or without a prefix as its host part and prefix (32
// without one); false for a text that is none.
bool address_and_prefix(const std::string& text, uint32_t& address, int& prefix) {
    if (!parse_address(text, true, false, address, prefix)) return false;
    if (prefix < 0) prefix = 32;
    return true;
}

[[noreturn]] void refuse_peer_network(QmErr& err, const char* reason, const char* check, const std::string& value,
                                      const std::string& what) {
    err.mess_2 = reason;
    err.func_2 = check;
    err.ext_2_param = value;
    err.str_param = what;
    throw QmErr(err);
}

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

std::vector<PeerValue> peer_values(const QmDev& remote) {
    std::vector<PeerValue> values;
    if (remote.is_router)
        for (const QmListAdrs& a : remote.list_virtual) values.push_back({a.ip, false});
    else
        values.push_back({remote.virtual_adr, false});
    // The entries the packet filter matches sources against: an address (a
    // resolved name included) or a network; an entry without either matches
    // nothing.
    if (remote.is_router) {
        for (const QmListAdrs& a : remote.list_adrs) {
            if (!a.ip.empty())
                values.push_back({a.ip, true});
            else if (!a.net.empty())
                values.push_back({a.net, true});
        }
    }
    if (remote.is_local) values.push_back({remote.local_adr, true});
    return values;
}

// Runs under g_tun_mutex: the networks of the other live devices are those
// claimed so far, and what the host reader sees matches them (a device's
// networks are withdrawn only after the device is gone).
void check_peer_networks(QmErr& err, const QmDev& local, const std::vector<PeerValue>& values,
                         const std::string& device, const std::string& replaced,
                         const std::vector<GwHostClaim>& others) {
    GwHostReader reader;
    {
        std::lock_guard<std::mutex> lock(g_runner_mutex);
        reader = g_host_reader;
    }
    GwHostView host = reader ? reader() : GwReadHostView();
    std::vector<std::string> own_virtuals;
    if (!local.local_adr.empty()) own_virtuals.push_back(local.local_adr);
    if (!local.virtual_adr.empty()) own_virtuals.push_back(local.virtual_adr);
    for (const QmListAdrs& v : local.list_virtual) own_virtuals.push_back(v.ip);
    for (const PeerValue& v : values) {
        const std::string& value = v.text;
        uint32_t a = 0;
        int p = 32;
        if (!address_and_prefix(value, a, p) || in_refused_range(a, p))
            refuse_value(err, "Недопустимый IP адрес полученной конфигурации", "gw_is_peer_address", value);
        const uint32_t net = a & prefix_mask(p);
        for (const GwHostAddress& h : host.addresses) {
            if (h.device == replaced) continue;
            if (h.address == a || (h.address & prefix_mask(p)) == net)
                refuse_peer_network(err, "Адрес полученной конфигурации принадлежит сетевому интерфейсу этого узла",
                                    "local_interface_address", value,
                                    h.device + " " + QmIp::IpUint32ToStr(h.address, false));
        }
        for (const QmListAdrs& own : local.list_adrs) {
            uint32_t o = 0;
            int op = 32;
            bool known = !own.ip.empty() ? address_and_prefix(own.ip, o, op)
                                         : (!own.net.empty() && address_and_prefix(own.net, o, op));
            if (known && nets_overlap(a, p, o, op))
                refuse_peer_network(err, "Адрес полученной конфигурации пересекается с внутренней сетью этой стороны",
                                    "own_internal_network", value, own.ip.empty() ? own.net : own.ip);
        }
        for (const std::string& own : own_virtuals) {
            uint32_t o = 0;
            int op = 32;
            if (!address_and_prefix(own, o, op)) continue;
            if (v.announced ? (o & prefix_mask(p)) == net : o == a)
                refuse_peer_network(err, "Адрес полученной конфигурации совпадает с виртуальным адресом этой стороны",
                                    "own_virtual_address", value, own);
        }
        for (const auto& [other, holder] : g_tun_claimed) {
            if (other == device) continue;
            for (const ClaimedNet& c : holder.nets)
                if (nets_overlap(net, p, c.net, c.prefix))
                    refuse_peer_network(err, "Сеть полученной конфигурации пересекается с сетью другого соединения шлюза",
                                        "claimed_network", value, other + " " + c.text);
        }
        // The live connections of the other service processes of the host.
        for (const GwHostClaim& c : others) {
            if (c.prefix < 0 || !nets_overlap(net, p, c.net, c.prefix)) continue;
            refuse_peer_network(err, "Сеть полученной конфигурации пересекается с сетью другого соединения шлюза",
                                "claimed_network", value,
                                c.device + " " + QmIp::IpUint32ToStr(c.net, false) + "/" + std::to_string(c.prefix) +
                                    " pid " + std::to_string(c.pid));
        }
        // In router mode as in local mode: the host sends the traffic of a
        // routed network where its longest route says, not to the peer.
        for (const GwHostRoute& r : host.routes) {
            if (r.device == replaced || r.prefix == 0) continue;
            if (nets_overlap(net, p, r.net, r.prefix))
                refuse_peer_network(err, "Сеть полученной конфигурации пересекается с маршрутом этого узла",
                                    "host_route", value,
                                    r.device + " " + QmIp::IpUint32ToStr(r.net, false) + "/" + std::to_string(r.prefix));
        }
    }
}

// The checks of the peer's values and the claim of its networks for device
// in one step, so that of two peers announcing overlapping networks at the
// same time only one passes. The claim goes with the device's name claim.
void claim_peer_networks(QmErr& err, const QmDev& local, const std::vector<PeerValue>& values,
                         const std::string& device, const std::string& replaced) {
    std::lock_guard<std::mutex> lock(g_tun_mutex);
    SideHostLock host(err);
    const std::string ns = GwNetnsKey();
    check_peer_networks(err, local, values, device, replaced, host.Others(ns));
    std::vector<ClaimedNet> nets;
    for (const PeerValue& v : values) {
        ClaimedNet c;
        if (!address_and_prefix(v.text, c.net, c.prefix)) continue;
        c.net &= prefix_mask(c.prefix);
        c.text = QmIp::IpUint32ToStr(c.net, false) + "/" + std::to_string(c.prefix);
        nets.push_back(std::move(c));
    }
    TunHolder& h = g_tun_claimed[device];
    h.ns = ns;
    h.cookie = GwNetnsCookie();
    h.nets = std::move(nets);
    h.internal = local.is_router ? local.internal_device : std::string();
    try {
        write_own_claims(host);
    } catch (...) {
        h.nets.clear();
        h.internal.clear();
        throw;
    }
}

}  // namespace

// ---- checks and the runner -------------------------------------------------------

bool gw_is_if_name(const std::string& name) {
    if (name.empty() || name.size() > 15) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(name[0])) return false;
    for (char c : name)
        if (!alnum(c) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

bool gw_is_address(const std::string& text, bool prefix_allowed, bool need_prefix) {
    uint32_t address = 0;
    int prefix = -1;
    return parse_address(text, prefix_allowed, need_prefix, address, prefix);
}

bool gw_is_peer_address(const std::string& text, bool need_prefix) {
    uint32_t address = 0;
    int prefix = -1;
    if (!parse_address(text, true, need_prefix, address, prefix)) return false;
    return !in_refused_range(address, prefix < 0 ? 32 : prefix);
}

void SetGwHostReader(GwHostReader reader) {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    g_host_reader = std::move(reader);
}

GwHostView GwReadHostView() {
    GwHostView view;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        QmErr err;
        err.mess_1 = "Ошибка получения адресов сетевых интерфейсов";
        err.func_1 = "GwReadHostView";
        err.mess_2 = "Ошибка функции получения адресов";
        err.func_2 = "getifaddrs";
        err.SetErrno(errno);
        throw err;
    }
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        GwHostAddress h;
        h.device = i->ifa_name;
        h.address = ntohl(reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        view.addresses.push_back(h);
    }
    freeifaddrs(list);
    // The main table of the calling thread's namespace, reached like every
    // name the service opens and read whole up to QM_WHOLE_FILE_MAX (a
    // longer one is refused); none there, no routes. The kernel prints
    // destination and mask in network order as hexadecimal numbers.
    std::string table;
    QmSourceFd routes;
    if (routes.TryOpen("/proc/thread-self/net/route") == 0) {
        QmErr err;
        err.mess_1 = "Ошибка получения таблицы маршрутов";
        err.func_1 = "GwReadHostView";
        qm_read_capped(err, routes.Fd(), routes.Path(), QM_WHOLE_FILE_MAX, table);
    }
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string dev, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(words >> dev >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        GwHostRoute r;
        r.device = dev;
        r.net = ntohl(static_cast<uint32_t>(std::stoul(dest, nullptr, 16)));
        r.prefix = std::popcount(ntohl(static_cast<uint32_t>(std::stoul(mask, nullptr, 16))));
        view.routes.push_back(r);
    }
    return view;
}

void SetGwCommandRunner(GwCommandRunner runner) {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    g_runner = std::move(runner);
}

int GwRunSystemCommand(const std::vector<std::string>& argv) {
    return QmLadder("GwRunSystemCommand", [&]() -> int {
        QmErr err;
        err.mess_1 = "Ошибка запуска внешней программы";
        err.func_1 = "GwRunSystemCommand";
        err.opt_param = join_words(argv);
        std::string path;
        if (!argv.empty() && argv[0].find('/') == std::string::npos) {
            for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
                std::string candidate = std::string(dir) + argv[0];
                if (access(candidate.c_str(), X_OK) == 0) {
                    path = candidate;
                    break;
                }
            }
        }
        if (path.empty()) {
            err.mess_2 = "Программа не найдена в системных каталогах";
            err.func_2 = "access";
            throw err;
        }
        std::vector<std::string> words = argv;
        words[0] = path;
        QmFile fi;
        return fi.RunProgArgvAndWaitExitCode(words);
    });
}

// ---- the runner of one command ---------------------------------------------------------

int QmGwHost::RunExtenProg(QmErr& err, const char* text, const char* label,
                              const std::vector<std::string>& command) {
    return QmLadder("QmGwHost::RunExtenProg", [&]() -> int {
        GwCommandRunner runner;
        {
            std::lock_guard<std::mutex> lock(g_runner_mutex);
            runner = g_runner;
        }
        int code = runner ? runner(command) : GwRunSystemCommand(command);
        std::string line = join_words(command);
        if (code != 0 && text != nullptr && label != nullptr) {
            err.mess_2 = text;
            err.func_2 += std::string("RunExtenProgAndWaitExitCode(") + label + ")";
            err.ext_param = line;
            err.err_code = code;
            throw QmErr(err);
        }
        if (LogFileGlobal.GetExtDebugLog()) {
            QmInfo info;
            info.AddRow("RunExtenProg:fi.RunExtenProgAndWaitExitCode:ext_param", line);
            LogFileGlobal.PrintDebugLogFile(info, true);
        }
        return code;
    });
}

// ---- the command wrappers ------------------------------------------------------------------

void QmGwHost::IptablesForwardClear(QmErr& err) {
    RunExtenProg(err, "Ошибка функции очистки таблицы переадресации", "IPTABLES_FORWARD_CLEAR",
                 {"iptables", "-w", "-F", "FORWARD"});
}

void QmGwHost::IptablesForwardDrop(QmErr& err) {
    RunExtenProg(err, "Ошибка функции запрешения переадресации", "IPTABLES_FORWARD_DROP",
                 {"iptables", "-w", "-P", "FORWARD", "DROP"});
}

void QmGwHost::IptablesAddForwardDevAccept(QmErr& err, const std::string& dev_in, const std::string& dev_out) {
    check_if_name(err, dev_in);
    check_if_name(err, dev_out);
    RunExtenProg(err,
                 "Ошибка функции добавления записи, разрешающей прохождение IP пакетов между двумя сетевыми "
                 "интерфейсами",
                 "IPTABLES_ADD_FORWARD_DEV_ACCEPT",
                 {"iptables", "-w", "-A", "FORWARD", "-i", dev_in, "-o", dev_out, "-j", "ACCEPT"});
}

void QmGwHost::IptablesDelForwardDevAccept(QmErr& err, const std::string& dev_in, const std::string& dev_out,
                                              bool ignore) {
    check_if_name(err, dev_in);
    check_if_name(err, dev_out);
    RunExtenProg(err,
                 ignore ? nullptr
                        : "Ошибка функции удаления записи, разрешающей прохождение IP пакетов между двумя сетевыми "
                          "интерфейсами",
                 ignore ? nullptr : "IPTABLES_DEL_FORWARD_DEV_ACCEPT",
                 {"iptables", "-w", "-D", "FORWARD", "-i", dev_in, "-o", dev_out, "-j", "ACCEPT"});
}

void QmGwHost::IpTuntapAddDev(QmErr& err, const std::string& device) {
    check_if_name(err, device);
    RunExtenProg(err, "Ошибка функции создания виртуального сетевего интерфейса типа TUN", "IP_TUNTAP_ADD_DEV",
                 {"ip", "tuntap", "add", "dev", device, "mode", "tun"});
}

void QmGwHost::IpAddressAddIpDev(QmErr& err, const std::string& address, const std::string& device) {
    check_address(err, address, false);
    check_if_name(err, device);
    RunExtenProg(err, "Ошибка функции добавление IP адреса для виртуального сетевего интерфейса типа TUN",
                 "IP_ADDRESS_ADD_IP_DEV", {"ip", "address", "add", address, "dev", device});
}

void QmGwHost::IpLinkSetDevUp(QmErr& err, const std::string& device) {
    check_if_name(err, device);
    RunExtenProg(err, "Ошибка функции запуска виртуального сетевего интерфейса типа TUN", "IP_LINK_SET_DEV_UP",
                 {"ip", "link", "set", device, "up"});
}

void QmGwHost::IpLinkSetDevDown(QmErr& err, const std::string& device) {
    check_if_name(err, device);
    RunExtenProg(err, "Ошибка функции остановки виртуального сетевего интерфейса типа TUN", "IP_LINK_SET_DEV_DOWN",
                 {"ip", "link", "set", device, "down"});
}

void QmGwHost::IpLinkDeleteDev(QmErr& err, const std::string& device, bool ignore) {
    check_if_name(err, device);
    RunExtenProg(err, ignore ? nullptr : "Ошибка функции удаления виртуального сетевего интерфейса типа TUN",
                 ignore ? nullptr : "IP_LINK_DELETE_DEV", {"ip", "link", "delete", device});
}

void QmGwHost::IpRouteAddIpDev(QmErr& err, const std::string& network, const std::string& device) {
    check_address(err, network, true);
    check_if_name(err, device);
    RunExtenProg(err,
                 "Ошибка функции добавление IP адреса в таблицу маршрутизации для виртуального сетевего "
                 "интерфейса типа TUN",
                 "IP_ROUTE_ADD_IP_DEV", {"ip", "route", "add", network, "dev", device});
}

void QmGwHost::IpRouteDeleteIpDev(QmErr& err, const std::string& network, const std::string& device) {
    check_address(err, network, true);
    check_if_name(err, device);
    RunExtenProg(err,
                 "Ошибка функции удаления IP адреса из таблицы маршрутизации для виртуального сетевего "
                 "интерфейса типа TUN",
                 "IP_ROUTE_DELETE_IP_DEV", {"ip", "route", "delete", network, "dev", device});
}

// ---- forwarding ----------------------------------------------------------------------------------

bool QmGwHost::GetIpForward(QmErr& err) {
    return QmLadder("QmGwHost::GetIpForward", [&] {
        QmFile fi;
        int value = fi.GetNumProc(kForwardPath);
        if (value == -1) {
            err.mess_2 = "Ошибка функции определения IP переадресации";
            err.func_2 = "GetNumProc";
            err.ext_param = kForwardPath;
            err.err_code = -1;
            throw QmErr(err);
        }
        return value == 1;
    });
}

void QmGwHost::IpForwardTurn(QmErr& err, bool on) {
    QmLadder("QmGwHost::IpForwardTurn", [&] {
        if (on) {
            IptablesForwardClear(err);
            IptablesForwardDrop(err);
        }
        // The switch is judged by reading it back, not by the tool's exit code.
        int code = RunExtenProg(err, nullptr, nullptr,
                                {"sysctl", "-w", on ? "net.ipv4.ip_forward=1" : "net.ipv4.ip_forward=0"});
        ExpectIpForward(err, on, code);
        if (!on) IptablesForwardClear(err);
    });
}

void QmGwHost::ExpectIpForward(QmErr& err, bool on, int code) {
    if (GetIpForward(err) == on) return;
    err.mess_2 = "Ошибка установки IP переадресации";
    err.func_2 = "GetIpForward";
    err.ext_param = kForwardPath;
    err.err_code = code;
    throw QmErr(err);
}

void QmGwHost::IpForwardJoin(QmErr& err) {
    QmLadder("QmGwHost::IpForwardJoin", [&] {
        std::lock_guard<std::mutex> lock(g_tun_mutex);
        if (!m_forward_ns.empty()) return;
        // Under the host lock until the commands are done: of two sides
        // starting at once, the second sees the first's share.
        SideHostLock host(err);
        const std::string ns = GwNetnsKey();
        const std::vector<long> holders = forward_holders(host, ns);
        ++g_forward_held[ns];
        m_forward_ns = ns;
        try {
            write_own_claims(host);
            if (holders.empty()) {
                IpForwardTurn(err, true);
            } else {
                // The chain holds the live connections' rules of the others.
                ExpectIpForward(err, true, 0);
                print_forward_shared(true, holders);
            }
        } catch (...) {
            drop_forward_share(ns);
            m_forward_ns.clear();
            QmQuietly([&] { write_own_claims(host); });
            throw;
        }
    });
}

void QmGwHost::IpForwardLeave(QmErr& err) {
    QmLadder("QmGwHost::IpForwardLeave", [&] {
        std::lock_guard<std::mutex> lock(g_tun_mutex);
        if (m_forward_ns.empty()) return;
        SideHostLock host(err);
        const std::string ns = m_forward_ns;
        // The share goes whatever the commands do: the side is ending.
        drop_forward_share(ns);
        m_forward_ns.clear();
        // A side whose process is gone, killed or not, holds no share: its
        // file's lock can be taken.
        const std::vector<long> holders = forward_holders(host, ns);
        try {
            if (holders.empty())
                IpForwardTurn(err, false);
            else
                print_forward_shared(false, holders);
        } catch (...) {
            QmQuietly([&] { write_own_claims(host); });
            throw;
        }
        write_own_claims(host);
    });
}

// ---- the TUN device of a connection ---------------------------------------------------------

bool QmGwHost::IsDevTun(QmErr& err, const std::string& device) {
    return QmLadder("QmGwHost::IsDevTun", [&] {
        // The kernel is asked by name: the address list that QmSocket::IsDev
        // reads leaves out an interface without addresses, which step 6 of
        // DevTunOpen would then delete unseen.
        QmSocket s;
        std::string kind;
        uint32_t flags = 0;
        bool exists = s.GetLinkKind(device, kind, flags);
        bool loopback = (flags & IFF_LOOPBACK) != 0;
        bool running = (flags & IFF_RUNNING) != 0;
        if (exists && (loopback || running)) {
            err.mess_2 = "Устройство не является виртуальным";
            err.func_2 = "(is_loopback || is_running)";
            err.opt_param = device;
            err.str_param = loopback ? "is_loopback = true" : "is_loopback = false";
            err.ext_param = running ? "is_running = true" : "is_running = false";
            throw QmErr(err);
        }
        // Only a TUN device may be deleted and made anew; an idle interface
        // of any other kind belongs to someone else.
        if (exists && kind != "tun") {
            err.mess_2 = "Устройство не является виртуальным";
            err.func_2 = "(link_kind != tun)";
            err.opt_param = device;
            err.str_param = "link_kind = " + kind;
            throw QmErr(err);
        }
        return exists;
    });
}

std::string QmGwHost::ConvertIpToNet(QmErr& err, const std::string& address) {
    return QmLadder("QmGwHost::ConvertIpToNet", [&] {
        std::string network;
        if (!convert_ip_to_net(address.c_str(), network)) {
            err.mess_2 = "Ошибка преобразования адреса (xxx.xxx.xxx.xxx/nn) в сеть (xxx.xxx.xxx.0/nn)";
            err.func_2 = "convert_ip_to_net";
            err.opt_param = address;
            throw QmErr(err);
        }
        return network;
    });
}

namespace {

// Each side is a router or a local side.
void check_modes(QmErr& err, const QmDev& local, const QmDev& remote) {
    if (!local.is_router && !local.is_local) {
        err.mess_2 = "Ошибка локальной конфигурации. Не установлен режим маршрутизатора или локальный режим";
        err.func_2 = "(!dev_local.is_router && !dev_local.is_local)";
        err.opt_param = local.internal_device;
        err.str_param = local.device;
        throw QmErr(err);
    }
    if (!remote.is_router && !remote.is_local) {
        err.mess_2 = "Ошибка полученной конфигурации. Не установлен режим маршрутизатора или локальный режим";
        err.func_2 = "(!dev_remote.is_router && !dev_remote.is_local)";
        err.str_param = remote.device;
        throw QmErr(err);
    }
}

// What the device of a connection is given: its addresses and (local mode)
// the routes into it, each value checked.
struct TunPlan {
    std::vector<std::string> addresses;
    std::vector<std::string> routes;
};

TunPlan plan_tun(QmGwHost& host, QmErr& err, const QmDev& local, const QmDev& remote) {
    TunPlan plan;
    check_if_name(err, remote.device);
    if (local.is_router) check_if_name(err, local.internal_device);
    if (local.is_router && remote.is_router) {
        for (const QmListAdrs& a : remote.list_virtual) {
            check_peer_address(err, a.ip, false);
            plan.addresses.push_back(a.ip);
        }
    } else if (local.is_router) {
        check_peer_address(err, remote.virtual_adr, false);
        plan.addresses.push_back(remote.virtual_adr);
    } else {
        check_address(err, local.local_adr, false);
        plan.addresses.push_back(local.local_adr);
    }
    if (!local.is_local) return plan;
    std::vector<std::string> peer_nets;
    if (remote.is_router)
        for (const QmListAdrs& a : remote.list_virtual) peer_nets.push_back(a.ip);
    else
        peer_nets.push_back(remote.virtual_adr);
    for (const std::string& a : peer_nets) {
        check_peer_address(err, a, true);
        std::string network = host.ConvertIpToNet(err, a);
        check_peer_address(err, network, true);
        plan.routes.push_back(network);
    }
    return plan;
}

// The device's name for the connection me, or the reason it is refused: held
// by another peer, gone to a newer connection of the same peer, or still
// not let go by the holder.
void claim_device(QmErr& err, TunClaim& claim, const GwConnRef* me) {
    const TunClaim::Result taken = TunClaim::Take(err, claim.name, me);
    if (taken == TunClaim::kTaken) {
        claim.held = true;
        return;
    }
    if (taken == TunClaim::kReplaced) {
        QmGiveWay("Соединение заменено более новым соединением того же клиента",
                  {{"Соединение", me != nullptr ? qm_escape_control(me->name) : std::string()},
                   {"Устройство", claim.name}});
    }
    err.mess_2 = taken == TunClaim::kStuck ? "Прежнее соединение того же клиента не освободило устройство"
                                           : "Устройство уже используется другим соединением";
    err.func_2 = "TunClaim::Take";
    err.opt_param = claim.name;
    throw QmErr(err);
}

// Whether the device is there already. Only a device that this system made
// (it carries our alias) is ever replaced; an idle TUN device of another
// program stays.
bool replaceable_tun(QmGwHost& host, QmErr& err, const std::string& device) {
    if (!host.IsDevTun(err, device)) return false;
    QmSocket s;
    std::string kind, alias;
    uint32_t flags = 0;
    s.GetLinkKind(device, kind, flags, &alias);
    if (alias != kGwTunMarker) {
        err.mess_2 = "Устройство создано не этой программой";
        err.func_2 = "(ifalias != arkemd-gw)";
        err.opt_param = device;
        throw QmErr(err);
    }
    return true;
}

// The record of a device that is replaced once every check has passed.
void note_replaced_tun(const std::string& device) {
    QmErr note;
    note.mess_1 = "Ошибка функция создания виртального сетевого интерфейса типа TUN";
    note.func_1 = "QmGwHost::DevTunOpen";
    note.mess_2 =
        "Создаваемый виртуальный интерфейс уже существует. Будет выполена его перезапись без остановки "
        "работы программы";
    note.func_2 = "IsDevTun";
    note.opt_param = device;
    LogFileGlobal.PrintErrInLogFile(note);
}

// The device made anew with its alias, addresses, routes and (router mode)
// FORWARD rules. The device takes its addresses and routes with it when a
// step fails; a rule stays unless deleted. A failing clean-up leaves the
// first error.
void make_tun(QmGwHost& host, QmErr& err, const QmDev& local, const std::string& device, const TunPlan& plan) {
    QmErr scratch = err;
    host.IpLinkDeleteDev(scratch, device, true);
    host.IpTuntapAddDev(err, device);
    bool first_rule = false;
    try {
        host.RunExtenProg(err, "Ошибка функции пометки виртуального сетевего интерфейса типа TUN",
                          "IP_LINK_SET_DEV_ALIAS", {"ip", "link", "set", "dev", device, "alias", kGwTunMarker});
        for (const std::string& a : plan.addresses) host.IpAddressAddIpDev(err, a, device);
        host.IpLinkSetDevUp(err, device);
        for (const std::string& r : plan.routes) host.IpRouteAddIpDev(err, r, device);
        if (local.is_router) {
            host.IptablesAddForwardDevAccept(err, local.internal_device, device);
            first_rule = true;
            host.IptablesAddForwardDevAccept(err, device, local.internal_device);
        }
    } catch (...) {
        QmErr cleanup = err;
        QmQuietly([&] { host.IpLinkDeleteDev(cleanup, device, true); });
        if (first_rule)
            QmQuietly([&] { host.IptablesDelForwardDevAccept(cleanup, local.internal_device, device, true); });
        throw;
    }
}

}  // namespace

void QmGwHost::DevTunOpen(QmErr& err, QmDev& local, QmDev& remote, const std::function<void()>& checked,
                          const GwConnRef* me) {
    QmLadder("QmGwHost::DevTunOpen", [&] {
        check_modes(err, local, remote);
        const std::string& device = remote.device;
        // Every value of the commands below, before the first of them.
        const TunPlan plan = plan_tun(*this, err, local, remote);
        TunClaim claim;
        claim.name = device;
        // The peer's own earlier connection goes first, with its device,
        // routes, rules and claim; this one then makes them anew.
        claim_device(err, claim, me);
        const bool exists = replaceable_tun(*this, err, device);
        claim_peer_networks(err, local, peer_values(remote), device, exists ? device : std::string());
        if (checked) checked();
        if (exists) note_replaced_tun(device);
        make_tun(*this, err, local, device, plan);
        claim.keep = true;
    });
}

void QmGwHost::DevTunClose(QmErr& err, QmDev& local, QmDev& remote) {
    QmLadder("QmGwHost::DevTunClose", [&] {
        const std::string& device = remote.device;
        TunClaim claim;
        claim.name = device;
        claim.held = true;
        check_if_name(err, device);
        if (local.is_router) check_if_name(err, local.internal_device);
        bool first_gone = false, second_gone = false;
        try {
            if (local.is_router) {
                IptablesDelForwardDevAccept(err, local.internal_device, device, false);
                first_gone = true;
                IptablesDelForwardDevAccept(err, device, local.internal_device, false);
                second_gone = true;
            }
            IpLinkDeleteDev(err, device, false);
        } catch (...) {
            QmErr cleanup = err;
            QmQuietly([&] { IpLinkDeleteDev(cleanup, device, true); });
            if (local.is_router && !first_gone)
                QmQuietly([&] { IptablesDelForwardDevAccept(cleanup, local.internal_device, device, true); });
            if (local.is_router && !second_gone)
                QmQuietly([&] { IptablesDelForwardDevAccept(cleanup, device, local.internal_device, true); });
            throw;
        }
    });
}
