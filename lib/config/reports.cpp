/*
 * Turns the settings of a profile and its lists into report rows with Russian labels. The caller
 * passes a QmInfo; the fill and print functions wrap it in a Rows, which indents each label with
 * tabs and hands the row on, so the calls must come in the order the report is to be read. The row
 * helpers for queues and admitted subjects serve both the profile report and the list reports, so
 * a change to one of them shows in several reports. Stored codes pass through the display text
 * functions, and one protocol table feeds both forms of the device rows. Nothing is kept here
 * between calls, and the settings are read without being changed.
 */
#include "qm_err.h"
#include "qm_reports.h"

namespace {

// A label with its indentation of tab characters.
std::string T(int tabs, const char* label) { return std::string(static_cast<size_t>(tabs), '\t') + label; }

const char* YesNo(bool flag) { return flag ? "Да" : "Нет"; }

// Rows are added with labels built at run time.
class Rows {
public:
    // Holds a reference, not a copy: the QmInfo must outlive the Rows. A Rows has no state of its
    // own, so several may write to the same QmInfo in turn, as print_info_dev and
    // print_info_adrs_virt do.
    explicit Rows(QmInfo& info) : m_info(info) {}
    // The label built by T is a temporary that lives until the AddRow call ends, so the pointer is
    // valid for that call and no longer. tabs must not be negative: the cast to size_t would turn
    // -1 into a huge length and the std::string constructor would throw.
    void Text(int tabs, const char* label, const std::string& value) { m_info.AddRow(T(tabs, label).c_str(), value); }
    // Hands the bool itself to AddRow, which leaves its wording to QmInfo; YesNoRow below fixes
    // the words here instead.
    void Flag(int tabs, const char* label, bool value) { m_info.AddRow(T(tabs, label).c_str(), value); }
    void YesNoRow(int tabs, const char* label, bool value) { m_info.AddRow(T(tabs, label).c_str(), YesNo(value)); }
    // For signed settings. An unsigned value belongs in Uint: 4294967295 passed through here would
    // arrive as -1.
    void Int(int tabs, const char* label, int32_t value) { m_info.AddRow(T(tabs, label).c_str(), value); }
    void Uint(int tabs, const char* label, uint32_t value) { m_info.AddRow(T(tabs, label).c_str(), value); }
    // The cast gives AddRow the same 64-bit type whatever size_t is on the platform, so the choice
    // of overload does not depend on it.
    void Count(int tabs, const char* label, size_t value) {
        m_info.AddRow(T(tabs, label).c_str(), static_cast<uint64_t>(value));
    }
    // A heading has no value of its own; QM_LINE_EMPTY stands in the place of one.
    void Title(int tabs, const char* label) { m_info.AddRow(T(tabs, label).c_str(), QM_LINE_EMPTY); }
    // The indentation goes in as an argument apart from the label, because the number is a
    // separate argument too. The caller counts; nothing here checks that numbers follow one
    // another.
    void Num(int tabs, uint32_t number, const char* label, const std::string& value) {
        m_info.AddNumRow(std::string(static_cast<size_t>(tabs), '\t').c_str(), number, label, value);
    }

private:
    QmInfo& m_info;
};

// Leaves out id_queue: the callers print it first, as the numbered row that these rows belong to.
// The ticket folder is shown even when saving tickets is off, so a stored but idle setting stays
// visible.
void QueueRows(Rows& r, int tabs, const QmQueue& q) {
    r.Text(tabs, "Каталог входящих", q.in_dir);
    r.Text(tabs, "Каталог исходящих", q.out_dir);
    r.YesNoRow(tabs, "Выдавать подпись", q.out_sign);
    r.YesNoRow(tabs, "Сохранять квитанции в каталог", q.save_ticket);
    r.Text(tabs, "Каталог квитанций", q.ticket_dir);
    r.YesNoRow(tabs, "Выдавать подпись квитанций", q.out_ticket_sign);
}

// The address that a connection is passed on to.
void SendRows(Rows& r, int tabs, const std::string& ip, const std::string& domen, uint16_t port) {
    r.Text(tabs, "IP адрес отправки", ip);
    r.Text(tabs, "Доменное имя отправки", domen);
    r.Uint(tabs, "Порт отправки", port);
}

// Numbers the subjects from 1 in list order. The send address needs both with_server and the
// entry's own use_server: with tabs 3 and two entries of which only the second has use_server set,
// the rows are 1 and 2 at three tabs, then three address rows at four tabs under the second. An
// empty list adds no row.
void AdmitRows(Rows& r, int tabs, const std::vector<QmAdmit>& list, bool with_server) {
    uint32_t n = 0;
    for (const QmAdmit& a : list) {
        r.Num(tabs, ++n, "Имя владельца сертификата", a.subject);
        if (with_server && a.use_server) SendRows(r, tabs + 1, a.ip, a.domen, a.port);
    }
}

// The protocol flags of a device, in their fixed order.
struct Protocol {
    // A pointer to member: it names a flag of QmDev without a device, and dev.*p.flag reads it
    // from the device at hand. That lets one loop serve all the protocols.
    bool QmDev::*flag;
    const char* name;
    const char* label;
};
// Both the list of flags in the profile report and the text of create_ip_prot_str walk this table,
// so its order is the printed order in both. A protocol flag added to QmDev shows in neither until
// it has an entry here.
constexpr Protocol kProtocols[] = {
    {&QmDev::ip_icmp, "icmp", "Поддерживать icmp"}, {&QmDev::ip_igmp, "igmp", "Поддерживать igmp"},
    {&QmDev::ip_tcp, "tcp", "Поддерживать tcp"},    {&QmDev::ip_udp, "udp", "Поддерживать udp"},
    {&QmDev::ip_esp, "esp", "Поддерживать esp"},    {&QmDev::ip_ah, "ah", "Поддерживать ah"},
    {&QmDev::ip_pmi, "pmi", "Поддерживать pmi"},    {&QmDev::ip_sctp, "sctp", "Поддерживать sctp"},
};

// The device of a gateway section in the profile report: every flag shown.
void ProfileDevRows(Rows& r, const QmDev& dev) {
    r.Text(2, "Имя внутреннего сетевого интерфейса", dev.internal_device);
    r.Text(2, "Имя виртуального сетевого интерфейса", dev.device);
    r.Flag(2, "Режим маршрутизатора", dev.is_router);
    r.Flag(2, "Локальный режим", dev.is_local);
    // Local mode and router mode are tested apart, so a device with both flags set shows the rows
    // of both. The addresses of a mode that is off are left out, though its flag has been shown
    // above.
    if (dev.is_local) {
        r.Text(3, "Локальный адрес", dev.local_adr);
        r.Text(3, "Виртуальный адрес", dev.virtual_adr);
    }
    if (dev.is_router) {
        uint32_t n = 0;
        for (const QmListAdrs& a : dev.list_adrs) {
            r.Num(3, ++n, "Наименование внутреннего адреса", a.name);
            // The address, domain name and network are printed even when empty, unlike in
            // print_info_adrs_virt, which skips the empty ones.
            r.Text(4, "IP адрес", a.ip);
            r.Text(4, "Доменное имя", a.domen);
            r.Text(4, "Подсеть", a.net);
        }
        // The virtual addresses are numbered from 1 again, apart from the inner ones.
        n = 0;
        for (const QmListAdrs& a : dev.list_virtual) {
            r.Num(3, ++n, "Наименование виртуального адреса", a.name);
            r.Text(4, "IP адрес", a.ip);
        }
    }
    r.Flag(2, "Использовать все IP пакеты", dev.ip_all);
    r.Flag(2, "Использовать выборочные IP пакеты", dev.ip_select);
    // The single protocol flags are shown under selective mode alone. ip_all does not suppress
    // them: with both flags set, both are reported and the protocols follow.
    if (dev.ip_select) {
        for (const Protocol& p : kProtocols) r.Flag(3, p.label, dev.*p.flag);
    }
}

// An action stores the parts of all five types, but the rows show just the part that its type
// names. The comparison is exact, including case; an unknown type gives the name, an empty action
// text and no details. A new type needs a branch here and a text in get_action_txt_type.
void ActionRows(Rows& r, const QmAction& a) {
    r.Text(3, "Наименование", a.name);
    r.Text(3, "Действие", get_action_txt_type(a.type));
    if (a.type == "CONSOLE") {
        r.Text(4, "Выполняемая команда", a.console.prog);
        // Reports whether password substitution is used; the password stored in the same part is
        // deliberately given no row.
        r.Flag(4, "Использовать подстановку пароля", a.console.use_hash);
        r.Flag(4, "Не проверять нулевой код возврата", a.console.no_code);
    } else if (a.type == "SENDFILE") {
        r.Text(4, "IP адрес", a.send.ip);
        r.Text(4, "Доменное имя", a.send.domen);
        r.Text(4, "Каталог", a.send.catalog);
        r.Uint(4, "Порт", a.send.port);
        r.Text(4, "Имя файла", a.send.file);
        r.Int(4, "Размер разбиения файла на блоки (Кбайт)", a.send.buf_len);
        r.Int(4, "Время задержки между пересылкой блоков файла (сек.)", a.send.inactivity);
        r.Flag(4, "TLS", a.send.tls);
        r.Text(4, "Имя TLS сервера", a.send.tls_server);
    } else if (a.type == "COPYFILE") {
        r.Text(4, "Из каталога", a.copy.catalog);
        r.Text(4, "Имя файла", a.copy.file);
        r.Text(4, "В каталог", a.copy.catalog_to);
        r.Text(4, "При совпадении имен файлов", get_same_file_txt_mode(a.copy.mode));
        r.Flag(4, "Создавать подкаталог (ГГГГ/ММ/ДД)", a.copy.sub_dir);
        r.Flag(4, "Сохранять последние N файлов с одинаковыми именами", a.copy.save_last_n_files);
        r.Int(4, "Максимальное количество сохраняемых файлов с одинаковыми именами", a.copy.n_saved_files);
    } else if (a.type == "RUNPROG") {
        r.Text(4, "Программа", a.runprog.prog);
        r.Text(4, "Параметры", a.runprog.param);
    } else if (a.type == "EXIST") {
        r.Text(4, "Каталог", a.exist.catalog);
        r.Text(4, "Файл", a.exist.file);
        r.Text(4, "Содержимое", a.exist.content);
        r.Int(4, "Время ожидания", a.exist.timeout);
    }
}

}  // namespace

