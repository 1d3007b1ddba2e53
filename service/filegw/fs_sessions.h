#pragma once
// The file server's connections by login and direction. The work folders of a
// login's queue and direction belong to one connection at a time: a newer
// admitted connection ends the older one at once and waits for its end
// before it touches the folders; of newer connections that come at once, the
// newest wins (QmSuccession).
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/succession.h"

class QmThread;

class QmFsSessions {
public:
    // Makes worker the holder of key once no other holds it: a holder at
    // work is ended at once (QmThread::EndAtOnce), and on_takeover is told
    // its peer (peer names worker's own). Ends with QmExit 2 when worker
    // itself is asked to stop while it waits. False: a newer connection of
    // the key came, and worker gives way to it.
    bool Take(const std::string& key, QmThread* worker, const std::string& peer = "",
              const std::function<void(const std::string& older_peer)>& on_takeover = nullptr);
    // Gives key up when worker holds it: to the newest connection waiting
    // for it, if any.
    void Release(const std::string& key, QmThread* worker);

private:
    struct Holder {
        QmThread* worker = nullptr;
        std::string peer;
    };
    using Turn = QmSuccession<Holder>;

    std::mutex m_mutex;
    std::condition_variable m_released;
    std::map<std::string, Turn> m_turns;
};
