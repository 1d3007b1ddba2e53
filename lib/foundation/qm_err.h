#pragma once
// The error record and the exit code of the library, and the one handler
// sequence (the ladder) that every function that can fail puts around its body.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

class QmErr {
public:
    std::string mess_1;
    std::string mess_2;
    std::string func_1;
    std::string func_2;
    std::string opt_param;
    std::string str_param;
    std::string ext_param;
    std::string ext_2_param;
    std::string ext_3_param;
    int64_t num_param = 0;
    int64_t num_2_param = 0;
    int64_t num_3_param = 0;
    uint32_t uint32_param = 0;
    uint32_t uint32_2_param = 0;
    int32_t err_code = 0;
    std::string err_description;
    bool debug_only = false;
    uint32_t crc_mess_1 = 0;
    uint32_t crc_mess_2 = 0;
    uint32_t crc_func_1 = 0;
    uint32_t crc_func_2 = 0;
    uint64_t repeat_count = 0;
    // The error of a step this one carries whole, under its own headline
    // (a handshake's, a look-up's): its lines follow this one's in the
    // record, each of its fields escaped in a log as this one's are, so its
    // lines break where they break and a peer's value in it still cannot.
    std::shared_ptr<const QmErr> nested;

    QmErr() = default;
    QmErr(const QmErr&) = default;
    QmErr(QmErr&&) noexcept = default;
    QmErr& operator=(const QmErr&) = default;
    QmErr& operator=(QmErr&&) noexcept = default;
    ~QmErr() = default;

    void Clear();

    std::string GetTextString() const;
    std::string GetSyslogString() const;
    std::string GetDebugString() const;
    std::string GetString() const;
    void Printf() const;

    // errno and its text in one step, after a failed system call.
    void SetErrno(int err);
    // Carries inner whole (a copy) as the nested error.
    void Nest(const QmErr& inner);

    static std::string Int2String(int value);
    static std::string Uint32String(uint32_t value);
    static std::string Uint64String(uint64_t value);

    bool RepeatCompare(QmErr other) const;
};

class QmExit {
public:
    explicit QmExit(int32_t code) : m_code(code) {}
    int32_t GetCode() const { return m_code; }

private:
    int32_t m_code;
};

// The headlines that the ladder gives to errors it did not raise itself.
inline constexpr const char* QM_ERR_STD_HEADLINE = "Исключение библиотеки STD";
inline constexpr const char* QM_ERR_ANY_HEADLINE = "Любое исключение";

// Builds the ladder's own errors (handlers 3 and 4).
QmErr QmErrFromStd(const char* qualified_name, const std::exception& e);
QmErr QmErrFromAny(const char* qualified_name);

// The exception ladder. Usage:
//     return QmLadder("QmFile::ReadFile", [&] { QmErr err; ...; return x; });
// A QmErr passes as an unchanged copy, a QmExit with its code, a standard
// exception becomes "Исключение библиотеки STD" and anything else
// "Любое исключение", both naming the qualified function.
template <class Body>
decltype(auto) QmLadder(const char* qualified_name, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const QmErr& e) {
        throw QmErr(e);
    } catch (const QmExit& e) {
        throw QmExit(e.GetCode());
    } catch (const std::exception& e) {
        throw QmErrFromStd(qualified_name, e);
    } catch (...) {
        throw QmErrFromAny(qualified_name);
    }
}
