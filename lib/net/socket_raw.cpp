// Raw IPv4 sockets and TUN devices: the two packet ends of the IP gateway.
// Packets from the tunnel leave through a raw socket (protocol 255, each
// packet carries its own header) and are cut into fragments when the path
// refuses their size (many at once: socket_raw_batch.cpp); what the sends
// know of the MTU toward each destination (QmMtuBook); packets for the
// tunnel are read from a TUN device.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "qm_ip.h"
#include "qm_socket.h"
#include "socket_raw_parts.h"

namespace {

using rawparts::DontFragment;
using rawparts::HeaderLen;
using rawparts::kFragmentMtu;
using rawparts::kLeastMtu;

// The size fragments are cut for on the way to dst (network order).
size_t FragmentMtu(uint32_t dst) {
    const size_t path = QmSocket::PathMtu(dst);
    return path >= kLeastMtu && path < kFragmentMtu ? path : kFragmentMtu;
}

// The kernel's flag for a send that only checks the size of a packet and
// sends nothing (MSG_PROBE; the C library names the same bit MSG_PROXY).
constexpr int kMsgProbe = 0x10;

// One group of extended debug rows, built only while they are written.
template <class Rows>
void ExtDebug(QmSocket& s, Rows rows) {
    if (!s.IsExtDebug()) return;
    QmInfo info;
    rows(info);
    s.PrintExtDebug(info);
}

}  // namespace

void QmSocket::InitRaw(int protocol) { InitSocket(AF_INET, SOCK_RAW, protocol); }

void QmSocket::InitSocket(int domain, int type, int protocol) {
    QmLadder("QmSocket::InitSocket", [&] {
        QmErr err;
        err.mess_1 = "Ошибка инициализации сетевого подключения на уровне IP пакетов";
        err.func_1 = "InitSocket";
        ClearSock(m_raw_sock);
        InitSocketExt(err, m_raw_sock, domain, type, protocol);
        ExtDebug(*this, [&](QmInfo& i) { i.AddRow("InitSocket.socket", m_raw_sock); });
    });
}

int64_t QmSocket::SendIp(int sock, const void* buf, size_t len) {
    return QmLadder("QmSocket::SendTo", [&]() -> int64_t {
        QmErr err;
        err.mess_1 = "Ошибка отправки данных в сетевое соединение";
        err.func_1 = "SendTo";
        err.num_param = static_cast<int64_t>(len);
        const unsigned char* b = static_cast<const unsigned char*>(buf);
        // The destination is read from the header, so a whole header must be there.
        if (b == nullptr || len < 20) {
            err.mess_2 = "Размер IP пакета меньше 20 байт";
            err.func_2 = "(len_buf < 20)";
            throw err;
        }
        struct sockaddr_in dst;
        std::memset(&dst, 0, sizeof(dst));
        dst.sin_family = AF_INET;
        dst.sin_port = 0;
        std::memcpy(&dst.sin_addr.s_addr, b + 16, 4);
        const struct sockaddr* to = reinterpret_cast<const struct sockaddr*>(&dst);

        ssize_t bytes_write = sendto(sock, b, len, 0, to, sizeof(dst));
        if (bytes_write >= 0) {
            if (static_cast<size_t>(bytes_write) == len) return static_cast<int64_t>(len);
            err.mess_2 = "Отпарвлены не все данные";
            err.func_2 = "((size_t)bytes_write != len_buf)";
            err.num_2_param = bytes_write;
            throw err;
        }
        int e = errno;
        if (e != EMSGSIZE) {
            err.mess_2 = "Ошибка функции отправки IP пакета";
            err.func_2 = "sendto";
            err.SetErrno(e);
            throw err;
        }
        ExtDebug(*this, [&](QmInfo& i) {
            i.AddRow("SendIp.errno", static_cast<int32_t>(e));
            i.AddRow("SendIp.len_buf", static_cast<uint64_t>(len));
        });
        // A packet that fits a 1500-byte path and may not be fragmented is
        // dropped; one that may is cut for the path.
        if (len <= kFragmentMtu && DontFragment(b)) return 0;
        if (len > 0xFFFF) {
            err.mess_2 = "Ошибка максимального значения размера IP пакета";
            err.func_2 = "( len_buf > 0xFFFF )";
            throw err;
        }
        const size_t header_len = HeaderLen(b);
        if (header_len < 20 || header_len >= len) {
            err.mess_2 = "Неправильный размер заголовка IP пакета";
            err.func_2 = "((ihl * 4 < 20) || (ihl * 4 >= len_buf))";
            err.num_2_param = static_cast<int64_t>(header_len);
            throw err;
        }
        // Its fragments go out in one batch of their own.
        const size_t mtu = FragmentMtu(dst.sin_addr.s_addr);
        ExtDebug(*this, [&](QmInfo& i) { i.AddRow("SendIp.fragments.mtu", static_cast<uint64_t>(mtu)); });
        SendCut(sock, IpPiece{b, len}, mtu, nullptr);
        return 0;
    });
}

