// Network interfaces: the kernel's interface index, the interfaces with their
// IPv4 addresses, flags and hardware addresses, and look-ups by name. Each
// call works on a datagram socket of its own and closes it on every path.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qm_socket.h"

namespace {

// Closes a descriptor when the scope ends, however it ends.
struct SockGuard {
    // -1 stands for no descriptor, so a guard declared before its socket is opened closes nothing
    // if the opening fails. It must stay a plain local: a copy would close the same descriptor a
    // second time.
    int sock = -1;
    ~SockGuard() {
        if (sock >= 0) close(sock);
    }
};

}  // namespace

// Replaces the content of list with the kernel's index and name pairs, whether or not an interface
// has an address. FindDevs uses the number of pairs to size its buffer.
void QmSocket::FindIndexDevs(std::vector<QmIndexDevs>& list) {
    QmLadder("QmSocket::FindIndexDevs", [&] {
        list.clear();
        struct if_nameindex* names = if_nameindex();
        if (names == nullptr) {
            // errno is taken before the strings are assigned, because their allocations may
            // overwrite it.
            int e = errno;
            QmErr err;
            err.mess_1 = "Ошибка получения индексированного списка сетевых устройств";
            err.func_1 = "FindIndexDevs";
            err.mess_2 = "Ошибка получения списка сетевых устройств";
            err.func_2 = "if_nameindex";
            err.SetErrno(e);
            throw err;
        }
        try {
            // The array carries no length; it ends with an entry whose index is 0 and whose name
            // is null.
            for (struct if_nameindex* p = names; p->if_index != 0 && p->if_name != nullptr; ++p) {
                QmIndexDevs dev;
                dev.index = p->if_index;
                dev.name = p->if_name;
                list.push_back(std::move(dev));
            }
        } catch (...) {
            // The array belongs to the caller of if_nameindex, and growing the list can throw, so
            // it is released on this path as well before the exception goes on.
            if_freenameindex(names);
            throw;
        }
        if_freenameindex(names);
    });
}

