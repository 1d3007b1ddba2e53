// The claims of this process's gateway devices and their turns: which
// connection holds a TUN device and which newer connection of the same peer
// waits to take it over, the networks each device's peer announced, and
// their record in the host-wide registry; with the host lock as a side
// takes it, what this process's ends could not write is handed on and what
// processes that are gone left behind is undone first.
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>

#include "core/conn_helpers.h"
#include "core/service_records.h"
#include "gw_host_parts.h"
#include "qm_admission.h"
#include "qm_info.h"
#include "qm_ip.h"
#include "qm_socket.h"

namespace gw_host {

std::mutex g_tun_mutex;
std::condition_variable g_tun_released;
std::map<std::string, TunHolder> g_tun_claimed;
std::map<std::string, int> g_forward_held;

namespace {

// What this process's ends could not hand to the leftovers (the host lock
// kept by another process past their bound, or a write of the registry
// that failed): their device and rule records, which stay in its own file
// until a hold of the host lock that succeeds hands them on, so a process
// killed meanwhile still leaves them for the next side. Under g_tun_mutex.
std::string g_left_behind;
// Whether this process's own file may name what it no longer holds (an end
// that could not rewrite it, a write that failed): the next hold rewrites
// it. Under g_tun_mutex.
bool g_claims_owed = false;

// How long a connection that takes over its peer's device waits for the
// holder to let it go. The holder is ended at once (its connection shut
// down) and lets go within moments; this bounds only a holder held up
// elsewhere, in a host command say.
constexpr int kTakeOverWait = 30;

}  // namespace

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
    // Until the write goes through, the file may still name what was let go.
    g_claims_owed = true;
    host.WriteOwn(text + g_left_behind);
    g_claims_owed = false;
}

