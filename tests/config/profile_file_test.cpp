/*
 * Tests saving and loading one profile as an XML file, through write_profile_file and
 * read_profile_file. Builder functions assemble a config whose stored fields differ from the
 * defaults; the fixture writes it to a temporary folder, reads it back into a fresh context and
 * compares the two. Other tests edit the saved text by hand and expect either a tolerant reading
 * or a QmErr with exact fields. The scrambled passwords depend on the clock and on a substitution
 * table, so the fixture installs both before each test. The edited-text cases match literal pieces
 * of the saved XML, so a change of attribute order or spelling in the writer reaches them too.
 */
#include "profile_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "arkem_paths.h"
#include "qm_err.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_model.h"
#include "test_files.h"
#include "test_table.h"

namespace {

// The time the code under test sees. It stands still until a test moves it, which makes the
// scrambled passwords repeatable.
time_t g_now = 1700000000;
time_t FakeNow() { return g_now; }

// The lookup key is a CRC-32 of the lower-cased text, so "CN=Иванов" and "cn=иванов" get the same
// key, and an empty text gets 0.
uint32_t Key(const std::string& text) { return LogFileGlobal.MakeCrc32Lower(text); }

// Fills in the key as well, because reading computes it and the round trip compares whole structs.
QmAdmit Subject(const std::string& subject) {
    QmAdmit a;
    a.subject = subject;
    a.crc = Key(subject);
    return a;
}

// The parity of n picks opposite flags: 0 gives out_sign without save_ticket, 1 gives save_ticket
// without out_sign. Two queues built with 0 and 1 thus reveal swapped attributes.
QmQueue Queue(const std::string& id, int n) {
    QmQueue q;
    q.id_queue = id;
    q.in_dir = "/in/" + id;
    q.out_dir = "/out/" + id;
    q.out_sign = n % 2 == 0;
    q.save_ticket = n % 2 == 1;
    q.ticket_dir = "/квитанции/" + id;
    q.out_ticket_sign = true;
    q.crc = Key(id);
    return q;
}

// domen and net are filled only for entries of list_adrs. Reading ignores both for virtual
// addresses, so setting them there would make the round trip unequal.
QmListAdrs Address(const std::string& ip, const std::string& name, bool internal) {
    QmListAdrs a;
    a.ip = ip;
    a.name = name;
    if (internal) {
        a.domen = name + ".example";
        a.net = ip + "/24";
    }
    return a;
}

// Turns each switch to the opposite of its default, so a field that is not saved or not read comes
// back different. The tag keeps the client and server devices apart, which would expose one being
// stored in place of the other.
void FlipDev(QmDev& d, const std::string& tag) {
    d.internal_device = "eth-" + tag;
    d.device = "tun-" + tag;
    d.is_router = false;
    d.is_local = true;
    d.list_adrs = {Address("10.0.0.1", "сеть &<\" " + tag, true), Address("10.0.1.1", "second", true)};
    d.list_virtual = {Address("172.16.0.1", "вирт " + tag, false), Address("172.16.0.2", "v2", false)};
    d.local_adr = "192.168.1." + tag;
    d.virtual_adr = "192.168.2." + tag;
    d.ip_all = false;
    d.ip_select = true;
    d.ip_icmp = false;
    d.ip_igmp = true;
    d.ip_tcp = false;
    d.ip_udp = false;
    d.ip_esp = true;
    d.ip_ah = true;
    d.ip_pmi = true;
    d.ip_sctp = true;
}

// Fills the parameters of each action kind at once, whatever the type says, since all of them are
// stored and must survive.
QmAction Action(int n) {
    QmAction a;
    a.is_active = true;
    a.type = n == 0 ? "CONSOLE" : "НЕИЗВЕСТНО";  // words outside the list stay as they are
    a.name = "Действие " + std::to_string(n) + " &<\"";
    // Quotes, ampersands and angle brackets have to be escaped in the XML, and the %% marks must
    // come back as they were typed.
    a.console.prog = "echo %%PASSWORD%% > \"/tmp/x\" && true";
    a.console.no_code = true;
    a.console.use_hash = true;
    // This text is also listed in PASSWORDS; keep the two in step.
    a.console.password = "Секрет-консоли-" + std::to_string(n);
    a.send.ip = "10.1.1." + std::to_string(n);
    a.send.domen = "host" + std::to_string(n);
    // Gives 65535 for n = 0 and 65534 for n = 1, the top of the 16-bit range, where a signed
    // 16-bit conversion would go wrong.
    a.send.port = static_cast<uint16_t>(65535 - n);
    a.send.catalog = "/send";
    a.send.file = "файл*.txt";
    a.send.buf_len = 64 + n;
    a.send.inactivity = 3;
    a.send.tls = true;
    a.send.tls_server = "tls.example";
    a.copy.catalog = "/from";
    a.copy.file = "*.dat";
    a.copy.catalog_to = "/to";
    a.copy.mode = "SOMETHING";
    a.copy.sub_dir = true;
    a.copy.save_last_n_files = true;
    // A negative count must be stored and read back as it stands, not clamped to zero.
    a.copy.n_saved_files = -5;
    a.runprog.prog = "/usr/bin/prog";
    a.runprog.param = "--a 'b c'";
    a.exist.catalog = "/wait";
    a.exist.file = "flag";
    a.exist.content = "готово";
    a.exist.timeout = 30;
    return a;
}

// The key comes from the login, not from the displayed name. Two clients with two subjects and two
// queues each exercise lists nested inside a list.
QmAllow Allow(int n) {
    QmAllow a;
    a.is_active = true;
    a.name = "Клиент " + std::to_string(n);
    a.login = "Login" + std::to_string(n);
    a.password = "Секрет-клиента-" + std::to_string(n);
    a.fs_admit = {Subject("CN=Клиент" + std::to_string(n)), Subject("CN=второй")};
    a.fs_queue = {Queue("Q" + std::to_string(n), 0), Queue("очередь", 1)};
    a.crc = Key(a.login);
    return a;
}

// Every stored field differs from its default; the keys are what reading computes.
QmConfig RichConfig() {
    QmConfig c;
    c.timeout_inactivity = 61;
    c.sleep_sec = 2;
    c.sleep_millisec = 250;
    c.send_timeout = 9;
    c.recv_timeout = 10;
    c.log_catalog = "/var/log/журнал &<\"";
    c.log_size = 1024;
    c.debug_log = c.ext_debug_log = c.syslog = c.turn_off_report_log = c.protect_repeat = true;
    c.error_need_save = true;
    c.error_catalog = "/errors";
    c.error_file = "last.txt";
    c.is_crypto_init = true;
    c.crypto_name = "Профиль ключа";
    c.crypto_psp = "psp";
    c.crypto_lsp = "lsp";
    c.crypto_ldap = "ldap://x";
    c.without_key = c.preloading_key = true;
    c.limit_auth = 17;
    c.use_tls_1_2 = false;
    c.limit_inactive = 3;
    c.tls_turn_off = true;
    c.reset_timeout = 4;
    c.use_archive_in = false;
    c.catalog_archive_in = "/archive/in";
    c.use_archive_out = false;
    c.catalog_archive_out = "/archive/out";
    c.use_error_in = false;
    c.catalog_error_in = "/error/in";
    c.mode_same_file = "REPLACE";
    c.use_sub_dir = false;
    c.sub_dir = "подпапка";
    c.use_ticket = true;
    c.ticket_type = "XML";
    c.timer_radio = false;
    c.time_hour = 1;
    c.time_minute = 2;
    c.period_hour = 3;
    c.period_minute = 4;
    // From here on each start kind other than the timer is switched on, although a new profile has
    // just one. The round trip thereby shows that neither saving nor loading enforces a single
    // choice.
    c.file_radio = true;
    c.file_catalog = "/watch";
    c.mask_file = "*.xml";
    c.recv_radio = true;
    c.recv_ip = "0.0.0.0";
    c.recv_port = 1;
    c.recv_catalog = "/recv";
    c.recv_tls = c.recv_need_cert = true;
    c.modify_radio = true;
    c.modify_catalog = "/mod";
    c.modify_file = "m.txt";
    c.actions = {Action(0), Action(1)};
    c.client_radio = true;
    c.client_recv_ip = "127.0.0.1";
    c.client_recv_port = 1001;
    c.client_send_ip = "127.0.0.2";
    c.client_send_domen = "client.example";
    c.client_send_port = 1002;
    c.client_tls_server = "client-tls";
    c.server_radio = true;
    c.server_recv_ip = "127.0.0.3";
    c.server_recv_port = 1003;
    c.server_need_cert = c.server_use_list = true;
    QmAdmit with_server = Subject("CN=Иванов");
    with_server.use_server = true;
    with_server.ip = "10.9.9.9";
    with_server.domen = "fwd.example";
    with_server.port = 1009;
    QmAdmit plain = Subject("cn=иванов");  // same key, both kept in file order
    // An address is kept even though use_server is off for this entry, so saving must not drop the
    // fields that are currently unused.
    plain.ip = "kept";
    plain.port = 7;
    c.admit = {with_server, plain};
    c.admit_everyone = true;
    c.server_send_ip = "127.0.0.4";
    c.server_send_domen = "server.example";
    c.server_send_port = 1004;
    c.gw_client_radio = true;
    FlipDev(c.gw_client_dev, "1");
    c.gw_client_send_ip = "127.0.0.5";
    c.gw_client_send_domen = "gw.example";
    c.gw_client_send_port = 1005;
    c.gw_client_tls_server = "gw-tls";
    c.gw_server_radio = true;
    c.gw_server_recv_ip = "127.0.0.6";
    c.gw_server_recv_port = 1006;
    c.gw_admit = {Subject("CN=Шлюз"), Subject("CN=Gate")};
    FlipDev(c.gw_server_dev, "2");
    c.fc_radio = true;
    c.fc_ip = "127.0.0.7";
    c.fc_domen = "fs.example";
    c.fc_port = 1007;
    c.fc_tls_server = "fs-tls";
    c.login = "Клиент-вход";
    c.password = "Секрет-файлового-клиента";
    // The second queue has an empty id and therefore key 0; it must be kept like any other entry.
    c.fc_queue = {Queue("A", 0), Queue("", 1)};
    c.fs_radio = true;
    c.fs_ip = "127.0.0.8";
    c.fs_port = 1008;
    c.fs_allow = {Allow(1), Allow(2)};
    return c;
}

// The clear passwords that RichConfig puts into its actions, file client and allowed clients. A
// password added there but not here would not be searched for in the saved text.
const char* const PASSWORDS[] = {"Секрет-консоли-0", "Секрет-консоли-1", "Секрет-файлового-клиента",
                                 "Секрет-клиента-1", "Секрет-клиента-2"};

// Gives each test its own folder, a fixed clock and a substitution table. Write and Read each
// build a new context, so the file is the only thing that carries data from one to the other.
class ProfileFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestSubstTable();
        QmSetClock(FakeNow);
        // A test may have advanced the time, and the variable outlives the fixture object.
        g_now = 1700000000;
        m_dir = MakeTempDir("config");
    }
    void TearDown() override { QmSetClock(nullptr); }

    // A context that knows one profile, "main", in the test's folder.
    void Prepare(QmContext& ctx, const std::string& id = "main") {
        ctx.dir_config = m_dir;
        QmProfile p;
        p.id = id;
        ctx.profiles.push_back(p);
    }

    // Saves the config as profile "main" and returns the resulting file text. An error from the
    // save passes through to the caller, which the failure tests rely on.
    std::string Write(const QmConfig& config) {
        QmContext ctx;
        Prepare(ctx);
        ctx.profiles[0].profile_config = config;
        write_profile_file(&ctx, 0);
        return testfiles::ReadText(Path());
    }

    // Starts from a default config, so a field that reading leaves out shows its default instead
    // of the value saved before.
    QmConfig Read() {
        QmContext ctx;
        Prepare(ctx);
        read_profile_file(&ctx, 0);
        return ctx.profiles[0].profile_config;
    }

    std::string Path() const { return m_dir + "/main.xml"; }

    std::string m_dir;
};

