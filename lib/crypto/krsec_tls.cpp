// QmKrsec: the TLS session calls that the network layer drives. Input bytes
// go to the provider as a block over the caller's vector; output blocks are
// copied out and given back to the provider at once.
#include "qm_krsec.h"

namespace {

using TlsCreateFn = uint32_t (*)(void*, const char*, void**, uint32_t);
using TlsDestroyFn = uint32_t (*)(void*, void*);
using TlsIoFn = uint32_t (*)(void*, void*, mem_blk*, mem_blk*);
using TlsCompleteFn = uint32_t (*)(void*, void*);
using TlsQueryFn = uint32_t (*)(void*, void*, uint32_t, mem_blk*);

using FreeMemFn = uint32_t (*)(void*, void*);

// An output block of the provider, given back when it goes out of scope, so
// that a block filled by a failing call is released too (after the error
// record has taken the provider's error location).
struct OutBlock {
    QmKrsec& krsec;
    mem_blk blk{0, nullptr};
    // The holder keeps a reference, so it must not outlive the QmKrsec it was made from. It must
    // not be copied either, since two holders would give back the same block twice.
    explicit OutBlock(QmKrsec& k) : krsec(k) {}
    ~OutBlock() {
        if (blk.data != nullptr) krsec.Entry<FreeMemFn>(KRSEC_E_FreeMem)(krsec.crypto_context, blk.data);
    }
};

// The error code set here marks a record as coming from a TLS call. QmKrsecIsPeerClosed depends on
// it.
QmErr TlsErr(const char* mess_1, const char* func_1) {
    QmErr err;
    err.mess_1 = mess_1;
    err.func_1 = func_1;
    err.err_code = TLS_ERR_CODE;
    return err;
}

}  // namespace

// The server name selects the role. With a name, tls12 chooses between 0x41 and 0x01 and need_cert
// is not looked at. Without one, need_cert chooses between 0x18 and 0x14 and tls12 is not looked
// at.
void QmKrsec::TlsCreate(std::string server_name, bool tls12, bool need_cert) {
    QmLadder("QmKrsec::TlsCreate", [&] {
        QmErr err = TlsErr("Ошибка создания TLS контекста", "QmKrsec::TlsCreate");
        err.opt_param = server_name;
        const char* name = nullptr;
        uint32_t flags;
        if (!server_name.empty()) {
            // The pointer refers to the by-value parameter, which lives until the create call has
            // returned.
            name = server_name.c_str();
            flags = tls12 ? 0x41u : 0x01u;
        } else {
            flags = need_cert ? 0x18u : 0x14u;
        }
        uint32_t status = Entry<TlsCreateFn>(KRSEC_E_TlsSessionCreate)(crypto_context, name, &tls_session, flags);
        IfError(status, err, "Ошибка функции получения TLS контекста", "KRSEC_TlsSessionCreate");
    });
}

// One step of the exchange: bytes from the peer go in and bytes for the peer come out. The caller
// repeats it, with TlsComplete telling when to stop. The output is written only after a successful
// step.
void QmKrsec::TlsHandshake(std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    QmLadder("QmKrsec::TlsHandshake", [&] {
        QmErr err = TlsErr("Ошибка TLS аутентификации", "QmKrsec::TlsHandshake");
        mem_blk in_blk;
        OutBlock out_blk(*this);
        // The block is a view over the caller's vector, so that vector must not be resized while
        // the provider call runs.
        fill_mem_blk_from_data(in_blk, in);
        uint32_t status =
            Entry<TlsIoFn>(KRSEC_E_TlsSessionHandshake)(crypto_context, tls_session, &in_blk, &out_blk.blk);
        IfError(status, err, "Ошибка функции TLS аутентификации", "KRSEC_TlsSessionHandshake");
        copy_mem_blk_to_data(out_blk.blk, out);
    });
}

bool QmKrsec::TlsComplete() {
    return QmLadder("QmKrsec::TlsComplete", [&] {
        QmErr err = TlsErr("Ошибка проверки завершения TLS аутентификации", "QmKrsec::TlsComplete");
        uint32_t status = Entry<TlsCompleteFn>(KRSEC_E_TlsSessionComplete)(crypto_context, tls_session);
        // An unfinished handshake is an answer, not an error, and has to be sorted out before
        // IfError would throw on its status.
        if (status == KRSEC_ST_TLS_INCOMPLETE) return false;
        IfError(status, err, "Ошибка функции проверки завершения TLS аутентификации", "KRSEC_TlsSessionComplete");
        return true;
    });
}

void QmKrsec::TlsQuery(uint32_t kind, std::vector<uint8_t>& out) {
    QmLadder("QmKrsec::TlsQuery", [&] {
        QmErr err = TlsErr("Ошибка получения данных TLS аутентификации", "QmKrsec::TlsQuery");
        // The holder is declared after the error record and before the call, so it also gives back
        // a block that a failed query filled, once IfError has thrown.
        OutBlock out_blk(*this);
        uint32_t status = Entry<TlsQueryFn>(KRSEC_E_TlsSessionQuery)(crypto_context, tls_session, kind, &out_blk.blk);
        IfError(status, err, "Ошибка функции получения данных TLS аутентификации", "KRSEC_TlsSessionQuery");
        copy_mem_blk_to_data(out_blk.blk, out);
    });
}

void QmKrsec::TlsWrite(std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    TlsWrite(in.data(), in.size(), out);
}

