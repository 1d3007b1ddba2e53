// The printed reports against golden result files. Set ARKEM_UPDATE_GOLDEN=1
// to write the files anew after a deliberate change, then read the diff.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qm_file.h"
#include "qm_reports.h"
#include "test_env.h"
#include "test_files.h"

namespace {

const char* kSecret = "SECRET_PASSWORD_TEXT";

// The folder is taken from the path the compiler was given for this source, up to its last slash.
// If that path is relative, the golden folder is relative to the working directory of the test
// run.
std::string GoldenDir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/golden/";
}

// Compares byte for byte, with both streams binary so that line ends are not translated. A missing
// golden file ends only this helper, since ASSERT_TRUE returns from the function it stands in, and
// a calling loop goes on with its next report. The password search still runs after a mismatch,
// because EXPECT_EQ does not return.
void CompareWithGolden(const std::string& name, const std::string& text) {
    const std::string path = GoldenDir() + name + ".result";
    if (getenv("ARKEM_UPDATE_GOLDEN") != nullptr) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is opened for reading below. An update therefore compares the report
        // with itself, and the password search is the check that still says something about its
        // content.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "no golden file " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(text, ss.str()) << "report differs from " << path;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << "a password was printed";
}

// Fills the settings of five action kinds whatever the type is, so a report that printed the block
// of another kind would show values that do not belong there and would differ from its golden
// file.
QmAction ReportAction(const char* type, const char* name, bool active) {
    QmAction a;
    a.is_active = active;
    a.type = type;
    a.name = name;
    // The placeholder stands in the command while the password is set beside it, so a report that
    // put the one into the other would be caught by the search for kSecret.
    a.console.prog = "tar czf /tmp/a.tgz %%PASSWORD%%";
    a.console.use_hash = true;
    a.console.password = kSecret;
    a.send.ip = "10.1.1.1";
    a.send.domen = "peer.example";
    a.send.catalog = "/out";
    a.send.file = "*.dat";
    a.send.inactivity = 2;
    a.send.tls = true;
    a.send.tls_server = "peer";
    a.copy.catalog = "/in";
    a.copy.file = "*.txt";
    a.copy.catalog_to = "/store";
    a.copy.mode = "REPLACE";
    a.copy.sub_dir = true;
    a.copy.save_last_n_files = true;
    a.copy.n_saved_files = 3;
    a.runprog.prog = "/usr/bin/notify";
    a.runprog.param = "done <|> now";
    a.exist.catalog = "/flag";
    a.exist.file = "ready";
    a.exist.content = "ok";
    a.exist.timeout = 30;
    return a;
}

// One flag drives the settings in opposite directions: true turns out_sign and out_ticket_sign on,
// save_ticket off and leaves ticket_dir empty, false does the reverse. A list with one queue of
// each sort thus shows both states.
QmQueue ReportQueue(const char* id, bool flags) {
    QmQueue q;
    q.id_queue = id;
    q.in_dir = std::string("/q/") + id + "/in";
    q.out_dir = std::string("/q/") + id + "/out";
    q.out_sign = flags;
    q.save_ticket = !flags;
    q.ticket_dir = flags ? "" : "/tickets";
    q.out_ticket_sign = flags;
    return q;
}

QmAdmit ReportAdmit(const char* subject, bool server) {
    QmAdmit a;
    a.subject = subject;
    a.use_server = server;
    a.ip = server ? "192.168.5.5" : "";
    a.domen = server ? "host.local" : "";
    a.port = server ? 7001 : 0;
    return a;
}

// Leaves is_router and ip_all alone. DeviceBlockShowsOnlyWhatIsSet expects both to be printed as
// "Да", so it also depends on their defaults in QmDev.
QmDev Dev(const char* device) {
    QmDev d;
    d.internal_device = "eth0";
    d.device = device;
    d.is_local = true;
    d.local_adr = "192.168.0.1";
    d.virtual_adr = "172.16.0.1";
    d.ip_select = true;
    d.ip_esp = true;
    // Filled by position, so a field added to or moved within QmListAdrs shifts these values.
    // Going by the expected device report, the first is the IP address, the third the domain name,
    // the fourth the subnet and the last the displayed name.
    d.list_adrs.push_back({"10.0.0.1", 0, "", "10.0.0.0/24", 0, 0, "офис"});
    d.list_adrs.push_back({"", 0, "srv.local", "", 0, 0, ""});
    d.list_virtual.push_back({"172.16.0.2", 0, "", "", 0, 0, "вирт"});
    return d;
}