// Empties the value of each hash attribute but keeps the attribute itself: hash="abc" becomes
// hash="". Two saves can then be compared apart from their scrambled passwords, while a missing
// attribute still counts as a difference.
std::string WithoutHashes(std::string text) {
    // The leading space stops a match inside a longer attribute name that merely ends in hash.
    const std::string attr = " hash=\"";
    for (size_t at = text.find(attr); at != std::string::npos; at = text.find(attr, at + 1)) {
        size_t value = at + attr.size();
        text.erase(value, text.find('"', value) - value);
    }
    return text;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text. Otherwise a replacement that contains the
    // searched text would be found again without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Cuts out the first piece that starts with `begin` and ends with `end`.
std::string Cut(std::string& text, const std::string& begin, const std::string& end) {
    size_t from = text.find(begin);
    // A missing start is passed on as npos, so one check below covers both a missing start and a
    // missing end. The text is then left unchanged and the test is marked as failed.
    size_t to = from == std::string::npos ? from : text.find(end, from);
    if (to == std::string::npos) {
        ADD_FAILURE() << "not found: " << begin;
        return std::string();
    }
    // The piece includes its end mark. Cutting from "<b" to "/>" in "a<b/>c" finds 1 and 3, takes
    // 3 + 2 - 1 = 4 characters, and leaves "ac".
    std::string piece = text.substr(from, to + end.size() - from);
    text.erase(from, piece.size());
    return piece;
}

}  // namespace

