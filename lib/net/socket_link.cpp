// Whether a network interface exists, with its flags and its link kind
// ("tun", "veth", "dummy", ...), asked of the kernel over rtnetlink; unlike
// the address list of SIOCGIFCONF this finds interfaces without addresses. /sys/class/net shows the interfaces of the
// mount namespace, not those of the calling thread's network namespace, so
// the kernel is asked directly.
#include <errno.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "qm_socket.h"

namespace {

// Asks for one interface by name with a single RTM_GETLINK request and unpacks the reply into the
// caller's kind, flags and alias. GetLinkKind opens a netlink socket for the one call, and FdGuard
// closes it on every way out, throws included. The nested link-info attribute of the reply goes
// through kind_of_linkinfo. A missing interface is a plain false, while a failed system call or
// another kernel error is thrown as QmErr.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

// The kind text inside an IFLA_LINKINFO attribute, empty when it has none.
std::string kind_of_linkinfo(const struct rtattr* info) {
    // RTA_NEXT takes each attribute's aligned size off len, and RTA_OK checks what is left, so the
    // walk stays inside the nested attribute.
    int len = static_cast<int>(RTA_PAYLOAD(info));
    for (const struct rtattr* a = static_cast<const struct rtattr*>(RTA_DATA(info)); RTA_OK(a, len);
         a = RTA_NEXT(a, len)) {
        if (a->rta_type != IFLA_INFO_KIND) continue;
        const char* text = static_cast<const char*>(RTA_DATA(a));
        // The payload bounds the search for the NUL, so text without one is not read past its
        // attribute.
        size_t n = strnlen(text, RTA_PAYLOAD(a));
        return std::string(text, n);
    }
    return std::string();
}

}  // namespace

bool QmSocket::GetLinkKind(const std::string& name, std::string& kind, uint32_t& flags, std::string* alias) {
    // Cleared before any check, so a false return never leaves values of an earlier call.
    kind.clear();
    flags = 0;
    if (alias != nullptr) alias->clear();
    return QmLadder("QmSocket::GetLinkKind", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения типа сетевого интерфейса";
        err.func_1 = "QmSocket::GetLinkKind";
        err.opt_param = name;
        // IFNAMSIZ (16) counts the NUL, so 15 characters is the longest name; this also keeps the
        // name attribute within attrs.
        if (name.empty() || name.size() >= IFNAMSIZ) return false;

        FdGuard guard;
        guard.fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (guard.fd < 0) {
            err.mess_2 = "Ошибка функции создания сокета";
            err.func_2 = "socket(AF_NETLINK)";
            err.SetErrno(errno);
            throw err;
        }
        struct {
            struct nlmsghdr nh;
            struct ifinfomsg ifi;
            char attrs[64];
        } req;
        std::memset(&req, 0, sizeof(req));
        req.nh.nlmsg_type = RTM_GETLINK;
        req.nh.nlmsg_flags = NLM_F_REQUEST;
        req.nh.nlmsg_seq = 1;
        req.ifi.ifi_family = AF_UNSPEC;
        // This first length covers the header and ifinfomsg only; the name attribute is placed
        // right behind it, and the length is then extended.
        req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(req.ifi));
        struct rtattr* a = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
        a->rta_type = IFLA_IFNAME;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
        std::memcpy(RTA_DATA(a), name.c_str(), name.size() + 1);
        // For "eth0" rta_len is 4 + 5 = 9, aligned to 12, so the message grows from 32 to 44
        // bytes.
        req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(a->rta_len);

        struct sockaddr_nl kernel;
        std::memset(&kernel, 0, sizeof(kernel));
        kernel.nl_family = AF_NETLINK;
        if (sendto(guard.fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<struct sockaddr*>(&kernel),
                   sizeof(kernel)) < 0) {
            err.mess_2 = "Ошибка функции отправки запроса";
            err.func_2 = "sendto(RTM_GETLINK)";
            err.SetErrno(errno);
            throw err;
        }
        // One answer: the link, or an error message (ENODEV: no such link).
        alignas(struct nlmsghdr) char buf[16384];
        ssize_t n;
        // A signal interrupts only the wait: the request is already sent, so just the recv is
        // repeated.
        do {
            n = recv(guard.fd, buf, sizeof(buf), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            err.mess_2 = "Ошибка функции получения ответа";
            err.func_2 = "recv(RTM_GETLINK)";
            err.SetErrno(errno);
            throw err;
        }
        // NLMSG_OK written out: the macro mixes signed and unsigned lengths.
        size_t left = static_cast<size_t>(n);
        // The last message may come without padding: with 30 bytes left and a length of 30, the
        // aligned 32 would wrap the unsigned left, so it drops to 0 instead. left is reduced
        // before h moves, as both steps need the current message's length.
        for (struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(buf);
             left >= sizeof(struct nlmsghdr) && h->nlmsg_len >= sizeof(struct nlmsghdr) && h->nlmsg_len <= left;
             left -= NLMSG_ALIGN(h->nlmsg_len) < left ? NLMSG_ALIGN(h->nlmsg_len) : left,
                               h = reinterpret_cast<struct nlmsghdr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len))) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                const struct nlmsgerr* e = static_cast<const struct nlmsgerr*>(NLMSG_DATA(h));
                // The kernel reports errors as negative errno values, hence the sign here and the
                // negation for SetErrno.
                if (e->error == -ENODEV || e->error == 0) return false;
                err.mess_2 = "Ошибка запроса сведений о сетевом интерфейсе";
                err.func_2 = "NLMSG_ERROR";
                err.SetErrno(-e->error);
                throw err;
            }
            if (h->nlmsg_type != RTM_NEWLINK) continue;
            const struct ifinfomsg* ifi = static_cast<const struct ifinfomsg*>(NLMSG_DATA(h));
            flags = ifi->ifi_flags;
            int alen = static_cast<int>(IFLA_PAYLOAD(h));
            for (const struct rtattr* r = IFLA_RTA(ifi); RTA_OK(r, alen); r = RTA_NEXT(r, alen)) {
                // An interface without link info still returns true, with kind left empty.
                if (r->rta_type == IFLA_LINKINFO) kind = kind_of_linkinfo(r);
                if (r->rta_type == IFLA_IFALIAS && alias != nullptr) {
                    const char* text = static_cast<const char*>(RTA_DATA(r));
                    alias->assign(text, strnlen(text, RTA_PAYLOAD(r)));
                }
            }
            return true;
        }
        return false;
    });
}
