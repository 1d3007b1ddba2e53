// QmSocket: the name look-up, a wait like any other. The resolver waits as
// long as its own settings say (time-out x attempts x servers: minutes with
// a few servers that drop packets) and nothing can cut it short, so it runs
// on a helper thread of its own, and the caller waits for the helper's
// notice (an eventfd) in slices of at most QMSK_STOP_LOOK. However a slice
// ends (the notice, its time, a signal), the caller then looks at the clock
// against the look-up's bound, the connect's own (the output timeout, from
// the start), and at the stop request, the step hook and the deadlines
// (AfterStep), as every stepped call does.
//
// A look-up given up on (STOP, the bound) leaves its helper to the resolver:
// the helper shares the request with its caller and the last of the two to
// let go frees it, so nothing the resolver still writes into goes away under
// it, at the process's end included. A helper is held until the resolver
// returns, however long after its caller gave up: at most
// QMSK_LOOKUP_HELPERS are held at once, and a look-up beyond them is refused
// at once instead of piling up threads behind a resolver that never answers.

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "qm_socket.h"

namespace {

// The helpers held now, waited for or given up on.
std::atomic<size_t> g_lookup_helpers{0};

// One look-up, shared by its caller and its helper.
struct Lookup {
    explicit Lookup(const std::string& host) : name(host) {}
    ~Lookup() {
        if (result != nullptr) freeaddrinfo(result);
        if (notice >= 0) close(notice);
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    const std::string name;
    int notice = -1;  // readable once the resolver has returned
    // Set after rc and result, which are read only once it is.
    std::atomic<bool> done{false};
    int rc = EAI_SYSTEM;
    struct addrinfo* result = nullptr;
};

// The look-up's failure, as getaddrinfo reports it.
[[noreturn]] void ThrowLookupError(QmErr& err, int rc) {
    err.mess_2 = "Ошибка функции получения списка IP адресов";
    err.func_2 = "getaddrinfo";
    err.err_code = rc;
    err.err_description = gai_strerror(rc);
    throw err;
}

// A failure of the look-up's own machinery, with its errno.
[[noreturn]] void ThrowHelperError(QmErr& err, const char* mess, const char* func, int e) {
    err.mess_2 = mess;
    err.func_2 = func;
    err.SetErrno(e);
    throw err;
}

// A slot of a helper, taken if one is free; given back unless handed to
// the helper, which gives it back itself.
struct HelperSlot {
    HelperSlot() {
        size_t held = g_lookup_helpers.load();
        do {
            if (held >= QMSK_LOOKUP_HELPERS) return;
        } while (!g_lookup_helpers.compare_exchange_weak(held, held + 1));
        taken = true;
    }
    ~HelperSlot() {
        if (taken) g_lookup_helpers.fetch_sub(1);
    }
    HelperSlot(const HelperSlot&) = delete;
    HelperSlot& operator=(const HelperSlot&) = delete;
    bool taken = false;
};

// Every signal blocked for the scope: a thread started meanwhile takes none,
// so the process's handlers run on its own threads, never on a helper.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_old);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t m_old;
};

// The helper: asks the resolver, tells the caller (if it still waits), and
// gives back its slot once the look-up is freed or left to the caller.
void RunLookup(std::shared_ptr<Lookup> l) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    l->rc = getaddrinfo(l->name.c_str(), nullptr, &hints, &l->result);
    l->done.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // An eventfd counter written once cannot be full.
    [[maybe_unused]] const ssize_t told = write(l->notice, &one, sizeof(one));
    l.reset();
    g_lookup_helpers.fetch_sub(1);
}

// Starts the look-up on a helper of its own, or refuses it when all helpers
// are held.
std::shared_ptr<Lookup> StartLookup(QmErr& err, const std::string& host) {
    HelperSlot slot;
    if (!slot.taken) {
        err.mess_2 = "Слишком много незавершённых поисков IP адресов";
        err.func_2 = "QMSK_LOOKUP_HELPERS";
        err.uint32_param = static_cast<uint32_t>(QMSK_LOOKUP_HELPERS);
        throw err;
    }
    auto l = std::make_shared<Lookup>(host);
    l->notice = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->notice < 0) ThrowHelperError(err, "Ошибка создания уведомления о поиске IP адресов", "eventfd", errno);
    try {
        AllSignalsBlocked quiet;
        std::thread(RunLookup, l).detach();
    } catch (const std::system_error& x) {
        ThrowHelperError(err, "Ошибка запуска потока поиска IP адресов", "pthread_create", x.code().value());
    }
    slot.taken = false;
    return l;
}

// Waits for the look-up in slices until its bound (the output timeout, at
// least a slice), past which it fails as a resolver that gave up does. A
// signal ends a slice early and it counts all the same: the bound is the
// clock's. The resolver's own failure is thrown as it reports it.
void WaitLookup(QmSocket& s, QmErr& err, const Lookup& l) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(std::max(s.m_output_timeout, QMSK_STOP_LOOK));
    while (!l.done.load(std::memory_order_acquire)) {
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) ThrowLookupError(err, EAI_AGAIN);
        const auto slice = std::min<Clock::duration>(left, std::chrono::seconds(QMSK_STOP_LOOK));
        struct pollfd p {
            l.notice, POLLIN, 0
        };
        const int millis = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        if (poll(&p, 1, millis) < 0) {
            const int e = errno;
            if (e != EINTR) ThrowHelperError(err, "Ошибка ожидания результата поиска IP адресов", "poll", e);
        }
        if (l.done.load(std::memory_order_acquire)) break;
        s.AfterStep(true);
    }
    if (l.rc != 0) ThrowLookupError(err, l.rc);
}

}  // namespace

void QmSocket::GetIps(const std::string& host, std::vector<std::string>& ips) {
    QmLadder("QmSocket::GetIps", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения IP адресов из доменного имени";
        err.func_1 = "QmSocket::GetIps";
        err.opt_param = host;
        std::shared_ptr<Lookup> l = StartLookup(err, host);
        ExtDebugRow("GetIps.lookup.host", host);
        WaitLookup(*this, err, *l);
        for (const struct addrinfo* it = l->result; it != nullptr; it = it->ai_next) {
            if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
            char text[INET_ADDRSTRLEN] = {0};
            const auto* in = reinterpret_cast<const struct sockaddr_in*>(it->ai_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) {
                err.mess_2 = "Ошибка функции преобразования IP адреса в строку";
                err.func_2 = "inet_ntoa";
                throw err;
            }
            ips.emplace_back(text);
        }
    });
}
