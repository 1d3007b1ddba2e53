#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qm_program.h"
#include "wait_until.h"
#include "file_test_util.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "signal_word.h"
#include "test_env.h"

namespace {

// Waits for a condition that another process brings about.
bool WaitFor(const std::function<bool()>& cond) { return testwait::Until(cond); }

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// A start without waiting leaves SIGCHLD ignored for the whole process;
// the tests that wait for their own children put it back.
class Children : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGCHLD, SIG_DFL); }
    void TearDown() override { signal(SIGCHLD, SIG_DFL); }
};

// Blocks SIGTERM in the calling thread for a scope, as a daemon that blocks
// its signals does; children must not inherit that.
class BlockTerm {
public:
    BlockTerm() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &s, &m_old);
    }
    ~BlockTerm() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }

private:
    sigset_t m_old;
};

}  // namespace

TEST(QmFileSignal, WriteReplacesTheWordWhole) {
    std::string dir = MakeTempDir("sigw");
    std::string out = dir + "/arkemd.in";
    QmFile f;
    EXPECT_FALSE(f.WriteSignal("STOP"));  // no path yet
    f.SetSignalFile(nullptr, out.c_str());
    f.SetSignalFile(nullptr, nullptr);
    EXPECT_EQ(f.GetOutputSignalFile(), out);
    EXPECT_EQ(f.GetInputSignalFile(), "");
    Put(out, "PROCEED");
    EXPECT_FALSE(f.WriteSignal(""));
    EXPECT_EQ(Slurp(out), "PROCEED");
    EXPECT_TRUE(f.WriteSignal("STOP"));
    EXPECT_EQ(Slurp(out), "STOP");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_EQ(FolderNames(dir), std::set<std::string>({"arkemd.in"}));

    // A folder that is not there: the error of the write passes on and no
    // stray file is left.
    QmFile g;
    g.SetSignalFile(nullptr, (dir + "/none/arkemd.in").c_str());
    QmErr e = Caught([&] { g.WriteSignal("STOP"); });
    EXPECT_EQ(e.func_1, "WriteFile");
    EXPECT_EQ(e.err_code, ENOENT);
}

TEST(QmFileSignal, ReadTakesTrimmedUpperCaseWord) {
    std::string dir = MakeTempDir("sigr");
    std::string in = dir + "/arkemd.in";
    QmFile f;
    std::string word = "untouched";
    EXPECT_FALSE(f.ReadSignal(word));  // no path
    f.SetSignalFile(in.c_str(), nullptr);
    EXPECT_FALSE(f.ReadSignal(word));  // no file
    EXPECT_EQ(word, "untouched");

    Put(in, " stop\r\n");
    EXPECT_TRUE(f.ReadSignal(word));
    EXPECT_EQ(word, "STOP");
    EXPECT_TRUE(FolderNames(dir).empty());

    Put(in, "\tпродолжить proceed\n");
    EXPECT_TRUE(f.ReadSignal(word, true));
    EXPECT_EQ(word, "ПРОДОЛЖИТЬ PROCEED");
    EXPECT_EQ(Slurp(in), "\tпродолжить proceed\n");
    EXPECT_EQ(FolderNames(dir), std::set<std::string>({"arkemd.in"}));

    Put(in, "  \n");
    EXPECT_TRUE(f.ReadSignal(word));
    EXPECT_EQ(word, "");
}

// Leftovers of a reader or writer killed half-way never block the signal
// files: every take and every write uses a name of its own. A "name.tmp"
// belongs to whoever made it (a renamability test) and is left alone.
TEST(QmFileSignal, LeftoverTemporariesNeverBlockTheSignalFiles) {
    std::string dir = MakeTempDir("sigtmp");
    std::string in = dir + "/arkemd.in";
    const std::string pid = std::to_string(getpid());
    const char* const leftovers[] = {".tmp", ".r1_0", ".w1_0"};
    for (const char* tail : leftovers) {
        SCOPED_TRACE(tail);
        Put(in + tail, "SUSPEND");
        QmFile writer, reader;
        writer.SetSignalFile(nullptr, in.c_str());
        reader.SetSignalFile(in.c_str(), nullptr);
        for (const char* w : {"STOP", "proceed"}) {
            ASSERT_TRUE(writer.WriteSignal(w));
            std::string word;
            ASSERT_TRUE(reader.ReadSignal(word));
            EXPECT_EQ(word, QmFile::UpperUtf8(w));
        }
        std::string kept;
        ASSERT_TRUE(writer.WriteSignal("STOP"));
        ASSERT_TRUE(reader.ReadSignal(kept, true));
        EXPECT_EQ(Slurp(in), "STOP");
        EXPECT_EQ(Slurp(in + tail), "SUSPEND");
        // Nothing of ours is left beside the two files.
        EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"arkemd.in", std::string("arkemd.in") + tail}));
        unlink((in + tail).c_str());
        unlink(in.c_str());
    }
}