// Builds one element per interface name with its flags, hardware address and IPv4 addresses. The
// walk follows the kernel's address list, so an interface without an IPv4 address does not appear
// here, though FindIndexDevs lists it.
void QmSocket::FindDevs(std::vector<QmDevs>& list) {
    QmLadder("QmSocket::FindDevs", [&] {
        list.clear();
        QmErr err;
        err.mess_1 = "Ошибка получения списка сетевых устройств с адресами";
        err.func_1 = "FindDevs";
        std::vector<QmIndexDevs> index;
        FindIndexDevs(index);

        SockGuard guard;
        // The descriptor goes straight into the guard, so an exception from any later step still
        // closes it. The socket carries no traffic; it only gives the ioctl calls something to
        // work on.
        InitSocketExt(err, guard.sock, AF_INET, SOCK_DGRAM, 0);
        const int sock = guard.sock;

        // Room for 128 addresses per interface, or what the kernel says it
        // needs right now when that is more.
        size_t room = (index.empty() ? 1 : index.size()) * 128;
        struct ifconf ifc;
        std::memset(&ifc, 0, sizeof(ifc));
        ifc.ifc_req = nullptr;
        // With a null ifc_req the kernel copies nothing and only reports the bytes it needs. The
        // 16 extra entries cover addresses added before the second call, since a short buffer is
        // cut off without an error. For 3 interfaces room starts at 384; a report of 400 entries
        // raises it to 416. If this probe fails, the first estimate stands.
        if (ioctl(sock, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len > 0) {
            size_t needed = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq) + 16;
            if (needed > room) room = needed;
        }
        std::vector<struct ifreq> reqs(room);
        std::memset(&ifc, 0, sizeof(ifc));
        // ifc_len works both ways: it goes in as the buffer size in bytes and comes back as the
        // bytes filled, from which count is taken.
        ifc.ifc_len = static_cast<int>(room * sizeof(struct ifreq));
        ifc.ifc_req = reqs.data();
        Ioctl(err, sock, SIOCGIFCONF, &ifc, "Не удалось получить структуру сетевых устройств с их адресами",
              "ioctl(sock, SIOCGIFCONF, &Ifc)");
        const size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);

        // Entries are grouped by comparing each name with the one before it, so only neighbours
        // are merged: eth0, eth0, eth1 gives two elements, the first with two addresses.
        std::string last_name;
        for (size_t i = 0; i < count && i < reqs.size(); ++i) {
            const struct ifreq& entry = reqs[i];
            if (entry.ifr_addr.sa_family != AF_INET) continue;
            // A name may fill all IFNAMSIZ bytes without a terminating zero, so the length is
            // bounded.
            std::string name(entry.ifr_name, strnlen(entry.ifr_name, IFNAMSIZ));
            // Every request works on its own copy of the entry: the answer
            // overwrites the address in it, and the kernel picks the address
            // whose netmask and broadcast it reports by that address.
            if (list.empty() || name != last_name) {
                // Stays at the interface's first entry while its further addresses are read.
                err.uint32_param = static_cast<uint32_t>(i);
                QmDevs dev;
                dev.name = name;
                struct ifreq r = entry;
                Ioctl(err, sock, SIOCGIFFLAGS, &r, "Не удалось получить флаги сетевого устройства",
                      "ioctl(sock, SIOCGIFFLAGS, &Ifc.ifc_req[i])");
                // ifr_flags is a signed short; the cast keeps a set top bit from spreading, so
                // 0x8000 stays 0x8000 and does not become 0xFFFF8000.
                const unsigned flags = static_cast<unsigned short>(r.ifr_flags);
                dev.if_up = (flags & IFF_UP) != 0;
                dev.if_broadcast = (flags & IFF_BROADCAST) != 0;
                dev.if_debug = (flags & IFF_DEBUG) != 0;
                dev.if_p2p = (flags & IFF_POINTOPOINT) != 0;
                dev.if_notrailers = (flags & IFF_NOTRAILERS) != 0;
                dev.f_loopback = (flags & IFF_LOOPBACK) != 0;
                dev.if_running = (flags & IFF_RUNNING) != 0;
                dev.if_noarp = (flags & IFF_NOARP) != 0;
                r = entry;
                Ioctl(err, sock, SIOCGIFHWADDR, &r, "Не удалось получить MAC адрес сетевого устройства",
                      "ioctl(sock, SIOCGIFHWADDR, &Ifc.ifc_req[i])");
                std::memcpy(dev.mac, r.ifr_hwaddr.sa_data, 6);
                list.push_back(std::move(dev));
                last_name = name;
            }
            QmDevAddr a;
            struct ifreq r = entry;
            Ioctl(err, sock, SIOCGIFADDR, &r, "Не удалось получить адрес сетевого устройства",
                  "ioctl(sock, SIOCGIFADDR, &Ifc.ifc_req[i])");
            // The generic address is copied into a sockaddr_in instead of being read through a
            // cast pointer of another type.
            struct sockaddr_in sin;
            std::memcpy(&sin, &r.ifr_addr, sizeof(sin));
            a.addr = IpSockAddrToStr(&sin);
            r = entry;
            Ioctl(err, sock, SIOCGIFNETMASK, &r, "Не удалось получить маску адреса сетевого устройства",
                  "ioctl(sock, SIOCGIFNETMASK, &Ifc.ifc_req[i])");
            std::memcpy(&sin, &r.ifr_netmask, sizeof(sin));
            a.netmask = IpSockAddrToStr(&sin);
            r = entry;
            // Requested whatever if_broadcast says, so the resulting text means something only
            // together with that flag.
            Ioctl(err, sock, SIOCGIFBRDADDR, &r, "Не удалось получить broad адрес сетевого устройства",
                  "ioctl(sock, SIOCGIFBRDADDR, &Ifc.ifc_req[i])");
            std::memcpy(&sin, &r.ifr_broadaddr, sizeof(sin));
            a.broadaddr = IpSockAddrToStr(&sin);
            // The last element is the right one: it was either just added for this name or already
            // carries it.
            list.back().addrs.push_back(std::move(a));
        }
    });
}

// Looks for an exact name among the interfaces FindDevs returns and takes the first match. The
// outputs are reset before the search, so they stay false and empty when the name is not found. An
// interface without an IPv4 address counts as not found.
bool QmSocket::IsDev(const std::string& name, bool& loopback, bool& up, bool& running,
                     std::vector<std::string>& addrs) {
    loopback = false;
    up = false;
    running = false;
    addrs.clear();
    return QmLadder("QmSocket::IsDev", [&] {
        std::vector<QmDevs> list;
        FindDevs(list);
        for (const QmDevs& dev : list) {
            if (dev.name != name) continue;
            // Collected aside first, so an allocation failure leaves the outputs in their reset
            // state rather than half filled.
            std::vector<std::string> found;
            for (const QmDevAddr& a : dev.addrs)
                if (!a.addr.empty()) found.push_back(a.addr);
            addrs = std::move(found);
            loopback = dev.f_loopback;
            up = dev.if_up;
            running = dev.if_running;
            return true;
        }
        return false;
    });
}