TEST_F(ProfileFileTest, DefaultProfileMatchesTheGoldenFile) {
    std::string text = Write(QmConfig());
    std::string golden = testfiles::ReadText(std::string(ARKEM_SOURCE_DIR) + "/tests/config/golden/profile_default.xml");
    // Stops here on an empty golden text, so the comparison below has something real to compare
    // with.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(text, golden);
    EXPECT_EQ(Read(), QmConfig());
}

// Saves, loads, and saves the loaded model again one second later. Equality after the first load
// proves nothing was lost, and the second save proves that loading left nothing behind that would
// alter the file.
TEST_F(ProfileFileTest, EveryFieldRoundTripsAndOnlyHashesChangeBetweenSeconds) {
    const QmConfig rich = RichConfig();
    // These two checks guard the test data: the admit list must really hold two entries with equal
    // keys, and the queue list one with key 0, or the round trip would not cover those cases.
    ASSERT_EQ(rich.admit[0].crc, rich.admit[1].crc);
    ASSERT_EQ(rich.fc_queue[1].crc, 0u);

    std::string first = Write(rich);
    for (const char* pw : PASSWORDS) EXPECT_EQ(first.find(pw), std::string::npos) << pw;
    EXPECT_NE(first.find("&amp;&lt;&quot;"), std::string::npos);

    QmConfig back = Read();
    EXPECT_EQ(back, rich);

    // The same model saved one second later: only the scrambled passwords differ.
    g_now += 1;
    std::string second = Write(back);
    EXPECT_NE(second, first);
    EXPECT_EQ(WithoutHashes(second), WithoutHashes(first));
    // The reserve copy with "~" holds the file as it was before the latest save, byte for byte.
    EXPECT_EQ(testfiles::ReadText(Path() + "~"), first);
    EXPECT_EQ(Read(), rich);
}

