// The file server's connections by login and direction.
#include "fs_sessions.h"

#include <chrono>

#include "arkem.h"

void QmFsSessions::Take(const std::string& key, QmThread* worker) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        auto it = m_holders.find(key);
        if (it == m_holders.end() || it->second == worker) break;
        it->second->SetSignalStop(true);
        // The stop request of the waiting worker is no condition of this
        // lock, so it is looked at in short steps.
        m_released.wait_for(lock, std::chrono::milliseconds(100));
        if (worker->GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
    }
    m_holders[key] = worker;
}

void QmFsSessions::Release(const std::string& key, QmThread* worker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_holders.find(key);
    if (it != m_holders.end() && it->second == worker) {
        m_holders.erase(it);
        m_released.notify_all();
    }
}