uint16_t QmSocket::SilentMtuRefusal(int sock, const uint8_t* packet, size_t len) {
    if (len < 20) return 0;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    std::memcpy(&dst.sin_addr.s_addr, packet + 16, 4);
    // A probe goes through the raw socket's own check of the device's MTU
    // and no further: it fails again only where that check refused the
    // packet. Past it, the kernel's check of the path has answered the
    // sender already.
    if (sendto(sock, packet, len, kMsgProbe, reinterpret_cast<const sockaddr*>(&dst), sizeof(dst)) >= 0 ||
        errno != EMSGSIZE)
        return 0;
    const size_t mtu = PathMtu(dst.sin_addr.s_addr);
    return mtu >= kLeastMtu && mtu < len ? static_cast<uint16_t>(mtu) : 0;
}

size_t QmSocket::PathMtu(uint32_t dst) {
    const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u < 0) return 0;
    const size_t mtu = PathMtuOn(u, dst);
    close(u);
    return mtu;
}

size_t QmSocket::PathMtuOn(int udp, uint32_t dst) {
    // A datagram socket bound to the destination by connect asks the
    // routing for the path and sends nothing; a later connect binds it anew.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = dst;
    int mtu = 0;
    socklen_t mtu_len = sizeof(mtu);
    if (connect(udp, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 ||
        getsockopt(udp, IPPROTO_IP, IP_MTU, &mtu, &mtu_len) != 0)
        mtu = 0;
    return mtu > 0 ? static_cast<size_t>(mtu) : 0;
}

QmTokenBucket::QmTokenBucket(uint32_t rate, uint32_t burst)
    : m_rate(rate), m_full(int64_t{burst} * 1000), m_level(int64_t{burst} * 1000) {}

bool QmTokenBucket::Take(int64_t now_ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started) {
        m_started = true;
        m_last_ms = now_ms;
    }
    // A clock that steps back adds nothing; a long pause fills the bucket.
    if (now_ms > m_last_ms) {
        const int64_t gap = now_ms - m_last_ms;
        m_level = gap >= m_full ? m_full : std::min(m_full, m_level + gap * m_rate);
        m_last_ms = now_ms;
    }
    if (m_level < 1000) return false;
    m_level -= 1000;
    return true;
}

namespace {

// Destinations a book keeps at once (a power of two), in sets of kBookWays
// by a keyed hash of the address: a newcomer takes the place of the one of
// its set used least lately, so that one destination does not push out
// another that is in use.
constexpr size_t kBookSlots = 1024;
constexpr size_t kBookWays = 4;
// The senders' shares, likewise; sets of more, so that the addresses of a
// network the size of a usual one (a /24) rarely meet more in a set than
// it holds.
constexpr size_t kSenderSlots = 2048;
constexpr size_t kSenderWays = 8;

uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

}  // namespace

QmMtuBook::QmMtuBook(QmTokenBucket* answers, Clock clock, Lookup lookup)
    : m_table(kBookSlots),
      m_senders(kSenderSlots),
      m_answers(answers),
      m_asks_bucket(kAskRate, kAskBurst),
      m_clock(std::move(clock)),
      m_lookup(std::move(lookup)),
      m_key(std::random_device{}()) {
    if (m_answers == nullptr) {
        m_own_answers = std::make_unique<QmTokenBucket>(kAnswerRate, kAnswerBurst);
        m_answers = m_own_answers.get();
    }
}