// Another account's entries in a signal folder: the writer never writes
// through a link, the reader never reads through one nor waits on a FIFO.
TEST(QmFileSignal, LinksAndFifosOfAnotherAccountAreNeverFollowed) {
    std::string dir = MakeTempDir("sigattack");
    std::string victim = dir + "/victim";
    std::string path = dir + "/arkemd.in";
    QmFile f;
    f.SetSignalFile(path.c_str(), path.c_str());

    // Writer: a link at the signal file is replaced, its target untouched.
    Put(victim, "root only");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(f.WriteSignal("STOPPED"));
    EXPECT_EQ(Slurp(victim), "root only");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(path.c_str());

    // Reader: a link of another account and a FIFO are refused at once and
    // leave nothing in the way of the next word.
    struct Planted {
        const char* what;
        std::function<void()> plant;
    } planted[] = {
        {"link", [&] {
             ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
             ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
         }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link of another account";
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.what);
        p.plant();
        std::string word = "untouched";
        QmErr e = Caught([&] { f.ReadSignal(word); });
        EXPECT_EQ(e.mess_2, "Файл не является обычным файлом");
        EXPECT_EQ(Slurp(victim), "root only");
        EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"victim"}));
        ASSERT_TRUE(f.WriteSignal("STOP"));
        ASSERT_TRUE(f.ReadSignal(word));
        EXPECT_EQ(word, "STOP");
    }
}

