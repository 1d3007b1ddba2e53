// The packet filter, the address filling of a device record, and the
// sending relay with a packet socket pair standing in for the TUN device
// and a loopback connection (clear and TLS) to the peer.

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "gw_test_util.h"
#include "ipgw/gw_icmp.h"

using namespace gwtest;
using namespace svctest;
using Clock = std::chrono::steady_clock;

namespace {

QmDev RouterDev(std::vector<QmListAdrs> list) {
    QmDev d;
    d.device = "gw0";
    d.is_router = true;
    d.is_local = false;
    d.list_adrs = std::move(list);
    return d;
}

QmIp Parsed(const std::vector<uint8_t>& bytes) {
    QmIp ip;
    ip.Init(bytes.data(), bytes.size());
    ip.Parse(false, true);
    return ip;
}

}  // namespace

TEST(GwFilter, AddressesOfADevice) {
    GwSide s;
    QmDev dev = RouterDev({IpEntry("10.0.0.5"), NetEntry("192.168.1.0/24")});
    GwFillIpFromDomen(dev);
    struct Case {
        const char* address;
        bool in;
    } cases[] = {{"10.0.0.5", true}, {"192.168.1.77", true}, {"192.168.1.0", true},
                 {"10.0.0.6", false}, {"192.168.2.1", false}};
    for (const Case& c : cases) EXPECT_EQ(GwIsIpInDev(Addr(c.address), dev), c.in) << c.address;

    QmDev all = RouterDev({NetEntry("0.0.0.0/0")});
    GwFillIpFromDomen(all);
    EXPECT_TRUE(GwIsIpInDev(Addr("203.0.113.9"), all));

    // Router and local at once: the local address belongs without a list match.
    QmDev both = RouterDev({IpEntry("10.0.0.5")});
    both.is_local = true;
    both.local_adr = "172.16.0.1";
    GwFillIpFromDomen(both);
    EXPECT_TRUE(GwIsIpInDev(Addr("172.16.0.1"), both));
    // The list counts only in router mode, the local address only in local mode.
    both.is_router = false;
    EXPECT_FALSE(GwIsIpInDev(Addr("10.0.0.5"), both));
    both.local_adr.clear();
    EXPECT_FALSE(GwIsIpInDev(Addr("172.16.0.1"), both));
}

TEST(GwFilter, ProtocolsAndDirections) {
    GwSide s;
    QmDev local = RouterDev({NetEntry("10.1.0.0/16")});
    QmDev peer = RouterDev({NetEntry("10.2.0.0/16")});
    GwFillIpFromDomen(local);
    GwFillIpFromDomen(peer);
    struct Case {
        bool ip_all, ip_select;
        uint8_t prot;
        const char *src, *dst;
        bool pass;
    } cases[] = {
        {false, true, 6, "10.1.0.1", "10.2.0.1", false},   // TCP, its flag off
        {false, true, 47, "10.1.0.1", "10.2.0.1", true},   // GRE is not on the list
        {false, true, 17, "10.1.0.1", "10.2.0.1", true},   // UDP, its flag on
        {true, true, 6, "10.1.0.1", "10.2.0.1", true},     // all protocols
        {false, false, 6, "10.1.0.1", "10.2.0.1", true},   // no selection
        {true, false, 1, "10.3.0.1", "10.2.0.1", false},   // source not local
        {true, false, 1, "10.1.0.1", "10.1.0.2", false},   // destination not the peer's
        {true, false, 1, "10.2.0.1", "10.1.0.1", false},   // the wrong way round
    };
    local.ip_tcp = false;
    local.ip_udp = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " " + c.dst + " " + std::to_string(c.prot));
        local.ip_all = c.ip_all;
        local.ip_select = c.ip_select;
        QmIp ip = Parsed(Packet(c.prot, c.src, c.dst, 8));
        EXPECT_EQ(GwFilterIpPacket(ip, local, peer), c.pass);
    }
    // Each listed protocol with its flag.
    local.ip_all = false;
    local.ip_select = true;
    struct Flag {
        uint8_t prot;
        bool QmDev::*flag;
    } flags[] = {{1, &QmDev::ip_icmp}, {2, &QmDev::ip_igmp}, {6, &QmDev::ip_tcp},  {17, &QmDev::ip_udp},
                 {50, &QmDev::ip_esp}, {51, &QmDev::ip_ah},  {103, &QmDev::ip_pmi}, {132, &QmDev::ip_sctp}};
    for (const Flag& f : flags) {
        QmIp ip = Parsed(Packet(f.prot, "10.1.0.1", "10.2.0.1", 8));
        local.*f.flag = false;
        EXPECT_FALSE(GwFilterIpPacket(ip, local, peer)) << int(f.prot);
        local.*f.flag = true;
        EXPECT_TRUE(GwFilterIpPacket(ip, local, peer)) << int(f.prot);
    }
}

