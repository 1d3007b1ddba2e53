// The profile file. Its layout is described once: the field tables say which
// attribute holds which member and how it is converted, and walk_profile
// says in which element, list and order they stand. The writer and the
// reader are two walkers over that same description, so a field can only be
// added, renamed or moved for both at once.
#include "profile_file.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <libxml/chvalid.h>
#include <libxml/xmlstring.h>

#include "qm_config_file.h"
#include "qm_err.h"
#include "qm_file.h"
#include "qm_libxml.h"
#include "scramble.h"

namespace {

constexpr const char* PROFILE_COMMENT = "Конфигурационные параметры профиля программы Вельтора.";
// Used for writing the root, for checking it on load, and as the name given to the version and
// release checks.
constexpr const char* PROFILE_ROOT = "profile";

// ---- value types --------------------------------------------------------------

enum class Kind {
    Number,    // 32-bit integer, written "%d" from its bits
    // The replacement is made by the reader alone. The writer stores the number it is given.
    Timeout,   // a number of which a stored 0 reads as 8
    Flag,      // written 0 or 1, anything but 0 reads as true
    Port,      // 16 bits; of the number read only the low 16 bits are kept
    Text,      // unchanged
    Password,  // plain in memory, scrambled in the file
};

// One attribute of an element, tied to one member of R. The type held in the variant selects the
// put or get overload that converts the value; kind is consulted only where one C++ type has two
// meanings, Timeout among the unsigned numbers and Password among the strings.
template <class R>
struct Field {
    const char* name;
    Kind kind;
    std::variant<int32_t R::*, uint32_t R::*, bool R::*, uint16_t R::*, std::string R::*> member;
};

// This helper and those below tie each Kind to the member types it can convert, so a table row
// that pairs, say, flag with a string member does not compile. Build rows through them rather than
// by filling Field directly, which would lose that check.
template <class R>
constexpr Field<R> number(const char* name, int32_t R::*m) {
    return {name, Kind::Number, m};
}
template <class R>
constexpr Field<R> number(const char* name, uint32_t R::*m) {
    return {name, Kind::Number, m};
}
// Takes unsigned members only, because the uint32_t overload of the reader's get is where Timeout
// is tested. With a signed member the kind would be ignored and a stored 0 would stay 0.
template <class R>
constexpr Field<R> timeout(const char* name, uint32_t R::*m) {
    return {name, Kind::Timeout, m};
}
template <class R>
constexpr Field<R> flag(const char* name, bool R::*m) {
    return {name, Kind::Flag, m};
}
template <class R>
constexpr Field<R> port(const char* name, uint16_t R::*m) {
    return {name, Kind::Port, m};
}
template <class R>
constexpr Field<R> text(const char* name, std::string R::*m) {
    return {name, Kind::Text, m};
}
// Shares the std::string overloads with text, so this Kind is the one thing that makes the walkers
// scramble and unscramble the value. A secret declared with text would be saved readable.
template <class R>
constexpr Field<R> password(const char* name, std::string R::*m) {
    return {name, Kind::Password, m};
}

// ---- field tables, attributes in the order in which they are written ---------------

using C = QmConfig;

// In this and the following tables the quoted name is the file format, and the member is found
// through the pointer. A member can be renamed freely, but another quoted name means that the
// attribute in files already saved is no longer looked up. The order of rows affects the written
// file only, since the reader finds attributes by name.
constexpr Field<C> SETTINGS[] = {
    number("timeout_inactivity", &C::timeout_inactivity),
    number("sleep_sec", &C::sleep_sec),
    number("sleep_millisec", &C::sleep_millisec),
    timeout("send_timeout", &C::send_timeout),
    timeout("recv_timeout", &C::recv_timeout),
    number("limit_auth", &C::limit_auth),
    flag("use_tls_1.2", &C::use_tls_1_2),
    number("limit_inactive", &C::limit_inactive),
    flag("tls_turn_off", &C::tls_turn_off),
    number("reset_timeout", &C::reset_timeout),
};

// A field that holds a folder, like catalog here, also has a line in profile_folders. That list is
// kept by hand and does not follow from the tables, so a new folder field has to be added in both
// places.
constexpr Field<C> LOG[] = {
    text("catalog", &C::log_catalog),
    number("size", &C::log_size),
    flag("debug_log", &C::debug_log),
    flag("ext_debug_log", &C::ext_debug_log),
    flag("syslog", &C::syslog),
    flag("turn_off_report_log", &C::turn_off_report_log),
    flag("protect_repeat", &C::protect_repeat),
};

constexpr Field<C> ERROR[] = {
    flag("need_save", &C::error_need_save),
    text("catalog", &C::error_catalog),
    text("file", &C::error_file),
};

constexpr Field<C> CRYPTO[] = {
    flag("init", &C::is_crypto_init),
    text("name", &C::crypto_name),
    text("psp", &C::crypto_psp),
    text("lsp", &C::crypto_lsp),
    text("ldap", &C::crypto_ldap),
    flag("without_key", &C::without_key),
    flag("preloading_key", &C::preloading_key),
};

// The flags do not govern the texts beside them: a catalog is saved and loaded whether or not its
// use_ flag is set, so switching an option off keeps its folder.
constexpr Field<C> FILE_PARAM[] = {
    flag("use_archive_in", &C::use_archive_in),
    text("catalog_archive_in", &C::catalog_archive_in),
    flag("use_archive_out", &C::use_archive_out),
    text("catalog_archive_out", &C::catalog_archive_out),
    flag("use_error_in", &C::use_error_in),
    text("catalog_error_in", &C::catalog_error_in),
    text("mode_same_file", &C::mode_same_file),
    flag("use_sub_dir", &C::use_sub_dir),
    text("sub_dir", &C::sub_dir),
    flag("use_ticket", &C::use_ticket),
    text("ticket_type", &C::ticket_type),
};

constexpr Field<C> INIT_TIMER[] = {
    flag("radio", &C::timer_radio),
    number("time_hour", &C::time_hour),
    number("time_minute", &C::time_minute),
    number("period_hour", &C::period_hour),
    number("period_minute", &C::period_minute),
};

// Names such as radio, catalog and file recur in several tables. That is no conflict, because each
// of these sections has an element of its own and a name needs to be unique only within its
// element.
constexpr Field<C> INIT_FILE[] = {
    flag("radio", &C::file_radio),
    text("catalog", &C::file_catalog),
    text("mask_file", &C::mask_file),
};

constexpr Field<C> INIT_RECV[] = {
    flag("radio", &C::recv_radio),
    text("ip", &C::recv_ip),
    port("port", &C::recv_port),
    text("catalog", &C::recv_catalog),
    flag("tls", &C::recv_tls),
    flag("need_cert", &C::recv_need_cert),
};

constexpr Field<C> INIT_MODIFY[] = {
    flag("radio", &C::modify_radio),
    text("catalog", &C::modify_catalog),
    text("file", &C::modify_file),
};

// The type text does not decide what is stored: walk_action handles all the sub-elements for every
// record. It does decide which folders of the record profile_folders reports.
constexpr Field<QmAction> RECORD[] = {
    flag("active", &QmAction::is_active),
    text("type", &QmAction::type),
    text("name", &QmAction::name),
};

// The attribute "hash" holds the member password after code_string, not the plain text.
constexpr Field<QmConsole> CONSOLE[] = {
    text("prog", &QmConsole::prog),
    flag("no_code", &QmConsole::no_code),
    flag("use_hash", &QmConsole::use_hash),
    password("hash", &QmConsole::password),
};

// buf_len is stored in the unit of the setting. write_file_header multiplies it by 1024 when it
// builds the message for the receiver.
constexpr Field<QmSend> SEND[] = {
    text("ip", &QmSend::ip),
    text("domen", &QmSend::domen),
    port("port", &QmSend::port),
    text("catalog", &QmSend::catalog),
    text("file", &QmSend::file),
    number("buf_len", &QmSend::buf_len),
    number("inactivity", &QmSend::inactivity),
    flag("tls", &QmSend::tls),
    text("tls_server", &QmSend::tls_server),
};

constexpr Field<QmCopy> COPY[] = {
    text("catalog", &QmCopy::catalog),
    text("file", &QmCopy::file),
    text("catalog_to", &QmCopy::catalog_to),
    text("mode", &QmCopy::mode),
    flag("sub_dir", &QmCopy::sub_dir),
    flag("save_last_n_files", &QmCopy::save_last_n_files),
    number("n_saved_files", &QmCopy::n_saved_files),
};

constexpr Field<QmRunprog> RUNPROG[] = {
    text("prog", &QmRunprog::prog),
    text("param", &QmRunprog::param),
};

// This timeout is a plain number, so a stored 0 stays 0, unlike send_timeout and recv_timeout in
// SETTINGS.
constexpr Field<QmExist> EXIST[] = {
    text("catalog", &QmExist::catalog),
    text("file", &QmExist::file),
    text("content", &QmExist::content),
    number("timeout", &QmExist::timeout),
};

constexpr Field<C> INIT_CLIENT[] = {
    flag("radio", &C::client_radio),
    text("recv_ip", &C::client_recv_ip),
    port("recv_port", &C::client_recv_port),
    text("send_ip", &C::client_send_ip),
    text("send_domen", &C::client_send_domen),
    port("send_port", &C::client_send_port),
    text("tls_server", &C::client_tls_server),
};

// The admitted subjects are not stored inside this section. They form the list "admit", a child of
// the root.
constexpr Field<C> INIT_SERVER[] = {
    flag("radio", &C::server_radio),
    text("recv_ip", &C::server_recv_ip),
    port("recv_port", &C::server_recv_port),
    flag("need_cert", &C::server_need_cert),
    flag("use_list", &C::server_use_list),
    flag("everyone", &C::admit_everyone),
    text("send_ip", &C::server_send_ip),
    text("send_domen", &C::server_send_domen),
    port("send_port", &C::server_send_port),
};

// An entry of admit: a subject with a forward address of its own.
constexpr Field<QmAdmit> ADMIT_USER[] = {
    text("subject", &QmAdmit::subject),
    flag("use_server", &QmAdmit::use_server),
    text("ip", &QmAdmit::ip),
    text("domen", &QmAdmit::domen),
    port("port", &QmAdmit::port),
};

// An entry of gw_admit and fs_admit: the subject alone.
constexpr Field<QmAdmit> SUBJECT_USER[] = {
    text("subject", &QmAdmit::subject),
};

// The device fields of a gateway side, before and after its address lists.
constexpr Field<QmDev> DEV_HEAD[] = {
    text("internal_device", &QmDev::internal_device),
    text("device", &QmDev::device),
    flag("is_router", &QmDev::is_router),
    flag("is_local", &QmDev::is_local),
};

// Both device tables are written to the same element as the gateway's own tables, and an XML
// element cannot carry two attributes of one name. A new name here must therefore differ from
// those in DEV_HEAD, GW_CLIENT_HEAD, GW_CLIENT_TAIL and GW_SERVER_HEAD.
constexpr Field<QmDev> DEV_TAIL[] = {
    text("local_adr", &QmDev::local_adr),
    text("virtual_adr", &QmDev::virtual_adr),
    flag("ip_all", &QmDev::ip_all),
    flag("ip_select", &QmDev::ip_select),
    flag("ip_icmp", &QmDev::ip_icmp),
    flag("ip_igmp", &QmDev::ip_igmp),
    flag("ip_tcp", &QmDev::ip_tcp),
    flag("ip_udp", &QmDev::ip_udp),
    flag("ip_esp", &QmDev::ip_esp),
    flag("ip_ah", &QmDev::ip_ah),
    flag("ip_pmi", &QmDev::ip_pmi),
    flag("ip_sctp", &QmDev::ip_sctp),
};

// The profile keeps all of these texts, while write_gw_client sends a peer just ip and net.
constexpr Field<QmListAdrs> ADDRESS[] = {
    text("ip", &QmListAdrs::ip),
    text("domen", &QmListAdrs::domen),
    text("net", &QmListAdrs::net),
    text("name", &QmListAdrs::name),
};

// For a virtual address domen and net are not stored, so after a load they hold whatever a new
// QmListAdrs starts with.
constexpr Field<QmListAdrs> VIRTUAL_ADDRESS[] = {
    text("ip", &QmListAdrs::ip),
    text("name", &QmListAdrs::name),
};

constexpr Field<C> GW_CLIENT_HEAD[] = {
    flag("radio", &C::gw_client_radio),
};

constexpr Field<C> GW_CLIENT_TAIL[] = {
    text("send_ip", &C::gw_client_send_ip),
    text("send_domen", &C::gw_client_send_domen),
    port("send_port", &C::gw_client_send_port),
    text("tls_server", &C::gw_client_tls_server),
};

constexpr Field<C> GW_SERVER_HEAD[] = {
    flag("radio", &C::gw_server_radio),
    text("recv_ip", &C::gw_server_recv_ip),
    port("recv_port", &C::gw_server_recv_port),
};

// These attributes and the list "fc_queue" are siblings under the root; the queues are not nested
// in this section.
constexpr Field<C> INIT_FC[] = {
    flag("radio", &C::fc_radio),
    text("ip", &C::fc_ip),
    text("domen", &C::fc_domen),
    port("port", &C::fc_port),
    text("tls_server", &C::fc_tls_server),
    text("login", &C::login),
    password("hash", &C::password),
};

// Serves both the queues under the root and those inside an allow entry. The member crc has no row
// because it is derived from id_queue on load.
constexpr Field<QmQueue> QUEUE[] = {
    text("id", &QmQueue::id_queue),
    text("in_dir", &QmQueue::in_dir),
    text("out_dir", &QmQueue::out_dir),
    flag("out_sign", &QmQueue::out_sign),
    flag("save_ticket", &QmQueue::save_ticket),
    text("ticket_dir", &QmQueue::ticket_dir),
    flag("out_ticket_sign", &QmQueue::out_ticket_sign),
};

constexpr Field<C> INIT_FS[] = {
    flag("radio", &C::fs_radio),
    text("ip", &C::fs_ip),
    port("port", &C::fs_port),
};

// The login is what the entry's crc is computed from; name is stored but takes no part in it.
constexpr Field<QmAllow> ALLOW[] = {
    flag("active", &QmAllow::is_active),
    text("name", &QmAllow::name),
    text("login", &QmAllow::login),
    password("hash", &QmAllow::password),
};

// ---- the layout ---------------------------------------------------------------
// One walk for both directions. For the writer, child() adds an element and
// list() adds a list element with its entries; for the reader, child() finds
// the element and list() reads the entries by the list rule. Calls come in
// reading order; the writer's output still comes out in file order, because
// the attributes of a section land on its element whatever lists are written
// between them, and those lists are the root's next children.

template <class Io>
void walk_queue(Io& io, typename Io::Node node, QmQueue& queue) {
    io.fields(node, queue, QUEUE);
    // The key has to follow the fields: when reading, id_queue is filled by the call above, and
    // before it the crc would be computed from a text not yet loaded.
    io.key(queue.crc, queue.id_queue);
}

// Used for gw_admit and fs_admit. The entries of admit have more fields, so walk_profile handles
// those itself, with the same key rule.
template <class Io>
void walk_subject(Io& io, typename Io::Node node, QmAdmit& admit) {
    io.fields(node, admit, SUBJECT_USER);
    io.key(admit.crc, admit.subject);
}

template <class Io>
void walk_action(Io& io, typename Io::Node node, QmAction& action) {
    io.fields(node, action, RECORD);
    // Each record gets all of these sub-elements, whatever its type, so the settings of the types
    // not in use survive a save and a load.
    io.fields(io.child(node, "console"), action.console, CONSOLE);
    io.fields(io.child(node, "send"), action.send, SEND);
    io.fields(io.child(node, "copy"), action.copy, COPY);
    io.fields(io.child(node, "runprog"), action.runprog, RUNPROG);
    io.fields(io.child(node, "exist"), action.exist, EXIST);
}

template <class Io>
void walk_allow(Io& io, typename Io::Node node, QmAllow& allow) {
    using Node = typename Io::Node;
    io.fields(node, allow, ALLOW);
    io.key(allow.crc, allow.login);
    // These lists hang on the allow entry itself, not on the root, so each entry has its own
    // subjects and queues. The callbacks are given the entry's node as n; node stays the parent of
    // both lists.
    io.list(node, "fs_admit", "user", allow.fs_admit, [&](Node n, QmAdmit& e) { walk_subject(io, n, e); });
    io.list(node, "fs_queue", "queue", allow.fs_queue, [&](Node n, QmQueue& e) { walk_queue(io, n, e); });
}

// The list names are parameters because the client and the server side each have their own pair of
// lists, all of them children of the root.
template <class Io>
void walk_addresses(Io& io, typename Io::Node root, const char* adrs, const char* virt, QmDev& dev) {
    using Node = typename Io::Node;
    io.list(root, adrs, "address", dev.list_adrs, [&](Node n, QmListAdrs& e) { io.fields(n, e, ADDRESS); });
    io.list(root, virt, "address", dev.list_virtual, [&](Node n, QmListAdrs& e) { io.fields(n, e, VIRTUAL_ADDRESS); });
}

// The config is taken by non-const reference because the reader assigns to it; with the writer it
// is left unchanged. For the writer, the order of child and list calls is the order of elements in
// the file.
template <class Io>
void walk_profile(Io& io, typename Io::Node root, QmConfig& c) {
    using Node = typename Io::Node;
    io.fields(io.child(root, "settings"), c, SETTINGS);
    io.fields(io.child(root, "log"), c, LOG);
    io.fields(io.child(root, "error"), c, ERROR);
    io.fields(io.child(root, "crypto"), c, CRYPTO);
    io.fields(io.child(root, "file_param"), c, FILE_PARAM);
    io.fields(io.child(root, "init_timer"), c, INIT_TIMER);
    io.fields(io.child(root, "init_file"), c, INIT_FILE);
    io.fields(io.child(root, "init_recv"), c, INIT_RECV);
    io.fields(io.child(root, "init_modify"), c, INIT_MODIFY);
    io.list(root, "actions", "record", c.actions, [&](Node n, QmAction& e) { walk_action(io, n, e); });

    io.fields(io.child(root, "init_client"), c, INIT_CLIENT);

    io.fields(io.child(root, "init_server"), c, INIT_SERVER);
    // The key is computed from the subject after the fields are in, as in walk_subject.
    io.list(root, "admit", "user", c.admit, [&](Node n, QmAdmit& e) {
        io.fields(n, e, ADMIT_USER);
        io.key(e.crc, e.subject);
    });

    // The node is fetched once and reused for every table of the section. The writer's child()
    // adds a new element on each call, so asking again would split the section over two elements,
    // while the reader would take its values from the first one.
    Node gw_client = io.child(root, "init_gw_client");
    io.fields(gw_client, c, GW_CLIENT_HEAD);
    io.fields(gw_client, c.gw_client_dev, DEV_HEAD);
    walk_addresses(io, root, "gw_client_adrs", "gw_client_virtual", c.gw_client_dev);
    io.fields(gw_client, c.gw_client_dev, DEV_TAIL);
    io.fields(gw_client, c, GW_CLIENT_TAIL);

    Node gw_server = io.child(root, "init_gw_server");
    io.fields(gw_server, c, GW_SERVER_HEAD);
    // Reading the list here does not disturb the section around it: the later tables still go to
    // gw_server, and the list itself is attached to the root.
    io.list(root, "gw_admit", "user", c.gw_admit, [&](Node n, QmAdmit& e) { walk_subject(io, n, e); });
    io.fields(gw_server, c.gw_server_dev, DEV_HEAD);
    walk_addresses(io, root, "gw_server_adrs", "gw_server_virtual", c.gw_server_dev);
    io.fields(gw_server, c.gw_server_dev, DEV_TAIL);

    io.fields(io.child(root, "init_fc"), c, INIT_FC);
    io.list(root, "fc_queue", "queue", c.fc_queue, [&](Node n, QmQueue& e) { walk_queue(io, n, e); });

    io.fields(io.child(root, "init_fs"), c, INIT_FS);
    // The deepest part of the layout: each allow entry brings its own user and queue lists through
    // walk_allow.
    io.list(root, "fs_allow", "allow", c.fs_allow, [&](Node n, QmAllow& e) { walk_allow(io, n, e); });
}

// ---- the two walkers ------------------------------------------------------------

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The offset of the first byte of a text that an XML 1.0 file cannot hold
// (a NUL, another control character, a byte that is no UTF-8), or npos. Such
// a text would be saved without complaint and make the file unreadable.
size_t first_unstorable(const std::string& text) {
    // Walks the text one character at a time. For the bytes 61 62 01 63, the first two are
    // accepted and the result is 2, the offset of the control character. An empty text gives npos.
    size_t at = 0;
    while (at < text.size()) {
        // len goes in as the number of bytes left and comes back as the length of the character
        // decoded, so a two-byte letter moves the offset by 2. The bound keeps a sequence cut off
        // at the end from being read past the text.
        int len = static_cast<int>(text.size() - at);
        int c = xmlGetUTF8Char(X(text.c_str() + at), &len);
        if (c < 0 || len <= 0 || !xmlIsCharQ(c)) return at;
        at += static_cast<size_t>(len);
    }
    return std::string::npos;
}

// The saving side of the walk. It provides the same members as ProfileReader (Node, child, fields,
// list and key), which is all that the walk functions rely on; a change to one signature has to be
// made in both classes.
class ProfileWriter {
public:
    using Node = xmlNodePtr;