namespace {

// This process's resident memory in KiB (/proc status), 0 when unknown.
long ResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Runs read in a child and watches its memory: the exit code, or -1 when
// it grew by more than limit_kib (it is killed then) or never ended.
int RunWatched(const std::function<int()>& read, long limit_kib) {
    signal(SIGCHLD, SIG_DFL);
    const long base = ResidentKib(getpid());
    const pid_t pid = fork();
    if (pid == 0) _exit(read());
    int status = 0;
    bool grew = false;
    const bool ended = testwait::Until([&] {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        grew = ResidentKib(pid) - base > limit_kib;
        return grew;
    });
    if (!ended || grew) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A word is a few bytes: one longer than 4 KiB (a sparse file of 1 TiB that
// starts with STOP among them) is refused as it stands, without reading it
// whole, and taken out of the way (another account's, in a folder open to
// all, stays set aside under the reader's name); the next word is read as
// ever.
TEST(QmFileSignal, AWordLongerThanItsCapIsRefusedUnread) {
    constexpr size_t kCap = 4096;
    struct Case {
        const char* what;
        std::string word;
        off_t length;
        bool taken;
        bool foreign;
    } cases[] = {
        {"at the cap", std::string(kCap - 4, 'w') + "stop", 0, true, false},
        {"one byte more", std::string(kCap - 3, 'w') + "stop", 0, false, false},
        {"1 TiB, sparse", "STOP", off_t{1} << 40, false, false},
        {"1 TiB, sparse, another account's", "STOP", off_t{1} << 40, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && geteuid() != 0) continue;  // needs root to plant another account's word
        const std::string dir = MakeTempDir("sigcap");
        const std::string in = dir + "/arkemd.in";
        WriteWord(in, c.word, c.length);
        if (c.foreign) {
            ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
            ASSERT_EQ(chown(in.c_str(), 65534, 65534), 0);
        }
        const int code = RunWatched(
            [&] {
                QmFile f;
                f.SetSignalFile(in.c_str(), nullptr);
                std::string word;
                try {
                    return f.ReadSignal(word) && word == QmFile::UpperUtf8(c.word) ? 1 : 3;
                } catch (const QmErr& e) {
                    const bool named = e.mess_2 == "Размер файла превышает допустимое значение" &&
                                       e.str_param == in && e.num_param == static_cast<int64_t>(kCap);
                    return named ? 2 : 4;
                }
            },
            64 * 1024);
        EXPECT_EQ(code, c.taken ? 1 : 2) << "1: taken, 2: refused, 3: another word, 4: another error, "
                                            "-1: grew by 64 MiB or never ended";
        const std::set<std::string> left = FolderNames(dir);
        ASSERT_EQ(left.size(), c.foreign ? 1u : 0u);
        if (c.foreign) {
            EXPECT_EQ(left.begin()->rfind("arkemd.in.r", 0), 0u) << *left.begin();
            unlink((dir + "/" + *left.begin()).c_str());
        }
        QmFile f;
        f.SetSignalFile(in.c_str(), nullptr);
        WriteWord(in, "STOP");
        std::string word;
        ASSERT_TRUE(f.ReadSignal(word));
        EXPECT_EQ(word, "STOP");
    }
}

// A failing write names the signal file, the same at every attempt, so the
// repeated-error filter sees one error.
TEST(QmFileSignal, FailedWriteNamesTheSignalFile) {
    std::string dir = MakeTempDir("sigfail");
    std::string out = dir + "/gone/arkemd.in";
    std::string log = dir + "/main.log";
    QmFile f;
    f.SetSignalFile(nullptr, out.c_str());
    QmFile logger;
    logger.SetLogFile(log.c_str());
    logger.SetProtectRepeat(true);
    for (int i = 0; i < 5; ++i) {
        QmErr e = Caught([&] { f.WriteSignal("PROCEED"); });
        EXPECT_EQ(e.str_param, out);
        EXPECT_EQ(e.mess_2, "Ошибка создания файла");
        EXPECT_EQ(e.err_code, ENOENT);
        // The writer's own name is a hidden one beside the signal file
        // (".arkemd.in.<pid>-<tid>-<n>.tmp"); the folders above hold random
        // names that may hold any letters.
        EXPECT_EQ(e.GetString().find(dir + "/gone/.arkemd.in."), std::string::npos) << e.GetString();
        logger.PrintErrInLogFile(e);
    }
    std::string text = Slurp(log);
    size_t records = 0;
    for (size_t p = text.find("____ERROR____"); p != std::string::npos; p = text.find("____ERROR____", p + 1)) ++records;
    EXPECT_EQ(records, 3u);
}

// A reader running against a writer never sees a partly written word.
TEST(QmFileSignal, ReaderNeverTakesAHalfWrittenWord) {
    std::string dir = MakeTempDir("sigrace");
    std::string path = dir + "/arkemd.in";
    std::atomic<bool> done{false};
    std::thread writer([&] {
        QmFile w;
        w.SetSignalFile(nullptr, path.c_str());
        for (int i = 0; i < 1000; ++i) w.WriteSignal(i % 2 ? "PROCEED" : "SUSPEND");
        done = true;
    });
    QmFile r;
    r.SetSignalFile(path.c_str(), nullptr);
    int taken = 0;
    std::string bad;
    while (!done) {
        std::string word;
        if (r.ReadSignal(word)) {
            ++taken;
            if (word != "PROCEED" && word != "SUSPEND") bad = "[" + word + "]";
        }
    }
    writer.join();
    EXPECT_EQ(bad, "");
    EXPECT_GT(taken, 0);
    std::set<std::string> left = FolderNames(dir);
    left.erase("arkemd.in");
    EXPECT_TRUE(left.empty());
}

TEST(QmFileSignal, PidFile) {
    std::string dir = MakeTempDir("pid");
    QmFile f;
    QmErr e = Caught([&] { f.WritePid(); });
    EXPECT_EQ(e.mess_1, "Ошибка записи файла с номером программы PID");
    EXPECT_EQ(e.mess_2, "Отсутствует имя файла");
    EXPECT_EQ(e.func_1, "WritePid");
    EXPECT_EQ(e.func_2, "m_pid_file.empty()");
    f.DeletePid();  // no path: nothing happens

    std::string pid = dir + "/arkemd.pid";
    f.SetPidFile(pid.c_str());
    f.SetPidFile(nullptr);
    Put(pid, "old contents longer than a number");
    f.WritePid();
    EXPECT_EQ(Slurp(pid), std::to_string(getpid()) + "\n");
    f.DeletePid();
    EXPECT_FALSE(f.IsFile(pid));
    f.DeletePid();

    // A link planted at the name is replaced, its target untouched.
    std::string victim = dir + "/victim";
    Put(victim, "root only");
    ASSERT_EQ(symlink(victim.c_str(), pid.c_str()), 0);
    f.WritePid();
    EXPECT_EQ(Slurp(victim), "root only");
    EXPECT_EQ(Slurp(pid), std::to_string(getpid()) + "\n");
    EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"arkemd.pid", "victim"}));
}

TEST(QmFileSignal, StringIsEmpty) {
    EXPECT_TRUE(QmFile::StringIsEmpty(nullptr));
    EXPECT_TRUE(QmFile::StringIsEmpty(""));
    EXPECT_TRUE(QmFile::StringIsEmpty(" \t\r\n"));
    EXPECT_FALSE(QmFile::StringIsEmpty(" x "));
}

TEST_F(Children, ShellCommandExitCodes) {
    QmFile f;
    const std::pair<const char*, int> ok[] = {{"exit 3", 3}, {"true", 0}, {"exit 254", 254},
                                              {"surely_no_such_command_here 2>/dev/null", 127}};
    for (const auto& [cmd, code] : ok) EXPECT_EQ(f.RunExtenProgAndWaitExitCode(cmd, false), code) << cmd;

    struct Bad {
        const char* cmd;
        const char* mess_2;
        const char* func_2;
        int err_code;
    };
    const Bad bad[] = {
        {"exit 255", "Ошибка кода возврата командой процедуры", "(ret < 0) || (ret >= 255)", 255},
        {"kill -9 $$", "Ошибка получения кода возврата командой процедуры", "!WIFEXITED(ret)", 0},
        {"   ", "Не задано имя программы", "StringIsEmpty", 0},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.cmd);
        QmErr e = Caught([&] { f.RunExtenProgAndWaitExitCode(b.cmd, false); });
        EXPECT_EQ(e.mess_1, "Ошибка запуска внешней программы");
        EXPECT_EQ(e.func_1, "RunExtenProgAndWaitExitCode");
        EXPECT_EQ(e.mess_2, b.mess_2);
        EXPECT_EQ(e.func_2, b.func_2);
        EXPECT_EQ(e.opt_param, b.cmd);
        EXPECT_EQ(e.err_code, b.err_code);
    }
    // A hidden command (it may carry a password) appears in no field.
    QmErr e = Caught([&] { f.RunExtenProgAndWaitExitCode("echo secret-pass >/dev/null; exit 255", true); });
    EXPECT_EQ(e.err_code, 255);
    EXPECT_EQ(e.GetString().find("secret-pass"), std::string::npos);
    EXPECT_EQ(e.opt_param, "");
}