std::string QmSocket::IpSockAddrToStr(const struct sockaddr_in* addr) {
    return QmLadder("QmSocket::IpSockAddrToStr", [&] {
        char text[INET_ADDRSTRLEN] = {0};
        if (addr == nullptr || inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) == nullptr) {
            // For a null pointer inet_ntop is not called, so errno would hold some older value;
            // EINVAL is reported instead.
            int e = addr == nullptr ? EINVAL : errno;
            QmErr err;
            err.mess_1 = "Ошибка преобразования IP адреса из сетевого представления struct sockaddr_in в строку";
            err.func_1 = "QmSocket::IpSockAddrToStr";
            err.mess_2 = "Ошибка функции преобразования IP адреса";
            err.func_2 = "inet_ntop";
            err.SetErrno(e);
            throw err;
        }
        return std::string(text);
    });
}

// Asks the kernel by name without going through FindDevs, so an interface needs no IPv4 address.
// The result is six lower-case hex pairs joined by colons.
std::string QmSocket::GetMac(const std::string& device) {
    return QmLadder("QmSocket::GetMac", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения MAC адреса";
        err.func_1 = "QmSocket::GetMac";
        err.opt_param = device;
        // IFNAMSIZ is 16 and includes the terminating zero: 15 characters pass, 16 are refused.
        if (device.size() > IFNAMSIZ - 1) {
            err.mess_2 = "Размер наименования сетевого устройства превосходит предельное значение";
            err.func_2 = "device.size() > (IFNAMSIZ - 1)";
            err.num_param = static_cast<int64_t>(device.size());
            err.num_2_param = IFNAMSIZ;
            throw err;
        }
        SockGuard guard;
        InitSocketExt(err, guard.sock, AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr;
        // The zero fill also terminates the name, since the copy below brings only its characters.
        std::memset(&ifr, 0, sizeof(ifr));
        std::memcpy(ifr.ifr_name, device.c_str(), device.size());
        Ioctl(err, guard.sock, SIOCGIFHWADDR, &ifr, "Не удалось получить MAC адрес",
              "ioctl(sock, SIOCGIFHWADDR, &ifr)");
        // Read as unsigned, because a negative char would be widened and print 0xab as ffffffab.
        const unsigned char* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
        char text[32];
        std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return std::string(text);
    });
}

void QmSocket::PrintIndexDevs(std::vector<QmIndexDevs>& list) {
    QmLadder("QmSocket::PrintIndexDevs", [&] {
        for (const QmIndexDevs& dev : list) {
            std::printf("index: %u\n", dev.index);
            std::printf("name : %s\n", dev.name.c_str());
        }
    });
}

void QmSocket::PrintDevs(std::vector<QmDevs>& list) {
    QmLadder("QmSocket::PrintDevs", [&] {
        for (const QmDevs& dev : list) {
            std::printf("name: %s\n", dev.name.c_str());
            std::printf("mac: %02x:%02x:%02x:%02x:%02x:%02x\n", dev.mac[0], dev.mac[1], dev.mac[2], dev.mac[3],
                        dev.mac[4], dev.mac[5]);
            std::printf("if_up: %d\n", dev.if_up ? 1 : 0);
            std::printf("if_broadcast: %d\n", dev.if_broadcast ? 1 : 0);
            std::printf("if_debug: %d\n", dev.if_debug ? 1 : 0);
            std::printf("if_p2p: %d\n", dev.if_p2p ? 1 : 0);
            std::printf("if_notrailers: %d\n", dev.if_notrailers ? 1 : 0);
            std::printf("f_loopback: %d\n", dev.f_loopback ? 1 : 0);
            std::printf("if_running: %d\n", dev.if_running ? 1 : 0);
            std::printf("if_noarp: %d\n", dev.if_noarp ? 1 : 0);
            // Addresses are indented by a tab under their interface; one without addresses ends
            // after its flags.
            for (const QmDevAddr& a : dev.addrs) {
                std::printf("\taddr: %s\n", a.addr.c_str());
                std::printf("\tnetmask: %s\n", a.netmask.c_str());
                std::printf("\tbroadaddr: %s\n", a.broadaddr.c_str());
            }
        }
    });
}
