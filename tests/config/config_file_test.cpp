/*
 * Checks how the per-user folder tree is built under HOME and how the XML configuration file in it
 * is found, read and saved, with the errors these steps throw. The fixture gives each test a fresh
 * HOME, because the tree's root is taken from that variable. Prepare then builds the tree and sets
 * config_file, after which a test writes a document by hand or lets write_config_file make one.
 * Failures arrive as QmErr records whose fields are compared exactly. The last test needs no tree
 * and calls the check functions directly on a prepared record.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <functional>
#include <map>
#include <string>

#include "qm_config_file.h"
#include "qm_fd.h"
#include "test_env.h"
#include "test_files.h"

namespace {

// Every entry below a folder with its kind and change time.
void Snapshot(const std::string& dir, std::map<std::string, std::string>& out) {
    // find lists the starting folder too, so a tree with n entries below dir gives n + 1 lines.
    // The change time is taken beside the modification time because a chmod moves only the former.
    std::string cmd = "find '" + dir + "' -printf '%p %y %C@ %T@\\n' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with an
    // empty map.
    ASSERT_NE(p, nullptr);
    char line[4096];
    while (fgets(line, sizeof(line), p)) {
        std::string l = line;
        // The key ends at the first blank, so paths must hold none: "/tmp/h/log d 17.5 17.2" is
        // stored under "/tmp/h/log". The whole line is the value, so comparing two maps compares
        // kinds and times as well.
        out[l.substr(0, l.find(' '))] = l;
    }
    pclose(p);
}

// A context whose tree lives in a fresh HOME of its own.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string at once, since a later setenv may make the pointer from getenv
        // invalid.
        m_old_home = getenv("HOME");
        m_home = MakeTempDir("home");
        setenv("HOME", m_home.c_str(), 1);
    }
    // Runs after a failed ASSERT as well, and also puts HOME back for the tests that unset it or
    // make it relative.
    void TearDown() override { setenv("HOME", m_old_home.c_str(), 1); }

    // A ready context with the configuration file path set.
    void Prepare(QmContext& ctx) {
        // The order matters: the file's path is built from dir_config, which the first call fills.
        // The result of the search is dropped because only the path is wanted here; a test that
        // has written the file searches again to get config_found.
        init_arkem_catalogs(&ctx, "arkemdcfg.log");
        find_config_file(&ctx);
    }

    std::string m_old_home;
    std::string m_home;
};

// The exact text of a save with one profile. It is compared as a whole, so attribute order, the
// indent of two blanks and the final newline all count. The "&" of the name must come out as
// "&amp;".
const char* kOneProfile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!--Список конфигурационных профилей программы Вельтора.-->\n"
    "<config version=\"1\" release=\"1\" mark=\"ARKMDCFG\">\n"
    "  <profiles quantity=\"1\">\n"
    "    <profile default=\"1\" name=\"Обмен &amp; архив\" id=\"bank_1\" active=\"0\"/>\n"
    "  </profiles>\n"
    "  <settings>\n"
    "    <editor path=\"/usr/bin/kate\"/>\n"
    "  </settings>\n"
    "</config>\n";

}  // namespace

TEST_F(ConfigFile, TreeIsBuiltOnceAndASecondRunChangesNothing) {
    QmContext ctx;
    init_arkem_catalogs(&ctx, "arkemd.log");
    const std::string root = m_home + "/.korvenia/arkemd";
    EXPECT_EQ(ctx.dir_root, root);
    EXPECT_EQ(ctx.dir_config, root + "/config");
    EXPECT_EQ(ctx.dir_signal, root + "/signal");
    EXPECT_EQ(ctx.dir_log, root + "/log");
    EXPECT_EQ(ctx.dir_result, root + "/result");
    EXPECT_EQ(ctx.dir_archive_in, root + "/archive/in");
    EXPECT_EQ(ctx.dir_archive_out, root + "/archive/out");
    EXPECT_EQ(ctx.dir_error_in, root + "/error/in");
    EXPECT_EQ(ctx.dir_tmp, root + "/tmp");
    EXPECT_EQ(ctx.log_file, root + "/log/arkemd.log");
    // No configuration file exists yet, so this is the default editor, and the one a first save
    // stores under settings.
    EXPECT_EQ(ctx.editor, "/usr/bin/kate");

    std::map<std::string, std::string> first, second;
    Snapshot(m_home, first);
    // The 10 are the eight folders checked below plus archive and error, the parents of in and
    // out. The log file is only a path so far; had it been created, there would be 14 entries.
    EXPECT_EQ(first.size(), 13u);  // HOME, .korvenia, the root, 10 folders below it
    for (const std::string* dir : {&ctx.dir_config, &ctx.dir_signal, &ctx.dir_log, &ctx.dir_result,
                                   &ctx.dir_archive_in, &ctx.dir_archive_out, &ctx.dir_error_in, &ctx.dir_tmp}) {
        ASSERT_TRUE(first.count(*dir)) << *dir;
        // "d" is find's letter for a folder. The blanks around it keep a "d" inside the path from
        // matching.
        EXPECT_NE(first[*dir].find(" d "), std::string::npos) << *dir;
    }
    // Time passes between the two runs, so that a folder made or touched
    // again would show a newer time.
    usleep(20000);
    // A new context knows nothing of the first run, so the second run has to recognise the
    // existing tree from the disk.
    QmContext again;
    init_arkem_catalogs(&again, "arkemd.log");
    Snapshot(m_home, second);
    EXPECT_EQ(first, second);
}

// The per-user root is for its owner alone, also one an older version made
// open; the configuration file and its reserve copy are 0600 after a save.
TEST_F(ConfigFile, RootAndConfigurationFileAreForTheirOwnerAlone) {
    const std::string root = m_home + "/.korvenia/arkemd";
    // umask_value is in force only while the program's own code runs. old_above is used only when
    // old_root is not 0, so the rows without an older folder to open can leave it out.
    struct Case {
        const char* what;
        mode_t umask_value;
        mode_t old_root;          // 0: no tree yet
        mode_t old_above = 0755;  // the folder above it, of an older tree
    } cases[] = {
        {"fresh tree, umask 022", 022, 0},
        {"fresh tree, umask 000", 0, 0},
        {"older root 0775", 022, 0775},
        {"older tree made under umask 002", 002, 0775, 0775},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one HOME, so the tree of the row before has to go first.
        std::filesystem::remove_all(m_home + "/.korvenia");
        if (c.old_root != 0) {
            // Made as an older version made it under the case's umask.
            ASSERT_EQ(mkdir((m_home + "/.korvenia").c_str(), 0755), 0);
            // mkdir filters its mode through the current umask: 0775 under 022 would become 0755.
            // The chmod sets the exact bits the row asks for.
            ASSERT_EQ(chmod((m_home + "/.korvenia").c_str(), c.old_above), 0);
            ASSERT_EQ(mkdir(root.c_str(), 0775), 0);
            ASSERT_EQ(chmod(root.c_str(), c.old_root), 0);
            // A marker that shows later that the older root was tightened in place and not
            // replaced.
            testfiles::WriteText(root + "/keep", "x");
        }
        // Set after the older tree is made and put back before the checks, since the umask belongs
        // to the whole process.
        const mode_t old_umask = umask(c.umask_value);
        QmContext ctx;
        Prepare(ctx);
        // Two saves are needed: the reserve copy is taken from the file already there, which
        // exists only from the first save on.
        write_config_file(&ctx);
        write_config_file(&ctx);
        umask(old_umask);
        struct stat st;
        ASSERT_EQ(stat(root.c_str(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of
        // those left over would fail the test too.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        for (const std::string& f : {ctx.config_file, ctx.config_file + "~"}) {
            ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
        }
        if (c.old_root != 0) {
            EXPECT_EQ(testfiles::ReadText(root + "/keep"), "x");
            // The folder above is closed to the writes of others again, so
            // the walk goes through it.
            ASSERT_EQ(stat((m_home + "/.korvenia").c_str(), &st), 0);
            // Only the write rights of group and others are taken away: 0775 becomes 0755, and the
            // 0755 of the third row stays. Unlike the root, this folder stays readable for others.
            EXPECT_EQ(st.st_mode & 07777, 0755u);
        }
    }
}

// The per-user root holds the profiles root runs: every level from "/" to it
// belongs to root (or the account the program runs as) and none may be
// written by others without the sticky bit. Root started with a user's HOME
// (as "su -m" leaves it) is refused, naming the level, and nothing is made
// below it; the administrator's link and a sticky folder on the way pass.
TEST_F(ConfigFile, EveryLevelOfThePerUserRootIsRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: folders of another account";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    // From the top down the levels are kAbove (the folder that holds HOME), kHome, kKorvenia and
    // kRoot.
    enum Where { kHome, kAbove, kKorvenia, kRoot };
    struct Case {
        const char* what;
        Where where;          // the level the case sets up
        uid_t owner;          // its owner
        mode_t mode;          // its mode (a link when 0)
        const char* refusal;  // nullptr: the tree is built
    };
    const Case cases[] = {
        {"HOME is a user's folder", kHome, kNobody, 0755, "Каталог принадлежит другой учетной записи"},
        {"HOME lies in root's folder that its group may write", kAbove, 0, 0775,
         "Каталог доступен для записи другим учетным записям без бита sticky: установите бит sticky или снимите "
         "право записи для группы и остальных"},
        {"HOME lies in root's sticky folder that everyone may write", kAbove, 0, 01777, nullptr},
        {".korvenia is a user's folder in root's HOME", kKorvenia, kNobody, 0755,
         "Каталог принадлежит другой учетной записи"},
        {".korvenia is the administrator's link", kKorvenia, 0, 0, nullptr},
        {"the per-user root is a user's link", kRoot, kNobody, 0, "Каталог является символической ссылкой"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string above = MakeTempDir("above");
        const std::string home = above + "/home";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        // For kHome this gives above/home, for kAbove the folder over it. For kRoot the path
        // starts as .korvenia, which is made as an ordinary folder so that only the last level is
        // unusual.
        std::string level = c.where == kHome ? home : c.where == kAbove ? above : home + "/.korvenia";
        if (c.where == kRoot) {
            ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
            level += "/arkemd";
        }
        // The link's name must still be free, or symlink fails. The target is a good folder of the
        // test's own account, so the outcome depends on the link alone; lchown changes the owner
        // of the link and leaves the target's.
        if (c.mode == 0) {
            const std::string target = MakeTempDir("target");
            ASSERT_EQ(symlink(target.c_str(), level.c_str()), 0);
            ASSERT_EQ(lchown(level.c_str(), c.owner, c.owner), 0);
        } else {
            // HOME and the folder above it exist by now; only .korvenia still has to be made.
            if (c.where == kKorvenia) {
                ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
            }
            // The folder above keeps root as its owner but gets a foreign group, so that 0775
            // really lets another account's group write.
            ASSERT_EQ(chown(level.c_str(), c.owner, c.where == kAbove ? kNogroup : c.owner), 0);
            ASSERT_EQ(chmod(level.c_str(), c.mode), 0);
        }
        setenv("HOME", home.c_str(), 1);
        QmContext ctx;
        // stat follows links, so for the administrator's link this finds the config folder inside
        // the link's target.
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(init_arkem_catalogs(&ctx, "arkemd.log"));
            struct stat st;
            EXPECT_EQ(stat((home + "/.korvenia/arkemd/config").c_str(), &st), 0);
            continue;
        }
        try {
            init_arkem_catalogs(&ctx, "arkemd.log");
            ADD_FAILURE() << "the tree was built";
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка открытия корневого каталога программы") << e.GetString();
            EXPECT_EQ(e.mess_2, c.refusal) << e.GetString();
            // The record must name the level at fault and not the end of the path: a foreign HOME
            // is reported as above/home, without .korvenia/arkemd.
            EXPECT_EQ(e.str_param, level) << e.GetString();
            // A folder's refusal names its owner; a link's, the link alone.
            if (c.mode != 0 && c.owner != 0) {
                EXPECT_EQ(e.opt_param, qm_owner_text(c.owner)) << e.GetString();
            }
        }
        // A refused context must not look ready, so its folder paths are still unset.
        EXPECT_TRUE(ctx.dir_config.empty());
        struct stat st;
        // For the user's link the path leads through it, so this also shows that nothing was made
        // in the link's target.
        EXPECT_NE(lstat((home + "/.korvenia/arkemd/config").c_str(), &st), 0) << "made below a refused level";
    }
    // This case stands outside the table because it has no folder to set up; the path is refused
    // for its form alone.
    setenv("HOME", "relative/home", 1);
    QmContext ctx;
    try {
        init_arkem_catalogs(&ctx, "arkemd.log");
        ADD_FAILURE() << "a relative HOME was taken";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_2, "Домашний каталог пользователя (HOME) задан не абсолютным путем") << e.GetString();
    }
}

TEST_F(ConfigFile, MissingHomeIsAnErrorAndCreatesNothing) {
    // After this getenv gives a null pointer, not an empty string, and the program has to report
    // that as a QmErr.
    unsetenv("HOME");
    QmContext ctx;
    EXPECT_THROW(init_arkem_catalogs(&ctx, "arkemd.log"), QmErr);
    EXPECT_TRUE(ctx.dir_config.empty());
}

TEST_F(ConfigFile, MissingFileIsNotFoundAndNotCreated) {
    QmContext ctx;
    Prepare(ctx);
    // Prepare has searched once already; a second search gives the same answer. The path is set
    // although nothing was found, so a later save knows where to write.
    EXPECT_FALSE(find_config_file(&ctx));
    EXPECT_EQ(ctx.config_file, ctx.dir_config + "/arkemd_config.xml");
    EXPECT_FALSE(ctx.config_found);
    struct stat st;
    EXPECT_NE(stat(ctx.config_file.c_str(), &st), 0);
}

TEST_F(ConfigFile, SavedFileIsExactValidAndKeepsItsReserveCopy) {
    QmContext ctx;
    Prepare(ctx);
    QmProfile p;
    p.is_default = true;
    p.name = "Обмен & архив";
    p.id = "bank_1";
    ctx.profiles.push_back(p);
    // Wrong on purpose: the save must count the list itself, write 1 and correct the context to
    // match.
    ctx.quantity = 5;
    write_config_file(&ctx);
    EXPECT_EQ(ctx.quantity, 1);
    EXPECT_EQ(testfiles::ReadText(ctx.config_file), kOneProfile);
    // xmllint comes back with 0 only for a document it can parse, so the tool has to be installed
    // where the test runs.
    EXPECT_EQ(system(("xmllint --noout '" + ctx.config_file + "'").c_str()), 0);

    ctx.profiles.clear();
    // The second save first keeps the state before it: the copy still has the one profile while
    // the new file has none, written as a single closed element.
    write_config_file(&ctx);
    EXPECT_EQ(testfiles::ReadText(ctx.config_file + "~"), kOneProfile);
    EXPECT_NE(testfiles::ReadText(ctx.config_file).find("<profiles quantity=\"0\"/>"), std::string::npos);

    // A third context, so that the empty list can only come from the file.
    QmContext back;
    Prepare(back);
    ASSERT_TRUE(find_config_file(&back));
    EXPECT_TRUE(back.config_found);
    read_config_file(&back);
    EXPECT_TRUE(back.profiles.empty());
    EXPECT_EQ(back.quantity, 0);
}

TEST_F(ConfigFile, ReadKeepsStoredValuesAndWritesFlagsAsOneOrZero) {
    QmContext ctx;
    Prepare(ctx);
    // Attributes stand in another order than the writer's, unknown elements lie between the known
    // ones, and two profiles share the id "a". The reader has to take attributes by name, leave
    // <other/> out of the count of 2 and keep both profiles.
    testfiles::WriteText(ctx.config_file,
             "<?xml version=\"1.0\"?>\n<!-- c -->\n<config mark=\"ARKMDCFG\" release=\"9\" version=\"7\">\n"
             "<extra/><profiles quantity=\"2\">\n"
             "  <profile id=\"a\" name=\"A\" default=\"2\" active=\"-1\"/>\n"
             "  <other/>\n"
             "  <profile id=\"a\" name=\"B\" default=\"1\" active=\"0\"/>\n"
             "</profiles><settings><editor path=\"/usr/bin/mousepad\"/></settings></config>\n");
    ASSERT_TRUE(find_config_file(&ctx));
    read_config_file(&ctx);
    EXPECT_EQ(ctx.version, 7);
    EXPECT_EQ(ctx.release, 9);
    EXPECT_EQ(ctx.quantity, 2);
    ASSERT_EQ(ctx.profiles.size(), 2u);
    // A flag is true for any number but 0, so both "2" and "-1" read as true; the save below turns
    // them into "1".
    EXPECT_TRUE(ctx.profiles[0].is_default);
    EXPECT_TRUE(ctx.profiles[0].is_active);
    EXPECT_EQ(ctx.profiles[1].name, "B");
    EXPECT_FALSE(ctx.profiles[1].is_active);
    EXPECT_EQ(ctx.profiles[1].profile_config.timeout_inactivity, 60);  // default settings
    EXPECT_EQ(ctx.editor, "/usr/bin/mousepad");

    write_config_file(&ctx);
    std::string saved = testfiles::ReadText(ctx.config_file);
    // The numbers 7 and 9 come back as they were read, while the attributes return to the writer's
    // own order.
    EXPECT_NE(saved.find("<config version=\"7\" release=\"9\" mark=\"ARKMDCFG\">"), std::string::npos);
    EXPECT_NE(saved.find("<profile default=\"1\" name=\"A\" id=\"a\" active=\"1\"/>"), std::string::npos);
}

TEST_F(ConfigFile, QuantityZeroSkipsTheList) {
    QmContext ctx;
    Prepare(ctx);
    // Either entry would be an error if it were read: one id is no plain name, the other profile
    // has no attributes. With a quantity of 0 neither is looked at, yet the settings behind them
    // still are.
    testfiles::WriteText(ctx.config_file,
             "<config version=\"1\" release=\"1\" mark=\"ARKMDCFG\"><profiles quantity=\"0\">"
             "<profile default=\"0\" name=\"x\" id=\"../../etc\" active=\"0\"/><profile/></profiles>"
             "<settings><editor path=\"e\"/></settings></config>");
    read_config_file(&ctx);
    EXPECT_TRUE(ctx.profiles.empty());
    EXPECT_EQ(ctx.editor, "e");
}

// Rejected documents and the exact fields of the error.
TEST_F(ConfigFile, ReaderRejections) {
    const std::string p1 = "<profile default=\"0\" name=\"n\" id=\"a\" active=\"1\"/>";
    const std::string tail = "<settings><editor path=\"e\"/></settings>";
    // quantity is what the attribute claims and entries is how many profiles really follow, so the
    // two can disagree. The root name is used for both tags, which keeps the text well formed: a
    // wrong root then fails in the check and not in the parser.
    auto doc = [&](const std::string& root, const std::string& mark, int quantity, int entries,
                   const std::string& extra) {
        std::string d = "<" + root + " version=\"1\" release=\"1\" mark=\"" + mark + "\"><profiles quantity=\"" +
                        std::to_string(quantity) + "\">";
        for (int i = 0; i < entries; ++i) d += p1;
        return d + "</profiles>" + extra + "</" + root + ">";
    };
    // profiles_left is the number of profiles in the context after the throw. A failed read is not
    // rolled back, so entries taken before the error remain.
    struct Case {
        const char* what;
        std::string text;
        const char* mess_2;
        const char* func_2;
        std::string str_param;
        std::string ext_param;
        int64_t num_param;
        size_t profiles_left;
    };
    // With quantity 2 and three entries the counter is already 2 when the third comes, so the
    // error is thrown before it is added and 2 remain. With quantity 3 and two entries the gap
    // shows only after the list ends, again with 2 left. num_param holds the quantity in both.
    const Case cases[] = {
        {"wrong root", doc("configs", "ARKMDCFG", 1, 1, tail), "В XML файле не найден корневой узел", "GetRoot",
         "config", "", 0, 0},
        {"wrong mark", doc("config", "ARKMDCFX", 1, 1, tail),
         "XML файл не является конфигурационным файлом Вельтора", "str != MARK_ARKEM_CONFIG", "ARKMDCFX", "ARKMDCFG",
         0, 0},
        {"more entries than quantity", doc("config", "ARKMDCFG", 2, 3, tail),
         "Количество правил для входящих сообщений в XML файле превышает значение, заданное в атрибуте",
         "counter == quantity", "quantity", "profile", 2, 2},
        {"fewer entries than quantity", doc("config", "ARKMDCFG", 3, 2, tail),
         "Количество правил для входящих сообщений в XML файле меньше, чем значение, заданное в атрибуте",
         "counter != quantity", "quantity", "profile", 3, 2},
        {"no entry at all", doc("config", "ARKMDCFG", 1, 0, tail), "Не удалось найти подчиненный раздел", "", "",
         "", 0, 0},
        {"no settings", doc("config", "ARKMDCFG", 1, 1, ""), "Не удалось найти подчиненный раздел", "", "", "", 0, 1},
        {"id that is no plain name",
         "<config version=\"1\" release=\"1\" mark=\"ARKMDCFG\"><profiles quantity=\"1\">"
         "<profile default=\"0\" name=\"n\" id=\"../x\" active=\"1\"/></profiles>" +
             tail + "</config>",
         "Идентификатор профиля содержит недопустимые символы (допустимы a-z, 0-9 и _)", "string_is_id", "../x", "id",
         0, 0},
        {"not a number", "<config version=\"one\" release=\"1\" mark=\"ARKMDCFG\"/>",
         "Свойства не содержит числовое значение", "stoi", "", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QmContext ctx;
        Prepare(ctx);
        testfiles::WriteText(ctx.config_file, c.text);
        try {
            read_config_file(&ctx);
            ADD_FAILURE() << "read without error";
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_2, c.mess_2);
            EXPECT_EQ(e.func_2, c.func_2);
            // Rows that fail inside the XML wrapper go to the other branch, so the empty str_param
            // and ext_param in those rows are not compared.
            if (e.func_1 == "read_config_file") {
                EXPECT_EQ(e.mess_1, "Ошибка загрузки конфигурационного файла");
                EXPECT_EQ(e.opt_param, ctx.config_file);
                EXPECT_EQ(e.str_param, c.str_param);
                EXPECT_EQ(e.ext_param, c.ext_param);
                EXPECT_EQ(e.num_param, c.num_param);
            } else {
                // An error of the wrapper passes through unchanged.
                EXPECT_TRUE(e.func_1 == "GetFirstChildren" || e.func_1 == "GetNumberPropExt") << e.func_1;
            }
            EXPECT_EQ(ctx.profiles.size(), c.profiles_left);
        }
    }
}

TEST_F(ConfigFile, NotWellFormedFileIsTheWrapperError) {
    QmContext ctx;
    Prepare(ctx);
    // The tag is never closed, so parsing fails before there is a root to check. xmlReadMemory
    // sees only a buffer, which is why the file's path has to be in the record.
    testfiles::WriteText(ctx.config_file, "<config version=\"1\"");
    try {
        read_config_file(&ctx);
        FAIL();
    } catch (const QmErr& e) {
        EXPECT_EQ(e.func_2, "xmlReadMemory");
        EXPECT_EQ(e.opt_param, ctx.config_file);
    }
}

TEST_F(ConfigFile, FailedSaveLeavesTheOldFileAndTheReserveCopy) {
    QmContext ctx;
    Prepare(ctx);
    write_config_file(&ctx);  // a small file with no profile
    const std::string old_text = testfiles::ReadText(ctx.config_file);
    // The names alone make 100 * 40 = 4000 bytes, well over the limit set below.
    for (int i = 0; i < 100; ++i) {
        QmProfile p;
        p.id = "profile_" + std::to_string(i);
        p.name = std::string(40, 'x');
        ctx.profiles.push_back(p);
    }
    // Files may not grow beyond 1000 bytes: the reserve copy fits, the new file does not.
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    struct rlimit small = old_limit;
    small.rlim_cur = 1000;
    // A write past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error code that the save can report.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    bool failed = false;
    try {
        write_config_file(&ctx);
    } catch (const QmErr& e) {
        failed = true;
        EXPECT_EQ(e.func_1, "SaveFile");
        EXPECT_EQ(e.opt_param, ctx.config_file);
    }
    // Put back before the checks, so that nothing written from here on is cut at 1000 bytes.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(failed);
    EXPECT_EQ(testfiles::ReadText(ctx.config_file), old_text);
    EXPECT_EQ(testfiles::ReadText(ctx.config_file + "~"), old_text);
    std::map<std::string, std::string> files;
    Snapshot(ctx.dir_config, files);
    EXPECT_EQ(files.size(), 3u);  // the folder, the file and its reserve copy: no temporary left
}

// A save into a full folder: the reserve copy, the save's first step, finds
// no room. The error is told under the save's headline with its cause below
// it, and both files stay as they were.
TEST_F(ConfigFile, ASaveIntoAFullFolderNamesTheSaveAndItsCause) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs";
    QmContext ctx;
    Prepare(ctx);
    // Checks that fail in a forked child do not reach the parent's test result, so the child sends
    // what it saw as text through this pipe.
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A mount namespace of its own, with a tmpfs of 64 KiB as the folder.
        close(pipe_fd[0]);
        std::string line = "setup";
        // unshare must come first, or the change to private would hit the mounts of the whole
        // system. Without MS_PRIVATE the tmpfs could spread back out of the new namespace. If a
        // step fails, the line stays "setup" and the parent's comparison shows it.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", ctx.dir_config.c_str(), "tmpfs", 0, "size=64k") == 0) {
            // Saved twice with the same content, so one text serves as the expected state of both
            // the file and its copy.
            write_config_file(&ctx);
            write_config_file(&ctx);
            const std::string before = testfiles::ReadText(ctx.config_file);
            // One more profile makes the new text differ from the old, so "file intact" could not
            // hold after a save that went through.
            QmProfile p;
            p.id = "new_one";
            ctx.profiles.push_back(p);
            // Fill what room is left.
            FILE* filler = fopen((ctx.dir_config + "/filler").c_str(), "w");
            const std::string block(4096, 'f');
            // fwrite may only fill the buffer of the stream; the flush makes a full folder show at
            // once. 64 KiB are 16 such blocks, less what the saved files take, so the loop soon
            // ends.
            while (filler != nullptr && fwrite(block.data(), 1, block.size(), filler) == block.size() &&
                   fflush(filler) == 0) {
            }
            if (filler != nullptr) fclose(filler);
            line = "no error";
            try {
                write_config_file(&ctx);
            } catch (const QmErr& e) {
                // The files are compared here because the tmpfs can be seen only in the child's
                // namespace. The full error text goes last, as it has line breaks and a length of
                // its own.
                line = e.mess_1 + "|" + e.mess_2 + "|" + std::to_string(e.err_code) + "|" +
                       (testfiles::ReadText(ctx.config_file) == before ? "file intact" : "file changed") + "|" +
                       (testfiles::ReadText(ctx.config_file + "~") == before ? "copy intact" : "copy changed") + "|" +
                       e.GetString();
            }
        }
        (void)!write(pipe_fd[1], line.data(), line.size());
        // _exit skips the exit handlers and the buffered output that the child inherited from the
        // test program.
        _exit(0);
    }
    // While the parent holds a write end of its own, read would never report the end and the loop
    // below would hang.
    close(pipe_fd[1]);
    std::string line;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof(buf))) > 0;) line.append(buf, static_cast<size_t>(n));
    close(pipe_fd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // 28 is ENOSPC on Linux. Only this beginning is compared, since the error text may go on with
    // further details.
    const std::string head = "Ошибка сохранения XML документа в файл|Ошибка записи данных в файл|28|file intact|"
                             "copy intact|Ошибка сохранения XML документа в файл\nОшибка записи данных в файл\n";
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
}

// The check family leaves the record alone when all is well and otherwise
// throws it with exactly these fields.
TEST(CheckFamily, FieldsOfEachCheck) {
    // Filled as a reader does it before its checks: headline, function and path are known in
    // advance, and a failing check adds the rest.
    QmErr prepared;
    prepared.mess_1 = "Заголовок";
    prepared.func_1 = "reader";
    prepared.opt_param = "/path";

    // All these values pass. The two counter checks are opposites: the first throws on equal
    // numbers, so it gets 1 and 2, the second on different ones, so it gets 2 and 2.
    if_root_not_eq_name(prepared, "file", "file");
    if_mask_not_eq_value(prepared, "ARKMDHDR", "ARKMDHDR", "MARK_ARKEM_HEADER", "Вельтора");
    if_counter_eq_quantity_throw_err(prepared, 1, 2, "adr");
    if_counter_not_eq_quantity_throw_err(prepared, 2, 2, "adr");
    if_version_not_eq_value(prepared, 1, 1, "profile");
    if_release_not_eq_value(prepared, 1, 1, "profile");
    if_id_not_eq_value(prepared, "abc", "abc");
    if_id_not_valid(prepared, "abc_09");
    // The checks share one record by reference, so a field set by a passing check would show up in
    // the error of a later one.
    EXPECT_TRUE(prepared.mess_2.empty() && prepared.func_2.empty() && prepared.str_param.empty());

    struct Case {
        std::function<void(QmErr&)> check;
        const char* mess_2;
        const char* func_2;
        const char* str_param;
        const char* ext_param;
        int64_t num_param;
    };
    // For marks and ids str_param is the value found and ext_param the one expected. For the
    // counters they name the attribute and the element, and num_param is the quantity: 2 and 3
    // give 3. For version and release it is the number found.
    const Case cases[] = {
        {[](QmErr& e) { if_root_not_eq_name(e, BAD_CAST "gwc", "file2"); }, "В XML файле не найден корневой узел",
         "GetRoot", "file2", "", 0},
        {[](QmErr& e) { if_mask_not_eq_value(e, "ARKMDHDx", "ARKMDHD2", "MARK_ARKEM_HEADER2", "Передачи файла 2"); },
         "XML файл не является конфигурационным файлом Передачи файла 2", "str != MARK_ARKEM_HEADER2", "ARKMDHDx",
         "ARKMDHD2", 0},
        {[](QmErr& e) { if_counter_eq_quantity_throw_err(e, 4, 4, "que"); },
         "Количество правил для входящих сообщений в XML файле превышает значение, заданное в атрибуте",
         "counter == quantity", "quantity", "que", 4},
        {[](QmErr& e) { if_counter_not_eq_quantity_throw_err(e, 2, 3, "user"); },
         "Количество правил для входящих сообщений в XML файле меньше, чем значение, заданное в атрибуте",
         "counter != quantity", "quantity", "user", 3},
        {[](QmErr& e) { if_version_not_eq_value(e, 7, 1, "profile"); },
         "Версия файла конфигурации не совпадает с версией файла профиля", "num != version", "profile", "version", 7},
        {[](QmErr& e) { if_release_not_eq_value(e, 9, 1, "profile"); },
         "Сборка файла конфигурации не совпадает со сборкой файла профиля", "num != release", "profile", "release", 9},
        {[](QmErr& e) { if_id_not_eq_value(e, "abd", "abc"); }, "Идентификатор профиля не совпадает с именем файла",
         "str != id", "abd", "abc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.func_2);
        // A fresh copy for each row, because a failing check writes into the record it is given.
        QmErr err = prepared;
        try {
            c.check(err);
            ADD_FAILURE() << "no error";
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Заголовок");
            EXPECT_EQ(e.func_1, "reader");
            EXPECT_EQ(e.opt_param, "/path");
            EXPECT_EQ(e.mess_2, c.mess_2);
            EXPECT_EQ(e.func_2, c.func_2);
            EXPECT_EQ(e.str_param, c.str_param);
            EXPECT_EQ(e.ext_param, c.ext_param);
            EXPECT_EQ(e.num_param, c.num_param);
        }
    }
    // Allowed are a-z, 0-9 and "_". The samples break this with a capital, a hyphen, dots and a
    // slash, a blank, and letters outside ASCII.
    for (const char* bad : {"A", "a-b", "../x", "a b", "ид"}) {
        QmErr err = prepared;
        EXPECT_THROW(if_id_not_valid(err, bad), QmErr) << bad;
    }
}