// Without a shell: the words reach the program unchanged, its input is
// /dev/null, and the program must be named by its full path.
TEST_F(Children, ArgvCommandExitCodes) {
    QmFile f;
    EXPECT_EQ(f.RunProgArgvAndWaitExitCode({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(f.RunProgArgvAndWaitExitCode({"/bin/sh", "-c", "test \"$0\" = '$(id); x'", "$(id); x"}), 0);
    EXPECT_EQ(f.RunProgArgvAndWaitExitCode({"/bin/sh", "-c", "read x; test -z \"$x\""}), 0);
    QmErr e = Caught([&] { f.RunProgArgvAndWaitExitCode({"/bin/sh", "-c", "exit 255"}); });
    EXPECT_EQ(e.err_code, 255);
    EXPECT_EQ(e.opt_param, "/bin/sh -c exit 255");
    for (std::vector<std::string> argv : {std::vector<std::string>{}, std::vector<std::string>{"sh", "-c", "true"}}) {
        e = Caught([&] { f.RunProgArgvAndWaitExitCode(argv); });
        EXPECT_EQ(e.mess_2, "Не задано имя программы");
    }
    e = Caught([&] { f.RunProgArgvAndWaitExitCode({"/no/such/program"}); });
    EXPECT_EQ(e.func_2, "system");
    EXPECT_EQ(e.err_code, ENOENT);
}

// A program's output taken while it runs: whole up to its cap, even beyond
// what a pipe holds at once; one byte more ends the program with everything
// it started and fails the run, long before the program's bound.
TEST_F(Children, ArgvCommandOutputIsTakenUpToItsCap) {
    constexpr size_t kCap = 100 * 1024;
    const std::string dir = MakeTempDir("capture");
    const std::string pid_file = dir + "/sleeper";
    struct Case {
        const char* name;
        std::string script;
        size_t expect_size;  // the output taken, when it runs through
        bool over;
    };
    const std::string sleeper = "sleep 20 & echo $! > " + pid_file + "; ";
    const std::vector<Case> cases = {
        {"few bytes", "printf 'a b\\n\\001c'", 6, false},
        {"exactly the cap", "head -c " + std::to_string(kCap) + " /dev/zero", kCap, false},
        {"a byte over at once", sleeper + "head -c " + std::to_string(kCap + 1) + " /dev/zero; wait", 0, true},
        {"a byte over in pieces",
         sleeper + "i=0; while [ $i -lt 20 ]; do head -c 5120 /dev/zero; i=$((i+1)); done; echo x; wait", 0, true},
    };
    QmFile f;
    QmChildLimit limit;
    limit.bound = 15;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(pid_file.c_str());
        std::string out = "stale";
        const auto t0 = std::chrono::steady_clock::now();
        if (!c.over) {
            EXPECT_EQ(f.RunProgArgvAndWaitExitCode({"/bin/sh", "-c", c.script}, false, limit, &out, kCap), 0);
            EXPECT_EQ(out.size(), c.expect_size);
            if (c.expect_size == 6) EXPECT_EQ(out, "a b\n\001c");
            continue;
        }
        const QmErr e = Caught([&] { f.RunProgArgvAndWaitExitCode({"/bin/sh", "-c", c.script}, false, limit, &out, kCap); });
        EXPECT_EQ(e.func_2, "cap");
        EXPECT_EQ(e.num_param, static_cast<int64_t>(kCap));
        EXPECT_LE(out.size(), kCap);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
        const pid_t started = static_cast<pid_t>(std::stol("0" + Slurp(pid_file)));
        ASSERT_GT(started, 0);
        EXPECT_TRUE(WaitFor([&] { return !Alive(started); })) << "what the program started outlived the run";
    }
}

// A command run by a process that blocks its signals still gets them.
TEST_F(Children, ShellCommandGetsAnEmptySignalMask) {
    QmFile f;
    BlockTerm block;
    QmErr e = Caught([&] { f.RunExtenProgAndWaitExitCode("kill -TERM $$; sleep 5; exit 0", false); });
    EXPECT_EQ(e.func_2, "!WIFEXITED(ret)");
}

// Starting programs without waiting in other threads never takes a waited-for
// command's exit code away.
TEST_F(Children, WaitedCommandKeepsItsCodeWhileOthersStart) {
    std::atomic<bool> stop{false};
    std::thread starter([&] {
        QmFile s;
        while (!stop) s.RunExtenProgNoWait("/bin/true", "");
    });
    QmFile f;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.RunExtenProgAndWaitExitCode("sleep 0.05; exit 7", false), 7);
    stop = true;
    starter.join();
}

// A waited-for program is ended, with what it started, at its bound or at
// a stop request, and a wait holds no lock that another start or wait of the
// process would need.
TEST_F(Children, AWaitEndsAtItsBoundOrAtStopAndBlocksNoOtherWait) {
    using Clock = std::chrono::steady_clock;
    const std::string dir = MakeTempDir("bound");
    const std::string pid_file = dir + "/sleeper";
    // The shell starts a sleeper of its own and waits for it.
    const std::string script = "sleep 20 & echo $! > " + pid_file + "; wait";
    QmFile f;
    std::atomic<bool> stop{false};
    QmChildLimit limit;
    limit.stop = [&] { return stop.load(); };
    limit.stop_exit = 7;
    // Meanwhile another thread's commands run and keep their codes.
    std::atomic<int> other{-1};
    std::atomic<double> other_took{0};
    std::thread others([&] {
        ASSERT_TRUE(WaitFor(
            [&] { return access(pid_file.c_str(), F_OK) == 0 && Slurp(pid_file).find('\n') != std::string::npos; }));
        QmFile g;
        const auto t0 = Clock::now();
        try {
            other = g.RunExtenProgAndWaitExitCode("exit 3", false);
        } catch (const QmErr& e) {
            ADD_FAILURE() << e.mess_2 << " " << e.func_2;
        }
        other_took = std::chrono::duration<double>(Clock::now() - t0).count();
        stop = true;
    });
    auto t0 = Clock::now();
    int code = -1;
    try {
        f.RunExtenProgAndWaitExitCode(script, false, limit);
    } catch (const QmExit& e) {
        code = e.GetCode();
    } catch (const QmErr& e) {
        ADD_FAILURE() << e.mess_2 << " " << e.func_2;
    }
    const double stopped_after = std::chrono::duration<double>(Clock::now() - t0).count();
    others.join();
    EXPECT_EQ(other, 3);
    EXPECT_LT(other_took, 5.0) << "another command waited behind the running one";
    EXPECT_EQ(code, 7);
    EXPECT_LT(stopped_after, other_took + 5.0);
    const pid_t sleeper = static_cast<pid_t>(std::stol("0" + Slurp(pid_file)));
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(WaitFor([&] { return !Alive(sleeper); })) << "the program's own child outlived it";

    // A lock the caller lets go while a program runs is free at once.
    const std::string lock = dir + "/lock";
    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::string waiting = dir + "/waiting";
    std::thread closer([&] {
        // Let go once the program runs and is about to wait for the lock.
        WaitFor([&] { return access(waiting.c_str(), F_OK) == 0; });
        close(held);
    });
    limit.stop = nullptr;
    limit.bound = 10;
    EXPECT_EQ(f.RunProgArgvAndWaitExitCode(
                  {"/bin/sh", "-c", "touch '" + waiting + "' && exec /usr/bin/flock -w 5 -E 9 '" + lock + "' true"},
                  false, limit),
              0);
    closer.join();

    // The bound, without a stop request.
    limit.stop = nullptr;
    limit.bound = 1;
    t0 = Clock::now();
    QmErr e = Caught([&] { f.RunProgArgvAndWaitExitCode({"/bin/sh", "-c", "sleep 20"}, false, limit); });
    EXPECT_EQ(e.func_2, "bound");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 5.0);
    // A program that ends in time keeps its code.
    EXPECT_EQ(f.RunProgArgvAndWaitExitCode({"/bin/sh", "-c", "exit 4"}, false, limit), 4);
}

