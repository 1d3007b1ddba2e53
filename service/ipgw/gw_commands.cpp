// The runner of the IP gateway's host commands (ip, iptables, sysctl) and
// one wrapper per command. Every change is one run of a tool, judged by its
// exit code. Values that a peer sends reach these commands, so each wrapper
// checks the values it puts into its command, whatever was checked before.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/service_records.h"
#include "gw_host_parts.h"
#include "qm_file.h"
#include "qm_info.h"

using namespace gw_host;

// Builds the argument lists of the gateway's host commands and runs them one at a time. A wrapper
// checks its values and calls RunExtenProg, which goes through run_waiting_for_lock to the
// installed runner or, when none is set, to GwRunSystemCommand. A nonzero exit code then becomes a
// QmErr, unless the wrapper gave null texts and so gets the code back. The runner and the
// process-wide stop look are shared under one mutex and copied out before they are called, while a
// thread may put its own stop look in front with GwStopScope.
const char* const kGwTunMarker = "arkemd-gw";

namespace {

// Guards g_runner and g_stop_look; t_stop_look belongs to its thread and needs no lock.
std::mutex g_runner_mutex;
GwCommandRunner g_runner;
std::function<bool()> g_stop_look;
thread_local std::function<bool()> t_stop_look;

// The line is for errors and the log only: words are joined without quoting, and the command
// itself runs from the list.
std::string join_words(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

[[noreturn]] void fail_lock(QmErr& err, const std::vector<std::string>& command, const char* text,
                            const char* check) {
    err.mess_2 = text;
    err.func_2 = check;
    err.ext_param = join_words(command);
    err.err_code = kLockBusy;
    throw QmErr(err);
}

// Runs command. iptables waits for the firewall lock a second at a time (its
// own -w 1), tried again while the lock stays busy, with STOP looked at
// between tries, up to kGwLockBound in all: the ends of both are failures to
// run the command, ignored or not, so that what it was to undo stays
// recorded.
int run_waiting_for_lock(QmErr& err, const std::vector<std::string>& command) {
    GwCommandRunner runner;
    {
        // The copy lets the mutex go before the command runs, so a wait of many seconds blocks
        // neither SetGwCommandRunner nor GwStopSeen, which takes the same mutex. A runner replaced
        // meanwhile takes effect from the next command.
        std::lock_guard<std::mutex> lock(g_runner_mutex);
        runner = g_runner;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        const auto tried = Clock::now();
        const int code = runner ? runner(command) : GwRunSystemCommand(command);
        // The busy code has its meaning for iptables alone; from another tool the same number is
        // an ordinary exit code and goes back to the caller.
        if (command.empty() || command[0] != "iptables" || code != kLockBusy) return code;
        // A try that came back at once (a tool that did not wait) waits the
        // rest of its second here.
        do {
            // The body runs at least once, so STOP and the bound are looked at even after a try
            // that used its full second. A try that came back after 300 ms is followed by pauses
            // of 100 ms until about a second has passed since it began.
            if (GwStopSeen())
                fail_lock(err, command, "Ожидание блокировки iptables прервано сигналом остановки", "IsSignal");
            if (Clock::now() - start >= std::chrono::seconds(kGwLockBound))
                fail_lock(err, command, "Блокировку iptables удерживает другая программа", "iptables -w");
            if (Clock::now() - tried < std::chrono::seconds(1))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (Clock::now() - tried < std::chrono::seconds(1));
    }
}

}  // namespace

namespace {
std::atomic<int> g_clean_up_bound{0};
}  // namespace

void SetGwCleanUpBound(int seconds) { g_clean_up_bound = seconds; }

// Zero, the starting value, and negative numbers both select the default kGwCleanUpBound.
int GwCleanUpBound() {
    const int bound = g_clean_up_bound;
    return bound > 0 ? bound : kGwCleanUpBound;
}

void SetGwStopLook(std::function<bool()> look) {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    g_stop_look = std::move(look);
}

// The look in force before is kept in m_outer and put back by the destructor, so scopes nest. They
// must end in reverse order and on the thread that made them, since the slot is thread-local.
GwStopScope::GwStopScope(std::function<bool()> look) : m_outer(std::move(t_stop_look)) {
    t_stop_look = std::move(look);
}

GwStopScope::~GwStopScope() { t_stop_look = std::move(m_outer); }

bool GwStopSeen() {
    // The thread's own look decides alone: when it says false, the process-wide one is not asked.
    if (t_stop_look) return t_stop_look();
    std::function<bool()> look;
    {
        // The look is called after the mutex is released, so one that itself reaches SetGwStopLook
        // does not deadlock.
        std::lock_guard<std::mutex> lock(g_runner_mutex);
        look = g_stop_look;
    }
    return look && look();
}

void SetGwCommandRunner(GwCommandRunner runner) {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    g_runner = std::move(runner);
}

int GwRunSystemCommand(const std::vector<std::string>& argv) {
    return QmLadder("GwRunSystemCommand", [&]() -> int {
        QmErr err;
        err.mess_1 = "Ошибка запуска внешней программы";
        err.func_1 = "GwRunSystemCommand";
        err.opt_param = join_words(argv);
        std::string path;
        // Only a bare name is searched for, in the four fixed folders and in their order; PATH
        // plays no part. An empty list or a name with a slash leaves path empty and ends in the
        // error below, so words[0] exists further down.
        if (!argv.empty() && argv[0].find('/') == std::string::npos) {
            for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
                std::string candidate = std::string(dir) + argv[0];
                if (access(candidate.c_str(), X_OK) == 0) {
                    path = candidate;
                    break;
                }
            }
        }
        if (path.empty()) {
            err.mess_2 = "Программа не найдена в системных каталогах";
            err.func_2 = "access";
            throw err;
        }
        std::vector<std::string> words = argv;
        words[0] = path;
        QmFile fi;
        QmChildLimit limit;
        limit.bound = kGwToolBound;
        return fi.RunProgArgvAndWaitExitCode(words, false, limit);
    });
}

// ---- the runner of one command ---------------------------------------------------------

int QmGwHost::RunExtenProg(QmErr& err, const char* text, const char* label,
                              const std::vector<std::string>& command) {
    return QmLadder("QmGwHost::RunExtenProg", [&]() -> int {
        int code = run_waiting_for_lock(err, command);
        std::string line = join_words(command);
        // Both texts are needed for a throw; with either one null the failing code is simply
        // returned.
        if (code != 0 && text != nullptr && label != nullptr) {
            err.mess_2 = text;
            // The label is appended, so whatever the caller already had in func_2 stays in front
            // of it.
            err.func_2 += std::string("RunExtenProgAndWaitExitCode(") + label + ")";
            err.ext_param = line;
            err.err_code = code;
            throw QmErr(err);
        }
        if (LogFileGlobal.GetExtDebugLog()) {
            QmInfo info;
            info.AddRow("RunExtenProg:fi.RunExtenProgAndWaitExitCode:ext_param", line);
            LogFileGlobal.PrintDebugLogFile(info, true);
        }
        return code;
    });
}

// ---- the command wrappers ------------------------------------------------------------------

void QmGwHost::IptablesForwardClear(QmErr& err) {
    // Flushing removes the chain's rules but leaves its default policy as it was.
    RunExtenProg(err, "Ошибка функции очистки таблицы переадресации", "IPTABLES_FORWARD_CLEAR",
                 {"iptables", "-w", "1", "-F", "FORWARD"});
}

void QmGwHost::IptablesForwardDrop(QmErr& err) {
    // The policy applies to packets that no rule in the chain has decided, so ACCEPT rules still
    // let their traffic through.
    RunExtenProg(err, "Ошибка функции запрешения переадресации", "IPTABLES_FORWARD_DROP",
                 {"iptables", "-w", "1", "-P", "FORWARD", "DROP"});
}

// The rule covers one direction; replies from dev_out to dev_in need a call with the names
// swapped.
void QmGwHost::IptablesAddForwardDevAccept(QmErr& err, const std::string& dev_in, const std::string& dev_out) {
    check_if_name(err, dev_in);
    check_if_name(err, dev_out);
    RunExtenProg(err,
                 "Ошибка функции добавления записи, разрешающей прохождение IP пакетов между двумя сетевыми "
                 "интерфейсами",
                 "IPTABLES_ADD_FORWARD_DEV_ACCEPT",
                 {"iptables", "-w", "1", "-A", "FORWARD", "-i", dev_in, "-o", dev_out, "-j", "ACCEPT"});
}

// The rule is found by its specification, which must stay the same as in
// IptablesAddForwardDevAccept. One run deletes one match, so a rule added twice needs two calls.
int QmGwHost::IptablesDelForwardDevAccept(QmErr& err, const std::string& dev_in, const std::string& dev_out,
                                          bool ignore) {
    check_if_name(err, dev_in);
    check_if_name(err, dev_out);
    return RunExtenProg(err,
                 ignore ? nullptr
                        : "Ошибка функции удаления записи, разрешающей прохождение IP пакетов между двумя сетевыми "
                          "интерфейсами",
                 ignore ? nullptr : "IPTABLES_DEL_FORWARD_DEV_ACCEPT",
                 {"iptables", "-w", "1", "-D", "FORWARD", "-i", dev_in, "-o", dev_out, "-j", "ACCEPT"});
}

// A device made this way is persistent: it outlives the process until it is deleted.
void QmGwHost::IpTuntapAddDev(QmErr& err, const std::string& device) {
    check_if_name(err, device);
    RunExtenProg(err, "Ошибка функции создания виртуального сетевего интерфейса типа TUN", "IP_TUNTAP_ADD_DEV",
                 {"ip", "tuntap", "add", "dev", device, "mode", "tun"});
}

void QmGwHost::IpAddressAddIpDev(QmErr& err, const std::string& address, const std::string& device) {
    check_address(err, address, false);
    check_if_name(err, device);
    RunExtenProg(err, "Ошибка функции добавление IP адреса для виртуального сетевего интерфейса типа TUN",
                 "IP_ADDRESS_ADD_IP_DEV", {"ip", "address", "add", address, "dev", device});
}

void QmGwHost::IpLinkSetDevUp(QmErr& err, const std::string& device) {
    check_if_name(err, device);
    RunExtenProg(err, "Ошибка функции запуска виртуального сетевего интерфейса типа TUN", "IP_LINK_SET_DEV_UP",
                 {"ip", "link", "set", device, "up"});
}

// Taking the interface down also makes the kernel drop the IPv4 routes through it, so
// IpRouteDeleteIpDev afterwards finds nothing and throws.
void QmGwHost::IpLinkSetDevDown(QmErr& err, const std::string& device) {
    check_if_name(err, device);
    RunExtenProg(err, "Ошибка функции остановки виртуального сетевего интерфейса типа TUN", "IP_LINK_SET_DEV_DOWN",
                 {"ip", "link", "set", device, "down"});
}

int QmGwHost::IpLinkDeleteDev(QmErr& err, const std::string& device, bool ignore) {
    check_if_name(err, device);
    return RunExtenProg(err, ignore ? nullptr : "Ошибка функции удаления виртуального сетевего интерфейса типа TUN",
                 ignore ? nullptr : "IP_LINK_DELETE_DEV", {"ip", "link", "delete", device});
}

// The kernel refuses a route through an interface that is down, so IpLinkSetDevUp comes first. A
// route that already exists also fails the command and raises the error.
void QmGwHost::IpRouteAddIpDev(QmErr& err, const std::string& network, const std::string& device) {
    check_address(err, network, true);
    check_if_name(err, device);
    RunExtenProg(err,
                 "Ошибка функции добавление IP адреса в таблицу маршрутизации для виртуального сетевего "
                 "интерфейса типа TUN",
                 "IP_ROUTE_ADD_IP_DEV", {"ip", "route", "add", network, "dev", device});
}

void QmGwHost::IpRouteDeleteIpDev(QmErr& err, const std::string& network, const std::string& device) {
    check_address(err, network, true);
    check_if_name(err, device);
    RunExtenProg(err,
                 "Ошибка функции удаления IP адреса из таблицы маршрутизации для виртуального сетевего "
                 "интерфейса типа TUN",
                 "IP_ROUTE_DELETE_IP_DEV", {"ip", "route", "delete", network, "dev", device});
}
