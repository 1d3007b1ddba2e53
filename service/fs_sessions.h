#pragma once
// The file server's connections by login and direction. The work folders of a
// login's queue and direction belong to one connection at a time: a newer
// admitted connection asks the older one to stop and waits for its end
// before it touches the folders.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

class QmThread;

class QmFsSessions {
public:
    // Makes worker the holder of key once no other holds it; every holder
    // found meanwhile is asked to stop. Ends with QmExit 2 when worker itself
    // is asked to stop while it waits.
    void Take(const std::string& key, QmThread* worker);
    // Gives key up when worker holds it.
    void Release(const std::string& key, QmThread* worker);

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::map<std::string, QmThread*> m_holders;
};