    // err: the writer's prepared record, thrown for a text that cannot be stored.
    ProfileWriter(QmLibxml& doc, const QmErr& err) : m_doc(doc), m_err(err) {}

    Node child(Node parent, const char* name) { return m_doc.AddChildToNode(parent, X(name)); }

    template <class R, size_t N>
    void fields(Node node, R& record, const Field<R> (&table)[N]) {
        for (const Field<R>& f : table) {
            // visit unpacks the member pointer with its real type, so the overload of put is
            // chosen at compile time for each alternative. A new member type in Field needs a put
            // here and a get in the reader.
            std::visit([&](auto member) { put(node, f, record.*member); }, f.member);
        }
    }

    template <class E, class Fill>
    void list(Node parent, const char* name, const char* entry, std::vector<E>& entries, Fill fill) {
        // An empty vector still produces the list element with quantity 0, so the reader has an
        // element and a count to look up.
        Node list = m_doc.AddChildToNode(parent, X(name));
        m_doc.SetNumberProp(list, X("quantity"), static_cast<int32_t>(entries.size()));
        for (E& e : entries) fill(m_doc.AddChildToNode(list, X(entry)), e);
    }

    // Nothing is stored: a crc follows from its text and is recomputed on load.
    void key(uint32_t&, const std::string&) {}

private:
    template <class R>
    void put(Node node, const Field<R>& f, int32_t value) {
        m_doc.SetNumberProp(node, X(f.name), value);
    }
    template <class R>
    void put(Node node, const Field<R>& f, uint32_t value) {
        // The bits are kept and the sign is not: 4294967295 is written as -1, and the reader's
        // cast back to unsigned restores it.
        m_doc.SetNumberProp(node, X(f.name), static_cast<int32_t>(value));
    }
    template <class R>
    void put(Node node, const Field<R>& f, bool value) {
        m_doc.SetNumberProp(node, X(f.name), value ? 1 : 0);
    }
    template <class R>
    void put(Node node, const Field<R>& f, uint16_t value) {
        m_doc.SetNumberProp(node, X(f.name), value);
    }
    template <class R>
    void put(Node node, const Field<R>& f, const std::string& value) {
        if (f.kind == Kind::Password) {
            // What is saved is the result of code_string, which the reader passes to
            // decode_string. The storable check belongs to the other branch, where the text goes
            // into the file as it stands.
            std::string scrambled = code_string(value);
            m_doc.SetTextProp(node, X(f.name), X(scrambled.c_str()));
        } else {
            // This must precede the call below, which takes a C string: a text with a NUL inside
            // would be cut there without notice.
            check_storable(node, f.name, value);
            m_doc.SetTextProp(node, X(f.name), X(value.c_str()));
        }
    }