QmMtuBook::~QmMtuBook() {
    if (m_udp >= 0) close(m_udp);
}

int64_t QmMtuBook::Now() const {
    if (m_clock) return m_clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QmMtuBook::Entry* QmMtuBook::Find(uint32_t dst, bool& found, int64_t now) {
    const size_t set = Mix(dst ^ m_key) & (kBookSlots / kBookWays - 1);
    Entry* ways = &m_table[set * kBookWays];
    Entry* free = ways;
    for (size_t k = 0; k < kBookWays; ++k) {
        Entry& e = ways[k];
        if (e.used && e.dst == dst) {
            found = true;
            e.seen_ms = now;
            return &e;
        }
        if (!free->used) continue;
        if (!e.used || e.seen_ms < free->seen_ms) free = &e;
    }
    found = false;
    return free;
}

void QmMtuBook::Learn(size_t mtu, int64_t now) {
    if (mtu < kLeastMtu || mtu > 0xFFFF) return;
    if (m_least == 0 || now - m_least_ms > kKeepMs || mtu <= m_least) {
        m_least = static_cast<uint16_t>(mtu);
        m_least_ms = now;
    }
}

size_t QmMtuBook::Least(int64_t now) const { return m_least != 0 && now - m_least_ms <= kKeepMs ? m_least : 0; }

bool QmMtuBook::Ask(Entry& e, uint32_t dst, int64_t now) {
    if (!m_asks_bucket.Take(now)) return false;
    size_t mtu = 0;
    if (m_lookup) {
        mtu = m_lookup(dst);
    } else {
        if (m_udp < 0) m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_udp >= 0) mtu = QmSocket::PathMtuOn(m_udp, dst);
    }
    ++m_asks;
    e.used = true;
    e.dst = dst;
    e.mtu = mtu >= kLeastMtu && mtu <= 0xFFFF ? static_cast<uint16_t>(mtu) : 0;
    e.refused = 0;
    e.asked_ms = now;
    e.seen_ms = now;
    Learn(e.mtu, now);
    return true;
}

size_t QmMtuBook::Limit(uint32_t dst) {
    const int64_t now = Now();
    bool found = false;
    Entry* e = Find(dst, found, now);
    // Past its time an entry is asked again; where the asks are spent it
    // stays as it was, and a new destination is held to the least learned.
    if ((!found || now - e->asked_ms > kKeepMs) && !Ask(*e, dst, now) && !found) return Least(now);
    size_t limit = e->mtu;
    if (e->refused != 0 && (limit == 0 || e->refused - 1u < limit)) limit = e->refused - 1u;
    return limit;
}

bool QmMtuBook::SenderTakes(uint32_t src, int64_t now) {
    const size_t set = Mix(src ^ ~m_key) & (kSenderSlots / kSenderWays - 1);
    Sender* ways = &m_senders[set * kSenderWays];
    Sender* at = nullptr;
    Sender* oldest = ways;
    for (size_t k = 0; k < kSenderWays && at == nullptr; ++k) {
        if (ways[k].used && ways[k].src == src) at = &ways[k];
        if (!ways[k].used || (oldest->used && ways[k].last_ms < oldest->last_ms)) oldest = &ways[k];
    }
    const int64_t full = int64_t{kSenderBurst} * 1000;
    if (at == nullptr) {
        // A newcomer takes the place of the sender of its set heard least
        // lately, and with it what is left of that one's share (full in a
        // place never used): senders of more addresses than a set holds
        // share its answers rather than each come back with a full share.
        at = oldest;
        if (!at->used) at->level = full;
        at->src = src;
        at->used = true;
    }
    if (now > at->last_ms) {
        at->level = std::min(full, at->level + (now - at->last_ms) * int64_t{kSenderRate});
        at->last_ms = now;
    }
    if (at->level < 1000) return false;
    at->level -= 1000;
    return true;
}

