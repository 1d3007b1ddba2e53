#pragma once
// Gateway daemons for root tests: an arkemd-standin per gateway, each with a
// HOME and a profile of the test, started inside a network namespace of the
// test and stopped (or killed by the pid it wrote) at the end.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "arkem_paths.h"
#include "netns.h"
#include "process_alive.h"
#include "qm_admission.h"
#include "qm_cert_owner.h"
#include "../service/service_env.h"
#include "test_pki.h"

namespace gwdaemon {

using Clock = std::chrono::steady_clock;
const std::string kStandin = ARKEM_BUILD_DIR "/service/arkemd-standin";

template <class Pred>
bool WaitUntil(Pred pred, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (pred()) return true;
        usleep(50000);
    }
    return pred();
}

// Alive until its last thread has let go of its claims' locks.
inline bool Alive(pid_t pid) { return ProcessAlive(pid); }

inline std::string Subject(const char* which) {
    const std::string der = TestHome() + "/" + which + ".der";
    TestNetns::Sh("openssl x509 -in '" + TestPki() + "/" + which + "/cert.pem' -outform DER -out '" + der + "'");
    std::string bytes = ReadText(der);
    return get_subject_from_der_cert(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

inline QmListAdrs Net(const char* net) {
    QmListAdrs a;
    a.net = net;
    return a;
}
inline QmListAdrs Ip(const char* ip) {
    QmListAdrs a;
    a.ip = ip;
    return a;
}

inline QmDev TunRouter(const char* internal, const char* device, const char* behind, const char* tun_address) {
    QmDev d;
    d.internal_device = internal;
    d.device = device;
    d.is_router = true;
    d.list_adrs = {Net(behind)};
    d.list_virtual = {Ip(tun_address)};
    return d;
}

// One gateway daemon in its namespace, with a HOME of its own.
struct Gateway {
    Gateway(const TestNetns& ns, const std::string& tag, QmProfile p)
        : ns(ns), home(MakeTempDir(tag.c_str())), profile(std::move(p)) {
        profile.profile_config.log_catalog = home + "/log";
        Write();
        paths = PathsOf(home, profile);
    }
    ~Gateway() {
        const pid_t pid = Pid();
        if (Alive(pid)) kill(pid, SIGKILL);
    }
    void Write() {
        const std::string saved = getenv("HOME");
        setenv("HOME", home.c_str(), 1);
        WriteProfiles({profile});
        setenv("HOME", saved.c_str(), 1);
    }
    // A start that fails at once (a loaded machine may still hold what a
    // killed predecessor left) is tried again; its reason is in the common log.
    bool Start() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));  // a pause between tries
            if (TestNetns::Sh("ip netns exec " + ns.Name() + " env HOME='" + home + "' " + launcher + "'" +
                              kStandin + "' " + profile.id) != 0) {
                std::cerr << "start " << attempt + 1 << " failed:\n"
                          << ReadText(home + "/.korvenia/arkemd/log/arkemd.log") << std::endl;
                continue;
            }
            return WaitUntil([&] { return Alive(Pid()); }, 30);
        }
        return false;
    }
    pid_t Pid() const {
        std::string text = ReadText(paths.pid);
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
    // STOP, then the seconds until the process has gone.
    double Stop() {
        const pid_t pid = Pid();
        const auto t0 = Clock::now();
        WriteWord(paths.in, "STOP");
        EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, 30));
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    void Kill() {
        const pid_t pid = Pid();
        kill(pid, SIGKILL);
        WaitUntil([&] { return !Alive(pid); }, 30);
        std::remove(paths.pid.c_str());
    }
    std::string Log() const { return ReadText(paths.log); }
    std::string Report() const { return ReadText(paths.report); }

    const TestNetns& ns;
    std::string home;
    QmProfile profile;
    ServicePaths paths;
    // A command (with its trailing space) the daemon is started through:
    // "prlimit --nofile=N:N " starts it under a descriptor limit of N.
    std::string launcher;
};

}  // namespace gwdaemon
