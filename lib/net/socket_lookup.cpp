// QmSocket: the name look-up, a wait like any other. The resolver waits as
// long as its own settings say (time-out x attempts x servers: minutes with
// a few servers that drop packets) and nothing inside the process can cut it
// short, so a look-up runs in a process of its own: the system's resolver
// client (ARKEM_GETENT, the same name services and resolver settings as the
// C library's), started and waited for as every waited-for program
// (QmFile::RunProgArgvAndWaitExitCode). The wait's bound is the connect's
// own (the output timeout, from the start, by the clock), and after every
// wake-up (a second at most) the stop request, the step hook and the
// deadlines are looked at (AfterStep), as every stepped call does.
//
// Every start of that process copies the whole service, and a client relay
// looks up its onward name for every connection it accepts: a flood of
// connections behind a slow name server would be a flood of copies, each
// with its pipes and watcher. So look-ups of one name share one run of the
// client at a time, however many wait for it (LookupRegistry): the run is
// made on a thread of the registry, never on a caller's, so a caller that
// gives up (STOP, its bound) returns at once while the others wait on; the
// run is killed and reaped within a tenth of a second once no caller waits
// any more.
// Nothing is kept after a run: the next look-up asks afresh.

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "arkem_paths.h"
#include "qm_file.h"
#include "qm_socket.h"

namespace {

// The longest name a look-up takes, as DNS spells it in text.
constexpr size_t kHostNameMax = 253;
// The client's answer for a name of a few hundred addresses fits many
// times over; more is no answer to a look-up.
constexpr size_t kAnswerMax = 64 * 1024;
// The client's exit code for a name it found no address for.
constexpr int kNotFound = 2;

// The look-up's failure, as the C library's resolver reports it.
QmErr LookupError(QmErr err, int rc) {
    err.mess_2 = "Ошибка функции получения списка IP адресов";
    err.func_2 = "getaddrinfo";
    err.err_code = rc;
    err.err_description = gai_strerror(rc);
    return err;
}
[[noreturn]] void ThrowLookupError(QmErr& err, int rc) { throw LookupError(err, rc); }

// A failure on the way (the start of the client, its output, a deadline
// of the caller's), told as the look-up's own.
QmErr LookupErrorFrom(QmErr err, const QmErr& e) {
    err.mess_2 = e.mess_2;
    err.func_2 = e.func_2;
    err.err_code = e.err_code;
    err.err_description = e.err_description;
    err.ext_param = e.opt_param;
    return err;
}

// A name as the client is given it, an argument of its own (no shell reads
// it): no leading '-' (it would read as an option), no control character (a
// NUL would cut the argument short, and a record or the client's answer
// would show the others as something else), at most kHostNameMax (a name
// longer than DNS spells is none). Anything else is the resolver's to judge.
bool IsLookupName(const std::string& host) {
    if (host.empty() || host.size() > kHostNameMax || host[0] == '-') return false;
    return std::none_of(host.begin(), host.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// An IPv6 address written out (::1): the C library's look-up of a stream
// socket answers it with that address alone, asking nobody, so it has no
// IPv4 address, but for an IPv4 address mapped into IPv6
// (::ffff:10.1.2.3), which is that IPv4 address (mapped receives it, else
// it is left empty). The client is not asked: it looks up only the
// families the host has addresses of besides loopback, and would call ::1
// unknown on a host with IPv4 alone.
bool IsIPv6Literal(const std::string& host, std::string& mapped) {
    struct in6_addr v6 {};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    mapped.clear();
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return true;
    struct in_addr v4 {};
    std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &v4, text, sizeof(text)) != nullptr) mapped = text;
    return true;
}

// The IPv4 addresses of the client's answer ("ADDR  STREAM name" and the
// like, a line per address and kind of socket), each once, in the answer's
// order. It asks for every family, as the C library's look-up of a stream
// socket does (asked for IPv4 alone, it finds nothing on a host with no
// IPv4 address but loopback, not even localhost): IPv6 lines are passed
// over.
void ParseAnswer(QmErr& err, const std::string& answer, std::vector<std::string>& found) {
    std::istringstream lines(answer);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string word = line.substr(0, line.find_first_of(" \t"));
        if (word.empty()) continue;
        struct in_addr addr {};
        char text[INET_ADDRSTRLEN] = {0};
        // An IPv4 address the client maps into IPv6 (a host whose only
        // address besides loopback is IPv6) is that IPv4 address.
        // A link-local address carries its zone ("fe80::1%1"): still IPv6.
        struct in6_addr v6 {};
        if (inet_pton(AF_INET6, word.substr(0, word.find('%')).c_str(), &v6) == 1) {
            if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
            std::memcpy(&addr, &v6.s6_addr[12], sizeof(addr));
            if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) continue;
            if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
            continue;
        }
        if (inet_pton(AF_INET, word.c_str(), &addr) != 1 || inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) {
            err.mess_2 = "Ответ программы поиска IP адресов не разобран";
            err.func_2 = "inet_pton";
            err.ext_param = line;
            throw err;
        }
        if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
    }
}