// An ICMP error about a packet of the peer that this side injected goes
// back to the peer's host whatever its own source (a router on the way,
// the side's own tunnel address): only that; any other packet still needs a
// source of the own list.
TEST(GwFilter, IcmpErrorsAboutThePeersPacketsGoBack) {
    GwSide s;
    QmDev local = RouterDev({NetEntry("10.1.0.0/16")});
    QmDev peer_dev = RouterDev({NetEntry("10.2.0.0/16")});
    peer_dev.list_virtual = {IpEntry("10.8.0.1/24")};
    GwFillIpFromDomen(local);
    GwFillIpFromDomen(peer_dev);
    const GwPeerNetsPtr peer = GwMakePeerNets(peer_dev);
    const std::vector<uint8_t> carried = Packet(6, "10.2.0.9", "10.1.0.1", 1460);
    QmDev no_icmp = local;
    no_icmp.ip_all = false;
    no_icmp.ip_select = true;
    no_icmp.ip_icmp = false;
    std::vector<uint8_t> later_piece = IcmpError(3, 4, "10.77.0.1", "10.2.0.9", carried);
    later_piece[7] = 1;  // the second fragment of an error: no ICMP header in it
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        const QmDev* local;
        bool pass;
    };
    const std::vector<Case> cases = {
        {"fragmentation needed from a router", IcmpError(3, 4, "10.77.0.1", "10.2.0.9", carried), &local, true},
        {"host unreachable", IcmpError(3, 1, "10.77.0.1", "10.2.0.9", carried), &local, true},
        {"time exceeded", IcmpError(11, 0, "10.77.0.1", "10.2.0.9", carried), &local, true},
        {"from the own list, as before", IcmpError(3, 4, "10.1.0.254", "10.2.0.9", carried), &local, true},
        {"about a packet of the peer's virtual address",
         IcmpError(3, 4, "10.77.0.1", "10.8.0.1", Packet(17, "10.8.0.1", "10.1.0.1", 1460)), &local, true},
        {"an echo request is no error", IcmpError(8, 0, "10.77.0.1", "10.2.0.9", carried), &local, false},
        {"a redirect is not let through", IcmpError(5, 1, "10.77.0.1", "10.2.0.9", carried), &local, false},
        {"parameter problem is not let through", IcmpError(12, 0, "10.77.0.1", "10.2.0.9", carried), &local,
         false},
        {"to another host than the packet's source", IcmpError(3, 4, "10.77.0.1", "10.2.0.8", carried), &local,
         false},
        {"about a packet from outside the peer",
         IcmpError(3, 4, "10.77.0.1", "10.3.0.9", Packet(6, "10.3.0.9", "10.1.0.1", 100)), &local, false},
        {"about a packet to outside the own list",
         IcmpError(3, 4, "10.77.0.1", "10.2.0.9", Packet(6, "10.2.0.9", "10.3.0.1", 100)), &local, false},
        {"the quoted header cut short", IcmpError(3, 4, "10.77.0.1", "10.2.0.9", carried, 19), &local, false},
        {"a later fragment of an error", later_piece, &local, false},
        {"ICMP not selected", IcmpError(3, 4, "10.77.0.1", "10.2.0.9", carried), &no_icmp, false},
        {"not ICMP", Packet(17, "10.77.0.1", "10.2.0.9", 48), &local, false},
    };
    for (const Case& k : cases) {
        const QmIp ip = Parsed(k.packet);
        EXPECT_EQ(GwTunPacketAllowed(k.packet.data(), k.packet.size(), ip, *k.local, *peer), k.pass) << k.name;
    }
    // What GwFilterIpPacket passes passes.
    const std::vector<uint8_t> plain = Packet(17, "10.1.0.1", "10.2.0.9", 8);
    EXPECT_TRUE(GwTunPacketAllowed(plain.data(), plain.size(), Parsed(plain), local, *peer));
}

