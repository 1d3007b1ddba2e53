#pragma once
// What a listener of the service (the TLS relays, the gateway server, the
// file server, the single-file receiver) writes about the connections it
// refuses: failed handshakes, certificates the parser refuses, owners or
// opening messages not admitted, onward connections that never came about,
// connections over the cap. A peer without credentials can make as many of
// them as it likes, so they are bounded per listener: at most one record a
// second, naming peer and listener, the next one written saying how many
// were left out meanwhile; nothing of a connection reaches the report log
// before it is admitted, and its debug rows go with its refusal's record or
// nowhere.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qm_debug_log.h"
#include "qm_err.h"

// Connections counted from one address between two records of room made:
// count may exceed what it sent by excess, the count it took over from an
// address that left a full table.
struct PeerCount {
    uint64_t count = 0;
    uint64_t excess = 0;
};

// The refusal records of one listener; its workers write through it from
// their own threads.
class QmRefusals {
public:
    // Writes err into the main log unless a record was written within the
    // same second (by the clock seam); a record written after some were left
    // out says how many, and the address most of them came from (peer, as
    // accepted) when it surely came more often than any other. with runs
    // right after the record when it is written (the connection's debug
    // rows), never when it is left out.
    void Record(QmErr err, const std::function<void()>& with = {}, const std::string& peer = {});
    // A connection that ended before its admission without a record (the
    // peer went, a limit ended it): its debug rows, write, are written
    // when no other such connection's were within the same second.
    void Quiet(const std::function<void()>& write);
    // The listener's debug rows of the accept that took sock, and its peer's
    // address as the accept named it, wait here for the connection's
    // admission or refusal, which takes them.
    void KeepAcceptRows(int sock, QmHeldDebug rows, std::string peer = {});
    QmHeldDebug TakeAcceptRows(int sock);
    std::string TakeAcceptPeer(int sock);
    // A connection ended to make room for a newcomer (ended) or closed at
    // the cap, by its peer's address as accepted ("a.b.c.d:port") and the
    // listener's. Both are counted in one record a second: how many of
    // each, over how long, and the address most of them came from.
    void Room(const std::string& peer, const std::string& listener, bool ended);
    // Writes what Room counted when no such record was written within the
    // same second: the accept loop calls it on every pass, so a flood that
    // stopped is told within about a second.
    void RoomDue();
    // The listener's debug log, where the rows of its accepts are written.
    void SetListenerLog(QmDebugLog* log) { m_listener_log = log; }
    void WriteAcceptRows(const QmHeldDebug& rows);
    // Writes the last record left out, with the count, when there is one:
    // the listener's end.
    void Flush();
    // Forgets everything: the start of a listener.
    void Reset();

private:
    std::mutex m_mutex;
    bool m_written = false;
    time_t m_last = 0;
    uint64_t m_left_out = 0;
    QmErr m_held;
    // The address of the one held, and those of the ones left out before
    // it: the record that tells of them names the most frequent.
    std::string m_held_ip;
    std::map<std::string, PeerCount> m_left_peers;
    bool m_quiet_written = false;
    time_t m_quiet_last = 0;
    std::map<int, QmHeldDebug> m_accept_rows;
    std::map<int, std::string> m_accept_peers;
    QmDebugLog* m_listener_log = nullptr;
    // What Room counted since its last record.
    struct RoomCount {
        uint64_t ended = 0;
        uint64_t closed = 0;
        // The first one counted, and the record's time: its span.
        time_t first = 0;
        time_t last = 0;
        std::string listener;
        // By address; a bounded number of addresses, so a flood from many
        // costs a fixed amount of memory.
        std::map<std::string, PeerCount> by_peer;
    };
    RoomCount m_room;
    bool m_room_written = false;
    time_t m_room_last = 0;
    // Takes the count when its record is due (now), m_mutex held; false
    // when there is nothing to write or a record was written this second.
    bool TakeRoomLocked(time_t now, bool flush, RoomCount& out);
};

// One accepted connection of a listener from its start until it is
// admitted. Until then its report records and debug rows wait, and a failure
// is a refusal: the record names the peer and the listener and goes through
// the listener's limit, its debug rows with it. Once admitted, what waited is
// written and the connection's records are its own again.
class ServerAdmission {
public:
    // admitted: the kind of connection needs no admission (it is admitted
    // from the start).
    ServerAdmission(QmRefusals& refusals, int sock, bool admitted);
    ServerAdmission(const ServerAdmission&) = delete;
    ServerAdmission& operator=(const ServerAdmission&) = delete;
    ~ServerAdmission() { Close(); }
    // The connection's socket, once set up: its debug rows are held until
    // the admission. It must outlive the admission or Close.
    void Attach(QmDebugLog& log);
    // A report record of the worker: written now when admitted, else kept.
    void Report(std::function<void()> write);
    // A row of the service's own debug log about the connection: written
    // now when admitted, else kept as its socket's rows are.
    void Debug(const QmInfo& info, bool extended = true);
    // The connection passed: the kept records are written in their order,
    // after what was asked to run at the admission (OnAdmit).
    void Admit();
    // Runs mark as the connection passes (the worker's record learns it).
    void OnAdmit(std::function<void()> mark) { m_on_admit = std::move(mark); }
    bool Admitted() const { return m_admitted; }
    // The worker's failure: a refusal before the admission, an ordinary
    // error record after it.
    void Fail(QmErr err);
    // Names the connection's peer and listener in err.
    void Name(QmErr& err) const;
    // The connection's end: the debug rows of a connection that ended
    // before its admission without a record go through the listener's
    // limit. A refused connection's socket goes on holding its rows, so
    // that what it writes until it is closed goes nowhere: the owner of a
    // socket that lives on drops them (TakeHeldDebug) and writes again.
    void Close();

private:
    // Everything held back of the connection's debug rows, handed out in
    // their order.
    struct Rows {
        QmHeldDebug accept, sock, own;
    };
    Rows TakeRows();
    void WriteRows(const Rows& rows);

    QmRefusals& m_refusals;
    std::string m_where;
    // The peer as the accept named it, for the count of refusals left out.
    std::string m_peer;
    bool m_admitted;
    bool m_failed = false;
    std::vector<std::function<void()>> m_kept;
    std::function<void()> m_on_admit;
    QmDebugLog* m_log = nullptr;
    // The listener's rows of the accept; the service's own about the
    // connection (the socket holds its own).
    QmHeldDebug m_accept_rows;
    QmHeldDebug m_own_rows;
};