// The scrambled passwords are readable by the owner alone, whatever the
// umask: a new file, a looser file of an older version and its reserve copy
// all end up 0600 at the next save. Another account cannot read them.
TEST_F(ProfileFileTest, StoredFilesAreForTheirOwnerAlone) {
    struct Case {
        const char* what;
        mode_t umask_value;
        mode_t old_mode;  // 0: no file yet
    } cases[] = {
        {"new file, umask 022", 022, 0},
        {"new file, umask 000", 0, 0},
        {"older files 0664", 022, 0664},
        {"older files 0666", 0, 0666},
    };
    const QmConfig rich = RichConfig();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without files, so the modes left by the previous case cannot influence
        // it.
        unlink(Path().c_str());
        unlink((Path() + "~").c_str());
        if (c.old_mode != 0) {
            for (const std::string& f : {Path(), Path() + "~"}) {
                testfiles::WriteText(f, Write(rich));
                ASSERT_EQ(chmod(f.c_str(), c.old_mode), 0);
            }
        }
        // The umask belongs to the whole process, so the old value is kept and put back before the
        // checks start.
        const mode_t old_umask = umask(c.umask_value);
        // Two saves are needed: the first may have no earlier file to set aside, and the second
        // then turns it into the "~" copy. Both files exist when their modes are checked.
        Write(rich);
        Write(rich);
        umask(old_umask);
        for (const std::string& f : {Path(), Path() + "~"}) {
            struct stat st;
            ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
            // The mask drops the file type bits from st_mode and leaves the permission bits plus
            // setuid, setgid and sticky.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
        }
        EXPECT_EQ(Read(), rich);
    }
    // Only root can switch to another user id, so a normal run ends here after the mode checks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another account";
    // Every folder on the way open to others: only the file's mode stands
    // between another account and the passwords.
    for (std::string d = m_dir; d.size() > 1 && d != "/tmp"; d = d.substr(0, d.rfind('/'))) chmod(d.c_str(), 0755);
    // The command reads the file under a non-root user and group with no extra groups. Output is
    // thrown away; only the exit status counts.
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups cat '" + Path() + "' >/dev/null 2>&1";
    EXPECT_NE(system(cmd.c_str()), 0);
    EXPECT_NE(system(("setpriv --reuid=65534 --regid=65534 --clear-groups cat '" + Path() + "~' >/dev/null 2>&1").c_str()), 0);
}

TEST_F(ProfileFileTest, AFailedSaveLeavesTheStoredFilesAlone) {
    std::string first = Write(QmConfig());
    // Pointing the table at a path that does not exist makes the scrambling of the passwords in
    // RichConfig fail in the middle of a save.
    set_subst_table_path(m_dir + "/no-table");
    EXPECT_THROW(Write(RichConfig()), QmErr);
    EXPECT_EQ(testfiles::ReadText(Path()), first);
    // The first save had no earlier file to set aside, so a "~" file here could only come from the
    // failed one. A save must finish building its text before it touches the disk.
    EXPECT_FALSE(std::filesystem::exists(Path() + "~"));
}

