// QmSocket: the name look-up, a wait like any other. The resolver waits as
// long as its own settings say (time-out x attempts x servers: minutes with
// a few servers that drop packets), so the look-up runs asynchronously
// (getaddrinfo_a) and the caller waits for it in slices of QMSK_STOP_LOOK,
// after each of which the stop request, the step hook and the deadlines are
// looked at (AfterStep), as every stepped call does; the look-up's own bound
// is the connect's, the output timeout. A look-up given up on (STOP, the
// bound) is withdrawn when the resolver has not started it; one it is still
// working on is set aside with its name and hints, which the resolver's
// helper thread still reads and writes, and freed by a later look-up once
// the resolver is done with it. What is set aside is never freed at the
// process's end: a helper may still write into it while the process exits.

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "qm_socket.h"

namespace {

// One request of getaddrinfo_a with everything it points at.
struct Lookup {
    explicit Lookup(const std::string& host) : name(host) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        request.ar_name = name.c_str();
        request.ar_request = &hints;
    }
    ~Lookup() {
        if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    bool Done() const { return gai_error(const_cast<struct gaicb*>(&request)) != EAI_INPROGRESS; }

    std::string name;
    struct addrinfo hints {};
    struct gaicb request {};
};

// Look-ups given up on that the resolver still works on. Made once and never
// destroyed (see above).
std::mutex g_aside_mutex;
std::vector<Lookup*>& Aside() {
    static auto* aside = new std::vector<Lookup*>;
    return *aside;
}

// Frees what the resolver has finished with.
void SweepAside() {
    std::lock_guard<std::mutex> lock(g_aside_mutex);
    std::vector<Lookup*>& aside = Aside();
    auto done = std::stable_partition(aside.begin(), aside.end(), [](const Lookup* l) { return !l->Done(); });
    for (auto it = done; it != aside.end(); ++it) delete *it;
    aside.erase(done, aside.end());
}

// A look-up the caller no longer waits for: withdrawn or finished, it goes
// now; started, it is set aside until the resolver is done with it.
struct GiveUp {
    void operator()(Lookup* l) const {
        const int rc = gai_cancel(&l->request);
        if (rc == EAI_CANCELED || rc == EAI_ALLDONE || l->Done()) {
            delete l;
            return;
        }
        std::lock_guard<std::mutex> lock(g_aside_mutex);
        Aside().push_back(l);
    }
};
using LookupPtr = std::unique_ptr<Lookup, GiveUp>;

// The look-up's failure, as getaddrinfo reports it.
[[noreturn]] void ThrowLookupError(QmErr& err, int rc) {
    err.mess_2 = "Ошибка функции получения списка IP адресов";
    err.func_2 = "getaddrinfo";
    err.err_code = rc;
    err.err_description = gai_strerror(rc);
    throw err;
}

// Waits for the look-up in slices, looking at what every stepped wait looks
// at after each (AfterStep: STOP, the hook, the deadlines); past the bound
// (the output timeout, at least a slice) it fails as a resolver that gave
// up does. The resolver's own failure is thrown as it reports it.
void WaitLookup(QmSocket& s, QmErr& err, Lookup& l) {
    const struct gaicb* list[1] = {&l.request};
    for (uint32_t left = std::max(s.m_output_timeout, QMSK_STOP_LOOK); !l.Done();) {
        if (left == 0) ThrowLookupError(err, EAI_AGAIN);
        const uint32_t slice = std::min(left, QMSK_STOP_LOOK);
        struct timespec wait {
            static_cast<time_t>(slice), 0
        };
        const int rc = gai_suspend(list, 1, &wait);
        if (rc == EAI_INTR) continue;
        if (rc == 0 || l.Done()) break;
        left -= slice;
        s.AfterStep(true);
    }
    const int rc = gai_error(&l.request);
    if (rc != 0) ThrowLookupError(err, rc);
}

}  // namespace

void QmSocket::GetIps(const std::string& host, std::vector<std::string>& ips) {
    QmLadder("QmSocket::GetIps", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения IP адресов из доменного имени";
        err.func_1 = "QmSocket::GetIps";
        err.opt_param = host;
        SweepAside();
        LookupPtr l(new Lookup(host));
        struct gaicb* list[1] = {&l->request};
        const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
        if (rc != 0) ThrowLookupError(err, rc);
        ExtDebugRow("GetIps.getaddrinfo_a.host", host);
        WaitLookup(*this, err, *l);
        for (const struct addrinfo* it = l->request.ar_result; it != nullptr; it = it->ai_next) {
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
