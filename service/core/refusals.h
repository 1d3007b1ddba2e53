#pragma once
// What a pooled server (the TLS relays, the gateway server, the file server)
// writes about the connections it refuses: failed handshakes, certificates
// the parser refuses, owners or opening messages not admitted, connections
// over the cap. A peer without credentials can make as many of them as it
// likes, so they are bounded per listener: at most one record a second, the
// next one written saying how many were left out meanwhile; and nothing of a
// connection reaches the report log before it is admitted.
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qm_err.h"

// The refusal records of one listener; its workers write through it from
// their own threads.
class QmRefusals {
public:
    // Writes err into the main log unless a record was written within the
    // same second (by the clock seam); a record written after some were left
    // out says how many.
    void Record(QmErr err);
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
};

// One accepted connection of a pooled server from its worker's start until
// it is admitted. Until then its report records wait, and a failure is a
// refusal: the record names the peer and the listener and goes through the
// listener's limit. Once admitted, the records waiting are written and the
// worker's records are its own again.
class ServerAdmission {
public:
    // admitted: the kind of connection needs no admission (it is admitted
    // from the start).
    ServerAdmission(QmRefusals& refusals, int sock, bool admitted);
    // A report record of the worker: written now when admitted, else kept.
    void Report(std::function<void()> write);
    // The connection passed: the kept records are written in their order.
    void Admit();
    bool Admitted() const { return m_admitted; }
    // The worker's failure: a refusal before the admission, an ordinary
    // error record after it.
    void Fail(QmErr err);

private:
    QmRefusals& m_refusals;
    std::string m_where;
    bool m_admitted;
    std::vector<std::function<void()>> m_kept;
};