// Every setting filled; the start kind is chosen by the caller.
QmProfile BaseProfile() {
    QmProfile p;
    p.is_default = true;
    p.name = "Обмен с банком";
    p.id = "bank";
    QmConfig& c = p.profile_config;
    c.log_catalog = "/var/log/ark";
    c.debug_log = true;
    c.error_need_save = true;
    c.error_catalog = "/var/err";
    c.error_file = "last.err";
    c.is_crypto_init = true;
    c.crypto_name = "Профиль 1";
    c.crypto_psp = "psp";
    c.crypto_lsp = "";
    c.crypto_ldap = "ldap://x";
    c.catalog_archive_in = "/arch/in";
    c.catalog_archive_out = "/arch/out";
    c.catalog_error_in = "/err/in";
    c.mode_same_file = "ADD_NUM";
    c.sub_dir = "day";
    c.use_ticket = true;
    c.ticket_type = "XML";
    c.time_hour = 7;
    c.time_minute = 30;
    c.period_minute = 15;
    c.file_catalog = "/watch";
    c.mask_file = "*.xml";
    c.recv_ip = "0.0.0.0";
    c.recv_catalog = "/recv";
    c.recv_tls = true;
    c.modify_catalog = "/mod";
    c.modify_file = "state.txt";
    c.actions.push_back(ReportAction("CONSOLE", "Архивировать", true));
    c.actions.push_back(ReportAction("SENDFILE", "Отправить", true));
    c.actions.push_back(ReportAction("COPYFILE", "Скопировать", true));
    c.actions.push_back(ReportAction("RUNPROG", "Запустить", true));
    c.actions.push_back(ReportAction("EXIST", "Дождаться", true));
    c.actions.push_back(ReportAction("SENDFILE", "Выключено", false));
    c.actions.push_back(ReportAction("OTHER", "Непонятное", true));
    c.client_recv_ip = "127.0.0.1";
    c.client_send_ip = "10.2.2.2";
    c.client_tls_server = "tls.peer";
    c.server_recv_ip = "0.0.0.0";
    c.server_use_list = true;
    c.server_send_domen = "backend.local";
    c.admit.push_back(ReportAdmit("CN=Иванов,O=Банк", true));
    c.admit.push_back(ReportAdmit("CN=Петров", false));
    c.gw_client_dev = Dev("tun0");
    c.gw_client_send_ip = "10.3.3.3";
    c.gw_client_tls_server = "gw";
    c.gw_server_recv_ip = "0.0.0.0";
    c.gw_admit.push_back(ReportAdmit("CN=gw-client", true));
    c.gw_server_dev = Dev("tun1");
    // The server's device has these two switches off, unlike the client's, so the golden files
    // cover both forms of the device block.
    c.gw_server_dev.is_router = false;
    c.gw_server_dev.ip_select = false;
    c.fc_ip = "10.4.4.4";
    c.fc_tls_server = "fs";
    c.login = "client1";
    c.password = kSecret;
    c.fc_queue.push_back(ReportQueue("in1", true));
    c.fc_queue.push_back(ReportQueue("out1", false));
    c.fs_ip = "0.0.0.0";
    QmAllow allow;
    allow.is_active = true;
    allow.name = "Филиал";
    allow.login = "branch";
    allow.password = kSecret;
    allow.fs_admit.push_back(ReportAdmit("CN=branch", true));
    allow.fs_queue.push_back(ReportQueue("br", true));
    c.fs_allow.push_back(allow);
    QmAllow closed;
    closed.name = "Закрыт";
    c.fs_allow.push_back(closed);
    return p;
}

// The member pointer lets one loop switch on a different flag of the config in each pass. The name
// becomes part of the golden file's name: "gw_client" is compared with
// golden/profile_gw_client.result, so renaming a row means renaming its file.
struct Kind {
    const char* name;
    bool QmConfig::*radio;
};
const Kind kKinds[] = {
    {"timer", &QmConfig::timer_radio},         {"file", &QmConfig::file_radio},
    {"recv", &QmConfig::recv_radio},           {"modify", &QmConfig::modify_radio},
    {"client", &QmConfig::client_radio},       {"server", &QmConfig::server_radio},
    {"gw_client", &QmConfig::gw_client_radio}, {"gw_server", &QmConfig::gw_server_radio},
    {"fc", &QmConfig::fc_radio},               {"fs", &QmConfig::fs_radio},
};

}  // namespace

TEST(Reports, ProfileOfEachStartKind) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        QmProfile p = BaseProfile();
        // Must come before the chosen flag is set: in the "timer" row k.radio points to
        // timer_radio itself, and clearing it afterwards would undo the choice. In the other rows
        // this keeps the timer from being on beside the chosen kind.
        p.profile_config.timer_radio = false;
        p.profile_config.*k.radio = true;
        QmInfo info;
        fill_selected_profile(p, info);
        CompareWithGolden(std::string("profile_") + k.name, info.GetString());
    }
}