namespace {

// What a device name a process that is gone recorded stands for now: no
// interface; an idle TUN device this system made, which that process can
// have left (with our alias, or none: a process killed between making the
// device and marking it left it so); anything else is someone else's. One
// that is gone took its addresses and routes with it.
enum class LeftTun { kGone, kOurs, kOther };

LeftTun left_tun(const std::string& device) {
    QmSocket s;
    std::string kind, alias;
    uint32_t flags = 0;
    if (!s.GetLinkKind(device, kind, flags, &alias)) return LeftTun::kGone;
    const bool ours = kind == "tun" && (alias == kGwTunMarker || alias.empty()) &&
                      (flags & (IFF_RUNNING | IFF_LOOPBACK)) == 0;
    return ours ? LeftTun::kOurs : LeftTun::kOther;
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

// done: undone here; gone: done, and the records that name nothing left to
// undo (no interface, or one that is not ours), which could never be.
struct LeftoverUndo {
    GwLeftovers done, gone;
};

// iptables's end when the firewall lock stayed busy (or STOP came) during
// its wait: the rest would wait as long, each of them, under the host lock.
bool lock_was_busy(const QmErr& err) { return err.err_code == kLockBusy; }

// The FORWARD rules, until the firewall lock is found busy: those left
// stay for the next side. Gone already (an emptied chain) is as good.
void undo_left_rules(QmGwHost& commands, const GwLeftovers& left, const std::set<std::string>& live,
                     LeftoverUndo& undo) {
    for (const auto& rule : left.rules) {
        const bool named = gw_is_if_name(rule.first) && gw_is_if_name(rule.second);
        if (named && (live.count(rule.first) != 0 || live.count(rule.second) != 0)) continue;
        if (named) {
            QmErr err;
            bool ran = false;
            QmQuietly([&] {
                commands.IptablesDelForwardDevAccept(err, rule.first, rule.second, true);
                ran = true;
            });
            if (!ran && lock_was_busy(err)) return;
            if (!ran) continue;
            undo.done.rules.push_back(rule);
        }
        undo.gone.rules.push_back(rule);
    }
}

// The devices: one of ours goes only when its delete ran and succeeded;
// until then its record stays.
void undo_left_devices(QmGwHost& commands, const GwLeftovers& left, const std::set<std::string>& live,
                       LeftoverUndo& undo) {
    for (const std::string& device : left.devices) {
        const bool named = gw_is_if_name(device);
        if (named && live.count(device) != 0) continue;
        const LeftTun now = named ? left_tun(device) : LeftTun::kOther;
        if (now == LeftTun::kOurs) {
            QmErr err;
            int code = -1;
            QmQuietly([&] { code = commands.IpLinkDeleteDev(err, device, true); });
            if (code != 0) continue;
            undo.done.devices.push_back(device);
        }
        undo.gone.devices.push_back(device);
    }
}

// Under g_tun_mutex and the host lock, before a side adds anything of its
// own: what processes that are gone left in the calling thread's namespace
// goes, the FORWARD rules (the exact rules they added) before the devices.
// Nothing a live side holds is touched: what names a device claimed by a
// live connection, of this process or another, stays recorded until the
// device is let go. A command that cannot be run at all leaves its record
// for the next side. The leftovers, the live claims and the rewrite are of
// the hold's one reading of the registry, and the rewrite takes out only
// what was undone here.
void undo_leftovers(GwHostLock& host) {
    const std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    const GwLeftovers left = host.Leftovers(ns, cookie);
    if (left.devices.empty() && left.rules.empty()) return;
    std::set<std::string> live;
    for (const GwHostClaim& c : host.Others(ns)) live.insert(c.device);
    for (const auto& [device, h] : g_tun_claimed)
        if (h.ns == ns) live.insert(device);
    QmGwHost commands;
    LeftoverUndo undo;
    undo_left_rules(commands, left, live, undo);
    undo_left_devices(commands, left, live, undo);
    host.DropLeftovers(ns, cookie, undo.gone);
    if (!undo.done.devices.empty() || !undo.done.rules.empty()) print_leftovers_undone(undo.done);
}

}  // namespace

namespace {

using SteadyClock = std::chrono::steady_clock;

// The end of the clean-ups' wait for a host lock that another process keeps
// (0: none waits now); it goes once a hold is had.
std::atomic<SteadyClock::rep> g_clean_up_deadline{0};

std::optional<SteadyClock::time_point> clean_up_deadline() {
    const auto bound = std::chrono::seconds(GwCleanUpBound());
    const SteadyClock::time_point now = SteadyClock::now();
    SteadyClock::rep shared = g_clean_up_deadline;
    // One that ended a bound ago belongs to ends long past: a new wait.
    const bool stale = shared != 0 && SteadyClock::time_point(SteadyClock::duration(shared)) + bound < now;
    if (shared == 0 || stale) {
        const SteadyClock::rep mine = (now + bound).time_since_epoch().count();
        if (g_clean_up_deadline.compare_exchange_strong(shared, mine)) shared = mine;
    }
    return SteadyClock::time_point(SteadyClock::duration(shared));
}

// Under g_tun_mutex and the host lock, before the leftovers are undone:
// what ends of this process could not write goes now, its records to the
// leftovers first (a side of their namespace undoes them, this one
// included), then out of the process's own file, so that no other process
// reads them as live claims. A write that fails keeps what it did not write
// for the next hold, and the side's step goes on: the records are still in
// the own file.
void hand_on_left_behind(GwHostLock& host) {
    if (!g_claims_owed && g_left_behind.empty()) return;
    QmQuietly([&] {
        if (!g_left_behind.empty()) {
            host.AddLeftoverRecords(g_left_behind);
            g_left_behind.clear();
        }
        write_own_claims(host);
    });
}

}  // namespace

SideHostLock::SideHostLock(QmErr& err, Wait wait)
    : GwHostLock(err, wait == kUntilStop ? std::function<bool()>(GwStopSeen) : nullptr,
                 wait == kCleanUp ? clean_up_deadline() : std::nullopt) {
    g_clean_up_deadline = 0;
    hand_on_left_behind(*this);
    undo_leftovers(*this);
}

void leave_behind(const QmErr& err, const std::string& ns, const std::string& cookie, const GwLeftovers& left,
                  bool forwarding) {
    // The own file still names what the end let go of.
    g_claims_owed = true;
    std::string devices, rules;
    for (const auto& [in, out] : left.rules) {
        g_left_behind += GwAcceptRecord(ns, cookie, in, out);
        rules += (rules.empty() ? "" : ", ") + in + " -> " + out;
    }
    for (const std::string& d : left.devices) {
        g_left_behind += GwDeviceRecord(ns, cookie, d);
        devices += (devices.empty() ? "" : " ") + d;
    }
    QmInfo info;
    info.AddRow("Предупреждение",
                std::string(GwLockKept(err) ? "Блокировка общего списка сетей шлюзов узла не получена"
                                            : "Общий список сетей шлюзов узла не записан") +
                    ": оставленное будет удалено следующим шлюзом этого сетевого пространства имен");
    info.AddRow("Причина", err.mess_2);
    info.AddRow("Устройства", devices);
    info.AddRow("Правила FORWARD", rules);
    if (forwarding) info.AddRow("IP переадресация", "остается включенной");
    LogFileGlobal.PrintInfoInLogFile(info);
}

namespace {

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

}  // namespace

TunClaim::Result TunClaim::Take(QmErr& err, const std::string& n, const GwConnRef* me) {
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

void TunClaim::Release(const std::string& n, const GwLeftovers& left) {
    std::lock_guard<std::mutex> lock(g_tun_mutex);
    auto it = g_tun_claimed.find(n);
    std::string ns = GwNetnsKey(), cookie = GwNetnsCookie();
    if (it != g_tun_claimed.end()) {
        ns = it->second.ns;
        cookie = it->second.cookie;
        // The heir announces networks of its own once it has the device.
        if (it->second.turn.HandOver())
            it->second.nets.clear();
        else
            g_tun_claimed.erase(it);
    }
    g_tun_released.notify_all();
    // A registry that cannot be written now is written at the next hold
    // that succeeds.
    QmErr err;
    bool added = false;
    QmQuietly([&] {
        SideHostLock host(err, SideHostLock::kCleanUp);
        // The leftovers first: a process killed between the two writes
        // still has them in its own record.
        if (!left.devices.empty() || !left.rules.empty()) host.AddLeftovers(ns, cookie, left);
        // They are on the list: a failed rewrite below is owed to the next
        // hold (write_own_claims), and they must not be added twice.
        added = true;
        write_own_claims(host);
    });
    if (!added) leave_behind(err, ns, cookie, left, false);
}

bool undone(const std::function<int()>& command) {
    bool done = false;
    QmQuietly([&] { done = command() == 0; });
    return done;
}

// Under g_tun_mutex: a name no connection of this process holds.
TunClaim::Result TunClaim::TakeFree(QmErr& err, const std::string& n, TunTurn::Claim mine) {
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
TunClaim::Result TunClaim::AwaitTurn(std::unique_lock<std::mutex>& lock, const std::string& n, uint64_t ticket,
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

namespace {

[[noreturn]] void refuse_held(QmErr& err, const std::string& name) {
    err.mess_2 = "Устройство уже используется другим соединением";
    err.func_2 = "TunClaim::Take";
    err.opt_param = name;
    throw QmErr(err);
}

}  // namespace

void precheck_claim(QmErr& err, const QmDev& local, const std::vector<PeerValue>& values, const std::string& device,
                    const GwConnRef* me, const std::function<void(bool held)>& check_kind) {
    std::lock_guard<std::mutex> lock(g_tun_mutex);
    SideHostLock host(err);
    const std::vector<GwHostClaim> others = host.Others(GwNetnsKey());
    const auto it = g_tun_claimed.find(device);
    const bool held = it != g_tun_claimed.end();
    if (held && !same_peer(it->second.turn.holder.who, me)) refuse_held(err, device);
    for (const GwHostClaim& c : others)
        if (c.device == device) refuse_held(err, device);
    check_kind(held);
    check_peer_networks(err, local, values, device, device, others);
}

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
    if (taken != TunClaim::kStuck) refuse_held(err, claim.name);
    err.mess_2 = "Прежнее соединение того же клиента не освободило устройство";
    err.func_2 = "TunClaim::Take";
    err.opt_param = claim.name;
    throw QmErr(err);
}

}  // namespace gw_host