    void check_storable(Node node, const char* name, const std::string& value) {
        size_t bad = first_unstorable(value);
        if (bad == std::string::npos) return;
        // A copy is filled in, so the prepared record shared with write_profile_file keeps its own
        // state.
        QmErr err = m_err;
        err.mess_2 = "Текст содержит символы, которые нельзя сохранить в XML файле";
        err.func_2 = "xmlGetUTF8Char";
        // The record points to the place: the element here, the attribute in ext_param, and the
        // byte offset, counted from 0, in num_param. Inside a list the element is the entry, such
        // as "user", not the list.
        err.str_param = reinterpret_cast<const char*>(node->name);
        err.ext_param = name;
        err.num_param = static_cast<int64_t>(bad);
        throw err;
    }

    QmLibxml& m_doc;
    // A reference, not a copy: the record must outlive the writer, and the path that
    // write_profile_file puts into it appears in the errors thrown here.
    const QmErr& m_err;
};

// The loading side of the walk. Values go straight into the caller's structures as they are read,
// so an exception leaves those already assigned in place.
class ProfileReader {
public:
    using Node = xmlNodePtr;

    ProfileReader(QmLibxml& doc, QmErr& err) : m_doc(doc), m_err(err) {}

    Node child(Node parent, const char* name) { return m_doc.GetFirstChildren(parent, X(name)); }

