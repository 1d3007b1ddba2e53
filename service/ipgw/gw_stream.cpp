// The cutter of the IP gateway's packet stream and the announcements of
// the peers that the injecting workers check packets against.
#include "gw_stream.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "qm_admission.h"
#include "qm_ip.h"

// Splits a received byte stream into IP packets and keeps, in one mutex-guarded map, the networks
// each peer announced. A receive loop looks up its pair's announcement, then cuts the bytes; its
// inject callback checks each packet against that announcement. Both workers of a pair must build
// the same key, or the lookup finds nothing.
void CutGwStream(QmErr& err, std::vector<uint8_t>& remainder, std::vector<uint8_t>& bytes, const GwInject& inject) {
    // The copy happens only when a remainder must stand in front.
    if (!remainder.empty()) {
        bytes.insert(bytes.begin(), remainder.begin(), remainder.end());
        remainder.clear();
    }
    size_t pos = 0;
    size_t rest = bytes.size();
    while (rest > 0) {
        size_t len = QmIp::GetIpLen(bytes.data() + pos, rest);
        if (len == 0) {
            // With 100 bytes held and packets of 60 and 60, the first is injected and the last 40
            // bytes wait here.
            remainder.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
            remainder.shrink_to_fit();
            return;
        }
        if (len > rest) {
            err.mess_2 = "Ошибка программы";
            err.func_2 = "(len_tmp < len_ip)";
            err.num_param = static_cast<int64_t>(rest);
            err.num_2_param = static_cast<int64_t>(len);
            throw QmErr(err);
        }
        inject(bytes.data() + pos, len);
        pos += len;
        rest -= len;
    }
    remainder.clear();
    remainder.shrink_to_fit();
}

namespace {

std::mutex g_peers_mutex;
std::map<std::string, GwPeerNetsPtr> g_peers;

}  // namespace

void GwPublishPeerNets(const std::string& key, GwPeerNetsPtr nets) {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    g_peers[key] = std::move(nets);
}

void GwWithdrawPeerNets(const std::string& key, const GwPeerNets* mine) {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    auto it = g_peers.find(key);
    // If a newer connection has published under this key, the pointers differ and the older
    // worker's late withdrawal leaves that entry alone.
    if (it != g_peers.end() && it->second.get() == mine) g_peers.erase(it);
}

GwPeerNetsPtr GwFindPeerNets(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    auto it = g_peers.find(key);
    // The caller keeps its own pointer, so a publish or withdrawal during a receive does not
    // change what its packets are checked against.
    return it == g_peers.end() ? nullptr : it->second;
}

void GwForgetPeerNets(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    g_peers.erase(key);
}

std::string GwClientPairKey(const QmIpGateway* gateway) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "client %p", static_cast<const void*>(gateway));
    return buf;
}

std::string GwServerPairKey(const std::string& host, const std::string& subject) {
    // The prefix keeps server keys apart from client keys in the shared map.
    return "server " + host + " " + admitted_subject_key(subject);
}
