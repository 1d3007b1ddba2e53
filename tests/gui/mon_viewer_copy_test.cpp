// The copy of a log the viewer gets is made off the main loop: the monitor's
// windows answer while it is made, the viewer starts once it is done, and a
// log window closed meanwhile neither stops the viewer nor leaves an error
// unshown.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "mon_fixture.h"
#include "qm_fd.h"
#include "qm_viewed.h"

namespace {

// The copy waits in the seam until the main loop has turned a few times
// and the test lets it go on, then fails with g_copy_fails (0: not at all).
// It waits 10 s at most: a copy made on the main loop would wait in vain.
std::atomic<int> g_turns{0};
std::atomic<bool> g_copy_may_end{false};
std::atomic<bool> g_copy_waited{false};  // the copy saw both while it waited
std::atomic<int> g_copy_fails{0};

int HoldTheCopy() {
    const int from = g_turns.load();
    g_copy_waited = testwait::Until([&] { return g_copy_may_end.load() && g_turns.load() >= from + 3; }, 10, 1);
    return g_copy_fails.load();
}

gboolean CountTurn(gpointer) {
    ++g_turns;
    return G_SOURCE_CONTINUE;
}

class ViewerCopyTest : public MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        g_turns = 0;
        g_copy_may_end = false;
        g_copy_waited = false;
        g_copy_fails = 0;
        QmSetSealedCopyBegun(HoldTheCopy);
        turn_source_ = g_timeout_add(5, CountTurn, nullptr);
        // A viewer that also keeps the start of what it reads, and the size
        // and the blocks (of 512 bytes) of the file it got.
        Context->editor = home_ + "/reading-viewer";
        testfiles::WriteText(Context->editor, "#!/bin/sh\nd='" + home_ +
                                                  "'\nhead -c 4096 \"$1\" > \"$d/content.txt\"\n"
                                                  "stat -L -c '%s %b' \"$1\" > \"$d/size.txt\"\n"
                                                  "printf '%s\\n' \"$#\" \"$@\" > \"$d/argv.txt.tmp\"\n"
                                                  "mv \"$d/argv.txt.tmp\" \"$d/argv.txt\"\n");
        chmod(Context->editor.c_str(), 0755);
        log_ = profiles_[0].profile_config.log_catalog + "/arkemd.log";
        testfiles::WriteText(log_, "the service's log\n");
    }

    void TearDown() override {
        // A copy still held ends at once.
        g_copy_may_end = true;
        g_turns += 1000;
        g_source_remove(turn_source_);
        MonitorTest::TearDown();
        QmSetSealedCopyBegun(nullptr);
    }

    // Opens the log window of the profile, presses the view button of the
    // service's log there, runs then in the window and closes it.
    void ViewThen(const std::function<void()>& then) {
        GuiSelectRow(ProfileDialog, "profile_view", 0);
        GuiOnModal([&](GtkWindow*) {
            GuiClick(ViewLogDialog, "button_view_log_error");
            then();
            GuiClick(ViewLogDialog, "button_ok");
        });
        GuiClick(ProfileDialog, "button_profile_view_log");
        EXPECT_EQ(GuiPendingSteps(), 0);
    }

    bool ViewerStarted() { return testfiles::Exists(home_ + "/argv.txt"); }

    std::string log_;
    guint turn_source_ = 0;
};

// A copy that takes its time: the main loop goes on turning meanwhile, and
// the viewer starts once the copy is done, with the log.
TEST_F(ViewerCopyTest, TheMainLoopTurnsWhileTheCopyIsMade) {
    ASSERT_TRUE(started_);
    g_copy_may_end = true;
    ViewThen([&] { EXPECT_TRUE(MonPumpUntil([&] { return ViewerStarted(); })) << "the viewer never started"; });
    EXPECT_TRUE(g_copy_waited.load()) << "the main loop stood still while the copy was made";
    EXPECT_EQ(ViewerArgs(), "1\n/dev/fd/3\n");
    EXPECT_EQ(testfiles::ReadText(home_ + "/content.txt"), "the service's log\n");
}

