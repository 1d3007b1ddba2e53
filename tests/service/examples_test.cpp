// The README's examples, run as the README says (bash examples/NAME.sh from
// the top of the tree, the build tree's programs standing in for the
// installed ones), each checked at its job: a file and its checksum, bytes
// both ways through the relay pair with the far writer's end passed on
// cleanly, a signed file and its receipt through the file gateway, the
// controller's PROCEED and STOP. And the README shows each script as it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon_util.h"
#include "example_run.h"
#include "process_alive.h"
#include "test_files.h"
#include "test_pki.h"
#include "wait_until.h"

namespace {

using exampletest::ExampleRun;
using testfiles::Exists;
using testfiles::ReadText;
using testfiles::WriteText;

// Whether something listens on the port, without a connection to it (the
// client relay would carry one on to the target).
bool ExListening(uint16_t port) { return daemontest::Listening(port); }

int ExListen(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
        close(s);
        return -1;
    }
    return s;
}

std::string ExBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// How a stream read to its end ended.
enum class ExEnd { kClean, kReset, kTimeout };

// Reads until the stream ends or the time runs out; what came, and how it ended.
ExEnd ExReadToEnd(int fd, std::string& got, double seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    char buf[65536];
    while (testwait::Since(t0) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0) return ExEnd::kClean;
        if (r < 0) return errno == EINTR || errno == EAGAIN ? ExEnd::kTimeout : ExEnd::kReset;
        got.append(buf, static_cast<size_t>(r));
    }
    return ExEnd::kTimeout;
}

bool ExSendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t w = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (w <= 0) return false;
        at += static_cast<size_t>(w);
    }
    return true;
}

// ---- the README shows the scripts the tests run ---------------------------------

TEST(ReadmeExamples, TheReadmeShowsEveryExampleAsItIs) {
    const std::string readme = ReadText(exampletest::kSource + "/README.md");
    ASSERT_FALSE(readme.empty());
    const std::map<std::string, std::string> shown = exampletest::ExampleBlocks(readme);
    const std::vector<std::string> files = exampletest::FolderNames(exampletest::kSource + "/examples");
    ASSERT_FALSE(files.empty());
    for (const std::string& name : files) {
        const std::string path = "examples/" + name;
        SCOPED_TRACE(path);
        const auto it = shown.find(path);
        ASSERT_TRUE(it != shown.end()) << "the README does not show it (a line \"<!-- " << path
                                   << " -->\" right before its block)";
        EXPECT_EQ(it->second, ReadText(exampletest::kSource + "/" + path));
    }
    // Nothing shown that is not a file.
    for (const auto& [path, text] : shown) EXPECT_TRUE(Exists(exampletest::kSource + "/" + path)) << path;
}

// ---- each example at its job --------------------------------------------------

TEST(ReadmeExamples, SingleFileTransfer) {
    ExampleRun run;
    std::string out;
    ASSERT_EQ(run.Run("single-file", out), 0) << out;
    const std::string sum = run.ex + "/filerecv/sum.txt";
    ASSERT_TRUE(testwait::Until([&] { return !ReadText(sum).empty(); }, 60))
        << run.Log("filerecv") << run.Report("filerecv") << run.Log("filesend") << run.Report("filesend");
    ASSERT_EQ(RunShell("sha256sum '" + run.ex + "/filesend/out/report.csv' | cut -d' ' -f1 >'" + run.ex +
                       "/sent.txt'"),
              0);
    EXPECT_EQ(ReadText(sum).substr(0, 64), ReadText(run.ex + "/sent.txt").substr(0, 64));
    EXPECT_NE(run.Report("filerecv").find("Выполнено условие запуска перечня действий: при получении файла по сети"),
              std::string::npos);
    EXPECT_NE(run.Report("filesend").find("Количество переданных байт: 15\nЗавершение: Успешное"), std::string::npos)
        << run.Report("filesend");
    ASSERT_EQ(run.Run("single-file-stop", out), 0) << out;
    EXPECT_EQ(out, "STOPPED\n");
}

