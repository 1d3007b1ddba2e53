// A router-mode side's share of its network namespace's forwarding: the
// switch and the FORWARD chain, which every router-mode gateway side of the
// namespace shares in any service process of the host; the first to join
// turns it on, the last to leave turns it off, under the host lock.
#include <unistd.h>

#include <optional>

#include "core/service_records.h"
#include "gw_host_parts.h"
#include "qm_file.h"
#include "qm_info.h"

using namespace gw_host;

namespace {

const char* const kForwardPath = "/proc/sys/net/ipv4/ip_forward";

// Under g_tun_mutex and the host lock: the gateway sides of the host, this
// process's included, that hold a share of the forwarding of ns, as the
// pids of their processes.
std::vector<long> forward_holders(GwHostLock& host, const std::string& ns) {
    std::vector<long> pids = host.ForwardHolders(ns);
    auto own = g_forward_held.find(ns);
    if (own != g_forward_held.end()) pids.insert(pids.end(), static_cast<size_t>(own->second), getpid());
    return pids;
}

void drop_forward_share(const std::string& ns) {
    auto own = g_forward_held.find(ns);
    if (own != g_forward_held.end() && --own->second <= 0) g_forward_held.erase(own);
}

// The record of a side that joins forwarding other gateways hold, or
// leaves it to them: what it does not do (empty the chain, switch it off)
// would otherwise go unsaid.
void print_forward_shared(bool joining, const std::vector<long>& holders) {
    std::string pids;
    for (long pid : holders) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
    QmInfo info;
    info.AddRow("Предупреждение",
                joining ? "IP переадресация уже включена другими шлюзами этого сетевого пространства имен: "
                          "таблица FORWARD не очищается"
                        : "IP переадресация остается включенной для других шлюзов этого сетевого пространства "
                          "имен: таблица FORWARD не очищается");
    info.AddRow("Шлюзов с IP переадресацией", static_cast<uint64_t>(holders.size()));
    info.AddRow("Процессы шлюзов", pids);
    LogFileGlobal.PrintInfoInLogFile(info);
}

}  // namespace

bool QmGwHost::GetIpForward(QmErr& err) {
    return QmLadder("QmGwHost::GetIpForward", [&] {
        QmFile fi;
        int value = fi.GetNumProc(kForwardPath);
        if (value == -1) {
            err.mess_2 = "Ошибка функции определения IP переадресации";
            err.func_2 = "GetNumProc";
            err.ext_param = kForwardPath;
            err.err_code = -1;
            throw QmErr(err);
        }
        return value == 1;
    });
}

void QmGwHost::IpForwardTurn(QmErr& err, bool on) {
    QmLadder("QmGwHost::IpForwardTurn", [&] {
        if (on) {
            IptablesForwardClear(err);
            IptablesForwardDrop(err);
        }
        // The switch is judged by reading it back, not by the tool's exit code.
        int code = RunExtenProg(err, nullptr, nullptr,
                                {"sysctl", "-w", on ? "net.ipv4.ip_forward=1" : "net.ipv4.ip_forward=0"});
        ExpectIpForward(err, on, code);
        if (!on) IptablesForwardClear(err);
    });
}

void QmGwHost::ExpectIpForward(QmErr& err, bool on, int code) {
    if (GetIpForward(err) == on) return;
    err.mess_2 = "Ошибка установки IP переадресации";
    err.func_2 = "GetIpForward";
    err.ext_param = kForwardPath;
    err.err_code = code;
    throw QmErr(err);
}

void QmGwHost::IpForwardJoin(QmErr& err) {
    QmLadder("QmGwHost::IpForwardJoin", [&] {
        std::lock_guard<std::mutex> lock(g_tun_mutex);
        if (!m_forward_ns.empty()) return;
        // Under the host lock until the commands are done: of two sides
        // starting at once, the second sees the first's share.
        SideHostLock host(err);
        const std::string ns = GwNetnsKey();
        const std::vector<long> holders = forward_holders(host, ns);
        ++g_forward_held[ns];
        m_forward_ns = ns;
        try {
            write_own_claims(host);
            if (holders.empty()) {
                IpForwardTurn(err, true);
            } else {
                // The chain holds the live connections' rules of the others.
                ExpectIpForward(err, true, 0);
                print_forward_shared(true, holders);
            }
        } catch (...) {
            drop_forward_share(ns);
            m_forward_ns.clear();
            QmQuietly([&] { write_own_claims(host); });
            throw;
        }
    });
}

void QmGwHost::IpForwardLeave(QmErr& err) {
    QmLadder("QmGwHost::IpForwardLeave", [&] {
        std::lock_guard<std::mutex> lock(g_tun_mutex);
        if (m_forward_ns.empty()) return;
        const std::string ns = m_forward_ns;
        // The share goes whatever the commands do: the side is ending.
        drop_forward_share(ns);
        m_forward_ns.clear();
        // A side's end: it runs after STOP, which must not cut it short;
        // a lock another process keeps past the bound leaves the
        // forwarding as it is.
        QmErr wait = err;
        std::optional<SideHostLock> host;
        QmQuietly([&] { host.emplace(wait, SideHostLock::kCleanUp); });
        if (!host) {
            leave_behind(wait, ns, GwNetnsCookie(), {}, true);
            return;
        }
        // A side whose process is gone, killed or not, holds no share: its
        // file's lock can be taken.
        const std::vector<long> holders = forward_holders(*host, ns);
        try {
            if (holders.empty())
                IpForwardTurn(err, false);
            else
                print_forward_shared(false, holders);
        } catch (...) {
            QmQuietly([&] { write_own_claims(*host); });
            throw;
        }
        write_own_claims(*host);
    });
}