void QmKrsec::TlsWrite(const uint8_t* in, size_t len, std::vector<uint8_t>& out) {
    // Copies the records out, because the provider's block is gone when the inner call returns. An
    // empty result reaches assign as an empty range and clears the output.
    TlsWrite(in, len, [&out](const uint8_t* records, size_t n) { out.assign(records, records + n); });
}

// Passing a sink avoids a copy: it sees the provider's own block. The pointer is valid just during
// the call, so a sink that needs the bytes later must copy them. If the sink throws, the block is
// still released.
void QmKrsec::TlsWrite(const uint8_t* in, size_t len, const std::function<void(const uint8_t*, size_t)>& sink) {
    QmLadder("QmKrsec::TlsWrite", [&] {
        // Empty input is passed as null whatever the caller's pointer was. The const_cast is there
        // because mem_blk has one pointer type for input and output.
        mem_blk in_blk{static_cast<uint32_t>(len), len == 0 ? nullptr : const_cast<uint8_t*>(in)};
        OutBlock out_blk(*this);
        uint32_t status = Entry<TlsIoFn>(KRSEC_E_TlsSessionWrite)(crypto_context, tls_session, &in_blk, &out_blk.blk);
        // The error record is made only for a failure: this runs for every slice.
        if (status != 0) {
            QmErr err = TlsErr("Ошибка зашифрования данных TLS", "QmKrsec::TlsWrite");
            IfError(status, err, "Ошибка функции зашифрования данных TLS", "KRSEC_TlsSessionWrite");
        }
        // A null block is reported with length 0, whatever its length field says. The sink is
        // called even then.
        sink(out_blk.blk.data, out_blk.blk.data == nullptr ? 0 : out_blk.blk.len);
    });
}

bool QmKrsec::TlsRead(std::vector<uint8_t>& in, std::vector<uint8_t>& out, bool append) {
    if (!append) {
        // The output is replaced only when the session gives data.
        std::vector<uint8_t> plain;
        // Data is gathered in a separate vector, so when this returns false or throws, the old
        // content of the output is still there. For example, an output of 5 old bytes keeps them
        // when more input is needed, and holds just the new data after a success.
        if (!TlsRead(in.data(), in.size(), plain)) return false;
        out.swap(plain);
        return true;
    }
    return TlsRead(in.data(), in.size(), out);
}

// Decrypted bytes are added after what the output already holds. False means that the provider
// needs more input, and then the output is untouched. Other nonzero statuses throw.
bool QmKrsec::TlsRead(const uint8_t* in, size_t len, std::vector<uint8_t>& out) {
    return QmLadder("QmKrsec::TlsRead", [&] {
        mem_blk in_blk{static_cast<uint32_t>(len), len == 0 ? nullptr : const_cast<uint8_t*>(in)};
        OutBlock out_blk(*this);
        uint32_t status = Entry<TlsIoFn>(KRSEC_E_TlsSessionRead)(crypto_context, tls_session, &in_blk, &out_blk.blk);
        if (status == KRSEC_ST_NEED_MORE_DATA) return false;
        // The error record is made only for a failure: this runs for every piece.
        if (status != 0) {
            QmErr err = TlsErr("Ошибка расшифрования данных TLS", "QmKrsec::TlsRead");
            IfError(status, err, "Ошибка функции расшифрования данных TLS", "KRSEC_TlsSessionRead");
        }
        // Runs only after success, so a failed read adds nothing.
        copy_mem_blk_add_to_data(out_blk.blk, out);
        return true;
    });
}

void QmKrsec::TlsShutdown(std::vector<uint8_t>& out) {
    QmLadder("QmKrsec::TlsShutdown", [&] {
        // The output is emptied first, so with no session or no shutdown entry the caller gets an
        // empty message and no error.
        out.clear();
        if (tls_session == nullptr || tls_shutdown_entry == nullptr) return;
        using TlsShutdownFn = uint32_t (*)(void*, void*, mem_blk*);
        OutBlock out_blk(*this);
        // The session pointer stays set: this call only produces the closing bytes, and TlsDestroy
        // is still needed afterwards.
        uint32_t status = reinterpret_cast<TlsShutdownFn>(tls_shutdown_entry)(crypto_context, tls_session, &out_blk.blk);
        if (status != 0) {
            QmErr err = TlsErr("Ошибка завершения TLS сессии", "QmKrsec::TlsShutdown");
            IfError(status, err, "Ошибка функции завершения TLS сессии", "KRSEC_TlsSessionShutdown");
        }
        copy_mem_blk_to_data(out_blk.blk, out);
    });
}

bool QmKrsecIsPeerClosed(const QmErr& err) {
    // Both fields are tested, because the status number alone says nothing about which kind of
    // call set it.
    return err.err_code == TLS_ERR_CODE && err.uint32_param == KRSEC_ST_TLS_CLOSED;
}

void QmKrsec::TlsDestroy() {
    QmLadder("QmKrsec::TlsDestroy", [&] {
        // Without a session this is a no-op, so Clear can call it for objects that never used TLS.
        if (tls_session == nullptr) return;
        QmErr err = TlsErr("Ошибка удаления TLS контекста", "QmKrsec::TlsDestroy");
        uint32_t status = Entry<TlsDestroyFn>(KRSEC_E_TlsSessionDestroy)(crypto_context, tls_session);
        IfError(status, err, "Ошибка функции удаления TLS контекста", "KRSEC_TlsSessionDestroy");
        // Reached only on success. After a refused destroy the pointer stays set, which is why the
        // destructor drops it before releasing the context.
        tls_session = nullptr;
    });
}