// An ICMP error from a source of neither list passes only about a packet
// the filters could have carried: one of a protocol the side selects. A side
// that selects ICMP and TCP carries no UDP, so an error about a UDP packet,
// from such a source, is dropped both ways (into the tunnel, and from the
// peer to the own IP layer); the same error about TCP passes.
TEST(GwFilter, IcmpErrorsQuoteOnlyPacketsOfSelectedProtocols) {
    GwSide s;
    QmDev local = RouterDev({NetEntry("10.1.0.0/16")});
    QmDev peer_dev = RouterDev({NetEntry("10.2.0.0/16")});
    GwFillIpFromDomen(local);
    GwFillIpFromDomen(peer_dev);
    local.ip_all = false;
    local.ip_select = true;
    local.ip_icmp = true;
    local.ip_tcp = true;
    local.ip_udp = false;
    const GwPeerNetsPtr peer = GwMakePeerNets(peer_dev);
    struct Case {
        const char* name;
        uint8_t quoted_prot;
        bool pass;
    };
    const std::vector<Case> cases = {
        {"about TCP, selected", 6, true},
        {"about UDP, not selected", 17, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Into the tunnel: about a packet the peer's host sent to this side.
        const std::vector<uint8_t> back =
            IcmpError(3, 3, "10.77.0.1", "10.2.0.9", Packet(k.quoted_prot, "10.2.0.9", "10.1.0.1", 100));
        EXPECT_EQ(GwTunPacketAllowed(back.data(), back.size(), Parsed(back), local, *peer), k.pass);
        // From the peer: about a packet this side's host sent to the peer.
        const std::vector<uint8_t> in =
            IcmpError(3, 3, "10.77.0.1", "10.1.0.1", Packet(k.quoted_prot, "10.1.0.1", "10.2.0.9", 100));
        EXPECT_EQ(GwPeerPacketAllowed(in.data(), in.size(), local, peer.get()), k.pass);
    }
}

// The answer for a packet too big for the way on: "fragmentation needed"
// back to its source with the path's MTU, from an address the host fills in,
// quoting the packet's header and the 8 bytes after it (all of a shorter
// packet), so that even a route back the host has learned at its least MTU
// carries it whole; none where the packet may be fragmented, is a later
// fragment, or is an ICMP error itself.
TEST(GwFilter, FragmentationNeededAnswersATooBigPacket) {
    auto df = [](std::vector<uint8_t> p, uint8_t flags = 0x40) {
        p[6] = flags;
        return p;
    };
    const std::vector<uint8_t> big = df(Packet(6, "10.2.0.9", "10.1.0.1", 1480, 5));
    // The same with 4 bytes of options in its header.
    std::vector<uint8_t> optioned = big;
    optioned[0] = 0x46;
    optioned[10] = optioned[11] = 0;
    const uint16_t sum = Checksum(optioned.data(), 24);
    optioned[10] = static_cast<uint8_t>(sum >> 8);
    optioned[11] = static_cast<uint8_t>(sum);
    struct Answered {
        const char* name;
        std::vector<uint8_t> packet;
        size_t quoted;
    };
    const std::vector<Answered> answered = {
        {"a plain header", big, 28},
        {"a header with options", optioned, 32},
        {"a packet shorter than the quote", df(Packet(6, "10.2.0.9", "10.1.0.1", 4, 5)), 24},
        {"an echo request", df(IcmpError(8, 0, "10.2.0.9", "10.1.0.1", big)), 28},
    };
    for (const Answered& k : answered) {
        SCOPED_TRACE(k.name);
        const std::vector<uint8_t>& packet = k.packet;
        const std::vector<uint8_t> answer = GwFragNeeded(packet.data(), packet.size(), 1400);
        ASSERT_EQ(answer.size(), 28 + k.quoted);
        EXPECT_EQ(answer[0], 0x45);
        EXPECT_EQ(static_cast<size_t>((answer[2] << 8) | answer[3]), answer.size());
        EXPECT_EQ(answer[9], 1);
        EXPECT_EQ(Checksum(answer.data(), 20), 0);
        EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 12, answer.begin() + 16), std::vector<uint8_t>(4, 0));
        EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 16, answer.begin() + 20),
                  std::vector<uint8_t>(packet.begin() + 12, packet.begin() + 16));
        EXPECT_EQ(answer[20], 3);
        EXPECT_EQ(answer[21], 4);
        EXPECT_EQ((answer[26] << 8) | answer[27], 1400);
        EXPECT_EQ(Checksum(answer.data() + 20, answer.size() - 20), 0);
        EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 28, answer.end()),
                  std::vector<uint8_t>(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(k.quoted)));
        uint32_t src = 0, dst = 0;
        uint8_t prot = 0;
        ASSERT_TRUE(GwQuotedAddresses(answer.data(), answer.size(), src, dst, &prot));
        EXPECT_EQ(src, Addr("10.2.0.9"));
        EXPECT_EQ(dst, Addr("10.1.0.1"));
        EXPECT_EQ(prot, packet[9]);
    }

    struct None {
        const char* name;
        std::vector<uint8_t> packet;
    };
    const std::vector<None> none = {
        {"may be fragmented", df(big, 0)},
        {"a later fragment", df(big, 0x40 | 0x01)},
        {"an ICMP error", df(IcmpError(3, 4, "10.2.0.1", "10.1.0.1", big))},
        {"an ICMP time exceeded", df(IcmpError(11, 0, "10.2.0.1", "10.1.0.1", big))},
    };
    for (const None& k : none) EXPECT_TRUE(GwFragNeeded(k.packet.data(), k.packet.size(), 1400).empty()) << k.name;
}