    template <class R, size_t N>
    void fields(Node node, R& record, const Field<R> (&table)[N]) {
        for (const Field<R>& f : table) {
            std::visit([&](auto member) { get(node, f, record.*member); }, f.member);
        }
    }

    template <class E, class Fill>
    void list(Node parent, const char* name, const char* entry, std::vector<E>& entries, Fill fill) {
        // The stored quantity is handed to read_counted_list together with the entry name, so the
        // count and the entries are judged by the same rule as in received messages.
        Node list = m_doc.GetFirstChildren(parent, X(name));
        read_counted_list(m_doc, m_err, list, m_doc.GetNumberProp(list, X("quantity")), entry, [&](Node n) {
            // Each entry is built apart and appended when it is complete, so a failure inside fill
            // leaves no half-read entry in the vector. What the vector held before is kept.
            E e;
            fill(n, e);
            entries.push_back(std::move(e));
        });
    }

    // Called after the text has been read. It overwrites crc, so the value matches the text even
    // if the id was edited in the file.
    void key(uint32_t& crc, const std::string& text) { crc = LogFileGlobal.MakeCrc32Lower(text); }

private:
    int32_t number(Node node, const char* name) { return m_doc.GetNumberProp(node, X(name)); }

    template <class R>
    void get(Node node, const Field<R>& f, int32_t& value) {
        value = number(node, f.name);
    }
    template <class R>
    void get(Node node, const Field<R>& f, uint32_t& value) {
        value = static_cast<uint32_t>(number(node, f.name));
        // A stored 0 becomes 8 in memory, and the next save then writes 8 to the file.
        if (f.kind == Kind::Timeout && value == 0) value = 8;
    }
    template <class R>
    void get(Node node, const Field<R>& f, bool& value) {
        // A stored 2 reads as true and is saved again as 1.
        value = number(node, f.name) != 0;
    }
    template <class R>
    void get(Node node, const Field<R>& f, uint16_t& value) {
        // Higher bits are dropped rather than refused: 70000 becomes 4464, and -1 becomes 65535.
        value = static_cast<uint16_t>(static_cast<uint32_t>(number(node, f.name)) & 0xFFFF);
    }
    template <class R>
    void get(Node node, const Field<R>& f, std::string& value) {
        std::string stored = m_doc.GetStringProp(node, X(f.name));
        // The kind must be the same one the writer used; sharing the field table guarantees that.
        value = f.kind == Kind::Password ? decode_string(stored) : stored;
    }

