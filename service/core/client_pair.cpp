// The supervision of a client's two workers.
#include "core/client_pair.h"

#include <exception>

#include "core/service_records.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_info.h"

namespace {

ArkemGwClientWorker g_test_workers[2] = {nullptr, nullptr};

// How many 1-ms pauses of the started-or-stopped wait pass between two looks
// for STOP (a second's worth): a send worker whose server never answers must
// not make the client unstoppable, nor slow to stop.
constexpr int kStartWaitLook = 1000;

// Starts the worker on a free record; a record still in use is left alone.
void StartOn(QmThread& t, const QmClientWorker& worker, ArkemGwClientWorker stand_in) {
    QmLadder("StartOn", [&] {
        if (t.m_thread.joinable() || t.GetStoped()) return;
        // The worker's file steps (a removal that looks through a folder)
        // end on its stop request as its waits do.
        QmThread* record = &t;
        if (stand_in != nullptr) {
            t.m_thread = std::thread([stand_in, record] {
                const QmStopLook look([record] { return record->GetSignalStop(); });
                stand_in(*record);
            });
        } else {
            t.m_thread = std::thread([worker, record] {
                const QmStopLook look([record] { return record->GetSignalStop(); });
                worker();
            });
        }
    });
}

// Joins a worker that has ended and makes its record free.
void Sweep(QmThread& t) {
    QmLadder("Sweep", [&] {
        if (!t.m_thread.joinable() || !t.GetStoped()) return;
        t.m_thread.join();
        t.Reset();
    });
}

void AskToStop(QmThread& t) {
    QmLadder("AskToStop", [&] {
        if (t.m_thread.joinable()) t.SetSignalStop(true);
    });
}

void Join(QmThread& t) {
    QmLadder("Join", [&] {
        if (t.m_thread.joinable()) t.m_thread.join();
    });
}

}  // namespace

void ArkemSetGwClientWorkers(ArkemGwClientWorker send, ArkemGwClientWorker recv) {
    g_test_workers[0] = send;
    g_test_workers[1] = recv;
}

void QmClientPair::RunPasses(const QmServiceCtx& ctx, const QmClientWorker& send, const QmClientWorker& recv) {
    for (;;) {
        try {
            Sweep(m_send);
            Sweep(m_recv);
            StartOn(m_send, send, g_test_workers[0]);
            for (int n = 1; !m_send.GetStarted() && !m_send.GetStoped(); ++n) {
                QmSleepMicro(1000);
                if (n % kStartWaitLook == 0 && ctx.StopRequested()) return;
            }
            StartOn(m_recv, recv, g_test_workers[1]);
            if (ctx.Sleep(static_cast<uint32_t>(ctx.config->timeout_inactivity))) return;
        } catch (const QmErr& e) {
            LogFileGlobal.PrintErrInLogFile(e);
            // No hot loop on a lasting failure, and STOP is still read.
            if (ctx.Sleep(1)) return;
        }
    }
}

void QmClientPair::Run(const QmServiceCtx& ctx, const QmClientWorker& send, const QmClientWorker& recv,
                       const std::function<void()>& after) {
    try {
        RunPasses(ctx, send, recv);
    } catch (...) {
        QmQuietly([this] { Stop(); });
        if (after) QmQuietly(after);
        throw;
    }
    std::exception_ptr failed;
    try {
        Stop();
    } catch (...) {
        failed = std::current_exception();
    }
    if (after) {
        try {
            after();
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}

void QmClientPair::Stop() {
    // A stop request that fails is logged: the joins still follow.
    QmQuietly([this] { AskToStop(m_send); });
    QmQuietly([this] { AskToStop(m_recv); });
    Join(m_send);
    Join(m_recv);
}
