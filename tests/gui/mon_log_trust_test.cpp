// What the monitor, run as root, opens for its user: in a log folder that
// others may write, only regular files of root (or the monitor's own
// account) with no other name are logs, listed and handed to the viewer as
// the file checked, never as a name to look up again; and the viewer is a
// program by an absolute path that the program rule lets run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "mon_fixture.h"
#include "qm_fd.h"
#include "qm_program.h"

namespace {

// An ordinary account of the machine, not root.
constexpr uid_t kOther = 4243;

std::vector<std::string> Combo(QmDialog* dialog, const char* combo_id) {
    std::vector<std::string> texts;
    auto* combo = static_cast<GtkComboBox*>(GuiObject(dialog, combo_id, GTK_TYPE_COMBO_BOX_TEXT));
    if (combo == nullptr) return texts;
    GtkTreeModel* model = gtk_combo_box_get_model(combo);
    GtkTreeIter it;
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* text = nullptr;
        gtk_tree_model_get(model, &it, 0, &text, -1);
        texts.push_back(text ? text : "");
        g_free(text);
    }
    return texts;
}

class MonLogTrustTest : public MonitorTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: entries are given to another account";
        MonitorTest::SetUp();
    }

    // Opens the log viewer of the profile, runs body in it and closes it.
    void InViewer(const std::function<void()>& body) {
        GuiSelectRow(ProfileDialog, "profile_view", 0);
        GuiOnModal([&](GtkWindow*) {
            body();
            GuiClick(ViewLogDialog, "button_ok");
        });
        GuiClick(ProfileDialog, "button_profile_view_log");
        EXPECT_EQ(GuiPendingSteps(), 0);
    }

    // Presses the view button of the service's log with name in its entry;
    // with a box expected, returns its title and text.
    std::string View(const std::string& name, bool box = true) {
        GuiSetEntry(ViewLogDialog, "entry_view_log_error", name.c_str());
        std::string text;
        if (box) {
            GuiOnModal([&](GtkWindow* shown) {
                text = GuiTitle(shown) + ": " + GuiMessageText(shown);
                GuiRespond(shown, GTK_RESPONSE_OK);
            });
        }
        GuiClick(ViewLogDialog, "button_view_log_error");
        return text;
    }

    // Nothing started the viewer: a pause gives a wrongly started one time to show.
    void ExpectNoViewer(const std::string& what) {
        usleep(200000);
        EXPECT_FALSE(testfiles::Exists(home_ + "/argv.txt")) << "the viewer started: " << what;
        unlink((home_ + "/argv.txt").c_str());
    }
};

// A shared log folder where the service has not run yet: another account's
// link to a root-only secret, its regular file, a folder, root's own link, a
// second name of the secret (where the kernel lets anyone link any file) and
// a fifo stand at log names. None is a log; root's regular file is.
TEST_F(MonLogTrustTest, ForeignEntriesAtLogNamesAreNoLogs) {
    ASSERT_TRUE(started_);
    const std::string logs = profiles_[0].profile_config.log_catalog;
    ASSERT_EQ(chmod(logs.c_str(), 01777), 0);
    const std::string secret = home_ + "/secret";
    testfiles::WriteText(secret, "root only");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

    struct Planted {
        const char* name;
        enum { kLink, kFile, kFolder, kHardLink, kFifo } kind;
        uid_t owner;
    };
    const Planted planted[] = {
        {"arkemd~99.log", Planted::kLink, kOther},          // the attack: the newest and only "log"
        {"arkemd.log", Planted::kFile, kOther},             // another account's regular file
        {"arkemd~7.log", Planted::kFolder, 0},              // a folder of root's
        {"arkemd_report~5.log", Planted::kLink, 0},         // root's own link: no regular file either
        {"arkemd~98.log", Planted::kHardLink, 0},           // the secret under a second name
        {"arkemd~97.log", Planted::kFifo, 0},               // would hold the viewer's open
        {"arkemd_report~2.log", Planted::kFile, 0},         // root's log: listed
    };
    for (const Planted& p : planted) {
        const std::string path = logs + "/" + p.name;
        if (p.kind == Planted::kFile) testfiles::WriteText(path, p.name);
        const int made = p.kind == Planted::kLink       ? symlink(secret.c_str(), path.c_str())
                         : p.kind == Planted::kFolder   ? mkdir(path.c_str(), 0755)
                         : p.kind == Planted::kHardLink ? link(secret.c_str(), path.c_str())
                         : p.kind == Planted::kFifo     ? mkfifo(path.c_str(), 0644)
                                                        : 0;
        ASSERT_EQ(made, 0) << p.name;
        ASSERT_EQ(lchown(path.c_str(), p.owner, p.owner), 0) << p.name;
    }

    InViewer([&] {
        EXPECT_TRUE(Combo(ViewLogDialog, "combo_view_log_error").empty());
        EXPECT_STREQ(ViewLogDialog->GetEntry("entry_view_log_error"), "");
        EXPECT_EQ(Combo(ViewLogDialog, "combo_view_log_input"), std::vector<std::string>{"arkemd_report~2.log"});
        // A name typed in is held to the same rule when it is viewed.
        for (const char* name : {"arkemd~99.log", "arkemd.log", "arkemd~7.log", "arkemd~98.log", "arkemd~97.log",
                                 "../secret"}) {
            EXPECT_EQ(View(name), std::string("Сообщение: Файл не является протоколом службы: ") + logs + "/" + name);
            ExpectNoViewer(name);
        }
    });
}

