// The refusal records of a listener and the admission of one of its
// connections.
#include "core/refusals.h"

#include <algorithm>

#include "core/listener.h"
#include "qm_info.h"

namespace {

// Addresses Room, and the refusals left out, tell apart between two records.
constexpr size_t kRoomPeers = 1024;

// The address of a peer as accepted ("a.b.c.d:port") without its port: a
// flood comes from ever new ports.
std::string AddressOf(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

// Counts one more from ip. A full table gives the place of its rarest
// address to a new one, which takes over that count as its possible excess:
// a source that arrives late, after many that came once, still climbs to the
// top, and no address is counted below what it sent.
void CountPeer(std::map<std::string, PeerCount>& by_peer, const std::string& ip) {
    auto it = by_peer.find(ip);
    if (it != by_peer.end()) {
        ++it->second.count;
        return;
    }
    PeerCount counted{1, 0};
    if (by_peer.size() >= kRoomPeers) {
        auto rarest = std::min_element(by_peer.begin(), by_peer.end(),
                                       [](const auto& a, const auto& b) { return a.second.count < b.second.count; });
        counted = {rarest->second.count + 1, rarest->second.count};
        by_peer.erase(rarest);
    }
    by_peer.emplace(ip, counted);
}

// The address sure to have come more often than any other, with what it
// surely sent; none when the counts leave that open: two as often, or one
// whose count is mostly what it took over from an address that left the
// table (an address that came once after a thousand others did is not the
// flood's source). An address out of the table may have sent as many as the
// rarest one in it.
std::map<std::string, PeerCount>::const_iterator SureTop(const std::map<std::string, PeerCount>& by_peer) {
    auto top = by_peer.begin();
    for (auto it = by_peer.begin(); it != by_peer.end(); ++it)
        if (it->second.count > top->second.count) top = it;
    if (top == by_peer.end()) return top;
    uint64_t others = 0;
    bool left = false;
    for (auto it = by_peer.begin(); it != by_peer.end(); ++it) {
        if (it->second.excess > 0) left = true;
        if (it != top) others = std::max(others, it->second.count);
    }
    if (left) {
        const auto rarest = std::min_element(by_peer.begin(), by_peer.end(),
                                             [](const auto& a, const auto& b) { return a.second.count < b.second.count; });
        others = std::max(others, rarest->second.count);
    }
    return top->second.count - top->second.excess > others ? top : by_peer.end();
}

// "; чаще всего с адреса: X (n)" when the counts name one for sure.
std::string TopText(const std::map<std::string, PeerCount>& by_peer) {
    const auto top = SureTop(by_peer);
    if (top == by_peer.end()) return {};
    return "; чаще всего с адреса: " + top->first + " (" + std::to_string(top->second.count - top->second.excess) +
           ")";
}

// A refusal record after some were left out: how many, and the address most
// of them came from.
void AddLeftOut(QmErr& err, uint64_t left_out, const std::map<std::string, PeerCount>& by_peer) {
    const std::string text = "пропущено записей об отказах: " + std::to_string(left_out) + TopText(by_peer);
    err.ext_3_param = err.ext_3_param.empty() ? text : err.ext_3_param + "; " + text;
}

// The record of connections ended to make room or closed at the cap.
void WriteRoom(const std::string& listener, uint64_t ended, uint64_t closed, time_t span,
               const std::map<std::string, PeerCount>& by_peer) {
    QmErr err;
    err.mess_1 = "Соединения закрыты при наибольшем числе одновременных соединений";
    err.func_1 = "ARKEM_MAX_WORKERS";
    err.mess_2 = "Завершено ожидавших допуска, чтобы освободить место: " + std::to_string(ended) +
                 "; закрыто при приеме: " + std::to_string(closed);
    err.ext_3_param = "за секунд: " + std::to_string(span) + TopText(by_peer) + "; адрес приема соединений: " + listener;
    LogFileGlobal.PrintErrInLogFile(err);
}

}  // namespace

void QmRefusals::Record(QmErr err, const std::function<void()>& with, const std::string& peer) {
    uint64_t left_out = 0;
    std::map<std::string, PeerCount> left_peers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const time_t now = QmNow();
        // The one held so far is left out for good once another comes.
        if (m_left_out > 0 && !m_held_ip.empty()) CountPeer(m_left_peers, m_held_ip);
        m_held_ip.clear();
        if (m_written && now == m_last) {
            ++m_left_out;
            m_held = std::move(err);
            m_held_ip = AddressOf(peer);
            return;
        }
        m_written = true;
        m_last = now;
        left_out = m_left_out;
        m_left_out = 0;
        left_peers.swap(m_left_peers);
    }
    if (left_out > 0) AddLeftOut(err, left_out, left_peers);
    LogFileGlobal.PrintErrInLogFile(err);
    if (with) with();
}

void QmRefusals::Quiet(const std::function<void()>& write) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const time_t now = QmNow();
        if (m_quiet_written && now == m_quiet_last) return;
        m_quiet_written = true;
        m_quiet_last = now;
    }
    write();
}

void QmRefusals::KeepAcceptRows(int sock, QmHeldDebug rows, std::string peer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (peer.empty())
        m_accept_peers.erase(sock);
    else
        m_accept_peers[sock] = std::move(peer);
    if (rows.empty()) {
        m_accept_rows.erase(sock);
        return;
    }
    m_accept_rows[sock] = std::move(rows);
}

QmHeldDebug QmRefusals::TakeAcceptRows(int sock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    QmHeldDebug rows;
    auto it = m_accept_rows.find(sock);
    if (it == m_accept_rows.end()) return rows;
    rows.swap(it->second);
    m_accept_rows.erase(it);
    return rows;
}

std::string QmRefusals::TakeAcceptPeer(int sock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_accept_peers.find(sock);
    if (it == m_accept_peers.end()) return {};
    std::string peer = std::move(it->second);
    m_accept_peers.erase(it);
    return peer;
}

bool QmRefusals::TakeRoomLocked(time_t now, bool flush, RoomCount& out) {
    if (m_room.ended + m_room.closed == 0) return false;
    if (!flush && m_room_written && now == m_room_last) return false;
    m_room_written = true;
    m_room_last = now;
    out = std::move(m_room);
    out.last = now;
    m_room = RoomCount();
    return true;
}

void QmRefusals::Room(const std::string& peer, const std::string& listener, bool ended) {
    const std::string ip = AddressOf(peer);
    RoomCount due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const time_t now = QmNow();
        if (m_room.ended + m_room.closed == 0) m_room.first = now;
        ++(ended ? m_room.ended : m_room.closed);
        m_room.listener = listener;
        if (!ip.empty()) CountPeer(m_room.by_peer, ip);
        if (!TakeRoomLocked(now, false, due)) return;
    }
    WriteRoom(due.listener, due.ended, due.closed, due.last - due.first, due.by_peer);
}

void QmRefusals::RoomDue() {
    RoomCount due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!TakeRoomLocked(QmNow(), false, due)) return;
    }
    WriteRoom(due.listener, due.ended, due.closed, due.last - due.first, due.by_peer);
}

void QmRefusals::WriteAcceptRows(const QmHeldDebug& rows) {
    if (m_listener_log != nullptr && !rows.empty()) m_listener_log->WriteHeldDebug(rows);
}

void QmRefusals::Flush() {
    QmErr held;
    uint64_t left_out = 0;
    std::map<std::string, PeerCount> left_peers;
    RoomCount due;
    bool room = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        room = TakeRoomLocked(QmNow(), true, due);
    }
    if (room) WriteRoom(due.listener, due.ended, due.closed, due.last - due.first, due.by_peer);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_left_out == 0) return;
        // The last one left out stands for them all; it is itself one of
        // them, written now, so the addresses counted are those of the rest.
        left_out = m_left_out - 1;
        held = m_held;
        m_left_out = 0;
        m_held_ip.clear();
        left_peers.swap(m_left_peers);
    }
    if (left_out > 0) AddLeftOut(held, left_out, left_peers);
    LogFileGlobal.PrintErrInLogFile(held);
}