TEST(Reports, TwoProfilesAreSeparatedByAnEmptyLine) {
    QmProfile a = BaseProfile();
    QmProfile b = BaseProfile();
    b.name = "Второй";
    QmInfo info;
    fill_selected_profile(a, info);
    fill_selected_profile(b, info);
    const std::string text = info.GetString();
    // With position 0, rfind can match only at the very start, so this checks how the text begins.
    // The leading newline belongs to each profile's own report; after the last row of the first
    // profile it becomes the empty line sought below.
    EXPECT_EQ(text.rfind("\nКонфигурационные параметры профиля: Обмен с банком\n", 0), 0u);
    EXPECT_NE(text.find("\n\nКонфигурационные параметры профиля: Второй\n"), std::string::npos);
}

TEST(Reports, ListReports) {
    QmProfile p = BaseProfile();
    QmConfig& c = p.profile_config;
    const struct {
        const char* name;
        std::function<void(QmInfo&)> fill;
    } lists[] = {
        {"admit_list_server", [&](QmInfo& i) { fill_result_admit_list(c.admit, 0, i); }},
        {"admit_list_gateway", [&](QmInfo& i) { fill_result_admit_list(c.gw_admit, 1, i); }},
        {"queue_list", [&](QmInfo& i) { fill_result_queue_list(c.fc_queue, 2, i); }},
        {"allow_list", [&](QmInfo& i) { fill_result_allow_list(c.fs_allow, 3, i); }},
        {"adrs_list_internal", [&](QmInfo& i) { fill_result_adrs_list(c.gw_client_dev.list_adrs, false, i); }},
        {"adrs_list_virtual", [&](QmInfo& i) { fill_result_adrs_list(c.gw_client_dev.list_virtual, true, i); }},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.name);
        QmInfo info;
        l.fill(info);
        CompareWithGolden(l.name, info.GetString());
    }
}

TEST(Reports, EmptyListsPrintTheirTitleAndCountZero) {
    std::vector<QmAdmit> admit;
    std::vector<QmQueue> queue;
    std::vector<QmAllow> allow;
    std::vector<QmListAdrs> adrs;
    QmInfo a, q, c, d;
    fill_result_admit_list(admit, 0, a);
    fill_result_queue_list(queue, 5, q);
    fill_result_allow_list(allow, 3, c);
    fill_result_adrs_list(adrs, true, d);
    EXPECT_EQ(a.GetString(), "Список допущенных пользователей\nКоличество пользователей: 0\n");
    EXPECT_EQ(q.GetString(), "Список очередей\nКоличество очередей: 0\n");
    EXPECT_EQ(c.GetString(), "Список клиентов\nКоличество клиентов: 0\n");
    EXPECT_EQ(d.GetString(), "Список виртуальных адресов\nКоличество адресов: 0\n");
}

TEST(Reports, DeviceBlockShowsOnlyWhatIsSet) {
    QmDev dev = Dev("tun9");
    dev.ip_icmp = true;
    dev.ip_tcp = true;
    dev.ip_udp = false;
    dev.ip_esp = false;
    QmInfo info;
    print_info_dev(info, dev);
    // Numbering restarts for each address list: the internal addresses take 1 and 2, the virtual
    // one 1 again. An entry without a name still prints its title row, while its empty IP address
    // and subnet print none. Of the two spaces before icmp, one is the row's separator and the
    // other the space that create_ip_prot_str puts before each protocol.
    EXPECT_EQ(info.GetString(),
              "Имя сетевого интерфейса: eth0\n"
              "Имя виртуального интерфейса: tun9\n"
              "Режим маршрутизатора: Да\n"
              "\t1 Наименование внутреннего адреса: офис\n"
              "\t\tIP адрес: 10.0.0.1\n"
              "\t\tПодсеть: 10.0.0.0/24\n"
              "\t2 Наименование внутреннего адреса: \n"
              "\t\tДоменное имя: srv.local\n"
              "\t1 Наименование виртуального адреса: вирт\n"
              "\t\tIP адрес: 172.16.0.2\n"
              "Локальный режим: Да\n"
              "Локальный адрес: 192.168.0.1\n"
              "Виртуальный адрес: 172.16.0.1\n"
              "Использовать все IP пакеты: Да\n"
              "Использовать выборочные IP пакеты: Да\n"
              "Поддерживать:  icmp tcp\n");

    // Only the four switches change; the address lists, both addresses and the icmp and tcp flags
    // stay filled. The rows that vanish show that the switches, not the presence of data, decide
    // what is printed.
    dev.is_router = false;
    dev.is_local = false;
    dev.ip_all = false;
    dev.ip_select = false;
    QmInfo bare;
    print_info_dev(bare, dev);
    EXPECT_EQ(bare.GetString(), "Имя сетевого интерфейса: eth0\nИмя виртуального интерфейса: tun9\n");
}