// A text that an XML 1.0 file cannot hold would make the saved file
// unreadable: the save refuses it and leaves the stored files alone.
TEST_F(ProfileFileTest, TextsThatXmlCannotHoldAreRefused) {
    const std::string first = Write(QmConfig());
    struct Row {
        const char* what;
        std::function<void(QmConfig&)> change;
        const char* element;
        const char* attribute;
        // Position of the first unusable byte within the value, counted from 0: in "/var/\x01log"
        // five bytes come before it, so 5.
        int64_t offset;
    };
    // The NUL row passes an explicit length of 4, since a string built from a plain literal would
    // end at the NUL and lose the very character being tested.
    const Row rows[] = {
        {"a control character", [](QmConfig& c) { c.log_catalog = "/var/\x01log"; }, "log", "catalog", 5},
        {"a NUL", [](QmConfig& c) { c.error_file = std::string("ab\0c", 4); }, "error", "file", 2},
        {"bytes that are no UTF-8", [](QmConfig& c) { c.admit = {Subject("CN=\xff\xfe")}; }, "user", "subject", 3},
        {"in an action", [](QmConfig& c) { c.actions = {Action(0)}; c.actions[0].exist.content = "\x1b[0m"; },
         "exist", "content", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QmConfig c;
        r.change(c);
        try {
            Write(c);
            ADD_FAILURE() << "no error";
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка сохранения конфигурационных параметров в файл с данными профиля");
            EXPECT_EQ(e.mess_2, "Текст содержит символы, которые нельзя сохранить в XML файле");
            EXPECT_EQ(e.func_1, "write_profile_file");
            EXPECT_EQ(e.opt_param, Path());
            EXPECT_EQ(e.str_param, r.element);
            EXPECT_EQ(e.ext_param, r.attribute);
            EXPECT_EQ(e.num_param, r.offset);
        }
        // Checked after each row, so a refused save has neither rewritten the profile nor made a
        // reserve copy.
        EXPECT_EQ(testfiles::ReadText(Path()), first);
        EXPECT_FALSE(std::filesystem::exists(Path() + "~"));
    }
    // Tabs, line breaks and any other character of the language are kept.
    QmConfig fine;
    // An XML parser turns a raw tab or line break inside an attribute into a space. The text comes
    // back equal only if the writer stores these as character references.
    fine.log_catalog = "a\tb\nc\r d — \u00e9\U0001F600";
    Write(fine);
    EXPECT_EQ(Read(), fine);
}

namespace {

// The fields a thrown QmErr must carry. Empty strings and 0 are compared as well, so an error that
// fills in an extra field fails the case.
struct Expected {
    const char* mess_1;
    const char* mess_2;
    const char* func_1;
    const char* func_2;
    std::string opt_param;  // "@" stands for the path of the file
    const char* str_param;
    const char* ext_param;
    int64_t num_param;
};

constexpr const char* READ_HEAD = "Ошибка загрузки конфигурационных параметров из файла с данными профиля";
constexpr const char* CHILD_HEAD = "Ошибка получения первого подчиненного раздела";
constexpr const char* PROP_HEAD = "Ошибка получения свойства раздела";

// One edit of a good file and its outcome. With an error set, reading must throw it, and check and
// written_back are not used. Without one, reading must succeed and both are applied if present.
struct EdgeCase {
    const char* what;
    std::function<void(std::string&)> change;
    std::optional<Expected> error;
    std::function<void(const QmConfig&)> check;
    std::vector<std::string> written_back;  // texts that the next save contains
};

// Replaces the first occurrence; the test fails when there is none.
std::function<void(std::string&)> Sub(std::string from, std::string to) {
    // The strings are captured by value, because the parameters are gone by the time the case
    // table runs the edit.
    return [from, to](std::string& text) {
        size_t at = text.find(from);
        // ASSERT leaves only this lambda. The loop over the cases looks at HasFatalFailure
        // afterwards to stop the test itself.
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
}

// Deletes a piece for good. A piece that is not found is reported by Cut as a non-fatal failure,
// so the remaining cases still run.
std::function<void(std::string&)> Remove(std::string begin, std::string end) {
    return [begin, end](std::string& text) { Cut(text, begin, end); };
}

}  // namespace

// Each row edits the text of a complete saved profile, so just the one edited detail can explain a
// different result. The rows cover number conversion, list counts, missing or moved sections,
// ignored attributes and the identity checks on the root element.
TEST_F(ProfileFileTest, EdgeCasesOfReading) {
    const QmConfig rich = RichConfig();
    const std::string base = Write(rich);

    const EdgeCase cases[] = {
        {"timeouts stored as 0 read as 8, -1 stays",
         [](std::string& t) {
             // Sub only builds an edit; the second pair of parentheses applies it to the text.
             Sub("send_timeout=\"9\"", "send_timeout=\"0\"")(t);
             Sub("recv_timeout=\"10\"", "recv_timeout=\"-1\"")(t);
         },
         {},
         [](const QmConfig& c) {
             EXPECT_EQ(c.send_timeout, 8u);
             // The field is unsigned, so -1 becomes 0xFFFFFFFF. Saving writes it as -1 again, and
             // only 0 is replaced by the default of 8.
             EXPECT_EQ(c.recv_timeout, 0xFFFFFFFFu);
         },
         {"send_timeout=\"8\"", "recv_timeout=\"-1\""}},
        {"flags 2 and -1 read as true",
         [](std::string& t) {
             Sub("use_tls_1.2=\"0\"", "use_tls_1.2=\"2\"")(t);
             Sub("use_archive_in=\"0\"", "use_archive_in=\"-1\"")(t);
         },
         {},
         [](const QmConfig& c) {
             EXPECT_TRUE(c.use_tls_1_2);
             EXPECT_TRUE(c.use_archive_in);
         },
         {"use_tls_1.2=\"1\"", "use_archive_in=\"1\""}},
        {"ports keep their low 16 bits",
         [](std::string& t) {
             Sub("recv_port=\"1001\"", "recv_port=\"70000\"")(t);
             Sub("port=\"1007\"", "port=\"65536\"")(t);
         },
         {},
         [](const QmConfig& c) {
             // 70000 - 65536 = 4464, and 65536 itself wraps to 0. An oversized port is cut down
             // without an error, and the next save stores the shortened number.
             EXPECT_EQ(c.client_recv_port, 4464);
             EXPECT_EQ(c.fc_port, 0);
         },
         {"recv_port=\"4464\""}},
        {"a word instead of a number", Sub("recv_port=\"1003\"", "recv_port=\"abc\""),
         Expected{PROP_HEAD, "Свойства не содержит числовое значение", "GetNumberPropExt", "stoi", "recv_port", "abc",
                  "", 0},
         {}, {}},
        {"an attribute missing", Sub(" limit_auth=\"17\"", ""),
         Expected{PROP_HEAD, "Не удалось получить значение свойства", "GetNumberPropExt", "xmlGetProp", "limit_auth", "",
                  "", 0},
         {}, {}},
        {"a text attribute missing", Sub(" mask_file=\"*.xml\"", ""),
         Expected{PROP_HEAD, "Не удалось получить значение свойства", "GetTextProp", "xmlGetProp", "mask_file", "", "",
                  0},
         {}, {}},
        {"quantity 0 skips the entries", Sub("<actions quantity=\"2\">", "<actions quantity=\"0\">"), {},
         [](const QmConfig& c) {
             EXPECT_TRUE(c.actions.empty());
             // A neighbouring list is still read in full, so a count of 0 skips just its own
             // entries.
             EXPECT_EQ(c.fs_allow.size(), 2u);
         },
         {}},
        {"a negative quantity too", Sub("<actions quantity=\"2\">", "<actions quantity=\"-3\">"), {},
         [](const QmConfig& c) { EXPECT_TRUE(c.actions.empty()); }, {}},
        {"more entries than the quantity", Sub("<actions quantity=\"2\">", "<actions quantity=\"1\">"),
         Expected{READ_HEAD,
                  "Количество правил для входящих сообщений в XML файле превышает значение, заданное в атрибуте",
                  "read_profile_file", "counter == quantity", "@", "quantity", "record", 1},
         {}, {}},
        {"fewer entries than the quantity", Sub("<actions quantity=\"2\">", "<actions quantity=\"3\">"),
         Expected{READ_HEAD, "Количество правил для входящих сообщений в XML файле меньше, чем значение, заданное в атрибуте",
                  "read_profile_file", "counter != quantity", "@", "quantity", "record", 3},
         {}, {}},
        {"a positive quantity and no entry at all",
         [](std::string& t) {
             // With the records renamed, the list has no matching child at all. That is reported
             // by the search for the first child, not by the comparison of counts used when some
             // entries are found.
             ReplaceAll(t, "<record ", "<old_record ");
             ReplaceAll(t, "</record>", "</old_record>");
         },
         Expected{CHILD_HEAD, "Не удалось найти подчиненный раздел", "GetFirstChildren", "", "record", "", "", 0}, {},
         {}},
        {"foreign elements between the entries are skipped", Sub("<record ", "<foreign a=\"1\"/><record "), {},
         [&](const QmConfig& c) { EXPECT_EQ(c, rich); }, {}},
        {"a record without its console", Remove("<console ", "/>"),
         Expected{CHILD_HEAD, "Не удалось найти подчиненный раздел", "GetFirstChildren", "", "console", "", "", 0}, {},
         {}},
        {"a section missing", Remove("<settings ", "/>"),
         Expected{CHILD_HEAD, "Не удалось найти подчиненный раздел", "GetFirstChildren", "", "settings", "", "", 0}, {},
         {}},
        {"sections in another order, unknown attributes",
         [&](std::string& t) {
             // The settings section moves to the end of the root element. Sections are looked up
             // by name, so their order does not matter.
             std::string s = Cut(t, "<settings ", "/>");
             Sub("</profile>", s + "</profile>")(t);
             Sub("<init_fs ", "<init_fs unknown=\"x\" ")(t);
         },
         {}, [&](const QmConfig& c) { EXPECT_EQ(c, rich); }, {}},
        {"an fs_admit with fewer users than its quantity",
         Sub("<fs_admit quantity=\"2\">", "<fs_admit quantity=\"3\">"),
         Expected{READ_HEAD, "Количество правил для входящих сообщений в XML файле меньше, чем значение, заданное в атрибуте",
                  "read_profile_file", "counter != quantity", "@", "quantity", "user", 3},
         {}, {}},
        {"an fs_admit with quantity 0", Sub("<fs_admit quantity=\"2\">", "<fs_admit quantity=\"0\">"), {},
         [](const QmConfig& c) {
             // The edit hits the first fs_admit in the file, which belongs to the first client.
             // Its queues and the second client's subjects must stay complete.
             EXPECT_TRUE(c.fs_allow[0].fs_admit.empty());
             EXPECT_EQ(c.fs_allow[0].fs_queue.size(), 2u);
             EXPECT_EQ(c.fs_allow[1].fs_admit.size(), 2u);
         },
         {}},
        {"an allow without its fs_queue", Remove("<fs_queue quantity=\"2\">", "</fs_queue>"),
         Expected{CHILD_HEAD, "Не удалось найти подчиненный раздел", "GetFirstChildren", "", "fs_queue", "", "", 0}, {},
         {}},
        {"subject-only entries ignore address attributes",
         Sub("<user subject=\"CN=Шлюз\"", "<user use_server=\"1\" ip=\"1.2.3.4\" port=\"5\" subject=\"CN=Шлюз\""), {},
         [&](const QmConfig& c) { EXPECT_EQ(c.gw_admit, rich.gw_admit); }, {}},
        {"virtual addresses ignore domen and net",
         Sub("<address ip=\"172.16.0.1\"", "<address domen=\"d\" net=\"n\" ip=\"172.16.0.1\""), {},
         [&](const QmConfig& c) { EXPECT_EQ(c.gw_client_dev.list_virtual, rich.gw_client_dev.list_virtual); }, {}},
        {"ip_all and ip_select both set", Sub("ip_all=\"0\"", "ip_all=\"1\""), {},
         [](const QmConfig& c) {
             // Both flags are taken as stored. Reading does not settle the contradiction, so code
             // that uses them has to cope with both being set.
             EXPECT_TRUE(c.gw_client_dev.ip_all);
             EXPECT_TRUE(c.gw_client_dev.ip_select);
         },
         {}},
        {"another root", [](std::string& t) { ReplaceAll(t, "profile", "config"); },
         Expected{READ_HEAD, "В XML файле не найден корневой узел", "read_profile_file", "GetRoot", "@", "profile", "",
                  0},
         {}, {}},
        {"another version", Sub("version=\"1\"", "version=\"2\""),
         Expected{READ_HEAD, "Версия файла конфигурации не совпадает с версией файла профиля", "read_profile_file",
                  "num != version", "@", "profile", "version", 2},
         {}, {}},
        {"another release", Sub("release=\"1\"", "release=\"7\""),
         Expected{READ_HEAD, "Сборка файла конфигурации не совпадает со сборкой файла профиля", "read_profile_file",
                  "num != release", "@", "profile", "release", 7},
         {}, {}},
        {"the marker of the configuration file", Sub("ARKMDPRF", "ARKMDCFG"),
         Expected{READ_HEAD, "XML файл не является конфигурационным файлом Вельтора", "read_profile_file",
                  "str != MARK_ARKEM_PROFILE", "@", "ARKMDCFG", "ARKMDPRF", 0},
         {}, {}},
        {"another profile's file", Sub("id=\"main\"", "id=\"other\""),
         Expected{READ_HEAD, "Идентификатор профиля не совпадает с именем файла", "read_profile_file", "str != id", "@",
                  "other", "main", 0},
         {}, {}},
    };

    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = base;
        c.change(text);
        // An edit that did not apply would leave the good file in place and give a misleading
        // result, so the whole test stops.
        if (HasFatalFailure()) return;
        testfiles::WriteText(Path(), text);
        QmContext ctx;
        Prepare(ctx);
        // A fresh context is read in each case, which keeps values from an earlier case out of the
        // checks.
        if (c.error) {
            try {
                read_profile_file(&ctx, 0);
                ADD_FAILURE() << "no error";
            } catch (const QmErr& e) {
                const Expected& x = *c.error;
                EXPECT_EQ(e.mess_1, x.mess_1);
                EXPECT_EQ(e.mess_2, x.mess_2);
                EXPECT_EQ(e.func_1, x.func_1);
                EXPECT_EQ(e.func_2, x.func_2);
                EXPECT_EQ(e.opt_param, x.opt_param == "@" ? Path() : x.opt_param);
                EXPECT_EQ(e.str_param, x.str_param);
                EXPECT_EQ(e.ext_param, x.ext_param);
                EXPECT_EQ(e.num_param, x.num_param);
            }
            continue;
        }
        ASSERT_NO_THROW(read_profile_file(&ctx, 0));
        // Calling an empty std::function throws, and rows without a check leave it empty.
        if (c.check) c.check(ctx.profiles[0].profile_config);
        if (!c.written_back.empty()) {
            // Saves the very config that was just read, to show which normalised values reach the
            // file.
            write_profile_file(&ctx, 0);
            std::string again = testfiles::ReadText(Path());
            for (const std::string& w : c.written_back) EXPECT_NE(again.find(w), std::string::npos) << w;
        }
    }
}

// Reading fills the caller's profile as it goes and does not roll back. After an exception the
// config is partly filled, and callers must not take it for a complete one.
TEST_F(ProfileFileTest, ReadingKeepsWhatCameBeforeAFailure) {
    const QmConfig rich = RichConfig();
    std::string text = Write(rich);
    // The second allow's queue list is short: the first allow stands, the second is not appended.
    size_t first = text.find("<fs_queue quantity=\"2\">");
    // Searching from first + 1 skips the first client's list and finds the second one's.
    size_t second = text.find("<fs_queue quantity=\"2\">", first + 1);
    ASSERT_NE(second, std::string::npos);
    // 23 is the length of the searched tag. The count becomes 5 while two queues follow, so
    // reading fails only after the first client is complete.
    text.replace(second, 23, "<fs_queue quantity=\"5\">");
    testfiles::WriteText(Path(), text);
    QmContext ctx;
    Prepare(ctx);
    EXPECT_THROW(read_profile_file(&ctx, 0), QmErr);
    const QmConfig& c = ctx.profiles[0].profile_config;
    EXPECT_EQ(c.timeout_inactivity, 61);
    EXPECT_EQ(c.fc_queue, rich.fc_queue);
    ASSERT_EQ(c.fs_allow.size(), 1u);
    EXPECT_EQ(c.fs_allow[0], rich.fs_allow[0]);
}

// No profile has been saved in the new folder, so the first read meets a missing file. The second
// meets a start tag that is never closed, which is not well-formed XML.
TEST_F(ProfileFileTest, MissingOrBrokenFile) {
    QmContext ctx;
    Prepare(ctx);
    try {
        read_profile_file(&ctx, 0);
        ADD_FAILURE() << "no error";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка конструктора класса с чтением XML документа из файла");
        EXPECT_EQ(e.opt_param, Path());
    }
    testfiles::WriteText(Path(), "<profile version=\"1\"");
    EXPECT_THROW(read_profile_file(&ctx, 0), QmErr);
}

// The id becomes part of the file path, so one with a slash or ".." could reach outside the
// folder; upper case is refused too. Both saving and loading must make this check themselves.
TEST_F(ProfileFileTest, IdsThatAreNoPlainNamesAreRefused) {
    for (const char* id : {"../escape", "Main", "a/b"}) {
        SCOPED_TRACE(id);
        QmContext ctx;
        Prepare(ctx, id);
        // Pass 0 saves and pass 1 loads, and the same error is expected from each apart from the
        // function name.
        for (int reading = 0; reading < 2; ++reading) {
            try {
                if (reading)
                    read_profile_file(&ctx, 0);
                else
                    write_profile_file(&ctx, 0);
                ADD_FAILURE() << "no error";
            } catch (const QmErr& e) {
                EXPECT_EQ(e.func_1, reading ? "read_profile_file" : "write_profile_file");
                EXPECT_EQ(e.func_2, "string_is_id");
                EXPECT_EQ(e.str_param, id);
            }
        }
    }
    // This is where a save under the id "../escape" would have landed, one level above the test
    // folder.
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/../escape.xml"));
}
