/*
 * Pins the behaviour of the QmLibxml wrapper over libxml2: the bytes it saves to files and
 * strings, what it reads back, its number parsing, its node searches and the QmErr fields of its
 * failures. Tests build a document through the wrapper or from literal text, then compare whole
 * strings, so a change in indentation, attribute order or error wording shows here. Tests that
 * touch the disk work in a directory from MakeTempDir. Where a throw is expected, a failure macro
 * follows the call, so a call that returns normally is reported too.
 */
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qm_libxml.h"
#include "test_env.h"
#include "test_files.h"

namespace {

// Declared here and defined at the end; both unnamed namespaces of one source file are the same
// namespace, so the two match.
std::vector<std::string> Names(const std::string& dir);

// Building a std::string from a null pointer is undefined, so a missing name or comment becomes
// "(null)" and shows up as a failed comparison instead of a crash.
std::string S(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : "(null)"; }

}  // namespace

TEST(Libxml, SavedFileHasDeclarationCommentAndIndentedRoot) {
    std::string dir = MakeTempDir("xml");
    std::string path = dir + "/doc.xml";
    {
        // The block destroys the writing document before the file is read, so the checks below
        // depend on the disk alone.
        QmLibxml doc;
        doc.AddDocComment("Комментарий");
        xmlNodePtr root = doc.AddDocRoot("config");
        doc.SetNumberProp(root, "version", 1);
        // Holds the four characters written as entities: & < " and > become &amp; &lt; &quot; and
        // &gt; in the file, and the read-back below must return them raw.
        doc.SetTextProp(root, "mark", "a&b<\"c\">");
        xmlNodePtr child = doc.AddChildToNode(root, "child");
        doc.SetNumber64Prop(child, "size", 5);
        doc.SaveFile(path);
    }
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!--Комментарий-->\n"
        "<config version=\"1\" mark=\"a&amp;b&lt;&quot;c&quot;&gt;\">\n"
        "  <child size=\"5\"/>\n"
        "</config>\n";
    // Compares bytes: the Cyrillic comment must stand as plain UTF-8, not as numeric character
    // references, and the childless element closes itself.
    EXPECT_EQ(testfiles::ReadText(path), expected);

    QmLibxml back(path);
    xmlNodePtr root = back.GetRoot();
    EXPECT_EQ(S(back.GetName(root)), "config");
    EXPECT_EQ(S(back.GetComment()), "Комментарий");
    EXPECT_EQ(S(back.GetVersion()), "1.0");
    EXPECT_EQ(S(back.GetEncoding()), "UTF-8");
    EXPECT_EQ(back.GetStringProp(root, "mark"), "a&b<\"c\">");
    EXPECT_EQ(back.GetNumber64Prop(back.GetFirstChildren(root, "child"), "size"), 5u);
}

TEST(Libxml, SaveFileEqualsTheLibrarySaveAndLeavesNoTemporaryFile) {
    std::string dir = MakeTempDir("xmlsame");
    QmLibxml doc;
    doc.AddDocComment("c");
    xmlNodePtr root = doc.AddDocRoot("r");
    doc.AddChildToNode(doc.AddChildToNode(root, "a"), "b");
    doc.SaveFile(dir + "/ours.xml");
    doc.SaveFile(dir + "/ours.xml");  // replacing an existing file

    // Reparses the saved file with plain libxml2 and saves it again with the library's own
    // function, which gives the reference text for the wrapper's output.
    xmlDocPtr raw = xmlReadFile((dir + "/ours.xml").c_str(), nullptr, 0);
    ASSERT_NE(raw, nullptr);
    // Returns the number of bytes written, or -1 on failure; the final 1 asks for formatted
    // output.
    ASSERT_NE(xmlSaveFormatFileEnc((dir + "/lib.xml").c_str(), raw, "UTF-8", 1), -1);
    xmlFreeDoc(raw);
    EXPECT_EQ(testfiles::ReadText(dir + "/ours.xml"), testfiles::ReadText(dir + "/lib.xml"));
    // An exact listing, so a temporary file left beside the target would appear as a third entry.
    // Names sorts, which makes the order independent of readdir.
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"lib.xml", "ours.xml"}));
}