// The viewer's path from the configuration: a relative or bare name would be
// looked up from the monitor's current folder, and a program that another
// account may write or owns is that account's choice of what root runs.
TEST_F(MonLogTrustTest, TheViewerRunsOnlyByAnAbsolutePathThatTheProgramRulePasses) {
    ASSERT_TRUE(started_);
    const std::string logs = profiles_[0].profile_config.log_catalog;
    testfiles::WriteText(logs + "/arkemd.log", "log");
    const std::string writable = home_ + "/writable-viewer";
    const std::string foreign = home_ + "/foreign-viewer";
    for (const std::string& copy : {writable, foreign}) {
        ASSERT_EQ(system(("cp '" + viewer_ + "' '" + copy + "'").c_str()), 0);
    }
    ASSERT_EQ(chmod(writable.c_str(), 0777), 0);
    ASSERT_EQ(chown(foreign.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(foreign.c_str(), 0755), 0);
    // A bare name and a relative one find the viewer from the current folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(home_.c_str()), 0);

    const std::string relative =
        "Сообщение: Путь к программе просмотра задан не от корня: он должен начинаться с \"/\": ";
    const std::string refused = "Сообщение: Программа просмотра не может быть запущена: ";
    const std::pair<std::string, std::string> cases[] = {
        {"viewer", relative + "viewer"},
        {"./viewer", relative + "./viewer"},
        {writable, refused + QM_PROG_WRITABLE_TEXT + ": " + writable},
        {foreign, refused + QM_PROG_OWNER_TEXT + ": " + foreign},
    };
    InViewer([&] {
        for (const auto& [editor, message] : cases) {
            Context->editor = editor;
            EXPECT_EQ(View("arkemd.log"), message);
            ExpectNoViewer(editor);
        }
        // The configured viewer by its absolute path still runs.
        Context->editor = viewer_;
        View("arkemd.log", false);
        EXPECT_EQ(ViewerArgs(), "1\n/dev/fd/3\n");
    });
    EXPECT_EQ(chdir(cwd), 0);
}

// The viewer starts at once but reads later: whatever the name holds by then
// (root rotates its logs in a folder others may write, and any of them may
// put a link there), the viewer reads the file that was checked. What its
// descriptor names leads into no folder others may write, even once the log
// is removed and another account makes "NAME (deleted)" beside it (the name
// a descriptor of a removed file shows), and it cannot write the log.
TEST_F(MonLogTrustTest, TheViewerReadsTheFileCheckedWhateverTheNameHoldsLater) {
    ASSERT_TRUE(started_);
    const std::string logs = profiles_[0].profile_config.log_catalog;
    ASSERT_EQ(chmod(logs.c_str(), 01777), 0);
    const std::string secret = home_ + "/secret";
    testfiles::WriteText(secret, "root only");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    // Waits for a word of the test before it reads its argument, then writes
    // the argument, what it read, whether the name its descriptor shows
    // leads into the log folder, and whether it could write the file.
    const std::string late = home_ + "/late-viewer";
    testfiles::WriteText(late, "#!/bin/sh\nd='" + home_ + "'\nlogs='" + logs +
                                   "'\ni=0\nwhile [ ! -e \"$d/go\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                   "{ printf '%s\\n' \"$1\"; cat \"$1\"; echo;\n"
                                   "  case \"$(readlink /proc/self/fd/3)\" in \"$logs\"/*) echo folder;; *) echo elsewhere;; esac\n"
                                   "  if (printf x >> \"$1\") 2>/dev/null; then echo wrote; else echo refused; fi\n"
                                   "} > \"$d/seen.tmp\"\nmv \"$d/seen.tmp\" \"$d/seen.txt\"\n");
    ASSERT_EQ(chmod(late.c_str(), 0755), 0);

    const std::string log = logs + "/arkemd.log";
    const std::string swap = logs + "/swap";
    // What another account (or root's own rotation) does at the name after
    // the check.
    const std::pair<const char*, std::function<int()>> swaps[] = {
        {"a link to a root-only file",
         [&] { return symlink(secret.c_str(), swap.c_str()) == 0 ? rename(swap.c_str(), log.c_str()) : -1; }},
        {"another file",
         [&] {
             testfiles::WriteText(swap, "another");
             return rename(swap.c_str(), log.c_str());
         }},
        {"the log removed, a link at its name with \" (deleted)\"",
         [&] { return unlink(log.c_str()) == 0 ? symlink(secret.c_str(), (log + " (deleted)").c_str()) : -1; }},
    };
    InViewer([&] {
        Context->editor = late;
        for (const auto& [what, change] : swaps) {
            testfiles::WriteText(log, "the log checked");
            View("arkemd.log", false);
            ASSERT_EQ(change(), 0) << what;
            testfiles::WriteText(home_ + "/go", "");
            EXPECT_EQ(MonWaitFile(home_ + "/seen.txt"), "/dev/fd/3\nthe log checked\nelsewhere\nrefused\n") << what;
            EXPECT_EQ(testfiles::ReadText(secret), "root only") << what;
            unlink((home_ + "/seen.txt").c_str());
            unlink((home_ + "/go").c_str());
            unlink(log.c_str());
            unlink((log + " (deleted)").c_str());
        }
    });
}

}  // namespace
