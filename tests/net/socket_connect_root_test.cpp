// A connect that is never answered: inside a network namespace of its own the
// test sends the SYN into a veth pair whose other end drops it, so the send
// wait runs out. The host's own namespace is never touched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "net_test_util.h"
#include "qm_socket.h"
#include "test_env.h"

using namespace nettest;

namespace {

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class DroppedSyn : public ::testing::Test {
protected:
    void SetUp() override {
        ARKEM_REQUIRE_ROOT();
        m_ns = "arkem_syn_" + std::to_string(getpid());
        if (Sh("ip netns add " + m_ns) != 0) GTEST_SKIP() << "cannot create a network namespace";
        m_made = true;
        const std::string ip = "ip -n " + m_ns + " ";
        ASSERT_EQ(Sh(ip + "link set lo up"), 0);
        ASSERT_EQ(Sh(ip + "link add v0 type veth peer name v1"), 0);
        ASSERT_EQ(Sh(ip + "addr add 10.99.0.1/24 dev v0"), 0);
        ASSERT_EQ(Sh(ip + "link set v0 up"), 0);
        ASSERT_EQ(Sh(ip + "link set v1 up"), 0);
        // The far end has no address and the target a fixed foreign hardware
        // address: the SYN leaves and nobody ever answers it.
        ASSERT_EQ(Sh(ip + "neigh add 10.99.0.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent"), 0);
    }
    void TearDown() override {
        if (m_made) Sh("ip netns del " + m_ns);
    }

    // Runs body on a thread that has entered the namespace; sockets made
    // there belong to it.
    template <class F>
    void InNamespace(F&& body) {
        std::string path = "/var/run/netns/" + m_ns;
        std::thread t([&] {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
            close(fd);
            body();
        });
        t.join();
    }

    std::string m_ns;
    bool m_made = false;
};

}  // namespace

TEST_F(DroppedSyn, UnansweredConnectFailsAfterTheSendTimeout) {
    InNamespace([&] {
        QmSocket s;
        s.SetOutputTimeout(1);
        s.Init();
        s.Connect("10.99.0.2", 7000);
        auto t0 = std::chrono::steady_clock::now();
        QmErr e = CatchErr([&] { s.SendPoll(s.m_sock); });
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(e.mess_1, "Ошибка ожидания подключения к серверу для отправки данных на сервер");
        EXPECT_EQ(e.func_1, "SendPoll");
        EXPECT_EQ(e.mess_2, "Ошибка несоответствия ожидаемого значения получения данных из сетевого соединения");
        EXPECT_EQ(e.func_2, "!(m_fds[0].revents & POLLOUT)");
        EXPECT_EQ(s.m_con_err, 0);
        EXPECT_NE(fcntl(s.m_sock, F_GETFL) & O_NONBLOCK, 0);
    });
}
