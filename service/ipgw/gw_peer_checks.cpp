// The checks of the values that go into the gateway's host commands, a
// peer's above all: interface names, addresses and networks, and whether
// what a peer announces takes over anything the host, this side or another
// live device already has; and what the host has, as those checks see it.
#include <arpa/inet.h>
#include <ifaddrs.h>

#include <bit>
#include <sstream>

#include "gw_filter.h"
#include "gw_host_parts.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_ip.h"

namespace gw_host {

namespace {

std::mutex g_reader_mutex;
GwHostReader g_host_reader;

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

}  // namespace

uint32_t prefix_mask(int prefix) { return prefix <= 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

bool nets_overlap(uint32_t a, int pa, uint32_t b, int pb) {
    uint32_t mask = prefix_mask(pa < pb ? pa : pb);
    return (a & mask) == (b & mask);
}

namespace {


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
    err.ext_2_param = qm_peer_shown(value);
    throw QmErr(err);
}

}  // namespace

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

namespace {


[[noreturn]] void refuse_peer_network(QmErr& err, const char* reason, const char* check, const std::string& value,
                                      const std::string& what) {
    err.mess_2 = reason;
    err.func_2 = check;
    err.ext_2_param = qm_peer_shown(value);
    err.str_param = what;
    throw QmErr(err);
}

}  // namespace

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
        std::lock_guard<std::mutex> lock(g_reader_mutex);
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

}  // namespace gw_host

using namespace gw_host;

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
    std::lock_guard<std::mutex> lock(g_reader_mutex);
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