TEST_F(Children, ProgramStartedWithoutWaiting) {
    std::string dir = MakeTempDir("nowait");
    std::string script = dir + "/prog.sh";
    std::string out = dir + "/args";
    Put(script, "#!/bin/sh\necho $$ > '" + dir + "/pid'\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out +
                    ".part'\nmv '" + out + ".part' '" + out + "'\nexec sleep 30\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    QmFile f;
    {
        BlockTerm block;  // the program must be stoppable all the same
        f.RunExtenProgNoWait(" " + script + " ", "a<|> <|>b c<|><|>\t");
    }
    ASSERT_TRUE(WaitFor([&] { return f.IsFile(out); }));
    EXPECT_EQ(Slurp(out), "[a][b c]");
    pid_t pid = std::stoi(Slurp(dir + "/pid"));
    ASSERT_TRUE(Alive(pid));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // SIGCHLD is ignored now, so the system reaps it for us.
    EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));

    // A program that is not there starts nothing visible and throws nothing.
    f.RunExtenProgNoWait(dir + "/missing", "x");
}

// A program handed a file reads it as /dev/fd/3 and inherits no other
// descriptor of ours, whatever numbers the starter held the file and the
// program at (the program's own may be the very number the file must take).
TEST_F(Children, APassedFileIsDescriptorThreeWhateverNumbersItHad) {
    const std::string dir = MakeTempDir("passed");
    const std::string files = dir + "/files/";
    ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
    const std::string script = dir + "/viewer";
    const std::string out = dir + "/out";
    Put(script, "#!/bin/sh\n{ echo \"$#|$1\"; cat \"$1\"; echo; for f in /proc/$$/fd/*; do readlink \"$f\"; done | "
                "grep -c '" + files + "'; } > '" + out + ".tmp'; mv '" + out + ".tmp' '" + out + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    Put(files + "log", "the file");
    Put(files + "other", "x");
    // Number 3 is the test's to hand out, held by a stand-in meanwhile; what
    // held it comes back at the end.
    const int saved = fcntl(3, F_DUPFD_CLOEXEC, 100);
    QmFd stand_in(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct Layout {
        const char* what;
        int program;
        int file;
    };
    const Layout layouts[] = {{"the file at 3", 61, 3}, {"the program at 3", 3, 61}, {"both above 3", 61, 62}};
    for (const Layout& l : layouts) {
        ASSERT_EQ(dup3(stand_in.Get(), 3, O_CLOEXEC), 3);
        QmProgramFd program;
        ASSERT_EQ(program.TryOpen(script), 0) << l.what;
        QmFd file(open((files + "log").c_str(), O_RDONLY | O_CLOEXEC));
        QmFd other(open((files + "other").c_str(), O_RDONLY | O_CLOEXEC));  // never inherited
        ASSERT_EQ(dup3(program.Fd(), l.program, O_CLOEXEC), l.program) << l.what;
        ASSERT_EQ(dup3(file.Get(), l.file, O_CLOEXEC), l.file) << l.what;
        char arg0[] = "viewer";
        char arg1[] = "/dev/fd/3";
        char* argv[] = {arg0, arg1, nullptr};
        QmErr err;
        QmFile::StartFromFdNoWait(err, l.program, script.c_str(), argv, l.file);
        close(l.program);
        close(l.file);
        ASSERT_TRUE(WaitFor([&] { return access(out.c_str(), F_OK) == 0; })) << l.what;
        EXPECT_EQ(Slurp(out), "1|/dev/fd/3\nthe file\n1\n") << l.what;
        unlink(out.c_str());
    }
    close(3);
    if (saved >= 0) {
        dup3(saved, 3, O_CLOEXEC);
        close(saved);
    }
}

TEST(QmFileLib, LoadResolveUnload) {
    QmFile f;
    QmErr e = Caught([&] { f.LoadLib("/surely/not/here/libnone.so"); });
    EXPECT_EQ(e.mess_1, "Ошибка функции загрузки внешней библиотеки");
    EXPECT_EQ(e.func_1, "LoadLibrary");
    EXPECT_EQ(e.mess_2, "Ошибка подключения динамической библиотеки");
    EXPECT_EQ(e.func_2, "dlopen");
    EXPECT_EQ(e.opt_param, "/surely/not/here/libnone.so");
    EXPECT_NE(e.err_description.find("libnone.so"), std::string::npos);
    EXPECT_FALSE(f.m_lib.IsLoaded());
    EXPECT_THROW(f.GetLibFunc("cos"), QmErr);  // nothing loaded

    // A system library that nothing has loaded yet shows whether the second
    // load releases the first.
    const char* first = nullptr;
    for (const char* lib : {"libbz2.so.1.0", "liblzma.so.5", "libz.so.1"}) {
        if (dlopen(lib, RTLD_LAZY | RTLD_NOLOAD) == nullptr) {
            first = lib;
            break;
        }
    }
    if (first != nullptr) {
        f.LoadLib(first);
        void* probe = dlopen(first, RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(probe, nullptr);
        dlclose(probe);
    }
    f.LoadLib("libm.so.6");
    if (first != nullptr) {
        EXPECT_EQ(dlopen(first, RTLD_LAZY | RTLD_NOLOAD), nullptr) << first;
    }
    auto cosine = reinterpret_cast<double (*)(double)>(f.GetLibFunc("cos"));
    EXPECT_EQ(cosine(0.0), 1.0);
    e = Caught([&] { f.GetLibFunc("no_such_entry_point"); });
    EXPECT_EQ(e.mess_1, "Ошибка получения функции из внешней библиотеки");
    EXPECT_EQ(e.func_1, "GetLibFunc");
    EXPECT_EQ(e.mess_2, "Ошибка получения доступа к функции динамической библиотеки");
    EXPECT_EQ(e.func_2, "dlsym");
    EXPECT_EQ(e.opt_param, "no_such_entry_point");
    EXPECT_NE(e.err_description.find("no_such_entry_point"), std::string::npos);
    f.UnloadLib();
    EXPECT_FALSE(f.m_lib.IsLoaded());
    f.UnloadLib();
}

namespace {

std::string GuardName(const char* tag) { return std::string("ArkemTest.") + tag + "." + std::to_string(getpid()); }

// Forks a process that holds the name (and, when asked, first starts a
// long-running program that writes its pid), reports readiness and waits to
// be killed or told to end.
struct Holder {
    pid_t pid = -1;
    int to_child = -1;
};

Holder StartHolder(const std::string& name, const std::string& long_child_script) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        char c = 0;
        try {
            QmFile f;
            f.Reloading(name);
            if (!long_child_script.empty()) f.RunExtenProgNoWait(long_child_script, "");
            c = 1;
        } catch (...) {
        }
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(go[0], &c, 1) < 0) _exit(3);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 1) ADD_FAILURE() << "holder did not start";
    close(ready[0]);
    return {pid, go[1]};
}

}  // namespace