TEST(Libxml, SaveFileIntoAMissingFolderFailsWithThePath) {
    // The temporary directory exists but "no/such" below it does not, so creating the file has to
    // fail.
    std::string path = MakeTempDir("xmlbad") + "/no/such/doc.xml";
    QmLibxml doc;
    doc.AddDocRoot("r");
    try {
        doc.SaveFile(path);
        // FAIL records the failure and returns from the test body; it does not throw, so the
        // handler below never sees it.
        FAIL() << "saved into a missing folder";
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка сохранения XML документа в файл");
        EXPECT_EQ(e.mess_2, "Не удалось создать файл");
        EXPECT_EQ(e.func_1, "SaveFile");
        EXPECT_EQ(e.func_2, "xmlSaveFormatFileEnc");
        EXPECT_EQ(e.opt_param, path);
    }
}

// A document is read as every file of a configured path is: through the
// walk, no link at the file but one of this account's own, and no more than
// its cap.
TEST(Libxml, AFileIsReadThroughTheWalkWithinItsCap) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a link of another account";
    const std::string dir = MakeTempDir("xmlread");
    testfiles::WriteText(dir + "/good.xml", "<r/>");
    ASSERT_EQ(symlink((dir + "/good.xml").c_str(), (dir + "/theirs.xml").c_str()), 0);
    // lchown changes the owner of the link itself. chown would follow it and hand over good.xml,
    // leaving the link with its old owner.
    ASSERT_EQ(lchown((dir + "/theirs.xml").c_str(), 65534, 65534), 0);
    testfiles::WriteText(dir + "/big.xml", "");
    // Extends the empty file to one byte past the cap without writing that much data, the smallest
    // size that must be refused.
    ASSERT_EQ(truncate((dir + "/big.xml").c_str(), static_cast<off_t>(QM_XML_FILE_MAX) + 1), 0);
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"theirs.xml", "Файл не является обычным файлом"},
        {"big.xml", "Размер файла превышает допустимое значение"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        try {
            QmLibxml doc(path);
            // ADD_FAILURE carries on where FAIL would return, so the second case and the good file
            // are still tried.
            ADD_FAILURE() << "the document was read";
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка конструктора класса с чтением XML документа из файла") << e.GetString();
            EXPECT_EQ(e.mess_2, c.reason) << e.GetString();
            // Refusals at this stage carry the path in str_param, while a file that cannot be
            // opened carries it in opt_param, as the missing-file test shows.
            EXPECT_EQ(e.str_param, path) << e.GetString();
        }
    }
    // The same target read by its own name succeeds, so the refusal of theirs.xml comes from the
    // link and not from the content.
    QmLibxml good(dir + "/good.xml");
    EXPECT_EQ(S(good.GetName(good.GetRoot())), "r");
}

TEST(Libxml, SaveStringWritesEmptyElementsWithEndTags) {
    QmLibxml doc;
    xmlNodePtr root = doc.AddDocRoot("file");
    doc.SetTextProp(root, "mark", "ARKMDHDR");
    // SaveString closes an empty element with a separate end tag, where SaveFile writes the short
    // form, as in <child size="5"/>.
    doc.AddChildToNode(root, "header");
    // Starts non-empty to prove that the output is replaced, not appended to.
    std::string text = "old";
    doc.SaveString(text);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<file mark=\"ARKMDHDR\">\n"
              "  <header></header>\n"
              "</file>\n");
}

TEST(Libxml, NumberWritingAndDoubleAttributes) {
    QmLibxml doc;
    xmlNodePtr root = doc.AddDocRoot("r");
    doc.SetNumberProp(root, "a", -1);
    // 2^63 is the first value a signed 64-bit number cannot hold, so a signed conversion would
    // print a minus sign here.
    doc.SetNumber64Prop(root, "b", uint64_t{1} << 63);
    // Setting "a" again adds a second attribute and keeps the first. XML forbids repeated
    // attribute names, so a caller who wants parseable output sets each name once.
    doc.SetTextProp(root, "a", "again");
    std::string text;
    doc.SaveString(text);
    EXPECT_NE(text.find("<r a=\"-1\" b=\"9223372036854775808\" a=\"again\">"), std::string::npos) << text;
}

