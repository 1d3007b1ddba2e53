// The TUN device of a relaying connection: its plan (addresses, routes),
// the claim of its name and its peer's networks, its making with its
// FORWARD rules, and its removal at the connection's end.
#include <net/if.h>

#include "core/service_records.h"
#include "gw_filter.h"
#include "gw_host_parts.h"
#include "qm_socket.h"
#include "qm_validators.h"

using namespace gw_host;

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
        err.str_param = qm_peer_shown(remote.device);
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


// Whether the device is there already. Only a device that this system made
// (it carries our alias) is ever replaced; an idle TUN device of another
// program stays. held: a connection of the same peer holds the name, so
// the device, when there, may be at work for it; it must be ours all the
// same.
bool replaceable_tun(QmGwHost& host, QmErr& err, const std::string& device, bool held = false) {
    if (!held && !host.IsDevTun(err, device)) return false;
    QmSocket s;
    std::string kind, alias;
    uint32_t flags = 0;
    if (!s.GetLinkKind(device, kind, flags, &alias)) return false;
    if (held && ((flags & IFF_LOOPBACK) != 0 || kind != "tun")) {
        err.mess_2 = "Устройство не является виртуальным";
        err.func_2 = "(link_kind != tun)";
        err.opt_param = device;
        err.str_param = "link_kind = " + kind;
        throw QmErr(err);
    }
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
// first error, and what it could not undo in left.
void make_tun(QmGwHost& host, QmErr& err, const QmDev& local, const std::string& device, const TunPlan& plan,
              GwLeftovers& left) {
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
        if (!undone([&] { return host.IpLinkDeleteDev(cleanup, device, true); })) left.devices.push_back(device);
        if (first_rule &&
            !undone([&] { return host.IptablesDelForwardDevAccept(cleanup, local.internal_device, device, true); }))
            left.rules.emplace_back(local.internal_device, device);
        throw;
    }
}

}  // namespace

void QmGwHost::DevTunOpen(QmErr& err, QmDev& local, QmDev& remote, const std::function<void()>& checked,
                          const GwConnRef* me, const std::function<void()>& admit) {
    QmLadder("QmGwHost::DevTunOpen", [&] {
        check_modes(err, local, remote);
        const std::string& device = remote.device;
        // Every value of the commands below, before the first of them, and
        // everything else that can refuse the peer before its device's name
        // is claimed: a connection refused takes none over.
        const TunPlan plan = plan_tun(*this, err, local, remote);
        precheck_claim(err, local, peer_values(remote), device, me,
                       [&](bool held) { replaceable_tun(*this, err, device, held); });
        if (admit) admit();
        TunClaim claim;
        claim.name = device;
        // The peer's own earlier connection goes first, with its device,
        // routes, rules and claim; this one then makes them anew.
        claim_device(err, claim, me);
        const bool exists = replaceable_tun(*this, err, device);
        claim_peer_networks(err, local, peer_values(remote), device, exists ? device : std::string());
        if (checked) checked();
        if (exists) note_replaced_tun(device);
        make_tun(*this, err, local, device, plan, claim.left);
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
            // What cannot be undone stays recorded for the next side.
            QmErr cleanup = err;
            const std::string& internal = local.internal_device;
            if (!undone([&] { return IpLinkDeleteDev(cleanup, device, true); })) claim.left.devices.push_back(device);
            if (local.is_router && !first_gone &&
                !undone([&] { return IptablesDelForwardDevAccept(cleanup, internal, device, true); }))
                claim.left.rules.emplace_back(internal, device);
            if (local.is_router && !second_gone &&
                !undone([&] { return IptablesDelForwardDevAccept(cleanup, device, internal, true); }))
                claim.left.rules.emplace_back(device, internal);
            throw;
        }
    });
}