TEST(GwFilter, FillIpFromDomenAndItsErrors) {
    GwSide s;
    QmDev dev = RouterDev({IpEntry("10.0.0.5"), DomenEntry("localhost"), NetEntry("192.168.1.0/24")});
    dev.is_local = true;
    dev.local_adr = "172.16.0.1";
    GwFillIpFromDomen(dev);
    EXPECT_EQ(dev.list_adrs[0].ip_n, Addr("10.0.0.5"));
    EXPECT_EQ(dev.list_adrs[1].ip, "127.0.0.1");  // kept, not resolved again
    EXPECT_EQ(dev.list_adrs[1].ip_n, Addr("127.0.0.1"));
    EXPECT_EQ(dev.list_adrs[2].net_n, Addr("192.168.1.0"));
    EXPECT_EQ(dev.list_adrs[2].prefix, 24u);
    EXPECT_EQ(dev.local_adr_n, Addr("172.16.0.1"));

    const char* kHeadline = "Ошибка заполнения IP адресов из доменных имен";
    const char* kMissing = "Отсутствует IP адрес или доменное имя или подсеть";
    const char* kNoNet = "Необходимо задать подсеть в формате NNN.NNN.NNN.0/24";
    const std::string long_name = "gw" + std::string(1000, 'a') + ".example";
    const std::string shown_name = "gw" + std::string(62, 'a') + "...";
    const std::string huge_name = "gw" + std::string(64 * 1024, 'a') + ".example";
    struct Case {
        QmListAdrs bad;
        const char* reason;  // null: the address conversion's own error
        // What the record shows of the value given, "" when none was.
        std::string shown;
    } cases[] = {
        {QmListAdrs(), kMissing, ""},
        // What was given where a network is expected is named, escaped and
        // cut short, never said to be missing.
        {NetEntry("192.168.1.1/24"), kNoNet, "Подсеть: 192.168.1.1/24"},  // host bits set
        {NetEntry("192.168.1.0"), kNoNet, "Подсеть: 192.168.1.0"},
        {NetEntry("gw.example"), kNoNet, "Подсеть: gw.example"},
        {NetEntry("gw\n.example"), kNoNet, "Подсеть: gw\\x0A.example"},
        {NetEntry("gw\x1b[2J"), kNoNet, "Подсеть: gw\\x1B[2J"},
        {NetEntry(long_name.c_str()), kNoNet, "Подсеть: " + shown_name},
        {IpEntry("10.0.0.300"), nullptr, "10.0.0.300"},
        {IpEntry(long_name.c_str()), nullptr, shown_name},
        {DomenEntry("no-such-host.invalid"), "Не удалось получить IP адрес для доменного имени", ""},
        // A name as long as a device message may be, and one the look-up
        // refuses for a control character: each shown once, cut and
        // escaped, in the record of the entry and in that of the look-up.
        {DomenEntry(huge_name.c_str()), "Не удалось получить IP адрес для доменного имени", shown_name},
        {DomenEntry(("gw\n" + long_name).c_str()), "Не удалось получить IP адрес для доменного имени",
         "gw\\x0Agw" + std::string(59, 'a') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qm_peer_shown(c.bad.ip + c.bad.net + c.bad.domen));
        QmDev d = RouterDev({IpEntry("10.0.0.1"), IpEntry("10.0.0.2"), c.bad});
        QmErr e = nettest::CatchErr([&] { GwFillIpFromDomen(d); });
        EXPECT_EQ(e.num_param, 2);
        if (c.reason != nullptr) {
            EXPECT_EQ(e.mess_1, kHeadline);
            EXPECT_EQ(e.mess_2, c.reason);
            EXPECT_EQ(e.opt_param, "gw0");
        } else {
            EXPECT_EQ(e.mess_1, "Ошибка преобразования IP адреса из строки в число");
        }
        const std::string record = e.GetString();
        if (!c.shown.empty()) EXPECT_NE(record.find(c.shown + "\n"), std::string::npos) << record.substr(0, 2000);
        EXPECT_LT(record.size(), 2048u) << record.substr(0, 2000);
        EXPECT_EQ(record.find(std::string(63, 'a')), std::string::npos) << record.substr(0, 2000);
        EXPECT_FALSE(qm_has_control_chars(e.str_param + e.opt_param)) << record;
        EXPECT_EQ(d.list_adrs[1].ip_n, Addr("10.0.0.2"));  // entries before it are filled
    }
    // Local mode with no local address; neither mode passes unchanged.
    QmDev local = RouterDev({});
    local.is_router = false;
    local.is_local = true;
    EXPECT_EQ(nettest::CatchErr([&] { GwFillIpFromDomen(local); }).mess_1,
              "Ошибка преобразования IP адреса из строки в число");
    QmDev none = RouterDev({QmListAdrs()});
    none.is_router = false;
    QmDev before = none;
    GwFillIpFromDomen(none);
    EXPECT_EQ(none, before);
}

