// The sending half of the IP gateway's relay (packets of the TUN
// device go out through the TLS session) and its packet filter by protocol
// and by the address lists of both sides.
#include "core/conn_helpers.h"
#include "gw_stream.h"
#include "ip_gateway.h"
#include "qm_info.h"
#include "qm_validators.h"

namespace {

// One read of the TUN device returns one whole packet.
constexpr size_t kTunReadLen = 65536;
// What one wakeup gathers at most before it writes: enough for a burst of
// full-sized packets, small enough that the peer's connection is looked at
// again soon.
constexpr size_t kBatchLimit = 256 * 1024;

}  // namespace

void QmIpGateway::ClientCallback(QmThreadConn& conn) {
    QmLadder("QmIpGateway::ClientCallback", [&] {
        QmSocket& s = conn.m_socket;
        const int sock = conn.m_is_server ? s.GetRecvSock() : s.GetSendSock();
        const int tun = s.GetTunSock();
        QmDev& local = conn.m_is_server ? m_ctx.config->gw_server_dev : m_ctx.config->gw_client_dev;
        QmThread* t = conn.m_thread;
        uint8_t buf[kTunReadLen];
        // Every packet the device has ready at a wakeup goes out in one TLS
        // write: the peer cuts the stream by each packet's own length, so
        // packets back to back are the same bytes on the wire as one write
        // each. The buffer lives as long as the relay.
        std::vector<uint8_t> batch;
        batch.reserve(kBatchLimit + kTunReadLen);
        try {
            s.ClearBeginTimeForInactive();
            for (;;) {
                bool from_tun = false, from_sock = false;
                s.RecvPollWait2(tun, sock, &t->m_signal_stop, from_tun, from_sock, true, true);
                if (from_tun) {
                    batch.clear();
                    uint64_t bytes = 0;
                    for (bool first = true; batch.size() < kBatchLimit; first = false) {
                        int64_t n = first ? s.ReadTun(tun, buf, sizeof(buf)) : s.ReadTunReady(tun, buf, sizeof(buf));
                        if (n <= 0) break;
                        const size_t len = static_cast<size_t>(n);
                        // The peer cuts the stream by each packet's total length:
                        // a read that holds more or less than its packet would
                        // shift every packet after it, so it is dropped as well.
                        if (!QmIp::IsIpAt(buf, len) || QmIp::GetIpLen(buf, len) != len) continue;
                        // The filter reads the header alone; the bytes stay here.
                        QmIp& ip = conn.m_ip;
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
                        if (FilterIpPacket(ip, local, *conn.m_peer_dev)) {
                            batch.insert(batch.end(), buf, buf + len);
                            bytes += len;
                        }
                        conn.m_ip.Clear();
                    }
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
            LogFileGlobal.PrintErrInLogFile(e);
        }
    });
}

bool QmIpGateway::FilterIpPacket(QmIp& ip, const QmDev& local, const QmDev& peer) {
    if (!GwProtocolSelected(ip.m_prot, local)) return false;
    return IsIpInDev(ip.m_src, local) && IsIpInDev(ip.m_dst, peer);
}

bool QmIpGateway::IsIpInDev(uint32_t address, const QmDev& dev) {
    if (dev.is_router) {
        for (const QmListAdrs& a : dev.list_adrs) {
            if (!a.ip.empty()) {
                if (a.ip_n == address) return true;
            } else if (!a.net.empty() && a.prefix <= 32) {
                uint32_t mask = a.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - a.prefix);
                if ((address & mask) == a.net_n) return true;
            }
        }
    }
    return dev.is_local && !dev.local_adr.empty() && dev.local_adr_n == address;
}

void QmIpGateway::FillIpFromDomen(QmDev& dev) {
    QmLadder("QmIpGateway::FillIpFromDomen", [&] {
        QmErr err;
        err.mess_1 = "Ошибка заполнения IP адресов из доменных имен";
        err.func_1 = "QmIpGateway::FillIpFromDomen";
        err.opt_param = dev.device;
        if (dev.is_router) {
            QmSocket resolver;
            for (size_t i = 0; i < dev.list_adrs.size(); ++i) {
                QmListAdrs& a = dev.list_adrs[i];
                err.num_param = static_cast<int64_t>(i);
                try {
                    if (!a.ip.empty()) {
                        a.ip_n = QmIp::IpStrToUint32(a.ip.c_str(), false);
                    } else if (!a.domen.empty()) {
                        try {
                            a.ip = QmIpFromIpAndDomen(err, resolver, "", a.domen);
                        } catch (const QmErr& e) {
                            if (e.mess_1 == err.mess_1) throw;
                            // The resolver's own failure: a name without an
                            // address, told under this operation's headline.
                            err.mess_2 = "Не удалось получить IP адрес для доменного имени";
                            err.func_2 = "GetIps";
                            err.ext_3_param = a.domen;
                            err.err_description = e.GetString();
                            throw QmErr(err);
                        }
                        a.ip_n = QmIp::IpStrToUint32(a.ip.c_str(), false);
                    } else {
                        uint32_t net = 0;
                        int32_t prefix = 0;
                        if (a.net.empty() || !string_is_net_n(a.net.c_str(), net, prefix, false)) {
                            err.mess_2 = "Отсутствует IP адрес или доменное имя или подсеть";
                            err.func_2 =
                                "dev.list_adrs[i].ip.empty() & dev.list_adrs[i].domen.empty() & "
                                "dev.list_adrs[i].net.empty()";
                            throw QmErr(err);
                        }
                        a.net_n = net;
                        a.prefix = static_cast<uint32_t>(prefix);
                    }
                } catch (QmErr& e) {
                    // Whichever step failed, the error names the entry.
                    e.num_param = static_cast<int64_t>(i);
                    throw;
                }
            }
        }
        if (dev.is_local) dev.local_adr_n = QmIp::IpStrToUint32(dev.local_adr.c_str(), false);
    });
}