// ---- display texts ----------------------------------------------------------

std::string get_action_txt_type(std::string type) {
    if (type == "CONSOLE") return "Консольная утилита";
    if (type == "SENDFILE") return "Отправка файла";
    if (type == "COPYFILE") return "Копирование файла";
    if (type == "RUNPROG") return "Запуск программы";
    if (type == "EXIST") return "Наличие файла";
    return "";
}

// Compares the stored code exactly, so "replace" in lower case gives the empty text. The callers
// still print the row then, with a label and no value.
std::string get_same_file_txt_mode(std::string mode) {
    if (mode == "ADD_NUM") return "Сохранить с добавлением номера (*~N.*)";
    if (mode == "REPLACE") return "Перезаписать файл";
    if (mode == "ERROR") return "Выдать сообщение об ошибке";
    return "";
}

std::string get_type_ticket_name(std::string type) {
    if (type == "TXT") return "Текстовый файл";
    if (type == "XML") return "XML файл";
    return "";
}

// ---- device rows ------------------------------------------------------------

void create_ip_prot_str(QmDev& dev, std::string& text) {
    // The old content of text is dropped first, so the caller may reuse one string. A space goes
    // before each name, not between names: a device with the default flags gives " icmp tcp udp",
    // and one with no flag set gives an empty text.
    QmLadder("create_ip_prot_str", [&] {
        text.clear();
        for (const Protocol& p : kProtocols) {
            if (dev.*p.flag) {
                text += " ";
                text += p.name;
            }
        }
    });
}