namespace {

// A relay of the gateway client's send worker: a packet socket pair is the
// TUN device, a loopback connection (clear or TLS) leads to the peer.
struct Relay {
    explicit Relay(bool tls) {
        s.cfg.recv_timeout = 1;
        s.cfg.send_timeout = 2;
        s.cfg.tls_turn_off = !tls;
        s.cfg.log_catalog = s.dir;
        s.cfg.gw_client_dev = RouterDev({NetEntry("10.1.0.0/16")});
        peer_dev = RouterDev({NetEntry("10.2.0.0/16")});
        GwFillIpFromDomen(s.cfg.gw_client_dev);
        GwFillIpFromDomen(peer_dev);
        if (tls) {
            LoadKeys(s.rig.m_krsec, "client");
            Keys("server").CopyKrsec(server_krsec);
        } else {
            server.TurnOffTls();
        }
        server.SetInputTimeout(1);
        QmErr err;
        InitParamThread(s.rig.m_ctx, err, conn, t, "Шлюза клиента", "debug_gw_send_socket.log");
        Listener l;
        auto srv = std::async(std::launch::async, [&] {
            if (l.Accept(server)) server.TlsServerAuth(&server_sig, server_krsec, false);
        });
        InitParamThread(s.rig.m_ctx, err, conn, t, "127.0.0.1", "", l.port, "localhost");
        srv.get();
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        conn.m_socket.SetTunSock(sv[0]);
        conn.m_socket.SetNonBlock(sv[0], true);
        tun_peer = sv[1];
        gc.thread = t;
        gc.peer_dev = &peer_dev;
    }
    ~Relay() {
        if (tun_peer >= 0) close(tun_peer);
    }
    void Start() {
        relay = std::async(std::launch::async, [&] { QmIpGatewaySeam::Relay(s.ipgw, gc); });
    }
    void Inject(const std::vector<uint8_t>& bytes) { ASSERT_EQ(write(tun_peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    std::vector<uint8_t> Arrived(uint64_t n) {
        std::vector<uint8_t> in;
        server.TlsConnRecv(server.GetRecvSock(), &server_sig, server_krsec, n, in, false);
        return in;
    }

    GwSide s;
    QmThread* t = &QmIpGatewaySeam::SendRecord(s.ipgw);
    QmThreadConn conn;
    GwConn gc{conn};
    QmDev peer_dev;
    QmSocket server;
    QmKrsec server_krsec;
    QmSignal server_sig;
    int tun_peer = -1;
    std::future<void> relay;
};

class RelayModes : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(RelayModes, PassingPacketsArriveWholeOthersAreDropped) {
    Relay r(GetParam());
    uint64_t dropped = 0;
    r.gc.dropped = &dropped;
    r.Start();
    std::vector<uint8_t> a = Packet(17, "10.1.0.1", "10.2.0.9", 1400, 1);
    std::vector<uint8_t> b = Packet(6, "10.1.3.4", "10.2.7.7", 60000, 2);
    std::vector<uint8_t> bad_sum = Packet(17, "10.1.0.1", "10.2.0.9", 30, 3);
    bad_sum[10] ^= 0xFF;
    std::vector<uint8_t> longer = Packet(17, "10.1.0.1", "10.2.0.9", 30, 4);
    longer.push_back(0);  // a read holding more than its packet
    r.Inject(std::vector<uint8_t>(a.begin(), a.begin() + 19));
    r.Inject(bad_sum);
    r.Inject(longer);
    r.Inject(Packet(17, "10.9.0.1", "10.2.0.9", 30));  // source outside
    r.Inject(Packet(17, "10.1.0.1", "10.9.0.9", 30));  // destination outside
    r.Inject(a);
    r.Inject(b);
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(r.Arrived(both.size()), both);
    // The peer closes: the relay ends normally.
    r.server.Clear();
    EXPECT_EQ(r.relay.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    r.relay.get();
    EXPECT_EQ(r.t->m_send_bytes, both.size());
    // The filter's refusals are counted; reads that hold no packet are none.
    EXPECT_EQ(dropped, 2u);
}

TEST_P(RelayModes, ABurstLeavesInOrderAsTheSameBytes) {
    // More than one wakeup gathers (several writes), with refused packets in
    // between: the stream holds exactly the passing packets, back to back.
    Relay r(GetParam());
    r.Start();
    std::vector<uint8_t> expected;
    for (int i = 0; i < 400; ++i) {
        std::vector<uint8_t> p = i % 5 == 4 ? Packet(17, "10.9.0.1", "10.2.0.9", 1372, static_cast<uint16_t>(i))
                                            : Packet(17, "10.1.0.1", "10.2.0.9", 1372 - i, static_cast<uint16_t>(i));
        r.Inject(p);
        if (i % 5 != 4) expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(r.Arrived(expected.size()), expected);
    r.server.Clear();
    EXPECT_EQ(r.relay.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    r.relay.get();
    EXPECT_EQ(r.t->m_send_bytes, expected.size());
}

TEST_P(RelayModes, StopEndsTheRelayWithinATimeoutStep) {
    Relay r(GetParam());
    r.Start();
    // The pause lets the relay begin its wait before the stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = Clock::now();
    r.t->SetSignalStop(true);
    ASSERT_EQ(r.relay.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    r.relay.get();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0 + 1.0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayModes, ::testing::Values(false, true));

TEST(Relay, AFailingTunReadIsLoggedAndEndsNormally) {
    Relay r(false);
    std::string log = r.s.dir + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    // A descriptor that polls readable but fails every read.
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int old = r.conn.m_socket.GetTunSock();
    r.conn.m_socket.SetTunSock(fd);
    close(old);
    r.Start();
    ASSERT_EQ(r.relay.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    r.relay.get();
    LogFileGlobal.SetLogFile("");
    EXPECT_NE(ReadText(log).find("____ERROR____"), std::string::npos);
}
