/*
 * Turns in-memory data into small XML messages and back: file headers, checksums, gateway
 * addresses and queue lists, plus a receipt that is written as XML or as a plain text table. The
 * marked messages begin with Begin when written and with Open when read, so a text of another kind
 * is refused by its root name or marker before a field is taken from it. Each reader prepares one
 * error record up front and hands it to the checks, which add their own details and throw. Lengths
 * and list sizes that come from a peer are tested before they are divided, stored or looped over.
 */
#include "qm_config_file.h"
#include "qm_file.h"
#include "qm_info.h"
#include "qm_libxml.h"
#include "qm_messages.h"

namespace {

// The reader's error record: its headline and name.
QmErr Prepared(const char* mess_1, const char* func_1) {
    // Sets just the half of the record that says which operation failed. The check that finds the
    // fault fills mess_2, func_2 and the parameters, so one record serves a whole reader.
    QmErr err;
    err.mess_1 = mess_1;
    err.func_1 = func_1;
    return err;
}

// Opens a received message: checks its root name and marker and returns the
// header element (the mirror of Begin).
xmlNodePtr Open(QmErr& err, QmLibxml& doc, const char* root_name, const char* mark, const char* const_name,
                const char* words, xmlNodePtr& root) {
    // The root goes back through the parameter because the address and queue lists are children of
    // the root, beside the header, and the readers look them up from there. The name is compared
    // before the marker, so a different document is reported by its root name first.
    root = doc.GetRoot();
    if_root_not_eq_name(err, doc.GetName(root), root_name);
    if_mask_not_eq_value(err, doc.GetStringProp(root, "mark"), mark, const_name, words);
    return doc.GetFirstChildren(root, "header");
}

// Returns quietly for a good name. Otherwise it fills the caller's record and throws a copy of it.
// An empty name, ".", ".." and a name with a slash or NUL all get the second message; length has
// its own.
void CheckPlainName(QmErr& err, const std::string& name) {
    if (is_plain_file_name(name)) return;
    if (name.size() > QM_MAX_NAME_LEN) {
        // A name no file system takes: said as it is, not as a name of
        // another form.
        err.mess_2 = "Имя файла слишком длинное";
        err.func_2 = "(name.size() > NAME_MAX)";
        err.num_param = static_cast<int64_t>(name.size());
        // The record quotes at most QM_MAX_NAME_LEN bytes of the name, so an oversized name from a
        // message cannot swell the error text. The true length is kept in num_param.
        err.str_param = name.substr(0, QM_MAX_NAME_LEN) + "...";
        throw QmErr(err);
    }
    err.mess_2 = "Имя файла не является простым именем файла";
    err.func_2 = "is_plain_file_name";
    err.str_param = name;
    throw QmErr(err);
}

// A block is held in memory whole: its length is bounded, and so is the size
// of a file that travels as one block.
void CheckBlock(QmErr& err, uint64_t size, uint64_t buf_len) {
    // With buf_len 0 the file travels as one block, so its full size is what must fit in memory.
    // With a nonzero buf_len the size itself is not limited here: a huge file in small blocks
    // passes.
    uint64_t block = buf_len != 0 ? buf_len : size;
    if (block <= MAX_BLOCK_LEN) return;
    err.mess_2 = "Размер блока данных превышает допустимое значение";
    err.func_2 = buf_len != 0 ? "buf_len > MAX_BLOCK_LEN" : "size > MAX_BLOCK_LEN";
    // The record's number is signed. A value above INT64_MAX would turn negative in the cast, so
    // it is reported as INT64_MAX.
    err.num_param = static_cast<int64_t>(block > INT64_MAX ? INT64_MAX : block);
    err.uint32_param = static_cast<uint32_t>(MAX_BLOCK_LEN);
    throw QmErr(err);
}

// Each address costs the receiving host one command: a list of a device
// message is bounded before any entry of it is read (and before a side
// sends a list that its peer would refuse).
void CheckDevList(QmErr& err, int64_t quantity, const char* list) {
    // A list of exactly MAX_GW_DEV_LIST entries is still accepted. The count is taken as 64 bits
    // so that a vector's size can be passed without being cut first.
    if (quantity <= static_cast<int64_t>(MAX_GW_DEV_LIST)) return;
    err.mess_2 = "Количество адресов в данных адресов шлюза превышает допустимое значение";
    err.func_2 = "quantity > MAX_GW_DEV_LIST";
    err.str_param = list;
    err.num_param = quantity;
    err.uint32_param = static_cast<uint32_t>(MAX_GW_DEV_LIST);
    throw QmErr(err);
}

// Starts a message: root with its marker and the header element.
xmlNodePtr Begin(QmLibxml& doc, const char* root_name, const char* mark, xmlNodePtr& root) {
    // The header is the root's first child, and Open looks for it by the same name. Lists are
    // added to the root after it.
    root = doc.AddDocRoot(root_name);
    doc.SetTextProp(root, "mark", mark);
    return doc.AddChildToNode(root, "header");
}

}  // namespace