uint16_t QmMtuBook::Answer(uint32_t src, uint32_t dst, size_t len) {
    const int64_t now = Now();
    bool found = false;
    Entry* e = Find(dst, found, now);
    const size_t mtu = found && e->mtu != 0 ? e->mtu : Least(now);
    if (mtu < kLeastMtu || mtu >= len || !SenderTakes(src, now)) return 0;
    return m_answers->Take(now) ? static_cast<uint16_t>(mtu) : 0;
}

void QmMtuBook::Refused(uint32_t dst, size_t len) {
    const int64_t now = Now();
    bool found = false;
    Entry* e = Find(dst, found, now);
    // The path has changed since it was asked (a path MTU learned), or its
    // device takes less than its route says: asked again, once a second.
    if (!found || now - e->forced_ms > kKeepMs) {
        if (Ask(*e, dst, now)) {
            e->forced_ms = now;
        } else if (!found) {
            // Unknown, and no ask left: the size alone is kept, for as long.
            *e = Entry{};
            e->used = true;
            e->dst = dst;
            e->asked_ms = now;
            e->seen_ms = now;
        }
    }
    if (len <= 0xFFFF && (e->refused == 0 || len < e->refused)) e->refused = static_cast<uint16_t>(len);
    // Destinations not yet asked are held below it too.
    Learn(len - 1, now);
}

// Fragment number index of the packet at buf, by the rule the sends cut by
// (rawparts::WriteFragmentHeader): every fragment carries the packet's real
// header (ihl * 4 bytes, options included) and as much payload as fits
// beside it on a path of mtu bytes.
void QmSocket::MakeFragment(const unsigned char* buf, QmIp& fragment, uint16_t index, bool partial, uint16_t rest,
                            bool last, size_t mtu) {
    QmLadder("QmSocket::MakeFragment", [&] {
        const size_t header_len = HeaderLen(buf);
        const size_t unit = rawparts::FragmentUnit(header_len, mtu);
        const size_t size = partial ? rest : unit;
        const size_t at = static_cast<size_t>(index) * unit;
        fragment.Clear();
        fragment.m_data.resize(header_len + size);
        fragment.m_hdr = fragment.m_data.data();
        fragment.m_size = fragment.m_data.size();
        uint8_t* h = fragment.m_hdr;
        rawparts::WriteFragmentHeader(buf, at, size, !last || rawparts::MoreFragments(buf), h);
        std::memcpy(h + header_len, buf + header_len + at, size);
        fragment.m_flags = (h[6] & 0x20) != 0 ? 1 : 0;
        fragment.m_len = static_cast<uint16_t>(header_len + size);
        fragment.m_checksum = static_cast<uint16_t>((h[10] << 8) | h[11]);
        fragment.m_ver = static_cast<uint8_t>(h[0] >> 4);
        fragment.m_ihl = static_cast<uint8_t>(h[0] & 0x0F);
        fragment.m_offset = static_cast<uint16_t>(((h[6] << 8) | h[7]) & 0x1FFF);
        fragment.m_id = static_cast<uint16_t>((h[4] << 8) | h[5]);
        fragment.m_ttl = h[8];
        fragment.m_prot = h[9];
    });
}

void QmSocket::OpenTun(const char* dev) {
    QmLadder("QmSocket::OpenTun", [&] {
        QmErr err;
        err.mess_1 = "Ошибка открытия виртуального сетевого интерфейса типа TUN";
        err.func_1 = "OpenTun";
        ExtDebug(*this, [&](QmInfo& i) { i.AddRow("InitSocket.OpenTun.dev", dev != nullptr ? dev : ""); });
        // A longer name would be cut by the kernel, and the device would not
        // be the one the gateway then configures by its full name.
        if (dev != nullptr && std::strlen(dev) > IFNAMSIZ - 1) {
            err.mess_2 = "Размер наименования сетевого устройства превосходит предельное значение";
            err.func_2 = "(strlen(dev) > (IFNAMSIZ - 1))";
            err.opt_param = dev;
            err.num_param = static_cast<int64_t>(std::strlen(dev));
            err.num_2_param = IFNAMSIZ;
            throw err;
        }
        // Non-blocking from the start: the device is read only when a wait
        // found a packet, and a read never waits on its own.
        m_tun_sock = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (m_tun_sock < 0) {
            int e = errno;
            m_tun_sock = -1;
            err.mess_2 = "Не удалось открыть виртуальный сетевое подключение";
            err.func_2 = "open";
            err.opt_param = "/dev/net/tun";
            err.str_param = "O_RDWR";
            err.SetErrno(e);
            throw err;
        }
        try {
            struct ifreq ifr;
            std::memset(&ifr, 0, sizeof(ifr));
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            if (dev != nullptr) {
                std::strncpy(ifr.ifr_name, dev, IFNAMSIZ);
                err.opt_param = dev;
            }
            Ioctl(err, m_tun_sock, TUNSETIFF, &ifr, "Не удалось создать устройство типа TUN",
                  "ioctl(m_tun_sock, TUNSETIFF, (void *)&ifr)");
        } catch (...) {
            if (m_tun_sock >= 0) close(m_tun_sock);
            m_tun_sock = -1;
            throw;
        }
        ExtDebug(*this, [&](QmInfo& i) { i.AddRow("InitSocket.OpenTun.m_tun_sock", m_tun_sock); });
    });
}