TEST(Reports, ProtocolTextAndDisplayTexts) {
    QmDev dev;
    // Starts with some text to prove that create_ip_prot_str replaces the string instead of adding
    // to it.
    std::string text = "old";
    dev.ip_icmp = dev.ip_tcp = dev.ip_udp = false;
    create_ip_prot_str(dev, text);
    EXPECT_EQ(text, "");
    dev.ip_sctp = true;
    create_ip_prot_str(dev, text);
    EXPECT_EQ(text, " sctp");
    // A new QmDev brings the defaults back: icmp, tcp and udp on, the other five protocols off.
    dev = QmDev();
    create_ip_prot_str(dev, text);
    EXPECT_EQ(text, " icmp tcp udp");
    dev.ip_igmp = dev.ip_esp = dev.ip_ah = dev.ip_pmi = dev.ip_sctp = true;
    create_ip_prot_str(dev, text);
    EXPECT_EQ(text, " icmp igmp tcp udp esp ah pmi sctp");

    EXPECT_EQ(get_action_txt_type("CONSOLE"), "Консольная утилита");
    EXPECT_EQ(get_action_txt_type("SENDFILE"), "Отправка файла");
    EXPECT_EQ(get_action_txt_type("COPYFILE"), "Копирование файла");
    EXPECT_EQ(get_action_txt_type("RUNPROG"), "Запуск программы");
    EXPECT_EQ(get_action_txt_type("EXIST"), "Наличие файла");
    EXPECT_EQ(get_same_file_txt_mode("ADD_NUM"), "Сохранить с добавлением номера (*~N.*)");
    EXPECT_EQ(get_same_file_txt_mode("REPLACE"), "Перезаписать файл");
    EXPECT_EQ(get_same_file_txt_mode("ERROR"), "Выдать сообщение об ошибке");
    EXPECT_EQ(get_type_ticket_name("TXT"), "Текстовый файл");
    EXPECT_EQ(get_type_ticket_name("XML"), "XML файл");
    // The lookups need an exact match: lower case or one trailing space is enough to get an empty
    // text, and no error is raised.
    for (const char* unknown : {"", "console", "xml", "add_num", "SENDFILE "}) {
        EXPECT_EQ(get_action_txt_type(unknown), "");
        EXPECT_EQ(get_same_file_txt_mode(unknown), "");
        EXPECT_EQ(get_type_ticket_name(unknown), "");
    }
}

// The monitor's way: a result file started with the date row, then one
// profile after another appended to it.
TEST(Reports, PrintsAppendToTheResultFile) {
    const std::string dir = MakeTempDir("result") + "/";
    // LogFileGlobal is shared by the whole process and keeps what is set here, so a test that
    // prints has to set the directory and the file name first.
    LogFileGlobal.SetResultDir(dir.c_str());
    LogFileGlobal.SetResultFile("all_profiles.result");
    QmInfo head;
    head.AddRow("Дата и время создания", "2026-12-14 10:00:00");
    LogFileGlobal.PrintInfoInResultFile(head, true);

    QmProfile a = BaseProfile();
    QmProfile b = BaseProfile();
    b.profile_config.timer_radio = false;
    b.profile_config.fs_radio = true;
    print_selected_profile(a);
    print_selected_profile(b);
    std::vector<QmQueue> none;
    print_result_queue_list(none, 5);

    // The expected text is built with the fill functions: a print function must write exactly what
    // its fill counterpart gives, in the order of the calls and with nothing in between.
    QmInfo expected_a, expected_b, expected_list;
    fill_selected_profile(a, expected_a);
    fill_selected_profile(b, expected_b);
    fill_result_queue_list(none, 5, expected_list);
    EXPECT_EQ(testfiles::ReadText(dir + "all_profiles.result"), "Дата и время создания: 2026-12-14 10:00:00\n" + expected_a.GetString() +
                            expected_b.GetString() + expected_list.GetString());

    // A result file that cannot be written is an error that names the report.
    LogFileGlobal.SetResultDir((dir + "missing/").c_str());
    LogFileGlobal.SetResultFile("x.result");
    EXPECT_THROW(print_result_adrs_list(a.profile_config.gw_client_dev.list_adrs, false), QmErr);
}