// The short form of the address rows, one tab deep, with empty fields left out. Both lists are
// numbered from 1 on their own. It does not look at is_router; print_info_dev makes that test
// before calling it.
void print_info_adrs_virt(QmInfo& info, std::vector<QmListAdrs>& list_adrs, std::vector<QmListAdrs>& list_virtual) {
    QmLadder("print_info_adrs_virt", [&] {
        Rows r(info);
        uint32_t n = 0;
        for (const QmListAdrs& a : list_adrs) {
            r.Num(1, ++n, "Наименование внутреннего адреса", a.name);
            if (!a.ip.empty()) r.Text(2, "IP адрес", a.ip);
            if (!a.domen.empty()) r.Text(2, "Доменное имя", a.domen);
            if (!a.net.empty()) r.Text(2, "Подсеть", a.net);
        }
        n = 0;
        for (const QmListAdrs& a : list_virtual) {
            r.Num(1, ++n, "Наименование виртуального адреса", a.name);
            if (!a.ip.empty()) r.Text(2, "IP адрес", a.ip);
        }
    });
}

// Shows what is switched on and stays silent about the rest, where ProfileDevRows prints the mode
// flags in either state. A device with is_local false therefore has no local mode row at all.
void print_info_dev(QmInfo& info, QmDev& dev) {
    QmLadder("print_info_dev", [&] {
        Rows r(info);
        r.Text(0, "Имя сетевого интерфейса", dev.internal_device);
        r.Text(0, "Имя виртуального интерфейса", dev.device);
        if (dev.is_router) {
            r.Text(0, "Режим маршрутизатора", "Да");
            print_info_adrs_virt(info, dev.list_adrs, dev.list_virtual);
        }
        if (dev.is_local) {
            r.Text(0, "Локальный режим", "Да");
            r.Text(0, "Локальный адрес", dev.local_adr);
            r.Text(0, "Виртуальный адрес", dev.virtual_adr);
        }
        if (dev.ip_all) r.Text(0, "Использовать все IP пакеты", "Да");
        if (dev.ip_select) {
            r.Text(0, "Использовать выборочные IP пакеты", "Да");
            // Selected protocols are gathered into one row here, not a row for each flag. With
            // ip_select set and no protocol chosen the row still appears, with an empty value.
            std::string protocols;
            create_ip_prot_str(dev, protocols);
            r.Text(0, "Поддерживать", protocols);
        }
    });
}

