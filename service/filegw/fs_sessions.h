#pragma once
// The file server's connections by login and direction. The work folders of a
// login's queue and direction belong to one connection at a time: a newer
// admitted connection asks the older one to stop and waits for its end
// before it touches the folders.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class QmThread;

class QmFsSessions {
public:
    // Makes worker the holder of key once no other holds it; every holder
    // found meanwhile is asked to stop, and on_takeover is told its peer once
    // (peer names worker's own). Ends with QmExit 2 when worker itself is
    // asked to stop while it waits.
    void Take(const std::string& key, QmThread* worker, const std::string& peer = "",
              const std::function<void(const std::string& older_peer)>& on_takeover = nullptr);
    // Gives key up when worker holds it.
    void Release(const std::string& key, QmThread* worker);

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    struct Holder {
        QmThread* worker;
        std::string peer;
    };
    std::map<std::string, Holder> m_holders;
};
