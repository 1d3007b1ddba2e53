// The sending half of the IP gateway's relay: packets of the TUN device
// go out through the TLS session, those the filter lets pass.
#include "core/conn_helpers.h"
#include "gw_filter.h"
#include "ip_gateway.h"
#include "qm_info.h"

namespace {

// One read of the TUN device returns one whole packet.
constexpr size_t kTunReadLen = 65536;
// What one wakeup gathers at most before it writes: enough for a burst of
// full-sized packets, small enough that the peer's connection is looked at
// again soon.
constexpr size_t kBatchLimit = 256 * 1024;

// Whole IPv4 packets that the device has ready, read into buf one at a time
// and gathered in batch as the filter lets them pass (the first read is the
// one the wait announced; those it refuses are counted): the bytes gathered.
uint64_t GatherBatch(GwConn& gc, QmDev& local, const GwPeerNets& peer, int tun, uint8_t* buf,
                     std::vector<uint8_t>& batch) {
    QmSocket& s = gc.conn.m_socket;
    batch.clear();
    uint64_t bytes = 0;
    for (bool first = true; batch.size() < kBatchLimit; first = false) {
        int64_t n = first ? s.ReadTun(tun, buf, kTunReadLen) : s.ReadTunReady(tun, buf, kTunReadLen);
        if (n <= 0) break;
        const size_t len = static_cast<size_t>(n);
        // The peer cuts the stream by each packet's total length: a read
        // that holds more or less than its packet would shift every packet
        // after it, so it is dropped as well.
        if (!QmIp::IsIpAt(buf, len) || QmIp::GetIpLen(buf, len) != len) continue;
        // The filter reads the header alone; the bytes stay here.
        QmIp& ip = gc.ip;
        ip.m_prot = buf[9];
        ip.m_len = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
        ip.m_src = QmIp::IpCharToInt(buf[12], buf[13], buf[14], buf[15]);
        ip.m_dst = QmIp::IpCharToInt(buf[16], buf[17], buf[18], buf[19]);
        if (LogFileGlobal.GetExtDebugLog()) {
            QmInfo info;
            info.AddRow("ClientCallback:IsIp.m_prot", static_cast<int>(ip.m_prot));
            info.AddRow("m_len", static_cast<int>(ip.m_len));
            info.AddRow("m_src", QmIp::IpUint32ToStr(ip.m_src, false));
            info.AddRow("m_dst", QmIp::IpUint32ToStr(ip.m_dst, false));
            LogFileGlobal.PrintDebugLogFile(info, true);
        }
        if (GwTunPacketAllowed(buf, len, ip, local, peer)) {
            batch.insert(batch.end(), buf, buf + len);
            bytes += len;
        } else if (gc.dropped != nullptr) {
            ++*gc.dropped;
        }
        ip.Clear();
    }
    return bytes;
}

// A peer that stops reading holds the relay in a send: there the bound is
// the send's own (send_timeout for each wait) and the connection's idle and
// age limits, looked at every second as in the wait for packets. The
// socket's step hook for as long as the relay runs.
struct SendBoundHook {
    explicit SendBoundHook(QmSocket& sock) : s(sock) {
        s.SetStepHook([&sock](bool) -> int32_t {
            sock.TestLimitInactive();
            sock.TestResetTimeout();
            return 0;
        });
    }
    ~SendBoundHook() { s.SetStepHook(nullptr); }
    SendBoundHook(const SendBoundHook&) = delete;
    SendBoundHook& operator=(const SendBoundHook&) = delete;
    QmSocket& s;
};

}  // namespace

void QmIpGateway::RelayTunToPeer(GwConn& gc) {
    QmLadder("QmIpGateway::RelayTunToPeer", [&] {
        QmThreadConn& conn = gc.conn;
        QmSocket& s = conn.m_socket;
        const int sock = gc.is_server ? s.GetRecvSock() : s.GetSendSock();
        const int tun = s.GetTunSock();
        QmDev& local = gc.is_server ? m_ctx.config->gw_server_dev : m_ctx.config->gw_client_dev;
        QmThread* t = gc.thread;
        // The peer's sources, which the ICMP errors about its packets quote.
        const GwPeerNetsPtr peer = GwMakePeerNets(*gc.peer_dev);
        uint8_t buf[kTunReadLen];
        // Every packet the device has ready at a wakeup goes out in one TLS
        // write: the peer cuts the stream by each packet's own length, so
        // packets back to back are the same bytes on the wire as one write
        // each. The buffer lives as long as the relay.
        std::vector<uint8_t> batch;
        batch.reserve(kBatchLimit + kTunReadLen);
        SendBoundHook send_bound(s);
        try {
            s.ClearBeginTimeForInactive();
            for (;;) {
                bool from_tun = false, from_sock = false;
                s.RecvPollWait2(tun, sock, &t->m_signal_stop, from_tun, from_sock, true, true);
                if (from_tun) {
                    const uint64_t bytes = GatherBatch(gc, local, *peer, tun, buf, batch);
                    if (!batch.empty()) {
                        s.TlsConnSend(sock, conn.m_krsec, batch);
                        t->m_send_bytes += bytes;
                    }
                } else if (from_sock) {
                    // Nothing is expected from the peer on this connection.
                    int64_t n = s.Recv(sock, buf, sizeof(buf));
                    if (LogFileGlobal.GetExtDebugLog()) {
                        QmInfo info;
                        info.AddRow("ClientCallback:from_tls.Recv.read_bytes", n);
                        LogFileGlobal.PrintDebugLogFile(info, true);
                    }
                    if (n == 0) return;
                }
            }
        } catch (const QmExit& et) {
            QmErr err;
            err.mess_1 = "Ошибка получения IP пакетов из сетевого устройства";
            err.func_1 = "ClientCallback";
            TestExitCode(err, et);
        } catch (const QmErr& e) {
            // A newer connection of the peer shut this one down: what its
            // send said then is the end it was asked for.
            if (!t->GetEndedAtOnce()) LogFileGlobal.PrintErrInLogFile(e);
        }
    });
}