TEST(ReadmeExamples, RelayPairCarriesBothWaysAndPassesTheWritersEnd) {
    // The target of the example (127.0.0.1:8000): reads the request to its
    // end, then answers and ends its own stream.
    const int target = ExListen(8000);
    ASSERT_GE(target, 0) << "127.0.0.1:8000, the example's target, is taken";
    const std::string request = ExBytes(3 * 1024 * 1024 + 17, 1), answer = ExBytes(2 * 1024 * 1024 + 5, 2);
    std::string at_target;
    std::atomic<int> target_end{-1};
    std::atomic<bool> give_up{false};
    std::thread target_side([&] {
        const auto t0 = std::chrono::steady_clock::now();
        pollfd p{target, POLLIN, 0};
        while (poll(&p, 1, 100) <= 0) {
            if (give_up || testwait::Since(t0) > 120) return;
        }
        const int c = accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const ExEnd end = ExReadToEnd(c, at_target, 60);
        target_end = static_cast<int>(end);
        // The answer goes only after the client's clean end came through.
        if (end == ExEnd::kClean && ExSendAll(c, answer)) shutdown(c, SHUT_WR);
        std::string rest;
        ExReadToEnd(c, rest, 30);
        close(c);
    });

    ExampleRun run;
    std::string out;
    const int started = run.Run("relay-pair", out);
    EXPECT_EQ(started, 0) << out;
    const bool up = started == 0 && testwait::Until([] { return ExListening(7000); }, 30);
    EXPECT_TRUE(up) << run.Log("relc") << run.Log("rels");
    if (up) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::string got;
        // The request, then the client's own end; the answer comes back
        // whole and ends as the target ended it.
        std::thread writer([&] {
            if (ExSendAll(c, request)) shutdown(c, SHUT_WR);
        });
        const ExEnd end = ExReadToEnd(c, got, 120);
        writer.join();
        close(c);
        EXPECT_EQ(end, ExEnd::kClean) << "the client's stream did not end cleanly";
        EXPECT_TRUE(got == answer) << "the client got " << got.size() << " bytes of " << answer.size();
    }
    give_up = true;
    target_side.join();
    close(target);
    EXPECT_EQ(target_end.load(), static_cast<int>(ExEnd::kClean)) << "the target's stream did not end cleanly";
    EXPECT_TRUE(at_target == request) << "the target got " << at_target.size() << " bytes of " << request.size();
    EXPECT_NE(run.Report("rels").find("Владелец сертификата: CN=Клиент,O=Test,C=RU"), std::string::npos)
        << run.Report("rels");
    ASSERT_EQ(run.Run("relay-pair-stop", out), 0) << out;
    EXPECT_EQ(out, "STOPPED\nSTOPPED\n");
}

TEST(ReadmeExamples, FileGatewayDeliversASignedFileAndItsReceipt) {
    ExampleRun run;
    std::string out;
    ASSERT_EQ(run.Run("file-gateway", out), 0) << out;
    // As the README says: written elsewhere, then moved into the queue.
    const std::string data = ExBytes(300 * 1024 + 3, 3);
    WriteText(run.ex + "/report.csv", data);
    ASSERT_EQ(rename((run.ex + "/report.csv").c_str(), (run.ex + "/fgc/q1/out/report.csv").c_str()), 0);
    const std::string delivered = run.ex + "/fgs/q1/in/report.csv", receipt = run.ex + "/fgc/q1/ticket/report.csv.rcp";
    const bool arrived = testwait::Until([&] { return Exists(receipt); }, 60);
    EXPECT_TRUE(arrived) << run.Log("fgc") << run.Report("fgc") << run.Log("fgs") << run.Report("fgs");
    if (arrived) {
        EXPECT_TRUE(ReadText(delivered) == data);
        // The signature beside it is the client's over the file.
        EXPECT_EQ(RunShell("openssl cms -verify -binary -inform DER -in '" + delivered + ".p7d' -content '" +
                           delivered + "' -CAfile '" + run.ex + "/pki/ca.pem' -purpose any -out /dev/null 2>/dev/null"),
                  0);
        const std::string text = ReadText(receipt);
        EXPECT_NE(text.find("name=\"report.csv\" lenght=\"" + std::to_string(data.size()) + "\""), std::string::npos)
            << text;
        // The queue has let the file go.
        EXPECT_TRUE(testwait::Until([&] { return !Exists(run.ex + "/fgc/q1/out/report.csv"); }, 30));
    }
    ASSERT_EQ(run.Run("file-gateway-stop", out), 0) << out;
    EXPECT_EQ(out, "STOPPED\nSTOPPED\n");
}

TEST(ReadmeExamples, ControllerProceedsAndStopsAClusterService) {
    ExampleRun run;
    std::string out;
    ASSERT_EQ(run.Run("controller", out), 0) << out;
    // PROCEED: the service leaves its wait and its relay listens.
    EXPECT_TRUE(testwait::Until(
        [&] { return run.CommonLog("clus").find("продолжена в кластерном режиме: PROCEEDED") != std::string::npos; },
        60))
        << run.CommonLog("clus");
    EXPECT_TRUE(testwait::Until([] { return ExListening(7444); }, 30)) << run.Log("clus");
    const std::string pid_text = ReadText(run.Signal("clus") + "/arkemd.pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t service = static_cast<pid_t>(std::stol(pid_text));
    // STOP to the controller suspends the service (STOPPED), then the
    // service's own STOP ends it (EXIT).
    ASSERT_EQ(run.Run("controller-stop", out), 0) << out << run.CommonLog("clus");
    EXPECT_EQ(out, "STOPPED\nEXIT\n");
    EXPECT_NE(run.CommonLog("clus").find("приостановлена в кластерном режиме: SUSPENDED"), std::string::npos)
        << run.CommonLog("clus");
    EXPECT_TRUE(testwait::Until([&] { return !ProcessAlive(service); }, 30));
    EXPECT_FALSE(ExListening(7444));
}

}  // namespace
