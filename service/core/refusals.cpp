// The refusal records of a pooled server's listener and the admission of
// one of its connections.
#include "core/refusals.h"

#include "core/listener.h"
#include "qm_info.h"

namespace {

void AddLeftOut(QmErr& err, uint64_t left_out) {
    const std::string text = "пропущено записей об отказах: " + std::to_string(left_out);
    err.ext_3_param = err.ext_3_param.empty() ? text : err.ext_3_param + "; " + text;
}

}  // namespace

void QmRefusals::Record(QmErr err) {
    uint64_t left_out = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const time_t now = QmNow();
        if (m_written && now == m_last) {
            ++m_left_out;
            m_held = std::move(err);
            return;
        }
        m_written = true;
        m_last = now;
        left_out = m_left_out;
        m_left_out = 0;
    }
    if (left_out > 0) AddLeftOut(err, left_out);
    LogFileGlobal.PrintErrInLogFile(err);
}

void QmRefusals::Flush() {
    QmErr held;
    uint64_t left_out = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_left_out == 0) return;
        // The last one left out stands for them all; it is itself one of them.
        left_out = m_left_out - 1;
        held = m_held;
        m_left_out = 0;
    }
    if (left_out > 0) AddLeftOut(held, left_out);
    LogFileGlobal.PrintErrInLogFile(held);
}

void QmRefusals::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_written = false;
    m_last = 0;
    m_left_out = 0;
    m_held = QmErr();
}

ServerAdmission::ServerAdmission(QmRefusals& refusals, int sock, bool admitted)
    : m_refusals(refusals), m_admitted(admitted) {
    // Taken at once: a refused peer has often gone by the time its record
    // is written.
    if (!admitted) m_where = ArkemConnText(sock);
}

void ServerAdmission::Report(std::function<void()> write) {
    if (m_admitted) {
        write();
        return;
    }
    m_kept.push_back(std::move(write));
}

void ServerAdmission::Admit() {
    if (m_admitted) return;
    m_admitted = true;
    std::vector<std::function<void()>> kept;
    kept.swap(m_kept);
    for (auto& write : kept) write();
}

void ServerAdmission::Fail(QmErr err) {
    if (m_admitted) {
        LogFileGlobal.PrintErrInLogFile(err);
        return;
    }
    err.ext_3_param = err.ext_3_param.empty() ? m_where : err.ext_3_param + "; " + m_where;
    m_refusals.Record(std::move(err));
}
