// Arkem: the sending half of the IP gateway's relay (packets of the TUN
// device go out through the TLS session) and its packet filter by protocol
// and by the address lists of both sides.
#include "arkem.h"
#include "gw_stream.h"
#include "qm_validators.h"

namespace {

// One read of the TUN device returns one whole packet.
constexpr size_t kTunReadLen = 65536;

}  // namespace

void Arkem::ClientCallback(QmThreadConn& conn) {
    QmLadder("Arkem::ClientCallback", [&] {
        QmSocket& s = conn.m_socket;
        const int sock = conn.m_is_server ? s.GetRecvSock() : s.GetSendSock();
        const int tun = s.GetTunSock();
        QmDev& local = conn.m_is_server ? m_config->gw_server_dev : m_config->gw_client_dev;
        QmThread* t = conn.m_thread;
        uint8_t buf[kTunReadLen];
        try {
            s.ClearBeginTimeForInactive();
            for (;;) {
                bool from_tun = false, from_sock = false;
                s.RecvPollWait2(tun, sock, &t->m_signal_stop, from_tun, from_sock, true, true);
                if (from_tun) {
                    int64_t n = s.ReadTun(tun, buf, sizeof(buf));
                    conn.m_ip.Init(buf, static_cast<size_t>(n));
                    // The peer cuts the stream by each packet's total length:
                    // a read that holds more or less than its packet would
                    // shift every packet after it, so it is dropped as well.
                    if (conn.m_ip.IsIp() && QmIp::GetIpLen(buf, static_cast<size_t>(n)) == static_cast<size_t>(n)) {
                        conn.m_ip.Parse(false, true);
                        if (LogFileGlobal.GetExtDebugLog()) {
                            QmInfo info;
                            info.AddRow("ClientCallback:IsIp.m_prot", static_cast<int>(conn.m_ip.m_prot));
                            info.AddRow("m_len", static_cast<int>(conn.m_ip.m_len));
                            info.AddRow("m_src", QmIp::IpUint32ToStr(conn.m_ip.m_src, false));
                            info.AddRow("m_dst", QmIp::IpUint32ToStr(conn.m_ip.m_dst, false));
                            LogFileGlobal.PrintDebugLogFile(info, true);
                        }
                        if (FilterIpPacket(conn.m_ip, local, *conn.m_peer_dev)) {
                            // The packet's own copy goes out as one TLS write.
                            s.TlsConnSend(sock, conn.m_krsec, conn.m_ip.m_data);
                            t->m_send_bytes += static_cast<uint64_t>(n);
                        }
                    }
                    conn.m_ip.Clear();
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

bool Arkem::FilterIpPacket(QmIp& ip, QmDev& local, QmDev& peer) {
    if (!GwProtocolSelected(ip.m_prot, local)) return false;
    return IsIpInDev(ip.m_src, local) && IsIpInDev(ip.m_dst, peer);
}

bool Arkem::IsIpInDev(uint32_t address, QmDev& dev) {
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

void Arkem::FillIpFromDomen(QmDev& dev) {
    QmLadder("Arkem::FillIpFromDomen", [&] {
        QmErr err;
        err.mess_1 = "Ошибка заполнения IP адресов из доменных имен";
        err.func_1 = "Arkem::FillIpFromDomen";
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
                            a.ip = GetIpFromIpAndDomen(err, resolver, "", a.domen);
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
