/*
 * Checks the XML messages built by the write_ functions and parsed by the read_ functions: file
 * headers, checksum records, gateway device lists and file-client queue lists, plus the receipts,
 * which are only written. Round-trip tests compare the written text in full and then hand it to
 * the matching reader, which ties both ends to one format. Hand-made messages cover wrong counts,
 * foreign markers and values past a bound. Readers report trouble by throwing QmErr, and several
 * tests also check what the output arguments hold after the throw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "qm_file.h"
#include "qm_info.h"
#include "qm_messages.h"

namespace {

// The expected receipts show 10:00:00, the UTC reading of this value, so the date in them depends
// on neither the run time nor the local zone.
time_t FixedClock() { return 1797242400; }  // 2026-12-14 10:00:00 UTC

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Takes the numbers as text so that cases can carry values such as "-1". Nothing is escaped, so a
// name with markup characters would break the message.
std::string Header(const std::string& name, const std::string& size, const std::string& buf_len) {
    return "<?xml version=\"1.0\"?><file mark=\"ARKMDHDR\"><header name=\"" + name + "\" size=\"" + size +
           "\" buf_len=\"" + buf_len + "\"/></file>";
}

}  // namespace

TEST(Messages, FileHeaderLayout) {
    QmSend send;
    send.file = "f.txt";
    // QmSend counts the block length in units of 1024 bytes while the message carries bytes: 5120
    // * 1024 = 5242880, the buf_len expected below.
    ASSERT_EQ(send.buf_len, 5120);
    std::string text = "old";
    write_file_header(send, 1000, text);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<file mark=\"ARKMDHDR\">\n"
              "  <header name=\"f.txt\" size=\"1000\" buf_len=\"5242880\"></header>\n"
              "</file>\n");

    QmRecvFile rf;
    // Path and checksum are not part of this message; they are set beforehand to show that the
    // reader leaves them alone.
    rf.m_path = "/kept";
    rf.m_crc = 77;
    read_file_header(text + std::string(1, '\0'), rf);  // a received buffer with its NUL
    EXPECT_EQ(rf.m_name, "f.txt");
    EXPECT_EQ(rf.m_size, 1000u);
    EXPECT_EQ(rf.m_buf_len, 5242880u);
    EXPECT_EQ(rf.m_buf_num, 0u);
    // 1000 bytes do not fill one block of 5242880, so there are 0 full blocks and a last one of
    // 1000.
    EXPECT_EQ(rf.m_buf_last, 1000u);
    EXPECT_EQ(rf.m_path, "/kept");  // nothing else is touched
    EXPECT_EQ(rf.m_crc, 77u);
}

TEST(Messages, BlockArithmetic) {
    // num is size / buf_len and last is the remainder: 3073 / 1024 gives 3 full blocks and 1 byte,
    // while 3072 leaves 0. A buf_len of 0 means no division: the whole size becomes the last
    // block. The largest row divides 2^64 - 1 by 2^29, giving 2^35 - 1 blocks and a rest of 2^29 -
    // 1.
    struct Case {
        const char* size;
        const char* buf_len;
        uint64_t num, last;
    } cases[] = {
        {"0", "1024", 0, 0},     {"1000", "0", 0, 1000}, {"3072", "1024", 3, 0},
        {"3073", "1024", 3, 1},  {"0", "0", 0, 0},       {"18446744073709551615", "536870912", 34359738367, 536870911},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size) + "/" + c.buf_len);
        QmRecvFile rf;
        read_file_header(Header("a", c.size, c.buf_len), rf);
        EXPECT_EQ(rf.m_buf_num, c.num);
        EXPECT_EQ(rf.m_buf_last, c.last);
    }
}

TEST(Messages, CrcRecordAndBlockCheck) {
    const std::vector<uint8_t> block = Bytes("123456789");
    uint32_t crc = QmFile::MakeCrc32Ext(block);
    // 3421780262 is 0xCBF43926, the well-known CRC-32 check value for the text "123456789".
    ASSERT_EQ(crc, 3421780262u);
    std::string text;
    write_file_crc(crc, text);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<file mark=\"ARKMDCRC\">\n"
              "  <header crc32=\"3421780262\"></header>\n"
              "</file>\n");
    QmRecvFile rf;
    read_file_crc(text, rf);
    EXPECT_EQ(rf.m_crc, 3421780262u);
    test_data_crc(block, rf.m_crc);
    // An empty block is valid and has checksum 0.
    test_data_crc({}, 0);

    // Zero, the two neighbours of the right value and all bits set: the comparison must be exact.
    for (uint32_t wrong : {0u, 3421780261u, 3421780263u, 0xFFFFFFFFu}) {
        try {
            test_data_crc(block, wrong);
            ADD_FAILURE() << wrong;
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка проверки контрольной суммы блока данных");
            EXPECT_EQ(e.mess_2, "Ошибка сравнения контрольных сумм");
            EXPECT_EQ(e.func_1, "test_data_crc");
            EXPECT_EQ(e.func_2, "(test_crc32 != crc32)");
            // num_param carries the checksum computed from the block, and uint32_param the one the
            // caller expected.
            EXPECT_EQ(e.num_param, 3421780262);
            EXPECT_EQ(e.uint32_param, wrong);
        }
    }
    // Only the low 32 bits of a larger number count.
    read_file_crc("<file mark=\"ARKMDCRC\"><header crc32=\"4294967301\"/></file>", rf);
    // 4294967301 is 2^32 + 5, so cutting it to 32 bits leaves 5.
    EXPECT_EQ(rf.m_crc, 5u);
}

TEST(Messages, File2HeaderRoundTripKeepsMarkupCharacters) {
    std::string text;
    // The size needs more than 32 bits, and buf_len is written as given, in bytes, without the
    // factor of 1024 that write_file_header applies. The apostrophes stay as they are because
    // attribute values stand in double quotes.
    write_file2_header("q&1", "a<b>\"c\"&'d'.txt", 123456789012345ull, 5242880, text);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<file2 mark=\"ARKMDHD2\">\n"
              "  <header que=\"q&amp;1\" name=\"a&lt;b&gt;&quot;c&quot;&amp;'d'.txt\" size=\"123456789012345\" "
              "buf_len=\"5242880\"></header>\n"
              "</file2>\n");
    std::string queue, name;
    uint64_t size = 0, buf_len = 0;
    read_file2_header(text, queue, name, size, buf_len);
    EXPECT_EQ(queue, "q&1");
    EXPECT_EQ(name, "a<b>\"c\"&'d'.txt");
    EXPECT_EQ(size, 123456789012345ull);
    EXPECT_EQ(buf_len, 5242880u);
}

// What a peer announces is checked before the service trusts it. The single
// file's header leaves the name to its receiver (which refuses it under its
// own headline); the queued file's header refuses it itself.
TEST(Messages, HeadersRefuseUnsafeNamesAndHugeBlocks) {
    // func_2 is the check expected to refuse the row and also selects the branch below. The sizes
    // sit one past the bound of 536870912. The size itself is bounded only when buf_len is 0,
    // since the whole file is then one block; BlockArithmetic accepts a far larger size split into
    // blocks.
    struct Case {
        std::string name, size, buf_len, func_2;
    } cases[] = {
        {"", "1", "1", "is_plain_file_name"},
        {".", "1", "1", "is_plain_file_name"},
        {"..", "1", "1", "is_plain_file_name"},
        {"../etc/passwd", "1", "1", "is_plain_file_name"},
        {"a/b", "1", "1", "is_plain_file_name"},
        {"/abs", "1", "1", "is_plain_file_name"},
        {std::string(256, 'n'), "1", "1", "is_plain_file_name"},
        {"big", "1", "536870913", "buf_len > MAX_BLOCK_LEN"},
        {"whole", "536870913", "0", "size > MAX_BLOCK_LEN"},
        {"neg", "-1", "0", "stolu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.size + " " + c.buf_len);
        QmRecvFile rf;
        // read_file_header accepts a bad name and stores it unchanged, so its caller has to run
        // is_plain_file_name before using m_name as a file name.
        if (c.func_2 == "is_plain_file_name") {
            read_file_header(Header(c.name, c.size, c.buf_len), rf);
            EXPECT_EQ(rf.m_name, c.name);
            EXPECT_FALSE(is_plain_file_name(rf.m_name));
        } else {
            try {
                read_file_header(Header(c.name, c.size, c.buf_len), rf);
                ADD_FAILURE() << "accepted";
            } catch (const QmErr& e) {
                EXPECT_EQ(e.func_2, c.func_2);
                // "-1" is refused by the number parser, which throws under its own headline, so
                // only the two bound checks are held to the header's wording.
                if (e.func_2 != "stolu") {
                    EXPECT_EQ(e.mess_1, "Ошибка загрузки заголовка передаваемого файла");
                }
            }
            // A refused header leaves the name empty, so no name is picked up from a message that
            // failed.
            EXPECT_TRUE(rf.m_name.empty());
        }
        std::string file2 = "<file2 mark=\"ARKMDHD2\"><header que=\"q\" name=\"" + c.name + "\" size=\"" + c.size +
                            "\" buf_len=\"" + c.buf_len + "\"/></file2>";
        std::string q, n;
        uint64_t s = 0, b = 0;
        // The queued file's reader refuses every row, bad names included, and leaves its name
        // argument empty.
        EXPECT_THROW(read_file2_header(file2, q, n, s, b), QmErr);
        EXPECT_TRUE(n.empty());
    }
    QmRecvFile rf;
    // Size equal to the bound with buf_len 0 is still accepted, and the whole file becomes the
    // last block.
    read_file_header(Header("ok name.txt", "536870912", "0"), rf);  // exactly the bound
    EXPECT_EQ(rf.m_buf_last, 536870912u);
}

TEST(Messages, GatewayDeviceForEachMode) {
    QmDev dev;
    dev.device = "tun7";
    // Host and display names are filled in to show that they are not sent: an adrs entry carries
    // only ip and net, a virt entry only ip.
    dev.list_adrs.push_back({"10.0.0.1", 0, "host", "10.0.0.0/24", 0, 0, "n1"});
    dev.list_adrs.push_back({"10.0.1.1", 0, "", "10.0.1.0/24", 0, 0, ""});
    dev.list_virtual.push_back({"172.16.0.1", 0, "dom", "x", 0, 0, "v"});
    dev.local_adr = "192.168.1.1";
    dev.virtual_adr = "172.16.0.2";

    std::string text;
    dev.is_router = true;
    dev.is_local = true;
    write_gw_client(dev, text);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<gwc mark=\"ARKMDGWC\">\n"
              "  <header device=\"tun7\" is_router=\"1\" is_local=\"1\" local_adr=\"192.168.1.1\" "
              "virtual_adr=\"172.16.0.2\"></header>\n"
              "  <adrs quantity=\"2\">\n"
              "    <adr ip=\"10.0.0.1\" net=\"10.0.0.0/24\"></adr>\n"
              "    <adr ip=\"10.0.1.1\" net=\"10.0.1.0/24\"></adr>\n"
              "  </adrs>\n"
              "  <virt quantity=\"1\">\n"
              "    <adr ip=\"172.16.0.1\"></adr>\n"
              "  </virt>\n"
              "</gwc>\n");
    QmDev got;
    // This entry is there before reading and must survive as element 0, so the two received
    // networks land at 1 and 2. A caller who wants only the received ones passes an empty QmDev.
    got.list_adrs.push_back({"kept", 0, "", "", 0, 0, ""});
    read_gw_client(text, got);
    EXPECT_EQ(got.device, "tun7");
    EXPECT_TRUE(got.is_router && got.is_local);
    EXPECT_EQ(got.local_adr, "192.168.1.1");
    EXPECT_EQ(got.virtual_adr, "172.16.0.2");
    ASSERT_EQ(got.list_adrs.size(), 3u);  // appended, not cleared
    EXPECT_EQ(got.list_adrs[1].ip, "10.0.0.1");
    EXPECT_EQ(got.list_adrs[1].net, "10.0.0.0/24");
    EXPECT_TRUE(got.list_adrs[1].domen.empty() && got.list_adrs[1].name.empty());
    ASSERT_EQ(got.list_virtual.size(), 1u);
    EXPECT_EQ(got.list_virtual[0].ip, "172.16.0.1");
    EXPECT_TRUE(got.list_virtual[0].net.empty());

    // dev still holds both lists and both addresses. With the two flags off the writer drops them
    // all and sends a bare header.
    dev.is_router = false;
    dev.is_local = false;
    write_gw_client(dev, text);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<gwc mark=\"ARKMDGWC\">\n"
              "  <header device=\"tun7\" is_router=\"0\" is_local=\"0\"></header>\n"
              "</gwc>\n");
    QmDev plain;
    // The header now lacks local_adr and virtual_adr, and the reader must not ask for them when
    // the flags are off.
    read_gw_client(text, plain);
    EXPECT_FALSE(plain.is_router || plain.is_local);

    // Lists present but not in router mode: ignored.
    QmDev ignored;
    // The quantity of 9 with no entries would be wrong in router mode; here it is not even looked
    // at.
    read_gw_client(
        "<gwc mark=\"ARKMDGWC\"><header device=\"d\" is_router=\"0\" is_local=\"0\"/>"
        "<adrs quantity=\"1\"><adr ip=\"1.1.1.1\" net=\"1.1.1.0/24\"/></adrs><virt quantity=\"9\"/></gwc>",
        ignored);
    EXPECT_TRUE(ignored.list_adrs.empty() && ignored.list_virtual.empty());

    // Router mode with no internal address still needs the virtual list.
    QmDev missing;
    try {
        read_gw_client("<gwc mark=\"ARKMDGWC\"><header device=\"d\" is_router=\"1\" is_local=\"0\"/>"
                       "<adrs quantity=\"0\"><adr ip=\"x\" net=\"y\"/></adrs></gwc>",
                       missing);
        ADD_FAILURE();
    } catch (const QmErr& e) {
        EXPECT_EQ(e.func_1, "GetFirstChildren");
        EXPECT_EQ(e.opt_param, "virt");
    }
    // quantity="0" means the adr entry inside is not taken, so the list is still empty when the
    // missing virt element causes the throw.
    EXPECT_TRUE(missing.list_adrs.empty());
}

// Every address of a device message costs the receiving host a command:
// each list holds at most MAX_GW_DEV_LIST entries, refused at the reader
// before any entry of the list is taken, and at the writer.
TEST(Messages, GatewayDeviceListsAreBounded) {
    // Builds the message as text, so the counts can pass the limit that the writer enforces. i %
    // 250 keeps each number a valid address part and repeats from the 251st entry on; repeated
    // addresses are still counted one by one.
    auto message = [](int adrs, int virt) {
        std::string text = "<gwc mark=\"ARKMDGWC\"><header device=\"d\" is_router=\"1\" is_local=\"0\"/>";
        text += "<adrs quantity=\"" + std::to_string(adrs) + "\">";
        for (int i = 0; i < adrs; ++i) text += "<adr ip=\"\" net=\"10.1." + std::to_string(i % 250) + ".0/24\"/>";
        text += "</adrs><virt quantity=\"" + std::to_string(virt) + "\">";
        for (int i = 0; i < virt; ++i) text += "<adr ip=\"10.2." + std::to_string(i % 250) + ".1/32\"/>";
        return text + "</virt></gwc>";
    };
    QmDev full;
    // Exactly 256 entries in each list must pass the reader, and the writer below must send the
    // same device without throwing.
    read_gw_client(message(256, 256), full);
    EXPECT_EQ(full.list_adrs.size(), 256u);
    EXPECT_EQ(full.list_virtual.size(), 256u);
    std::string text;
    write_gw_client(full, text);

    // list names the element that breaks the limit. It is the longer list in each row, which is
    // why the reported count can be compared with the larger of the two numbers.
    struct Case {
        const char* name;
        int adrs, virt;
        const char* list;
    } cases[] = {
        {"one network too many", 257, 0, "adrs"},
        {"one virtual address too many", 0, 257, "virt"},
        {"two thousand virtual addresses", 1, 2000, "virt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QmDev dev;
        try {
            read_gw_client(message(c.adrs, c.virt), dev);
            ADD_FAILURE();
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка загрузки данных адресов клиентского щлюза");
            EXPECT_EQ(e.mess_2, "Количество адресов в данных адресов шлюза превышает допустимое значение");
            EXPECT_EQ(e.str_param, c.list);
            EXPECT_EQ(e.num_param, std::max(c.adrs, c.virt));
        }
        // Holds for all rows: too many networks stop the reader before virt is reached, and too
        // many virtual addresses are refused before the first one is stored.
        EXPECT_TRUE(dev.list_virtual.empty());
        // What the peer would refuse is not sent.
        QmDev own = full;
        // resize pads with default entries or cuts the list, so the count alone must make the
        // writer refuse.
        own.list_adrs.resize(static_cast<size_t>(c.adrs));
        own.list_virtual.resize(static_cast<size_t>(c.virt));
        try {
            write_gw_client(own, text);
            ADD_FAILURE();
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка формирования данных адресов шлюза");
            EXPECT_EQ(e.str_param, c.list);
        }
    }
}

TEST(Messages, FileClientRoundTripAndCounts) {
    std::vector<QmQueue> queues(2);
    queues[0].id_queue = "Очередь_1";
    queues[1].id_queue = "q2";
    std::string text;
    // The password argument goes out in the hash attribute as given, apart from the escaping of
    // markup characters.
    write_file_client(queues, "user", "p&ss", XML_FC_TYPE_SEND, text);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<fcp mark=\"ARKMDFCP\">\n"
              "  <header type=\"SEND\" login=\"user\" hash=\"p&amp;ss\"></header>\n"
              "  <queue quantity=\"2\">\n"
              "    <que id=\"Очередь_1\"></que>\n"
              "    <que id=\"q2\"></que>\n"
              "  </queue>\n"
              "</fcp>\n");
    // Starts with five elements and must end with two: this reader replaces the list, unlike
    // read_gw_client, which appends.
    std::vector<QmQueue> got(5);
    std::string login = "x", password = "x", type = "x";
    read_file_client(text, got, login, password, type);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id_queue, "Очередь_1");
    // The checksum is not in the message; the reader computes it from the id in lower case,
    // Cyrillic letters included. "Очередь_1" and "очередь_1" therefore give the same value.
    EXPECT_EQ(got[0].crc, QmFile::MakeCrc32Lower("Очередь_1"));
    EXPECT_EQ(got[0].crc, QmFile::MakeCrc32Ext(std::string("очередь_1")));
    EXPECT_EQ(login, "user");
    EXPECT_EQ(password, "p&ss");
    EXPECT_EQ(type, "SEND");

    const std::string head = "<fcp mark=\"ARKMDFCP\"><header type=\"RECV\" login=\"l\" hash=\"h\"/>";
    // A quantity of 0 skips the que entry inside and still clears what the last call left in the
    // list.
    read_file_client(head + "<queue quantity=\"0\"><que id=\"a\"/></queue></fcp>", got, login, password, type);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(type, "RECV");

    // With 3 announced and 2 present, the mismatch shows after the last entry, and both stay in
    // the list. With 1 announced and 2 present, the second entry is refused as soon as the count
    // is reached, and one stays.
    struct Case {
        int quantity, entries;
        const char* func_2;
        int64_t num_param;
        size_t left;
    } cases[] = {{3, 2, "counter != quantity", 3, 2}, {1, 2, "counter == quantity", 1, 1}};
    for (const Case& c : cases) {
        std::string t = head + "<queue quantity=\"" + std::to_string(c.quantity) + "\">";
        for (int i = 0; i < c.entries; ++i) t += "<que id=\"q" + std::to_string(i) + "\"/>";
        t += "</queue></fcp>";
        try {
            read_file_client(t, got, login, password, type);
            ADD_FAILURE();
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка загрузки списка очередей на Файл-сервере");
            EXPECT_EQ(e.func_1, "read_file_client");
            EXPECT_EQ(e.func_2, c.func_2);
            EXPECT_EQ(e.ext_param, "que");
            EXPECT_EQ(e.num_param, c.num_param);
        }
        // The list keeps the entries read before the throw, so after a failure a caller must not
        // take it for complete.
        EXPECT_EQ(got.size(), c.left);
    }
}

TEST(Messages, ReceiptForms) {
    // Receipts are stamped with the current time; fixing the clock makes the date comparable.
    QmSetClock(FixedClock);
    std::string text = "old";
    // Each hash byte becomes two lower-case hex digits with its leading zero, so 00 FF 10 gives
    // "00ff10". The spelling "lenght" is part of the expected output.
    write_file_ticket("XML", "a&b.txt", 1000, {0x00, 0xFF, 0x10}, text);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<receipt>\n"
              "  <file name=\"a&amp;b.txt\" lenght=\"1000\" hash=\"00ff10\" date=\"2026-12-14 10:00:00\"></file>\n"
              "</receipt>\n");
    // The plain form is not XML, so the & in the file name stays unescaped.
    const std::string plain =
        "Квитанция на полученный файла\n"
        "Файл: a&b.txt\n"
        "Длина: 1000\n"
        "Хэш: 00ff10\n"
        "Дата: 2026-12-14 10:00:00\n";
    write_file_ticket("TXT", "a&b.txt", 1000, {0x00, 0xFF, 0x10}, text);
    EXPECT_EQ(text, plain);
    // The type is compared with case: only "XML" gives the document, and "xml" falls back to plain
    // text.
    write_file_ticket("xml", "a&b.txt", 1000, {0x00, 0xFF, 0x10}, text);
    EXPECT_EQ(text, plain);
    // An empty hash and zero size still give a receipt, with an empty hash attribute.
    write_file_ticket("XML", "e", 0, {}, text);
    EXPECT_NE(text.find("<file name=\"e\" lenght=\"0\" hash=\"\" date="), std::string::npos);
    // Restores the normal clock for later tests. An ASSERT above would return before this line and
    // leave the fixed time in place, so the checks here are all EXPECT.
    QmSetClock(nullptr);
}

// Each reader names its document kind when the root or the marker is wrong.
TEST(Messages, ReadersRejectForeignDocuments) {
    // One row per reader: the root and marker it accepts, its headline, the words that name its
    // document kind, and the constant quoted in func_2.
    struct Reader {
        const char* root;
        const char* mark;
        const char* mess_1;
        const char* words;
        const char* constant;
        // Readers have different output arguments; a lambda in each row hides them so that one
        // loop can drive all five.
        std::function<void(const std::string&)> read;
    };
    // The lambdas capture these by reference, so they must be declared before the table. What they
    // hold afterwards is not checked.
    QmRecvFile rf;
    QmDev dev;
    std::vector<QmQueue> qs;
    std::string a, b, c;
    uint64_t x = 0, y = 0;
    const Reader readers[] = {
        {"file", "ARKMDHDR", "Ошибка загрузки заголовка передаваемого файла", "Вельтора", "MARK_ARKEM_HEADER",
         [&](const std::string& t) { read_file_header(t, rf); }},
        {"file", "ARKMDCRC", "Ошибка загрузки контрольной суммы", "Вельтора", "MARK_ARKEM_CRC",
         [&](const std::string& t) { read_file_crc(t, rf); }},
        {"file2", "ARKMDHD2", "Ошибка загрузки заголовка передаваемого файла 2", "Передачи файла 2",
         "MARK_ARKEM_HEADER2", [&](const std::string& t) { read_file2_header(t, a, b, x, y); }},
        {"gwc", "ARKMDGWC", "Ошибка загрузки данных адресов клиентского щлюза", "Клиентского шлюза", "MARK_ARKEM_GWC",
         [&](const std::string& t) { read_gw_client(t, dev); }},
        {"fcp", "ARKMDFCP", "Ошибка загрузки списка очередей на Файл-сервере", "Файлового клеинта", "MARK_ARKEM_FCP",
         [&](const std::string& t) { read_file_client(t, qs, a, b, c); }},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.mark);
        try {
            // The marker is right and only the root differs, so the refusal must come from the
            // root name. str_param then holds the root that was expected.
            r.read(std::string("<other mark=\"") + r.mark + "\"/>");
            ADD_FAILURE();
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, r.mess_1);
            EXPECT_EQ(e.mess_2, "В XML файле не найден корневой узел");
            EXPECT_EQ(e.func_2, "GetRoot");
            EXPECT_EQ(e.str_param, r.root);
        }
        try {
            // Now the root is right and the marker foreign. There is no header element, so the
            // marker has to be checked before the header is looked up. str_param holds the marker
            // found and ext_param the one expected.
            r.read(std::string("<") + r.root + " mark=\"ARKMDXXX\"/>");
            ADD_FAILURE();
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, r.mess_1);
            EXPECT_EQ(e.mess_2, std::string("XML файл не является конфигурационным файлом ") + r.words);
            EXPECT_EQ(e.func_2, std::string("str != ") + r.constant);
            EXPECT_EQ(e.str_param, "ARKMDXXX");
            EXPECT_EQ(e.ext_param, r.mark);
        }
        try {
            // Root and marker pass, but the header has no attributes, so the failure comes from
            // the first attribute asked for.
            r.read(std::string("<") + r.root + " mark=\"" + r.mark + "\"><header/></" + r.root + ">");
            ADD_FAILURE();
        } catch (const QmErr& e) {
            // A missing attribute, in the wrapper's words.
            EXPECT_EQ(e.func_2, "xmlGetProp");
        } catch (...) {
            ADD_FAILURE();
        }
        // Text that is not XML, and no text at all, must also end in QmErr and not in some other
        // exception.
        EXPECT_THROW(r.read("garbage"), QmErr);
        EXPECT_THROW(r.read(""), QmErr);
    }
}
