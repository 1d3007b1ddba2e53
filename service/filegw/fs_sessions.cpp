// The file server's connections by login and direction.
#include "filegw/fs_sessions.h"

#include <chrono>

#include "core/qm_thread.h"

bool QmFsSessions::Take(const std::string& key, QmThread* worker, const std::string& peer,
                        const std::function<void(const std::string& older_peer)>& on_takeover) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t ticket = Turn::NextTicket();
    auto it = m_turns.find(key);
    if (it == m_turns.end()) {
        m_turns[key].Start({ticket, worker->m_age, Holder{worker, peer}});
        return true;
    }
    if (it->second.holder.who.worker == worker) return true;
    if (!it->second.Bid({ticket, worker->m_age, Holder{worker, peer}})) return false;
    // An older heir gives way now.
    m_released.notify_all();
    if (it->second.working) {
        if (on_takeover) on_takeover(it->second.holder.who.peer);
        it->second.holder.who.worker->EndAtOnce();
    }
    for (;;) {
        // The stop request of the waiting worker is no condition of this
        // lock, so it is looked at in short steps.
        m_released.wait_for(lock, std::chrono::milliseconds(100));
        it = m_turns.find(key);
        const Turn::Standing standing = it == m_turns.end() ? Turn::kGivesWay : it->second.Look(ticket);
        if (standing == Turn::kHolds) return true;
        if (standing == Turn::kGivesWay) {
            m_released.notify_all();
            return false;
        }
        if (worker->GetSignalStop()) {
            it->second.Withdraw(ticket);
            throw QmExit(QMSK_EXIT_SIGNAL);
        }
    }
}

void QmFsSessions::Release(const std::string& key, QmThread* worker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_turns.find(key);
    if (it == m_turns.end() || it->second.holder.who.worker != worker) return;
    if (!it->second.HandOver()) m_turns.erase(it);
    m_released.notify_all();
}
