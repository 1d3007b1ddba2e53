#pragma once
// The body and the end steps of a gateway worker thread. No exception leaves
// a worker: a QmExit with an ordinary end code ends it quietly, everything
// else ends up in the main log.
#include <utility>

#include "arkem.h"

// A pool worker of a server passes its admission: its failures go through
// it (a refusal until the connection is admitted).
template <class Body>
void RunWorkerBody(Arkem& a, QmErr& err, const char* name, Body&& body, ServerAdmission* gate = nullptr) {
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
            a.TestExitCode(err, et);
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
    try {
        QmLadder(name, std::forward<Step>(step));
    } catch (const QmErr& e) {
        LogFileGlobal.PrintErrInLogFile(e);
    } catch (const QmExit&) {
    }
}
