#pragma once
// The body and the end steps of a gateway worker thread. No exception leaves
// a worker: a QmExit with an ordinary end code ends it quietly, everything
// else ends up in the main log.
#include <utility>

#include "arkem.h"

template <class Body>
void RunWorkerBody(Arkem& a, QmErr& err, const char* name, Body&& body) {
    try {
        QmLadder(name, std::forward<Body>(body));
    } catch (const QmExit& et) {
        try {
            a.TestExitCode(err, et);
        } catch (const QmErr& e) {
            LogFileGlobal.PrintErrInLogFile(e);
        }
    } catch (const QmErr& e) {
        LogFileGlobal.PrintErrInLogFile(e);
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