    QmLibxml& m_doc;
    QmErr& m_err;
};

// The id becomes a file name: it is checked before any path is built from it.
std::string profile_path(QmErr& err, const QmContext* context, const QmProfile& profile) {
    if_id_not_valid(err, profile.id);
    return context->dir_config + "/" + profile.id + ".xml";
}

}  // namespace

// The index is not checked here, so the caller must pass one that lies within context->profiles.
void write_profile_file(QmContext* context, int32_t index) {
    return QmLadder("write_profile_file", [&] {
        QmProfile& profile = context->profiles[static_cast<size_t>(index)];
        QmErr err;
        err.mess_1 = "Ошибка сохранения конфигурационных параметров в файл с данными профиля";
        err.func_1 = "write_profile_file";
        // The path is built first because this also checks the id. If the id is refused, the
        // record still has no path in opt_param, as none exists yet.
        const std::string path = profile_path(err, context, profile);
        err.opt_param = path;
        // The whole document is built before the reserve copy is taken, so a
        // failure while building leaves the stored files as they were.
        QmLibxml doc;
        doc.AddDocComment(X(PROFILE_COMMENT));
        xmlNodePtr root = doc.AddDocRoot(X(PROFILE_ROOT));
        // These root attributes identify the file. read_profile_file compares each of them before
        // it loads a setting, so one added or changed here needs the matching check there.
        doc.SetNumberProp(root, X("version"), context->version);
        doc.SetNumberProp(root, X("release"), context->release);
        doc.SetTextProp(root, X("mark"), X(MARK_ARKEM_PROFILE));
        doc.SetTextProp(root, X("id"), X(profile.id.c_str()));
        ProfileWriter writer(doc, err);
        walk_profile(writer, root, profile.profile_config);

        // The copy has to come before the save, as afterwards the path already holds the new
        // content.
        make_reserve_copy(path);
        doc.SaveFile(path.c_str(), ARKEM_STORED_FILE_MODE);
    });
}

