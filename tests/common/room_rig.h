#pragma once
// RoomRig: what a subsystem of the service works on, without the service
// object: the small context with the profile's settings it points at, the
// crypto binding, the service's folders (the tmp folder below which the file
// gateway works, the profile's id) and a signal file whose STOP ends a run.
// Tests, benchmarks and fuzz targets build the subsystem they exercise on
// it: QmTlsRelays relays{rig.m_ctx}, QmIpGateway ipgw{rig.m_ctx},
// QmFileTransfer transfer{rig.m_ctx}, QmFileGateway fgw{rig.m_ctx,
// rig.m_context.dir_tmp, rig.m_context.use_id}. Declared before the
// subsystem, it outlives it.
#include <string>

#include "core/service_ctx.h"
#include "qm_err.h"
#include "qm_file.h"
#include "qm_krsec.h"
#include "qm_model.h"

struct RoomRig {
    RoomRig() {
        m_ctx.krsec = &m_krsec;
        m_ctx.read_stop_word = [this] { return ReadStopWord(); };
    }
    RoomRig(const RoomRig&) = delete;
    RoomRig& operator=(const RoomRig&) = delete;

    // STOP in the input signal file ends the run; any other word is taken
    // and dropped, and a signal file that cannot be read ends nothing.
    QmStopWord ReadStopWord() {
        try {
            std::string word;
            if (m_signal.ReadSignal(word, false) && word == "STOP") return QmStopWord::kStop;
        } catch (const QmErr&) {
        }
        return QmStopWord::kNone;
    }

    QmServiceCtx m_ctx;
    // The settings the context points at, under the name the service uses.
    QmConfig*& m_config = m_ctx.config;
    QmContext m_context;
    QmKrsec m_krsec;
    QmFile m_signal;
};
