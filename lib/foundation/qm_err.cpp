/*
 * Renders an error record as headline text, a one-line syslog form, debug lines or a labelled dump
 * on stdout, and builds records from caught exceptions. Fields that are empty or zero are left out
 * of the multi-line forms. A nested error is rendered after its carrier's own fields by the same
 * methods, so a chain of them unfolds from the outermost inwards.
 */
#include "qm_err.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Assigning a fresh record also resets the crc fields and repeat_count and lets go of the nested
// error.
void QmErr::Clear() { *this = QmErr(); }

std::string QmErr::GetTextString() const {
    std::string out;
    if (!mess_1.empty()) out += mess_1 + "\n";
    if (!mess_2.empty()) out += mess_2 + "\n";
    return out;
}

std::string QmErr::GetSyslogString() const {
    if (mess_1.empty()) return mess_2;
    return mess_1 + " " + mess_2;
}

std::string QmErr::GetDebugString() const {
    std::string out;
    auto text = [&out](const std::string& s) {
        if (!s.empty()) out += s + "\n";
    };
    text(func_1);
    text(func_2);
    text(str_param);
    text(opt_param);
    text(ext_param);
    text(ext_2_param);
    text(ext_3_param);
    // Zero stands for not set, so a parameter whose real value is 0 leaves no line.
    for (int64_t n : {num_param, num_2_param, num_3_param})
        if (n != 0) out += Uint64String(static_cast<uint64_t>(n)) + "\n";
    for (uint32_t n : {uint32_param, uint32_2_param})
        if (n != 0) out += Uint32String(n) + "\n";
    if (err_code != 0) out += Int2String(err_code) + "\n";
    text(err_description);
    // GetString rather than GetDebugString, so that the nested error's headlines appear too.
    if (nested) out += nested->GetString();
    return out;
}

std::string QmErr::GetString() const { return GetTextString() + GetDebugString(); }

void QmErr::Printf() const {
    // The value goes in as an argument, not as the format, so a percent sign in it prints as it
    // is.
    auto text = [](const char* fmt, const std::string& s) {
        if (!s.empty()) std::printf(fmt, s.c_str());
    };
    text("err.mess_1 = %s\n", mess_1);
    text("err.mess_2 = %s\n", mess_2);
    text("err.func_1 = %s\n", func_1);
    text("err.func_2 = %s\n", func_2);
    text("err.str_param = %s\n", str_param);
    text("err.opt_param = %s\n", opt_param);
    text("err.ext_param = %s\n", ext_param);
    text("err.ext_2_param = %s\n", ext_2_param);
    text("err.ext_3_param = %s\n", ext_3_param);
    if (num_param) std::printf("err.num_param = %" PRId64 "\n", num_param);
    if (num_2_param) std::printf("err.num_2_param = %" PRId64 "\n", num_2_param);
    if (num_3_param) std::printf("err.num_3_param = %" PRId64 "\n", num_3_param);
    if (uint32_param) std::printf("err.uint32_param = %u\n", uint32_param);
    if (uint32_2_param) std::printf("err.uint32_2_param = %u\n", uint32_2_param);
    if (err_code) std::printf("err.err_code = %d [0x%08X]\n", err_code, static_cast<uint32_t>(err_code));
    text("err.err_description = %s\n", err_description);
    if (nested) {
        std::printf("err.nested:\n");
        nested->Printf();
    }
}

void QmErr::SetErrno(int err) {
    err_code = err;
    // Workers of the service fail in parallel: the reentrant form keeps one
    // thread's text from being overwritten by another's.
    char buf[256];
    // The returned pointer is used because this form of strerror_r may return a fixed text and
    // leave buf unfilled.
    err_description = strerror_r(err, buf, sizeof buf);
}

// The copy is complete before the old nested error is replaced, so nesting a record in itself
// makes no cycle. Copies of this record share the one constant inner record.
void QmErr::Nest(const QmErr& inner) { nested = std::make_shared<const QmErr>(inner); }

std::string QmErr::Int2String(int value) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%d", value);
    return buf;
}

std::string QmErr::Uint32String(uint32_t value) {
    char buf[128];
    // Shows the same 32 bits as a signed number and in hex: 0xFFFFFFFE gives "-2 [0xFFFFFFFE]".
    std::snprintf(buf, sizeof buf, "%d [0x%08X]", static_cast<int32_t>(value), value);
    return buf;
}

std::string QmErr::Uint64String(uint64_t value) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%" PRIu64, value);
    return buf;
}

// Headlines and functions are compared only by their crc fields, which must be filled on both
// sides first: left at 0 they match whatever the texts say. Numbers, err_code and the description
// do not count, so records differing only there are repeats.
bool QmErr::RepeatCompare(QmErr other) const {
    return crc_mess_1 == other.crc_mess_1 && crc_mess_2 == other.crc_mess_2 &&
           crc_func_1 == other.crc_func_1 && crc_func_2 == other.crc_func_2 &&
           opt_param == other.opt_param && str_param == other.str_param &&
           ext_param == other.ext_param && ext_2_param == other.ext_2_param &&
           ext_3_param == other.ext_3_param;
}

QmErr QmErrFromStd(const char* qualified_name, const std::exception& e) {
    QmErr err;
    err.func_1 = qualified_name;
    err.mess_1 = QM_ERR_STD_HEADLINE;
    err.err_description = e.what();
    return err;
}

QmErr QmErrFromAny(const char* qualified_name) {
    QmErr err;
    err.func_1 = qualified_name;
    err.mess_1 = QM_ERR_ANY_HEADLINE;
    return err;
}
