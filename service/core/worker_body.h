#pragma once
// The one skeleton of every worker thread of the service: the relays', the
// file server's and the gateway server's pool workers and the two workers of
// a client (IP gateway or file client). No exception leaves a worker: a
// QmExit with an ordinary end code ends it quietly, everything else ends up
// in the main log (a pooled connection's, until it is admitted, as a refusal
// of its listener).
//
// The order is the same for all: id and start record; the connection set up
// as the profile sets every socket (QmServiceCtx::PrepareSocket) and its
// crypto copy; the body; the end steps; the stop record; the connection
// closed; then, last, the stopped flag that lets the main thread join the
// worker and reuse its record.
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "core/conn_helpers.h"
#include "core/qm_thread.h"
#include "core/qm_thread_conn.h"
#include "core/refusals.h"
#include "core/service_records.h"
#include "core/service_ctx.h"
#include "qm_info.h"

// Runs body under the worker's ladder; its failures go through the
// admission when there is one.
template <class Body>
void RunWorkerBody(QmErr& err, const char* name, Body&& body, ServerAdmission* gate = nullptr) {
    auto log = [gate](const QmErr& e) {
        if (gate != nullptr)
            gate->Fail(e);
        else
            LogFileGlobal.PrintErrInLogFile(e);
    };
    try {
        QmLadder(name, std::forward<Body>(body));
    } catch (const QmExit& et) {
        try {
            TestExitCode(err, et);
        } catch (const QmErr& e) {
            log(e);
        }
    } catch (const QmErr& e) {
        log(e);
    }
}

// A step of the end sequence: its failure is logged and the sequence goes on.
template <class Step>
void EndStep(const char* name, Step&& step) {
    QmQuietly([&] { QmLadder(name, std::forward<Step>(step)); });
}

// What a worker is called in its records and errors.
struct QmWorkerSpec {
    const char* headline;    // the headline of its errors
    const char* func;        // its name in its errors
    const char* qualified;   // its name when the ladder names it
    const char* text;        // its name in the start and stop records
    const char* debug_file;  // its connection's debug log
    // A pool worker whose socket connects onward (a relay) is set up before
    // it takes the accepted descriptor.
    bool dials = false;
};

// What the skeleton hands to a worker's body and end steps.
struct QmWorkerRun {
    QmThreadConn& conn;
    QmErr& err;
    QmThread& record;
    uint64_t slot;
    // The admission of a pooled connection; null for a client's worker.
    ServerAdmission* gate;
    // A relaying worker of the IP gateway points here at its count of
    // dropped packets, for the stop record.
    const uint64_t* dropped = nullptr;
};

struct QmNoWorkerStep {
    void operator()(QmWorkerRun&) const {}
    void operator()() const {}
};

// A pooled server's worker on the accepted connection sock. admitted: the
// kind of connection needs no admission. end runs with the connection still
// open, after once it has closed; both only after the body.
template <class Body, class End = QmNoWorkerStep, class After = QmNoWorkerStep>
void RunPoolWorker(const QmServiceCtx& ctx, QmRefusals& refusals, const QmWorkerSpec& spec, int sock, uint64_t slot,
                   QmThread& record, bool admitted, Body&& body, End&& end = {}, After&& after = {}) {
    QmErr err;
    err.mess_1 = spec.headline;
    err.func_1 = spec.func;
    err.num_param = static_cast<int64_t>(slot);
    ServerAdmission gate(refusals, sock, admitted);
    if (!admitted) {
        // Until it passes, the pool at its cap may give its place to a
        // newcomer that has spoken.
        record.AwaitAdmission();
        gate.OnAdmit([&record] { record.SetAdmitted(); });
    }
    {
        QmThreadConn conn;
        QmWorkerRun run{conn, err, record, slot, &gate};
        // The descriptor is the worker's from its first instruction: the
        // socket closes it whatever happens below. A takeover may shut it
        // down (QmThread::EndAtOnce) until the worker takes it back.
        bool given = !spec.dials;
        if (given) conn.m_socket.SetRecvSock(sock);
        record.SetEndSocket(sock);
        RunWorkerBody(err, spec.qualified, [&] {
            InitParamThread(ctx, err, conn, &record, spec.text, spec.debug_file, &slot, &gate);
            if (spec.dials) {
                conn.m_socket.Init();
                conn.m_socket.SetRecvSock(sock);
                given = true;
            }
            try {
                body(run);
            } catch (const QmErr&) {
                // What its connection says once a takeover shut it down
                // (a broken pipe) is the end it was asked for.
                if (record.GetEndedAtOnce()) throw QmExit(QMSK_EXIT_SIGNAL);
                throw;
            }
        }, &gate);
        record.SetEndSocket(-1);
        if (!given) close(sock);
        end(run);
        gate.Close();
        if (gate.Admitted()) {
            EndStep("PrintStopThread",
                    [&] { PrintStopThread(&record, spec.text, true, slot, run.dropped); });
        }
    }
    // The connection and the crypto copy are gone: what waited for them
    // goes now, before the record says so.
    after();
    record.SetStoped(true);
}

// One of a client's two workers on its record: the body on a connection of
// its own, which the body opens (InitParamThread with the server's address).
template <class Body, class End = QmNoWorkerStep>
void RunClientWorker(const QmServiceCtx& ctx, const QmWorkerSpec& spec, QmThread& record, Body&& body,
                     End&& end = {}) {
    {
        QmThreadConn conn;
        QmErr err;
        err.mess_1 = spec.headline;
        err.func_1 = spec.func;
        QmWorkerRun run{conn, err, record, 0, nullptr};
        RunWorkerBody(err, spec.qualified, [&] {
            InitParamThread(ctx, err, conn, &record, spec.text, spec.debug_file);
            body(run);
        });
        end(run);
        EndStep("PrintStopThread", [&] { PrintStopThread(&record, spec.text, false, 0, run.dropped); });
    }
    record.SetStoped(true);
}