// Loads into the profile at index, which must be a valid position in context->profiles. The
// profile's id must already be set, because both the path and the last identity check depend on
// it.
void read_profile_file(QmContext* context, int32_t index) {
    return QmLadder("read_profile_file", [&] {
        QmProfile& profile = context->profiles[static_cast<size_t>(index)];
        QmErr err;
        err.mess_1 = "Ошибка загрузки конфигурационных параметров из файла с данными профиля";
        err.func_1 = "read_profile_file";
        const std::string path = profile_path(err, context, profile);
        err.opt_param = path;

        QmLibxml doc(path.c_str());
        xmlNodePtr root = doc.GetRoot();
        // All the identity checks run before the walk, so a file of another kind, version or
        // release leaves profile_config untouched.
        if_root_not_eq_name(err, doc.GetName(root), PROFILE_ROOT);
        if_version_not_eq_value(err, doc.GetNumberProp(root, X("version")), context->version, PROFILE_ROOT);
        if_release_not_eq_value(err, doc.GetNumberProp(root, X("release")), context->release, PROFILE_ROOT);
        if_mask_not_eq_value(err, doc.GetStringProp(root, X("mark")), MARK_ARKEM_PROFILE, "MARK_ARKEM_PROFILE",
                             "Вельтора");
        // The id inside the file is compared with the one that formed its name, so a profile file
        // copied under another id is not taken for that profile.
        if_id_not_eq_value(err, doc.GetStringProp(root, X("id")), profile.id);

        ProfileReader reader(doc, err);
        // From here on the config is changed in place. If the walk throws, the sections already
        // read stay loaded, so the config should not be used after a failure.
        walk_profile(reader, root, profile.profile_config);
    });
}