using LookupClock = std::chrono::steady_clock;

// What one run of the resolver's client came to, handed to every caller
// that waited for it as a value: the addresses found, or the error each of
// them throws, or cut short (its bound passed, nobody waited any more, the
// process is ending) with nothing learnt, so that a caller with time left
// asks again.
struct LookupOutcome {
    enum Kind { kRunning, kFound, kFailed, kCut } kind = kRunning;
    std::vector<std::string> ips;
    QmErr err;
};

// One run of the client for a name and the callers waiting for it.
struct LookupRun {
    std::string host;
    QmErr err;  // the look-up's error as its callers start it
    size_t waiting = 0;
    LookupClock::time_point latest;  // the latest deadline of those that joined
    LookupOutcome outcome;
};

// The client asked once for host within limit, on the registry's thread.
LookupOutcome ResolveOnce(const LookupRun& run, const QmChildLimit& limit) {
    LookupOutcome out;
    QmErr err = run.err;
    std::string answer;
    int code = 0;
    try {
        QmFile fi;
        code = fi.RunProgArgvAndWaitExitCode({ARKEM_GETENT, "ahosts", run.host}, false, limit, &answer, kAnswerMax);
    } catch (const QmExit&) {
        out.kind = LookupOutcome::kCut;
        return out;
    } catch (const QmErr& e) {
        if (e.func_2 == "bound") {
            out.kind = LookupOutcome::kCut;
            return out;
        }
        out.kind = LookupOutcome::kFailed;
        out.err = LookupErrorFrom(err, e);
        return out;
    }
    out.kind = LookupOutcome::kFailed;
    if (code == kNotFound) {
        out.err = LookupError(err, EAI_NONAME);
    } else if (code != 0) {
        err.num_param = code;
        out.err = LookupError(err, EAI_FAIL);
    } else {
        try {
            ParseAnswer(err, answer, out.ips);
            out.kind = LookupOutcome::kFound;
        } catch (const QmErr& e) {
            out.err = e;
        }
    }
    return out;
}

// The runs of the client under way, one per name, and the threads that
// make them. The registry lives as long as the process (never destroyed: a
// run may still be ending while static objects go); at the process's end
// it is closed, so every run ends within a second and is joined.
class LookupRegistry {
public:
    static LookupRegistry& Get() {
        static LookupRegistry* const registry = new LookupRegistry;
        return *registry;
    }

    // The run of host under way, or a new one: the caller, whose deadline
    // is given, waits for it until it leaves.
    std::shared_ptr<LookupRun> Join(const QmErr& err, const std::string& host, LookupClock::time_point deadline) {
        JoinFinished();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<LookupRun> run = m_runs[host];
        if (run == nullptr) {
            run = std::make_shared<LookupRun>();
            run->host = host;
            run->err = err;
            run->latest = deadline;
            if (m_closing) {
                // The process is ending: nothing new starts.
                m_runs.erase(host);
                run->outcome.kind = LookupOutcome::kFailed;
                run->outcome.err = LookupError(err, EAI_AGAIN);
            } else {
                Start(run);
            }
        }
        run->latest = std::max(run->latest, deadline);
        ++run->waiting;
        return run;
    }

    void Leave(const std::shared_ptr<LookupRun>& run) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --run->waiting;
    }

    // Waits for the run's end until `until`: true once it has ended.
    bool Await(const std::shared_ptr<LookupRun>& run, LookupClock::time_point until) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_until(lock, until, [&] { return run->outcome.kind != LookupOutcome::kRunning; });
    }