// ---- the profile report -----------------------------------------------------

void fill_selected_profile(QmProfile& profile, QmInfo& info) {
    Rows r(info);
    const QmConfig& c = profile.profile_config;

    // Every block begins with an empty line.
    r.Text(0, "\nКонфигурационные параметры профиля", profile.name);
    r.Text(0, "Идентификатор", profile.id);
    r.Flag(0, "По умолчанию", profile.is_default);
    r.Flag(0, "Активный", profile.is_active);

    // From here to the ticket type the settings are printed unconditionally, one tab deep, also
    // where the flag that governs them is off. The sections that depend on how the profile starts
    // follow two tabs deep.
    r.Int(1, "Таймаут неактивности (сек.)", c.timeout_inactivity);
    r.Int(1, "Задержка для определения изменений файла (сек.)", c.sleep_sec);
    r.Int(1, "Задержка для определения изменений файла (миллисек.)", c.sleep_millisec);
    r.Uint(1, "Сетевой таймаут отправки данных (сек.)", c.send_timeout);
    r.Uint(1, "Сетевой таймаут получения данных (сек.)", c.recv_timeout);
    r.Flag(1, "Использовать TLS 1.2", c.use_tls_1_2);
    r.Uint(1, "Ограничение TLS аутентификации (сек.)", c.limit_auth);
    r.Uint(1, "Ограничение неактивности TLS (мин.)", c.limit_inactive);
    r.Flag(1, "Отключить криптографию (TLS) во всех подсистемах", c.tls_turn_off);
    r.Uint(1, "Время перезагрузки соединений TLS шлюза (час.)", c.reset_timeout);

    r.Text(1, "Каталог протокола", c.log_catalog);
    r.Int(1, "Максимальный размер файла протокола (Кбайт)", c.log_size);
    r.Flag(1, "Протокол отладки", c.debug_log);
    r.Flag(1, "Протокол расширенной отладки", c.ext_debug_log);
    r.Flag(1, "Запись ошибок в syslog", c.syslog);
    r.Flag(1, "Выключить запись в протокол событий", c.turn_off_report_log);
    r.Flag(1, "Не записывать повторяющиеся ошибки", c.protect_repeat);

    r.Flag(1, "Включить сохранение последней ошибки", c.error_need_save);
    r.Text(1, "Каталог сохранения последней ошибки", c.error_catalog);
    r.Text(1, "Файл сохранения последней ошибки", c.error_file);

    r.Flag(1, "Выполнить инициализацию криптографического профиля", c.is_crypto_init);
    r.Text(1, "Профиль", c.crypto_name);
    r.Text(1, "ПСП", c.crypto_psp);
    r.Text(1, "ЛСП", c.crypto_lsp);
    r.Text(1, "LDAP", c.crypto_ldap);
    r.Flag(1, "Без загрузки ключа", c.without_key);
    r.Flag(1, "Предварительная загрузка ключа для кластера", c.preloading_key);

    r.Flag(1, "Вести входящий архив", c.use_archive_in);
    r.Text(1, "Каталог входящего архива", c.catalog_archive_in);
    r.Flag(1, "Вести исходящий архив", c.use_archive_out);
    r.Text(1, "Каталог исходящего архива", c.catalog_archive_out);
    r.Flag(1, "Перемещать ошибочные файлы в каталог", c.use_error_in);
    r.Text(1, "Каталог перемещения ошибочных файлов", c.catalog_error_in);
    r.Flag(1, "Создавать подкаталог", c.use_sub_dir);
    r.Text(1, "Подкаталог", c.sub_dir);
    // The stored codes of this row and of the ticket type are shown as display texts; a code that
    // is not known leaves the value empty, while the row itself stays.
    r.Text(1, "Режим сохранения файлов с одинаковыми именами", get_same_file_txt_mode(c.mode_same_file));
    r.Flag(1, "Отправлять квитанции", c.use_ticket);
    r.Text(1, "Вид квитанции", get_type_ticket_name(c.ticket_type));

    // The start kinds are tested one by one, not as alternatives, so a profile with several flags
    // set reports each of those sections. A QmConfig with its default values has timer_radio alone
    // set and shows just this one.
    if (c.timer_radio) {
        r.Flag(2, "Инициализация по времени", true);
        r.Int(2, "Время старта в часах", c.time_hour);
        r.Int(2, "Время старта в минутах", c.time_minute);
        r.Int(2, "Период старта в часах", c.period_hour);
        r.Int(2, "Период старта в минутах", c.period_minute);
    }
    if (c.file_radio) {
        r.Flag(2, "Инициализация по наличию файла в каталоге", true);
        r.Text(2, "Каталог", c.file_catalog);
        r.Text(2, "Имя файла", c.mask_file);
    }
    if (c.recv_radio) {
        r.Flag(2, "Инициализация при получении файла по сети", true);
        r.Text(2, "IP адрес", c.recv_ip);
        r.Uint(2, "Порт", c.recv_port);
        r.Text(2, "Каталог сохранения полученного файла", c.recv_catalog);
        r.Flag(2, "TLS", c.recv_tls);
        r.Flag(2, "Требовать сертификат", c.recv_need_cert);
    }
    if (c.modify_radio) {
        r.Flag(2, "Инициализация по наличию изменений файла в каталоге", true);
        r.Text(2, "Каталог", c.modify_catalog);
        r.Text(2, "Имя файла", c.modify_file);
    }
    // Actions belong to the four kinds that start them.
    if (c.timer_radio || c.file_radio || c.recv_radio || c.modify_radio) {
        for (const QmAction& a : c.actions) {
            // Inactive actions are left out without a trace: of three actions with the second
            // inactive, the first and third are printed. They carry no number, so the gap does not
            // show.
            if (a.is_active) ActionRows(r, a);
        }
    }
    if (c.client_radio) {
        r.Flag(2, "Инициализация TLS клиента", true);
        r.Text(2, "IP адрес получения", c.client_recv_ip);
        r.Uint(2, "Порт получения", c.client_recv_port);
        SendRows(r, 2, c.client_send_ip, c.client_send_domen, c.client_send_port);
        r.Text(2, "Имя сервера для TLS", c.client_tls_server);
    }
    if (c.server_radio) {
        r.Flag(2, "Инициализация TLS сервера", true);
        r.Text(2, "IP адрес получения", c.server_recv_ip);
        r.Uint(2, "Порт получения", c.server_recv_port);
        r.Flag(2, "Требовать сертификат", c.server_need_cert);
        r.Flag(2, "Использовать список допуска", c.server_use_list);
        r.Flag(2, "Допускать всех", c.admit_everyone);
        SendRows(r, 2, c.server_send_ip, c.server_send_domen, c.server_send_port);
        // The list is printed whether or not server_use_list is set. Passing true lets entries
        // with use_server show the address their connections are sent on to.
        AdmitRows(r, 3, c.admit, true);
    }
    if (c.gw_client_radio) {
        r.Flag(2, "Инициализация TLS шлюза клиента", true);
        ProfileDevRows(r, c.gw_client_dev);
        SendRows(r, 2, c.gw_client_send_ip, c.gw_client_send_domen, c.gw_client_send_port);
        r.Text(2, "Имя сервера для TLS", c.gw_client_tls_server);
    }
    if (c.gw_server_radio) {
        r.Flag(2, "Инициализация TLS шлюза сервера", true);
        r.Text(2, "IP адрес получения", c.gw_server_recv_ip);
        r.Uint(2, "Порт получения", c.gw_server_recv_port);
        // No send addresses here: entries of gw_admit do not carry one of their own.
        AdmitRows(r, 3, c.gw_admit, false);
        ProfileDevRows(r, c.gw_server_dev);
    }
    if (c.fc_radio) {
        r.Flag(2, "Инициализация TLS Файл-клиента", true);
        r.Text(2, "IP адрес", c.fc_ip);
        r.Text(2, "Доменное имя", c.fc_domen);
        r.Uint(2, "Порт", c.fc_port);
        r.Text(2, "Имя сервера для TLS", c.fc_tls_server);
        r.Text(2, "Логин", c.login);
        // Tells whether a password is set and nothing more; the value must not reach the report.
        r.YesNoRow(2, "Наличие пароля", !c.password.empty());
        uint32_t n = 0;
        for (const QmQueue& q : c.fc_queue) {
            r.Num(3, ++n, "Идентификатор очереди", q.id_queue);
            QueueRows(r, 4, q);
        }
    }
    if (c.fs_radio) {
        r.Flag(2, "Инициализация TLS Файл-сервера", true);
        r.Text(2, "IP адрес", c.fs_ip);
        r.Uint(2, "Порт", c.fs_port);
        uint32_t n = 0;
        // Unlike inactive actions, clients that are switched off are listed too, with their access
        // shown as "Нет".
        for (const QmAllow& a : c.fs_allow) {
            r.Num(3, ++n, "Наименование клиента", a.name);
            r.YesNoRow(4, "Доступ", a.is_active);
            r.Text(4, "Логин", a.login);
            r.YesNoRow(4, "Наличие пароля", !a.password.empty());
            // Admitted subjects and queues of a client stand at the same depth without a heading
            // between them; the label of the numbered row tells them apart.
            AdmitRows(r, 5, a.fs_admit, false);
            // Declared inside the loop, so the queues of the next client start at 1 again.
            uint32_t m = 0;
            for (const QmQueue& q : a.fs_queue) {
                r.Num(5, ++m, "Идентификатор очереди", q.id_queue);
                QueueRows(r, 6, q);
            }
        }
    }
}