// Calls visit for each folder with a readable position in the profile and the path stored there.
// Flags such as use_archive_in are not consulted and empty paths are passed on too, so the visitor
// has to decide what to do with those.
void profile_folders(const QmConfig& c,
                     const std::function<void(const std::string& field, const std::string& path)>& visit) {
    visit("log/catalog", c.log_catalog);
    visit("error/catalog", c.error_catalog);
    visit("file_param/catalog_archive_in", c.catalog_archive_in);
    visit("file_param/catalog_archive_out", c.catalog_archive_out);
    visit("file_param/catalog_error_in", c.catalog_error_in);
    visit("init_file/catalog", c.file_catalog);
    visit("init_recv/catalog", c.recv_catalog);
    visit("init_modify/catalog", c.modify_catalog);
    auto entry = [](const std::string& list, const char* name, size_t i) {
        // Positions are counted from 1: the first action gives "actions/record[1]/", to which the
        // field is then appended.
        return list + "/" + name + "[" + std::to_string(i + 1) + "]/";
    };
    for (size_t i = 0; i < c.actions.size(); ++i) {
        const QmAction& a = c.actions[i];
        const std::string at = entry("actions", "record", i);
        // Only the folders of the section that matches the type are reported. The other sections
        // may still hold paths from an earlier choice, and an action of any further type adds no
        // folder.
        if (a.type == "SENDFILE") visit(at + "send/catalog", a.send.catalog);
        if (a.type == "COPYFILE") {
            visit(at + "copy/catalog", a.copy.catalog);
            visit(at + "copy/catalog_to", a.copy.catalog_to);
        }
        if (a.type == "EXIST") visit(at + "exist/catalog", a.exist.catalog);
    }
    // The list argument is the path of the list so far, which lets one function serve the
    // top-level queues and the nested ones.
    auto queues = [&](const std::string& list, const std::vector<QmQueue>& entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string at = entry(list, "queue", i);
            visit(at + "in_dir", entries[i].in_dir);
            visit(at + "out_dir", entries[i].out_dir);
            visit(at + "ticket_dir", entries[i].ticket_dir);
        }
    };
    queues("fc_queue", c.fc_queue);
    // The prefix is built in two stages: the second queue of the first allow entry is reported as
    // "fs_allow/allow[1]/fs_queue/queue[2]/in_dir".
    for (size_t i = 0; i < c.fs_allow.size(); ++i) queues(entry("fs_allow", "allow", i) + "fs_queue", c.fs_allow[i].fs_queue);
}
