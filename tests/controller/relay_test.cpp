// The relay loop in-process, against a stand-in of the service and a
// stand-in of the other product, scripted pass by pass through the pause
// seam: what happens in the world during the pause before each pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "controller_world.h"
#include "selvar_gw_d.h"

namespace {

// What the world does during one pause, in this order.
struct Pause {
    // A null pointer skips the step, so a default Pause changes nothing in the world.
    const char* service_raw = nullptr;  // written into arkemd.out as it is
    bool service_looks = false;         // the stand-in takes arkemd.in and answers
    const char* product = nullptr;      // written into arkemd_d.in as it is
    bool service_ends = false;          // the service process ends
};

// The four values follow the member order of Pause: raw answer, look, product word, end.
constexpr Pause Looks{nullptr, true, nullptr, false};
constexpr Pause Idle{};
Pause Raw(const char* w) { return Pause{w, false, nullptr, false}; }
Pause Product(const char* w, bool looks = false) { return Pause{nullptr, looks, w, false}; }
constexpr Pause Ends{nullptr, false, nullptr, true};

// One run of the controller: script[k] is played in pause k, counted from 0, and the remaining
// members are the state expected after Run returns. An expected file of nullopt means that the
// file must be absent.
struct RelayCase {
    const char* title;
    bool cluster;
    std::vector<Pause> script;
    std::vector<Rec> records;
    std::optional<std::string> control_out;  // arkemd_d.out at the end
    // A word here was sent but not taken. When the service ends in the first pause without
    // looking, PROCEED stays.
    std::optional<std::string> service_in;   // arkemd.in at the end
    std::optional<std::string> control_in;   // arkemd_d.in at the end
    std::vector<std::string> taken;          // words the service took
};

// The world of the running case, for the pause seam.
struct World {
    // The pointers refer to locals of the running case and own nothing, so a World must not
    // outlive its loop pass.
    const RelayCase* c = nullptr;
    StandInService* service = nullptr;
    ControllerHome* home = nullptr;
    std::string id;
    size_t pauses = 0;
    // Only ever cleared, so one bad pause is still visible when the case is checked after the run.
    bool pid_ok = true;
};
// The pause seam gets a plain function with no context argument, so the function reaches the case
// through this pointer.
World* g_world = nullptr;

// Stands in for the sleep of 8 seconds (8000000 microseconds) and returns at once, so a script
// plays without real waiting. g_world must be set before the controller can pause, because it is
// dereferenced unchecked.
int ScriptedPause(uint64_t microseconds) {
    World& w = *g_world;
    EXPECT_EQ(microseconds, 8000000u);
    // The pid file stands while the controller works.
    auto pid = ReadIfAny(w.home->Signal(w.id, "arkemd_d.pid"));
    // A missing file counts as bad too. The text must be the decimal process id and one newline,
    // and the controller runs in this process, so getpid() is the right number.
    if (!pid || *pid != std::to_string(getpid()) + "\n") w.pid_ok = false;
    // k is the number of this pause and the counter moves on for the next, so the first pause
    // plays script[0].
    size_t k = w.pauses++;
    if (k < w.c->script.size()) {
        const Pause& p = w.c->script[k];
        if (p.service_raw) w.service->Answer(p.service_raw);
        if (p.service_looks) w.service->Step();
        if (p.product) WriteWord(w.home->Signal(w.id, "arkemd_d.in"), p.product);
        // The end comes last, so a word and the end of the service can meet in one pass. That is
        // how "Stop\r\n" with service_ends gives EndedStop and not LostError.
        if (p.service_ends) w.service->End();
    } else if (k > w.c->script.size() + 3) {
        // A controller that does not end by itself: take its service away.
        ADD_FAILURE() << "the controller outlived its script";
        // For a script of 5, pauses 5 to 8 pass with nothing done and pause 9 is the first to get
        // here. The loss of the service is something the controller ends on, so the test fails
        // instead of looping on.
        w.service->End();
    }
    return 0;
}

class ControllerRelay : public ::testing::Test {
protected:
    void SetUp() override { ResetGlobalLog(); }
    void TearDown() override {
        // Runs also when an ASSERT leaves the test body early. Without it the seam and g_world
        // would still lead to destroyed locals of that case.
        QmSetSleep(nullptr);
        g_world = nullptr;
        ResetGlobalLog();
    }
};

TEST_F(ControllerRelay, RelaysBetweenTheOtherProductAndTheService) {
    using enum Rec;
    const RelayCase cases[] = {
        {"PROCEEDED several times, then STOP and the service's SUSPENDED",
         true,
         {Looks, Raw("PROCEEDED"), Product("STOP"), Looks, Idle},
         {Started, ProceedSent, Proceeded, Proceeded, SuspendSent, Suspended, Finished},
         "STOPPED", std::nullopt, std::nullopt, {"PROCEED", "SUSPEND"}},
        {"the service's STOPPED before its SUSPENDED is dropped",
         true,
         {Looks, Product("STOP"), Raw("STOPPED"), Raw("SUSPENDED")},
         {Started, ProceedSent, Proceeded, SuspendSent, Suspended, Finished},
         "STOPPED", "SUSPEND", std::nullopt, {"PROCEED"}},
        {"quit in small letters with blanks: SUSPEND and EXIT in one pass",
         true,
         {Product(" quit \n", true)},
         {Started, ProceedSent, Proceeded, SuspendSent, Quit, Finished},
         "EXIT", "SUSPEND", std::nullopt, {"PROCEED"}},
        {"STOP after the service ended: no SUSPEND, the answer STOPPED",
         true,
         {Looks, Pause{nullptr, false, "Stop\r\n", true}},
         {Started, ProceedSent, Proceeded, EndedStop, Finished},
         "STOPPED", std::nullopt, std::nullopt, {"PROCEED"}},
        {"QUIT after the service ended",
         true,
         {Pause{nullptr, false, "QUIT", true}},
         {Started, ProceedSent, EndedQuit, Finished},
         "STOPPED", "PROCEED", std::nullopt, {}},
        {"the service is lost while nothing is asked: no answer",
         true,
         {Looks, Idle, Ends},
         {Started, ProceedSent, Proceeded, LostError, EndedError, Finished},
         std::nullopt, std::nullopt, std::nullopt, {"PROCEED"}},
        {"a service that never answers: polled until it ends, a second STOP sends SUSPEND again",
         false,
         {Looks, Product("STOP"), Looks, Product("STOP"), Idle, Ends},
         {Started, ProceedSent, SuspendSent, SuspendSent, LostError, EndedError, Finished},
         std::nullopt, "SUSPEND", std::nullopt, {"PROCEED", "SUSPEND"}},
        {"SUSPENDED and STOP in one pass: STOPPED, the STOP stays unread",
         true,
         {Looks, Pause{"SUSPENDED", false, "STOP", false}},
         {Started, ProceedSent, Proceeded, Suspended, Finished},
         "STOPPED", std::nullopt, "STOP", {"PROCEED"}},
        {"unknown words in both files are consumed without a record",
         true,
         {Looks, Pause{"HELLO", false, "proceed", false}, Pause{"EXIT", false, "stopped\t", false}, Product("stop"),
          Looks, Idle},
         {Started, ProceedSent, Proceeded, SuspendSent, Suspended, Finished},
         "STOPPED", std::nullopt, std::nullopt, {"PROCEED", "SUSPEND"}},
    };

    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.title);
        ResetGlobalLog();
        // Static, so the number also grows over repeated runs in one process. Together with the
        // process id it gives each case its own id and signal folder.
        static int serial = 0;
        const std::string id = "relay_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
        ControllerHome home("relay");
        home.WriteConfig(ConfigXml(1, {{1, "R", id}}));
        home.WriteProfiles({{1, "R", id}});
        home.MakeSignalDir(id);
        // Old words of an earlier life are dropped at the start.
        for (const char* f : {"arkemd.in", "arkemd.out", "arkemd_d.in", "arkemd_d.out"})
            WriteWord(home.Signal(id, f), "STOP");
        // Must run before Init, which refuses a profile whose service is not running.
        StandInService service(home.SignalDir(id), id, c.cluster);
        ASSERT_TRUE(service.Running());

