// The file server's connections by login and direction.
#include "filegw/fs_sessions.h"

#include <chrono>

#include "core/qm_thread.h"

void QmFsSessions::Take(const std::string& key, QmThread* worker, const std::string& peer,
                        const std::function<void(const std::string& older_peer)>& on_takeover) {
    std::unique_lock<std::mutex> lock(m_mutex);
    QmThread* told = nullptr;
    for (;;) {
        auto it = m_holders.find(key);
        if (it == m_holders.end() || it->second.worker == worker) break;
        if (told != it->second.worker) {
            told = it->second.worker;
            if (on_takeover) on_takeover(it->second.peer);
        }
        it->second.worker->SetSignalStop(true);
        // The stop request of the waiting worker is no condition of this
        // lock, so it is looked at in short steps.
        m_released.wait_for(lock, std::chrono::milliseconds(100));
        if (worker->GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
    }
    m_holders[key] = Holder{worker, peer};
}

void QmFsSessions::Release(const std::string& key, QmThread* worker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_holders.find(key);
    if (it != m_holders.end() && it->second.worker == worker) {
        m_holders.erase(it);
        m_released.notify_all();
    }
}
