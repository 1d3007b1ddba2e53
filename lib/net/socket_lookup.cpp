// QmSocket: the name look-up, a wait like any other. The resolver waits as
// long as its own settings say (time-out x attempts x servers: minutes with
// a few servers that drop packets) and nothing inside the process can cut it
// short, so each look-up runs in a process of its own: the system's
// resolver client (ARKEM_GETENT, the same name services and resolver
// settings as the C library's), started and waited for as every waited-for
// program (QmFile::RunProgArgvAndWaitExitCode). The wait's bound is the
// connect's own (the output timeout, from the start, by the clock), and
// after every wake-up (a second, or a signal that cut it short) the stop
// request, the step hook and the deadlines are looked at (AfterStep), as
// every stepped call does. A look-up given up on (STOP, the bound) has its
// process group killed and reaped before it returns: nothing of it outlives
// its bound.

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <sstream>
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
[[noreturn]] void ThrowLookupError(QmErr& err, int rc) {
    err.mess_2 = "Ошибка функции получения списка IP адресов";
    err.func_2 = "getaddrinfo";
    err.err_code = rc;
    err.err_description = gai_strerror(rc);
    throw err;
}

// A host name as the client is given it: ASCII letters, digits, '-', '_'
// (hosts files and container networks know such names) and '.', no leading
// '-' (it would read as an option), at most kHostNameMax.
bool IsLookupName(const std::string& host) {
    if (host.empty() || host.size() > kHostNameMax || host[0] == '-') return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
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
        struct in6_addr v6 {};
        if (inet_pton(AF_INET6, word.c_str(), &v6) == 1) {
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

}  // namespace

void QmSocket::GetIps(const std::string& host, std::vector<std::string>& ips) {
    QmLadder("QmSocket::GetIps", [&] {
        QmErr err;
        err.mess_1 = "Ошибка получения IP адресов из доменного имени";
        err.func_1 = "QmSocket::GetIps";
        err.opt_param = host;
        // No name has no address, as the resolver itself answers.
        if (host.empty()) ThrowLookupError(err, EAI_NONAME);
        if (!IsLookupName(host)) {
            err.mess_2 = "Недопустимое доменное имя: разрешены латинские буквы, цифры, '-', '_' и '.', не более 253 символов";
            err.func_2 = "IsLookupName";
            throw err;
        }
        ExtDebugRow("GetIps.lookup.host", host);
        QmChildLimit limit;
        limit.bound = std::max(m_output_timeout, QMSK_STOP_LOOK);
        limit.stop = [this] {
            AfterStep(true);
            return false;
        };
        std::string answer;
        int code = 0;
        try {
            QmFile fi;
            code = fi.RunProgArgvAndWaitExitCode({ARKEM_GETENT, "ahosts", host}, false, limit, &answer, kAnswerMax);
        } catch (const QmErr& e) {
            if (e.func_2 == "bound") ThrowLookupError(err, EAI_AGAIN);
            err.mess_2 = e.mess_2;
            err.func_2 = e.func_2;
            err.err_code = e.err_code;
            err.err_description = e.err_description;
            err.ext_param = e.opt_param;
            throw err;
        }
        if (code == kNotFound) ThrowLookupError(err, EAI_NONAME);
        if (code != 0) {
            err.num_param = code;
            ThrowLookupError(err, EAI_FAIL);
        }
        std::vector<std::string> found;
        ParseAnswer(err, answer, found);
        ips.insert(ips.end(), found.begin(), found.end());
    });
}