// ---- list reports -----------------------------------------------------------

void fill_result_admit_list(std::vector<QmAdmit>& list, uint32_t kind, QmInfo& info) {
    Rows r(info);
    r.Title(0, "Список допущенных пользователей");
    r.Count(0, "Количество пользователей", list.size());
    // Kind 0 alone turns on the send addresses, and then just for entries with use_server set.
    AdmitRows(r, 0, list, kind == 0);
}

void fill_result_queue_list(std::vector<QmQueue>& list, uint32_t kind, QmInfo& info) {
    Rows r(info);
    r.Title(0, "Список очередей");
    // The count comes from the list itself, so an empty list still gives a heading and a 0 and
    // cannot be mistaken for a report that failed to fill.
    r.Count(0, "Количество очередей", list.size());
    uint32_t n = 0;
    for (const QmQueue& q : list) {
        r.Num(0, ++n, "Идентификатор очереди", q.id_queue);
        QueueRows(r, 1, q);
    }
}

void fill_result_allow_list(std::vector<QmAllow>& list, uint32_t kind, QmInfo& info) {
    Rows r(info);
    r.Title(0, "Список клиентов");
    r.Count(0, "Количество клиентов", list.size());
    uint32_t n = 0;
    for (const QmAllow& a : list) {
        r.Num(0, ++n, "Наименование клиента", a.name);
        r.YesNoRow(1, "Доступ", a.is_active);
        r.Text(1, "Логин", a.login);
        r.YesNoRow(1, "Пароль", !a.password.empty());
        // Both inner lists get a heading and a count, which the profile report omits, so a client
        // without subjects or queues shows 0 for them.
        r.Title(1, "Список допущенных пользователей");
        r.Count(1, "Количество пользователей", a.fs_admit.size());
        AdmitRows(r, 2, a.fs_admit, false);
        r.Title(1, "Список очередей");
        r.Count(1, "Количество очередей", a.fs_queue.size());
        uint32_t m = 0;
        for (const QmQueue& q : a.fs_queue) {
            r.Num(2, ++m, "Идентификатор очереди", q.id_queue);
            QueueRows(r, 2, q);
        }
    }
}

void fill_result_adrs_list(std::vector<QmListAdrs>& list, bool is_virtual, QmInfo& info) {
    Rows r(info);
    r.Title(0, is_virtual ? "Список виртуальных адресов" : "Список внутренних адресов");
    r.Count(0, "Количество адресов", list.size());
    uint32_t n = 0;
    for (const QmListAdrs& a : list) {
        r.Num(0, ++n, "Наименование", a.name);
        r.Text(1, "IP адрес", a.ip);
        // Virtual addresses are reported by name and IP address alone; domain name and network are
        // rows of the inner addresses, printed there even when empty.
        if (!is_virtual) {
            r.Text(1, "Доменное имя", a.domen);
            r.Text(1, "Подсеть", a.net);
        }
    }
}