        World world{&c, &service, &home, id};
        g_world = &world;
        QmSetSleep(ScriptedPause);
        SelvarGw_D gw;
        // argv holds pointers to writable char, so the name is an array and not a literal. With
        // argc 1 the default profile is taken, here the only one.
        char prog[] = "arkemd_d";
        char* argv[] = {prog, nullptr};
        ASSERT_NO_THROW(gw.Init(1, argv));
        ASSERT_NO_THROW(gw.Run());
        QmSetSleep(nullptr);

        const std::string in_path = home.Signal(id, "arkemd.in");
        std::string expected;
        // The whole log is compared as one text, so a missing, extra or misplaced record fails the
        // case.
        for (Rec r : c.records) expected += Expected(r, id, in_path);
        EXPECT_EQ(MaskedLog(home.ProfileLog(id)), expected);
        EXPECT_EQ(ReadIfAny(home.Signal(id, "arkemd_d.out")), c.control_out);
        EXPECT_EQ(ReadIfAny(home.Signal(id, "arkemd.in")), c.service_in);
        EXPECT_EQ(ReadIfAny(home.Signal(id, "arkemd_d.in")), c.control_in);
        EXPECT_EQ(service.Taken(), c.taken);
        EXPECT_TRUE(world.pid_ok);
        // The file that stood at each pause must be gone once Run has returned.
        EXPECT_FALSE(ReadIfAny(home.Signal(id, "arkemd_d.pid")));
        EXPECT_FALSE(ReadIfAny(home.CommonLog()));
    }
}

