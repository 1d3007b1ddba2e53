// Start of the controller in-process: the choice of the profile, the start-up
// errors with the log that receives them, and the single-instance guard.
#include <gtest/gtest.h>
#include <unistd.h>

#include "controller_world.h"
#include "qm_guard.h"
#include "selvar_gw_d.h"

namespace {

// Ids of this test program, apart from every other program's names.
std::string Id(const char* stem) { return std::string(stem) + "_" + std::to_string(getpid()); }

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Builds a main-style argument list. argv points into the strings of words, so words must not
// change after construction, and a copied Args would point into the source object.
struct Args {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        // Inserted before any pointer is taken, because the insertion moves the strings and would
        // leave earlier pointers dangling.
        words.insert(words.begin(), "arkemd_d");
        for (std::string& s : words) argv.push_back(s.data());
        // The closing null is not counted by argc(): one argument gives argc 2 and three entries
        // in argv.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

class ControllerStartup : public ::testing::Test {
protected:
    // The log settings are global to the process, so a profile chosen by one test would otherwise
    // still receive the records of the next.
    void SetUp() override { ResetGlobalLog(); }
    void TearDown() override { ResetGlobalLog(); }
};

struct ChoiceCase {
    const char* title;
    std::vector<ConfigEntry> entries;
    std::vector<std::string> args;
    // Index into entries, counted from 0, and also the use_num expected in the context.
    int chosen;
};

// Runs Init alone and reads the context and the global log settings it leaves. Each case starts
// with a fresh home and a reset log.
TEST_F(ControllerStartup, ChoosesTheProfile) {
    const std::string a = Id("alpha"), b = Id("beta"), c = Id("gamma");
    const ChoiceCase cases[] = {
        {"no argument: the first default profile", {{0, "A", a}, {1, "B", b}, {1, "C", c}}, {}, 1},
        {"capitals choose the small-letter id, default flags play no part", {{1, "A", a}, {0, "B", b}}, {Upper(b)}, 1},
        {"an empty argument is no argument", {{0, "A", a}, {1, "B", b}}, {""}, 1},
        {"the argument wins over an earlier default", {{1, "A", a}, {1, "B", b}, {0, "C", c}}, {c}, 2},
    };
    for (const ChoiceCase& t : cases) {
        SCOPED_TRACE(t.title);
        ResetGlobalLog();
        ControllerHome home("choice");
        home.WriteConfig(ConfigXml(static_cast<int>(t.entries.size()), t.entries));
        home.WriteProfiles(t.entries);
        const std::string& id = t.entries[t.chosen].id;
        // Only the expected profile has a running service, so a wrong choice also fails in Init.
        StandInService service(home.SignalDir(id), id, true);
        ASSERT_TRUE(service.Running());

        SelvarGw_D gw;
        Args args(t.args);
        ASSERT_NO_THROW(gw.Init(args.argc(), args.argv.data()));
        EXPECT_EQ(gw.m_context.use_id, id);
        EXPECT_EQ(gw.m_context.use_num, t.chosen);
        EXPECT_EQ(gw.m_context.version, 1);
        EXPECT_EQ(gw.m_context.release, 3);
        EXPECT_EQ(gw.m_context.quantity, static_cast<int>(t.entries.size()));
        ASSERT_EQ(gw.m_context.profiles.size(), t.entries.size());
        EXPECT_EQ(gw.m_context.profiles[0].name, "A");
        // The name that the single-instance guard binds. It contains the id, so controllers of
        // different profiles do not block each other.
        EXPECT_EQ(gw.m_socket_name, "AKD" + id);
        // From the choice on, the profile's own log with the repeat filter.
        EXPECT_EQ(LogFileGlobal.m_log_file, home.ProfileLog(id));
        EXPECT_TRUE(LogFileGlobal.m_protect_repeat);
        QmFile f;
        EXPECT_TRUE(f.IsDir(home.Root() + "/signal"));
        EXPECT_TRUE(f.IsDir(home.Root() + "/log/" + id));
        EXPECT_FALSE(f.IsDir(home.Root() + "/tmp"));
        // Nothing is written before the relay loop.
        EXPECT_FALSE(ReadIfAny(home.ProfileLog(id)));
    }
}

// One failing start and the single error record it must leave. The last member has a default, so
// only the cluster case has to name it.
struct FailCase {
    const char* title;
    std::string config;  // empty: no configuration file
    std::vector<std::string> args;
    // Tells whether the failure comes after the choice of the profile. Until then records go to
    // the common log, afterwards to the profile's own.
    bool in_profile_log;  // else in the common log
    QmErr err;
    bool cluster = true;  // the profile files of the configuration's entries
};

// The outer message and function are the same for errors raised in Init. Callers set the further
// fields on the returned value where a record has them.
QmErr InitErr(const char* reason, const char* call, const std::string& param = "") {
    return MakeErr("Ошибка инициализации", "Init", reason, call, param);
}

// No profile answers the argument (none: the default): the record says
// what to do and which ids the configuration file holds.
QmErr NoProfileErr(const std::string& arg, const std::string& ids) {
    QmErr err = InitErr("Не найден профиль с конфигурационными параметрами", "!ok", arg);
    // An empty argument means that the default was looked for, so the hint speaks of the missing
    // default mark. Otherwise it says that the id is not in the file.
    err.ext_param = arg.empty() ? "Ни один профиль не отмечен как профиль по умолчанию: укажите идентификатор профиля "
                                  "в командной строке"
                                : "Профиля с таким идентификатором нет в конфигурационном файле";
    err.ext_2_param = ids.empty() ? "Профилей в конфигурационном файле нет" : "Идентификаторы профилей: " + ids;
    return err;
}

QmErr ReaderErr(const char* reason, const char* call, const std::string& path) {
    QmErr err = MakeErr("Ошибка загрузки конфигурационного файла", "read_config_file", reason, call);
    // The path has its own field here, while the error for a missing file carries it in str_param.
    // The test therefore adapts both fields to the home of the case.
    err.opt_param = path;
    return err;
}

TEST_F(ControllerStartup, StartUpErrorsGoToTheLogOfTheirStep) {
    const std::string a = Id("alpha"), b = Id("beta");
    // The expected errors are built before the home of a case exists. They carry this home's path,
    // which the loop replaces with the real one.
    ControllerHome probe("fail");  // for the path texts only
    const std::string config = probe.ConfigFile();
    // Beta is the default, so a start without arguments selects it, and its log is the one read
    // for failures after the choice.
    const std::vector<ConfigEntry> two = {{0, "A", a}, {1, "B", b}};

    // With quantity 2 the third profile element is the one too many, so the record holds 2 as the
    // limit.
    QmErr over = ReaderErr("Количество профилей в XML файле превышает значение, заданное в атрибуте",
                           "counter == ctx->quantity", config);
    over.str_param = "quantity";
    over.ext_param = "profile";
    over.num_param = 2;
    // The copy keeps the path, the attribute, the element name and the limit. Only the message and
    // the condition differ.
    QmErr under = over;
    under.mess_2 = "Количество профилей в XML файле меньше, чем значение, заданное в атрибуте";
    under.func_2 = "counter != ctx->quantity";
    QmErr mark = ReaderErr("XML файл не является конфигурационным файлом сервиса Селвар", "str != MARK_SELVAR_CONFIG",
                           config);
    // The mark found in the file comes first, the expected one second.
    mark.str_param = "ARKMDPRF";
    mark.ext_param = "ARKMDCFG";
    // An id becomes part of folder names, so "../x" under signal would lead to x beside it. The
    // end of the loop checks that this folder was not made.
    QmErr bad_id = InitErr("Идентификатор профиля содержит недопустимые символы (допустимы a-z, 0-9 и _)",
                           "string_is_id", "../x");
    bad_id.ext_param = "id";
    QmErr missing = InitErr("Ошибка проверки наличия конфигурационного файла", "find_config_file", config);
    missing.ext_param =
        "Конфигурационный файл отсутствует: его вместе с файлом профиля создает программа настройки arkemdcfg, а "
        "без графического окружения - функции сценария scripts/arkemd_profile.sh из исходных текстов (их список "
        "- в начале сценария)";
    QmErr not_cluster = InitErr(
        "Профиль не работает в кластерном режиме: программа управления работает только с профилем, в котором "
        "включены инициализация криптографического профиля и предварительная загрузка ключа для кластера",
        "qm_is_cluster_mode", b);
    not_cluster.ext_param =
        "Включите в профиле параметры \"Выполнить инициализацию криптографического профиля\" и \"Предварительная "
        "загрузка ключа для кластера\" (в файле профиля: crypto init=\"1\" preloading_key=\"1\"; функции "
        "сценария scripts/arkemd_profile.sh пишут такой профиль при ARKEMD_CLUSTER=1), затем перезапустите службу "
        "arkemd с этим профилем";
    std::string wrong_mark = ConfigXml(2, two);
    // If the mark were not in the generated text, find would give npos and replace would throw, so
    // the case cannot go on with an unchanged file.
    wrong_mark.replace(wrong_mark.find("ARKMDCFG"), 8, "ARKMDPRF");
    std::string wrong_root = ConfigXml(2, two);
    // Both tags are renamed to keep the XML well formed. With only one changed the file would fail
    // as broken XML and not for its missing root.
    wrong_root.replace(wrong_root.find("<config "), 8, "<konfig ");
    wrong_root.replace(wrong_root.find("</config>"), 9, "</konfig>");

    // A quantity of 0 or less gives an empty id list even with two elements in the file, and no
    // error about their number. An argument is put in small letters before the search, so a
    // capital argument cannot match an id stored in capitals: the record names the small-letter
    // form and lists the stored one.
    const FailCase cases[] = {
        {"two arguments", ConfigXml(2, two), {a, b}, false,
         InitErr("Неправильно заданы параметры командной строки запуска программы. Допускается один параметр с "
                 "идентификатором используемого профиля. При отсутствии параметров используется профиль, "
                 "заданный по умолчанию",
                 "argc > 2")},
        {"no configuration file", "", {}, false, missing},
        {"quantity 0 with profiles present", ConfigXml(0, two), {}, false, NoProfileErr("", "")},
        {"negative quantity, an argument", ConfigXml(-1, two), {a}, false, NoProfileErr(a, "")},
        {"no default profile", ConfigXml(1, {{0, "A", a}}), {}, false, NoProfileErr("", a)},
        {"no default among several", ConfigXml(2, {{0, "A", a}, {0, "B", b}}), {}, false,
         NoProfileErr("", a + ", " + b)},
        {"a stored id in capitals is never chosen by argument", ConfigXml(1, {{0, "A", Upper(a)}}), {Upper(a)}, false,
         NoProfileErr(a, Upper(a))},
        {"three elements for quantity 2", ConfigXml(2, {{0, "A", a}, {1, "B", b}, {0, "C", Id("c")}}), {}, false, over},
        {"one element for quantity 2", ConfigXml(2, {{1, "B", b}}), {}, false, under},
        {"wrong mark", wrong_mark, {}, false, mark},
        {"wrong root", wrong_root, {}, false,
         [&] {
             QmErr e = ReaderErr("В XML файле не найден корневой узел", "GetRoot", config);
             e.str_param = "config";
             return e;
         }()},
        {"a stored id that climbs out of the folders", ConfigXml(1, {{1, "X", "../x"}}), {}, false, bad_id},
        {"service not running", ConfigXml(2, two), {}, true,
         InitErr("Не запущена программа Vaderuv (arkemd) с указанным профилем", "is_run_ext_program", b)},
        {"a profile not in cluster mode", ConfigXml(2, two), {}, true, not_cluster, false},
    };
    for (const FailCase& t : cases) {
        SCOPED_TRACE(t.title);
        ResetGlobalLog();
        ControllerHome home("fail");
        // A copy, because the cases are const and the paths have to be changed.
        QmErr expected = t.err;
        auto rehome = [&](std::string& s) { QmFile::StrReplaceSrcOnDstLeft(s, probe.Home(), home.Home()); };
        rehome(expected.str_param);
        rehome(expected.opt_param);
        // The case without a configuration gets no profile files either.
        if (!t.config.empty()) {
            home.WriteConfig(t.config);
            home.WriteProfiles(two, t.cluster);
        }

        Args args(t.args);
        // The cluster case expects its own error although no service runs, so the mode of the
        // profile is checked before the service.
        EXPECT_EQ(selvar_d_main(args.argc(), args.argv.data()), 1);

        const std::string record = ErrorRecord(expected);
        if (t.in_profile_log) {
            EXPECT_EQ(MaskedLog(home.ProfileLog(b)), record);
            EXPECT_FALSE(ReadIfAny(home.CommonLog()));
        } else {
            EXPECT_EQ(MaskedLog(home.CommonLog()), record);
        }
        // A failed start leaves nothing for the other product.
        QmFile f;
        std::vector<std::string> left;
        // The folder need not exist after an early failure, so it is listed only when it is there.
        if (f.IsDir(home.SignalDir(b))) f.GetListFilesFromDir(home.SignalDir(b), "*", false, left);
        EXPECT_TRUE(left.empty());
        EXPECT_FALSE(f.IsDir(home.Root() + "/x"));
    }
}

// Without HOME there is no path for a log file, so the start still returns 1 but its trace can
// only go to the system log.
TEST_F(ControllerStartup, NoHomeReachesOnlyTheSystemLog) {
    // Static, so that the sink can fill it without a capture. It is cleared for repeated runs.
    static std::vector<std::string> lines;
    lines.clear();
    QmFile::SetSyslogSink([](int, const std::string& text) { lines.push_back(text); });
    // Copied into a string, because the pointer from getenv need not stay valid once the variable
    // is removed.
    std::string saved = getenv("HOME");
    unsetenv("HOME");
    Args args({});
    EXPECT_EQ(selvar_d_main(args.argc(), args.argv.data()), 1);
    setenv("HOME", saved.c_str(), 1);
    QmFile::SetSyslogSink(nullptr);
    // Must stop the test on an empty list, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "qmfile:PrintLogFile:log_file.empty()");
}

// The first controller holds the guard name while a second start of the same profile runs in the
// same process. The service is running, so the second start gets past that check and fails at the
// guard.
TEST_F(ControllerStartup, SecondControllerOfAProfileMeetsTheGuard) {
    const std::string id = Id("guard");
    ControllerHome home("guard");
    home.WriteConfig(ConfigXml(1, {{1, "G", id}}));
    home.WriteProfiles({{1, "G", id}});
    StandInService service(home.SignalDir(id), id, true);
    ASSERT_TRUE(service.Running());

    SelvarGw_D first;
    Args none({});
    ASSERT_NO_THROW(first.Init(none.argc(), none.argv.data()));
    // After this call the name is held. The object has to live to the end of the test, or the name
    // could be free again for the second start.
    ASSERT_NO_THROW(first.Reloading());

    // The first Init pointed the global log at the profile. The reset lets the second start choose
    // its log anew, as a separate process would.
    ResetGlobalLog();
    Args args({id});
    EXPECT_EQ(selvar_d_main(args.argc(), args.argv.data()), 1);
    QmErr guard = MakeErr("Ошибка повторного запуска программы с одинаковым идентификатором профиля",
                          "protection_reloading", "Ошибка функции привязки сокета к адресу", "bind", "AKD" + id);
    guard.opt_param = "AF_UNIX";
    // The profile is chosen before the guard is tried, so the refusal is found in the profile's
    // own log.
    EXPECT_EQ(MaskedLog(home.ProfileLog(id)), ErrorRecord(guard));
    // The first one still holds its name.
    EXPECT_ANY_THROW(protection_reloading("AKD" + id, true));
}

}  // namespace