TEST_F(Children, GuardNameHeldUntilTheHolderEnds) {
    QmFile f;
    // Ordinary end.
    std::string name = GuardName("plain");
    EXPECT_FALSE(f.IsRunProgram(name));
    EXPECT_FALSE(f.IsRunProgram(name));  // the test leaves it free
    Holder h = StartHolder(name, "");
    EXPECT_TRUE(f.IsRunProgram(name));
    QmErr e = Caught([&] { f.Reloading(name); });
    EXPECT_EQ(e.mess_1, "Ошибка повторного запуска программы с одинаковым идентификатором профиля");
    EXPECT_EQ(e.func_1, "ProtectionReloading");
    EXPECT_EQ(e.mess_2, "Ошибка функции привязки сокета к адресу");
    EXPECT_EQ(e.func_2, "bind");
    EXPECT_EQ(e.opt_param, "AF_UNIX");
    EXPECT_EQ(e.str_param, name);
    close(h.to_child);
    int status;
    ASSERT_EQ(waitpid(h.pid, &status, 0), h.pid);
    EXPECT_FALSE(f.IsRunProgram(name));

    // Killed, after starting a program that outlives it.
    std::string dir = MakeTempDir("guard");
    std::string script = dir + "/long.sh";
    Put(script, "#!/bin/sh\necho $$ > '" + dir + "/pid.part'\nmv '" + dir + "/pid.part' '" + dir +
                    "/pid'\nexec sleep 30\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    name = GuardName("killed");
    h = StartHolder(name, script);
    ASSERT_TRUE(WaitFor([&] { return f.IsFile(dir + "/pid"); }));
    pid_t long_child = std::stoi(Slurp(dir + "/pid"));
    EXPECT_TRUE(f.IsRunProgram(name));
    ASSERT_EQ(kill(h.pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(h.pid, &status, 0), h.pid);
    close(h.to_child);
    EXPECT_TRUE(Alive(long_child));
    EXPECT_FALSE(f.IsRunProgram(name));
    kill(long_child, SIGKILL);
}

TEST_F(Children, GuardNameIsCutTo106Bytes) {
    QmFile f;
    std::string base = GuardName("long");
    std::string name = base + std::string(200 - base.size(), 'x');
    Holder h = StartHolder(name, "");
    EXPECT_TRUE(f.IsRunProgram(name.substr(0, 106)));
    EXPECT_TRUE(f.IsRunProgram(name.substr(0, 106) + "yyy"));
    EXPECT_FALSE(f.IsRunProgram(name.substr(0, 105)));
    close(h.to_child);
    int status;
    waitpid(h.pid, &status, 0);

    QmErr e = Caught([&] { f.Reloading(""); });
    EXPECT_EQ(e.mess_2, "Не задан идентификатор профиля");
    EXPECT_EQ(e.func_2, "m_socket_name.empty()");
    EXPECT_TRUE(f.IsRunProgram(""));
}

// A service started without PATH still gives every program it starts the
// walked PATH (its stand-in, the system's own folders), never none: without
// one, a shell would look names up along its own default, where folders
// that a group may write come first.
TEST_F(Children, AProgramStartedByAServiceWithoutPathGetsTheStandInPath) {
    const std::string out = MakeTempDir("child_path") + "/environ";
    // The shell's own environment as it started, one variable a line.
    const std::string dump = "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > '" + out + "'";
    struct Case {
        const char* what;
        std::function<void(QmFile&)> start;
    };
    const Case cases[] = {
        {"a shell command", [&](QmFile& f) { f.RunExtenProgAndWaitExitCode(dump, false); }},
        {"a shell command with a variable of its own",
         [&](QmFile& f) { f.RunExtenProgAndWaitExitCode(dump, true, "ARKEMD_CONSOLE_PASSWORD", "x", {}); }},
        {"a program by its argv", [&](QmFile& f) { f.RunProgArgvAndWaitExitCode({"/bin/sh", "-c", dump}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(out.c_str());
        {
            PathScope none(nullptr);
            QmFile f;
            c.start(f);
        }
        std::vector<std::string> paths;
        std::istringstream lines(Slurp(out));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("PATH=", 0) == 0) paths.push_back(line);
        }
        EXPECT_EQ(paths, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    }
}

namespace {

// Whether pid has ended: no such process, or one that only waits to be
// reaped by whoever inherited it.
bool ProcessEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

}  // namespace

// A program the service waits for dies with the service, killed or not: an
// orphan would go on changing the host after the next start tidied it up.
// One started without waiting is the administrator's and lives on.
TEST_F(Children, AWaitedProgramDiesWithItsKilledServiceAndAnUnwaitedOneLivesOn) {
    const struct {
        const char* name;
        bool waited;
    } cases[] = {{"waited", true}, {"unwaited", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = MakeTempDir("orphan");
        const std::string script = dir + "/prog.sh";
        Put(script, "#!/bin/sh\necho $$ > '" + dir + "/pid.part'\nmv '" + dir + "/pid.part' '" + dir +
                        "/pid'\nexec sleep 120\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        const pid_t service = fork();
        if (service == 0) {
            QmFile f;
            if (c.waited)
                Caught([&] { f.RunProgArgvAndWaitExitCode({script}); });
            else
                f.RunExtenProgNoWait(script, "");
            pause();
            _exit(0);
        }
        ASSERT_GT(service, 0);
        QmFile f;
        ASSERT_TRUE(WaitFor([&] { return f.IsFile(dir + "/pid"); }));
        const pid_t program = std::stoi(Slurp(dir + "/pid"));
        ASSERT_EQ(kill(service, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(service, &status, 0), service);
        if (c.waited) {
            // Well before the program would end by itself.
            EXPECT_TRUE(testwait::Until([&] { return ProcessEnded(program); }, 15));
            kill(program, SIGKILL);
        } else {
            EXPECT_FALSE(ProcessEnded(program));
            kill(program, SIGKILL);
        }
    }
}