// The first PROCEED goes out before the first pause. When it cannot be written, the controller
// logs an error and finishes without polling, and it leaves no answer for the other product.
TEST_F(ControllerRelay, UnwrittenProceedEndsAtOnceWithoutAnswer) {
    const std::string id = "relay_" + std::to_string(getpid()) + "_np";
    ControllerHome home("noproceed");
    home.WriteConfig(ConfigXml(1, {{1, "R", id}}));
    home.WriteProfiles({{1, "R", id}});
    home.MakeSignalDir(id);
    // A folder where the service's signal file belongs: the word cannot land.
    QmFile f;
    f.MakeDir(home.Signal(id, "arkemd.in"));
    StandInService service(home.SignalDir(id), id, true);
    // Static, because a lambda without captures is needed for the plain function pointer and may
    // still use a static variable. The assignment below resets it when the test is repeated in one
    // process.
    static int pauses = 0;
    pauses = 0;
    QmSetSleep([](uint64_t) {
        ++pauses;
        return 0;
    });
    SelvarGw_D gw;
    char prog[] = "arkemd_d";
    char* argv[] = {prog, nullptr};
    ASSERT_NO_THROW(gw.Init(1, argv));
    ASSERT_NO_THROW(gw.Run());
    EXPECT_EQ(pauses, 0);
    const std::string log = MaskedLog(home.ProfileLog(id));
    const std::string in_path = home.Signal(id, "arkemd.in");
    // Position 0 means that the log begins with the Started record.
    EXPECT_EQ(log.find(Expected(Rec::Started, id, in_path)), 0u) << log;
    // Only the heading of the error record is matched, not its details.
    EXPECT_NE(log.find("\n____ERROR____<date>\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("продолжении работы"), std::string::npos) << log;
    const std::string finished = Expected(Rec::Finished, id, in_path);
    // The last record must end the log: in a log of 500 bytes a record of 80 has to be found at
    // 420.
    EXPECT_EQ(log.rfind(finished), log.size() - finished.size()) << log;
    EXPECT_FALSE(ReadIfAny(home.Signal(id, "arkemd_d.out")));
    EXPECT_FALSE(ReadIfAny(home.Signal(id, "arkemd_d.pid")));
}

TEST_F(ControllerRelay, MissingSignalFolderFailsTheStart) {
    // The controller never makes the profile's signal folder.
    const std::string id = "relay_" + std::to_string(getpid()) + "_nf";
    ControllerHome home("nofolder");
    home.WriteConfig(ConfigXml(1, {{1, "R", id}}));
    home.WriteProfiles({{1, "R", id}});
    StandInService service(home.Root() + "/signal/" + id, id, true);
    SelvarGw_D gw;
    char prog[] = "arkemd_d";
    char* argv[] = {prog, nullptr};
    // Init accepts the missing folder. The error comes from Run, as an exception that reaches the
    // caller.
    ASSERT_NO_THROW(gw.Init(1, argv));
    EXPECT_THROW(gw.Run(), QmErr);
    QmFile f;
    EXPECT_FALSE(f.IsDir(home.SignalDir(id)));
}

}  // namespace