void QmRefusals::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_written = false;
    m_last = 0;
    m_left_out = 0;
    m_held = QmErr();
    m_held_ip.clear();
    m_left_peers.clear();
    m_quiet_written = false;
    m_quiet_last = 0;
    m_accept_rows.clear();
    m_accept_peers.clear();
    m_room = RoomCount();
    m_room_written = false;
    m_room_last = 0;
}

ServerAdmission::ServerAdmission(QmRefusals& refusals, int sock, bool admitted)
    : m_refusals(refusals), m_admitted(admitted) {
    m_accept_rows = refusals.TakeAcceptRows(sock);
    m_peer = refusals.TakeAcceptPeer(sock);
    if (admitted) {
        refusals.WriteAcceptRows(m_accept_rows);
        m_accept_rows.clear();
        return;
    }
    // Taken at once: a refused peer has often gone by the time its record
    // is written.
    if (m_peer.empty()) m_peer = ArkemSockAddrText(sock, true);
    m_where = ArkemConnText(sock, m_peer);
}

void ServerAdmission::Attach(QmDebugLog& log) {
    if (m_admitted) return;
    m_log = &log;
    log.HoldDebugLog(true);
}

void ServerAdmission::Report(std::function<void()> write) {
    if (m_admitted) {
        write();
        return;
    }
    m_kept.push_back(std::move(write));
}

void ServerAdmission::Debug(const QmInfo& info, bool extended) {
    if (m_admitted) {
        LogFileGlobal.PrintDebugLogFile(info, extended);
        return;
    }
    if (!LogFileGlobal.GetDebugLog() || (extended && !LogFileGlobal.GetExtDebugLog())) return;
    if (m_own_rows.size() >= 64) return;
    m_own_rows.push_back({info, extended});
}

ServerAdmission::Rows ServerAdmission::TakeRows() {
    Rows rows;
    rows.accept.swap(m_accept_rows);
    rows.own.swap(m_own_rows);
    if (m_log != nullptr) rows.sock = m_log->TakeHeldDebug();
    return rows;
}

void ServerAdmission::WriteRows(const Rows& rows) {
    m_refusals.WriteAcceptRows(rows.accept);
    if (m_log != nullptr) m_log->WriteHeldDebug(rows.sock);
    for (const QmHeldDebugRow& row : rows.own) LogFileGlobal.PrintDebugLogFile(row.info, row.extended);
}

void ServerAdmission::Admit() {
    if (m_admitted) return;
    m_admitted = true;
    if (m_on_admit) m_on_admit();
    WriteRows(TakeRows());
    if (m_log != nullptr) m_log->HoldDebugLog(false);
    std::vector<std::function<void()>> kept;
    kept.swap(m_kept);
    for (auto& write : kept) write();
}

void ServerAdmission::Fail(QmErr err) {
    if (m_admitted) {
        LogFileGlobal.PrintErrInLogFile(err);
        return;
    }
    m_failed = true;
    const Rows rows = TakeRows();
    Name(err);
    m_refusals.Record(std::move(err), [&] { WriteRows(rows); }, m_peer);
}

void ServerAdmission::Name(QmErr& err) const {
    if (m_where.empty()) return;
    err.ext_3_param = err.ext_3_param.empty() ? m_where : err.ext_3_param + "; " + m_where;
}

void ServerAdmission::Close() {
    if (!m_admitted) {
        const Rows rows = TakeRows();
        const bool any = !rows.accept.empty() || !rows.sock.empty() || !rows.own.empty();
        if (!m_failed && any) m_refusals.Quiet([&] { WriteRows(rows); });
        m_failed = true;
    }
    m_log = nullptr;
}
