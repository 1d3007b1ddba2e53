// A log whose every move to a numbered name meets another entry there right
// after (another account exchanges it at once, in a folder it may write):
// every rename of this program to a numbered name of the log passes through
// the exchange below, so the race is played the same way every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "file_test_util.h"
#include "qm_file.h"
#include "test_env.h"

namespace {

// Armed by the test: the numbered names of the log begin so, and whatever
// is moved there is exchanged at once with the decoy of that folder.
std::atomic<bool> g_armed{false};
std::atomic<int> g_moves{0};
// The log's stem leaves no room for a name aside beside its name: its
// writer numbers it itself.
const std::string kStem(236, 'x');
const std::string kNumbered = kStem + "~";
constexpr const char* kDecoy = "decoy.log";

}  // namespace

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) noexcept {
    const int r = static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
    if (r == 0 && g_armed && std::strncmp(newpath, kNumbered.c_str(), kNumbered.size()) == 0) {
        ++g_moves;
        syscall(SYS_renameat2, newdirfd, newpath, newdirfd, kDecoy, RENAME_EXCHANGE);
    }
    return r;
}

namespace {

time_t g_now = 1709622489;
time_t SwapClock() { return g_now; }

QmInfo Row(const std::string& value) {
    QmInfo info;
    info.AddRow("r", value.c_str());
    return info;
}

}  // namespace

// Each move of the full log meets another file under the numbered name
// right after, and the log stays where it was: within the second of that
// failure the log is not tried again (each try lists its folder, which
// others may have filled), whatever the records that follow; the first
// record of a later second tries once more. The records all go into the
// log, and no file is lost.
TEST(QmFileLogSwap, AMoveThatMeetsAnotherEntryRestsLikeAnyFailure) {
    if (geteuid() != 0) GTEST_SKIP() << "a shared folder of root's needs root";
    const std::string dir = MakeTempDir("log_swap");
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string log = dir + "/" + kStem + ".log";
    Put(log, std::string(1500, 'a'));
    Put(dir + "/" + kDecoy, std::string(1500, 'b'));
    QmSetClock(SwapClock);
    QmFile f;
    f.SetLogFile(log.c_str());
    f.SetLogMaxSize(1);
    g_armed = true;
    for (int i = 0; i < 5; ++i) f.PrintInfoInLogFile(Row("first second " + std::to_string(i)));
    const int first = g_moves;
    ++g_now;
    f.PrintInfoInLogFile(Row("second second"));
    const int second = g_moves - first;
    g_armed = false;
    QmSetClock(nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(FolderNames(dir), (std::set<std::string>{kStem + ".log", kDecoy}));
    const std::string both = Slurp(log) + Slurp(dir + "/" + kDecoy);
    for (int i = 0; i < 5; ++i) EXPECT_NE(both.find("first second " + std::to_string(i)), std::string::npos) << i;
    EXPECT_NE(both.find("second second"), std::string::npos);
}