private:
    // A thread of the registry, marked once its run has ended.
    struct Worker {
        std::thread thread;
        bool finished = false;
    };
    // A run sees that it is to end within a second and is killed and
    // reaped then; more than that is a run stuck past recall, left to the
    // process's end.
    static constexpr std::chrono::seconds kCloseWait{5};
    // How often a run looks whether anyone still waits for it.
    static constexpr uint32_t kRunLookMs = 100;

    // Under the lock. A thread that cannot start fails the caller, as a
    // look-up that cannot start its process does.
    void Start(const std::shared_ptr<LookupRun>& run) {
        m_runs[run->host] = run;
        m_workers.emplace_back();
        const auto worker = std::prev(m_workers.end());
        try {
            worker->thread = std::thread([this, run, worker] { Run(run, worker); });
        } catch (...) {
            m_workers.erase(worker);
            m_runs.erase(run->host);
            throw;
        }
    }

    void Run(const std::shared_ptr<LookupRun>& run, std::list<Worker>::iterator worker) {
        QmChildLimit limit;
        {
            // The longest bound of those waiting when the run starts; one
            // who joins later with more time left asks again when it is cut.
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto left = std::chrono::ceil<std::chrono::seconds>(run->latest - LookupClock::now()).count();
            limit.bound = static_cast<uint32_t>(std::max<int64_t>(left, QMSK_STOP_LOOK));
        }
        // A run nobody waits for any more ends at once, not a second later:
        // a STOP of the service waits for it at the process's end.
        limit.look_ms = kRunLookMs;
        limit.stop = [this, run] {
            // Looked at first once the client's environment is made: the
            // static objects that takes are there before the close is
            // registered, so they are destroyed after it.
            std::call_once(m_close_registered, [] { std::atexit([] { Get().Close(); }); });
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_closing || run->waiting == 0;
        };
        LookupOutcome out;
        try {
            out = ResolveOnce(*run, limit);
        } catch (const std::exception& e) {
            out.kind = LookupOutcome::kFailed;
            out.err = QmErrFromStd("QmSocket::GetIps", e);
        } catch (...) {
            out.kind = LookupOutcome::kFailed;
            out.err = QmErrFromAny("QmSocket::GetIps");
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        run->outcome = std::move(out);
        const auto it = m_runs.find(run->host);
        if (it != m_runs.end() && it->second == run) m_runs.erase(it);
        worker->finished = true;
        m_changed.notify_all();
    }

    // Joins the threads whose runs have ended (they are on their way out).
    void JoinFinished() {
        std::list<Worker> finished;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_workers.begin(); it != m_workers.end();) {
                const auto next = std::next(it);
                if (it->finished) finished.splice(finished.end(), m_workers, it);
                it = next;
            }
        }
        for (Worker& w : finished) w.thread.join();
    }

    // At the process's end: every run is told to end and joined, within
    // kCloseWait.
    void Close() {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_closing = true;
            m_changed.wait_for(lock, kCloseWait, [&] {
                return std::all_of(m_workers.begin(), m_workers.end(), [](const Worker& w) { return w.finished; });
            });
        }
        JoinFinished();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<LookupRun>> m_runs;
    std::list<Worker> m_workers;
    bool m_closing = false;
    std::once_flag m_close_registered;
};

// A caller's place among those waiting for a run: it leaves when it goes,
// whatever ends its wait.
class LookupTicket {
public:
    LookupTicket(const QmErr& err, const std::string& host, LookupClock::time_point deadline)
        : m_run(LookupRegistry::Get().Join(err, host, deadline)) {}
    ~LookupTicket() { LookupRegistry::Get().Leave(m_run); }
    LookupTicket(const LookupTicket&) = delete;
    LookupTicket& operator=(const LookupTicket&) = delete;
    bool Await(LookupClock::time_point until) { return LookupRegistry::Get().Await(m_run, until); }
    const LookupOutcome& Outcome() const { return m_run->outcome; }

private:
    std::shared_ptr<LookupRun> m_run;
};

}  // namespace

void QmSocket::GetIps(const std::string& host, std::vector<std::string>& ips) {
    QmLadder("QmSocket::GetIps", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения IP адресов из доменного имени";
        err.func_1 = "QmSocket::GetIps";
        // The name may be a peer's (the gateway's device message): the
        // record shows as much of it as of any value a peer chose.
        err.opt_param = qm_peer_shown(host);
        // No name has no address, as the resolver itself answers.
        if (host.empty()) ThrowLookupError(err, EAI_NONAME);
        if (!IsLookupName(host)) {
            err.mess_2 = "Недопустимое доменное имя: начинается с '-', содержит управляющие символы или длиннее 253 символов";
            err.func_2 = "IsLookupName";
            throw err;
        }
        ExtDebugRow("GetIps.lookup.host", qm_peer_shown(host));
        if (std::string mapped; IsIPv6Literal(host, mapped)) {
            if (!mapped.empty()) ips.push_back(mapped);
            return;
        }
        const auto deadline = LookupClock::now() + std::chrono::seconds(std::max(m_output_timeout, QMSK_STOP_LOOK));
        // What the caller's own waits throw ends its look-up as it did when
        // the look-up waited for the client itself; a STOP already there
        // joins nothing.
        const auto after_step = [&] {
            try {
                AfterStep(true);
            } catch (const QmErr& e) {
                throw LookupErrorFrom(err, e);
            }
        };
        after_step();
        for (;;) {
            LookupTicket ticket(err, host, deadline);
            while (!ticket.Await(std::min(deadline, LookupClock::now() + std::chrono::seconds(QMSK_STOP_LOOK)))) {
                after_step();
                if (LookupClock::now() >= deadline) ThrowLookupError(err, EAI_AGAIN);
            }
            const LookupOutcome& out = ticket.Outcome();
            if (out.kind == LookupOutcome::kFound) {
                ips.insert(ips.end(), out.ips.begin(), out.ips.end());
                return;
            }
            if (out.kind == LookupOutcome::kFailed) throw out.err;
            // Cut short with time left: the next run, which this caller
            // starts or joins; each run is a process's start at least.
            if (LookupClock::now() >= deadline) ThrowLookupError(err, EAI_AGAIN);
        }
    });
}