bool is_plain_file_name(const std::string& name) {
    // The length is counted in bytes, not characters. "." and ".." name directories, while names
    // such as ".a" or "..a" are accepted.
    if (name.empty() || name.size() > QM_MAX_NAME_LEN || name == "." || name == "..") return false;
    // A slash would let the name lead into another directory, and a NUL would end the path early
    // once it is passed on as a C string, so the name checked would not be the name opened.
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// ---- writers --------------------------------------------------------------

void write_file_header(QmSend& send, uint64_t size, std::string& text) {
    QmLadder("write_file_header", [&] {
        QmLibxml doc;
        xmlNodePtr root;
        xmlNodePtr header = Begin(doc, "file", MARK_ARKEM_HEADER, root);
        doc.SetTextProp(header, "name", send.file);
        doc.SetNumber64Prop(header, "size", size);
        // send.buf_len counts units of 1024 bytes, while the message carries bytes: 64 becomes
        // 65536. The value is widened before the multiplication because 2097152 * 1024 =
        // 2147483648 already exceeds a signed 32-bit integer.
        doc.SetNumber64Prop(header, "buf_len", static_cast<uint64_t>(static_cast<int64_t>(send.buf_len) * 1024));
        doc.SaveString(text);
    });
}

// The root is "file", as in write_file_header, so the marker is what tells the two messages apart.
// The checksum is written through the 64-bit setter because values above 2147483647 do not fit a
// signed 32-bit attribute.
void write_file_crc(uint32_t crc32, std::string& text) {
    QmLadder("write_file_crc", [&] {
        QmLibxml doc;
        xmlNodePtr root;
        xmlNodePtr header = Begin(doc, "file", MARK_ARKEM_CRC, root);
        doc.SetNumber64Prop(header, "crc32", crc32);
        doc.SaveString(text);
    });
}

// Here buf_len goes out exactly as given, unlike in write_file_header, which multiplies by 1024.
// It must already be in the same unit as size, since the reader measures either of them against
// one limit.
void write_file2_header(const std::string& queue, const std::string& name, uint64_t size, uint64_t buf_len,
                        std::string& text) {
    QmLadder("write_file2_header", [&] {
        QmLibxml doc;
        xmlNodePtr root;
        xmlNodePtr header = Begin(doc, "file2", MARK_ARKEM_HEADER2, root);
        doc.SetTextProp(header, "que", queue);
        doc.SetTextProp(header, "name", name);
        doc.SetNumber64Prop(header, "size", size);
        doc.SetNumber64Prop(header, "buf_len", buf_len);
        doc.SaveString(text);
    });
}

void write_gw_client(QmDev& dev, std::string& text) {
    QmLadder("write_gw_client", [&] {
        // The list limits are tested before the document is started, so a refused device leaves
        // text as it was. They concern routers alone, because the lists are sent for no other
        // device.
        if (dev.is_router) {
            QmErr err = Prepared("Ошибка формирования данных адресов шлюза", "write_gw_client");
            CheckDevList(err, static_cast<int64_t>(dev.list_adrs.size()), "adrs");
            CheckDevList(err, static_cast<int64_t>(dev.list_virtual.size()), "virt");
        }
        QmLibxml doc;
        xmlNodePtr root;
        xmlNodePtr header = Begin(doc, "gwc", MARK_ARKEM_GWC, root);
        doc.SetTextProp(header, "device", dev.device);
        doc.SetNumberProp(header, "is_router", dev.is_router ? 1 : 0);
        doc.SetNumberProp(header, "is_local", dev.is_local ? 1 : 0);
        // The two addresses are present only when is_local is 1, and read_gw_client asks for them
        // under the same condition. Both sides have to change together.
        if (dev.is_local) {
            doc.SetTextProp(header, "local_adr", dev.local_adr);
            doc.SetTextProp(header, "virtual_adr", dev.virtual_adr);
        }
        if (dev.is_router) {
            xmlNodePtr adrs = doc.AddChildToNode(root, "adrs");
            doc.SetNumberProp(adrs, "quantity", static_cast<int32_t>(dev.list_adrs.size()));
            for (const QmListAdrs& a : dev.list_adrs) {
                xmlNodePtr adr = doc.AddChildToNode(adrs, "adr");
                doc.SetTextProp(adr, "ip", a.ip);
                doc.SetTextProp(adr, "net", a.net);
            }
            xmlNodePtr virt = doc.AddChildToNode(root, "virt");
            doc.SetNumberProp(virt, "quantity", static_cast<int32_t>(dev.list_virtual.size()));
            for (const QmListAdrs& a : dev.list_virtual) {
                doc.SetTextProp(doc.AddChildToNode(virt, "adr"), "ip", a.ip);
            }
        }
        doc.SaveString(text);
    });
}

// The password goes into the attribute "hash" unchanged, and read_file_client hands it back from
// there unchanged. Any conversion is up to the callers.
void write_file_client(const std::vector<QmQueue>& queues, const std::string& login, const std::string& password,
                       std::string type, std::string& text) {
    QmLadder("write_file_client", [&] {
        QmLibxml doc;
        xmlNodePtr root;
        xmlNodePtr header = Begin(doc, "fcp", MARK_ARKEM_FCP, root);
        doc.SetTextProp(header, "type", type);
        doc.SetTextProp(header, "login", login);
        doc.SetTextProp(header, "hash", password);
        xmlNodePtr queue = doc.AddChildToNode(root, "queue");
        doc.SetNumberProp(queue, "quantity", static_cast<int32_t>(queues.size()));
        for (const QmQueue& q : queues) {
            // Of a queue only its id travels; its folders and flags stay on this side. The reader
            // rebuilds the queue's crc from the id.
            doc.SetTextProp(doc.AddChildToNode(queue, "que"), "id", q.id_queue);
        }
        doc.SaveString(text);
    });
}

void write_file_ticket(std::string type, std::string name, uint64_t lenght, const std::vector<uint8_t>& hash,
                       std::string& text) {
    QmLadder("write_file_ticket", [&] {
        std::string hex;
        // Hash and date are made before the form is chosen, so both forms show the same values in
        // the same notation.
        QmFile::BinToHex(hash, hex);
        std::string date = QmFile::GetLocalDateAndTime();
        text.clear();
        // The comparison is exact: any type other than "XML", an empty one included, gives the
        // text table. The XML form does not go through Begin and so has neither marker nor header
        // element.
        if (type == "XML") {
            QmLibxml doc;
            xmlNodePtr root = doc.AddDocRoot("receipt");
            xmlNodePtr file = doc.AddChildToNode(root, "file");
            doc.SetTextProp(file, "name", name);
            doc.SetNumber64Prop(file, "lenght", lenght);
            doc.SetTextProp(file, "hash", hex);
            doc.SetTextProp(file, "date", date);
            doc.SaveString(text);
        } else {
            QmInfo info;
            info.AddRow("Квитанция на полученный файла", QM_LINE_EMPTY);
            info.AddRow("Файл", name);
            info.AddRow("Длина", lenght);
            info.AddRow("Хэш", hex);
            info.AddRow("Дата", date);
            text = info.GetString();
        }
    });
}

// ---- readers --------------------------------------------------------------

void read_file_header(const std::string& text, QmRecvFile& recv_file) {
    QmLadder("read_file_header", [&] {
        QmErr err = Prepared("Ошибка загрузки заголовка передаваемого файла", "read_file_header");
        QmLibxml doc(BAD_CAST text.c_str(), 0);
        xmlNodePtr root;
        xmlNodePtr header = Open(err, doc, "file", MARK_ARKEM_HEADER, "MARK_ARKEM_HEADER", "Вельтора", root);
        // The values are held in locals until CheckBlock has passed, so a refused header leaves
        // recv_file unchanged.
        std::string name = doc.GetStringProp(header, "name");
        uint64_t size = doc.GetNumber64Prop(header, "size");
        uint64_t buf_len = doc.GetNumber64Prop(header, "buf_len");
        // The name is judged by the receiver, which refuses the file under
        // its own headline.
        CheckBlock(err, size, buf_len);
        recv_file.m_name = name;
        recv_file.m_size = size;
        recv_file.m_buf_len = buf_len;
        // Splits the size into whole blocks and a remainder: 10000 bytes with buf_len 4096 give
        // m_buf_num 2 and m_buf_last 1808, and 8192 bytes give 2 and 0. With buf_len 0 there is
        // nothing to divide by, so the whole file counts as the last block.
        if (buf_len != 0) {
            recv_file.m_buf_num = size / buf_len;
            recv_file.m_buf_last = size % buf_len;
        } else {
            recv_file.m_buf_num = 0;
            recv_file.m_buf_last = size;
        }
    });
}

void read_file_crc(const std::string& text, QmRecvFile& recv_file) {
    QmLadder("read_file_crc", [&] {
        QmErr err = Prepared("Ошибка загрузки контрольной суммы", "read_file_crc");
        QmLibxml doc(BAD_CAST text.c_str(), 0);
        xmlNodePtr root;
        xmlNodePtr header = Open(err, doc, "file", MARK_ARKEM_CRC, "MARK_ARKEM_CRC", "Вельтора", root);
        // The attribute is read as 64 bits, to take checksums above 2147483647, and its low 32
        // bits are kept.
        recv_file.m_crc = static_cast<uint32_t>(doc.GetNumber64Prop(header, "crc32"));
    });
}

void read_file2_header(const std::string& text, std::string& queue, std::string& name, uint64_t& size,
                       uint64_t& buf_len) {
    QmLadder("read_file2_header", [&] {
        QmErr err = Prepared("Ошибка загрузки заголовка передаваемого файла 2", "read_file2_header");
        QmLibxml doc(BAD_CAST text.c_str(), 0);
        xmlNodePtr root;
        xmlNodePtr header = Open(err, doc, "file2", MARK_ARKEM_HEADER2, "MARK_ARKEM_HEADER2", "Передачи файла 2", root);
        std::string q = doc.GetStringProp(header, "que");
        std::string n = doc.GetStringProp(header, "name");
        uint64_t s = doc.GetNumber64Prop(header, "size");
        uint64_t b = doc.GetNumber64Prop(header, "buf_len");
        // Unlike read_file_header, this reader judges the name itself. The outputs are assigned
        // after both checks, so a refused message changes none of them.
        CheckPlainName(err, n);
        CheckBlock(err, s, b);
        queue = q;
        name = n;
        size = s;
        buf_len = b;
    });
}

// Fills dev as it reads, and appends to its address lists without clearing them. Pass a fresh dev,
// and do not use it after an exception, since it may be half filled. A null text is parsed as an
// empty one.
void read_gw_client(const char* text, QmDev& dev) {
    QmLadder("read_gw_client", [&] {
        QmErr err = Prepared("Ошибка загрузки данных адресов клиентского щлюза", "read_gw_client");
        QmLibxml doc(BAD_CAST(text ? text : ""), 0);
        xmlNodePtr root;
        xmlNodePtr header = Open(err, doc, "gwc", MARK_ARKEM_GWC, "MARK_ARKEM_GWC", "Клиентского шлюза", root);
        dev.device = doc.GetStringProp(header, "device");
        dev.is_router = doc.GetNumberProp(header, "is_router") != 0;
        dev.is_local = doc.GetNumberProp(header, "is_local") != 0;
        if (dev.is_local) {
            dev.local_adr = doc.GetStringProp(header, "local_adr");
            dev.virtual_adr = doc.GetStringProp(header, "virtual_adr");
        }
        if (dev.is_router) {
            // Internal addresses carry ip and net, virtual ones ip alone.
            for (bool is_virtual : {false, true}) {
                // The same string finds the list element and names the list in the error record.
                const char* name = is_virtual ? "virt" : "adrs";
                xmlNodePtr list = doc.GetFirstChildren(root, name);
                const int32_t quantity = doc.GetNumberProp(list, "quantity");
                CheckDevList(err, quantity, name);
                read_counted_list(doc, err, list, quantity, "adr", [&](xmlNodePtr node) {
                    QmListAdrs adr;
                    adr.ip = doc.GetStringProp(node, "ip");
                    if (!is_virtual) adr.net = doc.GetStringProp(node, "net");
                    (is_virtual ? dev.list_virtual : dev.list_adrs).push_back(std::move(adr));
                });
            }
        }
    });
}

void read_file_client(const char* text, std::vector<QmQueue>& queues, std::string& login, std::string& password,
                      std::string& type) {
    QmLadder("read_file_client", [&] {
        // The outputs are emptied before parsing, so after a failure nothing from an earlier call
        // is left in them. Values read before the failure may remain.
        queues.clear();
        login.clear();
        password.clear();
        type.clear();
        QmErr err = Prepared("Ошибка загрузки списка очередей на Файл-сервере", "read_file_client");
        QmLibxml doc(BAD_CAST(text ? text : ""), 0);
        xmlNodePtr root;
        xmlNodePtr header = Open(err, doc, "fcp", MARK_ARKEM_FCP, "MARK_ARKEM_FCP", "Файлового клеинта", root);
        type = doc.GetStringProp(header, "type");
        login = doc.GetStringProp(header, "login");
        password = doc.GetStringProp(header, "hash");
        xmlNodePtr queue = doc.GetFirstChildren(root, "queue");
        read_counted_list(doc, err, queue, doc.GetNumberProp(queue, "quantity"), "que", [&](xmlNodePtr node) {
            QmQueue q;
            q.id_queue = doc.GetStringProp(node, "id");
            // The crc is not part of the message. It is computed from the id just read, so it
            // always belongs to that id.
            q.crc = QmFile::MakeCrc32Lower(q.id_queue);
            queues.push_back(std::move(q));
        });
    });
}

void test_data_crc(const std::vector<uint8_t>& data, uint32_t crc32) {
    // An empty block has the checksum 0 by definition here and is not passed to MakeCrc32Ext, so
    // it matches an expected value of 0 and no other.
    test_block_crc(data.empty() ? 0 : QmFile::MakeCrc32Ext(data), crc32);
}

// The entry for a caller that already has the block's checksum; test_data_crc ends here too. The
// record carries the name test_data_crc in both cases, with the computed value in num_param and
// the expected one in uint32_param.
void test_block_crc(uint32_t block_crc, uint32_t crc32) {
    QmLadder("test_data_crc", [&] {
        if (block_crc == crc32) return;
        QmErr err;
        err.mess_1 = "Ошибка проверки контрольной суммы блока данных";
        err.mess_2 = "Ошибка сравнения контрольных сумм";
        err.func_1 = "test_data_crc";
        err.func_2 = "(test_crc32 != crc32)";
        err.num_param = block_crc;
        err.uint32_param = crc32;
        throw err;
    });
}
