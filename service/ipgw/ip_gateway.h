#pragma once
// QmIpGateway: the IP gateway of a profile's service, client and server
// side. It changes the host's network configuration (forwarding, a TUN
// device per relaying connection, its addresses, routes and FORWARD rules),
// relays packets between the TUN device and the TLS session with the filter
// of both sides' address lists, keeps the client's two workers up and serves
// the server's connections in its own worker pool.
//
// It owns its workers: the server's listener with the pool of its
// connections, and the client's two worker records. What it needs of the
// service comes by reference: the small context.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/qm_thread.h"
#include "core/qm_thread_conn.h"
#include "core/service_ctx.h"
#include "gw_commands.h"
#include "qm_err.h"
#include "qm_ip.h"
#include "qm_model.h"

class QmIpGateway {
public:
    explicit QmIpGateway(QmServiceCtx& ctx) : m_ctx(ctx) {}
    // A client that ended without joining its workers, or a pool that was
    // not freed, would otherwise end the process here.
    ~QmIpGateway();
    QmIpGateway(const QmIpGateway&) = delete;
    QmIpGateway& operator=(const QmIpGateway&) = delete;

    // The start record of either side in the report log.
    void PrintStartGwClient();
    void PrintStartGwServer();
    // A new run: the listener and the pool's records are forgotten, the
    // client's records are as new.
    void Clear();

    // ---- IP forwarding, TUN device and routing commands --------------------------
    // The command is given as its words and runs without a shell (see
    // gw_commands.h); returns its exit code.
    int RunExtenProg(QmErr& err, const char* text, const char* label, const std::vector<std::string>& command);
    void IptablesForwardClear(QmErr& err);
    void IptablesForwardDrop(QmErr& err);
    void IptablesAddForwardDevAccept(QmErr& err, const std::string& dev_in, const std::string& dev_out);
    void IptablesDelForwardDevAccept(QmErr& err, const std::string& dev_in, const std::string& dev_out,
                                     bool ignore);
    void IpTuntapAddDev(QmErr& err, const std::string& device);
    void IpAddressAddIpDev(QmErr& err, const std::string& address, const std::string& device);
    void IpLinkSetDevUp(QmErr& err, const std::string& device);
    void IpLinkSetDevDown(QmErr& err, const std::string& device);
    void IpLinkDeleteDev(QmErr& err, const std::string& device, bool ignore);
    void IpRouteAddIpDev(QmErr& err, const std::string& network, const std::string& device);
    void IpRouteDeleteIpDev(QmErr& err, const std::string& network, const std::string& device);
    bool GetIpForward(QmErr& err);
    void IpForwardTurn(QmErr& err, bool on);
    bool IsDevTun(QmErr& err, const std::string& device);
    std::string ConvertIpToNet(QmErr& err, const std::string& address);
    // checked runs once every value of the peer has passed its checks,
    // before the first command.
    // me, when given, is the connection that opens it: a device held by a
    // live connection of the same peer is taken over.
    void DevTunOpen(QmErr& err, QmDev& local, QmDev& remote, const std::function<void()>& checked = {},
                    const GwConnRef* me = nullptr);
    void DevTunClose(QmErr& err, QmDev& local, QmDev& remote);

    // ---- packet relay and packet filter -------------------------------------------
    void ClientCallback(QmThreadConn& conn);
    static bool FilterIpPacket(QmIp& ip, const QmDev& local, const QmDev& peer);
    static bool IsIpInDev(uint32_t address, const QmDev& dev);
    void FillIpFromDomen(QmDev& dev);

    // ---- client-worker supervision and IP gateway start ----------------------------
    void RunGwTlsClient();
    void RunGwTlsServer();

    // ---- IP gateway workers -------------------------------------------------------
    void ThreadGwTlsClientSend();
    void ThreadGwTlsClientRecv();
    void ThreadGwTlsServer(int sock, uint64_t slot, QmThread& record);

private:
    QmServiceCtx& m_ctx;

public:
    // The listener and workers of the gateway server.
    QmWorkerPool m_pool;
    // The client's send and receive workers.
    QmThread m_thread_1;
    QmThread m_thread_2;
};