int64_t QmSocket::ReadTun(int sock, void* buf, size_t len) {
    return QmLadder("QmSocket::ReadTun", [&]() -> int64_t {
        ExtDebug(*this, [&](QmInfo& i) {
            i.AddRow("ReadTun.sock", sock);
            i.AddRow("ReadTun.len_buf", static_cast<uint64_t>(len));
        });
        ssize_t bytes_read = read(sock, buf, len);
        if (bytes_read < 0) {
            int e = errno;
            QmErr err;
            err.mess_1 = "Ошибка получения данных из виртуального сетевого интерфейса типа TUN";
            err.func_1 = "ReadTun";
            err.mess_2 = "Ошибка чтения данных из сокета";
            err.func_2 = "read";
            err.SetErrno(e);
            throw err;
        }
        ExtDebug(*this, [&](QmInfo& i) { i.AddRow("ReadTun.read.bytes_read", static_cast<int64_t>(bytes_read)); });
        return static_cast<int64_t>(bytes_read);
    });
}

int64_t QmSocket::ReadTunReady(int sock, void* buf, size_t len) {
    ssize_t bytes_read;
    do {
        bytes_read = read(sock, buf, len);
    } while (bytes_read < 0 && errno == EINTR);
    if (bytes_read >= 0) return static_cast<int64_t>(bytes_read);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // Any other failure is told as ReadTun tells it.
    return ReadTun(sock, buf, len);
}

int QmSocket::Ioctl(QmErr& err, int sock, unsigned long request, void* arg, const char* mess, const char* cond) {
    return QmLadder("QmSocket::Ioctl", [&] {
        int rc = ioctl(sock, request, arg);
        if (rc < 0) {
            int e = errno;
            if (mess != nullptr) err.mess_2 = mess;
            if (cond != nullptr) err.func_2 = cond;
            err.SetErrno(e);
            throw QmErr(err);
        }
        return rc;
    });
}

void QmSocket::SetSockOpt(int sock, int level, int optname, const void* optval, unsigned int optlen) {
    QmLadder("QmSocket::SetSockOpt", [&] {
        if (setsockopt(sock, level, optname, optval, optlen) < 0) {
            int e = errno;
            QmErr err;
            err.mess_1 = "Ошибка установки опциональных параметров сокета";
            err.func_1 = "SetSockOpt";
            err.mess_2 = "Ошибка функции установки параметра";
            err.func_2 = "setsockopt";
            err.num_param = level;
            err.num_2_param = optname;
            err.uint32_param = static_cast<uint32_t>(sock);
            err.SetErrno(e);
            throw err;
        }
        ExtDebug(*this, [&](QmInfo& i) {
            i.AddRow("SetSockOpt.setsockopt.socket", sock);
            i.AddRow("SetSockOpt.setsockopt.level", level);
            i.AddRow("SetSockOpt.setsockopt.optname", optname);
        });
    });
}

void QmSocket::SetIpHdrIncl(int sock) {
    int one = 1;
    SetSockOpt(sock, IPPROTO_IP, IP_HDRINCL, &one, sizeof(one));
}