// Root's own log of 1 GiB that holds 80 bytes: the viewer gets its last
// 64 MiB, which cost the copy no memory (holes stay holes), after a line
// that says what was left out.
TEST_F(ViewerCopyTest, TheViewerOfALongSparseLogGetsItsLastPartAtTheCostOfItsData) {
    ASSERT_TRUE(started_);
    constexpr off_t kGiB = off_t{1} << 30;
    testfiles::WriteText(log_, std::string(79, 'r') + "\n");
    ASSERT_EQ(truncate(log_.c_str(), kGiB), 0);
    g_copy_may_end = true;
    ViewThen([&] { EXPECT_TRUE(MonPumpUntil([&] { return ViewerStarted(); })) << "the viewer never started"; });
    EXPECT_EQ(ViewerArgs(), "1\n/dev/fd/3\n");
    const std::string line = "Показаны последние 64 МиБ файла; пропущены первые " +
                             std::to_string(kGiB - (off_t{64} << 20)) + " байт\n";
    EXPECT_EQ(testfiles::ReadText(home_ + "/content.txt").substr(0, line.size()), line);
    long long size = 0, blocks = -1;
    EXPECT_EQ(sscanf(testfiles::ReadText(home_ + "/size.txt").c_str(), "%lld %lld", &size, &blocks), 2);
    EXPECT_EQ(size, static_cast<long long>(line.size()) + (64 << 20));
    EXPECT_LE(blocks * 512, 1 << 20) << "the copy took " << blocks / 2048 << " MiB of memory for 80 bytes";
}

// The log window closes, or stays open, while the copy is made; the copy
// then succeeds or fails. A copy made goes to the viewer all the same; a
// failure shows in an error box over the window that is still there.
TEST_F(ViewerCopyTest, AWindowClosedWhileTheCopyIsMadeStillGetsItsViewerOrItsError) {
    ASSERT_TRUE(started_);
    struct Case {
        const char* what;
        bool close;
        int fails;
    };
    const Case cases[] = {
        {"closed, the copy made", true, 0},
        {"closed, the copy failed", true, EIO},
        {"open, the copy failed", false, EIO},
    };
    // What the error box showed; kept for the whole test, as a step that
    // never ran stays pending.
    std::string box;
    GtkWindow* box_parent = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((home_ + "/argv.txt").c_str());
        g_copy_may_end = false;
        g_copy_waited = false;
        g_copy_fails = c.fails;
        box.clear();
        box_parent = nullptr;
        GtkWindow* expected_parent = nullptr;
        auto answer = [&] {
            GuiOnModal([&](GtkWindow* shown) {
                box = GuiTitle(shown) + ": " + GuiMessageText(shown);
                box_parent = gtk_window_get_transient_for(shown);
                GuiRespond(shown, GTK_RESPONSE_OK);
            });
        };
        ViewThen([&] {
            if (c.close) return;
            expected_parent = GTK_WINDOW(ViewLogDialog->m_dialog_window);
            answer();
            g_copy_may_end = true;
            EXPECT_TRUE(MonPumpUntil([] { return GuiPendingSteps() == 0; })) << "no error box";
        });
        EXPECT_EQ(ViewLogDialog, nullptr);
        if (c.close) {
            expected_parent = GTK_WINDOW(ProfileDialog->m_dialog_window);
            if (c.fails != 0) answer();
            g_copy_may_end = true;
            EXPECT_TRUE(MonPumpUntil([&] { return c.fails != 0 ? GuiPendingSteps() == 0 : ViewerStarted(); }))
                << (c.fails != 0 ? "no error box" : "the viewer never started");
        }
        EXPECT_TRUE(g_copy_waited.load()) << "the copy was made before the window could close";
        if (c.fails == 0) {
            EXPECT_EQ(ViewerArgs(), "1\n/dev/fd/3\n");
            EXPECT_EQ(testfiles::ReadText(home_ + "/content.txt"), "the service's log\n");
            continue;
        }
        EXPECT_NE(box.find("Ошибка: Ошибка запуска службы"), std::string::npos) << box;
        EXPECT_NE(box.find("Ошибка копирования файла для программы просмотра"), std::string::npos) << box;
        EXPECT_TRUE(box_parent == expected_parent) << "the box stands over another window";
        // A pause gives a wrongly started viewer time to show.
        MonPumpUntil([&] { return ViewerStarted(); }, 0.3);
        EXPECT_FALSE(ViewerStarted()) << "a viewer started on a failed copy";
    }
}

}  // namespace
