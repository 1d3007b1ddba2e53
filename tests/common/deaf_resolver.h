#pragma once
// A name server that never answers, for the whole test program: the program
// moves into a network namespace and a mount namespace of its own, where
// /etc/resolv.conf names 127.0.0.1:53 (a UDP socket the test holds and
// answers from only when a test asks it to, AnswerUntil), lo holds
// 192.0.2.1 besides 127.0.0.1, /etc/hosts knows only localhost and
// /etc/nsswitch.conf asks the files, then DNS. A look-up of any other name
// waits there for the resolver's own time-outs (seconds x attempts), as
// behind a resolver that drops packets. The host's namespaces are never touched: the change lives
// and dies with the test program. Root only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_env.h"

class DeafResolver {
public:
    // A name that only DNS could answer.
    static constexpr const char* kName = "lookup-stop.example";
    // The resolver's own wait for one look-up: 2 attempts of 5 seconds.
    static constexpr double kResolverSeconds = 10;

    // Enters the namespaces once per program; empty when ready, else why not.
    static const std::string& Enter() {
        static const std::string why = Setup();
        return why;
    }

    // True once a query reached the server within seconds; what came is
    // read and dropped, so the next wait sees only new queries.
    static bool QueryArrived(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{Socket(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            Drain();
            return true;
        }
        return false;
    }
    static void Drain() {
        char buf[2048];
        while (recv(Socket(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
    }

    // Answers every query that comes until done: an IPv4 question with
    // ipv4, any other with no address (as a name server that knows the
    // name but no address of that kind). Returns the queries answered.
    static int AnswerUntil(const std::atomic<bool>& done, const char* ipv4) {
        int answered = 0;
        while (!done.load()) {
            pollfd p{Socket(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(Socket(), q, sizeof(q), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            // The header, then the name as labels up to its empty one, then
            // its type and class.
            size_t at = 12;
            while (n > 12 && at < static_cast<size_t>(n) && q[at] != 0) at += q[at] + 1;
            if (n <= 12 || at + 5 > static_cast<size_t>(n)) continue;
            const size_t question_end = at + 5;
            const bool v4 = q[at + 1] == 0 && q[at + 2] == 1;
            std::string r(reinterpret_cast<const char*>(q), question_end);
            r[2] = static_cast<char>(0x81 | (q[2] & 0x01));  // an answer, recursion as asked
            r[3] = static_cast<char>(0x80);                   // recursion available, no error
            r[4] = 0, r[5] = 1;                               // the one question
            r[6] = 0, r[7] = v4 ? 1 : 0;                      // the answers
            r.replace(8, 4, std::string(4, '\0'));             // no authority, no additional records
            if (v4) {
                in_addr a{};
                inet_pton(AF_INET, ipv4, &a);
                const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                r.append(reinterpret_cast<const char*>(rr), sizeof(rr));
                r.append(reinterpret_cast<const char*>(&a), 4);
            }
            if (sendto(Socket(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len) > 0) ++answered;
        }
        return answered;
    }

private:
    static int& Socket() {
        static int fd = -1;
        return fd;
    }
    static bool Own(const std::string& text, const std::string& path, const std::string& folder) {
        const std::string mine = folder + "/" + path.substr(path.rfind('/') + 1);
        std::ofstream(mine) << text;
        return mount(mine.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    static std::string Setup() {
        if (geteuid() != 0) return "needs root (network and mount namespaces)";
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "cannot create network and mount namespaces";
        // Mounts made here stay here.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
        if (std::system("ip link set lo up >/dev/null 2>&1") != 0) return "cannot bring lo up";
        // An address besides loopback, as a host on a network has: without
        // one the resolver's client asks for no IPv4 address at all.
        if (std::system("ip addr add 192.0.2.1/32 dev lo >/dev/null 2>&1") != 0) return "cannot add an address";
        const std::string folder = MakeTempDir("resolver");
        if (!Own("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n", "/etc/resolv.conf", folder) ||
            !Own("127.0.0.1 localhost\n", "/etc/hosts", folder) ||
            !Own("hosts: files dns\n", "/etc/nsswitch.conf", folder))
            return "cannot bind the resolver's files";
        Socket() = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(53);
        if (Socket() < 0 || bind(Socket(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return "cannot hold 127.0.0.1:53";
        return "";
    }
};

// Skips the test, naming the reason, where the deaf name server cannot be had.
#define ARKEM_REQUIRE_DEAF_RESOLVER()                                     \
    do {                                                                  \
        const std::string& why = DeafResolver::Enter();                   \
        if (!why.empty()) GTEST_SKIP() << why;                            \
        DeafResolver::Drain();                                            \
    } while (0)