// The number rules of the reader, 32-bit (stoi) and 64-bit (stoul) forms.
TEST(Libxml, NumberParsingTable) {
    struct Case {
        const char* text;
        bool is_64;
        bool ok;
        uint64_t value;  // 32-bit results compared as int32_t bits
    };
    // Leading whitespace is skipped and reading stops at the first character that is not a decimal
    // digit: "12abc" gives 12 and "0x10" gives 0. Text without digits or out of range is refused.
    // The 64-bit form also refuses a minus sign, which std::stoul alone would accept, wrapping
    // "-1" to the maximum.
    const Case cases[] = {
        {"42", false, true, 42},
        {" 7", false, true, 7},
        {"\t\n 8", false, true, 8},
        {"12abc", false, true, 12},
        {"+5", false, true, 5},
        {"-1", false, true, static_cast<uint32_t>(-1)},
        {"2147483647", false, true, 2147483647},
        {"-2147483648", false, true, 0x80000000u},
        {"2147483648", false, false, 0},
        {"-2147483649", false, false, 0},
        {"abc", false, false, 0},
        {"", false, false, 0},
        {" ", false, false, 0},
        {"0x10", false, true, 0},
        {"18446744073709551615", true, true, std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", true, false, 0},
        {"4294967296", true, true, 4294967296u},
        {" 1000 bytes", true, true, 1000},
        {"-1", true, false, 0},
        {"  -5", true, false, 0},
        {"x", true, false, 0},
        {"", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" " + (c.is_64 ? "64" : "32"));
        QmLibxml doc;
        xmlNodePtr root = doc.AddDocRoot("r");
        doc.SetTextProp(root, "n", c.text);
        try {
            if (c.is_64) {
                uint64_t v = doc.GetNumber64Prop(root, "n");
                // Reached only when nothing was thrown, so it fails for a row that should be
                // refused; the handler holds the opposite check.
                EXPECT_TRUE(c.ok);
                EXPECT_EQ(v, c.value);
            } else {
                int32_t v = doc.GetNumberProp(root, "n");
                EXPECT_TRUE(c.ok);
                // Both sides are cut to 32 unsigned bits, so -1 is compared as 4294967295 and
                // -2147483648 as 0x80000000.
                EXPECT_EQ(static_cast<uint32_t>(v), static_cast<uint32_t>(c.value));
            }
        } catch (const QmErr& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(e.mess_1, "Ошибка получения свойства раздела");
            EXPECT_EQ(e.mess_2, "Свойства не содержит числовое значение");
            EXPECT_EQ(e.func_1, "GetNumberPropExt");
            // The error text is matched letter for letter, "stolu" included; messages_test.cpp
            // relies on the same word.
            EXPECT_EQ(e.func_2, c.is_64 ? "stolu" : "stoi");
            EXPECT_EQ(e.opt_param, "n");
            EXPECT_EQ(e.str_param, c.text);
        }
    }
}

TEST(Libxml, SearchesSkipCommentsAndTextAndFindByName) {
    const char* text =
        "<?xml version=\"1.0\"?>\n<!-- head -->\n<r>\n  <!-- c -->\n  <x n=\"0\"/>\n  text\n"
        "  <a n=\"1\"/>\n  <x/>\n  <a n=\"2\"/>\n</r>\n";
    QmLibxml doc(BAD_CAST text, 0);
    xmlNodePtr root = doc.GetRoot();
    // Whitespace, a comment, an x element and text come before the first a, so finding n="1"
    // proves they are stepped over.
    xmlNodePtr a = doc.GetFirstChildren(root, "a");
    EXPECT_EQ(doc.GetNumberProp(a, "n"), 1);
    a = doc.GetNextNode(a, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(doc.GetNumberProp(a, "n"), 2);
    // Running out of siblings gives null, whereas GetFirstChildren throws when nothing matches.
    EXPECT_EQ(doc.GetNextNode(a, "a"), nullptr);
    EXPECT_TRUE(doc.IsChildren(root, "x"));
    EXPECT_FALSE(doc.IsChildren(root, "y"));
    EXPECT_EQ(doc.GetFirstChildrenIfNoRetNull(root, "y"), nullptr);
    EXPECT_TRUE(doc.IsProp(a, "n"));
    EXPECT_FALSE(doc.IsProp(a, "m"));
    // The comment before the root is returned with its inner spaces, not the one inside it.
    EXPECT_EQ(S(doc.GetComment()), " head ");
    try {
        doc.GetFirstChildren(root, "y");
        FAIL();
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка получения первого подчиненного раздела");
        EXPECT_EQ(e.mess_2, "Не удалось найти подчиненный раздел");
        EXPECT_EQ(e.func_1, "GetFirstChildren");
        EXPECT_EQ(e.opt_param, "y");
    }
}

TEST(Libxml, ContentOfNodes) {
    QmLibxml doc;
    xmlNodePtr root = doc.AddDocRoot("r");
    xmlNodePtr a = doc.AddChildToNode(root, "a");
    doc.SetStringContentToNode(a, "текст");
    xmlNodePtr b = doc.AddChildToNode(root, "b");
    // Only the first three of the six bytes are taken, giving "abc".
    doc.SetLenContentToNode(b, BAD_CAST "abcdef", 3);
    EXPECT_EQ(doc.GetStringContentFromNode(a), "текст");
    EXPECT_EQ(doc.GetStringContentFromNode(b), "abc");
    // A node without content reads as an empty string and does not throw.
    EXPECT_EQ(doc.GetStringContentFromNode(doc.AddChildToNode(root, "c")), "");
}

TEST(Libxml, ReadAndLookupFailuresCarryTheFixedWords) {
    std::string missing = MakeTempDir("xmlmiss") + "/none.xml";
    try {
        QmLibxml doc(missing);
        FAIL();
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка конструктора класса с чтением XML документа из файла");
        EXPECT_EQ(e.mess_2, "Не удалось прочесть XML документ из файла");
        EXPECT_EQ(e.func_1, "QmLibxml");
        EXPECT_EQ(e.func_2, "open");
        EXPECT_EQ(e.err_code, ENOENT);
        EXPECT_EQ(e.opt_param, missing);
    }
    // In turn: no text, an unclosed element, a mismatched end tag, plain words and two roots. None
    // is a well-formed document.
    for (const char* bad : {"", "<r>", "<r></s>", "not xml", "<a/><b/>"}) {
        SCOPED_TRACE(bad);
        try {
            QmLibxml doc(BAD_CAST bad, 0);
            FAIL();
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка конструктора класса с чтением XML документа из строки");
            EXPECT_EQ(e.mess_2, "Не удалось прочесть XML документ из строки");
            EXPECT_EQ(e.func_2, "xmlReadDoc");
        }
    }
    // Has no root until AddDocRoot is called. The same object is used after the throw, so a failed
    // GetRoot must leave it usable.
    QmLibxml empty;
    try {
        empty.GetRoot();
        FAIL();
    } catch (const QmErr& e) {
        EXPECT_EQ(e.mess_1, "Ошибка получения корневого раздела");
        EXPECT_EQ(e.mess_2, "Не удалось найти корневой раздел");
        EXPECT_EQ(e.func_1, "GetRoot");
    }
    xmlNodePtr root = empty.AddDocRoot("r");
    for (int i = 0; i < 3; ++i) {
        try {
            if (i == 0) empty.GetStringProp(root, "p");
            if (i == 1) empty.GetNumberProp(root, "p");
            if (i == 2) empty.GetNumber64Prop(root, "p");
            FAIL();
        } catch (const QmErr& e) {
            EXPECT_EQ(e.mess_1, "Ошибка получения свойства раздела");
            EXPECT_EQ(e.mess_2, "Не удалось получить значение свойства");
            // func_1 names the inner function: GetStringProp reports GetTextProp, and both number
            // getters report the shared GetNumberPropExt.
            EXPECT_EQ(e.func_1, i == 0 ? "GetTextProp" : "GetNumberPropExt");
            EXPECT_EQ(e.func_2, "xmlGetProp");
            EXPECT_EQ(e.opt_param, "p");
        }
    }
}

namespace {
// Lists the entries of a directory in sorted order, without "." and "..". A directory that cannot
// be opened gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace
